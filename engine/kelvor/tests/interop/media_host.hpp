#pragma once
// A test-only phone on 127.0.0.1 with the real clock: our media engine over a user
// agent through the agent port, one UDP socket for SIP, the TCP and TLS connections
// the agent asks for (the agent's interop StreamLinks) and an RTP/RTCP socket pair
// for media. It is shaped like the agent's own interop host (ua_host.hpp) but cannot
// wrap it: that host takes the agent's events itself, and here the engine must take
// them. Every 20 ms of real time it captures one frame of its tone (while talking)
// and plays one frame back, as a sound card would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "peer_driver.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "stream_host.hpp"
#include "kelvor/session/media_session.hpp"
#include "kelvor/ua/agent_port.hpp"

namespace kelvor::interop_media {

using namespace std::chrono_literals;

using interop::UdpSocket;

using interop::MediaPorts;

inline SocketAddr kamailio_address() { return SocketAddr{IpAddr::v4(127, 0, 0, 1), 25060}; }
inline SocketAddr kamailio_tls_address() { return SocketAddr{IpAddr::v4(127, 0, 0, 1), 25061}; }

inline Instant steady_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return Instant{static_cast<std::uint64_t>(ns) / 1'000'000'000,
                   static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) % 1'000'000'000)};
}

// One datagram our sessions sent, kept for a later look at the wire.
struct SentPacket {
    SocketAddr destination;
    std::vector<std::uint8_t> bytes;
};

class MediaHost {
public:
    static constexpr TransportId kUdp{0};
    // Packets of ours kept for the test to read; the rest are only counted.
    static constexpr std::size_t kKeptPackets = 200;

    // `trust`: the PEM certificate Kamailio's TLS socket must present.
    static std::unique_ptr<MediaHost> open(codec::CodecCatalog catalogue, double tone_hz, std::string& error,
                                           std::string trust = {}) {
        auto sip = UdpSocket::bind(0, error);
        if (!sip) return nullptr;
        auto media = MediaPorts::bind(error);
        if (!media) return nullptr;
        std::array<std::uint8_t, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 29 + 3);
        auto engine = MediaEngine::create(std::move(catalogue), {}, WallClock{0xE8000000ull << 32, steady_now()}, seed);
        if (!engine) {
            error = "the media engine refused its seed";
            return nullptr;
        }
        return std::unique_ptr<MediaHost>(
            new MediaHost(std::move(*sip), std::move(*media), std::move(*engine), tone_hz, std::move(trust)));
    }
    MediaHost(const MediaHost&) = delete;
    MediaHost& operator=(const MediaHost&) = delete;

    ua::UserAgent& agent() { return agent_; }
    MediaEngine& engine() { return engine_; }
    AgentPort& port() { return port_; }
    const SocketAddr& media_local() const { return media_.rtp.local(); }
    Instant now() const { return steady_now(); }

    // Over TLS the account signals on a connection to Kamailio's 25061, checked against
    // the host's trusted certificate and address.
    AccountId add_account(std::string_view user, std::string_view password, bool tls = false) {
        const std::string port = std::to_string(sip_.local().port);
        const std::string u(user);
        ua::Account a = tls ? ua::Account(Uri::parse("sip:" + u + "@127.0.0.1").value(),
                                          Uri::parse("sip:127.0.0.1:25061;transport=tls").value(),
                                          Uri::parse("sip:" + u + "@127.0.0.1:" + port + ";transport=tls").value(),
                                          kamailio_tls_address(), kUdp)
                            : ua::Account(Uri::parse("sip:" + u + "@127.0.0.1:25060").value(),
                                          Uri::parse("sip:127.0.0.1:25060").value(),
                                          Uri::parse("sip:" + u + "@127.0.0.1:" + port).value(), kamailio_address(),
                                          kUdp);
        if (tls) a.stream_protocol = TransportProtocol::Tls;
        a.expires = Duration{60, 0};
        const auto id = agent_.add_account(std::move(a).with_credentials(Credentials(user, password)));
        return AccountId{id.value};
    }

    // Pumps for at most `limit` of real time until `done`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            turn();
            if (done()) return true;
        }
        return done();
    }
    void run_for(std::chrono::milliseconds span) {
        run_until([] { return false; }, span);
    }

    bool saw(UaEvent::Kind kind, std::optional<CallHandle> call = std::nullopt) const { return find(kind, call) != nullptr; }
    const UaEvent* find(UaEvent::Kind kind, std::optional<CallHandle> call = std::nullopt) const {
        for (const auto& e : signalled)
            if (e.kind == kind && (!call || e.call == call)) return &e;
        return nullptr;
    }
    bool started(CallHandle call) const {
        for (const auto& [c, e] : media_events)
            if (c == call && e.get<MediaEvent::Started>()) return true;
        return false;
    }

    // Runs `f` on the call's media session under its lock; false without one.
    template <class F>
    bool with_session(CallHandle call, F&& f) {
        auto slot = engine_.share(call);
        if (!slot) return false;
        std::lock_guard lock(slot->mutex);
        MediaSession* s = slot->session ? slot->session->media() : nullptr;
        if (s == nullptr) return false;
        f(*s);
        return true;
    }

    // What the pump handed out and saw on the wire.
    std::vector<UaEvent> signalled;
    std::vector<std::pair<CallHandle, MediaEvent>> media_events;
    std::vector<std::string> sip_sent;
    std::vector<std::string> sip_received;  // datagrams only
    // What the stream links wrote, opened and could not open.
    ua::interop_host::StreamJournal streams;
    std::vector<SentPacket> rtp_sent;  // the first kKeptPackets RTP packets of ours
    std::uint64_t media_received = 0;
    // baresip sends as soon as it answers, so its first packets may well arrive before
    // the 2xx has started our session: those are counted apart from any that go astray
    // once a session runs.
    std::uint64_t media_early = 0;
    std::uint64_t media_unclaimed = 0;
    std::vector<std::int16_t> heard;  // at `heard_rate`
    std::uint32_t heard_rate = 0;
    bool talking = false;

    // Every event and first line, for a failure report.
    std::string journal() const {
        std::string out;
        for (const auto& m : sip_sent) out += "  sent " + m.substr(0, m.find("\r\n")) + "\n";
        for (const auto& m : sip_received) out += "  got  " + m.substr(0, m.find("\r\n")) + "\n";
        for (const auto& r : streams.refused) out += "  refused " + r + "\n";
        for (const auto& e : signalled) out += "  event " + std::to_string(static_cast<int>(e.kind)) + "\n";
        for (const auto& [c, e] : media_events) out += "  media " + std::to_string(e.value.index()) + "\n";
        return out;
    }

private:
    MediaHost(UdpSocket sip, MediaPorts media, MediaEngine engine, double tone_hz, std::string trust)
        : sip_(std::move(sip)), media_(std::move(media)), agent_(make_agent()), port_(agent_),
          engine_(std::move(engine)), links_(agent_, std::move(trust), [] { return steady_now(); }, streams),
          tone_hz_(tone_hz) {
        (void)agent_.receive(ua::NetworkInput::Bound{kUdp, sip_.local(), TransportProtocol{TransportProtocol::Udp},
                                                     std::nullopt},
                             now());
    }

    static ua::UserAgent make_agent() {
        // Fresh for every host: baresip keeps an ended dialog for a while and answers a
        // later INVITE with the same Call-ID and tag as a merged request (482).
        std::array<std::uint8_t, 32> entropy{};
        std::random_device rd;
        for (auto& b : entropy) b = static_cast<std::uint8_t>(rd());
        EndpointConfig c;
        c.keepalive_interval.reset();
        auto made = ua::UserAgent::create(c, entropy);
        if (!made) std::abort();
        return std::move(*made);
    }

    // One turn: wait briefly for a datagram, take every one waiting, run what is due,
    // hand out what the agent, the engine and the sessions queued, and play a frame
    // when one is due.
    void turn() {
        std::vector<pollfd> fds{pollfd{sip_.fd(), POLLIN, 0}, pollfd{media_.rtp.fd(), POLLIN, 0},
                                pollfd{media_.rtcp.fd(), POLLIN, 0}};
        const auto links = links_.descriptors();
        for (const auto& [fd, id] : links) fds.push_back(pollfd{fd, POLLIN, 0});
        (void)::poll(fds.data(), fds.size(), 2);
        for (std::size_t i = 0; i < links.size(); ++i)
            if (fds[3 + i].revents) links_.read(links[i].second, [] {});
        while (auto d = sip_.receive()) {
            const std::string_view bytes(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size());
            sip_received.emplace_back(bytes);
            (void)agent_.receive(ua::NetworkInput::Datagram{d->from, sip_.local(), kUdp, bytes}, now());
        }
        for (UdpSocket* s : {&media_.rtp, &media_.rtcp}) {
            while (auto d = s->receive()) {
                ++media_received;
                auto slot = engine_.branch_for(media_.rtp.local(), d->from);
                if (!slot) {
                    ++(media_events.empty() ? media_early : media_unclaimed);
                    continue;
                }
                std::lock_guard lock(slot->mutex);
                if (MediaSession* m = slot->session ? slot->session->media() : nullptr) m->receive(d->bytes, d->from, now());
            }
        }
        if (auto due = agent_.poll_timeout(); due && *due <= now()) agent_.handle_timeout(now());
        if (auto due = engine_.poll_timeout(); due && *due <= now()) engine_.handle_timeout(now());
        drain();
        const auto t = std::chrono::steady_clock::now();
        if (t >= next_frame_) {
            // A late turn plays the frames it missed no faster than real time would.
            next_frame_ = t - next_frame_ > 100ms ? t + 20ms : next_frame_ + 20ms;
            frame();
            drain();
        }
    }

    void drain() {
        for (int round = 0; round < 16; ++round) {
            bool moved = false;
            while (auto t = agent_.poll_transmit()) {
                const std::string_view b = t->payload.bytes();
                if (!b.starts_with("\r\n")) sip_sent.emplace_back(b);
                if (t->transport == kUdp) {
                    sip_.send(t->destination, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
                } else {
                    links_.write(*t);
                }
                moved = true;
            }
            for (int i = 0; i < 256; ++i) {
                auto polled = engine_.poll_event(port_, now());
                if (!polled) break;
                moved = true;
                if (auto* u = std::get_if<UaEvent>(&*polled)) {
                    signalled.push_back(*u);
                    // The engine's form of the event has no destination: the agent's has.
                    const ua::UaEvent* raw = u->kind == UaEvent::Kind::TransportWanted ? port_.last_taken() : nullptr;
                    if (const auto* wanted = raw ? raw->get_if<ua::event::TransportWanted>() : nullptr)
                        links_.open_for(*wanted);
                } else {
                    media_events.push_back(std::move(std::get<std::pair<CallHandle, MediaEvent>>(*polled)));
                }
            }
            for (auto& slot : running()) {
                std::lock_guard lock(slot->mutex);
                MediaSession* s = slot->session ? slot->session->media() : nullptr;
                for (int i = 0; s && i < 64; ++i) {
                    auto out = s->poll_transmit(now());
                    if (!out) out = s->poll_rtcp(now());
                    if (!out) break;
                    send_media(out->destination, out->bytes);
                    moved = true;
                }
            }
            while (auto f = engine_.poll_farewell()) {
                send_media(f->destination, f->bytes);
                moved = true;
            }
            if (!moved) return;
        }
    }

    std::vector<std::shared_ptr<share::Slot>> running() const {
        std::vector<std::shared_ptr<share::Slot>> out;
        for (CallHandle call : port_.calls())
            if (auto slot = engine_.share(call)) out.push_back(std::move(slot));
        return out;
    }

    void frame() {
        auto live = running();
        if (live.empty()) return;
        std::lock_guard lock(live.front()->mutex);
        MediaSession* s = live.front()->session ? live.front()->session->media() : nullptr;
        if (s == nullptr) return;
        const std::uint32_t n = s->frame_samples(), rate = s->codec_rate();
        if (talking) {
            std::vector<std::int16_t> tone(n);
            for (std::uint32_t i = 0; i < n; ++i)
                tone[i] = static_cast<std::int16_t>(
                    std::lround(8000 * std::sin(2 * std::numbers::pi * tone_hz_ * double(samples_sent_ + i) / rate)));
            samples_sent_ += n;
            auto sent = s->capture(tone, now());
            if (sent && *sent) send_media((*sent)->destination, (*sent)->bytes);
        }
        std::vector<std::int16_t> out(n);
        s->playback(out);
        if (heard_rate != rate) heard.clear();
        heard_rate = rate;
        heard.insert(heard.end(), out.begin(), out.end());
    }

    // RTCP leaves from the RTCP socket, everything else from the RTP socket; RTCP
    // multiplexed onto the RTP port leaves from the RTP socket too.
    void send_media(const SocketAddr& to, std::span<const std::uint8_t> bytes) {
        const bool rtcp = bytes.size() >= 2 && bytes[1] >= 192 && bytes[1] <= 223;
        if (!rtcp) rtp_to_ = to;
        if (!rtcp && rtp_sent.size() < kKeptPackets) rtp_sent.push_back({to, {bytes.begin(), bytes.end()}});
        (rtcp && to != rtp_to_ ? media_.rtcp : media_.rtp).send(to, bytes);
    }

    UdpSocket sip_;
    MediaPorts media_;
    ua::UserAgent agent_;
    AgentPort port_;
    MediaEngine engine_;
    ua::interop_host::StreamLinks links_;
    double tone_hz_;
    std::optional<SocketAddr> rtp_to_;
    std::uint64_t samples_sent_ = 0;
    std::chrono::steady_clock::time_point next_frame_ = std::chrono::steady_clock::now();
};

}  // namespace kelvor::interop_media
