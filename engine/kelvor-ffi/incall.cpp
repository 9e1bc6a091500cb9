// Changes to a live call: this end's hold, a new codec order, the header fields this end
// sends for it, keypad digits, the conference focus, and the certificate a caller
// verification waits for. Each runs under the stack lock with the call's handle resolved
// in the stack's call table, as every call operation does.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor.h"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/header.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-core/isup/isup.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/event.hpp"
#include "kelvor-ua/identity.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/session/media_session.hpp"
#include "kelvor/ua/agent_port.hpp"

using namespace kelvor::ffi;
using kelvor::Instant;
namespace ua = kelvor::ua;

namespace {

// Four times 1024 times 1024 bytes. The refusal in `kelvor_call_stir_certificate` spells the
// number out, so the two have to change together.
constexpr std::size_t max_chain_bytes = 4194304;
constexpr std::uint32_t shortest_tone_ms = 40;
constexpr std::uint32_t longest_tone_ms = 10000;
constexpr std::uint32_t default_tone_ms = 100;

// Resolves the call's handle once for the operations below and hands `work` the state, the agent's
// form of the handle and the time. A handle that does not resolve returns its refusal and `work`
// never runs. `now_ms` is none for operations whose C signature takes no time.
template <class Work>
Checked<> with_incall_call(std::uint64_t stack, std::uint64_t call, std::optional<std::uint64_t> now_ms, Work&& work) {
    return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
        auto id = state.calls.get(call);
        if (!id) return std::unexpected(std::move(id.error()));
        return work(state, ua::CallHandle{*id}, now);
    });
}

Checked<> incall_ua_done(const std::expected<void, ua::UaError>& outcome) {
    if (!outcome) return std::unexpected(ua_failed(outcome.error()));
    return {};
}

// The agent and the media engine each have their own handle type around the same number, so this
// changes the type and not the value.
kelvor::CallHandle incall_engine_call(ua::CallHandle h) { return kelvor::CallHandle{h.value}; }

// The digits in the form the media and INFO carry them: capitals for A to D. A string
// with one character that is not a keypad digit is refused whole, naming its position.
Checked<std::string> keypad_digits(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Only a to d are folded, so "1a#" becomes "1A#", while "12e" is refused at digit 2,
        // counted from zero.
        if (c >= 'a' && c <= 'd') c = static_cast<char>(c - 'a' + 'A');
        const bool keypad = (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
        // Every character before this one was a one-byte digit, so the byte index is the
        // character's position; a multi-byte character is never a digit.
        if (!keypad) return invalid("digit " + std::to_string(i) + " is not one of the sixteen a keypad has");
        out.push_back(c);
    }
    return out;
}

// Zero asks for the default, so it has to be tested before the lower bound, which would refuse it:
// 0 gives 100, 39 is refused, 40 and 10000 pass, and 10001 is refused.
Checked<std::uint32_t> tone_length(std::uint32_t duration_ms) {
    if (duration_ms == 0) return default_tone_ms;
    if (duration_ms < shortest_tone_ms) {
        return invalid("a tone of " + std::to_string(duration_ms) + " ms is shorter than the " +
                       std::to_string(shortest_tone_ms) + " ms equipment recognises");
    }
    if (duration_ms > longest_tone_ms) {
        return invalid("a tone of " + std::to_string(duration_ms) + " ms is longer than any key is held");
    }
    return duration_ms;
}

// The highest case in `identity_texts`. A new case needs this raised as well, or `identity_kind`
// refuses it before the switch is reached.
constexpr std::uint32_t identity_kinds = 19;

// Kinds start at 1, so 0 and 20 are both refused. Checking here keeps an unknown kind from
// reaching the switch's default, where it would look like a call with no such texts.
Checked<> identity_kind(std::uint32_t which) {
    if (which < 1 || which > identity_kinds) {
        return invalid(std::to_string(which) + " is not a KELVOR_IDENTITY_TEXT this library names");
    }
    return {};
}

// The texts of one kind, in the order the INVITE carried them.
std::vector<std::string> identity_texts(const ua::CallIdentity& id, std::uint32_t which) {
    std::vector<std::string> out;
    const auto& caller = id.caller;
    // An absent text adds no entry, so the host sees a count of zero rather than one empty string.
    auto one = [&](const std::optional<std::string>& text) {
        if (text) out.push_back(*text);
    };
    auto number = [&](const std::optional<kelvor::isup::Number>& n) {
        if (n) out.push_back(n->text());
    };
    // May be null when the call carries no verification; kinds 12 to 15 then give no entries.
    const kelvor::ua::CallerVerification* verified = id.verification.get();
    switch (which) {
        // Kinds 1 and 2 walk the same list without skipping anything, so one index names the URI
        // and the display name of the same party. The same holds for 3 with 4, and for 8 with 9.
        case 1: for (const auto& p : caller.asserted) out.push_back(p.uri); break;
        case 2: for (const auto& p : caller.asserted) out.push_back(p.display); break;
        case 3: for (const auto& r : caller.remote_party) out.push_back(r.party.uri); break;
        case 4: for (const auto& r : caller.remote_party) out.push_back(r.party.display); break;
        case 5: for (const auto& d : caller.diversions) out.push_back(d.party.uri); break;
        case 6: for (const auto& d : caller.diversions) out.push_back(d.party.display); break;
        // A diversion without a reason still adds an empty string. Skipping it would shift the
        // later reasons away from the URIs and display names that kinds 5 and 6 give under the
        // same index.
        case 7: for (const auto& d : caller.diversions) out.push_back(d.reason.value_or("")); break;
        case 8: for (const auto& e : caller.history) out.push_back(e.party.uri); break;
        case 9: for (const auto& e : caller.history) out.push_back(e.index); break;
        case 10: out = id.answering.alert_info; break;
        case 11: out = id.answering.alert_names; break;
        case 12: if (verified) one(verified->orig); break;
        case 13: if (verified) one(verified->origid); break;
        case 14: if (verified) one(verified->certificate_url); break;
        case 15: if (verified) one(verified->detail); break;
        case 16: if (caller.isup) number(caller.isup->calling); break;
        case 17:
            if (caller.isup) for (const auto& n : caller.isup->additional_calling) out.push_back(n.text());
            break;
        case 18: if (caller.isup) number(caller.isup->original_called); break;
        case 19: if (caller.isup) number(caller.isup->redirecting); break;
        default: break;
    }
    return out;
}

// The text with each byte that does not start or continue a well-formed UTF-8 sequence
// written as U+FFFD, so a host reading it as UTF-8 never meets a broken sequence.
std::string well_formed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // The smallest code point that needs this many bytes. E0 80 80 has the shape of three
        // bytes but decodes to 0, below 0x800, and is refused as overlong.
        std::uint32_t lowest = 0;
        // A lead byte of C0, C1, F5 or above, or a continuation byte standing alone, matches no
        // branch and keeps the length 0, which marks it as bad.
        if (b < 0x80) length = 1;
        else if (b >= 0xC2 && b <= 0xDF) length = 2, lowest = 0x80;
        else if (b >= 0xE0 && b <= 0xEF) length = 3, lowest = 0x800;
        else if (b >= 0xF0 && b <= 0xF4) length = 4, lowest = 0x10000;
        // The length is compared with what is left before any continuation byte is read, so a
        // sequence cut off at the end never reads past the text.
        bool good = length != 0 && i + length <= text.size();
        // Strips the length marker from the lead byte: the mask is 0x1F for two bytes, 0x0F for
        // three and 0x07 for four. For E2 82 AC the code starts at 0x2, becomes 0x82 and ends as
        // 0x20AC.
        std::uint32_t code = length == 1 ? b : (b & (0x7F >> length));
        for (std::size_t k = 1; good && k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) good = false;
            code = code << 6 | (c & 0x3F);
        }
        // The continuation bytes alone do not settle it: F4 90 80 80 would be 0x110000, beyond the
        // last code point, and ED A0 80 would be the surrogate 0xD800.
        if (good && length > 1 && (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) good = false;
        if (good) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            // Only one byte is passed over, so whatever follows gets its own chance to start a
            // sequence. A text ending in E2 82 therefore closes with two replacement characters.
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

// An entry holding a null pointer is treated like a missing one, so callers may dereference the
// result without a test of their own. The returned pointer shares ownership of the identity.
Checked<std::shared_ptr<const ua::CallIdentity>> identity_of(const StackState& state, ua::CallHandle h) {
    auto found = state.identities.find(h.value);
    if (found == state.identities.end() || !found->second) {
        return refuse(status::wrong_state,
                      "this call has no identity read yet: it is a referral, or its request could not be read");
    }
    return found->second;
}

}  // namespace

extern "C" {

// Hold and resume go to the agent, which is handed the time; neither asks here whether the call is
// in `described_calls`.
uint32_t kelvor_call_hold(uint64_t stack, uint64_t call, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_incall_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) {
            return incall_ua_done(state.agent->hold(h, now));
        });
    });
}

uint32_t kelvor_call_resume(uint64_t stack, uint64_t call, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_incall_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) {
            return incall_ua_done(state.agent->resume(h, now));
        });
    });
}

// The codec list is read and parsed before the stack lock is taken, so a malformed one is refused
// without looking at the stack or the call.
uint32_t kelvor_call_change_codecs(uint64_t stack, uint64_t call, const char* codecs, size_t codecs_len,
                                   uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        auto text = read_required_text("codecs", codecs, codecs_len);
        if (!text) return std::unexpected(std::move(text.error()));
        auto names = codec_list(*text);
        if (!names) return std::unexpected(std::move(names.error()));
        return with_incall_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) -> Checked<> {
            // The media engine can reorder codecs only for a call in this set; others are refused
            // before it is asked.
            if (!state.described_calls.contains(h.value)) return refuse(status::wrong_state, application_described);
            auto done = state.media->change_codecs(*state.port, incall_engine_call(h), *names, now);
            if (!done) return std::unexpected(media_failed(done.error()));
            return {};
        });
    });
}

// Every field is read and its name parsed before the agent is called, so one bad field leaves the
// agent untouched. A count of zero is valid and hands the agent an empty list.
uint32_t kelvor_call_set_headers(uint64_t stack, uint64_t call, const kelvor_header_t* headers, size_t headers_len) {
    return boundary([&]() -> Checked<> {
        return with_incall_call(stack, call, std::nullopt, [&](StackState& state, ua::CallHandle h, Instant) -> Checked<> {
            // The false leaves User-Agent to the rules of `HeadersFor::call()` alone.
            auto fields = header::supplied(headers, headers_len, ua::HeadersFor::call(), false);
            if (!fields) return std::unexpected(std::move(fields.error()));
            std::vector<std::pair<kelvor::HeaderName, std::string>> named;
            named.reserve(fields->size());
            for (auto& [name, value] : *fields) {
                // `supplied` returns names as text, while the agent takes parsed ones, so each
                // name is parsed again here.
                auto parsed = kelvor::HeaderName::from_bytes(name);
                if (!parsed) return invalid(kelvor::ffi::quoted(name) + " is not a header field name");
                named.emplace_back(*parsed, std::move(value));
            }
            return incall_ua_done(state.agent->respond_with_headers(h, named));
        });
    });
}

uint32_t kelvor_call_send_dtmf(uint64_t stack, uint64_t call, const char* digits, size_t digits_len, uint32_t via,
                               uint32_t duration_ms, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        // A range test, relying on the four ways being numbered 1 to 4 without a gap.
        if (via < KELVOR_DTMF_MEDIA || via > KELVOR_DTMF_IN_BAND) {
            return invalid(std::to_string(via) +
                           " is not a way to send a digit; they are 1 for the media, 2 for INFO with "
                           "application/dtmf-relay, 3 for INFO with application/dtmf and 4 for the tones in the audio");
        }
        return with_incall_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) -> Checked<> {
            auto text = read_required_text("digits", digits, digits_len);
            if (!text) return std::unexpected(std::move(text.error()));
            auto keys = keypad_digits(*text);
            if (!keys) return std::unexpected(std::move(keys.error()));
            auto ms = tone_length(duration_ms);
            if (!ms) return std::unexpected(std::move(ms.error()));

            // The two INFO forms go through the agent and need no media session, so they are
            // settled before one is looked for. The flag is true for application/dtmf and false
            // for application/dtmf-relay.
            if (via == KELVOR_DTMF_INFO_RELAY || via == KELVOR_DTMF_INFO) {
                return incall_ua_done(state.agent->send_dtmf_info(h, *keys, via == KELVOR_DTMF_INFO, *ms, now));
            }
            auto locked = state.media->session(incall_engine_call(h));
            // Both a failed lookup and a session without media end as null and share one refusal.
            // The pointer is borrowed through `locked`, which stays in scope until the digits are
            // queued.
            kelvor::MediaSession* session = locked ? (*locked)->media() : nullptr;
            if (session == nullptr) {
                return refuse(status::wrong_state,
                              "this call has no media to put a digit in: it was not placed or answered with a media "
                              "address of its own, or its negotiation has not settled yet");
            }
            const auto length = kelvor::Duration::from_millis(*ms);
            // Only the media and in-band ways are left by now, so anything other than
            // KELVOR_DTMF_MEDIA means tones in the audio.
            auto queued = via == KELVOR_DTMF_MEDIA ? session->dial(*keys, length) : session->dial_in_band(*keys, length);
            if (!queued) return std::unexpected(media_failed(queued.error()));
            return {};
        });
    });
}

uint32_t kelvor_call_set_focus(uint64_t stack, uint64_t call, uint32_t focus) {
    return boundary([&]() -> Checked<> {
        // Values above one are refused rather than read as true.
        if (focus > 1) return invalid("focus is " + std::to_string(focus) + ", and it is one or zero");
        return with_incall_call(stack, call, std::nullopt, [&](StackState& state, ua::CallHandle h, Instant) {
            return incall_ua_done(state.agent->set_focus(h, focus == 1));
        });
    });
}

uint32_t kelvor_call_conference_uri(uint64_t stack, uint64_t call, char* buffer, size_t capacity, size_t* out_len) {
    return boundary([&]() -> Checked<> {
        return with_incall_call(stack, call, std::nullopt, [&](StackState& state, ua::CallHandle h, Instant) -> Checked<> {
            auto uri = state.agent->call_conference(h);
            if (!uri) {
                // No URI has two causes, and the host is told which: the handle may still resolve
                // in the stack's table while the agent no longer knows the call, or the call
                // exists and its far end is not a focus.
                if (!state.agent->call_state(h)) return incall_ua_done(std::unexpected(ua::UaError::NoSuchCall{}));
                return refuse(status::not_a_focus, "the far end of the call did not say it is a conference focus");
            }
            return write_text(uri->to_string(), buffer, capacity, out_len);
        });
    });
}

uint32_t kelvor_call_subscribe_conference(uint64_t stack, uint64_t call, uint64_t* out_subscription,
                                          uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        if (out_subscription == nullptr) return invalid("out_subscription is null");
        return with_incall_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) -> Checked<> {
            // Refuses only a call the agent knows. For an unknown one the test falls through, and
            // `subscribe_call_conference` below reports the error.
            if (state.agent->call_state(h) && !state.agent->call_conference(h)) {
                return refuse(status::not_a_focus, "the far end of the call did not say it is a conference focus");
            }
            // The handle is secured before the SUBSCRIBE is made, so that a full table
            // leaves nothing on the wire.
            if (!state.subscriptions.room()) {
                return refuse(status::exhausted, "this stack has handed out every subscription handle it has room for");
            }
            auto subscribed = state.agent->subscribe_call_conference(h, now);
            if (!subscribed) return std::unexpected(ua_failed(subscribed.error()));
            // The name can be made only now, as it is keyed by the identifier the agent has just
            // given. Should none be had despite the earlier check, the subscription is ended
            // again, because the host would have no handle to end it with.
            auto handle = state.subscriptions.name_of(subscribed->value);
            if (!handle) {
                (void)state.agent->unsubscribe(*subscribed, now);
                return refuse(status::exhausted, "this stack has handed out every subscription handle it has room for");
            }
            *out_subscription = *handle;
            return {};
        });
    });
}

// Hands the certificate chain to the verification that waits for it. The size and pointer are
// checked before the lock is taken.
uint32_t kelvor_call_stir_certificate(uint64_t stack, uint64_t call, const uint8_t* chain, size_t chain_len,
                                      uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        if (chain_len > max_chain_bytes) {
            return invalid("chain is " + std::to_string(chain_len) + " bytes, and this ABI takes at most 4194304");
        }
        if (chain == nullptr && chain_len != 0) {
            return invalid("chain is null and says it is " + std::to_string(chain_len) + " bytes long");
        }
        // A length of zero leaves this empty whether or not `chain` is null, which tells the agent
        // that there is no chain, as distinct from giving it an empty one. Otherwise the span
        // borrows the host's bytes without copying them.
        std::optional<std::span<const std::uint8_t>> material;
        if (chain_len != 0) material = std::span<const std::uint8_t>(chain, chain_len);
        return with_incall_call(stack, call, now_ms, [&](StackState& state, ua::CallHandle h, Instant now) {
            return incall_ua_done(state.agent->stir_certificate(h, material, now));
        });
    });
}

// The count comes from building the same list `kelvor_call_identity_text` indexes, so for an
// unchanged identity the valid indexes run from 0 to one below it. `out_count` is written only on
// success.
uint32_t kelvor_call_identity_count(uint64_t stack, uint64_t call, uint32_t which, uint32_t* out_count) {
    return boundary([&]() -> Checked<> {
        if (out_count == nullptr) return invalid("out_count is null");
        if (auto kind = identity_kind(which); !kind) return kind;
        return with_incall_call(stack, call, std::nullopt, [&](StackState& state, ua::CallHandle h, Instant) -> Checked<> {
            auto id = identity_of(state, h);
            if (!id) return std::unexpected(std::move(id.error()));
            *out_count = static_cast<std::uint32_t>(identity_texts(**id, which).size());
            return {};
        });
    });
}

uint32_t kelvor_call_identity_text(uint64_t stack, uint64_t call, size_t index, uint32_t which, char* buffer,
                                   size_t capacity, size_t* out_len) {
    return boundary([&]() -> Checked<> {
        if (auto kind = identity_kind(which); !kind) return kind;
        return with_incall_call(stack, call, std::nullopt, [&](StackState& state, ua::CallHandle h, Instant) -> Checked<> {
            auto id = identity_of(state, h);
            if (!id) return std::unexpected(std::move(id.error()));
            const auto texts = identity_texts(**id, which);
            // With two texts, indexes 0 and 1 pass and 2 is refused; a kind with no texts refuses
            // every index.
            if (index >= texts.size()) {
                return invalid("index " + std::to_string(index) + " is past the " + std::to_string(texts.size()) +
                               " entries there are");
            }
            // The repair is made on the way out, so the stored identity keeps the bytes as they
            // were received.
            return write_text(well_formed(texts[index]), buffer, capacity, out_len);
        });
    });
}

}  // extern "C"
