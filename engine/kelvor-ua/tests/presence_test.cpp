// Presence documents: what a PIDF body reads as, its lists at their bounds, the writer's
// exact output and refusals, and the round trip of hostile text through both.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kelvor-ua/documents/presence.hpp"

namespace kelvor::ua {
namespace presence_test {

// Calls the item function with 0 to n-1 and joins the results, so a list can be built at its exact
// bound. The index lets a caller make every piece different, as the tuple ids t0, t1 and so on
// need. An n of 0 gives an empty string.
std::string repeat(int n, const std::function<std::string(int)>& item) {
    std::string out;
    for (int i = 0; i < n; ++i) out += item(i);
    return out;
}

// Wraps the inner markup in a root that binds the default namespace to PIDF and the dm and rpid
// prefixes to the person and activity namespaces. Unprefixed elements in a test body are therefore
// PIDF ones. The wrapper counts towards the parser's limits: the root is one level of depth, and
// its bytes and tokens are part of the totals that ListBounds measures.
std::string pidf(std::string_view inner) {
    return "<?xml version='1.0' encoding='UTF-8'?>\n<presence xmlns='urn:ietf:params:xml:ns:pidf' "
           "xmlns:dm='urn:ietf:params:xml:ns:pidf:data-model' xmlns:rpid='urn:ietf:params:xml:ns:pidf:rpid' "
           "entity='pres:bob@example.com'>" +
           std::string(inner) + "</presence>";
}

// The id and the inner text go in unescaped, so a test can place broken markup or raw bytes here.
std::string tuple(std::string_view inner, std::string_view id = "t1") {
    return "<tuple id='" + std::string(id) + "'>" + std::string(inner) + "</tuple>";
}

// Gives "read" for a body that parses and the error's message for one that does not, so accepted
// and refused bodies can share one table and one comparison.
std::string error_of(std::string_view body) {
    auto p = Presence::parse(body);
    return p ? "read" : p.error().message();
}

// Prefix of the errors about a document's structure or values. Bodies that are not UTF-8, not a
// presence document, too large or refused for their markup have messages without it.
const std::string kMalformed = "malformed presence document: ";

// One document holds the tolerated oddities together: blanks around values, a second status, an
// unknown element, a tuple with an empty status, and a second person.
TEST(Presence, Reads) {
    auto p = Presence::parse(pidf(
        tuple("<status><basic> open </basic></status><contact priority='0.5'> sip:bob@10.0.0.1 </contact>"
              "<note xml:lang='en'>At my desk</note><note>second</note><timestamp>2024-01-01T10:00:00Z</timestamp>"
              "<status><basic>closed</basic></status><unknown>x</unknown>") +
        tuple("<status/>", "t2") + "<note>doc note</note>"
        "<dm:person id='p0'><rpid:activities><rpid:note>skipped</rpid:note><rpid:busy/>"
        "<rpid:on-the-phone/><rpid:appointment/><rpid:other> gardening </rpid:other></rpid:activities></dm:person>"
        "<dm:person id='p1'><rpid:activities><rpid:away/></rpid:activities></dm:person>"));
    // A fatal assertion, because everything below dereferences p; the message says why a body was
    // refused.
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->entity, "pres:bob@example.com");
    ASSERT_EQ(p->tuples.size(), 2u);
    const auto& t = p->tuples[0];
    EXPECT_EQ(t.id, "t1");
    // The blanks around "open" are trimmed, and the later status saying "closed" does not replace
    // the first.
    EXPECT_EQ(t.basic, Basic::Open);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    // Priority is held in thousandths, so 0.5 reads as 500, and the contact's surrounding blanks
    // are gone.
    EXPECT_EQ(t.contact, (Contact{"sip:bob@10.0.0.1", 500}));
    ASSERT_EQ(t.notes.size(), 2u);
    EXPECT_EQ(t.notes[0].text, "At my desk");
    EXPECT_EQ(t.notes[0].lang, "en");
    // A note without xml:lang has no language at all, which is distinct from an empty one.
    EXPECT_EQ(t.notes[1].lang, std::nullopt);
    EXPECT_EQ(t.timestamp, "2024-01-01T10:00:00Z");
    // An empty status is accepted on reading and leaves basic unset; the writer refuses the same
    // state.
    EXPECT_EQ(p->tuples[1].basic, std::nullopt);
    // Notes inside a tuple stay with that tuple, so the document's own list holds just the one
    // written under the root.
    ASSERT_EQ(p->notes.size(), 1u);
    EXPECT_EQ(p->notes[0].text, "doc note");
    // One open tuple is enough, even beside a tuple that states nothing.
    EXPECT_TRUE(p->is_open());
    ASSERT_TRUE(p->person);
    EXPECT_EQ(p->person->id, "p0");
    // The rpid:note is skipped, the rest keep document order. An element with no kind of its own,
    // here appointment, becomes Unlisted and carries its element name, while Other carries its
    // trimmed text. The away of the second person must not appear.
    const std::vector<Activity> want{{Activity::Kind::Busy, ""},
                                     {Activity::Kind::OnThePhone, ""},
                                     {Activity::Kind::Unlisted, "appointment"},
                                     {Activity::Kind::Other, "gardening"}};
    EXPECT_EQ(std::vector<Activity>(p->activities().begin(), p->activities().end()), want);

    // A person without an id is dropped without failure; so only the first person counts.
    auto anonymous = Presence::parse(pidf("<dm:person><rpid:activities><rpid:away/></rpid:activities></dm:person>"
                                          "<dm:person id='p1'/>"));
    ASSERT_TRUE(anonymous);
    EXPECT_FALSE(anonymous->person);
    // Activities can be asked for without a person and are then empty.
    EXPECT_TRUE(anonymous->activities().empty());
    // With no tuples there is nothing open.
    EXPECT_FALSE(anonymous->is_open());
    // A person is looked for only directly under the root.
    auto nested = Presence::parse(pidf(tuple("<status/><dm:person id='p0'/>")));
    ASSERT_TRUE(nested);
    EXPECT_FALSE(nested->person);
}

// Every row pairs a body with the exact message it must give, or "read". The neighbours show how
// strict the reader is: basic is trimmed but case-sensitive, so "Open" fails, and a priority is
// not trimmed, so " 0.5" fails where blanks around a contact's address pass. A non-ASCII activity
// name is read as long as its bytes are valid UTF-8.
TEST(Presence, Refuses) {
    struct Case {
        std::string body, want;
    } cases[] = {
        {"<pidf:presence xmlns:pidf='urn:ietf:params:xml:ns:pidf' entity=''/>", "read"},
        {"<Presence entity='x'/>", "not a presence document"},
        {"<dialog-info/>", "not a presence document"},
        {"<presence/>", kMalformed + "no entity"},
        {pidf(tuple("<status><basic>Open</basic></status>")), kMalformed + "basic is neither open nor closed"},
        {pidf(tuple("<status><basic></basic></status>")), kMalformed + "basic is neither open nor closed"},
        {pidf("<tuple><status/></tuple>"), kMalformed + "a tuple with no id"},
        {pidf(tuple("<contact>sip:x</contact>")), kMalformed + "a tuple with no status"},
        {pidf(tuple("<status/><contact priority='1.5'>sip:x</contact>")), kMalformed + "priority is not a qvalue"},
        {pidf(tuple("<status/><contact priority='.5'>sip:x</contact>")), kMalformed + "priority is not a qvalue"},
        {pidf(tuple("<status/><contact priority='0.1234'>sip:x</contact>")), kMalformed + "priority is not a qvalue"},
        {pidf(tuple("<status/><contact priority=' 0.5'>sip:x</contact>")), kMalformed + "priority is not a qvalue"},
        {pidf(tuple("<status/><contact priority='1.001'>sip:x</contact>")), kMalformed + "priority is not a qvalue"},
        {pidf(tuple("<status/><contact priority=''>sip:x</contact>")), kMalformed + "priority is not a qvalue"},
        {pidf(tuple("<status><basic>\xff</basic></status>")), "not UTF-8"},
        {pidf(tuple("<status/><contact>\xff</contact>")), "not UTF-8"},
        {pidf(tuple("<status/><note>\xc3</note>")), "not UTF-8"},
        {pidf(tuple("<status/><timestamp>\xc3</timestamp>")), "not UTF-8"},
        {pidf("<dm:person id='p'><rpid:activities><rpid:other>\xff</rpid:other></rpid:activities></dm:person>"),
         "not UTF-8"},
        {pidf("<dm:person id='p'><rpid:activities><rpid:\xc3\xa9t\xc3\xa9/></rpid:activities></dm:person>"), "read"},
        {pidf("<dm:person id='p'><rpid:activities><rpid:\xff/></rpid:activities></dm:person>"), "not UTF-8"},
        {pidf("<note>&#xFFFE;</note>"), "refused: a character reference"},
        {"<!DOCTYPE p [<!ENTITY a 'aaaa'>]>" + pidf("<note>&a;</note>"), "refused: a declaration or CDATA section"},
        {pidf("") + "<presence entity='x'/>", kMalformed + "markup after the root element"},
    };
    // The body is added to the failure message because the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.body), c.want) << c.body;
}

// The accepted spellings of a priority and their value in thousandths. A short fraction counts as
// if padded to three digits, so "0.05" is 50 and "0.5" is 500, and a point with no digits after it
// is allowed, so "1." is 1000.
TEST(Presence, Priorities) {
    struct Case {
        std::string written;
        std::uint16_t thousandths;
    } cases[] = {{"1", 1'000}, {"1.000", 1'000}, {"1.", 1'000}, {"0.125", 125}, {"0.", 0},
                 {"0", 0},     {"0.5", 500},     {"0.05", 50},  {"0.001", 1}};
    for (const auto& c : cases) {
        auto p = Presence::parse(pidf(tuple("<status/><contact priority='" + c.written + "'>sip:x</contact>")));
        ASSERT_TRUE(p) << c.written;
        // The contact is dereferenced unchecked: the body always has one, and the assertion above
        // has ruled out a failed parse.
        EXPECT_EQ(p->tuples[0].contact->priority, c.thousandths) << c.written;
    }
}

TEST(Presence, ListBounds) {
    // The ids differ by index, so these bodies stay well formed up to the bound and size alone
    // decides the result.
    auto tuples = [](int n) { return repeat(n, [](int i) { return tuple("<status/>", "t" + std::to_string(i)); }); };
    auto notes = [](int n) { return repeat(n, [](int) { return std::string("<note>n</note>"); }); };
    auto activities = [](int n) { return repeat(n, [](int) { return std::string("<rpid:busy/>"); }); };
    auto person = [](std::string_view inner) {
        return "<dm:person id='p'><rpid:activities>" + std::string(inner) + "</rpid:activities></dm:person>";
    };
    // Most limits come as a pair, one body at the bound and one just past it. The 65th tuple is a
    // bare element with no id or status, yet the answer is "too large", so the count is checked
    // before its content. For nesting, the root is level 1 and g is level 8, which makes h the
    // ninth. The wrapper uses three tokens, leaving room for 4,093 elements. Text is summed across
    // a comment: 1,000 and 25 bytes make 1,025, one over.
    struct Case {
        std::string body, want;
    } cases[] = {
        {pidf(tuples(64)), "read"},
        {pidf(tuples(64) + "<tuple/>"), "too large: tuples"},
        {pidf(notes(16)), "read"},
        {pidf(notes(17)), "too large: notes"},
        {pidf(tuple("<status/>" + notes(16))), "read"},
        {pidf(tuple("<status/>" + notes(17))), "too large: notes"},
        {pidf(person(activities(16))), "read"},
        {pidf(person(activities(17))), "too large: activities"},
        // Notes among the activities do not count towards the sixteen.
        {pidf(person(activities(8) + "<rpid:note>a</rpid:note><rpid:note>b</rpid:note>" + activities(8))), "read"},
        // Depth 8, 4,096 tokens, 1,024 bytes of text in one element, 65,536 bytes.
        {pidf("<a><b><c><d><e><f><g/></f></e></d></c></b></a>"), "read"},
        {pidf("<a><b><c><d><e><f><g><h/></g></f></e></d></c></b></a>"), "too large: nesting"},
        {pidf(repeat(4'093, [](int) { return std::string("<x/>"); })), "read"},
        {pidf(repeat(4'094, [](int) { return std::string("<x/>"); })), "too large: element count"},
        {pidf("<note>" + std::string(1'024, 'n') + "</note>"), "read"},
        {pidf("<note>" + std::string(1'000, 'n') + "<!---->" + std::string(25, 'n') + "</note>"),
         "too large: element content"},
        {pidf(std::string(65'536 - pidf("").size(), ' ')), "read"},
        {pidf(std::string(65'537 - pidf("").size(), ' ')), "too large: document"},
        {std::string(10 * 1024 * 1024, ' '), "too large: document"},
    };
    // Cut to 300 bytes, since one body is ten megabytes long.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.body), c.want) << c.body.substr(0, 300);
}

// Compares the whole output byte for byte, so indentation, attribute order and element order are
// all fixed here. A change to the writer's layout has to change this text too.
TEST(PresenceWriter, WritesTheDocument) {
    Presence p{"sip:alice@example.com"};
    Tuple t{"t1", Basic::Open};
    t.contact = Contact{"sip:alice@10.0.0.1", 500};
    t.notes.emplace_back("Lunch");
    // The language is set afterwards on the note just added, which is the last in the list.
    t.notes.back().lang = "en";
    t.timestamp = "2024-01-01T10:00:00Z";
    p.tuples.push_back(t);
    // A tuple with only an id and a basic shows that contact, notes and timestamp are left out
    // when unset, not written empty.
    p.tuples.emplace_back("t2", Basic::Closed);
    p.notes.emplace_back("doc");
    // The three ways an activity is written: a known kind as its own element, an unlisted one as
    // an element of the given name, and Other as an element with text.
    p.person = Person{"p0", {{Activity::Kind::Away, {}}, {Activity::Kind::Unlisted, "appointment"}, {Activity::Kind::Other, "x"}}};
    EXPECT_EQ(p.to_xml().value(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\""
              " xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" entity=\"sip:alice@example.com\">\n"
              " <tuple id=\"t1\">\n"
              "  <status><basic>open</basic></status>\n"
              "  <contact priority=\"0.5\">sip:alice@10.0.0.1</contact>\n"
              "  <note xml:lang=\"en\">Lunch</note>\n"
              "  <timestamp>2024-01-01T10:00:00Z</timestamp>\n"
              " </tuple>\n"
              " <tuple id=\"t2\">\n"
              "  <status><basic>closed</basic></status>\n"
              " </tuple>\n"
              " <note>doc</note>\n"
              " <dm:person id=\"p0\">\n"
              "  <rpid:activities><rpid:away/><rpid:appointment/><rpid:other>x</rpid:other></rpid:activities>\n"
              " </dm:person>\n"
              "</presence>\n");

    // Without a person only the PIDF namespace is declared; a person without activities
    // has no activities element.
    Presence plain{"sip:a@b"};
    EXPECT_EQ(plain.to_xml().value(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:a@b\">\n</presence>\n");
    plain.person = Person{"p0", {}};
    // Looks for the person alone, as the surrounding document is checked above.
    EXPECT_NE(plain.to_xml().value().find(" <dm:person id=\"p0\">\n </dm:person>\n"), std::string::npos);

    // The reverse of the Priorities table: trailing zeros are dropped, so 990 is written 0.99,
    // while zeros after the point stay, so 50 is written 0.05.
    struct Case {
        std::uint16_t thousandths;
        std::string written;
    } priorities[] = {{1'000, "1"}, {0, "0"}, {500, "0.5"}, {50, "0.05"}, {125, "0.125"}, {1, "0.001"}, {990, "0.99"}};
    for (const auto& c : priorities) {
        Presence q{"sip:a@b"};
        q.tuples.emplace_back("t", Basic::Open);
        q.tuples[0].contact = Contact{"sip:c", c.thousandths};
        EXPECT_NE(q.to_xml().value().find("priority=\"" + c.written + "\""), std::string::npos) << c.written;
    }
}

TEST(PresenceWriter, Refusals) {
    // Applies one change to a presence that is otherwise writable and returns the outcome as text.
    // As each call starts afresh, a refusal can come only from that change.
    auto with = [](const std::function<void(Presence&)>& change) {
        Presence p{"sip:a@b"};
        p.tuples.emplace_back("t1", Basic::Open);
        change(p);
        auto x = p.to_xml();
        return x ? "written" : x.error().message();
    };
    const std::string cannot = "cannot be written: ";
    // The unchanged presence is written, which shows that the refusals below are due to their
    // changes.
    EXPECT_EQ(with([](Presence&) {}), "written");
    EXPECT_EQ(with([](Presence& p) { p.entity.clear(); }), cannot + "an empty entity");
    EXPECT_EQ(with([](Presence& p) { p.tuples.emplace_back("t1", Basic::Closed); }), cannot + "an id used twice");
    EXPECT_EQ(with([](Presence& p) { p.tuples[0].id = "3d"; }), cannot + "an id that is not an XML name");
    EXPECT_EQ(with([](Presence& p) { p.tuples[0].id = ""; }), cannot + "an id that is not an XML name");
    EXPECT_EQ(with([](Presence& p) { p.tuples[0].id = "a\"b"; }), cannot + "an id that is not an XML name");
    // Underscore, hyphen, digit and dot are fine in an id as long as it does not start with a
    // digit, hyphen or dot.
    EXPECT_EQ(with([](Presence& p) { p.tuples[0].id = "_a-1.b"; }), "written");
    EXPECT_EQ(with([](Presence& p) { p.tuples[0].basic.reset(); }), cannot + "a status with nothing in it");
    EXPECT_EQ(with([](Presence& p) { p.tuples[0].contact = Contact{"sip:c", 1'001}; }), cannot + "a priority above 1");
    // Tuples and the person share one set of ids, so a person may not take a tuple's.
    EXPECT_EQ(with([](Presence& p) { p.person = Person{"t1", {}}; }), cannot + "an id used twice");
    EXPECT_EQ(with([](Presence& p) { p.person = Person{"p 0", {}}; }), cannot + "an id that is not an XML name");
    // "other" and "note" are proper XML names but are refused all the same: the reader takes the
    // first as Kind::Other and skips the second, so neither would read back as an unlisted
    // activity.
    for (const char* name : {"other", "note", "3d", "", "a:b"}) {
        EXPECT_EQ(with([&](Presence& p) { p.person = Person{"p0", {{Activity::Kind::Unlisted, name}}}; }),
                  cannot + "an activity name that is not an XML name")
            << name;
    }
    // Two control characters, the noncharacters U+FFFE and U+FFFF in UTF-8, and a byte that is not
    // UTF-8. All give the same message, both as element text and as an attribute value.
    for (const char* text : {"\f", "a\x01", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xff"}) {
        EXPECT_EQ(with([&](Presence& p) { p.notes.emplace_back(text); }), cannot + "a character XML cannot carry");
        EXPECT_EQ(with([&](Presence& p) { p.entity = text; }), cannot + "a character XML cannot carry");
    }
    // The permitted neighbours: tab, carriage return, line feed and U+FFFD, the code point just
    // below U+FFFE.
    EXPECT_EQ(with([](Presence& p) { p.notes.emplace_back("\t\r\n\xEF\xBF\xBD"); }), "written");
}

// Hostile text in every place a text goes is escaped on the way out and reads back the
// same, and cannot open an element of its own.
TEST(PresenceWriter, RoundTripsHostileText) {
    // Holds both quote marks, closing and opening tags, comment and CDATA markers, and text that
    // already looks escaped. The writer must escape the ampersand of "&amp;" again, or it would
    // read back as a bare "&". There are no blanks at either end, because the reader trims
    // contacts and the text of Other.
    const std::string hostile = "a<b>&amp;\"q\" 'x' </tuple><tuple id=\"evil\">]]><!--&#60;\xC3\xA9";
    Presence p{"sip:" + hostile};
    Tuple t{"t1", Basic::Closed};
    t.contact = Contact{hostile, 125};
    Note n{hostile};
    // The language is an attribute and the note's text is element content, so one note tries both
    // kinds of escaping.
    n.lang = hostile;
    t.notes.push_back(n);
    t.timestamp = hostile;
    p.tuples.push_back(t);
    p.tuples.emplace_back("t2", Basic::Open);
    p.notes.push_back(n);
    p.person = Person{"p0", {{Activity::Kind::Other, hostile}, {Activity::Kind::Vacation, {}}, {Activity::Kind::Unlisted, "sleeping"}}};
    auto xml = p.to_xml();
    ASSERT_TRUE(xml) << xml.error().message();
    // The quotes and angle brackets were escaped, so the injected tag is not in the output as
    // markup.
    EXPECT_EQ(xml->find("<tuple id=\"evil\">"), std::string::npos);
    auto back = Presence::parse(*xml);
    ASSERT_TRUE(back) << back.error().message();
    // Whole-value equality covers every field at once, including the order of tuples and
    // activities.
    EXPECT_EQ(*back, p);
    // Writing what was read gives the same bytes, so repeated trips do not escape the text
    // further.
    EXPECT_EQ(back->to_xml().value(), *xml);
}

}  // namespace presence_test
}  // namespace kelvor::ua
