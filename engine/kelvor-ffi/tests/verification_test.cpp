// Domain checks over certificates made with the openssl command line (tests/data/domain):
//   sip_uri          SAN URI sip:example.com          dns_name   SAN DNS example.com
//   wildcard         SAN DNS *.example.com            ip_address SAN IP 192.0.2.1
//   common_name      subject CN=example.com, no SAN
//   sip_uri_under_ca SAN URI sip:example.com, issued by excluding_ca, whose name
//                    constraints exclude example.com (DNS and URI)
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ffi_harness.hpp"
#include "kelvor.h"

namespace kelvor::ffi::test {
namespace {

// Reads the whole file into memory, in binary mode so that no byte is translated on the way. A
// file that cannot be opened gives an empty vector and no error, which is why tests assert that
// the result is not empty before they trust a refusal.
std::vector<std::uint8_t> certificate(const std::string& name) {
    std::ifstream in(std::string(TEST_DATA_DIR) + "/data/domain/" + name + ".der", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What one domain check gave back. The identity starts at 99, so it still reads 99 if the call
// returns without writing one, and the sentence stays empty when the check succeeds.
struct Check {
    std::uint32_t status = 0;
    std::uint32_t identity = 99;
    std::string sentence;
};

// Runs one check without an issuer chain. The domain goes over as pointer and length, so the
// string's terminating NUL is not part of what is compared.
Check check(const std::vector<std::uint8_t>& der, const std::string& domain, std::uint32_t rules,
            std::uint32_t platform) {
    Check c;
    c.status = kelvor_certificate_check_domain(der.data(), der.size(), domain.data(), domain.size(), rules, platform,
                                               &c.identity);
    // The sentence is fetched straight after the refusal, before another call into the library can
    // put its own in place.
    if (c.status != KELVOR_STATUS_OK) c.sentence = last_error();
    return c;
}

// Each row is one combination of certificate, domain, rules and platform verdict. With rules 1 the
// platform's verdict does not come into it, and with rules 0 it decides unless a sip: URI names
// the domain. So dns_name for example.com is refused under rules 0 while platform is 0, and
// accepted once platform is 1. The identity is reported on refusals too: that refused row still
// expects DNS_NAME.
TEST(DomainCheck, WhatEachNameCountsForUnderEachRules) {
    struct Row {
        const char* certificate;
        const char* domain;
        std::uint32_t rules;
        std::uint32_t platform;
        std::uint32_t status;
        std::uint32_t identity;
    } rows[] = {
        {"sip_uri", "example.com", 1, 0, KELVOR_STATUS_OK, KELVOR_DOMAIN_IDENTITY_SIP_URI},
        {"sip_uri", "example.com", 0, 0, KELVOR_STATUS_OK, KELVOR_DOMAIN_IDENTITY_SIP_URI},
        {"dns_name", "example.com", 1, 0, KELVOR_STATUS_OK, KELVOR_DOMAIN_IDENTITY_DNS_NAME},
        {"dns_name", "example.com", 0, 0, KELVOR_STATUS_CERTIFICATE_REFUSED, KELVOR_DOMAIN_IDENTITY_DNS_NAME},
        {"dns_name", "example.com", 0, 1, KELVOR_STATUS_OK, KELVOR_DOMAIN_IDENTITY_DNS_NAME},
        {"dns_name", "other.example", 1, 0, KELVOR_STATUS_CERTIFICATE_REFUSED, KELVOR_DOMAIN_IDENTITY_NONE},
        {"wildcard", "sip.example.com", 1, 0, KELVOR_STATUS_CERTIFICATE_REFUSED, KELVOR_DOMAIN_IDENTITY_WILDCARD},
        {"wildcard", "sip.example.com", 0, 0, KELVOR_STATUS_CERTIFICATE_REFUSED, KELVOR_DOMAIN_IDENTITY_WILDCARD},
        {"wildcard", "sip.example.com", 0, 1, KELVOR_STATUS_OK, KELVOR_DOMAIN_IDENTITY_WILDCARD},
        {"ip_address", "192.0.2.1", 1, 0, KELVOR_STATUS_CERTIFICATE_REFUSED, KELVOR_DOMAIN_IDENTITY_NONE},
        // The subject's common name is never read.
        {"common_name", "example.com", 1, 0, KELVOR_STATUS_CERTIFICATE_REFUSED, KELVOR_DOMAIN_IDENTITY_NONE},
        {"common_name", "example.com", 0, 1, KELVOR_STATUS_OK, KELVOR_DOMAIN_IDENTITY_NONE},
    };
    for (const Row& row : rows) {
        // The rows share the expectations below, so the trace is what tells which combination
        // failed.
        SCOPED_TRACE(std::string(row.certificate) + " for " + row.domain + ", rules " + std::to_string(row.rules) +
                     ", platform " + std::to_string(row.platform));
        const auto der = certificate(row.certificate);
        // A missing data file has to stop the test here. Otherwise an empty certificate would go
        // into the check, and the row would fail with a status that says nothing about the domain.
        ASSERT_FALSE(der.empty());
        const Check c = check(der, row.domain, row.rules, row.platform);
        EXPECT_EQ(c.status, row.status) << c.sentence;
        EXPECT_EQ(c.identity, row.identity);
    }
    // The refusal's sentence depends on what the certificate did hold: an exact DNS name and a
    // covering wildcard are each told apart from a certificate that names nothing.
    const Check dns = check(certificate("dns_name"), "example.com", 0, 0);
    EXPECT_EQ(dns.sentence,
              "the server's certificate does not name \"example.com\": a DNS name in the certificate is the domain");
    const Check wild = check(certificate("wildcard"), "sip.example.com", 1, 0);
    EXPECT_EQ(wild.sentence, "the server's certificate does not name \"sip.example.com\": only a wildcard DNS name in "
                             "the certificate covers the domain");
}

// The three calls share one identity, set to 77 beforehand. The expectation at the end therefore
// covers the null certificate, the unknown rules and the cut certificate alike, since a write by
// one of them would still show there.
TEST(DomainCheck, ArgumentsAndUnreadableCertificates) {
    std::uint32_t identity = 77;
    const std::string domain = "example.com";
    EXPECT_EQ(kelvor_certificate_check_domain(nullptr, 0, domain.data(), domain.size(), 1, 0, &identity),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "certificate is required and was not given");
    const auto der = certificate("sip_uri");
    // The certificate and the domain are good here, so the rules value 2, one past the last known
    // value, is the one thing left to refuse.
    EXPECT_EQ(kelvor_certificate_check_domain(der.data(), der.size(), domain.data(), domain.size(), 2, 0, &identity),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "rules is 2, and the rules are 0 for the platform's with a sip: URI accepted besides, or 1 "
                            "for RFC 5922 alone");
    // Forty bytes keep the start of the certificate and drop the rest, so the outer length it
    // declares runs past the end of the buffer. The reader has to refuse that instead of taking
    // the part that is there.
    const std::vector<std::uint8_t> cut(der.begin(), der.begin() + 40);
    EXPECT_EQ(kelvor_certificate_check_domain(cut.data(), cut.size(), domain.data(), domain.size(), 1, 0, &identity),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "certificate: the bytes are not a DER X.509 certificate this library can read");
    EXPECT_EQ(identity, 77u);  // nothing written for an unreadable certificate
}

// The same leaf is judged with and without its issuer, so the difference in the outcome comes from
// the issuer's name constraints alone.
TEST(DomainCheck, IssuersNameConstraintsBindASipUri) {
    const auto leaf = certificate("sip_uri_under_ca");
    const auto ca = certificate("excluding_ca");
    const std::string domain = "example.com";
    std::uint32_t identity = 99;
    // Fixes the leaf and the domain and varies the rest. The identity is captured by reference and
    // shared between calls, so it has to be checked before the next call overwrites it.
    auto in_chain = [&](const std::vector<std::uint8_t>& issuers, std::uint32_t rules, std::uint32_t platform) {
        return kelvor_certificate_check_domain_in_chain(leaf.data(), leaf.size(), issuers.data(), issuers.size(),
                                                        domain.data(), domain.size(), rules, platform, &identity);
    };
    // An empty issuer list is accepted and means that no constraints are applied, so the sip: URI
    // names the domain.
    EXPECT_EQ(in_chain({}, 1, 0), KELVOR_STATUS_OK);
    EXPECT_EQ(identity, static_cast<std::uint32_t>(KELVOR_DOMAIN_IDENTITY_SIP_URI));
    // With the issuer present, the excluded URI counts as if it were absent: the identity becomes
    // NONE, and the sentence says that nothing names the domain instead of mentioning a
    // constraint.
    EXPECT_EQ(in_chain(ca, 1, 0), KELVOR_STATUS_CERTIFICATE_REFUSED);
    EXPECT_EQ(identity, static_cast<std::uint32_t>(KELVOR_DOMAIN_IDENTITY_NONE));
    EXPECT_EQ(last_error(), "the server's certificate does not name \"example.com\": nothing RFC 5922 reads in the "
                            "certificate names the domain");
    // Under rules 0 the excluded URI does not help either, so the outcome follows the platform's
    // verdict: refused with 0, accepted with 1.
    EXPECT_EQ(in_chain(ca, 0, 0), KELVOR_STATUS_CERTIFICATE_REFUSED);
    EXPECT_EQ(in_chain(ca, 0, 1), KELVOR_STATUS_OK);
    // One zero byte after a complete certificate spoils the whole list. The readable part in front
    // of it is not used by itself, because the constraints would then rest on a list that was only
    // partly understood.
    auto stray = ca;
    stray.push_back(0x00);
    EXPECT_EQ(in_chain(stray, 1, 0), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "issuers is not one DER certificate after another");
}


// The same record is reused and changed step by step, so each call differs from the one before in
// the few fields set just above it.
TEST(CallerVerification, WallClockIsNeededFirstAndRefusalsChangeNothing) {
    Config config;
    Stack stack(config);
    kelvor_stir_config_t c{};
    c.size = sizeof c;
    // The record still has zero in unix_seconds and the stack has no earlier time to fall back on,
    // so the state is refused rather than an argument.
    EXPECT_EQ(kelvor_stack_stir(stack.handle, &c, 0), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "no wall clock yet, and a PASSporT is judged against the time: set unix_seconds");
    c.unix_seconds = 1765800000;
    EXPECT_EQ(kelvor_stack_stir(stack.handle, &c, 10), KELVOR_STATUS_OK) << last_error();
    // Zero is accepted now because the stack already has a wall clock from the previous call. It
    // leaves the time alone and does not bring back the first refusal.
    c.unix_seconds = 0;
    EXPECT_EQ(kelvor_stack_stir(stack.handle, &c, 20), KELVOR_STATUS_OK) << last_error();

    // The markers are those of a PEM certificate and only the body is unreadable, so the refusal
    // comes from reading the content. The record keeps just a pointer to this string, which has to
    // outlive the calls that use it.
    const std::string junk = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
    c.anchors = reinterpret_cast<const std::uint8_t*>(junk.data());
    c.anchors_len = junk.size();
    EXPECT_EQ(kelvor_stack_stir(stack.handle, &c, 30), KELVOR_STATUS_INVALID_ARGUMENT);
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // sentence begins with the field's name and leaves the rest of the wording open.
    EXPECT_EQ(last_error().rfind("anchors: ", 0), 0u) << last_error();

    // The length is read before the handle, even a handle that names nothing.
    c.anchors_len = 4194305;
    // The pointer still leads to the short junk text while the length claims 4194305 bytes, one
    // over the limit. The length has to be refused before the bytes are read, or the read would
    // run far past the string.
    EXPECT_EQ(kelvor_stack_stir(0xDEAD, &c, 0), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "anchors is 4194305 bytes, and this ABI takes at most 4194304");
    // A length of zero takes the junk anchors out of the record again, so the value 3 set next is
    // what gets refused.
    c.anchors_len = 0;
    c.accept_service_provider_codes = 3;
    EXPECT_EQ(kelvor_stack_stir(stack.handle, &c, 40), KELVOR_STATUS_INVALID_ARGUMENT);
}


// A TLS verifier may ask while another thread is inside the stack: the answer never
// depends on the stack lock.
struct AskingHook {
    std::uint64_t stack = 0;
    std::uint32_t status = 0;
    std::vector<std::uint8_t> der;
    // The C interface takes a plain function pointer, so this is static and finds its object
    // through the user pointer. It runs on the thread that is handing a message to the stack, and
    // it stores the status for the test to compare once that call has returned.
    static std::uint32_t callback(const kelvor_hooked_message_t*, void* user) {
        auto* self = static_cast<AskingHook*>(user);
        kelvor_pinned_certificate_t out{};
        out.size = sizeof out;
        // The account 0x1234 is not one this test has added, and the test asks for the same one
        // outside the hook, so both questions differ only in where they are asked.
        self->status = kelvor_account_check_certificate(self->stack, 0x1234, self->der.data(), self->der.size(),
                                                        1765800000, &out);
        return KELVOR_HOOK_KEEP;
    }
};

// The test first takes the answer with the stack idle, then asks the same question from inside a
// message hook, and expects the two to agree.
TEST(AccountCertificate, ArgumentsFirstAndNeverBusy) {
    Config config;
    Stack stack(config);
    kelvor_pinned_certificate_t out{};
    out.size = sizeof out;
    // Both handles are made up and the certificate is null. The sentence is about the certificate,
    // so arguments are checked before a handle is looked up.
    EXPECT_EQ(kelvor_account_check_certificate(0xDEAD, 1, nullptr, 0, 0, &out), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "certificate is required and was not given");
    const auto der = certificate("dns_name");
    EXPECT_EQ(kelvor_account_check_certificate(stack.handle, 0x1234, der.data(), der.size(), 0, nullptr),
              KELVOR_STATUS_INVALID_ARGUMENT);
    // This is the reference answer. Its exact value is left open: it must not be BUSY, and the
    // hook has to get the same one.
    const std::uint32_t unlocked =
        kelvor_account_check_certificate(stack.handle, 0x1234, der.data(), der.size(), 1765800000, &out);
    EXPECT_NE(unlocked, KELVOR_STATUS_BUSY);

    // The stack is given the address of this object, so it has to stay alive while messages that
    // run the hook are handed in.
    AskingHook hook{stack.handle, 0, der};
    ASSERT_EQ(kelvor_stack_message_hook(stack.handle, &AskingHook::callback, &hook), KELVOR_STATUS_OK);
    // Handing in the request is what makes the hook run, so hook.status is meaningful only after
    // this line.
    ASSERT_EQ(hand_in(stack.handle, request("OPTIONS", "pin1"), "127.0.0.1:5070", 0), KELVOR_STATUS_OK);
    EXPECT_EQ(hook.status, unlocked) << "the same answer with the stack held by this thread's hook";
}

// The pin an account was added with decides the verdict, read without the stack lock: its
// own certificate is pinned with its dates, another is refused with 25, and once the
// account is removed nothing answers for it.
TEST(AccountCertificate, TheAccountsPinDecidesUntilTheAccountIsRemoved) {
    Config config;
    Stack stack(config);
    AccountRecord record;
    // The pin belongs to the dns_name certificate. If that file is made anew, this value has to be
    // replaced with it, or the first check below is refused.
    record.tls_pin_sha256 = "sha256=dd6b21d70c60b39c288e25abd8f8cebd1257489d1f16ab57223da6dd8cb6b7ab";
    std::uint64_t pinned = 0;
    ASSERT_EQ(kelvor_account_add(stack.handle, record.get(), &pinned), KELVOR_STATUS_OK) << last_error();
    AccountRecord plain_record;
    plain_record.aor = "sip:bob@127.0.0.1";
    std::uint64_t plain = 0;
    ASSERT_EQ(kelvor_account_add(stack.handle, plain_record.get(), &plain), KELVOR_STATUS_OK) << last_error();

    const auto own = certificate("dns_name");
    const auto other = certificate("wildcard");
    ASSERT_FALSE(own.empty());
    ASSERT_FALSE(other.empty());
    // The time is passed in by the caller rather than read from the system, so the outcome does
    // not change with the day on which the test runs.
    constexpr std::uint64_t in_2030 = 1893456000;
    kelvor_pinned_certificate_t out{};
    out.size = sizeof out;
    ASSERT_EQ(kelvor_account_check_certificate(stack.handle, pinned, own.data(), own.size(), in_2030, &out),
              KELVOR_STATUS_OK)
        << last_error();
    EXPECT_EQ(out.pinned, 1u);
    EXPECT_GT(out.not_before, 0u);
    // The certificate has to be valid beyond this time, which is what lets the next lines expect
    // neither expired nor not_yet_valid. A new test certificate with a shorter life would fail
    // here.
    EXPECT_GT(out.not_after, in_2030);
    EXPECT_EQ(out.expired, 0u);
    EXPECT_EQ(out.not_yet_valid, 0u);
    // Long after its end, the same certificate is still the pinned one, and says it expired.
    ASSERT_EQ(kelvor_account_check_certificate(stack.handle, pinned, own.data(), own.size(), 4102444800, &out),
              KELVOR_STATUS_OK);
    EXPECT_EQ(out.expired, 1u);

    // The status is written as a bare number, so giving this refusal another number in the header
    // would fail the test.
    EXPECT_EQ(kelvor_account_check_certificate(stack.handle, pinned, other.data(), other.size(), in_2030, &out), 25u);
    EXPECT_EQ(last_error(), "the server's certificate is not the one this account pins");
    // An account that pins nothing leaves the verdict to the platform.
    out = kelvor_pinned_certificate_t{};
    // Resetting the record cleared its size as well, so it is set again before the record is
    // handed over.
    out.size = sizeof out;
    ASSERT_EQ(kelvor_account_check_certificate(stack.handle, plain, other.data(), other.size(), in_2030, &out),
              KELVOR_STATUS_OK);
    EXPECT_EQ(out.pinned, 0u);

    ASSERT_EQ(kelvor_account_remove(stack.handle, pinned), KELVOR_STATUS_OK);
    // The certificate is the pinned one and its dates are fine, yet the answer is a stale handle.
    // It must not turn into OK with pinned 0, which is what an account without a pin gets and
    // which would hand the verdict to the platform.
    EXPECT_EQ(kelvor_account_check_certificate(stack.handle, pinned, own.data(), own.size(), in_2030, &out),
              KELVOR_STATUS_STALE_HANDLE);
}


// ---- An account that signs ----

// The claims of the first PASSporT of an Identity field, as JSON text.
std::string passport_claims(const std::string& identity) {
    // The token is three parts joined by dots, and the claims are the middle one. If the first dot
    // is missing, first + 1 wraps round to 0 and the second search is harmless, so both results
    // can be tested together afterwards.
    const auto first = identity.find('.');
    const auto second = identity.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos) return {};
    const std::string part = identity.substr(first + 1, second - first - 1);
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : part) {
        // This is the URL alphabet of base64, with '-' as 62 and '_' as 63, and no padding.
        // Another character, '=' included, gives an empty result, which makes the caller's
        // searches fail.
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        if (c >= '0' && c <= '9') v = c - '0' + 52;
        if (c == '-') v = 62;
        if (c == '_') v = 63;
        if (v < 0) return {};
        // Each character adds six bits, and a byte is taken as soon as eight are waiting. For
        // "eyJ" the values are 30, 50 and 9: after two characters 12 bits are waiting and the top
        // eight give 0x7b, '{', with 4 left. The third makes 10 and gives 0x22, a double quote. At
        // most 12 bits are waiting at once, so older bits may fall off the top.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

// Once the stack has the wall clock, an account with a key, its certificate's URL, a number
// and an attestation signs its calls with exactly those; a key larger than the ABI takes is
// refused by its length before anything else of it is read.
TEST(AccountSigning, AnAccountThatSignsPutsItsNumberAttestationAndOrigidInItsInvites) {
    Config config;
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();
    kelvor_stir_config_t clock{};
    clock.size = sizeof clock;
    clock.unix_seconds = 1765800000;
    // The clock has to be set before the calls are placed, since signing depends on it.
    ASSERT_EQ(kelvor_stack_stir(stack.handle, &clock, 10), KELVOR_STATUS_OK) << last_error();

    // The number column is what the signed claim must hold: digits alone, so "+1 (555) 010-0"
    // becomes 15550100. Attestation 0 stands for the default and is expected to come out as A.
    struct Row {
        const char* name;
        std::uint32_t attestation;
        const char* orig;
        const char* origid;
        const char* number;
        const char* attest;
    } const rows[] = {
        {"A by default, the number as written", 0, "+1 (555) 010-0", "", "15550100", "A"},
        {"B with an origination id", 2, "+44 20 7946 0000", "123e4567-e89b-12d3-a456-426614174000", "442079460000", "B"},
        {"C", 3, "5550123", "", "5550123", "C"},
    };
    // Time advances by 10 for each row, giving 30, 40 and 50, so it does not run backwards after
    // the clock was set at 10.
    std::uint64_t now = 20;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AccountRecord record;
        record.registrar_address = "127.0.0.1:5070";
        // The key is one byte repeated 32 times, which makes it easy to search for in the header
        // field further down.
        record.stir_key = std::string(32, '\x11');
        record.stir_certificate_url = "https://cert.example/shaken.pem";
        record.stir_orig = row.orig;
        record.stir_origid = row.origid;
        record.c.stir_attestation = row.attestation;
        std::uint64_t account = 0;
        ASSERT_EQ(kelvor_account_add(stack.handle, record.get(), &account), KELVOR_STATUS_OK) << last_error();

        // The call record holds pointers into these two strings, so they have to live until the
        // call has been placed.
        const std::string target = "sip:+15550199@127.0.0.1:5070";
        const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=audio 40000 RTP/AVP 0\r\n";
        kelvor_call_config_t c{};
        c.size = sizeof c;
        c.target = target.data();
        c.target_len = target.size();
        c.sdp = reinterpret_cast<const std::uint8_t*>(sdp.data());
        c.sdp_len = sdp.size();
        std::uint64_t call = 0;
        now += 10;
        ASSERT_EQ(kelvor_call_place(stack.handle, account, &c, &call, now), KELVOR_STATUS_OK) << last_error();
        std::string invite;
        // Empties the stack's outgoing queue and keeps the last INVITE seen. Emptying it also
        // clears what the previous row left behind, such as messages from its hangup.
        for (Taken t = take_transmit(stack.handle); t.status == KELVOR_STATUS_OK && !t.bytes.empty();
             t = take_transmit(stack.handle)) {
            if (t.bytes.starts_with("INVITE ")) invite = t.bytes;
        }
        ASSERT_FALSE(invite.empty());
        const std::string identity = field_of(invite, "Identity");
        ASSERT_FALSE(identity.empty()) << invite;
        EXPECT_NE(identity.find("info=<https://cert.example/shaken.pem>"), std::string::npos) << identity;
        const std::string claims = passport_claims(identity);
        // The closing quote and brace are part of the search, so a longer number that merely
        // begins with the expected digits does not match.
        EXPECT_NE(claims.find("\"orig\":{\"tn\":\"" + std::string(row.number) + "\"}"), std::string::npos) << claims;
        EXPECT_NE(claims.find("\"attest\":\"" + std::string(row.attest) + "\""), std::string::npos) << claims;
        if (*row.origid) {
            EXPECT_NE(claims.find(row.origid), std::string::npos) << claims;
        }
        // The raw key bytes must not turn up in the header field that goes out on the wire.
        EXPECT_EQ(identity.find(std::string(32, '\x11')), std::string::npos);
        // Ending the call and removing the account lets the next row start with an account of its
        // own.
        EXPECT_EQ(kelvor_call_hangup(stack.handle, call, now), KELVOR_STATUS_OK) << last_error();
        EXPECT_EQ(kelvor_account_remove(stack.handle, account), KELVOR_STATUS_OK);
    }

    AccountRecord big;
    // One byte over the limit of 65536. The content is no usable key either, so the sentence about
    // the length shows which check comes first.
    big.stir_key = std::string(65537, 'k');
    big.stir_certificate_url = "https://cert.example/shaken.pem";
    std::uint64_t account = 0;
    EXPECT_EQ(kelvor_account_add(stack.handle, big.get(), &account), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "stir_key is 65537 bytes, and this ABI takes at most 65536");
}

}  // namespace
}  // namespace kelvor::ffi::test
