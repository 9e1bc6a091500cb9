#include "kelvor/recording/file_sink.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvor::record {

using formats::io::IoError;

std::expected<std::unique_ptr<FileSink>, IoError> FileSink::open(const std::string& path) {
    // Non-blocking so that a FIFO planted at the path cannot stall the opener
    // before it is refused below; O_TRUNC waits until the file is known regular.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    auto fail = [fd](IoError e) {
        ::close(fd);
        return std::unexpected(std::move(e));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(IoError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail(IoError{IoError::Kind::InvalidInput, "not a regular file"});
    // Emptying the file must not reach data that lives elsewhere: a hard link
    // planted at the path names another file, and a file of another owner is
    // not this user's recording.
    if (st.st_nlink > 1) return fail(IoError{IoError::Kind::PermissionDenied, "the file has other links"});
    if (st.st_uid != ::geteuid()) return fail(IoError{IoError::Kind::PermissionDenied, "the file has another owner"});
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) return fail(IoError::from_errno(errno));
    if (::ftruncate(fd, 0) != 0) return fail(IoError::from_errno(errno));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(IoError::from_errno(errno));
    return std::unique_ptr<FileSink>(new FileSink(fd));
}

FileSink::~FileSink() { ::close(fd_); }

std::expected<void, IoError> FileSink::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) return std::unexpected(IoError{IoError::Kind::WriteZero, {}});
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes go straight to the kernel, so a reader already sees them.
std::expected<void, IoError> FileSink::flush() { return {}; }

std::expected<void, IoError> FileSink::seek(std::uint64_t position) {
    if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

std::expected<void, IoError> FileSink::rewind() { return seek(0); }

std::expected<std::uint64_t, IoError> FileSink::position() {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<std::uint64_t>(at);
}

}  // namespace kelvor::record
