// A call and its media object over the fake engine: the media loop cuts captured audio
// into frames and holds a bounded queue of it, stops pumping once the engine no longer
// has the media, sends only what travels as a datagram, and is released once; the call's
// in-call operations pass their arguments as the engine reads them.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/media/call_audio.hpp"
#include "binding/c/error.hpp"
#include "binding/media/media.hpp"
#include "binding/stack/stack.hpp"
#include "fake_kelvor.hpp"

namespace host_call_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fake_kelvor::num;
using fake_kelvor::text;

// Whether `done` came true within 2 s.
bool waitFor(const std::function<bool()>& done) {
    const auto until = Clock::now() + 2s;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return done();
}

// The samples of every frame the media captured, in order. A test may hold the loop inside
// its capture (the turn's chunk already taken) to hand over audio between two turns.
struct Captures {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::int16_t>> frames;
    bool held = false;
    bool waiting = false;

    void record(const std::int16_t* samples, std::size_t n) {
        std::unique_lock lock(mutex);
        waiting = true;
        changed.notify_all();
        changed.wait_for(lock, 5s, [&] { return !held; });
        waiting = false;
        frames.emplace_back(samples, samples + n);
    }
    // Holds the loop in its next capture; the frames captured so far.
    std::size_t hold() {
        std::unique_lock lock(mutex);
        held = true;
        changed.wait_for(lock, 5s, [&] { return waiting; });
        return frames.size();
    }
    // Lets it go: its frame is the one after those `hold` counted.
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }

    std::size_t size() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    // `n` frames from index `from` on.
    std::vector<std::vector<std::int16_t>> at(std::size_t from, std::size_t n) {
        const auto until = Clock::now() + 3s;
        while (size() < from + n && Clock::now() < until) std::this_thread::sleep_for(5ms);
        std::lock_guard lock(mutex);
        if (frames.size() < from + n) return {};
        return {frames.begin() + static_cast<std::ptrdiff_t>(from),
                frames.begin() + static_cast<std::ptrdiff_t>(from + n)};
    }
};

class HostCall : public ::testing::Test {
protected:
    void SetUp() override {
        fake_kelvor::reset();
        fake_kelvor::on("kelvor_stack_create", [this](const fake_kelvor::Call& call) {
            const auto* config = call.out<kelvor_stack_config_t>(0);
            callback_ = config->event_callback;
            box_ = config->event_user_data;
            *call.out<std::uint64_t>(1) = 41;
            return 0u;
        });
        fake_kelvor::on("kelvor_account_add", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(2) = 5;
            return 0u;
        });
        fake_kelvor::on("kelvor_call_place", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(3) = 30;
            return 0u;
        });
        fake_kelvor::on("kelvor_call_media", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(2) = 77;
            return 0u;
        });
        fake_kelvor::on("kelvor_media_info", [](const fake_kelvor::Call& call) {
            auto* info = call.out<kelvor_media_info_t>(1);
            info->sample_rate = 8000;
            info->frame_samples = 160;
            info->frame_ms = 20;
            return 0u;
        });
        fake_kelvor::on("kelvor_media_capture", [this](const fake_kelvor::Call& call) {
            captures_.record(call.out<const std::int16_t>(2), call.args.at(3).number);
            return 0u;
        });
    }
    void TearDown() override {
        if (stack_) stack_->close();
        fake_kelvor::reset();
    }

    // A stack on loopback with alice's account (registrar unreachable, none needed).
    std::shared_ptr<Kelvor::Account> aliceOnNewStack(KelvorStackOptions::Audio audio) {
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        o.audio = audio;
        stack_ = KelvorStack::create(o);
        KelvorStack::AccountOptions a;
        a.aor = "sip:alice@192.0.2.1";
        a.registrarAddress = "192.0.2.1:5060";
        a.contact = "sip:alice@127.0.0.1:5060";
        return stack_->addAccount(a);
    }
    std::shared_ptr<Kelvor::Call> placed(KelvorStackOptions::Audio audio = KelvorStackOptions::Audio::application,
                                         bool withText = false) {
        auto alice = aliceOnNewStack(audio);
        KelvorStack::PlaceOptions p;
        p.target = "sip:bob@192.0.2.1";
        p.mediaHost = "127.0.0.1";
        p.text = withText;
        return stack_->placeCall(alice, p);
    }
    // Media started, as the engine raises it through the stack's own callback.
    std::shared_ptr<Kelvor::Media> started(Kelvor::Call& call) {
        kelvor_event_t e{};
        e.size = sizeof e;
        e.kind = 21;
        e.call = call.handle();
        callback_(&e, box_);
        return call.media();
    }
    // Media started, once the pump has played two of its frames; none when it has not.
    std::shared_ptr<Kelvor::Media> playing(Kelvor::Call& call) {
        auto media = started(call);
        if (!media || !waitFor([] { return fake_kelvor::count("kelvor_media_playback") >= 2; })) return nullptr;
        return media;
    }

    KelvorEventCallback callback_ = nullptr;
    void* box_ = nullptr;
    std::shared_ptr<KelvorStack> stack_;
    Captures captures_;
};

std::vector<std::int16_t> ramp(std::size_t from, std::size_t count) {
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(from + i + 1);
    return out;
}

TEST_F(HostCall, CapturedBlocksAreCutIntoFramesAndAGapIsAFrameOfSilence) {
    auto call = placed();
    auto media = started(*call);
    ASSERT_TRUE(media);
    EXPECT_EQ(started(*call), media) << "a second media start made a second media object";
    EXPECT_EQ(fake_kelvor::count("kelvor_call_media"), 1u);
    // The blocks arrive between two turns.
    std::size_t next = captures_.hold() + 1;
    media->sendAudio(ramp(0, 100));
    media->sendAudio(ramp(100, 250));
    media->sendAudio(ramp(350, 10));
    captures_.release();
    const auto frames = captures_.at(next, 3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], ramp(0, 160));
    EXPECT_EQ(frames[1], ramp(160, 160));
    // 40 samples wait for more; the turn sends silence meanwhile.
    EXPECT_EQ(frames[2], std::vector<std::int16_t>(160, 0));
    next = captures_.hold() + 1;
    media->sendAudio(ramp(360, 120));
    captures_.release();
    const auto rest = captures_.at(next, 1);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], ramp(320, 160));
}

TEST_F(HostCall, AFloodOfCapturedAudioKeepsOnlyTheNewestQueuedAudio) {
    auto call = placed();
    auto media = started(*call);
    ASSERT_TRUE(media);
    const std::size_t bound = 8000 * Kelvor::Media::maxQueuedMs / 1000;
    // Ten seconds between two turns, then one more block: all but the newest `bound`
    // samples go, and each one that went is counted.
    std::size_t next = captures_.hold() + 1;
    const auto flood = ramp(0, 10 * 8000);
    for (std::size_t at = 0; at < flood.size(); at += 800) media->sendAudio(std::span(flood).subspan(at, 800));
    media->sendAudio(ramp(10 * 8000, 160));
    captures_.release();
    auto frames = captures_.at(next, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], ramp(10 * 8000 + 160 - bound, 160));
    EXPECT_EQ(media->droppedSamples(), 10 * 8000 + 160 - bound);
    EXPECT_LE(bound, 8000u / 4) << "captured audio may wait far longer than a call can bear";
    // One block larger than the bound keeps its own newest samples.
    next = captures_.hold() + 1;
    media->sendAudio(ramp(0, 3 * bound));
    captures_.release();
    frames = captures_.at(next, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], ramp(2 * bound, 160));
}

TEST_F(HostCall, PlaybackBusyGoesOnAndAMediaTheEngineLostEndsTheFrames) {
    std::atomic<int> playbacks{0};
    fake_kelvor::on("kelvor_media_playback", [&](const fake_kelvor::Call& call) -> std::uint32_t {
        const int n = ++playbacks;
        if (n <= 3) return fake_kelvor::refuse(6, "busy");
        if (n <= 6) {
            auto* samples = call.out<std::int16_t>(1);
            for (int i = 0; i < 80; ++i) samples[i] = static_cast<std::int16_t>(n);
            *call.out<std::size_t>(3) = n == 5 ? 0 : 80;
            return 0;
        }
        return fake_kelvor::refuse(2, "no such media");
    });
    auto call = placed();
    auto media = started(*call);
    ASSERT_TRUE(media);
    auto frames = media->frames(0);  // keeps one, not none
    auto all = media->frames();
    std::vector<std::vector<std::int16_t>> got;
    const auto until = Clock::now() + 3s;
    while (!all.ended() && Clock::now() < until) {
        if (auto f = all.next(50ms)) got.push_back(*f);
    }
    ASSERT_TRUE(all.ended()) << "the frames went on after the engine lost the media";
    // Frames 4 and 6 carried 80 samples each; 5 wrote none and made no frame.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::vector<std::int16_t>(80, 4));
    EXPECT_EQ(got[1], std::vector<std::int16_t>(80, 6));
    EXPECT_EQ(frames.buffered(), 1u);
    // Later turns make no frame call; receiving goes on until the media is closed.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(playbacks.load(), 7);
    EXPECT_TRUE(media->frames().ended());
}

// A turn stalled for ten periods (a machine that stopped the process a moment) is not
// made up by turns back to back: the frames go on one period apart from the late one.
TEST_F(HostCall, AStalledTurnIsFollowedByTurnsAPeriodApartNotByABurst) {
    std::mutex mutex;
    std::vector<Clock::time_point> turns;
    fake_kelvor::on("kelvor_media_playback", [&](const fake_kelvor::Call& call) -> std::uint32_t {
        std::size_t n = 0;
        {
            std::lock_guard lock(mutex);
            turns.push_back(Clock::now());
            n = turns.size();
        }
        if (n == 5) std::this_thread::sleep_for(200ms);
        *call.out<std::size_t>(3) = 0;
        return 0;
    });
    auto call = placed();
    auto media = started(*call);
    ASSERT_TRUE(media);
    const auto until = Clock::now() + 3s;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (turns.size() >= 12 || Clock::now() > until) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    call->close();
    std::lock_guard lock(mutex);
    ASSERT_GE(turns.size(), 12u);
    // Turns 6 to 12 follow the stall: a burst would run them with no pause between. A turn
    // late by a moment of a busy machine is made up at once, by at most `maxLateTurns` turns
    // back to back; the 200 ms stall is ten periods.
    int run = 0, longest = 0;
    for (std::size_t i = 6; i < 12; ++i) {
        run = turns[i] - turns[i - 1] < 5ms ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_LE(longest, Kelvor::Media::maxLateTurns) << "the stalled turns were made up in a burst";
    EXPECT_GE(turns[11] - turns[5], 80ms);
}

TEST_F(HostCall, DeviceModeNeitherCapturesNorPlays) {
    auto call = placed(KelvorStackOptions::Audio::device);
    auto media = started(*call);
    ASSERT_TRUE(media);
    EXPECT_FALSE(media->pumpsFrames());
    media->sendAudio(ramp(0, 320));
    auto frames = media->frames();
    EXPECT_FALSE(frames.next(200ms));
    EXPECT_EQ(fake_kelvor::count("kelvor_media_playback"), 0u);
    EXPECT_EQ(captures_.size(), 0u);
    EXPECT_GT(fake_kelvor::count("kelvor_media_info"), 2u);  // the turn's check that the media is there
}

TEST_F(HostCall, OnlyADatagramLeavesTheMediaSocket) {
    Kelvor::UDPSocket far("127.0.0.1", 0);
    std::atomic<int> polls{0};
    const std::string to = far.localAddress();
    fake_kelvor::on("kelvor_media_poll_transmit", [&](const fake_kelvor::Call& call) -> std::uint32_t {
        auto* packet = call.out<kelvor_media_packet_t>(2);
        const int n = ++polls;
        if (n > 2) return 0;  // len stays 0: nothing more
        const char* body = n == 1 ? "over-tls" : "datagram";
        std::memcpy(packet->data, body, 8);
        packet->len = 8;
        std::memcpy(packet->destination, to.data(), to.size());
        packet->destination_len = to.size();
        packet->protocol = n == 1 ? 3 : 1;
        return 0;
    });
    auto call = placed();
    auto media = started(*call);
    ASSERT_TRUE(media);
    pollfd p{far.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    const auto got = far.receive(100);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "datagram");
    EXPECT_EQ(got->from, call->mediaAddress());
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(far.receive(100));

    // What the far end sends is handed to the engine with its source.
    const std::uint8_t rtp[] = {0x80, 0x00};
    ASSERT_TRUE(far.send(rtp, call->mediaAddress()));
    const auto until = Clock::now() + 2s;
    while (fake_kelvor::count("kelvor_media_receive") == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(media->remoteAddress(), far.localAddress());
}

TEST_F(HostCall, ClosingTwiceReleasesTheMediaAndGivesTheSocketBackOnce) {
    auto call = placed();
    auto media = started(*call);
    ASSERT_TRUE(media);
    const std::string address = call->mediaAddress();
    call->close();
    call->close();
    EXPECT_TRUE(media->closed());
    EXPECT_EQ(fake_kelvor::count("kelvor_media_release"), 1u);
    EXPECT_EQ(fake_kelvor::count("kelvor_call_hangup"), 1u);
    EXPECT_EQ(stack_->callCount(), 0u);
    // The port is free again.
    EXPECT_NO_THROW(Kelvor::UDPSocket("127.0.0.1", Kelvor::UDPSocket::parse(address).port));
}

// Every call's RTP port is even and the port above it is the call's too (its RTCP socket),
// whichever port the system offered first; closing the call gives both back.
TEST_F(HostCall, EachCallHoldsAnEvenRtpPortAndThePortAboveUntilItCloses) {
    std::atomic<std::uint64_t> nextCall{30};
    fake_kelvor::on("kelvor_call_place", [&](const fake_kelvor::Call& call) {
        *call.out<std::uint64_t>(3) = nextCall++;
        return 0u;
    });
    auto first = placed();
    std::vector<std::shared_ptr<Kelvor::Call>> calls{first};
    KelvorStack::AccountOptions a;
    a.aor = "sip:carol@192.0.2.1";
    a.registrarAddress = "192.0.2.1:5060";
    a.contact = "sip:carol@127.0.0.1:5060";
    auto carol = stack_->addAccount(a);
    for (int i = 0; i < 23; ++i) {
        KelvorStack::PlaceOptions p;
        p.target = "sip:bob@192.0.2.1";
        p.mediaHost = "127.0.0.1";
        calls.push_back(stack_->placeCall(carol, p));
    }
    std::vector<std::uint16_t> ports;
    for (auto& call : calls) {
        const auto port = Kelvor::UDPSocket::parse(call->mediaAddress()).port;
        ports.push_back(port);
        EXPECT_EQ(port % 2, 0) << call->mediaAddress();
        EXPECT_THROW(Kelvor::UDPSocket("127.0.0.1", port), KelvorBindingError);
        EXPECT_THROW(Kelvor::UDPSocket("127.0.0.1", static_cast<std::uint16_t>(port + 1)), KelvorBindingError)
            << "the port above " << port << " is not the call's";
    }
    for (auto& call : calls) call->close();
    for (const auto port : ports) {
        EXPECT_NO_THROW(Kelvor::UDPSocket("127.0.0.1", port));
        EXPECT_NO_THROW(Kelvor::UDPSocket("127.0.0.1", static_cast<std::uint16_t>(port + 1)));
    }
}

TEST_F(HostCall, InCallOperationsPassWhatTheEngineReads) {
    auto call = placed();
    // Each operation waits out a held stack lock once.
    std::map<std::string, int, std::less<>> refused;
    const auto heldOnce = [&](const fake_kelvor::Call& c) -> std::uint32_t {
        if (refused[c.name]++ == 0) return fake_kelvor::refuse(6, "busy");
        return 0;
    };
    for (const char* f : {"kelvor_call_hold", "kelvor_call_resume", "kelvor_call_send_dtmf", "kelvor_call_hangup_for",
                          "kelvor_call_set_focus"}) {
        fake_kelvor::on(f, heldOnce);
    }
    fake_kelvor::on("kelvor_call_conference_uri",
                    [](const fake_kelvor::Call&) { return fake_kelvor::refuse(21, "the call is no focus"); });
    call->hold();
    call->resume();
    call->sendDtmf("1#", KelvorDtmf::infoPlain, 160);
    call->hangup(HangupReason::normalClearing());
    call->setFocus(true);
    EXPECT_EQ(call->conferenceUri(), std::nullopt);
    const auto made = fake_kelvor::made();
    const auto last = [&](std::string_view name) {
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            if (it->name == name) return *it;
        }
        return fake_kelvor::Call{};
    };
    EXPECT_EQ(last("kelvor_call_hold").args.at(1), num(30));
    EXPECT_EQ(last("kelvor_call_send_dtmf").args.at(2), text("1#"));
    EXPECT_EQ(last("kelvor_call_send_dtmf").args.at(3), num(3));
    EXPECT_EQ(last("kelvor_call_send_dtmf").args.at(4), num(160));
    // An absent SIP cause and text pass as 0 and no bytes.
    EXPECT_EQ(last("kelvor_call_hangup_for").args.at(2), num(0));
    EXPECT_EQ(last("kelvor_call_hangup_for").args.at(3), num(16));
    EXPECT_EQ(last("kelvor_call_hangup_for").args.at(4).number, 0u);
    EXPECT_EQ(last("kelvor_call_set_focus").args.at(2), num(1));
    for (const char* f : {"kelvor_call_hold", "kelvor_call_resume", "kelvor_call_send_dtmf", "kelvor_call_hangup_for"}) {
        EXPECT_EQ(fake_kelvor::count(f), 2u) << f;
    }

    // Recording to a server needs media first, then an engine that can.
    try {
        call->record("sip:srs@192.0.2.5", std::nullopt, "127.0.0.1");
        ADD_FAILURE() << "recorded without media";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e, KelvorError(KelvorStatus::wrongState, "the call's media has not started"));
    }
    ASSERT_TRUE(started(*call));
    // The engine gets the server, no destination of its own and the two sockets' addresses.
    struct Seen {
        std::string server, thisEnd, farEnd;
        bool destination;
        std::uint32_t transport;
    };
    std::optional<Seen> seen;
    fake_kelvor::on("kelvor_call_record_to", [&](const fake_kelvor::Call& c) {
        const auto& r = *c.out<const kelvor_record_config_t>(2);
        seen = Seen{std::string(r.server, r.server_len), std::string(r.this_end, r.this_end_len),
                    std::string(r.far_end, r.far_end_len), r.destination != nullptr, r.transport};
        *c.out<std::uint64_t>(3) = 77;
        return 0u;
    });
    const auto session = call->record("sip:srs@192.0.2.5", std::nullopt, "127.0.0.1");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->server, "sip:srs@192.0.2.5");
    EXPECT_FALSE(seen->destination);
    EXPECT_EQ(seen->transport, 0u);
    EXPECT_EQ(session.handle, 77u);
    EXPECT_EQ(session.thisEnd, seen->thisEnd);
    EXPECT_EQ(session.farEnd, seen->farEnd);
    EXPECT_NE(session.thisEnd, session.farEnd);
    EXPECT_EQ(Kelvor::UDPSocket::parse(session.thisEnd).host, "127.0.0.1");
    ASSERT_TRUE(call->recordingSession());
    // Stopping ends the session and gives both sockets back.
    call->stopRecordingToServer();
    EXPECT_FALSE(call->recordingSession());
    for (const auto& address : {session.thisEnd, session.farEnd}) {
        EXPECT_NO_THROW(Kelvor::UDPSocket("127.0.0.1", Kelvor::UDPSocket::parse(address).port)) << address;
    }
    // A refusal keeps no session.
    fake_kelvor::on("kelvor_call_record_to",
                    [](const fake_kelvor::Call&) { return fake_kelvor::refuse(9, "the call is not up"); });
    EXPECT_THROW(call->record("sip:srs@192.0.2.5", std::nullopt, "127.0.0.1"), KelvorError);
    EXPECT_FALSE(call->recordingSession());
}

// ---- the pump's side streams: real-time text and the copy for a recording server

// The next datagram on `socket`, waiting up to 2 s.
std::optional<Kelvor::UDPSocket::Datagram> awaitDatagram(Kelvor::UDPSocket& socket) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return std::nullopt;
    return socket.receive(2048);
}

// Fills the engine's packet as a poll does.
void fillPacket(kelvor_media_packet_t& packet, std::string_view body, std::string_view to) {
    std::memcpy(packet.data, body.data(), body.size());
    packet.len = body.size();
    std::memcpy(packet.destination, to.data(), to.size());
    packet.destination_len = to.size();
    packet.protocol = 1;
}

// RTP that comes between two turns reaches the engine at the next turn, before that turn's
// frame is played, with the time it came; a burst is handed over whole and in order, and RTCP
// coming behind RTP never overtakes it.
TEST_F(HostCall, RtpReachesTheEngineBeforeTheNextFramePlayedWithTheTimeItCameWholeAndInOrder) {
    struct Received {
        std::string bytes;
        std::uint64_t nowMs;
        std::size_t playedBefore;
    };
    std::mutex mutex;
    std::vector<Received> received;
    std::vector<std::uint64_t> captureMs;
    fake_kelvor::on("kelvor_media_receive", [&](const fake_kelvor::Call& call) {
        const std::string& bytes = *call.args.at(1).bytes;
        {
            std::lock_guard lock(mutex);
            received.push_back({bytes, call.args.at(3).number, fake_kelvor::count("kelvor_media_playback")});
        }
        const bool rtcp = bytes.size() >= 2 && static_cast<std::uint8_t>(bytes[1]) >= 192 &&
                          static_cast<std::uint8_t>(bytes[1]) <= 223;
        *call.out<std::uint32_t>(4) = rtcp ? KELVOR_ARRIVAL_CONTROL : KELVOR_ARRIVAL_QUEUED;
        return 0u;
    });
    fake_kelvor::on("kelvor_media_capture", [&](const fake_kelvor::Call& call) {
        {
            std::lock_guard lock(mutex);
            captureMs.push_back(call.args.at(1).number);
        }
        captures_.record(call.out<const std::int16_t>(2), call.args.at(3).number);
        return 0u;
    });
    auto call = placed();
    auto media = playing(*call);
    ASSERT_TRUE(media);
    Kelvor::UDPSocket far("127.0.0.1", 0);
    const auto rtp = [](std::uint8_t sequence) {
        std::string packet(172, '\0');
        packet[0] = static_cast<char>(0x80);
        packet[3] = static_cast<char>(sequence);
        return packet;
    };
    const auto send = [&](const std::string& bytes) {
        ASSERT_TRUE(far.send(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                             call->mediaAddress()));
    };
    const auto receivedNow = [&] {
        std::lock_guard lock(mutex);
        return received;
    };

    // A burst, then a report, all while the loop is inside a turn.
    captures_.hold();
    const std::uint64_t burstAt = stack_->nowMs();
    const std::string report = {static_cast<char>(0x80), static_cast<char>(200), 0, 1, 0, 0, 0, 9};
    for (std::uint8_t sequence = 1; sequence <= 3; ++sequence) send(rtp(sequence));
    send(report);
    captures_.release();
    ASSERT_TRUE(waitFor([&] { return receivedNow().size() >= 4; }));
    auto got = receivedNow();
    ASSERT_EQ(got.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].bytes, rtp(static_cast<std::uint8_t>(i + 1))) << "datagram " << i;
        EXPECT_GE(got[i].nowMs, burstAt);
    }
    EXPECT_EQ(got[3].bytes, report);

    // One datagram alone: the next turn hands it over before it plays its frame, and the
    // time it is handed over with is when it came, not the turn's.
    const std::size_t capturesBefore = captures_.hold();
    const std::size_t playedBefore = fake_kelvor::count("kelvor_media_playback");
    send(rtp(9));
    captures_.release();
    ASSERT_TRUE(waitFor([&] { return receivedNow().size() >= 5 && captures_.size() >= capturesBefore + 2; }));
    got = receivedNow();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4].bytes, rtp(9));
    EXPECT_EQ(got[4].playedBefore, playedBefore) << "a frame was played before the datagram reached the engine";
    {
        std::lock_guard lock(mutex);
        ASSERT_GT(captureMs.size(), capturesBefore + 1);
        // The turn after the one it came in took its captured frame later than it came.
        EXPECT_LT(got[4].nowMs, captureMs[capturesBefore + 1]);
    }
    call->close();
}

// A flood of RTP at one call: what the socket kept reaches the engine once each and in
// order, and the call's frames go on being played meanwhile.
TEST_F(HostCall, AFloodOfRtpReachesTheEngineOnceEachInOrderAndTheFramesGoOn) {
    std::mutex mutex;
    std::vector<std::uint16_t> sequences;
    fake_kelvor::on("kelvor_media_receive", [&](const fake_kelvor::Call& call) {
        const std::string& bytes = *call.args.at(1).bytes;
        std::lock_guard lock(mutex);
        sequences.push_back(static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2]) << 8 |
                                                       static_cast<std::uint8_t>(bytes[3])));
        *call.out<std::uint32_t>(4) = KELVOR_ARRIVAL_QUEUED;
        return 0u;
    });
    auto call = placed();
    auto media = playing(*call);
    ASSERT_TRUE(media);
    Kelvor::UDPSocket far("127.0.0.1", 0);
    const auto turns = [] { return fake_kelvor::count("kelvor_media_playback"); };
    const std::size_t turnsBefore = turns();
    constexpr std::uint16_t flood = 20000;
    std::string packet(172, '\0');
    packet[0] = static_cast<char>(0x80);
    for (std::uint32_t sequence = 1; sequence <= flood; ++sequence) {
        packet[2] = static_cast<char>(sequence >> 8);
        packet[3] = static_cast<char>(sequence & 0xff);
        (void)far.send(std::span(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()),
                       call->mediaAddress());
    }
    // The frames went on: at least a turn per 20 ms of a second, less a few.
    const auto settled = Clock::now() + 1s;
    while (Clock::now() < settled) std::this_thread::sleep_for(10ms);
    EXPECT_GE(turns() - turnsBefore, 40u);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(sequences.empty());
    for (std::size_t i = 1; i < sequences.size(); ++i) {
        ASSERT_LT(sequences[i - 1], sequences[i]) << "datagram " << i << " of " << sequences.size();
    }
    call->close();
}

// The engine's RTCP and transmit queues: asked every turn while the call sets up; once RTP
// flows, about every 100 ms (five 20 ms turns), yet at the turn after any other datagram
// (an ICE check, a DTLS record), whose answer leaves then; and every turn for a call that
// asks for retransmissions. An RTCP report the engine has due still leaves.
TEST_F(HostCall, OnceRtpFlowsTheEnginesQueuesAreAskedEveryHundredMillisecondsAndAtOnceAfterAnythingElse) {
    for (const bool retransmissions : {false, true}) {
        SCOPED_TRACE(retransmissions ? "with retransmission requests" : "without");
        fake_kelvor::on("kelvor_media_info", [&](const fake_kelvor::Call& call) {
            auto* info = call.out<kelvor_media_info_t>(1);
            info->sample_rate = 8000;
            info->frame_samples = 160;
            info->frame_ms = 20;
            info->generic_nack = retransmissions ? 1 : 0;
            return 0u;
        });
        Kelvor::UDPSocket far("127.0.0.1", 0);
        const std::string to = far.localAddress();
        // RTP (a first byte from 0x80) is queued for playout; anything else is the ICE agent's.
        std::atomic<std::size_t> checkAt{0};
        fake_kelvor::on("kelvor_media_receive", [&](const fake_kelvor::Call& call) {
            const bool rtp = static_cast<std::uint8_t>(call.args.at(1).bytes->at(0)) >= 0x80;
            *call.out<std::uint32_t>(4) = rtp ? KELVOR_ARRIVAL_QUEUED : KELVOR_ARRIVAL_UNKNOWN;
            if (!rtp) checkAt = fake_kelvor::count("kelvor_media_playback");
            return 0u;
        });
        // The check's answer waits in the transmit queue; the report is due at the 12th poll.
        std::atomic<std::size_t> answeredAt{0};
        const auto answer = [&](const fake_kelvor::Call& call, const char* body) {
            auto* packet = call.out<kelvor_media_packet_t>(2);
            std::memcpy(packet->data, body, std::strlen(body));
            packet->len = std::strlen(body);
            std::memcpy(packet->destination, to.data(), to.size());
            packet->destination_len = to.size();
            packet->protocol = 1;
        };
        fake_kelvor::on("kelvor_media_poll_transmit", [&](const fake_kelvor::Call& call) -> std::uint32_t {
            if (checkAt == 0 || answeredAt != 0) return 0;
            answeredAt = fake_kelvor::count("kelvor_media_playback");
            answer(call, "check answer");
            return 0;
        });
        std::atomic<int> rtcpPolls{0};
        fake_kelvor::on("kelvor_media_poll_rtcp", [&](const fake_kelvor::Call& call) -> std::uint32_t {
            if (++rtcpPolls == 12) answer(call, "report");
            return 0;
        });
        auto call = placed();
        auto media = started(*call);
        ASSERT_TRUE(media);
        const auto turns = [] { return fake_kelvor::count("kelvor_media_playback"); };
        const auto polls = [] { return fake_kelvor::count("kelvor_media_poll_rtcp"); };

        // Setting up: every turn.
        ASSERT_TRUE(waitFor([&] { return turns() >= 3; }));
        auto turnsBefore = turns();
        auto pollsBefore = polls();
        ASSERT_TRUE(waitFor([&] { return turns() >= turnsBefore + 10; }));
        EXPECT_GE(polls() - pollsBefore, turns() - turnsBefore - 1);

        // RTP flows: every fifth turn, unless the call asks for retransmissions.
        const std::uint8_t rtp[] = {0x80, 0x00, 0x00, 0x01};
        ASSERT_TRUE(far.send(rtp, call->mediaAddress()));
        ASSERT_TRUE(waitFor([] { return fake_kelvor::count("kelvor_media_receive") >= 1; }));
        ASSERT_TRUE(waitFor([&] { return turns() >= turnsBefore + 12; }));
        turnsBefore = turns();
        pollsBefore = polls();
        ASSERT_TRUE(waitFor([&] { return turns() >= turnsBefore + 25; }));
        const auto asked = polls() - pollsBefore;
        const auto stepped = turns() - turnsBefore;
        if (retransmissions) {
            EXPECT_GE(asked, stepped - 1);
        } else {
            EXPECT_LE(asked, stepped / 5 + 2) << stepped << " turns";
            EXPECT_GE(asked, stepped / 5 - 2) << stepped << " turns";
        }
        // The report the engine had due left the media socket.
        ASSERT_TRUE(waitFor([&] { return rtcpPolls >= 12; }));
        pollfd p{far.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        auto got = far.receive(100);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, "report");

        // An ICE check: its answer leaves at the next turn or the one after, not five later.
        const std::uint8_t check[] = {0x00, 0x01, 0x00, 0x00};
        ASSERT_TRUE(far.send(check, call->mediaAddress()));
        ASSERT_TRUE(waitFor([&] { return answeredAt != 0; }));
        EXPECT_LE(answeredAt - checkAt, 2u);
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        got = far.receive(100);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, "check answer");
        call->close();
        stack_->close();
        stack_.reset();
        fake_kelvor::reset();
        SetUp();
    }
}

TEST_F(HostCall, RealTimeTextCrossesTheTextSocketBothWays) {
    std::mutex mutex;
    std::string textAddress;
    fake_kelvor::on("kelvor_call_place", [&](const fake_kelvor::Call& c) {
        const auto* config = c.out<const kelvor_call_config_t>(2);
        std::lock_guard lock(mutex);
        textAddress.assign(config->text_address, config->text_address_len);
        *c.out<std::uint64_t>(3) = 30;
        return 0u;
    });
    Kelvor::UDPSocket far("127.0.0.1", 0);
    const std::string to = far.localAddress();
    std::atomic<int> polls{0};
    // Once: a packet for a name (text goes to addresses only), one the engine refuses to
    // give, then one for the far end; later turns find nothing.
    fake_kelvor::on("kelvor_media_poll_text", [&](const fake_kelvor::Call& c) -> std::uint32_t {
        auto* packet = c.out<kelvor_media_packet_t>(2);
        switch (++polls) {
            case 1: fillPacket(*packet, "named", "far.example.com:" + std::to_string(far.port())); return 0;
            case 2: fillPacket(*packet, "typed", to); return 0;
            default: return 0;
        }
    });
    auto call = placed(KelvorStackOptions::Audio::application, true);
    auto media = started(*call);
    ASSERT_TRUE(media);
    const std::string textAt = [&] {
        std::lock_guard lock(mutex);
        return textAddress;
    }();
    ASSERT_FALSE(textAt.empty());
    ASSERT_NE(textAt, call->mediaAddress());

    const auto got = awaitDatagram(far);
    ASSERT_TRUE(got) << "the engine's text never left";
    EXPECT_EQ(got->data, "typed");
    EXPECT_EQ(got->from, textAt) << "text left from another socket than the call's text socket";

    // What the far end types reaches the engine with its source, every datagram of a turn.
    for (const char* block : {"T140-a", "T140-b"}) {
        const std::string_view b(block);
        ASSERT_TRUE(far.send(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()), textAt));
    }
    ASSERT_TRUE(waitFor([] { return fake_kelvor::count("kelvor_media_receive_text") >= 2; }));
    std::vector<std::string> received;
    for (const auto& c : fake_kelvor::made()) {
        if (c.name != "kelvor_media_receive_text") continue;
        EXPECT_EQ(c.args.at(0), num(77));
        EXPECT_EQ(c.args.at(2), text(to));
        received.push_back(c.args.at(1).bytes.value_or(""));
    }
    EXPECT_EQ(received, (std::vector<std::string>{"T140-a", "T140-b"}));
    // Text never reaches the media path.
    EXPECT_EQ(fake_kelvor::count("kelvor_media_receive"), 0u);
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(far.receive(100)) << "the packet for a name left";
}

TEST_F(HostCall, AFloodOfTextIsReadAFewDatagramsATurnAndNeverStopsTheLoop) {
    std::mutex mutex;
    std::string textAddress;
    fake_kelvor::on("kelvor_call_place", [&](const fake_kelvor::Call& c) {
        const auto* config = c.out<const kelvor_call_config_t>(2);
        std::lock_guard lock(mutex);
        textAddress.assign(config->text_address, config->text_address_len);
        *c.out<std::uint64_t>(3) = 30;
        return 0u;
    });
    auto call = placed(KelvorStackOptions::Audio::application, true);
    auto media = started(*call);
    ASSERT_TRUE(media);
    const std::string to = [&] {
        std::lock_guard lock(mutex);
        return textAddress;
    }();
    // Held in a capture, the loop reads nothing while the flood arrives.
    const std::size_t next = captures_.hold() + 1;
    Kelvor::UDPSocket far("127.0.0.1", 0);
    const std::uint8_t block[] = {'x'};
    for (int i = 0; i < 400; ++i) (void)far.send(block, to);
    captures_.release();
    ASSERT_EQ(captures_.at(next, 3).size(), 3u) << "the flood stopped the frames";
    // Between two turns' RTCP drains no more than the bound of text went in.
    std::size_t most = 0;
    std::size_t run = 0;
    for (const auto& c : fake_kelvor::made()) {
        if (c.name == "kelvor_media_receive_text") most = std::max(most, ++run);
        if (c.name == "kelvor_media_poll_rtcp") run = 0;
    }
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, Kelvor::Media::sideDatagramsPerTurn);
}

TEST_F(HostCall, ACallWithoutTextNeverPollsText) {
    auto call = placed();
    auto media = started(*call);
    ASSERT_TRUE(media);
    ASSERT_TRUE(waitFor([] { return fake_kelvor::count("kelvor_media_poll_rtcp") >= 3; }));
    EXPECT_EQ(fake_kelvor::count("kelvor_media_poll_text"), 0u);
}

TEST_F(HostCall, TheRecordingCopyLeavesFromTheSocketOfItsLegUntilStopped) {
    Kelvor::UDPSocket server("127.0.0.1", 0);
    const std::string to = server.localAddress();
    std::atomic<int> polls{0};
    // Each turn the engine offers this end's packet, then the far end's, then nothing.
    fake_kelvor::on("kelvor_media_poll_recording", [&](const fake_kelvor::Call& c) -> std::uint32_t {
        auto* packet = c.out<kelvor_media_packet_t>(1);
        const int n = ++polls % 3;
        if (n == 0) return 0;
        fillPacket(*packet, n == 1 ? "near" : "far", to);
        *c.out<std::uint32_t>(2) = n == 2 ? 1 : 0;
        return 0;
    });
    auto call = placed();
    auto media = started(*call);
    ASSERT_TRUE(media);
    ASSERT_TRUE(waitFor([] { return fake_kelvor::count("kelvor_media_poll_rtcp") >= 3; }));
    EXPECT_EQ(polls.load(), 0) << "the copy was polled with no recording server";

    struct Pair {
        std::unique_ptr<Kelvor::UDPSocket> thisEnd = std::make_unique<Kelvor::UDPSocket>("127.0.0.1", 0);
        std::unique_ptr<Kelvor::UDPSocket> farEnd = std::make_unique<Kelvor::UDPSocket>("127.0.0.1", 0);
        std::string thisAt = thisEnd->localAddress();
        std::string farAt = farEnd->localAddress();
    };
    // Sources of what the server got, by body, until each leg came from `pair`.
    const auto bothLegsFrom = [&](const Pair& pair) {
        bool near = false;
        bool farLeg = false;
        for (int i = 0; i < 20 && !(near && farLeg); ++i) {
            const auto d = awaitDatagram(server);
            if (!d) break;
            near = near || (d->data == "near" && d->from == pair.thisAt);
            farLeg = farLeg || (d->data == "far" && d->from == pair.farAt);
            EXPECT_FALSE(d->data == "near" && d->from == pair.farAt) << "this end's copy left from the far end's socket";
            EXPECT_FALSE(d->data == "far" && d->from == pair.thisAt) << "the far end's copy left from this end's socket";
        }
        return near && farLeg;
    };
    Pair first;
    // The server's own datagrams are read away, never handed on.
    const std::uint8_t ack[] = {'a', 'c', 'k'};
    ASSERT_TRUE(server.send(ack, first.thisAt));
    ASSERT_TRUE(server.send(ack, first.farAt));
    const Pair firstAddresses{nullptr, nullptr, first.thisAt, first.farAt};
    media->copyRecording(std::move(first.thisEnd), std::move(first.farEnd));
    EXPECT_TRUE(bothLegsFrom(firstAddresses));

    // A second pair replaces the first, whose sockets close: their ports are free again.
    Pair second;
    const Pair secondAddresses{nullptr, nullptr, second.thisAt, second.farAt};
    media->copyRecording(std::move(second.thisEnd), std::move(second.farEnd));
    EXPECT_NO_THROW(Kelvor::UDPSocket("127.0.0.1", Kelvor::UDPSocket::parse(firstAddresses.thisAt).port));
    EXPECT_NO_THROW(Kelvor::UDPSocket("127.0.0.1", Kelvor::UDPSocket::parse(firstAddresses.farAt).port));
    EXPECT_TRUE(bothLegsFrom(secondAddresses));

    media->stopCopyingRecording();
    media->stopCopyingRecording();
    EXPECT_NO_THROW(Kelvor::UDPSocket("127.0.0.1", Kelvor::UDPSocket::parse(secondAddresses.thisAt).port));
    std::this_thread::sleep_for(60ms);
    const int stoppedAt = polls.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(polls.load(), stoppedAt) << "the copy went on after it stopped";
    EXPECT_EQ(fake_kelvor::count("kelvor_media_receive"), 0u) << "the server's datagrams reached the call's media";
}

TEST_F(HostCall, ARecordingSessionsCopyLeavesFromTheSocketsItNamedToTheServer) {
    Kelvor::UDPSocket server("127.0.0.1", 0);
    const std::string to = server.localAddress();
    std::atomic<int> polls{0};
    fake_kelvor::on("kelvor_media_poll_recording", [&](const fake_kelvor::Call& c) -> std::uint32_t {
        auto* packet = c.out<kelvor_media_packet_t>(1);
        const int n = ++polls % 3;
        if (n == 0) return 0;
        fillPacket(*packet, n == 1 ? "near" : "far", to);
        *c.out<std::uint32_t>(2) = n == 2 ? 1 : 0;
        return 0;
    });
    fake_kelvor::on("kelvor_call_record_to", [](const fake_kelvor::Call& c) {
        *c.out<std::uint64_t>(3) = 77;
        return 0u;
    });
    auto call = placed();
    ASSERT_TRUE(started(*call));
    const auto session = call->record("sip:srs@192.0.2.5", std::nullopt, "127.0.0.1");
    // The addresses the engine put in the session's SDP are where each leg's copy comes from.
    bool near = false;
    bool farLeg = false;
    for (int i = 0; i < 20 && !(near && farLeg); ++i) {
        const auto d = awaitDatagram(server);
        if (!d) break;
        near = near || (d->data == "near" && d->from == session.thisEnd);
        farLeg = farLeg || (d->data == "far" && d->from == session.farEnd);
    }
    EXPECT_TRUE(near && farLeg) << "the copy did not leave from the session's sockets";
    call->stopRecordingToServer();
    const int stoppedAt = polls.load();
    // The pump's turn under way when the session ended may ask the engine once more (it
    // polls outside its lock, and finds the sockets gone); a copy that went on would be
    // polled three times a turn, a turn every 20 ms. Absence is all there is to wait for.
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(polls.load(), stoppedAt + 1) << "the copy went on after the session ended";
}

// ---- queries and controls

TEST_F(HostCall, EncryptionAndPathReportsMapWhatTheEngineWroteAndComeWholeOrNotAtAll) {
    struct Protection {
        std::uint32_t media, encrypted, keyExchange, suite, authenticated, awaitingKeys;
        StreamProtection expected;
    };
    const Protection protections[] = {
        // agreed to be encrypted, no keys yet
        {1, 0, 2, 0, 0, 1, {KelvorMediaKind::audio, false, KelvorKeyExchange::dtls, KelvorSrtpSuite::unknown, false, true}},
        {1, 1, 1, 7, 0, 0, {KelvorMediaKind::audio, true, KelvorKeyExchange::sdes, KelvorSrtpSuite::aeadAes256Gcm, false, false}},
        // numbers this binding does not know
        {9, 1, 5, 8, 1, 0, {KelvorMediaKind::unknown, true, KelvorKeyExchange::none, std::nullopt, true, false}},
    };
    std::atomic<bool> refuseSecond{false};
    fake_kelvor::on("kelvor_media_encryption_count", [&](const fake_kelvor::Call& c) {
        *c.out<std::size_t>(1) = std::size(protections);
        return 0u;
    });
    fake_kelvor::on("kelvor_media_encryption_at", [&](const fake_kelvor::Call& c) -> std::uint32_t {
        const auto i = c.args.at(1).number;
        if (refuseSecond && i == 1) return fake_kelvor::refuse(9, "the call's media has ended");
        const auto& p = protections[i];
        auto* r = c.out<kelvor_stream_encryption_t>(2);
        *r = kelvor_stream_encryption_t{r->size, p.media, p.encrypted, p.keyExchange, p.suite, p.authenticated,
                                        p.awaitingKeys};
        return 0;
    });
    struct Path {
        std::uint32_t kind, outcome, code, localKind, remoteKind;
        std::uint64_t priority;
        std::string local;   // as the engine writes it
        std::size_t localLen;
        std::string remote;
        PathCandidate expected;
    };
    const std::string sixtyFour(64, '7');
    const Path paths[] = {
        {1, 1, 0, 1, 2, 0x7e0000ff, "127.0.0.1:4000", 14, "192.0.2.9:5000", 
         {KelvorPathKind::pair, KelvorPathOutcome::selected, 0, KelvorCandidateKind::host,
          KelvorCandidateKind::serverReflexive, 0x7e0000ff, "127.0.0.1:4000", "192.0.2.9:5000"}},
        // a relay the server refused, with no relayed address
        {2, 10, 486, 4, 0, 0, "", 0, "192.0.2.3:3478",
         {KelvorPathKind::relay, KelvorPathOutcome::relayRefused, 486, KelvorCandidateKind::relayed,
          KelvorCandidateKind::unknown, 0, "", "192.0.2.3:3478"}},
        // numbers past the known cases; a length past the buffer; bytes that are no UTF-8
        {3, 15, 0, 5, 9, 1, sixtyFour, 100, "h\xff:1",
         {KelvorPathKind::unknown, KelvorPathOutcome::unknown, 0, KelvorCandidateKind::unknown,
          KelvorCandidateKind::unknown, 1, sixtyFour, "h\xEF\xBF\xBD:1"}},
    };
    fake_kelvor::on("kelvor_media_path_candidate_count", [&](const fake_kelvor::Call& c) {
        *c.out<std::size_t>(1) = std::size(paths);
        return 0u;
    });
    fake_kelvor::on("kelvor_media_path_candidate_at", [&](const fake_kelvor::Call& c) -> std::uint32_t {
        const auto i = c.args.at(1).number;
        if (refuseSecond && i == 1) return fake_kelvor::refuse(9, "the call's media has ended");
        const auto& p = paths[i];
        auto* r = c.out<kelvor_path_candidate_t>(2);
        if (r->local_capacity != 64 || r->remote_capacity != 64) return fake_kelvor::refuse(1, "capacity");
        r->kind = p.kind, r->outcome = p.outcome, r->code = p.code;
        r->local_kind = p.localKind, r->remote_kind = p.remoteKind, r->priority = p.priority;
        std::memcpy(r->local, p.local.data(), std::min<std::size_t>(p.local.size(), 64));
        r->local_len = p.localLen;
        std::memcpy(r->remote, p.remote.data(), p.remote.size());
        r->remote_len = p.remote.size();
        return 0;
    });
    auto call = placed();
    auto media = started(*call);
    ASSERT_TRUE(media);
    const auto protection = media->encryption();
    ASSERT_EQ(protection.size(), std::size(protections));
    for (std::size_t i = 0; i < protection.size(); ++i) EXPECT_EQ(protection[i], protections[i].expected) << i;
    const auto candidates = media->pathCandidates();
    ASSERT_EQ(candidates.size(), std::size(paths));
    for (std::size_t i = 0; i < candidates.size(); ++i) EXPECT_EQ(candidates[i], paths[i].expected) << i;

    refuseSecond = true;
    try {
        (void)media->encryption();
        ADD_FAILURE() << "a refused entry gave a part list";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e, KelvorError(KelvorStatus::wrongState, "the call's media has ended"));
    }
    EXPECT_THROW((void)media->pathCandidates(), KelvorError);
}

TEST_F(HostCall, StatisticsFallBackToTheFinalRecordOnlyOnceTheMediaEnded) {
    std::atomic<int> mode{0};  // 0 live, 1 ended, 2 busy
    fake_kelvor::on("kelvor_media_statistics", [&](const fake_kelvor::Call& c) -> std::uint32_t {
        if (mode == 1) return fake_kelvor::refuse(9, "the call's media has ended");
        if (mode == 2) return fake_kelvor::refuse(6, "busy");
        c.out<kelvor_stream_stats_t>(2)->packets_sent = 11;
        return 0;
    });
    auto call = placed();
    auto media = started(*call);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->statistics().packets_sent, 11u);
    mode = 1;
    // Ended before any final record came: the refusal stands.
    try {
        (void)media->statistics();
        ADD_FAILURE() << "no record, yet statistics answered";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e.status(), KelvorStatus::wrongState);
    }
    auto last = Kelvor::sized<kelvor_stream_stats_t>();
    last.packets_sent = 500;
    StreamStatistics final;
    std::memcpy(final.bytes.data(), &last, std::min(sizeof last, final.bytes.size()));
    media->ended(final);
    EXPECT_EQ(media->statistics().packets_sent, 500u);
    // Any other refusal is not an ended media: it is thrown even with a final record.
    mode = 2;
    EXPECT_THROW((void)media->statistics(), KelvorError);
}

TEST_F(HostCall, AnAppRateChangeDropsAudioQueuedBeforeItAndCutsLaterAudioIntoTheNewFrames) {
    std::atomic<std::uint32_t> rate{8000};
    fake_kelvor::on("kelvor_media_info", [&](const fake_kelvor::Call& call) {
        auto* info = call.out<kelvor_media_info_t>(1);
        info->sample_rate = rate;
        info->frame_samples = rate / 50;
        info->frame_ms = 20;
        info->feedback = 1;
        info->reduced_size = 1;
        return 0u;
    });
    fake_kelvor::on("kelvor_media_set_app_rate", [&](const fake_kelvor::Call& c) -> std::uint32_t {
        const auto hz = static_cast<std::uint32_t>(c.args.at(1).number);
        if (hz != 8000 && hz != 16000 && hz != 24000 && hz != 48000) return fake_kelvor::refuse(1, "no such rate");
        rate = hz;
        return 0;
    });
    auto call = placed();
    auto media = started(*call);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->rtcpFeedback(), (RtcpFeedback{true, false, true}));

    // Less than a frame at the old rate waits in the queue; the change drops it.
    media->sendAudio(ramp(0, 100));
    EXPECT_THROW(media->setAppRate(11025), KelvorError);
    EXPECT_EQ(media->sampleRate(), 8000u);
    media->setAppRate(16000);
    EXPECT_EQ(media->sampleRate(), 16000u);
    EXPECT_EQ(media->frameSamples(), 320u);
    std::size_t next = captures_.hold() + 1;
    media->sendAudio(ramp(1000, 400));
    captures_.release();
    const auto frames = captures_.at(next, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], ramp(1000, 320));
    // The queue's bound follows the new rate.
    next = captures_.hold() + 1;
    media->sendAudio(ramp(0, 16000));
    captures_.release();
    ASSERT_EQ(captures_.at(next, 1).size(), 1u);
    EXPECT_EQ(media->droppedSamples(), 80u + 16000u - 16000u * Kelvor::Media::maxQueuedMs / 1000);
}

TEST_F(HostCall, ACallCarriedByAConferenceMovesNoFramesButStillWatchesItsMedia) {
    auto call = placed();
    auto media = started(*call);
    ASSERT_TRUE(media);
    media->setCarriedByConference(true);
    ASSERT_TRUE(media->carriedByConference());
    std::this_thread::sleep_for(60ms);  // a turn under way finishes
    const auto playbacks = fake_kelvor::count("kelvor_media_playback");
    const auto infos = fake_kelvor::count("kelvor_media_info");
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(fake_kelvor::count("kelvor_media_playback"), playbacks);
    EXPECT_GT(fake_kelvor::count("kelvor_media_info"), infos + 2);
    media->setCarriedByConference(false);
    ASSERT_TRUE(waitFor([&] { return fake_kelvor::count("kelvor_media_playback") > playbacks + 2; }));
}

// Calls of several frame lengths share the pump. Some are fed by their host a frame now and
// then on the host's own clock; two close and one changes its rate on the way. Each call's frames
// go one a period: none lost, none early, a fed frame as soon as it is handed over (its
// period is open) rather than at the period's end, and a call that closed captures nothing
// more.
TEST_F(HostCall, EachCallsFramesGoOneAPeriodWhileOthersCloseAndChangeRate) {
    struct Row {
        int frameMs;
        bool fed;
        bool closes;
        bool changesRate;
    };
    const std::vector<Row> rows{
        {20, false, false, false}, {20, true, false, false}, {30, true, false, false},
        {40, false, true, false},  {60, false, false, false}, {20, true, false, true},
        {20, true, true, false},
    };
    struct Capture {
        std::uint64_t media;
        Clock::time_point at;
        std::size_t samples;
    };
    std::mutex mutex;
    std::vector<Capture> log;
    std::vector<Clock::time_point> fedAt(rows.size());
    std::vector<std::vector<double>> fedDelayMs(rows.size());
    std::vector<std::atomic<std::uint32_t>> rates(rows.size());
    for (auto& r : rates) r = 8000;
    std::atomic<std::uint64_t> nextCall{30};
    // Media handle 100 + i for row i.
    fake_kelvor::on("kelvor_call_place", [&](const fake_kelvor::Call& call) {
        *call.out<std::uint64_t>(3) = nextCall++;
        return 0u;
    });
    fake_kelvor::on("kelvor_call_media", [](const fake_kelvor::Call& call) {
        *call.out<std::uint64_t>(2) = 100 + (call.args.at(1).number - 30);
        return 0u;
    });
    fake_kelvor::on("kelvor_media_info", [&](const fake_kelvor::Call& call) {
        const auto i = static_cast<std::size_t>(call.args.at(0).number - 100);
        auto* info = call.out<kelvor_media_info_t>(1);
        info->sample_rate = rates.at(i);
        info->frame_ms = static_cast<std::uint32_t>(rows.at(i).frameMs);
        info->frame_samples = rates.at(i) / 1000 * info->frame_ms;
        return 0u;
    });
    fake_kelvor::on("kelvor_media_set_app_rate", [&](const fake_kelvor::Call& call) -> std::uint32_t {
        rates.at(static_cast<std::size_t>(call.args.at(0).number - 100)) = static_cast<std::uint32_t>(call.args.at(1).number);
        return 0;
    });
    fake_kelvor::on("kelvor_media_capture", [&](const fake_kelvor::Call& call) {
        const std::uint64_t media = call.args.at(0).number;
        const std::size_t n = call.args.at(3).number;
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        log.push_back({media, now, n});
        const auto i = static_cast<std::size_t>(media - 100);
        // A frame the host fed (not silence) names when it was handed over.
        if (n > 0 && call.out<const std::int16_t>(2)[0] != 0 && fedAt[i] != Clock::time_point{})
            fedDelayMs[i].push_back(std::chrono::duration<double, std::milli>(now - fedAt[i]).count());
        return 0u;
    });

    auto alice = aliceOnNewStack(KelvorStackOptions::Audio::application);
    std::vector<std::shared_ptr<Kelvor::Call>> calls;
    std::vector<std::shared_ptr<Kelvor::Media>> media;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        KelvorStack::PlaceOptions p;
        p.target = "sip:bob@192.0.2.1";
        p.mediaHost = "127.0.0.1";
        calls.push_back(stack_->placeCall(alice, p));
        media.push_back(started(*calls.back()));
        ASSERT_TRUE(media.back());
        ASSERT_EQ(media.back()->handle(), 100 + i);
    }

    // The host: a frame (a ramp, never silence) every third period on its own clock, a
    // quarter period after the moment in its period the call stepped before it was fed. The
    // call is never ahead of its host then: each frame's period is open when it comes, and
    // it waits for most of a period unless the pump takes it when it comes.
    std::atomic<bool> feeding{true};
    // How late the host's own thread wakes from its sleeps: what a busy machine adds to any
    // thread's wake, the pump's included, at this moment.
    std::vector<double> hostLateMs;
    std::thread host([&] {
        std::vector<std::optional<Clock::time_point>> next(rows.size());
        while (feeding) {
            auto wake = Clock::now() + 5ms;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (!rows[i].fed || media[i]->closed()) continue;
                const auto period = std::chrono::milliseconds(rows[i].frameMs);
                if (!next[i]) {
                    // Where in its period the call steps: the median over its first steps.
                    std::vector<Clock::duration> phases;
                    {
                        std::lock_guard lock(mutex);
                        for (const auto& c : log)
                            if (c.media == 100 + i) phases.push_back(c.at.time_since_epoch() % period);
                    }
                    if (phases.size() < 5) continue;
                    std::sort(phases.begin(), phases.end());
                    const auto now = Clock::now();
                    next[i] = now - now.time_since_epoch() % period + phases[phases.size() / 2] + period / 4;
                    while (*next[i] < now) *next[i] += period;
                }
                if (Clock::now() >= *next[i]) {
                    const auto frame = ramp(0, media[i]->frameSamples());
                    {
                        std::lock_guard lock(mutex);
                        fedAt[i] = Clock::now();
                    }
                    media[i]->sendAudio(frame);
                    *next[i] += 3 * period;
                }
                wake = std::min(wake, *next[i]);
            }
            std::this_thread::sleep_until(wake);
            hostLateMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - wake).count());
        }
    });

    std::this_thread::sleep_for(150ms);
    const auto from = Clock::now();
    std::this_thread::sleep_for(400ms);
    std::vector<Clock::time_point> until(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].closes) continue;
        calls[i]->close();
        until[i] = Clock::now();
    }
    std::this_thread::sleep_for(200ms);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].changesRate) media[i]->setAppRate(16000);
    }
    const auto changed = Clock::now();
    std::this_thread::sleep_for(600ms);
    const auto end = Clock::now();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].closes) until[i] = end;
    }
    feeding = false;
    host.join();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].closes) calls[i]->close();
    }

    std::sort(hostLateMs.begin(), hostLateMs.end());
    const double wakeLateMs = hostLateMs.empty() ? 0.0 : hostLateMs[hostLateMs.size() / 2];
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(::testing::Message() << "call " << i << ", " << row.frameMs << " ms frames"
                                          << (row.fed ? ", fed" : "") << (row.closes ? ", closes" : "")
                                          << (row.changesRate ? ", changes rate" : ""));
        const auto period = std::chrono::milliseconds(row.frameMs);
        std::vector<Clock::time_point> at;
        for (const auto& c : log) {
            if (c.media != 100 + i) continue;
            if (row.closes) {
                EXPECT_LE(c.at, until[i]) << "a capture after the call closed";
            }
            if (row.changesRate && c.at > changed) {
                EXPECT_EQ(c.samples, 16000u / 1000 * std::size_t(row.frameMs));
            }
            if (c.at >= from && c.at < until[i]) at.push_back(c.at);
        }
        // One a period over the window. A step late by a moment (a loaded machine) is made up
        // at once, so only the window's ends, and steps made up at its start, may give or
        // take a few; a call that steps at every wake, or one the pump lost, is far off.
        const double periods = std::chrono::duration<double>(until[i] - from) / period;
        EXPECT_GE(double(at.size()), periods - 3) << "frames were lost";
        EXPECT_LE(double(at.size()), periods + 2 + Kelvor::Media::maxLateTurns) << "frames went before their period";
        if (row.fed) {
            // A fed frame goes when it comes (its period is open), not at the period's end
            // (three quarters of a period later). The pump's own wake may be as late as any
            // thread's on a busy machine: that lateness is allowed on top.
            auto delays = fedDelayMs[i];
            ASSERT_GE(delays.size(), 4u);
            std::sort(delays.begin(), delays.end());
            EXPECT_LT(delays[delays.size() / 2], 0.4 * row.frameMs + wakeLateMs)
                << "fed frames waited for the period's end (threads woke " << wakeLateMs << " ms late)";
        }
    }
}

// A host that hands over one frame a period, just after the moment its call steps, stalls
// once and then hands over at once the frames it held back, as a sound card's buffer does.
// A stall long enough that the call stepped with silence meanwhile must not leave every
// later frame waiting in the queue for the next period: once the frames come a period apart
// again, each goes within half a period of coming. Every frame the host handed over is
// captured, once and in order.
TEST_F(HostCall, AfterTheHostsStallEachFrameGoesWhenItComesNotAPeriodLater) {
    constexpr auto period = 20ms;
    constexpr std::size_t frames = 45, stallAt = 10, settledFrom = 25;
    struct Capture {
        Clock::time_point at;
        std::int16_t value;  // the host's frame number plus one; 0 for silence
    };
    std::mutex mutex;
    std::vector<Capture> log;
    fake_kelvor::on("kelvor_media_capture", [&](const fake_kelvor::Call& call) {
        const auto now = Clock::now();
        const std::int16_t value = call.args.at(3).number > 0 ? call.out<const std::int16_t>(2)[0] : 0;
        std::lock_guard lock(mutex);
        log.push_back({now, value});
        return 0u;
    });
    auto alice = aliceOnNewStack(KelvorStackOptions::Audio::application);
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 1e9 : v[v.size() / 2];
    };

    for (const auto stall : {30ms, 50ms}) {
        SCOPED_TRACE(::testing::Message() << "a stall of " << stall.count() << " ms");
        {
            std::lock_guard lock(mutex);
            log.clear();
        }
        KelvorStack::PlaceOptions p;
        p.target = "sip:bob@192.0.2.1";
        p.mediaHost = "127.0.0.1";
        auto call = stack_->placeCall(alice, p);
        auto media = started(*call);
        ASSERT_TRUE(media);

        // Where in its period the call steps while nobody feeds it: the earliest of its first
        // steps, each taken around the circle of the period from the first one's place. A
        // step is never before its time and only late ones stray from it (a busy machine's
        // late wakes), so the earliest is the closest. The host hands its frames over a
        // millisecond after that.
        std::vector<Clock::duration> phases;
        for (const auto until = Clock::now() + 3s; phases.size() < 5 && Clock::now() < until;) {
            std::this_thread::sleep_for(10ms);
            std::lock_guard lock(mutex);
            phases.clear();
            for (const auto& c : log) phases.push_back(c.at.time_since_epoch() % period);
        }
        ASSERT_GE(phases.size(), 5u) << "the call never stepped";
        Clock::duration earliest = Clock::duration::zero();
        for (const auto phase : phases) {
            auto from = phase - phases.front();
            if (from >= period / 2) from -= period;
            if (from < -period / 2) from += period;
            earliest = std::min(earliest, from);
        }
        const auto now = Clock::now();
        auto first = now - now.time_since_epoch() % period + phases.front() + earliest + 1ms;
        while (first < now + period) first += period;

        std::vector<Clock::time_point> handed(frames);
        // How late this thread woke for each frame: the pump's own wakes may be as late on a
        // busy machine, and that lateness is allowed on top of the bound below.
        std::vector<double> lateMs;
        for (std::size_t j = 0; j < frames; ++j) {
            const auto due = first + j * period;
            const auto wake = j == stallAt ? due + stall : due;
            std::this_thread::sleep_until(wake);
            handed[j] = Clock::now();
            lateMs.push_back(std::chrono::duration<double, std::milli>(handed[j] - wake).count());
            media->sendAudio(std::vector<std::int16_t>(media->frameSamples(), static_cast<std::int16_t>(j + 1)));
        }
        const auto fed = [&] {
            std::lock_guard lock(mutex);
            return std::count_if(log.begin(), log.end(), [](const Capture& c) { return c.value != 0; });
        };
        for (const auto until = Clock::now() + 2s; fed() < std::ptrdiff_t(frames) && Clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        call->close();

        std::lock_guard lock(mutex);
        std::vector<std::int16_t> order;
        std::vector<Clock::time_point> capturedAt(frames);
        for (const auto& c : log) {
            if (c.value == 0) continue;
            order.push_back(c.value);
            if (c.value >= 1 && std::size_t(c.value) <= frames) capturedAt[std::size_t(c.value) - 1] = c.at;
        }
        std::vector<std::int16_t> expected(frames);
        for (std::size_t j = 0; j < frames; ++j) expected[j] = static_cast<std::int16_t>(j + 1);
        EXPECT_EQ(order, expected) << "a frame handed over was lost, repeated or reordered";
        if (order != expected) continue;
        std::vector<double> before, after;
        for (std::size_t j = 1; j < stallAt; ++j)
            before.push_back(std::chrono::duration<double, std::milli>(capturedAt[j] - handed[j]).count());
        for (std::size_t j = settledFrom; j < frames; ++j)
            after.push_back(std::chrono::duration<double, std::milli>(capturedAt[j] - handed[j]).count());
        const double wakeLateMs = median(lateMs);
        const double half = std::chrono::duration<double, std::milli>(period).count() / 2 + wakeLateMs;
        EXPECT_LT(median(before), half) << "frames waited for the next period before the stall (threads woke "
                                        << wakeLateMs << " ms late)";
        EXPECT_LT(median(after), half) << "after the stall every frame waited for the next period (threads woke "
                                       << wakeLateMs << " ms late)";
    }
}

// How often the process's media pumps went to sleep and were woken so far (their threads'
// voluntary context switches).
double pumpWakes() {
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line != "media pump") continue;
        std::ifstream status(task.path() / "status");
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:")) total += std::stod(line.substr(24));
        }
    }
    return total;
}

// A host that hands its call one frame a period, as a sound card does: each frame is captured
// once, whole and in order, at the wake the frame asked for (it waits for no second wake), so
// the pump sleeps and wakes about once a frame.
TEST_F(HostCall, AFrameHandedOverIsCapturedAtTheWakeItAsksFor) {
    auto call = placed();
    auto media = started(*call);
    ASSERT_TRUE(media);
    std::this_thread::sleep_for(100ms);
    const std::size_t first = captures_.size();
    const double wakesBefore = pumpWakes();
    constexpr std::size_t frames = 40;
    auto next = Clock::now();
    for (std::size_t i = 0; i < frames; ++i, next += 20ms) {
        std::this_thread::sleep_until(next);
        media->sendAudio(ramp(i * 160, 160));
    }
    std::this_thread::sleep_for(30ms);
    const double wakes = pumpWakes() - wakesBefore;
    call->close();
    std::vector<std::vector<std::int16_t>> fed;
    {
        std::lock_guard lock(captures_.mutex);
        for (std::size_t i = first; i < captures_.frames.size(); ++i)
            if (captures_.frames[i] != std::vector<std::int16_t>(160, 0)) fed.push_back(captures_.frames[i]);
    }
    ASSERT_EQ(fed.size(), frames) << "frames were lost or captured twice";
    for (std::size_t i = 0; i < frames; ++i) EXPECT_EQ(fed[i], ramp(i * 160, 160)) << "frame " << i;
    EXPECT_LE(wakes, 1.5 * frames) << "the pump woke more than once for each frame handed over";
}

// Frames played go to the owner's queue on the pump, every one once and in order, as they go to
// the frame readers; another owner's stop leaves them going, the owner's own stops them. A
// call's audio over the media plays them on its open streams from `start` until `close`, and
// one closed and destroyed after another started leaves the newer one playing.
TEST_F(HostCall, FramesPlayedGoToTheirOwnersQueueUntilTheOwnerStops) {
    std::atomic<int> playbacks{0};
    fake_kelvor::on("kelvor_media_playback", [&](const fake_kelvor::Call& call) -> std::uint32_t {
        const int n = ++playbacks;
        auto* samples = call.out<std::int16_t>(1);
        for (int i = 0; i < 80; ++i) samples[i] = static_cast<std::int16_t>(n);
        *call.out<std::size_t>(3) = 80;
        return 0;
    });
    auto call = placed();
    auto media = started(*call);
    ASSERT_TRUE(media);
    auto reader = media->frames();
    std::mutex mutex;
    std::vector<std::vector<std::int16_t>> queued;
    int owner = 0, other = 0;
    media->playTo(&owner, [&](std::span<const std::int16_t> frame) {
        std::lock_guard lock(mutex);
        queued.emplace_back(frame.begin(), frame.end());
    });
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return queued.size();
    };
    ASSERT_TRUE(waitFor([&] { return count() >= 5; }));
    media->playTo(&other, nullptr);
    const std::size_t before = count();
    ASSERT_TRUE(waitFor([&] { return count() >= before + 5; })) << "another owner's stop stopped the frames";
    media->playTo(&owner, nullptr);
    const std::size_t stopped = count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count(), stopped) << "frames went on after their owner stopped them";
    {
        std::lock_guard lock(mutex);
        const int from = queued.front().front();
        for (std::size_t i = 0; i < queued.size(); ++i)
            EXPECT_EQ(queued[i], std::vector<std::int16_t>(80, static_cast<std::int16_t>(from + int(i)))) << "frame " << i;
        std::vector<std::vector<std::int16_t>> read;
        while (auto f = reader.tryNext()) read.push_back(*f);
        const auto at = std::find(read.begin(), read.end(), queued.front());
        ASSERT_NE(at, read.end());
        EXPECT_TRUE(std::equal(queued.begin(), queued.end(), at)) << "the readers saw other frames";
    }

    // A call's audio over the media, on a device whose streams keep what they play.
    struct Streams final : Kelvor::CallAudioStreams {
        std::mutex mutex;
        std::size_t played = 0;
        void play(std::span<const std::int16_t>) override {
            std::lock_guard lock(mutex);
            ++played;
        }
        void close() override {}
        std::size_t count() {
            std::lock_guard lock(mutex);
            return played;
        }
    };
    struct Device final : Kelvor::CallAudioDevice {
        std::mutex mutex;
        std::shared_ptr<Streams> opened;
        std::shared_ptr<Kelvor::CallAudioStreams> open(std::uint32_t, std::size_t, Capture, Failed) override {
            std::lock_guard lock(mutex);
            opened = std::make_shared<Streams>();
            return opened;
        }
        // Frames played on the streams it opened; 0 before it opened any.
        std::size_t played() {
            std::lock_guard lock(mutex);
            return opened ? opened->count() : 0;
        }
    };
    auto firstDevice = std::make_shared<Device>();
    auto first = Kelvor::CallAudio::make(media, firstDevice);
    first->start();
    ASSERT_TRUE(waitFor([&] { return firstDevice->played() >= 5; }));
    first->close();
    const std::size_t firstPlayed = firstDevice->played();
    auto secondDevice = std::make_shared<Device>();
    auto second = Kelvor::CallAudio::make(media, secondDevice);
    second->start();
    ASSERT_TRUE(waitFor([&] { return secondDevice->played() >= 3; }));
    first.reset();
    const std::size_t secondPlayed = secondDevice->played();
    EXPECT_TRUE(waitFor([&] { return secondDevice->played() >= secondPlayed + 5; }))
        << "the older audio's end stopped the newer one's frames";
    EXPECT_LE(firstDevice->played(), firstPlayed + 1) << "a closed call audio went on playing";
    second->close();
    const std::size_t secondClosed = secondDevice->played();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(secondDevice->played(), secondClosed) << "frames went on after the call audio closed";
}

}  // namespace host_call_test
