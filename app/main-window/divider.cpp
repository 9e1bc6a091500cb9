/*
 * Turns a stored setting or a drag into a finite ratio held within limits.
 */
#include "main-window/divider.hpp"

#include <algorithm>
#include <cmath>

namespace mainwindow {

double dividerRatioFromStored(const QVariant& stored) {
    if (!stored.isValid()) return kDefaultDividerRatio;
    bool ok = false;
    const double value = stored.toDouble(&ok);
    if (!ok || !std::isfinite(value)) return kDefaultDividerRatio;
    return std::min(std::max(value, kMinDividerRatio), kMaxDividerRatio);
}

std::optional<double> draggedDividerRatio(double startRatio, double distance, double totalHeight, double minRatio,
                                          double maxRatio) {
    // Written as !(totalHeight > 0) so that a NaN height is refused too.
    if (!(totalHeight > 0) || !std::isfinite(totalHeight) || !std::isfinite(distance) || !std::isfinite(startRatio))
        return std::nullopt;
    // From 0.67, a drag of 60 over 600 gives 0.77; a drag of 200 gives 1.003, held at 0.85.
    double ratio = startRatio + distance / totalHeight;
    if (ratio < minRatio) ratio = minRatio;
    if (ratio > maxRatio) ratio = maxRatio;
    return ratio;
}

}  // namespace mainwindow
