/*
 * Protects outgoing and unprotects incoming RTP and RTCP packets in place, and keeps the state
 * that has to last between packets. Security joins one Protector to a current Unprotector and,
 * after a rekey, the previous one. Sending checks limits and room, settles the index, encrypts and
 * then appends the trailers. Receiving measures the trailers, finds the index, refuses replays,
 * and checks the tag, where there is one, before decrypting. Sequence state, replay windows and
 * packet counts move only at the end of a successful call.
 */
#include "kelvor-rtp/srtp/security.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-rtp/srtp/bytes.hpp"

namespace kelvor::srtp {

namespace {

using Kind = SrtpError::Kind;

std::unexpected<SrtpError> fail(Kind k) { return std::unexpected(SrtpError::of(k)); }

std::unexpected<SrtpError> bad_length(std::size_t length) {
    SrtpError e = SrtpError::of(Kind::BadPacketLength);
    e.length = length;
    return std::unexpected(e);
}

std::unexpected<SrtpError> too_small(std::size_t needed, std::size_t capacity) {
    SrtpError e = SrtpError::of(Kind::BufferTooSmall);
    e.needed = needed;
    e.capacity = capacity;
    return std::unexpected(e);
}

// length must fit e.mki; callers pass the configured MKI's length, which Mki::create holds to 16
// at most.
std::unexpected<SrtpError> unknown_mki(const std::uint8_t* received, std::size_t length) {
    SrtpError e = SrtpError::of(Kind::UnknownMki);
    std::memcpy(e.mki.data(), received, length);
    e.mki_length = static_cast<std::uint8_t>(length);
    return std::unexpected(e);
}

// Parsed RTP header in host byte order; length is the offset at which the payload starts.
struct Header {
    std::size_t length;
    std::uint16_t seq;
    std::uint32_t ssrc;
};

// Version 2, CSRCs and the extension all inside `size` bytes.
std::optional<Header> read_header(const std::uint8_t* p, std::size_t size) {
    if (size < 12 || (p[0] >> 6) != 2) return std::nullopt;
    // The low four bits count 4-byte CSRCs. With two CSRCs and an extension of one word, length
    // goes 12 + 8 = 20, then 20 + 4 + 4 = 28.
    std::size_t length = 12 + 4 * std::size_t{p[0] & 0x0fu};
    if (p[0] & 0x10u) {
        // The extension's own 4-byte header must be inside the packet before its word count is
        // read from it.
        if (length + 4 > size) return std::nullopt;
        length += 4 + 4 * std::size_t{get_u16(p + length + 2)};
    }
    if (length > size) return std::nullopt;
    return Header{length, get_u16(p + 2), get_u32(p + 8)};
}

// The number of distinct packet indices: 32 bits of rollover counter plus 16 of sequence number
// for RTP, 31 bits for RTCP. Going past it under one key would repeat an index.
constexpr std::uint64_t kRtpBound = std::uint64_t{1} << 48;
constexpr std::uint64_t kRtcpBound = std::uint64_t{1} << 31;

std::uint64_t limit(const ProtectionParams& p, std::uint64_t bound) {
    if (!p.lifetime) return bound;
    // A lifetime of 1000 admits 999 packets, and 0 is kept at 0 rather than wrapping to a huge
    // limit.
    const std::uint64_t l = *p.lifetime == 0 ? 0 : *p.lifetime - 1;
    return std::min(l, bound);
}

std::size_t mki_length(const ProtectionParams& p) { return p.mki ? p.mki->length() : 0; }

// The SRTP trailer tag: none when a MAC suite does not authenticate.
std::size_t rtp_tag(const ProtectionParams& p) {
    const SuiteInfo& si = info(p.suite);
    if (si.aead) return 16;
    return p.authenticate_rtp ? si.rtp_tag : 0;
}

}  // namespace

std::optional<Mki> Mki::create(unsigned __int128 value, std::uint8_t length) {
    if (length < 1 || length > 16) return std::nullopt;
    // The value must fit: 256 in one byte is refused. Length 16 skips the test, as shifting a
    // 128-bit value by 128 is undefined.
    if (length < 16 && (value >> (8 * length)) != 0) return std::nullopt;
    Mki m;
    m.length_ = length;
    for (std::uint8_t i = 0; i < length; ++i) {
        // Most significant byte first: 0x0102 with length 4 becomes 00 00 01 02.
        m.bytes_[i] = static_cast<std::uint8_t>(value >> (8 * (length - 1 - i)));
    }
    return m;
}

// A window with every bit set, for a source of which only the highest index is remembered.
// Everything up to highest counts as replayed and only larger indices get through.
ReplayWindow ReplayWindow::all_seen(std::uint64_t highest) {
    ReplayWindow w;
    w.bits_ = ~static_cast<unsigned __int128>(0);
    w.highest_ = highest;
    w.any_ = true;
    return w;
}

bool ReplayWindow::replayed(std::uint64_t index) const {
    if (!any_ || index > highest_) return false;
    // Bit number back stands for index highest_ - back. With highest_ 1000, index 873 is bit 127
    // and is looked up; 872 is too old to track and is treated as replayed.
    const std::uint64_t back = highest_ - index;
    if (back > 127) return true;
    return ((bits_ >> back) & 1u) != 0;
}

void ReplayWindow::accept(std::uint64_t index) {
    if (!any_) {
        bits_ = 1;
        highest_ = index;
        any_ = true;
        return;
    }
    if (index > highest_) {
        const std::uint64_t d = index - highest_;
        // From highest_ 10 to 13 the bits move up by 3, so 10 is now bit 3 and 13 is bit 0. A jump
        // of 128 or more leaves no old index in range, and such a shift would be undefined.
        bits_ = d < 128 ? (bits_ << d) | 1u : 1u;
        highest_ = index;
        return;
    }
    // The distance must be below 128, which holds because callers ask replayed() first and stop
    // when it says yes.
    bits_ |= static_cast<unsigned __int128>(1) << (highest_ - index);
}

// A known SSRC is updated in place, so it never takes two entries. A new one goes to the cursor,
// which runs round the array and overwrites the entry added longest ago.
void Forgotten::note(std::uint32_t ssrc, std::uint64_t highest) {
    for (auto& e : entries_) {
        if (e && e->ssrc == ssrc) {
            e->highest = highest;
            return;
        }
    }
    entries_[cursor_] = Entry{ssrc, highest};
    cursor_ = (cursor_ + 1) % kEntries;
}

std::optional<std::uint64_t> Forgotten::get(std::uint32_t ssrc) const {
    for (const auto& e : entries_) {
        if (e && e->ssrc == ssrc) return e->highest;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Sending half

Protector::Protector(const ProtectionParams& params, const Master& master)
    : params_(params), derived_(params.suite, params.key_derivation_rate, master) {}

// Only parameters and derived keys change. The sequence state, RTCP index and packet counts carry
// on, so a stream that keeps its master key does not use an index again.
void Protector::replace_keys(const ProtectionParams& params, const Master& master) {
    params_ = params;
    derived_ = Derived(params.suite, params.key_derivation_rate, master);
}

std::expected<std::size_t, SrtpError> Protector::protect_rtp(std::uint8_t* buffer, std::size_t capacity,
                                                             std::size_t length) {
    if (!derived_.has_keys()) return fail(Kind::NoSessionKeys);
    if (rtp_count_ >= limit(params_, kRtpBound)) return fail(Kind::KeyExhausted);
    if (length > capacity) return bad_length(length);
    if (length == 0) return bad_length(0);
    const auto header = read_header(buffer, length);
    if (!header) return fail(Kind::MalformedHeader);
    const SuiteInfo& si = info(params_.suite);
    const std::size_t tag = rtp_tag(params_);
    const std::size_t mki = mki_length(params_);
    // Room for all trailers is checked before the first byte is changed, so this refusal leaves
    // the packet as it was.
    const std::size_t needed = length + tag + mki;
    if (needed > capacity) return too_small(needed, capacity);

    const std::uint16_t s = header->seq;
    std::uint32_t roc = 0;
    if (last_) {
        // The difference is taken modulo 2^16 and read as signed, so a wrap still counts as
        // forward: 65534 to 1 gives 3. A repeat gives 0 and a jump of 32768 or more is negative;
        // both are refused, which keeps an index from being encrypted twice.
        const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(s - last_->seq));
        if (diff <= 0) return fail(Kind::SequenceNotAdvancing);
        roc = last_->roc;
        // Forward but numerically smaller means the sequence number wrapped, as from 65534 to 1.
        // At the largest rollover counter there is no next index, so sending stops.
        if (s < last_->seq) {
            if (roc == std::numeric_limits<std::uint32_t>::max()) return fail(Kind::SequenceNotAdvancing);
            ++roc;
        }
    }
    const std::uint64_t index = (std::uint64_t{roc} << 16) | s;
    const std::span<std::uint8_t> packet(buffer, capacity);
    const std::size_t payload = length - header->length;

    std::size_t end = length;
    // AEAD suites encrypt whatever encrypt_rtp says; the flag matters only to the others.
    if (si.aead) {
        auto engine = derived_.rtp(index);
        if (!engine) return std::unexpected(engine.error());
        if (!(*engine)->aead_seal_rtp(packet, header->length, header->ssrc, roc, s, header->length, payload)) {
            return fail(Kind::CipherFailed);
        }
        end += 16;
    } else if (params_.encrypt_rtp) {
        auto engine = derived_.rtp(index);
        if (!engine) return std::unexpected(engine.error());
        if (!(*engine)->encrypt_rtp(packet, header->ssrc, index, roc, header->length, payload)) {
            return fail(Kind::CipherFailed);
        }
    }
    // Taken before the MKI is appended, since the MAC covers header and payload but not the MKI.
    const std::size_t authenticated = end;
    if (mki > 0) {
        std::memcpy(buffer + end, params_.mki->bytes().data(), mki);
        end += mki;
    }
    if (!si.aead && params_.authenticate_rtp) {
        auto engine = derived_.rtp(index);
        if (!engine) return std::unexpected(engine.error());
        std::uint8_t roc_bytes[4];
        // The rollover counter is authenticated but not sent, so a receiver that estimates it
        // wrongly sees a tag mismatch.
        put_u32(roc_bytes, roc);
        (*engine)->tag({packet.first(authenticated), std::span<const std::uint8_t>(roc_bytes)}, tag, buffer + end);
        end += tag;
    }
    // Reached only on success: a call that failed earlier leaves the last sequence number and the
    // count as they were.
    last_ = Last{s, roc};
    ++rtp_count_;
    return end;
}

std::expected<std::size_t, SrtpError> Protector::protect_rtcp(std::uint8_t* buffer, std::size_t capacity,
                                                              std::size_t length) {
    if (!derived_.has_keys()) return fail(Kind::NoSessionKeys);
    if (rtcp_count_ >= limit(params_, kRtcpBound)) return fail(Kind::KeyExhausted);
    if (length > capacity || length < 8) return bad_length(length);
    const SuiteInfo& si = info(params_.suite);
    const std::size_t mki = mki_length(params_);
    // 20 is the 16-byte GCM tag plus the 4-byte index word; 14 is that word plus a 10-byte MAC.
    const std::size_t needed = length + mki + (si.aead ? 20 : 14);
    if (needed > capacity) return too_small(needed, capacity);

    const std::span<std::uint8_t> packet(buffer, capacity);
    const std::uint32_t ssrc = get_u32(buffer + 4);
    const std::uint32_t i = next_rtcp_index_;
    const bool e = params_.encrypt_rtcp;
    // The top bit tells the receiver whether the payload is encrypted: index 5 gives 0x80000005
    // with encryption and 5 without.
    const std::uint32_t word = i | (e ? 0x80000000u : 0u);

    std::size_t end = length;
    if (si.aead) {
        auto engine = derived_.rtcp(i);
        if (!engine) return std::unexpected(engine.error());
        if (!(*engine)->aead_seal_rtcp(packet, ssrc, i, word, e, 8, length - 8)) return fail(Kind::CipherFailed);
        end += 16;
    } else if (e) {
        auto engine = derived_.rtcp(i);
        if (!engine) return std::unexpected(engine.error());
        if (!(*engine)->encrypt_rtcp(packet, ssrc, i, word, 8, length - 8)) return fail(Kind::CipherFailed);
    }
    // The word goes in before the MAC is computed, as the MAC covers it. For AEAD suites it
    // follows the GCM tag and was authenticated as associated data.
    put_u32(buffer + end, word);
    end += 4;
    if (si.aead) {
        if (mki > 0) {
            std::memcpy(buffer + end, params_.mki->bytes().data(), mki);
            end += mki;
        }
    } else {
        auto engine = derived_.rtcp(i);
        if (!engine) return std::unexpected(engine.error());
        const std::size_t authenticated = end;
        if (mki > 0) {
            std::memcpy(buffer + end, params_.mki->bytes().data(), mki);
            end += mki;
        }
        (*engine)->tag({packet.first(authenticated)}, 10, buffer + end);
        end += 10;
    }
    // Stays within 31 bits, wrapping to 0. The packet limit of at most 2^31 stops sending before
    // an index comes round again.
    next_rtcp_index_ = (i + 1) & 0x7fffffffu;
    ++rtcp_count_;
    return end;
}

// ---------------------------------------------------------------------------------------
// Receiving half

Unprotector::Unprotector(const ProtectionParams& params, const Master& master)
    : params_(params), derived_(params.suite, params.key_derivation_rate, master) {}

// The replay windows, rollover counters and packet counts survive, so packets accepted before the
// change are still refused as replays after it.
void Unprotector::replace_keys(const ProtectionParams& params, const Master& master) {
    params_ = params;
    derived_ = Derived(params.suite, params.key_derivation_rate, master);
}

template <class Source>
void Unprotector::store(std::array<std::optional<Source>, kSlots>& slots, std::uint64_t& clock,
                        Forgotten& forgotten, Source source) {
    // Stops at the maximum instead of wrapping to 0, which would make the newest source look like
    // the oldest.
    if (clock < std::numeric_limits<std::uint64_t>::max()) ++clock;
    source.stamp = clock;
    std::optional<Source>* target = nullptr;
    // The whole array is searched for the SSRC before a free slot is considered; otherwise one
    // source could end up in two slots with separate windows.
    for (auto& s : slots) {
        if (s && s->ssrc == source.ssrc) {
            target = &s;
            break;
        }
    }
    if (target == nullptr) {
        for (auto& s : slots) {
            if (!s) {
                target = &s;
                break;
            }
        }
    }
    if (target == nullptr) {
        // All slots are occupied at this point, so each can be dereferenced. The source accepted
        // least recently has the smallest stamp and gives way.
        target = &slots[0];
        for (auto& s : slots) {
            if (s->stamp < (*target)->stamp) target = &s;
        }
        // The evicted source's highest index is kept, so its old packets cannot pass as new when
        // the SSRC returns.
        if (auto h = (*target)->window.highest()) forgotten.note((*target)->ssrc, *h);
    }
    *target = std::move(source);
}

std::expected<std::size_t, SrtpError> Unprotector::unprotect_rtp(std::uint8_t* buffer, std::size_t length) {
    if (!derived_.has_keys()) return fail(Kind::NoSessionKeys);
    if (rtp_count_ >= limit(params_, kRtpBound)) return fail(Kind::KeyExhausted);
    const SuiteInfo& si = info(params_.suite);
    const std::size_t tag = rtp_tag(params_);
    const std::size_t mki = mki_length(params_);
    // Checked before subtracting, so body cannot wrap round. With a 10-byte tag and a 4-byte MKI,
    // a packet of 100 bytes has a body of 86.
    if (length < tag + mki) return bad_length(length);
    const std::size_t body = length - tag - mki;
    if (body == 0) return bad_length(0);
    const auto header = read_header(buffer, body);
    if (!header) return fail(Kind::MalformedHeader);

    // All changes are made to this copy, which store() writes back once the packet has passed. A
    // rejected packet moves no window and evicts no source.
    RtpSource source;
    source.ssrc = header->ssrc;
    bool found = false;
    for (const auto& s : rtp_slots_) {
        if (s && s->ssrc == header->ssrc) {
            source = *s;
            found = true;
            break;
        }
    }
    if (!found) {
        if (auto h = rtp_forgotten_.get(header->ssrc)) {
            // An evicted source resumes from its highest index: 0x20005 gives rollover counter 2
            // and last sequence number 5, with everything up to there seen.
            source.window = ReplayWindow::all_seen(*h);
            source.last_seq = static_cast<std::uint16_t>(*h & 0xffffu);
            source.roc = static_cast<std::uint32_t>(std::min<std::uint64_t>(*h >> 16, 0xffffffffu));
        }
    }

    // RFC 3711 Appendix A: the rollover counter this packet most likely belongs to.
    const std::uint16_t s = header->seq;
    // A source's first packet is compared with its own sequence number, so it takes the starting
    // rollover counter unchanged.
    const int sl = source.last_seq ? *source.last_seq : s;
    std::uint32_t v = source.roc;
    // A gap of more than half the range means the two numbers lie on either side of a wrap. With
    // counter 3, last 10 and new 65530, the packet is a late one from counter 2; with last 65530
    // and new 10, it belongs to counter 4.
    if (sl < 32768) {
        if (int{s} - sl > 32768) v = source.roc - 1;
    } else if (int{s} < sl - 32768) {
        v = source.roc + 1;
    }
    const std::uint64_t index = (std::uint64_t{v} << 16) | s;
    if (source.window.replayed(index)) return fail(Kind::Replayed);

    // Keys for another r are only tried here. Until the commit at the end the old ones stay in
    // force, so a forged index that fails the tag check cannot displace them.
    auto candidate = derived_.rtp_candidate(index);
    if (!candidate) return std::unexpected(candidate.error());
    // May point into candidate, so it must not be used once the commit below has moved that away.
    const Engine* engine = *candidate ? &(*candidate)->engine : derived_.rtp_engine();
    const std::span<std::uint8_t> packet(buffer, length);
    const std::size_t payload = body - header->length;

    if (si.aead) {
        // AEAD packets end in ciphertext, tag, MKI, so the MKI is 16 bytes past the body. The MAC
        // suites put it straight after the body, ahead of their tag.
        if (mki > 0 && !crypto::constant_time_equal({buffer + body + 16, mki}, params_.mki->bytes())) {
            return unknown_mki(buffer + body + 16, mki);
        }
        if (!engine->aead_open_rtp(packet, header->length, header->ssrc, v, s, header->length, payload + 16)) {
            return fail(Kind::AuthenticationFailed);
        }
    } else {
        if (mki > 0 && !crypto::constant_time_equal({buffer + body, mki}, params_.mki->bytes())) {
            return unknown_mki(buffer + body, mki);
        }
        if (params_.authenticate_rtp) {
            std::uint8_t roc_bytes[4];
            put_u32(roc_bytes, v);
            // 20 bytes hold a full HMAC-SHA1, of which only the first tag bytes are written and
            // compared.
            std::uint8_t expected[20];
            engine->tag({packet.first(body), std::span<const std::uint8_t>(roc_bytes)}, tag, expected);
            if (!crypto::constant_time_equal({expected, tag}, {buffer + body + mki, tag})) {
                return fail(Kind::AuthenticationFailed);
            }
        }
        // Decryption overwrites the payload, so it has to follow the tag check, which runs over
        // the encrypted bytes.
        if (params_.encrypt_rtp && !engine->encrypt_rtp(packet, header->ssrc, index, v, header->length, payload)) {
            return fail(Kind::CipherFailed);
        }
    }

    derived_.commit_rtp(std::move(*candidate));
    if (!source.last_seq) {
        source.last_seq = s;
    } else if (v == source.roc) {
        // A late packet with the same counter must not pull the last sequence number back, or the
        // next estimate would start from the wrong place.
        source.last_seq = std::max(s, *source.last_seq);
    } else if (v == source.roc + 1) {
        source.last_seq = s;
        source.roc = v;
    }
    source.window.accept(index);
    store(rtp_slots_, rtp_clock_, rtp_forgotten_, source);
    ++rtp_count_;
    return body;
}

std::expected<std::size_t, SrtpError> Unprotector::unprotect_rtcp(std::uint8_t* buffer, std::size_t length) {
    if (!derived_.has_keys()) return fail(Kind::NoSessionKeys);
    if (rtcp_count_ >= limit(params_, kRtcpBound)) return fail(Kind::KeyExhausted);
    const SuiteInfo& si = info(params_.suite);
    const std::size_t mki = mki_length(params_);
    // Bytes after the E||index word, and what must precede it besides the 8 header bytes.
    const std::size_t after = si.aead ? mki : mki + 10;
    const std::size_t before = si.aead ? 16 : 0;
    // Shortest packet without an MKI: 8 + 16 + 4 = 28 bytes for AEAD, 8 + 4 + 10 = 22 otherwise.
    // This also keeps word_at - 16 below from wrapping round.
    if (length < 8 + before + 4 + after) return bad_length(length);
    const std::size_t word_at = length - after - 4;
    const std::uint32_t word = get_u32(buffer + word_at);
    const std::uint32_t ssrc = get_u32(buffer + 4);
    // The index travels in the packet, so nothing is estimated as it is for RTP; the replay test
    // uses it before it has been authenticated, and the window moves only afterwards.
    const std::uint32_t index = word & 0x7fffffffu;
    const bool e = (word >> 31) != 0;

    RtcpSource source;
    source.ssrc = ssrc;
    bool found = false;
    for (const auto& s : rtcp_slots_) {
        if (s && s->ssrc == ssrc) {
            source = *s;
            found = true;
            break;
        }
    }
    if (!found) {
        if (auto h = rtcp_forgotten_.get(ssrc)) source.window = ReplayWindow::all_seen(*h);
    }
    if (source.window.replayed(index)) return fail(Kind::Replayed);
    if (mki > 0 && !crypto::constant_time_equal({buffer + word_at + 4, mki}, params_.mki->bytes())) {
        return unknown_mki(buffer + word_at + 4, mki);
    }

    auto candidate = derived_.rtcp_candidate(index);
    if (!candidate) return std::unexpected(candidate.error());
    const Engine* engine = *candidate ? &(*candidate)->engine : derived_.rtcp_engine();
    const std::span<std::uint8_t> packet(buffer, length);

    std::size_t plain = word_at;
    if (si.aead) {
        if (!engine->aead_open_rtcp(packet, ssrc, index, word, e, 8, word_at - 8)) {
            return fail(Kind::AuthenticationFailed);
        }
        // The GCM tag sits between payload and index word, so the plain packet ends 16 bytes
        // earlier than with a MAC suite.
        plain = word_at - 16;
    } else {
        std::uint8_t expected[20];
        // Covers everything through the index word, so the E flag and index are authenticated; the
        // MKI behind it is not.
        engine->tag({packet.first(word_at + 4)}, 10, expected);
        if (!crypto::constant_time_equal({expected, 10}, {buffer + length - 10, 10})) {
            return fail(Kind::AuthenticationFailed);
        }
        if (e && !engine->encrypt_rtcp(packet, ssrc, index, word, 8, word_at - 8)) return fail(Kind::CipherFailed);
    }

    // Past all checks: keys, window, slot and count now change together.
    derived_.commit_rtcp(std::move(*candidate));
    source.window.accept(index);
    store(rtcp_slots_, rtcp_clock_, rtcp_forgotten_, source);
    ++rtcp_count_;
    return plain;
}

// ---------------------------------------------------------------------------------------
// One stream

Security::Security(const ProtectionParams& local, const Master& local_key, const ProtectionParams& remote,
                   const Master& remote_key)
    : protector_(local, local_key), current_(remote, remote_key) {}

namespace {
bool same_master(const Master& a, const Master& b) {
    // Both compared every time, so timing says nothing about which differed.
    const bool key = crypto::constant_time_equal(a.key(), b.key());
    const bool salt = crypto::constant_time_equal(a.salt(), b.salt());
    return key && salt;
}
}  // namespace

void Security::rekey_local(const ProtectionParams& params, const Master& key, bool keep) {
    // With the same master key, a fresh Protector would restart its rollover counter and RTCP
    // index and so repeat keystream. The state is dropped only when the key differs and keep is
    // false.
    if (keep || same_master(key, protector_.master())) {
        protector_.replace_keys(params, key);
    } else {
        protector_ = Protector(params, key);
    }
}

void Security::rekey_remote(const ProtectionParams& params, const Master& key, bool keep) {
    if (keep || same_master(key, current_.master())) {
        current_.replace_keys(params, key);
        return;
    }
    // The old receiver moves here with its windows intact, so packets still under way can be
    // opened. Only one is held: another rekey replaces it.
    previous_.emplace(std::move(current_));
    current_ = Unprotector(params, key);
    grace_ = kGrace;
}

std::expected<std::size_t, SrtpError> Security::unprotect_rtp(std::uint8_t* buffer, std::size_t length) {
    auto r = current_.unprotect_rtp(buffer, length);
    if (r) {
        // One packet accepted under the new keys shows the sender has switched, so the old
        // receiver is dropped.
        previous_.reset();
        return r;
    }
    if (!previous_) return r;
    // Counts RTP packets that the current keys refused. The old receiver still gets to try the
    // packet that brings the count to 0 and is dropped after it.
    if (grace_ > 0) --grace_;
    auto old = previous_->unprotect_rtp(buffer, length);
    if (grace_ == 0) previous_.reset();
    // If both fail, the caller gets the current receiver's error, not the old one's.
    return old ? old : r;
}

std::expected<std::size_t, SrtpError> Security::unprotect_rtcp(std::uint8_t* buffer, std::size_t length) {
    auto r = current_.unprotect_rtcp(buffer, length);
    if (r) {
        previous_.reset();
        return r;
    }
    if (!previous_) return r;
    // RTCP failures do not use up the grace count, so only RTP traffic or a success under the
    // current keys ends the old receiver's time.
    auto old = previous_->unprotect_rtcp(buffer, length);
    return old ? old : r;
}

}  // namespace kelvor::srtp
