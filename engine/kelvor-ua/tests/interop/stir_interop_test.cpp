// Caller verification against independent components: certificate chains made with
// the openssl tool (a root, an intermediate, a leaf carrying a TNAuthList), PASSporTs
// signed and checked by secsipidx, the chain served by `openssl s_server` over TLS on
// loopback, and SIPp placing the signed INVITE. The engine does no I/O: this test's
// host fetches the chain (verified TLS, no redirects, a size cap, a time limit) and
// hands it to the agent. Every process is stopped by its PID; every wait is bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "kelvor-stir/sign.hpp"
#include "kelvor-stir/tests/chain.hpp"
#include "kelvor-ua/caller_verification.hpp"
#include "sipp_process.hpp"
#include "ua_host.hpp"

namespace kelvor::ua {
namespace {

using namespace std::chrono_literals;
using interop::SippProcess;
using interop::UdpSocket;
using interop_host::all_of;
using interop_host::UaHost;

// Bounds each of the three waits in call_in on its own: for CertificateWanted, for CallerVerified
// and for SIPp's exit. A call that goes wrong can therefore take several times this long.
constexpr auto kLimit = 15s;
// Counts body bytes only, 262144 of them; fetch allows another 1024 for the response header before
// it stops reading.
constexpr std::size_t kMaxChain = 256 * 1024;

// A file that cannot be opened gives an empty string and no error, so a missing certificate shows
// up only in the step that uses it.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// The temporary stream closes at the end of the statement, so the text is on disk before the next
// tool starts. An existing file is replaced, which the key loop in the last test relies on.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// sin_port stays zero, so bind lets the kernel pick the port and getsockname reads it back.
// Nothing listens here; s_server binds the number later. A failed socket call makes bind fail and
// gives an empty result.
std::optional<std::uint16_t> free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::optional<std::uint16_t> port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// A child started in `dir`, killed by its PID when the test ends.
class Child {
public:
    // argv[0] must be a full path, since execv does not search PATH. Only a failed fork gives
    // null: a program that cannot be run exits with 127 in the child, while the caller still holds
    // a Child.
    static std::unique_ptr<Child> start(const std::string& dir, const std::vector<std::string>& argv) {
        const pid_t pid = ::fork();
        if (pid < 0) return nullptr;
        if (pid == 0) {
            // _exit and not exit: the forked copy must not run the test program's exit handlers or
            // flush its buffered output a second time.
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // The pointers refer to the strings in argv, which live until execv replaces the
            // process image. execv finds the end of the list by the null pointer.
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        // The constructor is private, so std::make_unique cannot reach it.
        return std::unique_ptr<Child>(new Child(pid));
    }
    // SIGKILL cannot be caught, so the waitpid that follows does not hang on a stubborn child.
    // Until that waitpid the PID stays reserved even if the child has already exited, so the
    // signal cannot hit an unrelated process.
    ~Child() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

// GET https://127.0.0.1:PORT/PATH with the server certificate checked against `ca_file`
// and the address; only a 200 is taken, a body past the cap is refused, the whole
// exchange is bounded by 3 s. Empty on any failure (the agent then hears "none").
std::optional<std::string> fetch(std::uint16_t port, const std::string& path, const std::string& ca_file) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // With SSL_VERIFY_PEER a chain that does not verify fails SSL_connect itself. The caller
    // passes the server's own self-signed certificate as ca_file, so that certificate is its own
    // anchor.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Applies to each blocking receive or send on the socket, the ones inside the TLS handshake
    // included.
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::optional<std::string> body;
    SSL* ssl = SSL_new(ctx);
    // Must be set before the handshake, because the address is matched during chain verification.
    // It is compared with the IP entry in subjectAltName, which make_chain puts into server.pem.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    // Each step runs only if the one before it succeeded. Any failure leaves body empty and falls
    // through to the shared cleanup below.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SSL_set_fd(ssl, fd) == 1 &&
        SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK) {
        // HTTP/1.0 without keep-alive: the server ends the body by closing, so the loop below can
        // read to the end of the stream without parsing a length or chunks. The path is given
        // without its leading slash.
        const std::string request = "GET /" + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        std::string response;
        char buf[4096];
        // The size is tested after each read, so reading stops once more than 263168 bytes (262144
        // + 1024) are held. An endless response cannot grow the string further than one buffer
        // past that.
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0 && response.size() <= kMaxChain + 1024;)
            response.append(buf, static_cast<std::size_t>(n));
        // Index of the blank line that ends the header. With end = 60 and a response of 1064 bytes
        // the body is 1064 - 60 - 4 = 1000 bytes. The npos test comes before the subtraction.
        const auto end = response.find("\r\n\r\n");
        if (response.starts_with("HTTP/1.0 200") && end != std::string::npos && response.size() - end - 4 <= kMaxChain)
            body = response.substr(end + 4);
    }
    // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open and it
    // needs its own close.
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    return body;
}

// Writes the bytes in the form an openssl extension file takes for raw DER: 30 0A becomes
// "DER:30:0A". Two digits and the terminator fit in b.
std::string hex_der(const stir_test::Der& der) {
    std::string out = "DER";
    char b[4];
    for (auto byte : der) {
        std::snprintf(b, sizeof b, "%02X", byte);
        out += ":";
        out += b;
    }
    return out;
}

// Fixture holding one scratch directory, one HTTPS port and one server per test. The order
// matters: make_chain writes the files, serve needs server.pem and chain.pem, secsipidx_sign needs
// leaf.key, and call_in needs ca.pem and the running server.
class StirInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp before dir_ is set; TearDown still runs then, which is why
        // it tests for an empty dir_.
        for (const char* tool : {"/usr/bin/openssl", "/usr/bin/secsipidx", SippProcess::kPath}) {
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
        }
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kelvor-stir-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        auto port = free_tcp_port();
        ASSERT_TRUE(port);
        https_port_ = *port;
        // Fixed before anything is signed: the same string goes into the token as x5u and is
        // compared in call_in with the URL the agent asks for.
        url_ = "https://127.0.0.1:" + std::to_string(https_port_) + "/chain.pem";
    }
    void TearDown() override {
        // The server works inside dir_, so it is stopped before the directory is removed.
        server_.reset();
        if (!dir_.empty()) (void)interop::run_and_capture({"/bin/rm", "-rf", dir_}, 5s, error_);
    }

    // Runs the openssl tool in the scratch directory.
    void openssl(std::vector<std::string> args) {
        // The word after the script becomes $0 and the real arguments become "$@", so spaces in a
        // subject name survive. The cd lets all callers use bare file names.
        std::vector<std::string> argv{"/bin/sh", "-c", "cd '" + dir_ + "' && exec /usr/bin/openssl \"$@\"", "openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(interop::run_and_capture(argv, 20s, error_)) << error_;
    }
    // A root, an intermediate (a CA unless `broken`) and a leaf for 12025550100 to
    // 12025550199, and the TLS server's own certificate for 127.0.0.1.
    void make_chain(bool broken) {
        for (const char* k : {"ca", "mid", "leaf", "server"})
            openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", std::string(k) + ".key"});
        openssl({"req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=Test STI-PA Root", "-days", "30", "-out", "ca.pem",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        // The broken variant differs only in lacking basicConstraints. The intermediate is still
        // signed by the root and still has keyCertSign, so the CA check is the one thing that can
        // fail. pathlen:0 permits leaves below it but no further CA.
        write_file(dir_ + "/mid.ext", broken ? "keyUsage=critical,keyCertSign,cRLSign\n"
                                             : "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n");
        // The extension is given by its numeric OID with DER contents. The range starts at
        // 12025550100 and covers 100 numbers, so the caller 12025550123 used in the tests lies
        // inside it.
        write_file(dir_ + "/leaf.ext", "keyUsage=critical,digitalSignature\n1.3.6.1.5.5.7.1.26=" +
                                           hex_der(stir_test::tn_list({stir_test::tn_range("12025550100", 100)})) + "\n");
        openssl({"req", "-new", "-key", "mid.key", "-subj", "/CN=Test STI-CA", "-out", "mid.csr"});
        openssl({"x509", "-req", "-in", "mid.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "30",
                 "-extfile", "mid.ext", "-out", "mid.pem"});
        openssl({"req", "-new", "-key", "leaf.key", "-subj", "/CN=Test SHAKEN 1234", "-out", "leaf.csr"});
        openssl({"x509", "-req", "-in", "leaf.csr", "-CA", "mid.pem", "-CAkey", "mid.key", "-CAcreateserial", "-days", "30",
                 "-extfile", "leaf.ext", "-out", "leaf.pem"});
        openssl({"ec", "-in", "leaf.key", "-pubout", "-out", "leaf.pub"});
        // Self-signed and apart from the root above: trust in the HTTPS server and trust in the
        // caller's chain use different keys and are checked by different code.
        openssl({"req", "-x509", "-new", "-key", "server.key", "-subj", "/CN=127.0.0.1", "-days", "30", "-out", "server.pem",
                 "-addext", "subjectAltName=IP:127.0.0.1"});
        // Leaf first, then its issuer. The root is left out, because the agent gets it separately
        // as its anchor.
        write_file(dir_ + "/chain.pem", read_file(dir_ + "/leaf.pem") + read_file(dir_ + "/mid.pem"));
    }
    // s_server -WWW serves files relative to its working directory, so it is started in dir_, and
    // the request for chain.pem finds the file written by make_chain.
    void serve() {
        server_ = Child::start(dir_, {"/usr/bin/openssl", "s_server", "-WWW", "-quiet", "-accept",
                                      "127.0.0.1:" + std::to_string(https_port_), "-cert", "server.pem", "-key", "server.key"});
        ASSERT_TRUE(server_);
        // Bounded wait for the listener.
        for (int i = 0; i < 100 && !fetch(https_port_, "chain.pem", dir_ + "/server.pem"); ++i) std::this_thread::sleep_for(50ms);
    }
    std::string secsipidx_sign(std::uint64_t iat) {
        auto out = interop::run_and_capture({"/usr/bin/secsipidx", "-sign-full", "-orig-tn", "12025550123", "-dest-tn",
                                             "12025550999", "-attest", "A", "-orig-id", "123e4567-e89b-12d3-a456-426614174000",
                                             "-x5u", url_, "-k", dir_ + "/leaf.key", "-iat", std::to_string(iat)},
                                            10s, error_);
        // EXPECT, because the ASSERT macros need a void function. After a failure the result is an
        // empty string.
        EXPECT_TRUE(out) << error_;
        std::string field = out.value_or("");
        while (!field.empty() && (field.back() == '\n' || field.back() == '\r')) field.pop_back();
        return field;
    }
    // Wall-clock seconds, used both for the token's iat and for the time given to the agent, so a
    // freshly signed token is fresh to the agent too.
    static std::uint64_t unix_now() {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    }

    // SIPp sends the INVITE to an agent whose account refuses unverified callers; the
    // host fetches the chain when asked. The agent's verdict, or none.
    std::optional<CallerVerification> call_in(const std::string& identity, std::string& report) {
        std::string error;
        auto s = UdpSocket::bind(0, error);
        EXPECT_TRUE(s) << error;
        if (!s) return std::nullopt;
        UaHost host(std::move(*s));
        const auto sipp_port = interop::free_udp_port();
        const std::string us = "sip:alice@127.0.0.1:" + std::to_string(host.local().port);
        SocketAddr server;
        server.ip = IpAddr::v4(127, 0, 0, 1);
        server.port = sipp_port.value_or(0);
        Account a(Uri::parse(us).value(), std::nullopt, Uri::parse(us).value(), server, UaHost::kUdp);
        // With Refuse a failed verification ends the call: the second test expects refused to be
        // set and a 437 on the wire.
        a.stir_verification = StirVerification::Refuse;
        host.ua().add_account(std::move(a));
        // Gives the wall time next to the host's own clock reading. The call further down hands
        // over the trust settings, whose only anchor is ca.pem.
        host.ua().set_stir(unix_now(), host.now());
        stir::Settings settings;
        EXPECT_TRUE(settings.anchors.add(stir_test::text_bytes(read_file(dir_ + "/ca.pem"))));
        EXPECT_TRUE(host.ua().set_stir(std::move(settings)));

        const auto media = interop::free_udp_port_pair();
        const auto control = interop::free_udp_port();
        // The -key pairs are values for the scenario's keywords. orig and dest repeat the numbers
        // that secsipidx_sign put into the token.
        std::vector<std::string> args{"127.0.0.1:" + std::to_string(host.local().port),
                                      "-sf", std::string(KELVOR_SIPP_SCENARIOS) + "/stir_invite.xml",
                                      "-key", "identity", identity, "-key", "orig", "12025550123", "-key", "dest", "12025550999"};
        for (const char* x : {"-m", "1", "-nostdin", "-timeout", "20s", "-timeout_error", "-i", "127.0.0.1"}) args.emplace_back(x);
        // The port after -p must be the one in server, since the account was set up with that
        // address as its server.
        args.insert(args.end(), {"-p", std::to_string(server.port), "-mp", std::to_string(media.value_or(0)), "-cp",
                                 std::to_string(control.value_or(0)), "-trace_msg", "-message_file", "messages.log"});
        auto sipp = SippProcess::start(args, error);
        EXPECT_TRUE(sipp) << error;
        if (!sipp) return std::nullopt;

        std::optional<CallerVerification> verdict;
        const bool wanted = host.run_until([&] { return !all_of<event::CertificateWanted>(host).empty(); }, kLimit);
        EXPECT_TRUE(wanted) << sipp->report();
        if (wanted) {
            const auto want = all_of<event::CertificateWanted>(host)[0];
            EXPECT_EQ(want.url, url_);
            // The host's fetch: TLS checked against the server certificate, no redirects, capped.
            const auto chain = fetch(https_port_, "chain.pem", dir_ + "/server.pem");
            EXPECT_TRUE(chain);
            // A view that owns no bytes, so chain has to stay alive across the stir_certificate
            // call. Left empty, it tells the agent that the fetch failed.
            std::optional<std::span<const std::uint8_t>> material;
            if (chain) material = stir_test::text_bytes(*chain);
            EXPECT_TRUE(host.ua().stir_certificate(want.call, material, host.now()));
            host.run_until([&] { return !all_of<event::CallerVerified>(host).empty(); }, kLimit);
            const auto verified = all_of<event::CallerVerified>(host);
            if (!verified.empty()) verdict = *verified[0].verification;
            const auto incoming = all_of<event::IncomingCall>(host);
            // A call that passed verification is announced and then rejected with 486, which gives
            // SIPp its final response. For a refused call this branch has nothing to do.
            if (!incoming.empty()) {
                EXPECT_TRUE(host.ua().reject(incoming[0].call, 486, host.now()));
            }
        }
        const auto end = std::chrono::steady_clock::now() + kLimit;
        std::optional<int> status;
        while (!status && std::chrono::steady_clock::now() < end) {
            status = sipp->poll_exit();
            // The predicate never holds, so this simply drives the host for 20 ms. The agent must
            // keep running here to handle SIPp's remaining messages, and the wait also paces
            // poll_exit.
            host.run_until([] { return false; }, 20ms);
        }
        // An empty status does not equal 0, so a SIPp that had to be killed fails the check below
        // as well.
        if (!status) sipp->kill_now();
        EXPECT_EQ(status, std::optional<int>(0)) << sipp->report();
        report = sipp->report();
        for (const auto& l : host.sent) report += "\n  sent " + l;
        return verdict;
    }

    std::string dir_, url_, error_;
    std::uint16_t https_port_ = 0;
    std::unique_ptr<Child> server_;
};

TEST_F(StirInterop, SecsipidxSignedInviteIsHeldVerifiedAndRings) {
    make_chain(false);
    serve();
    std::string report;
    const auto verdict = call_in(secsipidx_sign(unix_now()), report);
    ASSERT_TRUE(verdict) << report;
    EXPECT_EQ(verdict->outcome, VerificationOutcome::Valid) << verdict->detail.value_or("") << report;
    EXPECT_EQ(verdict->attestation, Attestation::A);
    EXPECT_EQ(verdict->orig, "12025550123");
    EXPECT_EQ(verdict->origid, "123e4567-e89b-12d3-a456-426614174000");
    // 486 is the code call_in passes to reject, so finding it shows that the call was announced
    // and not turned away by the agent.
    EXPECT_NE(report.find("SIP/2.0 486"), std::string::npos) << report;
}

TEST_F(StirInterop, AChainWhoseIntermediateIsNoCaIsRefused) {
    make_chain(true);
    serve();
    std::string report;
    const auto verdict = call_in(secsipidx_sign(unix_now()), report);
    ASSERT_TRUE(verdict) << report;
    EXPECT_EQ(verdict->failure, VerificationFailure::InvalidChain);
    // Depth counts from the leaf at 0, so 1 is the intermediate.
    EXPECT_EQ(verdict->detail, "invalid certificate chain: an issuer that is not a CA at depth 1");
    EXPECT_TRUE(verdict->refused);
    EXPECT_NE(report.find("SIP/2.0 437"), std::string::npos) << report;
}

TEST_F(StirInterop, SecsipidxAcceptsOurIdentityFromEveryKeyForm) {
    make_chain(false);
    // The SEC1 PEM the openssl tool wrote, and its PKCS#8 form.
    openssl({"pkcs8", "-topk8", "-nocrypt", "-in", "leaf.key", "-out", "leaf.p8"});
    for (const char* key_file : {"leaf.key", "leaf.p8"}) {
        const std::string key = read_file(dir_ + "/" + key_file);
        // The reverse direction: the library signs and secsipidx checks. The check uses leaf.pub
        // from disk, so this test never calls serve, although url_ still goes into the signer.
        auto signer = sign::Signer::from_key(stir_test::text_bytes(key), url_);
        ASSERT_TRUE(signer) << key_file << ": " << signer.error().message();
        passport::Claims claims{*passport::Tn::create("12025550123"), passport::Dest::tn(*passport::Tn::create("12025550999")),
                                unix_now(), passport::Attest::B, *passport::OrigId::parse("123e4567-e89b-12d3-a456-426614174000")};
        auto field = signer->identity(claims);
        ASSERT_TRUE(field);
        write_file(dir_ + "/ours.txt", *field);
        EXPECT_TRUE(interop::run_and_capture({"/usr/bin/secsipidx", "-c", "-fidentity", dir_ + "/ours.txt", "-p",
                                              dir_ + "/leaf.pub", "-expire", "60"},
                                             10s, error_))
            << key_file << ": " << error_;
        // The same token with the claims changed by one digit is refused by it.
        std::string tampered = *field;
        // The first dot ends the encoded header, so dot + 5 is the fifth character of the claims
        // part. An 'A' becomes 'B' and anything else becomes 'A', so the text always changes, and
        // the signature covers it.
        const auto dot = tampered.find('.');
        tampered[dot + 5] = tampered[dot + 5] == 'A' ? 'B' : 'A';
        write_file(dir_ + "/tampered.txt", tampered);
        EXPECT_FALSE(interop::run_and_capture({"/usr/bin/secsipidx", "-c", "-fidentity", dir_ + "/tampered.txt", "-p",
                                               dir_ + "/leaf.pub", "-expire", "60"},
                                              10s, error_));
    }
}

}  // namespace
}  // namespace kelvor::ua
