/*
 * Measures elapsed time on a steady clock: now() gives a start in seconds, and log() or
 * logIfSlow() turns the difference into milliseconds for line().
 */
#include "main-window/mainviewperf.hpp"

#include "settings/log.hpp"

#include <chrono>
#include <cmath>

namespace MainViewPerf {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

QString line(const QString& label, double elapsedMs) {
    return QStringLiteral("[Perf] ") + label + QLatin1Char('=') +
           QString::number(static_cast<long long>(std::round(elapsedMs))) + QStringLiteral("ms");
}

void log(const QString& label, double since) { tvplog::line(line(label, (now() - since) * 1000.0)); }

void logIfSlow(const QString& label, double since) {
    const double elapsedMs = (now() - since) * 1000.0;
    // Tested before rounding: 0.6 ms would print as 1ms but is left out.
    if (elapsedMs < 1.0) return;
    tvplog::line(line(label, elapsedMs));
}

}  // namespace MainViewPerf
