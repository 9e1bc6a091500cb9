#pragma once
// The share of the main window's content height given to the tab content above the divider
// (the busy-lamp keys get the rest), as stored and as a drag moves it.
#include <QVariant>

#include <optional>

namespace mainwindow {

inline constexpr double kDefaultDividerRatio = 0.67;
inline constexpr double kMinDividerRatio = 0.3;
inline constexpr double kMaxDividerRatio = 0.85;
// User-defaults key of the ratio (without the tvp_ prefix of most keys).
inline constexpr const char* kDividerRatioKey = "contactsBLFDividerRatio";

// A stored value as the window may use it: missing, not a number, NaN or infinite gives the
// default; a finite number is held between the drag limits, so a hand-edited 5.0 cannot push
// the lower pane to a negative height.
double dividerRatioFromStored(const QVariant& stored);

// The ratio a drag gives: the ratio at the start of the drag plus the vertical distance
// (downwards positive) over the total height, raised to `minRatio`, then lowered to
// `maxRatio`. No value when the total height is not positive or a value is not finite:
// the drag change is then ignored and nothing is written.
std::optional<double> draggedDividerRatio(double startRatio, double distance, double totalHeight,
                                          double minRatio = kMinDividerRatio, double maxRatio = kMaxDividerRatio);

}  // namespace mainwindow
