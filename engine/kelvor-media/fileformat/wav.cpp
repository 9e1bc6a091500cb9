#include "kelvor-media/fileformat/wav.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "kelvor-base/saturating.hpp"

namespace kelvor::formats::wav {
namespace {

void put_tag(std::uint8_t* p, const char (&tag)[5]) { std::memcpy(p, tag, 4); }
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::expected<Header, io::IoError> header(std::uint32_t rate, bool stereo, std::uint64_t data_bytes) {
    const std::uint32_t channels = stereo ? 2 : 1;
    const std::uint64_t byte_rate = std::uint64_t{rate} * 2 * channels;
    if (rate == 0 || byte_rate > 0xFFFFFFFF)
        return std::unexpected(io::IoError{io::IoError::Kind::InvalidInput,
                                           "a WAV header cannot describe " + std::to_string(rate) + " Hz"});
    const std::uint32_t block_align = 2 * channels;
    Header h{};
    std::uint8_t* p = h.data();
    const bool rf64 = data_bytes >= rf64_threshold;
    put_tag(p + 8, "WAVE");
    put32(p + 16, 28);
    if (rf64) {
        put_tag(p, "RF64");
        put32(p + 4, 0xFFFFFFFF);
        put_tag(p + 12, "ds64");
        put64(p + 20, saturating_add(data_bytes, 72u));
        put64(p + 28, data_bytes);
        put64(p + 36, data_bytes / block_align);
        put32(p + 44, 0);
        put32(p + 76, 0xFFFFFFFF);
    } else {
        put_tag(p, "RIFF");
        put32(p + 4, static_cast<std::uint32_t>(data_bytes + 72));
        put_tag(p + 12, "JUNK");
        put32(p + 76, static_cast<std::uint32_t>(data_bytes));
    }
    put_tag(p + 48, "fmt ");
    put32(p + 52, 16);
    put16(p + 56, 1);
    put16(p + 58, static_cast<std::uint16_t>(channels));
    put32(p + 60, rate);
    put32(p + 64, static_cast<std::uint32_t>(byte_rate));
    put16(p + 68, static_cast<std::uint16_t>(block_align));
    put16(p + 70, 16);
    put_tag(p + 72, "data");
    return h;
}

std::expected<Writer, io::IoError> Writer::start(io::Sink& sink, std::uint32_t rate, bool stereo) {
    auto first = header(rate, stereo, 0);
    if (!first) return std::unexpected(first.error());
    if (auto r = sink.rewind(); !r) return std::unexpected(r.error());
    auto origin = sink.position();
    if (!origin) return std::unexpected(origin.error());
    if (auto r = sink.write_all(*first); !r) return std::unexpected(r.error());
    return Writer(sink, *origin, rate, stereo);
}

std::expected<void, io::IoError> Writer::write(std::span<const std::int16_t> samples) {
    constexpr std::size_t chunk = 2048;
    while (!samples.empty()) {
        const std::size_t n = std::min(chunk, samples.size());
        for (std::size_t i = 0; i < n; ++i) {
            const auto v = static_cast<std::uint16_t>(samples[i]);
            bytes_[2 * i] = static_cast<std::uint8_t>(v);
            bytes_[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        if (auto r = sink_->write_all(std::span(bytes_.data(), 2 * n)); !r) return r;
        data_bytes_ = saturating_add(data_bytes_, 2 * n);
        samples = samples.subspan(n);
    }
    return {};
}

std::expected<void, io::IoError> Writer::update_header() {
    auto h = header(rate_, stereo_, data_bytes_);
    if (!h) return std::unexpected(h.error());
    auto end = sink_->position();
    if (!end) return std::unexpected(end.error());
    if (auto r = sink_->seek(origin_); !r) return r;
    if (auto r = sink_->write_all(*h); !r) return r;
    if (auto r = sink_->seek(*end); !r) return r;
    return sink_->flush();
}

}  // namespace kelvor::formats::wav
