// SIP message parsing beside libre's sip_msg_decode, on equal work where the names
// say so, for a typical INVITE with SDP, a 200 OK with SDP and a REGISTER answering
// a digest challenge:
//   SipFramingOnly_*       our parse alone: start line, field boundaries, Content-Length.
//                          No peer: libre has no step that does only this.
//   SipParseFields_*       parse, then what sip_msg_decode decodes while it parses, read
//                          through the accessors the endpoint uses: a request's
//                          Request-URI, the top Via (with branch), From and To (each with
//                          its URI and tag), CSeq, Call-ID and Content-Type. Neither side
//                          reads Contact, which libre leaves undecoded.
//   SipParseValidate_*     parse plus `validate`, the endpoint's path for every accepted
//                          message, against the same sip_msg_decode. Not equal work:
//                          validate also reads every Via, Contact, the routes and the
//                          credentials, which libre leaves to its callers.
// Time per iteration is the cost of one message.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/views.hpp"

#include <re.h>

namespace {

using namespace kelvor;

// Puts a carriage return before each line feed, so the messages below can be written with plain
// "\n". An existing carriage return is not noticed: "\r\n" would come out as "\r\r\n", so the
// input must hold bare line feeds only.
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Content-Length must count the body as it is sent, after conversion: "v=0\n" is 4 characters here
// but counts as 5. The head has to end in a newline, since the Content-Length field is appended
// straight after it, and the "\r\n\r\n" then closes both that field and the header section.
std::string with_body(const std::string& head, const std::string& body) {
    return crlf(head) + "Content-Length: " + std::to_string(crlf(body).size()) + "\r\n\r\n" + crlf(body);
}

// Has to stay above kInvite: constants at namespace scope in one source file are initialised in
// order, and with_body reads this one while kInvite is being built. Its 18 lines gain 18 bytes in
// the conversion.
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

// The To field has no tag, as in a request that opens a dialog, so read_fields adds nothing for
// it. Content-Length is left out of this text because with_body writes it as the last field, which
// makes 14 header fields in all.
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

// A response has no Request-URI, so read_fields skips that step for this message. Here both From
// and To carry a tag, and both lengths enter the sum.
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

// With no body to measure, this text states its own zero length and ends the header section with
// its own empty line, so it goes through crlf alone. The Authorization value spans three literals
// with no newline between them and is therefore one header line.
const std::string kRegister = crlf(
    "REGISTER sip:atlanta.example.com SIP/2.0\n"
    "Via: SIP/2.0/TLS 198.51.100.23:5061;branch=z9hG4bK-524287-1---a1b2c3d4e5f60718;rport\n"
    "Max-Forwards: 70\n"
    "From: \"Alice Liddell\" <sip:alice@atlanta.example.com>;tag=5a8b61c2\n"
    "To: \"Alice Liddell\" <sip:alice@atlanta.example.com>\n"
    "Call-ID: 843817637684230@998sdasdh09\n"
    "CSeq: 1827 REGISTER\n"
    "Contact: <sip:alice@198.51.100.23:5061;transport=tls;ob>;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-000A95A0E128>\";reg-id=1;expires=3600\n"
    "Authorization: Digest username=\"alice\", realm=\"atlanta.example.com\", "
    "nonce=\"ea9c8e88df84f1cec4341ae6cbe5a359\", opaque=\"\", uri=\"sip:atlanta.example.com\", "
    "response=\"dfe56131d1958046689d83306477ecc\", algorithm=MD5, cnonce=\"0a4f113b\", qop=auth, nc=00000001\n"
    "Allow: INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, MESSAGE, OPTIONS, INFO, SUBSCRIBE, UPDATE, PRACK\n"
    "Supported: path, outbound, gruu\n"
    "User-Agent: Talvane Phone 0.1\n"
    "Expires: 3600\n"
    "Content-Length: 0\n"
    "\n");

// `ok` turns false when a field the benchmark needs is absent or malformed. `sum` has no meaning
// as a number: it depends on what was read, so the compiler cannot drop the reads once the result
// reaches DoNotOptimize.
struct Fields {
    bool ok = true;
    std::size_t sum = 0;
};

// What sip_msg_decode decodes, read through the accessors a layer above uses.
Fields read_fields(const RawMessage& m) {
    Fields r;
    // Two layers are tested: the outer one says whether the message has a Request-URI at all, the
    // inner one whether that URI could be read. Only a URI that is present and unreadable fails
    // here.
    if (auto uri = m.request_uri()) {
        if (!*uri) {
            r.ok = false;
            return r;
        }
        // A URI of another scheme is no failure; it just adds nothing to the sum.
        if (const SipUriRef* sip = (*uri)->sip()) r.sum += sip->host.name.size();
    }
    auto f = from(m);
    auto t = to(m);
    auto top = top_via(m);
    // A missing Via is turned into the same error type that a failed parse gives, so the single
    // test of `via` below covers both cases.
    auto via = top ? ViaRef::parse(*top) : std::unexpected(HeaderError::missing());
    auto c = cseq(m);
    auto id = call_id(m);
    auto type = content_type(m);
    // Content-Type is left out of this test on purpose of the samples: the REGISTER has no body
    // and no such field, and must still pass.
    if (!f || !t || !via || !c || !id) {
        r.ok = false;
        return r;
    }
    const auto tag = f->tag();
    const auto to_tag = t->tag();
    const auto branch = via->branch();
    // Tags and branch may be absent and then count as 0. For the INVITE the From tag "9fxced76sl"
    // adds 10, the missing To tag adds 0, and the CSeq adds its value, 314159, not its length.
    r.sum += (tag ? tag->view().size() : 0) + (to_tag ? to_tag->view().size() : 0) +
             (branch ? branch->view().size() : 0) + t->uri_text.size() + c->number + id->size() +
             (type ? type->type.size() : 0);
    return r;
}

void framing_only(benchmark::State& state, const std::string& text) {
    std::vector<HeaderSlot> slots;
    // Declared outside the loop so one vector serves all iterations and its first allocation is
    // not timed. The largest sample has 14 header fields, well within the 64 reserved.
    slots.reserve(64);
    for (auto _ : state) {
        auto m = parse(text, slots, true);
        if (!m) state.SkipWithError("parse failed");
        // Apart from the failure test nothing reads the result, so without this the compiler would
        // be free to remove work whose outcome is unused.
        benchmark::DoNotOptimize(m);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}

void parse_fields(benchmark::State& state, const std::string& text) {
    std::vector<HeaderSlot> slots;
    slots.reserve(64);
    for (auto _ : state) {
        // Parsing is timed together with the field reads, because sip_msg_decode does both in one
        // call and cannot be split.
        auto m = parse(text, slots, true);
        if (!m) state.SkipWithError("parse failed");
        auto r = read_fields(*m);
        if (!r.ok) state.SkipWithError("a field failed");
        benchmark::DoNotOptimize(r);
    }
}

void parse_validate(benchmark::State& state, const std::string& text) {
    std::vector<HeaderSlot> slots;
    slots.reserve(64);
    for (auto _ : state) {
        auto m = parse(text, slots, true);
        if (!m) state.SkipWithError("parse failed");
        // Works on the message just parsed, so the time covers both steps. A sample that validate
        // refuses is reported as an error and gives no timing.
        auto v = validate(*m);
        if (!v) state.SkipWithError("validate refused the message");
        benchmark::DoNotOptimize(v);
    }
}

void libre_decode(benchmark::State& state, const std::string& text) {
    // The text is copied into the buffer once, before timing starts, so the loop measures decoding
    // and not the copy.
    struct mbuf* mb = mbuf_alloc(text.size());
    mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    for (auto _ : state) {
        // The decoder reads from `pos` and moves it forward, so it has to be rewound each time;
        // otherwise the next iteration would start behind the header section.
        mb->pos = 0;
        struct sip_msg* msg = nullptr;
        if (sip_msg_decode(&msg, mb) != 0) state.SkipWithError("sip_msg_decode failed");
        benchmark::DoNotOptimize(msg);
        // Releasing the decoded message belongs to the measured cost, since libre allocates a new
        // one for each decode. mem_deref accepts null, so a failed decode can pass through here
        // too.
        mem_deref(msg);
    }
    mem_deref(mb);
    state.counters["bytes"] = static_cast<double>(text.size());
}

// libre_decode is registered twice for each message, under both names, so that each of our two
// figures has its peer next to it in the output. The two peer runs do identical work.
#define KELVOR_SIP_CASES(Msg, text)                                                                   \
    void BM_SipFramingOnly_##Msg##_Ours(benchmark::State& s) { framing_only(s, text); }               \
    void BM_SipParseFields_##Msg##_Ours(benchmark::State& s) { parse_fields(s, text); }               \
    void BM_SipParseFields_##Msg##_LibreDecode(benchmark::State& s) { libre_decode(s, text); }        \
    void BM_SipParseValidate_##Msg##_Ours(benchmark::State& s) { parse_validate(s, text); }           \
    void BM_SipParseValidate_##Msg##_LibreDecode(benchmark::State& s) { libre_decode(s, text); }      \
    BENCHMARK(BM_SipFramingOnly_##Msg##_Ours);                                                        \
    BENCHMARK(BM_SipParseFields_##Msg##_Ours);                                                        \
    BENCHMARK(BM_SipParseFields_##Msg##_LibreDecode);                                                 \
    BENCHMARK(BM_SipParseValidate_##Msg##_Ours);                                                      \
    BENCHMARK(BM_SipParseValidate_##Msg##_LibreDecode);

// The message name is pasted into the middle of a longer identifier, which is why 200Ok can be
// used although it starts with a digit.
KELVOR_SIP_CASES(Invite, kInvite)
KELVOR_SIP_CASES(200Ok, kOk)
KELVOR_SIP_CASES(Register, kRegister)

}  // namespace
