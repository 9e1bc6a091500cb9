// Conference state kept from a conference subscription's documents: versions and the
// wait for a full state, the partial merge by key, the bounds and weight of the kept
// state, and the NOTIFY bodies it accepts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvor-core/msg/message.hpp"
#include "kelvor-ua/documents/conference.hpp"

namespace kelvor::ua {
namespace conference_test {

using U = ConferenceUpdate;

// Indexes run from 0 to n - 1, so a callback can build distinct keys from them.
std::string repeat(int n, const std::function<std::string(int)>& item) {
    std::string out;
    for (int i = 0; i < n; ++i) out += item(i);
    return out;
}

// The state is written out even when it is full, and inner is copied in as raw markup. The entity
// is fixed, so documents built here differ in version, state and content alone.
std::string body(std::uint32_t version, std::string_view state, std::string_view inner = "") {
    return "<conference-info xmlns='urn:ietf:params:xml:ns:conference-info' entity='sip:conf@example.com' version='" +
           std::to_string(version) + "' state='" + std::string(state) + "'>" + std::string(inner) +
           "</conference-info>";
}

// EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value. If the
// text does not parse, the test is marked failed and an empty ConferenceInfo is returned, so the
// caller can go on without touching a missing value.
ConferenceInfo info(std::uint32_t version, std::string_view state, std::string_view inner = "") {
    auto d = ConferenceInfo::parse(body(version, state, inner));
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : ConferenceInfo{};
}

// Goes through the real parser, so the states reach Conference as a document delivers them,
// including the default for an element with no state attribute.
U apply(Conference& c, std::uint32_t version, std::string_view state, std::string_view inner = "") {
    return c.apply(info(version, state, inner));
}

// "entity[display](role,role){endpoint:status[media,media]}" per kept user.
std::string users(const Conference& c) {
    // Flattens the kept users into one string so that a whole merge result, order included, is
    // compared at once. A user could read "a[A](r1,r2){a1:known[m1=audio;]a2[]} ". Media labels
    // and media statuses are not printed, so a change in those does not show.
    std::string out;
    for (const auto& u : c.users()) {
        out += u.entity;
        if (u.display_text) out += "[" + *u.display_text + "]";
        out += "(";
        // The address comparison finds the last role, so no comma follows it. It works because r
        // is a reference into the vector; with a copy the addresses would never match.
        for (const auto& r : u.roles) out += r + (&r == &u.roles.back() ? "" : ",");
        out += "){";
        for (const auto& e : u.endpoints) {
            out += e.entity;
            // A recognised status prints as "known" whichever it is, while an unrecognised one
            // prints its own word, as "odd" does in PartialUsers.
            if (e.status) out += ":" + (e.status->kind == EndpointStatus::Kind::Other ? e.status->other : "known");
            out += "[";
            for (const auto& m : e.media) out += m.id + (m.type ? "=" + *m.type : "") + ";";
            out += "]";
        }
        // The trailing space belongs to the format: expected strings must end with one for each
        // user, and an empty list gives an empty string.
        out += "} ";
    }
    return out;
}

// A partial document applies only on top of the version right before it, while a full one may skip
// ahead. The steps share one Conference, so each result depends on those above it.
TEST(Conference, VersionSequence) {
    Conference c;
    EXPECT_EQ(apply(c, 1, "full", "<users><user entity='a'/></users>"), U::Applied);
    // Version 2 directly follows the held 1, so the partial list is merged and b joins a.
    EXPECT_EQ(apply(c, 2, "partial", "<users state='partial'><user entity='b'/></users>"), U::Applied);
    EXPECT_EQ(users(c), "a(){} b(){} ");
    // A gap: ask for full state, keep what is held.
    EXPECT_EQ(apply(c, 4, "partial", "<users state='partial'><user entity='c'/></users>"), U::Resubscribe);
    EXPECT_TRUE(c.awaiting_full_state());
    // The refused version 4 is not recorded. The held version goes on describing the data that is
    // actually kept.
    EXPECT_EQ(c.version(), 2u);
    // The second partial document gets a different answer from the first, so a caller acting on
    // Resubscribe asks once for each loss and not once for each document that arrives meanwhile.
    EXPECT_EQ(apply(c, 5, "partial", "<users state='partial'><user entity='d'/></users>"), U::AwaitingFullState);
    EXPECT_EQ(users(c), "a(){} b(){} ");
    // The full document closes the gap: it needs no predecessor, so version 6 is taken over the
    // held 2, and its list replaces a and b.
    EXPECT_EQ(apply(c, 6, "full", "<users><user entity='e'/></users>"), U::Applied);
    EXPECT_FALSE(c.awaiting_full_state());
    EXPECT_EQ(apply(c, 7, "partial", "<users state='partial'><user entity='f'/></users>"), U::Applied);
    EXPECT_EQ(users(c), "e(){} f(){} ");
    EXPECT_EQ(c.version(), 7u);
    // Not newer: stale, full documents included.
    EXPECT_EQ(apply(c, 7, "full"), U::Stale);
    // An old partial document is stale, not a gap, so it does not set off another request for the
    // full state.
    EXPECT_EQ(apply(c, 3, "partial"), U::Stale);
    EXPECT_EQ(users(c), "e(){} f(){} ");
}

TEST(Conference, WaitsForAFullState) {
    Conference c;
    // Version 1 is not special: with nothing held, a partial document has nothing to merge into
    // and a full state is asked for.
    EXPECT_EQ(apply(c, 1, "partial"), U::Resubscribe);
    EXPECT_EQ(apply(c, 2, "partial"), U::AwaitingFullState);
    // Neither refused document leaves anything behind, not even the entity both of them carried.
    EXPECT_EQ(c.entity(), std::nullopt);
    EXPECT_EQ(apply(c, 5, "full"), U::Applied);
    EXPECT_EQ(c.entity(), "sip:conf@example.com");
    // Opens a gap, 7 after 5, so that the next check runs while a full state is awaited.
    EXPECT_EQ(apply(c, 7, "partial"), U::Resubscribe);
    // A full document no newer than the last is stale even while a full state is awaited.
    EXPECT_EQ(apply(c, 5, "full"), U::Stale);
    EXPECT_TRUE(c.awaiting_full_state());
    // The largest 32-bit version is taken as a full state. From here on this Conference can accept
    // no further document, as the two checks below show.
    EXPECT_EQ(apply(c, 0xFFFF'FFFFu, "full"), U::Applied);
    // No wrap-around: nothing is newer than the largest version.
    EXPECT_EQ(apply(c, 0, "full"), U::Stale);
    EXPECT_EQ(apply(c, 0xFFFF'FFFFu, "full"), U::Stale);
}

// A deleted root clears what was kept, but the version still moves on and the entity stays, so the
// ended conference can still be identified.
TEST(Conference, DeletedConferenceEnds) {
    Conference c;
    apply(c, 1, "full", "<users><user entity='a'/></users><conference-state><locked>1</locked></conference-state>");
    // The document also lists user b, and the empty user string below shows that the content of a
    // deleted conference is not kept.
    EXPECT_EQ(apply(c, 2, "deleted", "<users><user entity='b'/></users>"), U::Ended);
    EXPECT_EQ(users(c), "");
    EXPECT_FALSE(c.conference_state());
    EXPECT_EQ(c.version(), 2u);
    EXPECT_EQ(c.entity(), "sip:conf@example.com");
}

// Each row starts from the same full state and applies at most one partial document. An element
// written with no state counts as full, so <user entity='a'> replaces a, while state='partial'
// merges into it.
TEST(Conference, PartialUsers) {
    // The start already needs settling: "gone" is marked deleted and is not kept, and the partial
    // user p keeps py but loses px. Hence p(){py[]} in the rows below.
    const std::string start =
        "<users><user entity='a'><display-text>A</display-text><roles><entry>r1</entry><entry>r2</entry></roles>"
        "<endpoint entity='a1'><status>connected</status><media id='m1'><type>audio</type></media></endpoint>"
        "<endpoint entity='a2'/></user>"
        "<user entity='b'/><user entity='c'/><user entity='gone' state='deleted'/>"
        "<user entity='p' state='partial'><endpoint entity='px' state='deleted'/><endpoint entity='py' state='partial'/>"
        "</user></users>";
    struct Case {
        // Order matters in want: a replaced item keeps its place and a new one goes to the end, so
        // a full a1 and a new a3 give a1[]a2[]a3[]. In the merge by id, m1 is sent with just a
        // label and keeps its type audio, while m2 is appended.
        std::string name, update, want;
    } cases[] = {
        {"a full list keeps the users not deleted, settled", "", "a[A](r1,r2){a1:known[m1=audio;]a2[]} b(){} c(){} p(){py[]} "},
        {"a deleted user is removed", "<user entity='b' state='deleted'/>", "a[A](r1,r2){a1:known[m1=audio;]a2[]} c(){} p(){py[]} "},
        {"an unknown deleted user changes nothing", "<user entity='zz' state='deleted'/>",
         "a[A](r1,r2){a1:known[m1=audio;]a2[]} b(){} c(){} p(){py[]} "},
        {"a partial user's deleted endpoint goes, the rest stays",
         "<user entity='a' state='partial'><endpoint entity='a2' state='deleted'/></user>",
         "a[A](r1,r2){a1:known[m1=audio;]} b(){} c(){} p(){py[]} "},
        {"one role replaces all kept roles; none keeps them",
         "<user entity='a' state='partial'><roles><entry>solo</entry></roles></user>"
         "<user entity='b' state='partial'><display-text>B</display-text></user>",
         "a[A](solo){a1:known[m1=audio;]a2[]} b[B](){} c(){} p(){py[]} "},
        {"a partial endpoint merges its fields and media by id",
         "<user entity='a' state='partial'><endpoint entity='a1' state='partial'><status>odd</status>"
         "<media id='m1'><label>x</label></media><media id='m2'><type>video</type></media></endpoint></user>",
         "a[A](r1,r2){a1:odd[m1=audio;m2=video;]a2[]} b(){} c(){} p(){py[]} "},
        {"a full endpoint replaces the kept one whole",
         "<user entity='a' state='partial'><endpoint entity='a1'/><endpoint entity='a3' state='partial'/></user>",
         "a[A](r1,r2){a1[]a2[]a3[]} b(){} c(){} p(){py[]} "},
        {"a full user inside a partial list replaces the kept user whole",
         "<user entity='a'><endpoint entity='a9'/></user>", "a(){a9[]} b(){} c(){} p(){py[]} "},
        {"a new user is appended in its settled form",
         "<user entity='n' state='partial'><endpoint entity='n1' state='deleted'/><endpoint entity='n2' state='partial'/>"
         "</user>",
         "a[A](r1,r2){a1:known[m1=audio;]a2[]} b(){} c(){} p(){py[]} n(){n2[]} "},
        {"a user appended earlier in the same document is the one matched",
         "<user entity='n'/><user entity='n' state='partial'><display-text>N</display-text></user>"
         "<user entity='c' state='deleted'/>",
         "a[A](r1,r2){a1:known[m1=audio;]a2[]} b(){} p(){py[]} n[N](){} "},
    };
    for (const auto& c : cases) {
        // A fresh Conference for each row keeps the versions at 1 and 2 and stops one row's
        // changes from reaching the next.
        Conference k;
        ASSERT_EQ(apply(k, 1, "full", start), U::Applied);
        // An empty update marks the row that checks the full list by itself, so no second document
        // is applied.
        if (!c.update.empty()) {
            EXPECT_EQ(apply(k, 2, "partial", "<users state='partial'>" + c.update + "</users>"), U::Applied) << c.name;
        }
        EXPECT_EQ(users(k), c.want) << c.name;
    }

    // Two users with one entity in a full list are both kept; a partial update reaches the first.
    Conference twice;
    // Unlike a partial list, a full list is not matched by key against itself, so the second x is
    // kept beside the first.
    apply(twice, 1, "full", "<users><user entity='x'/><user entity='x'/></users>");
    apply(twice, 2, "partial", "<users state='partial'><user entity='x' state='partial'><display-text>1st</display-text>"
                               "</user></users>");
    EXPECT_EQ(users(twice), "x[1st](){} x(){} ");
    // A deleted users element empties the list.
    EXPECT_EQ(apply(twice, 3, "partial", "<users state='deleted'/>"), U::Applied);
    // Deleting the users element removes both users named x, where an update by key would reach
    // one.
    EXPECT_EQ(users(twice), "");
}

// Sections follow the same rules as users: partial merges field by field, full replaces, deleted
// removes. A section the document leaves out would stay as it was.
TEST(Conference, PartialSections) {
    Conference c;
    apply(c, 1, "full",
          "<conference-description><subject>S</subject><conf-uris><entry><uri>sip:1</uri>"
          "<display-text>one</display-text><purpose>p</purpose></entry></conf-uris></conference-description>"
          "<conference-state><user-count>3</user-count><active>true</active></conference-state>");
    // Sends fields that are not yet held together with a second version of the entry sip:1, so
    // both filling in and overwriting are covered. The deleted host-info names a section that is
    // not held, which is no error: the document is still applied.
    EXPECT_EQ(apply(c, 2, "partial",
                    "<conference-description state='partial'><free-text>F</free-text><conf-uris>"
                    "<entry><uri>sip:1</uri><display-text>uno</display-text></entry><entry><uri>sip:2</uri></entry>"
                    "</conf-uris></conference-description>"
                    "<conference-state state='partial'><locked>true</locked></conference-state>"
                    "<host-info state='deleted'/>"),
              U::Applied);
    ASSERT_TRUE(c.description());
    EXPECT_EQ(c.description()->subject, "S");
    EXPECT_EQ(c.description()->free_text, "F");
    // The section arrived as partial but is stored as full, because the merged result is complete
    // in itself. The incoming state says how to apply a section and is not kept as data.
    EXPECT_EQ(c.description()->state, ElementState::Full);
    // The entry sip:1 is matched by its uri: its display text becomes "uno", its purpose "p" stays
    // because the update did not send one, and sip:2 is appended.
    EXPECT_EQ(c.description()->conf_uris,
              (std::vector<UriEntry>{{"sip:1", "uno", "p"}, {"sip:2", std::nullopt, std::nullopt}}));
    ASSERT_TRUE(c.conference_state());
    // The update sent only locked, so the count and the active flag come from the first document.
    EXPECT_EQ(c.conference_state()->user_count, 3u);
    EXPECT_EQ(c.conference_state()->active, true);
    EXPECT_EQ(c.conference_state()->locked, true);
    EXPECT_FALSE(c.host());

    // A partial section with nothing kept is kept whole; a deleted one removes the kept one.
    EXPECT_EQ(apply(c, 3, "partial",
                    "<host-info state='partial'><web-page>w</web-page></host-info>"
                    "<conference-state state='deleted'/><conference-description state='full'/>"),
              U::Applied);
    ASSERT_TRUE(c.host());
    EXPECT_EQ(c.host()->web_page, "w");
    EXPECT_EQ(c.host()->state, ElementState::Full);
    EXPECT_FALSE(c.conference_state());
    // A full description with no content replaces the old one with an empty description. The
    // section is still present, unlike the deleted conference state above.
    EXPECT_EQ(c.description(), ConferenceDescription{});
}

TEST(Conference, WeightFollowsItsDefinition) {
    Conference c;
    // Parsed directly and not through the helper, because the weight depends on the length of the
    // entity and "conf" keeps the sum easy to follow.
    ASSERT_EQ(c.apply(ConferenceInfo::parse(
                          "<conference-info entity='conf' version='1'><conference-description><subject>hi</subject>"
                          "<conf-uris><entry><uri>sip:a</uri></entry></conf-uris></conference-description>"
                          "<users><user entity='u'><roles><entry>r</entry></roles><endpoint entity='e'>"
                          "<status>connected</status><media id='1'><status>weird</status></media></endpoint></user>"
                          "</users></conference-info>")
                          .value()),
              U::Applied);
    // conference 4 + "conf" 8; description 4 + "hi" 6 + three lists 12 + entry 4 + "sip:a" 9;
    // users list 4; user 4 + "u" 5 + two lists 8 + "r" 5; endpoint 4 + "e" 5 + media list 4
    // (a known status weighs nothing); media 4 + "1" 5 + "weird" 9.
    EXPECT_EQ(c.weigh(), 12u + 35u + 4u + 22u + 13u + 18u);
}

// A partial document whose result passes a bound is not applied: the subscriber asks for
// a full state and keeps what it held.
TEST(Conference, PartialOverTheBoundsResubscribes) {
    // The generated keys are u0, u1 and so on, so they can never equal the "new" of the partial
    // documents. With an equal key the update would merge into an item and the list would not
    // grow.
    auto users = [](int n) { return repeat(n, [](int i) { return "<user entity='u" + std::to_string(i) + "'/>"; }); };
    auto endpoints = [](int n) {
        return repeat(n, [](int i) { return "<endpoint entity='e" + std::to_string(i) + "'/>"; });
    };
    auto media = [](int n) { return repeat(n, [](int i) { return "<media id='m" + std::to_string(i) + "'/>"; }); };
    auto entries = [](int n) {
        return repeat(n, [](int i) { return "<entry><uri>sip:" + std::to_string(i) + "</uri></entry>"; });
    };
    auto media_entries = [](int n) {
        return repeat(n, [](int i) { return "<entry label='" + std::to_string(i) + "'/>"; });
    };
    struct Case {
        // full fills one list to its limit and partial adds a single item with a new key. Each
        // document is within the parser's limits by itself, so the refusal has to come from the
        // size of the merged result.
        std::string name, full, partial;
    } cases[] = {
        {"a 1,025th user", "<users>" + users(1'024) + "</users>", "<users state='partial'><user entity='new'/></users>"},
        {"a 17th endpoint", "<users><user entity='u'>" + endpoints(16) + "</user></users>",
         "<users state='partial'><user entity='u' state='partial'><endpoint entity='new'/></user></users>"},
        {"a 17th medium", "<users><user entity='u'><endpoint entity='e'>" + media(16) + "</endpoint></user></users>",
         "<users state='partial'><user entity='u' state='partial'><endpoint entity='e' state='partial'>"
         "<media id='new'/></endpoint></user></users>"},
        {"a 33rd conference URI", "<conference-description><conf-uris>" + entries(32) + "</conf-uris></conference-description>",
         "<conference-description state='partial'><conf-uris><entry><uri>sip:new</uri></entry></conf-uris>"
         "</conference-description>"},
        {"a 33rd service URI",
         "<conference-description><service-uris>" + entries(32) + "</service-uris></conference-description>",
         "<conference-description state='partial'><service-uris><entry><uri>sip:new</uri></entry></service-uris>"
         "</conference-description>"},
        {"a 33rd available medium",
         "<conference-description><available-media>" + media_entries(32) + "</available-media></conference-description>",
         "<conference-description state='partial'><available-media><entry label='new'/></available-media>"
         "</conference-description>"},
        {"a 33rd host URI", "<host-info><uris>" + entries(32) + "</uris></host-info>",
         "<host-info state='partial'><uris><entry><uri>sip:new</uri></entry></uris></host-info>"},
    };
    for (const auto& c : cases) {
        Conference k;
        ASSERT_EQ(apply(k, 1, "full", c.full), U::Applied) << c.name;
        // A copy taken before the update gives the checks below something to compare with, so they
        // notice a merge that was left half done.
        const Conference before = k;
        EXPECT_EQ(apply(k, 2, "partial", c.partial), U::Resubscribe) << c.name;
        EXPECT_EQ(k.users(), before.users()) << c.name;
        EXPECT_EQ(k.description(), before.description()) << c.name;
        EXPECT_EQ(k.host(), before.host()) << c.name;
        // The version stays at 1 along with the data. Had it moved to 2, a later partial document
        // could be merged into a state that lacks this update.
        EXPECT_EQ(k.version(), 1u) << c.name;
        EXPECT_TRUE(k.awaiting_full_state()) << c.name;
        // The same update that replaces instead of adding stays within the bounds.
    }
}

TEST(Conference, WeightBound) {
    // Fill the state close to the bound with large display texts over two documents (a
    // text run holds at most 1,024 bytes; the comments join four into one text).
    const std::string run(1'000, 't');
    // Four runs of 1,000 bytes and one of 50 make 4,050 bytes, just under the 4,096 an element's
    // text may hold, with each run below 1,024.
    const std::string text = run + "<!---->" + run + "<!---->" + run + "<!---->" + run + "<!---->" + run.substr(0, 50);
    auto users = [&](int from, int n) {
        return repeat(n, [&](int i) {
            // The offset from keeps the entities of the second batch, u32 to u63, apart from those
            // of the first, so the users are added and not replaced.
            return "<user entity='u" + std::to_string(from + i) + "'><display-text>" + text + "</display-text></user>";
        });
    };
    Conference c;
    // Two documents are needed: 64 such texts are 259,200 bytes, and with their markup one body
    // would pass the parser's limit of 262,144 bytes.
    ASSERT_EQ(apply(c, 1, "full", "<users>" + users(0, 32) + "</users>"), U::Applied);
    ASSERT_EQ(apply(c, 2, "partial", "<users state='partial'>" + users(32, 32) + "</users>"), U::Applied);
    // One more user "last" weighs 4 + 8 + its display text + 4 + two lists 8.
    const auto room = Conference::Limits::weight - c.weigh() - 24;
    // The state now weighs 260,694: 32 for the conference, its entity and the users list, and
    // 260,662 for the 64 users. The rest has to fit into one display text, or the parser would
    // refuse the last document before the weight was tested.
    ASSERT_LT(room, 4'096u);
    auto last = [](std::size_t n) {
        std::string runs;
        // Splits the text into runs the parser accepts. The loop stops at 1,000 or less, so for
        // 2,500 it writes two full runs and leaves 500 for the end, and for 2,000 it writes one
        // and leaves 1,000.
        for (; n > 1'000; n -= 1'000) runs += std::string(1'000, 'x') + "<!---->";
        return "<users state='partial'><user entity='last'><display-text>" + runs + std::string(n, 'x') +
               "</display-text></user></users>";
    };
    // Works on a copy, so that the document one byte larger starts from the same state further
    // down.
    Conference exact = c;
    EXPECT_EQ(apply(exact, 3, "partial", last(room)), U::Applied);
    // Reaching the bound exactly is allowed; the limit is inclusive.
    EXPECT_EQ(exact.weigh(), Conference::Limits::weight);
    const auto held = c.weigh();
    // A single byte more and the document is not applied, although the user count, the text length
    // and the body size are all within their own limits.
    EXPECT_EQ(apply(c, 3, "partial", last(room + 1)), U::Resubscribe);
    EXPECT_EQ(c.weigh(), held);
    EXPECT_EQ(c.users().size(), 64u);
}

// The NOTIFY bodies the state takes: the type checked, then the document.
TEST(Conference, NotifyBodies) {
    // The headers argument carries the Content-Type lines, none, one or two, and each must end
    // with its own line break. Content-Length is computed from the content, so an empty content
    // makes a message with no body.
    auto notify = [](std::string_view headers, std::string_view content) {
        return "NOTIFY sip:alice@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK1\r\n"
               "From: <sip:conf@example.com>;tag=f\r\nTo: <sip:alice@example.com>;tag=t\r\nCall-ID: c1\r\n"
               "CSeq: 2 NOTIFY\r\nEvent: conference\r\nSubscription-State: active;expires=600\r\n" +
               std::string(headers) + "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
               std::string(content);
    };
    struct Case {
        // With no body the type is not enough to report anything, so the row gives "none". The
        // type is matched without regard to case and its charset parameter is accepted, but two
        // Content-Type headers are refused even when they are equal.
        std::string name, message;
        std::string want;  // "none", an outcome number, or the failure
    } cases[] = {
        {"no body", notify("Content-Type: application/conference-info+xml\r\n", ""), "none"},
        {"a charset parameter", notify("Content-Type: Application/Conference-Info+XML;charset=UTF-8\r\n", body(1, "full")),
         "applied"},
        {"another type", notify("Content-Type: application/pidf+xml\r\n", body(1, "full")), "not a presence document"},
        {"two types",
         notify("Content-Type: application/conference-info+xml\r\nContent-Type: application/conference-info+xml\r\n",
                body(1, "full")),
         "not a presence document"},
        {"no type", notify("", body(1, "full")), "not a presence document"},
        {"a refused document", notify("Content-Type: application/conference-info+xml\r\n", "<conference-info/>"),
         "malformed presence document: no entity"},
    };
    for (const auto& c : cases) {
        // The slots are declared outside the parse call and, like the message text, outlive each
        // use of m in this round.
        std::vector<HeaderSlot> slots;
        auto m = parse(c.message, slots, false);
        ASSERT_TRUE(m) << c.name;
        Conference k;
        auto r = k.apply_notify(*m);
        // The result has three layers, taken from the outside in: an error, a success with no
        // document, and an outcome. The order matters, because *r may be read only after r is
        // known to hold a value, and **r only after *r is.
        const std::string got = !r ? r.error().message() : !*r ? "none" : **r == U::Applied ? "applied" : "other";
        EXPECT_EQ(got, c.want) << c.name;
        // The version is set exactly when a document was applied, so neither a refused body nor an
        // empty one leaves a trace in the state.
        EXPECT_EQ(k.version().has_value(), c.want == "applied") << c.name;
    }
}

}  // namespace conference_test
}  // namespace kelvor::ua
