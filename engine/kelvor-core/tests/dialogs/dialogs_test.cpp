/*
 * These tests exercise the bookkeeping of SIP dialogs at three levels. The first group feeds
 * hand-written responses to a single fork set and checks which To tags become branches and in what
 * state. The second drives the table that holds sets and dialog entries together, through a small
 * helper that lets the set judge a response and then gives a new key an entry. The last runs a
 * whole endpoint over datagrams and looks at the dialog snapshots it hands out. Texts share one
 * Call-ID, From tag and CSeq in the first two groups, because a response that differs in Call-ID
 * or From tag is ignored by the set.
 */
#include "kelvor-core/dialog/dialogs.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "../endpoint/sip_text.hpp"
#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/builder.hpp"
#include "../common/endpoint_driver.hpp"

namespace kelvor {
namespace {

using testing::Sip;
using Kind = ForkOutcome::Kind;

// Must stay equal to the Call-ID written out in kInvite and in the hand-written responses below.
// Call-IDs compare exactly, so a difference in case alone makes a response count as another
// call's.
const char* kCallId = "a84b4c76e66710@pc.example.org";

const char* kInvite =
    "INVITE sip:bob@example.com SIP/2.0\n"
    "Via: SIP/2.0/UDP pc.example.org;branch=z9hG4bK776asdhds\n"
    "Max-Forwards: 70\n"
    "To: Bob <sip:bob@example.com>\n"
    "From: Alice <sip:alice@example.org>;tag=1928301774\n"
    "Call-ID: a84b4c76e66710@pc.example.org\n"
    "CSeq: 314159 INVITE\n"
    "Contact: <sip:alice@pc.example.org>\n"
    "Content-Length: 0\n\n";

// The defaults repeat the identifiers of kInvite, so a plain Resp belongs to its dialogs and a row
// overrides just the part it wants to be foreign. An absent to_tag leaves the parameter out
// altogether, and record_route is filled in after construction where a test needs it.
struct Resp {
    Resp(int code, std::optional<std::string> to_tag, std::string call_id = kCallId,
         std::string from_tag = "1928301774")
        : code(code), to_tag(std::move(to_tag)), call_id(std::move(call_id)), from_tag(std::move(from_tag)) {}
    int code;
    std::optional<std::string> to_tag;
    std::string call_id;
    std::string from_tag;
    std::string record_route;
};

// A response to kInvite from the branch whose To tag is given.
std::string response(const Resp& r) {
    std::string s = "SIP/2.0 " + std::to_string(r.code) + " X\n" +
                    "Via: SIP/2.0/UDP pc.example.org;branch=z9hG4bK776asdhds\n" + "To: Bob <sip:bob@example.com>" +
                    (r.to_tag ? ";tag=" + *r.to_tag : std::string()) + "\n" +
                    "From: Alice <sip:alice@example.org>;tag=" + r.from_tag + "\n" + "Call-ID: " + r.call_id + "\n" +
                    "CSeq: 314159 INVITE\n" + "Contact: <sip:bob@" + (r.to_tag ? *r.to_tag : "none") + ".example>\n";
    if (!r.record_route.empty()) s += "Record-Route: " + r.record_route + "\n";
    return s + "Content-Length: 0\n\n";
}

Sip resp(int code, std::optional<std::string> tag) { return Sip(response(Resp{code, std::move(tag)})); }

DialogSet fresh_set() { return DialogSet(Sip(kInvite).owned(), false); }

// The key as the calling side sees it: the local tag is the From tag of kInvite and the remote tag
// is the To tag a branch answered with.
DialogKey key_of(std::string_view remote_tag) {
    return DialogKey{CallId(kCallId), Tag("1928301774"), Tag(remote_tag)};
}

// Flattens a result to one string so that a whole step can be compared at once. The key is read
// just for new and known dialogs, since the other two outcomes name no branch. The tag printed
// keeps the case of the response, which is why a later 180 with AAA reads "known AAA" although the
// branch began as aaa.
std::string outcome(const std::expected<ForkOutcome, DialogError>& r) {
    if (!r) return "error: " + r.error().message();
    switch (r->kind) {
        case Kind::NewDialog: return "new " + std::string(r->key->remote_tag->as_str());
        case Kind::KnownDialog: return "known " + std::string(r->key->remote_tag->as_str());
        case Kind::AllFailed: return "all failed";
        case Kind::Ignored: return "ignored";
    }
    return {};
}

// Keeps the order of the branches, so the expected lists below follow the order in which the
// branches first answered.
std::vector<DialogState> states(const DialogSet& s) {
    std::vector<DialogState> out;
    for (const Branch& b : s.branches) out.push_back(b.dialog.state);
    return out;
}

// ---------------------------------------------------------------------------------------
// The fork set on its own

TEST(DialogSetForks, ResponsesInTurn) {
    // Each step's response, its room, and what the set makes of it.
    struct Step {
        Resp r;
        bool room;
        const char* want;
    };
    const Step steps[] = {
        {{100, std::nullopt}, true, "ignored"},
        {{180, std::nullopt}, true, "ignored"},  // no To tag: no dialog
        {{180, "aaa"}, true, "new aaa"},
        {{183, "bbb"}, true, "new bbb"},
        {{180, "AAA"}, true, "known AAA"},  // tags compare without regard to case
        {{180, "ccc"}, false, "ignored"},   // a new branch needs room
        {{200, "ccc"}, false, "ignored"},
        {{200, "bbb"}, false, "known bbb"},  // a known branch needs none
        // Another Call-ID or From tag is not a response to this INVITE's dialogs.
        {{180, "ddd", "other-call"}, true, "ignored"},
        {{180, "ddd", "A84B4C76E66710@pc.example.org"}, true, "ignored"},
        {{180, "ddd", kCallId, "someone-else"}, true, "ignored"},
    };
    // One set lives through all the rows, so their order matters: "known AAA" depends on the
    // earlier 180 with aaa, and the 200 for bbb finds the branch its 183 made.
    DialogSet set = fresh_set();
    for (const Step& s : steps) {
        Sip m(response(s.r));
        EXPECT_EQ(outcome(set.on_response_with_room(m, s.room)), s.want) << response(s.r);
    }
    // Of the tags fed in, aaa and bbb remain. The ccc responses had no room and the ddd ones did
    // not match the INVITE, and neither left a branch behind. The 200 moved bbb to Confirmed while
    // aaa, which got no final response, is still Early.
    ASSERT_EQ(set.branches.size(), 2u);
    EXPECT_EQ(states(set), (std::vector<DialogState>{DialogState::Early, DialogState::Confirmed}));
    EXPECT_EQ(set.branches[0].dialog.key, key_of("aaa"));
    EXPECT_EQ(set.branches[1].dialog.remote_target.text(), "sip:bob@bbb.example");
    // The local sequence number starts from the CSeq of the INVITE that made the dialog.
    EXPECT_EQ(set.branches[0].dialog.local_seq, 314159u);
}

TEST(DialogSetForks, FailureEndsEarlyBranchesOnly) {
    DialogSet set = fresh_set();
    ASSERT_EQ(outcome(set.on_response_with_room(resp(180, "aaa"), true)), "new aaa");
    ASSERT_EQ(outcome(set.on_response_with_room(resp(180, "bbb"), true)), "new bbb");
    ASSERT_EQ(outcome(set.on_response_with_room(resp(200, "bbb"), true)), "known bbb");

    // The refusal comes with a tag the set has never seen, yet it ends the early branch aaa: a
    // failure is final for the INVITE as a whole and not for one branch. bbb is already confirmed
    // by its 200 and is left alone.
    EXPECT_EQ(outcome(set.on_response_with_room(resp(486, "ccc"), true)), "all failed");
    EXPECT_TRUE(set.failed);
    EXPECT_EQ(states(set), (std::vector<DialogState>{DialogState::Terminated, DialogState::Confirmed}));
    // With the set already failed, a second failure reports nothing new, and a provisional can no
    // longer open a branch even though there is room.
    EXPECT_EQ(outcome(set.on_response_with_room(resp(603, "ddd"), true)), "ignored");
    EXPECT_EQ(outcome(set.on_response_with_room(resp(180, "eee"), true)), "ignored");
    // Another branch may still answer after one refused.
    EXPECT_EQ(outcome(set.on_response_with_room(resp(200, "fff"), false)), "ignored");
    EXPECT_EQ(outcome(set.on_response_with_room(resp(200, "fff"), true)), "new fff");
    // This branch had no early stage: a 2xx from an unknown tag makes a dialog that is Confirmed
    // from the start.
    EXPECT_EQ(set.branches.back().dialog.state, DialogState::Confirmed);

    // Closing goes further than failing. After it even a 200 from the known branch fff is ignored,
    // and the three branches aaa, bbb and fff stay as they were.
    set.close();
    EXPECT_EQ(outcome(set.on_response_with_room(resp(200, "ggg"), true)), "ignored");
    EXPECT_EQ(outcome(set.on_response_with_room(resp(200, "fff"), true)), "ignored");
    EXPECT_EQ(set.branches.size(), 3u);
}

TEST(DialogSetForks, ErrorsComeBackUntouched) {
    DialogSet set = fresh_set();
    Sip invite(kInvite);
    // A request is handed in where a response is expected, which is an error and not an ignored
    // message.
    EXPECT_EQ(set.on_response_with_room(invite, true).error().kind, DialogError::Kind::WrongKind);

    Sip two_tos(
        "SIP/2.0 180 X\nVia: SIP/2.0/UDP h;branch=z9hG4bK776asdhds\nTo: <sip:b@x>;tag=1\nTo: <sip:b@x>;tag=2\n"
        "From: <sip:a@x>;tag=1928301774\nCall-ID: a84b4c76e66710@pc.example.org\nCSeq: 314159 INVITE\n\n");
    EXPECT_EQ(set.on_response_with_room(two_tos, true).error(), DialogError::field(HeaderError::unexpected_repeat()));

    // In a response to our INVITE the From field is our side. A From tag that differs is ignored,
    // as in the table of steps above, but one that is missing is an error.
    Sip no_from_tag(
        "SIP/2.0 180 X\nVia: SIP/2.0/UDP h;branch=z9hG4bK776asdhds\nTo: <sip:b@x>;tag=1\n"
        "From: <sip:a@x>\nCall-ID: a84b4c76e66710@pc.example.org\nCSeq: 314159 INVITE\n\n");
    EXPECT_EQ(set.on_response_with_room(no_from_tag, true).error().message(), "no tag on our side of the dialog");

    // A 2xx without Contact makes no dialog; the set keeps no branch for it.
    Sip no_contact(
        "SIP/2.0 200 OK\nVia: SIP/2.0/UDP h;branch=z9hG4bK776asdhds\nTo: <sip:b@x>;tag=1\n"
        "From: <sip:a@x>;tag=1928301774\nCall-ID: a84b4c76e66710@pc.example.org\nCSeq: 314159 INVITE\n\n");
    EXPECT_EQ(set.on_response_with_room(no_contact, true).error().kind, DialogError::Kind::NoRemoteTarget);
    // None of the four failures above may leave a half-made branch, or the next response with that
    // tag would be taken for a known one.
    EXPECT_TRUE(set.branches.empty());
    // Errors from a known branch's dialog come back too.
    ASSERT_EQ(outcome(set.on_response_with_room(resp(180, "aaa"), true)), "new aaa");
    // Record-Route needs its URI in angle brackets, so this value cannot be read as a route. The
    // fault sits in a 200 for a branch that already exists, so the error comes from updating a
    // dialog and not from making one.
    Resp bad_rr{200, "aaa"};
    bad_rr.record_route = "sip:unbracketed.example;lr";
    Sip bad(response(bad_rr));
    EXPECT_EQ(set.on_response_with_room(bad, true).error().kind, DialogError::Kind::Field);
}

TEST(DialogSetForks, KeepAckReplacesAndRefusesUnknownBranches) {
    DialogSet set = fresh_set();
    ASSERT_TRUE(set.on_response_with_room(resp(200, "aaa"), true));
    Sip ack1("ACK sip:bob@aaa.example SIP/2.0\nCSeq: 314159 ACK\n\n");
    // Differs from ack1 by its Max-Forwards line, so comparing bytes shows which of the two was
    // kept. The first is stored under AAA and the second under aaa, and both reach the same
    // branch.
    Sip ack2("ACK sip:bob@aaa.example SIP/2.0\nCSeq: 314159 ACK\nMax-Forwards: 70\n\n");
    ASSERT_TRUE(set.keep_ack(key_of("AAA"), ack1.owned()));
    ASSERT_TRUE(set.keep_ack(key_of("aaa"), ack2.owned()));
    EXPECT_EQ(set.branches[0].ack->bytes(), ack2.bytes());
    auto none = set.keep_ack(key_of("zzz"), ack1.owned());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no dialog of that name here");
}

// ---------------------------------------------------------------------------------------
// The table

InviteClientId invite_id(std::uint32_t slot) { return InviteClientId(Raw{slot, 0}); }

// Makes the dialog of a request this end answered with 200, with local_tag as our To tag. The
// check is an EXPECT because the fatal ASSERT macros of GoogleTest cannot be used in a function
// that returns a value.
Dialog uas_dialog(std::string_view request_text, std::string_view local_tag) {
    Sip req(request_text);
    auto d = Dialog::from_request(req, local_tag, 200, false);
    EXPECT_TRUE(d) << d.error().message();
    return *d;
}

// An INVITE from the peer, seen from the answering side. Without from_tag the tag parameter is
// absent, not empty. The text must end in a blank line, as the endpoint fixture inserts further
// header fields just before it. The two Record-Route entries let the snapshot test check the order
// of the route set.
std::string peer_invite(std::string_view call_id, std::optional<std::string_view> from_tag) {
    return "INVITE sip:alice@pc.example.org SIP/2.0\nVia: SIP/2.0/UDP p.example;branch=z9hG4bKin\n"
           "To: <sip:alice@example.org>\nFrom: <sip:carol@example.net>" +
           (from_tag ? ";tag=" + std::string(*from_tag) : std::string()) + "\nCall-ID: " + std::string(call_id) +
           "\nCSeq: 7 INVITE\nContact: <sip:carol@198.51.100.7>\n"
           "Record-Route: <sip:p1.example;lr>, <sip:p2.example;lr>\n\n";
}

// A later request in the dialog that peer_invite began: the To tag is now ours, the From tag is
// the peer's, and the CSeq goes from 7 to 8.
std::string peer_bye(std::string_view call_id, std::string_view to_tag, std::optional<std::string_view> from_tag) {
    return "BYE sip:alice@pc.example.org SIP/2.0\nVia: SIP/2.0/UDP p.example;branch=z9hG4bKbye\n"
           "To: <sip:alice@example.org>;tag=" + std::string(to_tag) + "\nFrom: <sip:carol@example.net>" +
           (from_tag ? ";tag=" + std::string(*from_tag) : std::string()) + "\nCall-ID: " + std::string(call_id) +
           "\nCSeq: 8 BYE\n\n";
}

// A table with one watched INVITE. The set id is kept here even after the table has dropped the
// set, so tests can also ask for a set that is gone.
struct Fork {
    Dialogs table;
    DialogSetId set{};
    InviteClientId invite = invite_id(0);

    Fork() { set = table.watch(fresh_set(), invite); }

    // What response handling does with a response: the set decides, a new key gets an entry.
    std::optional<DialogId> feed(int code, std::optional<std::string> tag, bool room = true) {
        // Yields nothing when the set is gone, when the response is an error, or when its outcome
        // carries no key, as for a failure or an ignored response. The lookup comes before the
        // insertion because a branch that answers again must get its existing entry; a key without
        // an entry gets a new one.
        Dialogs::Branches* b = table.branches_mut(set);
        if (b == nullptr) return std::nullopt;
        auto r = b->set.on_response_with_room(resp(code, std::move(tag)), room);
        if (!r || !r->key) return std::nullopt;
        if (auto id = table.find(*r->key)) return id;
        return table.insert_forked(set, *r->key);
    }
    // What ending a set's terminated branches does.
    void end_terminated() {
        // Removes just the entries already marked Terminated, so the set has to be closed or
        // marked failed first. Confirmed dialogs stay.
        for (DialogId id : table.branch_dialogs(set))
            if (table.get(id)->state == DialogState::Terminated) table.remove(id);
    }
};

TEST(DialogTable, TwoForksConfirmOneAndTheInviteRetires) {
    Fork f;
    EXPECT_EQ(f.table.calls(0), 1u);  // a watched set counts as a call before it has a dialog
    auto a = f.feed(180, "aaa");
    auto b = f.feed(180, "bbb");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(f.table.len(), 2u);
    // The set stops counting once it has an entry, or the call would be counted twice. The total
    // is therefore 2 entries plus 0 sets, not 3.
    EXPECT_EQ(f.table.counted_sets(), 0u);
    EXPECT_EQ(f.table.calls(0), 2u);
    EXPECT_EQ(f.table.set_of(f.invite), f.set);
    EXPECT_EQ(f.table.branches(f.set)->dialogs, 2u);

    EXPECT_EQ(f.feed(200, "AAA"), a);  // same branch, same entry
    // Marking the set answered leaves the other early branch alone. It is closing the set, further
    // down, that ends it.
    f.table.mark_answered(f.set);
    EXPECT_EQ(f.table.get(*a)->state, DialogState::Confirmed);
    EXPECT_EQ(f.table.get(*b)->state, DialogState::Early);

    // The INVITE retires: the set closes, the early branch ends, the confirmed one lives on.
    f.table.close(f.set);
    f.end_terminated();
    ASSERT_EQ(f.table.unwatch(f.invite), f.set);
    EXPECT_FALSE(f.table.set_of(f.invite));
    EXPECT_EQ(f.table.get(*b), nullptr);
    ASSERT_NE(f.table.get(*a), nullptr);
    EXPECT_EQ(f.table.get(*a)->key, key_of("aaa"));
    EXPECT_EQ(f.table.sets_len(), 1u);  // kept while an entry names it
    EXPECT_EQ(f.table.counted_sets(), 0u);
    EXPECT_FALSE(f.feed(200, "aaa"));  // closed: no more responses

    // A set goes once its INVITE is unwatched and its last entry is removed, in whichever order.
    // Here the INVITE went first, so removing the entry takes the set along; in the failure test
    // below it is the other way round.
    EXPECT_TRUE(f.table.remove(*a));
    EXPECT_EQ(f.table.sets_len(), 0u);
    EXPECT_EQ(f.table.len(), 0u);
    EXPECT_EQ(f.table.calls(0), 0u);
}

TEST(DialogTable, FailureAfterTwoEarlyBranches) {
    Fork f;
    auto a = f.feed(180, "aaa");
    auto b = f.feed(183, "bbb");
    ASSERT_TRUE(a && b);
    // The refusal yields no id because its outcome names no branch, although aaa is known. The
    // table is then told of the failure separately, and its entries stay listed as Terminated
    // until they are removed one by one.
    EXPECT_FALSE(f.feed(486, "aaa"));
    f.table.mark_failed(f.set);
    EXPECT_EQ(f.table.get(*a)->state, DialogState::Terminated);
    EXPECT_EQ(f.table.get(*b)->state, DialogState::Terminated);
    EXPECT_EQ(f.table.branch_dialogs(f.set), (std::vector<DialogId>{*a, *b}));
    f.end_terminated();
    EXPECT_EQ(f.table.len(), 0u);
    // Failed: it neither counts again nor goes while its INVITE is still watched.
    EXPECT_EQ(f.table.counted_sets(), 0u);
    EXPECT_EQ(f.table.sets_len(), 1u);
    f.table.unwatch(f.invite);
    EXPECT_EQ(f.table.sets_len(), 0u);
}

TEST(DialogTable, ASetCountsAgainWhenItsLastEarlyDialogIsForgotten) {
    Fork f;
    auto a = f.feed(180, "aaa");
    ASSERT_TRUE(a);
    EXPECT_EQ(f.table.counted_sets(), 0u);
    f.table.remove(*a);
    // Without entries the set itself stands for the call again, so the INVITE still in progress
    // keeps its place in the total: 0 entries plus 1 set.
    EXPECT_EQ(f.table.counted_sets(), 1u);
    EXPECT_EQ(f.table.calls(0), 1u);
    // The same branch answering again gets a new entry; the set stops counting again.
    auto again = f.feed(180, "aaa");
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *a);
    EXPECT_EQ(f.table.counted_sets(), 0u);
    // Once answered, forgetting the last entry does not make it count.
    f.table.mark_answered(f.set);
    f.table.remove(*again);
    EXPECT_EQ(f.table.counted_sets(), 0u);
    // Retiring the INVITE removes the now empty set.
    f.table.unwatch(f.invite);
    EXPECT_EQ(f.table.sets_len(), 0u);
    // The INVITE is no longer known, so a second unwatch reports no set.
    EXPECT_FALSE(f.table.unwatch(f.invite));
}

TEST(DialogTable, WatchingAnInviteAgainReplacesItsSet) {
    Fork f;
    DialogSetId second = f.table.watch(fresh_set(), f.invite);
    EXPECT_EQ(f.table.set_of(f.invite), second);
    // The first set had no entries to keep it, so it goes at once when the INVITE is watched
    // again. One set remains and one counts, not two.
    EXPECT_EQ(f.table.branches(f.set), nullptr);
    EXPECT_EQ(f.table.sets_len(), 1u);
    EXPECT_EQ(f.table.counted_sets(), 1u);
}

TEST(DialogTable, RoomAtTheDialogLimit) {
    constexpr std::size_t kMax = 3;
    Fork f;
    // The first branch always has room.
    EXPECT_TRUE(f.table.room_for_branch(f.set, 180, kMax, kMax));
    auto a = f.feed(180, "aaa");
    ASSERT_TRUE(a);
    ASSERT_TRUE(f.table.insert_own(uas_dialog(peer_invite("in-1", "p1"), "x1")));
    ASSERT_TRUE(f.table.insert_own(uas_dialog(peer_invite("in-2", "p2"), "x2")));
    const std::size_t calls = f.table.calls(0);
    // One forked entry and two dialogs of our own make 3. The set adds nothing, as it already has
    // an entry.
    ASSERT_EQ(calls, kMax);
    // At the limit a provisional from a new branch gets no dialog...
    bool room = f.table.room_for_branch(f.set, 180, calls, kMax);
    EXPECT_FALSE(room);
    EXPECT_FALSE(f.feed(180, "bbb", room));
    // ...but the first answer does, while no branch is confirmed.
    room = f.table.room_for_branch(f.set, 200, calls, kMax);
    EXPECT_TRUE(room);
    auto b = f.feed(200, "bbb", room);
    // There are now four entries, aaa, bbb and the two of our own, one more than kMax: the first
    // answer may exceed the limit so that an answered call is not lost. Adding 2 pending peer
    // INVITEs gives the 6 expected further down.
    ASSERT_TRUE(b);
    // A second answer from yet another branch is dropped; a known branch still answers.
    room = f.table.room_for_branch(f.set, 200, f.table.calls(0), kMax);
    EXPECT_FALSE(room);
    EXPECT_FALSE(f.feed(200, "ccc", room));
    EXPECT_EQ(f.feed(200, "aaa", room), a);
    EXPECT_EQ(f.table.branches(f.set)->set.branches.size(), 2u);
    // Peer INVITEs still being answered count too, and the sum saturates.
    EXPECT_EQ(f.table.calls(2), kMax + 3);
    // With four entries a plain addition would wrap round to 3, and a huge load would look like a
    // small one.
    EXPECT_EQ(f.table.calls(std::numeric_limits<std::size_t>::max()), std::numeric_limits<std::size_t>::max());
    // A gone set has no room.
    f.table.unwatch(f.invite);
    f.table.remove(*a);
    f.table.remove(*b);
    // The count passed is 0, so the refusal comes from the missing set and not from the limit.
    EXPECT_FALSE(f.table.room_for_branch(f.set, 200, 0, kMax));
}

TEST(DialogTable, LookupsByKey) {
    Dialogs t;
    auto tagged = t.insert_own(uas_dialog(peer_invite("Call-1@host", "PeerTag"), "ourTag"));
    auto untagged = t.insert_own(uas_dialog(peer_invite("call-2@host", std::nullopt), "our2"));
    ASSERT_TRUE(tagged && untagged);
    // A peer that sends no From tag gives a key with no remote tag at all, and the cases below
    // show that such a key matches just requests that also lack one.
    EXPECT_FALSE(t.get(*untagged)->key.remote_tag);

    struct Case {
        const char* call_id;
        const char* to_tag;
        std::optional<const char*> from_tag;
        std::optional<DialogId> want;
    } cases[] = {
        {"Call-1@host", "ourTag", "PeerTag", tagged},
        {"Call-1@host", "OURTAG", "peertag", tagged},        // tags: case does not matter
        {"call-1@host", "ourTag", "PeerTag", std::nullopt},  // Call-ID: case matters
        {"Call-1@host", "ourTag", std::nullopt, std::nullopt},
        {"Call-1@host", "other", "PeerTag", std::nullopt},
        {"call-2@host", "our2", std::nullopt, untagged},  // no From tag matches no remote tag
        {"call-2@host", "OUR2", std::nullopt, untagged},
        {"call-2@host", "our2", "late", std::nullopt},
    };
    for (const Case& c : cases) {
        Sip bye(peer_bye(c.call_id, c.to_tag, c.from_tag ? std::optional<std::string_view>(*c.from_tag) : std::nullopt));
        // For a request from the peer the To tag is the local one and the From tag the remote one.
        // A missing From tag is not an error here, since the rows without one must still give a
        // key.
        auto key = DialogKey::as_uas(bye);
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_EQ(t.find(*key), c.want) << c.call_id << " " << c.to_tag;
    }
    // A key that names a dialog already is not taken twice.
    EXPECT_FALSE(t.insert_own(uas_dialog(peer_invite("Call-1@host", "peertag"), "OurTag")));
    // The refused dialog differs from the first in the case of both tags, so the check for
    // duplicates compares keys in the same way as the lookup does.
    EXPECT_EQ(t.len(), 2u);

    // Our own responses' keys find forked dialogs the same way.
    Fork f;
    auto a = f.feed(180, "Remote");
    ASSERT_TRUE(a);
    Resp other_case{200, "rEMOTE"};
    // Here the roles are swapped: in a response to our own INVITE the From tag is local and the To
    // tag is remote.
    auto key = DialogKey::as_uac(Sip(response(other_case)));
    ASSERT_TRUE(key);
    EXPECT_EQ(f.table.find(*key), a);
}

TEST(DialogTable, StaleIdsFindNothing) {
    Fork f;
    auto a = f.feed(200, "aaa");
    ASSERT_TRUE(a);
    Dialogs& t = f.table;
    ASSERT_TRUE(t.remove(*a));
    // Removing twice is harmless and reports that nothing was there.
    EXPECT_FALSE(t.remove(*a));
    EXPECT_EQ(t.get(*a), nullptr);
    EXPECT_EQ(t.get_mut(*a), nullptr);
    EXPECT_EQ(t.entry(*a), nullptr);
    EXPECT_FALSE(t.find(key_of("aaa")));

    // The freed slot is reused for the next dialog; the old id still finds nothing.
    auto own = t.insert_own(uas_dialog(peer_invite("in-1", "p1"), "x1"));
    ASSERT_TRUE(own);
    // An id is a slot with a generation. The slot number is the same for both dialogs, so it is
    // the changed generation that keeps the old id from reaching the new dialog.
    EXPECT_EQ(own->raw.slot, a->raw.slot);
    EXPECT_NE(own->raw.generation, a->raw.generation);
    EXPECT_EQ(t.get(*a), nullptr);
    EXPECT_NE(t.get(*own), nullptr);
    Sip ack("ACK sip:bob@aaa.example SIP/2.0\nCSeq: 314159 ACK\n\n");
    EXPECT_FALSE(t.keep_ack(*a, ack.owned(), Flow{}));
    EXPECT_FALSE(t.keep_ack(*own, ack.owned(), Flow{}));  // a dialog this end answered keeps no ACK
    // Slot 99 lies beyond the two dialogs this table has seen, and must be answered like a stale
    // id.
    EXPECT_FALSE(t.keep_ack(DialogId(Raw{99, 0}), ack.owned(), Flow{}));
    EXPECT_EQ(t.get(DialogId(Raw{99, 0})), nullptr);
    // The slot is right but the generation is one ahead, so generations have to be equal; a check
    // for "not older" would wrongly accept this id.
    EXPECT_EQ(t.get(DialogId(Raw{own->raw.slot, own->raw.generation + 1})), nullptr);
}

TEST(DialogTable, KeptAckAndItsDestination) {
    Fork f;
    auto a = f.feed(200, "aaa");
    ASSERT_TRUE(a);
    // A confirmed dialog has no ACK to repeat until one has been handed over.
    EXPECT_FALSE(f.table.kept_ack(*a));
    Sip ack("ACK sip:bob@aaa.example SIP/2.0\nCSeq: 314159 ACK\n\n");
    Flow to;
    to.destination.ip = IpAddr::v4(192, 0, 2, 4);
    to.destination.port = 5060;
    to.transport = TransportId{1};
    to.protocol = TransportProtocol::Udp;
    ASSERT_TRUE(f.table.keep_ack(*a, ack.owned(), to));
    auto kept = f.table.kept_ack(*a);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->ack.bytes(), ack.bytes());
    // The whole flow is kept with the ACK, its transport and protocol as well as the address, so a
    // repeated ACK can take the same way out.
    EXPECT_EQ(kept->destination, to);
}

// ---------------------------------------------------------------------------------------
// The endpoint's side: snapshots of the dialogs its calls made

class EndpointDialogs : public ::testing::Test {
protected:
    static SocketAddr far() { return test_support::v4(198, 51, 100, 7, 5060); }

    // The dialog of the peer's INVITE, answered 200 with the To tag "mine".
    DialogId answered(std::string_view call_id) {
        std::string text = peer_invite(call_id, "peer");
        // The text ends in two newlines, and inserting before the last one places the new fields
        // ahead of the blank line that closes the header section. Appending them would put them in
        // the body.
        text.insert(text.size() - 1, "Max-Forwards: 70\nContent-Length: 0\n");
        EXPECT_TRUE(h.datagram(far(), test_support::crlf(text)));
        std::optional<InviteServerId> invite;
        for (const Event& e : h.events())
            if (auto* in = e.get_if<Event::IncomingInvite>()) invite = in->transaction;
        EXPECT_TRUE(invite);
        OutgoingResponse ok(StatusCode(200));
        // A fixed tag instead of a generated one, so the tests can compare it with the local tag
        // of the snapshot.
        ok.tag = "mine";
        auto d = h.ep.respond_invite(*invite, ok.with_contact("<sip:alice@192.0.2.10>"), h.now());
        // Two things are checked: that the response was accepted, and that it gave a dialog, which
        // the result can also lack. What the answer queued is then drained so that a test starts
        // with nothing pending.
        EXPECT_TRUE(d && *d);
        h.drain();
        return d && *d ? **d : DialogId{};
    }

    // GoogleTest builds the fixture anew for each test, so calls and dialogs do not carry over
    // from one to the next.
    test_support::EndpointDriver h{test_support::EndpointDriver::quiet(), 3, test_support::v4(192, 0, 2, 10, 5060),
                                   std::nullopt};
};

TEST_F(EndpointDialogs, SnapshotOfADialogThisEndAnswered) {
    const DialogId id = answered("snap@host");
    auto s = h.ep.dialog(id);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->local_seq);  // this end has sent nothing in it yet
    // The CSeq of the INVITE in peer_invite.
    EXPECT_EQ(s->remote_seq, 7u);
    EXPECT_EQ(s->remote_target.text(), "sip:carol@198.51.100.7");
    EXPECT_EQ(s->call_id.as_str(), "snap@host");
    EXPECT_EQ(s->local_tag.as_str(), "mine");
    EXPECT_EQ(s->remote_tag->as_str(), "peer");
    ASSERT_EQ(s->route_set.size(), 2u);
    // On the answering side the route set keeps the order of Record-Route, so p1 comes first. The
    // forked dialog in the next test gets the same header and must show p2 first.
    EXPECT_EQ(s->route_set[0].text(), "sip:p1.example;lr");
    EXPECT_FALSE(s->secure);
    EXPECT_EQ(s->state, DialogState::Confirmed);

    // The snapshot is a copy: later changes to the dialog do not reach it.
    ASSERT_TRUE(h.ep.request_in_dialog(id, OutgoingInDialogRequest(Method::Known::Info), h.now()));
    // The first request this end sends in the dialog gives it its first local number, and the
    // earlier snapshot still has none.
    EXPECT_EQ(h.ep.dialog(id)->local_seq, 1u);
    EXPECT_FALSE(s->local_seq);

    h.ep.close_dialog(id);
    EXPECT_FALSE(h.ep.dialog(id));
    // The snapshot owns its route set, so it can still be read after the dialog is closed.
    EXPECT_EQ(s->route_set.size(), 2u);
}

TEST_F(EndpointDialogs, SnapshotOfAForkedDialog) {
    OutgoingRequest invite(Method::Known::Invite, *Uri::parse("sip:bob@example.com"), test_support::EndpointDriver::kUdp,
                           far());
    invite.with_to("<sip:bob@example.com>").with_from("<sip:alice@example.org>").with_contact(
        "<sip:alice@192.0.2.10>");
    ASSERT_TRUE(h.ep.send_invite(invite, nullptr, h.now()));
    // The endpoint picks its own branch, From tag, Call-ID and CSeq, so the test reads back the
    // INVITE it really sent and builds the 180 from that. A response with fixed values would match
    // no transaction.
    const auto sent = h.transmits();
    ASSERT_EQ(sent.size(), 1u);
    const std::string bytes(sent[0].payload.bytes());
    std::vector<HeaderSlot> slots;
    auto request = parse(bytes, slots, false);
    ASSERT_TRUE(request);
    ResponseBuilder b = ResponseBuilder::for_request(*request, StatusCode(180));
    b.to_tag("Fork");
    b.add(HeaderName::Known::Contact, Value::text("<sip:bob@fork.example>"));
    b.add(HeaderName::Known::RecordRoute, Value::text("<sip:p1.example;lr>, <sip:p2.example;lr>"));
    auto ringing = b.build();
    ASSERT_TRUE(ringing);
    ASSERT_TRUE(h.datagram(far(), std::string(ringing->bytes())));

    std::optional<DialogId> id;
    for (const Event& e : h.events())
        if (auto* p = e.get_if<Event::Provisional>()) id = p->dialog;
    // The event's dialog is optional, as a provisional without a To tag makes none. This 180 has
    // the tag Fork and a Contact, so there must be one.
    ASSERT_TRUE(id);
    auto s = h.ep.dialog(*id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->local_seq, kelvor::cseq(*request)->number);
    // The peer has answered but sent no request of its own in this dialog, so there is no remote
    // number yet. This mirrors the answering side, where it is the local number that is missing.
    EXPECT_FALSE(s->remote_seq);
    EXPECT_EQ(s->state, DialogState::Early);
    EXPECT_EQ(s->remote_tag->as_str(), "Fork");
    EXPECT_EQ(s->remote_target.text(), "sip:bob@fork.example");
    ASSERT_EQ(s->route_set.size(), 2u);
    EXPECT_EQ(s->route_set[0].text(), "sip:p2.example;lr");  // reversed on this side
}

}  // namespace
}  // namespace kelvor
