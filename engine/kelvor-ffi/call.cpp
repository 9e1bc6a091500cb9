// Calls through the interface: placing one, and ringing, answering, refusing, redirecting
// and ending one the stack knows, each under the stack lock with the call's handle
// resolved in the stack's call table.
#include "kelvor-ffi/call.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kelvor-core/msg/uri.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-ffi/call_relays.hpp"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/header.hpp"
#include "kelvor-ffi/srtp.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor-media/codec/codec.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/event.hpp"
#include "kelvor-ua/place.hpp"
#include "kelvor-ua/reason_value.hpp"
#include "kelvor-ua/redirect.hpp"
#include "kelvor/describe/describe.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/keying/keying.hpp"
#include "kelvor/ua/agent_port.hpp"

// Places calls and operates on existing ones through the user agent. The session description comes
// from the application, or from the media engine when a media address is given. Configs are read
// into CallChoices before the stack lock is taken; place or describe_with then merges them into a
// codec catalog, held to the SRTP floors of account and stack. Calls described by the stack are
// noted in described_calls, which the functions for a changed session consult. For an existing
// call, the handle is first resolved to the agent's number by with_call.
static_assert(sizeof(kelvor_call_config_t) == 168);
// A caller built against this interface writes the field at byte 152. One inserted ahead of it
// would shift it without a compile error on the caller's side, so the offset is pinned along with
// the size.
static_assert(offsetof(kelvor_call_config_t, follow_redirects) == 152);

namespace kelvor::ffi {

using codec::SrtpPolicy;

namespace {

// The call-operation steps after the stack's: the call handle resolved in the stack's
// call table, then the work on the user agent's call.
template <class Work>
Checked<> with_call(std::uint64_t stack, std::uint64_t call, std::optional<std::uint64_t> now_ms, Work&& work) {
    // An empty now_ms is how the two queries at the end ask without handing in a time. A handle
    // the table does not know is refused here, before the work runs.
    return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
        auto id = state.calls.get(call);
        if (!id) return std::unexpected(std::move(id.error()));
        return work(state, ua::CallHandle{*id}, now);
    });
}

Checked<> ua_done(const std::expected<void, ua::UaError>& outcome) {
    if (!outcome) return std::unexpected(ua_failed(outcome.error()));
    return {};
}

// Accepts 100 to 699, which also makes the narrowing to 16 bits lossless. Whether the code suits
// the operation is left to the agent.
Checked<std::uint16_t> read_status(std::uint32_t status) {
    if (status < 100 || status > 699) return invalid(std::to_string(status) + " is not a SIP status code");
    return static_cast<std::uint16_t>(status);
}

// The engine and the user agent number a call alike but wrap the number in different types; these
// two helpers change the wrapper and keep the value.
CallHandle engine_call(ua::CallHandle h) { return CallHandle{h.value}; }
AccountId engine_account(ua::AccountId a) { return AccountId{a.value}; }

// The sentence a floor gives when a call asks for less than it.
std::optional<std::string> below_floor(SrtpPolicy asked, SrtpPolicy floor, std::string_view whose) {
    // An empty result means the request is allowed. A floor of Required or DtlsOrSdes accepts
    // Required, DtlsRequired and DtlsOrSdes alike, while a floor of DtlsRequired accepts just
    // itself: asking for Required under it is refused. Other floors refuse nothing.
    bool allowed = true;
    if (floor == SrtpPolicy::Required || floor == SrtpPolicy::DtlsOrSdes) {
        allowed = asked == SrtpPolicy::Required || asked == SrtpPolicy::DtlsRequired || asked == SrtpPolicy::DtlsOrSdes;
    } else if (floor == SrtpPolicy::DtlsRequired) {
        allowed = asked == SrtpPolicy::DtlsRequired;
    }
    if (allowed) return std::nullopt;
    return "this call asked for " + std::string(codec::debug_name(asked)) + ", and its " + std::string(whose) +
           " requires SRTP (" + std::string(codec::debug_name(floor)) + "): a call may ask for more than its " +
           std::string(whose) + " and never for less";
}

}  // namespace

Checked<kelvor_call_config_t> read_call_record(const kelvor_call_config_t* given) {
    return read_record("kelvor_call_config", given, call_config_smallest);
}

// Checks the fields that can be judged without a stack, so it runs before the stack lock is taken.
// Fields left unspecified stay empty in the result, which call_catalog reads as leaving the
// account's or stack's value alone.
Checked<CallChoices> read_call_choices(const kelvor_call_config_t& config) {
    CallChoices out;
    // This copies the record, not the text its pointers lead to: target, sdp and headers are read
    // later from the caller's memory, which has to stay valid until the C call returns.
    out.record = config;

    // Media address and how the session is described.
    if (config.media_address_len != 0) {
        KELVOR_TRY(text, read_text("media_address", config.media_address, config.media_address_len));
        if (config.sdp_len != 0) {
            return invalid(
                "media_address and sdp are both set, and a call has one description of its session: media_address "
                "writes it from this stack's codec order, sdp is one the application wrote");
        }
        auto address = parse_address(*text);
        if (!address) return invalid("media_address is " + quoted(*text) + ", which is not an address and a port");
        out.media_address = *address;
    }

    // The media choices, read even where they will not be applied so that a wrong value is
    // never silently carried.
    KELVOR_TRY(srtp, read_srtp_policy(config.srtp));
    out.srtp = srtp;
    if (config.ice > 4) {
        return invalid("ice is " + std::to_string(config.ice) +
                       ", and ice is 0 to leave it unspecified, 1 for off, 2 for offered, 3 for required or 4 for lite");
    }
    // The interface reserves 0 for unspecified, so its numbers lie one above the enumerators: 1
    // for off becomes 0, and 4 for lite becomes 3. ice_trickle below is shifted the same way.
    if (config.ice != 0) out.ice = static_cast<codec::IceMode>(config.ice - 1);
    if (config.ice_trickle > 3) {
        return invalid("ice_trickle is " + std::to_string(config.ice_trickle) +
                       ", and ice_trickle is 0 to leave it unspecified, 1 for off, 2 for half or 3 for full");
    }
    if (config.ice_trickle != 0) out.ice_trickle = static_cast<codec::TrickleMode>(config.ice_trickle - 1);
    KELVOR_TRY(feedback, read_toggle("feedback", config.feedback, false));
    out.feedback = feedback;

    KELVOR_TRY(codec_text, read_text("codecs", config.codecs, config.codecs_len));
    if (codec_text) {
        KELVOR_TRY(names, codec_list(*codec_text));
        // A trial on a default catalog, made for its error alone and then thrown away. It refuses
        // a bad codec list now, before a stack is involved; call_catalog applies the names to the
        // real catalog later.
        auto tried = codec::CodecCatalog::with_codecs(codec::CodecCatalog{}, names);
        if (!tried) return std::unexpected(media_failed(tried.error()));
        out.codecs.assign(names.begin(), names.end());
    }

    // A pointer with a length of 0 counts as given, so it is read and judged rather than taken as
    // absent.
    if (config.text_address != nullptr || config.text_address_len != 0) {
        if (!out.media_address) {
            return invalid(
                "text_address is set without media_address: the text stream goes in a description this stack "
                "writes, and a call described by the application carries whatever text stream its own sdp names");
        }
        KELVOR_TRY(text_address, read_address("text_address", config.text_address, config.text_address_len));
        out.text_address = text_address;
    }

    if (config.focus > 1) return invalid("focus is " + std::to_string(config.focus) + ", and it is 0 or 1");
    out.focus = config.focus == 1;
    return out;
}

// Lays the call's choices over a copy of base and sets own when at least one was given, even if it
// equals what base already had. Callers use own to tell whether the call needs settings of its
// own. An SRTP choice under a floor is refused before a catalog is returned.
Checked<codec::CodecCatalog> call_catalog(const codec::CodecCatalog& base, const CallChoices& choices,
                                          std::optional<SrtpPolicy> account_policy, SrtpPolicy stack_policy,
                                          bool& own) {
    own = false;
    codec::CodecCatalog catalog = base;
    if (choices.srtp) {
        // The account's policy is the floor, else the stack's; a call never goes below
        // either, so a stack that requires SRTP is not loosened by an account that says
        // nothing.
        if (account_policy) {
            // Both floors are tested, not just the nearer one. With an account at DtlsOrSdes and a
            // stack at DtlsRequired, a call asking for Required passes the account and is refused
            // by the stack.
            if (auto refused = below_floor(*choices.srtp, *account_policy, "account")) {
                return refuse(status::security_policy, *refused);
            }
        }
        if (auto refused = below_floor(*choices.srtp, stack_policy, "stack")) {
            return refuse(status::security_policy, *refused);
        }
        catalog.srtp = *choices.srtp;
        own = true;
    }
    if (!choices.codecs.empty()) {
        auto with = codec::CodecCatalog::with_codecs(catalog, choices.codecs);
        if (!with) return std::unexpected(media_failed(with.error()));
        catalog = std::move(*with);
        own = true;
    }
    if (choices.ice) {
        catalog.ice = *choices.ice;
        own = true;
    }
    if (choices.ice_trickle) {
        catalog.ice_trickle = *choices.ice_trickle;
        own = true;
    }
    // Feedback can be switched on for a call but not off: without the choice the catalog keeps
    // what base has.
    if (choices.feedback) {
        catalog.feedback = true;
        own = true;
    }
    return catalog;
}

// Where a stack-described call's media socket may be: with an RTP range, an even port of
// it with the odd one above it inside.
Checked<> within_rtp_range(const StackState& state, const SocketAddr& media) {
    const std::uint32_t lo = state.settings.rtp_port_min;
    const std::uint32_t hi = state.settings.rtp_port_max;
    // A lower bound of 0 means the stack has no RTP range, so any port is accepted.
    if (lo == 0) return {};
    const std::uint32_t port = media.port;
    // The lower bound is rounded up to an even number, and the port must lie below the upper one
    // so that the port above it is still inside. For 10001..10005 the ports 10002 and 10004 pass;
    // for 10001..10004 the port 10004 is refused, since 10005 lies outside.
    if (port % 2 != 0 || port < ((lo + 1) & ~1u) || port >= hi) {
        return invalid("the media address's port is " + std::to_string(port) + ", and this stack's RTP range " +
                       std::to_string(lo) + ".." + std::to_string(hi) +
                       " hands out only even ports with the odd port above them inside it; "
                       "kelvor_stack_rtp_port_reserve gives one");
    }
    return {};
}

// Reads the part of the config that says where the request goes and what headers it carries. The
// transport has a meaning only beside a destination, so on its own it is refused and not silently
// ignored.
Checked<ua::TransferOptions> transfer_options(const StackState& state, const kelvor_call_config_t& config) {
    ua::TransferOptions options;
    if (config.destination_len != 0) {
        KELVOR_TRY(destination, read_address("destination", config.destination, config.destination_len));
        // Checked against the stack's own transports here, because the next hop is built from the
        // bare number without a further check.
        if (!state.transports.contains(config.transport)) {
            return invalid("transport " + std::to_string(config.transport) +
                           " is not one this stack has; kelvor_stack_transport_bind is what adds one, and 0 is "
                           "KELVOR_TRANSPORT_MAIN, which every stack has from its creation");
        }
        options.destination = ua::NextHop{kelvor::TransportId{config.transport}, destination};
    } else if (config.transport != 0) {
        return invalid(
            "transport is read together with destination; a call with no destination override already goes out on "
            "its account's own transport");
    }
    options.keep_all_forks = config.keep_all_forks != 0;
    // The stack's User-Agent goes in first, and header::supplied is told whether there is one when
    // it reads the caller's headers.
    if (state.user_agent) options.headers.push_back(ua::Extra{"User-Agent", *state.user_agent});
    KELVOR_TRY(fields, header::supplied(config.headers, config.headers_len, ua::HeadersFor::call(),
                                        state.user_agent.has_value()));
    for (auto& [name, value] : fields) options.headers.push_back(ua::Extra{std::move(name), std::move(value)});
    return options;
}

// Builds the request without sending it. The offer is filled in here when the application wrote
// one; for a call with a media address it stays empty until the media engine hands it to the
// callback in place.
Checked<ua::OutgoingCall> outgoing_call(const StackState& state, const CallChoices& choices) {
    const kelvor_call_config_t& config = choices.record;
    KELVOR_TRY(target, read_required_text("target", config.target, config.target_len));
    if (auto uri = kelvor::Uri::parse_str(target); !uri) {
        return invalid("target is " + quoted(target) + ", which is not a URI: " + uri.error().message());
    }
    auto outgoing = ua::OutgoingCall::to(target);
    if (!outgoing) return invalid("target is " + quoted(target) + ", which is not a URI: " + outgoing.error().message());
    // With a media address there is no sdp to read: read_call_choices has already refused a config
    // that sets both.
    if (!choices.media_address) {
        KELVOR_TRY(offer, read_bytes("sdp", config.sdp, config.sdp_len));
        if (!offer) {
            return invalid(
                "a call placed from here carries an offer, because the answer to one that does not has to be "
                "written into the ACK. Set sdp for a session the application describes, or media_address for one "
                "this stack describes");
        }
        outgoing->offer = ua::description_bytes(std::string_view(reinterpret_cast<const char*>(offer->data()), offer->size()));
    }
    if (config.follow_redirects > 1) {
        return invalid("follow_redirects is " + std::to_string(config.follow_redirects) + ", and it is 0 or 1");
    }
    outgoing->follow_redirects = config.follow_redirects == 1;
    // The destination, the fork setting and the headers are collected by transfer_options and then
    // moved over one by one.
    KELVOR_TRY(options, transfer_options(state, config));
    outgoing->destination = options.destination;
    outgoing->keep_all_forks = options.keep_all_forks;
    outgoing->headers = std::move(options.headers);
    outgoing->focus = choices.focus;
    return std::move(*outgoing);
}

// Turns the agent's call number into the handle the host gets. The call has been placed by now,
// which is why place asks for room beforehand; the refusal here covers a table that still gives no
// name.
Checked<std::uint64_t> mint_call(StackState& state, ua::CallHandle placed) {
    // The identity is stored under the agent's number and not under the handle, so it can be kept
    // before the handle exists. A call without one is still named.
    if (auto identity = state.agent->call_identity(placed)) {
        state.keep_identity(placed.value, std::make_shared<const ua::CallIdentity>(std::move(*identity)));
    }
    auto handle = state.calls.name_of(placed.value);
    if (!handle) return refuse(status::exhausted, "no room for another call on this stack");
    return *handle;
}

}  // namespace kelvor::ffi

using namespace kelvor::ffi;
using kelvor::Instant;
namespace ua = kelvor::ua;

namespace {

// The first checks of the two functions that take a call config for an existing call.
Checked<CallChoices> existing_call_config(const kelvor_call_config_t* given) {
    // Nothing here needs the stack, so a wrong config is refused before the call handle is looked
    // at.
    KELVOR_TRY(config, read_call_record(given));
    // Fields that belong to placing a call, named before anything else is read.
    const std::pair<const char*, bool> placing[] = {
        {"target", config.target_len != 0},          {"sdp", config.sdp_len != 0},
        {"destination", config.destination_len != 0}, {"transport", config.transport != 0},
        {"keep_all_forks", config.keep_all_forks != 0}, {"headers", config.headers_len != 0},
    };
    // The refusal names the first field that is set, in the order of the table above.
    for (const auto& [field, set] : placing) {
        if (set) {
            return invalid(std::string(field) +
                           " is not read here: the call already exists, and only media_address, srtp, codecs, ice, "
                           "text_address, feedback and focus apply to one");
        }
    }
    // describe_with dereferences the media address without testing it, so its presence has to be
    // settled here.
    if (config.media_address_len == 0) return invalid("media_address is required and was not given");
    return read_call_choices(config);
}

// Picks between ringing and answering in describe_with; the preparation is the same for both.
enum class Describe { Ring, Answer };

// Ringing or answering with a description the media engine writes, the config's media
// choices applied over the call's catalog.
Checked<> describe_with(StackState& state, ua::CallHandle call, const CallChoices& choices, Describe how,
                        Instant now) {
    // Works in three steps: settle the catalog, let the media engine ring or answer, then record
    // the call as described by the stack. The catalog comes first so that a refused policy or
    // codec stops the call before the agent or the engine has been changed.
    kelvor::MediaEngine& media = *state.media;
    const kelvor::CallHandle handle = engine_call(call);
    const kelvor::codec::CodecCatalog* own = media.call_catalog(handle);
    // Starts from the catalog the call already has, or from the engine's when it has none. It is a
    // copy, so the pointer is not needed after this line.
    const kelvor::codec::CodecCatalog base = own ? *own : media.catalog();

    std::optional<SrtpPolicy> account_policy;
    // A call without an account, or an account without an SRTP setting, leaves this empty, and the
    // stack's policy is then the one floor.
    if (auto account = state.agent->call_account(call)) {
        if (auto srtp = media.account_srtp(engine_account(*account))) account_policy = srtp->policy;
    }
    bool changed = false;
    KELVOR_TRY(catalog, call_catalog(base, choices, account_policy, media.catalog().srtp, changed));
    // Comes after the catalog, so a choice refused there leaves the call's focus as it was.
    if (choices.focus) KELVOR_CHECK(ua_done(state.agent->set_focus(call, true)));

    // Worked out before the catalog is moved into the call's settings below; afterwards it would
    // read a moved-from object.
    const bool lenient = trickles_what_comes_later(catalog);
    NatLoan loan(state, *choices.media_address);
    // Without a choice, a text address or a loan there is nothing particular to this call, and the
    // plain ring or answer is used, which leaves the engine's own settings in force.
    const bool settings = changed || choices.text_address || loan.any();
    std::expected<void, kelvor::error::MediaError> done;
    if (!settings) {
        done = how == Describe::Answer ? media.answer(*state.port, handle, *choices.media_address, now)
                                       : media.ring(*state.port, handle, *choices.media_address, now);
    } else {
        kelvor::CallMedia with{media.config(), std::move(catalog), std::nullopt, choices.text_address};
        // The loan is put into the settings before they are moved into the engine's call.
        loan.lend(with);
        done = how == Describe::Answer
                   ? media.answer_with(*state.port, handle, *choices.media_address, std::move(with), now)
                   : media.ring_with(*state.port, handle, *choices.media_address, std::move(with), now);
    }
    // Settled ahead of the error check, so a ring or answer that failed settles its loan as well.
    loan.settle();
    if (!done) return std::unexpected(media_failed(done.error()));
    // Reached after success alone. From here on kelvor_call_accept_session and
    // kelvor_call_reject_session refuse the call, because the stack answers the far end's offers
    // itself.
    state.described_calls.insert(call.value);
    described_on(state, *choices.media_address, call.value, lenient, now);
    return {};
}

// The far end's offer inside a call this stack describes is answered by the stack.
Checked<> not_stack_described(const StackState& state, ua::CallHandle call) {
    // Works from the record that describe_with, kelvor_call_answer_media and place keep; a call
    // the application described is not in it and passes.
    if (state.described_calls.contains(call.value)) {
        return refuse(status::wrong_state,
                      "this stack writes the descriptions for this call and has already answered the change the far "
                      "end offered");
    }
    return {};
}

// Splits at commas, trims blanks and drops empty pieces, so "a, ,b" gives "a" and "b" and an empty
// text gives nothing. The pieces are views into the text passed in and must not outlive it.
std::vector<std::string_view> comma_pieces(std::string_view text) {
    std::vector<std::string_view> out;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t start = 0;
    // The last piece has no comma after it, so the end of the text stands in for one. start then
    // becomes the size plus one, which ends the loop.
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view piece = text.substr(start, comma - start);
        while (!piece.empty() && blank(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && blank(piece.back())) piece.remove_suffix(1);
        if (!piece.empty()) out.push_back(piece);
        start = comma + 1;
    }
    return out;
}


// Takes one of two ways. With the application's own sdp, the agent sends the call directly. With a
// media address, the media engine writes the offer first and calls back to have it sent. Whatever
// can be refused beforehand is checked ahead of that, since an INVITE cannot be taken back
// quietly.
Checked<std::uint64_t> place(StackState& state, std::uint64_t account_handle, const CallChoices& choices,
                             Instant now) {
    KELVOR_TRY(account_id, state.accounts.get(account_handle));
    const ua::AccountId account{account_id};
    KELVOR_TRY(built, outgoing_call(state, choices));
    auto outgoing = std::optional<ua::OutgoingCall>(std::move(built));

    // The stack's name for the call is secured before anything is sent, so that a
    // placement refused for want of one leaves no INVITE behind.
    if (!state.calls.room()) return refuse(status::exhausted, "no room for another call on this stack");

    ua::CallHandle placed{};
    // The application described this call, so the media engine is not involved and the call does
    // not enter described_calls.
    if (!choices.media_address) {
        auto called = state.agent->call(account, *outgoing, now);
        if (!called) return std::unexpected(ua_failed(called.error()));
        placed = *called;
    } else {
        kelvor::MediaEngine& media = *state.media;
        const kelvor::AccountId engine_id = engine_account(account);
        // A new call has no catalog yet, so its account's is the base, where describe_with starts
        // from the call's own.
        kelvor::codec::CodecCatalog base = media.account_catalog(engine_id);
        std::optional<SrtpPolicy> account_policy;
        if (auto srtp = media.account_srtp(engine_id)) account_policy = srtp->policy;
        bool own = false;
        KELVOR_TRY(catalog, call_catalog(base, choices, account_policy, media.catalog().srtp, own));
        KELVOR_CHECK(within_rtp_range(state, *choices.media_address));
        // Read before the next statements move one of the two catalogs away. The catalog that
        // counts is the one the call will use: its own if it made choices, else the account's.
        const bool lenient = trickles_what_comes_later(own ? catalog : base);
        // A call that cannot send candidates later must have its address ready now, so it is
        // checked before the offer is written.
        if (!lenient) KELVOR_CHECK(ready_for_strict_call(state, *choices.media_address));
        kelvor::CallMedia with{media.config(), own ? std::move(catalog) : std::move(base), std::nullopt,
                               choices.text_address};
        NatLoan loan(state, *choices.media_address);
        // Lent before the settings are moved into offer_first, so the offer is written with the
        // loan in place.
        loan.lend(with);
        // When the agent cannot tell whether the call would be placed securely, it is treated as
        // not secure.
        const bool secure = state.agent->placing_securely(account, *outgoing).value_or(false);
        // The user agent's own refusal keeps its status; the media engine only passes it on.
        std::optional<ua::UaError> refused;
        // The engine writes the offer and passes it to the lambda, which places the call and
        // returns its number, so the engine learns which call the offer belongs to. The lambda
        // captures by reference: it completes outgoing and leaves the agent's own error in
        // refused.
        auto offered = media.offer_first(*state.port, *choices.media_address, std::move(with), secure,
                                         [&](kelvor::WipingText offer) -> std::expected<kelvor::CallHandle, kelvor::UaRefusal> {
                                             outgoing->offer = ua::description_bytes(std::string_view(offer));
                                             // An offer still to be completed by trickled candidates
                                             // goes only to a far end that takes them.
                                             if (auto written = kelvor::sdp::parse(std::string_view(offer))) {
                                                 // Set only when the offer parses; otherwise outgoing
                                                 // keeps the value it had.
                                                 outgoing->require_trickle = kelvor::engine::trickles_in_full(*written);
                                             }
                                             auto called = state.agent->call(account, *outgoing, now);
                                             if (!called) {
                                                 refused = called.error();
                                                 return std::unexpected(kelvor::UaRefusal{called.error().message()});
                                             }
                                             return engine_call(*called);
                                         },
                                         now);
        loan.settle();
        if (!offered) {
            // The agent's error is looked at first, because the one in offered would then be just
            // its text wrapped as a media error, and the status would be lost.
            if (refused) return std::unexpected(ua_failed(*refused));
            return std::unexpected(media_failed(offered.error()));
        }
        // The value came from the agent's own 32-bit number through engine_call, so narrowing it
        // back loses nothing.
        placed = ua::CallHandle{static_cast<std::uint32_t>(offered->value)};
        state.described_calls.insert(placed.value);
        // A trickling call's candidates follow its INVITE in an INFO; one that does not
        // trickle sends none.
        (void)media.send_trickle(*state.port, *offered, now);
        described_on(state, *choices.media_address, placed.value, lenient, now);
    }

    return mint_call(state, placed);
}

}  // namespace

extern "C" {

// The config is read before the stack lock is taken, so a malformed one costs the stack nothing.
// out_call is written on success alone.
uint32_t kelvor_call_place(uint64_t stack, uint64_t account, const kelvor_call_config_t* config, uint64_t* out_call,
                           uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        if (out_call == nullptr) return invalid("out_call is null");
        KELVOR_TRY(record, read_call_record(config));
        KELVOR_TRY(choices, read_call_choices(record));
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
            KELVOR_TRY(handle, place(state, account, choices, now));
            *out_call = handle;
            return {};
        });
    });
}

// The description is optional: without sdp the call rings with no body, while kelvor_call_answer
// refuses the same input.
uint32_t kelvor_call_ring(uint64_t stack, uint64_t call, const uint8_t* sdp, size_t sdp_len, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) -> Checked<> {
            KELVOR_TRY(bytes, read_bytes("sdp", sdp, sdp_len));
            std::optional<std::string_view> body;
            if (bytes) body = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            // The agent gets a view of the bytes that were read, which live until this lambda
            // returns.
            return ua_done(state.agent->ring(h, body, now));
        });
    });
}

uint32_t kelvor_call_ring_media(uint64_t stack, uint64_t call, const kelvor_call_config_t* config, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        KELVOR_TRY(choices, existing_call_config(config));
        // The choices are complete at this point, so the lock is held just for the work on the
        // call.
        return with_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) {
            return describe_with(state, h, choices, Describe::Ring, now);
        });
    });
}

uint32_t kelvor_call_answer(uint64_t stack, uint64_t call, const uint8_t* sdp, size_t sdp_len, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) -> Checked<> {
            KELVOR_TRY(bytes, read_bytes("sdp", sdp, sdp_len));
            if (!bytes) return invalid("answering a call needs a session description");
            return ua_done(
                state.agent->answer(h, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), now));
        });
    });
}

// Hands the media engine an address and nothing else, so no choices are merged and no floor is
// checked here. The call is recorded as described by the stack, just as in describe_with.
uint32_t kelvor_call_answer_media(uint64_t stack, uint64_t call, const char* media_address, size_t media_address_len,
                                  uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        KELVOR_TRY(address, read_address("media_address", media_address, media_address_len));
        return with_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) -> Checked<> {
            auto done = state.media->answer(*state.port, engine_call(h), address, now);
            if (!done) return std::unexpected(media_failed(done.error()));
            state.described_calls.insert(h.value);
            return {};
        });
    });
}

// Takes the same way as kelvor_call_ring_media and differs in the last step, where the engine
// answers instead of ringing.
uint32_t kelvor_call_answer_with(uint64_t stack, uint64_t call, const kelvor_call_config_t* config, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        KELVOR_TRY(choices, existing_call_config(config));
        return with_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) {
            return describe_with(state, h, choices, Describe::Answer, now);
        });
    });
}

uint32_t kelvor_call_reject(uint64_t stack, uint64_t call, uint32_t status, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) -> Checked<> {
            KELVOR_TRY(code, read_status(status));
            return ua_done(state.agent->reject(h, code, now));
        });
    });
}

// The whole redirection is built before the stack is looked up, so one bad target refuses the
// request and leaves the call as it was.
uint32_t kelvor_call_redirect(uint64_t stack, uint64_t call, uint32_t status_code, const char* targets,
                              size_t targets_len, const char* reason, size_t reason_len, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        // Two checks, so that the text fits the mistake: 700 is no status code at all, while 200
        // is one but not a redirection. The narrowing below relies on them.
        if (status_code < 100 || status_code > 699) {
            return invalid("status_code is " + std::to_string(status_code) + ", which is not a status code");
        }
        if (status_code < 300 || status_code > 399) {
            return invalid("a " + std::to_string(status_code) + " is not a redirection: those are 300 to 399");
        }
        auto redirect = ua::redirect::Redirect::with_status(static_cast<std::uint16_t>(status_code));
        if (!redirect) return std::unexpected(ua_failed(redirect.error()));
        KELVOR_TRY(target_text, read_text("targets", targets, targets_len));
        // Targets are optional here; a redirection without them is passed on for the agent to
        // judge.
        if (target_text) {
            for (std::string_view piece : comma_pieces(*target_text)) {
                auto uri = kelvor::Uri::parse_str(piece);
                if (!uri) return invalid(quoted(piece) + " in targets is not a URI: " + uri.error().message());
                // Each step consumes the redirection and stores the new one back, so the targets
                // are added in the order of the text.
                redirect = std::move(*redirect).to(std::move(*uri));
            }
        }
        KELVOR_TRY(reason_text, read_text("reason", reason, reason_len));
        if (reason_text) redirect = std::move(*redirect).diverted(*reason_text);
        return with_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) {
            return ua_done(state.agent->redirect(h, *redirect, now));
        });
    });
}

uint32_t kelvor_call_accept_session(uint64_t stack, uint64_t call, const uint8_t* sdp, size_t sdp_len,
                                    uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) -> Checked<> {
            // Comes before the sdp is read, so a call described by the stack is refused for its
            // state even when the description is missing too.
            KELVOR_CHECK(not_stack_described(state, h));
            KELVOR_TRY(bytes, read_bytes("sdp", sdp, sdp_len));
            if (!bytes) {
                return invalid(
                    "sdp is required: the far end's change carried an offer, and an offer is answered with a session "
                    "description (RFC 3264 §5)");
            }
            return ua_done(state.agent->accept_reoffer(
                h, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), now));
        });
    });
}

uint32_t kelvor_call_reject_session(uint64_t stack, uint64_t call, uint32_t status, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) -> Checked<> {
            // The same rule as for accepting: when the stack describes the call, the change has
            // been answered already and there is nothing left to reject.
            KELVOR_CHECK(not_stack_described(state, h));
            KELVOR_TRY(code, read_status(status));
            return ua_done(state.agent->reject_reoffer(h, code, now));
        });
    });
}

uint32_t kelvor_call_hangup(uint64_t stack, uint64_t call, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) {
            return ua_done(state.agent->hangup(h, now));
        });
    });
}

// A cause of 0 means not given, so between none and two reasons go out with the hangup. Causes are
// limited to 65535 because they are stored in 16 bits.
uint32_t kelvor_call_hangup_for(uint64_t stack, uint64_t call, uint32_t sip_cause, uint32_t q850_cause,
                                const char* text, size_t text_len, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        KELVOR_TRY(given, read_text("text", text, text_len));
        if (sip_cause > 65535) {
            return invalid("sip_cause is " + std::to_string(sip_cause) + ", and a cause is a number up to 65535");
        }
        if (q850_cause > 65535) {
            return invalid("q850_cause is " + std::to_string(q850_cause) + ", and a cause is a number up to 65535");
        }
        std::optional<std::string> words;
        if (given) words = std::string(*given);
        std::vector<ua::Reason> reasons;
        if (sip_cause != 0) reasons.push_back(ua::Reason{"SIP", static_cast<std::uint16_t>(sip_cause), words});
        if (q850_cause != 0) {
            // The text goes with one reason only: the SIP one if there is one, else this one. With
            // both causes set, the Q.850 reason goes out without words.
            reasons.push_back(ua::Reason{"Q.850", static_cast<std::uint16_t>(q850_cause),
                                         sip_cause != 0 ? std::nullopt : words});
        }
        return with_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) {
            return ua_done(state.agent->hangup_for(h, reasons, now));
        });
    });
}

uint32_t kelvor_call_state(uint64_t stack, uint64_t call, uint32_t* out_state) {
    return boundary([&]() -> Checked<> {
        if (out_state == nullptr) return invalid("out_state is null");
        return with_call(stack, call, std::nullopt, [&](StackState& state, ua::CallHandle h, Instant) -> Checked<> {
            // A handle the stack still knows may name a call the agent has dropped; that reads as
            // terminated and not as an error. Known states go out one above their enumerator.
            auto known = state.agent->call_state(h);
            *out_state = known ? static_cast<std::uint32_t>(*known) + 1 : std::uint32_t{KELVOR_CALL_STATE_TERMINATED};
            return {};
        });
    });
}

uint32_t kelvor_call_hold_state(uint64_t stack, uint64_t call, uint32_t* out_here, uint32_t* out_there) {
    return boundary([&]() -> Checked<> {
        return with_call(stack, call, std::nullopt, [&](StackState& state, ua::CallHandle h, Instant) -> Checked<> {
            auto hold = state.agent->hold_state(h);
            // Both conditions are needed: a call may have a hold value before it has described a
            // session, and that value says nothing yet.
            if (!hold || !state.agent->has_described(h)) {
                return refuse(status::wrong_state, "the call has described nothing yet, so it is held neither way");
            }
            // Hold on both sides sets both flags, so 1 and 1 is a valid answer. Either pointer may
            // be null when the host asks about one side.
            if (out_here) *out_here = (*hold == ua::Hold::Local || *hold == ua::Hold::Both) ? 1 : 0;
            if (out_there) *out_there = (*hold == ua::Hold::Remote || *hold == ua::Hold::Both) ? 1 : 0;
            return {};
        });
    });
}

}  // extern "C"
