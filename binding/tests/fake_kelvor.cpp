#include "fake_kelvor.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>

namespace fake_kelvor {
namespace {

// Everything the fakes share between threads. The C functions are free functions with no object to
// hang state on, so it has to be global, and what one test leaves here is seen by the next until
// reset() runs.
struct State {
    // Guards the three containers below and nothing else. It is not recursive, so no code may call
    // on(), calls() or a fake function while holding it: the same thread would lock it twice.
    std::mutex mutex;
    // In the order in which the callers took the mutex. For one thread that is its call order;
    // between threads it is whichever came first. It grows until reset().
    std::vector<Call> calls;
    // Keyed by the C function's name, exactly as the macro spells it. The transparent std::less<>
    // lets find() compare a key of another string type without first building a std::string from
    // it.
    std::map<std::string, Handler, std::less<>> handlers;
    // Kept apart from the handlers above because these return a const char* instead of a status. A
    // name is looked up in just one of the two maps, depending on which macro defined the
    // function.
    std::map<std::string, NameHandler, std::less<>> nameHandlers;
};
// Builds the State on first use, so a fake called during the start-up of another source file still
// finds it constructed. The language makes that first construction thread-safe, and later callers
// get the same object, which they must lock themselves.
State& state() {
    static State s;
    return s;
}

// The text behind the last refusal on this thread. refuse() writes it and
// kelvor_last_error_message() reads it, so both must run on the same thread. That holds when a
// handler calls refuse(), because the handler runs on the thread that called the fake. Needing no
// lock follows from being thread-local.
thread_local std::string sentence;

// Expected pointers say only whether they are null.
const void* const anyPointer = &anyPointer;

}  // namespace

// Compares a recorded argument with an expected one. Only the fields that matter for the kind take
// part, so an unused field never makes two arguments differ.
bool operator==(const Arg& a, const Arg& b) {
    // Kinds are never mixed, even where both values look like zero: num(0), absent() and null()
    // are three different arguments. An expectation therefore has to use the same builder kind as
    // the macro line of that function.
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Arg::Kind::number: return a.number == b.number;
        // The length counts as well as the bytes. When bytes are present the length follows from
        // them, but when the caller passed a null pointer it is the only thing left to compare:
        // text(nullptr, 3) differs from absent(), whose length is 0.
        case Arg::Kind::text: return a.number == b.number && a.bytes == b.bytes;
        // Addresses are ignored, since a test can seldom know the address of a caller's local
        // variable. Thus some() equals ptr(&x) for whatever x, and differs from null().
        case Arg::Kind::pointer: return (a.pointer == nullptr) == (b.pointer == nullptr);
    }
    // Reached only if kind holds a value outside the enumerators handled above. Such an argument
    // equals nothing, not even itself, so a comparison fails instead of passing by accident.
    return false;
}

// Prints an argument so that a mismatch can be read: each kind has its own form, and whatever
// operator== compares also shows in the output.
std::ostream& operator<<(std::ostream& out, const Arg& a) {
    switch (a.kind) {
        case Arg::Kind::number: return out << a.number;
        case Arg::Kind::text:
            // A null pointer is printed as a word with its length, so it can't be mistaken for an
            // empty text. absent() gives absent[0], while a present but empty text gives a pair of
            // quotes followed by [0].
            if (!a.bytes) return out << "absent[" << a.number << "]";
            // Bytes go out as they are, without escaping, so binary data such as a datagram may
            // print oddly; the length in brackets still tells its true size. The text ab prints as
            // "ab"[2].
            return out << '"' << *a.bytes << "\"[" << a.number << "]";
        // Shows no address, in line with the comparison: two pointers that count as equal also
        // print the same, and the output does not change from run to run.
        case Arg::Kind::pointer: return out << (a.pointer ? "&" : "null");
    }
    // An unknown kind prints nothing, which leaves a gap between the commas in a printed call.
    return out;
}

// Prints a call the way it would be written in code. For example, kelvor_stack_nat_map with stack
// 1, local text "a" of length 1 and time 9 becomes kelvor_stack_nat_map(1, "a"[1], 9): pointer and
// length merge into one argument.
std::ostream& operator<<(std::ostream& out, const Call& c) {
    out << c.name << '(';
    // The separator goes before each argument but the first, so a call with no arguments prints as
    // empty parentheses and there is no trailing comma.
    for (std::size_t i = 0; i < c.args.size(); ++i) out << (i ? ", " : "") << c.args[i];
    return out << ')';
}

// Holds handles, sizes, flags and times alike. Narrower unsigned types widen to 64 bits without
// loss, so a uint32_t parameter compares equal to the same number written as a plain literal.
Arg num(std::uint64_t n) { return Arg{Arg::Kind::number, n, std::nullopt, nullptr}; }
// Records an input buffer by copying it at the time of the call. The log can then be checked after
// the caller has freed or reused the buffer. It takes const void* so that both char and uint8_t
// data fit. A non-null data must be readable for length bytes.
Arg text(const void* data, std::size_t length) {
    // Keeps the length that came with a null pointer instead of forcing it to 0, so a caller that
    // passes null with length 4 shows up as absent[4]. It also keeps the std::string below from
    // being built from null.
    if (data == nullptr) return Arg{Arg::Kind::text, length, std::nullopt, nullptr};
    // Takes exactly length bytes, so the data needs no terminator and zero bytes inside it
    // survive. With length 0 the optional holds an empty string, which is not the same as holding
    // none.
    return Arg{Arg::Kind::text, length, std::string(static_cast<const char*>(data), length), nullptr};
}
// The short form for writing an expected text, with the length taken from the view. text("")
// stands for a non-null pointer with length 0 and does not match absent(). A string literal ends
// at its first zero byte, so binary data needs the form with a length.
Arg text(std::string_view t) { return Arg{Arg::Kind::text, t.size(), std::string(t), nullptr}; }
// What a caller's null pointer with length 0 is recorded as: the usual way of leaving out an
// optional text. It equals text(nullptr, 0).
Arg absent() { return Arg{Arg::Kind::text, 0, std::nullopt, nullptr}; }
// Used for structs, out parameters, sample buffers, callbacks and user data. What they point to is
// not copied. The real address is kept, so a handler can reach the caller's memory while the call
// lasts; after it returns, the pointer in the log may dangle and should only be tested for null.
Arg ptr(const void* p) { return Arg{Arg::Kind::pointer, 0, std::nullopt, p}; }
// Expects a pointer that is not null, whatever its address. It borrows the address of a constant,
// which is never meant to be read through.
Arg some() { return ptr(anyPointer); }
// Expects a null pointer argument. For a text parameter use absent() instead, because the two are
// of different kinds and never compare equal.
Arg null() { return ptr(nullptr); }

// Returns the fakes to their unscripted state: an empty log, and each scripted function back to 0
// or null. A call already under way on another thread is not stopped, since it runs its own copy
// of the handler.
void reset() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.calls.clear();
    s.handlers.clear();
    s.nameHandlers.clear();
    // Clears the sentence of the calling thread only. Another thread that refused earlier keeps
    // its text until it calls refuse() or reset() itself, so a test that reads errors on worker
    // threads must allow for that.
    sentence.clear();
}

// Scripts the status of one C function from now on, for callers on all threads. The name is not
// checked against the functions defined below, so a misspelt one is stored quietly and never run.
// For functions that return a name, use onName().
void on(std::string_view function, Handler handler) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Replaces an earlier handler for the same name, so a test can change an answer halfway.
    // emplace() would keep the old one. An empty handler acts like none at all, because answer()
    // tests it before the call.
    s.handlers.insert_or_assign(std::string(function), std::move(handler));
}

// The counterpart of on() for functions defined with FAKE_KELVOR_NAME, such as kelvor_codec_name.
// The maps are separate: a handler set here for a function that returns a status is never looked
// at, and the other way round.
void onName(std::string_view function, NameHandler handler) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.nameHandlers.insert_or_assign(std::string(function), std::move(handler));
}

// Meant to end a handler in one step, as in return refuse(7, "busy"): the status goes back to the
// caller and the sentence waits for kelvor_last_error_message() on this thread. The text is
// copied, so it may be temporary. A later call that succeeds does not clear it; it stays until the
// next refuse() or reset().
std::uint32_t refuse(std::uint32_t status, std::string_view text) {
    sentence.assign(text);
    return status;
}

// Hands out a snapshot, so the caller can walk through it without the lock while other threads go
// on recording. Calls made afterwards do not appear in it; call again to see them.
std::vector<Call> calls() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The copy is complete before the guard lets go of the mutex, because the return value is
    // built before local objects are destroyed.
    return s.calls;
}

// The log without the version check and the reads of the error sentence. A test can then list the
// calls it cares about without also listing these two, which may come between them. The others
// keep their order.
std::vector<Call> made() {
    auto all = calls();
    // Works on the snapshot, so the shared log still holds the dropped calls, and calls() and
    // count() still see them.
    std::erase_if(all, [](const Call& c) {
        return c.name == "kelvor_abi_check" || c.name == "kelvor_last_error_message";
    });
    return all;
}

// Searches the full log, including the functions that made() leaves out. A name that was never
// called gives 0, and so does a misspelt one, so a test for zero calls depends on the right
// spelling.
std::size_t count(std::string_view function) {
    const auto all = calls();
    // std::count_if returns a signed difference type. The cast makes it a size, which is sound
    // because a count is never negative.
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Call& c) { return c.name == function; }));
}

// The shared body of the fakes that return a status. It logs the call first, then runs the handler
// if there is one, and otherwise returns 0. The handler gets the whole call, so it can choose its
// answer by argument or fill an out parameter through the recorded pointer.
std::uint32_t answer(const char* function, std::vector<Arg> args) {
    Call call{function, std::move(args)};
    Handler handler;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        // Logged before the handler runs, so another thread can already see the call while its
        // handler blocks, and calls made from within the handler come after it in the log. This is
        // a copy because the handler still needs call.
        s.calls.push_back(call);
        // Copies the handler out instead of keeping a reference. Once the lock is released, on()
        // may replace the entry or reset() may erase it, even from within the handler itself, and
        // a reference would then point at a destroyed object.
        if (auto found = s.handlers.find(call.name); found != s.handlers.end()) handler = found->second;
    }
    // Handlers run outside the lock: they may block, record or script.
    return handler ? handler(call) : 0;
}

// The same steps as answer(), for functions that return a text. Both write to the one log, so
// calls() shows status calls and name calls in their true order.
const char* answerName(const char* function, std::vector<Arg> args) {
    Call call{function, std::move(args)};
    NameHandler handler;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        s.calls.push_back(call);
        // An unscripted name leaves handler empty, which is what the test after the block relies
        // on. find() is used, not operator[], so that a lookup adds no entry.
        if (auto found = s.nameHandlers.find(call.name); found != s.nameHandlers.end()) handler = found->second;
    }
    // The pointer goes to the C caller as the handler gave it, with no copy made. It must outlive
    // the handler, as a string literal does; the c_str() of a string local to the handler would
    // dangle.
    return handler ? handler(call) : nullptr;
}

}  // namespace fake_kelvor

using fake_kelvor::num;
using fake_kelvor::ptr;
using fake_kelvor::text;

// One fake C function: its name, its parameters as kelvor.h declares them, and the
// recorded form of each argument in order.
#define FAKE_KELVOR(function, params, ...) \
    extern "C" uint32_t function params { return ::fake_kelvor::answer(#function, {__VA_ARGS__}); }
// The same as FAKE_KELVOR but for a function that returns const char*. The parameter list comes in
// its own parentheses so that its commas do not split the macro argument, and the remaining
// arguments become the braces that build the vector of Arg. #function turns the name into the key
// used by onName(), so kelvor_codec_name(3) is logged under that name with the single argument 3.
#define FAKE_KELVOR_NAME(function, params, ...) \
    extern "C" const char* function params { return ::fake_kelvor::answerName(#function, {__VA_ARGS__}); }

// The sentence read behaves as the engine's: a length query, then a copy; reading never
// replaces the sentence.
extern "C" uint32_t kelvor_last_error_message(char* buffer, size_t capacity, size_t* needed) {
    (void)fake_kelvor::answer("kelvor_last_error_message", {ptr(buffer), num(capacity), ptr(needed)});
    // The call is in the log by now, even when it is turned down here, and the status of a handler
    // scripted for this function has been discarded. A null buffer is accepted only with capacity
    // 0, the length query. With another capacity the function returns before it touches needed.
    if (buffer == nullptr && capacity != 0) return 1;
    const std::string& s = fake_kelvor::sentence;
    // Counts the terminating zero, so "busy" asks for 5 and an empty sentence for 1. It is written
    // before the capacity test, so a caller whose buffer is too small still learns the size to
    // come back with.
    if (needed != nullptr) *needed = s.size() + 1;
    // A length query ends here too: capacity 0 is always below size + 1, so the caller gets 5
    // together with the needed size. Nothing is copied in part. Past this line capacity is at
    // least 1, and with the check above that means buffer is not null.
    if (capacity < s.size() + 1) return 5;
    // Copies the characters without the terminator. A capacity of exactly size + 1 is enough: for
    // "busy" and capacity 5, bytes 0 to 3 are filled here and byte 4 on the next line.
    std::memcpy(buffer, s.data(), s.size());
    buffer[s.size()] = '\0';
    // The sentence is left in place, so reading it twice gives the same text, and a query followed
    // by a copy on the same thread agrees on the length.
    return 0;
}

// ---- functions that need no stack
FAKE_KELVOR_NAME(kelvor_status_name, (uint32_t status), num(status))
FAKE_KELVOR_NAME(kelvor_codec_name, (uint32_t codec), num(codec))
FAKE_KELVOR_NAME(kelvor_event_kind_name, (uint32_t kind), num(kind))
FAKE_KELVOR(kelvor_abi_check, (uint32_t major, uint32_t minor), num(major), num(minor))
FAKE_KELVOR(kelvor_abi_version, (kelvor_abi_version_t * out), ptr(out))
FAKE_KELVOR(kelvor_abi_struct_size, (const char* name, size_t name_len, size_t* out_size), text(name, name_len),
            ptr(out_size))
FAKE_KELVOR(kelvor_abi_versioned_count, (size_t * out_count), ptr(out_count))
FAKE_KELVOR(kelvor_capabilities, (kelvor_capabilities_t * out), ptr(out))
FAKE_KELVOR(kelvor_codec_count, (size_t * out_count), ptr(out_count))
FAKE_KELVOR(kelvor_codec_at, (size_t index, kelvor_codec_info_t* out), num(index), ptr(out))

// ---- stacks
FAKE_KELVOR(kelvor_stack_create, (const kelvor_stack_config_t* config, uint64_t* out_stack), ptr(config),
            ptr(out_stack))
FAKE_KELVOR(kelvor_stack_destroy, (uint64_t stack), num(stack))
FAKE_KELVOR(kelvor_stack_settings, (uint64_t stack, kelvor_stack_settings_t* out), num(stack), ptr(out))
FAKE_KELVOR(kelvor_stack_codec_order, (uint64_t stack, uint32_t* out_codecs, size_t capacity, size_t* out_count),
            num(stack), ptr(out_codecs), num(capacity), ptr(out_count))
FAKE_KELVOR(kelvor_stack_srtp_suite_order,
            (uint64_t stack, uint32_t* out_suites, size_t capacity, size_t* out_count), num(stack), ptr(out_suites),
            num(capacity), ptr(out_count))
FAKE_KELVOR(kelvor_stack_cold_start, (uint64_t stack, uint64_t now_ms), num(stack), num(now_ms))
FAKE_KELVOR(kelvor_stack_poll, (uint64_t stack, uint64_t now_ms, kelvor_poll_result_t* result), num(stack),
            num(now_ms), ptr(result))

// ---- signalling transports
FAKE_KELVOR(kelvor_stack_transport_bind,
            (uint64_t stack, uint32_t transport, uint32_t protocol, const char* local, size_t local_len,
             const char* remote, size_t remote_len, uint64_t now_ms, uint32_t* out_transport),
            num(stack), num(transport), num(protocol), text(local, local_len), text(remote, remote_len), num(now_ms),
            ptr(out_transport))
FAKE_KELVOR(kelvor_stack_poll_transmit, (uint64_t stack, kelvor_transmit_t* transmit), num(stack), ptr(transmit))
FAKE_KELVOR(kelvor_stack_receive_datagram,
            (uint64_t stack, uint32_t transport, const uint8_t* data, size_t data_len, const char* from,
             size_t from_len, const char* to, size_t to_len, uint64_t now_ms),
            num(stack), num(transport), text(data, data_len), text(from, from_len), text(to, to_len), num(now_ms))
FAKE_KELVOR(kelvor_stack_receive_stream,
            (uint64_t stack, uint32_t transport, const uint8_t* data, size_t data_len, uint64_t now_ms), num(stack),
            num(transport), text(data, data_len), num(now_ms))
FAKE_KELVOR(kelvor_stack_stream_opening, (uint64_t stack, const kelvor_stream_opening_t* opening), num(stack),
            ptr(opening))
FAKE_KELVOR(kelvor_stack_stream_closed, (uint64_t stack, uint32_t transport, uint64_t now_ms), num(stack),
            num(transport), num(now_ms))
FAKE_KELVOR(kelvor_stack_transport_failed, (uint64_t stack, uint32_t transport, uint32_t error, uint64_t now_ms),
            num(stack), num(transport), num(error), num(now_ms))
FAKE_KELVOR(kelvor_stack_transport_failed_with,
            (uint64_t stack, const kelvor_transport_failure_t* failure, uint64_t now_ms), num(stack), ptr(failure),
            num(now_ms))
FAKE_KELVOR(kelvor_advertised_address,
            (const char* bound, size_t bound_len, const char* peer, size_t peer_len, char* buffer, size_t capacity,
             size_t* out_len),
            text(bound, bound_len), text(peer, peer_len), ptr(buffer), num(capacity), ptr(out_len))

// ---- caller identity texts
FAKE_KELVOR(kelvor_call_identity_count, (uint64_t stack, uint64_t call, uint32_t which, uint32_t* out_count),
            num(stack), num(call), num(which), ptr(out_count))
FAKE_KELVOR(kelvor_call_identity_text,
            (uint64_t stack, uint64_t call, size_t index, uint32_t which, char* buffer, size_t capacity,
             size_t* out_len),
            num(stack), num(call), num(index), num(which), ptr(buffer), num(capacity), ptr(out_len))

// ---- accounts and calls of the host
FAKE_KELVOR(kelvor_account_add, (uint64_t stack, const kelvor_account_config_t* config, uint64_t* out_account),
            num(stack), ptr(config), ptr(out_account))
FAKE_KELVOR(kelvor_account_register, (uint64_t stack, uint64_t account, uint64_t now_ms), num(stack), num(account),
            num(now_ms))
FAKE_KELVOR(kelvor_account_unregister, (uint64_t stack, uint64_t account, uint64_t now_ms), num(stack), num(account),
            num(now_ms))
FAKE_KELVOR(kelvor_account_registration_state, (uint64_t stack, uint64_t account, uint32_t* out_state), num(stack),
            num(account), ptr(out_state))
FAKE_KELVOR(kelvor_account_remove, (uint64_t stack, uint64_t account), num(stack), num(account))
FAKE_KELVOR(kelvor_account_rebind,
            (uint64_t stack, uint64_t account, uint32_t transport, const char* remote, size_t remote_len,
             const char* contact, size_t contact_len, uint64_t now_ms),
            num(stack), num(account), num(transport), text(remote, remote_len), text(contact, contact_len),
            num(now_ms))
FAKE_KELVOR(kelvor_call_place,
            (uint64_t stack, uint64_t account, const kelvor_call_config_t* config, uint64_t* out_call, uint64_t now_ms),
            num(stack), num(account), ptr(config), ptr(out_call), num(now_ms))
FAKE_KELVOR(kelvor_call_answer_media,
            (uint64_t stack, uint64_t call, const char* media_address, size_t media_address_len, uint64_t now_ms),
            num(stack), num(call), text(media_address, media_address_len), num(now_ms))
FAKE_KELVOR(kelvor_call_answer_with,
            (uint64_t stack, uint64_t call, const kelvor_call_config_t* config, uint64_t now_ms), num(stack),
            num(call), ptr(config), num(now_ms))
FAKE_KELVOR(kelvor_call_reject, (uint64_t stack, uint64_t call, uint32_t status, uint64_t now_ms), num(stack),
            num(call), num(status), num(now_ms))
FAKE_KELVOR(kelvor_call_redirect,
            (uint64_t stack, uint64_t call, uint32_t status_code, const char* targets, size_t targets_len,
             const char* reason, size_t reason_len, uint64_t now_ms),
            num(stack), num(call), num(status_code), text(targets, targets_len), text(reason, reason_len),
            num(now_ms))
FAKE_KELVOR(kelvor_call_hangup, (uint64_t stack, uint64_t call, uint64_t now_ms), num(stack), num(call), num(now_ms))
FAKE_KELVOR(kelvor_call_state, (uint64_t stack, uint64_t call, uint32_t* out_state), num(stack), num(call),
            ptr(out_state))
FAKE_KELVOR(kelvor_call_media_readdress,
            (uint64_t stack, uint64_t call, const char* media_address, size_t media_address_len,
             const char* public_address, size_t public_address_len, uint64_t now_ms),
            num(stack), num(call), text(media_address, media_address_len),
            text(public_address, public_address_len), num(now_ms))
FAKE_KELVOR(kelvor_stack_screen, (uint64_t stack, KelvorScreenCallback callback, void* user_data), num(stack),
            ptr(reinterpret_cast<const void*>(callback)), ptr(user_data))
FAKE_KELVOR(kelvor_stack_invite_limit, (uint64_t stack, uint64_t interval_ms, uint32_t burst), num(stack),
            num(interval_ms), num(burst))
FAKE_KELVOR(kelvor_message_isup, (const uint8_t* message, size_t message_len, size_t* out_offset, size_t* out_len),
            text(reinterpret_cast<const char*>(message), message_len), ptr(out_offset), ptr(out_len))
FAKE_KELVOR(kelvor_isup_read, (const uint8_t* body, size_t body_len, kelvor_isup_t* out),
            text(reinterpret_cast<const char*>(body), body_len), ptr(out))
FAKE_KELVOR(kelvor_isup_number,
            (const uint8_t* body, size_t body_len, uint32_t which, char* buffer, size_t capacity, size_t* out_len),
            text(reinterpret_cast<const char*>(body), body_len), num(which), ptr(buffer), num(capacity), ptr(out_len))

// ---- one call's media
FAKE_KELVOR(kelvor_call_media, (uint64_t stack, uint64_t call, uint64_t* out_media), num(stack), num(call),
            ptr(out_media))
FAKE_KELVOR(kelvor_media_info, (uint64_t media, kelvor_media_info_t* out), num(media), ptr(out))
FAKE_KELVOR(kelvor_media_statistics, (uint64_t media, uint64_t now_ms, kelvor_stream_stats_t* out), num(media),
            num(now_ms), ptr(out))
FAKE_KELVOR(kelvor_media_capture,
            (uint64_t media, uint64_t now_ms, const int16_t* samples, size_t samples_len,
             kelvor_media_packet_t* packet),
            num(media), num(now_ms), ptr(samples), num(samples_len), ptr(packet))
FAKE_KELVOR(kelvor_media_playback,
            (uint64_t media, int16_t* samples, size_t samples_len, size_t* out_written, uint32_t* out_source),
            num(media), ptr(samples), num(samples_len), ptr(out_written), ptr(out_source))
FAKE_KELVOR(kelvor_media_receive,
            (uint64_t media, const uint8_t* data, size_t data_len, const char* from, size_t from_len, uint64_t now_ms,
             uint32_t* out_arrival),
            num(media), text(data, data_len), text(from, from_len), num(now_ms), ptr(out_arrival))
FAKE_KELVOR(kelvor_media_poll_transmit, (uint64_t media, uint64_t now_ms, kelvor_media_packet_t* packet), num(media),
            num(now_ms), ptr(packet))
FAKE_KELVOR(kelvor_media_poll_rtcp, (uint64_t media, uint64_t now_ms, kelvor_media_packet_t* packet), num(media),
            num(now_ms), ptr(packet))
FAKE_KELVOR(kelvor_media_poll_recording, (uint64_t media, kelvor_media_packet_t* packet, uint32_t* out_far_end),
            num(media), ptr(packet), ptr(out_far_end))
FAKE_KELVOR(kelvor_media_set_app_rate, (uint64_t media, uint32_t hz), num(media), num(hz))
FAKE_KELVOR(kelvor_media_encryption_count, (uint64_t media, size_t* out_count), num(media), ptr(out_count))
FAKE_KELVOR(kelvor_media_encryption_at, (uint64_t media, size_t index, kelvor_stream_encryption_t* out), num(media),
            num(index), ptr(out))
FAKE_KELVOR(kelvor_media_path_candidate_count, (uint64_t media, size_t* out_count), num(media), ptr(out_count))
FAKE_KELVOR(kelvor_media_path_candidate_at, (uint64_t media, size_t index, kelvor_path_candidate_t* out), num(media),
            num(index), ptr(out))
FAKE_KELVOR(kelvor_media_codec_candidate_count, (uint64_t media, size_t* out_count), num(media), ptr(out_count))
FAKE_KELVOR(kelvor_media_codec_candidate_at, (uint64_t media, size_t index, kelvor_codec_candidate_t* out),
            num(media), num(index), ptr(out))
FAKE_KELVOR(kelvor_media_attach_processor, (uint64_t media, KelvorProcessorCallback callback, void* user_data),
            num(media), ptr(reinterpret_cast<const void*>(callback)), ptr(user_data))
FAKE_KELVOR(kelvor_media_detach_processor, (uint64_t media, uint32_t* out_attached), num(media), ptr(out_attached))
FAKE_KELVOR(kelvor_media_reset_processor, (uint64_t media, uint32_t* out_attached), num(media), ptr(out_attached))
FAKE_KELVOR(kelvor_media_dialling, (uint64_t media, uint32_t* out_dialling, size_t* out_waiting), num(media),
            ptr(out_dialling), ptr(out_waiting))
FAKE_KELVOR(kelvor_media_stop_dialling, (uint64_t media), num(media))
FAKE_KELVOR(kelvor_media_release, (uint64_t media), num(media))
// ---- real-time text and recording to file
FAKE_KELVOR(kelvor_media_send_text, (uint64_t media, const char* typed, size_t typed_len), num(media),
            text(typed, typed_len))
FAKE_KELVOR(kelvor_media_receive_text,
            (uint64_t media, const uint8_t* data, size_t data_len, const char* from, size_t from_len, uint64_t now_ms,
             uint32_t* out_accepted),
            num(media), text(data, data_len), text(from, from_len), num(now_ms), ptr(out_accepted))
FAKE_KELVOR(kelvor_media_poll_text, (uint64_t media, uint64_t now_ms, kelvor_media_packet_t* packet), num(media),
            num(now_ms), ptr(packet))
FAKE_KELVOR(kelvor_media_record_start, (uint64_t media, const char* path, size_t path_len), num(media),
            text(path, path_len))
FAKE_KELVOR(kelvor_media_record_start_with,
            (uint64_t media, const char* path, size_t path_len, const kelvor_recording_options_t* options),
            num(media), text(path, path_len), ptr(options))
FAKE_KELVOR(kelvor_media_record_state, (uint64_t media, uint32_t* out_recording, uint64_t* out_recorded_ms),
            num(media), ptr(out_recording), ptr(out_recorded_ms))
FAKE_KELVOR(kelvor_media_record_stop, (uint64_t media), num(media))

// ---- calls: ringing, answering, in-call changes
FAKE_KELVOR(kelvor_call_ring, (uint64_t stack, uint64_t call, const uint8_t* sdp, size_t sdp_len, uint64_t now_ms),
            num(stack), num(call), text(sdp, sdp_len), num(now_ms))
FAKE_KELVOR(kelvor_call_ring_media,
            (uint64_t stack, uint64_t call, const kelvor_call_config_t* config, uint64_t now_ms), num(stack),
            num(call), ptr(config), num(now_ms))
FAKE_KELVOR(kelvor_call_answer, (uint64_t stack, uint64_t call, const uint8_t* sdp, size_t sdp_len, uint64_t now_ms),
            num(stack), num(call), text(sdp, sdp_len), num(now_ms))
FAKE_KELVOR(kelvor_call_accept_session,
            (uint64_t stack, uint64_t call, const uint8_t* sdp, size_t sdp_len, uint64_t now_ms), num(stack),
            num(call), text(sdp, sdp_len), num(now_ms))
FAKE_KELVOR(kelvor_call_reject_session, (uint64_t stack, uint64_t call, uint32_t status, uint64_t now_ms),
            num(stack), num(call), num(status), num(now_ms))
FAKE_KELVOR(kelvor_call_hangup_for,
            (uint64_t stack, uint64_t call, uint32_t sip_cause, uint32_t q850_cause, const char* reason,
             size_t reason_len, uint64_t now_ms),
            num(stack), num(call), num(sip_cause), num(q850_cause), text(reason, reason_len), num(now_ms))
FAKE_KELVOR(kelvor_call_hold_state, (uint64_t stack, uint64_t call, uint32_t* out_here, uint32_t* out_there),
            num(stack), num(call), ptr(out_here), ptr(out_there))
FAKE_KELVOR(kelvor_call_hold, (uint64_t stack, uint64_t call, uint64_t now_ms), num(stack), num(call), num(now_ms))
FAKE_KELVOR(kelvor_call_restart_ice, (uint64_t stack, uint64_t call, uint64_t now_ms), num(stack), num(call),
            num(now_ms))
FAKE_KELVOR(kelvor_call_dtmf_detection, (uint64_t stack, uint64_t call, uint32_t mode), num(stack), num(call), num(mode))
FAKE_KELVOR(kelvor_call_detect_progress, (uint64_t stack, uint64_t call, const kelvor_progress_config_t* config),
            num(stack), num(call), ptr(config))
FAKE_KELVOR(kelvor_call_consent_tone, (uint64_t stack, uint64_t call, const kelvor_consent_tone_t* tone), num(stack),
            num(call), ptr(tone))
FAKE_KELVOR(kelvor_call_join, (uint64_t stack, uint64_t call_a, uint64_t call_b), num(stack), num(call_a), num(call_b))
FAKE_KELVOR(kelvor_call_leave, (uint64_t stack, uint64_t call), num(stack), num(call))
FAKE_KELVOR(kelvor_media_mix,
            (uint64_t media_a, uint64_t media_b, uint64_t now_ms, const int16_t* mic, size_t mic_len, int16_t* local,
             size_t local_len, kelvor_media_packet_t* packet_a, kelvor_media_packet_t* packet_b),
            num(media_a), num(media_b), num(now_ms), ptr(mic), num(mic_len), ptr(local), num(local_len), ptr(packet_a),
            ptr(packet_b))
FAKE_KELVOR(kelvor_call_resume, (uint64_t stack, uint64_t call, uint64_t now_ms), num(stack), num(call), num(now_ms))
FAKE_KELVOR(kelvor_call_change_codecs,
            (uint64_t stack, uint64_t call, const char* codecs, size_t codecs_len, uint64_t now_ms), num(stack),
            num(call), text(codecs, codecs_len), num(now_ms))
FAKE_KELVOR(kelvor_call_set_headers,
            (uint64_t stack, uint64_t call, const kelvor_header_t* headers, size_t headers_len), num(stack),
            num(call), ptr(headers), num(headers_len))
FAKE_KELVOR(kelvor_call_send_dtmf,
            (uint64_t stack, uint64_t call, const char* digits, size_t digits_len, uint32_t via, uint32_t duration_ms,
             uint64_t now_ms),
            num(stack), num(call), text(digits, digits_len), num(via), num(duration_ms), num(now_ms))
FAKE_KELVOR(kelvor_call_set_focus, (uint64_t stack, uint64_t call, uint32_t focus), num(stack), num(call), num(focus))
FAKE_KELVOR(kelvor_call_conference_uri,
            (uint64_t stack, uint64_t call, char* buffer, size_t capacity, size_t* out_len), num(stack), num(call),
            ptr(buffer), num(capacity), ptr(out_len))
FAKE_KELVOR(kelvor_call_subscribe_conference,
            (uint64_t stack, uint64_t call, uint64_t* out_subscription, uint64_t now_ms), num(stack), num(call),
            ptr(out_subscription), num(now_ms))
FAKE_KELVOR(kelvor_call_stir_certificate,
            (uint64_t stack, uint64_t call, const uint8_t* chain, size_t chain_len, uint64_t now_ms), num(stack),
            num(call), text(chain, chain_len), num(now_ms))

// ---- TLS, name look-ups, network changes and logs of the host
FAKE_KELVOR(kelvor_certificate_check_domain_in_chain,
            (const uint8_t* certificate, size_t certificate_len, const uint8_t* issuers, size_t issuers_len,
             const char* domain, size_t domain_len, uint32_t rules, uint32_t platform_matched,
             uint32_t* out_identity),
            text(certificate, certificate_len), text(issuers, issuers_len), text(domain, domain_len), num(rules),
            num(platform_matched), ptr(out_identity))
FAKE_KELVOR(kelvor_account_looked_up,
            (uint64_t stack, uint64_t account, const char* name, size_t name_len, uint32_t record, uint32_t answer,
             const char* records, size_t records_len, uint64_t now_ms),
            num(stack), num(account), text(name, name_len), num(record), num(answer), text(records, records_len),
            num(now_ms))
FAKE_KELVOR(kelvor_stack_log, (uint64_t stack, uint32_t level, KelvorLogCallback callback, void* user_data),
            num(stack), num(level), ptr(reinterpret_cast<const void*>(callback)), ptr(user_data))
FAKE_KELVOR(kelvor_stack_message_hook, (uint64_t stack, KelvorMessageHookCallback callback, void* user_data),
            num(stack), ptr(reinterpret_cast<const void*>(callback)), ptr(user_data))
FAKE_KELVOR(kelvor_hooked_message_replace, (const uint8_t* bytes, size_t len), text(bytes, len))
FAKE_KELVOR(kelvor_stack_state_text, (uint64_t stack, char* buffer, size_t capacity, size_t* needed), num(stack),
            ptr(buffer), num(capacity), ptr(needed))
FAKE_KELVOR(kelvor_stack_counters, (uint64_t stack, kelvor_counters_t* out), num(stack), ptr(out))
FAKE_KELVOR(kelvor_stack_diagnostic_trace, (uint64_t stack, uint32_t on), num(stack), num(on))
FAKE_KELVOR(kelvor_stack_diagnostics_json, (uint64_t stack, char* buffer, size_t capacity, size_t* needed),
            num(stack), ptr(buffer), num(capacity), ptr(needed))
FAKE_KELVOR(kelvor_stack_network_changed,
            (uint64_t stack, uint32_t from_link, const char* from_address, size_t from_address_len,
             const char* from_interface, size_t from_interface_len, uint32_t from_resolves, uint32_t to_link,
             const char* to_address, size_t to_address_len, const char* to_interface, size_t to_interface_len,
             uint32_t to_resolves, uint64_t now_ms, uint32_t* recovery),
            num(stack), num(from_link), text(from_address, from_address_len),
            text(from_interface, from_interface_len), num(from_resolves), num(to_link),
            text(to_address, to_address_len), text(to_interface, to_interface_len), num(to_resolves), num(now_ms),
            ptr(recovery))
FAKE_KELVOR(kelvor_stack_interface_lost, (uint64_t stack, uint64_t now_ms), num(stack), num(now_ms))
FAKE_KELVOR(kelvor_stack_name_resolution_lost, (uint64_t stack, uint64_t now_ms), num(stack), num(now_ms))
FAKE_KELVOR(kelvor_stack_suspending, (uint64_t stack, uint64_t now_ms, kelvor_suspending_t* counts), num(stack),
            num(now_ms), ptr(counts))
FAKE_KELVOR(kelvor_stack_resumed, (uint64_t stack, uint64_t now_ms), num(stack), num(now_ms))

// ---- transfers
FAKE_KELVOR(kelvor_call_transfer, (uint64_t stack, uint64_t call, const char* target, size_t target_len,
                                   uint64_t now_ms),
            num(stack), num(call), text(target, target_len), num(now_ms))
FAKE_KELVOR(kelvor_call_transfer_to, (uint64_t stack, uint64_t call, uint64_t other, uint64_t now_ms), num(stack),
            num(call), num(other), num(now_ms))
FAKE_KELVOR(kelvor_call_consult,
            (uint64_t stack, uint64_t call, const kelvor_call_config_t* config, uint64_t* out_consultation,
             uint64_t now_ms),
            num(stack), num(call), ptr(config), ptr(out_consultation), num(now_ms))
FAKE_KELVOR(kelvor_call_accept_transfer,
            (uint64_t stack, uint64_t call, const kelvor_call_config_t* config, uint64_t* out_placed, uint64_t now_ms),
            num(stack), num(call), ptr(config), ptr(out_placed), num(now_ms))
FAKE_KELVOR(kelvor_call_accept_transfer_placed, (uint64_t stack, uint64_t call, uint64_t placed, uint64_t now_ms),
            num(stack), num(call), num(placed), num(now_ms))
FAKE_KELVOR(kelvor_call_reject_transfer, (uint64_t stack, uint64_t call, uint32_t status, uint64_t now_ms),
            num(stack), num(call), num(status), num(now_ms))

// ---- STUN servers, the network test and caller verification
FAKE_KELVOR(kelvor_stack_stun_servers, (uint64_t stack, const char* servers, size_t servers_len, uint64_t now_ms),
            num(stack), text(servers, servers_len), num(now_ms))
FAKE_KELVOR(kelvor_stack_network_test,
            (uint64_t stack, const kelvor_network_test_config_t* config, uint64_t now_ms, uint32_t* out_test),
            num(stack), ptr(config), num(now_ms), ptr(out_test))
FAKE_KELVOR(kelvor_stack_stir, (uint64_t stack, const kelvor_stir_config_t* config, uint64_t now_ms), num(stack),
            ptr(config), num(now_ms))

// ---- subscriptions, presence and push
FAKE_KELVOR(kelvor_account_subscribe,
            (uint64_t stack, uint64_t account, const kelvor_subscribe_config_t* config, uint64_t* out_subscription,
             uint64_t now_ms),
            num(stack), num(account), ptr(config), ptr(out_subscription), num(now_ms))
FAKE_KELVOR(kelvor_subscription_state, (uint64_t stack, uint64_t subscription, uint32_t* out_state), num(stack),
            num(subscription), ptr(out_state))
FAKE_KELVOR(kelvor_subscription_end, (uint64_t stack, uint64_t subscription, uint64_t now_ms), num(stack),
            num(subscription), num(now_ms))
FAKE_KELVOR(kelvor_subscription_lamp, (uint64_t stack, uint64_t subscription, uint32_t* out_phase), num(stack),
            num(subscription), ptr(out_phase))
FAKE_KELVOR(kelvor_subscription_dialog_count, (uint64_t stack, uint64_t subscription, size_t* out_count),
            num(stack), num(subscription), ptr(out_count))
FAKE_KELVOR(kelvor_subscription_dialog_at,
            (uint64_t stack, uint64_t subscription, size_t index, kelvor_watched_dialog_t* out), num(stack),
            num(subscription), num(index), ptr(out))
FAKE_KELVOR(kelvor_subscription_dialog_text,
            (uint64_t stack, uint64_t subscription, size_t index, uint32_t which, char* buffer, size_t buffer_len,
             size_t* out_len),
            num(stack), num(subscription), num(index), num(which), ptr(buffer), num(buffer_len), ptr(out_len))
FAKE_KELVOR(kelvor_subscription_conference, (uint64_t stack, uint64_t subscription, kelvor_conference_t* out),
            num(stack), num(subscription), ptr(out))
FAKE_KELVOR(kelvor_subscription_conference_user_at,
            (uint64_t stack, uint64_t subscription, size_t index, kelvor_conference_user_t* out), num(stack),
            num(subscription), num(index), ptr(out))
FAKE_KELVOR(kelvor_subscription_conference_text,
            (uint64_t stack, uint64_t subscription, size_t index, uint32_t which, char* buffer, size_t buffer_len,
             size_t* out_len),
            num(stack), num(subscription), num(index), num(which), ptr(buffer), num(buffer_len), ptr(out_len))
FAKE_KELVOR(kelvor_account_publish_presence,
            (uint64_t stack, uint64_t account, const kelvor_presence_t* presence, uint64_t now_ms), num(stack),
            num(account), ptr(presence), num(now_ms))
FAKE_KELVOR(kelvor_account_unpublish_presence, (uint64_t stack, uint64_t account, uint64_t now_ms), num(stack),
            num(account), num(now_ms))
FAKE_KELVOR(kelvor_account_push_echo, (uint64_t stack, uint64_t account, kelvor_push_echo_t* out), num(stack),
            num(account), ptr(out))

// ---- media sockets' NAT mappings and TURN links
FAKE_KELVOR(kelvor_stack_nat_map, (uint64_t stack, const char* local, size_t local_len, uint64_t now_ms), num(stack),
            text(local, local_len), num(now_ms))
FAKE_KELVOR(kelvor_stack_nat_unmap, (uint64_t stack, const char* local, size_t local_len, uint64_t now_ms),
            num(stack), text(local, local_len), num(now_ms))
FAKE_KELVOR(kelvor_stack_nat_releasing, (uint64_t stack, const char* local, size_t local_len, uint32_t* out_releasing),
            num(stack), text(local, local_len), ptr(out_releasing))
FAKE_KELVOR(kelvor_stack_poll_stun, (uint64_t stack, kelvor_transmit_t* transmit), num(stack), ptr(transmit))
FAKE_KELVOR(kelvor_stack_poll_farewell, (uint64_t stack, uint64_t* out_call, kelvor_media_packet_t* packet),
            num(stack), ptr(out_call), ptr(packet))
FAKE_KELVOR(kelvor_stack_receive_stun,
            (uint64_t stack, const uint8_t* data, size_t data_len, const char* from, size_t from_len, const char* to,
             size_t to_len, uint64_t now_ms),
            num(stack), text(data, data_len), text(from, from_len), text(to, to_len), num(now_ms))
FAKE_KELVOR(kelvor_stack_turn_connected, (uint64_t stack, const char* local, size_t local_len, uint64_t now_ms),
            num(stack), text(local, local_len), num(now_ms))
FAKE_KELVOR(kelvor_stack_turn_closed, (uint64_t stack, const char* local, size_t local_len, uint64_t now_ms),
            num(stack), text(local, local_len), num(now_ms))
FAKE_KELVOR(kelvor_stack_turn_receive,
            (uint64_t stack, const char* local, size_t local_len, const uint8_t* data, size_t data_len,
             uint64_t now_ms),
            num(stack), text(local, local_len), text(data, data_len), num(now_ms))

// ---- recording a call to a server
FAKE_KELVOR(kelvor_call_record_to,
            (uint64_t stack, uint64_t call, const kelvor_record_config_t* config, uint64_t* out_recording,
             uint64_t now_ms),
            num(stack), num(call), ptr(config), ptr(out_recording), num(now_ms))
FAKE_KELVOR(kelvor_call_stop_recording_to, (uint64_t stack, uint64_t call, uint64_t now_ms), num(stack), num(call),
            num(now_ms))
FAKE_KELVOR(kelvor_call_record_json, (uint64_t stack, uint64_t call, char* buffer, size_t capacity, size_t* out_len),
            num(stack), num(call), ptr(buffer), num(capacity), ptr(out_len))
// ---- the engine's own audio devices
FAKE_KELVOR(kelvor_audio_activate, (uint64_t stack), num(stack))
FAKE_KELVOR(kelvor_audio_deactivate, (uint64_t stack), num(stack))
FAKE_KELVOR(kelvor_audio_device_count, (uint64_t stack, size_t* out_count), num(stack), ptr(out_count))
FAKE_KELVOR(kelvor_audio_device_at,
            (uint64_t stack, size_t index, kelvor_audio_device_t* out, char* name, size_t name_capacity,
             size_t* out_name_len),
            num(stack), num(index), ptr(out), ptr(name), num(name_capacity), ptr(out_name_len))
FAKE_KELVOR(kelvor_audio_refresh, (uint64_t stack, size_t* out_count), num(stack), ptr(out_count))
FAKE_KELVOR(kelvor_audio_info, (uint64_t stack, kelvor_audio_info_t* out), num(stack), ptr(out))
FAKE_KELVOR(kelvor_audio_select, (uint64_t stack, uint32_t role, uint32_t device), num(stack), num(role), num(device))
FAKE_KELVOR(kelvor_audio_selection, (uint64_t stack, uint32_t role, uint32_t* out_selected, uint32_t* out_running),
            num(stack), num(role), ptr(out_selected), ptr(out_running))
FAKE_KELVOR(kelvor_audio_set_gain, (uint64_t stack, uint32_t direction, uint32_t gain), num(stack), num(direction),
            num(gain))
FAKE_KELVOR(kelvor_audio_gain, (uint64_t stack, uint32_t direction, uint32_t* out_gain), num(stack), num(direction),
            ptr(out_gain))
FAKE_KELVOR(kelvor_audio_set_muted, (uint64_t stack, uint32_t direction, uint32_t muted), num(stack), num(direction),
            num(muted))
FAKE_KELVOR(kelvor_audio_muted, (uint64_t stack, uint32_t direction, uint32_t* out_muted), num(stack),
            num(direction), ptr(out_muted))
FAKE_KELVOR(kelvor_audio_level, (uint64_t stack, uint32_t direction, uint32_t* out_peak), num(stack), num(direction),
            ptr(out_peak))
FAKE_KELVOR(kelvor_audio_ring, (uint64_t stack, const int16_t* samples, size_t sample_count, uint32_t sample_rate_hz,
                                uint32_t looped),
            num(stack), ptr(samples), num(sample_count), num(sample_rate_hz), num(looped))
FAKE_KELVOR(kelvor_audio_stop_ringing, (uint64_t stack), num(stack))
FAKE_KELVOR(kelvor_audio_set_system_echo_cancellation, (uint64_t stack, uint32_t on), num(stack), num(on))
FAKE_KELVOR(kelvor_audio_call_set_gain, (uint64_t stack, uint64_t call, uint32_t direction, uint32_t gain),
            num(stack), num(call), num(direction), num(gain))
FAKE_KELVOR(kelvor_audio_call_gain, (uint64_t stack, uint64_t call, uint32_t direction, uint32_t* out_gain),
            num(stack), num(call), num(direction), ptr(out_gain))
FAKE_KELVOR(kelvor_audio_call_set_muted, (uint64_t stack, uint64_t call, uint32_t direction, uint32_t muted),
            num(stack), num(call), num(direction), num(muted))
FAKE_KELVOR(kelvor_audio_call_muted, (uint64_t stack, uint64_t call, uint32_t direction, uint32_t* out_muted),
            num(stack), num(call), num(direction), ptr(out_muted))
FAKE_KELVOR(kelvor_audio_call_level, (uint64_t stack, uint64_t call, uint32_t direction, uint32_t* out_peak),
            num(stack), num(call), num(direction), ptr(out_peak))

// ---- local conferences
FAKE_KELVOR(kelvor_local_conference_create,
            (uint64_t stack, const kelvor_local_conference_config_t* config, uint64_t* out_conference), num(stack),
            ptr(config), ptr(out_conference))
FAKE_KELVOR(kelvor_local_conference_add, (uint64_t conference, uint64_t call), num(conference), num(call))
FAKE_KELVOR(kelvor_local_conference_remove, (uint64_t conference, uint64_t call), num(conference), num(call))
FAKE_KELVOR(kelvor_local_conference_destroy, (uint64_t conference), num(conference))
FAKE_KELVOR(kelvor_local_conference_info, (uint64_t conference, kelvor_local_conference_info_t* out), num(conference),
            ptr(out))
FAKE_KELVOR(kelvor_local_conference_member_at,
            (uint64_t conference, size_t index, kelvor_local_conference_member_t* out), num(conference), num(index),
            ptr(out))
FAKE_KELVOR(kelvor_local_conference_talker_at, (uint64_t conference, size_t index, uint64_t* out_member),
            num(conference), num(index), ptr(out_member))
FAKE_KELVOR(kelvor_local_conference_set_gain, (uint64_t conference, uint64_t member, uint32_t direction, uint32_t gain),
            num(conference), num(member), num(direction), num(gain))
FAKE_KELVOR(kelvor_local_conference_set_muted,
            (uint64_t conference, uint64_t member, uint32_t direction, uint32_t muted), num(conference), num(member),
            num(direction), num(muted))
FAKE_KELVOR(kelvor_local_conference_tick,
            (uint64_t conference, uint64_t now_ms, const int16_t* mic, size_t mic_len, int16_t* speaker,
             size_t speaker_len, size_t* out_frame_samples),
            num(conference), num(now_ms), ptr(mic), num(mic_len), ptr(speaker), num(speaker_len),
            ptr(out_frame_samples))
FAKE_KELVOR(kelvor_local_conference_poll_transmit,
            (uint64_t conference, uint64_t* out_call, kelvor_media_packet_t* packet), num(conference), ptr(out_call),
            ptr(packet))
FAKE_KELVOR(kelvor_local_conference_record_start,
            (uint64_t conference, const char* path, size_t path_len, const struct kelvor_recording_options_t* options),
            num(conference), text(path, path_len), ptr(options))
FAKE_KELVOR(kelvor_local_conference_record_stop, (uint64_t conference), num(conference))

// ---- registrations across a suspension
FAKE_KELVOR(kelvor_account_freeze,
            (uint64_t stack, uint64_t account, uint8_t* buffer, size_t buffer_len, size_t* out_len, uint64_t now_ms),
            num(stack), num(account), ptr(buffer), num(buffer_len), ptr(out_len), num(now_ms))
FAKE_KELVOR(kelvor_account_thaw,
            (uint64_t stack, uint64_t account, const uint8_t* snapshot, size_t snapshot_len, uint64_t asleep_ms,
             uint64_t now_ms),
            num(stack), num(account), text(snapshot, snapshot_len), num(asleep_ms), num(now_ms))

// ---- push announcements
FAKE_KELVOR(kelvor_account_announce,
            (uint64_t stack, uint64_t account, const char* caller, size_t caller_len, uint64_t* out_announcement,
             uint64_t* out_call, uint64_t now_ms),
            num(stack), num(account), text(caller, caller_len), ptr(out_announcement), ptr(out_call), num(now_ms))
FAKE_KELVOR(kelvor_account_announce_call,
            (uint64_t stack, uint64_t account, const char* caller, size_t caller_len, const char* call_id,
             size_t call_id_len, uint64_t* out_announcement, uint64_t* out_call, uint64_t now_ms),
            num(stack), num(account), text(caller, caller_len), text(call_id, call_id_len), ptr(out_announcement),
            ptr(out_call), num(now_ms))
FAKE_KELVOR(kelvor_account_announce_any,
            (uint64_t stack, uint64_t account, const char* call_id, size_t call_id_len, uint64_t* out_announcement,
             uint64_t* out_call, uint64_t now_ms),
            num(stack), num(account), text(call_id, call_id_len), ptr(out_announcement), ptr(out_call), num(now_ms))

// ---- the rest of the stack and account statics
FAKE_KELVOR(kelvor_stack_recording_start, (uint64_t stack, const char* note, size_t note_len), num(stack),
            text(note, note_len))
FAKE_KELVOR(kelvor_stack_recording_stop, (uint64_t stack, char* buffer, size_t capacity, size_t* out_len), num(stack),
            ptr(buffer), num(capacity), ptr(out_len))
FAKE_KELVOR(kelvor_stack_rtp_port_reserve, (uint64_t stack, uint32_t* out_port), num(stack), ptr(out_port))
FAKE_KELVOR(kelvor_stack_rtp_port_release, (uint64_t stack, uint32_t port), num(stack), num(port))
FAKE_KELVOR(kelvor_announcement_forget, (uint64_t stack, uint64_t announcement), num(stack), num(announcement))
FAKE_KELVOR(kelvor_stack_resolved,
            (uint64_t stack, uint64_t dialog, const char* addresses, size_t addresses_len, uint32_t protocol),
            num(stack), num(dialog), text(addresses, addresses_len), num(protocol))
FAKE_KELVOR(kelvor_stack_unresolved, (uint64_t stack, uint64_t dialog), num(stack), num(dialog))
FAKE_KELVOR(kelvor_account_withdraw, (uint64_t stack, uint64_t account, const char* contact, size_t contact_len),
            num(stack), num(account), text(contact, contact_len))
FAKE_KELVOR(kelvor_message_header_count,
            (const uint8_t* message, size_t message_len, const char* name, size_t name_len, size_t* out_count),
            text(message, message_len), text(name, name_len), ptr(out_count))
FAKE_KELVOR(kelvor_message_header,
            (const uint8_t* message, size_t message_len, const char* name, size_t name_len, size_t index,
             size_t* out_offset, size_t* out_len),
            text(message, message_len), text(name, name_len), num(index), ptr(out_offset), ptr(out_len))
FAKE_KELVOR(kelvor_message_header_element_count,
            (const uint8_t* message, size_t message_len, const char* name, size_t name_len, size_t* out_count),
            text(message, message_len), text(name, name_len), ptr(out_count))
FAKE_KELVOR(kelvor_message_header_element,
            (const uint8_t* message, size_t message_len, const char* name, size_t name_len, size_t index,
             size_t* out_offset, size_t* out_len),
            text(message, message_len), text(name, name_len), num(index), ptr(out_offset), ptr(out_len))
FAKE_KELVOR(kelvor_certificate_check_domain,
            (const uint8_t* certificate, size_t certificate_len, const char* domain, size_t domain_len, uint32_t rules,
             uint32_t platform_matched, uint32_t* out_identity),
            text(certificate, certificate_len), text(domain, domain_len), num(rules), num(platform_matched),
            ptr(out_identity))
FAKE_KELVOR(kelvor_account_refresh_binding, (uint64_t stack, uint64_t account, uint64_t now_ms), num(stack),
            num(account), num(now_ms))
FAKE_KELVOR(kelvor_account_set_access_token, (uint64_t stack, uint64_t account, const char* token, size_t token_len),
            num(stack), num(account), text(token, token_len))
FAKE_KELVOR(kelvor_account_check_certificate,
            (uint64_t stack, uint64_t account, const uint8_t* certificate, size_t certificate_len,
             uint64_t unix_seconds, kelvor_pinned_certificate_t* out),
            num(stack), num(account), text(certificate, certificate_len), num(unix_seconds), ptr(out))
FAKE_KELVOR(kelvor_account_retarget,
            (uint64_t stack, uint64_t account, const char* registrar_address, size_t registrar_address_len,
             uint64_t now_ms),
            num(stack), num(account), text(registrar_address, registrar_address_len), num(now_ms))
FAKE_KELVOR(kelvor_account_message,
            (uint64_t stack, uint64_t account, const char* target, size_t target_len, const char* content_type,
             size_t content_type_len, const uint8_t* body, size_t body_len, uint64_t* out_message, uint64_t now_ms),
            num(stack), num(account), text(target, target_len), text(content_type, content_type_len),
            text(body, body_len), ptr(out_message), num(now_ms))
FAKE_KELVOR(kelvor_account_time_to_ready,
            (uint64_t stack, uint64_t account, uint32_t* out_has_value, uint64_t* out_ms), num(stack), num(account),
            ptr(out_has_value), ptr(out_ms))
