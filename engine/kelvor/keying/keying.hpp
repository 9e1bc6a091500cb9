#pragma once
// SRTP keying by SDES (RFC 4568): which offered crypto line this end can be held to,
// the lines it writes in offers and answers, and an account's SRTP override.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor-core/sdp/crypto.hpp"
#include "kelvor-media/codec/codec.hpp"
#include "kelvor-media/error/media_error.hpp"

namespace kelvor {
class KeySource;
}

namespace kelvor::keying {

using codec::CodecCatalog;
using codec::SrtpPolicy;
using error::MediaError;
using sdp::Attribute;
using sdp::MediaDescription;
using sdp::plan::Crypto;
using sdp::plan::CryptoPolicy;
using sdp::plan::CryptoSuite;
using sdp::plan::KeySalt;

// A key as it leaves this module: its suite and the key with its salt (wiped when dropped).
using SuiteKey = std::pair<CryptoSuite, KeySalt>;

// An account's override of the stack's SRTP settings; each set field replaces the
// stack catalogue's value.
struct AccountSrtp {
    std::optional<std::vector<CryptoSuite>> suites{};
    bool recording_in_clear = false;
    std::optional<bool> sdes_tls_only{};
    std::optional<bool> webrtc{};
    std::optional<SrtpPolicy> policy{};

    bool sets_nothing() const;
    CodecCatalog applied_to(CodecCatalog catalogue) const;
    bool operator==(const AccountSrtp&) const = default;
};

// One crypto line per key, tagged 1, 2, 3 in order.
std::vector<Crypto> offer_lines(std::span<const SuiteKey> keys);
// The first crypto line of the attributes this end accepts, under an optional suite list.
std::optional<CryptoPolicy> acceptable(std::span<const Attribute> attributes,
                                       std::optional<std::span<const CryptoSuite>> suites);
// Whether every session parameter is one this end honours or may ignore.
bool understood(std::span<const std::string> session_params);
// This end's answer line for an accepted line; none when the key does not suit its suite.
std::optional<Crypto> answer_line(const CryptoPolicy& accepted, const KeySalt& key);
// Whether an attribute is named exactly "crypto".
bool wrote_crypto(std::span<const Attribute> attributes);
// Whether the attributes still carry, under `tag`, a line this end can be held to.
bool peer_line_holds(std::span<const Attribute> attributes, std::uint32_t tag);
// "RTP/SAVP", "RTP/SAVPF", "UDP/TLS/RTP/SAVP[F]": a part equal to SAVP or SAVPF.
bool is_secure(std::string_view profile);

// One direction's SDES keying for the SRTP layer.
struct SdesContext {
    // The MKI value and its length in octets (1 to 16).
    std::optional<std::pair<sdp::plan::u128, std::uint8_t>> mki;
    std::optional<std::uint64_t> lifetime;
    bool rtp_encrypted = true;
    bool rtcp_encrypted = true;
    bool rtp_authenticated = true;
    CryptoSuite suite;
    // The master key followed by the master salt, split at the suite's key length.
    KeySalt master;
};
std::expected<SdesContext, MediaError> context(const CryptoPolicy& policy);

// A fresh master key and salt for the suite: one key-source block for the 16-octet
// keys, two for the 32-octet ones.
KeySalt draw_key_for(CryptoSuite suite, KeySource& source);

// Why an incoming offer is refused before it is answered: SrtpRequired when a strict
// policy (or a WebRTC line) meets an offer with no live secure section, UnusableKeying
// when a best-effort call is offered keys on the plain profile and none is acceptable.
std::optional<MediaError> refusal(const CodecCatalog& catalogue, std::span<const MediaDescription> offered);

// A fresh key for each suite in force, in order.
std::vector<SuiteKey> draw_offer_keys(const CodecCatalog& catalogue, KeySource& source);

// The key this end answers an offer (or re-offer) with. `previous` is the key it
// answered with before; it is kept when the suite is unchanged and wiped otherwise.
std::optional<SuiteKey> reoffer_keys(const CodecCatalog& catalogue, std::span<const MediaDescription> offered,
                                     std::optional<SuiteKey> previous, KeySource& source);

// Replaces every crypto line of the first live audio section by one line with a new
// key of `suite` under `tag`, where the first one stood. False without such a section.
bool fresh_key_line(std::span<MediaDescription> sections, CryptoSuite suite, std::uint32_t tag, KeySource& source);

// Whether some live section carries a crypto attribute (name compared without case).
bool carries_keys(std::span<const MediaDescription> sections);

}  // namespace kelvor::keying
