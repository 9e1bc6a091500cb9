// Client identities and their DER: the writer's and reader's vectors, a certificate's dates
// (UTCTime's two centuries, GeneralizedTime, with and without the version element), identities
// kept as owner-only files by label and the checks before each presentation, the refusal
// classes of a failed handshake, and PKCS#10 requests that `openssl req -verify` accepts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "binding/stack/client_identity.hpp"
#include "binding/c/error.hpp"

// Checks Der and ClientIdentity against fixed byte vectors and against keys and certificates that
// OpenSSL builds while the tests run. Key and Certificate own the OpenSSL objects; pemOfKey, pem
// and der turn them into text or bytes, and bytes lends such text as a span to the calls under
// test. The HostClientIdentity fixture gives its tests a folder path under the temporary directory
// and clears it before and after. The last test goes outside the process: it writes requests to
// files and runOpenssl has the openssl program judge them, with this process's environment passed
// on through environ.
extern char** environ;

namespace client_identity_test {

using Bytes = Der::Bytes;

TEST(HostDer, TheWriterEncodesLengthsIntegersAndIdentifiersAsDerDoes) {
    struct Case {
        const char* what;
        Bytes encoded;
        Bytes expected;
    };
    // The first two arcs share one byte, 1 * 40 + 2 = 42 = 0x2a. Later arcs go in base 128 with
    // the top bit set on every byte but the last: 840 = 6 * 128 + 72 gives 86 48, and 113549 gives
    // 86 f7 0d.
    static constexpr std::uint64_t rsa[] = {1, 2, 840, 113549};
    static constexpr std::uint64_t cn[] = {2, 5, 4, 3};
    // Leading zeros are dropped down to 80, then one 00 is put back because a set top bit would
    // make the integer negative; the content is 00 80.
    const std::uint8_t leadingZeros[] = {0, 0, 0x80};
    const std::uint8_t small[] = {0x7f};
    // Sizes on both sides of the length forms: 127 still fits the single byte, 128 needs 81 80,
    // 300 is 0x012c and takes two length bytes, 65536 takes three.
    const Bytes b128(128, 0xaa), b300(300, 0xbb), b65536(65536, 0xcc);
    // Copies the first `n` bytes, so a long element is compared by its header alone; `n` must not
    // exceed the element's size.
    auto head = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); };
    const Case cases[] = {
        {"empty NULL", Der::element(0x05, {}), {0x05, 0x00}},
        {"127 bytes keep a short length", head(Der::element(0x04, Bytes(127, 0)), 2), {0x04, 0x7f}},
        {"128 bytes", head(Der::element(0x04, b128), 3), {0x04, 0x81, 0x80}},
        {"300 bytes", head(Der::element(0x04, b300), 4), {0x04, 0x82, 0x01, 0x2c}},
        {"65536 bytes", head(Der::element(0x04, b65536), 5), {0x04, 0x83, 0x01, 0x00, 0x00}},
        {"integer of 00 00 80", Der::integer(leadingZeros), {0x02, 0x02, 0x00, 0x80}},
        {"integer of nothing", Der::integer({}), {0x02, 0x01, 0x00}},
        {"integer of 7f", Der::integer(small), {0x02, 0x01, 0x7f}},
        {"rsa arc", Der::oid(rsa), {0x06, 0x06, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d}},
        {"common name arc", Der::oid(cn), {0x06, 0x03, 0x55, 0x04, 0x03}},
        {"name", Der::name("ab"),
         {0x30, 0x0d, 0x31, 0x0b, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x02, 'a', 'b'}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.what;
    // One tag byte, three length bytes and 300 of content: the vector above looks at the header
    // only, this shows that the content follows it.
    EXPECT_EQ(Der::element(0x04, b300).size(), 304u);
}

TEST(HostDer, TheReaderTakesOnlyHeadersWhoseContentFits) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::size_t at;
        // Tag, the place where the content starts, and the content's length. The start counts from
        // the beginning of the buffer and not from `at`: the header at offset 1 is two bytes long
        // and gives 3.
        std::optional<Der::Header> expected;
    };
    // A one-byte length after 81 is taken even for a length of 1, which the short form could hold.
    // The row with five length bytes spells the length 1 and has its byte of content, so it is the
    // number of length bytes that refuses it, not a lack of content.
    const Case cases[] = {
        {"short form", {0x30, 0x01, 0x05}, 0, Der::Header{0x30, 2, 1}},
        {"one length byte", {0x04, 0x81, 0x01, 0xff}, 0, Der::Header{0x04, 3, 1}},
        {"at an offset", {0x00, 0x02, 0x00}, 1, Der::Header{0x02, 3, 0}},
        {"one byte only", {0x30}, 0, std::nullopt},
        {"indefinite length", {0x30, 0x80, 0x00, 0x00}, 0, std::nullopt},
        {"five length bytes", {0x30, 0x85, 0, 0, 0, 0, 1, 0}, 0, std::nullopt},
        {"length bytes missing", {0x30, 0x82, 0x01}, 0, std::nullopt},
        {"content past the end", {0x30, 0x05, 0x00}, 0, std::nullopt},
        {"offset past the end", {0x30, 0x00}, 5, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Der::read(c.bytes, c.at), c.expected) << c.what;
}

// ---- certificates made here

struct Key {
    // Owned here and freed once by the destructor. Hand on `key` itself as a borrowed pointer; a
    // copied Key would free it a second time.
    EVP_PKEY* key;
    explicit Key(EVP_PKEY* k) : key(k) {}
    ~Key() { ::EVP_PKEY_free(key); }
};

// The key is written without encryption, since no cipher, passphrase or callback is given.
std::string pemOfKey(EVP_PKEY* key) {
    BIO* bio = ::BIO_new(::BIO_s_mem());
    ::PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    // Will point into the BIO's own buffer, so the text has to be copied into `out` before the BIO
    // is freed.
    char* data = nullptr;
    const long n = ::BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    ::BIO_free(bio);
    return out;
}

// A self-signed certificate for `key` with these dates as written (UTCTime for 13 characters,
// GeneralizedTime for more); version 1 leaves the version element out.
struct Certificate {
    X509* x509 = nullptr;
    // X.509 numbers its versions from zero: 0 is version 1, the default that DER omits, and 2 is
    // version 3. Signing comes last because the signature covers all the fields set before it.
    Certificate(EVP_PKEY* key, const char* notBefore, const char* notAfter, bool version1 = false) {
        x509 = ::X509_new();
        ::X509_set_version(x509, version1 ? 0 : 2);
        ::ASN1_INTEGER_set(::X509_get_serialNumber(x509), 7);
        setTime(::X509_getm_notBefore(x509), notBefore);
        setTime(::X509_getm_notAfter(x509), notAfter);
        // Still belongs to the certificate, so it is not freed here. The entry is added before the
        // name is set as issuer, because that call copies the name as it stands then.
        X509_NAME* name = ::X509_get_subject_name(x509);
        ::X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("phone"), -1, -1, 0);
        ::X509_set_issuer_name(x509, name);
        ::X509_set_pubkey(x509, key);
        ::X509_sign(x509, key, ::EVP_sha256());
    }
    ~Certificate() { ::X509_free(x509); }
    // Picks the ASN.1 type by length alone: YYMMDDHHMMSSZ has 13 characters, while a four-digit
    // year makes at least 15.
    static void setTime(ASN1_TIME* t, const char* text) {
        if (std::strlen(text) == 13) {
            ::ASN1_UTCTIME_set_string(t, text);
        } else {
            ::ASN1_GENERALIZEDTIME_set_string(t, text);
        }
    }
    Bytes der() const {
        // Must be null, so that i2d_X509 allocates the buffer and leaves `out` at its start; given
        // a buffer, it would write there and move the pointer past the end.
        unsigned char* out = nullptr;
        const int n = ::i2d_X509(x509, &out);
        Bytes b(out, out + n);
        ::OPENSSL_free(out);
        return b;
    }
    std::string pem() const {
        BIO* bio = ::BIO_new(::BIO_s_mem());
        ::PEM_write_bio_X509(bio, x509);
        char* data = nullptr;
        const long n = ::BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(n));
        ::BIO_free(bio);
        return out;
    }
};

// A view that owns nothing: the string must outlive it. A temporary passed within a call lasts
// until that whole expression ends, which is enough for the calls below.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(HostDer, ACertificatesDatesReadInBothTimeFormsWithOrWithoutTheVersion) {
    Key key(ClientIdentity::newKey());
    struct Case {
        const char* notBefore;
        const char* notAfter;
        bool version1;
        // Seconds since 1970 for notBefore and notAfter, negative before that year; none when the
        // dates cannot be read.
        std::optional<std::pair<std::int64_t, std::int64_t>> expected;
    };
    // Two-digit years from 50 up belong to the 1900s and the rest to the 2000s, so 49 is 2049 and
    // 50 is 1950. That makes the first certificate end before it begins, and the dates are still
    // reported as written: validity does not compare them. 2524607999 is one second short of the
    // 2050 date in the next row.
    const Case cases[] = {
        {"491231235959Z", "500101000000Z", false, std::pair<std::int64_t, std::int64_t>{2524607999, -631152000}},
        {"20250131000000Z", "20500101000000Z", false, std::pair<std::int64_t, std::int64_t>{1738281600, 2524608000}},
        {"250131000000Z", "260131000000Z", true, std::pair<std::int64_t, std::int64_t>{1738281600, 1769817600}},
        {"20250131000000.5Z", "20500101000000Z", false, std::nullopt},  // fractional seconds
    };
    for (const auto& c : cases) {
        Certificate certificate(key.key, c.notBefore, c.notAfter, c.version1);
        EXPECT_EQ(Der::validity(certificate.der()), c.expected) << c.notBefore;
    }
    const Bytes truncated = Certificate(key.key, "250131000000Z", "260131000000Z").der();
    // The outer header still announces the full certificate, which 40 bytes cannot hold.
    EXPECT_EQ(Der::validity(std::span(truncated).first(40)), std::nullopt);
}

// ---- identities by label

class HostClientIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        // The process number keeps test processes running side by side apart; the removal after it
        // clears what an earlier process with the same number may have left.
        root = std::filesystem::temp_directory_path() / ("kelvor-identities-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        // Only a path: nothing is created here, so store has to make both levels itself.
        folder = (root / "talvane" / "identities").string();
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::filesystem::path root;
    std::string folder;
};

TEST_F(HostClientIdentity, ALabelledIdentityIsKeptOwnerOnlyAndCheckedBeforeEachPresentation) {
    Key key(ClientIdentity::newKey());
    const std::int64_t now = 1767225600;  // 2026-01-01T00:00:00Z
    Certificate current(key.key, "20250101000000Z", "20260101000000Z");
    ASSERT_TRUE(ClientIdentity::store(folder, "desk phone", bytes(current.pem() + pemOfKey(key.key))));
    const auto file = ClientIdentity::fileOf(folder, "desk phone");
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // This one object serves all the checks below while the file changes beneath it, so
    // presentable has to look at the folder and file again at each call.
    auto identity = ClientIdentity::keychain("desk phone", folder);
    {
        auto p = identity->presentable(now);  // notAfter equal to now is still valid
        ASSERT_TRUE(p) << p.error().detail;
        EXPECT_NE(p->certificate, nullptr);
        EXPECT_NE(p->key, nullptr);
    }
    struct Refused {
        const char* what;
        std::function<void()> change;
        std::int64_t at;
        KelvorTlsFailure tls;
        const char* start;
    };
    // The rows run in order and each starts from what the one before left. The third takes back
    // the second's group bit, so only the folder's mode can cause its refusal; the fourth stores
    // anew, which also narrows the folder, so only the missing key is left to refuse.
    const Refused rows[] = {
        {"a second past its end", [] {}, now + 1, KelvorTlsFailure::clientCertificateExpired,
         "the client certificate is valid from 2025-01-01T00:00:00Z to 2026-01-01T00:00:00Z"},
        {"a file others may read", [&] { std::filesystem::permissions(file, std::filesystem::perms::group_read,
                                                                      std::filesystem::perm_options::add); },
         now, KelvorTlsFailure::clientKeyUnavailable, "no identity labelled desk phone could be read from the keychain"},
        {"a folder others may enter", [&] {
             std::filesystem::permissions(file, std::filesystem::perms::group_read, std::filesystem::perm_options::remove);
             std::filesystem::permissions(folder, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
         },
         now, KelvorTlsFailure::clientKeyUnavailable, "no identity labelled desk phone could be read from the keychain"},
        {"a certificate without its key", [&] {
             // A failed ASSERT_TRUE returns from this lambda only, which is why it must return
             // void; the loop then goes on to its own checks.
             ASSERT_TRUE(ClientIdentity::store(folder, "desk phone", bytes(current.pem())));
         },
         now, KelvorTlsFailure::clientKeyUnavailable, "the identity's private key could not be reached"},
        {"no such label", [&] { std::filesystem::remove(file); }, now, KelvorTlsFailure::clientKeyUnavailable,
         "no identity labelled desk phone could be read from the keychain"},
    };
    for (const auto& row : rows) {
        row.change();
        const auto p = identity->presentable(row.at);
        ASSERT_FALSE(p) << row.what;
        EXPECT_EQ(p.error().error, KelvorTransportError::other) << row.what;
        EXPECT_EQ(p.error().tls, row.tls) << row.what;
        // Searching backwards from position 0 can match only at the start, so the detail may go on
        // after the expected text.
        EXPECT_EQ(p.error().detail.rfind(row.start, 0), 0u) << row.what << ": " << p.error().detail;
    }
    // store narrowed the folder again
    ASSERT_TRUE(ClientIdentity::store(folder, "desk phone", bytes(current.pem() + pemOfKey(key.key))));
    // The same object presents again after five refusals: a refusal is not remembered.
    EXPECT_TRUE(identity->presentable(now));
}

TEST_F(HostClientIdentity, TagsFollowTheLabelOrTheCertificateAndAForeignKeyIsRefused) {
    EXPECT_EQ(ClientIdentity::keychain("", folder)->tag(),
              "keychain e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_NE(ClientIdentity::keychain("a", folder)->tag(), ClientIdentity::keychain("b", folder)->tag());
    Key key(ClientIdentity::newKey()), other(ClientIdentity::newKey());
    Certificate certificate(key.key, "20250101000000Z", "20300101000000Z");
    const auto pem = certificate.pem();
    const auto identity = ClientIdentity::held(bytes(pem), bytes(pemOfKey(key.key)));
    EXPECT_EQ(identity->tag().rfind("leaf ", 0), 0u);
    EXPECT_EQ(identity->tag().size(), 5u + 64u);
    // The same certificate as PEM and as DER gives one tag, so the tag does not depend on the form
    // it was handed over in.
    EXPECT_EQ(identity->tag(), ClientIdentity::held(certificate.der(), bytes(pemOfKey(key.key)))->tag());
    EXPECT_TRUE(identity->presentable(1767225600));
    // Caught by hand, since EXPECT_THROW would check the type and not the status and message.
    try {
        ClientIdentity::held(bytes(pem), bytes(pemOfKey(other.key)));
        FAIL() << "a key the certificate does not name was taken";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e, KelvorError(KelvorStatus::invalidArgument, "the private key is not the one the certificate names"));
    }
}

TEST(HostClientIdentityRefusal, AFailedHandshakesAlertNamesWhatBecameOfTheClientCertificate) {
    struct Case {
        int alert;
        bool presented, asked;
        std::optional<KelvorTlsFailure> expected;
    };
    // Alert 40, the general handshake failure, is read by the two flags: presented and asked
    // blames the key, asked but not presented means a certificate was required, and not asked says
    // nothing. Alert 48 names a refused certificate even when none was asked for.
    const Case cases[] = {
        {45, true, true, KelvorTlsFailure::clientCertificateExpired},
        {40, true, true, KelvorTlsFailure::clientKeyUnavailable},
        {40, true, false, std::nullopt},
        {42, true, true, KelvorTlsFailure::clientCertificateRefused},
        {48, true, false, KelvorTlsFailure::clientCertificateRefused},
        {116, false, true, KelvorTlsFailure::clientCertificateRequired},
        {40, false, true, KelvorTlsFailure::clientCertificateRequired},
        {40, false, false, std::nullopt},
        {70, true, true, std::nullopt},  // a protocol version: nothing about the certificate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClientIdentity::refusal(c.alert, c.presented, c.asked), c.expected)
            << c.alert << " presented " << c.presented << " asked " << c.asked;
    }
}

// Runs openssl with `args` and no shell, its output and errors into `output`; what it wrote,
// none when it failed to start or ran past 10 s (then killed by its PID).
std::optional<std::string> runOpenssl(std::vector<std::string> args, const std::string& output) {
    args.insert(args.begin(), "openssl");
    // Holds pointers into the strings of `args`, so `args` must not change from here until the
    // spawn; the null ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The actions run in the order added: descriptor 1 is opened on the file first and then copied
    // to 2. The other way round, errors would go to this process's own output.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int started = ::posix_spawn(&pid, "/usr/bin/openssl", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return std::nullopt;
    for (int i = 0; i < 1000; ++i) {
        // WNOHANG gives 0 while the child runs and its PID once it has ended, so the file is read
        // only when complete. The exit status is dropped; callers judge by the text.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            std::ifstream in(output);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

TEST_F(HostClientIdentity, ARequestForAP256OrAnRsaKeyPassesOpensslReqVerify) {
    if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
    // SetUp only removes the folder, and neither the request file nor the log could be opened
    // without it.
    std::filesystem::create_directories(root);
    Key p256(ClientIdentity::newKey());
    Key rsa(::EVP_RSA_gen(2048));
    for (EVP_PKEY* key : {p256.key, rsa.key}) {
        const auto request = ClientIdentity::certificateRequest("phone 7", key);
        const auto path = (root / "request.der").string();
        // The unnamed stream is closed at the end of this statement, so the whole request is on
        // disk before openssl opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(request.data()),
                                                    static_cast<std::streamsize>(request.size()));
        const auto log = (root / "openssl.txt").string();
        const auto verified = runOpenssl({"req", "-inform", "DER", "-in", path, "-verify", "-noout", "-subject"}, log);
        ASSERT_TRUE(verified);
        EXPECT_NE(verified->find("verify OK"), std::string::npos) << *verified;
        EXPECT_NE(verified->find("CN = phone 7"), std::string::npos) << *verified;
        // A flipped signature byte fails the check.
        Bytes broken = request;
        // A PKCS#10 request ends with its signature, so this changes the signature's value and no
        // tag or length: the request still parses, and the signature check is what fails.
        broken.back() ^= 0x01;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(broken.data()),
                                                    static_cast<std::streamsize>(broken.size()));
        const auto refused = runOpenssl({"req", "-inform", "DER", "-in", path, "-verify", "-noout"}, log);
        // Shows that openssl ran to its end, without which the missing "verify OK" would prove
        // nothing.
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->find("verify OK"), std::string::npos) << *refused;
    }
    // A valid key of a kind that certificateRequest does not sign with: it must throw rather than
    // return a request.
    Key ed(::EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    EXPECT_THROW(ClientIdentity::certificateRequest("phone", ed.key), KelvorError);
}

}  // namespace client_identity_test
