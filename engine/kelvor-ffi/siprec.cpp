// Recording a live call at a recording server over a session of its own (two send-only
// streams with recording metadata), stopping it, and a call's diagnostic record as JSON.
#include <optional>
#include <string>

#include "kelvor.h"
#include "kelvor-core/diag/record.hpp"
#include "kelvor-core/msg/uri.hpp"
#include "kelvor-diag/redact.hpp"
#include "kelvor-ffi/call.hpp"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/log.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/recording/recording_session.hpp"
#include "kelvor/ua/agent_port.hpp"

// Starts a session that sends a call's audio to a recording server, stops it, and gives a call's
// diagnostic record as JSON. A request is first judged on its own by read_request; what depends on
// the stack, namely the call handle, the transport and room for a new handle, is checked inside
// with_stack, where the media engine then places the session. The entry points run inside boundary
// and answer with a status number. Results are gathered in locals under with_stack and reach the
// host's out parameters after it has succeeded.
static_assert(sizeof(kelvor_record_config_t) == 80);

using namespace kelvor::ffi;
using kelvor::CallHandle;
using kelvor::Instant;

namespace {

// Everything of the record that can be judged before the stack is touched.
struct RecordAsked {
    kelvor::siprec::RecordRequest request;
    // Kept as a number beside the text in `request`, because the stack's transports are looked up
    // by number. It is 0 when no destination was given, since read_request refuses anything else.
    std::uint32_t transport = 0;
};

// Stops at the first field that is wrong, so a host hears of one fault at a time.
Checked<RecordAsked> read_request(const kelvor_record_config_t* given) {
    auto read = read_record("kelvor_record_config", given, 80);
    if (!read) return std::unexpected(std::move(read.error()));
    const kelvor_record_config_t& c = *read;
    auto server = read_required_text("server", c.server, c.server_len);
    if (!server) return std::unexpected(std::move(server.error()));
    // The parse serves as a test: its result is dropped, and the text as given goes into the
    // request.
    if (auto uri = kelvor::Uri::parse_str(*server); !uri) {
        return invalid("server is " + quoted(*server) + ", which is not a URI: " + uri.error().message());
    }
    auto destination = read_optional_address("destination", c.destination, c.destination_len);
    if (!destination) return std::unexpected(std::move(destination.error()));
    // 0 has two readings here. Without a destination it means nothing was chosen and passes; with
    // one it names the main transport. Transport 3 without a destination is refused rather than
    // quietly ignored.
    if (!*destination && c.transport != 0) {
        return invalid(
            "transport is read together with destination; a recording session with no destination goes where the "
            "recorded call's account sends");
    }
    auto this_end = read_address("this_end", c.this_end, c.this_end_len);
    if (!this_end) return std::unexpected(std::move(this_end.error()));
    auto far_end = read_address("far_end", c.far_end, c.far_end_len);
    if (!far_end) return std::unexpected(std::move(far_end.error()));
    if (*this_end == *far_end) {
        return invalid(
            "this_end and far_end are the same socket, and the server tells the two parties' audio apart by the "
            "stream each arrives on");
    }
    RecordAsked asked;
    asked.request.server = std::string(*server);
    // The outer result is known to be good by now; the inner optional is empty when the host gave
    // no destination. Destination and transport are set together or not at all, so later code may
    // test the destination alone.
    if (*destination) {
        asked.request.destination = address_text(**destination);
        // By number, the stack's own transport.
        asked.request.transport = std::to_string(c.transport);
    }
    asked.request.this_end = *this_end;
    asked.request.far_end = *far_end;
    asked.transport = c.transport;
    return asked;
}

}  // namespace

extern "C" {

uint32_t kelvor_call_record_to(uint64_t stack, uint64_t call, const kelvor_record_config_t* config,
                               uint64_t* out_recording, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        if (out_recording == nullptr) return invalid("out_recording is null");
        auto asked = read_request(config);
        if (!asked) return std::unexpected(std::move(asked.error()));
        // Filled inside the lambda and copied out at the end, so a failure leaves *out_recording
        // as the host had it.
        std::uint64_t minted = 0;
        auto started = with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
            auto id = state.calls.get(call);
            if (!id) return std::unexpected(std::move(id.error()));
            // Without a destination the transport has no part in the request, so it is looked up
            // just when one is present.
            if (asked->request.destination && !state.transports.contains(asked->transport)) {
                return invalid("transport " + std::to_string(asked->transport) +
                               " is not one this stack has; kelvor_stack_transport_bind is what adds one, and 0 is "
                               "KELVOR_TRANSPORT_MAIN, which every stack has from its creation");
            }
            // Asked before the session is placed: a session that could get no handle would
            // run on with nothing to name it by.
            if (!state.calls.room()) return refuse(status::exhausted, "no room for another call on this stack");
            auto placed = state.media->record_to(*state.port, CallHandle{*id}, asked->request, now);
            if (!placed) return std::unexpected(media_failed(placed.error()));
            // The engine answers with its own handle type; the same number is wrapped as the
            // agent's so that mint_call can make a host handle of it. From then on the host names
            // the recording session as it names a call on this stack.
            auto handle = mint_call(state, kelvor::ua::CallHandle{static_cast<std::uint32_t>(placed->value)});
            if (!handle) return std::unexpected(std::move(handle.error()));
            minted = *handle;
            return {};
        });
        if (!started) return started;
        *out_recording = minted;
        return {};
    });
}

// Keeps no note here of which calls are being recorded: the handle is resolved and passed on, and
// whether there is anything to stop is for the engine to answer.
uint32_t kelvor_call_stop_recording_to(uint64_t stack, uint64_t call, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
            auto id = state.calls.get(call);
            if (!id) return std::unexpected(std::move(id.error()));
            auto stopped = state.media->stop_recording_to(*state.port, CallHandle{*id}, now);
            if (!stopped) return std::unexpected(media_failed(stopped.error()));
            return {};
        });
    });
}

uint32_t kelvor_call_record_json(uint64_t stack, uint64_t call, char* buffer, size_t capacity, size_t* out_len) {
    return boundary([&]() -> Checked<> {
        std::string text;
        auto read = with_stack(stack, std::nullopt, [&](StackEntry& entry, StackState& state, Instant) -> Checked<> {
            auto id = state.calls.get(call);
            if (!id) return std::unexpected(std::move(id.error()));
            auto identity = state.agent->call_identity(kelvor::ua::CallHandle{*id});
            // Records are found by Call-ID, so a missing identity and an empty Call-ID are refused
            // alike.
            if (!identity || identity->call_id.empty()) {
                return refuse(status::wrong_state, "this call has no diagnostic identity yet");
            }
            const auto* record = state.agent->diagnostic_records().find(identity->call_id);
            // An identity without a record is a success with an empty object, which a host can
            // tell from the wrong_state above.
            if (record == nullptr) {
                text = "{}";
                return {};
            }
            // Call-IDs and decisions name addresses and people: redacted like every text
            // that leaves the stack, value by value, so the document stays whole.
            text = entry.log->redacting([&](kelvor::diag::redact::Redactor& r) {
                return record->to_json([&](std::string_view piece) { return r.redact_text(piece); });
            });
            return {};
        });
        if (!read) return read;
        // A null buffer is accepted when the capacity is 0. This is judged after the stack and
        // call, so a bad handle is reported first.
        if (buffer == nullptr && capacity != 0) return invalid("buffer is null and capacity is not zero");
        return write_text(text, buffer, capacity, out_len);
    });
}

}  // extern "C"
