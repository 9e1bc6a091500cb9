#pragma once
// Secrets taken out of recorded wire text before it is kept. A recording is
// meant to be handed around and stored, so what would let its reader decrypt a
// call's media or act with somebody's credentials is replaced by a marker while
// every line, header field and attribute stays where it was:
//   - SDES keys: the key||salt of each "inline:" key parameter of an a=crypto line;
//   - SDP k= lines: everything after the key method's colon;
//   - Authorization and Proxy-Authorization: the token68 of a scheme such as
//     Bearer or Basic, and the digest "response";
//   - every authentication header (the above, WWW-Authenticate,
//     Proxy-Authenticate, Authentication-Info, Proxy-Authentication-Info):
//     the "response" and "rspauth" parameters, which are derived from a password.
// Lines are read by their start, so the same rules apply to SDP in a multipart
// body and to stream bytes cut anywhere: `LineRedactor` carries the line in
// progress from one piece of a stream to the next.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor::replay::redact {

// What stands in a recording where a secret was.
inline constexpr std::string_view kMarker = "REDACTED";

class LineRedactor {
public:
    // A line that may carry a secret is kept this far to read it; a longer one
    // is masked from there to its end.
    static constexpr std::size_t kLineCap = 8192;

    // Appends `bytes` to `out` with each secret replaced by the marker. Pieces of
    // one stream go through one redactor in order; a secret cut between pieces
    // gives one marker, in the piece where it starts.
    void redact(std::string_view bytes, std::string& out);

private:
    enum class Kind : std::uint8_t {
        Undecided,    // too little of the line seen to tell
        Plain,        // carries nothing to take out
        Crypto,       // a=crypto
        Key,          // k=
        Credentials,  // Authorization, Proxy-Authorization
        Challenge,    // the other authentication headers
    };

    static Kind classify(std::string_view line) noexcept;
    bool sensitive() const noexcept { return kind_ != Kind::Undecided && kind_ != Kind::Plain; }
    void start_line(char first) noexcept;
    void emit_segment(std::string_view seg, std::string& out);

    // The logical line so far, while it may carry a secret; wiped when released.
    crypto::SecureBuffer line_;
    Kind kind_ = Kind::Plain;
    bool at_line_start_ = true;
    bool last_masked_ = false;  // the last byte written of this line was masked
    bool overflow_ = false;     // the line outgrew kLineCap
};

// The bytes of one whole message (a datagram) with their secrets replaced.
std::string wire_text(std::string_view bytes);

}  // namespace kelvor::replay::redact
