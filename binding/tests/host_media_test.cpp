// Two hosts on loopback, each in application audio mode, one calling the other: each
// side's media object captures a tone handed to `sendAudio` and the other side's frame
// stream plays it; a recording of the call holds both.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <cmath>
#include <numbers>
#include <thread>

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/c/error.hpp"
#include "binding/media/media.hpp"
#include "binding/stack/stack.hpp"
#include "binding/stack/udp_socket.hpp"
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
    // Alice calls bob, bob answers (with text when asked), and both media are up; what is
    // missing is reported as a failure and the result stays empty.
    struct Connected {
        std::shared_ptr<Kelvor::Call> placed;
        Kelvor::Broadcast<KelvorEvent>::Reader placedEvents;
        std::shared_ptr<Kelvor::Call> answered;
        std::shared_ptr<Kelvor::Media> here;
        std::shared_ptr<Kelvor::Media> there;
    };
    std::optional<Connected> connect(bool text = false, std::uint16_t answerPort = 0) {
        auto incoming = callee->events();
        KelvorStack::PlaceOptions p;
        p.target = "sip:bob@" + callee->bindAddress();
        p.destination = callee->bindAddress();
        p.text = text;
        auto placed = caller->placeCall(alice, p);
        auto placedEvents = placed->events();
        const auto invite = awaitKind(incoming, KelvorEventKind::incomingCall, 5s);
        if (!invite) return ADD_FAILURE() << "bob was never called", std::nullopt;
        auto answered = callee->answerCall(*invite, std::nullopt, answerPort, text, std::nullopt, false, false);
        if (!awaitKind(placedEvents, KelvorEventKind::callConfirmed, 5s))
            return ADD_FAILURE() << "the call was never confirmed", std::nullopt;
        auto here = awaitMedia(*placed, 3s);
        auto there = awaitMedia(*answered, 3s);
        if (!here || !there) return ADD_FAILURE() << "a side's media never started", std::nullopt;
        return Connected{placed, std::move(placedEvents), answered, here, there};
    }
    std::shared_ptr<KelvorStack> caller;
    std::shared_ptr<KelvorStack> callee;
    std::shared_ptr<Kelvor::Account> alice;
};

TEST(HostMedia, EachSidesCapturedToneIsPlayedByTheOther) {
    TwoHosts hosts("PCMU");
    auto connected = hosts.connect();
    ASSERT_TRUE(connected);
    auto& [placed, placedEvents, answered, here, there] = *connected;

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

// RTCP packets in `datagram` (a compound): each packet's type.
std::vector<std::uint8_t> rtcpTypes(const std::string& datagram) {
    std::vector<std::uint8_t> types;
    const auto* b = reinterpret_cast<const std::uint8_t*>(datagram.data());
    for (std::size_t at = 0; at + 4 <= datagram.size(); at += (std::size_t(b[at + 2]) << 8 | b[at + 3]) * 4 + 4) {
        types.push_back(b[at + 1]);
    }
    return types;
}

// The far end answers on an RTP port whose port above it the test holds, so its RTCP is
// what the test reads: this end's reports (an SR or RR first) and, once this end hangs up,
// its goodbye (a BYE, type 203) arrive there without rtcp-mux, each from the port above this
// end's RTP port, never from the RTP port itself.
TEST(HostMedia, RtcpWithoutMultiplexingLeavesFromThePortAboveTheRtpPort) {
    // An odd port held by the test, with the even one below it free for the far end's RTP.
    std::optional<Kelvor::UDPSocket> farRtcp;
    std::uint16_t farRtp = 0;
    for (int i = 0; i < 64 && !farRtcp; ++i) {
        Kelvor::UDPSocket probe("127.0.0.1", 0);
        if (probe.port() % 2 == 0) continue;
        try {
            Kelvor::UDPSocket below("127.0.0.1", static_cast<std::uint16_t>(probe.port() - 1));
        } catch (const std::exception&) {
            continue;
        }
        farRtp = static_cast<std::uint16_t>(probe.port() - 1);
        const auto port = probe.port();
        probe.close();
        farRtcp.emplace("127.0.0.1", port);
    }
    ASSERT_TRUE(farRtcp) << "no free port pair";

    TwoHosts hosts("PCMU");
    auto connected = hosts.connect(false, farRtp);
    ASSERT_TRUE(connected);
    auto& [placed, placedEvents, answered, here, there] = *connected;
    ASSERT_EQ(there->localAddress(), "127.0.0.1:" + std::to_string(farRtp));
    const std::string rtp = here->localAddress();
    const std::string rtcp = "127.0.0.1:" + std::to_string(std::stoul(rtp.substr(rtp.rfind(':') + 1)) + 1);

    // Reports: the first within about 3 s of the media's start.
    const auto await = [&](std::uint8_t type, std::chrono::milliseconds limit) -> std::optional<std::string> {
        for (const auto until = Clock::now() + limit; Clock::now() < until;) {
            pollfd entry{farRtcp->fd(), POLLIN, 0};
            if (::poll(&entry, 1, 100) < 1) continue;
            while (auto d = farRtcp->receive(1500)) {
                const auto types = rtcpTypes(d->data);
                if (std::find(types.begin(), types.end(), type) != types.end()) return d->from;
            }
        }
        return std::nullopt;
    };
    const auto report = await(200, 5s);
    ASSERT_TRUE(report) << "no sender report from " << rtp << " reached the far end's RTCP port";
    EXPECT_EQ(*report, rtcp);

    placed->hangup();
    ASSERT_TRUE(awaitKind(placedEvents, KelvorEventKind::callEnded, 5s));
    const auto goodbye = await(203, 3s);
    ASSERT_TRUE(goodbye) << "no RTCP BYE from " << rtcp << " reached the far end's RTCP port";
    EXPECT_EQ(*goodbye, rtcp);
    placed->close();
    answered->close();
}

// Two hosts without rtcp-mux: each reads the other's reports on the port above its RTP port,
// so each learns the round trip from the far end's reports (LSR and DLSR), and the record
// of the call's end keeps it.
TEST(HostMedia, EachSideLearnsTheRoundTripFromTheOthersReports) {
    TwoHosts hosts("PCMU");
    auto connected = hosts.connect();
    ASSERT_TRUE(connected);
    auto& [placed, placedEvents, answered, here, there] = *connected;
    // A report comes every 2 to 6 s; the round trip needs one of this end's reports answered
    // by one of the far end's.
    bool known = false;
    for (const auto until = Clock::now() + 15s; !known && Clock::now() < until; std::this_thread::sleep_for(100ms)) {
        known = here->statistics().has_round_trip != 0 && there->statistics().has_round_trip != 0;
    }
    ASSERT_TRUE(known) << "round trip known here " << here->statistics().has_round_trip << ", there "
                       << there->statistics().has_round_trip;
    // On loopback the round trip may round to 0 (its unit is 1/65536 s); it is never long.
    EXPECT_LT(here->statistics().round_trip_us, 100'000u);

    placed->hangup();
    ASSERT_TRUE(awaitKind(placedEvents, KelvorEventKind::callEnded, 5s));
    auto final = placed->finalStatistics();
    for (const auto until = Clock::now() + 3s; !final && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        final = placed->finalStatistics();
    }
    ASSERT_TRUE(final) << "no statistics at the call's end";
    kelvor_stream_stats_t record{};
    std::memcpy(&record, final->bytes.data(), std::min(sizeof record, final->bytes.size()));
    EXPECT_EQ(record.has_round_trip, 1u);
    EXPECT_LT(record.round_trip_us, 100'000u);
    placed->close();
    answered->close();
}

// A stereo WAV read back: each channel's samples, from a file the engine finished.
struct StereoWav {
    std::uint32_t rate = 0;
    std::vector<std::int16_t> left;
    std::vector<std::int16_t> right;
};
std::optional<StereoWav> readStereoWav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), {});
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || u32(4) != b.size() - 8) return std::nullopt;
    StereoWav w;
    std::size_t data = 0;
    for (std::size_t at = 12; at + 8 <= b.size(); at += 8 + u32(at + 4)) {
        if (b.compare(at, 4, "fmt ") == 0) {
            if (b[at + 10] != 2) return std::nullopt;
            w.rate = u32(at + 12);
        } else if (b.compare(at, 4, "data") == 0) {
            // A finished file's header counts every sample written.
            if (u32(at + 4) != b.size() - at - 8) return std::nullopt;
            data = at + 8;
            break;
        }
    }
    if (data == 0 || w.rate == 0) return std::nullopt;
    for (std::size_t at = data; at + 4 <= b.size(); at += 4) {
        std::int16_t l = 0, r = 0;
        std::memcpy(&l, b.data() + at, 2);
        std::memcpy(&r, b.data() + at + 2, 2);
        w.left.push_back(l);
        w.right.push_back(r);
    }
    return w;
}

TEST(HostMedia, ARecordingOfTheCallHoldsEachSideInItsChannel) {
    TwoHosts hosts("PCMU");
    auto connected = hosts.connect();
    ASSERT_TRUE(connected);
    auto& [placed, placedEvents, answered, here, there] = *connected;

    std::string pattern = (std::filesystem::temp_directory_path() / "binding-recording-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    const auto path = folder / "call.wav";
    // A refusal of the engine reaches the caller as its error.
    try {
        here->record((folder / "missing" / "call.wav").string(), KelvorRecordingFormat::wav,
                     KelvorRecordingLayout::mixed, 0, 0, 0);
        ADD_FAILURE() << "a file in a missing folder was accepted";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e.status(), KelvorStatus::invalidArgument);
        EXPECT_NE(e.message().find("No such file or directory"), std::string::npos) << e.message();
    }
    EXPECT_EQ(here->recording(), Kelvor::Media::Recording{});
    here->record(path.string(), KelvorRecordingFormat::wav, KelvorRecordingLayout::stereo, 0, 0, 0);

    const auto toThere = tone(1000, 8000, 3 * 8000);
    const auto toHere = tone(440, 8000, 3 * 8000);
    const auto start = Clock::now();
    for (std::size_t at = 0; at < toThere.size(); at += 800) {
        here->sendAudio(std::span(toThere).subspan(at, 800));
        there->sendAudio(std::span(toHere).subspan(at, 800));
        std::this_thread::sleep_until(start + std::chrono::microseconds(at * 125));
    }
    const auto running = here->recording();
    EXPECT_TRUE(running.running);
    EXPECT_GE(running.recordedMs, 2000u);
    here->stopRecording();
    EXPECT_EQ(here->recording(), Kelvor::Media::Recording{});
    // A second stop has nothing to finish.
    EXPECT_THROW(here->stopRecording(), KelvorError);

    placed->hangup();
    ASSERT_TRUE(awaitKind(placedEvents, KelvorEventKind::callEnded, 5s));
    placed->close();
    answered->close();

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto wav = readStereoWav(path);
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->rate, 8000u);
    ASSERT_GE(wav->left.size(), 2u * 8000);
    // The last second: this end's tone on the left, the far end's on the right.
    EXPECT_NEAR(medianFrequencyOf(std::span(wav->left).last(8000), 8000), 1000.0, 5.0);
    EXPECT_NEAR(medianFrequencyOf(std::span(wav->right).last(8000), 8000), 440.0, 5.0);
    std::filesystem::remove_all(folder);
}

// Real-time text typed on each side arrives whole on the other, through the text sockets
// both calls agreed on and each side's pump.
TEST(HostMedia, TextTypedOnEachSideIsReceivedByTheOther) {
    TwoHosts hosts("PCMU");
    auto connected = hosts.connect(true);
    ASSERT_TRUE(connected);
    auto& [placed, placedEvents, answered, here, there] = *connected;
    ASSERT_TRUE(here->hasText());
    ASSERT_TRUE(there->hasText());

    // Every byte typed, read until `length` of them came.
    const auto receive = [](Kelvor::Broadcast<TextEventData>::Reader& texts, std::size_t length) {
        std::string got;
        for (const auto until = Clock::now() + 5s; got.size() < length && Clock::now() < until;) {
            if (auto t = texts.next(50ms)) got += t->text;
        }
        return got;
    };
    auto textsThere = answered->text();
    auto textsHere = placed->text();
    auto heardThere = std::async(std::launch::async, [&] { return receive(textsThere, 9); });
    auto heardHere = std::async(std::launch::async, [&] { return receive(textsHere, 9); });
    here->sendText("hello ");
    here->sendText("bob");
    there->sendText("hi \xC3\xA4lice");
    EXPECT_EQ(heardThere.get(), "hello bob");
    EXPECT_EQ(heardHere.get(), "hi \xC3\xA4lice");

    placed->hangup();
    ASSERT_TRUE(awaitKind(placedEvents, KelvorEventKind::callEnded, 5s));
    placed->close();
    answered->close();
}

// Each side's call closed while its media may still be starting (the callee's on the answer,
// the caller's on the 200 OK), at a spread of moments: the close waits for a media being built
// on the call's sockets before it gives them back, so no media is left on a freed socket (a
// sanitizer build shows a use after free otherwise) and whatever media was built is closed.
// Eight calls at once share one media pump, so each frame's datagrams go to the kernel in
// batches: every side must hear the tone of its own call and no other's, through a socket
// moved mid-call and while half the calls close under the pump.
TEST(HostMedia, ManyCallsAtOnceEachHearTheirOwnToneWhileOthersMoveAndClose) {
    TwoHosts hosts("PCMU");
    constexpr std::size_t calls = 8;
    std::vector<TwoHosts::Connected> up;
    for (std::size_t i = 0; i < calls; ++i) {
        auto connected = hosts.connect();
        ASSERT_TRUE(connected) << "call " << i;
        up.push_back(std::move(*connected));
    }
    // Call i sends 300 + 100 i Hz one way and 1100 + 100 i Hz the other.
    auto hereHz = [](std::size_t i) { return 300.0 + 100.0 * static_cast<double>(i); };
    auto thereHz = [](std::size_t i) { return 1100.0 + 100.0 * static_cast<double>(i); };
    std::vector<std::vector<std::int16_t>> toThere, toHere;
    std::vector<Kelvor::Broadcast<Kelvor::Media::Frame>::Reader> heardThere, heardHere;
    for (std::size_t i = 0; i < calls; ++i) {
        toThere.push_back(tone(hereHz(i), 8000, 8 * 8000));
        toHere.push_back(tone(thereHz(i), 8000, 8 * 8000));
        heardThere.push_back(up[i].there->frames(400));
        heardHere.push_back(up[i].here->frames(400));
    }
    std::vector<std::vector<std::int16_t>> playedThere(calls), playedHere(calls);
    std::size_t at = 0;
    const auto start = Clock::now();
    // Hands every open call 700 samples each 87.5 ms, as a sound card would, for `seconds`.
    auto feed = [&](std::size_t fromCall, double seconds) {
        const std::size_t until = at + static_cast<std::size_t>(seconds * 8000);
        for (; at < until; at += 700) {
            for (std::size_t i = fromCall; i < calls; ++i) {
                up[i].here->sendAudio(std::span(toThere[i]).subspan(at, 700));
                up[i].there->sendAudio(std::span(toHere[i]).subspan(at, 700));
            }
            std::this_thread::sleep_until(start + std::chrono::microseconds((at + 700) * 125));
            for (std::size_t i = fromCall; i < calls; ++i) {
                while (auto f = heardThere[i].tryNext()) playedThere[i].insert(playedThere[i].end(), f->begin(), f->end());
                while (auto f = heardHere[i].tryNext()) playedHere[i].insert(playedHere[i].end(), f->begin(), f->end());
            }
        }
    };
    // The last second each side played is its own call's tone.
    auto expectOwnTones = [&](std::size_t fromCall, const char* when) {
        for (std::size_t i = fromCall; i < calls; ++i) {
            SCOPED_TRACE(std::string(when) + ", call " + std::to_string(i));
            ASSERT_GE(playedThere[i].size(), 8000u);
            ASSERT_GE(playedHere[i].size(), 8000u);
            EXPECT_NEAR(medianFrequencyOf(std::span(playedThere[i]).last(8000), 8000), hereHz(i), 5.0);
            EXPECT_NEAR(medianFrequencyOf(std::span(playedHere[i]).last(8000), 8000), thereHz(i), 5.0);
        }
    };
    feed(0, 2.5);
    expectOwnTones(0, "all up");

    // Call 4 moves its socket; calls 0 to 3 close while the rest go on.
    std::thread mover([&] { up[4].placed->moveMedia("127.0.0.1", 0); });
    for (std::size_t i = 0; i < 4; ++i) {
        up[i].placed->close();
        up[i].answered->close();
        EXPECT_TRUE(up[i].here->closed() && up[i].there->closed());
    }
    feed(4, 1.0);
    mover.join();
    // Only what was played after the move and the closes counts.
    for (std::size_t i = 4; i < calls; ++i) {
        playedThere[i].clear();
        playedHere[i].clear();
    }
    feed(4, 2.0);
    expectOwnTones(4, "after the move and the closes");
    EXPECT_EQ(up[4].there->remoteAddress(), up[4].here->localAddress());
    for (std::size_t i = 4; i < calls; ++i) {
        up[i].placed->close();
        up[i].answered->close();
    }
}

TEST(HostMedia, ACallClosedAsItsMediaStartsLeavesNoMediaOnItsGivenBackSockets) {
    TwoHosts hosts("PCMU");
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto incoming = hosts.callee->events();
        KelvorStack::PlaceOptions p;
        p.target = "sip:bob@" + hosts.callee->bindAddress();
        p.destination = hosts.callee->bindAddress();
        p.text = round % 2 == 1;
        auto placed = hosts.caller->placeCall(hosts.alice, p);
        const auto invite = awaitKind(incoming, KelvorEventKind::incomingCall, 5s);
        ASSERT_TRUE(invite) << "bob was never called";
        auto answered =
            hosts.callee->answerCall(*invite, std::nullopt, 0, p.text, std::nullopt, false, false);
        std::thread closer([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(round * 400));
            placed->close();
        });
        answered->close();
        closer.join();
        for (const auto& call : {placed, answered}) {
            EXPECT_TRUE(call->closed());
            if (auto media = call->media()) {
                EXPECT_TRUE(media->closed());
            }
        }
    }
}

// A process that ends with calls up (a quit, or a test program returning) runs its static
// destructors while the media pumps, which live for the process, are still stepping those
// calls. Nothing they reach may be torn down under them: here the process lingers in an
// exit handler that runs after every static made during the call is destroyed, while the
// pump goes on stepping both sides for ten frames.
void lingerAfterStatics() { std::this_thread::sleep_for(200ms); }

TEST(HostMediaDeathTest, AProcessEndingWithCallsUpEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Before the first stack, so that it runs after the statics the call makes.
            std::atexit(lingerAfterStatics);
            // Kept to the end, as an application keeps its stacks: still reachable, never closed.
            static auto* const hosts = new TwoHosts("PCMU");
            auto connected = hosts->connect();
            if (!connected) ::_exit(3);
            const auto tone1k = tone(1000, 8000, 8000);
            connected->here->sendAudio(tone1k);
            connected->there->sendAudio(tone1k);
            std::this_thread::sleep_for(60ms);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace host_media_test
