/*
 * Reads and writes STUN messages: a 20 byte header, then attributes padded to four bytes. Parsing
 * walks the attributes once for their bounds and the place of the integrity attributes, then again
 * to check the lengths of the visible ones; lookups and verification rely on both walks. Building
 * appends to one buffer, keeps its length field current and uses state_ to refuse attributes that
 * may not follow an integrity or a fingerprint. On both sides a MAC or CRC is computed with the
 * length the message would have if it ended right after that attribute.
 */
#include "kelvor-nat/stun/message.hpp"

#include <algorithm>
#include <cstdio>

#include "kelvor-core/crypto/hmac_stream.hpp"
#include "kelvor-nat/stun/address.hpp"

namespace kelvor::nat::stun {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }
// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// What a reader checks of one attribute's value length.
enum class Rule : std::uint8_t { None, Exact, AtLeast, Even, Address, ErrorCode, Sha256Mac };
// `n` is the operand of Exact and AtLeast; the other rules do not read it.
struct Known {
    std::uint16_t type;
    Rule rule;
    std::uint16_t n;
};
// The table serves two readers: check_length takes the rule from it, and check_comprehension
// treats a listed type as understood. Adding a row therefore also stops that type from being
// reported as unknown.
constexpr Known kKnown[] = {
    {attr::MappedAddress, Rule::Address, 0},
    {attr::Username, Rule::None, 0},
    {attr::MessageIntegrity, Rule::Exact, 20},
    {attr::ErrorCode, Rule::ErrorCode, 4},
    {attr::UnknownAttributes, Rule::Even, 0},
    {attr::ChannelNumber, Rule::Exact, 4},
    {attr::Lifetime, Rule::Exact, 4},
    {attr::XorPeerAddress, Rule::Address, 0},
    {attr::Data, Rule::None, 0},
    {attr::Realm, Rule::None, 0},
    {attr::Nonce, Rule::None, 0},
    {attr::XorRelayedAddress, Rule::Address, 0},
    {attr::RequestedAddressFamily, Rule::Exact, 4},
    {attr::EvenPort, Rule::Exact, 1},
    {attr::RequestedTransport, Rule::Exact, 4},
    {attr::DontFragment, Rule::Exact, 0},
    {attr::MessageIntegritySha256, Rule::Sha256Mac, 0},
    {attr::PasswordAlgorithm, Rule::AtLeast, 4},
    {attr::XorMappedAddress, Rule::Address, 0},
    {attr::ReservationToken, Rule::Exact, 8},
    {attr::Priority, Rule::Exact, 4},
    {attr::UseCandidate, Rule::Exact, 0},
    {attr::AdditionalAddressFamily, Rule::Exact, 4},
    {attr::AddressErrorCode, Rule::AtLeast, 4},
    {attr::PasswordAlgorithms, Rule::None, 0},
    {attr::Icmp, Rule::Exact, 8},
    {attr::Software, Rule::None, 0},
    {attr::AlternateServer, Rule::Address, 0},
    {attr::Fingerprint, Rule::Exact, 4},
    {attr::IceControlled, Rule::Exact, 8},
    {attr::IceControlling, Rule::Exact, 8},
};

const Known* known(std::uint16_t type) {
    for (const Known& k : kKnown)
        if (k.type == type) return &k;
    return nullptr;
}

std::optional<ParseError> check_length(const Attribute& a) {
    const Known* k = known(a.type);
    // A type outside the table passes with any length, since there is no rule to hold it to.
    if (!k) return std::nullopt;
    const std::size_t n = a.value.size();
    const auto bad_length = ParseError{ParseError::Kind::BadAttributeLength, a.type, static_cast<std::uint32_t>(n)};
    switch (k->rule) {
        case Rule::None: return std::nullopt;
        case Rule::Exact: return n == k->n ? std::nullopt : std::optional(bad_length);
        case Rule::AtLeast: return n >= k->n ? std::nullopt : std::optional(bad_length);
        case Rule::Even: return n % 2 == 0 ? std::nullopt : std::optional(bad_length);
        case Rule::Sha256Mac:
            // The MAC may be truncated, in steps of four bytes: 16, 20 and 32 pass, 18 and 12 do
            // not.
            return n >= 16 && n <= 32 && n % 4 == 0 ? std::nullopt : std::optional(bad_length);
        case Rule::Address: {
            // The size test comes first because the family is read from the second byte. The size
            // must then fit the family, so address::decode succeeds on a value that passed.
            const bool ok = n >= 2 && ((a.value[1] == 1 && n == 8) || (a.value[1] == 2 && n == 20));
            if (ok) return std::nullopt;
            return ParseError{ParseError::Kind::BadAddress, a.type};
        }
        case Rule::ErrorCode: {
            if (n < 4) return bad_length;
            // The class is the low three bits of the third byte and the number is the fourth: 438
            // arrives as 4 and 38. Classes 3 to 6 and numbers up to 99 are accepted.
            const std::uint8_t cls = a.value[2] & 7;
            const std::uint8_t number = a.value[3];
            if (cls < 3 || cls > 6 || number > 99) return ParseError{ParseError::Kind::BadErrorCode, cls, number};
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// One entry for each byte value, computed with the reflected CRC-32 polynomial, so crc32 can
// advance a whole byte per step. The constexpr constructor lets the table be built at compile
// time.
struct CrcTable {
    std::uint32_t t[256];
    constexpr CrcTable() : t{} {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
}

}  // namespace

// The inversion on entry undoes the one on exit, so calls chain: passing the result for one piece
// as `crc` for the next gives the CRC of both joined. verify_fingerprint depends on this.
std::uint32_t crc32(Bytes data, std::uint32_t crc) {
    crc = ~crc;
    for (std::uint8_t b : data) crc = kCrc.t[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// The meaning of a, b and c depends on the kind: for AttributeOverrun they are the offset, the
// bytes needed and the bytes left. snprintf cuts the text to the buffer.
std::string ParseError::message() const {
    char buf[160];
    switch (kind) {
        case Kind::TooShort: std::snprintf(buf, sizeof buf, "%u bytes, a STUN header needs %u", a, b); break;
        case Kind::NotStun: std::snprintf(buf, sizeof buf, "the two top bits are not zero"); break;
        case Kind::BadCookie: std::snprintf(buf, sizeof buf, "magic cookie 0x%08x", a); break;
        case Kind::UnalignedLength: std::snprintf(buf, sizeof buf, "length %u is not a multiple of four", a); break;
        case Kind::LengthMismatch: std::snprintf(buf, sizeof buf, "a message of %u bytes in %u bytes", a, b); break;
        case Kind::AttributeOverrun:
            std::snprintf(buf, sizeof buf, "the attribute at %u needs %u bytes, %u remain", a, b, c);
            break;
        case Kind::BadAttributeLength: std::snprintf(buf, sizeof buf, "attribute 0x%04x of length %u", a, b); break;
        case Kind::BadAddress: std::snprintf(buf, sizeof buf, "attribute 0x%04x is not an address", a); break;
        case Kind::BadErrorCode: std::snprintf(buf, sizeof buf, "error class %u number %u", a, b); break;
    }
    return buf;
}

std::string BuildError::message() const {
    char buf[120];
    switch (kind) {
        case Kind::Order: std::snprintf(buf, sizeof buf, "attribute 0x%04x cannot follow the integrity", a); break;
        case Kind::ValueTooLong: std::snprintf(buf, sizeof buf, "attribute 0x%04x of %u bytes", a, b); break;
        case Kind::MessageTooLong: std::snprintf(buf, sizeof buf, "a message length of %u", a); break;
        case Kind::BadErrorCode: std::snprintf(buf, sizeof buf, "error code %u", a); break;
    }
    return buf;
}

// --- reading ---

Attribute Attributes::iterator::operator*() const {
    // There are no bounds checks here: the walk in parse_prefix has already shown that the header
    // and value lie inside the message.
    const std::uint8_t* p = msg_.data() + pos_;
    return Attribute{be16(p), pos_, msg_.subspan(pos_ + 4, be16(p + 2))};
}

Attributes::iterator& Attributes::iterator::operator++() {
    // Steps over the header and the padded value: a value of 5 bytes advances by 12.
    pos_ += 4 + padded(be16(msg_.data() + pos_ + 2));
    return *this;
}

// Walks entries made of an algorithm number, a parameter length and padded parameters. It ends at
// the first entry that is cut short, and stays ended because pos_ does not move.
std::optional<std::uint16_t> OfferedAlgorithms::next() {
    // The first test keeps the subtraction from wrapping around.
    if (pos_ > value_.size() || value_.size() - pos_ < 4) return std::nullopt;
    const std::uint16_t algorithm = be16(value_.data() + pos_);
    const std::size_t entry = 4 + padded(be16(value_.data() + pos_ + 2));
    // The padding counts too, so a last entry whose parameters lack their padding is not returned.
    if (entry > value_.size() - pos_) return std::nullopt;
    pos_ += entry;
    return algorithm;
}

// For a buffer that holds exactly one message: bytes left over after it are an error here, while
// parse_prefix accepts them and leaves them out of the message.
std::expected<Message, ParseError> Message::parse(Bytes bytes) {
    auto m = parse_prefix(bytes);
    if (m && m->size() != bytes.size())
        return std::unexpected(ParseError{ParseError::Kind::LengthMismatch, static_cast<std::uint32_t>(m->size()),
                                          static_cast<std::uint32_t>(bytes.size())});
    return m;
}

std::expected<Message, ParseError> Message::parse_prefix(Bytes bytes) {
    using K = ParseError::Kind;
    if (bytes.size() < kHeaderSize)
        return std::unexpected(ParseError{K::TooShort, static_cast<std::uint32_t>(bytes.size()), 20});
    if (bytes[0] & 0xC0) return std::unexpected(ParseError{K::NotStun});
    const std::uint32_t cookie = be32(bytes.data() + 4);
    // The cookie is checked before the length field is used, so bytes of some other protocol are
    // reported as such and not as a broken length.
    if (cookie != kMagicCookie) return std::unexpected(ParseError{K::BadCookie, cookie});
    const std::uint16_t length = be16(bytes.data() + 2);
    if (length % 4) return std::unexpected(ParseError{K::UnalignedLength, length});
    // Held in size_t, as the header plus the largest aligned length, 20 + 65532, does not fit in
    // 16 bits.
    const std::size_t total = kHeaderSize + length;
    if (total > bytes.size())
        return std::unexpected(
            ParseError{K::LengthMismatch, static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(bytes.size())});

    Message m;
    // The message is a view of the caller's bytes, and so are the attribute values taken from it;
    // the buffer must outlive them.
    m.bytes_ = bytes.first(total);
    // Zero stands for "not seen", which is unambiguous because an attribute ends at 24 or later.
    // The first of each kind counts and repeats do not move the mark.
    std::size_t mi_end = 0, sha_end = 0;
    for (std::size_t pos = kHeaderSize; pos < total;) {
        const std::size_t remaining = total - pos;
        if (remaining < 4) return std::unexpected(ParseError{K::AttributeOverrun, static_cast<std::uint32_t>(pos), 4,
                                                             static_cast<std::uint32_t>(remaining)});
        const std::uint16_t type = be16(bytes.data() + pos);
        const std::size_t full = 4 + padded(be16(bytes.data() + pos + 2));
        // Compared with the padding included, so the last attribute must carry its padding as
        // well.
        if (full > remaining)
            return std::unexpected(ParseError{K::AttributeOverrun, static_cast<std::uint32_t>(pos),
                                              static_cast<std::uint32_t>(full), static_cast<std::uint32_t>(remaining)});
        pos += full;
        if (type == attr::MessageIntegrity && mi_end == 0) mi_end = pos;
        if (type == attr::MessageIntegritySha256 && sha_end == 0) sha_end = pos;
    }
    if (mi_end == 0 && sha_end == 0) {
        m.order_ = IntegrityOrder::NoIntegrity;
    } else if (mi_end != 0 && (sha_end == 0 || mi_end < sha_end)) {
        // limit_ is the end of whichever integrity attribute comes first. With a MESSAGE-INTEGRITY
        // at offset 40 it is 40 + 4 + 20 = 64, and visible hides most of what starts there or
        // later.
        m.order_ = IntegrityOrder::Sha1First;
        m.limit_ = mi_end;
    } else {
        m.order_ = IntegrityOrder::Sha256First;
        m.limit_ = sha_end;
    }

    const std::uint16_t type = be16(bytes.data());
    // The two class bits sit inside the method bits, at 4 and 8, so the method is gathered from
    // three pieces. The type 0x0101 gives method 1 and class 2, a Binding success response.
    m.method_ = static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
    m.class_ = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
    std::copy(bytes.begin() + 8, bytes.begin() + 20, m.id_.begin());

    // A second walk, because visible needs order_ and limit_, which are settled once the whole
    // message has been scanned. A bad length in a hidden attribute does not reject the message.
    for (Attribute a : m.attributes()) {
        // A MESSAGE-INTEGRITY-SHA256 after a MESSAGE-INTEGRITY is visible, so it is
        // checked by the visibility rule itself.
        if (!m.visible(a)) continue;
        if (auto e = check_length(a)) return std::unexpected(*e);
    }
    return m;
}

// Attributes behind the first integrity attribute are not covered by its MAC, so they are treated
// as if they were not there. The exceptions are the fingerprint, and a SHA-256 integrity that
// follows a SHA-1 one.
bool Message::visible(const Attribute& a) const {
    return order_ == IntegrityOrder::NoIntegrity || a.type == attr::Fingerprint || a.offset < limit_ ||
           (a.type == attr::MessageIntegritySha256 && order_ == IntegrityOrder::Sha1First);
}

// Returns the first visible attribute of the type; later repeats are ignored. The accessors and
// the verifiers go through here, so the visibility rule applies to them too.
std::optional<Attribute> Message::locate(std::uint16_t type) const {
    for (Attribute a : attributes())
        if (a.type == type && visible(a)) return a;
    return std::nullopt;
}

std::optional<Bytes> Message::username() const {
    if (auto a = locate(attr::Username)) return a->value;
    return std::nullopt;
}

std::optional<ErrorCode> Message::error_code() const {
    auto a = locate(attr::ErrorCode);
    if (!a || a->value.size() < 4) return std::nullopt;
    // Class 4 and number 38 give 438. The rest of the value is the reason text, which may be
    // empty.
    return ErrorCode{static_cast<std::uint16_t>((a->value[2] & 7) * 100 + a->value[3]), a->value.subspan(4)};
}

std::optional<SocketAddr> Message::mapped_address() const {
    if (auto a = locate(attr::MappedAddress)) return address::decode(a->value);
    return std::nullopt;
}

std::optional<SocketAddr> Message::alternate_server() const {
    if (auto a = locate(attr::AlternateServer)) return address::decode(a->value);
    return std::nullopt;
}

std::optional<SocketAddr> Message::xor_mapped_address() const {
    // The message's own id unmasks the address, so a response needs no id from the caller.
    if (auto a = locate(attr::XorMappedAddress)) return address::decode_xor(a->value, id_);
    return std::nullopt;
}

std::optional<std::uint32_t> Message::priority() const {
    auto a = locate(attr::Priority);
    if (!a || a->value.size() != 4) return std::nullopt;
    return be32(a->value.data());
}

std::optional<std::uint64_t> Message::ice_controlling() const {
    auto a = locate(attr::IceControlling);
    if (!a || a->value.size() != 8) return std::nullopt;
    return be64(a->value.data());
}

std::optional<std::uint64_t> Message::ice_controlled() const {
    auto a = locate(attr::IceControlled);
    if (!a || a->value.size() != 8) return std::nullopt;
    return be64(a->value.data());
}

// With both attributes visible the answer is Sha1, because that one is asked for first.
Integrity Message::has_integrity() const {
    if (locate(attr::MessageIntegrity)) return Integrity::Sha1;
    if (locate(attr::MessageIntegritySha256)) return Integrity::Sha256;
    return Integrity::None;
}

// Recomputes the MAC over the bytes before the attribute, with the length field set as the sender
// had it when signing. Absent means there is no visible attribute of the type, which callers tell
// apart from Invalid.
Verification Message::verify_mac(std::uint16_t type, Bytes key) const {
    auto a = locate(type);
    if (!a) return Verification::Absent;
    // The length counts from after the 20 byte header to the end of this attribute: offset + 4 +
    // padded size - 20. A 20 byte MAC at offset 40 gives 44, and 20 + 44 = 64 is where it ends.
    const std::size_t adjusted = a->offset + padded(a->value.size()) - 16;
    if (adjusted >= 65536 || a->offset < 4 || a->offset > bytes_.size()) return Verification::Invalid;
    const bool sha1 = type == attr::MessageIntegrity;
    // A SHA-1 MAC must be complete. A SHA-256 one may be shorter than 32 bytes and is compared
    // over the length it has; parsing has already refused fewer than 16.
    if (sha1 ? a->value.size() != 20 : a->value.size() > 32) return Verification::Invalid;
    crypto::HmacStream mac(sha1 ? crypto::HmacStream::Hash::Sha1 : crypto::HmacStream::Hash::Sha256, key);
    // The received length may also count later attributes such as the fingerprint, so the first
    // four bytes are hashed from a patched copy. The message itself stays unchanged.
    const std::uint8_t head[4] = {bytes_[0], bytes_[1], static_cast<std::uint8_t>(adjusted >> 8),
                                  static_cast<std::uint8_t>(adjusted)};
    mac.update(head);
    mac.update(bytes_.subspan(4, a->offset - 4));
    const auto expected = mac.finish();
    std::uint8_t diff = 0;
    // Differences are gathered without leaving early, so the running time does not tell where the
    // first wrong byte is.
    for (std::size_t i = 0; i < a->value.size(); ++i) diff |= a->value[i] ^ expected[i];
    return diff == 0 ? Verification::Valid : Verification::Invalid;
}

Verification Message::verify_integrity(Bytes key) const { return verify_mac(attr::MessageIntegrity, key); }

Verification Message::verify_integrity_sha256(Bytes key) const {
    return verify_mac(attr::MessageIntegritySha256, key);
}

Verification Message::verify_fingerprint() const {
    auto a = locate(attr::Fingerprint);
    if (!a) return Verification::Absent;
    const std::size_t n = a->offset;
    // The upper bound keeps the adjusted length in 16 bits: 65547 - 12 = 65535.
    if (a->value.size() != 4 || n < 12 || n > 65547 || n > bytes_.size()) return Verification::Invalid;
    // The attribute takes 8 bytes and the header of 20 is not counted, so the length is offset + 8
    // - 20. A fingerprint at offset 64 gives 52.
    const std::size_t adjusted = n - 12;
    const std::uint8_t head[4] = {bytes_[0], bytes_[1], static_cast<std::uint8_t>(adjusted >> 8),
                                  static_cast<std::uint8_t>(adjusted)};
    std::uint32_t crc = crc32(head);
    // Goes on from the CRC of the patched head, as if both pieces were one buffer.
    crc = crc32(bytes_.subspan(4, n - 4), crc);
    return (be32(a->value.data()) ^ kFingerprintXor) == crc ? Verification::Valid : Verification::Invalid;
}

std::optional<UnknownAttributes> Message::check_comprehension() const {
    UnknownAttributes u;
    for (Attribute a : attributes()) {
        // Types from 0x8000 up are optional to understand and may be ignored; an unknown one below
        // that must be reported.
        if (a.type >= 0x8000 || !visible(a) || known(a.type)) continue;
        // The list has a fixed size: further types set `more` and are not stored. A type that
        // occurs twice is listed twice.
        if (u.count < u.types.size())
            u.types[u.count++] = a.type;
        else
            u.more = true;
    }
    if (u.count == 0) return std::nullopt;
    return u;
}

// --- writing ---

std::uint16_t message_type(Class cls, std::uint16_t method) {
    const auto c = static_cast<std::uint16_t>(cls);
    return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                                      ((c & 1) << 4) | ((c & 2) << 7));
}

MessageBuilder::MessageBuilder(Class cls, std::uint16_t method, const TransactionId& id)
    : MessageBuilder(cls, method, id, std::vector<std::uint8_t>{}) {}

// Takes over the caller's vector so that its capacity can be reused; its contents are discarded.
MessageBuilder::MessageBuilder(Class cls, std::uint16_t method, const TransactionId& id,
                               std::vector<std::uint8_t> storage)
    : bytes_(std::move(storage)), id_(id) {
    bytes_.clear();
    bytes_.reserve(84);
    const std::uint16_t type = message_type(cls, method);
    // The length field starts at zero and is rewritten by each call that adds an attribute.
    bytes_ = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0, 0x21, 0x12, 0xA4, 0x42};
    bytes_.insert(bytes_.end(), id.begin(), id.end());
}

void MessageBuilder::set_length(std::uint16_t n) {
    if (bytes_.size() >= 4) put16(bytes_, 2, n);
}

// Before any integrity every type is allowed. After the SHA-1 one, the SHA-256 integrity and the
// fingerprint remain; after the SHA-256 one, just the fingerprint; after the fingerprint, nothing.
std::expected<void, BuildError> MessageBuilder::check_order(std::uint16_t type) const {
    const bool ok = state_ == State::Open ||
                    (state_ == State::AfterIntegrity &&
                     (type == attr::MessageIntegritySha256 || type == attr::Fingerprint)) ||
                    (state_ == State::AfterIntegritySha256 && type == attr::Fingerprint);
    if (!ok) return std::unexpected(BuildError{BuildError::Kind::Order, type});
    return {};
}

std::expected<void, BuildError> MessageBuilder::append(std::uint16_t type, Bytes value) {
    if (value.size() >= 65536)
        return std::unexpected(BuildError{BuildError::Kind::ValueTooLong, type, static_cast<std::uint32_t>(value.size())});
    // The new message length, without the header but with this attribute's own four bytes and
    // padding. A first attribute of 5 bytes gives 20 - 20 + 4 + 8 = 12.
    const std::size_t length = bytes_.size() - kHeaderSize + 4 + padded(value.size());
    // Both size checks come before the first write, so a refused attribute leaves the message as
    // it was.
    if (length >= 65536)
        return std::unexpected(BuildError{BuildError::Kind::MessageTooLong, static_cast<std::uint32_t>(length)});
    bytes_.push_back(static_cast<std::uint8_t>(type >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(type));
    // The attribute's own length leaves the padding out; the message length includes it.
    bytes_.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    // Fills up with zeros: three after a value of 5 bytes, none after one of 8.
    bytes_.resize(bytes_.size() + padded(value.size()) - value.size(), 0);
    put16(bytes_, 2, static_cast<std::uint16_t>(length));
    return {};
}

std::expected<void, BuildError> MessageBuilder::add(std::uint16_t type, Bytes value) {
    if (auto ok = check_order(type); !ok) return ok;
    return append(type, value);
}

std::expected<void, BuildError> MessageBuilder::add_xor_address(std::uint16_t type, const SocketAddr& a) {
    if (auto ok = check_order(type); !ok) return ok;
    std::array<std::uint8_t, 20> buf{};
    // Coded with the builder's own id, the one in the header, which the receiver uses to decode.
    const std::size_t n = address::encode_xor(a, id_, buf);
    return append(type, Bytes(buf.data(), n));
}

std::expected<void, BuildError> MessageBuilder::add_error_code(std::uint16_t code, std::string_view reason) {
    if (state_ != State::Open) return std::unexpected(BuildError{BuildError::Kind::Order, attr::ErrorCode});
    // Accepts 300 to 699, the range whose class the reader takes. 438 is stored as 4 and 38.
    if (code / 100 < 3 || code / 100 > 6) return std::unexpected(BuildError{BuildError::Kind::BadErrorCode, code});
    std::vector<std::uint8_t> v{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
    v.insert(v.end(), reason.begin(), reason.end());
    return append(attr::ErrorCode, v);
}

std::expected<void, BuildError> MessageBuilder::add_unknown_attributes(std::span<const std::uint16_t> types) {
    if (state_ != State::Open) return std::unexpected(BuildError{BuildError::Kind::Order, attr::UnknownAttributes});
    std::vector<std::uint8_t> v;
    // Two bytes for each type; an odd count leaves a value such as 6 bytes, which append pads to
    // 8.
    for (std::uint16_t t : types) {
        v.push_back(static_cast<std::uint8_t>(t >> 8));
        v.push_back(static_cast<std::uint8_t>(t));
    }
    return append(attr::UnknownAttributes, v);
}

std::expected<void, BuildError> MessageBuilder::add_message_integrity(Bytes key) {
    if (state_ != State::Open) return std::unexpected(BuildError{BuildError::Kind::Order, attr::MessageIntegrity});
    const std::size_t size = bytes_.size();
    if (size >= 65532)
        return std::unexpected(BuildError{BuildError::Kind::MessageTooLong, static_cast<std::uint32_t>(size + 4)});
    // The MAC covers the length field, so the length that includes this attribute must be in place
    // before hashing: size + 24 - 20. The check above keeps it below 65536.
    put16(bytes_, 2, static_cast<std::uint16_t>(size + 4));
    crypto::HmacStream mac(crypto::HmacStream::Hash::Sha1, key);
    mac.update(bytes_);
    const auto out = mac.finish();
    // Written directly rather than through append, as the length field already counts these 24
    // bytes.
    bytes_.insert(bytes_.end(), {0x00, 0x08, 0x00, 20});
    bytes_.insert(bytes_.end(), out.begin(), out.begin() + 20);
    state_ = State::AfterIntegrity;
    return {};
}

std::expected<void, BuildError> MessageBuilder::add_message_integrity_sha256(Bytes key) {
    // Allowed on an open message or after a SHA-1 integrity, in which case the MAC covers that
    // attribute too.
    if (state_ == State::AfterIntegritySha256 || state_ == State::AfterFingerprint)
        return std::unexpected(BuildError{BuildError::Kind::Order, attr::MessageIntegritySha256});
    const std::size_t size = bytes_.size();
    if (size >= 65520)
        return std::unexpected(BuildError{BuildError::Kind::MessageTooLong, static_cast<std::uint32_t>(size + 16)});
    // The attribute is 4 + 32 bytes, so the length becomes size + 36 - 20. As with SHA-1, it must
    // be set before the hash is taken.
    put16(bytes_, 2, static_cast<std::uint16_t>(size + 16));
    crypto::HmacStream mac(crypto::HmacStream::Hash::Sha256, key);
    mac.update(bytes_);
    const auto out = mac.finish();
    bytes_.insert(bytes_.end(), {0x00, 0x1C, 0x00, 32});
    bytes_.insert(bytes_.end(), out.begin(), out.end());
    state_ = State::AfterIntegritySha256;
    return {};
}

// Allowed after either integrity or without one. It closes the message: no other attribute is
// accepted afterwards.
std::expected<void, BuildError> MessageBuilder::add_fingerprint() {
    if (state_ == State::AfterFingerprint)
        return std::unexpected(BuildError{BuildError::Kind::Order, attr::Fingerprint});
    const std::size_t size = bytes_.size();
    if (size > 65547)
        return std::unexpected(BuildError{BuildError::Kind::MessageTooLong, static_cast<std::uint32_t>(size - 12)});
    // The fingerprint adds 8 bytes and the header's 20 are not counted. Setting this first makes
    // the CRC cover the same length that verify_fingerprint rebuilds.
    put16(bytes_, 2, static_cast<std::uint16_t>(size - 12));
    const std::uint32_t v = crc32(bytes_) ^ kFingerprintXor;
    bytes_.insert(bytes_.end(), {0x80, 0x28, 0x00, 0x04, static_cast<std::uint8_t>(v >> 24),
                                 static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                                 static_cast<std::uint8_t>(v)});
    state_ = State::AfterFingerprint;
    return {};
}

}  // namespace kelvor::nat::stun
