// The media engine applying what a far end describes: its offer or answer, early and
// final, forked branches, re-offers, the session the user agent settled on, trickled
// ICE candidate fragments, and codec changes this end asks for in between. Whatever
// the descriptions say (rtcp-fb, crypto, DTLS roles, text streams, mid), the engine
// must settle or refuse them without breaking its bounds.
//
// Input: one byte of setup, then operations of one byte and their arguments; a body
// is a chunk (two length bytes, then that many bytes of text).
//   setup: bits 0-2 pick the catalogue, bit 3 the far end calls (the first chunk is
//          its offer, which this end answers; bit 4 rings with it first), bit 5 the
//          signalling is not on loopback
//   op % 8 == 0: a provisional response with a body
//   op % 8 == 1: the final answer with a body (op bit 3: without one, as an ACK)
//   op % 8 == 2: a re-offer with a body
//   op % 8 == 3: the session the user agent settled: this end's last description and
//                the body as the far end's (op bit 3: held here)
//   op % 8 == 4: trickled candidates, the body as the fragment
//   op % 8 == 5: time moves on by the next byte times 20 ms, running what is due
//   op % 8 == 6: the call forks to a new branch (op bit 3), or ends
//   op % 8 == 7: this end changes codecs (op bit 3) or its media address
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../../kelvor-core/fuzz/common/input.hpp"
#include "kelvor/engine/media_engine.hpp"

namespace {

using namespace kelvor;
using kelvor::fuzz::Reader;
using codec::CodecCatalog;
using codec::SrtpPolicy;

constexpr std::size_t kMostEvents = 512;

struct Ua final : UserAgentPort {
    std::deque<UaEvent> events;
    std::vector<CallHandle> call_list{CallHandle{1}};
    bool loopback = true;
    std::optional<WipingText> last_local;  // what this end sent last
    std::size_t hangups = 0;

    std::optional<UaEvent> take_event() override {
        if (events.empty()) return std::nullopt;
        UaEvent e = std::move(events.front());
        events.pop_front();
        return e;
    }
    std::vector<AccountId> accounts() const override { return {AccountId{1}}; }
    void calls(std::vector<CallHandle>& out) const override { out = call_list; }
    std::optional<std::string> address_of_record(AccountId) const override { return "sip:alice@127.0.0.1"; }
    std::optional<RegistrationState> registration_state(AccountId) const override {
        return RegistrationState::Registered;
    }
    std::optional<CallState> call_state(CallHandle) const override { return CallState::Confirmed; }
    std::vector<DiagnosticRecord> diagnostics() const override { return {}; }

    std::expected<CallHandle, UaRefusal> place(AccountId, const CallRequest& call, Instant) override {
        last_local = call.offer;
        return CallHandle{1};
    }
    std::expected<void, UaRefusal> ring(CallHandle, const WipingText& sdp, Instant) override {
        last_local = sdp;
        return {};
    }
    std::expected<void, UaRefusal> answer(CallHandle, const std::optional<WipingText>& sdp, Instant) override {
        if (sdp) last_local = *sdp;
        return {};
    }
    std::expected<void, UaRefusal> accept_reoffer(CallHandle, const WipingText& sdp, Instant) override {
        last_local = sdp;
        return {};
    }
    std::expected<void, UaRefusal> change_formats(CallHandle, const WipingText& sdp, Instant) override {
        last_local = sdp;
        return {};
    }
    void hangup_for(CallHandle, const EndReason&, Instant) override { ++hangups; }
    void hangup(CallHandle, Instant) override { ++hangups; }
    std::optional<bool> signalling_on_loopback(CallHandle) const override { return loopback; }
    std::optional<bool> call_signalling_secure(CallHandle) const override { return true; }
    std::expected<void, UaRefusal> trickle_ice(CallHandle, const std::string&, Instant) override { return {}; }
};

CodecCatalog catalogue(unsigned pick) {
    CodecCatalog c;
    switch (pick % 6) {
        case 0:
            c.feedback = true;
            break;
        case 1:
            c.srtp = SrtpPolicy::Offered;
            c.feedback = true;
            c.offer_rtcp_mux = true;
            break;
        case 2:
            c = *CodecCatalog::with_codecs(c, std::vector<std::string_view>{"PCMU", "G729", "L16/16000"});
            c.srtp = SrtpPolicy::BestEffort;
            break;
        case 3:
            c.srtp = SrtpPolicy::DtlsOrSdes;
            c.ice = codec::IceMode::Offered;
            c.ice_trickle = codec::TrickleMode::Half;
            c.offer_rtcp_mux = true;
            break;
        case 4:
            c.webrtc = true;
            c.ice_trickle = codec::TrickleMode::Full;
            break;
        default:
            c.srtp = SrtpPolicy::Required;
            c.feedback = true;
            break;
    }
    return c;
}

std::array<std::uint8_t, 32> seed() {
    std::array<std::uint8_t, 32> s{};
    s.fill(3);
    return s;
}

struct Driver {
    MediaEngine engine;
    Ua ua;
    std::uint64_t now_ms = 0;
    CallHandle call{1};
    std::uint64_t next_branch = 2;
    SocketAddr local{IpAddr::v4(127, 0, 0, 1), 40000};

    explicit Driver(const CodecCatalog& c)
        : engine(std::move(*MediaEngine::create(c, {}, WallClock{0xE8000000ull << 32, {}}, seed()))) {}

    Instant now() const { return fuzz::at_ms(now_ms); }

    void push(UaEvent e) {
        ua.events.push_back(std::move(e));
        drain();
    }
    void drain() {
        std::size_t n = 0;
        while (engine.poll_event(ua, now())) CHECK(++n < kMostEvents);
        while (engine.poll_farewell()) {
        }
        if (auto next = engine.poll_timeout()) CHECK(next->seconds < (now_ms / 1000) + 24 * 3600);
    }
    UaEvent event(UaEvent::Kind kind, std::optional<std::string> body) const {
        UaEvent e;
        e.kind = kind;
        e.call = call;
        e.account = AccountId{1};
        e.body = std::move(body);
        return e;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::uint8_t setup = in.byte();
    Driver d(catalogue(setup & 7));
    d.ua.loopback = !(setup & 32);
    if (setup & 8) {
        d.push(d.event(UaEvent::Kind::IncomingCall, std::string(in.chunk())));
        if (setup & 16) (void)d.engine.ring(d.ua, d.call, d.local, d.now());
        (void)d.engine.answer(d.ua, d.call, d.local, d.now());
    } else {
        (void)d.engine.place(d.ua, AccountId{1}, CallRequest{"sip:bob@127.0.0.1", {}, {}, false}, d.local, d.now());
    }
    d.drain();

    int steps = 0;
    while (!in.empty() && ++steps < 64) {
        const std::uint8_t op = in.byte();
        switch (op % 8) {
            case 0:
                d.push(d.event(UaEvent::Kind::CallProgress, std::string(in.chunk())));
                break;
            case 1: {
                UaEvent e = d.event(UaEvent::Kind::CallConfirmed, std::nullopt);
                if (!(op & 8)) {
                    e.body = std::string(in.chunk());
                    e.final_response = true;
                }
                d.push(std::move(e));
                break;
            }
            case 2:
                d.push(d.event(UaEvent::Kind::Reoffer, std::string(in.chunk())));
                break;
            case 3: {
                UaEvent e = d.event(UaEvent::Kind::SessionChanged, std::nullopt);
                e.local_body = d.ua.last_local;
                e.remote_body = std::string(in.chunk());
                e.held_here = op & 8;
                d.push(std::move(e));
                break;
            }
            case 4:
                d.push(d.event(UaEvent::Kind::TrickleIce, std::string(in.chunk())));
                break;
            case 5:
                d.now_ms += std::uint64_t{in.byte()} * 20;
                d.engine.handle_timeout(d.now());
                d.drain();
                break;
            case 6:
                if (op & 8) {
                    if (d.next_branch > 6) break;
                    UaEvent e = d.event(UaEvent::Kind::CallForked, std::nullopt);
                    e.sibling = CallHandle{d.next_branch++};
                    d.ua.call_list.push_back(*e.sibling);
                    d.push(std::move(e));
                    // The new branch is the one the input speaks for from now on.
                    d.call = d.ua.call_list.back();
                } else {
                    UaEvent e = d.event(UaEvent::Kind::CallEnded, std::nullopt);
                    e.reason = CallEndReason::RemoteHangup;
                    d.push(std::move(e));
                }
                break;
            default:
                if (op & 8) {
                    static constexpr std::array<std::string_view, 4> kNames = {"PCMA", "G722", "opus", "G729"};
                    const std::array<std::string_view, 2> pair = {kNames[(op >> 4) & 3], "PCMU"};
                    (void)d.engine.change_codecs(d.ua, d.call, pair, d.now());
                } else {
                    const SocketAddr moved{IpAddr::v4(127, 0, 0, 1), static_cast<std::uint16_t>(40002 + (op >> 4) * 2)};
                    (void)d.engine.readdress(d.ua, d.call, moved, std::nullopt, d.now());
                }
                d.drain();
                break;
        }
    }
    return 0;
}
