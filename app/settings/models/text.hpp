#pragma once
// Small readers of user-typed text that more than one record needs.
#include <QString>

#include <optional>

namespace text {

// A decimal integer: optional sign, digits only (no blanks, no base prefixes).
std::optional<qint64> decimal(const QString& text);

}  // namespace text
