/*
 * Turns datagrams into records, records into plaintext and handshake fragments into whole
 * messages, and builds the same layers for sending. Received bytes pass through Records, then
 * GcmProtection::open if encrypted, then Fragments and Reassembler; the caller connects these
 * steps. Parsed records and fragments are views into the caller's buffer, which must outlive them,
 * while open and Reassembler copy into storage of their own. Encoders append to `out`, so several
 * records or messages can share one buffer. Reassembler releases messages strictly in message_seq
 * order, the order in which Transcript hashes them if fed from it.
 */
#include "kelvor-dtls/record.hpp"

#include <algorithm>

#include "kelvor-core/crypto/aead.hpp"
#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor::dtls {

namespace wire {

// The range check comes before the first push, so a refused value leaves `out` unchanged.
Status put_u24(Bytes& out, std::uint32_t value) {
    if (value > 0xFFFFFF) return fail(DtlsError::TooLong);
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
    return {};
}

// The one-byte prefix can't count past 255, so that limit holds even when the caller passes a
// larger max. With min 0, an empty vector is written as a single zero byte.
Status put_vec8(Bytes& out, View bytes, std::size_t min, std::size_t max) {
    if (bytes.size() < min || bytes.size() > max || bytes.size() > 255) return fail(DtlsError::BadLength);
    out.push_back(static_cast<std::uint8_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
}

Status put_vec16(Bytes& out, View bytes, std::size_t min) {
    if (bytes.size() < min || bytes.size() > 65535) return fail(DtlsError::BadLength);
    put_u16(out, static_cast<std::uint16_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
}

// Splits a list of big-endian 16-bit values: C0 2B C0 2F gives 0xC02B and 0xC02F. An odd byte
// count fails, and empty input gives an empty list.
Result<std::vector<std::uint16_t>> elements(View bytes) {
    if (bytes.size() % 2 != 0) return fail(DtlsError::BadLength);
    std::vector<std::uint16_t> list;
    list.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        list.push_back(static_cast<std::uint16_t>(bytes[i] << 8 | bytes[i + 1]));
    return list;
}

// The cursor moves only after the size check, so a failed read consumes nothing. u16, u24 and take
// keep the same rule.
Result<std::uint8_t> Reader::u8() {
    if (rest_.empty()) return fail(DtlsError::Truncated);
    const std::uint8_t v = rest_[0];
    rest_ = rest_.subspan(1);
    return v;
}

Result<std::uint16_t> Reader::u16() {
    if (rest_.size() < 2) return fail(DtlsError::Truncated);
    const auto v = static_cast<std::uint16_t>(rest_[0] << 8 | rest_[1]);
    rest_ = rest_.subspan(2);
    return v;
}

Result<std::uint32_t> Reader::u24() {
    if (rest_.size() < 3) return fail(DtlsError::Truncated);
    const std::uint32_t v = std::uint32_t{rest_[0]} << 16 | std::uint32_t{rest_[1]} << 8 | rest_[2];
    rest_ = rest_.subspan(3);
    return v;
}

// The result points into the original input and copies nothing. Taking zero bytes succeeds even at
// the end.
Result<View> Reader::take(std::size_t n) {
    if (rest_.size() < n) return fail(DtlsError::Truncated);
    const View v = rest_.first(n);
    rest_ = rest_.subspan(n);
    return v;
}

// If the prefix is read but the body is short, the cursor stays behind the prefix. Treat a failure
// as the end of parsing instead of retrying with another read; vec16 and vec24 behave the same.
Result<View> Reader::vec8() {
    auto n = u8();
    if (!n) return fail(n.error());
    return take(*n);
}

Result<View> Reader::vec16() {
    auto n = u16();
    if (!n) return fail(n.error());
    return take(*n);
}

Result<View> Reader::vec24() {
    auto n = u24();
    if (!n) return fail(n.error());
    return take(*n);
}

}  // namespace wire

namespace ct {
// The comparison goes through the constant-time routine so that timing doesn't tell how many
// leading bytes of a secret value matched.
bool equal(View a, View b) { return crypto::constant_time_equal(a, b); }
}  // namespace ct

namespace {

void put_u48(Bytes& out, std::uint64_t v) {
    for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Has no bounds check: the caller must already know that b[i + 2] exists.
std::uint32_t u24_at(View b, std::size_t i) {
    return std::uint32_t{b[i]} << 16 | std::uint32_t{b[i + 1]} << 8 | b[i + 2];
}

}  // namespace

// Writes 13 bytes: type 1, version 2, epoch 2, sequence 6, length 2. A sequence number above 48
// bits is refused before anything is written, since put_u48 would silently drop its high bits.
Status RecordHeader::encode(Bytes& out) const {
    if (sequence_number > kMaxSequence) return fail(DtlsError::SequenceExhausted);
    out.push_back(content_type);
    out.push_back(version_major);
    out.push_back(version_minor);
    wire::put_u16(out, epoch);
    put_u48(out, sequence_number);
    wire::put_u16(out, length);
    return {};
}

Result<std::pair<Record, View>> Record::parse(View bytes) {
    if (bytes.size() < 13) return fail(DtlsError::Truncated);
    Record r;
    r.header.content_type = bytes[0];
    r.header.version_major = bytes[1];
    r.header.version_minor = bytes[2];
    r.header.epoch = static_cast<std::uint16_t>(bytes[3] << 8 | bytes[4]);
    std::uint64_t seq = 0;
    // Six bytes are folded in big-endian order, so the result can't exceed kMaxSequence.
    for (int i = 5; i < 11; ++i) seq = seq << 8 | bytes[i];
    r.header.sequence_number = seq;
    r.header.length = static_cast<std::uint16_t>(bytes[11] << 8 | bytes[12]);
    // The cap is 16384 + 2048 = 18432 bytes, leaving room for encryption overhead. It is tested
    // before the bytes present, so an oversized claim reports TooLong even in a short datagram.
    if (r.header.length > kMaxPlaintext + 2048) return fail(DtlsError::TooLong);
    if (bytes.size() - 13 < r.header.length) return fail(DtlsError::Truncated);
    r.fragment = bytes.subspan(13, r.header.length);
    return std::pair{r, bytes.subspan(13 + r.header.length)};
}

// Without a valid header there is no way to find the next record, so the first error sets done_
// and later calls return nullopt. An empty rest ends the walk without an error.
std::optional<Result<Record>> Records::next() {
    if (done_ || rest_.empty()) return std::nullopt;
    auto r = Record::parse(rest_);
    if (!r) {
        done_ = true;
        return Result<Record>(fail(r.error()));
    }
    rest_ = r->second;
    return Result<Record>(r->first);
}

Status encode_plaintext(std::uint8_t content_type, std::uint8_t major, std::uint8_t minor, std::uint16_t epoch,
                        std::uint64_t sequence_number, View payload, Bytes& out) {
    if (payload.size() > kMaxPlaintext) return fail(DtlsError::TooLong);
    // Only application data may have an empty payload; seal applies the same rule.
    if (payload.empty() && content_type != kApplicationData) return fail(DtlsError::BadLength);
    const RecordHeader h{content_type, major, minor, epoch, sequence_number,
                         static_cast<std::uint16_t>(payload.size())};
    // Remembers the old size so that a failed header encode, such as an exhausted sequence number,
    // leaves `out` as it was.
    const std::size_t mark = out.size();
    if (auto s = h.encode(out); !s) {
        out.resize(mark);
        return s;
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
}

GcmProtection::GcmProtection(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 4> iv)
    : aead_(std::make_unique<crypto::Aes128Gcm>(key)) {
    std::copy(iv.begin(), iv.end(), iv_.begin());
}
// Defined here because destroying aead_ needs the complete Aes128Gcm type, which the header only
// declares.
GcmProtection::~GcmProtection() { crypto::secure_wipe(iv_); }
// The move takes the cipher and leaves the source's aead_ null, so a moved-from object must not
// seal or open. iv_ is copied, and the source wipes its own copy when destroyed.
GcmProtection::GcmProtection(GcmProtection&&) noexcept = default;
GcmProtection& GcmProtection::operator=(GcmProtection&&) noexcept = default;

namespace {

// seq_num (8) || type (1) || version (2) || length (2)
std::array<std::uint8_t, 13> additional_data(std::uint64_t seq_num, std::uint8_t type, std::uint8_t major,
                                             std::uint8_t minor, std::size_t length) {
    // `length` is the plaintext length, not the record length with nonce and tag. Epoch 1,
    // sequence 5 and 100 bytes give 00 01 00 00 00 00 00 05, then type and version, then 00 64.
    // Both directions must build this identically or the tag won't match.
    std::array<std::uint8_t, 13> ad{};
    for (int i = 0; i < 8; ++i) ad[i] = static_cast<std::uint8_t>(seq_num >> (56 - 8 * i));
    ad[8] = type;
    ad[9] = major;
    ad[10] = minor;
    ad[11] = static_cast<std::uint8_t>(length >> 8);
    ad[12] = static_cast<std::uint8_t>(length);
    return ad;
}

}  // namespace

// Appends header, 8-byte explicit nonce, ciphertext and 16-byte tag. The caller must never repeat
// an epoch and sequence pair under one key, because the nonce comes from it and GCM breaks on
// reuse. `plaintext` must not point into `out`, which may reallocate as it grows.
Status GcmProtection::seal(std::uint8_t content_type, std::uint8_t major, std::uint8_t minor, std::uint16_t epoch,
                           std::uint64_t sequence_number, View plaintext, Bytes& out) {
    if (plaintext.size() > kMaxPlaintext) return fail(DtlsError::TooLong);
    if (plaintext.empty() && content_type != kApplicationData) return fail(DtlsError::BadLength);
    // Past this check the header encode below can't fail, so its result is ignored.
    if (sequence_number > kMaxSequence) return fail(DtlsError::SequenceExhausted);
    // The epoch fills the top 16 bits and the sequence the lower 48, so the two can't overlap.
    const std::uint64_t seq_num = std::uint64_t{epoch} << 48 | sequence_number;
    std::array<std::uint8_t, 12> nonce{};
    std::copy(iv_.begin(), iv_.end(), nonce.begin());
    // The 4-byte iv_ comes first, then the combined number in big-endian order.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(seq_num >> (56 - 8 * i));
    const auto ad = additional_data(seq_num, content_type, major, minor, plaintext.size());
    const RecordHeader h{content_type, major, minor, epoch, sequence_number,
                         static_cast<std::uint16_t>(plaintext.size() + 24)};
    const std::size_t mark = out.size();
    (void)h.encode(out);
    // Only the last 8 nonce bytes travel; the receiver already holds the first 4 as its iv.
    out.insert(out.end(), nonce.begin() + 4, nonce.end());
    const std::size_t body = out.size();
    // Grows to the final size before taking pointers, since a later resize could move the buffer
    // under them.
    out.resize(body + plaintext.size() + 16);
    aead_->seal(nonce, ad, plaintext, out.data() + body,
                std::span<std::uint8_t, 16>(out.data() + body + plaintext.size(), 16));
    (void)mark;
    return {};
}

Status GcmProtection::open(const Record& record, Bytes& out) {
    const View f = record.fragment;
    // The explicit nonce (8) and the tag (16) need 24 bytes. Exactly 24 is accepted and decrypts
    // to an empty plaintext.
    if (f.size() <= 23) return fail(DtlsError::RecordAuthentication);
    if (f.size() > kMaxPlaintext + 24) return fail(DtlsError::TooLong);
    const std::size_t plain_len = f.size() - 24;
    std::array<std::uint8_t, 12> nonce{};
    std::copy(iv_.begin(), iv_.end(), nonce.begin());
    // The explicit nonce is taken from the record, not rebuilt from the header, so a peer may
    // choose it differently from seal. The header's epoch and sequence are still authenticated
    // through the additional data.
    std::copy(f.begin(), f.begin() + 8, nonce.begin() + 4);
    const std::uint64_t seq_num = std::uint64_t{record.header.epoch} << 48 | record.header.sequence_number;
    const auto ad = additional_data(seq_num, record.header.content_type, record.header.version_major,
                                    record.header.version_minor, plain_len);
    const std::size_t mark = out.size();
    out.resize(mark + plain_len);
    if (!aead_->open(nonce, ad, f.subspan(8, plain_len), std::span<const std::uint8_t, 16>(f.data() + 8 + plain_len, 16),
                     out.data() + mark)) {
        // Wipes first because resize only shortens the vector and would leave unauthenticated
        // plaintext in its spare capacity.
        crypto::secure_wipe(out.data() + mark, plain_len);
        out.resize(mark);
        return fail(DtlsError::RecordAuthentication);
    }
    return {};
}

// An alert must be exactly two bytes with level 1 (warning) or 2 (fatal). The description is
// passed on unchecked, so callers must expect unknown values.
Result<Alert> Alert::parse(View bytes) {
    if (bytes.size() < 2) return fail(DtlsError::Truncated);
    if (bytes.size() > 2) return fail(DtlsError::TrailingBytes);
    if (bytes[0] != 1 && bytes[0] != 2) return fail(DtlsError::BadValue);
    return Alert{bytes[0], bytes[1]};
}

// The masks keep each value within 24 bits so put_u24 can't fail and its result can be ignored.
// Callers check the ranges first, otherwise high bits would be lost.
void FragmentHeader::write(Bytes& out) const {
    out.push_back(msg_type);
    (void)wire::put_u24(out, length & 0xFFFFFF);
    wire::put_u16(out, message_seq);
    (void)wire::put_u24(out, fragment_offset & 0xFFFFFF);
    (void)wire::put_u24(out, fragment_length & 0xFFFFFF);
}

Result<std::pair<Fragment, View>> Fragment::parse(View bytes) {
    if (bytes.size() < 12) return fail(DtlsError::Truncated);
    Fragment f;
    f.msg_type = bytes[0];
    f.length = u24_at(bytes, 1);
    f.message_seq = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    f.fragment_offset = u24_at(bytes, 6);
    f.fragment_length = u24_at(bytes, 9);
    if (std::uint64_t{f.fragment_offset} + f.fragment_length > f.length) return fail(DtlsError::BadValue);
    // An empty fragment of a non-empty message would add nothing, so it is refused. A message of
    // length 0 is still carried by one empty fragment.
    if (f.length > 0 && f.fragment_length == 0) return fail(DtlsError::BadValue);
    if (bytes.size() - 12 < f.fragment_length) return fail(DtlsError::Truncated);
    f.bytes = bytes.subspan(12, f.fragment_length);
    return std::pair{f, bytes.subspan(12 + f.fragment_length)};
}

Status Fragment::encode(Bytes& out) const {
    if (length > 0xFFFFFF) return fail(DtlsError::TooLong);
    // The sum is done in 64 bits because these fields may hold any 32-bit value here, and a
    // wrapped sum could pass the check.
    if (std::uint64_t{fragment_offset} + fragment_length > length) return fail(DtlsError::BadValue);
    if (fragment_length == 0 && length > 0) return fail(DtlsError::BadValue);
    if (fragment_length != bytes.size()) return fail(DtlsError::BadLength);
    FragmentHeader{msg_type, length, message_seq, fragment_offset, fragment_length}.write(out);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
}

std::optional<Result<Fragment>> Fragments::next() {
    if (done_ || rest_.empty()) return std::nullopt;
    auto f = Fragment::parse(rest_);
    if (!f) {
        done_ = true;
        return Result<Fragment>(fail(f.error()));
    }
    rest_ = f->second;
    return Result<Fragment>(f->first);
}

// Writes the message as one fragment, with offset 0 and fragment length equal to the full length.
Status encode_message(std::uint8_t msg_type, std::uint16_t message_seq, View body, Bytes& out) {
    if (body.size() > 0xFFFFFF) return fail(DtlsError::TooLong);
    const auto n = static_cast<std::uint32_t>(body.size());
    FragmentHeader{msg_type, n, message_seq, 0, n}.write(out);
    out.insert(out.end(), body.begin(), body.end());
    return {};
}

Result<std::vector<Bytes>> fragment_message(std::uint8_t msg_type, std::uint16_t message_seq, View body,
                                            std::size_t room) {
    if (body.size() > 0xFFFFFF) return fail(DtlsError::TooLong);
    if (room <= 12) return fail(DtlsError::MtuTooSmall);
    // Capping at kMaxPlaintext lets each piece, header included, fit one record. With room 512,
    // chunk is 500, so a 1200-byte body gives pieces at offsets 0, 500 and 1000 carrying 500, 500
    // and 200 bytes.
    const std::size_t chunk = std::min(room, kMaxPlaintext) - 12;
    const auto length = static_cast<std::uint32_t>(body.size());
    std::vector<Bytes> out;
    // The loop below would produce nothing for an empty body, yet the peer still needs a header to
    // see the message.
    if (body.empty()) {
        out.emplace_back();
        FragmentHeader{msg_type, 0, message_seq, 0, 0}.write(out.back());
        return out;
    }
    for (std::size_t off = 0; off < body.size(); off += chunk) {
        const std::size_t n = std::min(chunk, body.size() - off);
        Bytes f;
        f.reserve(12 + n);
        FragmentHeader{msg_type, length, message_seq, static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(n)}
            .write(f);
        f.insert(f.end(), body.begin() + static_cast<std::ptrdiff_t>(off),
                 body.begin() + static_cast<std::ptrdiff_t>(off + n));
        out.push_back(std::move(f));
    }
    return out;
}

// A fragment agrees if type and total length match and every byte that overlaps received data is
// the same. With [0,10) held and a fragment at offset 6 of length 8, buffer bytes 6 to 9 are
// compared with the fragment's first 4. Gaps are skipped because their zeros are only filler.
bool Partial::agrees(const Fragment& f) const {
    if (f.msg_type != msg_type || f.length != buffer.size()) return false;
    const std::uint32_t s = f.fragment_offset, e = f.fragment_offset + f.fragment_length;
    for (const auto& [rs, re] : ranges) {
        const std::uint32_t lo = std::max(s, rs), hi = std::min(e, re);
        if (lo >= hi) continue;
        if (!std::equal(buffer.begin() + lo, buffer.begin() + hi, f.bytes.begin() + (lo - s))) return false;
    }
    return true;
}

// Works out the merged ranges first and changes buffer and ranges only after both checks pass, so
// a refusal leaves the partial as it was.
Status Partial::add(std::uint32_t offset, View bytes, std::size_t range_limit) {
    const std::uint64_t end64 = std::uint64_t{offset} + bytes.size();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
    merged.reserve(ranges.size() + 1);
    std::uint32_t s = offset;
    std::uint64_t e = end64;
    bool placed = false;
    for (const auto& r : ranges) {
        // The strict comparison makes touching ranges merge. With [0,10) and [20,30) held, adding
        // 10 bytes at offset 10 grows the new range to [0,20), then to [0,30), leaving one range.
        if (r.second < s) {
            merged.push_back(r);
        } else if (r.first > e) {
            if (!placed) {
                merged.emplace_back(s, static_cast<std::uint32_t>(e));
                placed = true;
            }
            merged.push_back(r);
        } else {
            s = std::min(s, r.first);
            e = std::max<std::uint64_t>(e, r.second);
        }
    }
    if (!placed) merged.emplace_back(s, static_cast<std::uint32_t>(std::min<std::uint64_t>(e, 0xFFFFFFFFu)));
    // Counts after merging, so a fragment that fills a gap is accepted even when the list is
    // already at its limit.
    if (merged.size() > range_limit) return fail(DtlsError::TooLong);
    if (end64 > buffer.size()) return fail(DtlsError::BadValue);
    std::copy(bytes.begin(), bytes.end(), buffer.begin() + offset);
    ranges = std::move(merged);
    return {};
}

// Ranges are kept merged, so a full message is one range from 0 to the end. An empty message needs
// no bytes and is complete at once.
bool Partial::complete() const {
    return buffer.empty() || (ranges.size() == 1 && ranges[0].first == 0 && ranges[0].second == buffer.size());
}

// Reserves memory for a new partial, evicting only messages later than it, so data needed sooner
// isn't lost to data needed later. `replaced` is the size of the partial about to be overwritten,
// which no longer counts.
Status Reassembler::make_room(std::uint16_t message_seq, std::optional<std::size_t> replaced,
                              std::size_t new_length) {
    const std::size_t base = buffered_ - replaced.value_or(0);
    std::size_t ahead = 0;
    for (const auto& p : partials_)
        if (p.message_seq > message_seq) ahead += p.buffer.size();
    // Tests whether evicting every later partial would be enough, so a hopeless request fails
    // before anything is dropped. With 16384 bytes each held for messages 1 and 2 and a limit of
    // 32768, a 1000-byte message 0 passes; dropping message 2 suffices and buffered_ becomes
    // 17384.
    if (base - ahead + new_length > limits_.max_buffered) return fail(DtlsError::TooLong);
    std::size_t now = base;
    while (now + new_length > limits_.max_buffered) {
        // The partial furthest ahead goes first; among equals the later one.
        std::size_t victim = partials_.size();
        for (std::size_t i = 0; i < partials_.size(); ++i) {
            if (partials_[i].message_seq <= message_seq) continue;
            if (victim == partials_.size() || partials_[i].message_seq >= partials_[victim].message_seq) victim = i;
        }
        if (victim == partials_.size()) return fail(DtlsError::TooLong);
        now -= partials_[victim].buffer.size();
        partials_.erase(partials_.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    buffered_ = now + new_length;
    return {};
}

// Checks the fragment, then extends a matching partial or starts a fresh one. A conflict with
// stored bytes starts the message over from the new fragment, reported as Replaced.
Result<Reassembler::Offer> Reassembler::offer(const Fragment& f) {
    if (f.message_seq < next_) return Offer::Old;
    // Widening to 32 bits stops the sum wrapping near 65535. With next_ at 3 and max_ahead 8,
    // messages 3 to 10 are accepted.
    if (std::uint32_t{f.message_seq} >= std::uint32_t{next_} + limits_.max_ahead) return fail(DtlsError::BadValue);
    if (f.fragment_length != f.bytes.size() || std::uint64_t{f.fragment_offset} + f.fragment_length > f.length ||
        (f.length > 0 && f.fragment_length == 0))
        return fail(DtlsError::BadValue);
    if (f.length > limits_.max_message) return fail(DtlsError::TooLong);

    auto it = std::find_if(partials_.begin(), partials_.end(),
                           [&](const Partial& p) { return p.message_seq == f.message_seq; });
    if (it != partials_.end() && it->agrees(f)) {
        if (auto s = it->add(f.fragment_offset, f.bytes, limits_.max_ranges); !s) return fail(s.error());
        return Offer::Stored;
    }
    // The new partial is filled before make_room runs, so a fragment that can't be stored evicts
    // nothing and leaves the old partial in place.
    Partial p;
    p.buffer.assign(f.length, 0);
    p.message_seq = f.message_seq;
    p.msg_type = f.msg_type;
    if (auto s = p.add(f.fragment_offset, f.bytes, limits_.max_ranges); !s) return fail(s.error());
    std::optional<std::size_t> replaced;
    if (it != partials_.end()) replaced = it->buffer.size();
    if (auto s = make_room(f.message_seq, replaced, p.buffer.size()); !s) return fail(DtlsError::TooLong);
    // make_room may have dropped later partials: find the one to replace again.
    it = std::find_if(partials_.begin(), partials_.end(),
                      [&](const Partial& q) { return q.message_seq == f.message_seq; });
    if (it != partials_.end()) {
        *it = std::move(p);
        return Offer::Replaced;
    }
    partials_.push_back(std::move(p));
    return Offer::Stored;
}

// Returns the next message only once it is complete; later ones wait even if finished. Call it
// until it returns nullopt, since one fragment may unblock several messages.
std::optional<ReassembledMessage> Reassembler::next_message() {
    auto it = std::find_if(partials_.begin(), partials_.end(),
                           [&](const Partial& p) { return p.message_seq == next_; });
    if (it == partials_.end() || !it->complete()) return std::nullopt;
    ReassembledMessage m{std::move(it->buffer), it->message_seq, it->msg_type};
    // Uses m.body because the partial's buffer has just been moved out.
    buffered_ -= m.body.size();
    partials_.erase(it);
    ++next_;
    return m;
}

void Reassembler::reset(std::uint16_t next_expected) {
    partials_.clear();
    buffered_ = 0;
    next_ = next_expected;
}

// Hashes each message as if sent in one fragment, so both sides get the same digest however it was
// split. A 300-byte body puts 00 01 2C in the length and again in the fragment length, with offset
// zero.
Status Transcript::add(std::uint8_t msg_type, std::uint16_t message_seq, View body) {
    if (body.size() > 0xFFFFFF) return fail(DtlsError::TooLong);
    std::array<std::uint8_t, 12> h{};
    const auto n = static_cast<std::uint32_t>(body.size());
    h[0] = msg_type;
    h[1] = static_cast<std::uint8_t>(n >> 16);
    h[2] = static_cast<std::uint8_t>(n >> 8);
    h[3] = static_cast<std::uint8_t>(n);
    h[4] = static_cast<std::uint8_t>(message_seq >> 8);
    h[5] = static_cast<std::uint8_t>(message_seq);
    h[9] = h[1];
    h[10] = h[2];
    h[11] = h[3];
    sha_.update(h);
    sha_.update(body);
    return {};
}

}  // namespace kelvor::dtls
