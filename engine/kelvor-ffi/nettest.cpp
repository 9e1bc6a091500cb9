// The network test: a STUN answer and a TURN relay for a socket, an OPTIONS round trip to
// an account's server and an echo call's audio, each advanced by the run steps, reported
// in one event with the worst of them as the verdict.
#include "kelvor-ffi/nettest.hpp"

#include <cstring>
#include <limits>

#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/nat.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor/engine/media_engine.hpp"

namespace kelvor::ffi {
namespace {

using network_test::EchoMeasurement;
using network_test::Findings;
using network_test::Probe;

constexpr std::uint32_t default_echo_ms = 8000;
constexpr std::uint32_t default_timeout_ms = 30000;

// Truncates to whole milliseconds and saturates: 1 s and 999'999 ns gives 1000, and a duration
// past 4294967295 ms gives that maximum. The product is taken in 128 bits, so a huge count of
// seconds cannot wrap before it is compared.
std::uint32_t whole_ms32(Duration d) {
    const unsigned __int128 ms = static_cast<unsigned __int128>(d.seconds) * 1000 + d.nanos / 1'000'000;
    return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(ms);
}

// No default case, so a compiler that warns on unhandled enumerators points here when a transport
// is added; 0 is left for a value outside the enum.
std::uint32_t relay_transport_number(relay::Transport t) {
    switch (t) {
        case relay::Transport::Udp: return KELVOR_TRANSPORT_UDP;
        case relay::Transport::Tcp: return KELVOR_TRANSPORT_TCP;
        case relay::Transport::Tls: return KELVOR_TRANSPORT_TLS;
    }
    return 0;
}

// What the echo call's media says now; none when its session has ended.
std::optional<EchoMeasurement> echo_now(StackState& state, std::uint32_t call, Instant now) {
    auto session = state.media->session(CallHandle{call});
    if (!session) return std::nullopt;
    const auto st = (*session)->statistics(now);
    EchoMeasurement m;
    m.round_trip = st.round_trip;
    m.received = st.quality.received;
    // A packet that came too late to be played counts as lost: 3 lost and 2 discarded late are
    // reported as 5.
    m.lost = st.quality.lost + st.quality.discarded_late;
    m.jitter = st.quality.jitter;
    m.jitter_buffer_delay = st.quality.delay;
    return m;
}

// Moves the echo part from Waiting to Measuring when the call's media session is first seen, and
// to Measured when the session ends, the echo length has run or the test's deadline has passed. A
// test without an echo call, or one already rated, is left alone.
void advance_echo(StackState& state, RunningTest& t, Instant now) {
    if (!t.echo_call || t.echo == RunningTest::Echo::Measured) return;
    auto m = echo_now(state, *t.echo_call, now);
    if (!m) {
        // A session that ends early is rated on the figures kept from the last step that saw it.
        // While still Waiting, a missing session only means that media has not begun, so the test
        // waits on until its deadline and then reports no echo rating.
        if (t.echo == RunningTest::Echo::Measuring) {
            t.rating = t.measured.rate();
            t.echo = RunningTest::Echo::Measured;
        }
        return;
    }
    // Kept on each step, because once the session has gone there is nothing left to read.
    t.measured = *m;
    if (t.echo == RunningTest::Echo::Waiting) {
        t.echo = RunningTest::Echo::Measuring;
        // The echo length counts from the first step that finds the session, not from the start of
        // the test, so time spent setting up the call does not shorten the measurement.
        t.echo_start = now;
    }
    // Reached in the same step as the first sighting too: when the deadline has already passed,
    // the single measurement just taken is what gets rated. The hangup's result is ignored because
    // the rating rests on figures already stored.
    if (!(now < t.echo_start.plus(t.echo_length)) || !(now < t.deadline)) {
        (void)state.agent->hangup(ua::CallHandle{*t.echo_call}, now);
        t.rating = t.measured.rate();
        t.echo = RunningTest::Echo::Measured;
    }
}

NatTested nat_of(const StackState& state, const RunningTest& t) {
    // Without a socket or a NAT state there is nothing to ask, and the default result stands for
    // both the STUN and the TURN part.
    if (!t.socket || !state.nat) return {};
    return state.nat->tested(*t.socket);
}

bool still_running(const RunningTest& t, const NatTested& n, Instant now) {
    // The deadline overrules every part, so whatever is still waiting then is reported by finish
    // as it stands.
    if (!(now < t.deadline)) return false;
    return t.echo == RunningTest::Echo::Waiting || t.echo == RunningTest::Echo::Measuring ||
           (t.probe && !t.answered) || n.mapping == NatTested::Mapping::Waiting ||
           n.relay == NatTested::Relay::Allocating;
}

// Turns the test's state into one event. It reads the NAT result the caller took beforehand, so
// the socket can be given up first. Parts that were not asked for keep the defaults of Findings
// and the zeros of the event.
void finish(StackState& state, const RunningTest& t, const NatTested& n, std::uint64_t stack, Instant now,
            std::vector<Delivery>& out) {
    // Only the host's probe socket was mapped for this test; the signalling socket belongs to the
    // stack and must stay mapped.
    if (t.own && t.socket && state.nat) state.nat->spent(*t.socket, now);
    Findings f;
    kelvor_network_test_event_t e{};
    Delivery& d = out.emplace_back();
    d.record.size = sizeof(kelvor_event_t);
    d.record.stack = stack;
    d.record.kind = KELVOR_EVENT_KIND_NETWORK_TEST;
    d.record.account = t.account;
    d.record.call = t.call;
    e.test = t.number;
    if (t.socket) {
        if (n.mapping == NatTested::Mapping::Public) {
            f.stun = Probe::Succeeded;
            e.nat = static_cast<std::uint32_t>(network_test::nat_kind_of(*t.socket, n.public_address));
            // The event carries bare pointers, so both texts are handed to the delivery, which has
            // to outlive this function, and the event points at the views it gives back.
            const std::string_view local = d.own(address_text(*t.socket));
            const std::string_view mapped = d.own(address_text(*n.public_address));
            e.local = local.data();
            e.local_len = local.size();
            e.mapped = mapped.data();
            e.mapped_len = mapped.size();
        } else {
            // Covers a mapping still waiting at the deadline as well as one that failed.
            f.stun = Probe::Failed;
        }
    }
    if (n.relay != NatTested::Relay::None) {
        // A relay still allocating when the deadline passes counts as failed, as anything but
        // Allocated does.
        f.turn = n.relay == NatTested::Relay::Allocated ? Probe::Succeeded : Probe::Failed;
        if (state.nat && state.nat->turn()) e.turn_protocol = relay_transport_number(state.nat->turn()->transport);
    }
    if (t.probe) {
        // The test can only end with its probe unanswered by reaching the deadline, hence the
        // timeout. The status and round trip below are filled in for a real answer only and stay 0
        // otherwise.
        f.server = t.answered ? t.server : Findings::Server::TimedOut;
        if (f.server == Findings::Server::Answered) {
            e.server_status = t.server_status;
            e.server_round_trip_ms = t.server_round_trip ? whole_ms32(*t.server_round_trip) : 0;
            f.server_round_trip = t.server_round_trip;
        }
    }
    if (t.rating) {
        f.echo = t.rating;
        const auto& r = *t.rating;
        // The echo fails only when everything was lost: 99.5 percent loss still counts as
        // succeeded here, and how bad it was shows in the rating and the verdict.
        e.echo = static_cast<std::uint32_t>(r.loss_percent < 100.0 ? Probe::Succeeded : Probe::Failed);
        e.echo_verdict = static_cast<std::uint32_t>(r.echo);
        e.loss_percent = static_cast<float>(r.loss_percent);
        // Keeps the fraction that whole_ms32 would drop: 2'500'000 ns is reported as 2.5 ms.
        e.jitter_ms = static_cast<float>(r.jitter.seconds * 1000.0 + r.jitter.nanos / 1e6);
        // The flag tells an unknown round trip from one that rounds down to 0 ms.
        e.has_round_trip = r.round_trip ? 1 : 0;
        e.round_trip_ms = r.round_trip ? whole_ms32(*r.round_trip) : 0;
        e.one_way_delay_ms = whole_ms32(r.one_way_delay);
        e.r_factor = r.r_factor;
        e.mos = r.mos;
    }
    e.stun = static_cast<std::uint32_t>(f.stun);
    e.turn = static_cast<std::uint32_t>(f.turn);
    e.server = static_cast<std::uint32_t>(f.server);
    e.verdict = static_cast<std::uint32_t>(f.verdict());
    static_assert(sizeof e <= sizeof d.record.payload.bytes);
    // The payload is raw bytes, so the event is copied in last, once each field is set; the
    // assertion above stops the build if it outgrows the payload.
    std::memcpy(d.record.payload.bytes, &e, sizeof e);
}

}  // namespace

// Only records the outcome; the test is finished by the next network_tests_step. An outcome whose
// test has already been reported finds no match and is dropped.
void network_probe_answered(StackState& state, std::uint32_t probe, const ua::ProbeOutcome& outcome) {
    if (!state.network_tests) return;
    for (RunningTest& t : state.network_tests->running) {
        // The answered check makes the first outcome final for its test.
        if (!t.probe || *t.probe != probe || t.answered) continue;
        t.answered = true;
        switch (outcome.kind) {
            case ua::ProbeOutcome::Kind::Answered:
                t.server = Findings::Server::Answered;
                t.server_status = outcome.status.code;
                t.server_round_trip = outcome.round_trip;
                break;
            case ua::ProbeOutcome::Kind::TimedOut: t.server = Findings::Server::TimedOut; break;
            case ua::ProbeOutcome::Kind::TransportFailed: t.server = Findings::Server::TransportFailed; break;
        }
        return;
    }
}

[[gnu::hot]] void network_tests_step(StackState& state, std::uint64_t stack, Instant now, std::vector<Delivery>& out) {
    if (!state.network_tests) return;
    auto& running = state.network_tests->running;
    for (auto it = running.begin(); it != running.end();) {
        // Goes before the still_running check, so an echo that completes in this step is reported
        // in this step.
        advance_echo(state, *it, now);
        const NatTested n = nat_of(state, *it);
        if (still_running(*it, n, now)) {
            ++it;
            continue;
        }
        finish(state, *it, n, stack, now, out);
        // The event is built before the test is erased, and erase returns the following test, so
        // the iterator is not advanced as well.
        it = running.erase(it);
    }
}

// Tells when a step is next needed for time alone. A test due at 30 s whose echo began at 5 s with
// a length of 8 s gives 13 s.
[[gnu::hot]] std::optional<Instant> network_tests_deadline(const StackState& state) {
    if (!state.network_tests) return std::nullopt;
    std::optional<Instant> earliest;
    for (const RunningTest& t : state.network_tests->running) {
        if (!earliest || t.deadline < *earliest) earliest = t.deadline;
        // echo_start means something only once measuring has begun; a waiting echo is bounded by
        // the test's deadline.
        if (t.echo == RunningTest::Echo::Measuring) {
            const Instant end = t.echo_start.plus(t.echo_length);
            // The line above has set earliest for this or an earlier test, so it holds a value
            // here.
            if (end < *earliest) earliest = end;
        }
    }
    return earliest;
}

}  // namespace kelvor::ffi

using namespace kelvor;
using namespace kelvor::ffi;

extern "C" {

uint32_t kelvor_stack_network_test(uint64_t stack, const kelvor_network_test_config_t* config, uint64_t now_ms,
                                   uint32_t* out_test) {
    return boundary([&]() -> Checked<> {
        // The test's number is the caller's only way to match the later event, so nothing is
        // started without a place to put it.
        if (out_test == nullptr) return invalid("out_test is null");
        auto read = read_record("kelvor_network_test_config", config, 48);
        if (!read) return std::unexpected(std::move(read.error()));
        const kelvor_network_test_config_t c = *read;
        auto probe_socket = read_optional_address("probe_socket", c.probe_socket, c.probe_socket_len);
        if (!probe_socket) return std::unexpected(std::move(probe_socket.error()));
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& s, Instant now) -> Checked<> {
            RunningTest t;
            t.account = c.account;
            t.call = c.echo_call;
            std::optional<std::uint32_t> account;
            if (c.account != KELVOR_HANDLE_NONE) {
                auto id = s.accounts.get(c.account);
                if (!id) return std::unexpected(std::move(id.error()));
                account = *id;
            }
            if (c.echo_call != KELVOR_HANDLE_NONE) {
                auto id = s.calls.get(c.echo_call);
                if (!id) return std::unexpected(std::move(id.error()));
                t.echo_call = *id;
                t.echo = RunningTest::Echo::Waiting;
            }
            // Made on first use; the step, the deadline and the probe answer all return early
            // while a stack has none.
            if (!s.network_tests) s.network_tests = std::make_unique<NetworkTests>();
            // Checked before any mapping or probe is started, so a refusal here leaves nothing to
            // undo.
            if (s.network_tests->running.size() >= NetworkTests::max_running) {
                return refuse(status::exhausted, "this stack already runs " + std::to_string(NetworkTests::max_running) +
                                                     " network tests, and each ends by its deadline: start this one "
                                                     "after one has reported");
            }
            if (*probe_socket) {
                if (!s.nat) {
                    return refuse(status::wrong_state,
                                  "this stack asks no STUN server: it was created with nat other than KELVOR_NAT_STUN");
                }
                if (s.nat->signalling_transport(**probe_socket)) {
                    return invalid(address_text(**probe_socket) +
                                   " is a signalling socket of this stack's, and is already kept mapped for as long as "
                                   "it is bound");
                }
                if (auto mapped = s.nat->map_media(**probe_socket, now); !mapped) return mapped;
                t.socket = **probe_socket;
                // Marks the mapping as this test's to give up, in finish or when the probe below
                // cannot be started.
                t.own = true;
            } else if (s.nat) {
                t.socket = s.nat->signalling_socket(KELVOR_TRANSPORT_MAIN);
            }
            if (account) {
                auto probe = s.agent->probe_server(ua::AccountId{*account}, now);
                if (!probe) {
                    // The test will not be listed, so finish would never run for it; the mapping
                    // made above has to be given up here.
                    if (t.own) s.nat->spent(*t.socket, now);
                    return std::unexpected(ua_failed(probe.error()));
                }
                t.probe = probe->value;
            }
            t.number = s.network_tests->next++;
            // 0 is never handed out: after number 4294967295 the counter wraps to 0 and is set to
            // 1.
            if (s.network_tests->next == 0) s.network_tests->next = 1;
            // A length or timeout of 0 asks for the default, so leaving both at 0 gives 8000 ms of
            // echo within 30000 ms.
            t.echo_length = Duration::from_millis(c.echo_ms ? c.echo_ms : default_echo_ms);
            t.deadline = now.plus(Duration::from_millis(c.timeout_ms ? c.timeout_ms : default_timeout_ms));
            *out_test = t.number;
            // Last of all, so a test that was refused on any path above is never stepped or
            // reported.
            s.network_tests->running.push_back(std::move(t));
            return {};
        });
    });
}

}  // extern "C"
