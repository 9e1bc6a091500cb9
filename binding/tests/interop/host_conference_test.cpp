// A local conference of the host with two real legs through Kamailio: bob (the baresip
// answerer, 440 Hz) and dave (the driven baresip, 1,000 Hz, accepting on command). This end
// takes part with 2,000 Hz. The mixer gives each member everyone but itself: bob records
// dave's and this end's tones and not his own, and this end hears bob and dave.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "baresip_caller.hpp"
#include "baresip_recordings.hpp"
#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/media/local_conference.hpp"
#include "binding/media/media.hpp"
#include "binding/stack/stack.hpp"
#include "tone.hpp"

namespace host_conference_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using Caller = kelvor::ua::interop_host::BaresipCaller;

const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

bool awaitKind(Kelvor::Broadcast<KelvorEvent>::Reader& reader, KelvorEventKind kind, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (auto e = reader.next(50ms); e && e->kind == kind) return true;
        if (reader.ended()) break;
    }
    return false;
}

std::shared_ptr<Kelvor::Media> awaitMedia(Kelvor::Call& call, std::chrono::milliseconds limit) {
    for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
        if (auto media = call.media()) return media;
    }
    return nullptr;
}

TEST(HostConference, BobAndDaveEachHearTheOthersAndThisEndHearsBoth) {
    if (!peersRun()) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
    if (!Caller::installed()) GTEST_SKIP() << Caller::kPath << " is not installed";
    const fs::path recordings = fs::path(peersRun()) / "baresip" / "rec-answerer";
    kelvor::interop::wait_for_a_fresh_recording_name(recordings);
    const auto before = kelvor::interop::decoded_in(recordings);

    std::string error;
    auto dave = Caller::start(std::string(KELVOR_PEERS_DIR) + "/baresip-caller", peersRun(), error);
    ASSERT_TRUE(dave) << error;

    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    auto stack = KelvorStack::create(o);
    KelvorStack::AccountOptions a;
    a.aor = "sip:alice@127.0.0.1:25060";
    a.registrar = "sip:127.0.0.1:25060";
    a.registrarAddress = "127.0.0.1:25060";
    a.authUser = "alice";
    a.authPassword = "alicepw";
    auto alice = stack->addAccount(a);

    const auto place = [&](const char* target) {
        KelvorStack::PlaceOptions p;
        p.target = target;
        p.codecs = "PCMU";
        return stack->placeCall(alice, p);
    };
    auto toBob = place("sip:bob@127.0.0.1:25060");
    auto bobEvents = toBob->events();
    auto toDave = place("sip:dave@127.0.0.1:25060");
    auto daveEvents = toDave->events();
    ASSERT_TRUE(awaitKind(bobEvents, KelvorEventKind::callConfirmed, 15s));
    // dave answers when told to, once his phone rings.
    bool accepted = false;
    for (const auto until = Clock::now() + 10s; !accepted && Clock::now() < until;) {
        dave->poll(50ms);
        if (dave->saw("CALL_INCOMING")) accepted = dave->command("accept", "", 5s);
    }
    ASSERT_TRUE(accepted) << dave->log_tail();
    ASSERT_TRUE(awaitKind(daveEvents, KelvorEventKind::callConfirmed, 10s)) << dave->log_tail();
    ASSERT_TRUE(awaitMedia(*toBob, 3s) && awaitMedia(*toDave, 3s));

    auto conference = Kelvor::LocalConference::create(stack, 0, true, 16000);
    ASSERT_EQ(conference->sampleRate(), 16000u);
    ASSERT_EQ(conference->frameSamples(), 320u);
    conference->add(toBob);
    conference->add(toDave);
    EXPECT_TRUE(toBob->media()->carriedByConference());
    EXPECT_EQ(conference->memberList().size(), 3u) << "this end and two calls";

    // This end's 2,000 Hz, handed over frame by frame three frames ahead, while this end's
    // mix is collected: four seconds, and on until the mix's last two seconds hold bob and
    // dave and bob's recording (written as he decodes) holds three seconds that end with
    // dave and this end (30 s at most). The peers share the test's cores: one the loaded
    // machine held up leaves a gap in what it sends and records, which its audio ends once
    // it runs again. A turn of this thread held up past five frames lets the frames it
    // missed go, as a sound card's overrun does, instead of handing them over at once
    // beyond what the conference queues.
    auto heard = conference->frames(400);
    std::vector<std::int16_t> mix;
    const auto bobsRecording = [&]() -> std::optional<fs::path> {
        for (const auto& f : kelvor::interop::decoded_in(recordings))
            if (!before.contains(f)) return f;
        return std::nullopt;
    };
    const auto heardBoth = [](std::span<const std::int16_t> part, double a, double b, std::uint32_t rate) {
        return kelvor::interop::share_of(part, a, rate) > 0.15 && kelvor::interop::share_of(part, b, rate) > 0.15;
    };
    const auto everyoneHeard = [&] {
        if (mix.size() < 2 * 16000 || !heardBoth(std::span<const std::int16_t>(mix).last(2 * 16000), 440, 1000, 16000))
            return false;
        const auto file = bobsRecording();
        const auto wav = file ? kelvor::interop::read_wav(*file) : std::nullopt;
        if (!wav || wav->rate == 0 || wav->mono.size() < 3 * wav->rate) return false;
        return heardBoth(std::span<const std::int16_t>(wav->mono).last(7 * wav->rate / 4), 1000, 2000, wav->rate);
    };
    std::size_t captured = 0;
    const std::size_t frame = conference->frameSamples();
    conference->sendAudio(binding_test::tone(2000, 16000, 3 * frame, captured));
    captured += 3 * frame;
    const auto start = Clock::now();
    std::size_t turn = 0;
    for (auto next = start;;) {
        std::this_thread::sleep_until(next);
        conference->sendAudio(binding_test::tone(2000, 16000, frame, captured));
        captured += frame;
        while (auto f = heard.tryNext()) mix.insert(mix.end(), f->begin(), f->end());
        next += 20ms;
        const auto now = Clock::now();
        if (now - next > 5 * 20ms) next = now;
        if (now >= start + 30s || (now >= start + 4s && ++turn % 10 == 0 && everyoneHeard())) break;
    }
    EXPECT_EQ(conference->droppedSamples(), 0u);
    conference->close();
    EXPECT_FALSE(toBob->media()->carriedByConference()) << "bob's call stayed with the closed conference";

    toBob->hangup();
    toDave->hangup();
    EXPECT_TRUE(awaitKind(bobEvents, KelvorEventKind::callEnded, 10s));
    EXPECT_TRUE(awaitKind(daveEvents, KelvorEventKind::callEnded, 10s));
    toBob->close();
    toDave->close();
    stack->close();

    // This end heard bob and dave, over its last two seconds.
    ASSERT_GE(mix.size(), 3u * 16000) << "samples heard: " << mix.size();
    const auto lastTwo = std::span<const std::int16_t>(mix).last(2 * 16000);
    EXPECT_GT(kelvor::interop::share_of(lastTwo, 440, 16000), 0.15) << "bob is missing from this end's mix";
    EXPECT_GT(kelvor::interop::share_of(lastTwo, 1000, 16000), 0.15) << "dave is missing from this end's mix";
    EXPECT_LT(kelvor::interop::share_of(lastTwo, 2000, 16000), 0.05) << "this end hears itself";

    // bob decoded dave and this end, and not himself.
    std::optional<fs::path> recorded;
    for (const auto end = Clock::now() + 5s; !recorded && Clock::now() < end;) {
        for (const auto& f : kelvor::interop::decoded_in(recordings)) {
            if (!before.contains(f)) recorded = f;
        }
        if (!recorded) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(recorded) << "no new recording in " << recordings;
    std::optional<kelvor::interop::Wav> wav;
    for (int i = 0; i < 20; ++i) {
        wav = kelvor::interop::read_wav(*recorded);
        if (wav && wav->rate > 0 && wav->mono.size() >= 3 * wav->rate) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(wav && wav->rate > 0 && wav->mono.size() >= 3 * wav->rate) << *recorded << ": " << (wav ? wav->mono.size() : 0);
    const std::span<const std::int16_t> tail(wav->mono.end() - 2 * wav->rate, wav->mono.end() - wav->rate / 4);
    EXPECT_GT(kelvor::interop::share_of(tail, 1000, wav->rate), 0.15) << "bob did not hear dave";
    EXPECT_GT(kelvor::interop::share_of(tail, 2000, wav->rate), 0.15) << "bob did not hear this end";
    EXPECT_LT(kelvor::interop::share_of(tail, 440, wav->rate), 0.05) << "bob hears himself";
}

}  // namespace host_conference_test
