#pragma once
// The application's log lines go to standard output. Tests (and the log-file capture)
// may add a sink that sees every line.
//
// Every line passes here, so here its bounds are kept: whatever it carries from outside
// (a PBX's variable, a caller's name, a server's answer) cannot start a line of its own,
// because line breaks and the other control characters are written as escapes; a line is
// cut at kMaxLineChars; and while the log file is capped (setFileLimit), it never grows past
// the cap: it is turned over, the newest lines kept, with a line saying what went aside.
#include <QString>

#include <functional>

namespace tvplog {

// Longest line written, in UTF-16 units; the rest is left out and counted.
inline constexpr qsizetype kMaxLineChars = 4000;

void line(const QString& text);

// A file that logs through a short local name takes this one (`using tvplog::log;` in its
// unnamed namespace), so files compiled together in one batch share one definition.
inline void log(const QString& text) { line(text); }

// Outside text as a log line shows it: a backslash doubled, line breaks, tabs, other control
// and format characters and line separators as escapes (\n, \r, \t, \xNN, \uNNNN), so a
// line shows exactly what was received and nothing in it reads as another line.
QString escaped(const QString& text);

// What `line` writes for `text` (control characters escaped, cut at kMaxLineChars).
QString bounded(const QString& text);

using Sink = std::function<void(const QString&)>;
// Replaces the extra sink (none by default); returns the previous one.
Sink setSink(Sink sink);

// While standard output is the log file: the file and the one it turns over into hold no more
// than `bytes` together (0 lifts the cap). With the file's `path`, a file that reaches half the
// cap goes aside as its ".1.log" (replacing the older one there) and a new file goes on, its
// first line naming the aside file and how much older log was left out. Without a path, or when
// the file cannot be turned over, no line is written once it holds `bytes`, with one line
// saying so, counted within the cap.
void setFileLimit(qint64 bytes, const QString& path = {});

// Routes Qt's own messages (warnings, QML errors) through `line`.
void captureQtMessages();

}  // namespace tvplog
