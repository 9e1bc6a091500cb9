#include "kelvor-core/pin/domain_certificate.hpp"

#include <gtest/gtest.h>

#include "cert_builder.hpp"
#include "kelvor-core/pin/pin.hpp"

namespace kelvor {
namespace {

using domain_certificate::constraint_allows;
using domain_certificate::domain_identity;
using domain_certificate::extensions;
using domain_certificate::kNameConstraintsOid;
using domain_certificate::sip_domain;
using domain_certificate::subject_alt_names;
using test::cat;
using test::CertOptions;
using test::make_certificate;
using test::text_bytes;
using test::tlv;
using Bytes = std::vector<std::uint8_t>;

TEST(DomainIdentity, SentencesAreFixed) {
    EXPECT_EQ(sentence(DomainIdentity::SipUri), "a sip: URI in the certificate names the domain");
    EXPECT_EQ(sentence(DomainIdentity::DnsName), "a DNS name in the certificate is the domain");
    EXPECT_EQ(sentence(DomainIdentity::Wildcard), "only a wildcard DNS name in the certificate covers the domain");
    EXPECT_EQ(sentence(DomainIdentity::Unnamed), "nothing RFC 5922 reads in the certificate names the domain");
    EXPECT_EQ(NotACertificate{}.message(), "the bytes are not a DER X.509 certificate this library can read");
}

// RFC 5922 section 7.1 over certificates OpenSSL builds: subjectAltName
// entries in OpenSSL's configuration form, the domain, the identity.
TEST(DomainIdentity, ReadsSipUrisAndDnsNamesAsRfc5922Says) {
    struct Case {
        std::string san;
        std::string domain;
        DomainIdentity expected;
    };
    const Case cases[] = {
        {"URI:sip:example.com,DNS:example.com", "example.com", DomainIdentity::SipUri},
        // A sip URI naming another SIP domain outweighs a matching DNS name.
        {"URI:sip:sub.example.com,DNS:example.com", "example.com", DomainIdentity::Unnamed},
        {"DNS:example.com", "example.com", DomainIdentity::DnsName},
        {"URI:sips:example.com", "example.com", DomainIdentity::Unnamed},
        {"URI:sips:example.com,DNS:example.com", "example.com", DomainIdentity::DnsName},
        // A URI with a user part names a user, not a domain: ignored.
        {"URI:sip:alice@example.com", "example.com", DomainIdentity::Unnamed},
        {"URI:sip:alice@other.org,DNS:example.com", "example.com", DomainIdentity::DnsName},
        // Port and parameters are not looked at; the scheme and host ignore case.
        {"URI:SIP:EXAMPLE.COM:5061;transport=tls", "example.com", DomainIdentity::SipUri},
        {"URI:sip:other.org,URI:sip:example.com", "example.com", DomainIdentity::SipUri},
        {"DNS:EXAMPLE.com.", "example.COM", DomainIdentity::DnsName},
        {"DNS:example.com", "example.com.", DomainIdentity::DnsName},
        {"URI:https://example.com,DNS:example.com", "example.com", DomainIdentity::DnsName},
        {"DNS:other.org", "example.com", DomainIdentity::Unnamed},
        // Wildcards: one label, a plain one, below a base of two or more labels.
        {"DNS:*.example.com", "pbx.example.com", DomainIdentity::Wildcard},
        {"DNS:*.example.com", "example.com", DomainIdentity::Unnamed},
        {"DNS:*.example.com", "a.pbx.example.com", DomainIdentity::Unnamed},
        {"DNS:*.example.com", "*.example.com", DomainIdentity::DnsName},
        {"DNS:*.example.com", "a*.example.com", DomainIdentity::Unnamed},
        {"DNS:*.com", "example.com", DomainIdentity::Unnamed},
        {"DNS:pbx*.example.com", "pbx1.example.com", DomainIdentity::Unnamed},
        {"DNS:*.example.com,DNS:pbx.example.com", "pbx.example.com", DomainIdentity::DnsName},
        {"DNS:pbx.example.com,DNS:*.example.com", "pbx.example.com", DomainIdentity::DnsName},
        // Addresses: only sip URIs name them, compared by value.
        {"URI:sip:192.0.2.1", "192.0.2.1", DomainIdentity::SipUri},
        {"URI:sip:[2001:db8:0:0::1]", "[2001:db8::1]", DomainIdentity::SipUri},
        {"URI:sip:[2001:db8::1]", "2001:DB8::1", DomainIdentity::SipUri},
        {"DNS:192.0.2.1", "192.0.2.1", DomainIdentity::Unnamed},
        {"IP:192.0.2.1", "192.0.2.1", DomainIdentity::Unnamed},
        {"URI:sip:192.0.2.2", "192.0.2.1", DomainIdentity::Unnamed},
        {"URI:sip:192.0.2.1,DNS:example.com", "example.com", DomainIdentity::Unnamed},
        {"DNS:example.com", "", DomainIdentity::Unnamed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.san + " for " + c.domain);
        const Bytes der = make_certificate(CertOptions().san(c.san));
        ASSERT_FALSE(der.empty());
        auto identity = domain_identity(der, c.domain);
        ASSERT_TRUE(identity.has_value());
        EXPECT_EQ(*identity, c.expected);
    }
}

TEST(DomainIdentity, TheCommonNameIsNeverRead) {
    const Bytes no_san = make_certificate(CertOptions().common_name("example.com"));
    const Bytes other_san = make_certificate(CertOptions().common_name("example.com").san("DNS:other.org"));
    const Bytes version1 = make_certificate(CertOptions().common_name("example.com").version1(true));
    for (const Bytes& der : {no_san, other_san, version1}) {
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(domain_identity(der, "example.com"), DomainIdentity::Unnamed);
    }
}

TEST(DomainIdentity, UnreadableBytesAreNotACertificate) {
    const Bytes der = make_certificate(CertOptions().san("DNS:example.com"));
    ASSERT_FALSE(der.empty());
    const Bytes truncated(der.begin(), der.end() - 40);  // the outer length no longer fits
    // Extensions whose subjectAltName value is not a SEQUENCE of names.
    const Bytes san_not_sequence = tlv(0x30, tlv(0x30, tlv(0xA3, tlv(0x30, tlv(0x30, cat({
        tlv(0x06, {0x55, 0x1D, 0x11}), tlv(0x04, tlv(0x04, text_bytes("example.com")))}))))));
    // A name inside the SEQUENCE whose length runs past it.
    const Bytes san_name_cut = tlv(0x30, tlv(0x30, tlv(0xA3, tlv(0x30, tlv(0x30, cat({
        tlv(0x06, {0x55, 0x1D, 0x11}), tlv(0x04, tlv(0x30, {0x82, 0x09, 'e', 'x'}))}))))));
    // A subjectAltName extension without its OCTET STRING.
    const Bytes san_no_value = tlv(0x30, tlv(0x30, tlv(0xA3, tlv(0x30, tlv(0x30, cat({
        tlv(0x06, {0x55, 0x1D, 0x11}), tlv(0x01, {0xFF})}))))));
    const Bytes not_der = text_bytes("-----BEGIN CERTIFICATE-----");
    for (const Bytes& bytes : {truncated, san_not_sequence, san_name_cut, san_no_value, not_der, Bytes{}}) {
        auto identity = domain_identity(bytes, "example.com");
        ASSERT_FALSE(identity.has_value());
        EXPECT_EQ(identity.error().message(), "the bytes are not a DER X.509 certificate this library can read");
    }
}

TEST(SubjectAltNames, GivesEveryNameInOrderWithItsTag) {
    const Bytes der = make_certificate(CertOptions().san("DNS:a.example,URI:sip:b.example,IP:192.0.2.7,email:x@example"));
    ASSERT_FALSE(der.empty());
    auto names = subject_alt_names(der);
    ASSERT_TRUE(names.has_value());
    ASSERT_EQ(names->size(), 4u);
    EXPECT_EQ((*names)[0].tag, 0x82);
    EXPECT_EQ(Bytes((*names)[0].value.begin(), (*names)[0].value.end()), text_bytes("a.example"));
    EXPECT_EQ((*names)[1].tag, 0x86);
    EXPECT_EQ(Bytes((*names)[1].value.begin(), (*names)[1].value.end()), text_bytes("sip:b.example"));
    EXPECT_EQ((*names)[2].tag, 0x87);
    EXPECT_EQ(Bytes((*names)[2].value.begin(), (*names)[2].value.end()), (Bytes{192, 0, 2, 7}));
    EXPECT_EQ((*names)[3].tag, 0x81);

    // A certificate without extensions has no names; one with a critical
    // subjectAltName is read past the BOOLEAN.
    // The names read are views into the certificate, which is kept while they are.
    const auto plain = make_certificate(CertOptions().version1(true));
    auto none = subject_alt_names(plain);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    const auto marked = make_certificate(CertOptions().san("critical,DNS:c.example"));
    auto critical = subject_alt_names(marked);
    ASSERT_TRUE(critical.has_value());
    ASSERT_EQ(critical->size(), 1u);
    EXPECT_EQ(Bytes((*critical)[0].value.begin(), (*critical)[0].value.end()), text_bytes("c.example"));
}

TEST(SipDomain, TakesTheHostOfSipUrisWithoutUser) {
    struct Case {
        const char* uri;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"sip:example.com", "example.com"},
        {"SIP:Example.COM:5061;transport=tls?x=y", "Example.COM"},
        {"sip:192.0.2.1", "192.0.2.1"},
        {"sip:[2001:db8::1]", "[2001:db8::1]"},
        {"sips:example.com", std::nullopt},
        {"sip:alice@example.com", std::nullopt},
        {"tel:+15551234", std::nullopt},
        {"sip:exa mple.com", std::nullopt},
        {"sip:", std::nullopt},
        {"sip:\xC3\x28.com", std::nullopt},  // not UTF-8
        {"example.com", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const Bytes value = text_bytes(c.uri);  // the host's name points into these bytes
        auto host = sip_domain(value);
        ASSERT_EQ(host.has_value(), c.host.has_value());
        if (host) {
            EXPECT_EQ(host->to_string(), *c.host);
        }
    }
}

UriHost name(std::string_view n) { return UriHost::named(n); }
UriHost v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return UriHost::ipv4({a, b, c, d}); }
UriHost v6_doc(std::uint8_t last) {
    std::array<std::uint8_t, 16> a{0x20, 0x01, 0x0d, 0xb8};
    a[15] = last;
    return UriHost::ipv6(a);
}

// Name constraints as a CA certificate built by OpenSSL carries them, read
// back with `extensions` as a chain walk would.
TEST(NameConstraints, FromCaCertificates) {
    struct Host {
        UriHost host;
        ConstraintVerdict verdict;
    };
    struct Case {
        std::string constraints;
        std::vector<Host> hosts;
    };
    const Case cases[] = {
        {"permitted;DNS:.example.com",
         {{name("pbx.example.com"), ConstraintVerdict::Allowed},
          {name("a.pbx.EXAMPLE.com."), ConstraintVerdict::Allowed},
          {name("example.com"), ConstraintVerdict::Refused},
          {name("other.org"), ConstraintVerdict::Refused},
          {v4(192, 0, 2, 1), ConstraintVerdict::Allowed}}},  // a DNS base does not apply to addresses
        {"permitted;DNS:example.com",
         {{name("example.com"), ConstraintVerdict::Allowed},
          {name("pbx.example.com"), ConstraintVerdict::Allowed},
          {name("badexample.com"), ConstraintVerdict::Refused}}},
        {"excluded;DNS:example.com",
         {{name("pbx.example.com"), ConstraintVerdict::Refused},
          {name("example.com."), ConstraintVerdict::Refused},
          {name("other.org"), ConstraintVerdict::Allowed}}},
        {"permitted;DNS:example.com,excluded;DNS:lab.example.com",
         {{name("pbx.example.com"), ConstraintVerdict::Allowed},
          {name("pbx.lab.example.com"), ConstraintVerdict::Refused}}},
        {"permitted;DNS:example.com,permitted;DNS:example.org",
         {{name("pbx.example.org"), ConstraintVerdict::Allowed},
          {name("pbx.example.net"), ConstraintVerdict::Refused}}},
        {"permitted;URI:sip:example.com",
         {{name("example.com"), ConstraintVerdict::Refused}, {v4(192, 0, 2, 1), ConstraintVerdict::Refused}}},
        {"permitted;IP:192.0.2.0/255.255.255.0",
         {{v4(192, 0, 2, 77), ConstraintVerdict::Allowed},
          {v4(198, 51, 100, 1), ConstraintVerdict::Refused},
          {v6_doc(1), ConstraintVerdict::Refused},  // an address base of the other family does not match
          {name("pbx.example.com"), ConstraintVerdict::Allowed}}},
        {"excluded;IP:2001:db8::/ffff:ffff::",
         {{v6_doc(9), ConstraintVerdict::Refused}, {v4(192, 0, 2, 1), ConstraintVerdict::Allowed}}},
        {"permitted;email:example.com",
         {{name("other.org"), ConstraintVerdict::Allowed}}},  // other name types are ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constraints);
        const Bytes ca = make_certificate(CertOptions().common_name("Test CA").name_constraints(c.constraints));
        ASSERT_FALSE(ca.empty());
        auto values = extensions(ca, kNameConstraintsOid);
        ASSERT_TRUE(values.has_value());
        ASSERT_EQ(values->size(), 1u);
        for (const Host& h : c.hosts) {
            SCOPED_TRACE(h.host.to_string());
            const ConstraintVerdict verdict = constraint_allows(values->front(), h.host);
            EXPECT_EQ(verdict, h.verdict);
            EXPECT_EQ(verdict.allows(), h.verdict == ConstraintVerdict::Allowed);
        }
    }
}

// Constraints OpenSSL would not write: built by hand. None of the malformed
// ones lets a host through.
TEST(NameConstraints, MalformedConstraintsAllowNothing) {
    const Bytes dns_example = tlv(0x30, tlv(0x82, text_bytes("example.com")));
    struct Case {
        const char* what;
        Bytes value;
        ConstraintVerdict verdict;
    };
    const Case cases[] = {
        {"empty SEQUENCE", tlv(0x30, {}), ConstraintVerdict::Allowed},
        {"permitted empty DNS name", tlv(0x30, tlv(0xA0, tlv(0x30, tlv(0x82, {})))), ConstraintVerdict::Allowed},
        {"not a SEQUENCE", tlv(0x31, tlv(0xA0, dns_example)), ConstraintVerdict::Malformed},
        {"list of another tag", tlv(0x30, tlv(0xA2, dns_example)), ConstraintVerdict::Malformed},
        {"empty subtree", tlv(0x30, tlv(0xA0, tlv(0x30, {}))), ConstraintVerdict::Malformed},
        {"subtree not a SEQUENCE", tlv(0x30, tlv(0xA0, tlv(0x31, tlv(0x82, text_bytes("a"))))),
         ConstraintVerdict::Malformed},
        {"non-ASCII DNS base", tlv(0x30, tlv(0xA0, tlv(0x30, tlv(0x82, text_bytes("ex\xC3\xA4mple.com"))))),
         ConstraintVerdict::Malformed},
        {"IP base of 5 bytes", tlv(0x30, tlv(0xA0, tlv(0x30, tlv(0x87, {192, 0, 2, 0, 255})))),
         ConstraintVerdict::Malformed},
        {"IP base of 16 bytes", tlv(0x30, tlv(0xA1, tlv(0x30, tlv(0x87, Bytes(16, 0xFF))))),
         ConstraintVerdict::Malformed},
        {"base cut short", tlv(0x30, tlv(0xA0, tlv(0x30, {0x82, 0x05, 'e'}))), ConstraintVerdict::Malformed},
        {"list cut short", Bytes{0x30, 0x04, 0xA0, 0x08, 0x30, 0x00}, ConstraintVerdict::Malformed},
        {"bytes after the SEQUENCE", cat({tlv(0x30, tlv(0xA0, dns_example)), Bytes{0x00}}),
         ConstraintVerdict::Malformed},
        {"malformed after a permitted match", tlv(0x30, cat({tlv(0xA0, dns_example), tlv(0xA0, tlv(0x30, {}))})),
         ConstraintVerdict::Malformed},
        {"nothing at all", Bytes{}, ConstraintVerdict::Malformed},
        {"excluded URI", tlv(0x30, tlv(0xA1, tlv(0x30, tlv(0x86, text_bytes("other.org"))))),
         ConstraintVerdict::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ConstraintVerdict verdict = constraint_allows(c.value, name("pbx.example.com"));
        EXPECT_EQ(verdict, c.verdict);
        EXPECT_EQ(verdict.allows(), c.verdict == ConstraintVerdict::Allowed);
    }
}

TEST(Extensions, CollectsEveryExtensionWithTheOid) {
    const Bytes san_a = tlv(0x30, cat({tlv(0x06, {0x55, 0x1D, 0x11}), tlv(0x04, tlv(0x30, tlv(0x82, text_bytes("a"))))}));
    const Bytes other = tlv(0x30, cat({tlv(0x06, {0x55, 0x1D, 0x13}), tlv(0x04, tlv(0x30, {}))}));
    const Bytes san_b = tlv(0x30, cat({tlv(0x06, {0x55, 0x1D, 0x11}), tlv(0x01, {0xFF}),
                                       tlv(0x04, tlv(0x30, tlv(0x82, text_bytes("b"))))}));
    const Bytes tbs = cat({tlv(0xA0, tlv(0x02, {2})), tlv(0x02, {1}), tlv(0xA3, tlv(0x30, cat({san_a, other, san_b})))});
    const Bytes der = tlv(0x30, tlv(0x30, tbs));
    auto names = subject_alt_names(der);
    ASSERT_TRUE(names.has_value());
    ASSERT_EQ(names->size(), 2u);
    EXPECT_EQ((*names)[0].value[0], 'a');
    EXPECT_EQ((*names)[1].value[0], 'b');
    auto none = extensions(der, kNameConstraintsOid);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    // An extension whose first element is no OID makes the certificate unreadable.
    const Bytes bad = tlv(0x30, tlv(0x30, tlv(0xA3, tlv(0x30, tlv(0x30, tlv(0x04, {}))))));
    EXPECT_FALSE(extensions(bad, kNameConstraintsOid).has_value());
    // So does an outer element that is not a SEQUENCE.
    EXPECT_FALSE(extensions(tlv(0x31, tlv(0x30, {})), kNameConstraintsOid).has_value());
}

// The way a host uses these checks with a pin: the pin narrows which
// certificate is trusted, and the chain and name checks still apply. Chain
// verification is the TLS stack's; this fixture stands for its verdict.
struct TlsVerdict {
    bool chain_verified = false;
};

bool acceptable(TlsVerdict tls, std::span<const std::uint8_t> der, std::string_view domain,
                const std::optional<CertificatePin>& pin) {
    if (!tls.chain_verified) return false;
    auto identity = domain_identity(der, domain);
    if (!identity || (*identity != DomainIdentity::SipUri && *identity != DomainIdentity::DnsName)) return false;
    return !pin || pin->matches(der);
}

TEST(PinnedCertificates, APinAddsToTheNameAndChainChecksAndReplacesNeither) {
    const Bytes right = make_certificate(CertOptions().san("DNS:pbx.example.com"));
    const Bytes wrong_name = make_certificate(CertOptions().san("DNS:attacker.example"));
    const CertificatePin pin_right(test::sha256_of(right));
    const CertificatePin pin_wrong_name(test::sha256_of(wrong_name));

    EXPECT_TRUE(acceptable({true}, right, "pbx.example.com", pin_right));
    EXPECT_TRUE(acceptable({true}, right, "pbx.example.com", std::nullopt));
    // The pin matches, but the certificate names another domain.
    EXPECT_TRUE(pin_wrong_name.matches(wrong_name));
    EXPECT_FALSE(acceptable({true}, wrong_name, "pbx.example.com", pin_wrong_name));
    // The pin matches, but the chain did not verify.
    EXPECT_FALSE(acceptable({false}, right, "pbx.example.com", pin_right));
    // Chain and name are fine, but it is not the pinned certificate.
    EXPECT_FALSE(acceptable({true}, right, "pbx.example.com", pin_wrong_name));
}

// A leaf naming the domain by a sip URI, under a CA whose constraints are read
// along the chain.
TEST(NameConstraints, ASipUriIdentityUnderAnExcludingIssuerIsRefused) {
    const Bytes leaf = make_certificate(CertOptions().san("URI:sip:pbx.example.com"));
    const Bytes permitting = make_certificate(CertOptions().name_constraints("permitted;DNS:example.com"));
    const Bytes excluding = make_certificate(CertOptions().name_constraints("excluded;DNS:pbx.example.com"));
    ASSERT_EQ(domain_identity(leaf, "pbx.example.com"), DomainIdentity::SipUri);

    const auto allowed_by = [&](const Bytes& issuer) {
        auto names = subject_alt_names(leaf);
        auto constraints = extensions(issuer, kNameConstraintsOid);
        if (!names || !constraints) return false;
        for (const auto& n : *names) {
            if (n.tag != 0x86) continue;
            auto host = sip_domain(n.value);
            if (!host) continue;
            for (auto value : *constraints) {
                if (!constraint_allows(value, *host).allows()) return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(allowed_by(permitting));
    EXPECT_FALSE(allowed_by(excluding));
}

}  // namespace
}  // namespace kelvor
