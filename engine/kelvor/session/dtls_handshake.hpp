#pragma once
// The call's DTLS-SRTP handshake (RFC 5764) on the engine's DTLS connection,
// as a media session drives it.
#include <memory>
#include <vector>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-dtls/connection.hpp"
#include "kelvor/session/ports.hpp"

namespace kelvor::session {

class DtlsHandshake final : public Handshake {
public:
    // `keys` feeds this handshake's randoms and ephemeral key, and those of any
    // handshake the far end starts over with. A client sends its first flight
    // at once.
    static std::expected<std::unique_ptr<DtlsHandshake>, error::MediaError> create(dtls::Config config, KeySource keys,
                                                                                  Instant now);

    void handle_datagram(std::span<const std::uint8_t> datagram, const SocketAddr& source, Instant now) override;
    void handle_timeout(Instant now) override;
    std::optional<Instant> deadline() const override { return connection_.poll_timeout(); }
    std::optional<std::span<const std::uint8_t>> poll_datagram() override;
    bool connected() const override { return connection_.state() == dtls::ConnectionState::Established; }
    bool is_server() const override { return config_.role == dtls::Role::Server; }
    std::optional<std::expected<SrtpKeys, error::MediaError>> take_result() override;
    std::unique_ptr<Handshake> begin_again(Instant now) override;
    void close() override { connection_.close(); }

private:
    DtlsHandshake(dtls::Config config, KeySource keys, dtls::Connection connection)
        : config_(std::move(config)), keys_(std::move(keys)), connection_(std::move(connection)) {}
    void take_events();

    dtls::Config config_;
    KeySource keys_;
    dtls::Connection connection_;
    std::vector<std::uint8_t> datagram_;
    std::optional<std::expected<SrtpKeys, error::MediaError>> result_;
    bool settled_ = false;
};

}  // namespace kelvor::session
