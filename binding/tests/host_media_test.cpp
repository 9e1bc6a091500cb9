// Two hosts on loopback, each in application audio mode, one calling the other: each
// side's media object captures a tone handed to `sendAudio` and the other side's frame
// stream plays it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "binding/account.hpp"
#include "binding/call.hpp"
#include "binding/media.hpp"
#include "binding/stack.hpp"
#include "tone.hpp"

namespace host_media_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using binding_test::medianFrequencyOf;
using binding_test::tone;

std::optional<KelvorEvent> awaitKind(Kelvor::Broadcast<KelvorEvent>::Reader& reader, KelvorEventKind kind,
                                     std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (auto e = reader.next(50ms); e && e->kind == kind) return e;
        if (reader.ended()) break;
    }
    return std::nullopt;
}

std::shared_ptr<Kelvor::Media> awaitMedia(Kelvor::Call& call, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (auto media = call.media()) return media;
        std::this_thread::sleep_for(10ms);
    }
    return nullptr;
}

struct TwoHosts {
    TwoHosts(const std::string& codecs) {
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        o.codecs = codecs;
        caller = KelvorStack::create(o);
        callee = KelvorStack::create(o);
        KelvorStack::AccountOptions a;
        a.aor = "sip:alice@127.0.0.1";
        a.registrarAddress = callee->bindAddress();
        a.registrar = "sip:" + callee->bindAddress();
        alice = caller->addAccount(a);
    }
    ~TwoHosts() {
        caller->close();
        callee->close();
    }
    std::shared_ptr<KelvorStack> caller;
    std::shared_ptr<KelvorStack> callee;
    std::shared_ptr<Kelvor::Account> alice;
};

TEST(HostMedia, EachSidesCapturedToneIsPlayedByTheOther) {
    TwoHosts hosts("PCMU");
    auto incoming = hosts.callee->events();
    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@" + hosts.callee->bindAddress();
    p.destination = hosts.callee->bindAddress();
    auto placed = hosts.caller->placeCall(hosts.alice, p);
    auto placedEvents = placed->events();
    const auto invite = awaitKind(incoming, KelvorEventKind::incomingCall, 5s);
    ASSERT_TRUE(invite);
    auto answered = hosts.callee->answerCall(*invite, std::nullopt, 0, false, std::nullopt, false, false);
    ASSERT_TRUE(awaitKind(placedEvents, KelvorEventKind::callConfirmed, 5s));

    auto here = awaitMedia(*placed, 3s);
    auto there = awaitMedia(*answered, 3s);
    ASSERT_TRUE(here && there);
    EXPECT_TRUE(here->pumpsFrames());
    ASSERT_EQ(here->sampleRate(), 8000u);
    ASSERT_EQ(here->frameSamples(), 160u);
    auto heardThere = there->frames(200);
    auto heardHere = here->frames(200);
    // Each tone handed over as a sound card would, ahead of the pump by a few frames and in
    // blocks that are no frame's size (700 samples every 87.5 ms).
    const auto toThere = tone(1000, 8000, 4 * 8000);
    const auto toHere = tone(440, 8000, 4 * 8000);
    std::vector<std::int16_t> playedThere;
    std::vector<std::int16_t> playedHere;
    const auto start = Clock::now();
    for (std::size_t at = 0; at < toThere.size() && (playedThere.size() < 2 * 8000 || playedHere.size() < 2 * 8000);
         at += 700) {
        const std::size_t n = std::min<std::size_t>(700, toThere.size() - at);
        here->sendAudio(std::span(toThere).subspan(at, n));
        there->sendAudio(std::span(toHere).subspan(at, n));
        std::this_thread::sleep_until(start + std::chrono::microseconds(at * 125));
        while (auto f = heardThere.tryNext()) playedThere.insert(playedThere.end(), f->begin(), f->end());
        while (auto f = heardHere.tryNext()) playedHere.insert(playedHere.end(), f->begin(), f->end());
    }
    ASSERT_GE(playedThere.size(), 2u * 8000);
    ASSERT_GE(playedHere.size(), 2u * 8000);
    // The last second of each, past the jitter buffer's start.
    EXPECT_NEAR(medianFrequencyOf(std::span(playedThere).subspan(8000, 8000), 8000), 1000.0, 5.0);
    EXPECT_NEAR(medianFrequencyOf(std::span(playedHere).subspan(8000, 8000), 8000), 440.0, 5.0);
    EXPECT_EQ(here->remoteAddress(), there->localAddress());

    placed->hangup();
    ASSERT_TRUE(awaitKind(placedEvents, KelvorEventKind::callEnded, 5s));
    placed->close();
    answered->close();
    // Closing the call closed its media: the frame streams ended.
    EXPECT_TRUE(here->closed());
    auto late = here->frames();
    EXPECT_FALSE(late.next(100ms));
    EXPECT_TRUE(late.ended());
}

}  // namespace host_media_test
