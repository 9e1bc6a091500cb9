#pragma once
// DTLS-SRTP for calls (RFC 5763, RFC 5764): the stack's self-signed identity whose
// fingerprint the descriptions announce, the protection profiles a call offers, the
// reading of a=setup roles, and the start of a call's handshake.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-base/time.hpp"
#include "kelvor-core/sdp/plan.hpp"
#include "kelvor-dtls/certificate.hpp"
#include "kelvor-media/error/media_error.hpp"

namespace kelvor {
class KeySource;
namespace session {
class Handshake;
}
}  // namespace kelvor

namespace kelvor::dtls_srtp {

using error::MediaError;
using sdp::plan::CryptoSuite;

// Shared by every call and handshake that presents it; never changed once made.
struct Identity {
    dtls::EcdsaKey key;
    dtls::Bytes certificate;
    dtls::Fingerprint fingerprint;
    // As written in a=fingerprint: "sha-256 AB:CD:...".
    std::string fingerprint_text;
    // Unix seconds.
    std::uint64_t not_after = 0;
};

inline constexpr std::uint64_t kValidity = 30 * 86'400;
inline constexpr std::uint64_t kRenewBefore = 86'400;
// NTP seconds at the Unix epoch.
inline constexpr std::uint64_t kNtpToUnix = 2'208'988'800;

// A new identity valid from 30 days before `unix_now` to 30 days after.
std::expected<std::shared_ptr<const Identity>, MediaError> make_identity(KeySource& keys, std::uint64_t unix_now);
// Whether a cached identity may still be handed to a new call: more than a day left.
bool still_good(const Identity& identity, std::uint64_t unix_now);

// The RFC 5764 / RFC 7714 profile of a suite; none for the suites DTLS-SRTP cannot key.
std::optional<std::uint16_t> profile_of(CryptoSuite suite);
// The call's suites mapped in order (the build's DTLS order without a list); an
// empty result is DtlsProfile.
std::expected<std::vector<std::uint16_t>, MediaError> profiles(const std::optional<std::vector<CryptoSuite>>& suites);

enum class Setup : std::uint8_t { Active = 0, Passive = 1, ActPass = 2, HoldConn = 3 };
// Without regard to ASCII case; any other text is none.
std::optional<Setup> read_setup(std::string_view text);
std::string_view setup_text(Setup setup);

enum class Role : std::uint8_t { Client, Server };

// The a=setup this end answers a re-offer with while its handshake runs in `running`,
// so the roles never swap mid-call.
std::expected<std::string, MediaError> setup_to_keep(Role running, std::optional<std::string_view> far);

// The role this end must take given its own a=setup and the far end's (absent when
// the far end wrote none); none when either says holdconn.
std::expected<std::optional<Role>, MediaError> required_role(Setup local, std::optional<Setup> far);

// Whether two lists name the same certificates: case, order and repeats ignored.
bool same_fingerprints(std::span<const std::string> a, std::span<const std::string> b);

// The call's handshake for a DTLS plan; none for a plan that is not DTLS or a
// holdconn answer.
std::expected<std::unique_ptr<session::Handshake>, MediaError> start_handshake(
    std::shared_ptr<const Identity> identity, const std::optional<sdp::plan::Keying>& keying, bool wrote_answer,
    std::string_view local_setup, std::vector<std::uint16_t> profiles, KeySource& keys, Instant now);

}  // namespace kelvor::dtls_srtp
