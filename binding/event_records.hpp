/*
 * Gives names to the raw bytes of an event's payload, one plain struct for each payload shape.
 * Member order and width are the contract: an inserted, reordered or resized member shifts the
 * ones after it and turns their values into nonsense without a compile error. Text is a pointer
 * with a length beside it, so a reader takes exactly that many bytes and looks for no terminator.
 * The structs own none of that text, so it has to be copied into the owning payloads of event.hpp
 * to be kept.
 */
#pragma once
// The payload arms of `kelvor_event_t` whose records kelvor.h does not declare yet, laid out
// as the engine lays them out on a 64-bit platform. The decoder reads them out of the
// union's `bytes`. Once kelvor.h declares a record, its declaration there replaces the one
// here. The names live in their own namespace so that they never meet kelvor.h's.
#include <cstddef>
#include <cstdint>

namespace KelvorRecords {

// The four 32-bit members fill 16 bytes, so `local` lands at offset 16 with no padding before it.
struct nat_event {
    std::uint32_t mapping;
    std::uint32_t signalling;
    std::uint32_t transport;
    std::uint32_t accounts;
    const char* local;
    std::size_t local_len;
    const char* mapped;
    std::size_t mapped_len;
    const char* previous;
    std::size_t previous_len;
};

struct nat_relay_event {
    std::uint32_t outcome;
    std::uint32_t code;
    const char* local;
    std::size_t local_len;
    const char* relayed;
    std::size_t relayed_len;
    const char* mapped;
    std::size_t mapped_len;
    const char* reason;
    std::size_t reason_len;
};

struct referral_event {
    std::uint32_t status_code;
    std::uint32_t attended;
    const char* target;
    std::size_t target_len;
    const char* referred_by;
    std::size_t referred_by_len;
};

struct turn_stream_event {
    std::uint32_t state;
    std::uint32_t protocol;
    const char* local;
    std::size_t local_len;
    const char* server;
    std::size_t server_len;
};

struct audio_event {
    std::uint32_t change;
    std::uint32_t origin;
    std::uint32_t role;
    std::uint32_t direction;
    std::uint32_t device;
};

// The compiler leaves four bytes of padding after `state`, because `server` needs 8-byte
// alignment: it sits at offset 8, not 4.
struct stun_server_event {
    std::uint32_t state;
    const char* server;
    std::size_t server_len;
    const char* previous;
    std::size_t previous_len;
};

// Seven 32-bit members end at byte 28 and `certificate_url` starts at 32. An eighth one put after
// `refused` would fill that gap and move nothing.
struct verification_event {
    std::uint32_t stage;
    std::uint32_t outcome;
    std::uint32_t failure;
    std::uint32_t attestation;
    std::uint32_t verstat;
    std::uint32_t response_code;
    std::uint32_t refused;
    const char* certificate_url;
    std::size_t certificate_url_len;
    const char* orig;
    std::size_t orig_len;
    const char* origid;
    std::size_t origid_len;
    const char* detail;
    std::size_t detail_len;
};

// The 64-bit members start at offset 16; `words` and `frequency_hz` share the eight bytes at 40,
// which puts `length_ms` at 48.
struct progress_event {
    std::uint32_t what;
    std::uint32_t tone;
    std::uint32_t verdict;
    std::uint32_t reason;
    std::uint64_t at_ms;
    std::uint64_t initial_silence_ms;
    std::uint64_t greeting_ms;
    std::uint32_t words;
    std::uint32_t frequency_hz;
    std::uint64_t length_ms;
    std::uint32_t sit_hz_1;
    std::uint32_t sit_hz_2;
    std::uint32_t sit_hz_3;
    std::uint32_t sit_ms_1;
    std::uint32_t sit_ms_2;
    std::uint32_t sit_ms_3;
};

struct conference_event {
    std::uint64_t subscription;
    std::uint32_t update;
    std::uint32_t version;
    std::uint32_t users;
};

struct text_event {
    const char* text;
    std::size_t text_len;
    std::uint32_t missing;
};

// Padding falls in two places: after `kind`, so `subscription` is at 8, and after `status_code` at
// 64, so `expires_ms` is at 72.
struct presence_event {
    std::uint32_t kind;
    std::uint64_t subscription;
    std::uint32_t basic;
    std::uint32_t activity;
    const char* entity;
    std::size_t entity_len;
    const char* note;
    std::size_t note_len;
    std::uint32_t publication_state;
    std::uint32_t failure;
    std::uint32_t status_code;
    std::uint64_t expires_ms;
    std::uint64_t refresh_in_ms;
};

struct local_conference_event {
    std::uint64_t conference;
    std::uint32_t change;
    std::uint32_t departure;
    std::uint64_t member;
    std::uint32_t members;
    std::uint32_t talkers;
    std::uint64_t loudest;
};

struct locate_event {
    std::uint32_t record;
    std::uint32_t failure;
    const char* name;
    std::size_t name_len;
    const char* targets;
    std::size_t targets_len;
    std::uint64_t retry_in_ms;
};

struct challenge_event {
    std::uint32_t refusal;
    const char* server;
    std::size_t server_len;
    const char* realms;
    std::size_t realms_len;
};

struct token_event {
    std::uint32_t error;
    std::uint32_t proxy;
    const char* server;
    std::size_t server_len;
    const char* realm;
    std::size_t realm_len;
    const char* scope;
    std::size_t scope_len;
    const char* authz_server;
    std::size_t authz_server_len;
    const char* error_code;
    std::size_t error_code_len;
};

// The integers and the floats are four bytes each, eighteen in all, so `local` is at offset 72.
// `has_round_trip` is a separate member because a `round_trip_ms` of 0 cannot say whether a time
// was measured.
struct network_test_event {
    std::uint32_t test;
    std::uint32_t verdict;
    std::uint32_t stun;
    std::uint32_t nat;
    std::uint32_t turn;
    std::uint32_t turn_protocol;
    std::uint32_t server;
    std::uint32_t server_status;
    std::uint32_t server_round_trip_ms;
    std::uint32_t echo;
    std::uint32_t echo_verdict;
    float loss_percent;
    float jitter_ms;
    std::uint32_t has_round_trip;
    std::uint32_t round_trip_ms;
    std::uint32_t one_way_delay_ms;
    std::uint32_t r_factor;
    float mos;
    const char* local;
    std::size_t local_len;
    const char* mapped;
    std::size_t mapped_len;
};

}  // namespace KelvorRecords
