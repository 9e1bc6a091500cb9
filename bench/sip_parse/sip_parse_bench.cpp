// Parsing cost of a realistic INVITE with SDP and a 200 OK, and of reading the From, To,
// Via and CSeq views from the parsed INVITE, with libre's sip_msg_decode on the same
// bytes as the reference. Counters: bytes_per_second gives MB/s; time per iteration is
// the cost of one message.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/views.hpp"

#include <re.h>

namespace {

using namespace kelvor;

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string with_body(const std::string& head, const std::string& body) {
    return crlf(head) + "Content-Length: " + std::to_string(crlf(body).size()) + "\r\n\r\n" + crlf(body);
}

const std::string kOffer =
    "v=0\n"
    "o=alice 2890844526 2890844527 IN IP4 198.51.100.23\n"
    "s=Talk\n"
    "c=IN IP4 198.51.100.23\n"
    "t=0 0\n"
    "a=ice-ufrag:F7gI\n"
    "a=ice-pwd:x9cml/YzichV2+XlhiMu8g\n"
    "m=audio 49170 RTP/SAVP 111 9 0 8 101\n"
    "a=rtpmap:111 opus/48000/2\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\n"
    "a=rtpmap:9 G722/8000\n"
    "a=rtpmap:0 PCMU/8000\n"
    "a=rtpmap:8 PCMA/8000\n"
    "a=rtpmap:101 telephone-event/8000\n"
    "a=fmtp:101 0-16\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:32\n"
    "a=ptime:20\n"
    "a=sendrecv\n";

const std::string kInvite = with_body(
    "INVITE sip:bob@biloxi.example.com SIP/2.0\n"
    "Via: SIP/2.0/TLS 198.51.100.23:5061;branch=z9hG4bK-524287-1---7b5cd4d6f9c3e1a2;rport\n"
    "Max-Forwards: 70\n"
    "Route: <sip:proxy.atlanta.example.com;transport=tls;lr>\n"
    "From: \"Alice Liddell\" <sip:alice@atlanta.example.com>;tag=9fxced76sl\n"
    "To: \"Bob\" <sip:bob@biloxi.example.com>\n"
    "Call-ID: 3848276298220188511@atlanta.example.com\n"
    "CSeq: 314159 INVITE\n"
    "Contact: <sip:alice@198.51.100.23:5061;transport=tls;ob>;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-000A95A0E128>\"\n"
    "Allow: INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, MESSAGE, OPTIONS, INFO, SUBSCRIBE, UPDATE, PRACK\n"
    "Supported: replaces, norefersub, extended-refer, timer, outbound, path, 100rel\n"
    "Session-Expires: 1800\n"
    "User-Agent: Talvane Phone 0.1\n"
    "Content-Type: application/sdp\n",
    kOffer);

const std::string kOk = with_body(
    "SIP/2.0 200 OK\n"
    "Via: SIP/2.0/TLS 198.51.100.23:5061;branch=z9hG4bK-524287-1---7b5cd4d6f9c3e1a2;rport=5061;received=198.51.100.23\n"
    "Record-Route: <sip:proxy.atlanta.example.com;transport=tls;lr>\n"
    "From: \"Alice Liddell\" <sip:alice@atlanta.example.com>;tag=9fxced76sl\n"
    "To: \"Bob\" <sip:bob@biloxi.example.com>;tag=8321234356\n"
    "Call-ID: 3848276298220188511@atlanta.example.com\n"
    "CSeq: 314159 INVITE\n"
    "Contact: <sip:bob@203.0.113.7:5061;transport=tls>\n"
    "Allow: INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, OPTIONS, UPDATE\n"
    "Supported: replaces, timer\n"
    "Session-Expires: 1800;refresher=uac\n"
    "Require: timer\n"
    "Content-Type: application/sdp\n",
    "v=0\n"
    "o=bob 2808844564 2808844564 IN IP4 203.0.113.7\n"
    "s=-\n"
    "c=IN IP4 203.0.113.7\n"
    "t=0 0\n"
    "m=audio 3456 RTP/SAVP 111 101\n"
    "a=rtpmap:111 opus/48000/2\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\n"
    "a=rtpmap:101 telephone-event/8000\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32\n"
    "a=ptime:20\n"
    "a=sendrecv\n");

void kelvor_parse(benchmark::State& state, const std::string& text) {
    std::vector<HeaderSlot> slots;
    slots.reserve(64);
    for (auto _ : state) {
        auto m = parse(text, slots, true);
        if (!m) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

void libre_decode(benchmark::State& state, const std::string& text) {
    struct mbuf* mb = mbuf_alloc(text.size());
    mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    for (auto _ : state) {
        mb->pos = 0;
        struct sip_msg* msg = nullptr;
        if (sip_msg_decode(&msg, mb) != 0) state.SkipWithError("sip_msg_decode failed");
        benchmark::DoNotOptimize(msg);
        mem_deref(msg);
    }
    mem_deref(mb);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_Kelvor_Parse_Invite(benchmark::State& s) { kelvor_parse(s, kInvite); }
void BM_Kelvor_Parse_200Ok(benchmark::State& s) { kelvor_parse(s, kOk); }
void BM_Libre_Decode_Invite(benchmark::State& s) { libre_decode(s, kInvite); }
void BM_Libre_Decode_200Ok(benchmark::State& s) { libre_decode(s, kOk); }

// The first field of that name, classified at lookup time as the accessors do.
std::string_view first(const RawMessage& m, HeaderName::Known k) {
    const HeaderName want(k);
    for (const HeaderSlot& s : m.slots) {
        auto n = HeaderName::from_bytes(m.name(s));
        if (n && *n == want) return m.value(s);
    }
    return {};
}

struct ViewsRead {
    bool ok = true;
    std::size_t sum = 0;
};

ViewsRead read_views(const RawMessage& m) {
    ViewsRead r;
    auto from = NameAddrRef::parse(first(m, HeaderName::Known::From));
    auto to = NameAddrRef::parse(first(m, HeaderName::Known::To));
    auto via = ViaRef::parse(*CommaList(first(m, HeaderName::Known::Via)).begin());
    auto cseq = CSeq::parse(first(m, HeaderName::Known::CSeq));
    if (!from || !to || !via || !cseq) r.ok = false;
    if (r.ok) {
        auto tag = from->tag();
        auto branch = via->branch();
        r.sum = (tag ? tag->view().size() : 0) + (branch ? branch->view().size() : 0) + to->uri_text.size() +
                cseq->number;
    }
    return r;
}

// Reading the four views from an already parsed INVITE.
void BM_Kelvor_Views_Invite(benchmark::State& state) {
    std::vector<HeaderSlot> slots;
    auto m = parse(kInvite, slots, true);
    for (auto _ : state) {
        auto r = read_views(*m);
        if (!r.ok) state.SkipWithError("view failed");
        benchmark::DoNotOptimize(r);
    }
}

// libre decodes the same four headers (and the tag and branch) from their values.
void BM_Libre_Views_Invite(benchmark::State& state) {
    struct mbuf* mb = mbuf_alloc(kInvite.size());
    mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(kInvite.data()), kInvite.size());
    mb->pos = 0;
    struct sip_msg* msg = nullptr;
    if (sip_msg_decode(&msg, mb) != 0) state.SkipWithError("sip_msg_decode failed");
    const struct pl from_val = msg->from.val;
    const struct pl to_val = msg->to.val;
    const struct pl via_val = msg->via.val;
    const struct sip_hdr* cseq_hdr = sip_msg_hdr(msg, SIP_HDR_CSEQ);
    for (auto _ : state) {
        struct sip_addr from, to;
        struct sip_via via;
        struct sip_cseq cseq;
        struct pl tag;
        int err = sip_addr_decode(&from, &from_val);
        err |= msg_param_decode(&from.params, "tag", &tag);
        err |= sip_addr_decode(&to, &to_val);
        err |= sip_via_decode(&via, &via_val);
        err |= sip_cseq_decode(&cseq, &cseq_hdr->val);
        if (err) state.SkipWithError("libre view failed");
        benchmark::DoNotOptimize(from);
        benchmark::DoNotOptimize(to);
        benchmark::DoNotOptimize(via);
        benchmark::DoNotOptimize(cseq);
        benchmark::DoNotOptimize(tag);
    }
    mem_deref(msg);
    mem_deref(mb);
}

// Parse plus the four views, against libre's decode, which reads those four itself.
void BM_Kelvor_ParseAndViews_Invite(benchmark::State& state) {
    std::vector<HeaderSlot> slots;
    slots.reserve(64);
    for (auto _ : state) {
        auto m = parse(kInvite, slots, true);
        if (!m) state.SkipWithError("parse failed");
        auto r = read_views(*m);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInvite.size()));
}

BENCHMARK(BM_Kelvor_Parse_Invite);
BENCHMARK(BM_Libre_Decode_Invite);
BENCHMARK(BM_Kelvor_Parse_200Ok);
BENCHMARK(BM_Libre_Decode_200Ok);
BENCHMARK(BM_Kelvor_Views_Invite);
BENCHMARK(BM_Libre_Views_Invite);
BENCHMARK(BM_Kelvor_ParseAndViews_Invite);

}  // namespace
