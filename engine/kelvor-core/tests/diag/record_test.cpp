#include "kelvor-core/diag/record.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "../endpoint/harness.hpp"

namespace kelvor {
namespace {

using diag::Decision;
using diag::Reason;
using diag::record::Records;
using testing::at_ms;
using testing::Sip;

// A strict JSON reader (RFC 8259) that only says whether the text is one valid value.
class JsonChecker {
public:
    static bool valid(std::string_view text) {
        JsonChecker c(text);
        c.ws();
        if (!c.value(0)) return false;
        c.ws();
        return c.pos_ == text.size();
    }

private:
    explicit JsonChecker(std::string_view s) : s_(s) {}
    std::string_view s_;
    std::size_t pos_ = 0;

    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[pos_]; }
    void ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }
    bool lit(std::string_view w) {
        if (s_.substr(pos_, w.size()) != w) return false;
        pos_ += w.size();
        return true;
    }
    bool value(int depth) {
        if (depth > 64) return false;
        switch (peek()) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': return string();
            case 't': return lit("true");
            case 'f': return lit("false");
            case 'n': return lit("null");
            default: return number();
        }
    }
    bool object(int depth) {
        ++pos_;
        ws();
        if (peek() == '}') return ++pos_, true;
        for (;;) {
            ws();
            if (!string()) return false;
            ws();
            if (peek() != ':') return false;
            ++pos_;
            ws();
            if (!value(depth + 1)) return false;
            ws();
            if (peek() == ',') { ++pos_; continue; }
            if (peek() == '}') return ++pos_, true;
            return false;
        }
    }
    bool array(int depth) {
        ++pos_;
        ws();
        if (peek() == ']') return ++pos_, true;
        for (;;) {
            ws();
            if (!value(depth + 1)) return false;
            ws();
            if (peek() == ',') { ++pos_; continue; }
            if (peek() == ']') return ++pos_, true;
            return false;
        }
    }
    bool string() {
        if (peek() != '"') return false;
        ++pos_;
        while (!at_end()) {
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') return ++pos_, true;
            if (c < 0x20) return false;
            if (c == '\\') {
                ++pos_;
                const char e = peek();
                if (e == 'u') {
                    for (int i = 1; i <= 4; ++i)
                        if (!std::isxdigit(static_cast<unsigned char>(s_.size() > pos_ + i ? s_[pos_ + i] : 'x'))) return false;
                    pos_ += 5;
                    continue;
                }
                if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos || at_end()) return false;
                ++pos_;
                continue;
            }
            if (c >= 0x80) {
                // Well-formed UTF-8 only.
                std::size_t n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 99;
                if (n == 99 || c > 0xF4 || pos_ + n >= s_.size()) return false;
                for (std::size_t k = 1; k <= n; ++k)
                    if ((static_cast<unsigned char>(s_[pos_ + k]) & 0xC0) != 0x80) return false;
                pos_ += n + 1;
                continue;
            }
            ++pos_;
        }
        return false;
    }
    bool number() {
        const std::size_t start = pos_;
        if (peek() == '-') ++pos_;
        if (peek() == '0') ++pos_;
        else if (peek() >= '1' && peek() <= '9') while (peek() >= '0' && peek() <= '9') ++pos_;
        else return false;
        return pos_ > start;
    }
};

// Python's json module agrees, when python3 is there to ask. Debian's own interpreter
// first: a version manager's shim on PATH can take seconds to start on a busy machine.
void python_agrees(const std::string& json) {
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    if (std::system((python + " -c 'import json' >/dev/null 2>&1").c_str()) != 0) return;
    // One file per test: CTest runs the cases of this program side by side.
    const std::string path = ::testing::TempDir() + "diag_check_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
    std::ofstream(path, std::ios::binary) << json;
    const std::string cmd = python + " -c 'import json,sys; json.load(open(sys.argv[1], encoding=\"utf-8\"))' " + path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << json;
    std::remove(path.c_str());
}

TEST(DiagnosticsJson, EmptyEndpointWritesTheFixedText) {
    Endpoint fresh = *Endpoint::create(EndpointConfig{}, testing::entropy());
    EXPECT_EQ(fresh.diagnostics_json(), R"({"records_dropped":0,"records":[{"call_id":null,"dropped":0,"decisions":[]}]})");
    EXPECT_TRUE(JsonChecker::valid(fresh.diagnostics_json()));
}

TEST(DiagnosticsJson, DecisionsCountFromTheRecordsFirstAndNoteWhatTheyAreAbout) {
    Records r(64, 32);
    r.note("c1", Decision::plain(Reason::RequestSent));  // no instant yet: discarded, not counted
    EXPECT_EQ(r.calls().size(), 0u);
    EXPECT_EQ(r.records_dropped(), 0u);

    r.set_now(at_ms(10'000));
    Sip busy("SIP/2.0 486 Busy Here\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\nTo: <sip:b@x>;tag=1\nFrom: <sip:a@x>;tag=2\n"
             "Call-ID: c1\nCSeq: 1 INVITE\nContent-Length: 0\n\n");
    r.note("c1", Decision::about(busy, Reason::FailureRefused, false));
    r.set_now(at_ms(11'500));
    Decision sent = Decision::plain(Reason::TransportPromotedSize);
    sent.address = testing::v4(192, 0, 2, 1, 5060);
    sent.protocol = TransportProtocol::Tcp;
    sent.size = Decision::Size{1400, 1300};
    r.note("c1", sent);
    SocketAddr v6;
    v6.ip = *IpAddr::parse("2001:db8::1");
    v6.port = 5061;
    v6.scope_id = 3;
    Decision lost = Decision::plain(Reason::TransportLost);
    lost.address = v6;
    r.note_anonymous(lost);

    const std::string json = r.to_json();
    EXPECT_EQ(json,
              R"({"records_dropped":0,"records":[{"call_id":null,"dropped":0,"decisions":[{"at_us":0,"reason":"transport.lost","address":"[2001:db8::1%3]:5061"}]},)"
              R"({"call_id":"c1","dropped":0,"decisions":[{"at_us":0,"reason":"failure.refused","direction":"in","status":486,"bytes":)" +
                  std::to_string(busy.raw().message_end) +
                  R"(},{"at_us":1500000,"reason":"transport.promoted.size","address":"192.0.2.1:5060","protocol":"TCP","size":1400,"limit":1300}]}]})");
    EXPECT_TRUE(JsonChecker::valid(json));
    python_agrees(json);
}

TEST(DiagnosticsJson, EscapesAndInvalidUtf8) {
    std::string out;
    diag::json::string(out, "a\"b\\c\x01\t/\xc3\xa9");
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\u0001\\t/\xc3\xa9\"");
    out.clear();
    diag::json::lossy_string(out, "x\xff\xe2\x82y\xed\xa0\x80");
    EXPECT_EQ(out, "\"x\xef\xbf\xbd\xef\xbf\xbdy\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");

    Records r(4, 4);
    r.set_now(at_ms(1));
    r.note(std::string_view("q\"\\\x01\xff\x7f", 6), Decision::plain(Reason::DialogCreated));
    Decision odd = Decision::plain(Reason::RequestSent);
    odd.message = Decision::Request{"M\xfe\"TH"};
    r.note("c", odd);
    const std::string json = r.to_json();
    EXPECT_NE(json.find(R"("call_id":"q\"\\\u0001)"), std::string::npos) << json;
    EXPECT_TRUE(JsonChecker::valid(json)) << json;
    python_agrees(json);
}

TEST(DiagnosticsRecords, BoundedDecisionsAndRecords) {
    Records r(64, 32);
    r.set_now(at_ms(0));
    for (int i = 0; i < 65; ++i) r.note("call", Decision::plain(Reason::RequestSent));
    ASSERT_NE(r.find("call"), nullptr);
    EXPECT_EQ(r.find("call")->decisions().size(), 64u);
    EXPECT_EQ(r.find("call")->dropped(), 1u);

    for (int i = 0; i < 31; ++i) r.note("other" + std::to_string(i), Decision::plain(Reason::RequestSent));
    EXPECT_EQ(r.calls().size(), 32u);
    EXPECT_EQ(r.records_dropped(), 0u);
    // Noting the oldest call first moves it to the end and saves it.
    r.note("call", Decision::plain(Reason::ResponseSent));
    r.note("newcomer", Decision::plain(Reason::RequestSent));
    EXPECT_EQ(r.records_dropped(), 1u);
    EXPECT_NE(r.find("call"), nullptr);
    EXPECT_EQ(r.find("other0"), nullptr);

    // The whole set stays bounded however many calls and decisions come.
    for (int i = 0; i < 1000; ++i) r.note("flood" + std::to_string(i % 100), Decision::plain(Reason::RequestSent));
    EXPECT_EQ(r.calls().size(), 32u);
    std::size_t decisions = r.anonymous().decisions().size();
    for (const auto& rec : r.calls()) decisions += rec.decisions().size();
    EXPECT_LE(decisions, 33u * 64u);
    EXPECT_TRUE(JsonChecker::valid(r.to_json()));

    Records none(0, 0);
    none.set_now(at_ms(0));
    none.note("x", Decision::plain(Reason::RequestSent));
    none.note(std::nullopt, Decision::plain(Reason::RequestSent));
    EXPECT_EQ(none.records_dropped(), 1u);
    EXPECT_EQ(none.anonymous().dropped(), 1u);
}

// A peer's huge method or Call-ID is kept only as a short prefix, and the text all
// records hold stays within one budget however many records and decisions the
// configuration allows.
TEST(DiagnosticsRecords, PeerTextIsCutAndBudgeted) {
    Records r(100'000, 100'000);
    r.set_now(at_ms(0));
    const std::string huge(60'000, 'M');
    for (int i = 0; i < 6'000; ++i) {
        Decision d = Decision::plain(Reason::RequestRefusedMalformed);
        d.message = Decision::Request{huge};
        r.note(std::to_string(i % 3000) + huge, d);
        r.note(std::nullopt, d);
    }
    EXPECT_LE(r.text_bytes(), diag::record::kTextBudget);
    for (const auto& rec : r.calls()) {
        EXPECT_LE(rec.call_id()->size(), diag::record::kCallIdPrefix);
        for (const Decision& d : rec.decisions())
            EXPECT_LE(std::get<Decision::Request>(*d.message).method.size(), diag::record::kMethodPrefix);
    }
    EXPECT_GT(r.records_dropped(), 0u);
    // A Call-ID is found by its prefix.
    EXPECT_NE(r.find("2999" + huge), nullptr);
    EXPECT_TRUE(JsonChecker::valid(r.to_json()));
}

// Thousands of datagrams, each with a 60 KB method, read and noted the way the
// endpoint notes what it refuses: what the records hold and what they print stays
// within the budget, however many records the configuration allows.
TEST(DiagnosticsRecords, FloodOfHugeMethodsStaysWithinTheBudget) {
    Records r(100'000, 100'000);
    r.set_now(at_ms(0));
    std::string datagram = std::string(60'000, 'M') +
                           " sip:b@x SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK0000\r\nCall-ID: flood-00\r\n"
                           "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    const std::size_t branch = datagram.find("bK0000") + 2;
    const std::size_t call = datagram.find("flood-") + 6;
    std::vector<HeaderSlot> slots;
    for (int i = 0; i < 2'500; ++i) {
        // Each datagram its own branch; 64 calls in turn.
        std::snprintf(&datagram[branch], 5, "%04d", i);
        datagram[branch + 4] = '\r';
        std::snprintf(&datagram[call], 3, "%02d", i % 64);
        datagram[call + 2] = '\r';
        auto m = parse(datagram, slots, false);
        ASSERT_TRUE(m.has_value()) << m.error();
        r.note(diag::call_key(*m), Decision::about(*m, Reason::RequestRefusedMalformed, false));
    }
    EXPECT_LE(r.text_bytes(), diag::record::kTextBudget);
    std::size_t decisions = r.anonymous().decisions().size();
    for (const auto& rec : r.calls()) decisions += rec.decisions().size();
    EXPECT_EQ(decisions, 2'500u);
    // Each decision prints its method prefix and a few numbers: the text grows with
    // the count of decisions, never with the peer's bytes.
    EXPECT_LT(r.to_json().size(), decisions * 200 + diag::record::kTextBudget);
}

TEST(DiagnosticsRecords, EndpointKeysByTheOnlyCallId) {
    testing::EndpointHarness h;
    Sip twice("OPTIONS sip:b@x SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\nTo: <sip:b@x>\nFrom: <sip:a@x>;tag=2\n"
              "Call-ID: one\nCall-ID: two\nCSeq: 1 OPTIONS\n\n");
    h.ep.note_arrival(twice, Reason::RequestSent, at_ms(5));
    EXPECT_EQ(h.ep.records().anonymous().decisions().size(), 1u);
    Sip once("OPTIONS sip:b@x SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\nTo: <sip:b@x>\nFrom: <sip:a@x>;tag=2\n"
             "Call-ID:  spaced \nCSeq: 1 OPTIONS\n\n");
    h.ep.note_arrival(once, Reason::RegistrationGruuIgnored, at_ms(6));
    ASSERT_NE(h.ep.call_record("spaced"), nullptr);
    const auto& d = h.ep.call_record("spaced")->decisions().front();
    EXPECT_EQ(std::get<Decision::Request>(*d.message).method, "OPTIONS");
    EXPECT_FALSE(d.out);
    EXPECT_TRUE(JsonChecker::valid(h.ep.diagnostics_json()));
}

TEST(DiagnosticsJson, HugeOffsetsAreWrittenExactly) {
    Records r(4, 4);
    r.set_now(Instant{0, 0});
    r.note_anonymous(Decision::plain(Reason::RequestSent));
    r.set_now(Instant{UINT64_MAX, 999'999'999});
    r.note_anonymous(Decision::plain(Reason::RequestSent));
    const std::string json = r.to_json();
    EXPECT_NE(json.find("\"at_us\":18446744073709551615999999,"), std::string::npos) << json;
    EXPECT_TRUE(JsonChecker::valid(json));
}

TEST(DiagnosticsJson, CheckerRefusesBrokenText) {
    for (const char* bad : {"{", "{\"a\":}", "[1,]", "\"\x01\"", "{\"a\":1}x", "\"\xff\""})
        EXPECT_FALSE(JsonChecker::valid(bad)) << bad;
}

}  // namespace
}  // namespace kelvor
