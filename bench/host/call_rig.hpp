#pragma once
// The calls both host benchmarks run: one callee stack and, since the callee lets ten
// INVITEs in at once from one address, one caller stack per ten calls on an address of its
// own (127.0.0.2, 127.0.0.3 ...), PCMU in 20 ms frames, every leg in application audio mode.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/media/media.hpp"
#include "binding/stack/stack.hpp"

namespace bench_host {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Process CPU time (user and system), in seconds.
inline double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time, in seconds, of the process's threads named `name` (the media pumps are "media
// pump"), from the scheduler's per-thread run time in nanoseconds.
inline double threadSeconds(std::string_view name) {
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line != name) continue;
        std::ifstream schedstat(task.path() / "schedstat");
        std::uint64_t runNs = 0;
        schedstat >> runNs;
        total += static_cast<double>(runNs) / 1e9;
    }
    return total;
}

// How many times the process's threads named `name` went to sleep and were woken (their
// voluntary context switches), summed.
inline double threadWakes(std::string_view name) {
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line != name) continue;
        std::ifstream status(task.path() / "status");
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:")) total += std::stod(line.substr(24));
        }
    }
    return total;
}

// Waits (at most 10 s) for a call's media object.
inline std::shared_ptr<Kelvor::Media> mediaOf(Kelvor::Call& call) {
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
        if (auto m = call.media()) return m;
    }
    return nullptr;
}

struct CallRig {
    struct Leg {
        std::shared_ptr<Kelvor::Call> call;
        std::shared_ptr<Kelvor::Media> media;
    };

    std::shared_ptr<KelvorStack> callee;
    std::vector<std::shared_ptr<KelvorStack>> callers;
    std::vector<std::shared_ptr<Kelvor::Account>> accounts;
    std::vector<Leg> placed;
    std::vector<Leg> answered;
    // Each call's set-up, in milliseconds: from placing it until the caller has the 200.
    std::vector<double> setupMs;

    // The stacks and the callers' accounts for `calls` calls.
    void makeStacks(std::size_t calls) {
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        o.codecs = "PCMU";
        o.frameMs = 20;
        o.maxDialogs = static_cast<std::uint32_t>(4 * calls);
        callee = KelvorStack::create(o);
        for (std::size_t k = 0; k < (calls + 9) / 10; ++k) {
            KelvorStackOptions c = o;
            c.bindHost = "127.0.0." + std::to_string(2 + k);
            callers.push_back(KelvorStack::create(c));
            KelvorStack::AccountOptions a;
            a.aor = "sip:alice@" + *c.bindHost;
            a.registrarAddress = callee->bindAddress();
            a.registrar = "sip:" + callee->bindAddress();
            accounts.push_back(callers.back()->addAccount(a));
        }
    }

    // Places and answers the calls, one at a time, and waits for every leg's media; what
    // failed, in words, or none.
    std::optional<std::string> connect(std::size_t calls) {
        auto incoming = callee->events();
        for (std::size_t i = 0; i < calls; ++i) {
            KelvorStack::PlaceOptions p;
            p.target = "sip:bob" + std::to_string(i) + "@" + callee->bindAddress();
            p.destination = callee->bindAddress();
            p.mediaHost = callers[i / 10]->currentHost();
            const auto asked = Clock::now();
            placed.push_back({callers[i / 10]->placeCall(accounts[i / 10], p), nullptr});
            auto placedEvents = placed.back().call->events();
            std::optional<KelvorEvent> invite;
            for (const auto until = Clock::now() + 5s; !invite && Clock::now() < until;) {
                if (auto e = incoming.next(50ms); e && e->kind == KelvorEventKind::incomingCall) invite = e;
            }
            if (!invite) return "the INVITE of call " + std::to_string(i) + " did not arrive";
            answered.push_back(
                {callee->answerCall(*invite, std::nullopt, 0, false, std::nullopt, false, false), nullptr});
            bool confirmed = false;
            for (const auto until = Clock::now() + 5s; !confirmed && Clock::now() < until;) {
                if (auto e = placedEvents.next(50ms); e && e->kind == KelvorEventKind::callConfirmed) confirmed = true;
            }
            if (!confirmed) return "call " + std::to_string(i) + " was never confirmed";
            setupMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        }
        for (auto* legs : {&placed, &answered}) {
            for (auto& leg : *legs) {
                leg.media = mediaOf(*leg.call);
                if (!leg.media) return std::string("a call's media did not start");
            }
        }
        return std::nullopt;
    }

    void close() {
        for (auto& leg : placed) leg.call->close();
        for (auto& leg : answered) leg.call->close();
        for (auto& caller : callers) caller->close();
        callee->close();
    }
};

}  // namespace bench_host
