// The interface's version, the record sizes it answers by name, the status and event
// kind names, the build's capabilities and its codec list: everything that needs no stack.
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "kelvor.h"
#include "kelvor-ffi/audio.hpp"
#include "kelvor-ffi/status.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"

namespace kelvor::ffi {
namespace {

// One row of the size table: a record's C name, its size in bytes and whether it counts as
// versioned. The sizes are plain numbers and not sizeof expressions, so a changed declaration
// disagrees with its row, and a KELVOR_SAME_SIZE line for that record then stops the build.
struct RecordSize {
    std::string_view name;
    std::size_t size;
    // Feeds versioned_count alone; the size lookup ignores it. The event envelope kelvor_event_t
    // has it set, while the payload records carried inside it, such as kelvor_call_event_t, do
    // not.
    bool versioned;
};

// Every record of the interface, including those whose functions arrive later.
constexpr std::array<RecordSize, 74> records{{
    {"kelvor_abi_version_t", 24, true},
    {"kelvor_capabilities_t", 24, true},
    {"kelvor_counters_t", 232, true},
    {"kelvor_stack_config_t", 440, true},
    {"kelvor_poll_result_t", 48, true},
    {"kelvor_stack_settings_t", 136, true},
    {"kelvor_header_t", 32, false},
    {"kelvor_account_config_t", 528, true},
    {"kelvor_call_config_t", 168, true},
    {"kelvor_codec_info_t", 32, true},
    {"kelvor_codec_candidate_t", 24, true},
    {"kelvor_path_candidate_t", 88, true},
    {"kelvor_media_info_t", 104, true},
    {"kelvor_stream_stats_t", 328, true},
    {"kelvor_media_packet_t", 64, true},
    {"kelvor_processor_frame_t", 64, true},
    {"kelvor_transmit_t", 88, true},
    {"kelvor_transport_failure_t", 40, true},
    {"kelvor_stream_opening_t", 80, true},
    {"kelvor_registration_event_t", 40, false},
    {"kelvor_call_event_t", 328, false},
    {"kelvor_transfer_event_t", 24, false},
    {"kelvor_media_event_t", 96, false},
    {"kelvor_recovery_event_t", 16, false},
    {"kelvor_transport_wanted_event_t", 88, false},
    {"kelvor_subscription_event_t", 56, false},
    {"kelvor_announce_event_t", 16, false},
    {"kelvor_resolve_event_t", 32, false},
    {"kelvor_message_event_t", 96, false},
    {"kelvor_nat_event_t", 64, false},
    {"kelvor_nat_relay_event_t", 72, false},
    {"kelvor_referral_event_t", 40, false},
    {"kelvor_turn_stream_event_t", 40, false},
    {"kelvor_audio_event_t", 20, false},
    {"kelvor_stun_server_event_t", 40, false},
    {"kelvor_verification_event_t", 96, false},
    {"kelvor_progress_event_t", 80, false},
    {"kelvor_conference_event_t", 24, false},
    {"kelvor_text_event_t", 24, false},
    {"kelvor_presence_event_t", 88, false},
    {"kelvor_transport_failed_event_t", 32, false},
    {"kelvor_local_conference_event_t", 40, false},
    {"kelvor_locate_event_t", 48, false},
    {"kelvor_challenge_event_t", 40, false},
    {"kelvor_token_event_t", 88, false},
    {"kelvor_network_test_event_t", 104, false},
    {"kelvor_event_payload_t", 328, false},
    {"kelvor_event_t", 384, true},
    {"kelvor_suspending_t", 32, true},
    {"kelvor_screen_request_t", 48, true},
    {"kelvor_hooked_message_t", 56, true},
    {"kelvor_subscribe_config_t", 88, true},
    {"kelvor_watched_dialog_t", 32, true},
    {"kelvor_push_echo_t", 24, true},
    {"kelvor_audio_device_t", 32, true},
    {"kelvor_audio_info_t", 48, true},
    {"kelvor_audio_transmit_t", 56, true},
    {"kelvor_log_record_t", 64, true},
    {"kelvor_stir_config_t", 56, true},
    {"kelvor_stream_encryption_t", 32, true},
    {"kelvor_progress_config_t", 72, true},
    {"kelvor_consent_tone_t", 32, true},
    {"kelvor_recording_options_t", 32, true},
    {"kelvor_conference_t", 32, true},
    {"kelvor_conference_user_t", 24, true},
    {"kelvor_presence_t", 32, true},
    {"kelvor_record_config_t", 80, true},
    {"kelvor_local_conference_config_t", 24, true},
    {"kelvor_local_conference_info_t", 56, true},
    {"kelvor_local_conference_member_t", 40, true},
    {"kelvor_pinned_certificate_t", 40, true},
    {"kelvor_network_test_config_t", 48, true},
    {"kelvor_isup_t", 80, true},
    {"kelvor_network_config_t", 216, true},
}};

// Runs at compile time for the assertion below and again behind kelvor_abi_versioned_count, so the
// number a host reads and the asserted one come from the same rows.
constexpr std::size_t versioned_count() {
    std::size_t n = 0;
    for (const auto& r : records) n += r.versioned ? 1 : 0;
    return n;
}
// Adding a versioned record, or flipping a row's flag, fails here until the number is changed too,
// which makes such a change to the interface a deliberate one.
static_assert(versioned_count() == 45);

// Looks a name up by exact match and answers 0 when no row has it. No C++ type has size 0, so a
// KELVOR_SAME_SIZE line for a record missing from the table fails to compile just as one with a
// wrong size does.
constexpr std::size_t table_size(std::string_view name) {
    for (const auto& r : records) {
        if (r.name == name) return r.size;
    }
    return 0;
}
// The table and the declarations in the header are one interface.
#define KELVOR_SAME_SIZE(T) static_assert(table_size(#T) == sizeof(T), #T)
// The macro turns the type's own name into the lookup string, so the type and its row must be
// spelled alike. For this line the row says 24, and sizeof(kelvor_abi_version_t) has to be 24 as
// well.
KELVOR_SAME_SIZE(kelvor_abi_version_t);
KELVOR_SAME_SIZE(kelvor_capabilities_t);
KELVOR_SAME_SIZE(kelvor_codec_info_t);
KELVOR_SAME_SIZE(kelvor_stack_config_t);
KELVOR_SAME_SIZE(kelvor_stack_settings_t);
KELVOR_SAME_SIZE(kelvor_poll_result_t);
KELVOR_SAME_SIZE(kelvor_event_t);
// The payload's row has the same 328 bytes as kelvor_call_event_t, the largest of the event
// records listed in the table; a call event that grows needs both rows and both declarations
// changed together.
KELVOR_SAME_SIZE(kelvor_event_payload_t);
KELVOR_SAME_SIZE(kelvor_registration_event_t);
KELVOR_SAME_SIZE(kelvor_call_event_t);
KELVOR_SAME_SIZE(kelvor_transfer_event_t);
KELVOR_SAME_SIZE(kelvor_media_event_t);
KELVOR_SAME_SIZE(kelvor_recovery_event_t);
KELVOR_SAME_SIZE(kelvor_transport_wanted_event_t);
KELVOR_SAME_SIZE(kelvor_subscription_event_t);
KELVOR_SAME_SIZE(kelvor_announce_event_t);
KELVOR_SAME_SIZE(kelvor_resolve_event_t);
KELVOR_SAME_SIZE(kelvor_message_event_t);
KELVOR_SAME_SIZE(kelvor_transport_failed_event_t);
KELVOR_SAME_SIZE(kelvor_transmit_t);
KELVOR_SAME_SIZE(kelvor_transport_failure_t);
KELVOR_SAME_SIZE(kelvor_stream_opening_t);
#undef KELVOR_SAME_SIZE

// Indexed by the status code itself, so the position of a name is its meaning: "ok" is 0, "buffer
// too small" is 5 and "unreachable address" is 26. The null entry at 17 holds the place of a code
// without a name. Dropping an entry from the middle would shift each later name by one and still
// compile, with a null left at the end.
constexpr std::array<const char*, 27> status_names{
    "ok", "invalid argument", "invalid handle", "stale handle", "unsupported version", "buffer too small", "busy",
    "exhausted", "panic", "wrong state", "not sent", "not supported in this build", "stream broken",
    "no such device", "device unusable", "device timed out", "limit reached", nullptr,
    "refused by security policy", "recording failed", "not negotiated", "not a focus", "transport down",
    "conference refused", "clock behind", "certificate refused", "unreachable address"};

// Indexed by event kind in the same way as status_names: "started" is 1, "nat mapping" is 39 and
// "network test" is 60. The null entries at 0, 16 and 44 must stay, since they keep the names
// after them at their own numbers.
constexpr std::array<const char*, 61> kind_names{
    nullptr,
    "started",
    "registration changed",
    "incoming call",
    "call progress",
    "call forked",
    "call confirmed",
    "session changed",
    "session offered",
    "session change failed",
    "transfer requested",
    "transfer progress",
    "transfer done",
    "call replaced",
    "call ended",
    "subscription changed",
    nullptr,
    "media statistics",
    "transport wanted",
    "media stalled",
    "announced call missing",
    "media started",
    "media changed",
    "media resumed",
    "media failed",
    "recording stopped",
    "digit received",
    "dtmf sent",
    "recovery",
    "resolve needed",
    "notified",
    "call announced",
    "media secured",
    "media path chosen",
    "message received",
    "message sent",
    "messages waiting",
    "quality report sent",
    "media unjoined",
    "nat mapping",
    "nat relay",
    "referral",
    "turn stream",
    "audio devices changed",
    nullptr,
    "call address wanted",
    "stun server",
    "caller verification",
    "in-band digit",
    "progress detected",
    "conference changed",
    "text received",
    "presence changed",
    "transport failed",
    "local conference changed",
    "lookup wanted",
    "located",
    "locate failed",
    "challenge declined",
    "token required",
    "network test",
};

// One codec as kelvor_codec_at reports it. The two rates differ where the RTP clock does not
// follow the audio: G722 samples at 16000 Hz and keeps an RTP clock of 8000.
struct CodecRow {
    std::uint32_t codec;
    const char* name;
    std::uint32_t clock_rate;
    std::uint32_t sample_rate;
    // Meaningful only together with has_static. PCMU really has payload type 0, while opus has 0
    // here merely because it has no static number.
    std::uint32_t static_payload_type;
    bool has_static;
};
// In the order a host lists them.
constexpr std::array<CodecRow, 7> codecs{{
    {KELVOR_CODEC_OPUS, "opus", 48000, 48000, 0, false},
    {KELVOR_CODEC_G722, "G722", 8000, 16000, 9, true},
    {KELVOR_CODEC_PCMU, "PCMU", 8000, 8000, 0, true},
    {KELVOR_CODEC_PCMA, "PCMA", 8000, 8000, 8, true},
    {KELVOR_CODEC_G729, "G729", 8000, 8000, 18, true},
    {KELVOR_CODEC_L16_WIDEBAND, "L16/16000", 16000, 16000, 0, false},
    {KELVOR_CODEC_L16_NARROWBAND, "L16/8000", 8000, 8000, 0, false},
}};

}  // namespace
}  // namespace kelvor::ffi

using namespace kelvor::ffi;

extern "C" {

// The bounds check lets a host pass a code newer than this library: it gets null, as it does for
// the unnamed 17, and must be ready for that before printing. The strings are literals, so the
// pointer stays good and is not freed.
const char* kelvor_status_name(uint32_t status) { return status < status_names.size() ? status_names[status] : nullptr; }

// Null stands both for a kind past the end of the table and for one of its unnamed numbers, so the
// result cannot tell the two apart.
const char* kelvor_event_kind_name(uint32_t kind) { return kind < kind_names.size() ? kind_names[kind] : nullptr; }

// Searches by the codec's number and not by its position in the list, which is what
// kelvor_codec_at takes. An unknown number gives null.
const char* kelvor_codec_name(uint32_t codec) {
    for (const auto& row : codecs) {
        if (row.codec == codec) return row.name;
    }
    return nullptr;
}

// Works in two calls: with a null buffer and capacity 0 it writes the size to needed and returns
// buffer_too_small, and a second call with that much room gets the text. It keeps its own try
// block in place of boundary, which the other fallible functions here go through.
uint32_t kelvor_last_error_message(char* buffer, size_t capacity, size_t* needed) {
    // Reading the sentence never replaces it: a refusal here is reported but not stored.
    try {
        if (buffer == nullptr && capacity != 0) return status::invalid_argument;
        const std::string_view text = last_error();
        // The terminating zero is counted, so a sentence of 20 characters needs 21 bytes and an
        // empty one still needs 1. That is also why a null buffer with capacity 0 always stops at
        // the capacity check and never reaches memcpy.
        const std::size_t need = text.size() + 1;
        // Written before the capacity check, so that a refused caller learns how much room to
        // bring. A null needed is allowed.
        if (needed) *needed = need;
        if (capacity < need) return status::buffer_too_small;
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        return status::ok;
    } catch (...) {
        // An exception must not travel into a C caller, so whatever is thrown becomes a status
        // code here.
        return status::panic;
    }
}

uint32_t kelvor_abi_check(uint32_t major, uint32_t minor) {
    return boundary([&]() -> Checked<> {
        // The major version must match exactly, while the caller's minor may be older than the
        // library's but not newer: a caller built against minor n + 1 could expect things that a
        // library at minor n does not have.
        if (major == KELVOR_ABI_MAJOR && minor <= KELVOR_ABI_MINOR) return {};
        return refuse(status::unsupported_version, "this library provides ABI 1.12 and the caller was built against " +
                                                       std::to_string(major) + "." + std::to_string(minor));
    });
}

uint32_t kelvor_abi_version(kelvor_abi_version_t* out) {
    return boundary([&]() -> Checked<> {
        kelvor_abi_version_t v{};
        v.major = KELVOR_ABI_MAJOR;
        v.minor = KELVOR_ABI_MINOR;
        // The 24 passed here is the record's size in the table above; the two change together.
        return put_record("kelvor_abi_version", out, 24, v);
    });
}

uint32_t kelvor_abi_struct_size(const char* name, size_t name_len, size_t* out_size) {
    return boundary([&]() -> Checked<> {
        if (out_size == nullptr) return invalid("out_size is null");
        // The result has two layers: the outer one fails when the text cannot be read, and the
        // inner one is empty when no name was given. Both are ruled out before the name is used as
        // **text.
        auto text = read_text("name", name, name_len);
        if (!text) return std::unexpected(std::move(text.error()));
        if (!*text) return invalid("name is empty");
        for (const auto& r : records) {
            if (r.name == **text) {
                *out_size = r.size;
                return {};
            }
        }
        // Reached when no row matched. out_size has not been written then, so the caller's
        // variable keeps what it held.
        return invalid("this ABI has no struct called " + std::string(**text));
    });
}

uint32_t kelvor_abi_versioned_count(size_t* out_count) {
    return boundary([&]() -> Checked<> {
        if (out_count == nullptr) return invalid("out_count is null");
        *out_count = versioned_count();
        return {};
    });
}

uint32_t kelvor_capabilities(kelvor_capabilities_t* out) {
    return boundary([&]() -> Checked<> {
        kelvor_capabilities_t c{};
        // Taken from the codec table itself, so this count, kelvor_codec_count and the range
        // kelvor_codec_at accepts stay in step.
        c.codec_count = codecs.size();
        c.transports = 0x1F;
        c.features = 0x1FFFFFF;
        // Device audio only where a device-mode stack can really be made.
        if (!kelvor::ffi::audio::backend_available()) c.features &= ~std::uint32_t{KELVOR_FEATURE_AUDIO_DEVICE};
        return put_record("kelvor_capabilities", out, 24, c);
    });
}

uint32_t kelvor_codec_count(size_t* out_count) {
    return boundary([&]() -> Checked<> {
        if (out_count == nullptr) return invalid("out_count is null");
        *out_count = codecs.size();
        return {};
    });
}

uint32_t kelvor_codec_at(size_t index, kelvor_codec_info_t* out) {
    return boundary([&]() -> Checked<> {
        // Valid indexes run from 0 to one less than kelvor_codec_count reports. The check has to
        // come before the row is taken, because operator[] on an array does not check its index.
        if (index >= codecs.size()) {
            return invalid("there is no codec " + std::to_string(index) + "; this build has " +
                           std::to_string(codecs.size()));
        }
        const CodecRow& row = codecs[index];
        // Zeroed first, so that a field not set below reaches the host as zero. The name is not
        // among those set; kelvor_codec_name gives it from the codec number.
        kelvor_codec_info_t info{};
        info.codec = row.codec;
        info.clock_rate = row.clock_rate;
        info.sample_rate = row.sample_rate;
        info.static_payload_type = row.static_payload_type;
        info.has_static_payload_type = row.has_static ? 1 : 0;
        return put_record("kelvor_codec_info", out, 32, info);
    });
}

}  // extern "C"
