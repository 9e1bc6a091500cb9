/*
 * Checks how handshake messages are read and written, and how the hello cookie is computed. Most
 * tests are tables that pair a hand-built body with the error it must give, or with no error when
 * it must parse. Small helpers supply a valid ClientHello body and append raw extension blocks, so
 * a case can break one length and leave the rest intact. Other tests write a message and parse it
 * back, or check that a refused write leaves the output as it was. The tests share no state, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include "kelvor-dtls/messages.hpp"
#include "kelvor-dtls/record.hpp"

namespace kelvor::dtls {
namespace {

// The argument to `offered` is the list of SRTP profiles, in order of preference. The rest of the
// extension set comes from `offered` itself, and the round-trip test below spells it out.
ClientHello sample_hello() {
    ClientHello h;
    h.random.fill(0x11);
    h.cipher_suites = {kEcdheEcdsaAes128Gcm, kEcdheRsaAes128Gcm};
    h.compression_methods = {0};
    h.extensions = client::offered({8, 7, 1, 2});
    return h;
}

// EXPECT is used because gtest's ASSERT macros need a function that returns void. A failed encode
// marks the test as failed but still returns the buffer.
Bytes encoded(const ClientHello& h) {
    Bytes b;
    EXPECT_TRUE(h.encode(b));
    return b;
}

// version, random, session id length 0, cookie, suites, compression.
Bytes hello_prefix() {
    // Two version bytes and 32 random bytes end at index 34, where the session id length sits.
    // With the eight bytes after them the body is 42 bytes long, and a case can alter one field by
    // its index.
    Bytes b{254, 253};
    b.resize(34, 0x22);
    b.insert(b.end(), {0, 0, 0, 2, 0xC0, 0x2B, 1, 0});
    return b;
}

// Bodies are copied as given, with only the outer lengths computed, so wrong inner lengths and
// repeated numbers can be built. For example {23, {}} becomes 0, 23, 0, 0, and the block around it
// gains the prefix 0, 4.
Bytes with_extensions(Bytes prefix, std::initializer_list<std::pair<std::uint16_t, Bytes>> exts) {
    Bytes block;
    for (const auto& [t, body] : exts) {
        wire::put_u16(block, t);
        EXPECT_TRUE(wire::put_vec16(block, body, 0));
    }
    EXPECT_TRUE(wire::put_vec16(prefix, block, 0));
    return prefix;
}

TEST(ClientHelloParse, Table) {
    struct Case {
        const char* name;
        Bytes body;
        std::optional<DtlsError> error;
    };
    Bytes only35{254, 253};
    only35.resize(35, 0);  // session_id length 0, then nothing
    // Only 7 bytes follow this length, yet the expected error is BadLength: the limit of 32 is
    // checked before the bytes are counted.
    Bytes sid33 = hello_prefix();
    sid33[34] = 33;
    // One byte is read as the start of a two-byte extensions length, so the result is Truncated
    // and not TrailingBytes.
    Bytes one_byte_after = hello_prefix();
    one_byte_after.push_back(0);
    Bytes odd_suites{254, 253};
    odd_suites.resize(34, 0);
    // The three announced suite bytes are all present and a valid compression list follows, so the
    // odd length is the only thing wrong.
    odd_suites.insert(odd_suites.end(), {0, 0, 0, 3, 0xC0, 0x2B, 0, 1, 0});
    Bytes no_compression{254, 253};
    no_compression.resize(34, 0);
    no_compression.insert(no_compression.end(), {0, 0, 0, 2, 0xC0, 0x2B, 0});
    // The list cases separate three errors. A groups list announcing 4 bytes with 2 present is
    // Truncated, one announcing 2 with 3 present has TrailingBytes, and one announcing 3 is
    // BadLength although all 3 are there, since a group takes two bytes. The signature list of
    // 65535 is odd as well, and that is reported ahead of the missing bytes.
    const Case cases[] = {
        {"35 bytes without a cookie length", only35, DtlsError::Truncated},
        {"session id of 33", sid33, DtlsError::BadLength},
        {"no extensions", hello_prefix(), std::nullopt},
        {"one byte after compression", one_byte_after, DtlsError::Truncated},
        {"odd suites", odd_suites, DtlsError::BadLength},
        {"empty compression list", no_compression, DtlsError::BadLength},
        {"extended_master_secret with a body", with_extensions(hello_prefix(), {{23, {0}}}), DtlsError::BadLength},
        {"use_srtp twice", with_extensions(hello_prefix(), {{14, {0, 2, 0, 1, 0}}, {14, {0, 2, 0, 7, 0}}}),
         DtlsError::DuplicateExtension},
        {"unrecognised extension", with_extensions(hello_prefix(), {{16, {1, 2, 3}}, {23, {}}}), std::nullopt},
        {"groups odd", with_extensions(hello_prefix(), {{10, {0, 3, 0, 23, 0}}}), DtlsError::BadLength},
        {"groups short", with_extensions(hello_prefix(), {{10, {0, 4, 0, 23}}}), DtlsError::Truncated},
        {"groups long", with_extensions(hello_prefix(), {{10, {0, 2, 0, 23, 9}}}), DtlsError::TrailingBytes},
        {"point formats empty", with_extensions(hello_prefix(), {{11, {0}}}), DtlsError::BadLength},
        {"signature list 65535", with_extensions(hello_prefix(), {{13, {0xFF, 0xFF}}}), DtlsError::BadLength},
        {"use_srtp without mki", with_extensions(hello_prefix(), {{14, {0, 2, 0, 1}}}), DtlsError::Truncated},
        {"use_srtp with trailing", with_extensions(hello_prefix(), {{14, {0, 2, 0, 1, 0, 5}}}),
         DtlsError::TrailingBytes},
        {"use_srtp empty list", with_extensions(hello_prefix(), {{14, {0, 0, 0}}}), DtlsError::BadLength},
        {"renegotiation_info long", with_extensions(hello_prefix(), {{65281, {0, 1}}}), DtlsError::TrailingBytes},
    };
    for (const auto& c : cases) {
        auto h = ClientHello::parse(c.body);
        // The assertion comes before `error()` is read, because a result that holds a value has no
        // error to give.
        if (c.error) {
            ASSERT_FALSE(h) << c.name;
            EXPECT_EQ(h.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(h) << c.name << " " << int(h.error());
        }
    }
    // A hello that ends after compression is valid, and its `extensions` is then absent.
    EXPECT_FALSE(ClientHello::parse(hello_prefix())->extensions);
    auto unknown = ClientHello::parse(with_extensions(hello_prefix(), {{16, {1, 2, 3}}, {23, {}}}));
    ASSERT_EQ(unknown->extensions->list().size(), 2u);
    // An unknown extension keeps its raw body and its place in the list, ahead of the known one
    // that follows it.
    EXPECT_EQ(std::get<ext::Unrecognised>(unknown->extensions->list()[0]).body, (Bytes{1, 2, 3}));
    EXPECT_TRUE(unknown->extensions->has(23));
}

TEST(ClientHelloWrite, RoundTripAndOfferedOrder) {
    const ClientHello h = sample_hello();
    auto back = ClientHello::parse(encoded(h));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cipher_suites, h.cipher_suites);
    std::vector<std::uint16_t> order;
    for (const auto& e : back->extensions->list()) order.push_back(extension_type(e));
    // Extensions are written in ascending number, while the values inside one keep the caller's
    // order, as the profiles 8, 7, 1, 2 show.
    EXPECT_EQ(order, (std::vector<std::uint16_t>{10, 11, 13, 14, 23, 65281}));
    EXPECT_EQ(back->extensions->use_srtp()->profiles, (std::vector<std::uint16_t>{8, 7, 1, 2}));
    EXPECT_EQ(back->extensions->signature_algorithms()->algorithms,
              (std::vector<SignatureAndHash>{{4, 3}, {4, 1}}));
    EXPECT_EQ(back->extensions->supported_groups()->groups, (std::vector<std::uint16_t>{23}));
    EXPECT_TRUE(back->extensions->renegotiation_info()->renegotiated_connection.empty());

    ClientHello bad = h;
    bad.session_id.assign(33, 0);
    // The buffer starts with one byte so that a partial write would show. A session id of 33 bytes
    // is one over the limit, and nothing may be appended.
    Bytes out{7};
    EXPECT_EQ(bad.encode(out).error(), DtlsError::BadLength);
    EXPECT_EQ(out, Bytes{7});
}

TEST(HelloExtensions, PushRefusesKnownNumbersAsRawAndDuplicates) {
    Extensions e;
    // Number 14 has a type of its own, so it cannot be pushed as raw bytes; 16 has none here and
    // is accepted once. Duplicates are refused for raw and typed entries alike.
    EXPECT_EQ(e.push(ext::Unrecognised{14, {}}).error(), DtlsError::BadValue);
    EXPECT_TRUE(e.push(ext::Unrecognised{16, {}}));
    EXPECT_EQ(e.push(ext::Unrecognised{16, {}}).error(), DtlsError::DuplicateExtension);
    EXPECT_TRUE(e.push(ext::ExtendedMasterSecret{}));
    EXPECT_EQ(e.push(ext::ExtendedMasterSecret{}).error(), DtlsError::DuplicateExtension);
}

TEST(HandshakeMessages, ParseTable) {
    struct Case {
        const char* name;
        std::uint8_t type;
        Bytes body;
        std::optional<DtlsError> error;
    };
    // The checks concern structure, not meaning: the whole key exchange has a one-byte point and a
    // one-byte signature, and still parses. An empty certificate list is accepted, but a list of 3
    // bytes holding one certificate of length zero is not. The whole request reads as 2 types, 4
    // algorithm bytes, then 3 bytes of authorities with a single one-byte name.
    const Case cases[] = {
        {"hello request with a byte", 0, {0}, DtlsError::TrailingBytes},
        {"server hello done with a byte", 14, {0}, DtlsError::TrailingBytes},
        {"finished of 11", 20, Bytes(11, 0), DtlsError::Truncated},
        {"finished of 13", 20, Bytes(13, 0), DtlsError::TrailingBytes},
        {"finished of 12", 20, Bytes(12, 0), std::nullopt},
        {"type 4", 4, {}, DtlsError::BadValue},
        {"empty certificate list", 11, {0, 0, 0}, std::nullopt},
        {"zero-length certificate", 11, {0, 0, 3, 0, 0, 0}, DtlsError::BadLength},
        {"certificate list short", 11, {0, 0, 5, 0, 0, 1}, DtlsError::Truncated},
        {"certificate list long", 11, {0, 0, 4, 0, 0, 1, 9, 9}, DtlsError::TrailingBytes},
        {"key exchange curve type 1", 12, {1, 0, 23, 1, 4}, DtlsError::BadValue},
        {"key exchange empty", 12, {}, DtlsError::Truncated},
        {"key exchange zero point", 12, {3, 0, 23, 0}, DtlsError::BadLength},
        {"key exchange unsigned", 12, {3, 0, 23, 1, 4}, DtlsError::Truncated},
        {"key exchange whole", 12, {3, 0, 23, 1, 4, 4, 3, 0, 1, 0xAB}, std::nullopt},
        {"key exchange trailing", 12, {3, 0, 23, 1, 4, 4, 3, 0, 1, 0xAB, 0}, DtlsError::TrailingBytes},
        {"client key exchange empty", 16, {}, DtlsError::Truncated},
        {"client key exchange zero", 16, {0}, DtlsError::BadLength},
        {"client key exchange short", 16, {2, 4}, DtlsError::Truncated},
        {"client key exchange trailing", 16, {1, 4, 0}, DtlsError::TrailingBytes},
        {"certificate verify short", 15, {4, 3, 0, 2, 1}, DtlsError::Truncated},
        {"certificate verify trailing", 15, {4, 3, 0, 1, 1, 0}, DtlsError::TrailingBytes},
        {"request empty", 13, {}, DtlsError::Truncated},
        {"request no types", 13, {0, 0, 2, 4, 3, 0, 0}, DtlsError::BadLength},
        {"request types past the end", 13, {5, 64}, DtlsError::Truncated},
        {"request odd algorithms", 13, {1, 64, 0, 3, 4, 3, 1, 0, 0}, DtlsError::BadLength},
        {"request one algorithm byte", 13, {1, 64, 0, 1, 4, 0, 0}, DtlsError::BadLength},
        {"request authorities short", 13, {1, 64, 0, 2, 4, 3, 0, 5, 0, 1}, DtlsError::Truncated},
        {"request authorities long", 13, {1, 64, 0, 2, 4, 3, 0, 0, 1}, DtlsError::TrailingBytes},
        {"request empty name", 13, {1, 64, 0, 2, 4, 3, 0, 2, 0, 0}, DtlsError::BadLength},
        {"request whole", 13, {2, 64, 1, 0, 4, 4, 3, 4, 1, 0, 3, 0, 1, 0x30}, std::nullopt},
        {"verify request short", 3, {254, 255}, DtlsError::Truncated},
        {"verify request cookie past the end", 3, {254, 255, 3, 1}, DtlsError::Truncated},
        {"verify request trailing", 3, {254, 255, 1, 1, 0}, DtlsError::TrailingBytes},
    };
    for (const auto& c : cases) {
        // The type is passed beside the body because it belongs to the handshake header, so these
        // bodies begin directly with the message's fields.
        auto m = parse_handshake(c.type, c.body);
        if (c.error) {
            ASSERT_FALSE(m) << c.name;
            EXPECT_EQ(m.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(m) << c.name << " " << int(m.error());
        }
    }
}

TEST(ServerHelloParse, Table) {
    Bytes base{254, 253};
    base.resize(34, 0x33);
    base.push_back(0);
    Bytes whole = base;
    // A server names one suite and one compression method, so neither has a length in front.
    // Leaving off the last byte gives the truncated case.
    whole.insert(whole.end(), {0xC0, 0x2B, 0});
    Bytes missing = base;
    missing.insert(missing.end(), {0xC0, 0x2B});
    EXPECT_TRUE(ServerHello::parse(whole));
    EXPECT_EQ(ServerHello::parse(missing).error(), DtlsError::Truncated);
    // The extra byte lies beyond a complete extensions block, hence TrailingBytes and not the
    // Truncated that a lone byte after compression gives a ClientHello.
    Bytes trailing = with_extensions(whole, {{23, {}}});
    trailing.push_back(0);
    EXPECT_EQ(ServerHello::parse(trailing).error(), DtlsError::TrailingBytes);

    ServerHello sh;
    sh.cipher_suite = kEcdheEcdsaAes128Gcm;
    Extensions e;
    ASSERT_TRUE(e.push(ext::ExtendedMasterSecret{}));
    // The answer carries a single chosen profile and an empty MKI.
    ASSERT_TRUE(e.push(ext::UseSrtp{{7}, {}}));
    sh.extensions = e;
    Bytes out;
    ASSERT_TRUE(sh.encode(out));
    auto back = ServerHello::parse(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->extensions->use_srtp()->profiles, (std::vector<std::uint16_t>{7}));
}

TEST(DtlsCookie, IgnoresCookieAndExtensionsAndFollowsTheSource) {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(5);
    const CookieSecret c(secret);
    // The two sources differ in their last byte alone, which must be enough to change the cookie.
    const std::array<std::uint8_t, 6> a{127, 0, 0, 1, 0x13, 0x88}, b{127, 0, 0, 1, 0x13, 0x89};
    ClientHello h = sample_hello();
    const auto first = c.cookie(a, h);
    // This stands for the client's second hello, which carries the cookie. Its cookie and
    // extensions are left out of the computation; otherwise the value could not match the one
    // given for the first hello.
    ClientHello repeated = h;
    repeated.cookie.assign(first.begin(), first.end());
    repeated.extensions = client::offered({1});
    EXPECT_EQ(c.cookie(a, repeated), first);
    EXPECT_TRUE(c.verify(a, repeated));
    EXPECT_NE(c.cookie(b, h), first);
    EXPECT_FALSE(c.verify(b, repeated));
    ClientHello other_random = h;
    other_random.random[0] ^= 1;
    EXPECT_NE(c.cookie(a, other_random), first);
    // A cookie one byte short must fail, so a matching prefix is not enough.
    repeated.cookie.pop_back();
    EXPECT_FALSE(c.verify(a, repeated));
    std::array<std::uint8_t, 32> secret2{};
    secret2.fill(6);
    EXPECT_NE(CookieSecret(secret2).cookie(a, h), first);
}

}  // namespace
}  // namespace kelvor::dtls
