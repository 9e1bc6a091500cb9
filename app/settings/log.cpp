#include "settings/log.hpp"

#include <QtGlobal>

#include <cstdio>
#include <mutex>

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

void line(const QString& text) {
    const QString shown = bounded(text);
    const QByteArray bytes = shown.toUtf8();
    std::lock_guard guard(lock());
    bool write = true;
    if (FileCap& c = cap(); c.limit > 0) {
        // The last bytes under the cap are kept for the line that says the cap was reached.
        constexpr qint64 kNoteRoom = 128;
        struct stat st{};
        const qint64 size = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) ? qint64(st.st_size) : 0;
        // Once a line did not fit, the rest of this capture is left out too.
        if (c.reached || size + bytes.size() + 1 > c.limit - kNoteRoom) {
            write = false;
            if (!c.reached) {
                c.reached = true;
                const QByteArray note = QStringLiteral("[Log] The log file reached its limit of %1 MB: later lines are left out")
                                            .arg(c.limit / (1024 * 1024))
                                            .toUtf8();
                if (size + note.size() + 1 <= c.limit) {
                    std::fwrite(note.constData(), 1, static_cast<size_t>(note.size()), stdout);
                    std::fputc('\n', stdout);
                    std::fflush(stdout);
                }
            }
        }
    }
    if (write) {
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    if (sink()) sink()(shown);
}

Sink setSink(Sink s) {
    std::lock_guard guard(lock());
    Sink previous = std::move(sink());
    sink() = std::move(s);
    return previous;
}

void setFileLimit(qint64 bytes) {
    std::lock_guard guard(lock());
    cap() = FileCap{bytes > 0 ? bytes : 0, false};
}

void captureQtMessages() { qInstallMessageHandler(messageHandler); }

}  // namespace tvplog
