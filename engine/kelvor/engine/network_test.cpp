/*
 * Turns raw network measurements into verdicts. EchoMeasurement::rate() derives loss, one-way
 * delay and an E-model score from its counters and durations, then lowers a verdict threshold by
 * threshold; Findings::verdict() folds that echo result together with the probe and server
 * outcomes. Combining relies on the numeric order of Verdict, so the worst finding decides. No
 * state is kept: results depend on the arguments or on the object's own members.
 */
#include "kelvor/engine/network_test.hpp"

#include <algorithm>
#include <limits>

#include "kelvor-rtp/xr/emodel.hpp"

namespace kelvor::network_test {
namespace {

Verdict worse(Verdict a, Verdict b) { return std::max(a, b); }

double millis(const Duration& d) { return static_cast<double>(d.seconds) * 1000.0 + d.nanos / 1'000'000.0; }

// A failed probe counts as Acceptable, so STUN and TURN both failing cannot make the overall
// verdict Poor by themselves.
Verdict of_probe(Probe p) {
    switch (p) {
        case Probe::NotTested: return Verdict::Unknown;
        case Probe::Succeeded: return Verdict::Good;
        case Probe::Failed: return Verdict::Acceptable;
    }
    return Verdict::Unknown;
}

}  // namespace

NatKind nat_kind_of(const SocketAddr& local, const std::optional<SocketAddr>& mapped) {
    if (!mapped) return NatKind::Unknown;
    if (mapped->ip == local.ip && mapped->port == local.port) return NatKind::Open;
    // Equal ports here mean that the IP differs. A changed port gives PortChanged even when the IP
    // is the same.
    return mapped->port == local.port ? NatKind::PortPreserved : NatKind::PortChanged;
}

EchoRating EchoMeasurement::rate() const {
    EchoRating r;
    r.jitter = jitter;
    r.round_trip = round_trip;
    const std::uint64_t total =
        received > std::numeric_limits<std::uint64_t>::max() - lost ? std::numeric_limits<std::uint64_t>::max()
                                                                    : received + lost;
    // With no packets counted at all the loss is 100 %, not 0. 3 lost and 97 received give 3.0 %,
    // which already misses the Acceptable band below.
    r.loss_percent = total == 0 ? 100.0 : static_cast<double>(lost) * 100.0 / static_cast<double>(total);

    // Half the round trip, exact to the nanosecond.
    Duration half{};
    if (round_trip) {
        half.seconds = round_trip->seconds / 2;
        // An odd second carries over as half a second: 1 s 200 ms becomes 0 s and 100 + 500 = 600
        // ms.
        half.nanos = round_trip->nanos / 2 + (round_trip->seconds % 2 ? 500'000'000u : 0u);
        if (half.nanos >= 1'000'000'000u) {
            half.nanos -= 1'000'000'000u;
            ++half.seconds;
        }
    }
    Duration one_way = jitter_buffer_delay;
    one_way.seconds = one_way.seconds > std::numeric_limits<std::uint64_t>::max() - half.seconds
                          ? std::numeric_limits<std::uint64_t>::max()
                          : one_way.seconds + half.seconds;
    one_way.nanos += half.nanos;
    if (one_way.nanos >= 1'000'000'000u) {
        one_way.nanos -= 1'000'000'000u;
        // Saturated seconds stay put; incrementing them would wrap to zero.
        if (one_way.seconds != std::numeric_limits<std::uint64_t>::max()) ++one_way.seconds;
    }
    r.one_way_delay = one_way;
    const unsigned __int128 ms = static_cast<unsigned __int128>(one_way.seconds) * 1000 + one_way.nanos / 1'000'000;
    const std::uint32_t delay_ms = ms > std::numeric_limits<std::uint32_t>::max()
                                       ? std::numeric_limits<std::uint32_t>::max()
                                       : static_cast<std::uint32_t>(ms);

    rtp::emodel::EmodelInput input;
    input.codec_figures = true;
    input.ie = 0.0;
    input.bpl = 25.1;
    input.burst_r = 1.0;
    input.ppl = r.loss_percent;
    input.ta_ms = delay_ms;
    const auto scores = rtp::emodel::evaluate(input);
    r.r_factor = scores.r_factor;
    r.mos = static_cast<float>(scores.mos_cq) / 10.0f;

    // The figures above are filled in even when nothing arrived, but the thresholds below are
    // skipped.
    if (received == 0) {
        r.echo = Verdict::Poor;
        return r;
    }
    Verdict v = r.loss_percent < 1.0 ? Verdict::Good : r.loss_percent < 3.0 ? Verdict::Acceptable : Verdict::Poor;
    const double j = millis(jitter);
    // Both bounds are exclusive: exactly 50 ms is still Acceptable, and exactly 20 ms leaves the
    // verdict alone.
    if (j > 50.0) {
        v = Verdict::Poor;
    } else if (j > 20.0) {
        v = worse(v, Verdict::Acceptable);
    }
    if (round_trip) {
        const double t = millis(*round_trip);
        v = worse(v, t <= 300.0 ? Verdict::Good : t <= 600.0 ? Verdict::Acceptable : Verdict::Poor);
    }
    if (r.mos < 3.6f) {
        v = Verdict::Poor;
    } else if (r.mos < 4.0f) {
        v = worse(v, Verdict::Acceptable);
    }
    r.echo = v;
    return r;
}

Verdict Findings::verdict() const {
    Verdict v = worse(of_probe(stun), of_probe(turn));
    switch (server) {
        case Server::NotTested: break;
        // Lifts Unknown to Good when no probe was run and leaves a worse result standing.
        case Server::Answered: v = worse(v, Verdict::Good); break;
        case Server::TimedOut:
        case Server::TransportFailed: v = Verdict::Poor; break;
    }
    if (echo) v = worse(v, echo->echo);
    return v;
}

}  // namespace kelvor::network_test
