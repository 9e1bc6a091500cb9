/* A host in C11 against kelvor.h alone, with a real UDP socket, registering at the
 * Kamailio of the peers fixture (127.0.0.1:25060): alice registers, refreshes, is frozen
 * in one stack and thawed into the next with her binding kept, and unregisters; bob with
 * a wrong password fails. Kamailio's own location table (kamcmd ul.dump) is the witness.
 * Prints "[  SKIPPED ]" and ends with 0 when not run through ctest's peers fixture. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "kelvor.h"

static int failures = 0;

/* Also used inside the helpers below, so a failure in turn or location is counted like one in
   main. The condition is evaluated once and execution continues after a failure. */
#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                       \
        }                                                                     \
    } while (0)

#define KAMAILIO "127.0.0.1:25060"
#define WRONG_PASSWORD "not-bobs-password-7a"

/* What the event callback saw. */
struct seen {
    /* The registration fields below follow this account alone. main changes it after each
       add_account and before registering, so that no change of state is missed. */
    uint64_t account;
    uint32_t state;
    uint32_t failure;
    uint32_t status_code;
    /* This counter and the next two count events rather than hold a flag, so run_until can wait
       for a second registration by asking for 2. */
    unsigned registered;
    unsigned unregistered;
    unsigned failed;
    /* Counts events of any account that contain the wrong password; it is not reset during the
       run. */
    unsigned secret_seen;
};
static struct seen seen;

/* The Call-ID of the last REGISTER sent, and how many went. */
static char last_call_id[256];
/* Counts across both stacks and includes retransmissions, since every REGISTER handed over for
   sending passes through note_register. */
static unsigned registers_sent = 0;

/* Set once in main and kept when the first stack is replaced, so the second stack and the thawed
   account continue on the same time line. */
static struct timespec origin;
static uint64_t now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)(t.tv_sec - origin.tv_sec) * 1000u + (uint64_t)((t.tv_nsec - origin.tv_nsec) / 1000000);
}

/* Searches by length with memcmp, because the bytes may contain NULs and need not end in one. The
   last start tried is len - n: with 10 bytes and a text of 4 that is offset 6. Null bytes or too
   short a buffer count as not found. */
static int holds(const uint8_t* bytes, size_t len, const char* text) {
    const size_t n = strlen(text);
    size_t i;
    if (bytes == NULL || len < n) return 0;
    for (i = 0; i + n <= len; ++i) {
        if (memcmp(bytes + i, text, n) == 0) return 1;
    }
    return 0;
}

static void on_event(const kelvor_event_t* event, void* user_data) {
    (void)user_data;
    /* Comes before the account filter so that every event is searched. The payload is searched as
       raw bytes, which finds text stored in the structure itself but not text it merely points to. */
    if (holds(event->message, event->message_len, WRONG_PASSWORD) ||
        holds((const uint8_t*)&event->payload, sizeof event->payload, WRONG_PASSWORD)) {
        seen.secret_seen++;
    }
    if (event->kind != KELVOR_EVENT_KIND_REGISTRATION_CHANGED || event->account != seen.account) return;
    seen.state = event->payload.registration.state;
    seen.failure = event->payload.registration.failure;
    seen.status_code = event->payload.registration.status_code;
    if (seen.state == KELVOR_REGISTRATION_STATE_REGISTERED) seen.registered++;
    if (seen.state == KELVOR_REGISTRATION_STATE_UNREGISTERED) seen.unregistered++;
    if (seen.state == KELVOR_REGISTRATION_STATE_FAILED) seen.failed++;
}

static int parse_v4(const char* text, size_t len, struct sockaddr_in* out) {
    char host[64];
    const char* colon = memchr(text, ':', len);
    if (colon == NULL || (size_t)(colon - text) >= sizeof host) return 0;
    memcpy(host, text, (size_t)(colon - text));
    host[colon - text] = '\0';
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons((uint16_t)atoi(colon + 1));
    return inet_pton(AF_INET, host, &out->sin_addr) == 1;
}

static void note_register(const uint8_t* data, size_t len) {
    /* The leading line break ties the match to the start of a header line, so the same words
       inside another header's value are not taken for it. */
    const char* key = "\r\nCall-ID: ";
    size_t i;
    /* The length test comes first so that memcmp never reads past a short message. */
    if (len < 9 || memcmp(data, "REGISTER ", 9) != 0) return;
    registers_sent++;
    for (i = 0; i + strlen(key) < len; ++i) {
        if (memcmp(data + i, key, strlen(key)) == 0) {
            size_t start = i + strlen(key);
            size_t end = start;
            while (end < len && data[end] != '\r' && end - start < sizeof last_call_id - 1) ++end;
            /* The loop above stops at the end of the line or after 255 bytes, which leaves room
               for the terminator. */
            memcpy(last_call_id, data + start, end - start);
            last_call_id[end - start] = '\0';
            return;
        }
    }
}

/* One turn of the host: poll, send what waits, hand in what arrives within `wait_ms`. */
static void turn(uint64_t stack, int sock, int wait_ms) {
    static uint8_t data[65536];
    char destination[KELVOR_ADDRESS_BYTES];
    kelvor_poll_result_t result;
    struct pollfd pfd;
    int guard;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    /* Comes first because polling runs the timers and delivers events, and result then says how
       soon the stack wants to be polled again. */
    CHECK(kelvor_stack_poll(stack, now_ms(), &result) == KELVOR_STATUS_OK);
    for (guard = 0; guard < 64; ++guard) {
        kelvor_transmit_t t;
        struct sockaddr_in to;
        memset(&t, 0, sizeof t);
        t.size = sizeof t;
        t.data = data;
        t.capacity = sizeof data;
        t.destination = destination;
        t.destination_capacity = sizeof destination;
        if (kelvor_stack_poll_transmit(stack, &t) != KELVOR_STATUS_OK || t.len == 0) break;
        /* Done before the destination is parsed, so the count reflects what the stack produced. */
        note_register(data, t.len);
        if (parse_v4(destination, t.destination_len, &to)) {
            (void)sendto(sock, data, t.len, 0, (const struct sockaddr*)&to, sizeof to);
        }
    }
    /* Shortens the wait to the stack's next deadline: with wait_ms at 20 and a deadline in 5 ms,
       the turn waits 5 ms and the next one polls on time. */
    if (result.has_deadline && result.next_poll_in_ms < (uint64_t)wait_ms) wait_ms = (int)result.next_poll_in_ms;
    pfd.fd = sock;
    pfd.events = POLLIN;
    pfd.revents = 0;
    /* The socket is blocking, so recvfrom is called only after poll reports something to read. */
    while (poll(&pfd, 1, wait_ms) > 0) {
        struct sockaddr_in from;
        socklen_t from_len = sizeof from;
        char text[64];
        char address[80];
        const ssize_t n = recvfrom(sock, data, sizeof data, 0, (struct sockaddr*)&from, &from_len);
        if (n <= 0) break;
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        snprintf(address, sizeof address, "%s:%u", text, (unsigned)ntohs(from.sin_port));
        (void)kelvor_stack_receive_datagram(stack, KELVOR_TRANSPORT_MAIN, data, (size_t)n, address, strlen(address),
                                            NULL, 0, now_ms());
        /* Only the first datagram is waited for; those already queued behind it are then taken
           without waiting. */
        wait_ms = 0;
    }
}

/* Turns until `*counter` reaches `target`, for at most `limit_ms`. */
static int run_until(uint64_t stack, int sock, const unsigned* counter, unsigned target, uint64_t limit_ms) {
    /* The counter changes inside turn, through on_event, so it must point at a field of seen. */
    const uint64_t end = now_ms() + limit_ms;
    while (*counter < target && now_ms() < end) turn(stack, sock, 20);
    /* One more turn without waiting sends whatever the last event or datagram caused. It also
       means at least one turn runs when the target was already reached. */
    turn(stack, sock, 0);
    return *counter >= target;
}

/* Turns for `ms` of the host's time. */
static void idle(uint64_t stack, int sock, uint64_t ms) {
    const uint64_t end = now_ms() + ms;
    while (now_ms() < end) turn(stack, sock, 20);
}

/* Kamailio's location table as kamcmd prints it. */
static char dump[1 << 16];
/* Runs kamcmd and returns its output in the shared dump buffer, so each call overwrites the text
   returned by the one before. */
static const char* location(const char* run) {
    char folder[512];
    char command[1024];
    size_t total = 0;
    FILE* f;
    snprintf(folder, sizeof folder, "%s/sockets", run);
    f = fopen(folder, "r");
    /* The first line of the "sockets" file names the folder with the control socket; if the file
       is missing or empty, the run folder itself is used. */
    if (f == NULL || fgets(folder, sizeof folder, f) == NULL) snprintf(folder, sizeof folder, "%s", run);
    if (f) fclose(f);
    folder[strcspn(folder, "\r\n")] = '\0';
    /* The five-second timeout keeps an unresponsive control socket from hanging the test. */
    snprintf(command, sizeof command, "timeout 5 /usr/sbin/kamcmd -s unix:%s/kamailio_ctl ul.dump", folder);
    dump[0] = '\0';
    f = popen(command, "r");
    if (f == NULL) return dump;
    /* fread may return less than asked for, so reading goes on to the end of the output or until
       only the terminator's byte is left. */
    while (total < sizeof dump - 1) {
        const size_t n = fread(dump + total, 1, sizeof dump - 1 - total, f);
        if (n == 0) break;
        total += n;
    }
    dump[total] = '\0';
    /* A kamcmd that fails or times out has a non-zero status; without this check its empty output
       would look like a table without the binding. */
    CHECK(pclose(f) == 0);
    return dump;
}

/* Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
   or the search would never advance. */
static unsigned occurrences(const char* haystack, const char* needle) {
    unsigned n = 0;
    const char* at = haystack;
    while ((at = strstr(at, needle)) != NULL) {
        ++n;
        at += strlen(needle);
    }
    return n;
}

/* The salt shifts the seed bytes: 1 gives entropy 1 to 32, 2 gives 2 to 33. The two stacks in main
   thus start from different bytes, and a Call-ID shared between them has to come from the
   snapshot. */
static uint64_t make_stack(const char* bind, uint8_t salt) {
    static uint8_t entropy[32];
    static uint8_t media_seed[32];
    kelvor_stack_config_t config;
    uint64_t stack = KELVOR_HANDLE_NONE;
    int i;
    for (i = 0; i < 32; ++i) {
        entropy[i] = (uint8_t)(i + salt);
        media_seed[i] = (uint8_t)(250 - i - salt);
    }
    memset(&config, 0, sizeof config);
    config.size = sizeof config;
    /* No user data is set, because on_event works on the global seen. */
    config.event_callback = on_event;
    config.transport = KELVOR_TRANSPORT_UDP;
    config.bind_address = bind;
    config.bind_address_len = strlen(bind);
    config.entropy = entropy;
    config.entropy_len = sizeof entropy;
    config.media_seed = media_seed;
    config.media_seed_len = sizeof media_seed;
    /* A REGISTER transaction ends half a second after its answer, so a refresh need not wait long. */
    config.timer_t4_ms = 500;
    CHECK(kelvor_stack_create(&config, &stack) == KELVOR_STATUS_OK);
    return stack;
}

static void text(const char** field, size_t* len, const char* value) {
    *field = value;
    *len = value ? strlen(value) : 0;
}

static uint64_t add_account(uint64_t stack, const char* user, const char* password, const char* contact) {
    char aor[128];
    kelvor_account_config_t c;
    uint64_t account = KELVOR_HANDLE_NONE;
    snprintf(aor, sizeof aor, "sip:%s@127.0.0.1:25060", user);
    memset(&c, 0, sizeof c);
    c.size = sizeof c;
    text(&c.aor, &c.aor_len, aor);
    text(&c.registrar, &c.registrar_len, "sip:127.0.0.1:25060");
    text(&c.contact, &c.contact_len, contact);
    text(&c.registrar_address, &c.registrar_address_len, KAMAILIO);
    text(&c.auth_user, &c.auth_user_len, user);
    text(&c.auth_password, &c.auth_password_len, password);
    c.expires_seconds = 60;
    CHECK(kelvor_account_add(stack, &c, &account) == KELVOR_STATUS_OK);
    return account;
}

static uint32_t state_of(uint64_t stack, uint64_t account) {
    uint32_t state = 99;
    CHECK(kelvor_account_registration_state(stack, account, &state) == KELVOR_STATUS_OK);
    return state;
}

/* In main the name bind belongs to a character array that hides the socket function, so the call
   is made from here. */
static int bind_socket_failed(int sock, struct sockaddr_in* address) {
    return bind(sock, (const struct sockaddr*)address, sizeof *address) != 0;
}

int main(void) {
    const char* run = getenv("KELVOR_PEERS_RUN");
    struct sockaddr_in local;
    socklen_t local_len = sizeof local;
    char bind[64];
    char contact[128];
    char frozen_call_id[256];
    uint8_t snapshot[1024];
    size_t snapshot_len = 0;
    uint64_t stack;
    uint64_t account;
    int sock;

    if (run == NULL) {
        printf("[  SKIPPED ] KELVOR_PEERS_RUN is not set: this host runs through ctest's peers fixture\n");
        return 0;
    }
    clock_gettime(CLOCK_MONOTONIC, &origin);
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || bind_socket_failed(sock, &local)) {
        fprintf(stderr, "no UDP socket on 127.0.0.1\n");
        return 1;
    }
    getsockname(sock, (struct sockaddr*)&local, &local_len);
    snprintf(bind, sizeof bind, "127.0.0.1:%u", (unsigned)ntohs(local.sin_port));
    snprintf(contact, sizeof contact, "sip:alice@127.0.0.1:%u", (unsigned)ntohs(local.sin_port));

    /* Register, and Kamailio holds the binding. */
    stack = make_stack(bind, 1);
    account = add_account(stack, "alice", "alicepw", contact);
    /* The handle exists only after add_account, and on_event needs it before the registration
       starts. */
    seen.account = account;
    CHECK(state_of(stack, account) == KELVOR_REGISTRATION_STATE_IDLE);
    CHECK(kelvor_account_register(stack, account, now_ms()) == KELVOR_STATUS_OK);
    CHECK(run_until(stack, sock, &seen.registered, 1, 5000));
    CHECK(state_of(stack, account) == KELVOR_REGISTRATION_STATE_REGISTERED);
    CHECK(registers_sent == 2); /* the challenged one and its answer */
    CHECK(occurrences(location(run), contact) == 1);

    /* A refresh now: still one binding. */
    idle(stack, sock, 700);
    /* The 700 ms idled before this outlast the 500 ms set as timer_t4_ms, so the previous REGISTER
       transaction is over. The idle before the freeze does the same for this one. */
    CHECK(kelvor_account_refresh_binding(stack, account, now_ms()) == KELVOR_STATUS_OK);
    CHECK(run_until(stack, sock, &seen.registered, 2, 5000));
    /* A lower bound, as the refresh may take one REGISTER or several if it is challenged or
       retransmitted. */
    CHECK(registers_sent >= 3);
    CHECK(occurrences(location(run), contact) == 1);

    /* Frozen in this stack, thawed into the next: the binding and its Call-ID carry on. */
    idle(stack, sock, 700);
    CHECK(kelvor_account_freeze(stack, account, snapshot, sizeof snapshot, &snapshot_len, now_ms()) ==
          KELVOR_STATUS_OK);
    /* Copied now, because the next REGISTER sent by the second stack overwrites last_call_id. */
    snprintf(frozen_call_id, sizeof frozen_call_id, "%s", last_call_id);
    /* The first stack goes before the second is made on the same socket and address, so the
       contact Kamailio holds stays valid and only one stack reads the datagrams. */
    CHECK(kelvor_stack_destroy(stack) == KELVOR_STATUS_OK);
    stack = make_stack(bind, 2);
    account = add_account(stack, "alice", "alicepw", contact);
    seen.account = account;
    /* The counter already stands at 2 or more from the first stack; without the reset the wait for
       1 below would succeed before the new stack had registered. */
    seen.registered = 0;
    CHECK(kelvor_account_thaw(stack, account, snapshot, snapshot_len, 100, now_ms()) == KELVOR_STATUS_OK);
    CHECK(state_of(stack, account) == KELVOR_REGISTRATION_STATE_RESTORED);
    CHECK(kelvor_account_refresh_binding(stack, account, now_ms()) == KELVOR_STATUS_OK);
    CHECK(run_until(stack, sock, &seen.registered, 1, 5000));
    CHECK(strcmp(last_call_id, frozen_call_id) == 0);
    /* Runs kamcmd once, so that both checks below look at the same table. */
    location(run);
    CHECK(occurrences(dump, contact) == 1);
    CHECK(strstr(dump, frozen_call_id) != NULL);

    /* Unregistered: the binding is gone. */
    CHECK(kelvor_account_unregister(stack, account, now_ms()) == KELVOR_STATUS_OK);
    CHECK(run_until(stack, sock, &seen.unregistered, 1, 5000));
    CHECK(state_of(stack, account) == KELVOR_REGISTRATION_STATE_UNREGISTERED);
    CHECK(occurrences(location(run), contact) == 0);

    /* A wrong password: failed for bad credentials, and nothing more is sent for it. */
    {
        char bob[128];
        unsigned before;
        snprintf(bob, sizeof bob, "sip:bob@127.0.0.1:%u", (unsigned)ntohs(local.sin_port));
        account = add_account(stack, "bob", WRONG_PASSWORD, bob);
        /* Moves the filter from alice to bob, so the state and failure checked below are those of
           his registration. */
        seen.account = account;
        CHECK(kelvor_account_register(stack, account, now_ms()) == KELVOR_STATUS_OK);
        CHECK(run_until(stack, sock, &seen.failed, 1, 5000));
        CHECK(state_of(stack, account) == KELVOR_REGISTRATION_STATE_FAILED);
        CHECK(seen.failure == KELVOR_REGISTRATION_FAILURE_BAD_CREDENTIALS);
        CHECK(seen.status_code == 401 || seen.status_code == 403);
        /* Taken after the failure was reported, so the later comparison covers only what the
           refresh causes. The refresh call itself returns OK, yet no further REGISTER may leave
           during the 300 ms turn. */
        before = registers_sent;
        CHECK(kelvor_account_refresh_binding(stack, account, now_ms()) == KELVOR_STATUS_OK);
        turn(stack, sock, 300);
        CHECK(registers_sent == before);
        CHECK(occurrences(location(run), bob) == 0);
        /* Covers the whole run, since the counter takes in events of both stacks and both
           accounts. */
        CHECK(seen.secret_seen == 0);
    }

    CHECK(kelvor_stack_destroy(stack) == KELVOR_STATUS_OK);
    close(sock);
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
