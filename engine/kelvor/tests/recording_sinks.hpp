/*
 * Stores what a recorder writes in a log that the test shares with the sink, so the bytes and
 * counters can still be read after the recorder has destroyed the sink. Writes land at a cursor
 * that seeking moves, which lets a header be rewritten in place. The little-endian readers then
 * pick header fields and samples out of those bytes.
 */
#pragma once
// Test sinks for recordings: a file-like memory buffer that can be told to fail.
#include <cstring>
#include <memory>
#include <vector>

#include "kelvor-media/fileformat/io.hpp"

namespace kelvor::record::testing {

struct SinkLog {
    std::vector<std::uint8_t> bytes;
    int writes = 0;
    int flushes = 0;
    bool released = false;
};

class MemorySink : public formats::io::Sink {
public:
    // `fail_write` is the 1-based write that fails with "no storage space"; 0 never.
    explicit MemorySink(std::shared_ptr<SinkLog> log, int fail_write = 0) : log_(std::move(log)), fail_(fail_write) {}
    ~MemorySink() override { log_->released = true; }

    std::expected<void, formats::io::IoError> write_all(std::span<const std::uint8_t> b) override {
        // The count goes up before the comparison, so 0 never matches. A failed write stores
        // nothing and leaves the cursor alone; later writes succeed again.
        if (++log_->writes == fail_)
            return std::unexpected(formats::io::IoError{formats::io::IoError::Kind::StorageFull, "disk full"});
        auto& bytes = log_->bytes;
        // The buffer only grows, so rewriting a header keeps the audio behind it.
        if (bytes.size() < at_ + b.size()) bytes.resize(at_ + b.size());
        if (!b.empty()) std::memcpy(bytes.data() + at_, b.data(), b.size());
        at_ += b.size();
        return {};
    }
    std::expected<void, formats::io::IoError> flush() override {
        ++log_->flushes;
        return {};
    }
    std::expected<void, formats::io::IoError> seek(std::uint64_t p) override {
        at_ = p;
        return {};
    }
    std::expected<void, formats::io::IoError> rewind() override { return seek(0); }
    std::expected<std::uint64_t, formats::io::IoError> position() override { return at_; }

private:
    std::shared_ptr<SinkLog> log_;
    std::uint64_t at_ = 0;
    int fail_;
};

inline std::uint32_t le32(const std::uint8_t* p) {
    // The top byte is widened to unsigned first, so the shift by 24 cannot reach an int's sign
    // bit.
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}
inline std::int16_t le16s(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | p[1] << 8); }

}  // namespace kelvor::record::testing
