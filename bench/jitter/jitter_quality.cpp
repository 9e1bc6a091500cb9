// Play-out quality of the jitter buffer beside speexdsp's on the same arrival
// traces: mean added delay and late loss, one row per trace. The aim: late loss no
// higher than speexdsp's, added delay at most 20 ms above it.
#include <cstdio>

#include "traces.hpp"

using namespace kelvor::bench::jitter;

int main() {
    std::printf("jitter buffer quality, ours vs speexdsp (same traces; delay = play time - arrival)\n");
    std::printf("%-22s %12s %12s %12s %12s %10s %10s  %s\n", "trace", "delay ours", "delay speex", "late% ours",
                "late% speex", "conc ours", "conc speex", "aim met");
    for (int kind = 0; kind < TraceCount; ++kind) {
        const auto sent = make_trace(kind);
        const auto trace = by_arrival(sent);
        const Figures ours = run_kelvor(trace, sent);
        const Figures speex = run_speex(trace, sent);
        const bool met = ours.late_loss_pct <= speex.late_loss_pct + 1e-9 &&
                         ours.added_delay_ms <= speex.added_delay_ms + 20.0;
        std::printf("%-22s %9.1f ms %9.1f ms %11.2f%% %11.2f%% %10.0f %10.0f  %s\n", trace_names[kind],
                    ours.added_delay_ms, speex.added_delay_ms, ours.late_loss_pct, speex.late_loss_pct,
                    ours.concealed, speex.concealed, met ? "yes" : "no");
    }
    return 0;
}
