#pragma once
// Placing a call: the description the application gives and the INVITE written from it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/dialog/dialog.hpp"
#include "kelvor-core/endpoint/outgoing.hpp"
#include "kelvor-core/msg/names.hpp"
#include "kelvor-core/msg/uri.hpp"
#include "kelvor-ua/account.hpp"
#include "kelvor-ua/target.hpp"

namespace kelvor::ua {

namespace siprec {
struct RecordingMetadata;
}
struct UaError;

// Where a request goes first: a transport and the address on it.
struct NextHop {
    TransportId transport;
    SocketAddr address;
    friend bool operator==(const NextHop&, const NextHop&) = default;
};

// A session description held for sending: one with SDES keys is marked secret, so the
// messages written with it keep their bodies in wiping storage too.
SharedBytes description_bytes(std::string_view sdp);

// The description of a call to place. Its target is set only through `to`, which runs
// the target checks, so every call placed went through them.
class OutgoingCall {
public:
    static std::expected<OutgoingCall, call::TargetRefused> to(std::string_view target);

    const Uri& target() const noexcept { return target_; }

    std::vector<ua::Extra> headers;
    std::optional<SharedBytes> offer;
    // The SIPREC metadata document when the call is a recording session to a recording server.
    std::optional<SharedBytes> recording;
    std::optional<NextHop> destination;
    bool keep_all_forks = false;
    bool follow_redirects = false;
    bool focus = false;
    bool require_trickle = false;

    OutgoingCall with_offer(std::string_view sdp) &&;
    // The metadata document written into `recording`; a document that cannot be written
    // gives the writer's error as UaError::Recording.
    std::expected<OutgoingCall, UaError> recording_session(const siprec::RecordingMetadata& metadata) &&;
    // A known name is written in its registered spelling; nothing is checked until `call`.
    OutgoingCall with_header(const HeaderName& name, std::string_view value) &&;

private:
    explicit OutgoingCall(Uri target) : target_(std::move(target)) {}
    Uri target_;
};

namespace place {

// "Anonymous" <sip:anonymous@anonymous.invalid>, RFC 3323's From value.
inline constexpr std::string_view kAnonymousFrom = "\"Anonymous\" <sip:anonymous@anonymous.invalid>";

// The From value a call of the account sends.
std::string from_value(const Account& account);
// Whether the call withholds this end's identity.
bool anonymous(const Account& account, const std::vector<ua::Extra>& headers);

// What the record and the agent add to an INVITE.
struct InviteParts {
    NextHop hop;
    SharedBytes call_id;
    std::uint32_t cseq = 1;
    std::string contact;
    std::vector<std::string> routes;
    std::optional<Duration> session_interval;
    bool gruu = false;
    bool offer_declares_trickle = false;
    // The STIR fields of a signed call.
    std::optional<std::string> signed_date;
    std::optional<std::string> signed_identity;
    // A recording session's multipart body (offer and metadata) and its Content-Type.
    std::optional<std::pair<std::string, SharedBytes>> recording_body;
};

// The INVITE, fields in the order they go out, and whether trickle ICE went into Supported.
std::pair<OutgoingRequest, bool> compose(const Account& account, const OutgoingCall& call, const InviteParts& parts);

}  // namespace place
}  // namespace kelvor::ua
