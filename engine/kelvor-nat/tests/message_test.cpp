// STUN messages: the RFC 5769 samples read, verify and rebuild; the reader's
// length checks and visibility rules; the builder's order rules; first-byte demux.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-nat/demux/demux.hpp"
#include "kelvor-nat/stun/address.hpp"
#include "kelvor-nat/stun/message.hpp"
#include "support.hpp"

namespace kelvor::nat::stun {
namespace {

using test::hex;
using K = ParseError::Kind;

// This id fills bytes 8 to 19 of the first three samples. The long-term sample has its own. The
// hand-built messages and the builder tests below reuse it, so an expected value never depends on
// a random id.
const TransactionId kSampleId{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// The header's length is 0x58 = 88, which makes 108 bytes with the 20-byte header. USERNAME
// declares 9 bytes and is followed by three spaces (0x20) of padding; the MAC and the CRC were
// computed over those spaces.
const auto kSampleRequest = hex(R"(
    00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
    80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74
    00 24 00 04 6e 00 01 ff
    80 29 00 08 93 2f f9 b1 51 26 3b 36
    00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20
    00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2
    80 28 00 04 e5 7a 3b cf)");

// The address is stored XORed with the cookie: port 0xa147 ^ 0x2112 = 0x8055 = 32853, and
// 0xe112a643 ^ 0x2112a442 = 0xc0000201 = 192.0.2.1.
const auto kSampleV4Response = hex(R"(
    01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
    80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
    00 20 00 08 00 01 a1 47 e1 12 a6 43
    00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7
    80 28 00 04 c0 7d 4c 96)");

// For IPv6 the first four address bytes are XORed with the cookie (0x0113a9fa gives 2001:db8) and
// the other twelve with the transaction id: 0xa5d3f179 ^ 0xb7e7a701 = 0x12345678.
const auto kSampleV6Response = hex(R"(
    01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
    80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
    00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9
    00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41
    80 28 00 04 c8 fb 0b 4c)");

// This one ends with MESSAGE-INTEGRITY and has no FINGERPRINT, and its padding is zeros. Both
// facts matter below: its fingerprint is expected Absent, and its rebuild can be compared whole.
const auto kSampleLongTerm = hex(R"(
    00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e
    00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00
    00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41
    00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00
    00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66)");

const std::string kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// Six characters of three UTF-8 bytes each, 18 bytes, the same bytes as USERNAME in
// kSampleLongTerm. They are spelled as escapes so that the source encoding cannot change them.
const std::string kUsername = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";

// The long-term key of the sample: MD5 over user name, realm and the password
// after SASLprep ("The<SOFT HYPHEN>M<FEMININE ORDINAL>tr<ROMAN NUMERAL NINE>" prepares to "TheMatrIX").
std::vector<std::uint8_t> long_term_key(std::string_view password) {
    // The password is used as it is given. The caller has to prepare it first, and a test below
    // passes the raw form to show that the key then differs.
    const std::string text = kUsername + ":example.org:" + std::string(password);
    const auto d = crypto::md5(crypto::as_bytes(text));
    return {d.begin(), d.end()};
}

// One sample with what the reader must report for it. The tests loop over these rows, so a new
// sample needs a row in samples() and no new test.
struct Sample {
    const char* name;
    // Points at one of the constants above. The rebuild test compares this pointer to recognise
    // the long-term sample, so it must not point at a copy.
    const std::vector<std::uint8_t>* bytes;
    // The HMAC key itself: the password's bytes for the short-term samples, the MD5 digest for the
    // long-term one.
    std::vector<std::uint8_t> key;
    Class cls;
    std::optional<SocketAddr> mapped;
    Verification fingerprint;
};

std::vector<Sample> samples() {
    const auto pw = test::bytes(kShortTermPassword);
    return {
        {"Request", &kSampleRequest, pw, Class::Request, std::nullopt, Verification::Valid},
        {"V4Response", &kSampleV4Response, pw, Class::Success, test::addr("192.0.2.1", 32853), Verification::Valid},
        {"V6Response", &kSampleV6Response, pw, Class::Success,
         test::addr("2001:db8:1234:5678:11:2233:4455:6677", 32853), Verification::Valid},
        {"LongTermRequest", &kSampleLongTerm, long_term_key("TheMatrIX"), Class::Request, std::nullopt,
         Verification::Absent},
    };
}

// Each sample is read three ways: with its key, with a key one bit off, and with one bit of the
// message changed. Valid, Invalid and Absent are kept apart, because a missing attribute is a
// different answer from a wrong one.
TEST(StunSamples, EverySampleParsesAndVerifiesOnlyWithItsKey) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        auto m = Message::parse(*s.bytes);
        ASSERT_TRUE(m.has_value()) << m.error().message();
        EXPECT_EQ(m->method(), method::Binding);
        EXPECT_EQ(m->message_class(), s.cls);
        EXPECT_EQ(m->integrity_order(), IntegrityOrder::Sha1First);
        EXPECT_EQ(m->has_integrity(), Integrity::Sha1);
        EXPECT_EQ(m->verify_integrity(s.key), Verification::Valid);
        EXPECT_EQ(m->verify_fingerprint(), s.fingerprint);
        // The key is right, yet the answer is Absent: there is no MESSAGE-INTEGRITY-SHA256 to
        // check, and the SHA-1 one must not stand in for it.
        EXPECT_EQ(m->verify_integrity_sha256(s.key), Verification::Absent);
        auto wrong = s.key;
        // One flipped bit in the last key byte is enough. The key is never empty here, which
        // back() relies on.
        wrong.back() ^= 1;
        EXPECT_EQ(m->verify_integrity(wrong), Verification::Invalid);
        EXPECT_EQ(m->xor_mapped_address(), s.mapped);
        // An empty result means that no comprehension-required attribute in the sample is unknown
        // to the reader.
        EXPECT_FALSE(m->check_comprehension());

        // One flipped bit anywhere before the MAC breaks integrity and fingerprint.
        auto tampered = *s.bytes;
        // Byte 24 is the first value byte of the first attribute: 20 bytes of header, then 4 of
        // type and length. Changing it leaves every length intact, so the message still parses and
        // the failure has to come from the checks.
        tampered[24] ^= 0x01;
        auto t = Message::parse(tampered);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->verify_integrity(s.key), Verification::Invalid);
        // The long-term sample has no fingerprint to break, so it is left out here.
        if (s.fingerprint == Verification::Valid) {
            EXPECT_EQ(t->verify_fingerprint(), Verification::Invalid);
        }
    }
}

TEST(StunSamples, TheRequestCarriesItsIceAttributes) {
    auto m = Message::parse(kSampleRequest);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->transaction_id(), kSampleId);
    EXPECT_EQ(m->priority(), 0x6e0001ffu);
    EXPECT_EQ(m->ice_controlled(), 0x932ff9b151263b36u);
    // The two ICE roles are separate attributes. The request carries ICE-CONTROLLED, and its value
    // must not show up under the other getter.
    EXPECT_FALSE(m->ice_controlling());
    ASSERT_TRUE(m->username());
    // The value has the 9 bytes its header declares. The three padding spaces after it are not
    // part of the name.
    EXPECT_EQ(std::string(m->username()->begin(), m->username()->end()), "evtj:h6vY");
}

TEST(StunSamples, TheLongTermSampleNeedsThePreparedPassword) {
    auto m = Message::parse(kSampleLongTerm);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->verify_integrity(long_term_key("TheMatrIX")), Verification::Valid);
    // The same password before SASLprep: the soft hyphen, the ordinal sign and the
    // single-character numeral are still in it. Its MD5 differs, so the MAC fails;
    // verify_integrity takes the key as it comes and cannot make up for it.
    EXPECT_EQ(m->verify_integrity(long_term_key("The\xc2\xad" "M\xc2\xaatr\xe2\x85\xa8")), Verification::Invalid);
    auto realm = m->locate(attr::Realm);
    ASSERT_TRUE(realm);
    EXPECT_EQ(std::string(realm->value.begin(), realm->value.end()), "example.org");
}

// The builder writes the samples again from their values. The long-term sample
// pads with zeros as the builder does and comes out byte for byte; the others
// pad with spaces, so there every byte but the padding and the two values that
// cover it must match, and our MAC and CRC must verify.
TEST(StunSamples, TheBuilderWritesTheSamplesAgain) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        auto original = Message::parse(*s.bytes);
        ASSERT_TRUE(original);
        // Class, method and id come from the parsed sample, so the 20 header bytes can be compared
        // later. The length field is not passed in; the builder has to arrive at it.
        MessageBuilder b(original->message_class(), original->method(), original->transaction_id());
        // The attributes are replayed in wire order. The MAC and the CRC each cover what stands
        // before them, so they must be added at their original place, after the attributes they
        // protect.
        for (Attribute a : original->attributes()) {
            if (a.type == attr::MessageIntegrity) {
                ASSERT_TRUE(b.add_message_integrity(s.key));
            } else if (a.type == attr::Fingerprint) {
                ASSERT_TRUE(b.add_fingerprint());
            } else if (a.type == attr::XorMappedAddress) {
                // The decoded address is encoded again instead of copying the raw value, which
                // takes the XOR through both directions.
                ASSERT_TRUE(b.add_xor_address(a.type, *original->xor_mapped_address()));
            } else {
                // The value comes without its padding. The builder pads it itself, with zeros, and
                // that is where the rebuilt message may differ from the sample.
                ASSERT_TRUE(b.add(a.type, a.value));
            }
        }
        const auto built = b.take();
        // This must hold before the iterators below run in step: equal sizes show that each
        // attribute took the same room as in the sample.
        ASSERT_EQ(built.size(), s.bytes->size());
        if (s.bytes == &kSampleLongTerm) {
            EXPECT_EQ(built, kSampleLongTerm);
            // The byte comparison has settled everything for this sample. The checks below would
            // not fit it, as they expect a valid fingerprint.
            continue;
        }
        auto ours = Message::parse(built);
        ASSERT_TRUE(ours);
        EXPECT_EQ(ours->verify_integrity(s.key), Verification::Valid);
        EXPECT_EQ(ours->verify_fingerprint(), Verification::Valid);
        // The first 20 bytes are type, length, cookie and transaction id. Padding has no influence
        // on them, so they must be identical.
        EXPECT_TRUE(std::equal(built.begin(), built.begin() + 20, s.bytes->begin()));
        // A second iterator moves along the sample without an end check. It cannot run past the
        // end, because the builder was given exactly one attribute for each one of the sample.
        auto theirs = original->attributes().begin();
        for (Attribute a : ours->attributes()) {
            Attribute t = *theirs++;
            EXPECT_EQ(a.type, t.type);
            // Equal offsets show that the padding is as wide as in the sample even where its bytes
            // differ.
            EXPECT_EQ(a.offset, t.offset);
            // These two values cover the padding, so zeros in place of spaces change them. They
            // were verified with the key above instead.
            if (a.type != attr::MessageIntegrity && a.type != attr::Fingerprint) {
                EXPECT_TRUE(std::ranges::equal(a.value, t.value)) << std::hex << a.type;
            }
        }
    }
}

// --- reading ---

std::vector<std::uint8_t> message(std::vector<std::uint8_t> attrs, std::uint16_t type = 0x0101) {
    // Length comes from the attribute bytes as given, and nothing is padded here. A caller can
    // therefore pass malformed attributes, or patch bytes 2 and 3 afterwards to make the header
    // disagree with the content.
    std::vector<std::uint8_t> m{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                                static_cast<std::uint8_t>(attrs.size() >> 8), static_cast<std::uint8_t>(attrs.size()),
                                0x21, 0x12, 0xa4, 0x42};
    m.insert(m.end(), kSampleId.begin(), kSampleId.end());
    m.insert(m.end(), attrs.begin(), attrs.end());
    return m;
}

std::vector<std::uint8_t> attribute(std::uint16_t type, std::vector<std::uint8_t> value) {
    // The length field counts the value without its padding, so a value of 5 bytes is announced as
    // 5 although it takes 8.
    std::vector<std::uint8_t> a{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                                static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
    a.insert(a.end(), value.begin(), value.end());
    // Rounds the value up to a multiple of four and fills with zeros: 5 bytes give 4 + 8 = 12, 4
    // bytes give 8, and an empty value leaves just the 4-byte header.
    a.resize(4 + ((value.size() + 3) & ~std::size_t{3}), 0);
    return a;
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One input for Message::parse and the exact outcome. The error is compared with its numbers, so a
// case also fixes which offset, length or type is reported.
struct ParseCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<ParseError> error;  // none: parses
};

// Each case breaks one length, type or value rule. Where an input breaks two, the expected error
// also fixes which check comes first.
TEST(StunParse, EveryLengthIsCheckedAgainstTheBytesPresent) {
    auto overrun = message(attribute(attr::Software, {1, 2, 3, 4, 5}));  // 12 bytes of attribute
    overrun[3] = 8;                                                        // header claims 8
    // The cut makes the byte count agree with the header, 20 + 8 = 28, so the message length is
    // right and the attribute is at fault. At offset 20 it needs 4 + 8 = 12 bytes with padding,
    // and 8 are left.
    overrun.resize(28);
    // The last attribute's header says 4 value bytes; only its header is there.
    auto truncated_attr = message(join({attribute(attr::Username, {1, 2, 3, 4}), hex("00 06 00 04")}));
    auto long_length = message({});
    // 0xfffc is the largest length that is a multiple of four, so the alignment rule is met. The
    // reported total is 20 + 0xfffc = 65552, which no longer fits in 16 bits and must be added in
    // a wider type.
    long_length[2] = 0xff;
    long_length[3] = 0xfc;
    auto unaligned = message({});
    // Six is not a multiple of four, and there are no six bytes either. The expected
    // UnalignedLength shows that alignment is checked before the length is compared with the bytes
    // present.
    unaligned[3] = 6;
    auto bad_cookie = message({});
    bad_cookie[7] = 0x43;
    auto top_bits = message({});
    // A STUN type has its top two bits clear. 0x40 sets one of them, and the message is turned
    // down as another protocol although its cookie is right.
    top_bits[0] = 0x40;
    // The rows mark the edges of the rules. An address of family 1 needs 8 bytes, so 20 is wrong;
    // an error class of 7 and a number of 100 are each one past the limit. A SHA-256 MAC fails at
    // 12 (too short), 22 (not a multiple of four) and 36 (too long). Nineteen zero bytes also lack
    // the cookie, yet TooShort comes first. A type the reader does not know may have any length.
    const std::vector<ParseCase> cases = {
        {"EmptyMessage", message({}), std::nullopt},
        {"NineteenBytes", std::vector<std::uint8_t>(19, 0), ParseError{K::TooShort, 19, 20}},
        {"TopBitsSet", top_bits, ParseError{K::NotStun}},
        {"WrongCookie", bad_cookie, ParseError{K::BadCookie, 0x2112a443}},
        {"UnalignedLength", unaligned, ParseError{K::UnalignedLength, 6}},
        {"LengthBeyondBytes", long_length, ParseError{K::LengthMismatch, 20 + 0xfffc, 20}},
        {"OneByteTooMany", join({message({}), {0}}), ParseError{K::LengthMismatch, 20, 21}},
        {"FiveBytesOccupyTwelve", message(attribute(attr::Software, {1, 2, 3, 4, 5})), std::nullopt},
        {"PaddingPastTheEnd", overrun, ParseError{K::AttributeOverrun, 20, 12, 8}},
        {"LastAttributeHeaderCut", truncated_attr, ParseError{K::AttributeOverrun, 28, 8, 4}},
        {"XorAddressFamily1Length20", message(attribute(attr::XorMappedAddress, std::vector<std::uint8_t>(20, 1))),
         ParseError{K::BadAddress, attr::XorMappedAddress}},
        {"AddressFamily3", message(attribute(attr::MappedAddress, {0, 3, 0, 1, 1, 2, 3, 4})),
         ParseError{K::BadAddress, attr::MappedAddress}},
        {"AddressOneByte", message(attribute(attr::AlternateServer, {0})),
         ParseError{K::BadAddress, attr::AlternateServer}},
        {"ErrorCodeClass7", message(attribute(attr::ErrorCode, {0, 0, 7, 0})), ParseError{K::BadErrorCode, 7, 0}},
        {"ErrorCodeNumber100", message(attribute(attr::ErrorCode, {0, 0, 4, 100})),
         ParseError{K::BadErrorCode, 4, 100}},
        {"ErrorCodeThreeBytes", message(attribute(attr::ErrorCode, {0, 0, 4})),
         ParseError{K::BadAttributeLength, attr::ErrorCode, 3}},
        {"IntegrityNineteen", message(attribute(attr::MessageIntegrity, std::vector<std::uint8_t>(19))),
         ParseError{K::BadAttributeLength, attr::MessageIntegrity, 19}},
        {"Sha256Twelve", message(attribute(attr::MessageIntegritySha256, std::vector<std::uint8_t>(12))),
         ParseError{K::BadAttributeLength, attr::MessageIntegritySha256, 12}},
        {"Sha256TwentyTwo", message(attribute(attr::MessageIntegritySha256, std::vector<std::uint8_t>(22))),
         ParseError{K::BadAttributeLength, attr::MessageIntegritySha256, 22}},
        {"Sha256ThirtySix", message(attribute(attr::MessageIntegritySha256, std::vector<std::uint8_t>(36))),
         ParseError{K::BadAttributeLength, attr::MessageIntegritySha256, 36}},
        {"UnknownAttributesOdd", message(attribute(attr::UnknownAttributes, {0, 1, 0})),
         ParseError{K::BadAttributeLength, attr::UnknownAttributes, 3}},
        {"FingerprintFive", message(attribute(attr::Fingerprint, {1, 2, 3, 4, 5})),
         ParseError{K::BadAttributeLength, attr::Fingerprint, 5}},
        {"UnknownTypeAnyLength", message(attribute(0x7777, {1, 2, 3})), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Message::parse(c.bytes);
        if (c.error) {
            ASSERT_FALSE(m.has_value());
            EXPECT_EQ(m.error(), *c.error) << m.error().message();
        } else {
            // The text after << is evaluated just when the check fails, so error() is not called
            // on a message that parsed.
            EXPECT_TRUE(m.has_value()) << m.error().message();
        }
    }
    // The accepted side of the same rule: a SHA-256 MAC may be cut to any multiple of four from 16
    // to 32 bytes. The zeros are no valid MAC, which parse does not look at.
    for (std::size_t len : {16u, 20u, 24u, 28u, 32u})
        EXPECT_TRUE(Message::parse(message(attribute(attr::MessageIntegritySha256, std::vector<std::uint8_t>(len)))))
            << len;
}

// parse wants the bytes to end where the message ends; parse_prefix takes the first message and
// leaves the rest. The message is 20 + 12 = 32 bytes, and the four after it belong to something
// else, so parse refuses the same input.
TEST(StunParse, APrefixParseCoversExactlyItsOwnBytes) {
    auto bytes = join({message(attribute(attr::Software, {1, 2, 3, 4, 5})), {0x40, 0, 0, 0}});
    auto m = Message::parse_prefix(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 32u);
    EXPECT_FALSE(Message::parse(bytes));
}

TEST(StunParse, AnEmptyMessageAnswersEveryGetterAbsent) {
    // The bytes need a name of their own: a Message is a view into them, so a temporary passed to
    // parse would be gone before the getters run.
    auto bytes = message({});
    auto m = Message::parse(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->integrity_order(), IntegrityOrder::NoIntegrity);
    // Success comes from the default type 0x0101 of message(), not from a fallback in the reader.
    EXPECT_EQ(m->message_class(), Class::Success);
    EXPECT_FALSE(m->username());
    EXPECT_FALSE(m->error_code());
    EXPECT_FALSE(m->mapped_address());
    EXPECT_FALSE(m->alternate_server());
    EXPECT_FALSE(m->xor_mapped_address());
    EXPECT_FALSE(m->priority());
    EXPECT_FALSE(m->ice_controlling());
    EXPECT_FALSE(m->ice_controlled());
    EXPECT_EQ(m->has_integrity(), Integrity::None);
    // A key does not turn a missing MAC into Invalid. A caller that requires integrity has to
    // treat Absent as its own case.
    EXPECT_EQ(m->verify_integrity(test::bytes("k")), Verification::Absent);
    EXPECT_EQ(m->verify_fingerprint(), Verification::Absent);
}

TEST(StunParse, NothingAfterTheFirstIntegrityIsSeenButSha256AndFingerprint) {
    // Both MACs are zeros. Parsing looks at their lengths and order and does not verify them, so
    // no key is needed in this test.
    const auto mi = attribute(attr::MessageIntegrity, std::vector<std::uint8_t>(20));
    const auto sha = attribute(attr::MessageIntegritySha256, std::vector<std::uint8_t>(32));
    // A USERNAME and an unknown required type after MESSAGE-INTEGRITY are invisible,
    // and so are bad lengths there.
    auto after = message(join({mi, attribute(attr::Username, {'u'}), attribute(0x0030, {}),
                               attribute(attr::Priority, {1})}));
    auto m = Message::parse(after);
    // The one-byte PRIORITY would be a length error in front of the MAC. After it the reader skips
    // it, and the message parses.
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_FALSE(m->username());
    // The unknown required type 0x0030 is not reported either. An attribute that the MAC does not
    // cover could have been added on the way, so it must not influence the answer.
    EXPECT_FALSE(m->check_comprehension());
    // MESSAGE-INTEGRITY-SHA256 after MESSAGE-INTEGRITY is visible and length-checked.
    auto sha_after = message(join({mi, attribute(attr::MessageIntegritySha256, std::vector<std::uint8_t>(12))}));
    EXPECT_EQ(Message::parse(sha_after).error(),
              (ParseError{K::BadAttributeLength, attr::MessageIntegritySha256, 12}));
    // MESSAGE-INTEGRITY after MESSAGE-INTEGRITY-SHA256 is not.
    auto mi_after = message(join({sha, attribute(attr::MessageIntegrity, std::vector<std::uint8_t>(3))}));
    auto m2 = Message::parse(mi_after);
    // A MAC of 3 bytes would be refused if it were read. It follows the SHA-256 one and is passed
    // over, so the parse succeeds and has_integrity names Sha256 alone.
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->integrity_order(), IntegrityOrder::Sha256First);
    EXPECT_EQ(m2->has_integrity(), Integrity::Sha256);
    // The first of several attributes of one type is the one read.
    auto two = message(join({attribute(attr::Priority, {0, 0, 0, 1}), attribute(attr::Priority, {0, 0, 0, 2})}));
    EXPECT_EQ(Message::parse(two)->priority(), 1u);
    int seen = 0;
    Message::parse(two)->find_all(attr::Priority, [&](const Attribute&) { ++seen; });
    // find_all visits both attributes of the type, while the getter above stops at the first.
    EXPECT_EQ(seen, 2);
}

TEST(StunParse, ErrorCodeReadsOnlyTheLowThreeClassBits) {
    const auto wire = message(attribute(attr::ErrorCode, join({{0, 0, 0x0C, 38}, test::bytes("Stale")})));
    auto m = Message::parse(wire);  // a view into `wire`
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->error_code());
    // The class is the low three bits of the third byte: 0x0C & 7 = 4. With the number 38 that
    // gives 4 * 100 + 38 = 438. The bits above are reserved and must not make the code invalid.
    EXPECT_EQ(m->error_code()->code, 438);
    // The attribute value is 9 bytes, 4 of code and 5 of reason. The reason ends there and does
    // not take in the three padding zeros.
    EXPECT_EQ(std::string(m->error_code()->reason.begin(), m->error_code()->reason.end()), "Stale");
}

TEST(StunParse, NineUnknownRequiredTypesListEightAndFlagMore) {
    std::vector<std::uint8_t> attrs;
    // Nine types, each below 0x8000 and so comprehension-required, and none known to the reader.
    // The result lists eight, so the ninth, 0x0035, can show up just as the flag `more`.
    for (std::uint16_t t : {0x0000, 0x001E, 0x001B, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035}) {
        auto a = attribute(t, {});
        attrs.insert(attrs.end(), a.begin(), a.end());
    }
    auto opt = attribute(0x8777, {});  // comprehension-optional: never listed
    attrs.insert(attrs.end(), opt.begin(), opt.end());
    // The message's bytes are gone at the end of this statement while u is read afterwards, so the
    // result has to hold the type numbers itself.
    auto u = Message::parse(message(attrs))->check_comprehension();
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->more);
    EXPECT_EQ(std::vector<std::uint16_t>(u->list().begin(), u->list().end()),
              (std::vector<std::uint16_t>{0x0000, 0x001E, 0x001B, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034}));
}

TEST(StunIntegrity, ATruncatedSha256MacAndAFingerprintAfterIntegrityVerify) {
    const auto key = test::bytes("secret");
    MessageBuilder b(Class::Request, method::Binding, kSampleId);
    ASSERT_TRUE(b.add(attr::Username, test::bytes("user")));
    // Copied, because the length byte is changed next and the builder's own bytes must stay as
    // they are.
    auto head = std::vector<std::uint8_t>(b.bytes().begin(), b.bytes().end());
    // The 16-byte MAC: the first half of HMAC-SHA256 with the length counting a 20-byte attribute.
    head[3] = static_cast<std::uint8_t>(head.size() - 20 + 20);
    const auto full = crypto::hmac_sha256(key, head);
    auto bytes = join({head, attribute(attr::MessageIntegritySha256, std::vector<std::uint8_t>(full.begin(), full.begin() + 16))});
    auto m = Message::parse(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->verify_integrity_sha256(key), Verification::Valid);
    EXPECT_EQ(m->verify_integrity_sha256(test::bytes("other")), Verification::Invalid);

    MessageBuilder c(Class::Request, method::Binding, kSampleId);
    ASSERT_TRUE(c.add_message_integrity(key));
    ASSERT_TRUE(c.add_message_integrity_sha256(key));
    ASSERT_TRUE(c.add_fingerprint());
    auto both = c.take();
    auto m2 = Message::parse(both);
    ASSERT_TRUE(m2);
    // The finished header counts all three attributes, but MESSAGE-INTEGRITY was computed with a
    // length that ends at itself, 24 here. Verification has to put that length back for each
    // check; hashing the header as received would fail.
    EXPECT_EQ(m2->verify_integrity(key), Verification::Valid);
    EXPECT_EQ(m2->verify_integrity_sha256(key), Verification::Valid);
    EXPECT_EQ(m2->verify_fingerprint(), Verification::Valid);
}

TEST(StunAddress, XorFormsRoundTripAndMixTheIdIntoIpv6) {
    const TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (auto a : {test::addr("192.0.2.1", 32853), test::addr("2001:db8::1", 1)}) {
        std::vector<std::uint8_t> v;
        address::encode_xor(a, id, v);
        EXPECT_EQ(address::decode_xor(v, id), a);
        // Read as a plain address, the same bytes give a different one. This would fail if
        // encode_xor wrote the address unmasked, which the round trip alone would not notice.
        EXPECT_NE(address::decode(v), a);
        // IPv4 is masked with the cookie alone, so a wrong id would change nothing there.
        if (!a.ip.is_v4()) {
            auto other = id;
            // The cookie covers address bytes 0 to 3 and the id bytes 4 to 15, so id byte 11 lines
            // up with address byte 15. Decoding still succeeds, with 0x01 turned into 0xfe: a
            // wrong id gives a wrong address, not an error.
            other[11] ^= 0xff;
            auto wrong = address::decode_xor(v, other);
            ASSERT_TRUE(wrong);
            EXPECT_EQ(wrong->ip.bytes[15], a.ip.bytes[15] ^ 0xff);
        }
    }
}

// --- writing ---

TEST(StunBuild, IntegrityAndFingerprintCloseTheMessageInOrder) {
    const auto key = test::bytes("k");
    // One call on the builder and its expected result. std::function lets differently typed
    // lambdas share a table.
    struct Step {
        const char* name;
        std::function<std::expected<void, BuildError>(MessageBuilder&)> op;
        std::optional<BuildError> error;
    };
    // Returns an operation that adds an empty attribute. The type is captured by value because the
    // outer call has ended when the step runs.
    auto add = [](std::uint16_t t) { return [t](MessageBuilder& b) { return b.add(t, {}); }; };
    auto mi = [&](MessageBuilder& b) { return b.add_message_integrity(key); };
    auto sha = [&](MessageBuilder& b) { return b.add_message_integrity_sha256(key); };
    auto fp = [](MessageBuilder& b) { return b.add_fingerprint(); };
    auto err = [](MessageBuilder& b) { return b.add_error_code(400, "x"); };
    // After MESSAGE-INTEGRITY just the SHA-256 MAC and the fingerprint may follow, after the
    // SHA-256 MAC just the fingerprint, and after the fingerprint nothing. The order of the steps
    // matters, as they act on one builder in turn.
    const std::vector<std::vector<Step>> sequences = {
        {{"mi", mi, {}}, {"software", add(attr::Software), BuildError{BuildError::Kind::Order, attr::Software}},
         {"error", err, BuildError{BuildError::Kind::Order, attr::ErrorCode}}, {"sha", sha, {}}, {"fp", fp, {}}},
        {{"sha", sha, {}}, {"mi", mi, BuildError{BuildError::Kind::Order, attr::MessageIntegrity}},
         {"sha again", sha, BuildError{BuildError::Kind::Order, attr::MessageIntegritySha256}}, {"fp", fp, {}}},
        {{"fp", fp, {}}, {"any", add(attr::Username), BuildError{BuildError::Kind::Order, attr::Username}},
         {"fp again", fp, BuildError{BuildError::Kind::Order, attr::Fingerprint}},
         {"mi", mi, BuildError{BuildError::Kind::Order, attr::MessageIntegrity}}},
    };
    for (const auto& seq : sequences) {
        MessageBuilder b(Class::Request, method::Binding, kSampleId);
        for (const auto& step : seq) {
            SCOPED_TRACE(step.name);
            // A copy, since bytes() shows the builder's own buffer. A refused step must leave that
            // buffer as it was, and a comparison with itself would prove nothing.
            const auto before = std::vector<std::uint8_t>(b.bytes().begin(), b.bytes().end());
            auto r = step.op(b);
            if (step.error) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), *step.error);
                EXPECT_TRUE(std::ranges::equal(b.bytes(), before));
            } else {
                EXPECT_TRUE(r);
            }
        }
        auto m = Message::parse(b.bytes());
        ASSERT_TRUE(m);
        // Each sequence has one accepted fingerprint, and steps are refused before or after it. It
        // still verifies, so the refused calls changed neither the content nor the length.
        EXPECT_EQ(m->verify_fingerprint(), Verification::Valid);
    }
}

TEST(StunBuild, CodesAndSizesOutsideTheLimitsAreRefused) {
    MessageBuilder b(Class::Error, method::Binding, kSampleId);
    // Codes run from 300 to 699. The two refusals sit just outside, and the accepted call after
    // them shows that an error does not spoil the builder.
    EXPECT_EQ(b.add_error_code(700, "x").error(), (BuildError{BuildError::Kind::BadErrorCode, 700}));
    EXPECT_EQ(b.add_error_code(299, "x").error(), (BuildError{BuildError::Kind::BadErrorCode, 299}));
    ASSERT_TRUE(b.add_error_code(438, "Stale Nonce"));
    const std::uint16_t types[] = {0x001A, 0x0030};
    ASSERT_TRUE(b.add_unknown_attributes(types));
    // One more than a 16-bit length field can state, so the attribute is refused on its own size.
    const std::vector<std::uint8_t> big(65536);
    EXPECT_EQ(b.add(attr::Data, big).error(), (BuildError{BuildError::Kind::ValueTooLong, attr::Data, 65536}));
    // This value fits its own length field, but the message already has 20 bytes of ERROR-CODE (4
    // + 4 + 11, padded) and 8 of UNKNOWN-ATTRIBUTES. 28 + 4 + 65520 = 65552 is more than the
    // header's length can hold.
    const std::vector<std::uint8_t> almost(65520);
    const auto before = std::vector<std::uint8_t>(b.bytes().begin(), b.bytes().end());
    auto r = b.add(attr::Data, almost);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, BuildError::Kind::MessageTooLong);
    EXPECT_TRUE(std::ranges::equal(b.bytes(), before));
    auto m = Message::parse(b.bytes());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->error_code()->code, 438);
    // Two types of two bytes each.
    EXPECT_EQ(m->locate(attr::UnknownAttributes)->value.size(), 4u);
}

// The two class bits sit at bits 4 and 8, between the method's bits. Error has both set, so
// Allocate (3) becomes 0x0003 + 0x0010 + 0x0100 = 0x0113.
TEST(StunBuild, TheTypeInterleavesMethodAndClass) {
    EXPECT_EQ(message_type(Class::Request, method::Binding), 0x0001);
    EXPECT_EQ(message_type(Class::Success, method::Binding), 0x0101);
    EXPECT_EQ(message_type(Class::Error, method::Allocate), 0x0113);
    EXPECT_EQ(message_type(Class::Indication, method::Data), 0x0017);
    // 0x0ABC has bits in each of the three method groups; as a request it becomes 0x2A6C. 0x0FFF
    // fills all twelve bits and still leaves the top two bits of the type clear, so it parses as
    // STUN.
    for (std::uint16_t meth : {0x001, 0x0ABC, 0x0FFF})
        for (auto cls : {Class::Request, Class::Indication, Class::Success, Class::Error}) {
            MessageBuilder b(cls, meth, kSampleId);
            auto m = Message::parse(b.bytes());
            ASSERT_TRUE(m);
            EXPECT_EQ(m->method(), meth);
            EXPECT_EQ(m->message_class(), cls);
        }
}

TEST(StunAlgorithms, OfferedAlgorithmsStopAtAnEntryThatDoesNotFit) {
    // Each entry is a type, a parameter length and the parameters padded to four bytes. The second
    // entry declares 1 byte and takes 4, so the reader must skip the padding to find the third.
    // The last declares 8 bytes with one present, which ends the list without returning its type.
    const auto value = hex("0002 0000  0003 0001 ffffffff  0001 0000  0001 0008 00");
    OfferedAlgorithms list(value);
    std::vector<std::uint16_t> seen;
    while (auto a = list.next()) seen.push_back(*a);
    EXPECT_EQ(seen, (std::vector<std::uint16_t>{2, 3, 1}));
}

TEST(Demux, TheFirstByteDecides) {
    using demux::Kind;
    auto stun = message({});
    auto bad_len = stun;
    bad_len[3] = 2;
    auto nineteen = stun;
    nineteen.resize(19);
    struct Case {
        std::vector<std::uint8_t> bytes;
        Kind kind;
    };
    // The rows stand at both ends of each range: 20 to 63 is DTLS, 128 to 191 is RTP. A first byte
    // of 0 is not enough for STUN; the header must hold too, so 19 bytes or a length of 2 give
    // Other. An empty datagram has no first byte and is Other as well.
    const std::vector<Case> cases = {
        {{}, Kind::Other},           {stun, Kind::Stun},    {nineteen, Kind::Other}, {bad_len, Kind::Other},
        {{4}, Kind::Other},          {{19}, Kind::Other},   {{20}, Kind::Dtls},      {{63}, Kind::Dtls},
        {{64, 0, 0, 0}, Kind::Other}, {{127}, Kind::Other}, {{128}, Kind::Rtp},      {{191}, Kind::Rtp},
        {{192}, Kind::Other},        {{255}, Kind::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(demux::classify(c.bytes), c.kind) << (c.bytes.empty() ? -1 : c.bytes[0]) << " " << c.bytes.size();
}

}  // namespace
}  // namespace kelvor::nat::stun
