/*
 * The bridge of a build without pjproject: it never starts, and says why. Every entry
 * point behaves as the bridge does while not started, so the adapter stays in its
 * not-initialised state and the reason reaches the user.
 */
#include "pjsip_bridge.h"

#include <stddef.h>
#include <string.h>

/* The reason a user sees: pjsip_bridge_init records it, and PJSIPManager::initialize reads it back
   through pjsip_bridge_get_error and appends it to "PJSIP init failed: ". */
static const char unavailable_text[] = "pjproject is not available in this build";
/* One buffer shared by every entry point that fails with a text, so each such failure replaces the
   previous reason. Static storage starts zeroed, so it reads as an empty string until the first
   failure. */
static char last_error[256];

/* Records the reason and returns the -1 of a failed call, so an entry point can do both in one
   return statement. The text must not be null, as strlen reads it. */
static int32_t fail(const char* text) {
    size_t n = strlen(text);
    /* Keeps one byte for the terminator: a text of 300 bytes is cut to 255, and the zero goes to
       index 255, the last of the 256. */
    if (n > sizeof last_error - 1) n = sizeof last_error - 1;
    memcpy(last_error, text, n);
    last_error[n] = '\0';
    return -1;
}

/* The adapter takes the nonzero result as a failed start and leaves its initialised flag unset,
   which in turn makes its device and codec methods return early. */
int32_t pjsip_bridge_init(void) { return fail(unavailable_text); }
void pjsip_bridge_shutdown(void) {}
void pjsip_bridge_set_user_agent(const char* user_agent) { (void)user_agent; }
/* Called by the adapter before init. Only a null pointer is refused; the settings are not kept,
   and a refusal leaves last_error as it was. */
int32_t pjsip_bridge_configure_network(const PJNetworkConfig* config) { return config ? 0 : -1; }
void pjsip_bridge_set_invite_acl(const char* extensions, const char* server_ips) {
    (void)extensions;
    (void)server_ips;
}
void pjsip_bridge_set_log_callback(pjsip_bridge_log_callback callback) { (void)callback; }
void pjsip_bridge_set_sip_trace(int32_t enabled) { (void)enabled; }
void pjsip_bridge_set_registration_callback(pjsip_bridge_reg_callback callback) { (void)callback; }
void pjsip_bridge_set_call_state_callback(pjsip_bridge_call_state_callback callback) { (void)callback; }
void pjsip_bridge_set_incoming_call_callback(pjsip_bridge_incoming_call_callback callback) { (void)callback; }
void pjsip_bridge_set_blf_callback(pjsip_bridge_blf_callback callback) { (void)callback; }
/* Hands out the buffer itself, not a copy. The result is not null, but the next failing call
   changes the text behind it, so a caller that wants to keep the reason has to copy it first. */
const char* pjsip_bridge_get_error(void) { return last_error; }
void pjsip_bridge_poll(void) {}
/* The adapter compares this with 1 before it touches audio devices, so 0 keeps those paths closed. */
int32_t pjsip_bridge_is_running(void) { return 0; }
int32_t pjsip_bridge_is_account_valid(int32_t account_id) {
    (void)account_id;
    return 0;
}

int32_t pjsip_bridge_add_account(const PJAccountConfig* config) {
    (void)config;
    /* Overwrites the init reason in last_error, so that reason has to be read right after the
       failed init. */
    return fail("Not initialized or invalid config");
}
int32_t pjsip_bridge_remove_account(int32_t account_id) {
    (void)account_id;
    return fail("Not initialized");
}
void pjsip_bridge_refresh_registration(int32_t account_id) { (void)account_id; }
/* Fails without a text, so last_error still holds the reason of an earlier call. */
int32_t pjsip_bridge_handle_ip_change(void) { return -1; }
int32_t pjsip_bridge_get_account_status(int32_t account_id) {
    (void)account_id;
    return 0;
}
int32_t pjsip_bridge_make_call(int32_t account_id, const char* uri) {
    (void)account_id;
    (void)uri;
    return fail("Not initialized");
}
int32_t pjsip_bridge_answer_call(int32_t call_id, int32_t status_code) {
    (void)call_id;
    (void)status_code;
    return fail("Not initialized");
}
int32_t pjsip_bridge_hangup_call(int32_t call_id) {
    (void)call_id;
    return fail("Not initialized");
}
int32_t pjsip_bridge_hold_call(int32_t call_id) {
    (void)call_id;
    return fail("Not initialized");
}
int32_t pjsip_bridge_resume_call(int32_t call_id) {
    (void)call_id;
    return fail("Not initialized");
}
int32_t pjsip_bridge_send_dtmf(int32_t call_id, const char* digits) {
    (void)call_id;
    (void)digits;
    return fail("Not initialized or invalid digits");
}
int32_t pjsip_bridge_send_dtmf_info(int32_t call_id, const char* digits) {
    (void)call_id;
    (void)digits;
    return fail("Not initialized or invalid digits");
}
int32_t pjsip_bridge_blind_transfer(int32_t call_id, const char* uri) {
    (void)call_id;
    (void)uri;
    return fail("Not initialized or invalid URI");
}
int32_t pjsip_bridge_attended_transfer(int32_t call_id, int32_t replaced_call_id) {
    (void)call_id;
    (void)replaced_call_id;
    return fail("Not initialized");
}
/* The one setting this build remembers, so that a mute switch reads back as it was set even
   without an engine. */
static int32_t muted;
/* Any nonzero flag counts as on and is stored as 1: after a call with 5, pjsip_bridge_is_muted
   returns 1. */
void pjsip_bridge_set_mute(int32_t flag) { muted = flag != 0; }
int32_t pjsip_bridge_is_muted(void) { return muted ? 1 : 0; }

int32_t pjsip_bridge_subscribe_blf(int32_t account_id, const char* extension) {
    (void)account_id;
    (void)extension;
    return fail("Not initialized or invalid extension");
}
void pjsip_bridge_unsubscribe_blf(const char* extension) { (void)extension; }
void pjsip_bridge_unsubscribe_all_blf(void) {}
void pjsip_bridge_refresh_blf(void) {}
int32_t pjsip_bridge_get_blf_status(const char* extension) {
    (void)extension;
    return PJ_BRIDGE_BLF_UNKNOWN;
}

/* With no devices there is no valid index, and the adapter's enumeration loop does not run at all. */
int32_t pjsip_bridge_get_audio_device_count(void) { return 0; }
const char* pjsip_bridge_get_audio_device_name(int32_t index) {
    (void)index;
    /* An empty text rather than null, so the caller can read or convert it without a null check. */
    return "";
}
int32_t pjsip_bridge_get_audio_device_input_count(int32_t index) {
    (void)index;
    return 0;
}
int32_t pjsip_bridge_get_audio_device_output_count(int32_t index) {
    (void)index;
    return 0;
}
void pjsip_bridge_list_audio_devices(void) {}
void pjsip_bridge_refresh_audio_devices(void) {}
int32_t pjsip_bridge_set_audio_devices(int32_t capture_index, int32_t playback_index) {
    (void)capture_index;
    (void)playback_index;
    return fail("Not initialized");
}
int32_t pjsip_bridge_reapply_audio_devices(void) { return -1; }
void pjsip_bridge_set_input_volume(int32_t level) { (void)level; }
void pjsip_bridge_set_output_volume(int32_t level) { (void)level; }
void pjsip_bridge_set_echo_cancellation(int32_t enabled) { (void)enabled; }
/* Zero makes the adapter's availableCodecs return an empty list even if it were asked. */
int32_t pjsip_bridge_get_codec_count(void) { return 0; }
const char* pjsip_bridge_get_codec_id(int32_t index) {
    (void)index;
    return "";
}
void pjsip_bridge_set_codec_priority(const char* codec_id, int32_t priority) {
    (void)codec_id;
    (void)priority;
}

int32_t pjsip_bridge_start_recording(int32_t call_id, const char* path) {
    (void)call_id;
    (void)path;
    return fail("Not initialized or invalid path");
}
int32_t pjsip_bridge_stop_recording(int32_t call_id) {
    (void)call_id;
    return fail("Not initialized");
}
int32_t pjsip_bridge_get_signal_level(int32_t slot, uint32_t* tx_level, uint32_t* rx_level) {
    (void)slot;
    (void)tx_level;
    (void)rx_level;
    /* Neither level is written, so a caller must check the result before it reads them. */
    return -1;
}
int32_t pjsip_bridge_get_stream_stat(int32_t call_id, PJStreamStat* stat) {
    (void)call_id;
    (void)stat;
    /* The structure stays as the caller passed it; only the result tells that it holds no
       statistics. */
    return -1;
}
const char* pjsip_bridge_get_call_codec(int32_t call_id) {
    (void)call_id;
    return "";
}
