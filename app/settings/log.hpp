#pragma once
// The application's log lines go to standard output. Tests (and the log-file capture)
// may add a sink that sees every line.
#include <QString>

#include <functional>

namespace tvplog {

void line(const QString& text);

// A file that logs through a short local name takes this one (`using tvplog::log;` in its
// unnamed namespace), so files compiled together in one batch share one definition.
inline void log(const QString& text) { line(text); }

using Sink = std::function<void(const QString&)>;
// Replaces the extra sink (none by default); returns the previous one.
Sink setSink(Sink sink);

}  // namespace tvplog
