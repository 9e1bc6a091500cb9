#pragma once
// Typed, non-copying views of single header values: name-addr (From, To, Contact,
// Route, ...), Via, Event, Subscription-State and the authorization headers. A view
// keeps spans of the value it was made from and reads its parameters on demand.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/uri.hpp"

namespace kelvor {

// [display-name] <URI> or a bare URI, with header parameters.
struct NameAddrRef {
    UriRef uri;
    std::string_view uri_text;
    std::optional<std::string_view> display;  // as written, quotes included
    bool bracketed = false;
    std::string_view value;

    static std::expected<NameAddrRef, HeaderError> parse(std::string_view value);

    // The display name unfolded and unquoted; a copy only when either changes it.
    std::optional<CowText> display_name() const;
    std::optional<CowText> tag() const { return params().get("tag"); }
    // q in thousandths (0..1000); none without a q parameter.
    std::expected<std::optional<std::uint16_t>, HeaderError> q() const;
    std::expected<std::optional<Decimal>, HeaderError> expires() const;
    Params params() const noexcept { return params_; }

private:
    // Kept from parse so each parameter read does not split the value again.
    Params params_;
};

// A Route or Record-Route entry: a name-addr that was written in angle brackets.
struct RouteRef : NameAddrRef {
    static std::expected<RouteRef, HeaderError> parse(std::string_view value);
};

// The rport parameter of a Via value.
struct Rport {
    enum class Kind : std::uint8_t { Absent, Flag, Port };
    Kind kind = Kind::Absent;
    std::uint16_t port = 0;  // Port only

    static constexpr Rport absent() noexcept { return {}; }
    static constexpr Rport flag() noexcept { return {Kind::Flag, 0}; }
    static constexpr Rport of(std::uint16_t p) noexcept { return {Kind::Port, p}; }
    friend constexpr bool operator==(const Rport&, const Rport&) noexcept = default;
};

// sent-protocol, sent-by and parameters of one Via value.
struct ViaRef {
    std::string_view protocol;
    std::string_view version;
    std::string_view transport;
    UriHost host;
    std::optional<std::uint16_t> port;
    std::string_view value;

    static std::expected<ViaRef, HeaderError> parse(std::string_view value);

    std::optional<CowText> branch() const { return params().get("branch"); }
    std::optional<CowText> maddr() const { return params().get("maddr"); }
    std::expected<Rport, HeaderError> rport() const;
    Params params() const noexcept { return params_; }

private:
    Params params_;  // kept from parse
};

struct EventRef {
    std::string_view event_type;  // package, and templates after dots
    std::string_view value;

    static std::expected<EventRef, HeaderError> parse(std::string_view value);
    std::optional<CowText> id() const { return params().get("id"); }
    // Whether two Event values name the same subscription.
    bool matches(const EventRef& other) const;
    Params params() const noexcept { return Params::split(value).second; }
};

struct StateValue {
    enum class Kind : std::uint8_t { Active, Pending, Terminated, Other };
    Kind kind = Kind::Other;
    std::string_view text;  // the state as written
    friend bool operator==(const StateValue& a, const StateValue& b) noexcept {
        return a.kind == b.kind && (a.kind != Kind::Other || a.text == b.text);
    }
};

struct SubscriptionStateRef {
    StateValue state;
    std::string_view value;

    static std::expected<SubscriptionStateRef, HeaderError> parse(std::string_view value);
    // Absent, valueless or not all digits: none.
    std::optional<Decimal> expires() const;
    std::optional<Decimal> retry_after() const;
    std::optional<CowText> reason() const { return params().get("reason"); }
    Params params() const noexcept { return Params::split(value).second; }
};

// auth-scheme followed by comma-separated auth parameters.
struct Auth {
    std::string_view scheme;
    std::string_view params;

    static std::expected<Auth, HeaderError> parse(std::string_view value);
    // The trimmed raw value (quotes kept) of the first parameter of that name.
    static std::optional<std::string_view> param_raw(std::string_view params, std::string_view name) noexcept;
    std::optional<std::string_view> param_raw(std::string_view name) const noexcept { return param_raw(params, name); }
};

// WWW-Authenticate, Proxy-Authenticate.
struct ChallengeRef : Auth {
    static std::expected<ChallengeRef, HeaderError> parse(std::string_view value);
    std::expected<std::optional<bool>, HeaderError> stale() const;
    std::optional<CowText> opaque() const;
};

// Authorization, Proxy-Authorization.
struct CredentialsRef : Auth {
    static std::expected<CredentialsRef, HeaderError> parse(std::string_view value);
};

}  // namespace kelvor
