// Recording metadata: the model of a recorded call, the escaping writer with its
// limits, the document, identifiers, the offer body and the reader's leaf step.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "harness.hpp"
#include "kelvor-ua/siprec_meta.hpp"

namespace kelvor::ua::siprec {
namespace {

using Kind = SiprecError::Kind;

// Runs each input through the writer twice, as element content and as an attribute value. The two
// results differ for line feed and tab alone: an XML reader turns those into spaces inside an
// attribute, so there they go out as character references, while content keeps them as they are.
TEST(SiprecEscaping, ContentAndAttributeEscapesAndRefusals) {
    struct Case {
        std::string_view name;
        std::string in;
        std::optional<std::string> content;    // none: refused
        std::optional<std::string> attribute;  // none: refused
        std::optional<SiprecError> error = std::nullopt;
    };
    // The refusals fall into three groups: control characters, characters XML excludes, and bytes
    // that are not UTF-8. A character can be well-formed UTF-8 and still be refused: C2 85 decodes
    // to U+0085, which counts as a control character.
    const SiprecError control = SiprecError::illegal("a control character");
    const SiprecError excluded = SiprecError::illegal("a character XML excludes");
    // The NUL row gives its length of 3 explicitly, since a string built from the bare literal
    // would end at the NUL and test plain "a". Carriage return is escaped in content too, because
    // an XML reader would otherwise turn it into a line feed.
    const Case cases[] = {
        {"markup", "A & B <x>", "A &amp; B &lt;x&gt;", "A &amp; B &lt;x&gt;"},
        {"quotes", "\"it's\"", "&quot;it&apos;s&quot;", "&quot;it&apos;s&quot;"},
        {"line feed", "a\nb", "a\nb", "a&#10;b"},
        {"tab", "a\tb", "a\tb", "a&#9;b"},
        {"carriage return", "a\rb", "a&#13;b", "a&#13;b"},
        {"non-ASCII kept", "Jos\xC3\xA9 \xE2\x82\xAC", "Jos\xC3\xA9 \xE2\x82\xAC", "Jos\xC3\xA9 \xE2\x82\xAC"},
        {"NUL", std::string("a\0b", 3), std::nullopt, std::nullopt, control},
        {"escape byte", "a\x1b[31m", std::nullopt, std::nullopt, control},
        {"DEL", "a\x7f", std::nullopt, std::nullopt, control},
        {"C1 control", "a\xC2\x85", std::nullopt, std::nullopt, control},
        {"U+FFFE", "\xEF\xBF\xBE", std::nullopt, std::nullopt, excluded},
        {"U+1FFFF", "\xF0\x9F\xBF\xBF", std::nullopt, std::nullopt, excluded},
        {"broken UTF-8", "a\xC3(", std::nullopt, std::nullopt, SiprecError::of(Kind::NotUtf8)},
        {"overlong slash", "\xC0\xAF", std::nullopt, std::nullopt, SiprecError::of(Kind::NotUtf8)},
        {"surrogate", "\xED\xA0\x80", std::nullopt, std::nullopt, SiprecError::of(Kind::NotUtf8)},
    };
    for (const auto& c : cases) {
        for (bool attr : {false, true}) {
            // A fresh writer for every run, because text() holds all that was written so far and
            // is compared whole below.
            Writer w;
            auto r = w.escaped(c.in, attr);
            const auto& want = attr ? c.attribute : c.content;
            // This has to stop the test on a mismatch: the branches below read either the expected
            // text or the error, and one of the two would not be there.
            ASSERT_EQ(r.has_value(), want.has_value()) << c.name;
            if (want) {
                EXPECT_EQ(w.text(), *want) << c.name;
            } else {
                EXPECT_EQ(r.error(), *c.error) << c.name;
            }
        }
    }
}

// The limit applies to the input and again to the escaped output. An ampersand grows to the five
// bytes of &amp;, so 205 of them are refused although the input is far below 1024. A carriage
// return becomes &#13;, also five bytes, so 341 of them would give 1705.
TEST(SiprecEscaping, ValuesAreHeldTo1024BytesBeforeAndAfterEscaping) {
    struct Case {
        std::string in;
        bool ok;
    } const cases[] = {
        {std::string(1024, 'a'), true},
        {std::string(1025, 'a'), false},
        {std::string(204, '&'), true},   // 1020 bytes out
        {std::string(205, '&'), false},  // 1025 bytes out
        {std::string(400, '&'), false},  // 400 in, 2000 out
        {std::string(341, '\r') , false},
    };
    for (const auto& c : cases) {
        Writer w;
        auto r = w.escaped(c.in, false);
        EXPECT_EQ(r.has_value(), c.ok) << c.in.size();
        if (!c.ok) {
            // The sentence is the same whether the input or its escaped form is too long, so a
            // caller cannot tell from it which check refused.
            EXPECT_EQ(r.error().message(), "illegal value: a value too long to read back");
        }
    }
}

// Level 1 indents by two spaces and level 2 by four, while raw() adds nothing, which is why the
// closing recording tag stands at the margin. Attribute values pass through the attribute
// escaping, so the line feed in session_id comes out as &#10;.
TEST(SiprecWriter, PrimitivesIndentTwoSpacesPerLevel) {
    Writer w;
    const Attribute a[] = {{"stream_id", "s<1>"}, {"session_id", "x\ny"}};
    ASSERT_TRUE(w.open(1, "stream", a).has_value());
    ASSERT_TRUE(w.leaf(2, "label", {}, "1").has_value());
    w.close(1, "stream");
    w.raw("</recording>\n");
    EXPECT_EQ(w.text(),
              "  <stream stream_id=\"s&lt;1&gt;\" session_id=\"x&#10;y\">\n"
              "    <label>1</label>\n"
              "  </stream>\n"
              "</recording>\n");
    // An attribute without a value is an error and is not quietly left out, so a caller has to
    // omit an optional attribute itself.
    const Attribute empty[] = {{"stream_id", ""}};
    EXPECT_EQ(w.start(1, "stream", empty).error(), SiprecError::illegal("an empty attribute"));
}

// Shared by the model test and the reference test, which rely on its shape: one stream for the
// first party, two for the second, and a display name for the first alone. Changing the order of
// parties or streams shifts the indexes both tests use.
RecordedCall two_party_call() {
    RecordedCall c;
    c.session_id = "sess";
    c.sip_session_id = "ab30317f1a784dc48ff824d0d3715d86";
    c.group_id = "grp";
    c.associate_time = "2024-01-01T00:00:00Z";
    c.parties = {
        {"p1", "sip:alice@example.org", "Alice", {{"s1", "1"}}},
        {"p2", "sip:bob@example.org", std::nullopt, {{"s2", "2"}, {"s3", "3"}}},
    };
    return c;
}

// Streams are flattened in party order, so streams[2] is s3, the second stream of the second
// party. Each party sends its own streams and receives those of the other: p1 sends s1 and
// receives s2 and s3, and p2 the reverse.
TEST(SiprecModel, ARecordedCallBecomesItsMetadata) {
    const RecordingMetadata m = two_party_call().metadata();
    EXPECT_FALSE(m.partial);
    ASSERT_EQ(m.groups.size(), 1u);
    EXPECT_EQ(m.groups[0].associate_time, "2024-01-01T00:00:00Z");
    ASSERT_EQ(m.sessions.size(), 1u);
    EXPECT_EQ(m.sessions[0].group_ref, "grp");
    EXPECT_EQ(m.sessions[0].sip_session_ids, std::vector<std::string>{"ab30317f1a784dc48ff824d0d3715d86"});
    ASSERT_EQ(m.participants.size(), 2u);
    EXPECT_EQ(m.participants[0].name_ids[0].names.size(), 1u);
    EXPECT_TRUE(m.participants[1].name_ids[0].names.empty());
    ASSERT_EQ(m.streams.size(), 3u);
    EXPECT_EQ(m.streams[2].session_id, "sess");
    ASSERT_EQ(m.participant_stream_assocs.size(), 2u);
    EXPECT_EQ(m.participant_stream_assocs[0].send, std::vector<std::string>{"s1"});
    EXPECT_EQ(m.participant_stream_assocs[0].recv, (std::vector<std::string>{"s2", "s3"}));
    EXPECT_EQ(m.participant_stream_assocs[1].send, (std::vector<std::string>{"s2", "s3"}));
    EXPECT_EQ(m.participant_stream_assocs[1].recv, std::vector<std::string>{"s1"});
    EXPECT_TRUE(m.validate().has_value());

    // With no group id and no SIP session id set, the group and the identifier list are left empty
    // instead of holding blank entries. A lone party has nobody to receive from, so its recv list
    // is empty as well.
    RecordedCall alone;
    alone.session_id = "s";
    alone.parties = {{"p1", "sip:a@x", std::nullopt, {{"s1", "1"}}}};
    const auto single = alone.metadata();
    EXPECT_TRUE(single.groups.empty());
    EXPECT_TRUE(single.sessions[0].sip_session_ids.empty());
    EXPECT_TRUE(single.participant_stream_assocs[0].recv.empty());
}

// The comparison is byte for byte, so indentation, element order and line ends are all pinned.
// Parts with nothing to say are left out: there is no group, no group-ref and no recv. A session
// without children still gets its opening and closing tags on separate lines.
TEST(SiprecDocument, WritesTheFixedLayout) {
    RecordedCall c;
    c.session_id = "sess";
    c.parties = {{"p1", "sip:alice@example.org", "A & B", {{"s1", "1"}}}};
    auto xml = c.metadata().to_xml();
    ASSERT_TRUE(xml.has_value()) << xml.error().message();
    EXPECT_EQ(*xml,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<recording xmlns=\"urn:ietf:params:xml:ns:recording:1\">\n"
              "  <datamode>complete</datamode>\n"
              "  <session session_id=\"sess\">\n"
              "  </session>\n"
              "  <participant participant_id=\"p1\">\n"
              "    <nameID aor=\"sip:alice@example.org\">\n"
              "      <name>A &amp; B</name>\n"
              "    </nameID>\n"
              "  </participant>\n"
              "  <stream stream_id=\"s1\" session_id=\"sess\">\n"
              "    <label>1</label>\n"
              "  </stream>\n"
              "  <sessionrecordingassoc session_id=\"sess\">\n"
              "  </sessionrecordingassoc>\n"
              "  <participantsessionassoc participant_id=\"p1\" session_id=\"sess\">\n"
              "  </participantsessionassoc>\n"
              "  <participantstreamassoc participant_id=\"p1\">\n"
              "    <send>s1</send>\n"
              "  </participantstreamassoc>\n"
              "</recording>\n");
    // Metadata built with defaults counts as complete, and the datamode element is written even
    // when nothing follows it.
    EXPECT_EQ(*RecordingMetadata{}.to_xml(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<recording xmlns=\"urn:ietf:params:xml:ns:recording:1\">\n"
              "  <datamode>complete</datamode>\n"
              "</recording>\n");
}

// Display names and addresses come from the far end and land in two different places, element
// content and the aor attribute. Markup and quotes must stay text in both: an unescaped quote in
// the address would end the attribute and let the rest be read as new attributes or elements. A
// value that cannot be written refuses the whole document, not just its own element.
TEST(SiprecDocument, FarEndTextIsEscapedOrTheDocumentIsRefused) {
    struct Case {
        std::string_view name;
        std::string display;
        std::string aor;
        std::optional<std::string> contains;  // none: refused
    } const cases[] = {
        {"markup in a display name", "</name><evil/>", "sip:a@x", "<name>&lt;/name&gt;&lt;evil/&gt;</name>"},
        {"a quote in an address", "A", "sip:a\"/><x y=\"@x", "aor=\"sip:a&quot;/&gt;&lt;x y=&quot;@x\""},
        {"a line feed in an address", "A", "sip:a@x\n", "aor=\"sip:a@x&#10;\""},
        {"a control byte in a display name", "A\x01", "sip:a@x", std::nullopt},
        {"a display name that is not UTF-8", "\xff\xfe", "sip:a@x", std::nullopt},
        {"an overlong display name", std::string(1100, 'n'), "sip:a@x", std::nullopt},
        {"an empty address", "A", "", std::nullopt},
    };
    for (const auto& c : cases) {
        RecordedCall call;
        call.session_id = "s";
        call.parties = {{"p1", c.aor, c.display, {{"s1", "1"}}}};
        auto xml = call.metadata().to_xml();
        ASSERT_EQ(xml.has_value(), c.contains.has_value()) << c.name;
        if (xml) {
            EXPECT_NE(xml->find(*c.contains), std::string::npos) << c.name << "\n" << *xml;
        }
    }
}

// Every failing row starts from the consistent two-party call and breaks a single reference, so
// the error can come from nothing else. The check runs inside to_xml, which means a caller gets no
// text at all when a reference dangles.
TEST(SiprecDocument, ReferencesAreCheckedInACompleteDocumentOnly) {
    struct Case {
        std::string_view name;
        RecordingMetadata m;
        std::optional<std::string> shown;
    };
    auto base = [] { return two_party_call().metadata(); };
    // Takes a new copy of the base for each row, so one row's damage does not reach the next.
    auto with = [&](auto f) {
        auto m = base();
        f(m);
        return m;
    };
    const Case cases[] = {
        {"consistent", base(), std::nullopt},
        {"group-ref", with([](auto& m) { m.sessions[0].group_ref = "nope"; }), "group-ref"},
        {"stream session", with([](auto& m) { m.streams[1].session_id = "nope"; }), "stream session_id"},
        {"recording assoc", with([](auto& m) { m.session_recording_assocs[0].session_id = "x"; }),
         "sessionrecordingassoc"},
        {"participant assoc", with([](auto& m) { m.participant_session_assocs[1].participant_id = "x"; }),
         "participantsessionassoc"},
        {"stream assoc", with([](auto& m) { m.participant_stream_assocs[0].participant_id = "x"; }),
         "participantstreamassoc"},
        {"stream assoc stream", with([](auto& m) { m.participant_stream_assocs[0].recv.push_back("s9"); }),
         "participantstreamassoc stream"},
        {"partial is not checked", with([](auto& m) {
             // A partial document may name items that an earlier document described, so an id it
             // does not define itself is no error. The same dangling session id is refused in the
             // complete document above.
             m.partial = true;
             m.streams[1].session_id = "nope";
         }),
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto xml = c.m.to_xml();
        ASSERT_EQ(xml.has_value(), !c.shown.has_value()) << c.name;
        if (!xml) {
            // The shown text is the start of the message, naming which kind of reference failed,
            // for example "group-ref refers to nothing".
            EXPECT_EQ(xml.error().message(), *c.shown + " refers to nothing") << c.name;
        }
    }
}

// Base64 turns three bytes into four characters. Sixteen bytes are five full groups and one byte
// over, so 5 * 4 + 4 = 24 characters, the last two being padding.
TEST(SiprecIds, SixteenBytesGiveTwentyFourCharacters) {
    std::array<std::uint8_t, 16> zero{};
    EXPECT_EQ(metadata_id(zero), "AAAAAAAAAAAAAAAAAAAAAA==");
    std::array<std::uint8_t, 16> counting{};
    for (std::size_t i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(metadata_id(counting), "AAECAwQFBgcICQoLDA0ODw==");
    std::array<std::uint8_t, 16> high{};
    // Bytes of all ones show two details. The slash proves the standard alphabet and not the
    // URL-safe one, and the final w is the last two bits, 11, filled up with four zeros to 110000,
    // which is 48.
    high.fill(0xFF);
    EXPECT_EQ(metadata_id(high), "/////////////////////w==");
}

// Checks the part headers and their order by searching, so the boundary string and the exact
// spacing of the body are free to change.
TEST(SiprecBody, SdpThenMetadataWithItsDisposition) {
    auto built = written_session_body("v=0\r\n", "<recording/>\n");
    ASSERT_TRUE(built.has_value());
    EXPECT_TRUE(built->content_type.starts_with("multipart/mixed")) << built->content_type;
    const std::string body(built->body.begin(), built->body.end());
    const auto sdp = body.find("Content-Type: application/sdp");
    const auto meta = body.find("Content-Type: application/rs-metadata+xml");
    ASSERT_NE(sdp, std::string::npos);
    ASSERT_NE(meta, std::string::npos);
    EXPECT_LT(sdp, meta);
    EXPECT_NE(body.find("Content-Disposition: recording-session"), std::string::npos);
}

// Writes one part with the boundary b1 and bare line feeds, which the request harness turns into
// full line ends. Extra headers must end their own line, because the blank line that ends the
// headers follows directly. The closing --b1-- is left to the caller.
std::string part(std::string_view type, std::string_view body, std::string_view extra = "") {
    return "--b1\nContent-Type: " + std::string(type) + "\n" + std::string(extra) + "\n" + std::string(body) +
           "\n";
}

TEST(SiprecOffer, FindsTheSdpAndTheMetadataPart) {
    struct Case {
        std::string_view name;
        std::string body;
        std::vector<std::string> types = {"multipart/mixed;boundary=b1"};
        std::optional<std::pair<std::string, std::string>> parts;  // sdp, metadata
        std::string error = "";
    };
    const std::string sdp = part("application/sdp", "v=0");
    // In the first row a text/plain part wins over a later part with the metadata type, because
    // the disposition is looked at first, and its letter case does not matter. With two
    // Content-Type headers the body is refused as not multipart, even though the first header
    // alone would do.
    const Case cases[] = {
        {"by disposition, whatever the type", sdp + part("text/plain", "<m/>", "Content-Disposition: Recording-Session\n") +
                                                  part("application/rs-metadata+xml", "<other/>") + "--b1--\n",
         {"multipart/mixed;boundary=b1"}, std::pair{std::string("v=0"), std::string("<m/>")}},
        {"by type", sdp + part("application/rs-metadata", "<m/>") + "--b1--\n", {"multipart/mixed;boundary=b1"},
         std::pair{std::string("v=0"), std::string("<m/>")}},
        {"no SDP", part("application/rs-metadata+xml", "<m/>") + "--b1--\n", {"multipart/mixed;boundary=b1"},
         std::nullopt, "no application/sdp part"},
        {"no metadata", sdp + "--b1--\n", {"multipart/mixed;boundary=b1"}, std::nullopt,
         "no application/rs-metadata+xml part"},
        {"two content types", sdp + "--b1--\n", {"multipart/mixed;boundary=b1", "application/sdp"}, std::nullopt,
         "no multipart part"},
        {"too large", sdp + part("application/rs-metadata+xml", std::string(70000, 'x')) + "--b1--\n",
         {"multipart/mixed;boundary=b1"}, std::nullopt, "multipart body: multipart body larger than 65535 bytes"},
    };
    for (const auto& c : cases) {
        testing::SipRequest r;
        for (const auto& t : c.types) r.header("Content-Type", t);
        r.body = c.body;
        // A stream may carry a message larger than the default parse limit.
        const std::string text = r.text();
        std::vector<HeaderSlot> slots;
        // The raised limits let the message with the 70000-byte part through the parser, so the
        // refusal seen in that row is the one made by recording_parts at 65535 bytes.
        auto raw = parse_with_limits(text, slots, false, ParseLimits{200000, 16384, 128});
        ASSERT_TRUE(raw.has_value()) << c.name;
        auto got = recording_parts(*raw);
        ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.name << (got ? "" : got.error().message());
        if (got) {
            EXPECT_EQ(got->sdp, c.parts->first) << c.name;
            EXPECT_EQ(got->metadata, c.parts->second) << c.name;
        } else {
            EXPECT_EQ(got.error().message(), c.error) << c.name;
        }
    }
    // A flood of parts stops at the reader's limit.
    std::string many;
    // The hundred parts come to about 4 KB, far below the size limit, and none of them is
    // metadata. Without a limit on the number of parts the error would be a missing part, so the
    // Multipart kind shows that reading stopped early.
    for (int i = 0; i < 100; ++i) many += sdp;
    testing::SipRequest r;
    r.header("Content-Type", "multipart/mixed;boundary=b1");
    r.body = many + "--b1--\n";
    testing::Parsed p(r.text());
    auto got = recording_parts(p.raw);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::Multipart);
    // Our own body reads back.
    auto built = written_session_body("v=0\r\n", "<recording/>\r\n");
    ASSERT_TRUE(built.has_value());
    testing::SipRequest own;
    own.header("Content-Type", built->content_type);
    // The harness writes line ends itself.
    for (char ch : built->body)
        if (ch != '\r') own.body.push_back(ch);
    testing::Parsed q(own.text());
    auto back = recording_parts(q.raw);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // The line end that belongs to the metadata survives the round trip; the one just before the
    // next delimiter is part of the delimiter and is not returned.
    EXPECT_EQ(back->metadata, "<recording/>\r\n");
}

TEST(SiprecWalk, ClosingALeafStoresItsTrimmedText) {
    using Leaf = Walk::Leaf;
    // Drives the reader's leaf step without any XML. One group, session and participant are put in
    // place by hand because a leaf's text goes to an item of its owner that is already there.
    Walk w;
    w.doc.groups.push_back({"g", std::nullopt, std::nullopt});
    w.doc.sessions.push_back({"s", {}, std::nullopt, std::nullopt, std::nullopt});
    w.doc.participants.push_back({"p", {{"sip:a@x", {{std::nullopt, "old"}}}}});
    // Plays one element: begin opens the leaf at a depth, the text is set as if it had been
    // collected, and close stores it if the closing depth is the same.
    auto feed = [&](Leaf kind, std::string text, std::size_t depth = 2, std::size_t closing = 2) {
        w.begin(kind, depth);
        w.collected = std::move(text);
        return w.close(closing);
    };
    EXPECT_TRUE(feed(Leaf::Datamode, " partial ", 1, 1).has_value());
    EXPECT_TRUE(w.doc.partial);
    // Text other than the known modes is an error and not a fallback to complete, since a wrong
    // guess would change whether references are checked.
    EXPECT_EQ(feed(Leaf::Datamode, "whole", 1, 1).error().message(), "malformed recording metadata: datamode");
    // The leading bytes are a UTF-8 no-break space, so trimming covers Unicode white space and not
    // just ASCII.
    EXPECT_TRUE(feed(Leaf::SipSessionId, "\xC2\xA0 one\t\n").has_value());
    EXPECT_TRUE(feed(Leaf::SipSessionId, "two").has_value());
    EXPECT_EQ(w.doc.sessions[0].sip_session_ids, (std::vector<std::string>{"one", "two"}));
    // A repeated group-ref replaces the earlier one, while repeated SIP session ids above are
    // appended in order.
    EXPECT_TRUE(feed(Leaf::GroupRef, "a").has_value());
    EXPECT_TRUE(feed(Leaf::GroupRef, "b").has_value());
    EXPECT_EQ(w.doc.sessions[0].group_ref, "b");
    EXPECT_TRUE(feed(Leaf::GroupAssociateTime, "t1").has_value());
    EXPECT_EQ(w.doc.groups[0].associate_time, "t1");
    // The text goes into the name entry that already exists, replacing "old", and adds no second
    // name.
    EXPECT_TRUE(feed(Leaf::Name, " Alice ", 3, 3).has_value());
    EXPECT_EQ(w.doc.participants[0].name_ids[0].names[0].text, "Alice");
    // A closing tag at another depth leaves the leaf open.
    w.begin(Leaf::EndTime, 2);
    w.collected = "e";
    // Closing at depth 1 succeeds but stores nothing, so the leaf opened at depth 2 waits for its
    // own closing tag and keeps its collected text.
    EXPECT_TRUE(w.close(1).has_value());
    EXPECT_EQ(w.leaf, Leaf::EndTime);
    EXPECT_TRUE(w.close(2).has_value());
    EXPECT_EQ(w.doc.sessions[0].end_time, "e");
    // Outside any item of its owner the text is dropped.
    EXPECT_TRUE(feed(Leaf::Label, "1").has_value());
    EXPECT_TRUE(feed(Leaf::Send, "s1").has_value());
    EXPECT_TRUE(w.doc.streams.empty());
}

// The limit covers send and recv together. The references alternate, so the 512 accepted ones are
// 256 of each; a limit per list would have let 1024 in. The loop goes on after the first refusal
// to show that later references are refused too.
TEST(SiprecWalk, AFloodOfStreamReferencesStopsAt512) {
    Walk w;
    w.doc.participant_stream_assocs.push_back({"p", {}, {}});
    std::size_t taken = 0;
    for (int i = 0; i < 2000; ++i) {
        w.begin(i % 2 ? Walk::Leaf::Recv : Walk::Leaf::Send, 2);
        w.collected = "s" + std::to_string(i);
        auto r = w.close(2);
        if (!r) {
            EXPECT_EQ(r.error().message(), "too large: stream references");
            continue;
        }
        ++taken;
    }
    EXPECT_EQ(taken, Walk::kStreamReferences);
    const auto& a = w.doc.participant_stream_assocs[0];
    EXPECT_EQ(a.send.size() + a.recv.size(), Walk::kStreamReferences);
}

// The second argument completes the sentence for kinds that have a subject, such as the missing
// attribute's name; the others have a fixed text.
TEST(SiprecError, Sentences) {
    EXPECT_EQ(SiprecError::of(Kind::Refused, "x").message(), "refused: x");
    EXPECT_EQ(SiprecError::of(Kind::NotRecording).message(), "not a recording metadata document");
    EXPECT_EQ(SiprecError::of(Kind::MissingAttribute, "aor").message(), "missing attribute aor");
    EXPECT_EQ(SiprecError::of(Kind::UnknownLabel).message(), "a stream label is not in the SDP");
    EXPECT_EQ(SiprecError::of(Kind::MissingPart, "application/sdp").message(), "no application/sdp part");
    SiprecError m = SiprecError::of(Kind::Multipart);
    // A multipart failure carries the inner error along, and the message puts a prefix before the
    // inner sentence, so the reader of a log sees which limit was hit.
    m.multipart = MultipartError::with_limit(MultipartError::Kind::TooLarge, 65535);
    EXPECT_TRUE(m.message().starts_with("multipart body: ")) << m.message();
}

}  // namespace
}  // namespace kelvor::ua::siprec
