/*
 * Checks the certificate, DER, time, fingerprint and setup-role code, partly against the openssl
 * command line tool and partly against tables of hand-made input. Several tables pair an input
 * with an optional error, where no error means the input has to be accepted. certificate_with and
 * common_fields assemble certificates around the key fields of a real one, so that a table row can
 * go wrong in one chosen place. The parts that need openssl are skipped when the tool is not
 * installed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "interop/peer_process.hpp"
#include "kelvor-dtls/certificate.hpp"
#include "kelvor-dtls/record.hpp"
#include "support.hpp"

namespace kelvor::dtls {
namespace {

using interop::read_file;
using interop::run_tool;

// Owns a fresh directory for one test and deletes it with all its content at the end. An empty
// path means creation failed, and then nothing is deleted.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kelvor-dtls-cert-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~TempDir() {
        // With an error_code remove_all reports failure instead of throwing; an exception leaving
        // a destructor would end the whole test program.
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

TEST(DtlsCertificate, OpensslReadsOursAndPrintsOurFingerprint) {
    if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl tool";
    const auto id = test::identity(7);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    {
        // The stream lives in its own block so that it is flushed and closed before openssl opens
        // the file.
        std::ofstream f(dir.path + "/ours.der", std::ios::binary);
        f.write(reinterpret_cast<const char*>(id.certificate.der.data()), static_cast<std::streamsize>(id.certificate.der.size()));
    }
    ASSERT_TRUE(run_tool({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", dir.path + "/ours.der", "-noout",
                          "-fingerprint", "-sha256", "-subject", "-issuer"},
                         dir.path + "/out.txt", std::chrono::milliseconds(20000)))
        << read_file(dir.path + "/out.txt");
    const std::string out = read_file(dir.path + "/out.txt");
    std::string ours = id.certificate.fingerprint().to_string();  // "sha-256 AB:CD:..."
    // Cuts off the hash name and the space, since openssl prints its own label in front of the hex
    // pairs.
    ours = ours.substr(ours.find(' ') + 1);
    EXPECT_NE(out.find("sha256 Fingerprint=" + ours), std::string::npos) << out;
    EXPECT_NE(out.find("CN = Kelvor DTLS-SRTP"), std::string::npos) << out;
    // Its own signature checks out too: the certificate verifies against itself.
    ASSERT_TRUE(run_tool({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", dir.path + "/ours.der", "-out",
                          dir.path + "/ours.pem"},
                         dir.path + "/pem.txt", std::chrono::milliseconds(20000)));
    // The default trust stores are switched off, so only ours.pem can vouch for ours.pem. -CAfile
    // wants PEM, hence the conversion above, and -no_check_time keeps the result independent of
    // the day the test runs.
    EXPECT_TRUE(run_tool({"/usr/bin/openssl", "verify", "-no-CApath", "-no-CAstore", "-CAfile", dir.path + "/ours.pem", "-no_check_time",
                          dir.path + "/ours.pem"},
                         dir.path + "/verify.txt", std::chrono::milliseconds(20000)))
        << read_file(dir.path + "/verify.txt");
}

// Reads the public key back out of our own certificate and out of RSA ones made on the spot. A
// 1024-bit key is refused by certified_key and not by the walk: from_certificate succeeds for both
// sizes.
TEST(DtlsCertificate, WalkFindsTheKeyOfOurCertificateAndRsaCertificates) {
    const auto id = test::identity(8);
    auto spki = SubjectPublicKeyInfo::from_certificate(id.certificate.der);
    ASSERT_TRUE(spki);
    auto key = spki->certified_key();
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->is_rsa());
    EXPECT_EQ(std::get<PeerKey>(key->key).point(), id.key.public_key());

    if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl tool";
    TempDir dir;
    for (const char* bits : {"2048", "1024"}) {
        ASSERT_TRUE(run_tool({"/usr/bin/openssl", "req", "-x509", "-newkey", std::string("rsa:") + bits, "-nodes",
                              "-keyout", dir.path + "/k.pem", "-outform", "DER", "-out", dir.path + "/c.der", "-subj",
                              "/CN=rsa", "-days", "1"},
                             dir.path + "/log", std::chrono::milliseconds(30000)));
        const std::string der = read_file(dir.path + "/c.der");
        const Bytes certificate(der.begin(), der.end());  // the key read is a view into it
        auto info = SubjectPublicKeyInfo::from_certificate(certificate);
        ASSERT_TRUE(info) << bits;
        auto k = info->certified_key();
        if (std::string(bits) == "2048") {
            ASSERT_TRUE(k);
            EXPECT_TRUE(k->is_rsa());
        } else {
            EXPECT_EQ(k.error(), DtlsError::BadRsaKey);
        }
    }
}

// A minimal certificate shell around a given tbsCertificate body.
Bytes certificate_with(const std::function<void(Bytes&)>& tbs_inner) {
    Bytes out;
    (void)der::constructed(out, 0x30, [&](Bytes& c) -> Status {
        (void)der::constructed(c, 0x30, [&](Bytes& t) -> Status {
            tbs_inner(t);
            return {};
        });
        (void)certificate::signature_algorithm(c);
        // Three arbitrary bytes will do as a signature, because finding the key does not verify
        // it.
        const Bytes sig{1, 2, 3};
        return der::bit_string(c, sig);
    });
    return out;
}

// Appends the fields from the serial number to the public key in the order X.509 fixes. The
// version before them and anything after them are the caller's, which is where the rows of
// WalkTable differ.
void common_fields(Bytes& t, const x509::Certificate::Identity& id) {
    const Bytes serial{5};
    (void)der::unsigned_integer(t, serial);
    (void)certificate::signature_algorithm(t);
    (void)certificate::name(t, "x");
    (void)der::constructed(t, 0x30, [](Bytes& v) -> Status {
        (void)time::write(v, 0);
        // The validity ends one second after the epoch, yet certificates built this way are
        // accepted below: the walk does not judge dates.
        return time::write(v, 1);
    });
    (void)certificate::name(t, "x");
    // subjectPublicKeyInfo copied from a real certificate
    auto spki = SubjectPublicKeyInfo::from_certificate(id.certificate.der);
    (void)der::constructed(t, 0x30, [&](Bytes& s) -> Status {
        (void)der::constructed(s, 0x30, [&](Bytes& a) -> Status {
            (void)der::write(a, 0x06, spki->algorithm);
            // The parameters go in raw because whole already includes their tag and length, while
            // the algorithm above is bare content that gets its tag written here. The identity
            // passed in must have parameters, as they are dereferenced unchecked.
            a.insert(a.end(), spki->parameters->whole.begin(), spki->parameters->whole.end());
            return {};
        });
        return der::bit_string(s, spki->public_key);
    });
}

TEST(DtlsCertificate, WalkTable) {
    const auto id = test::identity(9);
    // Each array is the explicit [0] version field: A0, length 3, then a one-byte INTEGER. The
    // stored number is one below the version's name, so 0 is v1, 2 is v3 and 3 would be v4.
    const Bytes v1_tag{0xA0, 0x03, 0x02, 0x01, 0x00}, v3_tag{0xA0, 0x03, 0x02, 0x01, 0x02},
        v4_tag{0xA0, 0x03, 0x02, 0x01, 0x03};
    // An explicit [3] field around an empty SEQUENCE, enough to make extensions present.
    const Bytes extensions{0xA3, 0x02, 0x30, 0x00};
    struct Case {
        const char* name;
        Bytes der;
        std::optional<DtlsError> error;
    };
    // An empty version leaves the field out, which X.509 reads as v1.
    auto build = [&](const Bytes& version, const Bytes& tail) {
        return certificate_with([&](Bytes& t) {
            t.insert(t.end(), version.begin(), version.end());
            common_fields(t, id);
            t.insert(t.end(), tail.begin(), tail.end());
        });
    };
    // This extra byte lies outside the outer SEQUENCE, while the 05 00 row puts a NULL inside the
    // tbsCertificate. Both ends are checked for leftovers.
    Bytes trailing = id.certificate.der;
    trailing.push_back(0);
    // X.509 allows extensions only in v3 and unique ids only from v2 on, so the v1 rows carrying
    // either one must fail, whether v1 is written out or implied.
    const Case cases[] = {
        {"ours", id.certificate.der, std::nullopt},
        {"v3 with extensions", build(v3_tag, extensions), std::nullopt},
        {"v1 (no version) with extensions", build({}, extensions), DtlsError::BadValue},
        {"explicit v1 with extensions", build(v1_tag, extensions), DtlsError::BadValue},
        {"version 3", build(v4_tag, {}), DtlsError::BadValue},
        {"v1 with a unique id", build({}, {0x81, 0x01, 0x00}), DtlsError::BadValue},
        {"something after the fields", build(v3_tag, {0x05, 0x00}), DtlsError::TrailingBytes},
        {"bytes after the certificate", trailing, DtlsError::TrailingBytes},
    };
    for (const auto& c : cases) {
        auto s = SubjectPublicKeyInfo::from_certificate(c.der);
        if (c.error) {
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error(), *c.error) << c.name;
        } else {
            // GoogleTest evaluates the streamed text only when the check fails, so error() is not
            // called on a success.
            EXPECT_TRUE(s) << c.name << " " << int(s.error());
        }
    }
}

TEST(DtlsDer, LengthsAndIntegersAreWrittenInShortestForm) {
    struct Case {
        std::size_t length;
        Bytes prefix;
    };
    // The lengths sit at the edges of the DER forms: 127 is the last to fit in one byte, 128 needs
    // 81 80, and 256 needs 82 01 00.
    const Case cases[] = {{127, {0x04, 0x7F}}, {128, {0x04, 0x81, 0x80}}, {256, {0x04, 0x82, 0x01, 0x00}}};
    for (const auto& c : cases) {
        Bytes out;
        ASSERT_TRUE(der::write(out, 0x04, Bytes(c.length, 0)));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.prefix.size())), c.prefix);
    }
    Bytes serial_one(16, 0);
    serial_one[15] = 1;  // 0x80 00.. after its top bit is cleared, then forced to end in 1
    Bytes out;
    ASSERT_TRUE(der::unsigned_integer(out, serial_one));
    EXPECT_EQ(out, (Bytes{0x02, 0x01, 0x01}));
    out.clear();
    ASSERT_TRUE(der::unsigned_integer(out, Bytes{0x00, 0x00, 0x35, 0x01}));
    EXPECT_EQ(out, (Bytes{0x02, 0x02, 0x35, 0x01}));
    out.clear();
    // With its top bit set, 80 alone would read as a negative number, so a zero byte goes in front
    // and the length becomes 2.
    ASSERT_TRUE(der::unsigned_integer(out, Bytes{0x80}));
    EXPECT_EQ(out, (Bytes{0x02, 0x02, 0x00, 0x80}));
    out.clear();
    // An INTEGER needs at least one content byte, so empty input is written as zero.
    ASSERT_TRUE(der::unsigned_integer(out, Bytes{}));
    EXPECT_EQ(out, (Bytes{0x02, 0x01, 0x00}));
}

TEST(DtlsDer, ReaderTable) {
    struct Case {
        Bytes bytes;
        std::optional<DtlsError> error;
    };
    Bytes long_ok{0x04, 0x81, 0x80};
    long_ok.resize(3 + 128);
    // Among the refused rows, 1F starts a multi-byte tag, 80 is the indefinite length, and 81 05
    // and 82 00 80 spell 5 and 128 in more bytes than needed. 85 announces five length bytes,
    // which is too many whatever they say. The last two refused rows run out inside the length and
    // inside the content.
    const Case cases[] = {
        {{}, DtlsError::Truncated},
        {{0x04}, DtlsError::Truncated},
        {{0x1F, 0x01, 0x00}, DtlsError::BadValue},
        {{0x04, 0x80}, DtlsError::BadValue},
        {{0x04, 0x81, 0x05, 1, 2, 3, 4, 5}, DtlsError::BadValue},
        {{0x04, 0x82, 0x00, 0x80}, DtlsError::BadValue},
        {{0x04, 0x85, 1, 1, 1, 1, 1}, DtlsError::TooLong},
        {{0x04, 0x82, 0x01}, DtlsError::Truncated},
        {{0x04, 0x03, 1, 2}, DtlsError::Truncated},
        {long_ok, std::nullopt},
        {{0x04, 0x00}, std::nullopt},
    };
    for (const auto& c : cases) {
        der::Der d(c.bytes);
        auto e = d.next();
        if (c.error) {
            ASSERT_FALSE(e);
            EXPECT_EQ(e.error(), *c.error);
        } else {
            EXPECT_TRUE(e);
        }
    }
    const Bytes two{0x02, 0x01, 0x05, 0x04, 0x00};
    der::Der d(two);
    EXPECT_FALSE(*d.optional(0x04));  // next is an INTEGER: nothing read
    // Also proves that optional left its place unchanged: had it skipped the INTEGER, 04 00 would
    // be next and this would succeed.
    EXPECT_EQ(d.expect(0x04).error(), DtlsError::BadValue);
}

TEST(DtlsTime, UtcTimeUntil2049GeneralizedFrom2050AndClampedStart) {
    struct Case {
        std::uint64_t seconds;
        std::uint8_t tag;
        const char* text;
    };
    // Tag 23 is UTCTime with a two-digit year, tag 24 GeneralizedTime with four digits. 2524607999
    // is the last second of 2049, after which X.509 changes form. 2592000 is 30 days and 1000 s is
    // 16:40 minutes, which gives 31 January, 00:16:40.
    const Case cases[] = {
        {0, 23, "700101000000Z"},
        {1000 + 2592000, 23, "700131001640Z"},
        {2524607999, 23, "491231235959Z"},
        {2524608000, 24, "20500101000000Z"},
        {253402300799, 24, "99991231235959Z"},
    };
    for (const auto& c : cases) {
        Bytes out;
        ASSERT_TRUE(time::write(out, c.seconds));
        EXPECT_EQ(out[0], c.tag);
        // Skips the tag and the length, a single byte for texts this short.
        EXPECT_EQ(std::string(out.begin() + 2, out.end()), c.text);
    }
    Bytes out;
    // One second past the last row the year would be 10000, which four digits cannot hold.
    EXPECT_EQ(time::write(out, 253402300800).error(), DtlsError::TimeOutOfRange);
    // With now = 1000 s the validity starts at the epoch.
    test::Random r(3);
    auto id = x509::Certificate::self_signed(r.source, 1000);
    ASSERT_TRUE(id);
    const std::string der(id->certificate.der.begin(), id->certificate.der.end());
    EXPECT_NE(der.find("700101000000Z"), std::string::npos);
    // The end is 30 days after now and not after the clamped start, so the 1000 s still show in
    // it.
    EXPECT_NE(der.find("700131001640Z"), std::string::npos);
}

TEST(Fingerprints, ParseTable) {
    const std::string octets32 = [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += (i ? ":" : "") + std::string("aB");
        return s;
    }();
    struct Case {
        std::string text;
        std::optional<DtlsError> error;
    };
    // The cuts fall on whole octets, each taking three characters with its colon. substr(3) leaves
    // 31 octets; 47 characters are 16 octets, the right size for MD5, so that row fails for its
    // hash alone; 59 characters are the 20 octets of SHA-1. The double colon makes an empty octet.
    const Case cases[] = {
        {"sha-256 " + octets32, std::nullopt},
        {"SHA-256 " + octets32, std::nullopt},
        {"sha-256 " + octets32 + ":", DtlsError::BadValue},
        {"sha-256 " + octets32.substr(3), DtlsError::BadLength},
        {"sha-256 abc:" + octets32.substr(3), DtlsError::BadValue},
        {"sha-256 " + octets32.substr(0, 5) + "::" + octets32.substr(6), DtlsError::BadValue},
        {"sha-256  " + octets32, DtlsError::BadValue},
        {"md5 " + octets32.substr(0, 47), DtlsError::UnsupportedHash},
        {"sha-256", DtlsError::BadValue},
        {" " + octets32, DtlsError::BadValue},
        {"sha-1 " + octets32.substr(0, 59), std::nullopt},
    };
    for (const auto& c : cases) {
        auto f = Fingerprint::parse(c.text);
        if (c.error) {
            ASSERT_FALSE(f) << c.text;
            EXPECT_EQ(f.error(), *c.error) << c.text;
        } else {
            EXPECT_TRUE(f) << c.text;
        }
    }
    const auto id = test::identity(10);
    const auto fp = id.certificate.fingerprint();
    const std::string text = fp.to_string();
    EXPECT_EQ(text.substr(0, 8), "sha-256 ");
    EXPECT_EQ(text.size(), 8u + 32 * 3 - 1);
    EXPECT_EQ(*Fingerprint::parse(text), fp);
    EXPECT_TRUE(fp.matches(id.certificate.der));
    EXPECT_FALSE(fp.matches(test::identity(11).certificate.der));
    // The table accepts only SHA-256 and SHA-1, so SHA-512 gets its own round trip through text.
    const Fingerprint sha512{HashFunction::Sha512, digest(HashFunction::Sha512, id.certificate.der)};
    EXPECT_TRUE(Fingerprint::parse(sha512.to_string())->matches(id.certificate.der));
}

TEST(SetupRoles, ParseAndRoleTable) {
    EXPECT_EQ(*parse_setup("ActPass"), Setup::ActPass);
    EXPECT_EQ(parse_setup("both").error(), DtlsError::BadValue);
    using setup::Role;
    struct Case {
        // Tells whose attribute is whose: if true, offer is ours and answer the peer's; if false,
        // the other way round.
        bool wrote_offer;
        std::optional<dtls::Setup> offer, answer;
        std::optional<Role> role;  // none: refused
    };
    // The active side sends the ClientHello and is the client. With actpass offered and active
    // answered, the answerer is therefore Client and the offerer Server. An answer must settle the
    // roles, so a second actpass or two equal claims are refused, while holdconn is a valid result
    // with no connection.
    const Case cases[] = {
        {false, Setup::ActPass, Setup::Active, Role::Client},
        {true, Setup::ActPass, Setup::Active, Role::Server},
        {true, Setup::ActPass, Setup::Passive, Role::Client},
        {false, Setup::Active, Setup::Passive, Role::Server},
        {true, Setup::ActPass, Setup::ActPass, std::nullopt},
        {true, Setup::ActPass, Setup::HoldConn, Role::NoConnection},
        {true, Setup::Active, Setup::Active, std::nullopt},
        {true, Setup::Passive, Setup::Passive, std::nullopt},
        {true, std::nullopt, std::nullopt, Role::Client},   // offer active, answer passive
        {false, std::nullopt, Setup::Active, std::nullopt},  // active offer, active answer
    };
    for (const auto& c : cases) {
        auto r = setup::dtls_role(c.wrote_offer, c.offer, c.answer);
        if (c.role) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, *c.role);
        } else {
            EXPECT_EQ(r.error(), DtlsError::BadValue);
        }
    }
}

// The fingerprint alone vouches for the peer, so the dates in its certificate do not count.
TEST(DtlsHandshake, ExpiredCertificateThatMatchesIsAccepted) {
    const auto old = test::identity(20, 1000);  // valid only in January 1970
    test::Pair q(
        [&](Config&) {},
        [&](Config& s) {
            s.identity_key = old.key;
            s.certificate = old.certificate.der;
        });
    Config cc(Role::Client, q.client_id.key, q.client_id.certificate.der, {old.certificate.fingerprint()});
    test::Random random(77);
    // Takes the place of the pair's own client, so that the expired certificate's fingerprint can
    // be listed while the client identity stays the same. This has to come before start, as
    // emplace destroys the earlier connection.
    q.client.emplace(*Connection::client(*Settings::from_config(std::move(cc)), random.source));
    q.client->start(test::at_ms(0));
    q.run(test::at_ms(0));
    EXPECT_EQ(q.client->state(), ConnectionState::Established);
}

}  // namespace
}  // namespace kelvor::dtls
