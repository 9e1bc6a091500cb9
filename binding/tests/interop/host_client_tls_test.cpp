// Client certificates against `openssl s_server -Verify 1 -verify_return_error`, over TLS 1.2 and TLS 1.3: an
// identity the server's authority signed is presented and the link is made; none, or one of
// a stranger authority, is refused with the client-certificate class the server's alert means;
// an expired identity is refused before anything is sent. Everything runs on 127.0.0.1 with
// certificates made here, and each s_server is stopped by its PID.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "binding/stack/client_identity.hpp"
#include "binding/stack/signalling.hpp"

// Handed to posix_spawn so that openssl runs with the environment of the test process.
extern char** environ;

namespace host_client_tls_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that can't be opened gives an empty string and no error, so a log can be polled before
// the server has created it.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A view and not a copy: it holds only as long as the string lives unchanged.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// openssl with `args`, no shell, stdin from `input` (or /dev/null), output into `output`.
pid_t spawnOpenssl(std::vector<std::string> args, const fs::path& output, const fs::path& input = "/dev/null") {
    // The program name has to be the first argument. It is inserted before the pointers are
    // collected, because an insert may move the strings and leave earlier pointers dangling.
    args.insert(args.begin(), "openssl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The actions run in the child in the order added: stdout must be open before stderr is made a
    // copy of it, which puts error messages in the same file. Opening stdin for reading and
    // writing matters for a FIFO on Linux: the open doesn't wait for a writer, and the child's own
    // write end keeps the input from ever ending.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDWR, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/usr/bin/openssl", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits at most 10 s for `pid`; true when it exited 0. Killed by its PID when it ran over.
bool finished(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child still runs, so the loop goes on. An exit
        // by signal counts as failure, just like a nonzero exit code.
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

std::uint16_t freeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the bind lets the kernel choose a free one; getsockname then
    // reads back which it was, in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One s_server that asks for a client certificate of `ca`, for one connection.
class Server {
public:
    Server(const fs::path& folder, const std::string& version) : folder_(folder) {
        port_ = freeTcpPort();
        // A FIFO with nobody writing keeps the server's stdin open and silent, where /dev/null
        // would report the end of input at once. FIFO and log are named after the version, so two
        // servers of the same version can't share the folder at the same time.
        fifo_ = folder / ("stdin-" + version);
        ::mkfifo(fifo_.c_str(), 0600);
        log_ = folder / ("s_server-" + version + ".txt");
        pid_ = spawnOpenssl({"s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-" + version, "-Verify", "1", "-verify_return_error",
                             "-CAfile", (folder / "ca.crt").string(), "-cert", (folder / "server.crt").string(), "-key",
                             (folder / "server.key").string(), "-naccept", "1"},
                            log_, fifo_);
        // Waits up to 5 s (500 times 10 ms) for the line s_server prints once it is listening.
        // Running out of time is no error here; the tests ask ready() before they connect.
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            if (fileText(log_).find("ACCEPT") != std::string::npos) break;
            std::this_thread::sleep_for(10ms);
        }
    }
    // Stops the server and collects it, also when it has already ended after its one connection.
    // The FIFO is removed so that the next server of the same version can create its own under
    // that name.
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove(fifo_);
    }
    bool ready() const { return pid_ > 0 && fileText(log_).find("ACCEPT") != std::string::npos; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return fileText(log_); }

private:
    fs::path folder_, fifo_, log_;
    // Stays -1 when the spawn fails, and then there is nothing to wait for or to stop.
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// The parameter is the name of the s_server option that fixes the protocol version, without its
// dash. The certificates are made once and shared by the runs of both versions, while each test
// starts servers of its own.
class HostClientTls : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        if (::access("/usr/bin/openssl", X_OK) != 0) return;
        // The process ID in the name keeps test processes running at the same time out of each
        // other's folders.
        folder = fs::temp_directory_path() / ("kelvor-client-tls-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        const std::string ec = "ec_paramgen_curve:P-256";
        auto make = [&](std::vector<std::string> args) {
            return finished(spawnOpenssl(std::move(args), folder / "make.txt"));
        };
        auto path = [&](const char* name) { return (folder / name).string(); };
        // The server and the phone are signed by the test authority, while the stranger signs
        // itself and so has no tie to it. Each command overwrites make.txt and the chain stops at
        // the first failure, so the file is left with the output of the command that failed.
        made = make({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", path("ca.key"), "-out",
                     path("ca.crt"), "-subj", "/CN=test authority", "-days", "2"}) &&
               make({"req", "-x509", "-CA", path("ca.crt"), "-CAkey", path("ca.key"), "-newkey", "ec", "-pkeyopt", ec,
                     "-nodes", "-keyout", path("server.key"), "-out", path("server.crt"), "-subj", "/CN=localhost",
                     "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-days", "2"}) &&
               make({"req", "-x509", "-CA", path("ca.crt"), "-CAkey", path("ca.key"), "-newkey", "ec", "-pkeyopt", ec,
                     "-nodes", "-keyout", path("phone.key"), "-out", path("phone.crt"), "-subj", "/CN=phone", "-days",
                     "2"}) &&
               make({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", path("stranger.key"), "-out",
                     path("stranger.crt"), "-subj", "/CN=stranger", "-days", "2"});
    }
    static void TearDownTestSuite() {
        // The name is still empty when openssl was missing and nothing was made.
        if (!folder.empty()) fs::remove_all(folder);
    }
    void SetUp() override {
        // Asked again here because the suite setup can't skip the tests, it only returns early.
        // Without this check a machine lacking openssl would fail on `made` instead of skipping.
        if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(made) << fileText(folder / "make.txt");
    }
    // The certificate and key `name`.crt and `name`.key from the suite's folder. The texts behind
    // both views are temporaries that last until the call to held returns.
    std::shared_ptr<ClientIdentity> identity(const char* name) {
        return ClientIdentity::held(bytes(fileText(folder / (std::string(name) + ".crt"))),
                                    bytes(fileText(folder / (std::string(name) + ".key"))));
    }
    Kelvor::SignallingConnection::Settings settings(const Server& server) {
        Kelvor::SignallingConnection::Settings s;
        s.server = server.address();
        s.transport = KelvorTransport::tls;
        // Matches the IP address entry in the server certificate, and the trust below takes the
        // test authority alone, so the server's side of the handshake holds and a refusal comes
        // down to the client certificate.
        s.serverName = "127.0.0.1";
        const std::string authority = fileText(folder / "ca.crt");
        s.trust = TLSTrust::onlyAuthority(std::vector<std::uint8_t>(authority.begin(), authority.end()));
        return s;
    }
    static inline fs::path folder;
    static inline bool made = false;
};

TEST_P(HostClientTls, AnIdentityOfTheServersAuthorityIsPresentedAndTheLinkIsMade) {
    Server server(folder, GetParam());
    ASSERT_TRUE(server.ready()) << server.log();
    auto s = settings(server);
    s.clientIdentity = identity("phone");
    auto link = Kelvor::SignallingConnection::open(s);
    ASSERT_TRUE(link);
    link->close();
}

TEST_P(HostClientTls, NoIdentityOrAStrangersIsRefusedWithItsClass) {
    struct Row {
        const char* identity;
        KelvorTlsFailure tls;
    };
    // The null identity leaves the setting unset, so the client has no certificate to show. Each
    // row needs a new server, since one s_server takes a single connection.
    for (const Row& row : {Row{nullptr, KelvorTlsFailure::clientCertificateRequired},
                           Row{"stranger", KelvorTlsFailure::clientCertificateRefused}}) {
        SCOPED_TRACE(row.identity ? row.identity : "none");
        Server server(folder, GetParam());
        ASSERT_TRUE(server.ready()) << server.log();
        auto s = settings(server);
        if (row.identity) s.clientIdentity = identity(row.identity);
        try {
            // In TLS 1.3 the server judges the client certificate after the client has finished
            // its own part of the handshake, so the alert arrives late. The refusal must still
            // come out as an exception within this statement.
            Kelvor::SignallingConnection::open(s)->close();
            ADD_FAILURE() << "the server took the link";
        } catch (const SignallingRefusal& refusal) {
            EXPECT_EQ(refusal.tls, row.tls) << refusal.detail;
        }
    }
}

TEST_P(HostClientTls, AnExpiredIdentityIsRefusedBeforeAnythingIsSent) {
    Server server(folder, GetParam());
    ASSERT_TRUE(server.ready()) << server.log();
    auto s = settings(server);
    s.clientIdentity = identity("phone");
    // Only the client's idea of the time is moved. For the server the certificate is still valid,
    // and the first test shows it accepted, so the refusal has to come from the client's own
    // check.
    s.unixSeconds = 4102444800;  // 2100: long past the certificate's two days
    try {
        Kelvor::SignallingConnection::open(s)->close();
        ADD_FAILURE() << "an expired identity was presented";
    } catch (const SignallingRefusal& refusal) {
        EXPECT_EQ(refusal.tls, KelvorTlsFailure::clientCertificateExpired) << refusal.detail;
        // rfind with position 0 looks at the start of the text only, so this asks whether the
        // detail begins with these words.
        EXPECT_EQ(refusal.detail.rfind("the client certificate is valid from ", 0), 0u) << refusal.detail;
    }
    EXPECT_EQ(server.log().find("CONNECTION ESTABLISHED"), std::string::npos) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Versions, HostClientTls, ::testing::Values("tls1_2", "tls1_3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // The parameter is a C string, so it is turned into a std::string to
                             // compare the text and not the addresses.
                             return std::string(info.param) == "tls1_2" ? "Tls12" : "Tls13";
                         });

}  // namespace host_client_tls_test
