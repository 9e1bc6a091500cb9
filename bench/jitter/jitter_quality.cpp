// Play-out quality of the jitter buffer beside speexdsp's on the same arrival
// traces: mean added delay and late loss, one row per trace. The aim: late loss no
// higher than speexdsp's, added delay at most 20 ms above it. The verdict column
// says whether a trace meets it and, when not, by how much it misses.
#include <cstdio>
#include <string>

#include "traces.hpp"

using namespace kelvor::bench::jitter;

namespace {

constexpr double delay_allowance_ms = 20.0;

std::string verdict(const Figures& ours, const Figures& speex) {
    const double over_loss = ours.late_loss_pct - speex.late_loss_pct;
    const double over_delay = ours.added_delay_ms - (speex.added_delay_ms + delay_allowance_ms);
    if (over_loss <= 1e-9 && over_delay <= 1e-9) return "meets";
    std::string why = "misses:";
    char part[64];
    if (over_loss > 1e-9) {
        std::snprintf(part, sizeof part, " late loss +%.2f pt", over_loss);
        why += part;
    }
    if (over_delay > 1e-9) {
        std::snprintf(part, sizeof part, " delay +%.1f ms over the allowance", over_delay);
        why += part;
    }
    return why;
}

}  // namespace

int main() {
    std::printf("jitter buffer quality, ours vs speexdsp (same traces; delay = play time - arrival)\n");
    std::printf("aim: late loss <= speexdsp's and delay <= speexdsp's + %.0f ms\n", delay_allowance_ms);
    std::printf("%-22s %12s %12s %12s %12s %10s %10s  %s\n", "trace", "delay ours", "delay speex", "late% ours",
                "late% speex", "conc ours", "conc speex", "verdict");
    int met = 0;
    for (int kind = 0; kind < TraceCount; ++kind) {
        const auto sent = make_trace(kind);
        const auto trace = by_arrival(sent);
        const Figures ours = run_kelvor(trace, sent);
        const Figures speex = run_speex(trace, sent);
        const std::string v = verdict(ours, speex);
        if (v == "meets") ++met;
        std::printf("%-22s %9.1f ms %9.1f ms %11.2f%% %11.2f%% %10.0f %10.0f  %s\n", trace_names[kind],
                    ours.added_delay_ms, speex.added_delay_ms, ours.late_loss_pct, speex.late_loss_pct,
                    ours.concealed, speex.concealed, v.c_str());
    }
    std::printf("%d of %d traces meet the aim\n", met, static_cast<int>(TraceCount));
    return 0;
}
