/* A host written in C11 against kelvor.h alone: every stack-less query, every record's
 * size as the library knows it, and the road to a bound UDP transport. */
#include <stdio.h>
#include <string.h>

#include "kelvor.h"

static int failures = 0;

/* Evaluates its condition once and carries on after a failure, so later checks still run and main
   reports the total. The wrapper lets it stand as one statement. */
#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

static unsigned events_seen = 0;
/* Means something only once events_seen is above zero, which is why main tests the two together. */
static unsigned first_kind = 0;

/* Keeps its results in file-level counters, so main leaves event_user_data null in the
   configuration. */
static void on_event(const kelvor_event_t* event, void* user_data) {
    (void)user_data;
    /* The test must come before the increment, or the first event would never be recorded. */
    if (events_seen == 0) first_kind = event->kind;
    ++events_seen;
}

/* The name and the size arrive as separate arguments, so each call below has to spell the same
   type twice. A pair that does not match would compare two different records. */
static void check_size(const char* name, size_t size) {
    size_t got = 0;
    CHECK(kelvor_abi_struct_size(name, strlen(name), &got) == KELVOR_STATUS_OK);
    if (got != size) {
        fprintf(stderr, "%s: the library says %zu bytes, this header %zu\n", name, got, size);
        ++failures;
    }
}

int main(void) {
    size_t count = 0;
    size_t i;
    kelvor_abi_version_t version;
    kelvor_capabilities_t caps;
    kelvor_stack_config_t config;
    kelvor_poll_result_t result;
    kelvor_transmit_t transmit;
    uint8_t entropy[32];
    uint8_t media_seed[32];
    uint8_t data[2048];
    char destination[KELVOR_ADDRESS_BYTES];
    uint64_t stack = KELVOR_HANDLE_NONE;
    uint32_t bound = 0;
    size_t needed = 0;
    const char* bind = "127.0.0.1:5090";
    const char* second = "127.0.0.1:5092";

    CHECK(kelvor_abi_check(KELVOR_ABI_MAJOR, KELVOR_ABI_MINOR) == KELVOR_STATUS_OK);
    memset(&version, 0, sizeof version);
    /* Set before the call, as with the other records here that carry a size member: the caller
       states how large its copy is. */
    version.size = sizeof version;
    /* The version is pinned to literal numbers, not to the header's macros, so a change of version
       has to be made here as well. The && keeps major and minor from being read when the call
       fails. */
    CHECK(kelvor_abi_version(&version) == KELVOR_STATUS_OK && version.major == 1 && version.minor == 12);
    memset(&caps, 0, sizeof caps);
    caps.size = sizeof caps;
    /* An exact comparison: 0x1F is the five lowest bits, so a missing transport bit fails the
       check and so does an extra one. */
    CHECK(kelvor_capabilities(&caps) == KELVOR_STATUS_OK && caps.transports == 0x1F);
    CHECK((caps.features & KELVOR_FEATURE_NETWORK) == 0);
    /* Recording, real-time text, SIPREC and local conferences all have their functions. */
    CHECK((caps.features & (KELVOR_FEATURE_RECORDING | KELVOR_FEATURE_RECORDING_FORMATS | KELVOR_FEATURE_REALTIME_TEXT |
                            KELVOR_FEATURE_SIPREC | KELVOR_FEATURE_LOCAL_CONFERENCE)) ==
          (KELVOR_FEATURE_RECORDING | KELVOR_FEATURE_RECORDING_FORMATS | KELVOR_FEATURE_REALTIME_TEXT |
           KELVOR_FEATURE_SIPREC | KELVOR_FEATURE_LOCAL_CONFERENCE));
    /* The count is both an expected value and the bound of the loop below. The variable is used
       again for the versioned records, so the loop has to finish before that call. */
    CHECK(kelvor_codec_count(&count) == KELVOR_STATUS_OK && count == 7);
    for (i = 0; i < count; ++i) {
        kelvor_codec_info_t info;
        memset(&info, 0, sizeof info);
        info.size = sizeof info;
        CHECK(kelvor_codec_at(i, &info) == KELVOR_STATUS_OK);
        CHECK(kelvor_codec_name(info.codec) != NULL);
    }
    CHECK(kelvor_abi_versioned_count(&count) == KELVOR_STATUS_OK && count == 45);
    CHECK(strcmp(kelvor_status_name(KELVOR_STATUS_OK), "ok") == 0);
    CHECK(strcmp(kelvor_event_kind_name(KELVOR_EVENT_KIND_STARTED), "started") == 0);
    /* With a null buffer of no capacity the call can only report the size it needs. The 1 it gives
       back is room for the terminator of an empty message. */
    CHECK(kelvor_last_error_message(NULL, 0, &needed) == KELVOR_STATUS_BUFFER_TOO_SMALL && needed == 1);
    {
        char advertised[KELVOR_ADDRESS_BYTES];
        size_t advertised_len = 0;
        /* The lengths 14 and 17 are those of the two literals without their terminators, and must
           be changed along with the text. */
        CHECK(kelvor_advertised_address("192.0.2.7:5060", 14, "198.51.100.1:5060", 17, advertised,
                                        sizeof advertised, &advertised_len) == KELVOR_STATUS_OK);
        /* The returned length counts the terminator: the address has 14 characters and the
           expected value is 15. */
        CHECK(advertised_len == 15 && strcmp(advertised, "192.0.2.7:5060") == 0);
    }

    check_size("kelvor_abi_version_t", sizeof(kelvor_abi_version_t));
    check_size("kelvor_capabilities_t", sizeof(kelvor_capabilities_t));
    check_size("kelvor_codec_info_t", sizeof(kelvor_codec_info_t));
    check_size("kelvor_stack_config_t", sizeof(kelvor_stack_config_t));
    check_size("kelvor_stack_settings_t", sizeof(kelvor_stack_settings_t));
    check_size("kelvor_poll_result_t", sizeof(kelvor_poll_result_t));
    check_size("kelvor_event_t", sizeof(kelvor_event_t));
    check_size("kelvor_event_payload_t", sizeof(kelvor_event_payload_t));
    check_size("kelvor_registration_event_t", sizeof(kelvor_registration_event_t));
    check_size("kelvor_call_event_t", sizeof(kelvor_call_event_t));
    check_size("kelvor_transfer_event_t", sizeof(kelvor_transfer_event_t));
    check_size("kelvor_media_event_t", sizeof(kelvor_media_event_t));
    check_size("kelvor_recovery_event_t", sizeof(kelvor_recovery_event_t));
    check_size("kelvor_transport_wanted_event_t", sizeof(kelvor_transport_wanted_event_t));
    check_size("kelvor_subscription_event_t", sizeof(kelvor_subscription_event_t));
    check_size("kelvor_announce_event_t", sizeof(kelvor_announce_event_t));
    check_size("kelvor_resolve_event_t", sizeof(kelvor_resolve_event_t));
    check_size("kelvor_message_event_t", sizeof(kelvor_message_event_t));
    check_size("kelvor_transport_failed_event_t", sizeof(kelvor_transport_failed_event_t));
    check_size("kelvor_transmit_t", sizeof(kelvor_transmit_t));
    check_size("kelvor_transport_failure_t", sizeof(kelvor_transport_failure_t));
    check_size("kelvor_stream_opening_t", sizeof(kelvor_stream_opening_t));
    check_size("kelvor_header_t", sizeof(kelvor_header_t));
    check_size("kelvor_account_config_t", sizeof(kelvor_account_config_t));
    check_size("kelvor_referral_event_t", sizeof(kelvor_referral_event_t));
    check_size("kelvor_locate_event_t", sizeof(kelvor_locate_event_t));
    check_size("kelvor_network_config_t", sizeof(kelvor_network_config_t));
    check_size("kelvor_nat_event_t", sizeof(kelvor_nat_event_t));
    check_size("kelvor_nat_relay_event_t", sizeof(kelvor_nat_relay_event_t));
    check_size("kelvor_turn_stream_event_t", sizeof(kelvor_turn_stream_event_t));
    check_size("kelvor_stun_server_event_t", sizeof(kelvor_stun_server_event_t));
    check_size("kelvor_network_test_config_t", sizeof(kelvor_network_test_config_t));
    check_size("kelvor_network_test_event_t", sizeof(kelvor_network_test_event_t));

    /* Repeatable input in place of real randomness: entropy counts up from 1 to 32, the media seed
       down from 200 to 169. */
    for (i = 0; i < 32; ++i) {
        entropy[i] = (uint8_t)(i + 1);
        media_seed[i] = (uint8_t)(200 - i);
    }
    memset(&config, 0, sizeof config);
    config.size = sizeof config;
    config.event_callback = on_event;
    config.transport = KELVOR_TRANSPORT_UDP;
    config.bind_address = bind;
    config.bind_address_len = strlen(bind);
    config.entropy = entropy;
    config.entropy_len = sizeof entropy;
    config.media_seed = media_seed;
    config.media_seed_len = sizeof media_seed;
    CHECK(kelvor_stack_create(&config, &stack) == KELVOR_STATUS_OK);

    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    /* The result record is optional in this interface's poll, but here it is passed, with its size
       filled in, to exercise that path at time 0. */
    CHECK(kelvor_stack_poll(stack, 0, &result) == KELVOR_STATUS_OK);
    /* One poll of a new stack must yield exactly one event, so a second event fails this check
       even if the first was the right one. */
    CHECK(events_seen == 1 && first_kind == KELVOR_EVENT_KIND_STARTED);
    /* Adds a second UDP transport on another port than the one in the configuration, at time 10,
       later than the poll at 0. Because bound starts at 0, the 1 checked next must have been
       written by this call. */
    CHECK(kelvor_stack_transport_bind(stack, 1, KELVOR_TRANSPORT_UDP, second, strlen(second), NULL, 0, 10,
                                      &bound) == KELVOR_STATUS_OK);
    CHECK(bound == 1);

    for (i = 0; i < 64; ++i) {
        /* The record is rebuilt on each pass so that no length or other result from the previous
           message is carried into the next call. */
        memset(&transmit, 0, sizeof transmit);
        transmit.size = sizeof transmit;
        transmit.data = data;
        transmit.capacity = sizeof data;
        transmit.destination = destination;
        transmit.destination_capacity = sizeof destination;
        CHECK(kelvor_stack_poll_transmit(stack, &transmit) == KELVOR_STATUS_OK);
        /* A length of zero says the queue is empty and is the normal way out of the loop. */
        if (transmit.len == 0) break;
    }
    /* Tells an emptied queue from a loop that ran out of turns: after 64 messages without an empty
       answer, i is 64 and the check fails. */
    CHECK(i < 64);
    CHECK(kelvor_stack_destroy(stack) == KELVOR_STATUS_OK);
    /* The handle is passed by value, so the variable still holds the old number after the first
       call. Using it again must be recognised as stale, not accepted a second time. */
    CHECK(kelvor_stack_destroy(stack) == KELVOR_STATUS_STALE_HANDLE);

    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    /* Any number of failures gives the same exit status of 1, so the count cannot wrap round to 0. */
    return failures ? 1 : 0;
}
