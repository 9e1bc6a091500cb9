/*
 * Turns errors from the user agent, the media engine, the receive path and the TURN client into
 * the numbers and sentences the C interface returns. The agent and media errors go through tables
 * indexed by the error's own position, with a few kinds picked out beforehand because their answer
 * depends on a nested cause, the text or the calling context. A media error that merely wraps an
 * agent error takes its status and sentence from the agent's side. The functions keep no state, so
 * the order of calls does not matter.
 */
#include "kelvor-ffi/error.hpp"

#include <array>
#include <string>

#include "kelvor-core/endpoint/errors.hpp"
#include "kelvor-media/error/media_error.hpp"
#include "kelvor-nat/turn/client.hpp"
#include "kelvor-ua/error.hpp"

namespace kelvor::ffi {
namespace {

using MediaKind = error::MediaError::Kind;

struct MediaRow {
    // The status numbers are those status_variant names: row 28 is {18, 10}, so that kind reports
    // SecurityPolicy with fault 10.
    std::uint8_t status;
    std::uint8_t fault;
};
// Indexed by the media refusal's kind.
constexpr std::array<MediaRow, error::MediaError::kind_count> media_rows{{
    {11, 1}, {1, 8},  {1, 8},  {11, 1}, {7, 8},  {1, 5},  {9, 2},  {9, 3},  {9, 4},  {9, 8},
    {10, 8}, {10, 8}, {10, 8}, {10, 8}, {10, 8}, {10, 8}, {10, 8}, {10, 8}, {10, 8}, {10, 8},
    {10, 8}, {10, 9}, {10, 9}, {10, 9}, {10, 9}, {10, 8}, {10, 8}, {10, 8}, {18, 10}, {10, 8},
    {1, 8},  {10, 8}, {1, 7},  {5, 8},  {1, 8},  {1, 8},  {1, 8},  {7, 8},  {1, 8},  {19, 6},
    {9, 6},  {9, 6},  {1, 6},  {1, 8},  {1, 6},  {1, 8},  {10, 8}, {1, 8},  {9, 8},  {9, 8},
    {9, 8},  {10, 8}, {10, 8}, {10, 8}, {10, 8}, {10, 8}, {10, 8}, {20, 8}, {7, 8},
}};
// The array takes its size from kind_count, so a new kind stops the build here; without this its
// row would be zero-filled and report status 0, Ok. Reordered kinds are not caught: rows must
// follow the enum's order.
static_assert(media_rows.size() == 59);

}  // namespace

std::uint32_t ua_status(const ua::UaError& e) {
    using U = ua::UaError;
    // Send and Publish are answered before the table, so their own slots in it are never read.
    if (auto* send = e.get_if<U::Send>()) {
        switch (send->error.kind) {
            case SendError::Kind::UnknownTransport: return status::transport_down;
            case SendError::Kind::LimitReached: return status::limit_reached;
            default: return status::not_sent;
        }
    }
    if (auto* publish = e.get_if<U::Publish>()) {
        (void)publish;
        return status::wrong_state;
    }
    // One entry per alternative of the error, in declaration order: index 17 gives 26,
    // UnreachableAddress. An alternative inserted midway shifts all later ones, and an entry left
    // out would leave a zero, Ok, at the end.
    constexpr std::array<std::uint8_t, 27> by_index{3, 3, 10, 9, 1, 10, 10, 10, 9, 9, 9, 1, 1, 1,
                                                    1, 6, 1,  26, 9, 1, 9,  1,  3, 9, 21, 1, 10};
    return e.index() < by_index.size() ? by_index[e.index()] : status::not_sent;
}

std::uint32_t media_status(const error::MediaError& e) {
    // The media engine only passed the agent's refusal up: the agent's table decides.
    if (e.kind == MediaKind::Signalling && e.cause.error) return ua_status(*e.cause.error);
    const auto index = static_cast<std::size_t>(e.kind);
    return index < media_rows.size() ? media_rows[index].status : status::invalid_argument;
}

std::uint32_t fault_of(const error::MediaError& e) {
    const auto index = static_cast<std::size_t>(e.kind);
    // The description kind bypasses its row's fault and is split by its sentence, so rewording "no
    // codec" where it is written would turn fault 2 into 5.
    if (e.kind == MediaKind::Description) return e.text.find("no codec") != std::string::npos ? 2 : 5;
    return index < media_rows.size() ? media_rows[index].fault : 8;
}

Refusal ua_failed(const ua::UaError& e) { return Refusal{ua_status(e), e.message()}; }
Refusal media_failed(const error::MediaError& e) {
    // The agent's refusal passed up by the media engine reads as the agent wrote it.
    if (e.kind == MediaKind::Signalling && e.cause.error) return ua_failed(*e.cause.error);
    return Refusal{media_status(e), e.message()};
}

// Conference calls override the table for these kinds only; the rest fall through to media_failed,
// which still unwraps an agent's refusal.
Refusal conference_failed(const error::MediaError& e) {
    switch (e.kind) {
        case MediaKind::ConferenceFull:
        case MediaKind::ConferenceIncompatible:
        case MediaKind::InConference: return Refusal{status::conference_refused, e.message()};
        case MediaKind::NotInConference: return Refusal{status::wrong_state, e.message()};
        case MediaKind::ConferenceStereo:
        case MediaKind::LocalFrame: return Refusal{status::invalid_argument, e.message()};
        default: return media_failed(e);
    }
}

Refusal receive_failed(const ReceiveError& e) {
    // Receiving on an unknown transport is WrongState, while sending on one is TransportDown in
    // ua_status.
    if (e.kind == ReceiveError::Kind::UnknownTransport) {
        return Refusal{status::wrong_state,
                       "this stack's transport has been retired, and nothing arrives on it until "
                       "kelvor_stack_transport_bind brings one back"};
    }
    if (e.kind == ReceiveError::Kind::Parse) return Refusal{status::invalid_argument, "malformed message: " + e.message()};
    return Refusal{status::invalid_argument, e.message()};
}

// Gives the server's numeric answer, or 0 when there is none to report.
std::uint16_t refusal_code(const nat::turn::TurnError& e) {
    using K = nat::turn::TurnError::Kind;
    switch (e.kind) {
        case K::CredentialsRefused: return 401;
        case K::NoAllocation: return 437;
        case K::WrongCredentials: return 441;
        case K::Quota: return 486;
        case K::Capacity: return 508;
        case K::FamilyNotSupported: return 440;
        case K::TransportNotSupported: return 442;
        case K::PeerFamilyMismatch: return 443;
        case K::Forbidden: return 403;
        case K::UnknownAttribute: return 420;
        case K::Redirected: return 300;
        // A code the client has no name for is still the server's answer.
        case K::ErrorResponse: return e.code;
        // A stale nonce or a channel disagreement is the client giving up on its own
        // reading of the exchange, not an answer the server stands behind.
        default: return 0;
    }
}

Checked<std::uint32_t> read_transport_error(std::uint32_t value) {
    // The value is unsigned, so one bound is enough: 0 to 5 pass unchanged and 6 is refused as an
    // invalid argument.
    if (value > 5) return invalid(std::to_string(value) + " is not a transport error this library names");
    return value;
}

}  // namespace kelvor::ffi
