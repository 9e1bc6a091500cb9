#pragma once
// Timing lines of the main window and its lists: "[Perf] <label>=<ms>ms".
#include <QString>

namespace MainViewPerf {

// Seconds on a monotonic clock, the start value the two operations take.
double now();

// The line for `elapsedMs` milliseconds, rounded to the nearest whole (halves away from zero).
QString line(const QString& label, double elapsedMs);

// Always writes the line for the time since `since`.
void log(const QString& label, double since);
// Writes it only when at least 1 ms went by.
void logIfSlow(const QString& label, double since);

}  // namespace MainViewPerf
