#pragma once
// This end's session descriptions: the identifiers drawn for a call, the offer, the
// answer to a far end's offer, and the ICE, DTLS and WebRTC lines both carry.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/sdp/description.hpp"
#include "kelvor-base/ip_addr.hpp"
#include "kelvor-media/codec/codec.hpp"
#include "kelvor-media/error/media_error.hpp"
#include "kelvor/keying/keying.hpp"

namespace kelvor {
class KeySource;
}

namespace kelvor::engine {

using codec::CodecCatalog;
using error::MediaError;
using sdp::MediaDescription;
using sdp::SessionDescription;
using SocketAddr = kelvor::SocketAddr;

// A call's random identifiers, all read from one 32-digit token.
struct CallIds {
    std::uint32_t ssrc = 0;             // digits 1-8
    std::uint32_t first_timestamp = 0;  // digits 9-16
    std::uint16_t first_sequence = 0;   // digits 17-20
    std::uint64_t seed = 0;             // digits 21-32, 48 bits
    std::uint64_t session_id = 0;       // digits 1-16
    bool operator==(const CallIds&) const = default;
};
// The token is 32 hexadecimal digits (either case); anything shorter reads as zeros
// past its end.
CallIds draw(std::string_view token);
// A call's identifiers from a fresh block of the media key source.
CallIds draw(KeySource& keys);

struct DtlsLines {
    std::string fingerprint;
    std::string setup;  // "active", "passive", "actpass" or "holdconn"
    bool operator==(const DtlsLines&) const = default;
};

// The role of a call's DTLS handshake once it is settled.
enum class DtlsRole : std::uint8_t { Client, Server };

// Whether a call of this catalogue writes DTLS lines.
bool wants_dtls(const CodecCatalog& catalogue);
// The a=setup value answering an offer; with a settled handshake, the value that
// keeps its roles.
std::expected<std::string, MediaError> setup_answer(const SessionDescription& offer,
                                                    std::optional<DtlsRole> settled = std::nullopt);
// The DTLS lines of an offer (no `offer`) or an answer, with the fingerprint of the
// identity the call uses; none when the catalogue asks for no DTLS-SRTP.
std::expected<std::optional<DtlsLines>, MediaError> dtls_lines(const CodecCatalog& catalogue,
                                                               const SessionDescription* offer,
                                                               std::string_view fingerprint,
                                                               std::optional<DtlsRole> settled = std::nullopt);

// This end's ICE description as the lines need it; candidates are a=candidate values.
struct LocalIce {
    std::string ufrag;
    std::string pwd;
    std::vector<std::string> candidates;
    bool lite = false;
    bool complete = true;
    codec::TrickleMode trickle = codec::TrickleMode::Off;
    bool operator==(const LocalIce&) const = default;
};

SessionDescription write_offer(const CodecCatalog& catalogue, const SocketAddr& media, std::uint64_t session_id,
                               std::uint64_t version, std::optional<std::vector<keying::SuiteKey>> sdes,
                               const std::optional<DtlsLines>& dtls, const std::optional<SocketAddr>& text);

std::expected<SessionDescription, MediaError> write_answer(const CodecCatalog& catalogue,
                                                           const SessionDescription& offer, const SocketAddr& media,
                                                           std::uint64_t session_id, std::uint64_t version,
                                                           const std::optional<keying::SuiteKey>& answer_key,
                                                           const std::optional<DtlsLines>& dtls,
                                                           const std::optional<SocketAddr>& text);

// False when the offer holds a live audio stream and none of its live audio
// streams offers a codec of the catalogue (telephone events and comfort noise
// do not count): such an offer is refused with 488, not answered with a refused
// stream.
bool has_common_codec(const CodecCatalog& catalogue, const SessionDescription& offer);

// ICE lines into an offer (`offer` null) or an answer.
void describe_ice(SessionDescription& description, const LocalIce* ice, const SessionDescription* offer);
// A call's own CNAME (RFC 7022): 96 random bits from the media key source, naming
// neither this host nor its address.
std::string draw_cname(KeySource& keys);
// Stream attributes of a WebRTC line, or of an answer in a BUNDLE group, under the
// call's CNAME, the one its RTCP carries.
void describe_line(SessionDescription& description, bool webrtc, const SessionDescription* offer,
                   std::string_view cname, std::uint32_t ssrc);
void withdraw_ice(SessionDescription& description);
std::optional<std::string_view> stream_mid(std::span<const MediaDescription> sections);
bool peer_trickles(const SessionDescription& description);
// A description that trickles and has not given all its candidates yet (no
// end-of-candidates): its INVITE requires the far end to take trickled candidates.
bool trickles_in_full(const SessionDescription& description);
// Whether SDES keys travel in clear; refused when the call takes SDES over TLS only.
std::expected<bool, MediaError> sdes_in_clear(bool tls_only, std::span<const MediaDescription> sections,
                                              bool signalling_secure);

bool best_effort_refuses(const CodecCatalog& catalogue, const SessionDescription& offer);
std::vector<std::string> fingerprints_in(std::span<const sdp::Attribute> attributes);

}  // namespace kelvor::engine

namespace kelvor::webrtc {
void add_mux_only(sdp::MediaDescription& section);
bool bundled(const sdp::SessionDescription& description, const sdp::MediaDescription& section);
}  // namespace kelvor::webrtc

namespace kelvor::feedback {
bool has_feedback(std::string_view protocol);
// The offered a=rtcp-fb lines this end runs (generic NACK and trr-int) for the kept
// payloads, then a=rtcp-rsize when offered; nothing unless the offer is on AVPF/SAVPF.
std::vector<sdp::Attribute> answer_attributes(const sdp::MediaDescription& offered,
                                              std::span<const std::uint8_t> kept, bool reduced_size);
}  // namespace kelvor::feedback
