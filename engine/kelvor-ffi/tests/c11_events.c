/* A host written in strict C11 against kelvor.h alone that reads the later event kinds
 * through the payload's typed arms: a declined challenge and a presence publication driven
 * through a stack, and every arm's record measured against what the library says. */
#include <stdio.h>
#include <string.h>

#include "kelvor.h"

/* Raised by CHECK and by check_size, and read once at the end of main, where any value above zero
   becomes exit status 1. */
static int failures = 0;

/* The condition is evaluated exactly once, so callers can put calls with side effects such as
   ++now inside it. A failed check prints its own source text through #cond and execution goes on,
   so one run can report several failures. The do/while (0) wrapper makes the macro a single
   statement that takes a semicolon, even under an unbraced if. */
#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                       \
        }                                                                     \
    } while (0)

/* What the callback read out of the typed arms, copied before the record went away. */
struct seen {
    /* A count rather than a flag, so that a test for exactly 1 also catches an event delivered
       twice. */
    unsigned challenges;
    uint32_t refusal;
    /* Holds at most 63 bytes of text, since copy_text spends the last one on the terminator. */
    char server[64];
    char realms[64];
    unsigned publications;
    uint32_t presence_kind;
    uint32_t publication_state;
    uint64_t expires_ms;
    /* Comes from the event record itself, not from the presence arm of the payload. */
    uint64_t account;
    unsigned verifications;
    unsigned incoming_calls;
    kelvor_verification_event_t verdict; /* its texts are not kept */
};

/* Turns a pointer and length into a terminated string. Text that does not fit is cut to cap - 1
   bytes: with the 64-byte fields of struct seen, a length of 80 becomes 63 and the terminator
   lands at index 63. The cap must be at least 1, or cap - 1 wraps round. */
static void copy_text(char* out, size_t cap, const char* text, size_t len) {
    if (len >= cap) len = cap - 1;
    if (text && len) memcpy(out, text, len);
    out[len] = '\0';
}

/* Runs as the stack's event callback, with user_data being the struct seen that main placed in the
   configuration. The payload is a union, so each arm is read only after the kind has been
   compared. Kinds not tested here pass through without changing anything. */
static void on_event(const kelvor_event_t* event, void* user_data) {
    struct seen* s = (struct seen*)user_data;
    if (event->kind == KELVOR_EVENT_KIND_CHALLENGE_DECLINED) {
        const kelvor_challenge_event_t* c = &event->payload.challenge;
        ++s->challenges;
        s->refusal = c->refusal;
        copy_text(s->server, sizeof s->server, c->server, c->server_len);
        copy_text(s->realms, sizeof s->realms, c->realms, c->realms_len);
    }
    if (event->kind == KELVOR_EVENT_KIND_CALLER_VERIFICATION) {
        ++s->verifications;
        /* A copy of the whole record, so numeric members such as stage and response_code can be
           read after the callback has returned. */
        s->verdict = event->payload.verification;
    }
    if (event->kind == KELVOR_EVENT_KIND_INCOMING_CALL) ++s->incoming_calls;
    if (event->kind == KELVOR_EVENT_KIND_PRESENCE_CHANGED) {
        const kelvor_presence_event_t* p = &event->payload.presence;
        ++s->publications;
        s->presence_kind = p->kind;
        s->publication_state = p->publication_state;
        s->expires_ms = p->expires_ms;
        s->account = event->account;
    }
}

/* The first waiting message whose start line begins with `start`, into `out`. */
static size_t take(uint64_t stack, const char* start, char* out, size_t cap) {
    int i;
    /* Messages that do not match are taken off the queue and lost, so a caller looking for one
       start line gives up whatever waited before it. At most 16 messages are looked at, which
       keeps the loop finite. */
    for (i = 0; i < 16; ++i) {
        char destination[KELVOR_ADDRESS_BYTES];
        kelvor_transmit_t t;
        memset(&t, 0, sizeof t);
        t.size = sizeof t;
        t.data = (uint8_t*)out;
        /* One byte is held back for the terminator written below, because strncmp here and strstr
           in echo_field need a C string. A full 8192-byte buffer thus offers 8191 bytes. */
        t.capacity = cap - 1;
        t.destination = destination;
        t.destination_capacity = sizeof destination;
        /* An OK status with a length of zero means nothing is waiting. That case and a failed poll
           both return 0, which callers test with > 0. */
        if (kelvor_stack_poll_transmit(stack, &t) != KELVOR_STATUS_OK || t.len == 0) return 0;
        out[t.len] = '\0';
        if (strncmp(out, start, strlen(start)) == 0) return t.len;
    }
    return 0;
}

/* Appends the request's `name` line (exact case) to `out`. */
static void echo_field(const char* request, const char* name, char* out, size_t cap) {
    char key[32];
    const char* at;
    const char* end;
    size_t used = strlen(out);
    /* The leading line break ties the match to the start of a header line, so the name cannot
       match inside another header's value or in the start line. For "Via" the key is "\r\nVia:",
       and only the first such line is found. */
    snprintf(key, sizeof key, "\r\n%s:", name);
    at = strstr(request, key);
    if (!at) return;
    /* Steps over the line break that belonged to the key, so the copy starts at the header's name. */
    at += 2;
    end = strstr(at, "\r\n");
    if (!end || used + (size_t)(end - at) + 3 > cap) return;
    memcpy(out + used, at, (size_t)(end - at));
    used += (size_t)(end - at);
    if (strcmp(name, "To") == 0 && !strstr(out + used - (size_t)(end - at), ";tag=")) {
        memcpy(out + used, ";tag=srv", 8);
        used += 8;
    }
    /* Three bytes are copied so that the terminator comes along with the line break. The next
       echo_field call finds its place with strlen and depends on it. */
    memcpy(out + used, "\r\n", 3);
}

/* The server's answer to `request` with `status` and `extra` lines, handed in. */
static uint32_t answer(uint64_t stack, const char* request, const char* status, const char* extra, uint64_t now) {
    static char response[4096];
    const char* from = "127.0.0.1:5070";
    /* The status line has to be written first: it restarts the static buffer as a fresh string,
       and each echo_field call appends at the end of what is there. */
    snprintf(response, sizeof response, "SIP/2.0 %s\r\n", status);
    /* Via, Call-ID and CSeq are what let the stack match the response to its own request, so they
       are copied from the request text and not made up. */
    echo_field(request, "Via", response, sizeof response);
    echo_field(request, "From", response, sizeof response);
    echo_field(request, "To", response, sizeof response);
    echo_field(request, "Call-ID", response, sizeof response);
    echo_field(request, "CSeq", response, sizeof response);
    /* The size given to strncat leaves out the terminator, hence the - 1. Each line in extra must
       bring its own line break, because Content-Length is appended straight after it. */
    strncat(response, extra, sizeof response - strlen(response) - 1);
    strncat(response, "Content-Length: 0\r\n\r\n", sizeof response - strlen(response) - 1);
    return kelvor_stack_receive_datagram(stack, KELVOR_TRANSPORT_MAIN, (const uint8_t*)response, strlen(response),
                                         from, strlen(from), NULL, 0, now);
}

/* Asks the library for a record's size by name and compares it with the size this compiler gave
   the same record. A mismatch would mean the two sides disagree on the layout, so both numbers are
   printed. */
static void check_size(const char* name, size_t size) {
    size_t got = 0;
    CHECK(kelvor_abi_struct_size(name, strlen(name), &got) == KELVOR_STATUS_OK);
    if (got != size) {
        fprintf(stderr, "%s: the library says %zu bytes, this header %zu\n", name, got, size);
        ++failures;
    }
}

/* Builds the name string and the sizeof from one token, so the two cannot drift apart. */
#define SIZE_OF(record) check_size(#record, sizeof(record))

int main(void) {
    struct seen seen;
    kelvor_stack_config_t config;
    kelvor_account_config_t account_config;
    kelvor_presence_t presence;
    uint8_t entropy[32];
    uint8_t media_seed[32];
    static char message[8192];
    uint64_t stack = KELVOR_HANDLE_NONE;
    uint64_t account = KELVOR_HANDLE_NONE;
    /* The stack's clock is whatever the caller passes in. Each later step uses ++now, so time
       moves forward by one per step: register at 2, its answer at 3, the poll at 4, and so on to
       9. */
    uint64_t now = 1;
    size_t i;
    const char* bind = "127.0.0.1:5096";
    const char* aor = "sip:alice@127.0.0.1";
    const char* registrar = "sip:127.0.0.1";
    const char* registrar_address = "127.0.0.1:5070";
    const char* contact = "sip:alice@127.0.0.1:5096";
    const char* user = "alice";
    const char* password = "alice-secret-Pw";
    const char* realms = "corp.example";

    /* Every arm of the union is a record of the interface's size. */
    SIZE_OF(kelvor_event_payload_t);
    SIZE_OF(kelvor_nat_event_t);
    SIZE_OF(kelvor_nat_relay_event_t);
    SIZE_OF(kelvor_referral_event_t);
    SIZE_OF(kelvor_turn_stream_event_t);
    SIZE_OF(kelvor_audio_event_t);
    SIZE_OF(kelvor_stun_server_event_t);
    SIZE_OF(kelvor_verification_event_t);
    SIZE_OF(kelvor_progress_event_t);
    SIZE_OF(kelvor_conference_event_t);
    SIZE_OF(kelvor_text_event_t);
    SIZE_OF(kelvor_presence_event_t);
    SIZE_OF(kelvor_local_conference_event_t);
    SIZE_OF(kelvor_locate_event_t);
    SIZE_OF(kelvor_challenge_event_t);
    SIZE_OF(kelvor_token_event_t);
    SIZE_OF(kelvor_network_test_event_t);

    memset(&seen, 0, sizeof seen);
    /* Fixed bytes make the stack's random input the same on each run: entropy runs from 7 to 38
       and the media seed from 100 to 131. */
    for (i = 0; i < 32; ++i) {
        entropy[i] = (uint8_t)(i + 7);
        media_seed[i] = (uint8_t)(100 + i);
    }
    memset(&config, 0, sizeof config);
    /* The record carries its own size, and the memset before it leaves every member not named
       below at zero or null. */
    config.size = sizeof config;
    config.event_callback = on_event;
    config.event_user_data = &seen;
    config.transport = KELVOR_TRANSPORT_UDP;
    config.bind_address = bind;
    config.bind_address_len = strlen(bind);
    config.entropy = entropy;
    config.entropy_len = sizeof entropy;
    config.media_seed = media_seed;
    config.media_seed_len = sizeof media_seed;
    /* Unlike the checks around it, this failure ends the run, since everything after it needs a
       live stack handle. */
    if (kelvor_stack_create(&config, &stack) != KELVOR_STATUS_OK) {
        fprintf(stderr, "no stack\n");
        return 1;
    }
    CHECK(kelvor_stack_poll(stack, now, NULL) == KELVOR_STATUS_OK);

    memset(&account_config, 0, sizeof account_config);
    account_config.size = sizeof account_config;
    account_config.aor = aor;
    account_config.aor_len = strlen(aor);
    account_config.registrar = registrar;
    account_config.registrar_len = strlen(registrar);
    account_config.registrar_address = registrar_address;
    account_config.registrar_address_len = strlen(registrar_address);
    account_config.contact = contact;
    account_config.contact_len = strlen(contact);
    account_config.auth_user = user;
    account_config.auth_user_len = strlen(user);
    account_config.auth_password = password;
    account_config.auth_password_len = strlen(password);
    /* Names only corp.example, which is what makes the challenge for elsewhere.example below one
       to decline. */
    account_config.realms = realms;
    account_config.realms_len = strlen(realms);
    account_config.stir_verification = 3; /* calls without a valid identity are refused */
    CHECK(kelvor_account_add(stack, &account_config, &account) == KELVOR_STATUS_OK);

    /* A challenge for a realm the account does not name is declined, and said so. */
    CHECK(kelvor_account_register(stack, account, ++now) == KELVOR_STATUS_OK);
    /* The request has to be fetched before it can be answered, because answer copies the header
       lines out of message. */
    CHECK(take(stack, "REGISTER ", message, sizeof message) > 0);
    CHECK(answer(stack, message, "401 Unauthorized",
                 "WWW-Authenticate: Digest realm=\"elsewhere.example\", nonce=\"n1\", algorithm=MD5\r\n",
                 ++now) == KELVOR_STATUS_OK);
    CHECK(kelvor_stack_poll(stack, ++now, NULL) == KELVOR_STATUS_OK);
    CHECK(seen.challenges == 1);
    CHECK(seen.refusal == KELVOR_CHALLENGE_REFUSAL_NOT_THE_REALM);
    /* This is the source address that answer hands in with the datagram. */
    CHECK(strcmp(seen.server, "127.0.0.1:5070") == 0);
    CHECK(strcmp(seen.realms, "elsewhere.example") == 0);

    /* The presence server's answer to a publication. */
    memset(&presence, 0, sizeof presence);
    presence.size = sizeof presence;
    presence.basic = KELVOR_BASIC_OPEN;
    presence.activity = KELVOR_ACTIVITY_NONE;
    CHECK(kelvor_account_publish_presence(stack, account, &presence, ++now) == KELVOR_STATUS_OK);
    CHECK(take(stack, "PUBLISH ", message, sizeof message) > 0);
    CHECK(answer(stack, message, "200 OK", "SIP-ETag: e1\r\nExpires: 600\r\n", ++now) == KELVOR_STATUS_OK);
    CHECK(kelvor_stack_poll(stack, ++now, NULL) == KELVOR_STATUS_OK);
    CHECK(seen.publications == 1);
    CHECK(seen.presence_kind == KELVOR_PRESENCE_KIND_PUBLICATION);
    CHECK(seen.publication_state == KELVOR_PUBLICATION_STATE_PUBLISHED);
    /* The Expires header counts seconds and the event milliseconds, so 600 becomes 600000. */
    CHECK(seen.expires_ms == 600000);
    CHECK(seen.account == account);

    /* A call with no Identity to an account that refuses such calls: the verdict, then the
     * refusal, and the call is never shown. */
    {
        static const char invite[] =
            "INVITE sip:alice@127.0.0.1:5096 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKc11verify\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:+15551230000@127.0.0.1>;tag=c11\r\n"
            "To: <sip:alice@127.0.0.1>\r\n"
            "Call-ID: c11-verify\r\n"
            "CSeq: 1 INVITE\r\n"
            "Contact: <sip:peer@127.0.0.1:5070>\r\n"
            "Content-Length: 0\r\n\r\n";
        const char* from = "127.0.0.1:5070";
        /* The strlen leaves the array's closing zero byte out of the datagram. */
        CHECK(kelvor_stack_receive_datagram(stack, KELVOR_TRANSPORT_MAIN, (const uint8_t*)invite, strlen(invite), from,
                                            strlen(from), NULL, 0, ++now) == KELVOR_STATUS_OK);
        CHECK(kelvor_stack_poll(stack, ++now, NULL) == KELVOR_STATUS_OK);
        CHECK(seen.verifications == 1);
        CHECK(seen.verdict.stage == KELVOR_VERIFICATION_STAGE_VERIFIED);
        CHECK(seen.verdict.outcome == KELVOR_VERIFICATION_OUTCOME_ABSENT);
        CHECK(seen.verdict.failure == KELVOR_VERIFICATION_FAILURE_NO_IDENTITY);
        CHECK(seen.verdict.verstat == KELVOR_VERSTAT_NOT_VALIDATED);
        CHECK(seen.verdict.refused == 1);
        CHECK(seen.verdict.response_code == 428);
        CHECK(seen.incoming_calls == 0);
        /* The refusal is also checked on the wire: the outgoing response must start with the same
           428 that the verdict reported. */
        CHECK(take(stack, "SIP/2.0 428 ", message, sizeof message) > 0);
    }

    CHECK(kelvor_stack_destroy(stack) == KELVOR_STATUS_OK);
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    /* The count is not returned directly, because many systems keep only the low eight bits of an
       exit status and 256 failures would then read as success. */
    return failures ? 1 : 0;
}
