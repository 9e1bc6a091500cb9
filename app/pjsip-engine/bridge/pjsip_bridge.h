/*
 * pjsip_bridge: the flat C interface between the pjproject engine adapter and the pjsua
 * API of pjproject. One bridge per process; every entry point is called from the thread
 * that started it (the application's main thread).
 *
 * Conventions:
 *  - Integer results are 0 (or a non-negative id) on success and negative on failure; the
 *    text of the last failure is read with pjsip_bridge_get_error(). A success does not
 *    clear it.
 *  - Texts handed in are NUL-terminated UTF-8 and are only read during the call: the bridge
 *    copies what it keeps.
 *  - Texts handed to the callbacks are NUL-terminated and lie in buffers of the calling
 *    bridge function: they are valid only during the callback, and the receiver copies
 *    what it keeps. Callbacks run on the engine's worker thread, or on the calling thread
 *    when an entry point changes a call's state at once.
 *  - Texts returned by the query functions live in static buffers that the next call of
 *    the same function overwrites.
 *
 * Compiles as C11 and as C++.
 */
#ifndef PJSIP_BRIDGE_H
#define PJSIP_BRIDGE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- records the adapter fills ---- */

typedef struct PJNetworkConfig {
    const char* stun_server;     /* "host" or "host:port"; may be null */
    bool stun_enabled;           /* use the STUN server */
    int32_t local_sip_port;      /* 0 or less: any */
    int32_t rtp_port_min;        /* not read by the bridge */
    int32_t rtp_port_max;        /* not read by the bridge */
    int32_t keep_alive_interval; /* seconds; 0 or less keeps the previous value */
    int32_t ice_enabled;         /* nonzero: ICE for accounts added from now on */
    int32_t enable_rport;        /* only reported in the log line */
    int32_t tls_verify;          /* nonzero: verify TLS server certificates */
} PJNetworkConfig;

typedef struct PJAccountConfig {
    const char* username;         /* at most 127 characters */
    const char* auth_username;    /* may be null or empty: username is used */
    const char* password;         /* at most 127 characters; wiped by the bridge on removal and shutdown */
    const char* domain;           /* the registrar's host, at most 255 characters */
    int32_t port;                 /* registrar port */
    const char* transport;        /* "udp", "tcp" or "tls"; anything else or null: UDP */
    const char* display_name;     /* not read */
    const char* outbound_proxy;   /* may be null or empty: no proxy */
    int32_t outbound_proxy_port;  /* 0 or less: port */
    bool register_on_add;         /* register as soon as the account is added */
    int32_t srtp_mode;            /* 0 off, 1 optional, 2 mandatory; other values off */
} PJAccountConfig;

/* Receive statistics of a call's first audio stream. */
typedef struct PJStreamStat {
    uint32_t rx_pkt;
    uint32_t rx_loss;
    uint32_t rx_dup;
    float rx_jitter_ms;       /* last jitter, whole milliseconds */
    float rtt_ms;             /* last round-trip time, whole milliseconds */
    int32_t rx_jitter_avg_ms; /* mean jitter, microseconds / 1000, truncated */
    int32_t rx_jitter_max_ms; /* maximum jitter, idem */
    uint32_t rx_discard;
} PJStreamStat;

/* ---- invite states (pjsip's numbering) and BLF states ---- */

enum {
    PJ_BRIDGE_INV_NULL = 0,
    PJ_BRIDGE_INV_CALLING = 1,
    PJ_BRIDGE_INV_INCOMING = 2,
    PJ_BRIDGE_INV_EARLY = 3,
    PJ_BRIDGE_INV_CONNECTING = 4,
    PJ_BRIDGE_INV_CONFIRMED = 5,
    PJ_BRIDGE_INV_DISCONNECTED = 6
};

enum {
    PJ_BRIDGE_BLF_UNKNOWN = 0,
    PJ_BRIDGE_BLF_AVAILABLE = 1,
    PJ_BRIDGE_BLF_BUSY = 2,
    PJ_BRIDGE_BLF_RINGING = 3,
    PJ_BRIDGE_BLF_OFFLINE = 4
};

/* The bridge holds at most this many accounts (ids 0 to 7). */
#define PJ_BRIDGE_MAX_ACCOUNTS 8

/* ---- callbacks ---- */

/* account id, SIP status code (0 when none), reason (at most 159 characters) */
typedef void (*pjsip_bridge_reg_callback)(int32_t account_id, int32_t code, const char* reason);
/* call id, invite state, state text (at most 63), last SIP status code, last status text
 * (at most 191, possibly followed by the Reason values of a CANCEL) */
typedef void (*pjsip_bridge_call_state_callback)(int32_t call_id, int32_t state, const char* state_text,
                                                 int32_t last_status, const char* last_reason);
/* call id, account id, remote URI, remote display name, asserted-identity URI,
 * asserted-identity name, diversion target */
typedef void (*pjsip_bridge_incoming_call_callback)(int32_t call_id, int32_t account_id, const char* remote_uri,
                                                    const char* remote_name, const char* asserted_uri,
                                                    const char* asserted_name, const char* diversion);
/* buddy URI (at most 255 characters), BLF state */
typedef void (*pjsip_bridge_blf_callback)(const char* buddy_uri, int32_t state);
/* pjsua log level, one line without trailing CR or LF */
typedef void (*pjsip_bridge_log_callback)(int32_t level, const char* line);

/* ---- start-up, configuration, shutdown ---- */

/* 0 started (or already started); -1 create, -2 init, -3 UDP transport, -4 start failed. */
int32_t pjsip_bridge_init(void);
void pjsip_bridge_shutdown(void);
void pjsip_bridge_set_user_agent(const char* user_agent);
int32_t pjsip_bridge_configure_network(const PJNetworkConfig* config);
void pjsip_bridge_set_invite_acl(const char* extensions, const char* server_ips);
void pjsip_bridge_set_log_callback(pjsip_bridge_log_callback callback);
void pjsip_bridge_set_sip_trace(int32_t enabled);
void pjsip_bridge_set_registration_callback(pjsip_bridge_reg_callback callback);
void pjsip_bridge_set_call_state_callback(pjsip_bridge_call_state_callback callback);
void pjsip_bridge_set_incoming_call_callback(pjsip_bridge_incoming_call_callback callback);
void pjsip_bridge_set_blf_callback(pjsip_bridge_blf_callback callback);
const char* pjsip_bridge_get_error(void);
void pjsip_bridge_poll(void);
int32_t pjsip_bridge_is_running(void);
int32_t pjsip_bridge_is_account_valid(int32_t account_id);

/* ---- accounts and calls ---- */

int32_t pjsip_bridge_add_account(const PJAccountConfig* config);
int32_t pjsip_bridge_remove_account(int32_t account_id);
void pjsip_bridge_refresh_registration(int32_t account_id);
int32_t pjsip_bridge_handle_ip_change(void);
int32_t pjsip_bridge_get_account_status(int32_t account_id);
int32_t pjsip_bridge_make_call(int32_t account_id, const char* uri);
int32_t pjsip_bridge_answer_call(int32_t call_id, int32_t status_code);
int32_t pjsip_bridge_hangup_call(int32_t call_id);
int32_t pjsip_bridge_hold_call(int32_t call_id);
int32_t pjsip_bridge_resume_call(int32_t call_id);
int32_t pjsip_bridge_send_dtmf(int32_t call_id, const char* digits);
int32_t pjsip_bridge_send_dtmf_info(int32_t call_id, const char* digits);
int32_t pjsip_bridge_blind_transfer(int32_t call_id, const char* uri);
int32_t pjsip_bridge_attended_transfer(int32_t call_id, int32_t replaced_call_id);
void pjsip_bridge_set_mute(int32_t muted);
int32_t pjsip_bridge_is_muted(void);

/* ---- BLF buddies ---- */

int32_t pjsip_bridge_subscribe_blf(int32_t account_id, const char* extension);
void pjsip_bridge_unsubscribe_blf(const char* extension);
void pjsip_bridge_unsubscribe_all_blf(void);
void pjsip_bridge_refresh_blf(void);
int32_t pjsip_bridge_get_blf_status(const char* extension);

/* ---- audio devices, volumes and codecs ---- */

int32_t pjsip_bridge_get_audio_device_count(void);
const char* pjsip_bridge_get_audio_device_name(int32_t index);
int32_t pjsip_bridge_get_audio_device_input_count(int32_t index);
int32_t pjsip_bridge_get_audio_device_output_count(int32_t index);
void pjsip_bridge_list_audio_devices(void);
void pjsip_bridge_refresh_audio_devices(void);
int32_t pjsip_bridge_set_audio_devices(int32_t capture_index, int32_t playback_index);
int32_t pjsip_bridge_reapply_audio_devices(void);
void pjsip_bridge_set_input_volume(int32_t level);
void pjsip_bridge_set_output_volume(int32_t level);
void pjsip_bridge_set_echo_cancellation(int32_t enabled);
int32_t pjsip_bridge_get_codec_count(void);
const char* pjsip_bridge_get_codec_id(int32_t index);
void pjsip_bridge_set_codec_priority(const char* codec_id, int32_t priority);

/* ---- recording and statistics ---- */

int32_t pjsip_bridge_start_recording(int32_t call_id, const char* path);
int32_t pjsip_bridge_stop_recording(int32_t call_id);
int32_t pjsip_bridge_get_signal_level(int32_t slot, uint32_t* tx_level, uint32_t* rx_level);
int32_t pjsip_bridge_get_stream_stat(int32_t call_id, PJStreamStat* stat);
const char* pjsip_bridge_get_call_codec(int32_t call_id);

#ifdef __cplusplus
}
#endif

#endif /* PJSIP_BRIDGE_H */
