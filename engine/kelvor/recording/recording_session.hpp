#pragma once
// A SIPREC recording session (RFC 7866) as the media engine keeps it: what was asked,
// who and what the metadata describes, the recording's own keys and RTP starting
// values, and the server's answer once it came.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-core/sdp/description.hpp"
#include "kelvor-ua/siprec_meta.hpp"
#include "kelvor/engine/ua_port.hpp"
#include "kelvor/keying/keying.hpp"
#include "kelvor/recording/siprec.hpp"
#include "kelvor/recording/tap.hpp"

namespace kelvor {
class KeySource;
}

namespace kelvor::siprec {

// What the application asks for: the server, where the INVITE goes when not where
// the account sends, and the two bound sockets the copies leave from.
struct RecordRequest {
    std::string server;
    std::optional<std::string> destination;  // host:port
    std::optional<std::string> transport;
    SocketAddr this_end;
    std::optional<SocketAddr> far_end;
};

// Who and what the metadata describes: this end's participant sends stream "1" and
// receives "2", the far end's the other way round.
struct Parties {
    ua::siprec::RecordedCall call;

    // The recorded call's metadata without the streams that carry nothing while a
    // side holds the call.
    ua::siprec::RecordingMetadata metadata(bool held_here, bool held_there) const;
};

// A fresh metadata identifier: 16 drawn octets in base64.
std::string draw_id(KeySource& keys);

// Builds the parties of a recorded call between `this_end` and `far_end`, drawing the
// five identifiers in order: session, the two participants, the two streams.
Parties parties_of(const std::string& this_end_address, const std::optional<std::string>& this_end_name,
                   const std::string& far_end_address, const std::optional<std::string>& far_end_name,
                   KeySource& keys);

// The stream's protection from the server's answer: the first crypto line of the
// stream's secure section that names, under a tag this end offered, the suite of this
// end's key under that tag and that this end can be held to.
std::optional<Protection> protection(const sdp::SessionDescription& answer,
                                     const std::vector<std::vector<keying::SuiteKey>>& keys, std::size_t stream);

struct Recording {
    CallHandle recorded;
    RecordRequest request;
    Parties parties;
    std::uint64_t session_id = 0;
    RecordedCodec codec;
    // Per stream, empty when the copies go in clear.
    std::vector<std::vector<keying::SuiteKey>> keys;
    std::array<TapStream, 2> starts{};
    bool in_clear = false;
    bool keys_in_clear = false;
    bool held_here = false;
    bool held_there = false;
    bool changed = false;
    std::optional<sdp::SessionDescription> answer;
    std::array<std::optional<SocketAddr>, 2> destinations{};
    bool answered = false;
    std::unique_ptr<Tap> parked;
};

// Keyed by the recording session's own call.
struct Recordings {
    std::map<CallHandle, Recording> by_session;
};

}  // namespace kelvor::siprec
