#include "kelvor-rtp/avpf/session.hpp"

#include <algorithm>

#include "kelvor-rtp/rtcp/packet.hpp"

namespace kelvor::rtp::avpf {

namespace {
constexpr std::uint16_t max_nack_step = 64;

void add(std::uint64_t& counter, std::uint64_t n) noexcept {
    counter = counter > UINT64_MAX - n ? UINT64_MAX : counter + n;
}
}  // namespace

void FeedbackState::arrived(std::uint16_t sequence, Instant now) noexcept {
    if (!highest) {
        highest = sequence;
        return;
    }
    const std::uint16_t step = static_cast<std::uint16_t>(sequence - *highest);
    if (step == 0) return;
    if (step & 0x8000) {
        // An older packet arrived after all: no longer ask for it.
        auto* end = std::remove(pending.data(), pending.data() + pending_count, sequence);
        pending_count = static_cast<std::size_t>(end - pending.data());
        return;
    }
    const std::uint16_t previous = *highest;
    highest = sequence;
    if (!generic_nack || step < 2 || step > max_nack_step) return;
    bool added = false;
    for (std::uint16_t i = 1; i < step && pending_count < max_pending_nacks; ++i) {
        const std::uint16_t missing = static_cast<std::uint16_t>(previous + i);
        if (std::find(pending.data(), pending.data() + pending_count, missing) != pending.data() + pending_count) continue;
        pending[pending_count++] = missing;
        added = true;
    }
    if (added) timer.feedback(now, std::nullopt, 0.0);
}

NackEntries FeedbackState::take_nacks() noexcept {
    NackEntries out;
    for (std::size_t i = 0; i < pending_count; ++i) {
        const std::uint16_t seq = pending[i];
        bool covered = false;
        for (std::size_t e = 0; e < out.count && !covered; ++e) {
            const std::uint16_t d = static_cast<std::uint16_t>(seq - out.items[e].pid);
            covered = d == 0 || (d <= 16 && (out.items[e].blp >> (d - 1) & 1));
        }
        if (covered) continue;
        if (out.count > 0) {
            NackEntry& last = out.items[out.count - 1];
            const std::uint16_t d = static_cast<std::uint16_t>(seq - last.pid);
            if (d >= 1 && d <= 16) {
                last.blp = static_cast<std::uint16_t>(last.blp | 1u << (d - 1));
                continue;
            }
        }
        out.items[out.count++] = NackEntry{seq, 0};
    }
    pending_count = 0;
    return out;
}

void FeedbackState::sent(bool reduced_size_packet, std::span<const NackEntry> entries) noexcept {
    if (reduced_size_packet) {
        add(counts.reduced_size_packets, 1);
    } else {
        compound_sent = true;
    }
    if (entries.empty()) return;
    add(counts.nacks_sent, 1);
    for (const NackEntry& e : entries) add(counts.packets_nacked, e.packets());
}

void take_feedback(std::uint32_t ssrc, FeedbackState& state, std::span<const std::uint8_t> bytes) noexcept {
    rtcp::PacketCursor cursor(bytes);
    while (auto packet = cursor.next()) {
        const auto p = *packet;
        if (p.size() < 4 || p[1] != rtcp::rtpfb_type || (p[0] & 0x1F) != generic_nack_fmt) continue;
        std::size_t body = p.size() - 4;
        if (p[0] & 0x20) {
            const std::size_t pad = body == 0 ? 0 : p.back();
            if (pad == 0 || pad > body) continue;
            body -= pad;
        }
        if (body < 12 || (body - 8) % 4 != 0) continue;
        if (rtcp::get32(p.data() + 8) != ssrc) continue;
        add(state.counts.nacks_received, 1);
        for (std::size_t at = 12; at + 4 <= 4 + body; at += 4) {
            add(state.counts.packets_asked_for, NackEntry{rtcp::get16(p.data() + at), rtcp::get16(p.data() + at + 2)}.packets());
        }
    }
}

}  // namespace kelvor::rtp::avpf
