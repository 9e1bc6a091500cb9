// The end of a whole call between two phones: what leaves the wire after the session
// is gone (RTCP BYE, then the DTLS closing alert, which the far end's DTLS answers),
// the voice-quality PUBLISH to the account's collector, and the order of the events.
#include <gtest/gtest.h>

#include <algorithm>

#include "kelvor-ua/screening.hpp"
#include "kelvor/tests/phones.hpp"

namespace kelvor {
namespace {

using codec::SrtpPolicy;
using test_support::agent_handle;
using test_support::DatagramSwitch;
using test_support::loopback;
using test_support::PhoneNet;

codec::CodecCatalog pcmu(SrtpPolicy policy) {
    codec::CodecCatalog c;
    c.codecs = {codec::Codec::Pcmu};
    c.srtp = policy;
    return c;
}

// The end of `call` as the pump handed it out, by case name.
std::vector<std::string> ending(const test_support::Phone& p, CallHandle call) {
    std::vector<std::string> out;
    std::size_t ua_at = 0, media_at = 0;
    for (const auto& token : p.order) {
        if (token.starts_with("ua ")) {
            const UaEvent& e = p.signalled[ua_at++];
            if (e.call == call && e.kind == UaEvent::Kind::CallEnded) out.push_back("CallEnded");
            continue;
        }
        const auto& [c, e] = p.media_events[media_at++];
        if (c != call || out.empty()) continue;
        if (e.get<MediaEvent::Ended>()) out.push_back("Ended");
        else if (const auto* q = e.get<MediaEvent::QualityReportSent>()) out.push_back(q->ok ? "ReportSent" : "ReportFailed");
        else out.push_back("other");
    }
    return out;
}

// DTLS records (RFC 6347) carry content types 20 to 63 in their first byte; 21 is an alert.
bool dtls_alert(std::span<const std::uint8_t> d) { return d.size() > 13 && d[0] == 21 && d[1] == 0xFE; }
bool rtcp(std::span<const std::uint8_t> d) { return d.size() >= 8 && (d[0] >> 6) == 2 && d[1] >= 192 && d[1] <= 223; }

std::string header(const std::string& message, std::string_view name) {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const auto at = message.find(key);
    if (at == std::string::npos) return {};
    const auto from = at + key.size();
    return message.substr(from, message.find("\r\n", from) - from);
}

TEST(CallEnd, HangingUpSaysGoodbyeClosesDtlsAndPublishesTheQualityReportBeforeEnded) {
    struct Case {
        const char* name;
        SrtpPolicy policy;
        bool collector;
    };
    const Case cases[] = {
        {"DTLS-SRTP with a collector", SrtpPolicy::DtlsRequired, true},
        {"plain RTP with a collector", SrtpPolicy::NotOffered, true},
        {"plain RTP, no collector", SrtpPolicy::NotOffered, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool dtls = c.policy == SrtpPolicy::DtlsRequired;
        PhoneNet net;
        const std::optional<std::string> collector =
            c.collector ? std::optional<std::string>("sip:collector@127.0.0.8") : std::nullopt;
        auto& alice = net.add("alice", 1, pcmu(c.policy), collector);
        auto& bob = net.add("bob", 2, pcmu(c.policy));
        std::vector<std::string> published;
        net.wire.attach(loopback(8, 5060), [&](DatagramSwitch::Datagram& d) { published.emplace_back(d.text()); });
        // Everything on the wire between the two media sockets, once the call ends.
        bool ending_now = false;
        std::vector<DatagramSwitch::Datagram> after_end;
        net.wire.tap = [&](const DatagramSwitch::Datagram& d) {
            if (ending_now && d.from.ip.bytes[3] != 9 && d.from.port != 5060) after_end.push_back(d);
        };
        auto call = net.connect(alice, bob);
        ASSERT_TRUE(call);
        const auto [caller, callee] = *call;
        alice.talking = bob.talking = true;
        net.run_ms(1000);
        const std::uint32_t alice_ssrc = alice.with_session(caller, [](MediaSession& s) { return s.stream().ssrc(); });
        const std::uint32_t bob_ssrc = bob.with_session(callee, [](MediaSession& s) { return s.stream().ssrc(); });
        ASSERT_EQ(alice.with_session(caller, [](MediaSession& s) { return s.keyed(); }), dtls);

        // The BYE never reaches bob: his session still runs when alice's farewells come.
        net.drop = [](std::string_view m) { return m.starts_with("BYE "); };
        ending_now = true;
        ASSERT_TRUE(alice.agent.hangup(agent_handle(caller), net.now));
        net.settle();

        EXPECT_EQ(ending(alice, caller), (c.collector ? std::vector<std::string>{"CallEnded", "ReportSent", "Ended"}
                                                      : std::vector<std::string>{"CallEnded", "Ended"}));
        EXPECT_FALSE(alice.engine.share(caller));

        // Farewells, in order: the RTCP BYE, then (DTLS calls only) the closing alert.
        ASSERT_EQ(alice.farewells.size(), dtls ? 2u : 1u);
        EXPECT_TRUE(rtcp(alice.farewells[0].bytes));
        // A DTLS-SRTP line multiplexes its RTCP (RFC 5764 section 5.1.3).
        EXPECT_EQ(alice.farewells[0].destination, dtls ? bob.media : loopback(2, 40001));
        if (dtls) {
            EXPECT_TRUE(dtls_alert(alice.farewells[1].bytes));
            EXPECT_EQ(alice.farewells[1].destination, bob.media);
        }
        // Bob's DTLS read alice's close_notify and answered it with its own, his call
        // still up; a plain call has no DTLS to answer.
        ASSERT_TRUE(bob.engine.share(callee));
        const auto bob_alert = std::find_if(after_end.begin(), after_end.end(), [&](const auto& d) {
            return d.from == bob.media && d.to == alice.media && dtls_alert(d.bytes);
        });
        EXPECT_EQ(bob_alert != after_end.end(), dtls);
        if (dtls) {
            const auto alice_alert = std::find_if(after_end.begin(), after_end.end(), [&](const auto& d) {
                return d.from == alice.media && dtls_alert(d.bytes);
            });
            EXPECT_LT(alice_alert - after_end.begin(), bob_alert - after_end.begin());
        }

        // The report: one PUBLISH to the collector, about this call and its two streams.
        if (!c.collector) {
            EXPECT_TRUE(published.empty());
            EXPECT_TRUE(alice.sent_starting("PUBLISH ").empty());
            continue;
        }
        ASSERT_EQ(published.size(), 1u);
        const std::string& p = published[0];
        EXPECT_TRUE(p.starts_with("PUBLISH sip:collector@127.0.0.8 SIP/2.0\r\n")) << p;
        EXPECT_EQ(header(p, "Event"), "vq-rtcpxr");
        EXPECT_EQ(header(p, "Expires"), "0");
        EXPECT_EQ(header(p, "Content-Type"), "application/vq-rtcpxr");
        const std::string body = p.substr(p.find("\r\n\r\n") + 4);
        const std::string invite = alice.sent_starting("INVITE ").at(0);
        auto hex = [](std::uint32_t v) {
            char b[16];
            std::snprintf(b, sizeof b, "%x", v);
            return std::string(b);
        };
        EXPECT_TRUE(body.starts_with("VQSessionReport: CallTerm\r\nCallID: " + header(invite, "Call-ID") + "\r\n")) << body;
        EXPECT_NE(body.find("LocalAddr: IP=127.0.0.1 PORT=40000 SSRC=0x" + hex(alice_ssrc) + "\r\n"), std::string::npos)
            << body;
        EXPECT_NE(body.find("RemoteAddr: IP=127.0.0.2 PORT=40000 SSRC=0x" + hex(bob_ssrc) + "\r\n"), std::string::npos)
            << body;
        // The wall clock the stack was given: the session ran from its start to the hangup.
        EXPECT_NE(body.find("LocalMetrics:\r\nTimestamps:START=2023-05-05T22:21:52Z STOP=2023-05-05T22:21:53Z\r\n"
                            "SessionDesc:PT=0 PD=PCMU SR=8000\r\n"),
                  std::string::npos)
            << body;
        // G.711 is scored, and nothing was lost on the switch.
        EXPECT_NE(body.find("PacketLoss:NLR=0.0 JDR=0.0\r\n"), std::string::npos) << body;
        EXPECT_NE(body.find("\r\nQualityEst:RCQ="), std::string::npos) << body;
        const auto local_block = body.substr(body.find("LocalMetrics:"), body.find("RemoteMetrics:") - body.find("LocalMetrics:"));
        EXPECT_EQ(local_block.find("Signal:"), std::string::npos);
        EXPECT_EQ(local_block.find("EXTRI="), std::string::npos);
    }
}

// The tag parameter of a From or To value.
std::string tag_of(const std::string& value) {
    const auto at = value.find(";tag=");
    if (at == std::string::npos) return {};
    return value.substr(at + 5, value.find(';', at + 5) - at - 5);
}

// A session put in place of a running one (start_session over a call that has a
// slot) ends the old one as a call end would: its slot is closed to the audio side
// and its DTLS says close_notify through the farewells, which the far end answers.
// Ended calls' farewells wait for the host in a queue of at most 256: a host that never
// takes them finds the newest 256, oldest first, and a count of every one the queue lost.
TEST(CallEnd, FarewellsNobodyTakesKeepTheNewest256AndCountTheRest) {
    PhoneNet net;
    auto& alice = net.add("alice", 1, pcmu(SrtpPolicy::NotOffered));
    auto& bob = net.add("bob", 2, pcmu(SrtpPolicy::NotOffered));
    alice.hold_farewells = true;
    bob.agent.set_screening_rate(ua::screening::Rate::unlimited());
    constexpr std::size_t beyond = 20;
    std::vector<CallHandle> ended;
    for (std::size_t i = 0; i < MediaEngine::max_farewells + beyond; ++i) {
        auto call = net.connect(alice, bob);
        ASSERT_TRUE(call) << "call " << i;
        ASSERT_TRUE(alice.agent.hangup(agent_handle(call->first), net.now)) << "call " << i;
        net.settle();
        ended.push_back(call->first);
    }
    EXPECT_EQ(alice.engine.farewells_waiting(), MediaEngine::max_farewells);
    EXPECT_EQ(alice.engine.farewells_dropped(), beyond);
    for (std::size_t i = beyond; i < ended.size(); ++i) {
        auto f = alice.engine.poll_farewell();
        ASSERT_TRUE(f) << "call " << i;
        EXPECT_EQ(f->call, ended[i]) << "call " << i;
        EXPECT_TRUE(rtcp(f->bytes));
    }
    EXPECT_FALSE(alice.engine.poll_farewell());
}

TEST(CallEnd, AReplacedSessionIsClosedAndItsDtlsSaysGoodbye) {
    PhoneNet net;
    auto& alice = net.add("alice", 1, pcmu(SrtpPolicy::DtlsRequired));
    auto& bob = net.add("bob", 2, pcmu(SrtpPolicy::DtlsRequired));
    bool replacing = false;
    std::vector<DatagramSwitch::Datagram> after;
    net.wire.tap = [&](const DatagramSwitch::Datagram& d) {
        if (replacing) after.push_back(d);
    };
    auto call = net.connect(alice, bob);
    ASSERT_TRUE(call);
    const auto [caller, callee] = *call;
    net.run_ms(200);
    ASSERT_TRUE(alice.with_session(caller, [](MediaSession& s) { return s.keyed(); }));
    const auto old = alice.engine.share(caller);
    ASSERT_TRUE(old);

    SessionSettings settings;
    settings.call = caller;
    settings.plan = alice.with_session(caller, [](MediaSession& s) { return s.plan(); });
    settings.plan.keying.reset();
    auto fresh = MediaSession::create(std::move(settings), net.now);
    ASSERT_TRUE(fresh);
    replacing = true;
    const auto slot = alice.engine.start_session(caller, std::move(*fresh), net.now);
    EXPECT_EQ(alice.engine.share(caller), slot);
    {
        std::lock_guard lock(old->mutex);
        EXPECT_TRUE(old->closed);
    }
    EXPECT_FALSE(slot->closed);
    net.settle();

    ASSERT_EQ(alice.farewells.size(), 1u);
    EXPECT_TRUE(dtls_alert(alice.farewells[0].bytes));
    EXPECT_EQ(alice.farewells[0].destination, bob.media);
    // Bob's DTLS read it and closed too.
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const auto& d) {
        return d.from == bob.media && d.to == alice.media && dtls_alert(d.bytes);
    }));
    ASSERT_TRUE(bob.engine.share(callee));
}

TEST(CallReplaced, AReplacingCallTakesOverAndOnlyTheReplacedCallsMediaEnds) {
    PhoneNet net;
    auto& alice = net.add("alice", 1, pcmu(SrtpPolicy::Required));
    auto& bob = net.add("bob", 2, pcmu(SrtpPolicy::Required));
    auto first = net.connect(alice, bob);
    ASSERT_TRUE(first);
    const auto [old_at_alice, old_at_bob] = *first;
    alice.talking = bob.talking = true;
    net.run_ms(400);

    // Alice calls bob again, replacing the dialog of the first call (RFC 3891).
    const std::string invite = alice.sent_starting("INVITE ").at(0);
    const std::string ok = bob.sent_starting("SIP/2.0 200").at(0);
    const std::string replaces = header(invite, "Call-ID") + ";to-tag=" + tag_of(header(ok, "To")) +
                                 ";from-tag=" + tag_of(header(invite, "From"));
    auto placed = alice.engine.place(alice.port, alice.account,
                                     CallRequest{"sip:bob@127.0.0.2", {{"Replaces", replaces}}, {}, false}, alice.media,
                                     net.now);
    ASSERT_TRUE(placed) << placed.error().message();
    net.settle();
    const auto incoming = bob.last_incoming();
    ASSERT_TRUE(incoming && *incoming != old_at_bob);
    const CallHandle new_at_bob = *incoming;
    ASSERT_TRUE(bob.engine.answer(bob.port, new_at_bob, bob.media, net.now));
    net.settle();

    const auto replaced = std::find_if(bob.signalled.begin(), bob.signalled.end(),
                                       [](const UaEvent& e) { return e.kind == UaEvent::Kind::CallReplaced; });
    ASSERT_NE(replaced, bob.signalled.end());
    EXPECT_EQ(replaced->call, new_at_bob);
    EXPECT_EQ(replaced->sibling, old_at_bob);
    // The replaced call's media ended, its farewell said; the new call's runs on.
    EXPECT_EQ(ending(bob, old_at_bob), (std::vector<std::string>{"CallEnded", "Ended"}));
    EXPECT_EQ(ending(alice, old_at_alice), (std::vector<std::string>{"CallEnded", "Ended"}));
    EXPECT_FALSE(bob.engine.share(old_at_bob));
    ASSERT_TRUE(bob.engine.share(new_at_bob));
    EXPECT_TRUE(ending(bob, new_at_bob).empty());
    EXPECT_FALSE(bob.farewells.empty());

    const auto received = [&] {
        return bob.with_session(new_at_bob, [&](MediaSession& s) { return s.statistics(net.now).quality.received; });
    };
    const auto before = received();
    net.run_ms(1000);
    EXPECT_GE(received(), before + 45);
    EXPECT_TRUE(bob.with_session(new_at_bob, [](MediaSession& s) { return s.keyed(); }));
}

}  // namespace
}  // namespace kelvor
