#include "loginitem/desktopentry.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::desktop {
namespace {

std::filesystem::path xdgFolder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && home[0] ? home : "/") / fallback;
}

bool makeFolders(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return true;
    const auto parent = path.parent_path();
    if (!parent.empty() && parent != path && !makeFolders(parent)) return false;
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return std::filesystem::is_directory(path, ec);
    return false;
}

}  // namespace

std::filesystem::path configHome() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path dataHome() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::string> quoteExecArgument(std::string_view argument) {
    bool needsQuotes = argument.empty();
    std::string escaped;
    for (char c : argument) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return std::nullopt;
        switch (c) {
        case '"': case '`': case '$': case '\\':
            escaped.push_back('\\');
            escaped.push_back(c);
            needsQuotes = true;
            break;
        case '%':
            escaped += "%%";
            break;
        case ' ': case '\'': case '>': case '<': case '~': case '|': case '&': case ';':
        case '*': case '?': case '#': case '(': case ')':
            escaped.push_back(c);
            needsQuotes = true;
            break;
        default:
            escaped.push_back(c);
        }
    }
    if (!needsQuotes) return escaped;
    return "\"" + escaped + "\"";
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                         unsigned mode, std::string* error) {
    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    if (!makeFolders(path.parent_path())) return fail("cannot create folder");
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return fail("cannot create temporary file");
    std::size_t done = 0;
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false; else done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return fail("cannot write file");
    }
    return true;
}

}  // namespace platform::desktop
