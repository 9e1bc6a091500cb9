/*
 * Checks the account form's texts and reads its ports. The problem functions return the message to
 * show, or no value when the text may be saved. A required text is tested for blankness first,
 * then for control characters, and a domain for its port last.
 */
#include "settings-window/accountform.hpp"

#include "settings/models/text.hpp"

#include <QStringList>

#include <climits>

namespace accountform {

namespace {

// Format characters, such as the zero-width space U+200B, are refused along with tabs and line
// breaks.
bool isControlOrFormat(char32_t c) {
    const auto category = QChar::category(c);
    return category == QChar::Other_Control || category == QChar::Other_Format;
}

bool validPort(const QString& text) {
    const auto value = text::decimal(text);
    return value && *value >= 1 && *value <= 65535;
}

}  // namespace

// Does not check the port range: "70000" gives 70000 and "0" gives 0, while portProblem refuses
// both.
int readPort(const QString& text, int fallback) {
    const auto value = text::decimal(text);
    // Out of int's range cannot be a port; the checks above refuse it before a save.
    if (!value || *value < INT_MIN || *value > INT_MAX) return fallback;
    return static_cast<int>(*value);
}

bool hasControlCharacters(const QString& text) {
    for (char32_t c : text.toUcs4())
        if (isControlOrFormat(c)) return true;
    return false;
}

bool hasControlCharacters(const SecretText& secret) {
    // Compared by length, so the secret never becomes a plain string here.
    return secret.without(isControlOrFormat).size() != secret.size();
}

bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

std::optional<QString> textProblem(const QString& text) {
    if (hasControlCharacters(text)) return kControlCharacters;
    return std::nullopt;
}

std::optional<QString> requiredTextProblem(const QString& text, const QString& whenEmpty) {
    if (isBlank(text)) return whenEmpty;
    return textProblem(text);
}

std::optional<QString> portProblem(const QString& text) {
    if (text.isEmpty() || validPort(text)) return std::nullopt;
    return kPortRange;
}

std::optional<QString> proxyPortProblem(const QString& text) { return portProblem(text); }

std::optional<QString> domainProblem(const QString& text) {
    if (auto problem = requiredTextProblem(text, kDomainEmpty)) return problem;
    const QStringList pieces = text.trimmed().split(u':');
    // With exactly two pieces the second is a port: host:5070 passes, host:70000 and :5070 do not.
    // An IPv6 address such as 2001:db8::1 gives four pieces and skips this test.
    if (pieces.size() == 2 && (pieces[0].isEmpty() || !validPort(pieces[1]))) return kDomainPort;
    return std::nullopt;
}

}  // namespace accountform
