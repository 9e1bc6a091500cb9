#pragma once
// A recording file on disk. Call audio is private: the file is created 0600, an
// existing one is narrowed to 0600, and only a regular file is ever written,
// never one reached through a symbolic link, one with other hard links, or one
// that belongs to another user.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "kelvor-media/fileformat/io.hpp"

namespace kelvor::record {

class FileSink final : public formats::io::Sink {
public:
    static std::expected<std::unique_ptr<FileSink>, formats::io::IoError> open(const std::string& path);
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    std::expected<void, formats::io::IoError> write_all(std::span<const std::uint8_t> bytes) override;
    std::expected<void, formats::io::IoError> flush() override;
    std::expected<void, formats::io::IoError> seek(std::uint64_t position) override;
    std::expected<void, formats::io::IoError> rewind() override;
    std::expected<std::uint64_t, formats::io::IoError> position() override;

private:
    explicit FileSink(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace kelvor::record
