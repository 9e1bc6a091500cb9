// A recording session's life in the user agent: the INVITE carries SDP and metadata,
// new metadata goes in a re-offer of the session as it stands, and a change already
// running makes the update wait.
#include <gtest/gtest.h>

#include "call_harness.hpp"
#include "kelvor-ua/siprec_meta.hpp"

namespace kelvor::ua {
namespace {

using namespace testing;

// Only the name differs between two documents built here, so a test can tell by it which one was
// sent. The stream labels 1 and 2 match the a=label lines of recording_offer(), which tie each
// party to its media line.
siprec::RecordingMetadata metadata_named(std::string name) {
    siprec::RecordedCall c;
    c.session_id = "c2Vzc2lvbg==";
    c.parties = {{"cGFydHkx", "sip:alice@example.org", std::move(name), {{"c3RyZWFtMQ==", "1"}}},
                 {"cGFydHky", "sip:bob@example.org", std::nullopt, {{"c3RyZWFtMg==", "2"}}}};
    return c.metadata();
}

// The o= line starts at session version 1. A re-offer of the same session has to raise it to 2,
// which the first test looks for.
std::string recording_offer() {
    return crlf("v=0\no=- 7 1 IN IP4 192.0.2.10\ns=-\nc=IN IP4 192.0.2.10\nt=0 0\n"
                "m=audio 41000 RTP/AVP 0\na=sendonly\na=label:1\nm=audio 41002 RTP/AVP 0\na=sendonly\na=label:2\n");
}

// A recording call that has been placed but not answered. The constructor leaves it waiting with
// its INVITE kept in invite, and answer() establishes it, so a test can act on either side of that
// point.
struct RecordingCall {
    static constexpr TransportId kTcp{2};
    UaHarness h;
    AccountId account{};
    CallHandle call{};
    std::string invite;

    RecordingCall() {
        account = h.ua.add_account(UaHarness::account("alice", false));
        auto out = OutgoingCall::to("sip:srs@example.org");
        EXPECT_TRUE(out.has_value());
        auto session = std::move(*out).with_offer(recording_offer()).recording_session(metadata_named("Alice"));
        EXPECT_TRUE(session.has_value());
        // Offer and metadata together outgrow a datagram: the session goes over TCP.
        EXPECT_TRUE(h.ua.receive(NetworkInput::Bound{kTcp, UaHarness::local(), TransportProtocol{TransportProtocol::Tcp},
                                                     UaHarness::peer()},
                                 h.now)
                        .has_value());
        // The TCP transport has to be bound before this point, because the next hop refers to it
        // by its id and the call is placed straight away.
        session->destination = NextHop{kTcp, UaHarness::peer()};
        auto placed = h.ua.call(account, *session, h.now);
        EXPECT_TRUE(placed.has_value()) << placed.error().message();
        call = *placed;
        // at() throws if no INVITE went out, so a failed setup ends the test here instead of
        // reading past an empty list.
        invite = requests_in(h.sent(), "INVITE").at(0);
    }
    void answer() {
        // The answer accepts both offered streams, one m= line for each, with recvonly facing the
        // offer's sendonly.
        const std::string ok = answer_to(invite, 200, "srs1", {},
                                         crlf("v=0\no=srs 1 1 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\n"
                                              "t=0 0\nm=audio 50000 RTP/AVP 0\na=recvonly\n"
                                              "m=audio 50002 RTP/AVP 0\na=recvonly\n"));
        EXPECT_TRUE(h.ua.receive(NetworkInput::Stream{kTcp, ok}, h.now).has_value());
        // Whatever the answer caused is thrown away, so that later checks count only requests and
        // events from the test's own steps.
        h.sent();
        h.events();
    }
};

TEST(RecordingSession, NewMetadataGoesInAReofferOfTheSessionAsItStands) {
    RecordingCall r;
    EXPECT_NE(r.invite.find("<name>Alice</name>"), std::string::npos);
    EXPECT_NE(r.invite.find("recording-session"), std::string::npos);
    // Before the server answers there is no dialog to re-offer in.
    EXPECT_FALSE(r.h.ua.update_recording_metadata(r.call, *metadata_named("x").to_xml(), r.h.now).has_value());
    r.answer();

    const std::string held = *metadata_named("Alice on hold").to_xml();
    auto sent = r.h.ua.update_recording_metadata(r.call, held, r.h.now);
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    auto reinvites = requests_in(r.h.sent(), "INVITE");
    // Exactly one INVITE: the update is sent at once, as a single re-offer.
    ASSERT_EQ(reinvites.size(), 1u);
    const std::string& re = reinvites[0];
    const std::string body = body_of(re);
    // The document has to arrive in the body unaltered, as one unbroken piece beside the SDP.
    EXPECT_NE(body.find(held), std::string::npos);
    EXPECT_NE(body.find("Content-Disposition: recording-session"), std::string::npos);
    // The same streams, under a raised version.
    EXPECT_NE(body.find("o=- 7 2 IN IP4 192.0.2.10"), std::string::npos) << body;
    EXPECT_NE(body.find("a=label:2"), std::string::npos);

    // While that change runs, another update is refused with the sentence the media
    // engine waits on.
    auto again = r.h.ua.update_recording_metadata(r.call, *metadata_named("later").to_xml(), r.h.now);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "a session change is already running");
}

TEST(RecordingSession, TheClientSaysItRecordsAndAnUpdateDuringAChangeIsKept) {
    RecordingCall r;
    const auto contact = field_of(r.invite, "Contact");
    ASSERT_TRUE(contact.has_value());
    // The +sip.src feature tag marks the sender as a recording client. It stands at the end of the
    // Contact, and the hold below must repeat the same Contact unchanged.
    EXPECT_TRUE(contact->ends_with(";+sip.src")) << *contact;
    r.answer();
    ASSERT_TRUE(r.h.ua.hold(r.call, r.h.now).has_value());
    auto holds = requests_in(r.h.sent(), "INVITE");
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(field_of(holds[0], "Contact"), contact);
    // The hold runs: the new document cannot go now, but it is not lost.
    const std::string later = *metadata_named("Alice on hold").to_xml();
    // Refused and kept at once: the caller gets the error, but the document is stored for the next
    // offer.
    auto refused = r.h.ua.update_recording_metadata(r.call, later, r.h.now);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "a session change is already running");
    // Answering the hold with both streams inactive ends the running change. Without this the
    // resume would meet the same open change.
    const std::string ok = answer_to(holds[0], 200, "", {},
                                     crlf("v=0\no=srs 1 2 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\n"
                                          "t=0 0\nm=audio 50000 RTP/AVP 0\na=inactive\n"
                                          "m=audio 50002 RTP/AVP 0\na=inactive\n"));
    ASSERT_TRUE(r.h.ua.receive(NetworkInput::Stream{RecordingCall::kTcp, ok}, r.h.now).has_value());
    r.h.sent();
    r.h.events();
    ASSERT_TRUE(r.h.ua.resume(r.call, r.h.now).has_value());
    auto resumes = requests_in(r.h.sent(), "INVITE");
    ASSERT_EQ(resumes.size(), 1u);
    // The update is not called a second time, so the document found here is the one kept from the
    // refused call. It travels in the resume's own INVITE.
    EXPECT_NE(body_of(resumes[0]).find(later), std::string::npos);
}

// This call is unanswered as well, yet the message names the kind of call, so that is what decides
// the refusal. An unknown handle gets a different message.
TEST(RecordingSession, OnlyARecordingSessionTakesMetadata) {
    UaHarness h;
    const AccountId account = h.ua.add_account(UaHarness::account("alice", false));
    auto out = OutgoingCall::to("sip:bob@example.org");
    ASSERT_TRUE(out.has_value());
    auto call = h.ua.call(account, std::move(*out).with_offer(our_sdp()), h.now);
    ASSERT_TRUE(call.has_value());
    auto r = h.ua.update_recording_metadata(*call, "<recording/>", h.now);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "cannot record the call: the call is not a recording session");
    EXPECT_EQ(h.ua.update_recording_metadata(CallHandle{999}, "<recording/>", h.now).error().message(),
              "no such call");
}

}  // namespace
}  // namespace kelvor::ua
