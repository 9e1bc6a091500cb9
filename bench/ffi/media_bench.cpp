// What the C boundary adds to application-mode audio. "Ours" is 100 calls answered by
// one stack and driven through kelvor.h media handles; its peer ("Session") is 100 of
// the same media sessions driven directly, as a C++ host embedding the engine would,
// each step under the call's slot lock and frame guard as
// the C calls take them. One iteration is one 20 ms frame of every call: the
// captured frame in and its RTP out, the far end's RTP in (the packet the next call
// sent a frame earlier, so the payload is real audio of the codec), one frame played
// and the RTCP poll. The counter `cpu_per_call_second` is CPU seconds per second of
// call audio (100 calls x 20 ms per iteration); the ratio of the two sides is the
// boundary's overhead.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "kelvor.h"
#include "kelvor/engine/share.hpp"
#include "kelvor/session/media_session.hpp"

namespace {

// Sizes both sides alike: the calls Host sets up, the slots of the direct sessions and the arrays
// in Wire. Host counts as ready only with exactly this many media handles.
constexpr std::size_t kCalls = 100;
// Call audio one iteration stands for: 100 x 0.020 = 2.0 seconds.
constexpr double kCallSecondsPerFrame = kCalls * 0.020;

// One 20 ms frame of a 1 kHz sine: 160 samples at 8000 Hz, 960 at 48000 Hz. A frame holds exactly
// 20 periods, so sending the same frame again and again gives an unbroken tone with no click at
// the joins.
std::vector<std::int16_t> tone(std::uint32_t rate) {
    std::vector<std::int16_t> out(rate / 50);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * double(i) / rate));
    }
    return out;
}

// Consecutive bytes from `base`, so every run starts from the same values: seed(1) is 1 to 32 and
// seed(101) is 101 to 132, which keeps the two seeds of a stack different.
std::array<std::uint8_t, 32> seed(std::uint8_t base) {
    std::array<std::uint8_t, 32> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(base + i);
    return s;
}

std::string peer_media(std::size_t i) { return "127.0.0.1:" + std::to_string(20000 + 2 * i); }

// Offers a single codec, so the answer cannot settle on another one than the benchmark measures.
// Payload type 111 is dynamic and means Opus only through its rtpmap line.
std::string offer(bool opus, std::size_t i) {
    const std::string port = std::to_string(20000 + 2 * i);
    return std::string("v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n") +
           (opus ? "m=audio " + port + " RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n"
                 : "m=audio " + port + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n") +
           "a=sendrecv\r\n";
}

// The id serves as branch, From tag and Call-ID, which makes each call a transaction and dialog of
// its own. The ACK built in Host repeats the tag and Call-ID, so a change here must be made there
// too.
std::string invite(std::size_t i, const std::string& sdp) {
    const std::string id = "bench-media-" + std::to_string(i);
    return "INVITE sip:bench@127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" + id + "\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:peer@127.0.0.1:5070>;tag=" + id + "\r\n"
           "To: <sip:bench@127.0.0.1:5060>\r\n"
           "Call-ID: " + id + "\r\n"
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:peer@127.0.0.1:5070>\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// One packet per call, as the previous frame left it.
struct Wire {
    // Each buffer is sized once to the largest packet and keeps that size; only the first len[i]
    // bytes are valid.
    std::array<std::vector<std::uint8_t>, kCalls> last;
    // Zero means no packet. All start at zero, so the first frame of a run receives nothing.
    std::array<std::size_t, kCalls> len{};
    Wire() {
        for (auto& b : last) b.resize(KELVOR_MEDIA_PACKET_BYTES);
    }
};

// ---- Through kelvor.h ----

struct Host {
    std::array<std::uint8_t, 32> entropy = seed(1);
    std::array<std::uint8_t, 32> media_seed = seed(101);
    std::uint64_t stack = 0;
    // Moves on 2100 ms per call during set-up, from 1000 to 211000 after 100 calls. The benchmark
    // goes on from that value, so the stack's clock never runs backwards.
    std::uint64_t now_ms = 1000;
    std::vector<std::uint64_t> calls;
    std::vector<std::uint64_t> media;
    std::vector<std::string> peers;

    // `user` is the Host given in the configuration, so a Host must stay at its address while the
    // stack lives. Only incoming calls are kept; the constructor tells from the growth of `calls`
    // whether an INVITE became a call.
    static void on_event(const kelvor_event_t* e, void* user) {
        if (e->kind == KELVOR_EVENT_KIND_INCOMING_CALL) static_cast<Host*>(user)->calls.push_back(e->call);
    }

    // Empties the stack's send queue and returns each message as its own string, copied out
    // because one buffer serves every round. A failing status or a zero length ends the loop. The
    // struct is built anew each time, so no length from an earlier message is left in it.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        std::vector<std::uint8_t> data(65536);
        std::array<char, KELVOR_ADDRESS_BYTES> to{}, from{};
        while (true) {
            kelvor_transmit_t t{};
            t.size = sizeof t;
            t.data = data.data();
            t.capacity = data.size();
            t.destination = to.data();
            t.destination_capacity = to.size();
            t.source = from.data();
            t.source_capacity = from.size();
            if (kelvor_stack_poll_transmit(stack, &t) != 0 || t.len == 0) break;
            out.emplace_back(reinterpret_cast<const char*>(data.data()), t.len);
        }
        return out;
    }

    // Stamps the message with now_ms, so the clock has to be moved before the call. All signalling
    // comes from one peer address; only the ids tell the calls apart.
    void hand_in(const std::string& bytes) {
        const std::string from = "127.0.0.1:5070";
        kelvor_stack_receive_datagram(stack, KELVOR_TRANSPORT_MAIN, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      bytes.size(), from.data(), from.size(), nullptr, 0, now_ms);
    }

    // Sets the calls up one after another: INVITE, answer with media, ACK, then the media handle.
    // Any failure returns early instead of throwing, which leaves `media` short and ready() false.
    explicit Host(bool opus) {
        const std::string bind = "127.0.0.1:5060";
        kelvor_stack_config_t c{};
        c.size = sizeof c;
        c.event_callback = on_event;
        c.event_user_data = this;
        c.transport = KELVOR_TRANSPORT_UDP;
        c.bind_address = bind.data();
        c.bind_address_len = bind.size();
        c.entropy = entropy.data();
        c.entropy_len = entropy.size();
        c.media_seed = media_seed.data();
        c.media_seed_len = media_seed.size();
        c.max_dialogs = 4 * kCalls;
        // Neither side listens for keypad tones in the far end's audio.
        c.dtmf_detection = 1;
        // `stack` starts at 0, and the destructor takes 0 to mean there is nothing to destroy.
        if (kelvor_stack_create(&c, &stack) != 0) return;
        for (std::size_t i = 0; i < kCalls; ++i) {
            // Far apart, so no INVITE rate limit stands in the way.
            now_ms += 2100;
            // Exactly one new call must appear after this INVITE; that is what allows calls.back()
            // to be used for it below.
            const std::size_t before = calls.size();
            hand_in(invite(i, offer(opus, i)));
            kelvor_stack_poll(stack, now_ms, nullptr);
            // Drops what was sent before the answer, so the next drain starts with the messages
            // the answer causes.
            drain();
            if (calls.size() != before + 1) return;
            // Our media port for call i, 40000 + 2i, the same as the local address in plan_for().
            const std::string ours = "127.0.0.1:" + std::to_string(40000 + 2 * i);
            if (kelvor_call_answer_media(stack, calls.back(), ours.data(), ours.size(), now_ms) != 0) return;
            kelvor_stack_poll(stack, now_ms, nullptr);
            std::string to;
            // The 200 carries the tag the stack added to the To header, and the ACK must repeat it
            // to belong to the dialog. The 6 skips the characters of the line break and "To: ".
            for (const std::string& m : drain()) {
                if (m.starts_with("SIP/2.0 200")) {
                    const auto at = m.find("\r\nTo: ");
                    to = m.substr(at + 6, m.find("\r\n", at + 6) - at - 6);
                }
            }
            const std::string id = "bench-media-" + std::to_string(i);
            // The ACK of a 200 is a transaction of its own, hence the new branch, while its CSeq
            // number stays that of the INVITE.
            hand_in("ACK sip:bench@127.0.0.1:5060 SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" + id + "ack\r\n"
                    "Max-Forwards: 70\r\n"
                    "From: <sip:peer@127.0.0.1:5070>;tag=" + id + "\r\n"
                    "To: " + to + "\r\n"
                    "Call-ID: " + id + "\r\n"
                    "CSeq: 1 ACK\r\n"
                    "Content-Length: 0\r\n\r\n");
            kelvor_stack_poll(stack, now_ms, nullptr);
            std::uint64_t m = 0;
            if (kelvor_call_media(stack, calls.back(), &m) != 0) return;
            // `media` and `peers` grow together, so index i means the same call in both.
            media.push_back(m);
            peers.push_back(peer_media(i));
        }
    }
    // Gives back the media handles before the stack they came from. After a failed set-up it
    // releases just the handles obtained so far.
    ~Host() {
        for (std::uint64_t m : media) kelvor_media_release(m);
        if (stack) kelvor_stack_destroy(stack);
    }
    bool ready() const { return media.size() == kCalls; }
};

// Set-up, tone and buffers are made before the timed loop, so only the media calls are measured.
// Each iteration first hands every call its incoming packet, then captures, plays and polls RTCP
// call by call.
template <bool Opus>
void BM_AppModeCalls_Ours(benchmark::State& state) {
    Host host(Opus);
    if (!host.ready()) {
        state.SkipWithError("the calls could not be set up");
        return;
    }
    const auto frame = tone(Opus ? 48000 : 8000);
    std::vector<std::int16_t> played(frame.size());
    Wire wire;
    std::array<char, KELVOR_ADDRESS_BYTES> to{};
    std::vector<std::uint8_t> rtcp(KELVOR_MEDIA_PACKET_BYTES);
    std::uint64_t now = host.now_ms;
    for (auto _ : state) {
        now += 20;
        // Receiving is a pass of its own because capture overwrites the packets. In a single loop
        // call 99 would get the packet call 0 had just made, while the others got those of the
        // previous frame.
        for (std::size_t i = 0; i < kCalls; ++i) {
            // Call 0 hears call 1, and call 99 wraps round to call 0. The packet is still handed
            // in under call i's own peer address, as if its far end had sent it.
            const std::size_t next = (i + 1) % kCalls;
            if (wire.len[next] != 0) {
                std::uint32_t arrival = 0;
                kelvor_media_receive(host.media[i], wire.last[next].data(), wire.len[next], host.peers[i].data(),
                                     host.peers[i].size(), now, &arrival);
            }
        }
        for (std::size_t i = 0; i < kCalls; ++i) {
            kelvor_media_packet_t p{};
            p.size = sizeof p;
            p.data = wire.last[i].data();
            p.capacity = wire.last[i].size();
            p.destination = to.data();
            p.destination_capacity = to.size();
            kelvor_media_capture(host.media[i], now, frame.data(), frame.size(), &p);
            // The length is kept for the next iteration, where it decides whether there is a
            // packet to receive.
            wire.len[i] = p.len;
            kelvor_media_playback(host.media[i], played.data(), played.size(), nullptr, nullptr);
            kelvor_media_packet_t r{};
            r.size = sizeof r;
            r.data = rtcp.data();
            r.capacity = rtcp.size();
            r.destination = to.data();
            r.destination_capacity = to.size();
            kelvor_media_poll_rtcp(host.media[i], now, &r);
            benchmark::DoNotOptimize(r.len);
        }
    }
    // The rate divides by the measured time and the inversion turns it over, giving time / (2.0 x
    // iterations). With 1000 iterations in 4 s of CPU time that is 4 / 2000 = 0.002.
    state.counters["cpu_per_call_second"] = benchmark::Counter(
        kCallSecondsPerFrame * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One crossing into every call's media and out again, with no work inside: what the
// boundary itself costs a call (unpaired).
void BM_MediaCrossing(benchmark::State& state) {
    Host host(false);
    if (!host.ready()) {
        state.SkipWithError("the calls could not be set up");
        return;
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < kCalls; ++i) {
            std::uint32_t dialling = 0;
            kelvor_media_dialling(host.media[i], &dialling, nullptr);
            benchmark::DoNotOptimize(dialling);
        }
    }
    // An item is one crossing, so the item rate reads as crossings per second rather than rounds
    // of 100.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCalls));
}
BENCHMARK(BM_MediaCrossing);

// ---- The sessions directly ----

using namespace kelvor;

// Writes out by hand what the offer and answer settle on the other side. Codec, payload type and
// ports must stay equal to those in offer() and Host, or the two sides would do different work.
sdp::plan::MediaPlan plan_for(bool opus, std::size_t i) {
    sdp::plan::MediaPlan p;
    if (opus) {
        p.codec.rtpmap = sdp::RtpMap{111, "opus", 48000, "2"};
        p.local_payload_type = 111;
    } else {
        p.codec.rtpmap = sdp::RtpMap{0, "PCMU", 8000, std::nullopt};
        p.local_payload_type = 0;
    }
    p.local_address = SocketAddr{IpAddr::v4(127, 0, 0, 1), static_cast<std::uint16_t>(40000 + 2 * i)};
    p.remote_address = SocketAddr{IpAddr::v4(127, 0, 0, 1), static_cast<std::uint16_t>(20000 + 2 * i)};
    return p;
}

// Builds the sessions without any signalling, then runs the same two passes per frame as the
// version through the C calls.
template <bool Opus>
void BM_AppModeCalls_Session(benchmark::State& state) {
    std::vector<std::shared_ptr<share::Slot>> slots;
    std::vector<SocketAddr> peers;
    const Instant origin{1000, 0};
    for (std::size_t i = 0; i < kCalls; ++i) {
        SessionSettings s;
        s.codec = Opus ? codec::Codec::Opus : codec::Codec::Pcmu;
        s.plan = plan_for(Opus, i);
        s.seed = 7 + i;
        // The same choice as in Host; a detector running on one side only would distort the ratio.
        s.dtmf_detection = inband::DtmfDetection::Never;
        auto session = MediaSession::create(std::move(s), origin);
        if (!session) {
            state.SkipWithError("a session could not be made");
            return;
        }
        auto slot = std::make_shared<share::Slot>();
        slot->session = std::move(*session);
        slots.push_back(std::move(slot));
        peers.push_back(SocketAddr{IpAddr::v4(127, 0, 0, 1), static_cast<std::uint16_t>(20000 + 2 * i)});
    }
    const auto frame = tone(Opus ? 48000 : 8000);
    std::vector<std::int16_t> played(frame.size());
    Wire wire;
    // Scratch space for receive(), which is given a writable span. Working on a copy leaves the
    // bytes in `wire` as they were sent.
    std::array<std::uint8_t, 8192> in{};
    std::array<std::uint8_t, KELVOR_MEDIA_PACKET_BYTES> rtcp{};
    std::uint64_t ms = 0;
    for (auto _ : state) {
        const Instant now = origin.plus(Duration::from_millis(ms += 20));
        for (std::size_t i = 0; i < kCalls; ++i) {
            const std::size_t next = (i + 1) % kCalls;
            if (wire.len[next] == 0) continue;
            // The guard lasts to the end of this loop pass, so the call is let go before the next
            // one is entered.
            auto guard = share::SessionGuard::enter(*slots[i]);
            std::copy_n(wire.last[next].begin(), wire.len[next], in.begin());
            benchmark::DoNotOptimize(
                guard->session().media()->receive(std::span(in.data(), wire.len[next]), peers[i], now));
        }
        for (std::size_t i = 0; i < kCalls; ++i) {
            // Each step enters the call's media on its own, as each C call does.
            wire.len[i] = 0;
            {
                auto guard = share::SessionGuard::enter(*slots[i]);
                auto sent = guard->session().media()->capture_at_application_rate(frame, now);
                // Two tests: that the capture succeeded, and that it produced a packet. Otherwise
                // the length stays 0 and the neighbouring call receives nothing in the next frame.
                if (sent && *sent) {
                    std::copy(sent->value().bytes.begin(), sent->value().bytes.end(), wire.last[i].begin());
                    wire.len[i] = sent->value().bytes.size();
                }
            }
            {
                auto guard = share::SessionGuard::enter(*slots[i]);
                benchmark::DoNotOptimize(guard->session().media()->playback_at_application_rate(played));
            }
            {
                auto guard = share::SessionGuard::enter(*slots[i]);
                if (auto report = guard->session().media()->poll_rtcp(now)) {
                    // Copied out because the C call also delivers its report into a buffer of the
                    // caller.
                    std::copy(report->bytes.begin(), report->bytes.end(), rtcp.begin());
                    benchmark::DoNotOptimize(rtcp.data());
                }
            }
        }
    }
    // Must be the same formula as on the other side, since the two values are divided by each
    // other.
    state.counters["cpu_per_call_second"] = benchmark::Counter(
        kCallSecondsPerFrame * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AppModeCalls_Pcmu_Ours(benchmark::State& state) { BM_AppModeCalls_Ours<false>(state); }
void BM_AppModeCalls_Pcmu_Session(benchmark::State& state) { BM_AppModeCalls_Session<false>(state); }
void BM_AppModeCalls_Opus_Ours(benchmark::State& state) { BM_AppModeCalls_Ours<true>(state); }
void BM_AppModeCalls_Opus_Session(benchmark::State& state) { BM_AppModeCalls_Session<true>(state); }

BENCHMARK(BM_AppModeCalls_Pcmu_Ours);
BENCHMARK(BM_AppModeCalls_Pcmu_Session);
BENCHMARK(BM_AppModeCalls_Opus_Ours);
BENCHMARK(BM_AppModeCalls_Opus_Session);

}  // namespace
