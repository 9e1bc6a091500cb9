// Transaction matching: client and server keys, RFC 2543 ACKs, merged requests
// and CANCEL, each with a case that matches and one that must not.
#include <gtest/gtest.h>

#include <array>

#include "../endpoint/harness.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/transaction/store.hpp"

namespace kelvor {
namespace {

using testing::Sip;

// Header values for one request, by default an initial INVITE whose To has no tag. Tests copy one
// and assign the fields that should differ, so those assignments are the whole difference between
// two requests. Nothing ties `method` to `cseq`: a test that changes the first must change the
// second as well, or the CSeq goes on naming INVITE.
struct Req {
    std::string method = "INVITE";
    std::string ruri = "sip:bob@example.com";
    std::string via = "SIP/2.0/UDP pc.example.org:5060;branch=z9hG4bK74bf9";
    std::string to = "<sip:bob@example.com>";
    std::string from = "<sip:alice@example.org>;tag=9fxced76sl";
    std::string call_id = "3848276298220188511@example.org";
    std::string cseq = "1 INVITE";
    // Whole header lines, placed straight before Content-Length. Each needs its own trailing
    // newline, or Content-Length would run on from it.
    std::string extra;

    // Joins the fields without checking them, which lets a test build a Via with no branch or a
    // request with two CSeq fields. The empty line at the end closes the headers; there is no
    // body.
    std::string text() const {
        return method + " " + ruri + " SIP/2.0\nVia: " + via + "\nTo: " + to + "\nFrom: " + from +
               "\nCall-ID: " + call_id + "\nCSeq: " + cseq + "\n" + extra + "Content-Length: 0\n\n";
    }
};

// Builds the key in two steps: the look-up method is derived from the message, then the key from
// both. It suits only requests that must yield a key, because EXPECT does not return on failure
// and both results are dereferenced. Tests that expect an error call `ServerKey::with_method`
// themselves.
ServerKey server_key(const Req& r) {
    Sip m(r.text());
    auto method = transaction_lookup_method(m.raw());
    EXPECT_TRUE(method);
    auto k = ServerKey::with_method(m, *method);
    EXPECT_TRUE(k) << k.error().message();
    return *k;
}

// Every server transaction here starts on this same kind of flow, so a difference in matching
// comes from the message text or the scope argument.
Flow udp() { return testing::EndpointHarness::flow(testing::EndpointHarness::kUdp); }

TEST(ClientKeyMatching, ResponseMatchesOnBranchAndCSeqMethod) {
    Req invite;
    Sip request(invite.text());
    auto key = ClientKey::for_request(request);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->branch, "z9hG4bK74bf9");
    EXPECT_EQ(key->method, "INVITE");

    Sip ok("SIP/2.0 200 OK\nVia: SIP/2.0/UDP pc.example.org:5060;branch=z9hG4bK74bf9\nTo: <sip:b@x>;tag=1\n"
           "From: <sip:a@x>;tag=2\nCall-ID: c\nCSeq: 1 INVITE\n\n");
    // To, From and Call-ID all differ from the request's, yet the keys are equal: only the branch
    // and the CSeq method may take part in this comparison.
    EXPECT_EQ(ClientKey::for_response(ok), key);

    // The CANCEL's 200 carries the same branch but names CANCEL in its CSeq.
    Sip cancel_ok("SIP/2.0 200 OK\nVia: SIP/2.0/UDP pc.example.org:5060;branch=z9hG4bK74bf9\nTo: <sip:b@x>;tag=1\n"
                  "From: <sip:a@x>;tag=2\nCall-ID: c\nCSeq: 1 CANCEL\n\n");
    // Here (z9hG4bK74bf9, CANCEL) stands against (z9hG4bK74bf9, INVITE). Were the method left out,
    // the answer to a CANCEL would be taken for the answer to the INVITE.
    EXPECT_NE(ClientKey::for_response(cancel_ok), key);
    // Branches compare byte for byte.
    Sip other_case("SIP/2.0 200 OK\nVia: SIP/2.0/UDP pc.example.org:5060;branch=z9hG4bK74BF9\nTo: <sip:b@x>;tag=1\n"
                   "From: <sip:a@x>;tag=2\nCall-ID: c\nCSeq: 1 INVITE\n\n");
    EXPECT_NE(ClientKey::for_response(other_case), key);

    EXPECT_EQ(ClientKey::for_request(ok).error().message(), HeaderError::malformed("not a request").message());
    Req no_branch;
    no_branch.via = "SIP/2.0/UDP pc.example.org";
    Sip nb(no_branch.text());
    // A client key cannot be made without a branch, and the caller gets an error instead of a key
    // with an empty one. The server side differs: there a missing branch selects the RFC 2543
    // form.
    EXPECT_EQ(ClientKey::for_request(nb).error(), HeaderError::malformed("Via has no branch to match on"));
}

TEST(ServerKeyMatching, MagicCookieChoosesTheForm) {
    struct Case {
        const char* branch;
        bool rfc3261;
    } cases[] = {
        {"z9hG4bK", false},       // the cookie alone does not qualify
        {"z9hG4bKx", true},       // one more character does
        {"Z9HG4BKabc", false},    // the cookie is case-sensitive
        {"1234", false},
    };
    for (const auto& c : cases) {
        Req r;
        r.via = std::string("SIP/2.0/UDP pc.example.org;branch=") + c.branch;
        // `rfc3261()` gives null when the key holds the other form, so the pointer test tells
        // which form was chosen.
        EXPECT_EQ(server_key(r).rfc3261() != nullptr, c.rfc3261) << c.branch;
    }
    Req no_branch;
    no_branch.via = "SIP/2.0/UDP pc.example.org";
    EXPECT_TRUE(server_key(no_branch).rfc2543());
}

TEST(ServerKeyMatching, Rfc3261KeyFields) {
    Req invite;
    Req ack = invite;
    ack.method = "ACK";
    ack.cseq = "1 ACK";
    ack.to = "<sip:bob@example.com>;tag=xyz";
    // The two differ in method, CSeq method and To tag. Their keys can be equal only if ACK is
    // looked up as INVITE and the To tag stays out of the RFC 3261 form.
    EXPECT_EQ(server_key(invite), server_key(ack));  // the ACK finds its INVITE

    Req opt1;
    opt1.method = "OPTIONS";
    opt1.cseq = "1 OPTIONS";
    Req opt2 = opt1;
    opt2.cseq = "2 OPTIONS";
    // Branch, sent-by and method are the same, so the CSeq number alone (1 against 2) separates
    // these keys. A client that reuses a branch for a new request therefore gets a new
    // transaction.
    EXPECT_NE(server_key(opt1), server_key(opt2));

    Req upper = invite;
    upper.via = "SIP/2.0/UDP PC.Example.ORG:5060;branch=z9hG4bK74bf9";
    // The sent-by host compares without regard to case, unlike the branch.
    EXPECT_EQ(server_key(upper), server_key(invite));
    Req no_port = invite;
    no_port.via = "SIP/2.0/UDP pc.example.org;branch=z9hG4bK74bf9";
    // A sent-by without a port is not filled in with 5060: `pc.example.org` and
    // `pc.example.org:5060` make different keys.
    EXPECT_NE(server_key(no_port), server_key(invite));
    Req v6 = invite;
    v6.via = "SIP/2.0/UDP [2001:DB8:0:0:0:0:0:1]:5060;branch=z9hG4bK74bf9";
    // An IPv6 sent-by is stored in one canonical spelling, lower case with the zero run shortened,
    // so different spellings of one address give one key. Brackets and port are kept.
    EXPECT_EQ(server_key(v6).rfc3261()->sent_by, "[2001:db8::1]:5060");

    // Two CSeq fields: fatal wherever the number is read.
    Req twice = opt1;
    // The message now has `CSeq: 1 OPTIONS` from `cseq` and `CSeq: 2 OPTIONS` from here. Choosing
    // either number silently would make the match depend on field order.
    twice.extra = "CSeq: 2 OPTIONS\n";
    Sip t(twice.text());
    EXPECT_EQ(ServerKey::with_method(t, Method::Known::Options).error(), HeaderError::unexpected_repeat());
    Req twice_2543 = twice;
    // A branch without the cookie leads to the RFC 2543 form, which reads the CSeq number too and
    // must fail in the same way.
    twice_2543.via = "SIP/2.0/UDP pc.example.org;branch=old";
    Sip t2(twice_2543.text());
    EXPECT_EQ(ServerKey::with_method(t2, Method::Known::Options).error(), HeaderError::unexpected_repeat());
}

TEST(ServerKeyMatching, Rfc2543AckFindsInitialInviteAndReinvite) {
    Transactions tx;
    const TimerConfig timers;
    Req invite;
    // No magic cookie, so this transaction and the requests copied from it use RFC 2543 matching.
    invite.via = "SIP/2.0/UDP pc.example.org;branch=1";
    Sip inv(invite.text());
    auto started = tx.start_invite_server(inv, udp(), timers);
    ASSERT_TRUE(started);

    Req ack = invite;
    ack.method = "ACK";
    ack.cseq = "1 ACK";
    ack.to = "<sip:bob@example.com>;tag=ours";
    Sip a(ack.text());
    // The ACK carries a To tag that the INVITE did not have, since the tag comes from the
    // response. The match must succeed despite that difference.
    EXPECT_EQ(tx.server_for(a), AnyTransactionId(started->first));

    Req other = ack;
    // Only the number changes. At this point the sole INVITE stored has CSeq 1, so an ACK for 2
    // must find nothing.
    other.cseq = "2 ACK";
    Sip o(other.text());
    EXPECT_FALSE(tx.server_for(o));

    // A re-INVITE keys its To tag; its ACK is found on the second look-up.
    Req reinvite = invite;
    reinvite.to = "<sip:bob@example.com>;tag=ours";
    reinvite.cseq = "2 INVITE";
    Sip re(reinvite.text());
    auto restarted = tx.start_invite_server(re, udp(), timers);
    ASSERT_TRUE(restarted);
    Req reack = reinvite;
    reack.method = "ACK";
    reack.cseq = "2 ACK";
    Sip ra(reack.text());
    // Branch `1` is shared with the first INVITE, which is still stored, so the result has to be
    // the transaction with CSeq 2 and not merely one with the same branch.
    EXPECT_EQ(tx.server_for(ra), AnyTransactionId(restarted->first));
    Req wrong_tag = reack;
    wrong_tag.to = "<sip:bob@example.com>;tag=theirs";
    Sip wt(wrong_tag.text());
    // Neither look-up may succeed: with the tag, `theirs` is not `ours`; without it, the only
    // INVITE stored untagged has CSeq 1, not 2.
    EXPECT_FALSE(tx.server_for(wt));
}

TEST(MergedRequests, SameRequestByAnotherPath) {
    Transactions tx;
    const TimerConfig timers;
    Req first;
    Sip f(first.text());
    ASSERT_TRUE(tx.start_invite_server(f, udp(), timers));

    Req copy = first;
    // Another sent-by and branch give another server key, while Call-ID, CSeq and From tag stay
    // those of the first request. That combination marks a merged request.
    copy.via = "SIP/2.0/UDP proxy2.example.net;branch=z9hG4bKother";
    copy.from = "<sip:alice@example.org>;tag=9FXCED76SL";  // tag case does not matter
    copy.ruri = "sip:bob@EXAMPLE.com";                      // an equivalent Request-URI
    Sip c(copy.text());
    // The server key must miss first. If it matched, the request would be a retransmission of the
    // first one and not a second arrival by another path.
    EXPECT_FALSE(tx.server_for(c));
    EXPECT_TRUE(tx.merged_with(c));

    Req forked = copy;
    forked.ruri = "sip:bob@192.0.2.99";  // another contact of this user agent
    Sip fk(forked.text());
    EXPECT_FALSE(tx.merged_with(fk));

    // This and the next case each start from `copy`, which is known to merge, and change one
    // field, so the refusal can be put down to that field. Here a To tag puts the request inside a
    // dialog, where merging does not apply.
    Req in_dialog = copy;
    in_dialog.to = "<sip:bob@example.com>;tag=t";
    Sip id(in_dialog.text());
    EXPECT_FALSE(tx.merged_with(id));

    Req other_cseq = copy;
    other_cseq.cseq = "2 INVITE";
    Sip oc(other_cseq.text());
    EXPECT_FALSE(tx.merged_with(oc));
}

TEST(MergedRequests, MemoryShrinksWithItsTransactions) {
    Transactions tx;
    const TimerConfig timers;
    Req a;
    Req b = a;
    // Only the branch differs, so the store holds two transactions under two server keys but a
    // single merge key.
    b.via = "SIP/2.0/UDP pc.example.org:5060;branch=z9hG4bKsecond";
    Sip ma(a.text()), mb(b.text());
    auto ta = tx.start_invite_server(ma, udp(), timers);
    auto tb = tx.start_invite_server(mb, udp(), timers);
    ASSERT_TRUE(ta && tb);
    auto key = merge_key(ma);
    ASSERT_TRUE(key);
    EXPECT_EQ(tx.merge_elements(*key), 2u);
    EXPECT_TRUE(tx.remove(ta->first));
    // Each transaction counts separately under the shared key. Dropping the key with the first
    // removal would leave the second transaction's request unrecognised when it arrives by another
    // path.
    EXPECT_EQ(tx.merge_elements(*key), 1u);
    EXPECT_TRUE(tx.remove(tb->first));
    // The last removal takes the entry itself away, not just its count, so ended requests do not
    // pile up in the store.
    EXPECT_EQ(tx.merge_entries(), 0u);
}

TEST(MergedRequests, InDialogRequestsLeaveNoMemory) {
    Transactions tx;
    const TimerConfig timers;
    Req bye;
    bye.method = "BYE";
    bye.cseq = "2 BYE";
    bye.to = "<sip:bob@example.com>;tag=t";
    Sip b(bye.text());
    auto id = tx.start_non_invite_server(b, udp(), timers, ServerScope::InDialog);
    ASSERT_TRUE(id);
    EXPECT_EQ(tx.merge_entries(), 0u);
    // Removal has to cope with a transaction that never had a merge entry, and must leave the
    // count at 0.
    EXPECT_TRUE(tx.remove(*id));
    EXPECT_EQ(tx.merge_entries(), 0u);
}

// A second transaction under an equal key takes the key over; ending the first
// leaves the second found, ending the second leaves nothing found.
TEST(ServerKeyMatching, EqualKeyTakenOverSurvivesTheFirstEnding) {
    Transactions tx;
    const TimerConfig timers;
    Req options;
    options.method = "OPTIONS";
    options.cseq = "1 OPTIONS";
    Sip o(options.text());
    auto first = tx.start_non_invite_server(o, udp(), timers);
    // An equal key is not refused at start: both transactions exist, and look-ups now lead to the
    // later one.
    auto second = tx.start_non_invite_server(o, udp(), timers);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(tx.server_for(o), AnyTransactionId(*second));
    // The key belongs to the second transaction by now. Removal must check who owns it, since
    // erasing by key alone would make the next look-up come back empty.
    EXPECT_TRUE(tx.remove(*first));
    EXPECT_EQ(tx.server_for(o), AnyTransactionId(*second));
    EXPECT_TRUE(tx.remove(*second));
    EXPECT_FALSE(tx.server_for(o));
}

// Thousands of transactions linger at once under load while others end around them:
// every live one is still found by its request (an INVITE also by a copy that came
// another way, a BYE also by a CANCEL naming it), and none that ended is.
TEST(ServerKeyMatching, LiveTransactionsStayFoundWhileOthersEndAroundThem) {
    constexpr int kCalls = 3000;
    Transactions tx;
    const TimerConfig timers;
    // One INVITE and one BYE with the ids they were given. The requests are kept so that each
    // phase can look them up again, also after their transactions ended. `live` turns false once
    // both are removed.
    struct Call {
        Req invite, bye;
        AnyTransactionId invite_id, bye_id;
        bool live = true;
    };
    std::vector<Call> calls(kCalls);
    for (int i = 0; i < kCalls; ++i) {
        Call& c = calls[static_cast<std::size_t>(i)];
        // The call number goes into the branches, the From tag and the Call-ID, so no two calls
        // share a server key or a merge key.
        const std::string n = std::to_string(i);
        c.invite.via = "SIP/2.0/UDP pc.example.org:5060;branch=z9hG4bK-inv-" + n;
        c.invite.from = "<sip:alice@example.org>;tag=from-" + n;
        c.invite.call_id = n + "@example.org";
        c.bye = c.invite;
        c.bye.method = "BYE";
        c.bye.cseq = "2 BYE";
        c.bye.via = "SIP/2.0/UDP pc.example.org:5060;branch=z9hG4bK-bye-" + n;
        c.bye.to = "<sip:bob@example.com>;tag=to-" + n;
        Sip inv(c.invite.text()), bye(c.bye.text());
        auto a = tx.start_invite_server(inv, udp(), timers);
        // InDialog keeps the BYE out of the merge memory. The check below relies on this when it
        // expects exactly one merge entry for each live call.
        auto b = tx.start_non_invite_server(bye, udp(), timers, ServerScope::InDialog);
        ASSERT_TRUE(a && b);
        c.invite_id = a->first;
        c.bye_id = *b;
    }
    // Compares the store with the `live` flags for all 3000 calls, using freshly parsed messages.
    // It returns nothing because ASSERT macros need a void function, and they leave only this
    // lambda.
    auto check = [&](const char* phase) {
        std::size_t live = 0;
        for (const Call& c : calls) {
            Sip inv(c.invite.text()), bye(c.bye.text());
            Req copy = c.invite;
            // Every call's copy has the same branch, so a merge can only be told apart by the From
            // tag and Call-ID.
            copy.via = "SIP/2.0/UDP proxy.example.net;branch=z9hG4bK-copy";
            Sip cp(copy.text());
            // Made from the BYE and carrying its branch, so it has to name the BYE and not the
            // INVITE of the same call.
            Req cancel = c.bye;
            cancel.method = "CANCEL";
            cancel.cseq = "2 CANCEL";
            Sip cn(cancel.text());
            if (c.live) {
                ++live;
                ASSERT_EQ(tx.server_for(inv), c.invite_id) << phase << " " << c.invite.call_id;
                ASSERT_EQ(tx.server_for(bye), c.bye_id) << phase << " " << c.invite.call_id;
                ASSERT_TRUE(tx.merged_with(cp)) << phase << " " << c.invite.call_id;
                ASSERT_EQ(tx.cancelled_by(cn), c.bye_id) << phase << " " << c.invite.call_id;
            } else {
                ASSERT_FALSE(tx.server_for(inv)) << phase << " " << c.invite.call_id;
                ASSERT_FALSE(tx.server_for(bye)) << phase << " " << c.invite.call_id;
                ASSERT_FALSE(tx.merged_with(cp)) << phase << " " << c.invite.call_id;
                ASSERT_FALSE(tx.cancelled_by(cn)) << phase << " " << c.invite.call_id;
            }
        }
        EXPECT_EQ(tx.merge_entries(), live) << phase;
    };
    check("all started");
    // Every third call ends, then the rest in an order unrelated to their start.
    for (std::size_t i = 0; i < calls.size(); i += 3) {
        // Calls 0, 3, 6 up to 2997 end here: 1000 of the 3000, leaving 2000 live.
        ASSERT_TRUE(tx.remove(calls[i].invite_id) && tx.remove(calls[i].bye_id));
        calls[i].live = false;
    }
    check("a third ended");
    for (std::size_t k = 0; k < calls.size(); ++k) {
        // 7919 is prime and does not divide 3000, so the product visits every index exactly once
        // while jumping about: k = 0, 1, 2 gives 0, 1919, 838. A call count that is a multiple of
        // 7919 would break this.
        Call& c = calls[(k * 7919) % calls.size()];
        if (!c.live) continue;
        ASSERT_TRUE(tx.remove(c.invite_id) && tx.remove(c.bye_id));
        c.live = false;
        // Calls that ended earlier are skipped before this line, so a multiple of 500 is checked
        // only if its call was live. k = 500 gives call 2500 and is checked; k = 1500 gives call
        // 1500, a multiple of 3, and is not.
        if (k % 500 == 0) check("ending the rest");
    }
    check("all ended");
    EXPECT_EQ(tx.server_count(), 0u);
}

TEST(CancelMatching, NamesTheTransactionItCancels) {
    Transactions tx;
    const TimerConfig timers;
    Req invite;
    Sip inv(invite.text());
    auto ti = tx.start_invite_server(inv, udp(), timers);
    ASSERT_TRUE(ti);

    Req cancel = invite;
    cancel.method = "CANCEL";
    cancel.cseq = "5 CANCEL";  // another number still names the INVITE
    Sip c(cancel.text());
    // The CANCEL keeps the INVITE's branch and sent-by. Its number, 5 against 1, must not count
    // here, although it does count in a server key.
    EXPECT_EQ(tx.cancelled_by(c), AnyTransactionId(ti->first));

    Req elsewhere = cancel;
    elsewhere.via = "SIP/2.0/UDP pc.example.org:5060;branch=z9hG4bKnot-it";
    Sip e(elsewhere.text());
    EXPECT_FALSE(tx.cancelled_by(e));

    // A CANCEL for an OPTIONS is found whatever its method; a CANCEL never names a CANCEL.
    Req options = invite;
    options.method = "OPTIONS";
    options.cseq = "9 OPTIONS";
    options.via = "SIP/2.0/UDP pc.example.org:5060;branch=z9hG4bKopt";
    Sip o(options.text());
    auto to = tx.start_non_invite_server(o, udp(), timers);
    ASSERT_TRUE(to);
    Req cancel_options = options;
    cancel_options.method = "CANCEL";
    cancel_options.cseq = "9 CANCEL";
    Sip co(cancel_options.text());
    EXPECT_EQ(tx.cancelled_by(co), AnyTransactionId(*to));
    ASSERT_TRUE(tx.remove(*to));
    EXPECT_FALSE(tx.cancelled_by(co));  // a removed request is not named any more
    // Nothing but the CANCEL is now stored under this branch, which sets up the next look-up.
    auto tc = tx.start_non_invite_server(co, udp(), timers);  // that CANCEL's own transaction
    ASSERT_TRUE(tc);
    Req again = cancel_options;
    again.cseq = "10 CANCEL";
    Sip ag(again.text());
    // The number 10 makes this a new CANCEL with the same branch as the stored one. Without a rule
    // that leaves CANCELs out, it would be found to cancel that one.
    EXPECT_FALSE(tx.cancelled_by(ag));
}

TEST(ServerLimits, OneCancelTransactionPerInvite) {
    Transactions tx;
    const TimerConfig timers;
    Req invite;
    Sip inv(invite.text());
    auto ti = tx.start_invite_server(inv, udp(), timers);
    ASSERT_TRUE(ti);
    Req cancel = invite;
    cancel.method = "CANCEL";
    cancel.cseq = "1 CANCEL";
    Sip c1(cancel.text());
    auto first = tx.start_non_invite_server(c1, udp(), timers);
    ASSERT_TRUE(first);
    // Starting the CANCEL also links it to the INVITE it names. That link is what lets the store
    // refuse a second one.
    EXPECT_EQ(tx.cancel_of(ti->first), *first);
    // A retransmission matches the first CANCEL's transaction; a CANCEL keyed anew is refused.
    EXPECT_EQ(tx.server_for(c1), AnyTransactionId(*first));
    for (int n = 2; n < 6; ++n) {
        Req repeat = cancel;
        // The CSeq number is part of the server key, so each of 2 to 5 looks like a new request
        // and not a retransmission. Without the limit, one INVITE could gather any number of
        // CANCEL transactions.
        repeat.cseq = std::to_string(n) + " CANCEL";
        Sip r(repeat.text());
        auto refused = tx.start_non_invite_server(r, udp(), timers);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, StartError::Kind::CancelPending);
    }
    // The INVITE and the first CANCEL. The four refused starts must leave nothing behind.
    EXPECT_EQ(tx.server_count(), 2u);
    // Once the first CANCEL's transaction is gone another may start.
    ASSERT_TRUE(tx.remove(*first));
    Req later = cancel;
    later.cseq = "7 CANCEL";
    Sip l(later.text());
    EXPECT_TRUE(tx.start_non_invite_server(l, udp(), timers));
}

TEST(ServerLimits, CeilingHoldsForInDialogRequestsAndStrayCancelsButNotForByeOrACancelOfALiveInvite) {
    Transactions tx;
    // The INVITE and the INFO below fill both places, so every later start shows whether its kind
    // is exempt from the limit.
    tx.set_server_limit(2);
    const TimerConfig timers;
    Req invite;
    Sip inv(invite.text());
    auto ti = tx.start_invite_server(inv, udp(), timers);
    ASSERT_TRUE(ti);
    Req info = invite;
    info.method = "INFO";
    info.cseq = "2 INFO";
    info.to = "<sip:bob@example.com>;tag=ours";
    info.via = "SIP/2.0/UDP pc.example.org:5060;branch=z9hG4bKinfo";
    Sip i(info.text());
    ASSERT_TRUE(tx.start_non_invite_server(i, udp(), timers, ServerScope::InDialog));

    Req cancel = invite;
    cancel.method = "CANCEL";
    cancel.cseq = "1 CANCEL";
    Sip c(cancel.text());
    // This is the third transaction under a limit of 2. It is let in because it names a live
    // INVITE; otherwise a full server could not be told to give up a call.
    auto cancelled = tx.start_non_invite_server(c, udp(), timers);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(tx.cancel_of(ti->first), *cancelled);
    // A CANCEL that names no live INVITE is held to the ceiling like any request.
    Req stray = cancel;
    stray.via = "SIP/2.0/UDP pc.example.org:5060;branch=z9hG4bKno-such-invite";
    Sip st(stray.text());
    EXPECT_EQ(tx.start_non_invite_server(st, udp(), timers).error().kind, StartError::Kind::AtLimit);

    Req info2 = info;
    info2.cseq = "3 INFO";
    info2.via = "SIP/2.0/UDP pc.example.org:5060;branch=z9hG4bKinfo2";
    Sip i2(info2.text());
    // Being in a dialog is not enough for an exemption: this INFO has the same scope as the BYE
    // below, which is admitted.
    EXPECT_EQ(tx.start_non_invite_server(i2, udp(), timers, ServerScope::InDialog).error().kind,
              StartError::Kind::AtLimit);

    Req bye = info;
    bye.method = "BYE";
    bye.cseq = "4 BYE";
    bye.via = "SIP/2.0/UDP pc.example.org:5060;branch=z9hG4bKbye";
    Sip b(bye.text());
    EXPECT_TRUE(tx.start_non_invite_server(b, udp(), timers, ServerScope::InDialog));
    // The same BYE claiming no dialog is held to the ceiling.
    bye.via = "SIP/2.0/UDP pc.example.org:5060;branch=z9hG4bKbye2";
    Sip b2(bye.text());
    // The To tag is still there, so it is the omitted scope argument, not the message, that makes
    // this BYE count as outside a dialog. The new branch keeps its key apart from the BYE already
    // running.
    EXPECT_EQ(tx.start_non_invite_server(b2, udp(), timers).error().kind, StartError::Kind::AtLimit);
}

TEST(ServerLimits, AtMostTwoUnansweredInviteTransactionsPerDialog) {
    Transactions tx;
    const TimerConfig timers;
    // Call-ID and From tag stay at their defaults, so the To tag alone decides which dialog a
    // request belongs to. `n` gives each one its own CSeq number and branch.
    auto reinvite = [](int n, std::string_view to_tag) {
        Req r;
        r.to = "<sip:bob@example.com>;tag=" + std::string(to_tag);
        r.cseq = std::to_string(n) + " INVITE";
        r.via = "SIP/2.0/UDP pc.example.org:5060;branch=z9hG4bKre" + std::to_string(n);
        return r;
    };
    // `OURS` must count towards the same dialog as `ours`, as tags compare without regard to case
    // here. If it did not, the third start would succeed.
    Sip r1(reinvite(2, "ours").text()), r2(reinvite(3, "OURS").text()), r3(reinvite(4, "ours").text());
    auto a = tx.start_invite_server(r1, udp(), timers, ServerScope::InDialog);
    auto b = tx.start_invite_server(r2, udp(), timers, ServerScope::InDialog);
    ASSERT_TRUE(a && b);
    auto c = tx.start_invite_server(r3, udp(), timers, ServerScope::InDialog);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, StartError::Kind::DialogInvitesFull);
    // Another dialog is not affected, and retiring one makes room again.
    Sip other(reinvite(5, "another").text());
    EXPECT_TRUE(tx.start_invite_server(other, udp(), timers, ServerScope::InDialog));
    ASSERT_TRUE(tx.remove(a->first));
    // The same message that was refused above now starts, so the refusal left no trace. `b` and
    // `d` are the two unanswered ones from here on.
    auto d = tx.start_invite_server(r3, udp(), timers, ServerScope::InDialog);
    ASSERT_TRUE(d);

    // Answered re-INVITEs linger (a 2xx for 64*T1) but no longer count: hold, unhold
    // and hold again within half a minute must all get through.
    for (InviteServerId answered : {b->first, d->first}) {
        auto* e = tx.invite_server(answered);
        ASSERT_NE(e, nullptr);
        auto ok = ResponseBuilder::for_request(e->request.raw(), StatusCode(200)).to_tag("ours").build();
        ASSERT_TRUE(ok);
        // The response goes straight to the machine, not through the store, yet the starts below
        // must see that this INVITE is answered.
        ASSERT_TRUE(e->machine.respond(*ok, Instant{}));
        ASSERT_EQ(e->machine.state(), InviteServerMachine::State::Accepted);
    }
    Sip r4(reinvite(6, "ours").text()), r5(reinvite(7, "ours").text()), r6(reinvite(8, "ours").text());
    EXPECT_TRUE(tx.start_invite_server(r4, udp(), timers, ServerScope::InDialog));
    EXPECT_TRUE(tx.start_invite_server(r5, udp(), timers, ServerScope::InDialog));
    // The dialog now has four transactions, two accepted and two unanswered. Only the unanswered
    // pair fills the limit.
    auto full = tx.start_invite_server(r6, udp(), timers, ServerScope::InDialog);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, StartError::Kind::DialogInvitesFull);
}

// Many dialogs each with two re-INVITEs: a third is refused only where both of its own
// dialog's are still unanswered, and room comes back when one of them is answered or goes.
TEST(ServerLimits, EachDialogsUnansweredInvitesAreItsOwnAmongMany) {
    Transactions tx;
    const TimerConfig timers;
    constexpr int kDialogs = 40;
    auto reinvite = [](int dialog, int n) {
        Req r;
        r.to = "<sip:bob@example.com>;tag=d" + std::to_string(dialog);
        r.cseq = std::to_string(n) + " INVITE";
        r.via = "SIP/2.0/UDP pc.example.org:5060;branch=z9hG4bKd" + std::to_string(dialog) + "n" + std::to_string(n);
        return Sip(r.text());
    };
    // Moves one INVITE out of the unanswered ones with a 200 built from its stored request; the
    // transaction itself stays in the store.
    auto answer = [&](InviteServerId id) {
        auto* e = tx.invite_server(id);
        ASSERT_NE(e, nullptr);
        auto ok = ResponseBuilder::for_request(e->request.raw(), StatusCode(200)).to_tag("ours").build();
        ASSERT_TRUE(ok);
        ASSERT_TRUE(e->machine.respond(*ok, Instant{}));
    };
    std::vector<std::array<InviteServerId, 2>> started(kDialogs);
    for (int d = 0; d < kDialogs; ++d) {
        for (int n = 0; n < 2; ++n) {
            auto r = tx.start_invite_server(reinvite(d, 2 + n), udp(), timers, ServerScope::InDialog);
            ASSERT_TRUE(r) << d;
            started[static_cast<std::size_t>(d)][static_cast<std::size_t>(n)] = r->first;
        }
        // Every third dialog has both answered, every third one of them.
        if (d % 3 == 1) answer(started[static_cast<std::size_t>(d)][0]);
        if (d % 3 == 2) {
            answer(started[static_cast<std::size_t>(d)][0]);
            answer(started[static_cast<std::size_t>(d)][1]);
        }
    }
    // By d % 3 the dialogs enter with two, one or no unanswered INVITEs. The first group is
    // refused; the others gain one and end with two and one. A count shared between dialogs would
    // refuse far more.
    for (int d = 0; d < kDialogs; ++d) {
        auto third = tx.start_invite_server(reinvite(d, 4), udp(), timers, ServerScope::InDialog);
        if (d % 3 == 0) {
            ASSERT_FALSE(third) << d;
            EXPECT_EQ(third.error().kind, StartError::Kind::DialogInvitesFull) << d;
        } else {
            EXPECT_TRUE(third) << d;
        }
    }
    // Dialog 9's first goes, dialog 12's first is answered: each takes one more, no other does.
    ASSERT_TRUE(tx.remove(started[9][0]));
    // Dialogs 9 and 12 are both multiples of 3, so each was full with two. One loses an INVITE by
    // removal, the other by an answer, and both drop to one unanswered.
    answer(started[12][0]);
    for (int d : {9, 12}) EXPECT_TRUE(tx.start_invite_server(reinvite(d, 5), udp(), timers, ServerScope::InDialog)) << d;
    // Also multiples of 3, but untouched, so they are still full. Dialogs 6 and 15 are the nearest
    // full ones on either side of the changed pair, and 39 is the last.
    for (int d : {0, 3, 6, 15, 39})
        EXPECT_FALSE(tx.start_invite_server(reinvite(d, 5), udp(), timers, ServerScope::InDialog)) << d;
}

TEST(TransactionStore, StaleHandlesAfterReuse) {
    Transactions tx;
    const TimerConfig timers;
    Req options;
    options.method = "OPTIONS";
    options.cseq = "1 OPTIONS";
    Sip o(options.text());
    auto first = tx.start_non_invite_server(o, udp(), timers);
    ASSERT_TRUE(first);
    ASSERT_TRUE(tx.remove(*first));
    // Removing twice is harmless: the second call reports false.
    EXPECT_FALSE(tx.remove(*first));
    auto second = tx.start_non_invite_server(o, udp(), timers);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->raw.slot, first->raw.slot);
    // The freed slot is used again, and only the generation tells the two ids apart. Without it
    // the old id would reach the new transaction.
    EXPECT_EQ(second->raw.generation, first->raw.generation + 1);
    // The old id gives 255 although its slot is occupied again, while the new id gives 0, so the
    // generation is compared before the state is read.
    EXPECT_EQ(tx.state_of(*first), 255);
    EXPECT_EQ(tx.state_of(*second), 0);
    EXPECT_EQ(tx.server_for(o), AnyTransactionId(*second));
}

}  // namespace
}  // namespace kelvor
