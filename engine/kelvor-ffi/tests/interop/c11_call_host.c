/* A host written in C11 against kelvor.h alone, with a real UDP socket: it adds alice's
 * account at the Kamailio of the peers fixture (127.0.0.1:25060), places a call the
 * stack describes to the user named on the command line, hangs up once the call is
 * confirmed, and checks that the call ended as a local hangup. Exit 0 on success, 77
 * when the peers fixture is not running (ctest counts it as skipped), 1 on a failure. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <fcntl.h>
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

/* The condition is evaluated once and a failure is counted without leaving the function, so calls
   written inside CHECK still run and later steps go on after one has failed. */
#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                       \
        }                                                                     \
    } while (0)

/* What the event callback saw of the call; the host acts on it after the poll returns. */
struct seen {
    /* Filled in by main only after kelvor_call_place has returned; until then on_event records
       nothing for the call. */
    uint64_t call;
    int confirmed;
    int ended;
    uint32_t end_reason;
    uint32_t status_code;
};

/* Runs inside calls into the stack, so it only records what happened. The loop in main reads these
   flags afterwards and makes the hangup call from there. Events that name another call are
   dropped. */
static void on_event(const kelvor_event_t* event, void* user_data) {
    struct seen* seen = (struct seen*)user_data;
    if (event->call != seen->call || seen->call == KELVOR_HANDLE_NONE) return;
    if (event->kind == KELVOR_EVENT_KIND_CALL_CONFIRMED) seen->confirmed = 1;
    if (event->kind == KELVOR_EVENT_KIND_CALL_ENDED) {
        seen->ended = 1;
        seen->end_reason = event->payload.call.end_reason;
        seen->status_code = event->payload.call.status_code;
    }
}

/* The nanosecond difference may be negative; its conversion to unsigned wraps, and the addition
   wraps back. With a start of 1.900 s and a time of 2.100 s, the sum is 1000 - 800 = 200 ms. */
static uint64_t now_ms(const struct timespec* start) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)(t.tv_sec - start->tv_sec) * 1000u + (uint64_t)((t.tv_nsec - start->tv_nsec) / 1000000);
}

/* Stores the pointer without copying, so the text has to stay alive while the structure is in use.
   The length leaves out the terminating NUL. */
static void set_text(const char** ptr, size_t* len, const char* text) {
    *ptr = text;
    *len = strlen(text);
}

/* Sends everything the stack has waiting; the destination is always an IPv4 address here. */
static void send_all(uint64_t stack, int fd) {
    /* Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short here
       or in receive_all. */
    uint8_t data[65536];
    char destination[KELVOR_ADDRESS_BYTES];
    int i;
    /* At most 64 messages go out per call, which keeps the main loop turning even if the stack
       always has more; the rest wait for the next turn. */
    for (i = 0; i < 64; ++i) {
        kelvor_transmit_t t;
        struct sockaddr_in to;
        char* colon;
        memset(&t, 0, sizeof t);
        t.size = sizeof t;
        t.data = data;
        t.capacity = sizeof data;
        t.destination = destination;
        t.destination_capacity = sizeof destination;
        if (kelvor_stack_poll_transmit(stack, &t) != KELVOR_STATUS_OK || t.len == 0) return;
        colon = strrchr(destination, ':');
        if (colon == NULL) continue;
        *colon = '\0';
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)atoi(colon + 1));
        if (inet_pton(AF_INET, destination, &to.sin_addr) != 1) continue;
        sendto(fd, data, t.len, 0, (const struct sockaddr*)&to, sizeof to);
    }
}

/* Drains the socket until a read finds nothing. This depends on main having set O_NONBLOCK: on a
   blocking socket the last recvfrom would hang and the fifteen-second limit would never be
   checked. */
static void receive_all(uint64_t stack, int fd, uint64_t now) {
    uint8_t data[65536];
    for (;;) {
        struct sockaddr_in from;
        socklen_t from_len = sizeof from;
        char sender[KELVOR_ADDRESS_BYTES];
        char ip[INET_ADDRSTRLEN];
        ssize_t n = recvfrom(fd, data, sizeof data, 0, (struct sockaddr*)&from, &from_len);
        if (n <= 0) return;
        /* The stack takes the sender as text in the same "ip:port" form that send_all takes apart. */
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        snprintf(sender, sizeof sender, "%s:%u", ip, (unsigned)ntohs(from.sin_port));
        CHECK(kelvor_stack_receive_datagram(stack, KELVOR_TRANSPORT_MAIN, data, (size_t)n, sender, strlen(sender),
                                            NULL, 0, now) == KELVOR_STATUS_OK);
    }
}

int main(int argc, char** argv) {
    const char* user = argc > 1 ? argv[1] : "bob";
    struct timespec start;
    struct sockaddr_in local;
    socklen_t local_len = sizeof local;
    int fd;
    uint8_t entropy[32];
    uint8_t media_seed[32];
    char bound[KELVOR_ADDRESS_BYTES];
    char contact[96];
    char target[96];
    /* Built from the signalling port by clearing its lowest bit and adding 2: ports 40000 and
       40001 both give 40002, which is even and differs from either. */
    char media[KELVOR_ADDRESS_BYTES];
    kelvor_stack_config_t config;
    kelvor_account_config_t account;
    kelvor_call_config_t call;
    uint64_t stack = KELVOR_HANDLE_NONE;
    uint64_t alice = KELVOR_HANDLE_NONE;
    uint64_t placed = KELVOR_HANDLE_NONE;
    uint32_t state = 0;
    int hung_up = 0;
    struct seen seen;
    size_t i;

    if (getenv("KELVOR_PEERS_RUN") == NULL) {
        fprintf(stderr, "KELVOR_PEERS_RUN is not set: this host runs through ctest's peers fixture\n");
        return 77;
    }
    /* Must come before the first now_ms, since every time handed to the stack is counted from
       here. */
    clock_gettime(CLOCK_MONOTONIC, &start);
    memset(&seen, 0, sizeof seen);

    fd = socket(AF_INET, SOCK_DGRAM, 0);
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* The port is still zero from the memset, so bind lets the kernel pick a free one and
       getsockname writes it back into local. The bound address, the contact and the media address
       are all derived from it. */
    if (fd < 0 || bind(fd, (const struct sockaddr*)&local, sizeof local) != 0 ||
        getsockname(fd, (struct sockaddr*)&local, &local_len) != 0) {
        perror("socket");
        return 1;
    }
    /* Reads never wait: the loop below does its waiting in poll, bounded. */
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    snprintf(bound, sizeof bound, "127.0.0.1:%u", (unsigned)ntohs(local.sin_port));
    snprintf(contact, sizeof contact, "sip:alice@%s", bound);
    snprintf(target, sizeof target, "sip:%s@127.0.0.1:25060", user);
    /* An even port beside the signalling one; nothing is sent to it in this run. */
    snprintf(media, sizeof media, "127.0.0.1:%u", (unsigned)((ntohs(local.sin_port) & ~1u) + 2u));

    for (i = 0; i < 32; ++i) {
        /* Fixed patterns rather than random bytes: entropy runs 3, 10, 17 up to 220 and media_seed
           runs 250 down to 219, so neither wraps past a byte. */
        entropy[i] = (uint8_t)(i * 7 + 3);
        media_seed[i] = (uint8_t)(250 - i);
    }
    /* Clearing first leaves every field not set below at zero; size has to be filled in after the
       memset, or it would be wiped. The account and call structures follow the same order. */
    memset(&config, 0, sizeof config);
    config.size = sizeof config;
    config.event_callback = on_event;
    config.event_user_data = &seen;
    config.transport = KELVOR_TRANSPORT_UDP;
    set_text(&config.bind_address, &config.bind_address_len, bound);
    config.entropy = entropy;
    config.entropy_len = sizeof entropy;
    config.media_seed = media_seed;
    config.media_seed_len = sizeof media_seed;
    CHECK(kelvor_stack_create(&config, &stack) == KELVOR_STATUS_OK);

    memset(&account, 0, sizeof account);
    account.size = sizeof account;
    set_text(&account.aor, &account.aor_len, "sip:alice@127.0.0.1:25060");
    set_text(&account.registrar, &account.registrar_len, "sip:127.0.0.1:25060");
    set_text(&account.contact, &account.contact_len, contact);
    set_text(&account.registrar_address, &account.registrar_address_len, "127.0.0.1:25060");
    set_text(&account.auth_user, &account.auth_user_len, "alice");
    set_text(&account.auth_password, &account.auth_password_len, "alicepw");
    CHECK(kelvor_account_add(stack, &account, &alice) == KELVOR_STATUS_OK);

    memset(&call, 0, sizeof call);
    call.size = sizeof call;
    set_text(&call.target, &call.target_len, target);
    set_text(&call.media_address, &call.media_address_len, media);
    CHECK(kelvor_call_place(stack, alice, &call, &placed, now_ms(&start)) == KELVOR_STATUS_OK);
    /* From here on on_event recognises the call. This has to happen before the loop polls, or the
       confirmation would be ignored and the loop would run into its time limit. */
    seen.call = placed;
    /* Nothing has been sent yet, as send_all first runs in the loop, so the call can only be in
       its calling state. */
    CHECK(kelvor_call_state(stack, placed, &state) == KELVOR_STATUS_OK && state == KELVOR_CALL_STATE_CALLING);

    /* At most fifteen seconds. */
    while (!seen.ended && now_ms(&start) < 15000) {
        struct pollfd p;
        CHECK(kelvor_stack_poll(stack, now_ms(&start), NULL) == KELVOR_STATUS_OK);
        /* The hung_up flag keeps this to one hangup, because seen.confirmed stays set for the rest
           of the run. The continue skips the wait in poll, so the next turn sends what the hangup
           produced without delay. */
        if (seen.confirmed && !hung_up) {
            CHECK(kelvor_call_state(stack, placed, &state) == KELVOR_STATUS_OK && state == KELVOR_CALL_STATE_CONFIRMED);
            CHECK(kelvor_call_hangup(stack, placed, now_ms(&start)) == KELVOR_STATUS_OK);
            hung_up = 1;
            continue;
        }
        send_all(stack, fd);
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        /* Waits at most 10 ms so the stack's timers are served even when nothing arrives. The
           result can be ignored, since receive_all returns at once on an empty socket. */
        poll(&p, 1, 10);
        receive_all(stack, fd, now_ms(&start));
    }
    /* The loop also ends on the time limit; these checks tell that apart from a call that was
       confirmed, hung up and ended. */
    CHECK(seen.confirmed);
    CHECK(hung_up);
    CHECK(seen.ended);
    CHECK(seen.end_reason == KELVOR_CALL_END_REASON_LOCAL_HANGUP);
    /* Once the call has ended its handle no longer resolves, and asking for its state must report
       a stale handle instead of a state. */
    CHECK(kelvor_call_state(stack, placed, &state) == KELVOR_STATUS_STALE_HANDLE);
    CHECK(kelvor_stack_destroy(stack) == KELVOR_STATUS_OK);
    close(fd);

    if (failures) fprintf(stderr, "%d checks failed (call to %s)\n", failures, user);
    /* The count is folded into 1, because returned as it is it could equal 77 and be taken for a
       skipped test. */
    return failures ? 1 : 0;
}
