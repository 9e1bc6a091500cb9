#pragma once
// A SIPREC recording session's own description (RFC 7866): two send-only audio
// streams, this end's audio labelled "1" and the far end's "2", with SRTP keys of the
// recording's own when the recorded call is encrypted.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-core/sdp/description.hpp"
#include "kelvor/keying/keying.hpp"

namespace kelvor {
class KeySource;
}

namespace kelvor::siprec {

// The recorded call's codec as the recording offers it.
struct RecordedCodec {
    std::string encoding;
    std::uint32_t clock_rate = 8000;
    std::optional<std::string> channels;
    std::uint8_t payload_type = 0;
    std::optional<std::string> fmtp;
};

// One fresh key per suite for one stream: at least as strong as the suite the call
// runs (none: as an ordinary offer), else the call's own suite alone.
std::vector<keying::SuiteKey> draw_recording_keys(const codec::CodecCatalog& catalogue,
                                                  std::optional<sdp::plan::CryptoSuite> running, KeySource& keys);

// Sections for `this_end` ("1") then `far_end` ("2"); the list stops at the first
// socket missing. `keys` holds each stream's keys, or is empty for a plain recording.
sdp::SessionDescription offer(const RecordedCodec& codec, const SocketAddr& this_end,
                              const std::optional<SocketAddr>& far_end, std::uint64_t session_id,
                              const std::vector<std::vector<keying::SuiteKey>>& keys);

}  // namespace kelvor::siprec
