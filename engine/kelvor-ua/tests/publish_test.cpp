// The end-of-call voice quality PUBLISH: where it goes, what it carries, that an ended
// call's report goes once, and when nothing is sent.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "call_harness.hpp"
#include "kelvor-ua/quality_report.hpp"

namespace kelvor::ua {
namespace {

using namespace testing;

// Fixed input for the golden report: the fixture file holds the text these numbers are written as,
// so a value changed here needs the same change there.
quality_report::CallQuality measured_call() {
    quality_report::CallQuality q;
    q.start = {1700000000, 5};
    q.stop = {1700000125, 0};
    q.local = v4(192, 0, 2, 10, 40000);
    q.remote = v4(198, 51, 100, 7, 50000);
    q.local_ssrc = 0xBEEF;
    q.remote_ssrc = 0x12345678;
    q.payload_description = "PCMU";
    q.sample_rate = 8000;
    // A reference, so the lines below write straight into q. The two sides fill different fields:
    // signal, noise and echo levels are left unset here, and the burst and gap figures are left
    // unset for the remote side.
    auto& l = q.local_metrics;
    l.jb_adaptivity = 3;
    l.jb_nominal = 40;
    l.jb_maximum = 80;
    l.jb_abs_maximum = 200;
    l.loss_rate = 1;
    l.discard_rate = 128;
    l.burst_density = 255;
    l.burst_duration = 120;
    l.gap_duration = 5000;
    l.gmin = 16;
    l.round_trip_delay = 48;
    l.end_system_delay = 30;
    l.r_factor = 90;
    l.mos_lq = 41;
    l.mos_cq = 40;
    // Built apart and assigned at the end; without that assignment the report would have no remote
    // metrics.
    quality_report::ReportMetrics r;
    r.signal_level = -18;
    r.noise_level = -60;
    r.rerl = 40;
    r.r_factor = 85;
    r.ext_r_factor = 80;
    r.mos_lq = 40;
    r.mos_cq = 39;
    r.jb_nominal = 20;
    r.jb_maximum = 60;
    r.jb_abs_maximum = 100;
    r.loss_rate = 6;
    r.gmin = 16;
    r.round_trip_delay = 50;
    r.end_system_delay = 25;
    q.remote_metrics = r;
    return q;
}

// A header field of SIP text the agent wrote (it writes compact names).
std::string field(const std::string& message, HeaderName::Known name) {
    Parsed m(message);
    // Copied into a string because the parsed message ends with this function. A missing field
    // reads "(none)", which shows plainly in a failed comparison.
    return std::string(header(m.raw, HeaderName(name)).value_or("(none)"));
}

std::string golden_report(std::string_view call_id) {
    // Opened in binary so that the platform does not touch the line ends before crlf sets them.
    std::ifstream in(std::string(TEST_DATA_DIR) + "/fixtures/vq-rtcpxr.txt", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = crlf(s.str());
    const std::string mark = "{call-id}";
    // The call id is new for every call, so the fixture has a mark in its place. The mark must be
    // there: if the file is missing or lacks it, find returns npos and replace throws, which fails
    // the test.
    text.replace(text.find(mark), mark.size(), call_id);
    return text;
}

// alice calls bob, who answers; her account publishes reports to `collector`.
struct ReportedCall {
    UaHarness h;
    AccountId account{};
    CallHandle call{};
    std::string invite;
    std::string call_id;

    // Sets up an answered call. Without a collector the account is left with no report address,
    // which is the case where nothing may be sent.
    explicit ReportedCall(std::optional<std::string_view> collector) {
        Account a = UaHarness::account("alice", false);
        if (collector) a = std::move(a).with_quality_report_uri(uri(*collector));
        account = h.ua.add_account(std::move(a));
        auto out = OutgoingCall::to("sip:bob@example.org");
        EXPECT_TRUE(out.has_value());
        auto placed = h.ua.call(account, std::move(*out).with_offer(our_sdp()), h.now);
        EXPECT_TRUE(placed.has_value());
        call = *placed;
        invite = requests_in(h.sent(), "INVITE").at(0);
        // Taken from the INVITE as sent, since the report has to name the same call.
        call_id = field(invite, HeaderName::Known::CallId);
        EXPECT_TRUE(h.from_peer(answer_to(invite, 200, "bob1", {}, offer_sdp())).has_value());
        // Drops the traffic and events of the call's setup, so that later looks see just what a
        // test does.
        h.sent();
        h.events();
    }
    // Runs the whole goodbye, with the BYE answered, so the call has truly ended. A failed
    // assertion leaves this function but not the test that called it.
    void end() {
        ASSERT_TRUE(h.ua.hangup(call, h.now).has_value());
        auto byes = requests_in(h.sent(), "BYE");
        ASSERT_EQ(byes.size(), 1u);
        ASSERT_TRUE(h.from_peer(answer_to(byes[0], 200, "")).has_value());
        h.events();
    }
};

TEST(QualityPublish, AnEndedCallIsReportedOnceToTheCollector) {
    ReportedCall c("sip:collector@198.51.100.7");
    c.end();
    auto sent = c.h.ua.send_quality_report(c.call, measured_call(), c.h.now);
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    // The result has two layers: an error if the call failed, and otherwise whether a report went
    // out.
    EXPECT_TRUE(*sent);
    auto out = c.h.sent();
    auto publishes = requests_in(out, "PUBLISH");
    ASSERT_EQ(publishes.size(), 1u);
    const std::string& p = publishes[0];
    const Transmit& t = out.back();
    EXPECT_EQ(request_line(p), "PUBLISH sip:collector@198.51.100.7 SIP/2.0");
    EXPECT_EQ(t.destination, UaHarness::peer());
    using H = HeaderName::Known;
    EXPECT_EQ(field(p, H::To), "<sip:collector@198.51.100.7>");
    EXPECT_TRUE(field(p, H::From).starts_with("<sip:alice@example.org>;tag="));
    EXPECT_EQ(field(p, H::Event), "vq-rtcpxr");
    // The report is a one-time event, so it asks for no lifetime and needs no refresh.
    EXPECT_EQ(field(p, H::Expires), "0");
    EXPECT_EQ(field(p, H::ContentType), "application/vq-rtcpxr");
    EXPECT_EQ(body_of(p), golden_report(c.call_id));

    // The record served its one report.
    auto again = c.h.ua.send_quality_report(c.call, measured_call(), c.h.now);
    ASSERT_TRUE(again.has_value());
    // A second request for the same call is not an error; it answers false and sends nothing.
    EXPECT_FALSE(*again);
    EXPECT_TRUE(requests_in(c.h.sent(), "PUBLISH").empty());

    // The collector's answer is not followed up: a challenge is not answered.
    ASSERT_TRUE(c.h.from_peer(answer_to(p, 407, "c1", {{"Proxy-Authenticate", "Digest realm=\"x\", nonce=\"n\""}}))
                    .has_value());
    EXPECT_TRUE(requests_in(c.h.sent(), "PUBLISH").empty());
}

TEST(QualityPublish, NothingIsSentWithoutACollectorOrACall) {
    {
        ReportedCall c(std::nullopt);
        c.end();
        auto sent = c.h.ua.send_quality_report(c.call, measured_call(), c.h.now);
        ASSERT_TRUE(sent.has_value());
        EXPECT_FALSE(*sent);
        EXPECT_TRUE(requests_in(c.h.sent(), "PUBLISH").empty());
    }
    {
        // A live call is reported from what the call knows; an unknown handle sends nothing.
        ReportedCall c("sip:collector@198.51.100.7");
        // An offset of 100 from the one real handle, so that it matches no call here.
        auto unknown = c.h.ua.send_quality_report(CallHandle{c.call.value + 100}, measured_call(), c.h.now);
        ASSERT_TRUE(unknown.has_value());
        EXPECT_FALSE(*unknown);
        // The call has not been hung up, yet the report goes, which shows that an ended call is
        // not required.
        auto live = c.h.ua.send_quality_report(c.call, measured_call(), c.h.now);
        ASSERT_TRUE(live.has_value());
        EXPECT_TRUE(*live);
        EXPECT_EQ(requests_in(c.h.sent(), "PUBLISH").size(), 1u);
    }
}

TEST(QualityPublish, AnAccountNotYetLocatedSendsNothing) {
    UaHarness h;
    Account a = UaHarness::account("alice", false);
    a = std::move(a).with_quality_report_uri(uri("sip:collector@198.51.100.7"));
    // Set directly on the account before it is added. The collector is configured, so the missing
    // location is what stops the report.
    a.located = false;
    h.ua.add_account(std::move(a));
    SipRequest invite;
    invite.to = "<sip:alice@192.0.2.10>";
    invite.with_body("application/sdp", lf(offer_sdp()));
    ASSERT_TRUE(h.from_peer(invite).has_value());
    auto calls = h.ua.calls();
    // The incoming INVITE must have made a call, or the false below would only show that an
    // unknown handle sends nothing.
    ASSERT_EQ(calls.size(), 1u);
    // Clears the answers to the INVITE before the report is tried.
    h.sent();
    auto sent = h.ua.send_quality_report(calls[0], measured_call(), h.now);
    ASSERT_TRUE(sent.has_value());
    EXPECT_FALSE(*sent);
    EXPECT_TRUE(requests_in(h.sent(), "PUBLISH").empty());
}

}  // namespace
}  // namespace kelvor::ua
