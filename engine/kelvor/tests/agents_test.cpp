// Two (or three) phones on one fake clock, each a media engine over a real user agent
// through the agent port: the SIP between the agents and the media between the
// sessions both cross an in-memory datagram switch, so every call here is placed,
// answered, keyed, talked over and ended as it would be between two hosts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kelvor/tests/tone.hpp"
#include "datagram_switch.hpp"
#include "kelvor/tests/phones.hpp"
#include "kelvor-core/diag/record.hpp"
#include "kelvor-core/sdp/base64.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-rtp/srtp/security.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/engine/state.hpp"
#include "kelvor/recording/recording_session.hpp"
#include "kelvor/session/media_session.hpp"
#include "kelvor/ua/agent_port.hpp"

namespace kelvor {
namespace {

using codec::Codec;
using codec::SrtpPolicy;
using error::MediaError;
using test_support::DatagramSwitch;
using Exchange = SessionSecurity::Exchange;

using test_support::agent_handle;
using test_support::at_ms;
using test_support::Lines;
using test_support::Phone;
using Net = test_support::PhoneNet;
constexpr TransportId kUdp = test_support::kPhoneUdp;

SocketAddr on(std::uint8_t host, std::uint16_t port) { return test_support::loopback(host, port); }
Uri uri(const std::string& text) { return test_support::uri_of(text); }

using test_support::catalogue;

using test_support::goertzel;

// The last half second `listener` played carries `speaker`'s tone, at about its level,
// and not the listener's own.
void expect_hears(const Phone& listener, const Phone& speaker) {
    // Half of rate is 4000 samples, the half second taken from the end of what was heard, so
    // silence while the call was being set up does not count.
    constexpr std::uint32_t rate = 8000;
    // This has to come before the subtraction below: with fewer than 4000 samples the start of the
    // span would lie before the buffer. A failed ASSERT leaves only this helper, and the calling
    // test goes on.
    ASSERT_GE(listener.heard.size(), rate / 2) << listener.name;
    const std::span<const std::int16_t> last(listener.heard.end() - rate / 2, listener.heard.end());
    const double at_tone = goertzel(last, speaker.tone_hz, rate);
    // The floor works out at 4,000,000. The two checks after it are ratios, so they judge how
    // clean the tone is and not how loud.
    EXPECT_GT(at_tone, 0.25 * 4000.0 * 4000.0) << listener.name << " hears " << speaker.name << " too quietly";
    EXPECT_GT(at_tone, 100 * goertzel(last, listener.tone_hz, rate)) << listener.name;
    // No phone in these tests sends 700 Hz, so it stands for noise: a wrongly decrypted or decoded
    // stream spreads its power over the band and fails the ratio even if the speaker's tone can be
    // found in it.
    EXPECT_GT(at_tone, 100 * goertzel(last, 700, rate)) << listener.name;
}

// A handle belongs to the engine and agent of its own phone. Given to the other phone, the same
// number names a different call or none.
struct Call {
    CallHandle caller;
    CallHandle callee;
};

// `a` places a call to `b` through its engine; `b`'s engine answers it.
std::optional<Call> connect(Net& net, Phone& a, Phone& b) {
    auto call = net.connect(a, b);
    if (!call) return std::nullopt;
    return Call{call->first, call->second};
}

// ---- Calls complete and carry each side's tone ------------------------------------

// The forms a key could take in text: hex either case and base64 (a whole key, and the
// leading characters that stay the same when it is encoded with what follows it).
std::vector<std::string> secret_forms(std::span<const std::uint8_t> bytes) {
    // Needs at least three bytes of input. With fewer, the last form is an empty string, which
    // find locates in every text, and the search for leaks would then fail on harmless lines.
    std::vector<std::string> out;
    std::string lower, upper;
    for (std::uint8_t b : bytes) {
        // Two digits and the terminating null that snprintf writes.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        lower += two;
        std::snprintf(two, sizeof two, "%02X", b);
        upper += two;
    }
    out.push_back(lower);
    out.push_back(upper);
    sdp::plan::SecretText text;
    sdp::base64::encode_into(bytes, text);
    out.emplace_back(text.view());
    // Base64 turns three bytes into four characters, so only whole groups are independent of what
    // follows. A 16-byte key gives 16 / 3 * 4 = 20 stable characters, a 14-byte salt 14 / 3 * 4 =
    // 16.
    out.emplace_back(text.view().substr(0, bytes.size() / 3 * 4));
    return out;
}

// Each keying runs on a network of its own: connect, compare the m= lines, talk for two seconds,
// check security state and tones, then gather the keys from the wire or from the SRTP contexts and
// search state texts and logs for them.
TEST(AgentCall, CallsOfEveryKeyingCarryBothTones) {
    struct Case {
        const char* name;
        SrtpPolicy policy;
        Exchange exchange;
        const char* profile;
    };
    // Both phones use the policy of the row, and the profile is expected in the offer and in the
    // answer alike.
    const Case cases[] = {
        {"plain RTP", SrtpPolicy::NotOffered, Exchange::None, "RTP/AVP"},
        {"SDES-SRTP", SrtpPolicy::Required, Exchange::Sdes, "RTP/SAVP"},
        {"DTLS-SRTP", SrtpPolicy::DtlsRequired, Exchange::DtlsSrtp, "UDP/TLS/RTP/SAVP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Net net;
        Phone& alice = net.add("alice", 1, 1000, catalogue(c.policy));
        Phone& bob = net.add("bob", 2, 440, catalogue(c.policy));
        auto call = connect(net, alice, bob);
        ASSERT_TRUE(call);
        EXPECT_TRUE(alice.saw(UaEvent::Kind::CallConfirmed, call->caller));
        EXPECT_TRUE(bob.saw(UaEvent::Kind::CallConfirmed, call->callee));
        ASSERT_TRUE(alice.started(call->caller));
        ASSERT_TRUE(bob.started(call->callee));
        // The offer and answer crossed the wire in the INVITE and its 2xx.
        ASSERT_EQ(alice.sent_starting("INVITE ").size(), 1u);
        // Indexing [0] is covered by the ASSERT on the count. The match runs from the port through
        // the profile to payload type 0, which is PCMU, so a different port, profile or first
        // codec fails here.
        EXPECT_NE(alice.sent_starting("INVITE ")[0].find(std::string("m=audio 40000 ") + c.profile + " 0"),
                  std::string::npos);
        ASSERT_EQ(bob.sent_starting("SIP/2.0 200").size(), 1u);
        EXPECT_NE(bob.sent_starting("SIP/2.0 200")[0].find(std::string("m=audio 40000 ") + c.profile + " 0"),
                  std::string::npos);

        alice.talking = bob.talking = true;
        net.run_ms(2000);
        // The handle is paired with its phone, since each phone knows the call under its own.
        // keys_in_place must be false in the plain row and true in the two keyed ones.
        for (auto [p, h] : {std::pair{&alice, call->caller}, std::pair{&bob, call->callee}}) {
            const auto security = p->with_session(h, [](MediaSession& s) { return s.security(); });
            EXPECT_EQ(security.exchange, c.exchange) << p->name;
            EXPECT_EQ(security.keys_in_place, c.exchange != Exchange::None) << p->name;
            EXPECT_TRUE(p->failures(h).empty()) << p->name;
        }
        expect_hears(alice, bob);
        expect_hears(bob, alice);
        EXPECT_EQ(net.unclaimed_media, 0u);

        // No key of the call reaches a log line or the state text, the call's end included.
        std::vector<std::string> secrets{"inline:", "ice-pwd"};
        // SDES puts its keys into the SIP bodies, so the messages that both phones sent are the
        // source for them. The two labels already in the list catch a key that is logged together
        // with its attribute name.
        for (const Phone* p : {&alice, &bob}) {
            for (const auto& m : p->sip_sent) {
                for (auto at = m.find("inline:"); at != std::string::npos; at = m.find("inline:", at + 1)) {
                    // Seven characters on from the match, the key starts; it ends at a '|', where
                    // SDES puts lifetime and MKI, at a line end or at a space. If none follows,
                    // the length is cut to the rest of the message.
                    secrets.push_back(m.substr(at + 7, m.find_first_of("|\r\n ", at + 7) - at - 7));
                }
            }
        }
        // Two entries are the fixed labels, so a size above 2 means that a key was found in the
        // SIP text. That has to be so for SDES and must not be so for plain RTP or DTLS-SRTP.
        EXPECT_EQ(secrets.size() > 2, c.exchange == Exchange::Sdes);
        // DTLS-SRTP keys never cross the wire: read each direction's master key and
        // salt from the SRTP context the handshake's export built.
        if (c.exchange == Exchange::DtlsSrtp) {
            std::size_t keyed = 0;
            for (auto [p, h] : {std::pair{&alice, call->caller}, std::pair{&bob, call->callee}}) {
                p->with_session(h, [&](MediaSession& s) {
                    // The session owns its stream; the stream hands out its SRTP context only to a writer.
                    auto* security = const_cast<rtp::RtpSession&>(s.stream()).security();
                    ASSERT_NE(security, nullptr) << p->name;
                    for (const srtp::Master* m : {&security->protector().master(), &security->unprotector().master()}) {
                        // An empty key or salt would produce empty forms, and an empty string is
                        // found in every text.
                        ASSERT_FALSE(m->key().empty());
                        ASSERT_FALSE(m->salt().empty());
                        // Key and salt are also searched for joined. After a 16-byte key the salt
                        // starts inside a three-byte group, so base64 of the pair spells the salt
                        // differently from base64 of the salt alone.
                        std::vector<std::uint8_t> both(m->key().begin(), m->key().end());
                        both.insert(both.end(), m->salt().begin(), m->salt().end());
                        for (const auto& k : secret_forms(m->key())) secrets.push_back(k);
                        for (const auto& k : secret_forms(m->salt())) secrets.push_back(k);
                        for (const auto& k : secret_forms(both)) secrets.push_back(k);
                        ++keyed;
                    }
                });
            }
            // Two phones with two directions each make four. The count is needed because a failed
            // ASSERT in the lambda returns from the lambda alone, and the test would otherwise go
            // on with part of the keys.
            EXPECT_EQ(keyed, 4u);
            // What alice sends with is what bob opens with: the keys read are the exported ones.
            const auto sends = alice.with_session(call->caller, [](MediaSession& s) {
                return const_cast<rtp::RtpSession&>(s.stream()).security()->protector().master().key();
            });
            const auto opens = bob.with_session(call->callee, [](MediaSession& s) {
                return const_cast<rtp::RtpSession&>(s.stream()).security()->unprotector().master().key();
            });
            // Equality shows two things at once: both ends derived the same material, and they
            // took opposite roles for it, so that one end's protecting key is the other's
            // unprotecting key.
            EXPECT_EQ(sends, opens);
        }
        std::vector<std::string> texts;
        // The state is rendered before the hangup, while the call and its keys still exist. The
        // log lines are collected after it and so cover the whole life of the call.
        for (Phone* p : {&alice, &bob}) texts.push_back(p->engine.state(p->port, net.now).render("", nullptr, 1 << 16));
        ASSERT_TRUE(alice.agent.hangup(agent_handle(call->caller), net.now));
        net.run_ms(100);
        for (const Phone* p : {&alice, &bob}) texts.insert(texts.end(), p->log->lines.begin(), p->log->lines.end());
        for (const auto& text : texts) {
            for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }
}


// ---- Ending a call -------------------------------------------------------------------

// The packet types of a plain compound RTCP datagram, with the first SSRC each names.
std::vector<std::pair<std::uint8_t, std::uint32_t>> rtcp_packets(std::span<const std::uint8_t> d) {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
    std::size_t at = 0;
    // Eight bytes hold the common header and the first SSRC, so a shorter tail ends the walk
    // without being read.
    while (at + 8 <= d.size()) {
        // The length field counts 32-bit words less one: a value of 6 stands for 6 * 4 + 4 = 28
        // bytes. The smallest step is 4, with a field of 0, so the loop moves on even over an odd
        // packet.
        const std::size_t length = (std::size_t(d[at + 2]) << 8 | d[at + 3]) * 4 + 4;
        const std::uint32_t ssrc = std::uint32_t(d[at + 4]) << 24 | std::uint32_t(d[at + 5]) << 16 |
                                   std::uint32_t(d[at + 6]) << 8 | d[at + 7];
        out.emplace_back(d[at + 1], ssrc);
        at += length;
    }
    return out;
}

// Of everything the pump handed out, the end of the call and of its media, in order.
std::vector<std::string> ending_order(const Phone& p, CallHandle call) {
    std::vector<std::string> out;
    // The phone keeps signalling and media events in two lists, and a token per event in order.
    // Each token uses up one entry of its list, so the two positions stay in range only while the
    // phone stores event and token together.
    std::size_t ua_at = 0, media_at = 0;
    for (const auto& token : p.order) {
        if (token.starts_with("ua ")) {
            // The position moves on for events of other calls too; skipping them would pair the
            // tokens that follow with the wrong entries.
            const UaEvent& e = p.signalled[ua_at++];
            if (e.call == call && e.kind == UaEvent::Kind::CallEnded) out.push_back("CallEnded");
        } else {
            const auto& [c, e] = p.media_events[media_at++];
            // Once something of the end is in the list, a further media event of this call adds a
            // string of its own. The comparison with {CallEnded, Ended} then fails, which is how
            // events after the end show up.
            if (c == call && e.get<MediaEvent::Ended>()) out.push_back("Ended");
            else if (c == call && !out.empty()) out.push_back("media event after the end");
        }
    }
    return out;
}

// The tap watches the wire, so the farewell is judged by what reaches bob's RTCP port and not by
// what alice's phone says it sent. The statistics in both Ended events are then checked against
// each other.
TEST(AgentCall, HangingUpEndsTheCallThenItsMediaAndSaysGoodbyeOverRtcp) {
    Net net;
    Phone& alice = net.add("alice", 1, 1000, catalogue(SrtpPolicy::NotOffered));
    Phone& bob = net.add("bob", 2, 440, catalogue(SrtpPolicy::NotOffered));
    auto call = connect(net, alice, bob);
    ASSERT_TRUE(call);
    std::optional<std::uint32_t> alice_ssrc;
    std::vector<DatagramSwitch::Datagram> to_bob_rtcp;
    net.wire.tap = [&](const DatagramSwitch::Datagram& d) {
        // RTP keeps its SSRC in bytes 8 to 11 of a 12-byte fixed header, hence the size check. The
        // first packet sets the value, and later ones leave it alone.
        if (d.from == alice.media && d.to == bob.media && d.bytes.size() >= 12 && !alice_ssrc) {
            alice_ssrc = std::uint32_t(d.bytes[8]) << 24 | std::uint32_t(d.bytes[9]) << 16 |
                         std::uint32_t(d.bytes[10]) << 8 | d.bytes[11];
        }
        // RTCP goes to the port above the media port: the m= line says 40000, so reports and the
        // farewell arrive at 40001.
        if (d.from == alice.media && d.to == on(2, 40001)) to_bob_rtcp.push_back(d);
    };
    alice.talking = bob.talking = true;
    net.run_ms(1000);
    ASSERT_TRUE(alice_ssrc);
    // Reports sent during the talk are dropped here, so front() further down is the first RTCP
    // datagram that followed the hangup.
    to_bob_rtcp.clear();

    ASSERT_TRUE(alice.agent.hangup(agent_handle(call->caller), net.now));
    net.settle();
    net.run_ms(100);

    EXPECT_EQ(ending_order(alice, call->caller), (std::vector<std::string>{"CallEnded", "Ended"}));
    EXPECT_EQ(ending_order(bob, call->callee), (std::vector<std::string>{"CallEnded", "Ended"}));
    // The lambda has no declared return type, so the fallback has to be spelled as the same
    // optional that e.reason is. An empty one equals no reason, so a call without an end fails the
    // checks below.
    const auto reason_of = [](const Phone& p, CallHandle c) {
        for (const auto& e : p.signalled) {
            if (e.kind == UaEvent::Kind::CallEnded && e.call == c) return e.reason;
        }
        return std::optional<CallEndReason>{};
    };
    EXPECT_EQ(reason_of(alice, call->caller), CallEndReason::LocalHangup);
    EXPECT_EQ(reason_of(bob, call->callee), CallEndReason::RemoteHangup);
    EXPECT_EQ(alice.sent_starting("BYE ").size(), 1u);

    // The farewell left after the session was gone, to bob's RTCP port, and says BYE
    // for the stream alice sent.
    ASSERT_FALSE(alice.farewells.empty());
    EXPECT_EQ(alice.farewells.front().destination, on(2, 40001));
    ASSERT_FALSE(to_bob_rtcp.empty());
    const auto packets = rtcp_packets(to_bob_rtcp.front().bytes);
    // 203 is the packet type of BYE. A compound RTCP packet opens with a report, so the BYE is
    // looked for anywhere in the list, and only together with the SSRC that alice's RTP carried.
    EXPECT_TRUE(std::find(packets.begin(), packets.end(), std::pair<std::uint8_t, std::uint32_t>{203, *alice_ssrc}) !=
                packets.end());
    const auto ended = [](const Phone& p, CallHandle c) -> std::optional<StreamStatistics> {
        for (const auto& [h, e] : p.media_events) {
            if (const auto* end = e.get<MediaEvent::Ended>(); end && h == c) return end->statistics;
        }
        return std::nullopt;
    };
    const auto a = ended(alice, call->caller), b = ended(bob, call->callee);
    ASSERT_TRUE(a && b);
    // At a packet every 20 ms, 1000 ms of talk make 50 packets, and the bound allows for one
    // missing at the edge.
    EXPECT_GE(a->packets_sent, 49u);
    // Up to two packets may still be under way at the end: with 50 sent, 48 received pass and 47
    // do not. Adding on the left keeps the unsigned count from wrapping, as sent - 2 would for
    // fewer than two packets.
    EXPECT_GE(b->quality.received + 2, a->packets_sent);
    EXPECT_GE(a->quality.received + 2, b->packets_sent);
    // An ended call no longer yields a share, so an audio pump that asks for one again gets
    // nothing to drive.
    EXPECT_FALSE(alice.engine.share(call->caller));
    EXPECT_FALSE(bob.engine.share(call->callee));
}

// ---- Re-offers the far end refuses ------------------------------------------------

codec::CodecCatalog sdes_suites() {
    using S = sdp::plan::CryptoSuite;
    // AES_CM_128_HMAC_SHA1_80 has to stay first: the edits below look for it in the line with tag
    // 1. The other two suites are listed on both phones, so a refused switch to f8 cannot be put
    // down to an unknown suite.
    auto c = catalogue(SrtpPolicy::Required);
    c.srtp_suites = std::vector<S>{S::AesCm128HmacSha1_80, S::AesCm128HmacSha1_32, S::F8_128HmacSha1_80};
    return c;
}

// The description's text with every line for which `keep` is false left out and the
// origin version raised by one.
std::string reoffer_of(const sdp::SessionDescription& d, const std::function<std::optional<std::string>(std::string)>& edit) {
    sdp::SessionDescription next = d;
    next.origin.session_version += 1;
    const std::string text = next.to_string();
    std::string out;
    // Goes through the text line by line; edit sees a line without its CRLF and may change it or
    // drop it by returning none. The text has to end in CRLF, because with end at npos the sum end
    // + 2 would wrap round to 1 and the walk would start again.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find("\r\n", at);
        if (auto line = edit(text.substr(at, end - at))) out += *line + "\r\n";
        at = end + 2;
    }
    return out;
}

std::string first_replaced(std::string s, std::string_view from, std::string_view to) {
    // Text without a match comes back unchanged, so an edit can be run over every line of a
    // description.
    if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Each row turns alice's own description into an edited re-offer, sends it and reads bob's answer
// by its status line. For a keying refusal bob's plan is compared with the one from before, and in
// all rows both tones must still be heard afterwards.
TEST(AgentCall, RefusedReoffersLeaveTheRunningSessionAsItWas) {
    using Edit = std::function<std::optional<std::string>(std::string)>;
    // Only the offer's first crypto line (the key bob runs with) stays, under another suite.
    const auto first_key_as = [](std::string suite) -> Edit {
        // The suite is captured by value because the returned function is called long after
        // first_key_as has ended.
        return [suite](std::string line) -> std::optional<std::string> {
            if (!line.starts_with("a=crypto:")) return line;
            // The space after the 1 belongs to the match: without it, tags such as 10 would pass
            // as the first line too.
            if (!line.starts_with("a=crypto:1 ")) return std::nullopt;
            return first_replaced(line, "AES_CM_128_HMAC_SHA1_80", suite);
        };
    };
    struct Case {
        const char* name;
        Edit edit;
        const char* status;
        std::optional<MediaError::Kind> failure;
    };
    // The failure column is set where bob's media side reports a keying error. The codec row
    // expects a 488 as well but no such report, so it shares the last branch with the accepted
    // row.
    const Case cases[] = {
        {"plain profile",
         [](std::string line) -> std::optional<std::string> {
             if (line.starts_with("a=crypto:")) return std::nullopt;
             return first_replaced(line, "RTP/SAVP", "RTP/AVP");
         },
         "SIP/2.0 488", MediaError::Kind::SrtpRequired},
        {"same key moved to the f8 family", first_key_as("F8_128_HMAC_SHA1_80"), "SIP/2.0 488",
         MediaError::Kind::UnusableKeying},
        {"same key, counter mode with the short tag", first_key_as("AES_CM_128_HMAC_SHA1_32"), "SIP/2.0 200",
         std::nullopt},
        // Only GSM, which neither phone has: refused, and the call runs on as it was.
        {"no codec in common",
         [](std::string line) -> std::optional<std::string> {
             if (!line.starts_with("m=audio ")) return line;
             // "m=audio " has 8 characters, so the inner search finds the space after the port and
             // the outer one the space after the protocol. "m=audio 40000 RTP/SAVP 0" becomes
             // "m=audio 40000 RTP/SAVP 3", and 3 is the static payload type of GSM.
             const auto protocol_end = line.find(' ', line.find(' ', 8) + 1);
             return line.substr(0, protocol_end) + " 3";
         },
         "SIP/2.0 488", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Net net;
        Phone& alice = net.add("alice", 1, 1000, sdes_suites());
        Phone& bob = net.add("bob", 2, 440, sdes_suites());
        auto call = connect(net, alice, bob);
        ASSERT_TRUE(call);
        alice.talking = bob.talking = true;
        net.run_ms(600);
        // auto drops a reference, so this is a copy that later changes in the session cannot
        // reach.
        const auto before = bob.with_session(call->callee, [](MediaSession& s) { return s.plan(); });
        ASSERT_TRUE(before.keying);
        ASSERT_TRUE(before.keying->get<sdp::plan::Keying::Sdes>());
        EXPECT_EQ(before.keying->get<sdp::plan::Keying::Sdes>()->remote.tag, 1u);
        // Bob has already sent a 200 when he answered the call, so the check is for one more
        // answer than before and not for a total.
        const std::size_t answers_before = bob.sent_starting(c.status).size();

        const Managed* record = alice.engine.record(call->caller);
        ASSERT_TRUE(record && record->local);
        const std::string offer = reoffer_of(*record->local, c.edit);
        // The text goes straight to the agent, past alice's engine, which is how an offer that
        // does not match her own catalogue policy can be put on the wire.
        ASSERT_TRUE(alice.agent.change_formats(agent_handle(call->caller), offer, net.now));
        net.settle();

        EXPECT_EQ(bob.sent_starting(c.status).size(), answers_before + 1);
        if (c.failure) {
            EXPECT_EQ(bob.failures(call->callee), std::vector<MediaError::Kind>{*c.failure});
            EXPECT_TRUE(alice.saw(UaEvent::Kind::SessionChangeFailed, call->caller));
            const auto after = bob.with_session(call->callee, [](MediaSession& s) { return s.plan(); });
            EXPECT_TRUE(after.keying == before.keying);
            EXPECT_EQ(after.remote_address, before.remote_address);
        } else {
            EXPECT_TRUE(bob.failures(call->callee).empty());
        }
        // What was heard before the re-offer is thrown away. Without this, a call gone silent
        // could still pass on its earlier sound.
        alice.heard.clear();
        bob.heard.clear();
        net.run_ms(1000);
        expect_hears(alice, bob);
        expect_hears(bob, alice);
    }
}

// ---- A forked INVITE ------------------------------------------------------------------

TEST(AgentCall, TheAnsweredBranchOfAForkIsRekeyedOnce) {
    // Both phones receive the same INVITE and with it the same SDES key, so the branch that is
    // answered needs a key the other phone does not know. The test rings both, lets carol answer
    // and then looks for exactly one re-INVITE that carries a new key.
    Net net;
    Phone& alice = net.add("alice", 1, 1000, catalogue(SrtpPolicy::Required));
    Phone& bob = net.add("bob", 2, 440, catalogue(SrtpPolicy::Required));
    // Carol's phone is added under the name bob on host 3, since the mirrored INVITE is addressed
    // to bob.
    Phone& carol = net.add("bob", 3, 600, catalogue(SrtpPolicy::Required));
    // The INVITE reaches both phones, as a forking proxy would send it.
    net.wire.mirror(bob.sip, carol.sip);
    auto placed = alice.engine.place(alice.port, alice.account, CallRequest{"sip:bob@127.0.0.2", {}, {}, false},
                                     alice.media, net.now);
    ASSERT_TRUE(placed) << placed.error().message();
    net.settle();
    // The copying stops before anyone rings, so later datagrams for bob no longer reach carol as
    // well.
    net.wire.unmirror(bob.sip);
    auto at_bob = bob.last_incoming(), at_carol = carol.last_incoming();
    ASSERT_TRUE(at_bob && at_carol);
    ASSERT_TRUE(bob.agent.ring(agent_handle(*at_bob), std::nullopt, net.now));
    ASSERT_TRUE(carol.agent.ring(agent_handle(*at_carol), std::nullopt, net.now));
    net.settle();
    // The branch that rang first keeps the handle that place returned. The second one is announced
    // by this event, and its own handle is in sibling.
    auto fork = std::find_if(alice.signalled.begin(), alice.signalled.end(),
                             [](const UaEvent& e) { return e.kind == UaEvent::Kind::CallForked; });
    ASSERT_NE(fork, alice.signalled.end());
    ASSERT_TRUE(fork->sibling);
    const CallHandle first = *placed, second = *fork->sibling;

    ASSERT_TRUE(carol.engine.answer(carol.port, *at_carol, carol.media, net.now));
    net.settle();
    // Carol answered the second branch; the first is lost.
    EXPECT_TRUE(alice.saw(UaEvent::Kind::CallConfirmed, second));
    EXPECT_TRUE(std::any_of(alice.signalled.begin(), alice.signalled.end(), [&](const UaEvent& e) {
        return e.kind == UaEvent::Kind::CallEnded && e.call == first && e.reason == CallEndReason::ForkLost;
    }));
    ASSERT_TRUE(alice.started(second));

    // One re-INVITE, to carol, with a key of the branch's own.
    const auto invites = alice.sent_starting("INVITE ");
    ASSERT_EQ(invites.size(), 2u);
    EXPECT_TRUE(invites[1].starts_with("INVITE sip:bob@127.0.0.3"));
    const auto key_of = [](const std::string& m) {
        const auto at = m.find("a=crypto:1 ");
        return at == std::string::npos ? std::string{} : m.substr(at, m.find("\r\n", at) - at);
    };
    // Both lines have to exist before they are compared: a missing one would come back empty,
    // differ from the other and pass for a new key.
    ASSERT_FALSE(key_of(invites[0]).empty());
    ASSERT_FALSE(key_of(invites[1]).empty());
    EXPECT_NE(key_of(invites[0]), key_of(invites[1]));
    // One 200 answers the INVITE that set up the call and one the re-INVITE with the new key.
    EXPECT_EQ(carol.answers("SIP/2.0 200", "INVITE").size(), 2u);
    EXPECT_TRUE(std::any_of(alice.log->lines.begin(), alice.log->lines.end(), [&](const std::string& l) {
        return l == "media call " + std::to_string(second.value) + ": forked answer, re-offered with keys of its own";
    }));

    alice.talking = carol.talking = true;
    net.run_ms(2000);
    expect_hears(alice, carol);
    expect_hears(carol, alice);
    // Still one re-offer: the answer to it does not start another.
    EXPECT_EQ(alice.sent_starting("INVITE ").size(), 2u);

    EXPECT_TRUE(alice.failures(second).empty());
}

// ---- Keying policy on the wire ------------------------------------------------------

TEST(AgentCall, StrictKeyingRefusesAPlainOfferWith488OnTheWire) {
    // The offer has a codec in common with bob, so his phone shows the call and the refusal comes
    // only when the engine is asked to answer. engine.answer returns the error to its caller and
    // also sends the 488.
    Net net;
    Phone& alice = net.add("alice", 1, 1000, catalogue(SrtpPolicy::NotOffered));
    Phone& bob = net.add("bob", 2, 440, catalogue(SrtpPolicy::Required));
    auto placed = alice.engine.place(alice.port, alice.account, CallRequest{"sip:bob@127.0.0.2", {}, {}, false},
                                     alice.media, net.now);
    ASSERT_TRUE(placed);
    net.settle();
    auto incoming = bob.last_incoming();
    ASSERT_TRUE(incoming);
    auto answered = bob.engine.answer(bob.port, *incoming, bob.media, net.now);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().kind, MediaError::Kind::SrtpRequired);
    net.settle();
    // Exactly one final answer may leave bob: a 488 and no 200 beside it.
    EXPECT_EQ(bob.sent_starting("SIP/2.0 488").size(), 1u);
    EXPECT_TRUE(bob.sent_starting("SIP/2.0 200").empty());
    auto ended = std::find_if(alice.signalled.begin(), alice.signalled.end(),
                              [](const UaEvent& e) { return e.kind == UaEvent::Kind::CallEnded; });
    ASSERT_NE(ended, alice.signalled.end());
    // Alice has placed a single call, so the first CallEnded in her list is the refused one, and
    // it carries the status from the wire.
    EXPECT_EQ(ended->status, 488);
    EXPECT_FALSE(alice.started(*placed));
    EXPECT_FALSE(bob.started(*incoming));
}

// An offer that shares no codec with bob's catalogue is refused 488 as it arrives: bob
// never hears of the call, nothing rings, and alice's call ends with the refusal.
TEST(AgentCall, AnOfferWithNoCodecInCommonIsRefusedWith488BeforeItIsShown) {
    Net net;
    codec::CodecCatalog only_pcma = catalogue(SrtpPolicy::NotOffered);
    // Each side is cut down to one codec, PCMA against PCMU, while the keying policy is equal. The
    // codec is therefore the only thing that can cause the 488.
    only_pcma.codecs = {Codec::Pcma};
    Phone& alice = net.add("alice", 1, 1000, only_pcma);
    codec::CodecCatalog only_pcmu = catalogue(SrtpPolicy::NotOffered);
    only_pcmu.codecs = {Codec::Pcmu};
    Phone& bob = net.add("bob", 2, 440, only_pcmu);
    auto placed = alice.engine.place(alice.port, alice.account, CallRequest{"sip:bob@127.0.0.2", {}, {}, false},
                                     alice.media, net.now);
    ASSERT_TRUE(placed);
    net.settle();
    EXPECT_FALSE(bob.last_incoming()) << "the call was shown";
    EXPECT_EQ(bob.sent_starting("SIP/2.0 488").size(), 1u);
    // The prefix "SIP/2.0 18" covers 180 to 189, so it rules out ringing as well as session
    // progress.
    EXPECT_TRUE(bob.sent_starting("SIP/2.0 18").empty());
    EXPECT_TRUE(bob.sent_starting("SIP/2.0 200").empty());
    EXPECT_TRUE(std::any_of(alice.signalled.begin(), alice.signalled.end(), [&](const UaEvent& e) {
        return e.kind == UaEvent::Kind::CallEnded && e.call == *placed && e.status == 488;
    }));
    // Bob's side still reports the end of a call. Its handle is left unchecked because no incoming
    // call event has given the test one.
    EXPECT_TRUE(std::any_of(bob.signalled.begin(), bob.signalled.end(), [&](const UaEvent& e) {
        return e.kind == UaEvent::Kind::CallEnded && e.status == 488;
    }));
    EXPECT_FALSE(alice.started(*placed));
}

// Without SDP in the INVITE the roles turn round: bob's 200 carries the offer, and alice owes the
// answer. The test stops at that point and checks what each side holds.
TEST(AgentCall, AnOfferlessInviteIsAnsweredWithAnOfferInThe2xx) {
    Net net;
    Phone& alice = net.add("alice", 1, 1000, catalogue(SrtpPolicy::Required));
    Phone& bob = net.add("bob", 2, 440, catalogue(SrtpPolicy::Required));
    // Placed through the agent and not the engine, with no offer set on the outgoing call, so the
    // INVITE leaves without a body.
    auto placed = alice.agent.call(ua::AccountId{static_cast<std::uint32_t>(alice.account.value)},
                                   *ua::OutgoingCall::to("sip:bob@127.0.0.2"), net.now);
    ASSERT_TRUE(placed);
    net.settle();
    auto incoming = bob.last_incoming();
    ASSERT_TRUE(incoming);
    EXPECT_FALSE(bob.signalled.back().body);
    ASSERT_TRUE(bob.engine.answer(bob.port, *incoming, bob.media, net.now));
    net.settle();
    const auto ok = bob.sent_starting("SIP/2.0 200");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_NE(ok[0].find("m=audio 40000 RTP/SAVP 0"), std::string::npos);
    EXPECT_NE(ok[0].find("a=crypto:1 "), std::string::npos);
    const Managed* r = bob.engine.record(*incoming);
    ASSERT_TRUE(r && r->local);
    // Alice has not answered yet, so bob's record holds his own offer and no remote description.
    EXPECT_FALSE(r->remote);
    const auto confirmed = std::find_if(alice.signalled.begin(), alice.signalled.end(), [](const UaEvent& e) {
        return e.kind == UaEvent::Kind::CallConfirmed;
    });
    ASSERT_NE(confirmed, alice.signalled.end());
    // The event stands for the 2xx, and its body is the offer that the application has to answer.
    ASSERT_TRUE(confirmed->final_response && confirmed->body);
    EXPECT_NE(confirmed->body->find("a=crypto:1 "), std::string::npos);
}


// ---- What the port makes of the agent's events --------------------------------------

OwnedMessage message(std::string_view head, std::string_view content_type, std::string_view body) {
    // The head has to end in CRLF and must not bring these two headers itself. An empty content
    // type leaves its header out, and the length is counted from the body, so it is right for each
    // row.
    std::string text(head);
    if (!content_type.empty()) text += "Content-Type: " + std::string(content_type) + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    std::vector<HeaderSlot> slots;
    auto raw = parse(text, slots, false);
    EXPECT_TRUE(raw) << text;
    // The owned message has to outlive text and slots, which end with this function. On a parse
    // failure the expectation is recorded and an empty message returned, so the table can still be
    // built.
    return raw ? raw->to_owned() : OwnedMessage{};
}

// Heads without the closing empty line, which message() adds after the content headers.
constexpr std::string_view kInvite =
    "INVITE sip:bob@127.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK1\r\nFrom: <sip:a@x>;tag=1\r\n"
    "To: <sip:bob@127.0.0.2>\r\nCall-ID: c1\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\n";
constexpr std::string_view kRinging =
    "SIP/2.0 183 Session Progress\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK1\r\nFrom: <sip:a@x>;tag=1\r\n"
    "To: <sip:bob@127.0.0.2>;tag=2\r\nCall-ID: c1\r\nCSeq: 1 INVITE\r\n";
constexpr std::string_view kSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\nm=audio 4 RTP/AVP 0\r\n";

// Each row pairs an event of the agent with the engine event expected from it, and engine_event_of
// is the function that makes the one into the other.
TEST(AgentPortEvents, TheFieldsTheMediaReadsComeAcross) {
    namespace ev = ua::event;
    // The agent and the engine have handle types of their own, and a call keeps its number across
    // them: 7 here has to arrive as the 7 further down.
    const ua::CallHandle c{7};
    // The metadata part stands first, so the SDP has to be found by its content type. Taking the
    // first part would yield <x/>.
    const std::string multipart = "--b\r\nContent-Type: application/rs-metadata+xml\r\n\r\n<x/>\r\n--b\r\n"
                                  "Content-Type: application/sdp\r\n\r\n" + std::string(kSdp) + "\r\n--b--\r\n";
    struct Case {
        const char* name;
        ua::UaEvent event;
        UaEvent expected;
    };
    // Starts from a default event and lets fill set what the row expects. Since whole events are
    // compared, a field that the port sets without need fails the row too.
    const auto want = [](UaEvent::Kind kind, std::optional<CallHandle> call, auto&& fill) {
        UaEvent e;
        e.kind = kind;
        e.call = call;
        fill(e);
        return e;
    };
    const auto nothing = [](UaEvent&) {};
    const CallHandle seven{7};
    // Some rows work in pairs. The answered row passes a 183 and still expects final_response,
    // which therefore follows from there being a message at all; the acknowledged row passes none.
    // Likewise held_here is set when both ends hold and stays false when only the far end does.
    const std::vector<Case> cases = {
        {"incoming call, its SDP inside a multipart body",
         ev::IncomingCall{c, ua::AccountId{2}, message(kInvite, "multipart/mixed;boundary=b", multipart), nullptr},
         want(UaEvent::Kind::IncomingCall, seven, [&](UaEvent& e) { e.account = AccountId{2}; e.body = std::string(kSdp); })},
        {"incoming call without a body",
         ev::IncomingCall{c, std::nullopt, message(kInvite, "", ""), nullptr},
         want(UaEvent::Kind::IncomingCall, seven, nothing)},
        {"early media", ev::CallProgress{c, ua::CallState::EarlyMedia, StatusCode(183), message(kRinging, "application/sdp", kSdp)},
         want(UaEvent::Kind::CallProgress, seven, [&](UaEvent& e) { e.status = 183; e.body = std::string(kSdp); })},
        {"fork", ev::CallForked{c, ua::CallHandle{9}},
         want(UaEvent::Kind::CallForked, seven, [](UaEvent& e) { e.sibling = CallHandle{9}; })},
        {"answered", ev::CallConfirmed{c, message(kRinging, "application/sdp", kSdp), false},
         want(UaEvent::Kind::CallConfirmed, seven, [&](UaEvent& e) { e.final_response = true; e.body = std::string(kSdp); })},
        {"acknowledged", ev::CallConfirmed{c, std::nullopt, false}, want(UaEvent::Kind::CallConfirmed, seven, nothing)},
        {"held by both ends",
         ev::SessionChanged{c, ua::Hold::Both, std::make_shared<const WipingText>("L"), std::make_shared<const WipingText>("R")},
         want(UaEvent::Kind::SessionChanged, seven, [](UaEvent& e) { e.local_body = "L"; e.remote_body = "R"; e.held_here = true; })},
        {"held by the far end only", ev::SessionChanged{c, ua::Hold::Remote, std::nullopt, std::nullopt},
         want(UaEvent::Kind::SessionChanged, seven, nothing)},
        {"re-offer", ev::Reoffer{c, message(kInvite, "application/sdp", kSdp)},
         want(UaEvent::Kind::Reoffer, seven, [&](UaEvent& e) { e.body = std::string(kSdp); })},
        {"change failed, retried", ev::SessionChangeFailed{c, StatusCode(491), Duration{2, 0}, std::nullopt},
         want(UaEvent::Kind::SessionChangeFailed, seven, [](UaEvent& e) { e.will_retry = true; e.status = 491; })},
        {"change failed for good", ev::SessionChangeFailed{c, StatusCode(488), std::nullopt, std::nullopt},
         want(UaEvent::Kind::SessionChangeFailed, seven, [](UaEvent& e) { e.status = 488; })},
        {"ended", ev::CallEnded{c, ua::CallEndReason::ForkLost, StatusCode(487), std::nullopt, std::nullopt, {}},
         want(UaEvent::Kind::CallEnded, seven, [](UaEvent& e) { e.reason = CallEndReason::ForkLost; e.status = 487; })},
        {"keypad INFO", ev::DtmfReceived{c, '#', 250},
         want(UaEvent::Kind::DtmfReceived, seven, [](UaEvent& e) { e.key = U'#'; e.duration_ms = 250; })},
        {"trickled candidates", ev::TrickleIce{c, std::make_shared<const std::string>("a=candidate:1")},
         want(UaEvent::Kind::TrickleIce, seven, [](UaEvent& e) { e.body = "a=candidate:1"; })},
        {"a late answer that could not go", ev::AnswerFailed{c, std::nullopt}, want(UaEvent::Kind::AnswerFailed, seven, nothing)},
        {"replaced", ev::CallReplaced{c, ua::CallHandle{3}},
         want(UaEvent::Kind::CallReplaced, seven, [](UaEvent& e) { e.sibling = CallHandle{3}; })},
        {"registered",
         ev::Registered{ua::AccountId{2}, Duration{3600, 500'000'000}, Duration{1800, 0}, OwnedMessage{}, {}},
         want(UaEvent::Kind::Registered, std::nullopt, [](UaEvent& e) {
             e.account = AccountId{2};
             // The event's duration has a fraction on top of 3600 seconds, and only the whole
             // seconds come across.
             e.expires_s = 3600;
             e.refresh_in_s = 1800;
         })},
        {"registration failed",
         ev::RegistrationFailed{ua::AccountId{2}, ua::RegistrationFailure::BadCredentials, StatusCode(403), Duration{30, 0}, std::nullopt},
         want(UaEvent::Kind::RegistrationFailed, std::nullopt, [](UaEvent& e) {
             e.account = AccountId{2};
             e.failure = RegistrationFailure::BadCredentials;
             e.status = 403;
             e.retry_in_s = 30;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is wrapped in EXPECT_TRUE, which prints no fields, so the trace with the
        // row's name is what identifies a mismatch.
        EXPECT_TRUE(engine_event_of(c.event) == c.expected);
    }
}


// Media may go to loopback only when the call's signalling does: the port reads where
// the agent sends the call's requests.
TEST(AgentPortQueries, SignallingOnLoopbackFollowsTheCallsFirstHop) {
    struct Case {
        const char* name;
        IpAddr here;
        IpAddr proxy;
        std::optional<bool> loopback;
    };
    const Case cases[] = {
        {"all on loopback", IpAddr::v4(127, 0, 0, 1), IpAddr::v4(127, 0, 0, 9), true},
        {"a proxy elsewhere", IpAddr::v4(192, 0, 2, 1), IpAddr::v4(192, 0, 2, 9), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ua::UserAgent agent = Phone::make_agent(1);
        AgentPort port(agent);
        const SocketAddr sip{c.here, 5060};
        // The agent opens no socket itself; it is told that kUdp is bound to this address, and the
        // test needs no network.
        ASSERT_TRUE(agent.receive(ua::NetworkInput::Bound{kUdp, sip, TransportProtocol{TransportProtocol::Udp}, std::nullopt},
                                  at_ms(0)));
        const std::string contact = "sip:alice@" + c.here.to_string() + ":5060";
        const auto id = agent.add_account(ua::Account(uri("sip:alice@example.org"), std::nullopt, uri(contact),
                                                      SocketAddr{c.proxy, 5060}, kUdp));
        // Both rows dial the same name at example.org, so the differing result has to come from
        // the addresses in the row and not from the URI.
        auto placed = agent.call(id, *ua::OutgoingCall::to("sip:bob@example.org"), at_ms(0));
        ASSERT_TRUE(placed) << placed.error().message();
        const CallHandle call{placed->value};
        EXPECT_EQ(port.signalling_on_loopback(call), c.loopback);
        EXPECT_EQ(port.call_account(call), AccountId{id.value});
        // Nothing has been answered, so the call is still at its first state, and as no offer was
        // given there is no local description either.
        EXPECT_EQ(port.call_state(call), CallState::Calling);
        EXPECT_FALSE(port.has_local_description(call));
        const auto parties = port.call_parties(call);
        ASSERT_TRUE(parties);
        EXPECT_FALSE(parties->incoming);
        EXPECT_EQ(parties->to, "sip:bob@example.org");
        EXPECT_EQ(port.address_of_record(AccountId{id.value}), "sip:alice@example.org");
        // Handles the agent never gave name nothing.
        EXPECT_EQ(port.signalling_on_loopback(CallHandle{call.value + 1}), std::nullopt);
        EXPECT_EQ(port.signalling_on_loopback(CallHandle{1ull << 40}), std::nullopt);
        EXPECT_FALSE(port.change_formats(CallHandle{1ull << 40}, "v=0", at_ms(0)));
    }
}

// ---- The port's operations, end to end -----------------------------------------------

// The value of a message's first header field of this name.
std::string field_of(std::string_view message, std::string_view name) {
    // The CRLF in front ties the name to the start of a line, so "To" does not match inside
    // another field. The comparison is case-sensitive, and the start line is not searched as a
    // field.
    const std::string head = "\r\n" + std::string(name) + ": ";
    const auto at = message.find(head);
    if (at == std::string_view::npos) return {};
    const auto from = at + head.size();
    // A field without a CRLF after it yields the rest of the message, because substr cuts an
    // oversized length.
    return std::string(message.substr(from, message.find("\r\n", from) - from));
}

// Each operation the engine drives names the agent's call or is refused in the agent's
// words; nothing is sent for a call the agent never gave.
TEST(AgentPortQueries, OperationsOnCallsTheAgentCannotActOnAreRefusedInItsWords) {
    // Needs no second phone: the test plays the far end itself. It takes the INVITE out of the
    // agent, feeds back a 180 made from it, and then tries operations that do not fit an outgoing
    // call that rings.
    ua::UserAgent agent = Phone::make_agent(1);
    AgentPort port(agent);
    ASSERT_TRUE(agent.receive(ua::NetworkInput::Bound{kUdp, on(1, 5060), TransportProtocol{TransportProtocol::Udp},
                                                      std::nullopt},
                              at_ms(0)));
    const auto id = agent.add_account(ua::Account(uri("sip:alice@127.0.0.1"), std::nullopt, uri("sip:alice@127.0.0.1:5060"),
                                                  on(9, 5060), kUdp));
    auto placed = agent.call(id, *ua::OutgoingCall::to("sip:bob@127.0.0.2"), at_ms(0));
    ASSERT_TRUE(placed);
    const CallHandle calling{placed->value};
    // A provisional answer lets the INVITE be cancelled.
    auto invite = agent.poll_transmit();
    ASSERT_TRUE(invite);
    const std::string sent(invite->payload.bytes());
    std::string ringing = "SIP/2.0 180 Ringing\r\n";
    // A response repeats these fields of its request, and the agent matches it by the Via branch
    // and the CSeq. The tag added to To is the far end's part of the dialog identifier.
    for (std::string_view name : {"Via", "From", "To", "Call-ID", "CSeq"}) {
        ringing += std::string(name) + ": " + field_of(sent, name) + (name == "To" ? ";tag=b" : "") + "\r\n";
    }
    ringing += "Content-Length: 0\r\n\r\n";
    ASSERT_TRUE(agent.receive(ua::NetworkInput::Datagram{on(9, 5060), on(1, 5060), kUdp, ringing}, at_ms(1)));
    // Empties the agent's queue, so that a datagram polled later can only come from the hangups
    // below.
    while (agent.poll_transmit()) {
    }
    using Op = std::function<std::optional<std::string>(CallHandle)>;
    // None means that the operation went through, so an unexpected success fails the text
    // comparisons below as well.
    const auto refusal = [](const auto& r) -> std::optional<std::string> {
        if (r) return std::nullopt;
        return r.error().text;
    };
    struct Case {
        const char* name;
        Op op;
        const char* on_calling;  // the refusal for a call the far end is ringing
    };
    const Case cases[] = {
        {"accept a transfer", [&](CallHandle c) { return refusal(port.accept_transfer(c, CallRequest{}, at_ms(1))); },
         "the call is ringing"},
        {"update recording metadata",
         [&](CallHandle c) { return refusal(port.update_recording_metadata(c, "<recording/>", at_ms(1))); },
         "the call is not a recording session"},
        {"ring", [&](CallHandle c) { return refusal(port.ring(c, WipingText(kSdp), at_ms(1))); }, "the call is ringing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first handle does not fit in 32 bits and the second is merely unused; both have to
        // give the same refusal.
        EXPECT_EQ(c.op(CallHandle{1ull << 40}), "no such call");
        EXPECT_EQ(c.op(CallHandle{calling.value + 1}), "no such call");
        const auto on_calling = c.op(calling);
        ASSERT_TRUE(on_calling);
        EXPECT_NE(on_calling->find(c.on_calling), std::string::npos) << *on_calling;
    }
    // Each refusal carries the agent's own, so the C interface reports the agent's status
    // for it, not a generic media one.
    const auto rung = port.ring(calling, WipingText(kSdp), at_ms(1));
    ASSERT_FALSE(rung);
    ASSERT_TRUE(rung.error().cause.error);
    EXPECT_TRUE(rung.error().cause.error->get_if<ua::UaError::WrongState>());
    const auto unknown = port.ring(CallHandle{1ull << 40}, WipingText(kSdp), at_ms(1));
    ASSERT_FALSE(unknown);
    // This ASSERT comes before the dereference: an error that did not start in the agent might
    // have no agent error inside.
    ASSERT_TRUE(unknown.error().cause.error);
    EXPECT_TRUE(unknown.error().cause.error->get_if<ua::UaError::NoSuchCall>());
    // Ending a call the agent does not hold does nothing; ending the calling one cancels it.
    port.hangup(CallHandle{1ull << 40}, at_ms(1));
    port.hangup(CallHandle{calling.value + 1}, at_ms(1));
    EXPECT_FALSE(agent.poll_transmit());
    // The INVITE has no final answer yet, so the call is ended by a CANCEL and not by a BYE.
    port.hangup(calling, at_ms(200));
    auto cancel = agent.poll_transmit();
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(cancel->payload.bytes().starts_with("CANCEL ")) << cancel->payload.bytes();
}

// The REFER makes alice's engine place a second call, whose outcome is reported back to bob. He
// then leaves, which ends the first call on both sides, and the tones show that alice's audio now
// runs with carol.
TEST(AgentCall, ABlindTransferAcceptedThroughTheEngineMovesTheAudioToTheNewCall) {
    Net net;
    Phone& alice = net.add("alice", 1, 1000, catalogue(SrtpPolicy::Required));
    Phone& bob = net.add("bob", 2, 440, catalogue(SrtpPolicy::Required));
    Phone& carol = net.add("carol", 3, 600, catalogue(SrtpPolicy::Required));
    auto call = connect(net, alice, bob);
    ASSERT_TRUE(call);
    ASSERT_TRUE(alice.started(call->caller));

    // Bob hands alice on to carol; alice's engine takes the REFER up.
    ASSERT_TRUE(bob.agent.transfer(agent_handle(call->callee), uri("sip:carol@127.0.0.3"), net.now));
    net.settle();
    ASSERT_TRUE(alice.saw(UaEvent::Kind::TransferRequested, call->caller));
    // The target is left empty, so the address comes from the REFER. The Subject header shows that
    // the rest of the request is still carried into the new INVITE.
    auto moved = alice.engine.accept_transfer(alice.port, call->caller, alice.media,
                                              CallRequest{"", {{"Subject", "handed over"}}, {}, false}, net.now);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_NE(*moved, call->caller);
    net.settle();
    // 202 is the acceptance of the REFER, not the outcome of the transfer, which reaches bob later
    // as TransferDone.
    EXPECT_EQ(alice.sent_starting("SIP/2.0 202").size(), 1u);
    auto incoming = carol.last_incoming();
    ASSERT_TRUE(incoming);
    const auto invites = alice.sent_starting("INVITE sip:carol@127.0.0.3");
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_EQ(field_of(invites[0], "Subject"), "handed over");
    // The new call is keyed like a call placed directly: alice's policy requires SRTP, so her
    // INVITE has to offer a key.
    EXPECT_NE(invites[0].find("a=crypto:1 "), std::string::npos);
    ASSERT_TRUE(carol.engine.answer(carol.port, *incoming, carol.media, net.now));
    net.settle();
    net.run_ms(200);

    // The new call runs; bob heard it succeed and left, which ended the old one.
    EXPECT_TRUE(alice.started(*moved));
    EXPECT_TRUE(std::any_of(bob.signalled.begin(), bob.signalled.end(), [&](const UaEvent& e) {
        return e.kind == UaEvent::Kind::TransferDone && e.call == call->callee && e.status == 200;
    }));
    EXPECT_EQ(ending_order(alice, call->caller), (std::vector<std::string>{"CallEnded", "Ended"}));
    EXPECT_EQ(ending_order(bob, call->callee), (std::vector<std::string>{"CallEnded", "Ended"}));
    EXPECT_FALSE(alice.engine.share(call->caller));

    alice.talking = carol.talking = true;
    net.run_ms(2000);
    expect_hears(alice, carol);
    expect_hears(carol, alice);
    const auto security = alice.with_session(*moved, [](MediaSession& s) { return s.security(); });
    EXPECT_EQ(security.exchange, Exchange::Sdes);
    EXPECT_TRUE(security.keys_in_place);
    EXPECT_TRUE(alice.failures(*moved).empty());
    // The REFER is spent with the call that carried it.
    EXPECT_FALSE(alice.engine.accept_transfer(alice.port, call->caller, alice.media, CallRequest{}, net.now));
}

// The tag of the crypto line that offers this suite in a description's text.
std::string crypto_tag(std::string_view sdp, std::string_view suite) {
    // "a=crypto:" has 9 characters, so line starts at the tag: from "a=crypto:2
    // AES_CM_128_HMAC_SHA1_80 inline:..." it returns "2". A suite that is not offered gives an
    // empty string.
    for (auto at = sdp.find("a=crypto:"); at != std::string_view::npos; at = sdp.find("a=crypto:", at + 1)) {
        const auto line = sdp.substr(at + 9, sdp.find("\r\n", at) - at - 9);
        const auto space = line.find(' ');
        // The space after the suite keeps a name from matching a longer one that begins with it.
        if (line.substr(space + 1).starts_with(std::string(suite) + " ")) return std::string(line.substr(0, space));
    }
    return {};
}

// The call leaves alice's agent without an offer, so bob offers in the 200 and the answer can only
// travel in the ACK. The test writes that answer by hand, as alice's engine did not place the
// call.
TEST(AgentCall, TheAnswerToTheOfferOfA2xxGoesInTheAckAndStartsTheAnswerersMedia) {
    Net net;
    Phone& alice = net.add("alice", 1, 1000, catalogue(SrtpPolicy::Required));
    Phone& bob = net.add("bob", 2, 440, catalogue(SrtpPolicy::Required));
    std::uint64_t rtp_to_alice = 0;
    net.wire.tap = [&](const DatagramSwitch::Datagram& d) {
        if (d.from == bob.media && d.to == alice.media) ++rtp_to_alice;
    };
    auto placed = alice.agent.call(ua::AccountId{static_cast<std::uint32_t>(alice.account.value)},
                                   *ua::OutgoingCall::to("sip:bob@127.0.0.2"), net.now);
    ASSERT_TRUE(placed);
    const CallHandle caller{placed->value};
    net.settle();
    auto incoming = bob.last_incoming();
    ASSERT_TRUE(incoming);
    ASSERT_TRUE(bob.engine.answer(bob.port, *incoming, bob.media, net.now));
    net.settle();
    ASSERT_TRUE(alice.saw(UaEvent::Kind::CallConfirmed, caller));
    // The ACK waits for the answer, and without one nothing is settled.
    EXPECT_TRUE(alice.sent_starting("ACK ").empty());
    EXPECT_FALSE(bob.started(*incoming));

    const auto offer = bob.sent_starting("SIP/2.0 200");
    ASSERT_EQ(offer.size(), 1u);
    // An SDES answer has to repeat the tag of the line it accepts, so the tag is read from bob's
    // offer and not assumed.
    const std::string tag = crypto_tag(offer[0], "AES_CM_128_HMAC_SHA1_80");
    ASSERT_FALSE(tag.empty());
    // This suite takes a 16-byte key and a 14-byte salt, 30 bytes or 40 base64 characters, so
    // another value here has to keep that length.
    const std::string answer = "v=0\r\no=- 5 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                               "m=audio 40000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\na=crypto:" + tag +
                               " AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR\r\n";
    ASSERT_TRUE(alice.port.answer(caller, WipingText(answer), net.now));
    net.settle();
    const auto acks = alice.sent_starting("ACK ");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_NE(acks[0].find("inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR"), std::string::npos);
    ASSERT_TRUE(bob.started(*incoming));
    const auto security = bob.with_session(*incoming, [](MediaSession& s) { return s.security(); });
    EXPECT_EQ(security.exchange, Exchange::Sdes);
    EXPECT_TRUE(security.keys_in_place);
    EXPECT_EQ(bob.with_session(*incoming, [](MediaSession& s) { return s.plan().remote_address; }), alice.media);
    // Only bob talks, and the tap counts his packets on the wire. Alice's engine was bypassed, so
    // there is no playback on her side to check for a tone.
    bob.talking = true;
    net.run_ms(1000);
    // At a packet every 20 ms, 1000 ms make 50, so 45 leaves room for the start of the stream.
    EXPECT_GE(rtp_to_alice, 45u);
    EXPECT_TRUE(bob.failures(*incoming).empty());
    // The answer went once.
    EXPECT_FALSE(alice.port.answer(caller, WipingText(answer), net.now));
    EXPECT_EQ(alice.sent_starting("ACK ").size(), 1u);
}

// Two phones ring for one INVITE and answer one after the other. The tap shows where the INVITE
// went first, and the number of confirmed calls with running media shows how many branches alice
// kept.
TEST(AgentCall, PlacingCarriesTheFirstHopAndTheForkPolicyToTheAgent) {
    struct Case {
        const char* name;
        bool straight_to_bob;
        bool keep_all_forks;
        std::size_t calls_kept;
    };
    const Case cases[] = {
        {"through the account's proxy, one branch kept", false, false, 1},
        {"straight to the phone", true, false, 1},
        {"every answering branch kept", false, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Net net;
        Phone& alice = net.add("alice", 1, 1000, catalogue(SrtpPolicy::NotOffered));
        Phone& bob = net.add("bob", 2, 440, catalogue(SrtpPolicy::NotOffered));
        Phone& carol = net.add("bob", 3, 600, catalogue(SrtpPolicy::NotOffered));
        std::vector<SocketAddr> first_hops;
        net.wire.tap = [&](const DatagramSwitch::Datagram& d) {
            if (d.from == alice.sip && d.text().starts_with("INVITE ")) first_hops.push_back(d.to);
        };
        net.wire.mirror(bob.sip, carol.sip);
        CallRequest request{"sip:bob@127.0.0.2", {}, {}, false};
        // An explicit destination takes the place of the account's proxy as first hop; left unset,
        // the INVITE goes to the router.
        if (c.straight_to_bob) request.destination = CallDestination{kUdp.value, bob.sip};
        request.keep_all_forks = c.keep_all_forks;
        auto placed = alice.engine.place(alice.port, alice.account, request, alice.media, net.now);
        ASSERT_TRUE(placed) << placed.error().message();
        net.settle();
        net.wire.unmirror(bob.sip);
        // The proxy hands the INVITE on as it came, so only the first datagram tells.
        ASSERT_FALSE(first_hops.empty());
        EXPECT_EQ(first_hops.front(), c.straight_to_bob ? bob.sip : Net::router());
        // A copy that was handed on is addressed to a phone, so the router is counted once as a
        // target, or not at all when the INVITE goes straight to bob. A retransmission to the
        // router would raise the count and fail.
        EXPECT_EQ(std::count(first_hops.begin(), first_hops.end(), Net::router()), c.straight_to_bob ? 0 : 1);
        auto at_bob = bob.last_incoming(), at_carol = carol.last_incoming();
        ASSERT_TRUE(at_bob && at_carol);
        ASSERT_TRUE(bob.agent.ring(agent_handle(*at_bob), std::nullopt, net.now));
        ASSERT_TRUE(carol.agent.ring(agent_handle(*at_carol), std::nullopt, net.now));
        net.settle();
        // Bob answers first and the wire settles before carol tries. Where one branch is kept, her
        // call may be cancelled by then, which is why her result is ignored.
        ASSERT_TRUE(bob.engine.answer(bob.port, *at_bob, bob.media, net.now));
        net.settle();
        (void)carol.engine.answer(carol.port, *at_carol, carol.media, net.now);
        net.settle();
        net.run_ms(100);
        std::size_t kept = 0;
        for (CallHandle h : alice.port.calls()) {
            // A call counts when the agent holds it as confirmed and the engine has started its
            // media, so a branch that was answered and then dropped is left out.
            if (alice.port.call_state(h) == CallState::Confirmed && alice.started(h)) ++kept;
        }
        EXPECT_EQ(kept, c.calls_kept);
        const bool fork_lost = std::any_of(alice.signalled.begin(), alice.signalled.end(), [](const UaEvent& e) {
            return e.kind == UaEvent::Kind::CallEnded && e.reason == CallEndReason::ForkLost;
        });
        // ForkLost has to appear exactly when losing branches are dropped; keeping every fork must
        // not produce it.
        EXPECT_EQ(fork_lost, !c.keep_all_forks);
    }
}

// The engines stay out of this: the descriptions are written by hand, and the fragments go through
// the ports. What arrives is read from the TrickleIce events and from the INFO requests on the
// wire.
TEST(AgentCall, TrickleFragmentsCrossTheDialogInInfoBothWays) {
    Net net;
    Phone& alice = net.add("alice", 1, 1000, catalogue(SrtpPolicy::NotOffered));
    Phone& bob = net.add("bob", 2, 440, catalogue(SrtpPolicy::NotOffered));
    alice.agent.set_trickle_ice(true);
    bob.agent.set_trickle_ice(true);
    // Both descriptions declare trickle ICE, as the engine's will once its calls run ICE.
    const auto described = [](std::uint8_t host) {
        return "v=0\r\no=- 1 1 IN IP4 127.0.0." + std::to_string(host) + "\r\ns=-\r\nc=IN IP4 127.0.0." +
               std::to_string(host) + "\r\nt=0 0\r\na=ice-options:trickle\r\nm=audio 40000 RTP/AVP 0\r\n";
    };
    auto outgoing = *ua::OutgoingCall::to("sip:bob@127.0.0.2");
    outgoing.offer = SharedBytes(described(1));
    auto call = alice.agent.call(ua::AccountId{static_cast<std::uint32_t>(alice.account.value)}, outgoing, net.now);
    ASSERT_TRUE(call);
    const CallHandle placed{call->value};
    net.settle();
    auto incoming = bob.last_incoming();
    ASSERT_TRUE(incoming);
    ASSERT_TRUE(bob.port.answer(*incoming, WipingText(described(2)), net.now));
    net.settle();
    ASSERT_EQ(alice.port.call_state(placed), CallState::Confirmed);

    // The priority is what ICE's formula gives a host candidate of component 1: 126 * 2^24 + 65535
    // * 2^8 + 255 = 2130706431.
    const std::string from_alice = "a=ice-ufrag:al1c\r\na=ice-pwd:alicealicealicealicealic\r\na=mid:0\r\n"
                                   "a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host\r\n";
    // Bob's fragment ends with a=end-of-candidates and alice's does not, so the two bodies differ
    // in form too and cannot be mistaken for each other.
    const std::string from_bob = "a=ice-ufrag:b0b1\r\na=ice-pwd:bobbobbobbobbobbobbobbo\r\na=mid:0\r\n"
                                 "a=candidate:1 1 udp 2130706431 127.0.0.2 40000 typ host\r\na=end-of-candidates\r\n";
    ASSERT_TRUE(alice.port.trickle_ice(placed, from_alice, net.now));
    ASSERT_TRUE(bob.port.trickle_ice(*incoming, from_bob, net.now));
    net.settle();
    const auto heard = [](const Phone& p, CallHandle call) {
        std::vector<std::string> out;
        for (const auto& e : p.signalled) {
            if (e.kind == UaEvent::Kind::TrickleIce && e.call == call && e.body) out.emplace_back(*e.body);
        }
        return out;
    };
    // Comparing with a list of one element requires that the fragment arrives byte for byte and
    // just once.
    EXPECT_EQ(heard(bob, *incoming), std::vector<std::string>{from_alice});
    EXPECT_EQ(heard(alice, placed), std::vector<std::string>{from_bob});
    for (const Phone* p : {&alice, &bob}) {
        const auto infos = p->sent_starting("INFO ");
        ASSERT_EQ(infos.size(), 1u) << p->name;
        EXPECT_EQ(field_of(infos[0], "Info-Package"), "trickle-ice");
    }
    // Both handles name no call of alice's agent, and a fragment for them is refused instead of
    // being sent in some other dialog.
    EXPECT_FALSE(alice.port.trickle_ice(CallHandle{1ull << 40}, from_alice, net.now));
    EXPECT_FALSE(alice.port.trickle_ice(CallHandle{placed.value + 100}, from_alice, net.now));
}

// A recording server, scripted: it answers every INVITE with its two receiving streams
// and every BYE with 200, and keeps the requests it was sent.
struct RecordingServer {
    static SocketAddr sip() { return on(4, 5060); }
    std::vector<std::string> requests;
    // Goes up with each INVITE answered, so the reply to a re-INVITE carries o= version 2 after 1,
    // as a new description in the same session should.
    std::uint64_t version = 0;

    // The handler keeps a pointer to this object, which therefore must not be copied or moved, and
    // has to exist for as long as the wire may deliver to this address.
    explicit RecordingServer(Net& net) {
        net.wire.attach(sip(), [this, &net](DatagramSwitch::Datagram& d) {
            std::string m(d.text());
            requests.push_back(m);
            const bool invite = m.starts_with("INVITE ");
            // Other requests are stored without a reply. An ACK in particular is never answered in
            // SIP.
            if (!invite && !m.starts_with("BYE ")) return;
            std::string r = "SIP/2.0 200 OK\r\n";
            for (std::string_view name : {"Via", "From", "To", "Call-ID", "CSeq"}) {
                std::string value = field_of(m, name);
                // The first INVITE has no tag in To, and the answering side must add one to form
                // the dialog. Later requests already bring it and get it back unchanged.
                if (name == "To" && value.find(";tag=") == std::string::npos) value += ";tag=srs";
                r += std::string(name) + ": " + value + "\r\n";
            }
            std::string body;
            if (invite) {
                // The two ports have to match the addresses where the test attaches its counters:
                // 42000 + 2 * 0 and 42000 + 2 * 1.
                body = "v=0\r\no=srs 1 " + std::to_string(++version) +
                       " IN IP4 127.0.0.4\r\ns=-\r\nc=IN IP4 127.0.0.4\r\nt=0 0\r\n"
                       "m=audio 42000 RTP/AVP 0\r\na=label:1\r\na=recvonly\r\n"
                       "m=audio 42002 RTP/AVP 0\r\na=label:2\r\na=recvonly\r\n";
                // Later requests of the dialog are sent to this Contact, which is why the re-offer
                // in the test below arrives here without passing the proxy.
                r += "Contact: <sip:srs@127.0.0.4:5060>\r\nContent-Type: application/sdp\r\n";
            }
            r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            net.wire.send(sip(), d.from, r);
        });
    }
    std::vector<std::string> starting(std::string_view head) const {
        std::vector<std::string> out;
        for (const auto& m : requests) {
            if (m.starts_with(head)) out.push_back(m);
        }
        return out;
    }
};

// Each row reaches the recording server by another first hop. The steps are the same: start
// recording during a call, count the copied packets per stream, hold the call, stop recording, and
// see that the copies end while the call stays.
TEST(AgentRecording, ASessionPlacedThroughThePortCarriesBothDirectionsUntilItIsHungUp) {
    struct Case {
        const char* name;
        std::optional<std::string> destination;
        std::optional<std::string> transport;
        SocketAddr first_hop;
    };
    // The second and third rows name the same hop in two ways, by the number of a transport and by
    // the name of a protocol, and both have to lead straight to the server.
    const Case cases[] = {
        {"where the account sends", std::nullopt, std::nullopt, Net::router()},
        {"straight to the server on the stack transport it names", "127.0.0.4:5060", "1", on(4, 5060)},
        {"straight to the server on the account's flow of a protocol", "127.0.0.4:5060", "udp", on(4, 5060)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Net net;
        Phone& alice = net.add("alice", 1, 1000, catalogue(SrtpPolicy::NotOffered));
        Phone& bob = net.add("bob", 2, 440, catalogue(SrtpPolicy::NotOffered));
        RecordingServer server(net);
        std::array<std::uint64_t, 2> copies{};
        for (std::size_t stream : {0, 1}) {
            // stream is captured by value because it is the loop variable and gone when datagrams
            // arrive; copies is captured by reference so that the counts reach the test.
            net.wire.attach(on(4, static_cast<std::uint16_t>(42000 + 2 * stream)),
                            [&copies, stream](DatagramSwitch::Datagram&) { ++copies[stream]; });
        }
        // One entry for each distinct INVITE to the server, with the address its first copy went
        // to. Entry 0 is the start of the recording, entry 1 the re-offer after the hold.
        std::vector<std::pair<SocketAddr, std::string>> to_server;
        net.wire.tap = [&](const DatagramSwitch::Datagram& d) {
            // The proxy hands a request on as it came: the first copy tells where it went.
            if (d.from != alice.sip || !d.text().starts_with("INVITE sip:srs@")) return;
            if (std::none_of(to_server.begin(), to_server.end(), [&](const auto& m) { return m.second == d.text(); }))
                to_server.emplace_back(d.to, d.text());
        };
        auto call = connect(net, alice, bob);
        ASSERT_TRUE(call);
        alice.talking = bob.talking = true;
        net.run_ms(200);

        // The two addresses at the end are alice's own ends for the copies, one for each direction
        // of the call.
        auto recording = alice.engine.record_to(
            alice.port, call->caller,
            siprec::RecordRequest{"sip:srs@127.0.0.4", c.destination, c.transport, on(1, 41000), on(1, 41002)}, net.now);
        ASSERT_TRUE(recording) << recording.error().message();
        net.settle();
        ASSERT_EQ(to_server.size(), 1u);
        EXPECT_EQ(to_server[0].first, c.first_hop);
        EXPECT_NE(to_server[0].second.find("application/rs-metadata+xml"), std::string::npos);
        EXPECT_EQ(server.starting("INVITE ").size(), 1u);
        EXPECT_TRUE(alice.saw(UaEvent::Kind::CallConfirmed, *recording));
        net.run_ms(1000);
        // Both ports are checked separately: a recording of one direction alone would leave the
        // other counter at 0.
        EXPECT_GE(copies[0], 40u);
        EXPECT_GE(copies[1], 40u);

        // Holding the call changes who sends what: the server is told in a new document.
        ASSERT_TRUE(alice.agent.hold(agent_handle(call->caller), net.now));
        net.settle();
        // The re-offer goes where the server's Contact says: nothing recorded a route.
        ASSERT_EQ(to_server.size(), 2u);
        EXPECT_EQ(to_server[1].first, on(4, 5060));
        EXPECT_NE(to_server[1].second.find("application/rs-metadata+xml"), std::string::npos);
        EXPECT_NE(to_server[1].second.find("<datamode>complete</datamode>"), std::string::npos);
        // Only the part from "<recording" on is compared, as the headers of two INVITEs differ in
        // any case. If the tag were missing, substr would throw on npos, and the test would fail
        // there.
        EXPECT_NE(to_server[0].second.substr(to_server[0].second.find("<recording")),
                  to_server[1].second.substr(to_server[1].second.find("<recording")));

        ASSERT_TRUE(alice.engine.stop_recording_to(alice.port, call->caller, net.now));
        net.run_ms(200);
        EXPECT_TRUE(alice.saw(UaEvent::Kind::CallEnded, *recording));
        EXPECT_EQ(server.starting("BYE sip:srs@").size(), 1u);
        EXPECT_EQ(alice.sent_starting("BYE sip:srs@").size(), 1u);
        // The counts are taken 200 ms after the stop, when packets under way have landed. Both
        // phones keep talking through the next 500 ms, so equal counts mean that the copying has
        // ended and not that there was nothing to copy.
        const auto after = copies;
        net.run_ms(500);
        EXPECT_EQ(copies, after);
        // The recorded call goes on.
        EXPECT_TRUE(alice.engine.share(call->caller));
    }
}

// Each row must fail while the request is being read. The error names the input, and neither a
// call nor a SIP message may come of it.
TEST(AgentRecording, ADestinationThePortCannotReadIsRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::optional<std::string> destination;
        std::optional<std::string> transport;
        const char* refusal;
    };
    // In ::1:5060 the port cannot be told from a last group of the address, hence the need for
    // brackets. The last two rows have a destination or transport that is well formed by itself
    // but cannot be used in that combination.
    const Case cases[] = {
        {"a host name", "srs.example:5060", std::nullopt, "srs.example:5060 is not an address and a port"},
        {"no port", "127.0.0.4", std::nullopt, "127.0.0.4 is not an address and a port"},
        {"an IPv6 address without brackets", "::1:5060", std::nullopt, "::1:5060 is not an address and a port"},
        {"an unknown protocol", "127.0.0.4:5060", "sctp", "no transport sctp reaches 127.0.0.4:5060"},
        {"a transport without a destination", std::nullopt, "1", "a transport is read together with a destination"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Net net;
        Phone& alice = net.add("alice", 1, 1000, catalogue(SrtpPolicy::NotOffered));
        Phone& bob = net.add("bob", 2, 440, catalogue(SrtpPolicy::NotOffered));
        auto call = connect(net, alice, bob);
        ASSERT_TRUE(call);
        // The list of calls and the number of sent messages are noted before the attempt and
        // compared after the wire has settled, so a call made and dropped again would be noticed
        // by its messages.
        const auto calls = alice.port.calls();
        const auto sent = alice.sip_sent.size();
        auto recording = alice.engine.record_to(
            alice.port, call->caller,
            siprec::RecordRequest{"sip:srs@127.0.0.4", c.destination, c.transport, on(1, 41000), on(1, 41002)}, net.now);
        ASSERT_FALSE(recording);
        // The reason is searched for inside the message, so wording around it may change without
        // breaking the row.
        EXPECT_NE(recording.error().message().find(c.refusal), std::string::npos) << recording.error().message();
        net.settle();
        EXPECT_EQ(alice.port.calls(), calls);
        EXPECT_EQ(alice.sip_sent.size(), sent);
    }
}

// ---- The agent's decisions, as the engine logs them -----------------------------------

TEST(AgentPortDiagnostics, ADecisionReadsAsTheLogPrintsIt) {
    using diag::Decision;
    using diag::Reason;
    const auto with = [](Decision d, auto&& fill) {
        fill(d);
        return d;
    };
    struct Case {
        const char* name;
        Decision decision;
        std::optional<std::string_view> call_id;
        std::string line;
    };
    const std::array<std::uint8_t, 16> v6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Fields that a row leaves unset do not appear in its line, and a message without out set is
    // printed as "in". In the last row the literal is split after \xff because b is a hex digit
    // and would join the escape; the invalid byte is replaced by U+FFFD, which is EF BF BD in
    // UTF-8.
    const std::vector<Case> cases = {
        {"the stack-wide record", Decision::plain(Reason::TransportLost), std::nullopt, "transport.lost endpoint"},
        {"a request sent",
         with(Decision::plain(Reason::RequestSent), [](Decision& d) {
             d.message = Decision::Request{"INVITE"};
             d.out = true;
             d.bytes = 812;
             d.address = on(9, 5060);
             d.protocol = TransportProtocol::Udp;
         }),
         "c1@host", "request.sent call-id c1@host out INVITE 812 bytes 127.0.0.9:5060 UDP"},
        {"a response received over IPv6",
         with(Decision::plain(Reason::ResponseRetransmitted), [&](Decision& d) {
             d.message = Decision::Response{180};
             d.bytes = 400;
             d.address = SocketAddr{IpAddr::v6(v6), 5061};
             d.protocol = TransportProtocol::Tls;
         }),
         "c1", "response.retransmitted call-id c1 in 180 400 bytes [::1]:5061 TLS"},
        {"a size check",
         with(Decision::plain(Reason::TransportPromotedSize), [](Decision& d) { d.size = Decision::Size{1400, 1300}; }),
         "c1", "transport.promoted.size call-id c1 size 1400 limit 1300"},
        {"a Call-ID that is not UTF-8", Decision::plain(Reason::DialogCreated), std::string_view("a\xff" "b", 3),
         "dialog.created call-id a\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decision_line(c.decision, c.call_id), c.line);
    }
}

// The INVITE on the wire supplies the Call-ID, which finds the call's record among the agent's.
// The record is then compared with the decision lines that the pump wrote to the log.
TEST(AgentPortDiagnostics, TheAgentsRecordsReachTheEnginesLogOnceEach) {
    Net net;
    Phone& alice = net.add("alice", 1, 1000, catalogue(SrtpPolicy::NotOffered));
    Phone& bob = net.add("bob", 2, 440, catalogue(SrtpPolicy::NotOffered));
    auto call = connect(net, alice, bob);
    ASSERT_TRUE(call);
    ASSERT_TRUE(alice.agent.hangup(agent_handle(call->caller), net.now));
    net.run_ms(100);

    const auto invites = alice.sent_starting("INVITE ");
    ASSERT_EQ(invites.size(), 1u);
    const std::string call_id = field_of(invites[0], "Call-ID");
    ASSERT_FALSE(call_id.empty());
    const auto records = alice.port.diagnostics();
    ASSERT_FALSE(records.empty());
    // The first record is the stack-wide one, which belongs to no call and so has no key.
    EXPECT_FALSE(records.front().key);
    // Records are keyed by the raw bytes of the Call-ID, so the text is turned into a byte vector
    // for the comparison.
    const std::vector<std::uint8_t> key(call_id.begin(), call_id.end());
    auto record = std::find_if(records.begin(), records.end(), [&](const DiagnosticRecord& r) { return r.key == key; });
    ASSERT_NE(record, records.end());
    // The log is compared with the record as a whole further down, which works only if no decision
    // was dropped from it.
    EXPECT_EQ(record->dropped, 0u);
    // The byte count is taken from the INVITE that was really sent, and the address is the
    // proxy's, since the request leaves by way of the account's first hop.
    const std::string sent = "request.sent call-id " + call_id + " out INVITE " + std::to_string(invites[0].size()) +
                             " bytes 127.0.0.9:5060 UDP";
    EXPECT_NE(std::find(record->decisions.begin(), record->decisions.end(), sent), record->decisions.end());
    EXPECT_NE(std::find_if(record->decisions.begin(), record->decisions.end(),
                           [](const std::string& d) { return d.starts_with("request.sent") && d.find(" out BYE ") != std::string::npos; }),
              record->decisions.end());

    // The pump wrote the call's decisions once each, in the record's order.
    std::vector<std::string> logged;
    for (const auto& line : alice.log->lines) {
        // "decision " has 9 characters, and cutting them off leaves the decision as the record
        // holds it. Lines of other calls are left out by the Call-ID.
        if (line.starts_with("decision ") && line.find(" call-id " + call_id) != std::string::npos) logged.push_back(line.substr(9));
    }
    EXPECT_EQ(logged, record->decisions);
    // Port and agent read the same records.
    EXPECT_NE(alice.agent.diagnostics_json().find(call_id), std::string::npos);
}

}  // namespace
}  // namespace kelvor
