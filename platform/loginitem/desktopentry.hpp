#pragma once
// Small helpers for writing XDG desktop entries (.desktop files), shared by the login
// item and the default-application registration.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {

// Quotes one Exec argument as the Desktop Entry rules ask: arguments with reserved
// characters go in double quotes with ", `, $ and \ escaped, and a literal % is doubled.
// Control characters cannot be written in an Exec line: none is returned.
std::optional<std::string> quoteExecArgument(std::string_view argument);

// Writes the file whole: a temporary file in the same folder that then replaces it.
// Creates the folder (0700 for levels it makes). The error text is filled on failure.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                         unsigned mode, std::string* error);

// The folder under $XDG_CONFIG_HOME (or ~/.config) / $XDG_DATA_HOME (or ~/.local/share).
std::filesystem::path configHome();
std::filesystem::path dataHome();

}  // namespace platform::desktop
