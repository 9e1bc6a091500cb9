#pragma once
// The compressor-limiter on every mixer output: an envelope follower that pulls
// loud passages down to 24,576, then a soft clip that approaches 32,767 without
// ever reaching it.
#include <cstdint>

namespace kelvor::nway::limiter {

class Limiter {
public:
    Limiter(std::int64_t envelope = 0, std::int64_t attack = 48, std::int64_t release = 3840)
        : envelope_(envelope), attack_(attack), release_(release) {}

    std::int16_t process(std::int32_t x);
    void reset() { envelope_ = 0; }
    std::int64_t envelope() const { return envelope_; }

private:
    std::int64_t envelope_;
    std::int64_t attack_;
    std::int64_t release_;
};

// One step of the limiter with its state passed in; the mixer keeps one per participant.
std::int16_t limit(std::int64_t& envelope, std::int64_t attack, std::int64_t release, std::int32_t x);

}  // namespace kelvor::nway::limiter
