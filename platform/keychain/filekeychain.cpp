#include "keychain/filekeychain.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::keychain {
namespace {

std::string hex(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    return out;
}

// Creates one folder level as 0700, or checks that an existing one is a real folder of
// ours; a folder of ours that others can enter is closed down to 0700.
bool ensurePrivateDirectory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

bool ensureParents(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return true;
    const auto parent = path.parent_path();
    if (!parent.empty() && parent != path && !ensureParents(parent)) return false;
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return std::filesystem::is_directory(path, ec);
    return false;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int fromHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool unhex(std::string_view text, std::string* out) {
    if (text.size() % 2 != 0) return false;
    out->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = fromHex(text[i]);
        const int lo = fromHex(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi << 4 | lo));
    }
    return !out->empty();
}

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path FileKeychain::defaultFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && home[0] ? home : "/") / ".config";
    }
    return base / "TalvanePhone-keychain";
}

std::filesystem::path FileKeychain::itemPath(std::string_view service, std::string_view account) const {
    return folder_ / ("item-" + hex(service) + "-" + hex(account));
}

bool FileKeychain::ensureFolder() const {
    const auto parent = folder_.parent_path();
    if (!parent.empty() && !ensureParents(parent)) return false;
    return ensurePrivateDirectory(folder_);
}

ReadResult FileKeychain::copyMatching(std::string_view service, std::string_view account) const {
    if (service.empty() || account.empty()) return {kStatusParam, {}};
    const auto path = itemPath(service, account);
    // O_NONBLOCK: a FIFO in an item's place must not hold the caller waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) {
            // A folder that is missing only means no item yet; a folder that is not ours
            // or not a folder is a failure, not "not found".
            struct stat st {};
            if (::lstat(folder_.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()))
                return {kStatusIO, {}};
            return {kStatusItemNotFound, {}};
        }
        return {kStatusIO, {}};
    }
    ReadResult result{kStatusIO, {}};
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        static_cast<std::size_t>(st.st_size) <= kMaxItemSize) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        bool ok = true;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (ok) result = {kStatusSuccess, std::move(bytes)};
    }
    ::close(fd);
    return result;
}

std::int32_t FileKeychain::add(std::string_view service, std::string_view account,
                               std::span<const std::uint8_t> value) {
    if (service.empty() || account.empty() || value.size() > kMaxItemSize) return kStatusParam;
    if (!ensureFolder()) return kStatusIO;
    const auto path = itemPath(service, account);

    // The value is written whole to a private temporary file, then linked into place:
    // link() fails on an existing name, so an item appears complete or not at all and
    // an existing one is never replaced.
    std::string temp = (folder_ / ".new-XXXXXX").string();
    const int fd = ::mkstemp(temp.data());  // mkstemp creates the file 0600
    if (fd < 0) return kStatusIO;
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, value) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    std::int32_t status = kStatusIO;
    if (ok) {
        if (::link(temp.c_str(), path.c_str()) == 0) {
            status = kStatusSuccess;
        } else if (errno == EEXIST) {
            status = kStatusDuplicateItem;
        }
    }
    ::unlink(temp.c_str());
    if (status == kStatusSuccess) {
        const int dfd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return status;
}

std::vector<std::pair<std::string, std::string>> FileKeychain::items() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("item-", 0) != 0) continue;
        const std::string_view rest = std::string_view(name).substr(5);
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos) continue;
        std::string service, account;
        if (unhex(rest.substr(0, dash), &service) && unhex(rest.substr(dash + 1), &account))
            out.emplace_back(std::move(service), std::move(account));
    }
    return out;
}

std::int32_t FileKeychain::remove(std::string_view service, std::string_view account) {
    if (service.empty() || account.empty()) return kStatusParam;
    const auto path = itemPath(service, account);
    if (::unlink(path.c_str()) == 0) return kStatusSuccess;
    return errno == ENOENT ? kStatusItemNotFound : kStatusIO;
}

}  // namespace platform::keychain
