// A call's session changes: the hold model, re-offers, far-end offers, glare and the hold queue.
#include <gtest/gtest.h>

#include "incall_messages.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-ua/event.hpp"
#include "kelvor-ua/incall/renegotiate.hpp"

namespace kelvor::ua::renegotiate {
namespace {

using sdp::Direction;

// One audio section described by its parts.
struct Sdp {
    std::uint64_t version;
    std::string address;
    std::uint16_t port;
    std::string protocol;
    std::string formats;
    std::string direction;
    std::string extra;  // more section attribute lines
    std::string more;   // more sections

    Sdp(std::uint64_t v = 1, std::string a = "192.0.2.20", std::uint16_t p = 4000, std::string proto = "RTP/AVP",
        std::string f = "0 8", std::string d = "sendrecv", std::string x = {})
        : version(v), address(std::move(a)), port(p), protocol(std::move(proto)), formats(std::move(f)),
          direction(std::move(d)), extra(std::move(x)) {}

    std::string text() const {
        std::string s = "v=0\r\no=- 7 " + std::to_string(version) + " IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " +
                        address + "\r\nt=0 0\r\nm=audio " + std::to_string(port) + " " + protocol + " " + formats +
                        "\r\n";
        // An empty direction writes no attribute, which SDP reads as sendrecv.
        if (!direction.empty()) s += "a=" + direction + "\r\n";
        // extra has to come before more: an attribute line after the next m= line would belong to
        // that section.
        return s + extra + more;
    }
    // For valid text only, as the result is dereferenced unchecked. Tests of unreadable SDP pass
    // raw strings instead.
    sdp::SessionDescription parsed() const { return *sdp::parse(text()); }
};

const sdp::SdpLimits kLimits{};
// Two client transactions, so that a test can tell a response to the current offer from one to
// another offer. kServer stands for the far end's request.
const AnyTransactionId kTx1{TransactionKind::InviteClient, Raw{1, 0}};
const AnyTransactionId kTx2{TransactionKind::InviteClient, Raw{2, 0}};
const AnyTransactionId kServer{TransactionKind::InviteServer, Raw{9, 0}};

Direction section_direction(const sdp::SessionDescription& d, std::size_t i = 0) { return d.direction_of(d.media[i]); }

// A confirmed call with this end's and the far end's descriptions in force.
struct Call {
    Renegotiation r;
    // The descriptions are set directly, with no offer made, so each test starts with an idle
    // exchange and this end at version 1 unless it passes its own.
    explicit Call(bool incoming = false, Sdp mine = {1, "192.0.2.10", 5000}, Sdp theirs = {})
        : r(incoming) {
        r.session.set_local(mine.parsed());
        r.session.set_remote(theirs.parsed());
    }
    OfferIn offer(const Sdp& s, bool update = false) {
        OfferIn in;
        in.update = update;
        in.body = OfferIn::Body::Offer;
        in.offer = s.parsed();
        in.transaction = kServer;
        return in;
    }
    // change_hold writes the offer and sent ties it to the transaction whose response will settle
    // it. The requested state must differ from the one in force: otherwise change_hold returns no
    // offer and the dereference has nothing to read.
    Outgoing hold_sent(bool hold, AnyTransactionId tx = kTx1) {
        auto o = r.change_hold(hold, CallState::Confirmed, true);
        EXPECT_TRUE(o.has_value() && o->has_value());
        r.sent(**o, tx);
        return **o;
    }
};

TEST(SessionModel, DirectionsCapturedOnceAndHoldWrittenFromThem) {
    struct Case {
        const char* normal;
        Direction held;
    };
    // Hold takes away receiving and leaves sending as it was: sendrecv becomes sendonly, while
    // recvonly has nothing left and becomes inactive.
    const Case cases[] = {{"sendrecv", Direction::SendOnly},
                          {"sendonly", Direction::SendOnly},
                          {"recvonly", Direction::Inactive},
                          {"inactive", Direction::Inactive}};
    for (const auto& c : cases) {
        session::Session s;
        Sdp mine{3, "192.0.2.10", 5000};
        mine.direction = c.normal;
        s.set_local(mine.parsed());
        // If this second description replaced the captured direction, the resume below would come
        // out inactive instead of the row's normal one.
        s.set_local(Sdp{4, "192.0.2.10", 5000, "RTP/AVP", "0", "inactive"}.parsed());  // not captured again
        auto held = s.offer(true);
        ASSERT_TRUE(held);
        EXPECT_EQ(section_direction(*held), c.held) << c.normal;
        // The last local version was 4, so the hold offer takes 5 and the resume 6. Each written
        // offer uses up a version, though neither was sent here.
        EXPECT_EQ(held->origin.session_version, 5u);
        auto resumed = s.offer(false);
        EXPECT_EQ(section_direction(*resumed), *sdp::direction_named(c.normal)) << c.normal;
        EXPECT_EQ(resumed->origin.session_version, 6u);
    }
    // Without a local description there is nothing to write an offer from.
    session::Session none;
    EXPECT_FALSE(none.offer(true).has_value());
}

TEST(SessionModel, SetDirectionLeavesOneAtTheEnd) {
    std::vector<sdp::Attribute> a{sdp::Attribute::flag("sendonly"), sdp::Attribute::with_value("ptime", "20"),
                                  sdp::Attribute::flag("recvonly"), sdp::Attribute::flag("rtcp-mux")};
    // Both old direction flags go, wherever they stood. The other attributes keep their order and
    // the new flag is appended, so a section never has two directions.
    session::set_direction(a, Direction::Inactive);
    EXPECT_EQ(a, (std::vector<sdp::Attribute>{sdp::Attribute::with_value("ptime", "20"),
                                              sdp::Attribute::flag("rtcp-mux"), sdp::Attribute::flag("inactive")}));
}

TEST(SessionModel, RemoteHoldJudged) {
    struct Case {
        const char* what;
        Sdp remote;
        bool local_ice;
        bool held;
    };
    Sdp sendonly;
    sendonly.direction = "sendonly";
    Sdp black;
    black.address = "0.0.0.0";
    Sdp ice_placeholder = black;
    ice_placeholder.port = 9;
    ice_placeholder.extra = "a=ice-ufrag:abcd\r\n";
    Sdp refused;
    refused.port = 0;
    refused.direction = "inactive";
    // The call counts as held only when no accepted section of the far end still receives. Here
    // the video section does. Sections with port 0 are left out of the count, so a call with
    // nothing but those is not held either.
    Sdp two = sendonly;
    two.more = "m=video 4002 RTP/AVP 96\r\na=sendrecv\r\n";
    const Case cases[] = {
        {"sendrecv", Sdp{}, false, false},
        {"sendonly", sendonly, false, true},
        {"black hole", black, false, true},
        {"black hole with ICE on our side", black, true, true},
        {"ICE placeholder", ice_placeholder, true, false},
        {"only refused sections", refused, false, false},
        {"one section still receiving", two, false, false},
    };
    for (const auto& c : cases) {
        session::Session s;
        Sdp mine{1, "192.0.2.10", 5000};
        if (c.local_ice) mine.extra = "a=ice-ufrag:mine\r\n";
        s.set_local(mine.parsed());
        s.set_remote(c.remote.parsed());
        EXPECT_EQ(s.hold.remote, c.held) << c.what;
    }
}

TEST(FarEndOffer, AnsweredAtOnceOnlyWhenTheMediaIsTheSame) {
    using K = Reply::Kind;
    struct Case {
        const char* what;
        Sdp offer;
        K reply;
    };
    Sdp moved{2, "198.51.100.7", 6000};
    Sdp held{2};
    held.direction = "sendonly";
    Sdp codec{2};
    codec.formats = "8 0";
    Sdp keys{2};
    keys.protocol = "RTP/SAVP";
    keys.extra = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
    // The key line on the plain profile is tested apart from RTP/SAVP, so it is clear that the
    // crypto attribute by itself is enough to hand the offer over.
    Sdp crypto_on_avp{2};
    crypto_on_avp.extra = keys.extra;
    Sdp ice{2};
    ice.extra = "a=ice-ufrag:new\r\na=ice-pwd:newpasswordnewpassword\r\n";
    Sdp added{2};
    added.more = "m=video 4002 RTP/AVP 96\r\n";
    Sdp profile_case{2};
    profile_case.protocol = "rtp/avp";
    // Address, port and direction can be answered from what is already agreed. Formats, even in
    // another order, keys, ICE credentials and the number of sections cannot, so those go to the
    // media engine.
    const Case cases[] = {
        {"address and port only", moved, K::AnswerOk},
        {"direction only", held, K::AnswerOk},
        {"protocol case only", profile_case, K::AnswerOk},
        {"codec order", codec, K::HandOver},
        {"keys", keys, K::HandOver},
        {"keys on the plain profile", crypto_on_avp, K::HandOver},
        {"ICE restart", ice, K::HandOver},
        {"a section added", added, K::HandOver},
    };
    for (const auto& c : cases) {
        Call call;
        const Reply reply = call.r.on_offer_in(call.offer(c.offer), 0);
        EXPECT_EQ(reply.kind, c.reply) << c.what;
        if (reply.kind == K::HandOver) {
            // A handed-over offer stays waiting with its transaction, which accept or reject needs
            // later to answer the right request.
            ASSERT_TRUE(call.r.waiting()) << c.what;
            EXPECT_EQ(call.r.waiting()->transaction, kServer);
            continue;
        }
        ASSERT_TRUE(reply.body) << c.what;
        EXPECT_EQ(reply.body->origin.session_version, 2u) << c.what;
        // on_offer_in only prepares the answer. reply_went(true) puts the offer in force as the
        // remote description and the answer as the local one.
        EXPECT_EQ(call.r.reply_went(true), K::AnswerOk);
        EXPECT_EQ(call.r.session.remote(), c.offer.parsed()) << c.what;
        EXPECT_EQ(call.r.session.local(), reply.body);
    }
}

// The far end answered this end's dynamic numbers with numbers of its own and offers again
// under them, media unchanged: the automatic answer keeps every format it pairs with one of
// this end's by its description, under the far end's number, and drops what pairs with none.
TEST(FarEndOffer, AnAutomaticAnswerKeepsFormatsTheFarEndNumberedItsOwnWay) {
    const std::string ours = "a=rtpmap:0 PCMU/8000\r\na=rtpmap:111 opus/48000/2\r\n"
                             "a=rtpmap:96 telephone-event/8000\r\na=fmtp:96 0-15\r\n";
    struct Case {
        const char* what;
        std::string formats;
        std::string extra;
        std::vector<std::string> answered;
    };
    // Pairing goes by name without case, clock rate and channel count: 16000 against 8000 fails,
    // and so does opus/48000 against opus/48000/2. Format 0 has no rtpmap in these offers and
    // pairs all the same.
    const Case cases[] = {
        {"telephone events at 101", "0 101", "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n",
         {"0", "101"}},
        {"telephone events in upper case", "0 101", "a=rtpmap:101 TELEPHONE-EVENT/8000\r\n", {"0", "101"}},
        {"opus at 98, events at 101", "98 101",
         "a=rtpmap:98 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n", {"98", "101"}},
        {"events at another clock rate", "0 101", "a=rtpmap:101 telephone-event/16000\r\n", {"0"}},
        {"opus without its channel count", "0 98", "a=rtpmap:98 opus/48000\r\n", {"0"}},
        {"by the same numbers", "0 96", "a=rtpmap:96 telephone-event/8000\r\n", {"0", "96"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sdp theirs{1};
        theirs.formats = c.formats;
        theirs.extra = c.extra;
        // The far end's numbers are already in force before it offers again. The new offer differs
        // in version alone, so it counts as the same media and is answered at once.
        Call call(false, Sdp{1, "192.0.2.10", 5000, "RTP/AVP", "0 111 96", "sendrecv", ours}, theirs);
        Sdp again = theirs;
        again.version = 2;
        const Reply reply = call.r.on_offer_in(call.offer(again), 0);
        ASSERT_EQ(reply.kind, Reply::Kind::AnswerOk);
        ASSERT_TRUE(reply.body);
        EXPECT_EQ(reply.body->media[0].formats, c.answered);
        for (const std::string& f : c.answered) {
            const auto pt = static_cast<std::uint8_t>(std::stoi(f));
            // The number in the answer must mean what the far end says it means, so the rtpmap is
            // compared with the offer's and not with this end's own table.
            EXPECT_EQ(reply.body->media[0].rtpmap(pt), again.parsed().media[0].rtpmap(pt)) << f;
        }
    }
}

TEST(FarEndOffer, AutomaticAnswerReportsTheFarEndsHold) {
    Call call;
    Sdp held{2};
    held.direction = "sendonly";
    const Reply reply = call.r.on_offer_in(call.offer(held), 0);
    ASSERT_EQ(reply.kind, Reply::Kind::AnswerOk);
    // The answer mirrors the offer: the far end only sends, so this end only receives.
    EXPECT_EQ(section_direction(*reply.body), Direction::RecvOnly);
    EXPECT_FALSE(call.r.session.hold.remote);  // nothing changes before the 200 went
    call.r.reply_went(true);
    // The first flag is this end's hold, the second the far end's. Answering a hold does not put
    // this end on hold.
    EXPECT_EQ(call.r.session.hold, (session::Hold{false, true}));
    EXPECT_EQ(call.r.session.hold.event_form(), ua::Hold::Remote);
}

TEST(FarEndOffer, AnswerThatCouldNotGoIsHandedOver) {
    Call call;
    ASSERT_EQ(call.r.on_offer_in(call.offer(Sdp{2, "198.51.100.7"}), 0).kind, Reply::Kind::AnswerOk);
    // When the 200 could not be sent, the prepared answer is dropped and the offer handed over
    // instead. The old remote description stays in force, so the session never shows a change the
    // far end was not told of.
    EXPECT_EQ(call.r.reply_went(false), Reply::Kind::HandOver);
    ASSERT_TRUE(call.r.waiting());
    EXPECT_EQ(call.r.session.remote(), Sdp{}.parsed());
}

TEST(FarEndOffer, OverlapsGet491Or500AndOthersTheirOwnAnswers) {
    using K = Reply::Kind;
    // Our offer in flight: 491.
    Call glare;
    // This offer stays unanswered to the end of the test, so the bodiless UPDATE further down also
    // arrives while a change is running.
    glare.hold_sent(true);
    EXPECT_EQ(glare.r.on_offer_in(glare.offer(Sdp{2}), 0).kind, K::Glare491);
    // An offer waits for the media engine: 500 with Retry-After 0 to 10.
    for (std::uint32_t r : {0u, 10u, 11u, 4'294'967'295u}) {
        Call busy;
        Sdp codec{2};
        codec.formats = "8";
        ASSERT_EQ(busy.r.on_offer_in(busy.offer(codec), 0).kind, K::HandOver);
        const Reply again = busy.r.on_offer_in(busy.offer(codec), r);
        EXPECT_EQ(again.kind, K::TooSoon500);
        // The caller's random number is cut to 0 to 10 by the remainder of 11: 10 stays 10, 11
        // gives 0 and 4294967295 gives 3.
        EXPECT_EQ(again.retry_after, r % 11);
        EXPECT_LE(*again.retry_after, 10u);
        // Our own change meanwhile is refused.
        EXPECT_TRUE(busy.r.reoffer(Sdp{5}.text(), kLimits, CallState::Confirmed, true).error().is<UaError::ChangeInProgress>());
    }
    // A bodiless UPDATE is a refresh, answered whatever runs.
    EXPECT_EQ(glare.r.on_offer_in(OfferIn{true, OfferIn::Body::None, std::nullopt, kServer, std::nullopt}, 0).kind,
              K::UpdateOk);
    // An unreadable offer is refused with 488 and does not wait for the media engine.
    Call bad;
    EXPECT_EQ(bad.r.on_offer_in(OfferIn{false, OfferIn::Body::Unreadable, std::nullopt, kServer, std::nullopt}, 0).kind,
              K::Unreadable488);
}

TEST(FarEndOffer, OfferlessReinviteGetsOurOfferAndLocksUntilTheAck) {
    Call call;
    const Reply r = call.r.on_offer_in(OfferIn{false, OfferIn::Body::None, std::nullopt, kServer, std::nullopt}, 0);
    ASSERT_EQ(r.kind, Reply::Kind::OfferInOk);
    // The request had no SDP, so the 200 carries this end's offer: version 1 becomes 2, with the
    // normal direction because no hold is on.
    EXPECT_EQ(r.body->origin.session_version, 2u);
    EXPECT_EQ(section_direction(*r.body), Direction::SendRecv);
    call.r.reply_went(true);
    // The answer to the offer in the 200 arrives in the ACK. Until then this end's offer is open,
    // so a new far-end offer gets 491 and a hold request is queued and not sent.
    EXPECT_TRUE(call.r.session.answer_in_ack);
    EXPECT_EQ(call.r.on_offer_in(call.offer(Sdp{3}), 0).kind, Reply::Kind::Glare491);
    EXPECT_TRUE(call.r.change_hold(true, CallState::Confirmed, true).value() == std::nullopt);
    EXPECT_EQ(call.r.waiting_hold(), true);
}

TEST(FarEndOffer, MessageReadsTheSessionBody) {
    const std::string body = Sdp{}.text();
    // The method decides the update flag, and the body is read as an offer only because its
    // Content-Type says SDP.
    const auto with = incall_test::request("UPDATE", {"Content-Type: application/sdp"}, body);
    const OfferIn in = OfferIn::of(with.raw(), kServer, kLimits);
    EXPECT_TRUE(in.update);
    EXPECT_EQ(in.body, OfferIn::Body::Offer);
    EXPECT_EQ(OfferIn::of(incall_test::request("INVITE", {"Content-Type: application/sdp"}, "v=0\r\nnonsense\r\n").raw(),
                          kServer, kLimits)
                  .body,
              OfferIn::Body::Unreadable);
    // The same good SDP without a Content-Type, or with two of them as in the next check, counts
    // as no body at all. A body that is marked as SDP but does not parse is Unreadable instead.
    EXPECT_EQ(OfferIn::of(incall_test::request("INVITE", {}, body).raw(), kServer, kLimits).body, OfferIn::Body::None);
    EXPECT_EQ(OfferIn::of(incall_test::request("INVITE", {"Content-Type: application/sdp", "Content-Type: application/sdp"},
                                               body).raw(),
                          kServer, kLimits)
                  .body,
              OfferIn::Body::None);
}

TEST(OwnOffer, VersionRuleAndCarrier) {
    struct Case {
        std::uint64_t session_version;
        std::uint64_t offered;
        std::uint64_t sent;
    };
    // The version sent is the larger of the session's plus one and the application's own: 7 and 5
    // give 8, 7 and 9 give 9. At the top of the range it stays there and does not wrap round to 0.
    const Case cases[] = {{7, 5, 8}, {7, 7, 8}, {7, 9, 9}, {UINT64_MAX, 3, UINT64_MAX}};
    for (const auto& c : cases) {
        Call call(false, Sdp{c.session_version, "192.0.2.10", 5000});
        auto o = call.r.reoffer(Sdp{c.offered, "192.0.2.10", 5002}.text(), kLimits, CallState::Confirmed, true);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->offer.origin.session_version, c.sent);
        // The session's version moves as soon as the offer is written, before sent is called, so a
        // later offer cannot use the same number.
        EXPECT_EQ(call.r.session.version(), c.sent);
        EXPECT_EQ(o->carrier, Carrier::Reinvite);
        EXPECT_FALSE(o->hold);
    }
    struct Route {
        CallState state;
        bool dialog;
        bool update;
        std::optional<Carrier> via;
    };
    // A confirmed or consulting call uses a re-INVITE even where UPDATE is allowed. Early media
    // has UPDATE or nothing, and without a dialog, or while terminating, no carrier is left.
    const Route routes[] = {
        {CallState::Confirmed, true, false, Carrier::Reinvite}, {CallState::Consulting, true, true, Carrier::Reinvite},
        {CallState::EarlyMedia, true, true, Carrier::Update},   {CallState::EarlyMedia, true, false, std::nullopt},
        {CallState::Confirmed, false, true, std::nullopt},      {CallState::Terminating, true, true, std::nullopt},
    };
    for (const auto& rt : routes) {
        Call call;
        call.r.update_allowed = rt.update;
        auto via = call.r.carrier(rt.state, rt.dialog);
        EXPECT_EQ(via.has_value() ? std::optional<Carrier>(*via) : std::nullopt, rt.via);
        if (!via) {
            EXPECT_TRUE(via.error().is<UaError::CannotRenegotiate>());
        }
    }
    Call call;
    EXPECT_TRUE(call.r.reoffer("garbage", kLimits, CallState::Confirmed, true).error().is<UaError::Sdp>());
}

TEST(OwnOffer, HoldFlagOfAnApplicationOffer) {
    struct Case {
        const char* normal;
        const char* offered;
        bool hold;
    };
    // The offered direction is measured against the normal one: a section that used to receive and
    // no longer does means hold. So inactive is a hold for a recvonly section, and sendonly is
    // none for a section that was sendonly all along.
    const Case cases[] = {{"sendrecv", "sendonly", true}, {"sendrecv", "inactive", true},
                          {"recvonly", "inactive", true}, {"sendrecv", "sendrecv", false},
                          {"sendonly", "sendonly", false}};  // a section that never receives says nothing
    for (const auto& c : cases) {
        Sdp mine{1, "192.0.2.10", 5000};
        mine.direction = c.normal;
        Call call(false, mine);
        Sdp offer = mine;
        offer.direction = c.offered;
        EXPECT_EQ(call.r.reoffer(offer.text(), kLimits, CallState::Confirmed, true)->hold, c.hold)
            << c.normal << " -> " << c.offered;
    }
}

TEST(OwnOffer, ChangeFormatsWritesEveryDirection) {
    Call call;
    call.hold_sent(true);
    // The hold must be answered first. While it was still running, change_formats would have been
    // refused.
    ASSERT_TRUE(call.r.on_offer_taken(kTx1, Sdp{2}.text(), kLimits));
    Sdp mine{1, "192.0.2.10", 5000};
    // The text's own directions are not what goes out: this recvonly is replaced by the captured
    // sendrecv as changed by the hold. The second section was never captured, so its sendrecv from
    // the text serves as the normal one, and the hold turns it into sendonly.
    mine.direction = "recvonly";
    mine.more = "m=video 5002 RTP/AVP 96\r\na=sendrecv\r\n";
    auto o = call.r.change_formats(mine.text(), kLimits, CallState::Confirmed, true);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->hold);
    EXPECT_EQ(section_direction(o->offer, 0), Direction::SendOnly);  // normal sendrecv, held
    EXPECT_EQ(section_direction(o->offer, 1), Direction::SendOnly);  // beyond the captured list
}

TEST(Hold, QueueBehindARunningChange) {
    Call call;
    // Already in that state: nothing sent.
    EXPECT_EQ(call.r.change_hold(false, CallState::Confirmed, true).value(), std::nullopt);
    const Outgoing held = call.hold_sent(true);
    EXPECT_EQ(section_direction(held.offer), Direction::SendOnly);
    EXPECT_EQ(held.purpose, OfferPurpose::HoldChange);
    // While it runs: resume queues, hold again (what the change brings) clears the queue.
    struct Step {
        bool request;
        std::optional<bool> queued;
    };
    // The running change brings hold. A resume queues false, a hold then wants what is already
    // coming and empties the queue, and two resumes in a row leave a single entry.
    const Step steps[] = {{false, false}, {true, std::nullopt}, {false, false}, {false, false}};
    for (const auto& s : steps) {
        EXPECT_EQ(call.r.change_hold(s.request, CallState::Confirmed, true).value(), std::nullopt);
        EXPECT_EQ(call.r.waiting_hold(), s.queued) << s.request;
    }
    EXPECT_EQ(call.r.take_waiting_hold(), std::nullopt);  // the change still runs
    ASSERT_TRUE(call.r.on_offer_taken(kTx1, Sdp{2}.text(), kLimits));
    // The local hold flag turns on with the answer, not when the offer is sent.
    EXPECT_TRUE(call.r.session.hold.local);
    // Taking the queued wish removes it and sends nothing. The caller has to pass it to
    // change_hold again, and that writes the offer from the session now in force.
    const std::optional<bool> next = call.r.take_waiting_hold();
    EXPECT_EQ(next, false);
    auto resume = call.r.change_hold(*next, CallState::Confirmed, true);
    ASSERT_TRUE(resume && *resume);
    EXPECT_EQ(section_direction((*resume)->offer), Direction::SendRecv);

    // Hold, resume, hold within one change: one offer only.
    Call once;
    once.hold_sent(true);
    for (bool b : {false, true}) (void)once.r.change_hold(b, CallState::Confirmed, true);
    ASSERT_TRUE(once.r.on_offer_taken(kTx1, Sdp{2}.text(), kLimits));
    EXPECT_EQ(once.r.take_waiting_hold(), std::nullopt);

    Call early;
    // UPDATE was never allowed on this call, so an early hold has no carrier and fails at once; it
    // is not queued.
    EXPECT_TRUE(early.r.change_hold(true, CallState::EarlyMedia, true).error().is<UaError::CannotRenegotiate>());
    Renegotiation blank(false);
    EXPECT_TRUE(blank.change_hold(true, CallState::Confirmed, true).error().is<UaError::NoSession>());
}

TEST(Hold, AcceptedAnswerKeptOnHoldWhileHeld) {
    Call call;
    call.hold_sent(true);
    ASSERT_TRUE(call.r.on_offer_taken(kTx1, Sdp{2}.text(), kLimits));
    Sdp codec{3};
    codec.formats = "8";
    ASSERT_EQ(call.r.on_offer_in(call.offer(codec), 0).kind, Reply::Kind::HandOver);
    Sdp answer{5, "192.0.2.10", 5000, "RTP/AVP", "8", "sendrecv"};
    // The answer is rewritten section by section while the hold lasts: sendrecv becomes sendonly
    // and recvonly becomes inactive. The third section has port 0, carries no media and keeps its
    // line.
    answer.more = "m=video 5002 RTP/AVP 96\r\na=recvonly\r\nm=video 0 RTP/AVP 96\r\na=sendrecv\r\n";
    auto settle = call.r.accept(answer.text(), kLimits, CallState::Confirmed);
    ASSERT_TRUE(settle);
    EXPECT_EQ(settle->transaction, kServer);
    auto sent = sdp::parse(*settle->body);
    EXPECT_EQ(section_direction(*sent, 0), Direction::SendOnly);
    EXPECT_EQ(section_direction(*sent, 1), Direction::Inactive);
    EXPECT_EQ(section_direction(*sent, 2), Direction::SendRecv);  // refused, left alone
    // The far end's offer becomes the remote description only now, once the answer went.
    EXPECT_TRUE(call.r.accept_went(true));
    EXPECT_EQ(call.r.session.remote(), codec.parsed());
    EXPECT_FALSE(call.r.waiting());

    // Not held: the media engine's bytes go as they are.
    Call plain;
    ASSERT_EQ(plain.r.on_offer_in(plain.offer(codec), 0).kind, Reply::Kind::HandOver);
    const std::string text = Sdp{5, "192.0.2.10", 5000, "RTP/AVP", "8", "sendrecv", "a=x-kept\r\n"}.text();
    EXPECT_EQ(std::string_view(plain.r.accept(text, kLimits, CallState::Confirmed)->body.value()), text);
    // accept uses up the waiting offer even before accept_went, so a second accept has nothing to
    // answer.
    EXPECT_TRUE(plain.r.accept(text, kLimits, CallState::Confirmed).error().is<UaError::WrongState>());

    // A refusal answers the offer's transaction; 488 carries the warning.
    Call refuse;
    ASSERT_EQ(refuse.r.on_offer_in(refuse.offer(codec), 0).kind, Reply::Kind::HandOver);
    auto r = refuse.r.reject(488, CallState::Confirmed);
    EXPECT_EQ(r->status, 488);
    EXPECT_TRUE(r->warning);
    // A refused offer leaves the remote description as it was, and it can be refused only once.
    EXPECT_EQ(refuse.r.session.remote(), Sdp{}.parsed());
    EXPECT_TRUE(refuse.r.reject(488, CallState::Confirmed).error().is<UaError::WrongState>());
}

TEST(Glare, RetryWindowsAndOneRetryOnly) {
    struct Case {
        bool incoming;
        std::uint32_t r;
        Duration delay;
    };
    // A call this end placed waits 2.1 s plus r % 191 steps of 10 ms: 190 gives 4 s and 191 starts
    // again at 2.1 s. An incoming call waits r % 201 such steps, from 0 to 2 s, so the largest r
    // leaves 99 steps, or 990 ms. The two ranges do not overlap, so the ends do not collide again.
    const Case cases[] = {
        {false, 0, {2, 100'000'000}}, {false, 190, {4, 0}}, {false, 191, {2, 100'000'000}},
        {true, 0, {0, 0}},            {true, 200, {2, 0}},  {true, 201, {0, 0}},
        {true, 4'294'967'295u, Duration::from_millis((4'294'967'295u % 201) * 10)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glare_delay(c.incoming, c.r), c.delay);
        Call call(c.incoming);
        const Outgoing first = call.hold_sent(true);
        const Instant now{100, 0};
        EXPECT_EQ(call.r.on_glare(kTx1, now, c.r), (Failed{491, c.delay}));
        EXPECT_EQ(call.r.earliest(), now.plus(c.delay));
        // The change still counts as running during the wait, which keeps other changes from
        // slipping in before the retry.
        EXPECT_TRUE(call.r.change_running());
        // Due: the same offer goes again, marked as a retry.
        auto retry = call.r.poll(now.plus(c.delay), CallState::Confirmed, true, 0);
        ASSERT_TRUE(retry);
        ASSERT_EQ(retry->kind, Retry::Kind::Send);
        EXPECT_EQ(retry->offer->offer, first.offer);
        EXPECT_TRUE(retry->offer->retried);
        // The retry is recorded under its new transaction with its retried mark. That mark is how
        // the second 491 is known to be the last, with no new delay.
        call.r.sent(*retry->offer, kTx2);
        // A second 491 ends it.
        EXPECT_EQ(call.r.on_glare(kTx2, now, 0), (Failed{491, std::nullopt}));
        EXPECT_FALSE(call.r.pending());
        EXPECT_FALSE(call.r.earliest());
    }
}

TEST(Glare, FarEndOfferDuringTheWaitTakesOverTheRetry) {
    Sdp codec{4};
    codec.formats = "8";
    {
        // An application offer overtaken is given up.
        Call call;
        auto o = call.r.reoffer(Sdp{3, "192.0.2.10", 5004}.text(), kLimits, CallState::Confirmed, true);
        call.r.sent(*o, kTx1);
        ASSERT_TRUE(call.r.on_glare(kTx1, Instant{0, 0}, 0).retry_in);
        ASSERT_EQ(call.r.on_offer_in(call.offer(Sdp{2, "198.51.100.9"}), 0).kind, Reply::Kind::AnswerOk);
        call.r.reply_went(true);
        // The application wrote its offer for a session that has since been replaced, so poll
        // reports Failed and does not send it.
        EXPECT_EQ(call.r.poll(Instant{10, 0}, CallState::Confirmed, true, 0)->kind, Retry::Kind::Failed);
    }
    {
        // A hold change overtaken is written anew; a waiting far-end offer postpones it.
        Call call;
        call.hold_sent(true);
        ASSERT_TRUE(call.r.on_glare(kTx1, Instant{0, 0}, 0).retry_in);
        ASSERT_EQ(call.r.on_offer_in(call.offer(codec), 0).kind, Reply::Kind::HandOver);
        // The far end's offer still waits for an answer, so the due retry is put off by a new
        // delay: 2.1 s plus 10 steps of 10 ms is 2.2 s, counted from 5 s, which gives the 7.2 s
        // below.
        auto later = call.r.poll(Instant{5, 0}, CallState::Confirmed, true, 10);
        EXPECT_EQ(later->kind, Retry::Kind::Postponed);
        EXPECT_EQ(call.r.earliest(), (Instant{7, 200'000'000}));
        ASSERT_TRUE(call.r.accept(Sdp{9, "192.0.2.10", 5000, "RTP/AVP", "8"}.text(), kLimits, CallState::Confirmed));
        ASSERT_TRUE(call.r.accept_went(true));
        auto retry = call.r.poll(Instant{8, 0}, CallState::Confirmed, true, 0);
        ASSERT_EQ(retry->kind, Retry::Kind::Send);
        EXPECT_EQ(retry->offer->offer.origin.session_version, 10u);  // one above the accepted answer's 9
        // The new offer is built from the accepted answer, so it lists format 8 alone, and the
        // hold that was wanted is written into it again.
        EXPECT_EQ(retry->offer->offer.media[0].formats, std::vector<std::string>{"8"});
        EXPECT_EQ(section_direction(retry->offer->offer), Direction::SendOnly);
    }
    {
        // A refresh goes back to the session timer.
        Call call;
        // A refresh has no offer of its own to repeat. When the wait is over, poll hands the
        // matter back as Refresh and forgets the change.
        call.r.refresh_sent(std::nullopt, kTx1, false);
        ASSERT_TRUE(call.r.on_glare(kTx1, Instant{0, 0}, 0).retry_in);
        EXPECT_EQ(call.r.poll(Instant{5, 0}, CallState::Confirmed, true, 0)->kind, Retry::Kind::Refresh);
        EXPECT_FALSE(call.r.change_running());
    }
}

TEST(OwnOffer, AnswerOrRefusalEndsTheChange) {
    Call call;
    call.hold_sent(true);
    // A response on another transaction is turned away and the change keeps running, so the next
    // call can still settle it.
    EXPECT_FALSE(call.r.on_offer_taken(kTx2, Sdp{2}.text(), kLimits));  // not the offer's transaction
    Sdp answer{2};
    answer.direction = "recvonly";
    ASSERT_TRUE(call.r.on_offer_taken(kTx1, answer.text(), kLimits));
    // recvonly is the natural answer to a hold. The far end still receives, so this does not count
    // as a hold from its side.
    EXPECT_EQ(call.r.session.hold, (session::Hold{true, false}));
    EXPECT_EQ(call.r.session.remote(), answer.parsed());
    EXPECT_FALSE(call.r.change_running());

    call.hold_sent(false, kTx2);
    EXPECT_EQ(call.r.on_offer_refused(kTx1, 500), (Failed{500, std::nullopt}));  // not this offer's: it stays
    EXPECT_TRUE(call.r.pending());
    // The refusal must name the offer's own transaction to end the change. The resume was refused,
    // so the call stays on hold.
    EXPECT_EQ(call.r.on_offer_refused(kTx2, 488), (Failed{488, std::nullopt}));
    EXPECT_FALSE(call.r.pending());
    EXPECT_TRUE(call.r.session.hold.local);  // the session in force is unchanged
    // An unreadable answer leaves the remote description as it was.
    call.hold_sent(false, kTx1);
    // The far end did accept the offer, so it still counts as taken and the local hold goes off.
    // Only the remote description, which could not be read, is kept.
    ASSERT_TRUE(call.r.on_offer_taken(kTx1, "junk", kLimits));
    EXPECT_EQ(call.r.session.remote(), answer.parsed());
    EXPECT_FALSE(call.r.session.hold.local);
    // A challenged offer sent again keeps its record under the new transaction.
    call.hold_sent(true, kTx1);
    // Without this move to the new transaction, the response to the repeated request would match
    // no offer and be ignored.
    call.r.offer_retry_went(kTx1, kTx2);
    EXPECT_TRUE(call.r.on_offer_taken(kTx2, Sdp{3}.text(), kLimits));
}

TEST(OwnOffer, RefreshAndRecordingOffersLeaveTheSessionAsItIs) {
    Call call;
    const auto before = call.r.session.local();
    call.r.refresh_sent(before, kTx1, false);
    EXPECT_TRUE(call.r.reoffer(Sdp{5}.text(), kLimits, CallState::Confirmed, true).error().is<UaError::ChangeInProgress>());
    // false means no offer was settled. The SDP in a refresh's 2xx is not taken over, but the
    // response does end the refresh, so changes are possible again.
    EXPECT_FALSE(call.r.on_offer_taken(kTx1, Sdp{9, "198.51.100.1"}.text(), kLimits));  // a refresh's 2xx
    EXPECT_EQ(call.r.session.local(), before);
    EXPECT_EQ(call.r.session.remote(), Sdp{}.parsed());
    EXPECT_FALSE(call.r.change_running());

    // The session is offered again under the next version, 2 after 1, and travels as a hold
    // change. Like any other change it is refused while one is running, and it needs a local
    // description to start from.
    auto again = call.r.recording_changed(CallState::Confirmed, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->purpose, OfferPurpose::HoldChange);
    EXPECT_EQ(again->offer.origin.session_version, 2u);
    call.r.sent(*again, kTx2);
    EXPECT_TRUE(call.r.recording_changed(CallState::Confirmed, true).error().is<UaError::ChangeInProgress>());
    Renegotiation blank(false);
    EXPECT_TRUE(blank.recording_changed(CallState::Confirmed, true).error().is<UaError::NoSession>());
}

TEST(FarEndAllow, UpdateNotedFromAllow) {
    Renegotiation r(false);
    r.note_allow(incall_test::request("INVITE", {"Allow: INVITE, ACK"}).raw());
    EXPECT_FALSE(r.update_allowed);
    // All Allow fields are searched, not just the first, and the spaces around a method do not
    // matter.
    r.note_allow(incall_test::request("INVITE", {"Allow: INVITE", "Allow: BYE,  UPDATE "}).raw());
    EXPECT_TRUE(r.update_allowed);
    // A message without Allow says nothing about methods, so what was learned earlier stays.
    r.note_allow(incall_test::request("INVITE", {}).raw());
    EXPECT_TRUE(r.update_allowed);
}

}  // namespace
}  // namespace kelvor::ua::renegotiate
