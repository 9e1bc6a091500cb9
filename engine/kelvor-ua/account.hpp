#pragma once
// An account: one SIP identity the user agent registers and places calls from,
// its builders, and the values it writes into messages.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/auth/credentials.hpp"
#include "kelvor-core/msg/names.hpp"
#include "kelvor-core/msg/uri.hpp"
#include "kelvor-ua/error.hpp"

namespace kelvor::sign {
class Signer;
}

namespace kelvor::ua {

// One push binding (RFC 8599).
struct Push {
    std::string provider;
    std::string prid;
    std::optional<std::string> param;
    bool wakes_itself = false;

    Push(std::string_view provider_name, std::string_view device_token)
        : provider(provider_name), prid(device_token) {}
    Push param_of(std::string_view value) && {
        param = std::string(value);
        return std::move(*this);
    }
};

// One header field an application attached.
struct Extra {
    std::string name;
    std::string value;
    friend bool operator==(const Extra&, const Extra&) = default;
};

// RFC 3323 privacy every call of the account asks for.
struct Privacy {
    bool header = false, session = false, user = false, id = false, critical = false, none = false;

    // The Privacy header value; none when the call carries no Privacy field.
    static std::optional<std::string> to_value(const Privacy& privacy);
    friend bool operator==(const Privacy&, const Privacy&) = default;
};

// The signing settings of an account that signs its calls.
struct StirSigning {
    // The account's P-256 key and the certificate URL its PASSporTs name.
    std::shared_ptr<const sign::Signer> signer{};
    std::string certificate_url{};
    std::string number{};
    std::optional<std::array<std::uint8_t, 16>> origid{};
    char attestation = 'A';
};

enum class StirVerification : std::uint8_t { Off, Report, Refuse };

// The WebSocket handshake's Host and resource could not be carried.
struct TargetError {
    std::string text;
    std::string message() const { return text; }
};

struct Account {
    Uri aor;
    std::optional<Uri> registrar;
    Uri contact;
    std::optional<std::string> display_name;
    std::shared_ptr<const Credentials> credentials;
    std::vector<std::shared_ptr<const std::string>> realms;
    std::vector<std::shared_ptr<const std::string>> server_realms;
    std::optional<std::string> instance_id;
    std::vector<Extra> headers;
    std::optional<Push> push;
    std::optional<Uri> quality_report_uri;
    // Media types ("type/subtype") an incoming MESSAGE may carry besides text/plain.
    std::vector<std::string> message_types;
    std::vector<IpAddr> trusted_peers;
    std::optional<StirSigning> stir_signing;
    std::optional<Uri> server_uri;
    std::optional<std::string> tls_client_tag;
    std::optional<std::string> websocket_host;
    std::optional<std::string> websocket_resource;
    Duration expires{3600, 0};
    std::optional<Duration> session_interval = Duration{1800, 0};
    std::optional<Duration> keepalive;
    SocketAddr registrar_address;
    TransportId transport;
    Privacy privacy;
    bool located = true;
    std::optional<TransportProtocol> stream_protocol;
    std::optional<std::array<std::uint8_t, 32>> tls_pin_sha256;
    bool server_naptr = false;
    bool unsolicited_mwi = false;
    StirVerification stir_verification = StirVerification::Report;

    // An account that registers at `registrar` (none: a trunk that never
    // registers), reached at `contact`, whose requests go to `server` over `transport`.
    Account(Uri aor_uri, std::optional<Uri> registrar_uri, Uri contact_uri, SocketAddr server, TransportId on)
        : aor(std::move(aor_uri)), registrar(std::move(registrar_uri)), contact(std::move(contact_uri)),
          registrar_address(server), transport(on) {}

    // Builders: each takes the account by value and gives it back changed.
    Account with_credentials(Credentials c) &&;
    Account with_instance_id(std::string_view urn) &&;
    Account with_display_name(std::string_view name) &&;
    Account with_stir_signing(StirSigning signing) &&;
    Account with_tls_client_tag(std::string_view tag) &&;
    std::expected<Account, TargetError> with_websocket_target(std::optional<std::string_view> host,
                                                              std::optional<std::string_view> resource) &&;
    Account with_quality_report_uri(Uri uri) &&;
    Account with_push(Push p) &&;
    Account with_trust(const IpAddr& peer) &&;
    Account with_header(const HeaderName& name, std::string_view value) &&;
    Account with_locate(Uri server) &&;
    Account with_realms(const std::vector<std::string_view>& names) &&;
    std::expected<Account, UaError> with_keepalive(std::uint64_t seconds, std::uint32_t nanos) &&;

    // "<" uri ">" with the push parameters after the URI's parameters and before its headers.
    static std::string bracketed_uri(std::string_view uri, const Push* push, bool omit_prid);
    // The Contact value with the given push binding (a call's Contact uses none).
    std::string contact_with(const Push* push, bool omit_prid) const;
    // The Contact of a REGISTER that removes the binding.
    std::string removal_contact_value() const;
    // The From value: an optional quoted display name, then "<" aor ">".
    std::string sender_value() const;
};

namespace account {
// Appends `bytes` with every byte outside RFC 3261's parameter characters percent-escaped.
void escape(std::string_view bytes, std::string& out);
}  // namespace account

namespace contact {
// The byte range [first, second) of the host and port of a sip or sips URI text.
std::optional<std::pair<std::size_t, std::size_t>> hostport_span(std::string_view uri);
// Whether the URI's host literal and port name `address` (no port: 5060 for sip, 5061 for sips).
bool contact_names(const Uri& uri, const SocketAddr& address);
}  // namespace contact

}  // namespace kelvor::ua
