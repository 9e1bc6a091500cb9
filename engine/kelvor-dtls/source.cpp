/*
 * Hands out random bytes from a cached block, fetching a new one only when it is used up and
 * wiping what remains on destruction.
 */
#include "kelvor-dtls/source.hpp"

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor::dtls {

Source::~Source() { crypto::secure_wipe(block_); }

void Source::fill(std::span<std::uint8_t> out) {
    for (auto& b : out) {
        if (used_ == block_.size()) {
            block_ = keys_->block();
            used_ = 0;
        }
        b = block_[used_];
        block_[used_++] = 0;
    }
}

}  // namespace kelvor::dtls
