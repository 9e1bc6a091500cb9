#pragma once
// The byte stream a recording file is written through, and its failure.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kelvor::formats::io {

struct IoError {
    // Only the kind outlives a failed recording; its text is what users see.
    enum class Kind : std::uint8_t {
        NotFound,
        PermissionDenied,
        AlreadyExists,
        InvalidInput,
        WriteZero,
        StorageFull,
        FileTooLarge,
        Interrupted,
        UnexpectedEof,
        Other,
    };
    Kind kind = Kind::Other;
    // The sink's own account, for logs; never part of a recording's error.
    std::string detail;

    static IoError from_errno(int code);
    std::string_view kind_text() const;
    std::string message() const;
    friend bool operator==(const IoError&, const IoError&) = default;
};

// A seekable byte stream; the recorder owns it and releasing it closes the file.
class Sink {
public:
    virtual ~Sink() = default;
    virtual std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) = 0;
    virtual std::expected<void, IoError> flush() = 0;
    virtual std::expected<void, IoError> seek(std::uint64_t position) = 0;
    virtual std::expected<void, IoError> rewind() = 0;
    virtual std::expected<std::uint64_t, IoError> position() = 0;
};

}  // namespace kelvor::formats::io
