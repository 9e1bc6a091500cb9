#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kelvor-media/fileformat/ogg.hpp"
#include "kelvor-media/fileformat/ogg_opus.hpp"
#include "kelvor-media/fileformat/wav.hpp"
#include "kelvor-media/formats/l16.hpp"

namespace kelvor::formats {
namespace {

std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | std::uint64_t{le32(p + 4)} << 32; }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::string tag(const std::uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), 4); }

// Records every write at its position, like a file, and can be told to fail.
class MemorySink : public io::Sink {
public:
    std::vector<std::uint8_t> bytes;
    std::uint64_t at = 0;
    int fail_write = 0;  // the write number that fails (1-based), 0 never
    int writes = 0;

    std::expected<void, io::IoError> write_all(std::span<const std::uint8_t> b) override {
        if (++writes == fail_write) return std::unexpected(io::IoError{io::IoError::Kind::StorageFull, "full"});
        if (bytes.size() < at + b.size()) bytes.resize(at + b.size());
        std::memcpy(bytes.data() + at, b.data(), b.size());
        at += b.size();
        return {};
    }
    std::expected<void, io::IoError> flush() override { return {}; }
    std::expected<void, io::IoError> seek(std::uint64_t p) override {
        at = p;
        return {};
    }
    std::expected<void, io::IoError> rewind() override { return seek(0); }
    std::expected<std::uint64_t, io::IoError> position() override { return at; }
};

TEST(WavHeader, SizesAcrossTheRiffLimit) {
    struct Case {
        std::uint64_t data;
        const char* form;
        std::uint32_t riff32;  // offset 4
        std::uint32_t data32;  // offset 76
    };
    const Case cases[] = {
        {0, "RIFF", 72, 0},
        {1000, "RIFF", 1072, 1000},
        {4'294'967'222, "RIFF", 0xFFFFFFFE, 4'294'967'222},
        {4'294'967'223, "RF64", 0xFFFFFFFF, 0xFFFFFFFF},
        {6'000'000'000, "RF64", 0xFFFFFFFF, 0xFFFFFFFF},
        {~std::uint64_t{0}, "RF64", 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        for (bool stereo : {false, true}) {
            auto h = wav::header(8000, stereo, c.data);
            ASSERT_TRUE(h.has_value());
            const std::uint8_t* p = h->data();
            EXPECT_EQ(tag(p), c.form);
            EXPECT_EQ(le32(p + 4), c.riff32);
            EXPECT_EQ(tag(p + 8), "WAVE");
            EXPECT_EQ(le32(p + 16), 28u);
            EXPECT_EQ(tag(p + 48), "fmt ");
            EXPECT_EQ(le16(p + 58), stereo ? 2 : 1);
            EXPECT_EQ(le32(p + 64), stereo ? 32000u : 16000u);
            EXPECT_EQ(le16(p + 68), stereo ? 4 : 2);
            EXPECT_EQ(le16(p + 70), 16);
            EXPECT_EQ(tag(p + 72), "data");
            EXPECT_EQ(le32(p + 76), c.data32);
            if (std::string(c.form) == "RF64") {
                EXPECT_EQ(tag(p + 12), "ds64");
                EXPECT_EQ(le64(p + 20), c.data == ~std::uint64_t{0} ? c.data : c.data + 72);
                EXPECT_EQ(le64(p + 28), c.data);
                EXPECT_EQ(le64(p + 36), c.data / (stereo ? 4 : 2));
                EXPECT_EQ(le32(p + 44), 0u);
            } else {
                EXPECT_EQ(tag(p + 12), "JUNK");
                for (int i = 20; i < 48; ++i) EXPECT_EQ(p[i], 0) << i;
            }
        }
    }
}

TEST(WavHeader, RefusesRatesItCannotDescribe) {
    EXPECT_FALSE(wav::header(0, false, 0).has_value());
    EXPECT_TRUE(wav::header(0x7FFFFFFF, false, 0).has_value());
    EXPECT_FALSE(wav::header(0x7FFFFFFF, true, 0).has_value());
    EXPECT_EQ(wav::header(0, true, 0).error().kind, io::IoError::Kind::InvalidInput);
}

TEST(WavWriter, RewritesTheHeaderWithoutMovingSamples) {
    MemorySink sink;
    sink.bytes.assign(10, 0xAA);  // rewinding starts the file over
    sink.at = 10;
    auto w = wav::Writer::start(sink, 16000, true);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(sink.at, 80u);
    std::vector<std::int16_t> samples(5000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 13 - 30000);
    ASSERT_TRUE(w->write(samples).has_value());
    ASSERT_TRUE(w->update_header().has_value());
    EXPECT_EQ(sink.at, 80u + 10000u);
    EXPECT_EQ(le32(sink.bytes.data() + 76), 10000u);
    EXPECT_EQ(le32(sink.bytes.data() + 4), 10072u);
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(static_cast<std::int16_t>(le16(sink.bytes.data() + 80 + 2 * i)), samples[i]) << i;
}

TEST(WavWriter, PassesSinkFailuresUpAndCountsOnlyWrittenBytes) {
    MemorySink sink;
    sink.fail_write = 3;  // header, first 2,048 samples, then the failure
    auto w = wav::Writer::start(sink, 8000, false);
    ASSERT_TRUE(w.has_value());
    std::vector<std::int16_t> samples(5000, 7);
    auto r = w->write(samples);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, io::IoError::Kind::StorageFull);
    EXPECT_EQ(w->data_bytes(), 4096u);
}

TEST(OggCrc, MatchesTheUnreflectedZeroSeededCrc) {
    const char* check = "123456789";
    // CRC-32 with polynomial 0x04C11DB7, init 0, no reflection, no final xor.
    EXPECT_EQ(ogg::crc({reinterpret_cast<const std::uint8_t*>(check), 9}), 0x89A1897Fu);
    EXPECT_EQ(ogg::crc({}), 0u);
}

struct Page {
    std::uint8_t type;
    std::int64_t granule;
    std::uint32_t sequence;
    std::vector<std::uint8_t> lacing;
    std::size_t body;
};

// Splits a stream into pages, checking each page's CRC as a reader does.
std::vector<Page> pages_of(const std::vector<std::uint8_t>& s) {
    std::vector<Page> out;
    std::size_t at = 0;
    while (at < s.size()) {
        EXPECT_EQ(tag(&s[at]), "OggS");
        Page p;
        p.type = s[at + 5];
        p.granule = static_cast<std::int64_t>(le64(&s[at + 6]));
        p.sequence = le32(&s[at + 18]);
        const std::size_t n = s[at + 26];
        p.lacing.assign(s.begin() + static_cast<std::ptrdiff_t>(at + 27),
                        s.begin() + static_cast<std::ptrdiff_t>(at + 27 + n));
        p.body = 0;
        for (auto v : p.lacing) p.body += v;
        std::vector<std::uint8_t> copy(s.begin() + static_cast<std::ptrdiff_t>(at),
                                       s.begin() + static_cast<std::ptrdiff_t>(at + 27 + n + p.body));
        const std::uint32_t stored = le32(&copy[22]);
        std::memset(&copy[22], 0, 4);
        EXPECT_EQ(ogg::crc(copy), stored) << "page " << p.sequence;
        out.push_back(p);
        at += 27 + n + p.body;
    }
    return out;
}

TEST(OggPages, Lacing) {
    struct Case {
        const char* name;
        std::size_t already;  // one-byte packets on the page first
        std::size_t packet;
        std::vector<std::vector<std::uint8_t>> lacing_tails;  // per page: the last lacing values
        std::vector<std::uint8_t> types;
    };
    const Case cases[] = {
        {"short", 0, 19, {{19}}, {0x06}},
        {"exactly 255", 0, 255, {{255, 0}}, {0x06}},
        {"empty", 0, 0, {{0}}, {0x06}},
        {"510", 0, 510, {{255, 255, 0}}, {0x06}},
        {"254 values already there", 254, 300, {{255}, {45}}, {0x02, 0x05}},
        {"255 values already there", 255, 10, {{1}, {10}}, {0x02, 0x04}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySink sink;
        ogg::PageWriter w(0x1234);
        const std::uint8_t one = 1;
        for (std::size_t i = 0; i < c.already; ++i) ASSERT_TRUE(w.append_packet(sink, {&one, 1}, 960).has_value());
        std::vector<std::uint8_t> packet(c.packet, 0x5A);
        ASSERT_TRUE(w.append_packet(sink, packet, 4242).has_value());
        ASSERT_TRUE(w.write_page(sink, true).has_value());
        const auto pages = pages_of(sink.bytes);
        ASSERT_EQ(pages.size(), c.lacing_tails.size());
        for (std::size_t i = 0; i < pages.size(); ++i) {
            EXPECT_EQ(pages[i].sequence, i);
            EXPECT_EQ(pages[i].type, c.types[i]) << i;
            const auto& tail = c.lacing_tails[i];
            ASSERT_GE(pages[i].lacing.size(), tail.size());
            EXPECT_TRUE(std::equal(tail.begin(), tail.end(), pages[i].lacing.end() - static_cast<std::ptrdiff_t>(tail.size())))
                << "page " << i;
        }
        EXPECT_EQ(pages.back().granule, 4242);
        std::size_t body = 0;
        for (const auto& p : pages) body += p.body;
        EXPECT_EQ(body, c.already + c.packet);
    }
}

TEST(OggPages, AFullPageWithNoPacketEndingOnItHasGranuleMinusOne) {
    MemorySink sink;
    ogg::PageWriter w(7);
    std::vector<std::uint8_t> big(255 * 256, 1);
    ASSERT_TRUE(w.append_packet(sink, big, 960).has_value());
    ASSERT_TRUE(w.write_page(sink, true).has_value());
    const auto pages = pages_of(sink.bytes);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].granule, -1);
    EXPECT_EQ(pages[0].lacing.size(), 255u);
    EXPECT_EQ(pages[1].type, 0x05);
    EXPECT_EQ(pages[1].granule, 960);
}

TEST(OggPages, NothingIsWrittenAfterTheLastPage) {
    MemorySink sink;
    ogg::PageWriter w(7);
    ASSERT_TRUE(w.write_page(sink, true).has_value());
    const auto size = sink.bytes.size();
    const std::uint8_t b = 0;
    auto again = w.write_page(sink, false);
    ASSERT_FALSE(again.has_value());
    EXPECT_FALSE(again.error().cause.has_value());
    EXPECT_FALSE(w.append_packet(sink, {&b, 1}, 0).has_value());
    EXPECT_EQ(sink.bytes.size(), size);
    const auto e = ogg_opus::Error::from_write(again.error());
    EXPECT_EQ(e.io.kind, io::IoError::Kind::Other);
    EXPECT_EQ(e.message(), "the Ogg stream has already ended");
}

TEST(OggPages, ASinkFailureComesBackUnchanged) {
    MemorySink sink;
    sink.fail_write = 1;
    ogg::PageWriter w(7);
    auto r = w.write_page(sink, false);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().cause.has_value());
    EXPECT_EQ(r.error().cause->kind, io::IoError::Kind::StorageFull);
}

TEST(OggOpusHeaders, Bytes) {
    const auto head = ogg_opus::OpusHead{2, 312, 16000}.to_bytes();
    const std::uint8_t want[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01, 0x80, 0x3E, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), std::begin(want)));
    const auto tags = ogg_opus::OpusTags{}.to_bytes();
    const std::uint8_t want_tags[22] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 6, 0, 0, 0, 'K', 'e', 'l', 'v', 'o', 'r', 0, 0, 0, 0};
    ASSERT_EQ(tags.size(), 22u);
    EXPECT_TRUE(std::equal(tags.begin(), tags.end(), std::begin(want_tags)));
    const auto with = ogg_opus::OpusTags{"Kelvor", {"A=b"}}.to_bytes();
    ASSERT_EQ(with.size(), 29u);
    EXPECT_EQ(le32(&with[18]), 1u);
    EXPECT_EQ(le32(&with[22]), 3u);
}

TEST(L16Layout, WholeFramesOnly) {
    const l16::Format stereo{2};
    const std::int16_t in[5] = {0x0102, -2, 3, 4, 5};
    std::uint8_t out[6] = {};
    EXPECT_EQ(stereo.encode_into(in, out), 2u);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x02);
    EXPECT_EQ(out[2], 0xFF);
    EXPECT_EQ(out[3], 0xFE);
    std::int16_t back[5] = {};
    EXPECT_EQ(stereo.decode_into(std::span(out, 3), back), 0u);
    EXPECT_EQ(stereo.decode_into(out, back), 2u);
    EXPECT_EQ(back[1], -2);
}

}  // namespace
}  // namespace kelvor::formats
