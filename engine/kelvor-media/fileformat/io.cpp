/*
 * Sorts system error codes into a small set of kinds, each with a fixed text, and keeps the
 * system's own wording beside the kind.
 */
#include "kelvor-media/fileformat/io.hpp"

#include <cerrno>
#include <cstring>

namespace kelvor::formats::io {

// No code maps to WriteZero or UnexpectedEof; those kinds have to be set directly. Unlisted codes
// become Other.
IoError IoError::from_errno(int code) {
    Kind kind = Kind::Other;
    switch (code) {
        case ENOENT: kind = Kind::NotFound; break;
        case EACCES:
        case EPERM: kind = Kind::PermissionDenied; break;
        case EEXIST: kind = Kind::AlreadyExists; break;
        case EINVAL:
        case ELOOP: kind = Kind::InvalidInput; break;
        case ENOSPC:
        case EDQUOT: kind = Kind::StorageFull; break;
        case EFBIG: kind = Kind::FileTooLarge; break;
        case EINTR: kind = Kind::Interrupted; break;
        default: break;
    }
    // The text is copied into `detail` at once, so a later strerror call cannot change it.
    return IoError{kind, std::strerror(code)};
}

std::string_view IoError::kind_text() const {
    switch (kind) {
        case Kind::NotFound: return "entity not found";
        case Kind::PermissionDenied: return "permission denied";
        case Kind::AlreadyExists: return "entity already exists";
        case Kind::InvalidInput: return "invalid input parameter";
        case Kind::WriteZero: return "write zero";
        case Kind::StorageFull: return "no storage space";
        case Kind::FileTooLarge: return "file too large";
        case Kind::Interrupted: return "operation interrupted";
        case Kind::UnexpectedEof: return "unexpected end of file";
        case Kind::Other: return "other error";
    }
    // Reached only if `kind` holds a value outside the enum.
    return "other error";
}

// The detail wins; the fixed text stands in when there is none.
std::string IoError::message() const {
    if (detail.empty()) return std::string(kind_text());
    return detail;
}

}  // namespace kelvor::formats::io
