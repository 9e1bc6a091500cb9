// Forming a check list from the peer's description, beside libnice:
//   IceChecklist_Ours/N     our agent with one host candidate takes a description of
//                           N host candidates (distinct foundations) with
//                           `set_remote`: the candidates are checked and kept, the
//                           pairs built, sorted, pruned, bounded and given their
//                           initial states, and the pacer is woken.
//   IceChecklist_Libnice/N  libnice's agent with one gathered host candidate takes
//                           the same N candidates with nice_agent_set_remote_candidates,
//                           which forms its check list.
// The counter `remotes` is how many candidates each side took (all N on both).
// The agents are made outside the timed region; time per iteration is one formation.
#include <benchmark/benchmark.h>

#include <nice/agent.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kelvor-nat/ice/agent.hpp"
#include "kelvor-nat/ice/candidate.hpp"

namespace {

namespace ice = kelvor::nat::ice;

std::vector<std::string> candidate_lines(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(std::to_string(i + 1) + " 1 UDP " + std::to_string(2'000'000'000 - i) + " 198.51.100." +
                      std::to_string(i % 250 + 1) + " " + std::to_string(10'000 + i) + " typ host");
    return out;
}

void IceChecklist_Ours(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    ice::RemoteIce remote;
    remote.ufrag = "peer";
    remote.pwd = "pppppppppppppppppppppp";
    remote.complete = true;
    for (const std::string& line : candidate_lines(n)) remote.candidates.push_back(*ice::Candidate::parse(line));
    ice::IceConfig config;
    config.remote_candidate_limit = 64;
    kelvor::SocketAddr host;
    host.ip = kelvor::IpAddr::v4(192, 0, 2, 1);
    host.port = 5000;
    const kelvor::Instant now{100, 0};
    std::size_t taken = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto agent = ice::IceAgent::create(config, *ice::Credentials::create("local", "llllllllllllllllllllll"),
                                           ice::IceRole::Controlling, 1);
        (void)agent->add_stream({{1, host}});
        (void)agent->gather(now);
        state.ResumeTiming();
        (void)agent->set_remote(0, remote, now);
        taken = agent->remote_candidates().size();
        benchmark::DoNotOptimize(taken);
    }
    state.counters["remotes"] = static_cast<double>(taken);
}

struct Nice {
    GMainContext* context = g_main_context_new();
    NiceAgent* agent = nullptr;
    guint stream = 0;

    Nice() {
        agent = nice_agent_new(context, NICE_COMPATIBILITY_RFC5245);
        g_object_set(agent, "controlling-mode", TRUE, "upnp", FALSE, "ice-tcp", FALSE, NULL);
        NiceAddress a;
        nice_address_init(&a);
        nice_address_set_from_string(&a, "127.0.0.1");
        nice_agent_add_local_address(agent, &a);
        stream = nice_agent_add_stream(agent, 1);
        nice_agent_gather_candidates(agent, stream);
        while (g_main_context_iteration(context, FALSE)) {
        }
        nice_agent_set_remote_credentials(agent, stream, "peer", "pppppppppppppppppppppp");
    }
    ~Nice() {
        g_object_unref(agent);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_unref(context);
    }
};

void IceChecklist_Libnice(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto lines = candidate_lines(n);
    int added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Nice nice;
        GSList* remotes = nullptr;
        for (const std::string& line : lines) {
            const std::string sdp = "a=candidate:" + line;
            if (NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(nice.agent, nice.stream, sdp.c_str()))
                remotes = g_slist_append(remotes, c);
        }
        state.ResumeTiming();
        added = nice_agent_set_remote_candidates(nice.agent, nice.stream, 1, remotes);
        benchmark::DoNotOptimize(added);
        state.PauseTiming();
        g_slist_free_full(remotes, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
        state.ResumeTiming();
    }
    state.counters["remotes"] = static_cast<double>(added);
}

BENCHMARK(IceChecklist_Ours)->Arg(25)->Arg(64);
BENCHMARK(IceChecklist_Libnice)->Arg(25)->Arg(64);

}  // namespace
