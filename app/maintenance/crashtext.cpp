// The texts every crash artefact carries: the log tail, the redaction and the fingerprint.
#include "maintenance/crashreportmanager.hpp"

#include "kelvor-diag/redact.hpp"
#include "state/logfilemanager.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QTimeZone>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <vector>

namespace crashtext {

namespace {
// Grapheme boundaries of the text, from the first to the end.
std::vector<qsizetype> boundaries(const QString& text) {
    std::vector<qsizetype> out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // toNextBoundary() gives -1 past the end, which stops the loop. Offset 0 and the end of the
    // text are both included, so three characters yield four offsets; the callers subtract one to
    // get a count.
    for (qsizetype at = 0; at >= 0; at = finder.toNextBoundary()) out.push_back(at);
    return out;
}
}  // namespace

qsizetype length(const QString& text) {
    // A text of only plain characters has one character per code unit.
    bool plain = true;
    for (QChar c : text) {
        // U+0300 is where combining marks begin. Below it the only pair that forms one character
        // is CR LF, so a carriage return also forces the slower count.
        if (c.unicode() >= 0x300 || c == u'\r') {
            plain = false;
            break;
        }
    }
    if (plain) return text.size();
    return static_cast<qsizetype>(boundaries(text).size()) - 1;
}

QString left(const QString& text, qsizetype n) {
    if (n <= 0) return {};
    // A character takes at least one code unit, so a text of at most n units cannot hold more than
    // n characters and needs no boundary search.
    if (text.size() <= n) return text;
    const auto b = boundaries(text);
    if (static_cast<qsizetype>(b.size()) - 1 <= n) return text;
    // The check above leaves more than n characters, so b[n] exists; it is the offset just after
    // the nth character, and the cut never splits a surrogate pair or a combining sequence.
    return text.left(b[static_cast<std::size_t>(n)]);
}

QString right(const QString& text, qsizetype n) {
    if (n <= 0) return {};
    if (text.size() <= n) return text;
    const auto b = boundaries(text);
    const qsizetype count = static_cast<qsizetype>(b.size()) - 1;
    if (count <= n) return text;
    // With five characters and n = 2, count - n is 3 and b[3] is where the fourth character
    // starts, so the last two are kept.
    return text.mid(b[static_cast<std::size_t>(count - n)]);
}

// Fractions of a second are dropped, so a time read back through parseIso8601 can be up to a
// second earlier than the one written.
QString iso8601(const QDateTime& t) { return t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")); }

std::optional<QDateTime> parseIso8601(const QString& text) {
    QDateTime t = QDateTime::fromString(text, Qt::ISODate);
    // Qt reads an ISO date without a zone as local time. Requiring the final Z rejects those, and
    // numeric offsets too, so a stored time cannot shift with the machine's zone.
    if (!t.isValid() || !text.endsWith(u'Z')) return std::nullopt;
    return t.toUTC();
}

}  // namespace crashtext

namespace {

struct Rule {
    QRegularExpression pattern;
    QString replacement;
};

const QRegularExpression& linkRule() {
    static const QRegularExpression re(QStringLiteral(R"(talvane-phone://[A-Za-z0-9_\-]*(?:\?[^\s"'<>]*)?)"));
    return re;
}

const std::vector<Rule>& rules() {
    // The rules run in list order, each on the output of the one before. An underscore counts as a
    // word character, so the first pattern does not match inside session_token= or access_token=;
    // those names depend on their own rules. Where eight characters are kept, token=abcdefghijkl
    // becomes token=abcdefgh….
    static const std::vector<Rule> list = {
        {QRegularExpression(QString::fromUtf8(R"re((?i)(\btoken=)([^\s"'<>&]{0,8})[^\s"'<>&]*)re")),
         QStringLiteral("\\1\\2…")},
        {QRegularExpression(QString::fromUtf8(R"re((?i)("?session_?token"?\s*[:=]\s*"?)([^\s",}&]{0,8})[^\s",}&]*)re")),
         QStringLiteral("\\1\\2…")},
        {QRegularExpression(QString::fromUtf8(R"re((?i)(password|passwd|secret)("?\s*[:=]\s*"?)[^\s",}&]+)re")),
         QStringLiteral("\\1\\2…")},
        {QRegularExpression(QString::fromUtf8(R"re((\[CommandHook\] \w+: )https?://\S*)re")),
         QStringLiteral("\\1(address not logged)")},
        // API keys and access tokens of the integrations and the portal, whole.
        {QRegularExpression(QString::fromUtf8(R"re((?i)((?:api[_-]?key|access[_-]?token)"?\s*[:=]\s*"?)[^\s",}&]+)re")),
         QStringLiteral("\\1…")},
        // A bearer token outside an Authorization field (the engine's redaction below takes
        // every Authorization field whole).
        {QRegularExpression(QString::fromUtf8(R"re((?i)(\bBearer\s+)[A-Za-z0-9._~+/\-]+=*)re")), QStringLiteral("\\1…")},
        // A digest response quoted on a line of its own.
        {QRegularExpression(QString::fromUtf8(R"re((?i)(\bresponse\s*=\s*"?)[0-9a-f]{32,128}\b)re")), QStringLiteral("\\1…")},
    };
    return list;
}

QString maskLink(const QString& link) {
    QString out = QStringLiteral("talvane-phone://");
    const QUrl url(link, QUrl::StrictMode);
    // A link that fails strict parsing is reduced to its bare scheme, so nothing from an
    // unparsable link is carried over.
    if (!url.isValid()) return out;
    out += url.host();
    const QUrlQuery query(url);
    const QString token = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    // Only the host and the start of the token are rebuilt; other query fields disappear because
    // they are never copied.
    if (!token.isEmpty()) out += QStringLiteral("?token=") + crashtext::left(token, 8) + QStringLiteral("…");
    return out;
}

// Splits at every newline character of Unicode's set; CR LF gives an empty piece between.
QStringList splitNewlines(const QString& text) {
    static const QRegularExpression newline(QStringLiteral("[\\n\\r\\x{0B}\\x{0C}\\x{85}\\x{2028}\\x{2029}]"));
    return text.split(newline);
}

QString lastLines(const QString& text, int n) {
    const QStringList pieces = splitNewlines(text);
    // Empty pieces count as lines. For "a\nb\n" the pieces are "a", "b" and "", so n = 2 returns
    // "b\n".
    const qsizetype from = std::max<qsizetype>(0, pieces.size() - n);
    return pieces.mid(from).join(u'\n');
}

bool parsesAsInteger(const QString& s) {
    if (s.isEmpty()) return false;
    bool ok = false;
    // A number too large for 64 bits also sets ok to false, so the callers leave such text in
    // place.
    s.toLongLong(&ok, 10);
    return ok;
}

QString trimBlanks(const QString& s) {
    qsizetype a = 0, b = s.size();
    while (a < b && (s[a] == u' ' || s[a] == u'\t')) ++a;
    while (b > a && (s[b - 1] == u' ' || s[b - 1] == u'\t')) --b;
    return s.mid(a, b - a);
}

// A frame as glibc writes it, "/usr/lib/x/libfoo.so(symbol+0x1a)[0x7f...]" (backtrace_symbols
// and backtrace_symbols_fd put no space before the bracket; some tools do), keeps the image's
// file name and the symbol: the load address changes with every run and the folder with
// every installation. A frame without a symbol keeps its offset into the image, the only
// name it has.
QString linuxFrame(QString line) {
    static const QRegularExpression address(QStringLiteral(R"(\s*\[0x[0-9A-Fa-f]+\]$)"));
    static const QRegularExpression symbol(QStringLiteral(R"(^([^()\s]*)\(([^()]*)\)$)"));
    line.remove(address);
    const auto m = symbol.match(line);
    if (!m.hasMatch()) return line;
    QString image = m.captured(1);
    image = image.mid(image.lastIndexOf(u'/') + 1);
    QString sym = m.captured(2);
    const qsizetype plus = sym.lastIndexOf(QStringLiteral("+0x"));
    // The test is > 0, not >= 0: "run+0x1a" becomes "run", while a bare "+0x1a" has its plus at 0
    // and stays.
    if (plus > 0) sym = sym.left(plus);
    return image + u'(' + sym + u')';
}

}  // namespace

std::optional<QString> CrashReportManager::readTailBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const qint64 size = std::max<qint64>(0, file.size());
    const qint64 start = size <= tailWindowBytes ? 0 : size - tailWindowBytes;
    file.seek(start);
    const QByteArray bytes = file.read(tailWindowBytes);
    file.close();
    // Nothing read from a file that has a size means the read failed. A file that is really empty
    // passes on and returns empty text, not none.
    if (bytes.isEmpty() && size > 0) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    // A window cut from a larger file usually starts inside a line, so the text up to the first
    // newline is dropped; with no newline at all it is kept.
    if (size > tailWindowBytes) {
        const qsizetype nl = text.indexOf(u'\n');
        if (nl >= 0) text = text.mid(nl + 1);
    }
    return text;
}

namespace {
struct LogEntry {
    QString path;
    QDateTime modified;
};
std::optional<std::vector<LogEntry>> newestFirst(const QString& folder) {
    QDir dir(folder);
    if (!dir.exists()) return std::nullopt;
    std::vector<LogEntry> out;
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted)) {
        if (info.suffix() != QStringLiteral("log")) continue;
        // The time is read once per file, before sorting. Reading it inside the comparison could
        // give inconsistent answers while a log is still being written.
        out.push_back({info.absoluteFilePath(), CrashReportManager::modDate(info.absoluteFilePath())});
    }
    std::stable_sort(out.begin(), out.end(), [](const LogEntry& a, const LogEntry& b) { return a.modified > b.modified; });
    return out;
}
}  // namespace

QDateTime CrashReportManager::modDate(const QString& path) {
    const QFileInfo info(path);
    const QDateTime t = info.exists() ? info.lastModified() : QDateTime();
    // A missing file gets year 1 instead of an invalid date, so it sorts as oldest and compares as
    // earlier than any real session start.
    return t.isValid() ? t.toUTC() : QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

std::optional<QString> CrashReportManager::readLogTail(int lines, const std::optional<QDateTime>& sessionStart) {
    const QString folder = LogFileManager::logDirectory();
    if (sessionStart) {
        // The file name uses the local date of the start: 23:30 UTC on the 1st, in a zone two
        // hours ahead, selects the file of the 2nd.
        const QString dated = folder + QStringLiteral("/talvane-") +
                              sessionStart->toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd")) +
                              QStringLiteral(".log");
        // An empty dated file still counts as found and gives an empty tail; only none from
        // readTailBytes leads to the search below.
        if (auto text = readTailBytes(dated)) return lastLines(*text, lines);
    }
    const auto files = newestFirst(folder);
    if (!files || files->empty()) return std::nullopt;
    const LogEntry& newest = files->front();
    // A log last changed before the session began cannot hold its lines, so no tail is returned
    // rather than one from an earlier session.
    if (sessionStart && newest.modified < *sessionStart) return std::nullopt;
    auto text = readTailBytes(newest.path);
    if (!text) return std::nullopt;
    return lastLines(*text, lines);
}

QString CrashReportManager::redactSecrets(const QString& text) {
    QString out = text;
    // Provisioning links, from the last to the first so positions stay valid.
    std::vector<QRegularExpressionMatch> links;
    for (auto it = linkRule().globalMatch(out); it.hasNext();) links.push_back(it.next());
    for (auto m = links.rbegin(); m != links.rend(); ++m)
        out.replace(m->capturedStart(), m->capturedLength(), maskLink(m->captured()));
    // Links are masked first, and the token rule then meets the result. A token already cut to
    // eight characters and an ellipsis comes out unchanged, because the rule takes in the old
    // ellipsis and writes a new one.
    for (const Rule& rule : rules()) out.replace(rule.pattern, rule.replacement);
    // Credentials and keys as the engine takes them out of its own log: Authorization
    // fields, digest parameters, SDES and k= keys, ICE passwords, URI passwords.
    const QByteArray utf8 = out.toUtf8();
    // The view points into utf8, which must stay alive until the call returns.
    const std::string stripped =
        kelvor::diag::redact::strip_secrets_text(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    return QString::fromUtf8(stripped.data(), static_cast<qsizetype>(stripped.size()));
}

QString CrashReportManager::normalizeTopFrames(const QString& stack, int count) {
    if (stack.isEmpty()) return {};
    QStringList kept;
    for (const QString& raw : stack.split(u'\n', Qt::SkipEmptyParts)) {
        // Only kept frames count towards the limit; blank lines are skipped without using it up.
        if (kept.size() >= count) break;
        QString line = trimBlanks(raw);
        if (line.isEmpty()) continue;
        const qsizetype plus = line.lastIndexOf(QStringLiteral(" + "));
        // Three steps remove what varies in a numbered frame. "3 App 0x1f main + 42" loses its
        // decimal offset here, then the address, giving "3 App main", then the index, giving "App
        // main". Frames in glibc's form have no spaces around these parts and are left to
        // linuxFrame.
        if (plus >= 0 && parsesAsInteger(line.mid(plus + 3).trimmed())) line = line.left(plus);
        const qsizetype hex = line.indexOf(QStringLiteral(" 0x"));
        if (hex >= 0) {
            const qsizetype space = line.indexOf(u' ', hex + 3);
            // The address is removed only when something follows it; a line ending in its address
            // keeps it.
            if (space >= 0) line = line.left(hex) + u' ' + line.mid(space + 1);
        }
        const qsizetype firstSpace = line.indexOf(u' ');
        if (firstSpace > 0 && parsesAsInteger(line.left(firstSpace))) line = trimBlanks(line.mid(firstSpace + 1));
        line = linuxFrame(trimBlanks(line));
        kept.push_back(line);
    }
    return kept.join(u'\n');
}

QString CrashReportManager::computeFingerprint(const QString& exceptionType, const QString& stack,
                                               const QString& appVersion, int frames) {
    // The version is part of the hash, so the same crash in another version gets a new
    // fingerprint. With an empty stack only type and version remain, and all such crashes of one
    // type in one version share a fingerprint.
    const QString text = exceptionType.trimmed() + u'\n' + normalizeTopFrames(stack, frames) + u'\n' + appVersion;
    const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
    // Sixteen hex digits keep the first 64 bits of the digest.
    return QString::fromLatin1(digest.toHex()).left(16);
}
