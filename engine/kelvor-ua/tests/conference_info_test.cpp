// Conference-info documents: the element tree's limits, the root's attributes, each
// section's records, and the bound of every list at its boundary.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kelvor-ua/documents/conference_info.hpp"

namespace kelvor::ua {
namespace conference_info_test {

// The attribute text goes straight after the namespace's closing quote, so a non-empty attrs has
// to begin with its own space, as doc's does. Both arguments are copied in unescaped, which lets a
// caller put faulty markup into the body.
std::string root(std::string_view attrs, std::string_view inner) {
    return "<conference-info xmlns='urn:ietf:params:xml:ns:conference-info'" + std::string(attrs) + ">" +
           std::string(inner) + "</conference-info>";
}
// The root here is one the parser accepts, with an entity and version 1, so when a body built by
// doc is refused the cause lies in inner or in the total size.
std::string doc(std::string_view inner) { return root(" entity='sip:conf@example.com' version='1'", inner); }

// Folds success and failure into one string, so a table row can state its outcome in a single
// field: "read" for a parsed document, otherwise the exact error message.
std::string error_of(std::string_view body) {
    auto c = ConferenceInfo::parse(body);
    return c ? "read" : c.error().message();
}

// The callback gets the index 0 to n - 1, which the list builders turn into distinct keys. With n
// at 0 the result is empty, and the nesting test relies on that form being harmless.
std::string repeat(int n, const std::function<std::string(int)>& item) {
    std::string out;
    for (int i = 0; i < n; ++i) out += item(i);
    return out;
}

// Prefix of the messages for structural faults. Limits use "too large: " instead, forbidden
// constructs use "refused: ", and a bad encoding is plain "not UTF-8", so those expectations are
// spelled out without it.
const std::string kMalformed = "malformed presence document: ";

TEST(ConferenceInfo, ReadsEverySection) {
    // The fixture mixes spellings on purpose: a byte order mark, a prefixed root whose children
    // have no prefix, mixed-case words, padded text, repeated sections and an unknown sidebar
    // element. Changing one of them drops the tolerance that a check further down proves.
    const std::string body =
        "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?>\n"
        "<ci:conference-info xmlns:ci='urn:ietf:params:xml:ns:conference-info' entity='sip:conf@example.com'"
        " state='FULL' version='+007'>\n"
        " <conference-description state='partial'>\n"
        "  <display-text>Weekly</display-text><subject> Plans &amp; more </subject><free-text>f</free-text>"
        "  <keywords>a b</keywords><maximum-user-count> 50 </maximum-user-count>\n"
        "  <conf-uris><entry><uri>sip:conf@example.com</uri><display-text>main</display-text>"
        "<purpose>participation</purpose></entry></conf-uris>\n"
        "  <service-uris><entry><uri>http://example.com/c</uri></entry></service-uris>\n"
        "  <available-media><entry label='1'><type>audio</type><status>SendRecv</status></entry>"
        "<entry label='2'><status>halfway</status></entry></available-media>\n"
        " </conference-description>\n"
        " <conference-description><subject>second, ignored</subject></conference-description>\n"
        " <host-info><display-text>Host</display-text><web-page>http://h</web-page>"
        "<uris><entry><uri>sip:host@example.com</uri></entry></uris></host-info>\n"
        " <conference-state><user-count>2</user-count><active>1</active><locked>TRUE</locked></conference-state>\n"
        " <users state='partial'>\n"
        "  <user entity='sip:bob@example.com' state='full'><display-text>Bob</display-text>"
        "   <roles><entry> participant </entry><entry>moderator</entry></roles><roles><entry>x</entry></roles>\n"
        "   <endpoint entity='sip:bob@pc' state='deleted'><status>Connected</status>"
        "<joining-method>dialed-in</joining-method><joining-info><when>2024-01-01T00:00:00Z</when><by>sip:f</by>"
        "</joining-info><disconnection-method>booted</disconnection-method>"
        "<disconnection-info><reason>noise</reason></disconnection-info>"
        "<media id='m1'><type>audio</type><label>1</label><src-id>1234</src-id><status>recvonly</status>"
        "<display-text>mic</display-text></media><sidebar/></endpoint>\n"
        "  </user>\n"
        " </users>\n"
        "</ci:conference-info>\n<!-- trailing comment -->\n";
    auto c = ConferenceInfo::parse(body);
    // An ASSERT ends the test here on failure, because the checks below dereference c.
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->entity, "sip:conf@example.com");
    // The written value is "+007": a leading plus and leading zeros are accepted and the number is
    // read as decimal.
    EXPECT_EQ(c->version, 7u);
    // The attribute says "FULL", so the state word is matched without regard to case.
    EXPECT_EQ(c->state, ElementState::Full);

    ASSERT_TRUE(c->description);
    const auto& d = *c->description;
    EXPECT_EQ(d.state, ElementState::Partial);
    EXPECT_EQ(d.display_text, "Weekly");
    // Three rules meet here: surrounding spaces are trimmed, the predefined &amp; is decoded, and
    // the first conference-description wins, since the second one's subject does not appear.
    EXPECT_EQ(d.subject, "Plans & more");
    EXPECT_EQ(d.keywords, "a b");
    // Element text is trimmed before it is read as a number, so " 50 " gives 50. The version
    // attribute gets no such trimming, as the table in RootAndValues shows.
    EXPECT_EQ(d.maximum_user_count, 50u);
    EXPECT_EQ(d.conf_uris, (std::vector<UriEntry>{{"sip:conf@example.com", "main", "participation"}}));
    // An entry needs just its uri; the absent display text and purpose stay unset and do not fail
    // the document.
    EXPECT_EQ(d.service_uris, (std::vector<UriEntry>{{"http://example.com/c", {}, {}}}));
    ASSERT_EQ(d.available_media.size(), 2u);
    EXPECT_EQ(d.available_media[0], (AvailableMedia{"1", {}, "audio", MediaStatus{MediaStatus::Kind::SendRecv, {}}}));
    // A status word outside the known set is kept as Other with its text, so the document stays
    // readable and the word is not lost. The first entry's "SendRecv" maps to a known kind
    // whatever its case.
    EXPECT_EQ(d.available_media[1].status, (MediaStatus{MediaStatus::Kind::Other, "halfway"}));

    ASSERT_TRUE(c->host);
    EXPECT_EQ(c->host->web_page, "http://h");
    EXPECT_EQ(c->host->uris.size(), 1u);
    ASSERT_TRUE(c->conference_state);
    EXPECT_EQ(c->conference_state->user_count, 2u);
    EXPECT_EQ(c->conference_state->active, true);
    EXPECT_EQ(c->conference_state->locked, std::nullopt);  // the words are case-sensitive

    ASSERT_TRUE(c->users);
    EXPECT_EQ(c->users->state, ElementState::Partial);
    ASSERT_EQ(c->users->users.size(), 1u);
    const auto& u = c->users->users[0];
    EXPECT_EQ(u.entity, "sip:bob@example.com");
    // The first entry is trimmed, and the user's second roles element is ignored, so its "x" is
    // not added to the list.
    EXPECT_EQ(u.roles, (std::vector<std::string>{"participant", "moderator"}));
    ASSERT_EQ(u.endpoints.size(), 1u);
    const auto& e = u.endpoints[0];
    // Parsing only records the deleted state: the endpoint is still in the list with its fields.
    // Removing it is left to whoever applies the document.
    EXPECT_EQ(e.state, ElementState::Deleted);
    EXPECT_EQ(e.status, (EndpointStatus{EndpointStatus::Kind::Connected, {}}));
    EXPECT_EQ(e.joining_method, (JoiningMethod{JoiningMethod::Kind::DialedIn, {}}));
    // The initialiser order is when, reason, by. The joining info has no reason and the
    // disconnection info below has nothing else, so the two together show which element fills
    // which field.
    EXPECT_EQ(e.joining_info, (ExecutionInfo{"2024-01-01T00:00:00Z", {}, "sip:f"}));
    EXPECT_EQ(e.disconnection_method, (DisconnectionMethod{DisconnectionMethod::Kind::Booted, {}}));
    EXPECT_EQ(e.disconnection_info, (ExecutionInfo{{}, "noise", {}}));
    // The order is id, display text, type, label, source id, status, which differs from the order
    // of the elements in the body. The unknown sidebar element after the media leaves no trace.
    EXPECT_EQ(e.media, (std::vector<conference::Media>{
                           {"m1", "mic", "audio", "1", "1234", MediaStatus{MediaStatus::Kind::RecvOnly, {}}}}));
}

// Separates what makes a document unreadable from what merely leaves a field unset. A missing key
// or a bad state word fails the whole parse, while a count or boolean that cannot be read does
// not.
TEST(ConferenceInfo, RootAndValues) {
    struct Case {
        // Some rows fix the order of checks: a root with neither attribute reports "no entity", so
        // entity is looked at before version. An empty entity passes, since absence is what
        // counts. The version must fit 32 bits: 4294967295 is read and 4294967296 is refused.
        // Names are compared without their prefix, so </x:a> closes <a>, and the root's namespace
        // is not checked, but its case is.
        std::string body, want;
    } cases[] = {
        {"<conference-info entity='' version='0'/>", "read"},
        {"<x:conference-info xmlns:x='urn:other' entity='e' version='4294967295'/>", "read"},
        {"<Conference-Info entity='e' version='1'/>", "not a presence document"},
        {"<conference-info version='1'/>", kMalformed + "no entity"},
        {"<conference-info/>", kMalformed + "no entity"},
        {"<conference-info entity='e'/>", kMalformed + "no version"},
        {"<conference-info entity='e' version=''/>", kMalformed + "no version"},
        {"<conference-info entity='e' version='-1'/>", kMalformed + "no version"},
        {"<conference-info entity='e' version=' 1'/>", kMalformed + "no version"},
        {"<conference-info entity='e' version='+'/>", kMalformed + "no version"},
        {"<conference-info entity='e' version='4294967296'/>", kMalformed + "no version"},
        {"<conference-info entity='e' version='1a'/>", kMalformed + "no version"},
        {"<conference-info entity='\xff' version='1'/>", "not UTF-8"},
        {"<conference-info entity='e' version='1' state='DELETED'/>", "read"},
        {"<conference-info entity='e' version='1' state=''/>", kMalformed + "state is not full, partial or deleted"},
        {"<conference-info entity='e' version='1' state=' full'/>", kMalformed + "state is not full, partial or deleted"},
        {doc("<users><user><display-text>x</display-text></user></users>"), kMalformed + "a user with no entity"},
        {doc("<users><user entity='u'><endpoint/></user></users>"), kMalformed + "an endpoint with no entity"},
        {doc("<users><user entity='u'><endpoint entity='e'><media/></endpoint></user></users>"),
         kMalformed + "a media element with no id"},
        {doc("<conference-description><conf-uris><entry/></conf-uris></conference-description>"),
         kMalformed + "a URI entry with no uri"},
        {doc("<conference-description><available-media><entry/></available-media></conference-description>"),
         kMalformed + "an available-media entry with no label"},
        {doc("<users><user entity='u' state='gone'/></users>"), kMalformed + "state is not full, partial or deleted"},
        {doc("<users><user entity='u'><roles><entry>\xff</entry></roles></user></users>"), "not UTF-8"},
        {doc("<host-info><web-page>\xc3</web-page></host-info>"), "not UTF-8"},
        // Values that are merely unreadable leave the document readable.
        {doc("<conference-state><user-count>many</user-count><active>yes</active></conference-state>"
             "<conference-description><maximum-user-count>-1</maximum-user-count></conference-description>"),
         "read"},
        {"<conference-info entity='e' version='1'></conference-info><x/>", kMalformed + "markup after the root element"},
        {"<conference-info entity='e' version='1'/>text", kMalformed + "text outside the root element"},
        {"text<conference-info entity='e' version='1'/>", kMalformed + "text outside the root element"},
        {"<conference-info entity='e' version='1'/>\n <!-- c --> <?pi?>\n", "read"},
        {"<conference-info entity='e' version='1'><a></b></conference-info>", kMalformed + "closing tag does not match"},
        {"<conference-info entity='e' version='1'><a></x:a></conference-info>", "read"},
        {"<conference-info entity='e' version='1'>", kMalformed + "an element never closed"},
        {"<!-- only a comment -->", kMalformed + "no root element"},
        {"", kMalformed + "no root element"},
    };
    // The body is streamed into the failure message because the rows have no names of their own.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.body), c.want) << c.body;

    // Checks the values behind "read": the table shows that odd words do not fail a document, and
    // this one shows what the fields then hold.
    auto u = ConferenceInfo::parse(doc("<conference-state><user-count> 12 </user-count><active>TRUE</active>"
                                       "<locked>0</locked></conference-state>"
                                       "<users><user entity='u'><endpoint entity='e'><status>ringing</status>"
                                       "</endpoint></user></users>"));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->conference_state->user_count, 12u);
    // "TRUE" is not an accepted boolean, so the field is unset. That differs from false, which the
    // locked value "0" gives on the next line.
    EXPECT_EQ(u->conference_state->active, std::nullopt);
    EXPECT_EQ(u->conference_state->locked, false);
    EXPECT_EQ(u->users->users[0].endpoints[0].status, (EndpointStatus{EndpointStatus::Kind::Other, "ringing"}));
}

TEST(ConferenceInfo, TreeLimits) {
    // The body: 262,144 bytes read, one more refused before any markup is looked at.
    std::string body = doc("");
    // Pads after the closing root tag, where white space is allowed, so the size changes and
    // nothing else does. The pad length is worked out from the body, which keeps the total at
    // exactly 262,144 bytes.
    body += std::string(262'144 - body.size(), ' ');
    EXPECT_EQ(error_of(body), "read");
    EXPECT_EQ(error_of(body + " "), "too large: document");
    // A run of "<" is not well-formed, so getting the size error and not a markup error shows that
    // the length is checked first.
    EXPECT_EQ(error_of(std::string(10 * 1024 * 1024, '<')), "too large: document");

    // Ten nested elements read; a start tag, open or self-closing, inside ten fails.
    auto nested = [](int depth, std::string_view innermost) {
        // The root is the first level, so depth - 1 inner elements are written: nested(10, "") is
        // the root plus nine <e>.
        return doc(repeat(depth - 1, [](int) { return std::string("<e>"); }) + std::string(innermost) +
                   repeat(depth - 1, [](int) { return std::string("</e>"); }));
    };
    EXPECT_EQ(error_of(nested(10, "")), "read");
    // The self-closing <x/> sits inside ten open elements and would be the eleventh level, even
    // though it opens nothing that has to be closed.
    EXPECT_EQ(error_of(nested(10, "<x/>")), "too large: nesting");
    EXPECT_EQ(error_of(nested(11, "")), "too large: nesting");

    // An element's own text is joined across comments and children, up to 4,096 bytes
    // (one run holds at most 1,024).
    const std::string half(2'048, 'a');
    // The comment splits the text into two runs of 1,024 bytes, each at the run limit. One
    // unbroken run of 2,048 would fail before the joining could be tested.
    const std::string runs = std::string(1'024, 'a') + "<!-- c -->" + std::string(1'024, 'a');
    auto joined = ConferenceInfo::parse(
        doc("<conference-description><subject>" + runs + "<!-- c --><x>child</x>" + runs + "</subject>"
            "</conference-description>"));
    ASSERT_TRUE(joined) << joined.error().message();
    // The result is 2,048 + 2,048 = 4,096 bytes, exactly the limit. The child's own text, "child",
    // is neither joined in nor counted, or this document would be too large.
    EXPECT_EQ(joined->description->subject, half + half);
    // The same text with one more byte, "b", comes to 4,097 bytes.
    EXPECT_EQ(error_of(doc("<conference-description><subject>" + runs + "<x/>" + runs + "b</subject>"
                           "</conference-description>")),
              "too large: element content");

    // 65,535 tokens read; the 65,536th fails. The root's tags are two of them, each
    // "<x>a</x>" three; a skipped comment is none.
    auto tokens = [](int empties) {
        // The 21,844 elements give 65,532 tokens and the root's two tags make 65,534. Each <x/>
        // adds one, so one of them reaches 65,535 and two reach 65,536. The body stays near
        // 175,000 bytes, well below the size limit, so the token count is what decides.
        return "<conference-info entity='e' version='1'><!-- c -->" +
               repeat(21'844, [](int) { return std::string("<x>a</x>"); }) +
               repeat(empties, [](int) { return std::string("<x/>"); }) + "</conference-info>";
    };
    EXPECT_EQ(error_of(tokens(1)), "read");
    EXPECT_EQ(error_of(tokens(2)), "too large: element count");

    // Billion laughs never expands.
    EXPECT_EQ(error_of("<!DOCTYPE c [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;'>]>" + doc("&b;")),
              "refused: a declaration or CDATA section");
    // With no DOCTYPE to define it, the reference is still refused where it stands and is not kept
    // as literal text. The predefined &amp; is accepted in ReadsEverySection.
    EXPECT_EQ(error_of(doc("<conference-description><subject>&b;</subject></conference-description>")),
              "refused: an entity reference");
}

// The builders below make n well-formed items with distinct keys, and most take a raw last item to
// append. That lets a row reach the bound with good items and put a faulty one just past it.
TEST(ConferenceInfo, ListBounds) {
    auto uri_entries = [](int n, std::string_view last) {
        return repeat(n, [](int i) { return "<entry><uri>sip:" + std::to_string(i) + "</uri></entry>"; }) +
               std::string(last);
    };
    auto media_entries = [](int n, std::string_view last) {
        return repeat(n, [](int i) { return "<entry label='" + std::to_string(i) + "'/>"; }) + std::string(last);
    };
    auto media = [](int n, std::string_view last) {
        return repeat(n, [](int i) { return "<media id='" + std::to_string(i) + "'/>"; }) + std::string(last);
    };
    auto endpoints = [](int n, std::string_view last) {
        return repeat(n, [](int i) { return "<endpoint entity='" + std::to_string(i) + "'/>"; }) + std::string(last);
    };
    // The roles are all the same text, so a list of 32 equal roles being read and 33 being refused
    // shows that repeats are counted, not merged.
    auto roles = [](int n) { return repeat(n, [](int) { return std::string("<entry>r</entry>"); }); };
    auto users = [](int n) {
        return repeat(n, [](int i) { return "<user entity='" + std::to_string(i) + "'/>"; });
    };
    // Uses the list's name for both the opening and the closing tag, so one helper serves
    // conf-uris, service-uris and available-media.
    auto in_description = [](std::string_view list, std::string_view entries) {
        return doc("<conference-description><" + std::string(list) + ">" + std::string(entries) + "</" +
                   std::string(list) + "></conference-description>");
    };
    struct Case {
        // Each bound is tried at its last accepted size and one past it, or past it alone where
        // another list shares the limit. A lone <entry/> would report a missing uri, yet as the
        // 33rd it reports the bound, so the count is tested before the item is read. In the last
        // row 1,023 users, one deleted and one more make 1,025.
        std::string body, want;
    } cases[] = {
        {in_description("conf-uris", uri_entries(32, "")), "read"},
        {in_description("conf-uris", uri_entries(33, "")), "too large: URI entries"},
        // The bound is reported even when the item past it is faulty itself.
        {in_description("conf-uris", uri_entries(32, "<entry/>")), "too large: URI entries"},
        {in_description("service-uris", uri_entries(33, "")), "too large: URI entries"},
        {doc("<host-info><uris>" + uri_entries(33, "") + "</uris></host-info>"), "too large: URI entries"},
        {in_description("available-media", media_entries(32, "")), "read"},
        {in_description("available-media", media_entries(32, "<entry/>")), "too large: available media"},
        {doc("<users><user entity='u'><endpoint entity='e'>" + media(16, "") + "</endpoint></user></users>"), "read"},
        {doc("<users><user entity='u'><endpoint entity='e'>" + media(16, "<media/>") + "</endpoint></user></users>"),
         "too large: media"},
        {doc("<users><user entity='u'>" + endpoints(16, "") + "</user></users>"), "read"},
        {doc("<users><user entity='u'>" + endpoints(16, "<endpoint/>") + "</user></users>"), "too large: endpoints"},
        {doc("<users><user entity='u'><roles>" + roles(32) + "</roles></user></users>"), "read"},
        {doc("<users><user entity='u'><roles>" + roles(33) + "</roles></user></users>"), "too large: roles"},
        {doc("<users>" + users(1'024) + "</users>"), "read"},
        {doc("<users>" + users(1'024) + "<user/></users>"), "too large: users"},
        // Deleted users count against the bound too.
        {doc("<users>" + users(1'023) + "<user entity='x' state='deleted'/><user entity='y'/></users>"),
         "too large: users"},
    };
    // The bodies with 1,024 users are long, so a failure prints just the first 200 characters.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.body), c.want) << c.body.substr(0, 200);
}

}  // namespace conference_info_test
}  // namespace kelvor::ua
