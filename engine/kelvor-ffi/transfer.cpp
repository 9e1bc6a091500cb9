// Transfers through the C interface: blind and attended REFERs as the transferor, and
// accepting or refusing a REFER as the transferee. The REFER, its NOTIFYs and Replaces are
// the user agent's; this file reads the host's records and hands over.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvor-core/msg/uri.hpp"
#include "kelvor-ffi/call.hpp"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/ua/agent_port.hpp"

using namespace kelvor::ffi;
using kelvor::Instant;
namespace ua = kelvor::ua;

namespace {

// Common entry for the calls below: enters the stack, turns the caller's handle into the agent's
// call number and runs the work with both. A handle that does not resolve is refused before the
// work starts, so the work can rely on the call number.
template <class Work>
Checked<> with_transfer_call(std::uint64_t stack, std::uint64_t call, std::uint64_t now_ms, Work&& work) {
    return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
        auto id = state.calls.get(call);
        if (!id) return std::unexpected(std::move(id.error()));
        return work(state, ua::CallHandle{*id}, now);
    });
}

// A referral outside any call is named like a call only while it waits: once the work
// settled it, whatever the outcome, its name goes, so a later use is refused as stale.
template <class Work>
Checked<> settling_referral(StackState& state, ua::CallHandle h, Work&& work) {
    // Has to be read before the work runs, because afterwards a settled referral can no longer be
    // told from an ordinary call.
    const bool referral = state.agent->referral_waiting(h);
    Checked<> outcome = work();
    // Three cases meet here. An ordinary call was not a referral and keeps its name. A referral
    // that still waits, for instance after a refused argument, keeps it too, so the caller can try
    // again with the same handle. One that waited before and no longer does loses its name.
    if (referral && !state.agent->referral_waiting(h)) state.calls.forget(h.value);
    return outcome;
}

// Turns an outcome of the user agent into this interface's own, with the agent's error mapped by
// ua_failed.
Checked<> done(const std::expected<void, ua::UaError>& outcome) {
    if (!outcome) return std::unexpected(ua_failed(outcome.error()));
    return {};
}

// The first checks of accepting a transfer, before the stack is touched.
Checked<CallChoices> accepted_transfer_config(const kelvor_call_config_t* given) {
    // The order matters: the record is read first, the target is refused on its length alone
    // without reading its text, and only then are the remaining choices read. Fields that
    // contradict an accepted transfer are refused instead of being ignored, so the caller learns
    // that they have no effect.
    auto record = read_call_record(given);
    if (!record) return std::unexpected(std::move(record.error()));
    if (record->target_len != 0) {
        return invalid(
            "target is not read here: kelvor_call_accept_transfer places the call the far end already named when it "
            "asked for the transfer, and a target of the caller's own would be a second one contradicting it");
    }
    auto choices = read_call_choices(*record);
    if (!choices) return choices;
    if (choices->focus) {
        return invalid(
            "focus is not read here: a transferred call is placed to the target the far end named, and a focus says "
            "so on a call it places itself");
    }
    return choices;
}

// Accepts a transfer whose session the media engine describes. It gathers the codecs and the SRTP
// policy that apply, moves the caller's options into a request and lets the engine place the call.
// The media address must be set, since it is read here without a check;
// kelvor_call_accept_transfer comes this way only when it is.
Checked<ua::CallHandle> accept_stack_described(StackState& state, ua::CallHandle call, const CallChoices& choices,
                                               ua::TransferOptions options, Instant now) {
    kelvor::MediaEngine& media = *state.media;
    const auto account = state.agent->call_account(call);
    // The settings of the call's account come first. A call without an account falls back to the
    // stack's own catalog.
    kelvor::codec::CodecCatalog base = account ? media.account_catalog(kelvor::AccountId{account->value}) : media.catalog();
    std::optional<kelvor::codec::SrtpPolicy> account_policy;
    if (account) {
        if (auto srtp = media.account_srtp(kelvor::AccountId{account->value})) account_policy = srtp->policy;
    }
    bool own = false;
    // The flag own is filled in by call_catalog and read further down, where it decides whether
    // the call gets media settings of its own.
    auto catalog = call_catalog(base, choices, account_policy, media.catalog().srtp, own);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    // Checked before the engine is asked to place anything, so an address outside the range leaves
    // no call behind.
    if (auto in_range = within_rtp_range(state, *choices.media_address); !in_range) {
        return std::unexpected(std::move(in_range.error()));
    }
    kelvor::CallRequest request;
    // The options were taken by value, so their headers can be moved out instead of copied. They
    // are not to be read again after this loop.
    for (auto& extra : options.headers) request.headers.emplace_back(std::move(extra.name), std::move(extra.value));
    if (options.destination) {
        request.destination = kelvor::CallDestination{options.destination->transport.value, options.destination->address};
    }
    request.keep_all_forks = options.keep_all_forks;
    const kelvor::CallHandle handle{call.value};
    // A call with its own catalog or a text address takes the longer form, which carries the media
    // settings for this one call. Otherwise the short form is used and the catalog built above is
    // dropped.
    auto placed = (own || choices.text_address)
                      ? media.accept_transfer_with(*state.port, handle, *choices.media_address, std::move(request),
                                                   kelvor::CallMedia{media.config(), std::move(*catalog), std::nullopt,
                                                                     choices.text_address},
                                                   now)
                      : media.accept_transfer(*state.port, handle, *choices.media_address, std::move(request), now);
    if (!placed) return std::unexpected(media_failed(placed.error()));
    const ua::CallHandle out{static_cast<std::uint32_t>(placed->value)};
    // Recorded only once the call has been placed, so a failed attempt leaves no entry behind.
    state.described_calls.insert(out.value);
    return out;
}

}  // namespace

extern "C" {

// Blind transfer: the call is sent to a target given as a URI. The text is read inside the stack,
// after the call handle, so a stale handle is reported ahead of a bad target. A target that is
// text but not a URI is quoted in the refusal together with the parser's reason.
uint32_t kelvor_call_transfer(uint64_t stack, uint64_t call, const char* target, size_t target_len, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_transfer_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) -> Checked<> {
            auto text = read_required_text("target", target, target_len);
            if (!text) return std::unexpected(std::move(text.error()));
            auto uri = kelvor::Uri::parse_str(*text);
            if (!uri) return invalid("target is " + quoted(*text) + ", which is not a URI: " + uri.error().message());
            return done(state.agent->transfer(h, *uri, now));
        });
    });
}

// Places the second call of an attended transfer and gives the caller a handle for it, which can
// later be passed to kelvor_call_transfer_to. The checks that need only the record are made before
// the stack is entered, and out_consultation is written only on success.
uint32_t kelvor_call_consult(uint64_t stack, uint64_t call, const kelvor_call_config_t* config,
                             uint64_t* out_consultation, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        if (out_consultation == nullptr) return invalid("out_consultation is null");
        auto record = read_call_record(config);
        if (!record) return std::unexpected(std::move(record.error()));
        if (record->media_address_len != 0) {
            return refuse(status::not_supported,
                          "media_address is set and this build cannot manage the media of a consultation leg; place "
                          "it with sdp and run its audio in the application");
        }
        auto choices = read_call_choices(*record);
        if (!choices) return std::unexpected(std::move(choices.error()));
        return with_transfer_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) -> Checked<> {
            auto outgoing = outgoing_call(state, *choices);
            if (!outgoing) return std::unexpected(std::move(outgoing.error()));
            // Room is checked before the agent places the call. Found out afterwards, the call
            // would already be under way with no handle by which the caller could end it.
            if (!state.calls.room()) return refuse(status::exhausted, "no room for another call on this stack");
            auto consultation = state.agent->consult(h, *outgoing, now);
            if (!consultation) return std::unexpected(ua_failed(consultation.error()));
            auto handle = mint_call(state, *consultation);
            if (!handle) return std::unexpected(std::move(handle.error()));
            *out_consultation = *handle;
            return {};
        });
    });
}

// Completes an attended transfer by joining the far ends of two calls. Both handles are looked up
// on the same stack, so a call of another stack cannot be named here, and if either is stale the
// agent is not asked to do anything.
uint32_t kelvor_call_transfer_to(uint64_t stack, uint64_t call, uint64_t other, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_transfer_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) -> Checked<> {
            auto id = state.calls.get(other);
            if (!id) return std::unexpected(std::move(id.error()));
            return done(state.agent->transfer_to(h, ua::CallHandle{*id}, now));
        });
    });
}

// Takes the transfer the far end asked for and places the call it named. The session comes either
// from the caller's sdp or, when media_address is set, from the media engine. Both ways end in the
// same step, which mints the handle written to out_placed.
uint32_t kelvor_call_accept_transfer(uint64_t stack, uint64_t call, const kelvor_call_config_t* config,
                                     uint64_t* out_placed, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        if (out_placed == nullptr) return invalid("out_placed is null");
        auto choices = accepted_transfer_config(config);
        if (!choices) return std::unexpected(std::move(choices.error()));
        return with_transfer_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) -> Checked<> {
            // The whole attempt runs inside this wrapper because the handle may be that of a
            // referral outside any call. The early refusals below do not touch the agent, so such
            // a referral goes on waiting and keeps its handle.
            return settling_referral(state, h, [&]() -> Checked<> {
                auto options = transfer_options(state, choices->record);
                if (!options) return std::unexpected(std::move(options.error()));
                // Has to come before either way of placing the call, for the same reason as in a
                // consultation: a call without room for its handle could not be controlled.
                if (!state.calls.room()) return refuse(status::exhausted, "no room for another call on this stack");
                ua::CallHandle placed{};
                if (!choices->media_address) {
                    // Read as bytes and not as text, because SDP lines end in CR LF and read_text
                    // refuses control bytes.
                    auto offer = read_bytes("sdp", choices->record.sdp, choices->record.sdp_len);
                    if (!offer) return std::unexpected(std::move(offer.error()));
                    if (!*offer) {
                        return invalid(
                            "a call placed from here carries an offer, because the answer to one that does not has to be "
                            "written into the ACK. Set sdp for a session the application describes, or media_address for "
                            "one this stack describes");
                    }
                    // The view covers the caller's own memory, which has to stay valid during this
                    // call.
                    const std::string_view sdp(reinterpret_cast<const char*>((*offer)->data()), (*offer)->size());
                    auto accepted = state.agent->accept_transfer(h, sdp, *options, now);
                    if (!accepted) return std::unexpected(ua_failed(accepted.error()));
                    placed = *accepted;
                } else {
                    auto accepted = accept_stack_described(state, h, *choices, std::move(*options), now);
                    if (!accepted) return std::unexpected(std::move(accepted.error()));
                    placed = *accepted;
                }
                auto handle = mint_call(state, placed);
                if (!handle) return std::unexpected(std::move(handle.error()));
                *out_placed = *handle;
                return {};
            });
        });
    });
}

// Answers a transfer with a call the application has already placed, so two handles are looked up
// and no new one is minted.
uint32_t kelvor_call_accept_transfer_placed(uint64_t stack, uint64_t call, uint64_t placed, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_transfer_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) -> Checked<> {
            auto id = state.calls.get(placed);
            if (!id) return std::unexpected(std::move(id.error()));
            // A waiting referral is named like a call, so either handle could turn out to be one.
            // Neither can stand for a placed call, and both are therefore tested before the agent
            // is asked.
            if (state.agent->referral_waiting(h) || state.agent->referral_waiting(ua::CallHandle{*id})) {
                return refuse(status::wrong_state,
                              "a referral asks this end to place the call it names: take it with "
                              "kelvor_call_accept_transfer");
            }
            return done(state.agent->accept_transfer_placed(h, ua::CallHandle{*id}, now));
        });
    });
}

// Declines the transfer with a SIP status chosen by the caller. As with accepting, a referral that
// this settles loses its handle.
uint32_t kelvor_call_reject_transfer(uint64_t stack, uint64_t call, uint32_t status, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_transfer_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) -> Checked<> {
            // The range is checked on the full 32-bit value, before it is narrowed to 16 bits
            // below. Without that, 66022 would be cut to 486 and sent as a valid refusal. 99 and
            // 700 are no status codes, 200 is one but refuses nothing, and 486 passes.
            if (status < 100 || status > 699) return invalid(std::to_string(status) + " is not a SIP status code");
            if (status < 300) {
                return invalid(std::to_string(status) + " does not refuse anything: a refusal is 300 to 699");
            }
            return settling_referral(state, h, [&] {
                return done(state.agent->reject_transfer(h, static_cast<std::uint16_t>(status), now));
            });
        });
    });
}

}  // extern "C"
