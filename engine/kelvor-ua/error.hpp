/*
 * Defines one error value that holds exactly one of many small alternatives, each carrying just
 * the data its sentence needs. An alternative converts implicitly to UaError, so a function can
 * return it directly; the receiver asks which one it is, reads its data, or takes the finished
 * sentence. Lower-level errors are stored whole inside their alternative, so their detail survives
 * the wrapping.
 */
#pragma once
// The error of every refused user-agent operation, each with its sentence.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kelvor-base/alternative.hpp"
#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-core/endpoint/errors.hpp"
#include "kelvor-core/sdp/error.hpp"
#include "kelvor-ua/call_state.hpp"

namespace kelvor::ua {

// Why an application header field was refused.
struct HeaderRefused {
    enum class Kind : std::uint8_t { NotAName, ControlByte, WrittenByTheStack };
    Kind kind = Kind::NotAName;
    // Stays 0 for the other kinds. Equality compares all three fields, so values built by the
    // factories below match whenever kind and detail do.
    std::size_t offset = 0;   // ControlByte
    // Not owned: a view of a temporary string would dangle once the error is copied or stored in a
    // UaError.
    std::string_view name;    // WrittenByTheStack: a canonical long name, static text

    static HeaderRefused not_a_name() { return {}; }
    static HeaderRefused control_byte(std::size_t at) { return {Kind::ControlByte, at, {}}; }
    static HeaderRefused written_by_the_stack(std::string_view n) { return {Kind::WrittenByTheStack, 0, n}; }

    std::string message() const;
    friend bool operator==(const HeaderRefused&, const HeaderRefused&) = default;
};

// The refusals of modules that arrive with later work carry their own sentence.
namespace dtmf {
// The text is stored ready to show; UaError puts "cannot send that digit: " in front of it, so it
// should read on from there.
struct DtmfError {
    std::string text;
    std::string message() const { return text; }
    friend bool operator==(const DtmfError&, const DtmfError&) = default;
};
}  // namespace dtmf
struct PublishError {
    std::string text;
    std::string message() const { return text; }
    friend bool operator==(const PublishError&, const PublishError&) = default;
};
struct SiprecError {
    std::string text;
    std::string message() const { return text; }
    friend bool operator==(const SiprecError&, const SiprecError&) = default;
};

struct UaError {
    struct NoSuchAccount {};
    struct NoSuchCall {};
    struct NoSuchSubscription {};
    // The state the call is in, not the one the operation needed: the sentence is "the call is "
    // plus its name.
    struct WrongState { CallState state; };
    struct NoRegistrar {};
    struct Send { SendError error; };
    struct Respond { RespondError error; };
    struct Ack { AckError error; };
    struct NoSession {};
    struct ChangeInProgress {};
    struct CannotRenegotiate {};
    struct Sdp { sdp::SdpError error; };
    struct Header { HeaderRefused refused; };
    struct InvalidDtmf { dtmf::DtmfError error; };
    struct MessageTooLarge { std::size_t size = 0; std::size_t limit = 0; };
    struct MessagePending {};
    struct InvalidKeepalive { Duration interval; };
    // The sentence names both: the peer cannot reach this end at the advertised address.
    struct UnreachableAddress { IpAddr advertised; IpAddr peer; };
    struct NotLocated {};
    struct NotARedirection { std::uint16_t status = 0; };
    struct NoWallClock {};
    struct Signing {};
    struct NoSuchPublication {};
    struct Publish { PublishError error; };
    struct NotAFocus {};
    struct Recording { SiprecError error; };
    struct InvalidAccessToken {};
    struct NoTrustAnchors {};

    using Variant = std::variant<NoSuchAccount, NoSuchCall, NoSuchSubscription, WrongState, NoRegistrar, Send, Respond,
                                 Ack, NoSession, ChangeInProgress, CannotRenegotiate, Sdp, Header, InvalidDtmf,
                                 MessageTooLarge, MessagePending, InvalidKeepalive, UnreachableAddress, NotLocated,
                                 NotARedirection, NoWallClock, Signing, NoSuchPublication, Publish, NotAFocus,
                                 Recording, InvalidAccessToken, NoTrustAnchors>;
    // The variant has no empty alternative and UaError no default constructor, so an error starts
    // out with a definite reason.
    Variant value;

    // The constraint keeps this template out of copies: without it, copying a non-const UaError
    // would match it better than the copy constructor. Naming the type in place stores exactly the
    // alternative given, with no conversion to a similar one.
    template <class T>
        requires is_alternative_v<std::remove_cvref_t<T>, Variant>
    UaError(T&& v) : value(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(v)) {}  // NOLINT: any variant stands as the error

    // Out of line: copying, moving or destroying this many alternatives inline costs every
    // file that handles one a large share of its compile time.
    UaError(const UaError&);
    // Being noexcept lets a std::vector of errors move its elements when it grows instead of
    // copying their strings.
    UaError(UaError&&) noexcept;
    UaError& operator=(const UaError&);
    UaError& operator=(UaError&&) noexcept;
    ~UaError();

    // The position in the Variant list, so reordering that list changes the number; `is` does not
    // depend on the order.
    std::size_t index() const noexcept { return value.index(); }
    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(value); }
    // Null when another alternative is held. The pointer leads into this object and must not
    // outlive it or be used after a new value is assigned. A type outside the list does not
    // compile.
    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&value); }

    std::string message() const;
};

std::ostream& operator<<(std::ostream& os, const UaError& e);
std::ostream& operator<<(std::ostream& os, const HeaderRefused& e);

}  // namespace kelvor::ua
