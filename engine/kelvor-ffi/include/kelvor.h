/* The engine's C interface. The host drives a stack through these functions and
 * records alone: it owns every socket, clock reading and name lookup, hands in bytes
 * and `now_ms`, and takes back what is to be sent, the events and the next deadline.
 *
 * Every function that can fail returns a `uint32_t` status (0 is success) and keeps a
 * sentence per thread for `kelvor_last_error_message`. Texts cross as a pointer and a
 * byte length; a length of 0 means "not given". Records a caller passes whole begin
 * with `size`, set to the size the caller's header declares. */
#ifndef KELVOR_H
#define KELVOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define KELVOR_API __declspec(dllexport)
#elif defined(__GNUC__)
#define KELVOR_API __attribute__((visibility("default")))
#else
#define KELVOR_API
#endif

/* ---- status -------------------------------------------------------------------- */
enum {
    KELVOR_STATUS_OK = 0,
    KELVOR_STATUS_INVALID_ARGUMENT = 1,
    KELVOR_STATUS_INVALID_HANDLE = 2,
    KELVOR_STATUS_STALE_HANDLE = 3,
    KELVOR_STATUS_UNSUPPORTED_VERSION = 4,
    KELVOR_STATUS_BUFFER_TOO_SMALL = 5,
    KELVOR_STATUS_BUSY = 6,
    KELVOR_STATUS_EXHAUSTED = 7,
    KELVOR_STATUS_PANIC = 8,
    KELVOR_STATUS_WRONG_STATE = 9,
    KELVOR_STATUS_NOT_SENT = 10,
    KELVOR_STATUS_NOT_SUPPORTED = 11,
    KELVOR_STATUS_STREAM_BROKEN = 12,
    KELVOR_STATUS_NO_SUCH_DEVICE = 13,
    KELVOR_STATUS_DEVICE_UNUSABLE = 14,
    KELVOR_STATUS_DEVICE_TIMED_OUT = 15,
    KELVOR_STATUS_LIMIT_REACHED = 16,
    KELVOR_STATUS_SECURITY_POLICY = 18,
    KELVOR_STATUS_RECORDING_FAILED = 19,
    KELVOR_STATUS_NOT_NEGOTIATED = 20,
    KELVOR_STATUS_NOT_A_FOCUS = 21,
    KELVOR_STATUS_TRANSPORT_DOWN = 22,
    KELVOR_STATUS_CONFERENCE_REFUSED = 23,
    KELVOR_STATUS_CLOCK_BEHIND = 24,
    KELVOR_STATUS_CERTIFICATE_REFUSED = 25,
    KELVOR_STATUS_UNREACHABLE_ADDRESS = 26
};
typedef uint32_t KelvorStatus;

#define KELVOR_HANDLE_NONE ((uint64_t)0)
#define KELVOR_ABI_MAJOR 1
#define KELVOR_ABI_MINOR 12
#define KELVOR_ADDRESS_BYTES 64
#define KELVOR_TRANSPORT_DETAIL_BYTES 1024

enum { KELVOR_TOGGLE_DEFAULT = 0, KELVOR_TOGGLE_ON = 1, KELVOR_TOGGLE_OFF = 2 };

enum {
    KELVOR_TRANSPORT_MAIN = 0,
    KELVOR_TRANSPORT_UDP = 1,
    KELVOR_TRANSPORT_TCP = 2,
    KELVOR_TRANSPORT_TLS = 3,
    KELVOR_TRANSPORT_WS = 4,
    KELVOR_TRANSPORT_WSS = 5
};
enum {
    KELVOR_TRANSPORT_BIT_UDP = 0x1,
    KELVOR_TRANSPORT_BIT_TCP = 0x2,
    KELVOR_TRANSPORT_BIT_TLS = 0x4,
    KELVOR_TRANSPORT_BIT_WS = 0x8,
    KELVOR_TRANSPORT_BIT_WSS = 0x10
};
enum {
    KELVOR_TRANSPORT_ERROR_OTHER = 0,
    KELVOR_TRANSPORT_ERROR_CONNECTION_REFUSED = 1,
    KELVOR_TRANSPORT_ERROR_CONNECTION_RESET = 2,
    KELVOR_TRANSPORT_ERROR_UNREACHABLE = 3,
    KELVOR_TRANSPORT_ERROR_TIMED_OUT = 4,
    KELVOR_TRANSPORT_ERROR_CLOSED = 5
};
enum {
    KELVOR_TLS_FAILURE_NONE = 0,
    KELVOR_TLS_FAILURE_UNTRUSTED = 1,
    KELVOR_TLS_FAILURE_NAME_MISMATCH = 2,
    KELVOR_TLS_FAILURE_EXPIRED = 3,
    KELVOR_TLS_FAILURE_HANDSHAKE_REFUSED = 4,
    KELVOR_TLS_FAILURE_CLIENT_CERTIFICATE_REQUIRED = 5,
    KELVOR_TLS_FAILURE_CLIENT_CERTIFICATE_REFUSED = 6,
    KELVOR_TLS_FAILURE_CLIENT_KEY_UNAVAILABLE = 7,
    KELVOR_TLS_FAILURE_CLIENT_CERTIFICATE_EXPIRED = 8
};

enum {
    KELVOR_FEATURE_DTMF = 0x1,
    KELVOR_FEATURE_RTCP_MUX = 0x2,
    KELVOR_FEATURE_RECORDING = 0x4,
    KELVOR_FEATURE_MEDIA_STALL_WATCHDOG = 0x8,
    KELVOR_FEATURE_SRTP = 0x10,
    KELVOR_FEATURE_SUBSCRIPTIONS = 0x20,
    KELVOR_FEATURE_OPUS = 0x40,
    KELVOR_FEATURE_DTLS_SRTP = 0x80,
    KELVOR_FEATURE_ICE = 0x100,
    KELVOR_FEATURE_STUN = 0x200,
    KELVOR_FEATURE_TURN_STREAM = 0x400,
    KELVOR_FEATURE_AUDIO_DEVICE = 0x800,
    KELVOR_FEATURE_CALLER_IDENTITY = 0x1000,
    KELVOR_FEATURE_CALL_READDRESS = 0x2000,
    KELVOR_FEATURE_LOGGING = 0x4000,
    KELVOR_FEATURE_LIMITS = 0x8000,
    KELVOR_FEATURE_STIR = 0x10000,
    KELVOR_FEATURE_SRTP_POLICY = 0x20000,
    KELVOR_FEATURE_IN_BAND_SIGNALS = 0x40000,
    KELVOR_FEATURE_RECORDING_FORMATS = 0x80000,
    KELVOR_FEATURE_SIPREC = 0x100000,
    KELVOR_FEATURE_CONFERENCE = 0x200000,
    KELVOR_FEATURE_REALTIME_TEXT = 0x400000,
    KELVOR_FEATURE_RTCP_FEEDBACK = 0x800000,
    KELVOR_FEATURE_LOCAL_CONFERENCE = 0x1000000,
    KELVOR_FEATURE_NETWORK = 0x2000000
};

enum {
    KELVOR_CODEC_UNKNOWN = 0,
    KELVOR_CODEC_PCMU = 1,
    KELVOR_CODEC_PCMA = 2,
    KELVOR_CODEC_G722 = 3,
    KELVOR_CODEC_OPUS = 4,
    KELVOR_CODEC_G729 = 5,
    KELVOR_CODEC_L16_NARROWBAND = 6,
    KELVOR_CODEC_L16_WIDEBAND = 7
};
enum {
    KELVOR_SRTP_UNSPECIFIED = 0,
    KELVOR_SRTP_NOT_OFFERED = 1,
    KELVOR_SRTP_OFFERED = 2,
    KELVOR_SRTP_REQUIRED = 3,
    KELVOR_SRTP_DTLS_SRTP = 4,
    KELVOR_SRTP_DTLS_SRTP_REQUIRED = 5,
    KELVOR_SRTP_DTLS_SRTP_OR_SDES = 6,
    KELVOR_SRTP_SDES_ON_RTP_AVP = 7
};
enum {
    KELVOR_SRTP_SUITE_UNKNOWN = 0,
    KELVOR_SRTP_SUITE_AES_CM_128_HMAC_SHA1_80 = 1,
    KELVOR_SRTP_SUITE_AES_CM_128_HMAC_SHA1_32 = 2,
    KELVOR_SRTP_SUITE_F8_128_HMAC_SHA1_80 = 3,
    KELVOR_SRTP_SUITE_AES_256_CM_HMAC_SHA1_80 = 4,
    KELVOR_SRTP_SUITE_AES_256_CM_HMAC_SHA1_32 = 5,
    KELVOR_SRTP_SUITE_AEAD_AES_128_GCM = 6,
    KELVOR_SRTP_SUITE_AEAD_AES_256_GCM = 7
};
enum { KELVOR_ICE_UNSPECIFIED = 0, KELVOR_ICE_OFF = 1, KELVOR_ICE_OFFERED = 2, KELVOR_ICE_REQUIRED = 3, KELVOR_ICE_LITE = 4 };
enum { KELVOR_ICE_TRICKLE_UNSPECIFIED = 0, KELVOR_ICE_TRICKLE_OFF = 1, KELVOR_ICE_TRICKLE_HALF = 2, KELVOR_ICE_TRICKLE_FULL = 3 };
enum { KELVOR_DTMF_DETECTION_AUTO = 0, KELVOR_DTMF_DETECTION_OFF = 1, KELVOR_DTMF_DETECTION_ALWAYS = 2 };
enum { KELVOR_HELD_AUDIO_SILENCE = 1, KELVOR_HELD_AUDIO_APPLICATION = 2 };
enum { KELVOR_AUDIO_APPLICATION = 0, KELVOR_AUDIO_DEVICE = 1 };
enum { KELVOR_LOG_LEVEL_DEBUG = 4, KELVOR_LOG_LEVEL_TRACE = 5 };

/* ---- event kinds ----------------------------------------------------------------- */
enum {
    KELVOR_EVENT_KIND_STARTED = 1,
    KELVOR_EVENT_KIND_REGISTRATION_CHANGED = 2,
    KELVOR_EVENT_KIND_INCOMING_CALL = 3,
    KELVOR_EVENT_KIND_CALL_PROGRESS = 4,
    KELVOR_EVENT_KIND_CALL_FORKED = 5,
    KELVOR_EVENT_KIND_CALL_CONFIRMED = 6,
    KELVOR_EVENT_KIND_SESSION_CHANGED = 7,
    KELVOR_EVENT_KIND_SESSION_OFFERED = 8,
    KELVOR_EVENT_KIND_SESSION_CHANGE_FAILED = 9,
    KELVOR_EVENT_KIND_TRANSFER_REQUESTED = 10,
    KELVOR_EVENT_KIND_TRANSFER_PROGRESS = 11,
    KELVOR_EVENT_KIND_TRANSFER_DONE = 12,
    KELVOR_EVENT_KIND_CALL_REPLACED = 13,
    KELVOR_EVENT_KIND_CALL_ENDED = 14,
    KELVOR_EVENT_KIND_SUBSCRIPTION_CHANGED = 15,
    KELVOR_EVENT_KIND_MEDIA_STATISTICS = 17,
    KELVOR_EVENT_KIND_TRANSPORT_WANTED = 18,
    KELVOR_EVENT_KIND_MEDIA_STALLED = 19,
    KELVOR_EVENT_KIND_ANNOUNCED_CALL_MISSING = 20,
    KELVOR_EVENT_KIND_MEDIA_STARTED = 21,
    KELVOR_EVENT_KIND_MEDIA_CHANGED = 22,
    KELVOR_EVENT_KIND_MEDIA_RESUMED = 23,
    KELVOR_EVENT_KIND_MEDIA_FAILED = 24,
    KELVOR_EVENT_KIND_RECORDING_STOPPED = 25,
    KELVOR_EVENT_KIND_DIGIT_RECEIVED = 26,
    KELVOR_EVENT_KIND_DTMF_SENT = 27,
    KELVOR_EVENT_KIND_RECOVERY = 28,
    KELVOR_EVENT_KIND_RESOLVE_NEEDED = 29,
    KELVOR_EVENT_KIND_NOTIFIED = 30,
    KELVOR_EVENT_KIND_CALL_ANNOUNCED = 31,
    KELVOR_EVENT_KIND_MEDIA_SECURED = 32,
    KELVOR_EVENT_KIND_MEDIA_PATH_CHOSEN = 33,
    KELVOR_EVENT_KIND_MESSAGE_RECEIVED = 34,
    KELVOR_EVENT_KIND_MESSAGE_SENT = 35,
    KELVOR_EVENT_KIND_MESSAGES_WAITING = 36,
    KELVOR_EVENT_KIND_QUALITY_REPORT_SENT = 37,
    KELVOR_EVENT_KIND_MEDIA_UNJOINED = 38,
    KELVOR_EVENT_KIND_NAT_MAPPING = 39,
    KELVOR_EVENT_KIND_NAT_RELAY = 40,
    KELVOR_EVENT_KIND_REFERRAL = 41,
    KELVOR_EVENT_KIND_TURN_STREAM = 42,
    KELVOR_EVENT_KIND_AUDIO_DEVICES_CHANGED = 43,
    KELVOR_EVENT_KIND_CALL_ADDRESS_WANTED = 45,
    KELVOR_EVENT_KIND_STUN_SERVER = 46,
    KELVOR_EVENT_KIND_CALLER_VERIFICATION = 47,
    KELVOR_EVENT_KIND_IN_BAND_DIGIT = 48,
    KELVOR_EVENT_KIND_PROGRESS_DETECTED = 49,
    KELVOR_EVENT_KIND_CONFERENCE_CHANGED = 50,
    KELVOR_EVENT_KIND_TEXT_RECEIVED = 51,
    KELVOR_EVENT_KIND_PRESENCE_CHANGED = 52,
    KELVOR_EVENT_KIND_TRANSPORT_FAILED = 53,
    KELVOR_EVENT_KIND_LOCAL_CONFERENCE_CHANGED = 54,
    KELVOR_EVENT_KIND_LOOKUP_WANTED = 55,
    KELVOR_EVENT_KIND_LOCATED = 56,
    KELVOR_EVENT_KIND_LOCATE_FAILED = 57,
    KELVOR_EVENT_KIND_CHALLENGE_DECLINED = 58,
    KELVOR_EVENT_KIND_TOKEN_REQUIRED = 59,
    KELVOR_EVENT_KIND_NETWORK_TEST = 60
};

enum {
    KELVOR_REGISTRATION_STATE_UNKNOWN = 0,
    KELVOR_REGISTRATION_STATE_IDLE = 1,
    KELVOR_REGISTRATION_STATE_REGISTERING = 2,
    KELVOR_REGISTRATION_STATE_REGISTERED = 3,
    KELVOR_REGISTRATION_STATE_REFRESHING = 4,
    KELVOR_REGISTRATION_STATE_RETRYING = 5,
    KELVOR_REGISTRATION_STATE_UNREGISTERED = 6,
    KELVOR_REGISTRATION_STATE_FAILED = 7,
    KELVOR_REGISTRATION_STATE_UNVERIFIED = 8,
    KELVOR_REGISTRATION_STATE_RESTORED = 9,
    KELVOR_REGISTRATION_STATE_NOT_REGISTERING = 10
};
enum {
    KELVOR_REGISTRATION_FAILURE_NONE = 0,
    KELVOR_REGISTRATION_FAILURE_REJECTED = 1,
    KELVOR_REGISTRATION_FAILURE_BAD_CREDENTIALS = 2,
    KELVOR_REGISTRATION_FAILURE_UNREACHABLE = 3,
    KELVOR_REGISTRATION_FAILURE_REDIRECTED = 4,
    KELVOR_REGISTRATION_FAILURE_UNREACHABLE_CONTACT = 5
};
enum {
    KELVOR_CALL_STATE_UNKNOWN = 0,
    KELVOR_CALL_STATE_CALLING = 1,
    KELVOR_CALL_STATE_INCOMING = 2,
    KELVOR_CALL_STATE_RINGING = 3,
    KELVOR_CALL_STATE_EARLY_MEDIA = 4,
    KELVOR_CALL_STATE_CONFIRMED = 5,
    KELVOR_CALL_STATE_CONSULTING = 6,
    KELVOR_CALL_STATE_TERMINATING = 7,
    KELVOR_CALL_STATE_TERMINATED = 8
};
enum {
    KELVOR_CALL_END_REASON_NONE = 0,
    KELVOR_CALL_END_REASON_LOCAL_HANGUP = 1,
    KELVOR_CALL_END_REASON_REMOTE_HANGUP = 2,
    KELVOR_CALL_END_REASON_REFUSED = 3,
    KELVOR_CALL_END_REASON_CANCELLED = 4,
    KELVOR_CALL_END_REASON_UNREACHABLE = 5,
    KELVOR_CALL_END_REASON_FORK_LOST = 6,
    KELVOR_CALL_END_REASON_ABANDONED = 7,
    KELVOR_CALL_END_REASON_EXPIRED = 8
};
enum { KELVOR_VERSTAT_NONE = 0, KELVOR_VERSTAT_PASSED = 1, KELVOR_VERSTAT_FAILED = 2, KELVOR_VERSTAT_NOT_VALIDATED = 3, KELVOR_VERSTAT_OTHER = 4 };
enum { KELVOR_ANSWER_MODE_NONE = 0, KELVOR_ANSWER_MODE_MANUAL = 1, KELVOR_ANSWER_MODE_AUTO = 2, KELVOR_ANSWER_MODE_OTHER = 3 };
enum { KELVOR_RING_SOURCE_UNKNOWN = 0, KELVOR_RING_SOURCE_INTERNAL = 1, KELVOR_RING_SOURCE_EXTERNAL = 2 };
enum {
    KELVOR_PRIVACY_HEADER = 1,
    KELVOR_PRIVACY_SESSION = 2,
    KELVOR_PRIVACY_USER = 4,
    KELVOR_PRIVACY_ID = 8,
    KELVOR_PRIVACY_CRITICAL = 16,
    KELVOR_PRIVACY_NONE = 32
};
enum { KELVOR_DIRECTION_UNKNOWN = 0, KELVOR_DIRECTION_SENDRECV = 1, KELVOR_DIRECTION_SENDONLY = 2, KELVOR_DIRECTION_RECVONLY = 3, KELVOR_DIRECTION_INACTIVE = 4 };
enum {
    KELVOR_MEDIA_FAULT_NONE = 0,
    KELVOR_MEDIA_FAULT_UNSUPPORTED_CODEC = 1,
    KELVOR_MEDIA_FAULT_NO_COMMON_CODEC = 2,
    KELVOR_MEDIA_FAULT_STREAM_REFUSED = 3,
    KELVOR_MEDIA_FAULT_NO_DESCRIPTION = 4,
    KELVOR_MEDIA_FAULT_BAD_DESCRIPTION = 5,
    KELVOR_MEDIA_FAULT_RECORDING = 6,
    KELVOR_MEDIA_FAULT_CODEC = 7,
    KELVOR_MEDIA_FAULT_OTHER = 8,
    KELVOR_MEDIA_FAULT_ICE = 9,
    KELVOR_MEDIA_FAULT_SECURITY_POLICY = 10
};
enum { KELVOR_DIGIT_SOURCE_RTP_EVENT = 0, KELVOR_DIGIT_SOURCE_INFO = 1, KELVOR_DIGIT_SOURCE_IN_BAND = 2 };
enum { KELVOR_KEY_EXCHANGE_NONE = 0, KELVOR_KEY_EXCHANGE_SDES = 1, KELVOR_KEY_EXCHANGE_DTLS_SRTP = 2 };
enum { KELVOR_RECOVERY_OUTCOME_UNKNOWN = 0, KELVOR_RECOVERY_OUTCOME_RUNNING = 1, KELVOR_RECOVERY_OUTCOME_GAVE_UP = 2 };
enum {
    KELVOR_RECOVERY_RUNG_NONE = 0,
    KELVOR_RECOVERY_RUNG_DISTRUST = 1,
    KELVOR_RECOVERY_RUNG_RE_REGISTER = 2,
    KELVOR_RECOVERY_RUNG_WANT_TRANSPORT = 3,
    KELVOR_RECOVERY_RUNG_WANT_ADDRESS = 4
};
enum {
    KELVOR_RECOVERY_FAILURE_NONE = 0,
    KELVOR_RECOVERY_FAILURE_UNREACHABLE = 1,
    KELVOR_RECOVERY_FAILURE_NO_TRANSPORT = 2,
    KELVOR_RECOVERY_FAILURE_UNRESOLVED = 3
};
enum {
    KELVOR_SUBSCRIPTION_STATE_UNKNOWN = 0,
    KELVOR_SUBSCRIPTION_STATE_REQUESTING = 1,
    KELVOR_SUBSCRIPTION_STATE_PENDING = 2,
    KELVOR_SUBSCRIPTION_STATE_ACTIVE = 3,
    KELVOR_SUBSCRIPTION_STATE_RETRYING = 4,
    KELVOR_SUBSCRIPTION_STATE_ENDED = 5
};
enum {
    KELVOR_SUBSCRIPTION_END_UNKNOWN = 0,
    KELVOR_SUBSCRIPTION_END_DEACTIVATED = 1,
    KELVOR_SUBSCRIPTION_END_PROBATION = 2,
    KELVOR_SUBSCRIPTION_END_REJECTED = 3,
    KELVOR_SUBSCRIPTION_END_TIMEOUT = 4,
    KELVOR_SUBSCRIPTION_END_GAVE_UP = 5,
    KELVOR_SUBSCRIPTION_END_NO_RESOURCE = 6,
    KELVOR_SUBSCRIPTION_END_INVARIANT = 7,
    KELVOR_SUBSCRIPTION_END_UNSTATED = 8,
    KELVOR_SUBSCRIPTION_END_UNSUBSCRIBED = 9,
    KELVOR_SUBSCRIPTION_END_BAD_EVENT = 10,
    KELVOR_SUBSCRIPTION_END_REFUSED = 11,
    KELVOR_SUBSCRIPTION_END_REDIRECTED = 12,
    KELVOR_SUBSCRIPTION_END_UNREACHABLE = 13,
    KELVOR_SUBSCRIPTION_END_NO_NOTIFY = 14,
    KELVOR_SUBSCRIPTION_END_EXPIRED = 15
};

/* ---- records of the conventions ------------------------------------------------- */
typedef struct kelvor_abi_version_t {
    size_t size;
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
    uint32_t reserved;
} kelvor_abi_version_t;

typedef struct kelvor_capabilities_t {
    size_t size;
    size_t codec_count;
    uint32_t transports;
    uint32_t features;
} kelvor_capabilities_t;

typedef struct kelvor_codec_info_t {
    size_t size;
    uint32_t codec;
    uint32_t clock_rate;
    uint32_t sample_rate;
    uint32_t static_payload_type;
    uint32_t has_static_payload_type;
    uint32_t reserved;
} kelvor_codec_info_t;

/* ---- events ---------------------------------------------------------------------- */
typedef struct kelvor_stream_stats_t kelvor_stream_stats_t;

typedef struct kelvor_registration_event_t {
    uint32_t state;
    uint32_t failure;
    uint32_t status_code;
    uint64_t expires_ms;
    uint64_t refresh_in_ms;
    uint64_t retry_in_ms;
} kelvor_registration_event_t;

typedef struct kelvor_call_event_t {
    uint32_t state;
    uint32_t end_reason;
    uint32_t status_code;
    uint64_t other;
    uint32_t held_here;
    uint32_t held_there;
    const char* local_sdp;
    size_t local_sdp_len;
    const char* remote_sdp;
    size_t remote_sdp_len;
    uint64_t retry_in_ms;
    const char* from_uri;
    size_t from_uri_len;
    const char* from_display;
    size_t from_display_len;
    const char* to_uri;
    size_t to_uri_len;
    const char* call_id;
    size_t call_id_len;
    uint32_t digit;
    uint32_t cause_sip;
    uint32_t cause_q850;
    const char* cause_text;
    size_t cause_text_len;
    uint32_t identity_trusted;
    const char* asserted_uri;
    size_t asserted_uri_len;
    const char* asserted_display;
    size_t asserted_display_len;
    uint32_t verstat;
    uint32_t privacy;
    const char* diverted_from;
    size_t diverted_from_len;
    const char* diversion_reason;
    size_t diversion_reason_len;
    uint32_t diversion_count;
    uint32_t history_count;
    uint32_t answer_mode;
    uint32_t answer_mode_required;
    uint32_t priv_answer_mode;
    uint32_t priv_answer_mode_required;
    uint32_t has_answer_after;
    uint64_t answer_after_ms;
    uint32_t ring_source;
    const char* alert_info;
    size_t alert_info_len;
    uint32_t verification;
    uint32_t attestation;
    uint32_t verification_failure;
} kelvor_call_event_t;

typedef struct kelvor_transfer_event_t {
    uint32_t status_code;
    uint32_t attended;
    const char* target;
    size_t target_len;
} kelvor_transfer_event_t;

typedef struct kelvor_media_event_t {
    uint32_t codec;
    uint32_t direction;
    uint64_t silent_for_ms;
    uint64_t recorded_ms;
    uint32_t fault;
    const char* reason;
    size_t reason_len;
    const kelvor_stream_stats_t* statistics;
    uint32_t digit;
    uint32_t event_code;
    uint64_t held_ms;
    uint32_t suite;
    uint32_t source;
    uint32_t quality_report_sent;
    uint32_t key_exchange;
    uint32_t encrypted;
    uint32_t authenticated;
} kelvor_media_event_t;

typedef struct kelvor_recovery_event_t {
    uint32_t state;
    uint32_t rung;
    uint32_t reason;
    uint32_t unverified;
} kelvor_recovery_event_t;

typedef struct kelvor_transport_wanted_event_t {
    uint32_t protocol;
    const char* destination;
    size_t destination_len;
    size_t request_bytes;
    uint32_t limit_bytes;
    const char* server_name;
    size_t server_name_len;
    const char* tls_pin_sha256;
    size_t tls_pin_sha256_len;
    const char* tls_client_tag;
    size_t tls_client_tag_len;
} kelvor_transport_wanted_event_t;

typedef struct kelvor_subscription_event_t {
    uint64_t subscription;
    uint32_t state;
    uint32_t reason;
    uint32_t status_code;
    uint32_t has_dialog_info;
    uint64_t expires_ms;
    uint64_t refresh_in_ms;
    uint64_t retry_in_ms;
    uint64_t forked_from;
} kelvor_subscription_event_t;

typedef struct kelvor_announce_event_t {
    uint64_t announcement;
    uint64_t waited_ms;
} kelvor_announce_event_t;

typedef struct kelvor_resolve_event_t {
    uint64_t dialog;
    const char* host;
    size_t host_len;
    uint32_t port;
    uint32_t protocol;
} kelvor_resolve_event_t;

typedef struct kelvor_message_event_t {
    uint64_t message;
    uint64_t subscription;
    uint32_t status_code;
    const char* content_type;
    size_t content_type_len;
    const uint8_t* body;
    size_t body_len;
    uint32_t waiting;
    uint32_t new_messages;
    uint32_t old_messages;
    uint32_t urgent_new_messages;
    uint32_t urgent_old_messages;
    const char* message_account;
    size_t message_account_len;
} kelvor_message_event_t;

typedef struct kelvor_transport_failed_event_t {
    uint32_t transport;
    uint32_t protocol;
    uint32_t error;
    uint32_t tls;
    const char* detail;
    size_t detail_len;
} kelvor_transport_failed_event_t;

/* The arm `kind` names; every byte the arm does not use is zero. Arms of kinds this
 * header does not describe yet read through `bytes`. */
/* The arms of the later event kinds: network, audio, caller verification, progress,
 * conferences, presence, locating, challenges and tokens. */

/* KELVOR_EVENT_KIND_NAT_MAPPING. */
typedef struct kelvor_nat_event_t {
    uint32_t mapping;   /* KELVOR_NAT_MAPPING_* */
    uint32_t signalling; /* 1 a signalling socket, 0 a media socket */
    uint32_t transport; /* the signalling socket's transport number; else 0 */
    uint32_t accounts;  /* accounts whose Contact moved to the public address */
    const char* local;
    size_t local_len;
    const char* mapped; /* empty when unanswered */
    size_t mapped_len;
    const char* previous; /* the old public address when moved */
    size_t previous_len;
} kelvor_nat_event_t;

/* KELVOR_EVENT_KIND_NAT_RELAY; no text holds a credential. */
typedef struct kelvor_nat_relay_event_t {
    uint32_t outcome; /* KELVOR_NAT_RELAY_* */
    uint32_t code;    /* failed: the STUN error code of the refusal, 0 without a usable answer */
    const char* local;
    size_t local_len;
    const char* relayed;
    size_t relayed_len;
    const char* mapped; /* where the server saw the socket from, when it said */
    size_t mapped_len;
    const char* reason;
    size_t reason_len;
} kelvor_nat_relay_event_t;

/* KELVOR_EVENT_KIND_REFERRAL. */
typedef struct kelvor_referral_event_t {
    uint32_t status_code; /* 0 while waiting; 408 on the lapse */
    uint32_t attended;    /* 1 when Refer-To names a dialog to replace */
    const char* target;
    size_t target_len;
    const char* referred_by; /* unverified; null when absent or repeated */
    size_t referred_by_len;
} kelvor_referral_event_t;

/* KELVOR_EVENT_KIND_TURN_STREAM: open (or close) the TCP or TLS connection to `server`
 * that `local` names in the TURN stream calls. */
typedef struct kelvor_turn_stream_event_t {
    uint32_t state;    /* KELVOR_TURN_STREAM_* */
    uint32_t protocol; /* KELVOR_TRANSPORT_TCP or KELVOR_TRANSPORT_TLS */
    const char* local;
    size_t local_len;
    const char* server;
    size_t server_len;
} kelvor_turn_stream_event_t;

/* KELVOR_EVENT_KIND_AUDIO_DEVICES_CHANGED. */
typedef struct kelvor_audio_event_t {
    uint32_t change;    /* KELVOR_AUDIO_CHANGE_* */
    uint32_t origin;    /* KELVOR_AUDIO_ORIGIN_* */
    uint32_t role;      /* for selected, lost, reopened and unavailable; else 0 */
    uint32_t direction; /* when a default changed; else 0 */
    uint32_t device;    /* 0: none */
} kelvor_audio_event_t;

/* KELVOR_EVENT_KIND_STUN_SERVER. */
typedef struct kelvor_stun_server_event_t {
    uint32_t state; /* KELVOR_STUN_SERVER_* */
    const char* server; /* in use now, or the last that failed */
    size_t server_len;
    const char* previous; /* changed: the one used before */
    size_t previous_len;
} kelvor_stun_server_event_t;

/* KelvorVerificationStage, KelvorVerificationOutcome, KelvorVerificationFailure and
 * KelvorAttestation */
enum { KELVOR_VERIFICATION_STAGE_UNKNOWN = 0, KELVOR_VERIFICATION_STAGE_CERTIFICATE_WANTED = 1,
       KELVOR_VERIFICATION_STAGE_VERIFIED = 2 };
enum { KELVOR_VERIFICATION_OUTCOME_NONE = 0, KELVOR_VERIFICATION_OUTCOME_VALID = 1,
       KELVOR_VERIFICATION_OUTCOME_INVALID = 2, KELVOR_VERIFICATION_OUTCOME_ABSENT = 3 };
enum {
    KELVOR_VERIFICATION_FAILURE_NONE = 0,
    KELVOR_VERIFICATION_FAILURE_NO_IDENTITY = 1,
    KELVOR_VERIFICATION_FAILURE_UNSUPPORTED_PASSPORT_TYPE = 2,
    KELVOR_VERIFICATION_FAILURE_MALFORMED = 3,
    KELVOR_VERIFICATION_FAILURE_UNSUPPORTED_ALGORITHM = 4,
    KELVOR_VERIFICATION_FAILURE_STALE = 5,
    KELVOR_VERIFICATION_FAILURE_CERTIFICATE_UNAVAILABLE = 6,
    KELVOR_VERIFICATION_FAILURE_CERTIFICATE_UNREADABLE = 7,
    KELVOR_VERIFICATION_FAILURE_UNTRUSTED = 8,
    KELVOR_VERIFICATION_FAILURE_EXPIRED = 9,
    KELVOR_VERIFICATION_FAILURE_INVALID_CHAIN = 10,
    KELVOR_VERIFICATION_FAILURE_BAD_SIGNATURE = 11,
    KELVOR_VERIFICATION_FAILURE_NUMBER_NOT_COVERED = 12,
    KELVOR_VERIFICATION_FAILURE_ORIG_MISMATCH = 13,
    KELVOR_VERIFICATION_FAILURE_DEST_MISMATCH = 14
};
enum { KELVOR_ATTESTATION_NONE = 0, KELVOR_ATTESTATION_A = 1, KELVOR_ATTESTATION_B = 2, KELVOR_ATTESTATION_C = 3 };

/* KELVOR_EVENT_KIND_CALLER_VERIFICATION: a certificate wanted for an incoming call, or the
 * verdict on who is calling. */
typedef struct kelvor_verification_event_t {
    uint32_t stage;       /* KELVOR_VERIFICATION_STAGE_* */
    uint32_t outcome;     /* KELVOR_VERIFICATION_OUTCOME_* */
    uint32_t failure;     /* KELVOR_VERIFICATION_FAILURE_* */
    uint32_t attestation; /* KELVOR_ATTESTATION_* */
    uint32_t verstat;     /* KELVOR_VERSTAT_* */
    uint32_t response_code; /* the response the failure calls for; 0 for a valid verdict */
    uint32_t refused;       /* 1 when the call was refused with response_code */
    const char* certificate_url;
    size_t certificate_url_len;
    const char* orig; /* the calling number a valid PASSporT was signed for */
    size_t orig_len;
    const char* origid;
    size_t origid_len;
    const char* detail;
    size_t detail_len;
} kelvor_verification_event_t;

/* KelvorProgressKind, KelvorProgressTone, KelvorAmdVerdict and KelvorAmdReason */
enum { KELVOR_PROGRESS_KIND_TONE = 1, KELVOR_PROGRESS_KIND_SPECIAL_INFORMATION = 2, KELVOR_PROGRESS_KIND_ANSWERED = 3,
       KELVOR_PROGRESS_KIND_BEEP = 4 };
enum { KELVOR_PROGRESS_TONE_UNKNOWN = 0, KELVOR_PROGRESS_TONE_DIAL = 1, KELVOR_PROGRESS_TONE_RINGBACK = 2,
       KELVOR_PROGRESS_TONE_BUSY = 3, KELVOR_PROGRESS_TONE_CONGESTION = 4, KELVOR_PROGRESS_TONE_CALL_WAITING = 5,
       KELVOR_PROGRESS_TONE_SPECIAL_INFORMATION = 6 };
enum { KELVOR_AMD_VERDICT_UNKNOWN = 0, KELVOR_AMD_VERDICT_HUMAN = 1, KELVOR_AMD_VERDICT_MACHINE = 2,
       KELVOR_AMD_VERDICT_NOT_SURE = 3 };
enum { KELVOR_AMD_REASON_NONE = 0, KELVOR_AMD_REASON_SHORT_GREETING = 1, KELVOR_AMD_REASON_TOO_MANY_WORDS = 2,
       KELVOR_AMD_REASON_LONG_GREETING = 3, KELVOR_AMD_REASON_INITIAL_SILENCE = 4, KELVOR_AMD_REASON_TIMEOUT = 5 };

/* KELVOR_EVENT_KIND_PROGRESS_DETECTED; `what` says which members mean anything. */
typedef struct kelvor_progress_event_t {
    uint32_t what;    /* KELVOR_PROGRESS_KIND_* */
    uint32_t tone;    /* KELVOR_PROGRESS_TONE_* */
    uint32_t verdict; /* KELVOR_AMD_VERDICT_* */
    uint32_t reason;  /* KELVOR_AMD_REASON_* */
    uint64_t at_ms;
    uint64_t initial_silence_ms;
    uint64_t greeting_ms;
    uint32_t words;
    uint32_t frequency_hz; /* a beep's */
    uint64_t length_ms;    /* a beep's */
    uint32_t sit_hz_1;
    uint32_t sit_hz_2;
    uint32_t sit_hz_3;
    uint32_t sit_ms_1;
    uint32_t sit_ms_2;
    uint32_t sit_ms_3;
} kelvor_progress_event_t;

/* KelvorConferenceUpdate */
enum { KELVOR_CONFERENCE_UPDATE_APPLIED = 1, KELVOR_CONFERENCE_UPDATE_ENDED = 2 };

/* KELVOR_EVENT_KIND_CONFERENCE_CHANGED. */
typedef struct kelvor_conference_event_t {
    uint64_t subscription;
    uint32_t update;  /* KELVOR_CONFERENCE_UPDATE_*; 0 for every other outcome */
    uint32_t version; /* 0 when there is no document any more */
    uint32_t users;
} kelvor_conference_event_t;

/* KELVOR_EVENT_KIND_TEXT_RECEIVED. */
typedef struct kelvor_text_event_t {
    const char* text;
    size_t text_len;
    uint32_t missing; /* lost blocks, each marked in `text` by U+FFFD */
} kelvor_text_event_t;

/* KelvorPresenceKind, KelvorPublicationState and KelvorPublishFailure */
enum { KELVOR_PRESENCE_KIND_WATCHED = 1, KELVOR_PRESENCE_KIND_PUBLICATION = 2 };
enum { KELVOR_PUBLICATION_STATE_UNKNOWN = 0, KELVOR_PUBLICATION_STATE_PUBLISHED = 1,
       KELVOR_PUBLICATION_STATE_REMOVED = 2, KELVOR_PUBLICATION_STATE_EXPIRED = 3, KELVOR_PUBLICATION_STATE_FAILED = 4 };
enum { KELVOR_PUBLISH_FAILURE_NONE = 0, KELVOR_PUBLISH_FAILURE_BAD_EVENT = 1,
       KELVOR_PUBLISH_FAILURE_INTERVAL_TOO_BRIEF = 2, KELVOR_PUBLISH_FAILURE_NO_ENTITY_TAG = 3,
       KELVOR_PUBLISH_FAILURE_REFUSED = 4, KELVOR_PUBLISH_FAILURE_UNREACHABLE = 5 };

/* KELVOR_EVENT_KIND_PRESENCE_CHANGED: a watched presentity, or this end's publication. */
typedef struct kelvor_presence_event_t {
    uint32_t kind;         /* KELVOR_PRESENCE_KIND_* */
    uint64_t subscription; /* watched: which subscription */
    uint32_t basic;        /* watched: KELVOR_BASIC_* */
    uint32_t activity;     /* watched: KELVOR_ACTIVITY_* */
    const char* entity;
    size_t entity_len;
    const char* note;
    size_t note_len;
    uint32_t publication_state; /* publication: KELVOR_PUBLICATION_STATE_* */
    uint32_t failure;           /* publication: KELVOR_PUBLISH_FAILURE_* */
    uint32_t status_code;
    uint64_t expires_ms;
    uint64_t refresh_in_ms;
} kelvor_presence_event_t;

/* KELVOR_EVENT_KIND_LOCAL_CONFERENCE_CHANGED. */
typedef struct kelvor_local_conference_event_t {
    uint64_t conference;
    uint32_t change;    /* KelvorLocalConferenceChange */
    uint32_t departure; /* KelvorDeparture for a member that left; else 0 */
    uint64_t member;    /* who joined or left; 0 for the other changes */
    uint32_t members;
    uint32_t talkers;
    uint64_t loudest; /* 0 when nobody talks */
} kelvor_local_conference_event_t;

/* KELVOR_EVENT_KIND_LOOKUP_WANTED, _LOCATED and _LOCATE_FAILED. */
typedef struct kelvor_locate_event_t {
    uint32_t record;  /* lookup: KELVOR_DNS_RECORD_* to ask `name` for */
    uint32_t failure; /* locate failed: KELVOR_LOCATE_FAILURE_* */
    const char* name; /* lookup: the name to ask, handed back with the answer */
    size_t name_len;
    const char* targets; /* located: every address, comma-separated, the one in use first */
    size_t targets_len;
    uint64_t retry_in_ms; /* locate failed: until the retry; an earlier address stays in use */
} kelvor_locate_event_t;

/* KelvorChallengeRefusal */
enum { KELVOR_CHALLENGE_REFUSAL_NOT_THE_SERVER = 1, KELVOR_CHALLENGE_REFUSAL_NOT_THE_REALM = 2 };

/* KELVOR_EVENT_KIND_CHALLENGE_DECLINED. */
typedef struct kelvor_challenge_event_t {
    uint32_t refusal; /* KELVOR_CHALLENGE_REFUSAL_* */
    const char* server;
    size_t server_len;
    const char* realms; /* separated by line feeds */
    size_t realms_len;
} kelvor_challenge_event_t;

/* KelvorTokenError */
enum { KELVOR_TOKEN_ERROR_NONE = 0, KELVOR_TOKEN_ERROR_INVALID_REQUEST = 1, KELVOR_TOKEN_ERROR_INVALID_TOKEN = 2,
       KELVOR_TOKEN_ERROR_INSUFFICIENT_SCOPE = 3, KELVOR_TOKEN_ERROR_INVALID_SCOPE = 4, KELVOR_TOKEN_ERROR_OTHER = 5 };

/* KELVOR_EVENT_KIND_TOKEN_REQUIRED; texts are empty when absent. */
typedef struct kelvor_token_event_t {
    uint32_t error; /* KELVOR_TOKEN_ERROR_* */
    uint32_t proxy; /* 1 for a proxy's 407, 2 for a 401 */
    const char* server;
    size_t server_len;
    const char* realm;
    size_t realm_len;
    const char* scope;
    size_t scope_len;
    const char* authz_server;
    size_t authz_server_len;
    const char* error_code;
    size_t error_code_len;
} kelvor_token_event_t;

/* KELVOR_EVENT_KIND_NETWORK_TEST. */
typedef struct kelvor_network_test_event_t {
    uint32_t test;
    uint32_t verdict; /* KELVOR_NETWORK_VERDICT_* */
    uint32_t stun;    /* KELVOR_NETWORK_PROBE_* */
    uint32_t nat;     /* KELVOR_NAT_KIND_* */
    uint32_t turn;    /* KELVOR_NETWORK_PROBE_* */
    uint32_t turn_protocol;
    uint32_t server; /* KELVOR_SERVER_REACH_* */
    uint32_t server_status;
    uint32_t server_round_trip_ms;
    uint32_t echo; /* KELVOR_NETWORK_PROBE_* */
    uint32_t echo_verdict;
    float loss_percent;
    float jitter_ms;
    uint32_t has_round_trip;
    uint32_t round_trip_ms;
    uint32_t one_way_delay_ms;
    uint32_t r_factor;
    float mos;
    const char* local;
    size_t local_len;
    const char* mapped;
    size_t mapped_len;
} kelvor_network_test_event_t;

typedef union kelvor_event_payload_t {
    kelvor_registration_event_t registration;
    kelvor_call_event_t call;
    kelvor_transfer_event_t transfer;
    kelvor_media_event_t media;
    kelvor_recovery_event_t recovery;
    kelvor_transport_wanted_event_t transport_wanted;
    kelvor_subscription_event_t subscription;
    kelvor_announce_event_t announce;
    kelvor_resolve_event_t resolve;
    kelvor_message_event_t message;
    kelvor_transport_failed_event_t transport_failed;
    kelvor_nat_event_t nat;
    kelvor_nat_relay_event_t relay;
    kelvor_referral_event_t referral;
    kelvor_turn_stream_event_t turn_stream;
    kelvor_audio_event_t audio;
    kelvor_stun_server_event_t stun_server;
    kelvor_verification_event_t verification;
    kelvor_progress_event_t progress;
    kelvor_conference_event_t conference;
    kelvor_text_event_t text;
    kelvor_presence_event_t presence;
    kelvor_local_conference_event_t local_conference;
    kelvor_locate_event_t locate;
    kelvor_challenge_event_t challenge;
    kelvor_token_event_t token;
    kelvor_network_test_event_t network_test;
    uint8_t bytes[328];
} kelvor_event_payload_t;

/* Owned by the library and valid, with everything it points to, only while the event
 * callback runs. */
typedef struct kelvor_event_t {
    size_t size;
    uint64_t stack;
    uint32_t kind;
    uint64_t account;
    uint64_t call;
    const uint8_t* message;
    size_t message_len;
    kelvor_event_payload_t payload;
} kelvor_event_t;

typedef void (*KelvorEventCallback)(const kelvor_event_t* event, void* user_data);
typedef void (*KelvorAudioTransmitCallback)(const void* transmit, void* user_data);

/* ---- stacks ---------------------------------------------------------------------- */
typedef struct kelvor_stack_config_t {
    size_t size;
    KelvorEventCallback event_callback;
    void* event_user_data;
    uint32_t transport;
    const char* bind_address;
    size_t bind_address_len;
    const char* user_agent;
    size_t user_agent_len;
    const uint8_t* entropy;
    size_t entropy_len;
    uint64_t timer_t1_ms;
    uint64_t timer_t2_ms;
    uint64_t timer_t4_ms;
    const char* codecs;
    size_t codecs_len;
    uint32_t frame_ms;
    uint32_t offer_dtmf;
    uint32_t offer_rtcp_mux;
    uint32_t silence_suppression;
    uint32_t media_stall_watchdog;
    uint64_t media_stall_ms;
    uint64_t media_clock_unix_seconds;
    const uint8_t* media_seed;
    size_t media_seed_len;
    uint32_t srtp;
    uint32_t ice;
    uint32_t nat;
    const char* stun_server;
    size_t stun_server_len;
    uint32_t g729_annex_b;
    const char* turn_server;
    size_t turn_server_len;
    const char* turn_username;
    size_t turn_username_len;
    const uint8_t* turn_password;
    size_t turn_password_len;
    uint32_t referrals;
    uint32_t registrar_keepalive;
    uint64_t registrar_keepalive_ms;
    uint32_t turn_transport;
    uint32_t audio;
    uint32_t audio_activation;
    KelvorAudioTransmitCallback audio_transmit_callback;
    void* audio_transmit_user_data;
    uint64_t audio_probe_ms;
    uint32_t audio_device_rate_hz;
    uint32_t max_dialogs;
    uint32_t max_server_transactions;
    uint32_t diagnostic_decisions;
    uint32_t diagnostic_records;
    uint32_t dtmf_detection;
    const char* stun_fallbacks;
    size_t stun_fallbacks_len;
    uint32_t rtp_port_min;
    uint32_t rtp_port_max;
    /* 368 bytes end here: the smallest record a stack accepts. */
    const char* srtp_suites;
    size_t srtp_suites_len;
    uint32_t path_mtu;
    uint32_t datagram_without_stream_bytes;
    /* A secret of 16 bytes or more from the host's secure store: the key of the log's
     * pseudonyms, so the same secret gives the same pseudonyms across runs. Never log it. */
    const uint8_t* pseudonym_salt;
    size_t pseudonym_salt_len;
    uint32_t diagnostic_trace;
    uint32_t reserved;
    uint32_t system_echo_cancellation;
    uint32_t reserved_35;
    uint32_t held_audio;
    uint32_t reserved_36;
    uint32_t ice_trickle;
    uint32_t reserved_1_4;
} kelvor_stack_config_t;

typedef struct kelvor_stack_settings_t {
    size_t size;
    uint32_t transport;
    uint32_t retransmits;
    uint64_t timer_t1_ms;
    uint64_t timer_t2_ms;
    uint64_t timer_t4_ms;
    size_t codec_count;
    uint32_t frame_ms;
    uint32_t offer_dtmf;
    uint32_t offer_rtcp_mux;
    uint32_t silence_suppression;
    uint64_t media_stall_ms;
    uint32_t g729_annex_b;
    uint32_t referrals;
    uint64_t registrar_keepalive_ms;
    uint32_t max_dialogs;
    uint32_t max_server_transactions;
    uint32_t diagnostic_decisions;
    uint32_t diagnostic_records;
    uint32_t rtp_port_min;
    uint32_t rtp_port_max;
    /* 112 bytes end here. */
    uint32_t path_mtu;
    uint32_t datagram_without_stream_bytes;
    uint32_t srtp_suite_count;
    uint32_t pseudonym_salted;
    uint32_t diagnostic_trace;
    uint32_t system_echo_cancellation;
} kelvor_stack_settings_t;

typedef struct kelvor_poll_result_t {
    size_t size;
    size_t events_delivered;
    size_t events_unclaimed;
    size_t transmits_discarded;
    uint32_t has_deadline;
    uint64_t next_poll_in_ms;
} kelvor_poll_result_t;

/* ---- signalling transports --------------------------------------------------------- */
typedef struct kelvor_transmit_t {
    size_t size;
    uint32_t transport;
    uint32_t protocol;
    uint8_t* data;
    size_t capacity;
    size_t len;
    char* destination;
    size_t destination_capacity;
    size_t destination_len;
    char* source;
    size_t source_capacity;
    size_t source_len;
} kelvor_transmit_t;

typedef struct kelvor_transport_failure_t {
    size_t size;
    uint32_t transport;
    uint32_t error;
    uint32_t tls;
    const char* detail;
    size_t detail_len;
} kelvor_transport_failure_t;

typedef struct kelvor_stream_opening_t {
    size_t size;
    uint32_t transport;
    uint32_t protocol;
    const char* destination;
    size_t destination_len;
    const char* server_name;
    size_t server_name_len;
    const char* tls_pin_sha256;
    size_t tls_pin_sha256_len;
    /* 64 bytes end here. */
    const char* tls_client_tag;
    size_t tls_client_tag_len;
} kelvor_stream_opening_t;

/* ---- functions that need no stack ------------------------------------------------- */
KELVOR_API const char* kelvor_status_name(uint32_t status);
KELVOR_API uint32_t kelvor_last_error_message(char* buffer, size_t capacity, size_t* needed);
KELVOR_API uint32_t kelvor_abi_check(uint32_t major, uint32_t minor);
KELVOR_API uint32_t kelvor_abi_version(kelvor_abi_version_t* out);
KELVOR_API uint32_t kelvor_abi_struct_size(const char* name, size_t name_len, size_t* out_size);
KELVOR_API uint32_t kelvor_abi_versioned_count(size_t* out_count);
KELVOR_API uint32_t kelvor_capabilities(kelvor_capabilities_t* out);
KELVOR_API uint32_t kelvor_codec_count(size_t* out_count);
KELVOR_API uint32_t kelvor_codec_at(size_t index, kelvor_codec_info_t* out);
KELVOR_API const char* kelvor_codec_name(uint32_t codec);
KELVOR_API const char* kelvor_event_kind_name(uint32_t kind);

/* ---- stacks ---------------------------------------------------------------------- */
KELVOR_API uint32_t kelvor_stack_create(const kelvor_stack_config_t* config, uint64_t* out_stack);
KELVOR_API uint32_t kelvor_stack_destroy(uint64_t stack);
KELVOR_API uint32_t kelvor_stack_settings(uint64_t stack, kelvor_stack_settings_t* out);
KELVOR_API uint32_t kelvor_stack_codec_order(uint64_t stack, uint32_t* out_codecs, size_t capacity,
                                             size_t* out_count);
KELVOR_API uint32_t kelvor_stack_srtp_suite_order(uint64_t stack, uint32_t* out_suites, size_t capacity,
                                                  size_t* out_count);
KELVOR_API uint32_t kelvor_stack_cold_start(uint64_t stack, uint64_t now_ms);
KELVOR_API uint32_t kelvor_stack_poll(uint64_t stack, uint64_t now_ms, kelvor_poll_result_t* result);

/* ---- signalling transports --------------------------------------------------------- */
KELVOR_API uint32_t kelvor_stack_transport_bind(uint64_t stack, uint32_t transport, uint32_t protocol,
                                                const char* local, size_t local_len, const char* remote,
                                                size_t remote_len, uint64_t now_ms, uint32_t* out_transport);
KELVOR_API uint32_t kelvor_stack_poll_transmit(uint64_t stack, kelvor_transmit_t* transmit);
KELVOR_API uint32_t kelvor_stack_receive_datagram(uint64_t stack, uint32_t transport, const uint8_t* data,
                                                  size_t data_len, const char* from, size_t from_len,
                                                  const char* to, size_t to_len, uint64_t now_ms);
KELVOR_API uint32_t kelvor_stack_receive_stream(uint64_t stack, uint32_t transport, const uint8_t* data,
                                                size_t data_len, uint64_t now_ms);
KELVOR_API uint32_t kelvor_stack_stream_opening(uint64_t stack, const kelvor_stream_opening_t* opening);
KELVOR_API uint32_t kelvor_stack_stream_closed(uint64_t stack, uint32_t transport, uint64_t now_ms);
KELVOR_API uint32_t kelvor_stack_transport_failed(uint64_t stack, uint32_t transport, uint32_t error,
                                                  uint64_t now_ms);
KELVOR_API uint32_t kelvor_stack_transport_failed_with(uint64_t stack, const kelvor_transport_failure_t* failure,
                                                       uint64_t now_ms);
KELVOR_API uint32_t kelvor_advertised_address(const char* bound, size_t bound_len, const char* peer,
                                              size_t peer_len, char* buffer, size_t capacity, size_t* out_len);

/* ---- engine log, diagnostics and counters ---------------------------------------- */
/* Besides KELVOR_LOG_LEVEL_DEBUG (4) and KELVOR_LOG_LEVEL_TRACE (5) above. */
enum { KELVOR_LOG_LEVEL_OFF = 0, KELVOR_LOG_LEVEL_ERROR = 1, KELVOR_LOG_LEVEL_WARN = 2, KELVOR_LOG_LEVEL_INFO = 3 };
typedef uint32_t KelvorLogLevel;

/* One log line, already redacted. The record and its texts live only during the callback. */
typedef struct kelvor_log_record_t {
    size_t size;
    uint64_t stack;
    uint32_t level;
    const char* target;
    size_t target_len;
    const char* message;
    size_t message_len;
    uint64_t suppressed; /* lines dropped by the rate limit or the queue since the last one delivered */
} kelvor_log_record_t;

typedef void (*KelvorLogCallback)(const kelvor_log_record_t* record, void* user_data);

/* Health counters; all count up from the stack's creation except active_calls. */
typedef struct kelvor_counters_t {
    size_t size;
    uint64_t registrations_attempted;
    uint64_t registrations_succeeded;
    uint64_t registrations_failed_rejected;
    uint64_t registrations_failed_bad_credentials;
    uint64_t registrations_failed_unreachable;
    uint64_t registrations_failed_redirected;
    uint64_t calls_ended_local_hangup;
    uint64_t calls_ended_remote_hangup;
    uint64_t calls_ended_refused;
    uint64_t calls_ended_cancelled;
    uint64_t calls_ended_unreachable;
    uint64_t calls_ended_fork_lost;
    uint64_t calls_ended_abandoned;
    uint64_t calls_ended_expired;
    uint64_t media_gaps;
    uint64_t jitter_buffer_events;
    uint64_t stream_transport_wanted;
    uint64_t active_calls;
    uint64_t events_dropped;
    uint64_t farewells_dropped;
    uint64_t screened_refused_by_policy;
    uint64_t screened_refused_by_rate;
    uint64_t screened_refused_by_crowding;
    uint64_t screened_refused_by_replaces;
    uint64_t requests_retransmitted;
    uint64_t responses_retransmitted;
    uint64_t transactions_timed_out;
    uint64_t requests_refused_at_limit;
} kelvor_counters_t;

/* The callback runs at the end of calls on the stack, outside its lock, and may call back in.
 * Level 0 or a null callback turns the log off and discards what is queued. */
KELVOR_API uint32_t kelvor_stack_log(uint64_t stack, uint32_t level, KelvorLogCallback callback, void* user_data);
/* on: 0 leaves it, 1 logs SIP messages with only credentials and keys taken out, 2 pseudonymises again. */
KELVOR_API uint32_t kelvor_stack_diagnostic_trace(uint64_t stack, uint32_t on);
KELVOR_API uint32_t kelvor_stack_diagnostics_json(uint64_t stack, char* buffer, size_t capacity, size_t* needed);
/* Never refused as busy: while another thread holds the stack it answers with the last kept
 * snapshot. At most 16,383 bytes, so 16,384 always hold it with its NUL. */
KELVOR_API uint32_t kelvor_stack_state_text(uint64_t stack, char* buffer, size_t capacity, size_t* needed);
KELVOR_API uint32_t kelvor_stack_counters(uint64_t stack, kelvor_counters_t* out);

/* ---- the message hook ------------------------------------------------------------- */
enum { KELVOR_HOOK_OUTGOING = 1, KELVOR_HOOK_INCOMING = 2 };
enum { KELVOR_HOOK_KEEP = 0, KELVOR_HOOK_REPLACE = 1, KELVOR_HOOK_DROP = 2 };

/* One message on its way out or in; `remote` and `message` live only during the callback. */
typedef struct kelvor_hooked_message_t {
    size_t size;
    uint64_t stack;
    uint32_t direction;
    uint32_t transport; /* KELVOR_TRANSPORT_UDP ... KELVOR_TRANSPORT_WSS */
    const char* remote;
    size_t remote_len;
    const uint8_t* message;
    size_t message_len;
} kelvor_hooked_message_t;

/* Runs under the stack lock: calls on the same stack from inside it are refused as busy. */
typedef uint32_t (*KelvorMessageHookCallback)(const kelvor_hooked_message_t* message, void* user_data);

KELVOR_API uint32_t kelvor_stack_message_hook(uint64_t stack, KelvorMessageHookCallback callback, void* user_data);
/* From inside a hook callback only. An outgoing replacement must be one readable SIP message
 * of at most 65,535 bytes (65,507 over UDP); otherwise the original goes out. */
KELVOR_API uint32_t kelvor_hooked_message_replace(const uint8_t* bytes, size_t len);

/* ---- caller verification and certificate checks for the host's TLS verifier ------- */
/* Replaced whole by each call; anchors PEM or DER, at most 4,194,304 bytes. */
typedef struct kelvor_stir_config_t {
    size_t size;
    const uint8_t* anchors;
    size_t anchors_len;
    uint64_t freshness_seconds;   /* 0: 60 */
    uint64_t certificate_wait_ms; /* 0: 4000 */
    uint64_t unix_seconds;        /* the wall clock at now_ms; 0 keeps the one set before */
    uint32_t accept_service_provider_codes;
    uint32_t reserved;
} kelvor_stir_config_t;

KELVOR_API uint32_t kelvor_stack_stir(uint64_t stack, const kelvor_stir_config_t* config, uint64_t now_ms);

enum { KELVOR_DOMAIN_RULES_PLATFORM = 0, KELVOR_DOMAIN_RULES_RFC5922 = 1 };
enum {
    KELVOR_DOMAIN_IDENTITY_NONE = 0,
    KELVOR_DOMAIN_IDENTITY_SIP_URI = 1,
    KELVOR_DOMAIN_IDENTITY_DNS_NAME = 2,
    KELVOR_DOMAIN_IDENTITY_WILDCARD = 3
};
typedef uint32_t KelvorDomainRules;
typedef uint32_t KelvorDomainIdentity;

/* Stateless and lock-free: any thread may call them. 0 accepts, 25 refuses. */
KELVOR_API uint32_t kelvor_certificate_check_domain(const uint8_t* certificate, size_t certificate_len,
                                                    const char* domain, size_t domain_len, uint32_t rules,
                                                    uint32_t platform_matched, uint32_t* out_identity);
KELVOR_API uint32_t kelvor_certificate_check_domain_in_chain(const uint8_t* certificate, size_t certificate_len,
                                                             const uint8_t* issuers, size_t issuers_len,
                                                             const char* domain, size_t domain_len, uint32_t rules,
                                                             uint32_t platform_matched, uint32_t* out_identity);

/* ---- accounts and registration ------------------------------------------------------ */
enum {
    KELVOR_SESSION_TIMER_DEFAULT = 0,
    KELVOR_SESSION_TIMER_OFF = 1,
    KELVOR_SESSION_TIMER_INTERVAL = 2
};

/* One extra header field; an array element, so it never grows and has no `size`. */
typedef struct kelvor_header_t {
    const char* name;
    size_t name_len;
    const char* value;
    size_t value_len;
} kelvor_header_t;

/* One SIP identity of a stack. The password is copied during the call and kept by the
 * library only in memory it wipes. */
typedef struct kelvor_account_config_t {
    size_t size;
    const char* aor;
    size_t aor_len;
    const char* registrar;
    size_t registrar_len;
    const char* contact;
    size_t contact_len;
    const char* registrar_address;
    size_t registrar_address_len;
    const char* display_name;
    size_t display_name_len;
    const char* auth_user;
    size_t auth_user_len;
    /* Given together with auth_user. Unlike the other texts, a non-null pointer with length 0
     * gives the empty password (a challenge is answered with it); only null gives none. */
    const char* auth_password;
    size_t auth_password_len;
    const char* instance_id;
    size_t instance_id_len;
    uint64_t expires_seconds;
    const kelvor_header_t* headers;
    size_t headers_len;
    uint32_t transport;
    const char* push_provider;
    size_t push_provider_len;
    const char* push_prid;
    size_t push_prid_len;
    const char* push_param;
    size_t push_param_len;
    uint32_t push_wakes_itself;
    const char* quality_report_uri;
    size_t quality_report_uri_len;
    uint32_t session_timer;
    uint64_t session_interval_seconds;
    uint32_t privacy;
    const char* trusted_peers;
    size_t trusted_peers_len;
    uint32_t srtp;
    const char* srtp_suites;
    size_t srtp_suites_len;
    uint32_t stir_verification;
    const uint8_t* stir_key;
    size_t stir_key_len;
    const char* stir_certificate_url;
    size_t stir_certificate_url_len;
    const char* stir_orig;
    size_t stir_orig_len;
    const char* stir_origid;
    size_t stir_origid_len;
    uint32_t stir_attestation;
    uint64_t recording_in_clear;
    /* 392 bytes end here: the smallest record an account accepts. */
    uint64_t keepalive_ms;
    const char* server_uri;
    size_t server_uri_len;
    const char* tls_pin_sha256;
    size_t tls_pin_sha256_len;
    uint32_t server_naptr;
    uint32_t reserved;
    uint32_t stream_protocol;
    uint32_t reserved_35;
    const char* realms;
    size_t realms_len;
    const char* websocket_host;
    size_t websocket_host_len;
    const char* websocket_resource;
    size_t websocket_resource_len;
    uint32_t webrtc;
    uint32_t reserved_1_4;
    uint32_t unsolicited_mwi;
    uint32_t reserved_1_10;
    const char* tls_client_tag;
    size_t tls_client_tag_len;
} kelvor_account_config_t;

KELVOR_API uint32_t kelvor_account_add(uint64_t stack, const kelvor_account_config_t* config, uint64_t* out_account);
KELVOR_API uint32_t kelvor_account_register(uint64_t stack, uint64_t account, uint64_t now_ms);
KELVOR_API uint32_t kelvor_account_unregister(uint64_t stack, uint64_t account, uint64_t now_ms);
KELVOR_API uint32_t kelvor_account_refresh_binding(uint64_t stack, uint64_t account, uint64_t now_ms);
KELVOR_API uint32_t kelvor_account_retarget(uint64_t stack, uint64_t account, const char* registrar_address,
                                            size_t registrar_address_len, uint64_t now_ms);
KELVOR_API uint32_t kelvor_account_rebind(uint64_t stack, uint64_t account, uint32_t transport, const char* remote,
                                          size_t remote_len, const char* contact, size_t contact_len, uint64_t now_ms);
/* A Contact an earlier run of the host registered for the account (one that ended without
 * taking it back, a crash say): the next REGISTER withdraws it (";expires=0") before binding
 * the account's own, as after a rebind. Its own Contact, or one already to withdraw, changes nothing. */
KELVOR_API uint32_t kelvor_account_withdraw(uint64_t stack, uint64_t account, const char* contact,
                                            size_t contact_len);
KELVOR_API uint32_t kelvor_account_remove(uint64_t stack, uint64_t account);
KELVOR_API uint32_t kelvor_account_registration_state(uint64_t stack, uint64_t account, uint32_t* out_state);
KELVOR_API uint32_t kelvor_account_freeze(uint64_t stack, uint64_t account, uint8_t* buffer, size_t buffer_len,
                                          size_t* out_len, uint64_t now_ms);
KELVOR_API uint32_t kelvor_account_thaw(uint64_t stack, uint64_t account, const uint8_t* snapshot,
                                        size_t snapshot_len, uint64_t asleep_ms, uint64_t now_ms);
KELVOR_API uint32_t kelvor_account_time_to_ready(uint64_t stack, uint64_t account, uint32_t* out_has_value,
                                                 uint64_t* out_ms);
KELVOR_API uint32_t kelvor_account_set_access_token(uint64_t stack, uint64_t account, const char* token,
                                                    size_t token_len);
/* ---- calls: placing, ringing, answering, refusing and ending ------------------------ */
/* The call a stack places or answers. `media_address` makes the stack write the session
 * description; `sdp` is one the application wrote. 152 bytes end at `focus`. */
typedef struct kelvor_call_config_t {
    size_t size;
    const char* target;
    size_t target_len;
    const uint8_t* sdp;
    size_t sdp_len;
    const char* destination;
    size_t destination_len;
    uint32_t keep_all_forks;
    const char* media_address;
    size_t media_address_len;
    const kelvor_header_t* headers;
    size_t headers_len;
    uint32_t srtp;
    uint32_t transport;
    const char* codecs;
    size_t codecs_len;
    uint32_t ice;
    const char* text_address;
    size_t text_address_len;
    uint32_t feedback;
    uint32_t focus;
    /* 152 bytes end here. */
    uint32_t follow_redirects;
    uint32_t reserved;
    uint32_t ice_trickle;
    uint32_t reserved_1_4;
} kelvor_call_config_t;

KELVOR_API uint32_t kelvor_call_place(uint64_t stack, uint64_t account, const kelvor_call_config_t* config,
                                      uint64_t* out_call, uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_ring(uint64_t stack, uint64_t call, const uint8_t* sdp, size_t sdp_len,
                                     uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_ring_media(uint64_t stack, uint64_t call, const kelvor_call_config_t* config,
                                           uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_answer(uint64_t stack, uint64_t call, const uint8_t* sdp, size_t sdp_len,
                                       uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_answer_media(uint64_t stack, uint64_t call, const char* media_address,
                                             size_t media_address_len, uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_answer_with(uint64_t stack, uint64_t call, const kelvor_call_config_t* config,
                                            uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_reject(uint64_t stack, uint64_t call, uint32_t status, uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_redirect(uint64_t stack, uint64_t call, uint32_t status_code, const char* targets,
                                         size_t targets_len, const char* reason, size_t reason_len, uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_accept_session(uint64_t stack, uint64_t call, const uint8_t* sdp, size_t sdp_len,
                                               uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_reject_session(uint64_t stack, uint64_t call, uint32_t status, uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_hangup(uint64_t stack, uint64_t call, uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_hangup_for(uint64_t stack, uint64_t call, uint32_t sip_cause, uint32_t q850_cause,
                                           const char* text, size_t text_len, uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_state(uint64_t stack, uint64_t call, uint32_t* out_state);
KELVOR_API uint32_t kelvor_call_hold_state(uint64_t stack, uint64_t call, uint32_t* out_here, uint32_t* out_there);

/* ---- call media: the media table, datagrams and application-mode frames ------------ */
/* A media handle reaches one call's running media without the stack lock, from any
 * thread: the host's audio thread hands in captured frames and takes frames to play,
 * its network thread hands datagrams in and out. */
#define KELVOR_MEDIA_PACKET_BYTES 1500

enum {
    KELVOR_ARRIVAL_UNKNOWN = 0,
    KELVOR_ARRIVAL_QUEUED = 1,
    KELVOR_ARRIVAL_DROPPED = 2,
    KELVOR_ARRIVAL_CONTROL = 3,
    KELVOR_ARRIVAL_GOODBYE = 4,
    KELVOR_ARRIVAL_CONTROL_REFUSED = 5,
    KELVOR_ARRIVAL_HANDSHAKE = 6,
    KELVOR_ARRIVAL_NOT_KEYED = 7
};
typedef uint32_t KelvorArrival;

enum {
    KELVOR_PLAYBACK_UNKNOWN = 0,
    KELVOR_PLAYBACK_PACKET = 1,
    KELVOR_PLAYBACK_CONCEALED = 2,
    KELVOR_PLAYBACK_COMFORT_NOISE = 3,
    KELVOR_PLAYBACK_SILENCE = 4
};
typedef uint32_t KelvorPlayback;

/* One datagram on its way out, written into the caller's buffers: `data` has room for
 * at least KELVOR_MEDIA_PACKET_BYTES, `destination` (optional) for KELVOR_ADDRESS_BYTES. */
typedef struct kelvor_media_packet_t {
    size_t size;
    uint8_t* data;
    size_t capacity;
    size_t len;
    char* destination;
    size_t destination_capacity;
    size_t destination_len;
    uint32_t protocol;
    uint32_t reserved;
} kelvor_media_packet_t;

/* One captured frame for the host's processor, valid during the callback only. */
typedef struct kelvor_processor_frame_t {
    size_t size;
    uint32_t reset;
    const int16_t* near_end;
    size_t near_end_len;
    const int16_t* far_end;
    size_t far_end_len;
    int16_t* out;
    size_t out_len;
} kelvor_processor_frame_t;

typedef void (*KelvorProcessorCallback)(const kelvor_processor_frame_t* frame, void* user_data);

KELVOR_API uint32_t kelvor_call_media(uint64_t stack, uint64_t call, uint64_t* out_media);
KELVOR_API uint32_t kelvor_call_media_readdress(uint64_t stack, uint64_t call, const char* media_address,
                                                size_t media_address_len, const char* public_address,
                                                size_t public_address_len, uint64_t now_ms);
KELVOR_API uint32_t kelvor_media_release(uint64_t media);
KELVOR_API uint32_t kelvor_media_receive(uint64_t media, const uint8_t* data, size_t data_len, const char* from,
                                         size_t from_len, uint64_t now_ms, uint32_t* out_arrival);
KELVOR_API uint32_t kelvor_media_poll_transmit(uint64_t media, uint64_t now_ms, kelvor_media_packet_t* packet);
KELVOR_API uint32_t kelvor_media_poll_rtcp(uint64_t media, uint64_t now_ms, kelvor_media_packet_t* packet);
KELVOR_API uint32_t kelvor_media_poll_recording(uint64_t media, kelvor_media_packet_t* packet,
                                                uint32_t* out_far_end);
KELVOR_API uint32_t kelvor_media_capture(uint64_t media, uint64_t now_ms, const int16_t* samples,
                                         size_t samples_len, kelvor_media_packet_t* packet);
KELVOR_API uint32_t kelvor_media_playback(uint64_t media, int16_t* samples, size_t samples_len,
                                          size_t* out_written, uint32_t* out_source);
KELVOR_API uint32_t kelvor_media_set_app_rate(uint64_t media, uint32_t hz);
KELVOR_API uint32_t kelvor_media_dialling(uint64_t media, uint32_t* out_dialling, size_t* out_waiting);
KELVOR_API uint32_t kelvor_media_stop_dialling(uint64_t media);
KELVOR_API uint32_t kelvor_media_attach_processor(uint64_t media, KelvorProcessorCallback callback,
                                                  void* user_data);
KELVOR_API uint32_t kelvor_media_detach_processor(uint64_t media, uint32_t* out_attached);
KELVOR_API uint32_t kelvor_media_reset_processor(uint64_t media, uint32_t* out_attached);

/* ---- message access ---------------------------------------------------------------- */
/* Offsets into the caller's own bytes; the message is parsed again on each call. */
KELVOR_API uint32_t kelvor_message_header(const uint8_t* message, size_t message_len, const char* name,
                                          size_t name_len, size_t index, size_t* out_offset, size_t* out_len);
KELVOR_API uint32_t kelvor_message_header_count(const uint8_t* message, size_t message_len, const char* name,
                                                size_t name_len, size_t* out_count);
KELVOR_API uint32_t kelvor_message_header_element(const uint8_t* message, size_t message_len, const char* name,
                                                  size_t name_len, size_t index, size_t* out_offset,
                                                  size_t* out_len);
KELVOR_API uint32_t kelvor_message_header_element_count(const uint8_t* message, size_t message_len,
                                                        const char* name, size_t name_len, size_t* out_count);
KELVOR_API uint32_t kelvor_message_isup(const uint8_t* message, size_t message_len, size_t* out_offset,
                                        size_t* out_len);

/* ---- account certificate check ------------------------------------------------------ */
/* Filled for the host's TLS verifier; pinned 0 means the account pins nothing and the
 * platform's checks apply. Dates are Unix seconds, 0 when they could not be read. */
typedef struct kelvor_pinned_certificate_t {
    size_t size;
    uint64_t not_before;
    uint64_t not_after;
    uint32_t pinned;
    uint32_t expired;
    uint32_t not_yet_valid;
    uint32_t reserved;
} kelvor_pinned_certificate_t;

/* Never busy: answered from a snapshot, without the stack lock. 25 refuses the certificate. */
KELVOR_API uint32_t kelvor_account_check_certificate(uint64_t stack, uint64_t account, const uint8_t* certificate,
                                                     size_t certificate_len, uint64_t unix_seconds,
                                                     kelvor_pinned_certificate_t* out);

/* ---- Network change, suspension and name resolution ----
 * The stack sees neither the network nor the machine's sleep: the host reports them, and
 * the recovery they start comes out of the poll as events. The stack resolves no name: the
 * host answers its questions with socket addresses or DNS record text. */
/* Link kinds. */
enum {
    KELVOR_LINK_DOWN = 0,
    KELVOR_LINK_WIRED = 1,
    KELVOR_LINK_WIFI = 2,
    KELVOR_LINK_CELLULAR = 3,
    KELVOR_LINK_TUNNEL = 4
};

/* What the stack does after a change. */
enum {
    KELVOR_RECOVERY_UNKNOWN = 0,
    KELVOR_RECOVERY_NOTHING = 1,
    KELVOR_RECOVERY_RE_REGISTER = 2,
    KELVOR_RECOVERY_RE_PROVE = 3,
    KELVOR_RECOVERY_REBUILD = 4,
    KELVOR_RECOVERY_RESOLVE = 5,
    KELVOR_RECOVERY_DETACH = 6
};

/* What a suspension left unproven; nothing was sent about any of it. */
typedef struct kelvor_suspending_t {
    size_t size;
    size_t unverified;
    size_t subscriptions;
    size_t calls;
} kelvor_suspending_t;

enum { KELVOR_DNS_RECORD_NAPTR = 1, KELVOR_DNS_RECORD_SRV = 2, KELVOR_DNS_RECORD_A = 3, KELVOR_DNS_RECORD_AAAA = 4 };
enum { KELVOR_DNS_ANSWER_RECORDS = 1, KELVOR_DNS_ANSWER_NOTHING = 2, KELVOR_DNS_ANSWER_FAILED = 3 };

KELVOR_API uint32_t kelvor_stack_network_changed(uint64_t stack, uint32_t from_link, const char* from_address,
                                                 size_t from_address_len, const char* from_interface,
                                                 size_t from_interface_len, uint32_t from_resolves,
                                                 uint32_t to_link, const char* to_address, size_t to_address_len,
                                                 const char* to_interface, size_t to_interface_len,
                                                 uint32_t to_resolves, uint64_t now_ms, uint32_t* recovery);
KELVOR_API uint32_t kelvor_stack_interface_lost(uint64_t stack, uint64_t now_ms);
KELVOR_API uint32_t kelvor_stack_name_resolution_lost(uint64_t stack, uint64_t now_ms);
KELVOR_API uint32_t kelvor_stack_suspending(uint64_t stack, uint64_t now_ms, kelvor_suspending_t* counts);
KELVOR_API uint32_t kelvor_stack_resumed(uint64_t stack, uint64_t now_ms);
/* Addresses: comma-separated `a.b.c.d:port` or `[v6]:port`; protocol 0 names none. */
KELVOR_API uint32_t kelvor_stack_resolved(uint64_t stack, uint64_t dialog, const char* addresses,
                                          size_t addresses_len, uint32_t protocol);
/* The other answer to a resolve event: the next hop's name has no address, or its look-up
 * failed or timed out. The dialog's requests, which wait for the answer, cannot leave: it ends. */
KELVOR_API uint32_t kelvor_stack_unresolved(uint64_t stack, uint64_t dialog);
/* Records: one per comma-separated entry, fields separated by spaces:
 * A/AAAA "ttl address", SRV "ttl priority weight port target",
 * NAPTR "ttl order preference flags service replacement". */
KELVOR_API uint32_t kelvor_account_looked_up(uint64_t stack, uint64_t account, const char* name, size_t name_len,
                                             uint32_t record, uint32_t answer, const char* records,
                                             size_t records_len, uint64_t now_ms);

/* ---- In-call changes: hold, codecs, header fields, keypad digits, focus, verification ---- */

/* KelvorDtmf: how kelvor_call_send_dtmf sends digits. */
enum {
    KELVOR_DTMF_MEDIA = 1,
    KELVOR_DTMF_INFO_RELAY = 2,
    KELVOR_DTMF_INFO = 3,
    KELVOR_DTMF_IN_BAND = 4
};

KELVOR_API uint32_t kelvor_call_hold(uint64_t stack, uint64_t call, uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_resume(uint64_t stack, uint64_t call, uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_change_codecs(uint64_t stack, uint64_t call, const char* codecs, size_t codecs_len,
                                              uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_set_headers(uint64_t stack, uint64_t call, const kelvor_header_t* headers,
                                            size_t headers_len);
KELVOR_API uint32_t kelvor_call_send_dtmf(uint64_t stack, uint64_t call, const char* digits, size_t digits_len,
                                          uint32_t via, uint32_t duration_ms, uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_set_focus(uint64_t stack, uint64_t call, uint32_t focus);
KELVOR_API uint32_t kelvor_call_conference_uri(uint64_t stack, uint64_t call, char* buffer, size_t capacity,
                                               size_t* out_len);
KELVOR_API uint32_t kelvor_call_subscribe_conference(uint64_t stack, uint64_t call, uint64_t* out_subscription,
                                                     uint64_t now_ms);
/* KelvorIdentityText: the identity entries of an incoming call, each a list of texts. */
enum {
    KELVOR_IDENTITY_TEXT_ASSERTED = 1,
    KELVOR_IDENTITY_TEXT_ASSERTED_DISPLAY = 2,
    KELVOR_IDENTITY_TEXT_REMOTE_PARTY = 3,
    KELVOR_IDENTITY_TEXT_REMOTE_PARTY_DISPLAY = 4,
    KELVOR_IDENTITY_TEXT_DIVERSION = 5,
    KELVOR_IDENTITY_TEXT_DIVERSION_DISPLAY = 6,
    KELVOR_IDENTITY_TEXT_DIVERSION_REASON = 7,
    KELVOR_IDENTITY_TEXT_HISTORY = 8,
    KELVOR_IDENTITY_TEXT_HISTORY_INDEX = 9,
    KELVOR_IDENTITY_TEXT_ALERT_INFO = 10,
    KELVOR_IDENTITY_TEXT_ALERT_NAME = 11,
    KELVOR_IDENTITY_TEXT_VERIFIED_ORIG = 12,
    KELVOR_IDENTITY_TEXT_VERIFIED_ORIGID = 13,
    KELVOR_IDENTITY_TEXT_VERIFICATION_CERTIFICATE = 14,
    KELVOR_IDENTITY_TEXT_VERIFICATION_DETAIL = 15,
    KELVOR_IDENTITY_TEXT_ISUP_CALLING = 16,
    KELVOR_IDENTITY_TEXT_ISUP_ADDITIONAL_CALLING = 17,
    KELVOR_IDENTITY_TEXT_ISUP_ORIGINAL_CALLED = 18,
    KELVOR_IDENTITY_TEXT_ISUP_REDIRECTING = 19
};

KELVOR_API uint32_t kelvor_call_identity_count(uint64_t stack, uint64_t call, uint32_t which, uint32_t* out_count);
KELVOR_API uint32_t kelvor_call_identity_text(uint64_t stack, uint64_t call, size_t index, uint32_t which,
                                              char* buffer, size_t capacity, size_t* out_len);
KELVOR_API uint32_t kelvor_call_stir_certificate(uint64_t stack, uint64_t call, const uint8_t* chain,
                                                 size_t chain_len, uint64_t now_ms);

/* ---- call media: information, statistics, candidates and encryption -------------- */
/* Read from any thread at user-interface rate while the call's audio runs on others:
 * each copies the values out under the call's own lock, never the stack's. */
enum { KELVOR_RTCP_UNKNOWN = 0, KELVOR_RTCP_MULTIPLEXED = 1, KELVOR_RTCP_SEPARATE = 2, KELVOR_RTCP_OFF = 3 };

enum {
    KELVOR_CODEC_OUTCOME_UNKNOWN = 0,
    KELVOR_CODEC_OUTCOME_CHOSEN = 1,
    KELVOR_CODEC_OUTCOME_NOT_NAMED = 2,
    KELVOR_CODEC_OUTCOME_OUTRANKED = 3
};

enum { KELVOR_PATH_KIND_UNKNOWN = 0, KELVOR_PATH_KIND_PAIR = 1, KELVOR_PATH_KIND_RELAY = 2 };

enum {
    KELVOR_CANDIDATE_KIND_UNKNOWN = 0,
    KELVOR_CANDIDATE_KIND_HOST = 1,
    KELVOR_CANDIDATE_KIND_SERVER_REFLEXIVE = 2,
    KELVOR_CANDIDATE_KIND_PEER_REFLEXIVE = 3,
    KELVOR_CANDIDATE_KIND_RELAYED = 4
};

enum {
    KELVOR_PATH_OUTCOME_UNKNOWN = 0,
    KELVOR_PATH_OUTCOME_SELECTED = 1,
    KELVOR_PATH_OUTCOME_VALID = 2,
    KELVOR_PATH_OUTCOME_WAITING = 3,
    KELVOR_PATH_OUTCOME_OUTRANKED = 4,
    KELVOR_PATH_OUTCOME_NOMINATED_ELSEWHERE = 5,
    KELVOR_PATH_OUTCOME_TIMED_OUT = 6,
    KELVOR_PATH_OUTCOME_REFUSED = 7,
    KELVOR_PATH_OUTCOME_NOT_SYMMETRIC = 8,
    KELVOR_PATH_OUTCOME_UNUSABLE = 9,
    KELVOR_PATH_OUTCOME_RELAY_REFUSED = 10,
    KELVOR_PATH_OUTCOME_NOT_CHECKED = 11,
    KELVOR_PATH_OUTCOME_HELD = 12,
    KELVOR_PATH_OUTCOME_RELEASED = 13,
    KELVOR_PATH_OUTCOME_LOST = 14
};

enum { KELVOR_MEDIA_KIND_UNKNOWN = 0, KELVOR_MEDIA_KIND_AUDIO = 1 };

/* What one call's media settled on and what it is doing now. */
typedef struct kelvor_media_info_t {
    size_t size;
    uint32_t codec;
    uint32_t payload_type;
    uint32_t clock_rate;
    uint32_t sample_rate;
    uint32_t frame_ms;
    size_t frame_samples;
    uint32_t direction;
    uint32_t sending;
    uint32_t receiving;
    uint32_t has_dtmf;
    uint32_t dtmf_payload_type;
    uint32_t rtcp;
    uint32_t secured;
    uint32_t recording;
    uint64_t recorded_ms;
    uint32_t stalled;
    uint32_t has_text;
    uint32_t feedback;
    uint32_t generic_nack;
    uint32_t reduced_size;
    uint32_t reserved;
} kelvor_media_info_t;

/* What one call's media has cost and is costing now; durations in microseconds unless
 * named otherwise. */
struct kelvor_stream_stats_t {
    size_t size;
    uint32_t codec;
    uint32_t has_round_trip;
    uint64_t round_trip_us;
    uint64_t packets_sent;
    uint64_t octets_sent;
    uint64_t packets_received;
    uint64_t packets_lost;
    uint64_t packets_late;
    uint64_t packets_overflowed;
    uint64_t packets_duplicated;
    uint64_t packets_reordered;
    uint64_t frames_shrunk;
    uint64_t frames_stretched;
    uint64_t delay_us;
    uint64_t target_delay_us;
    uint64_t jitter_us;
    float loss_rate;
    float score;
    uint32_t suffering;
    uint64_t silent_for_ms;
    uint32_t has_voip_metrics;
    uint32_t voip_loss_rate_256;
    uint32_t voip_discard_rate_256;
    uint32_t voip_burst_density_256;
    uint64_t voip_burst_duration_us;
    uint32_t voip_gap_density_256;
    uint64_t voip_gap_duration_us;
    uint32_t voip_gmin;
    uint64_t voip_end_system_delay_us;
    uint64_t voip_jitter_buffer_nominal_us;
    uint64_t voip_jitter_buffer_maximum_us;
    uint64_t voip_jitter_buffer_abs_max_us;
    uint32_t has_voip_r_factor;
    uint32_t voip_r_factor;
    uint32_t has_voip_mos_lq;
    uint32_t voip_mos_lq_x10;
    uint32_t has_voip_mos_cq;
    uint32_t voip_mos_cq_x10;
    uint64_t frames_underrun;
    uint32_t feedback;
    uint32_t trr_interval_ms;
    uint64_t nacks_sent;
    uint64_t packets_nacked;
    uint64_t nacks_received;
    uint64_t packets_asked_for;
    uint64_t early_packets;
    uint64_t reduced_size_packets;
    uint64_t feedback_suppressed;
};

/* One codec this call could have used and what became of it, as the negotiation settled. */
typedef struct kelvor_codec_candidate_t {
    size_t size;
    uint32_t codec;
    uint32_t outcome;
    uint32_t outranked_by;
    uint32_t reserved;
} kelvor_codec_candidate_t;

/* One path the call's ICE agent tried. The caller fills in `size`, the two pointers and
 * their capacities (at least KELVOR_ADDRESS_BYTES each when given); the rest is written. */
typedef struct kelvor_path_candidate_t {
    size_t size;
    uint64_t priority;
    uint32_t kind;
    uint32_t outcome;
    uint32_t code;
    uint32_t local_kind;
    uint32_t remote_kind;
    uint32_t reserved;
    char* local;
    size_t local_capacity;
    size_t local_len;
    char* remote;
    size_t remote_capacity;
    size_t remote_len;
} kelvor_path_candidate_t;

/* How one stream of a call is protected. */
typedef struct kelvor_stream_encryption_t {
    size_t size;
    uint32_t media;
    uint32_t encrypted;
    uint32_t key_exchange;
    uint32_t suite;
    uint32_t authenticated;
    uint32_t awaiting_keys;
} kelvor_stream_encryption_t;

KELVOR_API uint32_t kelvor_media_info(uint64_t media, kelvor_media_info_t* out);
KELVOR_API uint32_t kelvor_media_statistics(uint64_t media, uint64_t now_ms, kelvor_stream_stats_t* out);
KELVOR_API uint32_t kelvor_media_codec_candidate_count(uint64_t media, size_t* out_count);
KELVOR_API uint32_t kelvor_media_codec_candidate_at(uint64_t media, size_t index, kelvor_codec_candidate_t* out);
KELVOR_API uint32_t kelvor_media_path_candidate_count(uint64_t media, size_t* out_count);
KELVOR_API uint32_t kelvor_media_path_candidate_at(uint64_t media, size_t index, kelvor_path_candidate_t* out);
KELVOR_API uint32_t kelvor_media_encryption_count(uint64_t media, size_t* out_count);
KELVOR_API uint32_t kelvor_media_encryption_at(uint64_t media, size_t index, kelvor_stream_encryption_t* out);

/* ---- INVITE screening ----
 * Before an incoming INVITE creates a call, the stack limits INVITEs per source address and
 * then asks the host's screen, when one is installed. The callback runs inside a stack call
 * with the stack held: it must not call this stack. It returns 200 to let the INVITE in, 400
 * to 699 to refuse it with that status; anything else refuses it with 500. INVITEs carrying
 * Replaces are decided by the stack and never reach the callback. */
typedef struct kelvor_screen_request_t {
    size_t size;
    uint64_t stack;
    const char* source; /* "host:port"; null when the far end is not known */
    size_t source_len;
    const uint8_t* message; /* the whole INVITE; borrowed for the call only */
    size_t message_len;
} kelvor_screen_request_t;

typedef uint32_t (*KelvorScreenCallback)(const kelvor_screen_request_t* request, void* user_data);

/* Installs the screen (or removes it with a null callback). */
KELVOR_API uint32_t kelvor_stack_screen(uint64_t stack, KelvorScreenCallback callback, void* user_data);
/* A source may send `burst` INVITEs at once and one more per `interval_ms`. */
KELVOR_API uint32_t kelvor_stack_invite_limit(uint64_t stack, uint64_t interval_ms, uint32_t burst);

/* ---- ISUP bodies ----
 * A Q.763 message carried as an application/isup body, read without a stack. Every value is
 * the number the message carries; a member whose parameter is missing is zero. */
typedef struct kelvor_isup_t {
    size_t size;
    uint32_t message_type; /* 1 IAM, 6 ACM, 7 CON, 9 ANM, 12 REL, 16 RLC, 44 CPG; others: nothing more read */
    uint32_t has_cause;
    uint32_t cause_value;
    uint32_t cause_location;
    uint32_t event;         /* CPG only */
    uint32_t called_status; /* backward call indicators, bits DC */
    uint32_t has_calling;
    uint32_t calling_nature;
    uint32_t calling_presentation;
    uint32_t calling_screening;
    uint32_t has_redirection;
    uint32_t redirecting_indicator;
    uint32_t redirection_counter;
    uint32_t redirecting_reason;
    uint32_t original_redirecting_reason;
    uint32_t calling_category; /* IAM only; the record's first published form ends here (72 bytes) */
    uint32_t cause_coding;
    uint32_t reserved_1_11;
} kelvor_isup_t;

/* The numbers kelvor_isup_number writes. */
typedef uint32_t KelvorIsupNumber;
enum {
    KELVOR_ISUP_NUMBER_UNKNOWN = 0,
    KELVOR_ISUP_NUMBER_CALLING = 1,
    KELVOR_ISUP_NUMBER_CALLED = 2,
    KELVOR_ISUP_NUMBER_ORIGINAL_CALLED = 3,
    KELVOR_ISUP_NUMBER_REDIRECTING = 4,
    KELVOR_ISUP_NUMBER_REDIRECTION = 5,
    KELVOR_ISUP_NUMBER_CONNECTED = 6,
    KELVOR_ISUP_NUMBER_ADDITIONAL_CALLING = 7
};

KELVOR_API uint32_t kelvor_isup_read(const uint8_t* body, size_t body_len, kelvor_isup_t* out);
/* The number as its digits ("0"-"9", "A"-"F"), after "+" when international; empty when absent. */
KELVOR_API uint32_t kelvor_isup_number(const uint8_t* body, size_t body_len, uint32_t which, char* buffer,
                                       size_t capacity, size_t* out_len);

/* ---- transfers ----
 * As the transferor: a blind transfer REFERs the call's far end to a URI; an attended one first
 * places a consultation call (application-described: sdp, never media_address) and then asks
 * the far end to replace it. As the transferee, a waiting REFER (the transfer-requested event)
 * is accepted by letting the stack place the requested call, by naming a call the application
 * placed itself, or refused with 300 to 699. Progress arrives as transfer events. */
KELVOR_API uint32_t kelvor_call_transfer(uint64_t stack, uint64_t call, const char* target, size_t target_len,
                                         uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_consult(uint64_t stack, uint64_t call, const kelvor_call_config_t* config,
                                        uint64_t* out_consultation, uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_transfer_to(uint64_t stack, uint64_t call, uint64_t other, uint64_t now_ms);
/* target must be empty and focus 0: the REFER names the target. */
KELVOR_API uint32_t kelvor_call_accept_transfer(uint64_t stack, uint64_t call, const kelvor_call_config_t* config,
                                                uint64_t* out_placed, uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_accept_transfer_placed(uint64_t stack, uint64_t call, uint64_t placed,
                                                       uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_reject_transfer(uint64_t stack, uint64_t call, uint32_t status, uint64_t now_ms);

/* ---- presence publication and pager messages ----
 * An account publishes its own presence (PUBLISH with a PIDF document: one tuple, and a
 * person when an activity is given) and sends MESSAGE outside any dialog; outcomes arrive as
 * presence and message events, a MESSAGE's naming the handle given here. */
typedef uint32_t KelvorBasic;
enum { KELVOR_BASIC_UNKNOWN = 0, KELVOR_BASIC_OPEN = 1, KELVOR_BASIC_CLOSED = 2 };

typedef uint32_t KelvorActivity;
enum {
    KELVOR_ACTIVITY_NONE = 0,
    KELVOR_ACTIVITY_AWAY = 1,
    KELVOR_ACTIVITY_BUSY = 2,
    KELVOR_ACTIVITY_ON_THE_PHONE = 3,
    KELVOR_ACTIVITY_MEETING = 4,
    KELVOR_ACTIVITY_VACATION = 5,
    KELVOR_ACTIVITY_OTHER = 6 /* read from others' documents; never published */
};

typedef struct kelvor_presence_t {
    size_t size;
    uint32_t basic;    /* KelvorBasic: open or closed */
    uint32_t activity; /* KelvorActivity; NONE publishes no person */
    const char* note;  /* optional UTF-8 */
    size_t note_len;
} kelvor_presence_t;

KELVOR_API uint32_t kelvor_account_publish_presence(uint64_t stack, uint64_t account,
                                                    const kelvor_presence_t* presence, uint64_t now_ms);
KELVOR_API uint32_t kelvor_account_unpublish_presence(uint64_t stack, uint64_t account, uint64_t now_ms);
KELVOR_API uint32_t kelvor_account_message(uint64_t stack, uint64_t account, const char* target, size_t target_len,
                                           const char* content_type, size_t content_type_len, const uint8_t* body,
                                           size_t body_len, uint64_t* out_message, uint64_t now_ms);

/* ---- subscriptions and their reads ----
 * An account watches a party through an event package: "dialog" (busy lamps),
 * "message-summary", "presence" or "conference". The reads look at what the NOTIFYs told a
 * live subscription: the busy-lamp phase and watched dialogs of a dialog subscription, the
 * conference and its users of a conference subscription. */
typedef struct kelvor_subscribe_config_t {
    size_t size;
    const char* target; /* required: a SIP URI */
    size_t target_len;
    const char* package; /* required: the event package token, sent as written */
    size_t package_len;
    const char* accept; /* optional Accept value */
    size_t accept_len;
    uint32_t expires_seconds; /* 0: 3,600 */
    const char* destination;  /* optional "address:port" in place of the account's route */
    size_t destination_len;
    uint32_t transport; /* read only with destination */
    uint32_t reserved;
} kelvor_subscribe_config_t;

typedef uint32_t KelvorDialogPhase;
enum {
    KELVOR_DIALOG_PHASE_IDLE = 0,
    KELVOR_DIALOG_PHASE_TRYING = 1,
    KELVOR_DIALOG_PHASE_PROCEEDING = 2,
    KELVOR_DIALOG_PHASE_EARLY = 3,
    KELVOR_DIALOG_PHASE_CONFIRMED = 4,
    KELVOR_DIALOG_PHASE_TERMINATED = 5,
    KELVOR_DIALOG_PHASE_UNKNOWN = 6
};
typedef uint32_t KelvorDialogDirection;
enum { KELVOR_DIALOG_DIRECTION_UNKNOWN = 0, KELVOR_DIALOG_DIRECTION_LOCALLY = 1, KELVOR_DIALOG_DIRECTION_REMOTELY = 2 };
typedef uint32_t KelvorDialogEnded;
enum {
    KELVOR_DIALOG_ENDED_NONE = 0,
    KELVOR_DIALOG_ENDED_CANCELLED = 1,
    KELVOR_DIALOG_ENDED_REJECTED = 2,
    KELVOR_DIALOG_ENDED_REPLACED = 3,
    KELVOR_DIALOG_ENDED_LOCAL_BYE = 4,
    KELVOR_DIALOG_ENDED_REMOTE_BYE = 5,
    KELVOR_DIALOG_ENDED_ERROR = 6,
    KELVOR_DIALOG_ENDED_TIMEOUT = 7
};
typedef uint32_t KelvorDialogText;
enum {
    KELVOR_DIALOG_TEXT_ID = 1,
    KELVOR_DIALOG_TEXT_CALL_ID = 2,
    KELVOR_DIALOG_TEXT_LOCAL_IDENTITY = 3,
    KELVOR_DIALOG_TEXT_LOCAL_DISPLAY = 4,
    KELVOR_DIALOG_TEXT_REMOTE_IDENTITY = 5,
    KELVOR_DIALOG_TEXT_REMOTE_DISPLAY = 6,
    KELVOR_DIALOG_TEXT_LOCAL_TARGET = 7,
    KELVOR_DIALOG_TEXT_REMOTE_TARGET = 8
};
typedef uint32_t KelvorConferenceText;
enum {
    KELVOR_CONFERENCE_TEXT_ENTITY = 1,
    KELVOR_CONFERENCE_TEXT_SUBJECT = 2,
    KELVOR_CONFERENCE_TEXT_DISPLAY_TEXT = 3,
    KELVOR_CONFERENCE_TEXT_USER_ENTITY = 4,
    KELVOR_CONFERENCE_TEXT_USER_DISPLAY_TEXT = 5,
    KELVOR_CONFERENCE_TEXT_USER_ENDPOINT = 6
};
typedef uint32_t KelvorEndpointStatus;
enum {
    KELVOR_ENDPOINT_STATUS_UNKNOWN = 0,
    KELVOR_ENDPOINT_STATUS_PENDING = 1,
    KELVOR_ENDPOINT_STATUS_DIALING_OUT = 2,
    KELVOR_ENDPOINT_STATUS_DIALING_IN = 3,
    KELVOR_ENDPOINT_STATUS_ALERTING = 4,
    KELVOR_ENDPOINT_STATUS_ON_HOLD = 5,
    KELVOR_ENDPOINT_STATUS_CONNECTED = 6,
    KELVOR_ENDPOINT_STATUS_MUTED_VIA_FOCUS = 7,
    KELVOR_ENDPOINT_STATUS_DISCONNECTING = 8,
    KELVOR_ENDPOINT_STATUS_DISCONNECTED = 9
};

typedef struct kelvor_watched_dialog_t {
    size_t size;
    uint32_t phase;       /* KelvorDialogPhase, 1 to 6 */
    uint32_t direction;   /* KelvorDialogDirection */
    uint32_t ended;       /* KelvorDialogEnded; 0 while it has not */
    uint32_t status_code; /* behind how it ended, or 0 */
    uint64_t duration_ms; /* how long it has been up, or 0 */
} kelvor_watched_dialog_t;

typedef struct kelvor_conference_t {
    size_t size;
    uint32_t version;
    uint32_t users; /* indexed by kelvor_subscription_conference_user_at */
    uint32_t has_user_count;
    uint32_t user_count; /* as the document said; may differ from users */
    uint32_t active;     /* 1 true, 2 false, 0 not said */
    uint32_t locked;     /* the same way */
} kelvor_conference_t;

typedef struct kelvor_conference_user_t {
    size_t size;
    uint32_t endpoints;
    uint32_t status; /* KelvorEndpointStatus of the first endpoint */
    uint32_t media;  /* streams of the first endpoint */
    uint32_t reserved;
} kelvor_conference_user_t;

KELVOR_API uint32_t kelvor_account_subscribe(uint64_t stack, uint64_t account, const kelvor_subscribe_config_t* config,
                                             uint64_t* out_subscription, uint64_t now_ms);
/* A handle that does not resolve reads KELVOR_SUBSCRIPTION_STATE_UNKNOWN, not a refusal. */
KELVOR_API uint32_t kelvor_subscription_state(uint64_t stack, uint64_t subscription, uint32_t* out_state);
KELVOR_API uint32_t kelvor_subscription_end(uint64_t stack, uint64_t subscription, uint64_t now_ms);
/* The busy lamp: the highest of confirmed, early, proceeding, trying; else idle. */
KELVOR_API uint32_t kelvor_subscription_lamp(uint64_t stack, uint64_t subscription, uint32_t* out_phase);
KELVOR_API uint32_t kelvor_subscription_dialog_count(uint64_t stack, uint64_t subscription, size_t* out_count);
KELVOR_API uint32_t kelvor_subscription_dialog_at(uint64_t stack, uint64_t subscription, size_t index,
                                                  kelvor_watched_dialog_t* out);
KELVOR_API uint32_t kelvor_subscription_dialog_text(uint64_t stack, uint64_t subscription, size_t index,
                                                    uint32_t which, char* buffer, size_t buffer_len,
                                                    size_t* out_len);
KELVOR_API uint32_t kelvor_subscription_conference(uint64_t stack, uint64_t subscription, kelvor_conference_t* out);
KELVOR_API uint32_t kelvor_subscription_conference_user_at(uint64_t stack, uint64_t subscription, size_t index,
                                                           kelvor_conference_user_t* out);
KELVOR_API uint32_t kelvor_subscription_conference_text(uint64_t stack, uint64_t subscription, size_t index,
                                                        uint32_t which, char* buffer, size_t buffer_len,
                                                        size_t* out_len);

/* ---- push announcements ----
 * A push woke the host for an incoming call: the engine names the call when its INVITE is
 * already here (out_call), else remembers the announcement for it (out_announcement) and
 * raises the announce event when the INVITE arrives or the wait runs out. */
typedef struct kelvor_push_echo_t {
    size_t size;
    uint32_t accepted; /* the network promised pushes of the type asked for */
    uint32_t has_refresh_lead;
    uint64_t refresh_lead_ms; /* from sip.pnsreg; 0 when not sent */
} kelvor_push_echo_t;

KELVOR_API uint32_t kelvor_account_announce(uint64_t stack, uint64_t account, const char* caller, size_t caller_len,
                                            uint64_t* out_announcement, uint64_t* out_call, uint64_t now_ms);
KELVOR_API uint32_t kelvor_account_announce_call(uint64_t stack, uint64_t account, const char* caller,
                                                 size_t caller_len, const char* call_id, size_t call_id_len,
                                                 uint64_t* out_announcement, uint64_t* out_call, uint64_t now_ms);
KELVOR_API uint32_t kelvor_account_announce_any(uint64_t stack, uint64_t account, const char* call_id,
                                                size_t call_id_len, uint64_t* out_announcement, uint64_t* out_call,
                                                uint64_t now_ms);
KELVOR_API uint32_t kelvor_account_push_echo(uint64_t stack, uint64_t account, kelvor_push_echo_t* out);
KELVOR_API uint32_t kelvor_announcement_forget(uint64_t stack, uint64_t announcement);

/* ---- referrals and locating an account's server ----
 * A REFER outside any call (taken only with the stack's `referrals` on) arrives as a
 * referral event: `call` names the referral, the handle kelvor_call_accept_transfer and
 * kelvor_call_reject_transfer take, until one of them settles it or it lapses (the lapse
 * event carries 408 and the handle alone). An account whose server is a domain asks the
 * host for DNS records with the lookup-wanted event, to be answered with
 * kelvor_account_looked_up; where that leads arrives as located or locate failed. Both
 * arms are the payload's `referral` and `locate`. */
enum { KELVOR_LOCATE_FAILURE_NOT_FOUND = 1, KELVOR_LOCATE_FAILURE_UNANSWERED = 2, KELVOR_LOCATE_FAILURE_UNSUPPORTED = 3 };

/* The referral arm of the event payload (kelvor_referral_event_t) carries it. */

/* The locate arm of the event payload (kelvor_locate_event_t) carries the three. */

/* ---- RTP ports, farewells, wire recording and the built-in network layer ----
 * A stack with an RTP port range hands out even ports, each with the odd one above for
 * RTCP. An ended call's last RTCP goodbye waits in a queue of at most 256 (a full queue
 * drops its oldest and counts it) until the host takes and sends it. The wire recording
 * holds what the signalling transports bound, carried and resolved, as text. The built-in
 * network layer is not part of this build: each of its functions answers
 * KELVOR_STATUS_NOT_SUPPORTED, and KELVOR_FEATURE_NETWORK is clear. */
KELVOR_API uint32_t kelvor_stack_rtp_port_reserve(uint64_t stack, uint32_t* out_port);
KELVOR_API uint32_t kelvor_stack_rtp_port_release(uint64_t stack, uint32_t port);
/* With the queue empty `len` is 0; `out_call` names the (ended) call the goodbye was for. */
KELVOR_API uint32_t kelvor_stack_poll_farewell(uint64_t stack, uint64_t* out_call, kelvor_media_packet_t* packet);
KELVOR_API uint32_t kelvor_stack_recording_start(uint64_t stack, const char* note, size_t note_len);
/* A buffer too small keeps the stopped recording for the next call with room. */
KELVOR_API uint32_t kelvor_stack_recording_stop(uint64_t stack, char* buffer, size_t capacity, size_t* out_len);

typedef struct kelvor_network_config_t {
    size_t size;
    uint32_t trust;
    uint32_t reserved;
    const char* authority_pem;
    size_t authority_pem_len;
    const char* pin_sha256;
    size_t pin_sha256_len;
    const char* client_certificate_pem;
    size_t client_certificate_pem_len;
    const char* client_key_pem;
    size_t client_key_pem_len;
    const char* name_servers;
    size_t name_servers_len;
    const char* tls_server_name;
    size_t tls_server_name_len;
    uint32_t connect_timeout_ms;
    uint32_t reserved_end;
    /* 120 bytes end here. */
    uint32_t domain_rules;
    uint32_t reserved_rules;
    uint32_t turn_trust;
    uint32_t reserved_turn;
    const char* turn_authority_pem;
    size_t turn_authority_pem_len;
    const char* turn_pin_sha256;
    size_t turn_pin_sha256_len;
    const char* turn_server_name;
    size_t turn_server_name_len;
    const char* turn_client_certificate_pem;
    size_t turn_client_certificate_pem_len;
    const char* turn_client_key_pem;
    size_t turn_client_key_pem_len;
} kelvor_network_config_t;

KELVOR_API uint32_t kelvor_network_start(uint64_t stack, const kelvor_network_config_t* config, uint64_t now_ms);
KELVOR_API uint32_t kelvor_network_stop(uint64_t stack);
KELVOR_API uint32_t kelvor_network_run(uint64_t stack, uint64_t now_ms, uint32_t wait_ms);
KELVOR_API uint32_t kelvor_network_locate(const kelvor_network_config_t* config, const char* server_uri,
                                          size_t server_uri_len, uint32_t protocol, char* buffer, size_t capacity,
                                          size_t* out_len);
KELVOR_API uint32_t kelvor_network_media_open(uint64_t stack, char* buffer, size_t capacity, size_t* out_len);
KELVOR_API uint32_t kelvor_network_media_attach(uint64_t stack, const char* address, size_t address_len, uint64_t call,
                                                uint64_t media);
KELVOR_API uint32_t kelvor_network_media_capture(uint64_t stack, uint64_t media, uint64_t now_ms,
                                                 const int16_t* samples, size_t samples_len);
KELVOR_API uint32_t kelvor_network_media_close(uint64_t stack, const char* address, size_t address_len);
/* ---- device audio ----
 * A stack created with audio KELVOR_AUDIO_DEVICE owns the microphone, the loudspeaker and
 * the ringer: a pump thread carries every call's audio and hands each encoded packet to
 * audio_transmit_callback (with a kelvor_audio_transmit_t) to leave from the call's media
 * socket. These functions take only the audio engine's lock, never the stack lock; on a
 * stack in application mode each answers KELVOR_STATUS_WRONG_STATE. Gains are in steps of
 * 1/256 (256 unity, at most 1024); a level is the largest absolute sample heard. */
enum { KELVOR_AUDIO_ACTIVATION_AUTOMATIC = 0, KELVOR_AUDIO_ACTIVATION_MANUAL = 1 };
enum { KELVOR_AUDIO_ROLE_MICROPHONE = 1, KELVOR_AUDIO_ROLE_SPEAKER = 2, KELVOR_AUDIO_ROLE_RINGER = 3 };
enum { KELVOR_AUDIO_DIRECTION_INPUT = 1, KELVOR_AUDIO_DIRECTION_OUTPUT = 2 };
enum {
    KELVOR_AUDIO_CHANGE_LIST = 1,
    KELVOR_AUDIO_CHANGE_DEFAULT = 2,
    KELVOR_AUDIO_CHANGE_SELECTED = 3,
    KELVOR_AUDIO_CHANGE_LOST = 4,
    KELVOR_AUDIO_CHANGE_REOPENED = 5,
    KELVOR_AUDIO_CHANGE_UNAVAILABLE = 6
};
enum { KELVOR_AUDIO_ORIGIN_SYSTEM = 1, KELVOR_AUDIO_ORIGIN_ENGINE = 2 };

/* The audio arm of the event payload (kelvor_audio_event_t) carries the change. */

/* Filled by the library for each packet; valid, with what it points to, only during the
 * callback. */
typedef struct kelvor_audio_transmit_t {
    size_t size;
    uint64_t call;     /* the call whose media socket the packet leaves from */
    uint32_t protocol; /* 1 a UDP datagram; 2 TCP or 3 TLS: bytes for the socket's TURN connection */
    uint32_t reserved;
    const char* destination; /* host:port, an IPv6 host in brackets; not NUL-terminated */
    size_t destination_len;
    const uint8_t* payload;
    size_t payload_len;
} kelvor_audio_transmit_t;

typedef struct kelvor_audio_device_t {
    size_t size;
    uint32_t id; /* never 0, stable across refreshes, never reused */
    uint32_t input_channels;
    uint32_t output_channels;
    uint32_t default_input;
    uint32_t default_output;
    uint32_t present; /* a device that went away keeps its row and id */
} kelvor_audio_device_t;

typedef struct kelvor_audio_info_t {
    size_t size;
    uint32_t active; /* the pump runs */
    uint32_t system_echo_cancellation;
    uint64_t render_delay_ms;
    uint32_t microphone_rate_hz;
    uint32_t speaker_rate_hz;
    uint32_t microphone; /* device ids the streams run on; 0 none */
    uint32_t speaker;
    uint32_t ringer;
    uint32_t reserved;
} kelvor_audio_info_t;

KELVOR_API uint32_t kelvor_audio_activate(uint64_t stack);
KELVOR_API uint32_t kelvor_audio_deactivate(uint64_t stack);
KELVOR_API uint32_t kelvor_audio_device_count(uint64_t stack, size_t* out_count);
KELVOR_API uint32_t kelvor_audio_device_at(uint64_t stack, size_t index, kelvor_audio_device_t* out, char* name,
                                          size_t name_capacity, size_t* out_name_len);
KELVOR_API uint32_t kelvor_audio_refresh(uint64_t stack, size_t* out_count);
KELVOR_API uint32_t kelvor_audio_info(uint64_t stack, kelvor_audio_info_t* out);
KELVOR_API uint32_t kelvor_audio_select(uint64_t stack, uint32_t role, uint32_t device);
KELVOR_API uint32_t kelvor_audio_selection(uint64_t stack, uint32_t role, uint32_t* out_selected,
                                          uint32_t* out_running);
KELVOR_API uint32_t kelvor_audio_set_gain(uint64_t stack, uint32_t direction, uint32_t gain);
KELVOR_API uint32_t kelvor_audio_gain(uint64_t stack, uint32_t direction, uint32_t* out_gain);
KELVOR_API uint32_t kelvor_audio_set_muted(uint64_t stack, uint32_t direction, uint32_t muted);
KELVOR_API uint32_t kelvor_audio_muted(uint64_t stack, uint32_t direction, uint32_t* out_muted);
KELVOR_API uint32_t kelvor_audio_level(uint64_t stack, uint32_t direction, uint32_t* out_peak);
KELVOR_API uint32_t kelvor_audio_ring(uint64_t stack, const int16_t* samples, size_t sample_count,
                                     uint32_t sample_rate_hz, uint32_t looped);
KELVOR_API uint32_t kelvor_audio_stop_ringing(uint64_t stack);
KELVOR_API uint32_t kelvor_audio_set_system_echo_cancellation(uint64_t stack, uint32_t on);
KELVOR_API uint32_t kelvor_audio_call_set_gain(uint64_t stack, uint64_t call, uint32_t direction, uint32_t gain);
KELVOR_API uint32_t kelvor_audio_call_gain(uint64_t stack, uint64_t call, uint32_t direction, uint32_t* out_gain);
KELVOR_API uint32_t kelvor_audio_call_set_muted(uint64_t stack, uint64_t call, uint32_t direction, uint32_t muted);
KELVOR_API uint32_t kelvor_audio_call_muted(uint64_t stack, uint64_t call, uint32_t direction, uint32_t* out_muted);
KELVOR_API uint32_t kelvor_audio_call_level(uint64_t stack, uint64_t call, uint32_t direction, uint32_t* out_peak);

/* ---- consent tone, call-progress detection and in-band DTMF detection ----
 * Per-call switches of a call whose media the stack manages (placed or answered with a
 * media address of its own); kept for the call and applied to its media now or when it
 * starts. A zero member takes its default. */
typedef struct kelvor_consent_tone_t {
    size_t size;
    uint32_t enabled;        /* toggle, on by default; off removes the tone */
    uint32_t frequency_hz;   /* 300 to 3400; 1400 */
    uint32_t attenuation_db; /* below 0 dBm0, 3 to 40; 18 */
    uint32_t length_ms;      /* 50 to 2000; 200 */
    uint32_t interval_ms;    /* start to start, longer than a beep, at most 600000; 15000 */
    uint32_t local;          /* toggle: this end hears it too; on */
} kelvor_consent_tone_t;

enum { KELVOR_TONE_REGION_EUROPE = 0, KELVOR_TONE_REGION_NORTH_AMERICA = 1, KELVOR_TONE_REGION_UNITED_KINGDOM = 2 };

typedef struct kelvor_progress_config_t {
    size_t size;
    uint32_t listen;            /* toggle, on by default; off stops listening */
    uint32_t region;            /* KELVOR_TONE_REGION_* */
    uint32_t answering_machine; /* toggle: decide who answered; on */
    uint32_t beep;              /* toggle: listen for the beep after a machine verdict; on */
    uint32_t beep_window_ms;    /* 30000 */
    uint32_t max_initial_silence_ms;    /* 3000 */
    uint32_t max_greeting_ms;           /* 1600 */
    uint32_t silence_after_greeting_ms; /* 700 */
    uint32_t max_words;                 /* 4 */
    uint32_t min_word_ms;               /* 120 */
    uint32_t min_word_gap_ms;           /* 60 */
    uint32_t max_decision_ms;           /* 6000 */
    uint32_t min_speech_above_floor_db; /* 6 */
    uint32_t beep_min_ms;               /* 120 */
    uint32_t beep_max_ms;               /* 3000 */
    uint32_t tone_cycles;               /* 1 to 4; 0 means 1 */
} kelvor_progress_config_t;

/* KelvorDtmfDetection: 0 auto (in the audio only without telephone events), 1 off, 2 always. */
KELVOR_API uint32_t kelvor_call_consent_tone(uint64_t stack, uint64_t call, const kelvor_consent_tone_t* tone);
KELVOR_API uint32_t kelvor_call_detect_progress(uint64_t stack, uint64_t call, const kelvor_progress_config_t* config);
KELVOR_API uint32_t kelvor_call_dtmf_detection(uint64_t stack, uint64_t call, uint32_t mode);

/* ---- real-time text and call recording to file ----
 * Real-time text (T.140) rides the call's negotiated text stream: typed text is queued
 * with kelvor_media_send_text and leaves through kelvor_media_poll_text; datagrams from
 * the call's text socket go in through kelvor_media_receive_text and come back as
 * KELVOR_EVENT_KIND_TEXT_RECEIVED with the payload's `text` arm. A recording writes one call's audio into a file the engine creates
 * (0600, never through a symbolic link, never over a file of another owner or with
 * other links); it is written as the call's frames go by and finished by
 * kelvor_media_record_stop or the end of the call's media. */

/* KelvorRecordingFormat */
enum { KELVOR_RECORDING_FORMAT_WAV = 0, KELVOR_RECORDING_FORMAT_OGG_OPUS = 1 };
/* KelvorRecordingLayout: mixed into one channel, or one side in each of two (sent left). */
enum { KELVOR_RECORDING_LAYOUT_MIXED = 0, KELVOR_RECORDING_LAYOUT_STEREO = 1 };

typedef struct kelvor_recording_options_t {
    size_t size;
    uint32_t format;        /* KelvorRecordingFormat */
    uint32_t layout;        /* KelvorRecordingLayout */
    uint32_t sample_rate;   /* hertz; 0 for the codec's rate */
    uint32_t bitrate;       /* Ogg Opus, bit/s; 0 for the encoder's choice */
    uint32_t checkpoint_ms; /* how often the file is made crash-safe; 0 for 5000 */
    uint32_t reserved;
} kelvor_recording_options_t;

KELVOR_API uint32_t kelvor_media_send_text(uint64_t media, const char* text, size_t text_len);
KELVOR_API uint32_t kelvor_media_receive_text(uint64_t media, const uint8_t* data, size_t data_len, const char* from,
                                              size_t from_len, uint64_t now_ms, uint32_t* out_accepted);
KELVOR_API uint32_t kelvor_media_poll_text(uint64_t media, uint64_t now_ms, kelvor_media_packet_t* packet);
KELVOR_API uint32_t kelvor_media_record_start(uint64_t media, const char* path, size_t path_len);
KELVOR_API uint32_t kelvor_media_record_start_with(uint64_t media, const char* path, size_t path_len,
                                                   const kelvor_recording_options_t* options);
KELVOR_API uint32_t kelvor_media_record_state(uint64_t media, uint32_t* out_recording, uint64_t* out_recorded_ms);
KELVOR_API uint32_t kelvor_media_record_stop(uint64_t media);
/* ---- NAT mappings, STUN servers and TURN relays ----
 * A stack created with nat KELVOR_NAT_STUN and a stun_server learns, by STUN binding
 * requests, where each of its UDP signalling sockets and each media socket named with
 * kelvor_stack_nat_map is seen from outside. The host owns every socket: the requests of
 * signalling sockets leave through kelvor_stack_poll_transmit, those of media sockets
 * (and all TURN traffic) through kelvor_stack_poll_stun, and what arrives on a media
 * socket that is not a call's RTP is handed in with kelvor_stack_receive_stun. With a
 * turn_server each mapped media socket also gets a relay; over TCP or TLS the host opens
 * one connection per media socket when KELVOR_EVENT_KIND_TURN_STREAM asks and reports it
 * with kelvor_stack_turn_connected, kelvor_stack_turn_receive and kelvor_stack_turn_closed.
 * Addresses are host:port with a numeric host; lists are separated by commas. The arms
 * are the event payload's `nat`, `relay`, `turn_stream` and `stun_server` arms. */
enum { KELVOR_NAT_DEFAULT = 0, KELVOR_NAT_OFF = 1, KELVOR_NAT_STUN = 2 };
enum { KELVOR_NAT_MAPPING_LEARNED = 1, KELVOR_NAT_MAPPING_MOVED = 2, KELVOR_NAT_MAPPING_UNANSWERED = 3 };
enum { KELVOR_NAT_RELAY_ALLOCATED = 1, KELVOR_NAT_RELAY_FAILED = 2 };
enum { KELVOR_TURN_STREAM_OPEN = 1, KELVOR_TURN_STREAM_CLOSE = 2 };
enum { KELVOR_STUN_SERVER_CHANGED = 1, KELVOR_STUN_SERVER_ALL_FAILED = 2 };





KELVOR_API uint32_t kelvor_stack_stun_servers(uint64_t stack, const char* servers, size_t servers_len,
                                              uint64_t now_ms);
KELVOR_API uint32_t kelvor_stack_nat_map(uint64_t stack, const char* local, size_t local_len, uint64_t now_ms);
KELVOR_API uint32_t kelvor_stack_nat_unmap(uint64_t stack, const char* local, size_t local_len, uint64_t now_ms);
/* A socket's relay is let go of (when the call that holds it ends, or the socket is
 * unmapped) by deleting its allocation from the socket; over UDP the deletion waits for
 * the TURN server's answer, a stale nonce answered once more with the nonce it brought,
 * for at most its 39.5 s of retransmissions. `out_releasing` is 1 while a call still holds
 * the socket's relay or its deletion waits: a host that gave the socket back keeps it open,
 * hands in what arrives on it and sends what kelvor_stack_poll_stun names it for, until it
 * reads 0. */
KELVOR_API uint32_t kelvor_stack_nat_releasing(uint64_t stack, const char* local, size_t local_len,
                                               uint32_t* out_releasing);
KELVOR_API uint32_t kelvor_stack_poll_stun(uint64_t stack, kelvor_transmit_t* transmit);
KELVOR_API uint32_t kelvor_stack_receive_stun(uint64_t stack, const uint8_t* data, size_t data_len, const char* from,
                                              size_t from_len, const char* to, size_t to_len, uint64_t now_ms);
KELVOR_API uint32_t kelvor_stack_turn_connected(uint64_t stack, const char* local, size_t local_len, uint64_t now_ms);
KELVOR_API uint32_t kelvor_stack_turn_closed(uint64_t stack, const char* local, size_t local_len, uint64_t now_ms);
KELVOR_API uint32_t kelvor_stack_turn_receive(uint64_t stack, const char* local, size_t local_len,
                                              const uint8_t* data, size_t data_len, uint64_t now_ms);

/* ---- network test ----
 * One call starts a test that the following polls advance: a STUN answer (and the NAT
 * kind it shows) and a TURN relay for a socket, an OPTIONS round trip to an account's
 * server, and an echo call's audio measured. One KELVOR_EVENT_KIND_NETWORK_TEST event,
 * the payload's `network_test` arm, reports every part and the worst of them. */
enum { KELVOR_NETWORK_VERDICT_UNKNOWN = 0, KELVOR_NETWORK_VERDICT_GOOD = 1, KELVOR_NETWORK_VERDICT_ACCEPTABLE = 2,
       KELVOR_NETWORK_VERDICT_POOR = 3 };
enum { KELVOR_NETWORK_PROBE_NOT_TESTED = 0, KELVOR_NETWORK_PROBE_SUCCEEDED = 1, KELVOR_NETWORK_PROBE_FAILED = 2 };
enum { KELVOR_NAT_KIND_UNKNOWN = 0, KELVOR_NAT_KIND_OPEN = 1, KELVOR_NAT_KIND_PORT_PRESERVED = 2,
       KELVOR_NAT_KIND_PORT_CHANGED = 3 };
enum { KELVOR_SERVER_REACH_NOT_TESTED = 0, KELVOR_SERVER_REACH_ANSWERED = 1, KELVOR_SERVER_REACH_TIMED_OUT = 2,
       KELVOR_SERVER_REACH_TRANSPORT_FAILED = 3 };

typedef struct kelvor_network_test_config_t {
    size_t size;
    uint64_t account; /* whose server to probe with OPTIONS; KELVOR_HANDLE_NONE for none */
    const char* probe_socket; /* a UDP socket the host bound for the test; null for the signalling socket */
    size_t probe_socket_len;
    uint64_t echo_call; /* a call to an echo service, measured and hung up; KELVOR_HANDLE_NONE for none */
    uint32_t echo_ms;    /* 0 for 8000 */
    uint32_t timeout_ms; /* 0 for 30000 */
} kelvor_network_test_config_t;


KELVOR_API uint32_t kelvor_stack_network_test(uint64_t stack, const kelvor_network_test_config_t* config,
                                              uint64_t now_ms, uint32_t* out_test);
/* ---- joined calls, local conferences and recording to a server ----
 * Two calls of a stack joined as a pair, and the application-mode frame of a three-way
 * talk between this end and two calls. A local conference mixes several calls of one
 * stack (and optionally this end) on this device: in application mode the host ticks it
 * every 20 ms and takes its packets; in device mode the audio engine does. A call can
 * also be recorded by a recording server, over a session of its own with two streams. */
KELVOR_API uint32_t kelvor_call_join(uint64_t stack, uint64_t call_a, uint64_t call_b);
KELVOR_API uint32_t kelvor_call_leave(uint64_t stack, uint64_t call);
KELVOR_API uint32_t kelvor_media_mix(uint64_t media_a, uint64_t media_b, uint64_t now_ms, const int16_t* mic,
                                     size_t mic_len, int16_t* local, size_t local_len, kelvor_media_packet_t* packet_a,
                                     kelvor_media_packet_t* packet_b);

typedef struct kelvor_local_conference_config_t {
    size_t size;
    uint32_t max_members; /* this end included; 0 means 16; at most 1024 */
    uint32_t local;       /* toggle: this end takes part unless 2 (off) */
    uint32_t sample_rate; /* this end's rate: 8000, 16000, 32000 or 48000; 0 means 16000 */
    uint32_t reserved;
} kelvor_local_conference_config_t;

typedef struct kelvor_local_conference_info_t {
    size_t size;
    uint32_t members; /* this end included */
    uint32_t capacity;
    uint32_t talkers;
    uint32_t local;
    uint32_t sample_rate;
    uint32_t frame_samples;
    uint32_t recording;
    uint64_t recorded_ms;
    uint64_t packets_dropped;
} kelvor_local_conference_info_t;

typedef struct kelvor_local_conference_member_t {
    size_t size;
    uint64_t member; /* the call's handle, or the conference's own for this end */
    uint32_t talking;
    uint32_t muted_input;
    uint32_t muted_output;
    uint32_t gain_input;  /* steps, 256 is unity */
    uint32_t gain_output; /* steps, 256 is unity */
    uint32_t reserved;
} kelvor_local_conference_member_t;

enum {
    KELVOR_LOCAL_CONFERENCE_JOINED = 1,
    KELVOR_LOCAL_CONFERENCE_LEFT = 2,
    KELVOR_LOCAL_CONFERENCE_TALKERS = 3,
    KELVOR_LOCAL_CONFERENCE_RECORDING_STOPPED = 4
};
typedef uint32_t KelvorLocalConferenceChange;
enum { KELVOR_DEPARTURE_REMOVED = 1, KELVOR_DEPARTURE_ENDED = 2, KELVOR_DEPARTURE_INCOMPATIBLE = 3 };
typedef uint32_t KelvorDeparture;


struct kelvor_recording_options_t;

KELVOR_API uint32_t kelvor_local_conference_create(uint64_t stack, const kelvor_local_conference_config_t* config,
                                                   uint64_t* out_conference);
KELVOR_API uint32_t kelvor_local_conference_add(uint64_t conference, uint64_t call);
KELVOR_API uint32_t kelvor_local_conference_remove(uint64_t conference, uint64_t call);
KELVOR_API uint32_t kelvor_local_conference_destroy(uint64_t conference);
KELVOR_API uint32_t kelvor_local_conference_info(uint64_t conference, kelvor_local_conference_info_t* out);
KELVOR_API uint32_t kelvor_local_conference_member_at(uint64_t conference, size_t index,
                                                      kelvor_local_conference_member_t* out);
KELVOR_API uint32_t kelvor_local_conference_talker_at(uint64_t conference, size_t index, uint64_t* out_member);
KELVOR_API uint32_t kelvor_local_conference_set_gain(uint64_t conference, uint64_t member, uint32_t direction,
                                                     uint32_t gain);
KELVOR_API uint32_t kelvor_local_conference_set_muted(uint64_t conference, uint64_t member, uint32_t direction,
                                                      uint32_t muted);
KELVOR_API uint32_t kelvor_local_conference_tick(uint64_t conference, uint64_t now_ms, const int16_t* mic,
                                                 size_t mic_len, int16_t* speaker, size_t speaker_len,
                                                 size_t* out_frame_samples);
KELVOR_API uint32_t kelvor_local_conference_poll_transmit(uint64_t conference, uint64_t* out_call,
                                                          kelvor_media_packet_t* packet);
KELVOR_API uint32_t kelvor_local_conference_record_start(uint64_t conference, const char* path, size_t path_len,
                                                         const struct kelvor_recording_options_t* options);
KELVOR_API uint32_t kelvor_local_conference_record_stop(uint64_t conference);

typedef struct kelvor_record_config_t {
    size_t size;
    const char* server; /* the recording server's URI; required */
    size_t server_len;
    const char* destination; /* host:port to send the INVITE to; null for the account's way */
    size_t destination_len;
    uint32_t transport; /* the stack transport for destination; 0 without one */
    const char* this_end; /* host:port of the socket carrying this end's audio (label 1) */
    size_t this_end_len;
    const char* far_end; /* host:port of the socket carrying the far end's audio (label 2) */
    size_t far_end_len;
} kelvor_record_config_t;

KELVOR_API uint32_t kelvor_call_record_to(uint64_t stack, uint64_t call, const kelvor_record_config_t* config,
                                          uint64_t* out_recording, uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_stop_recording_to(uint64_t stack, uint64_t call, uint64_t now_ms);
KELVOR_API uint32_t kelvor_call_record_json(uint64_t stack, uint64_t call, char* buffer, size_t capacity,
                                            size_t* out_len);
/* ---- per-call ICE ----
 * Restarts the ICE of a stack-described call (RFC 8445 section 9): a re-offer carries fresh
 * credentials, and media keeps its path until the restarted checks select one. */
KELVOR_API uint32_t kelvor_call_restart_ice(uint64_t stack, uint64_t call, uint64_t now_ms);

#ifdef __cplusplus
}
#endif

#endif /* KELVOR_H */
