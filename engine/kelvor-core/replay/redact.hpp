#pragma once
// What a recording keeps of the wire text. A recording is meant to be handed
// around and stored, so what would let its reader decrypt a call's media or act
// with somebody's credentials is replaced by a marker while every line, header
// field and attribute stays where it was:
//   - SDES keys: the key||salt of each "inline:" key parameter of an a=crypto line;
//   - SDP k= lines: everything after the key method's colon;
//   - Authorization and Proxy-Authorization: the token68 of a scheme such as
//     Bearer or Basic, and the digest "response";
//   - every authentication header (the above, WWW-Authenticate,
//     Proxy-Authenticate, Authentication-Info, Proxy-Authentication-Info):
//     the "response" and "rspauth" parameters, which are derived from a password.
// A message body is kept only when it is a session description (Content-Type
// application/sdp), with its keys replaced as above. Any other body (an instant
// message, presence, DTMF, ISUP, a multipart body even when it holds SDP, a body
// with no Content-Type) says what people wrote or carries bytes that are not
// text, so it is replaced by "N bytes withheld", N its length: the start line
// and header fields stay, and the recording stays text.
// Lines are read by their start, so the rules apply to stream bytes cut
// anywhere: `LineRedactor` carries the line in progress and where the stream
// stands in its message (header section, body, between messages) from one
// piece to the next.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/msg/message.hpp"

namespace kelvor::replay::redact {

// What stands in a recording where a secret was.
inline constexpr std::string_view kMarker = "REDACTED";

class LineRedactor {
public:
    // A line that may carry a secret, or that says how long a body is or what
    // it holds, is kept this far to read it. Past that a line that would carry
    // a secret is masked to its end, and a body whose type or length could not
    // be read whole is withheld.
    static constexpr std::size_t kLineCap = 8192;
    // A stream message's Content-Length above the largest message the stack
    // reads is not taken on trust: the stream is withheld from there on rather
    // than framed by a guess.
    static constexpr std::uint64_t kBodyCap = DEFAULT_PARSE_LIMITS.max_message_bytes;

    // Appends `bytes` to `out` with each secret replaced by the marker and each
    // body other than SDP withheld. Pieces of one stream go through one
    // redactor in order: messages come back to back, each body as long as its
    // Content-Length (none: no body), with CRLF keep-alives between them. A
    // secret cut between pieces gives one marker, in the piece where it starts;
    // a withheld body gives its "N bytes withheld" in the piece where it ends,
    // so a stream closed inside a body shows nothing of it. Once a message
    // cannot be framed (its Content-Length unreadable, conflicting or above
    // kBodyCap), each later piece is only counted as withheld.
    void redact(std::string_view bytes, std::string& out);

private:
    friend std::string wire_text(std::string_view bytes);

    enum class Kind : std::uint8_t {
        Undecided,      // too little of the line seen to tell
        Plain,          // carries nothing to take out
        Crypto,         // a=crypto
        Key,            // k=
        Credentials,    // Authorization, Proxy-Authorization
        Challenge,      // the other authentication headers
        ContentType,    // Content-Type or c, in a header section
        ContentLength,  // Content-Length or l, in a header section
    };
    enum class Phase : std::uint8_t {
        Between,   // before a message: only keep-alive line ends so far
        Head,      // start line and header fields
        KeptBody,  // an SDP body, read line by line
        Withheld,  // a body that is not SDP
        Unframed,  // no telling where messages end: everything withheld
    };

    static Kind classify(std::string_view line, bool head) noexcept;
    bool sensitive() const noexcept {
        return kind_ == Kind::Crypto || kind_ == Kind::Key || kind_ == Kind::Credentials || kind_ == Kind::Challenge;
    }
    void start_line(char first);
    void end_field();
    void begin_message() noexcept;
    void end_head(std::size_t rest);
    void end_message() noexcept;
    std::size_t lines(std::string_view bytes, std::string& out);
    void emit_segment(std::string_view seg, std::string& out);

    // The logical line so far, while it may carry a secret or frame a body;
    // wiped when released.
    crypto::SecureBuffer line_;
    Kind kind_ = Kind::Plain;
    bool at_line_start_ = true;
    bool last_masked_ = false;  // the last byte written of this line was masked
    bool overflow_ = false;     // the line outgrew kLineCap
    // The physical line so far: its length and first byte tell the blank line.
    std::size_t line_length_ = 0;
    char line_first_ = 0;

    Phase phase_ = Phase::Between;
    bool datagram_ = false;  // the body is whatever follows the header section
    // What the header section said so far.
    std::optional<bool> sdp_;              // every Content-Type was application/sdp
    std::optional<std::uint64_t> length_;  // Content-Length
    bool length_unreadable_ = false;
    // The body being passed over or read.
    std::uint64_t body_length_ = 0;
    std::uint64_t remaining_ = 0;
};

// What stands in place of a body that is not kept, here and in the engine's log:
// "N bytes withheld".
std::string withheld(std::uint64_t length);

// The bytes of one whole message (a datagram) with their secrets replaced and
// a body other than SDP withheld. The body is whatever follows the first blank
// line (CRLF CRLF, or bare LF LF), whatever Content-Length says.
std::string wire_text(std::string_view bytes);

}  // namespace kelvor::replay::redact
