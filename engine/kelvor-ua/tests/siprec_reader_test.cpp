// Reading received recording metadata: what the writer wrote reads back the same, the
// forms other writers use are taken, and what could grow or reach outside the document
// is refused, each with its sentence.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-ua/siprec_meta.hpp"

namespace kelvor::ua::siprec {
namespace {

// Both optional forms are in the model: a session with no stop time, a stream with no label, a
// nameID with no names, a name with no language. The last test in this file counts the two streams
// and reads the second participant's aor, so additions belong at the end of a list.
RecordingMetadata full_model() {
    RecordingMetadata m;
    m.groups.push_back(Group{"g1", "2026-12-14T10:00:00Z", "2026-12-14T11:00:00Z"});
    m.sessions.push_back(Session{"s1", {"sip-a", "sip-b"}, "g1", "2026-12-14T10:00:01Z", std::nullopt});
    // The first name holds an ampersand, quotes and angle brackets, which the writer has to
    // escape; the second has a line feed, which has to come through as text.
    m.participants.push_back(
        Participant{"p1", {NameId{"sip:alice@example.org", {Name{"en", "Alice & \"Co\" <x>"}, Name{std::nullopt, "A\nL"}}}}});
    m.participants.push_back(Participant{"p2", {NameId{"tel:+15550100", {}}}});
    m.streams.push_back(Stream{"st1", "s1", "1"});
    m.streams.push_back(Stream{"st2", "s1", std::nullopt});
    m.session_recording_assocs.push_back(SessionRecordingAssoc{"s1", "t0", std::nullopt});
    m.participant_session_assocs.push_back(ParticipantSessionAssoc{"p1", "s1", "t1", "t2"});
    m.participant_stream_assocs.push_back(ParticipantStreamAssoc{"p1", {"st1"}, {"st2"}});
    m.participant_stream_assocs.push_back(ParticipantStreamAssoc{"p2", {"st2"}, {"st1"}});
    return m;
}

// Model to text to model to text: a value the reader drops or alters makes the second text differ
// from the first. A value the writer leaves out both times would not show, so two fields are also
// compared directly.
TEST(SiprecReader, WhatTheWriterWroteReadsBack) {
    const auto written = full_model().to_xml();
    ASSERT_TRUE(written.has_value()) << written.error().message();
    auto read = RecordingMetadata::parse(*written);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    auto again = read->to_xml();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *written);
    ASSERT_EQ(read->participants.size(), 2u);
    EXPECT_EQ(read->participants[0].name_ids[0].names[0].text, "Alice & \"Co\" <x>");
    EXPECT_EQ(read->participants[0].name_ids[0].names[0].lang, "en");
}

TEST(SiprecReader, OtherWritersFormsAreTaken) {
    const std::string doc =
        "<?xml version='1.0'?>\n<!-- from a recording client -->\n"
        "<rs:recording xmlns:rs='urn:ietf:params:xml:ns:recording:1' xmlns:x='urn:example'>"
        "<rs:datamode> partial </rs:datamode>"
        "<x:vendor><rs:session session_id='inside-an-extension'/></x:vendor>"
        "<rs:participant participant_id='p&#x31;'><rs:nameID aor='sip:a@b'>"
        "<rs:name xml:lang='de'><![CDATA[M<ller & S]]>&#246;hne</rs:name></rs:nameID></rs:participant>"
        "<rs:stream stream_id='s' session_id='nowhere'><rs:label>2</rs:label><x:codec>opus</x:codec></rs:stream>"
        "<rs:participantstreamassoc participant_id='p1'><rs:send>s</rs:send><rs:recv/></rs:participantstreamassoc>"
        "</rs:recording>\n";
    auto m = RecordingMetadata::parse(doc);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    // The document has spaces on both sides of "partial", so the value is trimmed before it is
    // compared.
    EXPECT_TRUE(m->partial);
    // The rs:session has the right namespace but sits inside x:vendor, and an extension element is
    // skipped together with its children.
    EXPECT_TRUE(m->sessions.empty());
    ASSERT_EQ(m->participants.size(), 1u);
    // The reference &#x31; is the character "1", so attribute values are decoded too.
    EXPECT_EQ(m->participants[0].participant_id, "p1");
    // The CDATA part keeps its "<" and "&" as they stand, &#246; becomes the UTF-8 bytes C3 B6,
    // and the pieces are joined into one text.
    EXPECT_EQ(m->participants[0].name_ids[0].names[0].text, "M<ller & S\xC3\xB6hne");
    EXPECT_EQ(m->participants[0].name_ids[0].names[0].lang, "de");
    // The stream names session "nowhere", which the document does not define: identifiers are not
    // resolved while reading. The x:codec child is passed over.
    ASSERT_EQ(m->streams.size(), 1u);
    EXPECT_EQ(m->streams[0].label, "2");
    ASSERT_EQ(m->participant_stream_assocs.size(), 1u);
    EXPECT_EQ(m->participant_stream_assocs[0].send, std::vector<std::string>{"s"});
    // An empty rs:recv still counts as an entry, giving one empty string rather than an empty
    // list.
    EXPECT_EQ(m->participant_stream_assocs[0].recv, std::vector<std::string>{""});
}

TEST(SiprecReader, RefusalsAndBounds) {
    const std::string head = "<recording xmlns='urn:ietf:params:xml:ns:recording:1'>";
    const std::string tail = "</recording>";
    std::string deep = head;
    // None of the forty elements is closed, yet the expected sentence is about nesting and not
    // about an unexpected end, so depth has to be checked as elements open.
    for (int i = 0; i < 40; ++i) deep += "<x>";
    std::string many = head;
    // These are siblings, so depth stays at two and the count of elements is what trips. The
    // closing root tag is added in the table.
    for (int i = 0; i < 4100; ++i) many += "<x/>";
    struct Case {
        const char* name;
        std::string doc;
        std::string error;
    };
    const Case cases[] = {
        {"document type", "<!DOCTYPE recording [<!ENTITY e 'boom'>]>" + head + tail,
         "refused: a document type declaration"},
        {"entity", head + "<datamode>&e;</datamode>" + tail, "refused: an entity reference"},
        {"entity in skipped text", head + "<x>&lol9;</x>" + tail, "refused: an entity reference"},
        {"not UTF-8", head + "<datamode>\xC3(</datamode>" + tail, "not UTF-8"},
        {"another root", "<html></html>", "not a recording metadata document"},
        {"empty", "  \n", "not a recording metadata document"},
        {"missing attribute", head + "<stream session_id='s'/>" + tail, "missing attribute stream_id"},
        {"mismatched end", head + "<datamode>complete</session>" + tail,
         "malformed recording metadata: an end tag that does not match"},
        {"unclosed", head + "<datamode>complete</datamode>", "malformed recording metadata: unexpected end"},
        {"unterminated attribute", head + "<stream stream_id='s>" + tail, "malformed recording metadata: unexpected end"},
        {"repeated attribute", head + "<stream stream_id='a' stream_id='b' session_id='s'/>" + tail,
         "malformed recording metadata: a repeated attribute"},
        {"bad character reference", head + "<datamode>&#0;</datamode>" + tail,
         "malformed recording metadata: a character reference"},
        {"bad datamode", head + "<datamode>sometimes</datamode>" + tail, "malformed recording metadata: datamode"},
        {"second root", head + tail + head + tail, "malformed recording metadata: a second root"},
        {"text outside", head + tail + "trailing", "malformed recording metadata: text outside the root"},
        {"too deep", deep, "too large: nesting"},
        {"too many elements", many + tail, "too large: elements"},
        {"value too long", head + "<stream stream_id='s' session_id='x'><label>" + std::string(1025, 'l') +
                               "</label></stream>" + tail,
         "too large: a value"},
        {"references grow", head + "<stream stream_id='s' session_id='x'/><participantstreamassoc participant_id='p'>" +
                                [] {
                                    // The 600 elements take 8,400 bytes and name the same stream,
                                    // so neither the document size nor the length of a value is
                                    // the cause: the number of references has its own bound.
                                    std::string s;
                                    for (int i = 0; i < 600; ++i) s += "<send>s</send>";
                                    return s;
                                }() +
                                "</participantstreamassoc>" + tail,
         "too large: stream references"},
        {"document too large", head + std::string(70000, ' ') + tail, "too large: document"},
    };
    for (const Case& c : cases) {
        auto m = RecordingMetadata::parse(c.doc);
        // Stops at a document that was wrongly accepted, since there would be no error to read on
        // the next line.
        ASSERT_FALSE(m.has_value()) << c.name;
        EXPECT_EQ(m.error().message(), c.error) << c.name;
    }
    // At the bounds: a 1,024-byte value and 32 levels are read.
    std::string at_limit = head;
    // The root is the first level, so 31 nested elements reach level 32. They are closed again
    // before the stream, which keeps the depth bound apart from the value bound.
    for (int i = 0; i < 31; ++i) at_limit += "<x>";
    for (int i = 0; i < 31; ++i) at_limit += "</x>";
    EXPECT_TRUE(RecordingMetadata::parse(at_limit + "<stream stream_id='s' session_id='x'><label>" +
                                         std::string(1024, 'l') + "</label></stream>" + tail)
                    .has_value());
}

TEST(SiprecReader, AReceivedRecordingOfferGivesItsSdpAndMetadata) {
    const auto doc = full_model().to_xml();
    ASSERT_TRUE(doc.has_value());
    auto built = written_session_body("v=0\r\n", *doc);
    ASSERT_TRUE(built.has_value());
    testing::SipRequest r;
    // The header comes from the same result as the body, so the two describe one message.
    r.header("Content-Type", built->content_type);
    // The body is handed over with bare line feeds. The SDP is expected back as "v=0\r\n", which
    // holds only if text() writes its line ends with the carriage return.
    for (char ch : built->body)
        if (ch != '\r') r.body.push_back(ch);
    const std::string text = r.text();
    std::vector<HeaderSlot> slots;
    auto raw = parse_with_limits(text, slots, false, ParseLimits{200000, 16384, 128});
    ASSERT_TRUE(raw.has_value());
    auto offer = read_raw_recording_offer(*raw);
    ASSERT_TRUE(offer.has_value()) << offer.error().message();
    EXPECT_EQ(offer->sdp, "v=0\r\n");
    EXPECT_EQ(offer->metadata.streams.size(), 2u);
    EXPECT_EQ(offer->metadata.participants[1].name_ids[0].aor, "tel:+15550100");
}

}  // namespace
}  // namespace kelvor::ua::siprec
