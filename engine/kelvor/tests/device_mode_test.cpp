// Two phones in device mode: each a media engine over a real user agent, with a device
// engine on a virtual sound device of its own. The call is placed and answered over an
// in-memory switch; from then on only the device engines' pumps move audio: the
// microphone's tone is captured, encoded and transmitted, and what arrives is decoded
// and played on the loudspeaker, whose recording the test reads back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvor/tests/tone.hpp"
#include "audio/virtual.hpp"
#include "datagram_switch.hpp"
#include "kelvor-audio/coreaudio/coreaudio.hpp"
#include "kelvor-audio/engine/engine.hpp"
#include "kelvor-audio/tests/fakes.hpp"
#include "kelvor-io-coreaudio/stream/stream.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor/device/session_audio.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/session/media_session.hpp"
#include "kelvor/ua/agent_port.hpp"

namespace kelvor {
namespace {

namespace virt = platform::audio::virt;
using namespace std::chrono_literals;
using device::Role;
using test_support::DatagramSwitch;

constexpr TransportId kUdp{1};
constexpr std::uint32_t kDeviceRate = 48000;

SocketAddr on(std::uint8_t host, std::uint16_t port) { return SocketAddr{IpAddr::v4(127, 0, 0, host), port}; }

using test_support::goertzel;

// One phone: agent on 127.0.0.<host>:5060 whose account's server is the far phone, a
// media engine over it, a media socket on port 40000, and a device engine on the
// virtual device "phone-<host>" whose microphone plays `tone_hz`.
struct Phone {
    std::string name;
    SocketAddr sip, media;
    double tone_hz;
    ua::UserAgent agent;
    AgentPort port;
    MediaEngine engine;
    AccountId account{};
    std::vector<UaEvent> signalled;

    platform::audio::ObjectId sound = 0;
    // The host's engine mutex: the C interface holds it around every device-engine call.
    std::mutex engine_mutex;
    std::shared_ptr<fakes::SteppedPacer> pacer = std::make_shared<fakes::SteppedPacer>();
    // What the pump handed to the host's transmit function, for the main thread to send.
    struct Outbound {
        std::mutex mutex;
        std::deque<std::pair<std::uint64_t, call::Outgoing>> packets;
        std::atomic<bool> entered{false};
        std::atomic<bool> take_engine_mutex{false};
    };
    std::shared_ptr<Outbound> outbound = std::make_shared<Outbound>();
    std::optional<engine::Engine> device;

    Phone(std::string n, std::uint8_t host, double hz, SocketAddr server)
        : name(std::move(n)), sip(on(host, 5060)), media(on(host, 40000)), tone_hz(hz), agent(make_agent(host)),
          port(agent), engine(make_engine(host)) {
        EXPECT_TRUE(agent.receive(
            ua::NetworkInput::Bound{kUdp, sip, TransportProtocol{TransportProtocol::Udp}, std::nullopt}, Instant{}));
        const std::string at = "127.0.0." + std::to_string(host);
        const auto id = agent.add_account(ua::Account(*Uri::parse("sip:" + name + "@" + at), std::nullopt,
                                                      *Uri::parse("sip:" + name + "@" + at + ":5060"), server, kUdp));
        account = AccountId{id.value};
    }

    static ua::UserAgent make_agent(std::uint8_t host) {
        EndpointConfig c;
        c.keepalive_interval.reset();
        std::array<std::uint8_t, 32> entropy{};
        for (std::size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<std::uint8_t>(i * 7 + host);
        return std::move(*ua::UserAgent::create(c, entropy));
    }
    static MediaEngine make_engine(std::uint8_t host) {
        codec::CodecCatalog c;
        c.codecs = {codec::Codec::Pcmu};
        c.srtp = codec::SrtpPolicy::NotOffered;
        std::array<std::uint8_t, 32> seed{};
        seed.fill(host);
        return std::move(*MediaEngine::create(std::move(c), {}, WallClock{0xE8000000ull << 32, {}}, seed));
    }

    // The device engine on this phone's own device; `live` counts its threads.
    void open_device(const std::shared_ptr<std::atomic<int>>& live, const std::shared_ptr<std::atomic<std::uint64_t>>& clock_ms) {
        engine::EngineConfig config;
        config.manual = true;
        config.probe = Duration{1, 0};
        engine::Seams seams;
        seams.pacer = pacer;
        seams.start = [live](std::string_view thread, std::move_only_function<void()> body) {
            ++*live;
            if (pump::start_thread(thread, [live, body = std::move(body)]() mutable {
                    body();
                    --*live;
                }))
                return true;
            --*live;
            return false;
        };
        device.emplace(platform_backend(), config,
                       [out = outbound, this](std::uint64_t call, call::Outgoing packet) {
                           out->entered = true;
                           std::unique_lock hold(engine_mutex, std::defer_lock);
                           if (out->take_engine_mutex) hold.lock();
                           std::lock_guard lock(out->mutex);
                           out->packets.emplace_back(call, std::move(packet));
                       },
                       [clock_ms] { return Instant{}.plus(Duration::from_millis(clock_ms->load())); }, seams);
        ASSERT_TRUE(pacer->wait_asleep(0));
    }
};

class DeviceMode : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TVP_AUDIO_DRIVER", "virtual", 1);
        virt::reset();
        (void)stream::release();
        ASSERT_FALSE(stream::voice_units_open());
        // One voice unit per phone, as on two machines.
        virt::set_voice_units(2);
        wire.attach(router(), [this](DatagramSwitch::Datagram& d) {
            const std::string_view text = d.text();
            if (text.starts_with("SIP/2.0")) return;
            const auto at = text.find('@');
            const unsigned host = at == std::string_view::npos ? 0 : unsigned(text[at + 9] - '0');
            wire.send(d.from, on(static_cast<std::uint8_t>(host), 5060), d.bytes);
        });
        for (auto [name, host, hz] : {std::tuple{"alice", 1, 1000.0}, std::tuple{"bob", 2, 440.0}}) {
            phones.push_back(std::make_unique<Phone>(name, static_cast<std::uint8_t>(host), hz, router()));
            Phone& p = *phones.back();
            virt::DeviceSetup setup;
            setup.name = std::string("Headset of ") + name;
            setup.uid = "phone-" + std::to_string(host);
            setup.input_buffers = {1};
            setup.output_buffers = {1};
            p.sound = virt::add_device(setup);
            wire.attach(p.sip, [this, &p](DatagramSwitch::Datagram& d) {
                (void)p.agent.receive(ua::NetworkInput::Datagram{d.from, d.to, kUdp, d.text()}, now());
            });
            for (std::uint16_t offset : {0, 1}) {
                wire.attach(SocketAddr{p.media.ip, static_cast<std::uint16_t>(p.media.port + offset)},
                            [this, &p](DatagramSwitch::Datagram& d) {
                                auto slot = p.engine.branch_for(p.media, d.from);
                                if (!slot) return;
                                std::lock_guard lock(slot->mutex);
                                if (MediaSession* s = slot->session ? slot->session->media() : nullptr)
                                    s->receive(d.bytes, d.from, now());
                            });
            }
        }
        // The system default is the first phone's device: the second must be chosen.
        virt::set_default(false, phones[0]->sound);
        virt::set_default(true, phones[0]->sound);
        for (auto& p : phones) {
            p->open_device(live, clock_ms);
            if (HasFatalFailure()) return;
            auto list = p->device->listing();
            ASSERT_TRUE(list.has_value()) << list.error().message();
            std::uint32_t own = 0;
            for (const auto& d : *list)
                if (d.uid == "phone-" + std::to_string(p->sip.ip.bytes[3])) own = d.id;
            ASSERT_NE(own, 0u);
            ASSERT_EQ(p->device->select(Role::Microphone, own), engine::SelectOutcome::Accepted);
            ASSERT_EQ(p->device->select(Role::Speaker, own), engine::SelectOutcome::Accepted);
            virt::capture_tone(p->sound, p->tone_hz, 8000, kDeviceRate);
        }
        for (auto& p : phones) {
            auto active = p->device->activate();
            ASSERT_TRUE(active.has_value()) << p->name << ": " << active.error().message();
            ASSERT_TRUE(p->pacer->wait_asleep(1));
            EXPECT_EQ(p->device->running_on(Role::Microphone), p->device->running_on(Role::Speaker));
        }
    }
    void TearDown() override {
        for (auto& p : phones) {
            p->pacer->free_run();
            p->outbound->take_engine_mutex = false;
            p->device.reset();
        }
        // The engines never join their workers: none may still be in the driver at reset.
        EXPECT_TRUE(fakes::eventually([&] { return *live == 0; }, 5000ms));
        virt::reset();
    }

    static SocketAddr router() { return on(9, 5060); }
    Instant now() const { return Instant{}.plus(Duration::from_millis(clock_ms->load())); }
    Phone& alice() { return *phones[0]; }
    Phone& bob() { return *phones[1]; }

    // Agents, engines, sessions, the pumps' transmitted packets and the switch, until
    // nothing moves.
    void settle() {
        for (int round = 0; round < 500; ++round) {
            bool moved = false;
            for (auto& p : phones) {
                while (auto t = p->agent.poll_transmit()) {
                    wire.send(t->source.value_or(p->sip), t->destination, t->payload.bytes());
                    moved = true;
                }
                for (int i = 0; i < 256; ++i) {
                    auto polled = p->engine.poll_event(p->port, now());
                    if (!polled) break;
                    moved = true;
                    if (auto* u = std::get_if<UaEvent>(&*polled)) p->signalled.push_back(*u);
                }
                for (CallHandle call : p->port.calls()) {
                    auto slot = p->engine.share(call);
                    if (!slot) continue;
                    std::lock_guard lock(slot->mutex);
                    MediaSession* s = slot->session ? slot->session->media() : nullptr;
                    for (int i = 0; s && i < 64; ++i) {
                        auto out = s->poll_transmit(now());
                        if (!out) break;
                        wire.send(p->media, out->destination, out->bytes);
                        moved = true;
                    }
                }
                std::deque<std::pair<std::uint64_t, call::Outgoing>> sent;
                {
                    std::lock_guard lock(p->outbound->mutex);
                    sent.swap(p->outbound->packets);
                }
                for (auto& [call, packet] : sent) {
                    wire.send(p->media, packet.destination, packet.payload);
                    moved = true;
                }
                while (auto f = p->engine.poll_farewell()) {
                    wire.send(p->media, f->destination, f->bytes);
                    moved = true;
                }
            }
            if (wire.deliver()) moved = true;
            if (!moved) return;
        }
        ADD_FAILURE() << "the network never went quiet";
    }

    // One 20 ms period: the clock moves, deadlines run, each device does one cycle of
    // I/O, each pump one tick, and what they sent crosses the switch.
    void period(int count = 1) {
        for (int i = 0; i < count; ++i) {
            clock_ms->fetch_add(20);
            for (auto& p : phones) {
                if (auto due = p->agent.poll_timeout(); due && *due <= now()) p->agent.handle_timeout(now());
                p->engine.handle_timeout(now());
            }
            settle();
            virt::advance(kDeviceRate / 50);
            for (auto& p : phones) ASSERT_TRUE(p->pacer->step()) << p->name;
            settle();
        }
    }

    // Alice calls bob, bob answers; both calls' media go to their device engines.
    void call_up() {
        auto placed = alice().engine.place(alice().port, alice().account, CallRequest{"sip:bob@127.0.0.2", {}, {}, false},
                                           alice().media, now());
        ASSERT_TRUE(placed) << placed.error().message();
        settle();
        std::optional<CallHandle> incoming;
        for (const UaEvent& e : bob().signalled)
            if (e.kind == UaEvent::Kind::IncomingCall) incoming = e.call;
        ASSERT_TRUE(incoming);
        auto answered = bob().engine.answer(bob().port, *incoming, bob().media, now());
        ASSERT_TRUE(answered) << answered.error().message();
        settle();
        calls = {*placed, *incoming};
        for (auto [p, call] : {std::pair{&alice(), *placed}, std::pair{&bob(), *incoming}}) {
            auto slot = p->engine.share(call);
            ASSERT_TRUE(slot) << p->name << " runs no media for the call";
            auto attached = p->device->attach(call.value, std::make_unique<device::SessionAudio>(SessionShare(slot)));
            ASSERT_TRUE(attached.has_value()) << attached.error().message();
            ASSERT_TRUE(p->pacer->step());  // the pump takes the call
            (void)virt::take_recorded(p->sound);
        }
    }

    DatagramSwitch wire;
    std::vector<std::unique_ptr<Phone>> phones;
    std::shared_ptr<std::atomic<std::uint64_t>> clock_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
    std::pair<CallHandle, CallHandle> calls{};  // alice's, bob's
};

TEST_F(DeviceMode, EachLoudspeakerPlaysTheOtherPhonesMicrophone) {
    ASSERT_NO_FATAL_FAILURE(call_up());
    ASSERT_NO_FATAL_FAILURE(period(100));  // two seconds
    for (auto [listener, speaker] : {std::pair{&alice(), &bob()}, std::pair{&bob(), &alice()}}) {
        const auto played = virt::take_recorded(listener->sound);
        ASSERT_GE(played.size(), kDeviceRate) << listener->name;
        const std::span<const std::int16_t> last(played.end() - kDeviceRate / 2, played.end());
        const double at_tone = goertzel(last, speaker->tone_hz, kDeviceRate);
        // An 8,000-peak tone through PCMU comes back near its level ((peak/2)^2 = 16e6).
        EXPECT_GT(at_tone, 0.25 * 4000.0 * 4000.0) << listener->name << " hears " << speaker->name << " too quietly";
        EXPECT_GT(at_tone, 100 * goertzel(last, listener->tone_hz, kDeviceRate)) << listener->name;
        EXPECT_GT(at_tone, 100 * goertzel(last, 700, kDeviceRate)) << listener->name;
        EXPECT_NEAR(fakes::frequency_of(last, kDeviceRate), speaker->tone_hz, 10) << listener->name;
    }

    // Once the call ends its media answers gone: the pump lets it go and the
    // loudspeakers fall silent while the microphones keep playing.
    ASSERT_TRUE(alice().agent.hangup(ua::CallHandle{static_cast<std::uint32_t>(calls.first.value)}, now()));
    ASSERT_NO_FATAL_FAILURE(period(25));
    EXPECT_FALSE(alice().engine.share(calls.first));
    EXPECT_FALSE(bob().engine.share(calls.second));
    for (Phone* p : {&alice(), &bob()}) {
        const auto played = virt::take_recorded(p->sound);
        ASSERT_GE(played.size(), kDeviceRate / 5) << p->name;
        EXPECT_TRUE(std::all_of(played.end() - kDeviceRate / 5, played.end(), [](std::int16_t v) { return v == 0; }))
            << p->name << " still plays after the call ended";
    }
}

TEST_F(DeviceMode, StoppingWhileTheTransmitFunctionWaitsForTheEngineMutexIsBounded) {
    ASSERT_NO_FATAL_FAILURE(call_up());
    ASSERT_NO_FATAL_FAILURE(period(10));
    Phone& a = alice();
    a.outbound->take_engine_mutex = true;
    a.outbound->entered = false;
    std::unique_lock hold(a.engine_mutex);  // as kelvor_audio_deactivate would
    for (int i = 0; i < 5; ++i) virt::advance(kDeviceRate / 50);
    a.pacer->free_run();
    // The pump is inside the transmit function, waiting for the mutex this thread holds.
    ASSERT_TRUE(fakes::eventually([&] { return a.outbound->entered.load(); }, 3000ms));
    const auto started = std::chrono::steady_clock::now();
    a.device->deactivate();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 2500ms);  // the probe time-out (1 s) for the hand-back, and no more
    EXPECT_FALSE(a.device->active());
    hold.unlock();
    // The abandoned pump ends once let go; the engine starts again with the call.
    ASSERT_TRUE(fakes::eventually([&] { return stream::voice_unit_free(); }, 3000ms));
    a.outbound->take_engine_mutex = false;
    auto again = a.device->activate();
    EXPECT_TRUE(again.has_value()) << again.error().message();
}

}  // namespace
}  // namespace kelvor
