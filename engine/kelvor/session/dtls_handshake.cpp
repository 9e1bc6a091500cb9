/*
 * Runs a call's DTLS handshake and turns its outcome into SRTP keys or a media error. Datagrams
 * and timeouts go into the connection, take_events() then drains what they caused, and the answers
 * wait until poll_datagram() fetches them. The first Connected, Failed or Closed event settles the
 * outcome, which take_result() hands out once. When the far end starts over, begin_again() makes a
 * second, independent handshake beside this one.
 */
#include "kelvor/session/dtls_handshake.hpp"

#include <array>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-dtls/source.hpp"

namespace kelvor::session {

using error::MediaError;
using K = MediaError::Kind;

namespace {

// RFC 5764 §4.1.2 profiles and their SDES names.
std::optional<std::pair<sdp::plan::CryptoSuite, srtp::Suite>> profile_suite(std::uint16_t profile) {
    using C = sdp::plan::CryptoSuite;
    switch (profile) {
        case 1: return std::pair{C{C::AesCm128HmacSha1_80}, srtp::Suite::AesCm80};
        case 2: return std::pair{C{C::AesCm128HmacSha1_32}, srtp::Suite::AesCm32};
        case 7: return std::pair{C{C::AeadAes128Gcm}, srtp::Suite::AeadAes128Gcm};
        case 8: return std::pair{C{C::AeadAes256Gcm}, srtp::Suite::AeadAes256Gcm};
        // Any other profile number gives none, which take_events() turns into a DtlsProfile error
        // instead of keys.
        default: return std::nullopt;
    }
}

MediaError failure_of(dtls::FailureKind kind) {
    switch (kind) {
        case dtls::FailureKind::NoSrtpProfile: return MediaError::of(K::DtlsProfile);
        // A certificate matching none of the far end's fingerprints lands here too:
        // the handshake produced no keys. DtlsFingerprint is for a fingerprint line
        // that could not be read at all.
        default: return MediaError::of(K::DtlsHandshake);
    }
}

// The sender as the DTLS cookie binds it: family, address and port.
std::array<std::uint8_t, 19> source_bytes(const SocketAddr& a) {
    // Fixed layout: byte 0 the family, bytes 1 to 16 the address, bytes 17 and 18 the port with
    // its high byte first. Port 5004 (0x138C) ends the array with 0x13, 0x8C.
    std::array<std::uint8_t, 19> out{};
    out[0] = static_cast<std::uint8_t>(a.ip.family);
    std::copy(a.ip.bytes.begin(), a.ip.bytes.end(), out.begin() + 1);
    out[17] = static_cast<std::uint8_t>(a.port >> 8);
    out[18] = static_cast<std::uint8_t>(a.port & 0xFF);
    return out;
}

}  // namespace

std::expected<std::unique_ptr<DtlsHandshake>, MediaError> DtlsHandshake::create(dtls::Config config, KeySource keys,
                                                                                Instant now) {
    auto settings = dtls::Settings::from_config(config);
    if (!settings) return std::unexpected(MediaError::of(K::DtlsIdentity));
    const bool client = config.role == dtls::Role::Client;
    // The connection is built while `keys` is still here; only afterwards are `config` and `keys`
    // moved into the object. That is also why `client` was read from the config beforehand.
    auto connection = [&] {
        dtls::Source source(keys);
        return client ? dtls::Connection::client(std::move(*settings), source)
                      : dtls::Connection::server(std::move(*settings), source);
    }();
    if (!connection) return std::unexpected(MediaError::of(K::DtlsIdentity));
    auto h = std::unique_ptr<DtlsHandshake>(new DtlsHandshake(std::move(config), std::move(keys), std::move(*connection)));
    // A server has nothing to say until a hello arrives; a client's first flight is ready for
    // poll_datagram() when this returns.
    if (client) {
        h->connection_.start(now);
        h->take_events();
    }
    return h;
}

void DtlsHandshake::handle_datagram(std::span<const std::uint8_t> datagram, const SocketAddr& source, Instant now) {
    const auto from = source_bytes(source);
    connection_.handle_datagram(datagram, from, now);
    take_events();
}

void DtlsHandshake::handle_timeout(Instant now) {
    connection_.handle_timeout(now);
    take_events();
}

// The view points into datagram_, so it holds until the next call overwrites that buffer or the
// handshake is destroyed.
std::optional<std::span<const std::uint8_t>> DtlsHandshake::poll_datagram() {
    auto d = connection_.poll_transmit();
    if (!d) return std::nullopt;
    datagram_.assign(d->begin(), d->end());
    return std::span<const std::uint8_t>(datagram_);
}

void DtlsHandshake::take_events() {
    // Bounded by the connection's own event queue.
    while (auto event = connection_.poll_event()) {
        // Later events are still taken off the queue but change nothing: a Closed after Connected
        // leaves the keys in place as the result.
        if (settled_) continue;
        if (const auto* up = std::get_if<dtls::event::Connected>(&*event)) {
            const auto suite = profile_suite(up->keying.profile);
            if (!suite) {
                result_ = std::unexpected(MediaError::of(K::DtlsProfile));
            } else {
                srtp::ProtectionParams params;
                params.suite = suite->second;
                result_ = SrtpKeys{suite->first, params,
                                   srtp::Master(up->keying.local_master_key(), up->keying.local_master_salt()), params,
                                   srtp::Master(up->keying.remote_master_key(), up->keying.remote_master_salt())};
            }
            settled_ = true;
        } else if (const auto* failed = std::get_if<dtls::event::Failed>(&*event)) {
            result_ = std::unexpected(failure_of(failed->failure.kind));
            settled_ = true;
        } else if (std::holds_alternative<dtls::event::Closed>(*event)) {
            result_ = std::unexpected(MediaError::of(K::DtlsClosed));
            settled_ = true;
        }
    }
}

std::optional<std::expected<SrtpKeys, MediaError>> DtlsHandshake::take_result() { return std::exchange(result_, std::nullopt); }

// Restarts as the server whatever role this handshake had, since it answers a hello from the far
// end. Returns null when the new connection cannot be made; this object's own connection is not
// touched.
std::unique_ptr<Handshake> DtlsHandshake::begin_again(Instant now) {
    // The new handshake draws from a source of its own, keyed from this one's.
    KeySource::Block seed = keys_.block();
    auto config = config_;
    config.role = dtls::Role::Server;
    auto fresh = create(std::move(config), KeySource(seed), now);
    // KeySource was built from the seed above, so the local copy is wiped on both the success and
    // the failure path.
    crypto::secure_wipe(seed);
    if (!fresh) return nullptr;
    return std::move(*fresh);
}

}  // namespace kelvor::session
