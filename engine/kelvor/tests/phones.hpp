#pragma once
// Phones on one fake clock for tests of whole calls: each a media engine over a real
// user agent through the agent port, their SIP and media crossing an in-memory
// datagram switch. A router stands for the PBX's proxy: it hands each request on,
// unchanged and from its sender, to the address its Request-URI names, unless the
// test's filter drops it; responses go straight back by the Via.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelvor-ua/agent.hpp"
#include "kelvor/engine/log_port.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/recording/tap.hpp"
#include "kelvor/session/media_session.hpp"
#include "kelvor/tests/datagram_switch.hpp"
#include "kelvor/tests/scripted_ua.hpp"
#include "kelvor/ua/agent_port.hpp"

namespace kelvor::test_support {

inline constexpr TransportId kPhoneUdp{1};

inline SocketAddr loopback(std::uint8_t host, std::uint16_t port) { return SocketAddr{IpAddr::v4(127, 0, 0, host), port}; }

inline Uri uri_of(const std::string& text) {
    auto u = Uri::parse(text);
    EXPECT_TRUE(u) << text;
    return u ? *u : Uri::from_rendered(text);
}

// The host and port a request's Request-URI names (5060 when it names none); none for
// a response.
inline std::optional<SocketAddr> request_target(std::string_view message) {
    const auto space = message.find(' ');
    if (space == std::string_view::npos || message.starts_with("SIP/2.0")) return std::nullopt;
    const auto end = message.find(' ', space + 1);
    std::string_view target = message.substr(space + 1, end - space - 1);
    if (auto at = target.find('@'); at != std::string_view::npos) target.remove_prefix(at + 1);
    target = target.substr(0, target.find(';'));
    const auto colon = target.find(':');
    const std::string host(target.substr(0, colon));
    const int port = colon == std::string_view::npos ? 5060 : std::atoi(std::string(target.substr(colon + 1)).c_str());
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(host.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return std::nullopt;
    return SocketAddr{IpAddr::v4(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
                                 static_cast<std::uint8_t>(d)),
                      static_cast<std::uint16_t>(port)};
}

// Every line the engine logs, at trace, as "<target> <text>".
struct Lines : LogSink {
    std::vector<std::string> lines;
    LogLevel level() const override { return LogLevel::Trace; }
    void admit(LogLevel, std::string_view target, std::string_view text, Instant) override {
        lines.push_back(std::string(target) + " " + std::string(text));
    }
};

// One phone: a user agent on 127.0.0.<host>:5060 whose one account sends through the
// router, a media engine over it, and a media socket on port 40000 (RTCP on 40001).
// When talking, it sends a sine tone of `tone_hz`.
struct Phone {
    std::string name;
    SocketAddr sip;
    SocketAddr media;
    double tone_hz;
    ua::UserAgent agent;
    AgentPort port;
    MediaEngine engine;
    std::shared_ptr<Lines> log = std::make_shared<Lines>();
    AccountId account{};
    std::vector<UaEvent> signalled;
    std::vector<std::pair<CallHandle, MediaEvent>> media_events;
    // "ua <Kind>" or "media <index>", in the order the pump handed them out.
    std::vector<std::string> order;
    std::vector<std::string> sip_sent;
    std::vector<Farewell> farewells;
    // A host that never takes the engine's farewells.
    bool hold_farewells = false;
    // What the first running session played, frame after frame.
    std::vector<std::int16_t> heard;
    bool talking = false;
    std::uint64_t frames = 0;

    Phone(std::string n, std::uint8_t host, double hz, codec::CodecCatalog c, SocketAddr server,
          std::optional<std::string> collector, Instant now)
        : name(std::move(n)),
          sip(loopback(host, 5060)),
          media(loopback(host, 40000)),
          tone_hz(hz),
          agent(make_agent(host)),
          port(agent),
          engine(std::move(*MediaEngine::create(std::move(c), {}, WallClock{0xE8000000ull << 32, {}}, seed(host)))) {
        engine.set_log(log);
        EXPECT_TRUE(agent.receive(
            ua::NetworkInput::Bound{kPhoneUdp, sip, TransportProtocol{TransportProtocol::Udp}, std::nullopt}, now));
        const std::string host_text = "127.0.0." + std::to_string(host);
        ua::Account a(uri_of("sip:" + name + "@" + host_text), std::nullopt,
                      uri_of("sip:" + name + "@" + host_text + ":5060"), server, kPhoneUdp);
        if (collector) a = std::move(a).with_quality_report_uri(uri_of(*collector));
        account = AccountId{agent.add_account(std::move(a)).value};
    }

    static std::array<std::uint8_t, 32> seed(std::uint8_t fill) {
        std::array<std::uint8_t, 32> s{};
        s.fill(fill);
        return s;
    }
    static ua::UserAgent make_agent(std::uint8_t host) {
        EndpointConfig c;
        c.keepalive_interval.reset();
        // The switch stands for loopback, whose datagrams reach 64 KiB: a recording
        // session's INVITE, offer and metadata together, fits in one.
        c.path_mtu = 65535;
        std::array<std::uint8_t, 32> entropy{};
        for (std::size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<std::uint8_t>(i * 7 + host);
        return std::move(*ua::UserAgent::create(c, entropy));
    }

    std::vector<std::pair<CallHandle, std::shared_ptr<share::Slot>>> running() const {
        std::vector<std::pair<CallHandle, std::shared_ptr<share::Slot>>> out;
        for (CallHandle call : port.calls()) {
            if (auto slot = engine.share(call)) out.emplace_back(call, std::move(slot));
        }
        return out;
    }
    template <class F>
    auto with_session(CallHandle call, F&& f) {
        auto slot = engine.share(call);
        EXPECT_TRUE(slot);
        std::lock_guard lock(slot->mutex);
        return f(*slot->session->media());
    }
    std::optional<CallHandle> last_incoming() const {
        for (auto it = signalled.rbegin(); it != signalled.rend(); ++it) {
            if (it->kind == UaEvent::Kind::IncomingCall) return it->call;
        }
        return std::nullopt;
    }
    bool saw(UaEvent::Kind kind, CallHandle call) const {
        return std::any_of(signalled.begin(), signalled.end(),
                           [&](const UaEvent& e) { return e.kind == kind && e.call == call; });
    }
    bool started(CallHandle call) const {
        return std::any_of(media_events.begin(), media_events.end(), [&](const auto& e) {
            return e.first == call && e.second.template get<MediaEvent::Started>();
        });
    }
    std::vector<error::MediaError::Kind> failures(CallHandle call) const {
        std::vector<error::MediaError::Kind> out;
        for (const auto& [c, e] : media_events) {
            if (const auto* f = e.get<MediaEvent::Failed>(); f && c == call) out.push_back(f->error.kind);
        }
        return out;
    }
    // The responses this phone sent with this status line start to requests of `method`.
    std::vector<std::string> answers(std::string_view status, std::string_view method) const {
        std::vector<std::string> out;
        const std::string cseq = " " + std::string(method) + "\r\n";
        for (const auto& m : sent_starting(status)) {
            const auto at = m.find("\r\nCSeq: ");
            if (at != std::string::npos && m.substr(m.find(' ', at + 8), cseq.size()) == cseq) out.push_back(m);
        }
        return out;
    }
    // The SIP this phone sent whose first line starts so.
    std::vector<std::string> sent_starting(std::string_view head) const {
        std::vector<std::string> out;
        for (const auto& m : sip_sent) {
            if (m.starts_with(head)) out.push_back(m);
        }
        return out;
    }
};

struct PhoneNet {
    DatagramSwitch wire;
    std::vector<std::unique_ptr<Phone>> phones;
    Instant now = at_ms(0);
    // Media datagrams no session of the phone they reached claimed.
    std::uint64_t unclaimed_media = 0;
    // Requests lost on the way: the router does not hand them on, and a phone sent them
    // straight (a dialog with no route recorded) never gets them.
    std::function<bool(std::string_view)> drop;
    static SocketAddr router() { return loopback(9, 5060); }

    PhoneNet() {
        wire.attach(router(), [this](DatagramSwitch::Datagram& d) {
            if (drop && drop(d.text())) return;
            if (auto to = request_target(d.text())) wire.send(d.from, *to, d.bytes);
        });
    }

    Phone& add(std::string name, std::uint8_t host, codec::CodecCatalog c,
               std::optional<std::string> collector = std::nullopt) {
        return add(std::move(name), host, 1000, std::move(c), std::move(collector));
    }
    Phone& add(std::string name, std::uint8_t host, double tone_hz, codec::CodecCatalog c,
               std::optional<std::string> collector = std::nullopt) {
        phones.push_back(
            std::make_unique<Phone>(std::move(name), host, tone_hz, std::move(c), router(), std::move(collector), now));
        Phone& p = *phones.back();
        wire.attach(p.sip, [this, &p](DatagramSwitch::Datagram& d) {
            if (drop && d.from != router() && drop(d.text())) return;
            (void)p.agent.receive(ua::NetworkInput::Datagram{d.from, d.to, kPhoneUdp, d.text()}, now);
        });
        for (std::uint16_t offset : {0, 1}) {
            wire.attach(loopback(p.media.ip.bytes[3], static_cast<std::uint16_t>(p.media.port + offset)),
                        [this, &p](DatagramSwitch::Datagram& d) {
                            auto slot = p.engine.branch_for(p.media, d.from);
                            if (!slot) {
                                ++unclaimed_media;
                                return;
                            }
                            std::lock_guard lock(slot->mutex);
                            if (MediaSession* s = slot->session ? slot->session->media() : nullptr) {
                                s->receive(d.bytes, d.from, now);
                            }
                        });
        }
        return p;
    }

    // Runs every agent, engine and session and the switch until nothing moves.
    void settle() {
        for (int round = 0; round < 500; ++round) {
            bool moved = false;
            for (auto& p : phones) {
                while (auto t = p->agent.poll_transmit()) {
                    const std::string_view bytes = t->payload.bytes();
                    p->sip_sent.emplace_back(bytes);
                    wire.send(t->source.value_or(p->sip), t->destination, bytes);
                    moved = true;
                }
                for (int i = 0; i < 256; ++i) {
                    auto polled = p->engine.poll_event(p->port, now);
                    if (!polled) break;
                    moved = true;
                    if (auto* u = std::get_if<UaEvent>(&*polled)) {
                        p->order.push_back("ua " + std::to_string(static_cast<int>(u->kind)));
                        p->signalled.push_back(*u);
                    } else {
                        auto& m = std::get<std::pair<CallHandle, MediaEvent>>(*polled);
                        p->order.push_back("media " + std::to_string(m.second.value.index()));
                        p->media_events.push_back(std::move(m));
                    }
                }
                for (auto& [call, slot] : p->running()) {
                    std::lock_guard lock(slot->mutex);
                    MediaSession* s = slot->session ? slot->session->media() : nullptr;
                    for (int i = 0; s && i < 64; ++i) {
                        auto out = s->poll_transmit(now);
                        if (!out) break;
                        wire.send(p->media, out->destination, out->bytes);
                        moved = true;
                    }
                    for (int i = 0; s && i < 64; ++i) {
                        auto out = s->poll_rtcp(now);
                        if (!out) break;
                        wire.send(p->media, out->destination, out->bytes);
                        moved = true;
                    }
                    // Copies for a recording server leave from the sockets bound for them.
                    for (int i = 0; s && i < 64; ++i) {
                        auto copy = s->poll_recording();
                        if (!copy) break;
                        wire.send(copy->source.value_or(p->media), copy->destination, copy->bytes);
                        moved = true;
                    }
                }
                while (!p->hold_farewells) {
                    auto f = p->engine.poll_farewell();
                    if (!f) break;
                    wire.send(p->media, f->destination, f->bytes);
                    p->farewells.push_back(std::move(*f));
                    moved = true;
                }
            }
            if (wire.deliver()) moved = true;
            if (!moved) return;
        }
        ADD_FAILURE() << "the network never went quiet";
    }

    // Moves the clock on in 20 ms frames: deadlines run, talking phones send one frame
    // of their tone on every running session, and every phone plays one frame back on
    // each (the first one's into `heard`).
    void run_ms(std::uint64_t ms) {
        for (std::uint64_t t = 0; t < ms; t += 20) {
            now = now.plus(Duration::from_millis(20));
            for (auto& p : phones) {
                if (auto due = p->agent.poll_timeout(); due && *due <= now) p->agent.handle_timeout(now);
                p->engine.handle_timeout(now);
            }
            settle();
            for (auto& p : phones) {
                if (!p->talking) continue;
                for (auto& [call, slot] : p->running()) {
                    std::lock_guard lock(slot->mutex);
                    MediaSession* s = slot->session ? slot->session->media() : nullptr;
                    if (s == nullptr) continue;
                    const std::uint32_t n = s->frame_samples(), rate = s->codec_rate();
                    std::vector<std::int16_t> frame(n);
                    for (std::uint32_t i = 0; i < n; ++i) {
                        frame[i] = static_cast<std::int16_t>(
                            std::lround(8000 * std::sin(2 * M_PI * p->tone_hz * double(p->frames * n + i) / rate)));
                    }
                    auto sent = s->capture(frame, now);
                    if (sent && *sent) wire.send(p->media, (*sent)->destination, (*sent)->bytes);
                }
                ++p->frames;
            }
            settle();
            for (auto& p : phones) {
                bool first = true;
                for (auto& [call, slot] : p->running()) {
                    std::lock_guard lock(slot->mutex);
                    MediaSession* s = slot->session ? slot->session->media() : nullptr;
                    if (s == nullptr) continue;
                    std::vector<std::int16_t> out(s->frame_samples());
                    s->playback(out);
                    if (first) p->heard.insert(p->heard.end(), out.begin(), out.end());
                    first = false;
                }
            }
        }
    }

    // `a` places a call to `b` through its engine; `b`'s engine answers it.
    std::optional<std::pair<CallHandle, CallHandle>> connect(Phone& a, Phone& b) {
        auto placed = a.engine.place(
            a.port, a.account,
            CallRequest{"sip:" + b.name + "@127.0.0." + std::to_string(b.sip.ip.bytes[3]), {}, {}, false}, a.media, now);
        EXPECT_TRUE(placed) << placed.error().message();
        if (!placed) return std::nullopt;
        settle();
        auto incoming = b.last_incoming();
        EXPECT_TRUE(incoming);
        if (!incoming) return std::nullopt;
        auto answered = b.engine.answer(b.port, *incoming, b.media, now);
        EXPECT_TRUE(answered) << answered.error().message();
        settle();
        return std::pair{*placed, *incoming};
    }
};

inline ua::CallHandle agent_handle(CallHandle h) { return ua::CallHandle{static_cast<std::uint32_t>(h.value)}; }

}  // namespace kelvor::test_support
