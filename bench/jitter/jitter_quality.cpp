// Play-out quality of the jitter buffer beside speexdsp's on the same arrival
// traces, one row per trace: added delay and late loss, and the two weighed
// together as the ITU-T G.107 E-model rating R of the call (one-way delay from
// send to play plus packetisation, loss over everything sent). The aim: R no
// lower than speexdsp's on every trace; the verdict column says whether a trace
// meets it and, when not, by how much it misses.
#include <cstdio>
#include <string>

#include "traces.hpp"

using namespace kelvor::bench::jitter;

namespace {

std::string verdict(const Figures& ours, const Figures& speex) {
    const double short_by = speex.r - ours.r;
    if (short_by <= 1e-9) return "meets";
    char why[64];
    std::snprintf(why, sizeof why, "misses: R %.1f below", short_by);
    return why;
}

}  // namespace

int main() {
    std::printf("jitter buffer quality, ours vs speexdsp (same traces; delay = play time - arrival)\n");
    std::printf("aim: E-model R (G.107, one-way delay and loss together) >= speexdsp's on every trace\n");
    std::printf("%-22s %12s %12s %12s %12s %10s %10s %8s %8s  %s\n", "trace", "delay ours", "delay speex",
                "late% ours", "late% speex", "conc ours", "conc speex", "R ours", "R speex", "verdict");
    int met = 0;
    for (int kind = 0; kind < TraceCount; ++kind) {
        const auto sent = make_trace(kind);
        const auto trace = by_arrival(sent);
        const Figures ours = run_kelvor(trace, sent);
        const Figures speex = run_speex(trace, sent);
        const std::string v = verdict(ours, speex);
        if (v == "meets") ++met;
        std::printf("%-22s %9.1f ms %9.1f ms %11.2f%% %11.2f%% %10.0f %10.0f %8.1f %8.1f  %s\n", trace_names[kind],
                    ours.added_delay_ms, speex.added_delay_ms, ours.late_loss_pct, speex.late_loss_pct,
                    ours.concealed, speex.concealed, ours.r, speex.r, v.c_str());
    }
    std::printf("%d of %d traces meet the aim\n", met, static_cast<int>(TraceCount));
    return 0;
}
