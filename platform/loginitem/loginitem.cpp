#include "loginitem/loginitem.hpp"

#include "loginitem/desktopentry.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace platform::loginitem {
namespace {

bool safeValue(const std::string& value) {
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return false;
    return !value.empty();
}

bool safeFileName(const std::string& id) {
    if (id.empty() || id == "." || id == "..") return false;
    for (unsigned char c : id)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

}  // namespace

LoginItem::LoginItem(std::string appId, std::string displayName, std::string executable,
                     std::filesystem::path autostartFolder)
    : appId_(std::move(appId)), displayName_(std::move(displayName)),
      executable_(std::move(executable)), folder_(std::move(autostartFolder)) {}

std::filesystem::path LoginItem::defaultAutostartFolder() {
    return desktop::configHome() / "autostart";
}

std::filesystem::path LoginItem::entryPath() const { return folder_ / (appId_ + ".desktop"); }

Outcome LoginItem::entryText(std::string* text) const {
    if (!safeFileName(appId_)) return {false, "invalid application id"};
    if (!safeValue(displayName_)) return {false, "invalid display name"};
    const auto exec = desktop::quoteExecArgument(executable_);
    if (!exec || executable_.empty() || executable_.front() != '/')
        return {false, "the executable must be an absolute path without control characters"};
    *text = "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=" + displayName_ + "\n"
            "Exec=" + *exec + "\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n";
    return {true, {}};
}

Outcome LoginItem::registerItem() const {
    std::string text;
    if (auto outcome = entryText(&text); !outcome.ok) return outcome;
    std::string error;
    if (!desktop::writeFileAtomically(entryPath(), text, 0644, &error)) return {false, error};
    return {true, {}};
}

Outcome LoginItem::unregisterItem() const {
    if (!safeFileName(appId_)) return {false, "invalid application id"};
    if (::unlink(entryPath().c_str()) == 0 || errno == ENOENT) return {true, {}};
    return {false, std::strerror(errno)};
}

bool LoginItem::isRegistered() const {
    std::error_code ec;
    return std::filesystem::is_regular_file(entryPath(), ec);
}

}  // namespace platform::loginitem
