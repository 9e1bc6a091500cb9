#include "kelvor/keying/dtls_srtp.hpp"

#include <algorithm>
#include <array>

#include "kelvor-base/text.hpp"
#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-dtls/source.hpp"
#include "kelvor/session/dtls_handshake.hpp"

namespace kelvor::dtls_srtp {

using K = MediaError::Kind;

std::expected<std::shared_ptr<const Identity>, MediaError> make_identity(KeySource& keys, std::uint64_t unix_now) {
    dtls::Source source(keys);
    auto made = dtls::x509::Certificate::self_signed(source, unix_now);
    if (!made) return std::unexpected(MediaError::of(K::DtlsIdentity));
    auto fingerprint = made->certificate.fingerprint();
    auto text = fingerprint.to_string();
    const std::uint64_t not_after = unix_now > UINT64_MAX - kValidity ? UINT64_MAX : unix_now + kValidity;
    return std::make_shared<const Identity>(Identity{std::move(made->key), std::move(made->certificate.der),
                                                     std::move(fingerprint), std::move(text), not_after});
}

bool still_good(const Identity& identity, std::uint64_t unix_now) {
    return unix_now <= UINT64_MAX - kRenewBefore && unix_now + kRenewBefore < identity.not_after;
}

std::optional<std::uint16_t> profile_of(CryptoSuite suite) {
    switch (suite.value) {
        case CryptoSuite::AesCm128HmacSha1_80: return 0x0001;
        case CryptoSuite::AesCm128HmacSha1_32: return 0x0002;
        case CryptoSuite::AeadAes128Gcm: return 0x0007;
        case CryptoSuite::AeadAes256Gcm: return 0x0008;
        default: return std::nullopt;
    }
}

std::expected<std::vector<std::uint16_t>, MediaError> profiles(const std::optional<std::vector<CryptoSuite>>& suites) {
    // Without a list DTLS prefers GCM, unlike SDES's two-suite default.
    static const std::vector<CryptoSuite> build_order{CryptoSuite::AeadAes256Gcm, CryptoSuite::AeadAes128Gcm,
                                                      CryptoSuite::AesCm128HmacSha1_80,
                                                      CryptoSuite::AesCm128HmacSha1_32};
    std::vector<std::uint16_t> out;
    for (CryptoSuite s : suites ? *suites : build_order) {
        if (auto p = profile_of(s)) out.push_back(*p);
    }
    if (out.empty()) return std::unexpected(MediaError::of(K::DtlsProfile));
    return out;
}

std::optional<Setup> read_setup(std::string_view text) {
    if (ascii_iequals(text, "active")) return Setup::Active;
    if (ascii_iequals(text, "passive")) return Setup::Passive;
    if (ascii_iequals(text, "actpass")) return Setup::ActPass;
    if (ascii_iequals(text, "holdconn")) return Setup::HoldConn;
    return std::nullopt;
}

std::string_view setup_text(Setup setup) {
    switch (setup) {
        case Setup::Active: return "active";
        case Setup::Passive: return "passive";
        case Setup::ActPass: return "actpass";
        case Setup::HoldConn: return "holdconn";
    }
    return "actpass";
}

std::expected<std::string, MediaError> setup_to_keep(Role running, std::optional<std::string_view> far) {
    const auto changed = std::unexpected(MediaError::of(K::DtlsRoleChanged));
    if (!far) {
        if (running == Role::Client) return changed;
        return std::string("passive");
    }
    const auto setup = read_setup(*far);
    if (!setup) return std::unexpected(MediaError::of(K::DtlsRole));
    switch (*setup) {
        case Setup::Active:
            if (running != Role::Server) return changed;
            return std::string("passive");
        case Setup::Passive:
            if (running != Role::Client) return changed;
            return std::string("active");
        case Setup::ActPass: return std::string(running == Role::Client ? "active" : "passive");
        case Setup::HoldConn: return std::string("holdconn");
    }
    return std::unexpected(MediaError::of(K::DtlsRole));
}

std::expected<std::optional<Role>, MediaError> required_role(Setup local, std::optional<Setup> far) {
    const auto conflict = std::unexpected(MediaError::of(K::DtlsRole));
    if (local == Setup::HoldConn || far == Setup::HoldConn) return std::optional<Role>{};
    if (!far) return std::optional<Role>(local == Setup::Passive ? Role::Server : Role::Client);
    switch (*far) {
        case Setup::Active:
            if (local == Setup::Active) return conflict;
            return std::optional<Role>(Role::Server);
        case Setup::Passive:
            if (local == Setup::Passive) return conflict;
            return std::optional<Role>(Role::Client);
        case Setup::ActPass:
            if (local == Setup::ActPass) return conflict;
            return std::optional<Role>(local == Setup::Active ? Role::Client : Role::Server);
        case Setup::HoldConn: return std::optional<Role>{};
    }
    return conflict;
}

bool same_fingerprints(std::span<const std::string> a, std::span<const std::string> b) {
    auto normal = [](std::span<const std::string> list) {
        std::vector<std::string> out;
        out.reserve(list.size());
        for (const auto& text : list) {
            std::string lower(text);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
            out.push_back(std::move(lower));
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    };
    return normal(a) == normal(b);
}

std::expected<std::unique_ptr<session::Handshake>, MediaError> start_handshake(
    std::shared_ptr<const Identity> identity, const std::optional<sdp::plan::Keying>& keying, bool wrote_answer,
    std::string_view local_setup, std::vector<std::uint16_t> profiles, KeySource& keys, Instant now) {
    const auto* dtls_keying = keying ? keying->get<sdp::plan::Keying::Dtls>() : nullptr;
    if (dtls_keying == nullptr) return std::unique_ptr<session::Handshake>{};
    if (!identity) return std::unexpected(MediaError::of(K::DtlsIdentity));

    std::optional<Setup> far;
    if (dtls_keying->setup) {
        far = read_setup(*dtls_keying->setup);
        if (!far) return std::unexpected(MediaError::of(K::DtlsRole));
    }
    const auto local = read_setup(local_setup);
    if (!local) return std::unexpected(MediaError::of(K::DtlsRole));

    // An absent answer value counts as passive, an absent offer value as active.
    const std::optional<Setup> answer_value = wrote_answer ? local : far;
    const std::optional<Setup> offer_value = wrote_answer ? far : local;
    const Setup answer = answer_value.value_or(Setup::Passive);
    const Setup offer = offer_value.value_or(Setup::Active);
    bool answerer_is_client = false;
    switch (answer) {
        case Setup::Active:
            if (offer != Setup::Passive && offer != Setup::ActPass) return std::unexpected(MediaError::of(K::DtlsRole));
            answerer_is_client = true;
            break;
        case Setup::Passive:
            if (offer != Setup::Active && offer != Setup::ActPass) return std::unexpected(MediaError::of(K::DtlsRole));
            break;
        case Setup::HoldConn: return std::unique_ptr<session::Handshake>{};
        case Setup::ActPass: return std::unexpected(MediaError::of(K::DtlsRole));
    }
    const bool client = wrote_answer == answerer_is_client;

    std::vector<dtls::Fingerprint> expected;
    for (const auto& text : dtls_keying->fingerprints) {
        if (auto parsed = dtls::Fingerprint::parse(text)) expected.push_back(std::move(*parsed));
    }
    if (expected.empty()) return std::unexpected(MediaError::of(K::DtlsFingerprint));

    dtls::Config config(client ? dtls::Role::Client : dtls::Role::Server, identity->key, identity->certificate,
                        std::move(expected));
    config.srtp_profiles = std::move(profiles);
    KeySource::Block seed = keys.block();
    auto made = session::DtlsHandshake::create(std::move(config), KeySource(seed), now);
    crypto::secure_wipe(seed);
    if (!made) return std::unexpected(made.error());
    return std::unique_ptr<session::Handshake>(std::move(*made));
}

}  // namespace kelvor::dtls_srtp
