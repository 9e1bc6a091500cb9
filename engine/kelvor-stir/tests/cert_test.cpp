#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "chain.hpp"
#include "kelvor-stir/cert.hpp"
#include "kelvor-stir/tnauthlist.hpp"

namespace kelvor::stir_cert_test {
namespace {

using namespace stir_test;
using verdict::Failure;

constexpr std::uint64_t kNow = 1'700'000'000;
// certificatePolicies naming the policy 1.2.3.4.
const Der kPolicies = der_element(0x30, der_element(0x30, der_element(0x06, {0x2A, 0x03, 0x04})));

cert::TrustAnchors anchors_of(const std::string& pem_text) {
    cert::TrustAnchors anchors;
    EXPECT_TRUE(anchors.add(text_bytes(pem_text)));
    return anchors;
}

Ext& ext_named(CertShape& shape, const std::string& name) {
    for (auto& e : shape.extensions) {
        if (e.name == name) return e;
    }
    shape.extensions.push_back({name, "", {}, false});
    return shape.extensions.back();
}
void drop_ext(CertShape& shape, const std::string& name) {
    std::erase_if(shape.extensions, [&](const Ext& e) { return e.name == name; });
}

TEST(StirChain, FaultTableWithDepthTexts) {
    struct Case {
        const char* name;
        std::function<void(Chain&)> tweak;
        std::optional<std::string> failure;  // none: validates
        std::uint64_t now = kNow;
        // What to hand in, when not the leaf and the intermediate.
        std::function<std::string(const Chain&)> material = nullptr;
    };
    const Case cases[] = {
        {"a good chain", [](Chain&) {}, std::nullopt},
        {"valid from exactly now", [](Chain& c) { c.leaf.not_before = kNow; }, std::nullopt},
        {"valid until exactly now", [](Chain& c) { c.leaf.not_after = kNow; }, std::nullopt},
        {"leaf expired a second ago", [](Chain& c) { c.leaf.not_after = kNow - 1; },
         "the certificate at depth 0 expired"},
        {"intermediate not yet valid", [](Chain& c) { c.mid.not_before = kNow + 1; },
         "the certificate at depth 1 is not valid yet"},
        {"intermediate without basicConstraints", [](Chain& c) { drop_ext(c.mid, "basicConstraints"); },
         "invalid certificate chain: an issuer that is not a CA at depth 1"},
        {"intermediate with cA false", [](Chain& c) { ext_named(c.mid, "basicConstraints").value = "CA:FALSE"; },
         "invalid certificate chain: an issuer that is not a CA at depth 1"},
        {"intermediate may sign only", [](Chain& c) { ext_named(c.mid, "keyUsage").value = "digitalSignature"; },
         "invalid certificate chain: a key usage that forbids it at depth 1"},
        {"leaf may only sign certificates", [](Chain& c) { ext_named(c.leaf, "keyUsage").value = "keyCertSign"; },
         "invalid certificate chain: a key usage that forbids it at depth 0"},
        {"leaf without keyUsage", [](Chain& c) { drop_ext(c.leaf, "keyUsage"); }, std::nullopt},
        {"path length 0 below a second intermediate",
         [](Chain& c) {
             // The intermediate allows no CA below it, yet it issues one that issues the leaf.
             ext_named(c.mid, "basicConstraints").value = "CA:TRUE,pathlen:0";
         },
         "invalid certificate chain: a path too long at depth 2",
         kNow,
         [](const Chain& c) {
             CertShape sub = c.mid;
             sub.cn = "Second Intermediate";
             ext_named(sub, "basicConstraints").value = "CA:TRUE";
             Cert second = make_cert(sub, c.leaf_key, &c.mid_cert);
             CertShape leaf = c.leaf;
             Cert leaf_cert = make_cert(leaf, Key::p256(), &second);
             return leaf_cert.pem() + second.pem() + c.mid_cert.pem();
         }},
        {"critical certificate policies", [](Chain& c) { c.leaf.extensions.push_back({"2.5.29.32", "", kPolicies, true}); },
         "invalid certificate chain: an unknown critical extension at depth 0"},
        {"non-critical certificate policies", [](Chain& c) { c.leaf.extensions.push_back({"2.5.29.32", "", kPolicies, false}); },
         std::nullopt},
        {"two keyUsage extensions", [](Chain& c) { c.mid.extensions.push_back({"keyUsage", "keyCertSign", {}, false}); },
         "invalid certificate chain: a duplicate extension at depth 1"},
        {"unreadable TNAuthList", [](Chain& c) { ext_named(c.leaf, kTnAuthListOid).der = tn_list({}); },
         "invalid certificate chain: an unreadable extension at depth 0"},
        {"leaf signed with SHA-384", [](Chain& c) { c.leaf.sha384 = true; },
         "invalid certificate chain: an unsupported algorithm at depth 0"},
        {"RSA intermediate", [](Chain& c) { c.mid_key = Key::rsa(); },
         "invalid certificate chain: an unsupported algorithm at depth 1"},
        {"intermediate missing", [](Chain&) {}, "the certificate chains to no trust anchor", kNow,
         [](const Chain& c) { return c.leaf_cert.pem(); }},
        // The first certificate is the end entity: the intermediate then stands as one and may not sign.
        {"chain given leaf last", [](Chain&) {}, "invalid certificate chain: a key usage that forbids it at depth 0", kNow,
         [](const Chain& c) { return c.mid_cert.pem() + c.leaf_cert.pem(); }},
        {"intermediate signed by a stranger", [](Chain&) {}, "invalid certificate chain: a signature that does not verify at depth 1",
         kNow,
         [](const Chain& c) {
             // Same issuer name as the real root, another key.
             Cert impostor = make_cert(c.ca, Key::p256());
             Cert mid = make_cert(c.mid, c.mid_key, &impostor);
             return c.leaf_cert.pem() + mid.pem();
         }},
    };
    for (const auto& c : cases) {
        Chain chain;
        c.tweak(chain);
        chain.make();
        const auto anchors = anchors_of(chain.ca_cert.pem());
        const std::string material = c.material ? c.material(chain) : chain.material();
        auto result = cert::validate(text_bytes(material), anchors, c.now);
        if (c.failure) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().text(), *c.failure) << c.name;
        } else {
            EXPECT_TRUE(result) << c.name << ": " << result.error().text();
        }
    }
}

TEST(StirChain, PathsEndAtTheFirstAnchorAndTakeAnyOrder) {
    Chain chain;
    chain.make();
    // A leaf signed directly by an anchor; an intermediate configured as an anchor ends the path.
    auto leaf_only = cert::validate(text_bytes(chain.leaf_cert.pem()), anchors_of(chain.mid_cert.pem()), kNow);
    EXPECT_TRUE(leaf_only);
    auto bundle = anchors_of(chain.ca_cert.pem() + chain.mid_cert.pem());
    Chain other;
    other.make();
    // After the leaf, the material may come in any order, with strangers mixed in.
    const std::string shuffled = chain.leaf_cert.pem() + other.mid_cert.pem() + chain.mid_cert.pem() + other.leaf_cert.pem();
    auto result = cert::validate(text_bytes(shuffled), anchors_of(chain.ca_cert.pem()), kNow);
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_TRUE(result->tnauthlist);
    EXPECT_TRUE(result->tnauthlist->covers(*passport::Tn::create("12025550199"), false));
    // DER back to back works too, with leading white space.
    Der der = {' ', '\n'};
    for (const auto& part : {chain.leaf_cert.der(), chain.mid_cert.der()}) der.insert(der.end(), part.begin(), part.end());
    EXPECT_TRUE(cert::validate(der, bundle, kNow));
}

TEST(StirChain, SplittingMaterialTable) {
    Chain chain;
    chain.make();
    const std::string leaf = chain.leaf_cert.pem(), mid = chain.mid_cert.pem();
    Der two_der = chain.leaf_cert.der();
    const Der mid_der = chain.mid_cert.der();
    two_der.insert(two_der.end(), mid_der.begin(), mid_der.end());
    Der trailing = two_der;
    trailing.push_back('\n');
    std::string eleven;
    for (int i = 0; i < 11; ++i) eleven += leaf;
    std::string mislabelled = leaf;
    mislabelled.replace(mislabelled.find("-----END CERTIFICATE"), 20, "-----END CERTIFICATX");
    using I = verdict::InfoProblem;
    struct Case {
        const char* name;
        Der material;
        std::optional<I::Kind> problem;
        std::size_t count = 0;
    };
    auto t = [](const std::string& s) { return Der(s.begin(), s.end()); };
    const Case cases[] = {
        {"two DER certificates", two_der, std::nullopt, 2},
        {"DER with a trailing line feed", trailing, I::Unreadable},
        {"a key block between two certificates", t(leaf + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + mid),
         std::nullopt, 2},
        {"a block closed with another label", t(mislabelled), I::Unreadable},
        {"eleven certificates", t(eleven), I::TooManyCertificates},
        {"too large before reading", Der(262'145, ' '), I::TooLarge},
        {"white space only", t(" \n\t"), I::NoCertificate},
        {"no end line", t("-----BEGIN CERTIFICATE-----\nAAAA\n"), I::Unreadable},
        {"not UTF-8", Der{0xFF, 0xFE}, I::Unreadable},
        {"a body past the limit", t("-----BEGIN CERTIFICATE-----\n" + std::string(32'772, 'A') + "\n-----END CERTIFICATE-----\n"),
         I::TooLarge},
    };
    for (const auto& c : cases) {
        auto out = cert::split(c.material, cert::kMaxMaterial, cert::kMaxCertificates);
        if (c.problem) {
            ASSERT_FALSE(out) << c.name;
            EXPECT_EQ(out.error().kind, *c.problem) << c.name;
        } else {
            ASSERT_TRUE(out) << c.name;
            EXPECT_EQ(out->size(), c.count) << c.name;
        }
    }
}

TEST(StirChain, TrustAnchorsAreAddedAllOrNothing) {
    Chain a, b;
    a.make();
    b.make();
    cert::TrustAnchors anchors;
    EXPECT_EQ(anchors.add(text_bytes(a.ca_cert.pem() + b.ca_cert.pem())), 2u);
    const Cert rsa_root = make_cert(CertShape{"RSA Root"}, Key::rsa());
    EXPECT_EQ(anchors.add(text_bytes(a.ca_cert.pem() + rsa_root.pem())).error(),
              cert::AnchorError{cert::AnchorError::AnchorKeyNotP256});
    std::string broken = b.ca_cert.pem();
    broken.replace(broken.find('\n') + 1, 8, "AAAAAAAA");
    EXPECT_EQ(anchors.add(text_bytes(a.ca_cert.pem() + broken)).error(), cert::AnchorError{cert::AnchorError::UnreadableAnchor});
    EXPECT_EQ(anchors.add(text_bytes("nothing here")).error().text(), "no trust anchor");
    EXPECT_EQ(anchors.size(), 2u);
}

TEST(StirTnAuthList, RangeEdgesAndCoverage) {
    auto list = [](std::initializer_list<Der> entries) { return tnauthlist::TnAuthList::from_der(tn_list(entries)); };
    EXPECT_FALSE(list({tn_range("1000", 9000)}));  // reaches 10,000
    EXPECT_FALSE(list({tn_range("#000", 10)}));
    EXPECT_FALSE(list({tn_range("1000", 1)}));
    EXPECT_FALSE(list({}));
    EXPECT_FALSE(list({der_element(0xA3, ia5_of("1"))}));
    EXPECT_FALSE(list({tn_spc("")}));
    EXPECT_FALSE(list({tn_one("+1")}));
    EXPECT_FALSE(list({der_element(0xA2, der_element(0x16, {'1', 0x80}))}));

    const auto tn = [](const char* n) { return *passport::Tn::create(n); };
    auto range = list({tn_range("1000", 8999)});
    ASSERT_TRUE(range);
    EXPECT_TRUE(range->covers(tn("9998"), false));
    EXPECT_FALSE(range->covers(tn("9999"), false));
    EXPECT_FALSE(range->covers(tn("999"), false));
    EXPECT_FALSE(range->covers(tn("01000"), false));  // another length

    auto both = list({tn_range("1200", 10), tn_one("1205")});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->covers(tn("1205"), false)->kind, tnauthlist::Authority::OneNumber);
    EXPECT_EQ(both->covers(tn("1209"), false)->kind, tnauthlist::Authority::InRange);

    auto code = list({tn_spc("AB12")});
    ASSERT_TRUE(code);
    EXPECT_FALSE(code->covers(tn("1"), false));
    EXPECT_EQ(code->covers(tn("15551234567"), true), (tnauthlist::Authority{tnauthlist::Authority::ProviderCode, "AB12"}));
}

}  // namespace
}  // namespace kelvor::stir_cert_test
