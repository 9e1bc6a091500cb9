#pragma once
// The fields of an account as the settings window's forms hold them (texts, as typed), the
// checks that keep a form from being saved, and the account a form builds.
#include "settings/models/sipaccount.hpp"

#include <QString>

#include <optional>

namespace accountform {

// A port text read as a decimal integer (optional sign, digits only, no blanks); `fallback`
// when the text is empty or unreadable.
int readPort(const QString& text, int fallback);

// Why a text of the form cannot be saved, or none. Each is shown beside its field.
std::optional<QString> textProblem(const QString& text);
std::optional<QString> requiredTextProblem(const QString& text, const QString& whenEmpty);
// The main port: empty means 5060; anything else must be a whole number from 1 to 65535.
std::optional<QString> portProblem(const QString& text);
// The outbound proxy port: empty means the main port; else as the main port.
std::optional<QString> proxyPortProblem(const QString& text);
// The domain: required, no control characters, and a port written after a single colon
// must be one from 1 to 65535.
std::optional<QString> domainProblem(const QString& text);

inline const QString kControlCharacters =
    QStringLiteral("Remove the control characters (tabs, line breaks) from this field.");
inline const QString kPortRange = QStringLiteral("Enter a port from 1 to 65535.");
inline const QString kDomainEmpty = QStringLiteral("Enter the server's domain or IP address.");
inline const QString kDomainPort = QStringLiteral("The port after the colon must be from 1 to 65535.");
inline const QString kUsernameEmpty = QStringLiteral("Enter the user name or extension.");

bool hasControlCharacters(const QString& text);
bool hasControlCharacters(const SecretText& secret);
bool isBlank(const QString& text);

}  // namespace accountform
