#include "settings/log.hpp"

#include <QtGlobal>

#include <QFile>

#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tvplog {
namespace {
std::mutex& lock() {
    static std::mutex m;
    return m;
}
Sink& sink() {
    static Sink s;
    return s;
}
struct FileCap {
    qint64 limit = 0;
    bool reached = false;
    QByteArray path;  // the log file's name, when it may be turned over
};
FileCap& cap() {
    static FileCap c;
    return c;
}

enum class Escape { none, control, format };
Escape escapeOf(char32_t cp) {
    const auto category = QChar::category(cp);
    if (category == QChar::Other_Control || QChar::isSurrogate(cp)) return Escape::control;
    if (category == QChar::Other_Format || category == QChar::Separator_Line || category == QChar::Separator_Paragraph)
        return Escape::format;
    return Escape::none;
}

QString escapeText(const QString& text, bool backslash) {
    const auto plain = [backslash](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x7F && !(backslash && c == u'\\');
    };
    qsizetype first = 0;
    while (first < text.size() && plain(text[first])) ++first;
    if (first == text.size()) return text;
    QString out = text.left(first);
    out.reserve(text.size() + 8);
    const auto appendHex = [&out](const char* format, unsigned value) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, format, value);
        out.append(QLatin1String(buffer));
    };
    for (qsizetype i = first; i < text.size(); ++i) {
        char32_t cp = text[i].unicode();
        qsizetype width = 1;
        if (QChar::isHighSurrogate(cp) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text[i], text[i + 1]);
            width = 2;
        }
        if (cp == U'\\' && backslash)
            out.append(QLatin1String("\\\\"));
        else if (cp == U'\n')
            out.append(QLatin1String("\\n"));
        else if (cp == U'\r')
            out.append(QLatin1String("\\r"));
        else if (cp == U'\t')
            out.append(QLatin1String("\\t"));
        else if (const Escape kind = escapeOf(cp); kind == Escape::control)
            appendHex(cp < 0x100 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(cp));
        else if (kind == Escape::format)
            appendHex(cp > 0xFFFF ? "\\u%06X" : "\\u%04X", static_cast<unsigned>(cp));
        else
            out.append(text.mid(i, width));
        i += width - 1;
    }
    return out;
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    line(qFormatLogMessage(type, context, message));
}
}  // namespace

QString escaped(const QString& text) { return escapeText(text, true); }

QString bounded(const QString& text) {
    QString out = escapeText(text, false);
    if (out.size() <= kMaxLineChars) return out;
    qsizetype keep = kMaxLineChars;
    if (out[keep - 1].isHighSurrogate()) --keep;
    const qsizetype left = out.size() - keep;
    out.truncate(keep);
    out += QStringLiteral(" … (%1 more characters)").arg(left);
    return out;
}

namespace {
// The aside file of a log file: "talvane-2026-12-31.log" keeps its older half in
// "talvane-2026-12-31.1.log".
QByteArray asideOf(const QByteArray& path) {
    return path.endsWith(".log") ? path.chopped(4) + ".1.log" : path + ".1";
}

qint64 sizeOf(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? qint64(st.st_size) : 0;
}

void writeLine(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The file in use goes aside (replacing the one aside before it) and a new one takes its
// place, so the newest lines are always kept. False when that could not be done.
bool turnOver(FileCap& c) {
    if (c.path.isEmpty()) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    const QByteArray aside = asideOf(c.path);
    struct stat old{};
    const qint64 lost = ::lstat(aside.constData(), &old) == 0 && S_ISREG(old.st_mode) ? qint64(old.st_size) : 0;
    if (::rename(c.path.constData(), aside.constData()) != 0) return false;
    const int fd = ::open(c.path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    const QString name = QFile::decodeName(aside).section(u'/', -1);
    // Worded to stay true once this file goes aside in turn: it names what happened, not where
    // the lines are now.
    QString note = QStringLiteral("[Log] The day's log reached half of its limit of %1 MB: the file before this one went aside as ")
                       .arg(c.limit / (1024 * 1024)) + name;
    if (lost > 0)
        note += QStringLiteral("; %1 bytes of older lines that were aside before it were left out").arg(lost);
    writeLine(note.toUtf8());
    return true;
}
}  // namespace

void line(const QString& text) {
    const QString shown = bounded(text);
    const QByteArray bytes = shown.toUtf8();
    std::lock_guard guard(lock());
    bool write = true;
    if (FileCap& c = cap(); c.limit > 0) {
        // The last bytes under the cap are kept for the line that says the cap was reached.
        constexpr qint64 kNoteRoom = 256;
        // With a name to turn the file over by, each of the two files holds half the cap.
        const qint64 limit = c.path.isEmpty() ? c.limit : c.limit / 2;
        const qint64 size = sizeOf(STDOUT_FILENO);
        if (!c.reached && size + bytes.size() + 1 > limit - kNoteRoom && !turnOver(c)) {
            c.reached = true;
            const QByteArray note = QStringLiteral("[Log] The log file reached its limit of %1 MB: later lines are left out")
                                        .arg(limit / (1024 * 1024))
                                        .toUtf8();
            if (size + note.size() + 1 <= limit) writeLine(note);
        }
        // Once a line did not fit and the file could not be turned over, the rest of this
        // capture is left out too.
        write = !c.reached;
    }
    if (write) writeLine(bytes);
    if (sink()) sink()(shown);
}

Sink setSink(Sink s) {
    std::lock_guard guard(lock());
    Sink previous = std::move(sink());
    sink() = std::move(s);
    return previous;
}

void setFileLimit(qint64 bytes, const QString& path) {
    std::lock_guard guard(lock());
    cap() = FileCap{bytes > 0 ? bytes : 0, false, QFile::encodeName(path)};
}

void captureQtMessages() { qInstallMessageHandler(messageHandler); }

}  // namespace tvplog
