/*
 * Checks at compile time that the C records have the sizes the binding counts on and, on 64-bit
 * hosts, that the members of the event arms sit at the expected offsets. Each record comes with
 * three sizes: 64-bit, 32-bit with 64-bit integers aligned to 4, and 32-bit with them aligned to
 * 8. here picks the one for the platform being built and fits compares it with sizeof, so a
 * mismatch stops the build. row then puts the measured size beside all three numbers in
 * recordLayouts. A record's numbers therefore stand in two places that must change together.
 */
#include "binding/c/layouts.hpp"

#include <cstddef>
#include <cstdint>

#include "binding/c/c_interface.hpp"

namespace Kelvor {
namespace {

// Where a 64-bit integer lands after one byte: 4 on 32-bit platforms that align it to 4.
struct AlignmentProbe {
    // The single byte in front pushes v to the first offset its alignment allows, so offsetof
    // shows how this platform aligns a 64-bit integer inside a struct.
    char c;
    // At offset 8 there are seven padding bytes after c, at offset 4 there are three.
    std::uint64_t v;
};

// The size the interface gives a record on this platform.
constexpr std::size_t here(std::size_t p64, std::size_t p32a4, std::size_t p32a8) {
    // Pointer width decides first, so on a 64-bit host the other two sizes play no part. Any other
    // width is treated as 32-bit.
    if constexpr (sizeof(void*) == 8) return p64;
    // For kelvor_poll_result_t, given as 48, 28, 32, a 32-bit build gets 32 when v sits at 8 and
    // 28 when it sits at 4. The arguments come in the order p64, p32a4, p32a8; swapping the last
    // two would go unnoticed in a 64-bit build.
    return offsetof(AlignmentProbe, v) == 8 ? p32a8 : p32a4;
}

// Every record kelvor.h declares measures what the interface says on this platform.
template <class Record>
constexpr bool fits(std::size_t p64, std::size_t p32a4, std::size_t p32a8) {
    // Compares the total size only. Two members of equal width could change places, or a new one
    // could take up padding, and the result would stay true; for the event arms the offset checks
    // further down catch that on 64-bit hosts.
    return sizeof(Record) == here(p64, p32a4, p32a8);
}

// One line per record, 74 in all, in the same order as the rows of recordLayouts. A build checks
// just its own platform's column, so a changed number is proven only after building for all three
// layouts.
static_assert(fits<kelvor_abi_version_t>(24, 20, 20));
static_assert(fits<kelvor_capabilities_t>(24, 16, 16));
// 228 is not a multiple of 8, and a struct's size has to be a multiple of its alignment. Where
// 64-bit integers align to 8, the record therefore grows by four bytes to 232.
static_assert(fits<kelvor_counters_t>(232, 228, 232));
static_assert(fits<kelvor_stack_config_t>(440, 304, 312));
static_assert(fits<kelvor_poll_result_t>(48, 28, 32));
static_assert(fits<kelvor_stack_settings_t>(136, 128, 136));
static_assert(fits<kelvor_header_t>(32, 16, 16));
// 296 already divides by 8, so the 304 in the last column cannot come from rounding up the end
// alone: some of the padding sits between members. Moving a member can thus change one 32-bit size
// and leave the other as it was.
static_assert(fits<kelvor_account_config_t>(528, 296, 304));
static_assert(fits<kelvor_call_config_t>(168, 100, 100));
static_assert(fits<kelvor_codec_info_t>(32, 28, 28));
static_assert(fits<kelvor_codec_candidate_t>(24, 20, 20));
static_assert(fits<kelvor_path_candidate_t>(88, 60, 64));
static_assert(fits<kelvor_media_info_t>(104, 92, 96));
static_assert(fits<kelvor_stream_stats_t>(328, 312, 328));
static_assert(fits<kelvor_media_packet_t>(64, 36, 36));
// Measures 64 on a 64-bit host like kelvor_media_packet_t above, but 32 against 36 on a 32-bit
// one. Equal numbers in one column say nothing about the others, so each has to be worked out by
// itself.
static_assert(fits<kelvor_processor_frame_t>(64, 32, 32));
static_assert(fits<kelvor_transmit_t>(88, 48, 48));
static_assert(fits<kelvor_transport_failure_t>(40, 24, 24));
static_assert(fits<kelvor_stream_opening_t>(80, 44, 44));
static_assert(fits<kelvor_registration_event_t>(40, 36, 40));
static_assert(fits<kelvor_call_event_t>(328, 208, 216));
static_assert(fits<kelvor_transfer_event_t>(24, 16, 16));
static_assert(fits<kelvor_media_event_t>(96, 80, 80));
// One size on all three layouts: neither the pointer width nor the alignment of 64-bit integers
// changes the total here.
static_assert(fits<kelvor_recovery_event_t>(16, 16, 16));
static_assert(fits<kelvor_transport_wanted_event_t>(88, 44, 44));
static_assert(fits<kelvor_subscription_event_t>(56, 56, 56));
static_assert(fits<kelvor_announce_event_t>(16, 16, 16));
static_assert(fits<kelvor_resolve_event_t>(32, 24, 24));
static_assert(fits<kelvor_message_event_t>(96, 64, 64));
static_assert(fits<kelvor_nat_event_t>(64, 40, 40));
static_assert(fits<kelvor_nat_relay_event_t>(72, 40, 40));
static_assert(fits<kelvor_referral_event_t>(40, 24, 24));
static_assert(fits<kelvor_turn_stream_event_t>(40, 24, 24));
// 20 is not a multiple of 8, so no member of this record can need 8-byte alignment, on any of the
// three platforms.
static_assert(fits<kelvor_audio_event_t>(20, 20, 20));
static_assert(fits<kelvor_stun_server_event_t>(40, 20, 20));
static_assert(fits<kelvor_verification_event_t>(96, 60, 60));
static_assert(fits<kelvor_progress_event_t>(80, 80, 80));
static_assert(fits<kelvor_conference_event_t>(24, 20, 24));
static_assert(fits<kelvor_text_event_t>(24, 12, 12));
static_assert(fits<kelvor_presence_event_t>(88, 64, 72));
static_assert(fits<kelvor_transport_failed_event_t>(32, 24, 24));
static_assert(fits<kelvor_local_conference_event_t>(40, 40, 40));
static_assert(fits<kelvor_locate_event_t>(48, 32, 32));
static_assert(fits<kelvor_challenge_event_t>(40, 20, 20));
static_assert(fits<kelvor_token_event_t>(88, 48, 48));
static_assert(fits<kelvor_network_test_event_t>(104, 88, 88));
// A union is at least as large as its largest arm. These are the same three numbers as for
// kelvor_call_event_t, the largest single event record in this list. A smaller arm can grow up to
// that size without changing the union, but its own line above would then fail.
static_assert(fits<kelvor_event_payload_t>(328, 208, 216));
// Outside the payload the event takes 384 - 328 = 56 bytes on a 64-bit host, and 248 - 208 = 40 or
// 264 - 216 = 48 on a 32-bit one. If the payload grows, this line has to change with it.
static_assert(fits<kelvor_event_t>(384, 248, 264));
static_assert(fits<kelvor_suspending_t>(32, 16, 16));
static_assert(fits<kelvor_screen_request_t>(48, 28, 32));
static_assert(fits<kelvor_hooked_message_t>(56, 36, 40));
static_assert(fits<kelvor_subscribe_config_t>(88, 48, 48));
static_assert(fits<kelvor_watched_dialog_t>(32, 28, 32));
// Another case of rounding at the end: 20 bytes where 64-bit integers align to 4, raised to 24,
// the next multiple of 8, where they align to 8.
static_assert(fits<kelvor_push_echo_t>(24, 20, 24));
static_assert(fits<kelvor_audio_device_t>(32, 28, 28));
static_assert(fits<kelvor_audio_info_t>(48, 44, 48));
static_assert(fits<kelvor_audio_transmit_t>(56, 36, 40));
static_assert(fits<kelvor_log_record_t>(64, 40, 48));
static_assert(fits<kelvor_stir_config_t>(56, 44, 48));
static_assert(fits<kelvor_stream_encryption_t>(32, 28, 28));
static_assert(fits<kelvor_progress_config_t>(72, 68, 68));
static_assert(fits<kelvor_consent_tone_t>(32, 28, 28));
static_assert(fits<kelvor_recording_options_t>(32, 28, 28));
static_assert(fits<kelvor_conference_t>(32, 28, 28));
static_assert(fits<kelvor_conference_user_t>(24, 20, 20));
static_assert(fits<kelvor_presence_t>(32, 20, 20));
static_assert(fits<kelvor_record_config_t>(80, 40, 40));
static_assert(fits<kelvor_local_conference_config_t>(24, 20, 20));
static_assert(fits<kelvor_local_conference_info_t>(56, 48, 48));
static_assert(fits<kelvor_local_conference_member_t>(40, 36, 40));
static_assert(fits<kelvor_pinned_certificate_t>(40, 36, 40));
static_assert(fits<kelvor_network_test_config_t>(48, 36, 40));
// 76 is not a multiple of 8, so on a 32-bit host this record holds nothing aligned to 8, and both
// 32-bit columns agree.
static_assert(fits<kelvor_isup_t>(80, 76, 76));
static_assert(fits<kelvor_network_config_t>(216, 124, 124));

// The event arms the binding reads, member by member where a 64-bit host finds them; every
// arm starts at the union's first byte.
constexpr bool p64 = sizeof(void*) == 8;
// These sixteen lines carry no p64 condition because the members of a union share its first byte
// at any pointer width. They also tie the check to the arm names: renaming an arm stops the build
// here.
static_assert(offsetof(kelvor_event_payload_t, nat) == 0);
static_assert(offsetof(kelvor_event_payload_t, relay) == 0);
static_assert(offsetof(kelvor_event_payload_t, referral) == 0);
static_assert(offsetof(kelvor_event_payload_t, turn_stream) == 0);
static_assert(offsetof(kelvor_event_payload_t, audio) == 0);
static_assert(offsetof(kelvor_event_payload_t, stun_server) == 0);
static_assert(offsetof(kelvor_event_payload_t, verification) == 0);
static_assert(offsetof(kelvor_event_payload_t, progress) == 0);
static_assert(offsetof(kelvor_event_payload_t, conference) == 0);
static_assert(offsetof(kelvor_event_payload_t, text) == 0);
static_assert(offsetof(kelvor_event_payload_t, presence) == 0);
static_assert(offsetof(kelvor_event_payload_t, local_conference) == 0);
static_assert(offsetof(kelvor_event_payload_t, locate) == 0);
static_assert(offsetof(kelvor_event_payload_t, challenge) == 0);
static_assert(offsetof(kelvor_event_payload_t, token) == 0);
static_assert(offsetof(kelvor_event_payload_t, network_test) == 0);
// The offsets from here on are those of a 64-bit host. On a 32-bit one !p64 makes each line true,
// leaving the size checks above to guard the records. The offsetof is still compiled there, so a
// renamed or removed member breaks the build on both widths.
static_assert(!p64 || offsetof(kelvor_nat_event_t, mapping) == 0);
static_assert(!p64 || offsetof(kelvor_nat_event_t, signalling) == 4);
static_assert(!p64 || offsetof(kelvor_nat_event_t, transport) == 8);
static_assert(!p64 || offsetof(kelvor_nat_event_t, accounts) == 12);
// Four 4-byte fields fill bytes 0 to 15, then three pairs of 8 + 8 bytes fill 16 to 63, which
// gives the size of 64. With the six pair members at 4 bytes each, a 32-bit host gets 16 + 24 =
// 40.
static_assert(!p64 || offsetof(kelvor_nat_event_t, local) == 16);
static_assert(!p64 || offsetof(kelvor_nat_event_t, local_len) == 24);
static_assert(!p64 || offsetof(kelvor_nat_event_t, mapped) == 32);
static_assert(!p64 || offsetof(kelvor_nat_event_t, mapped_len) == 40);
static_assert(!p64 || offsetof(kelvor_nat_event_t, previous) == 48);
static_assert(!p64 || offsetof(kelvor_nat_event_t, previous_len) == 56);
static_assert(!p64 || offsetof(kelvor_nat_relay_event_t, outcome) == 0);
static_assert(!p64 || offsetof(kelvor_nat_relay_event_t, code) == 4);
// Two 4-byte fields come first, then four pairs: 8 + 4 * 16 = 72 bytes, or 8 + 4 * 8 = 40 on a
// 32-bit host.
static_assert(!p64 || offsetof(kelvor_nat_relay_event_t, local) == 8);
static_assert(!p64 || offsetof(kelvor_nat_relay_event_t, local_len) == 16);
static_assert(!p64 || offsetof(kelvor_nat_relay_event_t, relayed) == 24);
static_assert(!p64 || offsetof(kelvor_nat_relay_event_t, relayed_len) == 32);
static_assert(!p64 || offsetof(kelvor_nat_relay_event_t, mapped) == 40);
static_assert(!p64 || offsetof(kelvor_nat_relay_event_t, mapped_len) == 48);
static_assert(!p64 || offsetof(kelvor_nat_relay_event_t, reason) == 56);
static_assert(!p64 || offsetof(kelvor_nat_relay_event_t, reason_len) == 64);
static_assert(!p64 || offsetof(kelvor_referral_event_t, status_code) == 0);
static_assert(!p64 || offsetof(kelvor_referral_event_t, attended) == 4);
static_assert(!p64 || offsetof(kelvor_referral_event_t, target) == 8);
static_assert(!p64 || offsetof(kelvor_referral_event_t, target_len) == 16);
static_assert(!p64 || offsetof(kelvor_referral_event_t, referred_by) == 24);
static_assert(!p64 || offsetof(kelvor_referral_event_t, referred_by_len) == 32);
// The six offsets equal those of the referral arm above, and so does the size. Reading the union
// through the wrong one of the two would fetch values from valid places, and no check here could
// show it; the reader has to know which arm the event carries.
static_assert(!p64 || offsetof(kelvor_turn_stream_event_t, state) == 0);
static_assert(!p64 || offsetof(kelvor_turn_stream_event_t, protocol) == 4);
static_assert(!p64 || offsetof(kelvor_turn_stream_event_t, local) == 8);
static_assert(!p64 || offsetof(kelvor_turn_stream_event_t, local_len) == 16);
static_assert(!p64 || offsetof(kelvor_turn_stream_event_t, server) == 24);
static_assert(!p64 || offsetof(kelvor_turn_stream_event_t, server_len) == 32);
static_assert(!p64 || offsetof(kelvor_audio_event_t, change) == 0);
static_assert(!p64 || offsetof(kelvor_audio_event_t, origin) == 4);
static_assert(!p64 || offsetof(kelvor_audio_event_t, role) == 8);
static_assert(!p64 || offsetof(kelvor_audio_event_t, direction) == 12);
static_assert(!p64 || offsetof(kelvor_audio_event_t, device) == 16);
static_assert(!p64 || offsetof(kelvor_stun_server_event_t, state) == 0);
// state takes four bytes, and four bytes of padding follow so that server starts on a multiple of
// 8. On a 32-bit host the gap disappears: 4 + 4 * 4 = 20, against 40 here.
static_assert(!p64 || offsetof(kelvor_stun_server_event_t, server) == 8);
static_assert(!p64 || offsetof(kelvor_stun_server_event_t, server_len) == 16);
static_assert(!p64 || offsetof(kelvor_stun_server_event_t, previous) == 24);
static_assert(!p64 || offsetof(kelvor_stun_server_event_t, previous_len) == 32);
static_assert(!p64 || offsetof(kelvor_verification_event_t, stage) == 0);
static_assert(!p64 || offsetof(kelvor_verification_event_t, outcome) == 4);
static_assert(!p64 || offsetof(kelvor_verification_event_t, failure) == 8);
static_assert(!p64 || offsetof(kelvor_verification_event_t, attestation) == 12);
static_assert(!p64 || offsetof(kelvor_verification_event_t, verstat) == 16);
static_assert(!p64 || offsetof(kelvor_verification_event_t, response_code) == 20);
static_assert(!p64 || offsetof(kelvor_verification_event_t, refused) == 24);
// Seven 4-byte fields end at 28, so four bytes of padding precede this member. The four pairs then
// run to 96. On a 32-bit host nothing is padded: 28 + 32 = 60.
static_assert(!p64 || offsetof(kelvor_verification_event_t, certificate_url) == 32);
static_assert(!p64 || offsetof(kelvor_verification_event_t, certificate_url_len) == 40);
static_assert(!p64 || offsetof(kelvor_verification_event_t, orig) == 48);
static_assert(!p64 || offsetof(kelvor_verification_event_t, orig_len) == 56);
static_assert(!p64 || offsetof(kelvor_verification_event_t, origid) == 64);
static_assert(!p64 || offsetof(kelvor_verification_event_t, origid_len) == 72);
static_assert(!p64 || offsetof(kelvor_verification_event_t, detail) == 80);
static_assert(!p64 || offsetof(kelvor_verification_event_t, detail_len) == 88);
static_assert(!p64 || offsetof(kelvor_progress_event_t, what) == 0);
static_assert(!p64 || offsetof(kelvor_progress_event_t, tone) == 4);
static_assert(!p64 || offsetof(kelvor_progress_event_t, verdict) == 8);
static_assert(!p64 || offsetof(kelvor_progress_event_t, reason) == 12);
// The four 4-byte fields in front end at 16, a multiple of 8, so the three 8-byte values at 16, 24
// and 32 need no padding under either alignment.
static_assert(!p64 || offsetof(kelvor_progress_event_t, at_ms) == 16);
static_assert(!p64 || offsetof(kelvor_progress_event_t, initial_silence_ms) == 24);
static_assert(!p64 || offsetof(kelvor_progress_event_t, greeting_ms) == 32);
static_assert(!p64 || offsetof(kelvor_progress_event_t, words) == 40);
static_assert(!p64 || offsetof(kelvor_progress_event_t, frequency_hz) == 44);
// words and frequency_hz together fill 40 to 47 and keep this 8-byte value aligned. One more
// 4-byte field in front of it would open a gap and shift what follows.
static_assert(!p64 || offsetof(kelvor_progress_event_t, length_ms) == 48);
static_assert(!p64 || offsetof(kelvor_progress_event_t, sit_hz_1) == 56);
static_assert(!p64 || offsetof(kelvor_progress_event_t, sit_hz_2) == 60);
static_assert(!p64 || offsetof(kelvor_progress_event_t, sit_hz_3) == 64);
static_assert(!p64 || offsetof(kelvor_progress_event_t, sit_ms_1) == 68);
static_assert(!p64 || offsetof(kelvor_progress_event_t, sit_ms_2) == 72);
// Ends at 80 exactly, with no padding at the end, which is why the record measures 80 on all three
// layouts.
static_assert(!p64 || offsetof(kelvor_progress_event_t, sit_ms_3) == 76);
static_assert(!p64 || offsetof(kelvor_conference_event_t, subscription) == 0);
static_assert(!p64 || offsetof(kelvor_conference_event_t, update) == 8);
static_assert(!p64 || offsetof(kelvor_conference_event_t, version) == 12);
// The last field ends at 20, but the 8-byte subscription makes the record's size a multiple of 8,
// hence 24. Where 64-bit integers align to 4 it stays at 20.
static_assert(!p64 || offsetof(kelvor_conference_event_t, users) == 16);
static_assert(!p64 || offsetof(kelvor_text_event_t, text) == 0);
static_assert(!p64 || offsetof(kelvor_text_event_t, text_len) == 8);
static_assert(!p64 || offsetof(kelvor_text_event_t, missing) == 16);
static_assert(!p64 || offsetof(kelvor_presence_event_t, kind) == 0);
// kind leaves a gap of four bytes before this 8-byte value. The gap also exists on a 32-bit host
// that aligns to 8, but not on one that aligns to 4, where subscription would start at 4.
static_assert(!p64 || offsetof(kelvor_presence_event_t, subscription) == 8);
static_assert(!p64 || offsetof(kelvor_presence_event_t, basic) == 16);
static_assert(!p64 || offsetof(kelvor_presence_event_t, activity) == 20);
static_assert(!p64 || offsetof(kelvor_presence_event_t, entity) == 24);
static_assert(!p64 || offsetof(kelvor_presence_event_t, entity_len) == 32);
static_assert(!p64 || offsetof(kelvor_presence_event_t, note) == 40);
static_assert(!p64 || offsetof(kelvor_presence_event_t, note_len) == 48);
static_assert(!p64 || offsetof(kelvor_presence_event_t, publication_state) == 56);
static_assert(!p64 || offsetof(kelvor_presence_event_t, failure) == 60);
static_assert(!p64 || offsetof(kelvor_presence_event_t, status_code) == 64);
// status_code ends at 68, so four more bytes of padding come before this value. On 32-bit hosts
// this gap and the one after kind are the whole difference between the two sizes: 64 without them,
// 72 with them.
static_assert(!p64 || offsetof(kelvor_presence_event_t, expires_ms) == 72);
static_assert(!p64 || offsetof(kelvor_presence_event_t, refresh_in_ms) == 80);
static_assert(!p64 || offsetof(kelvor_local_conference_event_t, conference) == 0);
static_assert(!p64 || offsetof(kelvor_local_conference_event_t, change) == 8);
static_assert(!p64 || offsetof(kelvor_local_conference_event_t, departure) == 12);
static_assert(!p64 || offsetof(kelvor_local_conference_event_t, member) == 16);
// members and talkers share bytes 24 to 31, so loudest lands on 32 without padding. The fields
// fill 40 bytes with no gap, the same on all three layouts.
static_assert(!p64 || offsetof(kelvor_local_conference_event_t, members) == 24);
static_assert(!p64 || offsetof(kelvor_local_conference_event_t, talkers) == 28);
static_assert(!p64 || offsetof(kelvor_local_conference_event_t, loudest) == 32);
static_assert(!p64 || offsetof(kelvor_locate_event_t, record) == 0);
static_assert(!p64 || offsetof(kelvor_locate_event_t, failure) == 4);
static_assert(!p64 || offsetof(kelvor_locate_event_t, name) == 8);
static_assert(!p64 || offsetof(kelvor_locate_event_t, name_len) == 16);
static_assert(!p64 || offsetof(kelvor_locate_event_t, targets) == 24);
static_assert(!p64 || offsetof(kelvor_locate_event_t, targets_len) == 32);
// With 4-byte pointers and lengths this value would start at 8 + 16 = 24, already a multiple of 8.
// Both 32-bit layouts therefore end at 32.
static_assert(!p64 || offsetof(kelvor_locate_event_t, retry_in_ms) == 40);
static_assert(!p64 || offsetof(kelvor_challenge_event_t, refusal) == 0);
// The same shape as the STUN server arm: a 4-byte field, four bytes of padding, then two pairs, 40
// bytes in all and 20 on a 32-bit host.
static_assert(!p64 || offsetof(kelvor_challenge_event_t, server) == 8);
static_assert(!p64 || offsetof(kelvor_challenge_event_t, server_len) == 16);
static_assert(!p64 || offsetof(kelvor_challenge_event_t, realms) == 24);
static_assert(!p64 || offsetof(kelvor_challenge_event_t, realms_len) == 32);
static_assert(!p64 || offsetof(kelvor_token_event_t, error) == 0);
static_assert(!p64 || offsetof(kelvor_token_event_t, proxy) == 4);
// error and proxy together fill the first eight bytes, so the five pairs start here without a gap:
// 8 + 5 * 16 = 88, or 8 + 5 * 8 = 48 on a 32-bit host.
static_assert(!p64 || offsetof(kelvor_token_event_t, server) == 8);
static_assert(!p64 || offsetof(kelvor_token_event_t, server_len) == 16);
static_assert(!p64 || offsetof(kelvor_token_event_t, realm) == 24);
static_assert(!p64 || offsetof(kelvor_token_event_t, realm_len) == 32);
static_assert(!p64 || offsetof(kelvor_token_event_t, scope) == 40);
static_assert(!p64 || offsetof(kelvor_token_event_t, scope_len) == 48);
static_assert(!p64 || offsetof(kelvor_token_event_t, authz_server) == 56);
static_assert(!p64 || offsetof(kelvor_token_event_t, authz_server_len) == 64);
static_assert(!p64 || offsetof(kelvor_token_event_t, error_code) == 72);
static_assert(!p64 || offsetof(kelvor_token_event_t, error_code_len) == 80);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, test) == 0);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, verdict) == 4);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, stun) == 8);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, nat) == 12);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, turn) == 16);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, turn_protocol) == 20);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, server) == 24);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, server_status) == 28);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, server_round_trip_ms) == 32);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, echo) == 36);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, echo_verdict) == 40);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, loss_percent) == 44);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, jitter_ms) == 48);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, has_round_trip) == 52);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, round_trip_ms) == 56);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, one_way_delay_ms) == 60);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, r_factor) == 64);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, mos) == 68);
// Eighteen 4-byte fields fill 0 to 71, and two pairs follow: 72 + 32 = 104, or 72 + 16 = 88 on a
// 32-bit host. An odd number of 4-byte fields in front would put four bytes of padding here.
static_assert(!p64 || offsetof(kelvor_network_test_event_t, local) == 72);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, local_len) == 80);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, mapped) == 88);
static_assert(!p64 || offsetof(kelvor_network_test_event_t, mapped_len) == 96);

// Builds one table entry without comparing anything; the comparison is left to the fits lines. The
// name is passed as text because a template cannot spell out its type argument, so the string and
// the type in a row have to be kept the same by hand.
template <class Record>
constexpr RecordLayout row(std::string_view name, std::size_t p64, std::size_t p32a4, std::size_t p32a8) {
    // p64 here is the parameter, the expected 64-bit size, which hides the bool of the same name
    // declared above. sizeof gives the size on the platform being built, while the other three
    // numbers are the same in every build.
    return RecordLayout{name, sizeof(Record), p64, p32a4, p32a8};
}

}  // namespace

// Holds the measured and the expected sizes for reading at run time. A new record needs a fits
// line, a row and a higher count: a row too many fails to compile, whereas a count set too high
// compiles and leaves empty entries at the end.
const std::array<RecordLayout, 74> recordLayouts{{
    row<kelvor_abi_version_t>("kelvor_abi_version_t", 24, 20, 20),
    row<kelvor_capabilities_t>("kelvor_capabilities_t", 24, 16, 16),
    row<kelvor_counters_t>("kelvor_counters_t", 232, 228, 232),
    row<kelvor_stack_config_t>("kelvor_stack_config_t", 440, 304, 312),
    row<kelvor_poll_result_t>("kelvor_poll_result_t", 48, 28, 32),
    row<kelvor_stack_settings_t>("kelvor_stack_settings_t", 136, 128, 136),
    row<kelvor_header_t>("kelvor_header_t", 32, 16, 16),
    row<kelvor_account_config_t>("kelvor_account_config_t", 528, 296, 304),
    row<kelvor_call_config_t>("kelvor_call_config_t", 168, 100, 100),
    row<kelvor_codec_info_t>("kelvor_codec_info_t", 32, 28, 28),
    row<kelvor_codec_candidate_t>("kelvor_codec_candidate_t", 24, 20, 20),
    row<kelvor_path_candidate_t>("kelvor_path_candidate_t", 88, 60, 64),
    row<kelvor_media_info_t>("kelvor_media_info_t", 104, 92, 96),
    row<kelvor_stream_stats_t>("kelvor_stream_stats_t", 328, 312, 328),
    row<kelvor_media_packet_t>("kelvor_media_packet_t", 64, 36, 36),
    row<kelvor_processor_frame_t>("kelvor_processor_frame_t", 64, 32, 32),
    row<kelvor_transmit_t>("kelvor_transmit_t", 88, 48, 48),
    row<kelvor_transport_failure_t>("kelvor_transport_failure_t", 40, 24, 24),
    row<kelvor_stream_opening_t>("kelvor_stream_opening_t", 80, 44, 44),
    row<kelvor_registration_event_t>("kelvor_registration_event_t", 40, 36, 40),
    row<kelvor_call_event_t>("kelvor_call_event_t", 328, 208, 216),
    row<kelvor_transfer_event_t>("kelvor_transfer_event_t", 24, 16, 16),
    row<kelvor_media_event_t>("kelvor_media_event_t", 96, 80, 80),
    row<kelvor_recovery_event_t>("kelvor_recovery_event_t", 16, 16, 16),
    row<kelvor_transport_wanted_event_t>("kelvor_transport_wanted_event_t", 88, 44, 44),
    row<kelvor_subscription_event_t>("kelvor_subscription_event_t", 56, 56, 56),
    row<kelvor_announce_event_t>("kelvor_announce_event_t", 16, 16, 16),
    row<kelvor_resolve_event_t>("kelvor_resolve_event_t", 32, 24, 24),
    row<kelvor_message_event_t>("kelvor_message_event_t", 96, 64, 64),
    row<kelvor_nat_event_t>("kelvor_nat_event_t", 64, 40, 40),
    row<kelvor_nat_relay_event_t>("kelvor_nat_relay_event_t", 72, 40, 40),
    row<kelvor_referral_event_t>("kelvor_referral_event_t", 40, 24, 24),
    row<kelvor_turn_stream_event_t>("kelvor_turn_stream_event_t", 40, 24, 24),
    row<kelvor_audio_event_t>("kelvor_audio_event_t", 20, 20, 20),
    row<kelvor_stun_server_event_t>("kelvor_stun_server_event_t", 40, 20, 20),
    row<kelvor_verification_event_t>("kelvor_verification_event_t", 96, 60, 60),
    row<kelvor_progress_event_t>("kelvor_progress_event_t", 80, 80, 80),
    row<kelvor_conference_event_t>("kelvor_conference_event_t", 24, 20, 24),
    row<kelvor_text_event_t>("kelvor_text_event_t", 24, 12, 12),
    row<kelvor_presence_event_t>("kelvor_presence_event_t", 88, 64, 72),
    row<kelvor_transport_failed_event_t>("kelvor_transport_failed_event_t", 32, 24, 24),
    row<kelvor_local_conference_event_t>("kelvor_local_conference_event_t", 40, 40, 40),
    row<kelvor_locate_event_t>("kelvor_locate_event_t", 48, 32, 32),
    row<kelvor_challenge_event_t>("kelvor_challenge_event_t", 40, 20, 20),
    row<kelvor_token_event_t>("kelvor_token_event_t", 88, 48, 48),
    row<kelvor_network_test_event_t>("kelvor_network_test_event_t", 104, 88, 88),
    row<kelvor_event_payload_t>("kelvor_event_payload_t", 328, 208, 216),
    row<kelvor_event_t>("kelvor_event_t", 384, 248, 264),
    row<kelvor_suspending_t>("kelvor_suspending_t", 32, 16, 16),
    row<kelvor_screen_request_t>("kelvor_screen_request_t", 48, 28, 32),
    row<kelvor_hooked_message_t>("kelvor_hooked_message_t", 56, 36, 40),
    row<kelvor_subscribe_config_t>("kelvor_subscribe_config_t", 88, 48, 48),
    row<kelvor_watched_dialog_t>("kelvor_watched_dialog_t", 32, 28, 32),
    row<kelvor_push_echo_t>("kelvor_push_echo_t", 24, 20, 24),
    row<kelvor_audio_device_t>("kelvor_audio_device_t", 32, 28, 28),
    row<kelvor_audio_info_t>("kelvor_audio_info_t", 48, 44, 48),
    row<kelvor_audio_transmit_t>("kelvor_audio_transmit_t", 56, 36, 40),
    row<kelvor_log_record_t>("kelvor_log_record_t", 64, 40, 48),
    row<kelvor_stir_config_t>("kelvor_stir_config_t", 56, 44, 48),
    row<kelvor_stream_encryption_t>("kelvor_stream_encryption_t", 32, 28, 28),
    row<kelvor_progress_config_t>("kelvor_progress_config_t", 72, 68, 68),
    row<kelvor_consent_tone_t>("kelvor_consent_tone_t", 32, 28, 28),
    row<kelvor_recording_options_t>("kelvor_recording_options_t", 32, 28, 28),
    row<kelvor_conference_t>("kelvor_conference_t", 32, 28, 28),
    row<kelvor_conference_user_t>("kelvor_conference_user_t", 24, 20, 20),
    row<kelvor_presence_t>("kelvor_presence_t", 32, 20, 20),
    row<kelvor_record_config_t>("kelvor_record_config_t", 80, 40, 40),
    row<kelvor_local_conference_config_t>("kelvor_local_conference_config_t", 24, 20, 20),
    row<kelvor_local_conference_info_t>("kelvor_local_conference_info_t", 56, 48, 48),
    row<kelvor_local_conference_member_t>("kelvor_local_conference_member_t", 40, 36, 40),
    row<kelvor_pinned_certificate_t>("kelvor_pinned_certificate_t", 40, 36, 40),
    row<kelvor_network_test_config_t>("kelvor_network_test_config_t", 48, 36, 40),
    row<kelvor_isup_t>("kelvor_isup_t", 80, 76, 76),
    row<kelvor_network_config_t>("kelvor_network_config_t", 216, 124, 124),
}};

}  // namespace Kelvor
