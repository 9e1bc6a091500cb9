// Trickle-ICE fragment bodies: the bodies refused whole and why, what each kind of
// line contributes, how a section and its credentials are found for a media
// identifier, which candidates are new, and the body this end writes.
#include <gtest/gtest.h>

#include <string>

#include "kelvor-nat/ice/sdpfrag.hpp"
#include "support.hpp"

namespace kelvor::nat::ice {
namespace {

using test::addr;
using E = FragError;

// The number only moves the port, to 1000 + n, so different numbers give different addresses while
// foundation and priority stay the same. Tests that count or compare candidates rely on this.
std::string candidate_line(int n, ComponentId component = 1) {
    return "a=candidate:1 " + std::to_string(component) + " UDP 2130706431 192.0.2.1 " + std::to_string(1000 + n) +
           " typ host\r\n";
}

// Sections get the media identifiers 0 to count - 1, so none repeats and a refusal can only come
// from their number.
std::string sections(int count) {
    std::string body;
    for (int i = 0; i < count; ++i) body += "m=audio 9 RTP/AVP 0\r\na=mid:" + std::to_string(i) + "\r\n";
    return body;
}

TEST(SdpFragParse, RefusedBodies) {
    std::string many_candidates = "m=audio 9 RTP/AVP 0\r\n";
    // This fills one section exactly to its limit of 64, so that whatever candidate line a case
    // adds is the 65th.
    for (int i = 0; i < 64; ++i) many_candidates += candidate_line(i);
    struct Case {
        const char* name;
        std::string body;
        E error;
    };
    // The two oversized bodies are one byte over the limit. The one made of 0xff is not UTF-8
    // either, yet must report Oversized, which fixes the order of the checks: size before text. In
    // NotText, 0xc3 opens a two-byte character that 0x28 can't continue. One bad line refuses the
    // whole body, even when a good section came before it.
    const std::vector<Case> cases = {
        {"Oversized", std::string(49'153, '\n'), E::Oversized},
        {"OversizedBeforeText", std::string(49'153, '\xff'), E::Oversized},
        {"NotText", "a=ice-ufrag:\xc3\x28\r\n", E::NotText},
        {"ConnectionLine", "m=audio 9 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\n", E::BadLine},
        {"ConnectionLineFirst", "c=IN IP4 0.0.0.0\r\n", E::BadLine},
        {"Indented", " a=ice-ufrag:abcd\r\n", E::BadLine},
        {"OneCharacter", "m=audio 9 RTP/AVP 0\r\na\r\n", E::BadLine},
        {"ShortMediaLine", "m=audio 9 RTP/AVP\r\n", E::BadLine},
        {"BareMediaLine", "m=\r\n", E::BadLine},
        {"UpperCaseLetter", "A=ice-ufrag:abcd\r\n", E::BadLine},
        {"SeventeenthSection", sections(17), E::Overfull},
        // The 65th candidate refuses the body even when it would not parse.
        {"SixtyFifthCandidate", many_candidates + candidate_line(64), E::Overfull},
        {"SixtyFifthBrokenCandidate", many_candidates + "a=candidate:garbage\r\n", E::Overfull},
        {"SixtyFifthValuelessCandidate", many_candidates + "a=candidate\r\n", E::Overfull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = SdpFrag::parse(c.body);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(SdpFragParse, BoundsAreInclusive) {
    // Exactly 49,152 bytes is read: here blank lines padding a good fragment.
    std::string body = "m=audio 9 RTP/AVP 0\r\n" + candidate_line(0);
    // Blank lines add length without adding content, so the size alone is tested. The literal in
    // the next check pins the limit itself, which would otherwise move along with the constant.
    body += std::string(SdpFrag::kMaxFragBytes - body.size(), '\n');
    ASSERT_EQ(body.size(), 49'152u);
    auto at_limit = SdpFrag::parse(body);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->sections.at(0).candidates.size(), 1u);

    auto sixteen = SdpFrag::parse(sections(16));
    ASSERT_TRUE(sixteen);
    EXPECT_EQ(sixteen->sections.size(), 16u);

    std::string full = "m=audio 9 RTP/AVP 0\r\n";
    for (int i = 0; i < 64; ++i) full += candidate_line(i);
    // Per section: a second section takes 64 more.
    full += "m=audio 9 RTP/AVP 0\r\n";
    // Component 2 tells these lines from those of the first section. The body holds 128 candidates
    // in all and is still accepted.
    for (int i = 0; i < 64; ++i) full += candidate_line(i, 2);
    auto two = SdpFrag::parse(full);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->sections.at(0).candidates.size(), 64u);
    EXPECT_EQ(two->sections.at(1).candidates.size(), 64u);
}

TEST(SdpFragParse, WhatEachLineContributes) {
    // Attribute names match in any case here. Lines ahead of the first m= belong to the fragment,
    // where a candidate or a mid is passed over without an error. Blank lines and lines of spaces
    // and tabs are skipped, the m= line may carry extra words, and lines may end in a bare \n or,
    // for the last one, in nothing.
    const std::string body =
        "a=ice-ufrag:first\r\n"
        "a=ICE-UFRAG:frag \r\n"
        "a=ice-pwd:fragpwdfragpwdfragpwd00\r\n"
        "a=candidate:1 1 UDP 1 192.0.2.99 9 typ host\r\n"
        "a=mid:ignored\r\n"
        "\r\n"
        "   \t\r\n"
        "m=audio 9 RTP/AVP 0 8 extra words\r\n"
        "a=MID: 1 \r\n"
        "a=ice-ufrag:sect\r\n"
        "a=ice-pwd\r\n"
        "a=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host generation 0\r\n"
        "a=candidate:2 1 TCP 2130706431 192.0.2.1 5000 typ host tcptype passive\r\n"
        "a=candidate\r\n"
        "a=candidate:3 1 UDP 1694498815 198.51.100.7 4000 typ srflx raddr 192.0.2.1 rport 5000\r\n"
        "a=rtcp-mux:whatever\r\n"
        "a=sendrecv\r\n"
        "a=End-Of-Candidates\r\n"
        "m=audio 9 RTP/AVP 0\n"
        "a=mid\n"
        "a=candidate:1 2 UDP 2130706430 192.0.2.1 5001 typ host";
    auto f = SdpFrag::parse(body);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ufrag, "frag ");  // a later line replaces; trailing space kept
    ASSERT_TRUE(f->pwd);
    EXPECT_EQ(std::string_view(*f->pwd), "fragpwdfragpwdfragpwd00");
    // The first section's end-of-candidates closes that section only and doesn't rise to the
    // fragment.
    EXPECT_FALSE(f->end_of_candidates);
    ASSERT_EQ(f->sections.size(), 2u);

    const FragSection& a = f->sections[0];
    // The spaces around the identifier in "a=MID: 1 " are trimmed, unlike the one after the
    // fragment's ufrag, so a lookup for 1 finds this section.
    EXPECT_EQ(a.mid, "1");
    EXPECT_EQ(a.ufrag, "sect");
    EXPECT_FALSE(a.pwd);  // "a=ice-pwd" without a colon: none
    EXPECT_TRUE(a.rtcp_mux);
    EXPECT_TRUE(a.end_of_candidates);
    // Of the section's four candidate lines, the TCP one and the one without a value are dropped.
    // The two left keep their order.
    ASSERT_EQ(a.candidates.size(), 2u);
    EXPECT_EQ(a.candidates[0].address, addr("192.0.2.1", 5000));
    EXPECT_EQ(a.candidates[1].related, addr("192.0.2.1", 5000));

    const FragSection& b = f->sections[1];
    // An a=mid without a value gives no identifier rather than an empty one. The flags of the
    // section before must not carry over either.
    EXPECT_FALSE(b.mid);
    EXPECT_FALSE(b.rtcp_mux);
    EXPECT_FALSE(b.end_of_candidates);
    ASSERT_EQ(b.candidates.size(), 1u);
    EXPECT_EQ(b.candidates[0].component, 2);

    // A fragment-level end-of-candidates ends every section.
    auto ended = SdpFrag::parse("a=end-of-candidates\r\nm=audio 9 RTP/AVP 0\r\na=mid:0\r\n");
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->end_of_candidates);
    EXPECT_TRUE(ended->ended("0"));
    // No section has identifier 7, but the end at fragment level covers it all the same.
    EXPECT_TRUE(ended->ended("7"));
    EXPECT_TRUE(SdpFrag::parse("")->sections.empty());
}

TEST(SdpFragLookup, SectionsAndCredentialsByMediaIdentifier) {
    const std::string lone =
        "a=ice-ufrag:frag\r\na=ice-pwd:fragpwdfragpwdfragpwd00\r\n"
        "m=audio 9 RTP/AVP 0\r\n" +
        candidate_line(0);
    // This body has a ufrag and no password at either level, so its section can be found while its
    // credentials can't.
    const std::string lone_with_mid = "m=audio 9 RTP/AVP 0\r\na=mid:a\r\na=ice-ufrag:sect\r\n" + candidate_line(0);
    const std::string two =
        "a=ice-ufrag:frag\r\na=ice-pwd:fragpwdfragpwdfragpwd00\r\n"
        "m=audio 9 RTP/AVP 0\r\na=mid:0\r\na=end-of-candidates\r\n"
        "m=video 9 RTP/AVP 96\r\na=mid:1\r\na=ice-ufrag:sec1\r\na=ice-pwd:see0uowypm4buxbbw7fws64\r\n";
    struct Case {
        const char* name;
        // Rows refer to the bodies above instead of copying them, so those strings must outlive
        // the table.
        const std::string& body;
        std::optional<std::string_view> mid;
        int section;  // index, or -1 for none
        std::optional<std::pair<std::string_view, std::string_view>> credentials;
        bool ended;
    };
    const std::pair<std::string_view, std::string_view> frag{"frag", "fragpwdfragpwdfragpwd00"};
    // A lone section without an identifier answers to whatever is asked, 7 included. Once it has
    // one, another identifier misses it, though asking with none still finds it. With two
    // sections, asking with none is ambiguous and finds neither. A section without credentials of
    // its own uses the fragment's pair.
    const std::vector<Case> cases = {
        {"LoneAnyMid", lone, "7", 0, frag, false},
        {"LoneNoMid", lone, std::nullopt, 0, frag, false},
        {"LoneWithMidAsked", lone_with_mid, "a", 0, std::nullopt, false},
        {"LoneWithMidNoQuestion", lone_with_mid, std::nullopt, 0, std::nullopt, false},
        {"LoneWithOtherMid", lone_with_mid, "b", -1, std::nullopt, false},
        {"TwoFirst", two, "0", 0, frag, true},
        {"TwoSecondOwnCredentials", two, "1", 1, std::pair<std::string_view, std::string_view>{"sec1", "see0uowypm4buxbbw7fws64"}, false},
        // No matching section: the fragment-level pair alone.
        {"TwoUnknown", two, "2", -1, frag, false},
        {"TwoNoQuestion", two, std::nullopt, -1, frag, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = SdpFrag::parse(c.body);
        ASSERT_TRUE(f);
        const FragSection* s = f->section(c.mid);
        if (c.section < 0) {
            EXPECT_EQ(s, nullptr);
        } else {
            // Addresses are compared, not contents: section() points into the fragment's own list,
            // so the result is good only while the fragment lives and its sections stay unchanged.
            EXPECT_EQ(s, &f->sections.at(static_cast<std::size_t>(c.section)));
        }
        auto creds = f->credentials_for(c.mid);
        ASSERT_EQ(creds.has_value(), c.credentials.has_value());
        if (creds) {
            EXPECT_EQ(creds->ufrag, c.credentials->first);
            EXPECT_EQ(creds->pwd, c.credentials->second);
        }
        EXPECT_EQ(f->ended(c.mid), c.ended);
    }
    // A section's own fragment with only the fragment-level password.
    auto mixed = SdpFrag::parse("a=ice-pwd:fragpwdfragpwdfragpwd00\r\nm=audio 9 RTP/AVP 0\r\na=ice-ufrag:sect\r\n");
    ASSERT_TRUE(mixed);
    auto creds = mixed->credentials_for("0");
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->ufrag, "sect");
    EXPECT_EQ(creds->pwd, "fragpwdfragpwdfragpwd00");
}

TEST(SdpFragLookup, NewCandidatesLeaveOutKnownAndRepeated) {
    const std::string body = "m=audio 9 RTP/AVP 0\r\na=mid:0\r\n" + candidate_line(0) + candidate_line(1) +
                             candidate_line(1) + candidate_line(1, 2) +
                             // Known address under another foundation and type: still not new.
                             "a=candidate:9 1 UDP 5 192.0.2.1 1002 typ srflx raddr 10.0.0.1 rport 1\r\n" +
                             candidate_line(3);
    auto f = SdpFrag::parse(body);
    ASSERT_TRUE(f);
    // Foundation and priority differ from those in the body, so ports 1000 and 1002 can only be
    // recognised by component and address.
    const std::vector<Candidate> known = {*Candidate::parse("7 1 UDP 1 192.0.2.1 1000 typ host"),
                                          *Candidate::parse("7 1 UDP 1 192.0.2.1 1002 typ host")};
    auto fresh = f->new_candidates("0", known);
    // Of six lines, 1000 and 1002 are known and the second 1001 on component 1 is a repeat. That
    // leaves 1001 on component 1, 1001 on component 2 and 1003, in body order.
    ASSERT_EQ(fresh.size(), 3u);
    EXPECT_EQ(fresh[0].address, addr("192.0.2.1", 1001));
    EXPECT_EQ(fresh[0].component, 1);
    EXPECT_EQ(fresh[1].address, addr("192.0.2.1", 1001));
    EXPECT_EQ(fresh[1].component, 2);
    EXPECT_EQ(fresh[2].address, addr("192.0.2.1", 1003));
    EXPECT_TRUE(f->new_candidates("1", {}).empty());
    // With nothing known only the repeat goes, so six lines give five. Asking without an
    // identifier finds the lone section although it has one.
    EXPECT_EQ(f->new_candidates(std::nullopt, {}).size(), 5u);
}

TEST(SdpFragWrite, ForStreamWritesInOrderAndReadsBack) {
    std::vector<Candidate> cands = {*Candidate::parse("1 1 UDP 2130706431 192.0.2.1 5000 typ host"),
                                    *Candidate::parse("2 1 UDP 1694498815 198.51.100.7 4000 typ srflx raddr 192.0.2.1 "
                                                      "rport 5000"),
                                    *Candidate::parse("3 1 UDP 16777215 2001:db8::7 49152 typ relay raddr :: rport 9")};
    // The credentials go into the section, not to the fragment level, which is why the text opens
    // with the m= line.
    auto f = SdpFrag::for_stream("ufrg", "0123456789abcdefghijkl", "audio0", cands, true);
    EXPECT_EQ(f.write(),
              "m=audio 9 RTP/AVP 0\r\n"
              "a=ice-ufrag:ufrg\r\n"
              "a=ice-pwd:0123456789abcdefghijkl\r\n"
              "a=rtcp-mux\r\n"
              "a=mid:audio0\r\n"
              "a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host\r\n"
              "a=candidate:2 1 UDP 1694498815 198.51.100.7 4000 typ srflx raddr 192.0.2.1 rport 5000\r\n"
              "a=candidate:3 1 UDP 16777215 2001:db8::7 49152 typ relay raddr :: rport 9\r\n"
              "a=end-of-candidates\r\n");
    auto again = SdpFrag::parse(f.write());
    ASSERT_TRUE(again);
    // Comparing whole fragments shows that nothing is lost or added by writing and reading, the
    // identifier, rtcp-mux and the end mark included.
    EXPECT_EQ(*again, f);

    // Without a media identifier, without candidates, not ended.
    auto bare = SdpFrag::for_stream("ufrg", "0123456789abcdefghijkl", std::nullopt, {}, false);
    EXPECT_EQ(bare.write(), "m=audio 9 RTP/AVP 0\r\na=ice-ufrag:ufrg\r\na=ice-pwd:0123456789abcdefghijkl\r\na=rtcp-mux\r\n");
    EXPECT_EQ(*SdpFrag::parse(bare.write()), bare);

    // Fragment-level lines come first and read back too.
    SdpFrag whole;
    whole.ufrag = "frag";
    whole.pwd.emplace("fragpwdfragpwdfragpwd00");
    whole.end_of_candidates = true;
    // One section has an identifier, candidates and an end mark and the other has none of these,
    // so the round trip would show anything leaking from one into the next.
    whole.sections.push_back(f.sections[0]);
    whole.sections.push_back(bare.sections[0]);
    const std::string text = whole.write();
    // These lines have to stand ahead of the first m=, because after it they would be read as
    // belonging to that section.
    EXPECT_TRUE(text.starts_with("a=ice-ufrag:frag\r\na=ice-pwd:fragpwdfragpwdfragpwd00\r\na=end-of-candidates\r\n"));
    EXPECT_EQ(*SdpFrag::parse(text), whole);
}

}  // namespace
}  // namespace kelvor::nat::ice
