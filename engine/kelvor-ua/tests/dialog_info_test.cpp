// Dialog-info documents and the busy-lamp table: what a body reads as, the document
// limits at their boundaries, versions and full/partial state applied to the table,
// and the lamp's ranking.
#include <gtest/gtest.h>

#include <string>

#include "kelvor-ua/documents/dialog_info.hpp"

namespace kelvor::ua {
namespace dialog_info_test {

constexpr std::string_view kPhase[] = {"trying", "proceeding", "early", "confirmed", "terminated", "unknown"};
constexpr std::string_view kEnded[] = {"cancelled", "rejected", "replaced", "local-bye", "remote-bye", "error", "timeout"};

std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

std::string describe(const WatchedDialog& d) {
    std::string out = d.id + ":" + std::string(kPhase[static_cast<int>(d.phase)]);
    if (d.ended) out += " ended=" + std::string(kEnded[static_cast<int>(*d.ended)]);
    if (d.code) out += " code=" + std::to_string(*d.code);
    if (d.duration) out += " dur=" + std::to_string(*d.duration);
    if (d.direction) out += d.direction == Initiated::Locally ? " out" : " in";
    if (d.call_id || d.local_tag || d.remote_tag)
        out += " tags=" + opt(d.call_id) + "/" + opt(d.local_tag) + "/" + opt(d.remote_tag);
    for (auto [side, p] : {std::pair{" L=", &d.local}, std::pair{" R=", &d.remote}})
        if (*p != Participant{}) out += side + opt(p->identity) + "|" + opt(p->display) + "|" + opt(p->target);
    return out;
}

// "v=7 full entity=x [dialogs]" or the failure.
std::string read(std::string_view body) {
    auto d = DialogInfo::parse(body);
    if (!d) return d.error().message();
    std::string out = "v=" + std::to_string(d->version) + (d->full ? " full" : " partial");
    if (d->entity) out += " entity=" + *d->entity;
    for (const auto& w : d->dialogs) out += " [" + describe(w) + "]";
    return out;
}

std::string doc(std::string_view attrs, std::string_view inner) {
    return "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\"" + std::string(attrs) +
           ">" + std::string(inner) + "</dialog-info>";
}

const std::string kMalformed = "malformed presence document: ";

TEST(DialogInfo, Reads) {
    struct Case {
        std::string body, want;
    } cases[] = {
        {doc(" version='3' state='full' entity='sip:bob@example.com'",
             "<dialog id='d1' call-id='c@h' local-tag='lt' remote-tag='rt' direction='Initiator'>"
             "<state event='remote-bye' code='486'> Confirmed </state><duration>+30</duration>"
             "<local><identity display='Bob &amp; Co'>sip:bob@example.com</identity><target uri='sip:bob@10.0.0.1'/></local>"
             "<remote><identity>  sip:alice@example.com </identity></remote></dialog>"),
         "v=3 full entity=sip:bob@example.com [d1:confirmed ended=remote-bye code=486 dur=30 out tags=c@h/lt/rt "
         "L=sip:bob@example.com|Bob & Co|sip:bob@10.0.0.1 R=sip:alice@example.com|-|-]"},
        {"<x:dialog-info xmlns:x='urn:ietf:params:xml:ns:dialog-info' version='+7' state='PARTIAL'>"
         "<x:dialog id='a' direction='recipient'><x:state>early</x:state></x:dialog><dialog id='b'/></x:dialog-info>",
         "v=7 partial [a:early in] [b:unknown]"},
        {doc(" state='deleted'", ""), "v=0 full"},
        {doc(" version='-1'", ""), "v=0 full"},
        {doc(" version='4294967296'", ""), "v=0 full"},
        {doc(" version='4294967295'", ""), "v=4294967295 full"},
        {doc("", "<dialog id='a'><state>ringing</state></dialog><dialog id='b'><state></state></dialog>"),
         "v=0 full [a:unknown] [b:unknown]"},
        // Codes outside 100..699 and unreadable durations are dropped.
        {doc("", "<dialog id='a'><state code='99'>trying</state><duration>-5</duration></dialog>"
                 "<dialog id='b'><state code='700' event='other'>proceeding</state><duration>1.5</duration></dialog>"
                 "<dialog id='c'><state code='+100' event='TIMEOUT'>terminated</state></dialog>"),
         "v=0 full [a:trying] [b:proceeding] [c:terminated ended=timeout code=100]"},
        // A state outside a dialog element, and text outside the three text elements, set nothing.
        {doc("", "<state>confirmed</state>text<dialog id='a'>x<foo><state>confirmed</state></foo></dialog>"),
         "v=0 full [a:unknown]"},
        // The recognised elements are found at any depth, inside ignored ones too.
        {doc("", "<dialog id='a'><state>early</state><ext><local><deep><identity>sip:x</identity></deep></local></ext>"
                 "<identity>not on a side</identity></dialog>"),
         "v=0 full [a:early L=sip:x|-|-]"},
        // A dialog that opens inside another replaces it; the earlier one is lost.
        {doc("", "<dialog id='a'><state>early</state><dialog id='b'><state>trying</state></dialog></dialog>"),
         "v=0 full [b:trying]"},
        // Only the text right after the start tag is the phase.
        {doc("", "<dialog id='a'><state><!-- c -->confirmed<x/>trying</state></dialog>"), "v=0 full [a:confirmed]"},
        {"", "not a presence document"},
        {"<?xml version='1.0'?><!-- nothing -->", "not a presence document"},
        {"<presence entity='x'/>", "not a presence document"},
        {"<Dialog-Info/>", "not a presence document"},
        {doc("", "<dialog><state>early</state></dialog>"), kMalformed + "a dialog with no id"},
        {doc("", "<dialog id='a'></dialo>"), kMalformed + "closing tag does not match"},
        {"</dialog-info>", kMalformed + "closing tag does not match"},
        {"<dialog-info><dialog id='a'>", kMalformed + "an element never closed"},
        {doc("", "<dialog id='a'><state>&bogus;</state></dialog>"), "refused: an entity reference"},
        {doc("", "<dialog id='\xff'/>"), "not UTF-8"},
        {doc("", "<dialog id='a'><local><identity>\xff</identity></local></dialog>"), "not UTF-8"},
        {doc("", "<dialog id='a'><duration>\xfe</duration></dialog>"), "not UTF-8"},
        {doc(" version=1", ""), kMalformed + "attribute value is not quoted"},
        {"<!DOCTYPE d [<!ENTITY a 'aaaa'>]>" + doc("", "&a;"), "refused: a declaration or CDATA section"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.body), c.want) << c.body;
}

std::string dialogs(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "<dialog id='d" + std::to_string(i) + "'><state>confirmed</state></dialog>";
    return out;
}

std::string nested(int depth) {
    std::string out = "<dialog-info>";
    for (int i = 1; i < depth; ++i) out += "<e>";
    for (int i = 1; i < depth; ++i) out += "</e>";
    return out + "</dialog-info>";
}

TEST(DialogInfo, Limits) {
    auto full = DialogInfo::parse(doc("", dialogs(512)));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->dialogs.size(), 512u);
    EXPECT_EQ(read(doc("", dialogs(513))), "too large: dialog count");
    EXPECT_EQ(read(doc("", dialogs(600))), "too large: dialog count");

    EXPECT_EQ(read(nested(8)), "v=0 full");
    EXPECT_EQ(read(nested(9)), "too large: nesting");
    EXPECT_EQ(read("<dialog-info><a><a><a><a><a><a><a><b/></a></a></a></a></a></a></a></dialog-info>"),
              "too large: nesting");

    // 8,191 tokens read; the 8,192nd fails. The root's start and end tags are two.
    auto tokens = [](int empties) {
        std::string inner;
        for (int i = 0; i < empties; ++i) inner += "<x/>";
        return "<dialog-info>" + inner + "</dialog-info>";
    };
    EXPECT_EQ(read(tokens(8'189)), "v=0 full");
    EXPECT_EQ(read(tokens(8'190)), "too large: element count");

    std::string body = doc("", "");
    body += std::string(DialogInfo::Limits::document - body.size(), ' ');
    EXPECT_EQ(read(body), "v=0 full");
    EXPECT_EQ(read(body + " "), "too large: document");
    EXPECT_EQ(read(std::string(10 * 1024 * 1024, '<')), "too large: document");
}

using Dialogs = std::vector<std::pair<std::string, DialogPhase>>;

DialogInfo info(std::uint32_t version, bool full, const Dialogs& ds) {
    DialogInfo d;
    d.version = version;
    d.full = full;
    for (const auto& [id, phase] : ds) {
        WatchedDialog w;
        w.id = id;
        w.phase = phase;
        d.dialogs.push_back(w);
    }
    return d;
}

std::string ids(const DialogInfoTable& t) {
    std::string out;
    for (const auto& d : t.dialogs()) out += d.id + ":" + std::string(kPhase[static_cast<int>(d.phase)]) + " ";
    return out;
}

using P = DialogPhase;
using U = DialogInfoUpdate;

TEST(DialogInfoTable, VersionsAndState) {
    DialogInfoTable t;
    EXPECT_EQ(t.apply(info(7, true, {{"a", P::Early}, {"b", P::Trying}})), U::Applied);
    EXPECT_EQ(ids(t), "a:early b:trying ");
    // Older: dropped, nothing changes.
    EXPECT_EQ(t.apply(info(5, true, {})), U::Dropped);
    EXPECT_EQ(ids(t), "a:early b:trying ");
    EXPECT_EQ(t.version(), 7u);
    // Equal: applied again. Partial: replaced by id, appended otherwise, terminated removed.
    EXPECT_EQ(t.apply(info(7, false, {{"a", P::Confirmed}, {"c", P::Early}, {"b", P::Terminated}})), U::Applied);
    EXPECT_EQ(ids(t), "a:confirmed c:early ");
    // A gap with a partial document asks for full state; with a full one it does not.
    EXPECT_EQ(t.apply(info(9, false, {{"d", P::Trying}})), U::AskFullState);
    EXPECT_EQ(ids(t), "a:confirmed c:early d:trying ");
    EXPECT_EQ(t.version(), 9u);
    EXPECT_EQ(t.apply(info(10, false, {})), U::Applied);
    EXPECT_EQ(t.apply(info(12, true, {{"e", P::Early}})), U::Applied);
    EXPECT_EQ(ids(t), "e:early ");
    // A full document with no dialogs empties the table.
    EXPECT_EQ(t.apply(info(13, true, {})), U::Applied);
    EXPECT_EQ(ids(t), "");
    // Versions, not phases, order documents: a newer one that names an earlier phase of a
    // known dialog is the notifier's latest word and is applied; the older one, repeated
    // late, is dropped.
    DialogInfoTable lamp;
    EXPECT_EQ(lamp.apply(info(3, true, {{"call", P::Confirmed}})), U::Applied);
    EXPECT_EQ(lamp.apply(info(4, true, {{"call", P::Early}})), U::Applied);
    EXPECT_EQ(lamp.apply(info(3, true, {{"call", P::Confirmed}})), U::Dropped);
    EXPECT_EQ(lamp.phase(), P::Early);
    // The first document never leaves a gap; at the largest version the next one saturates.
    DialogInfoTable fresh;
    EXPECT_EQ(fresh.apply(info(100, false, {})), U::Applied);
    EXPECT_EQ(fresh.apply(info(0xFFFF'FFFFu, false, {})), U::AskFullState);
    EXPECT_EQ(fresh.apply(info(0xFFFF'FFFFu, false, {})), U::Applied);
    fresh.clear();
    EXPECT_EQ(fresh.version(), std::nullopt);
    EXPECT_EQ(fresh.apply(info(1, false, {})), U::Applied);
}

TEST(DialogInfoTable, HoldsAtMost512Dialogs) {
    DialogInfoTable t;
    auto first = DialogInfo::parse(doc(" version='1'", dialogs(512)));
    ASSERT_TRUE(first);
    t.apply(*first);
    // A partial flood of new dialogs is left out; updates to kept ones still apply.
    DialogInfo more = info(2, false, {});
    for (int i = 0; i < 600; ++i) more.dialogs.push_back(WatchedDialog{.id = "new" + std::to_string(i)});
    more.dialogs.push_back(WatchedDialog{.id = "d0", .phase = P::Early});
    EXPECT_EQ(t.apply(more), U::Applied);
    ASSERT_EQ(t.dialogs().size(), 512u);
    EXPECT_EQ(t.dialogs().front().phase, P::Early);
    EXPECT_EQ(t.dialogs().back().id, "d511");
}

TEST(DialogInfoTable, LampPhase) {
    struct Case {
        Dialogs dialogs;
        std::optional<DialogPhase> want;
    } cases[] = {
        {{}, std::nullopt},
        {{{"a", P::Early}, {"b", P::Confirmed}}, P::Confirmed},
        {{{"a", P::Confirmed}, {"b", P::Early}}, P::Confirmed},
        {{{"a", P::Unknown}, {"b", P::Unknown}}, std::nullopt},
        {{{"a", P::Trying}, {"b", P::Unknown}}, P::Trying},
        {{{"a", P::Proceeding}, {"b", P::Trying}}, P::Proceeding},
        {{{"a", P::Trying}, {"b", P::Early}, {"c", P::Proceeding}}, P::Early},
    };
    for (const auto& c : cases) {
        DialogInfoTable t;
        t.apply(info(1, true, c.dialogs));
        EXPECT_EQ(t.phase(), c.want) << ids(t);
    }
    // Terminated entries leave the table, so a terminated and an unknown dialog show nothing.
    DialogInfoTable t;
    t.apply(info(1, true, {{"a", P::Unknown}, {"b", P::Terminated}}));
    EXPECT_EQ(t.phase(), std::nullopt);
}

// A lamp follows a watched call from ringing to hang-up through read documents.
TEST(DialogInfoTable, LampFollowsAWatchedCall) {
    DialogInfoTable t;
    std::vector<std::optional<DialogPhase>> seen;
    const char* states[] = {"trying", "early", "confirmed", "terminated"};
    std::uint32_t version = 0;
    for (const char* s : states) {
        auto d = DialogInfo::parse(doc(" version='" + std::to_string(version++) + "' state='partial'",
                                       "<dialog id='call'><state>" + std::string(s) + "</state></dialog>"));
        ASSERT_TRUE(d);
        EXPECT_EQ(t.apply(*d), U::Applied);
        seen.push_back(t.phase());
    }
    EXPECT_EQ(seen, (std::vector<std::optional<DialogPhase>>{P::Trying, P::Early, P::Confirmed, std::nullopt}));
}

}  // namespace dialog_info_test
}  // namespace kelvor::ua
