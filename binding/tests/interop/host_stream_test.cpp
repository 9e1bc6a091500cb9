// The engine host's stream signalling against the peers fixture's Kamailio: the TLS trust
// table on its TLS port (the run's own test certificate for "localhost" and 127.0.0.1), where
// every refusal fails the registration at once and leaves Kamailio without a REGISTER; a TCP
// registration whose link is killed comes back about a second later; and a main link whose
// server refuses is tried again after waits of 1, 2 and 4 seconds (through a relay the test
// cuts and restores).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/stack/signalling.hpp"
#include "binding/stack/stack.hpp"
#include "binding/stack/udp_socket.hpp"
#include "binding/tests/fake_dns.hpp"
#include "host_events.hpp"
#include "peer_driver.hpp"

namespace host_stream_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Null when the variable is not set. The helpers below build a std::string straight from this
// pointer, which must not be null, so they rely on SetUp having skipped the test first.
const char* peersRun() { return std::getenv("KELVOR_PEERS_RUN"); }

// A file that cannot be opened reads as an empty string, not as an error. A log that does not
// exist yet therefore counts as zero matches, and a caller that needs the file has to check for
// emptiness itself.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The trust settings take bytes where the log helpers want text; this is the same read with each
// char converted.
std::vector<std::uint8_t> fileBytes(const std::string& path) {
    const std::string text = fileText(path);
    return {text.begin(), text.end()};
}

// How many 200 answers to a BYE Kamailio relayed from the bob answerer (127.0.0.1:25070);
// Kamailio's prefix names each line's CSeq.
std::size_t byesBobAnswered() {
    // The whole log is read afresh on each call, and it keeps growing through the run with what
    // earlier tests did. The figure means something only against one taken earlier in the same
    // test, which is how the callers use it.
    const std::string log = fileText(std::string(peersRun()) + "/kamailio.log");
    const std::string what = "KAMAILIO-SEEN reply 200 OK from 127.0.0.1:25070";
    std::size_t count = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
        // The text between the line's start and the match is the prefix that holds the CSeq. Bob
        // also sends 200 OK to INVITEs, so the address alone does not tell which request was
        // answered.
        const auto start = log.rfind('\n', at);
        // On the log's first line rfind finds no newline and returns npos. npos + 1 wraps to 0, so
        // the length is then simply `at` and the head starts at the beginning of the file.
        const std::string head = log.substr(start == std::string::npos ? 0 : start + 1, at - (start + 1));
        if (head.find(" BYE ") != std::string::npos) ++count;
    }
    return count;
}

// How many REGISTER requests Kamailio has logged in this run.
std::size_t registersSeen() {
    const std::string log = fileText(std::string(peersRun()) + "/kamailio.log");
    std::size_t count = 0;
    for (std::size_t at = log.find("KAMAILIO-SEEN REGISTER"); at != std::string::npos;
         at = log.find("KAMAILIO-SEEN REGISTER", at + 1)) {
        ++count;
    }
    return count;
}

// Counts every occurrence of `what` in the run's whole log. Tests take a count before they act and
// then look for a rise, since earlier tests may have left the same text there.
std::size_t seen(const std::string& what) {
    const std::string log = fileText(std::string(peersRun()) + "/kamailio.log");
    std::size_t count = 0;
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++count;
    return count;
}

// A kamcmd that fails gives back its error as text instead of a table. The tests stream this
// result into their assertion messages, so the reason appears there.
std::string userLocations() {
    std::string error;
    auto out = kelvor::interop::run_and_capture(
        {"/usr/sbin/kamcmd", "-s", kelvor::interop::kamailio_control(peersRun()), "ul.dump"}, 5s, error);
    return out ? *out : "kamcmd failed: " + error;
}

// Reads events in order and drops those that do not match, so an event passed over here cannot be
// found by a later wait on the same reader. A second wait for `registered` therefore needs a new
// event and does not see the earlier one again. Gives nullopt when the limit passes or the reader
// ends.
std::optional<KelvorEvent> awaitRegistration(Kelvor::Broadcast<KelvorEvent>::Reader& reader, std::uint64_t account,
                                             KelvorRegistrationState state, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        auto e = reader.next(50ms);
        if (e && e->kind == KelvorEventKind::registrationChanged && e->account == account && e->registrationData &&
            e->registrationData->state == state) {
            return e;
        }
        // Checked after the event has been looked at, so the last event of a stream that is ending
        // still counts.
        if (reader.ended()) break;
    }
    return std::nullopt;
}

std::string sha256Fingerprint() {
    // The certificate's DER digest, as `openssl x509 -fingerprint -sha256` prints it.
    std::string error;
    const std::string path = std::string(peersRun()) + "/tls/server.crt";
    auto out = kelvor::interop::run_and_capture(
        {"/usr/bin/openssl", "x509", "-in", path, "-noout", "-fingerprint", "-sha256"}, 5s, error);
    // An empty result stands for failure; the caller asserts on it before using the pin.
    if (!out) return {};
    // The line ending has to go, because the caller makes its wrong pin by changing the last
    // character, and that must be a digit of the digest.
    std::string text = *out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;  // "sha256 Fingerprint=AB:CD:..."
}

// Shared ground for these tests: it skips them without the fixture, keeps each stack they make,
// and offers helpers for erin's account, her contacts in Kamailio and the killing of the main
// link.
class HostStreams : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the bodies may use peersRun()
        // without a check. TearDown still runs, with no stacks to close.
        if (!peersRun()) GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest's peers fixture";
    }
    // A failed assertion still closes every stack the test made.
    void TearDown() override {
        // Stacks that a test closed itself are closed a second time here, so close() has to accept
        // a repeated call.
        for (auto& stack : stacks) stack->close();
    }
    // The vector shares ownership with the test's own pointer. The stack thus outlives the test
    // body, and TearDown can reach it even when an ASSERT has returned early.
    std::shared_ptr<KelvorStack> make(const KelvorStackOptions& o) { return stacks.emplace_back(KelvorStack::create(o)); }
    std::vector<std::shared_ptr<KelvorStack>> stacks;

    // Takes every binding of erin out of Kamailio's location table, for bindings nothing
    // withdraws (a killed connection's, the old network's), so later cases find only theirs.
    static void forgetErinsBindings() {
        // The outcome is ignored on purpose: some tests call this before they start, when erin may
        // have no binding to remove.
        std::string error;
        (void)kelvor::interop::run_and_capture(
            {"/usr/sbin/kamcmd", "-s", kelvor::interop::kamailio_control(peersRun()), "ul.rm", "location", "erin"}, 5s,
            error);
    }
    // Aborts our end of the stack's main link from the kernel, as a lost network would, and
    // waits until the stack has noticed. False (with the reason) when this machine cannot
    // kill sockets.
    static ::testing::AssertionResult cut(KelvorStack& stack) {
        // bindAddress() is "address:port" of the link's own end. The port has to be read before
        // each kill, because a reconnected link has a new one.
        const std::string port = std::to_string(Kelvor::UDPSocket::parse(stack.bindAddress()).port);
        std::string error;
        // The filter names both ends, so only this stack's connection to port 25060 is hit and
        // other connections to Kamailio stay up.
        const auto out = kelvor::interop::run_and_capture({"/usr/bin/ss", "-K", "src", "127.0.0.1", "sport", "=",
                                                           ":" + port, "dst", "127.0.0.1", "dport", "=", ":25060"},
                                                          5s, error);
        // ss skips sockets that the kernel will not close without calling it an error, so its
        // success proves nothing. The proof is that the stack reports the link down within 2 s.
        // Callers recognise this failure by its opening "ss -K" and skip the test, so the wording
        // is part of the contract.
        if (!out || !connectedWithin(stack, false, 2s)) return ::testing::AssertionFailure() << "ss -K: " << error;
        return ::testing::AssertionSuccess();
    }
    static bool connectedWithin(KelvorStack& stack, bool want, std::chrono::milliseconds limit) {
        // Polling every 5 ms is fine enough to catch the down state, which lasts about a second
        // before the link is tried again. The state is read once more after the loop, so a change
        // at the very end of the limit still counts.
        const auto until = Clock::now() + limit;
        while (stack.connected() != want && Clock::now() < until) std::this_thread::sleep_for(5ms);
        return stack.connected() == want;
    }
    // A cut, and the link back (about a second later).
    static ::testing::AssertionResult cutAndReconnect(KelvorStack& stack) {
        // A failure of the kill is passed on unchanged, with its "ss -K" message, while a link
        // that stays down gets a different one. That lets callers skip for the first and fail for
        // the second.
        if (auto done = cut(stack); !done) return done;
        if (!connectedWithin(stack, true, 5s)) return ::testing::AssertionFailure() << "the link did not come back";
        return ::testing::AssertionSuccess();
    }
    // How many contacts Kamailio's location table holds for erin.
    static std::size_t erinsContacts() {
        // The table is fetched once and counted as one snapshot. Each call starts a kamcmd
        // process.
        const std::string table = userLocations();
        std::size_t count = 0;
        for (auto at = table.find("sip:erin@"); at != std::string::npos; at = table.find("sip:erin@", at + 1)) {
            // The AoR line names erin without a scheme; every "sip:erin@" is a contact's address.
            ++count;
        }
        return count;
    }
    // The address of record stays on port 25060 whichever `registrar` is used, so a registration
    // through the TLS port 25061 still belongs to the same erin. `registrar` serves both as the
    // URI and as the address to send to.
    static std::shared_ptr<Kelvor::Account> erin(KelvorStack& stack, const std::string& registrar) {
        KelvorStack::AccountOptions a;
        a.aor = "sip:erin@127.0.0.1:25060";
        a.registrar = "sip:" + registrar;
        a.registrarAddress = registrar;
        a.authUser = "erin";
        a.authPassword = "erinpw";
        return stack.addAccount(a);
    }
};

TEST_F(HostStreams, TlsTrustDecidesWhetherErinRegistersAndNoRefusalLetsARegisterThrough) {
    const std::string certificatePath = std::string(peersRun()) + "/tls/server.crt";
    // The server's own certificate file doubles as the authority that the stack is told to trust.
    const auto authority = fileBytes(certificatePath);
    ASSERT_FALSE(authority.empty()) << certificatePath;
    const std::string pin = sha256Fingerprint();
    ASSERT_FALSE(pin.empty());
    std::string wrongPin = pin;
    // Changes one digit and keeps the pin well formed: a pin ending in "CD" becomes "C0", and one
    // ending in "C0" becomes "C1". The refusal then comes from the mismatch and not from the pin's
    // form.
    wrongPin.back() = wrongPin.back() == '0' ? '1' : '0';
    // The start of a PEM header and nothing after it: not empty, yet no certificate can be read
    // from it.
    const std::vector<std::uint8_t> garbage = {'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N'};

    struct Case {
        const char* label;
        std::string serverName;
        TLSTrust trust;
        // nullopt means that the connection must succeed; otherwise this is the failure class that
        // both the bare connection and the stack must report.
        std::optional<KelvorTlsFailure> refused;
    };
    // Each refusal isolates one cause. With wrong.example the authority is right and only the name
    // differs, hence nameMismatch. The empty and the garbage authority must end as untrusted and
    // not fall back to other roots, and the platform's roots do not know the test certificate.
    const std::vector<Case> cases = {
        {"the test authority and localhost", "localhost", TLSTrust::onlyAuthority(authority), std::nullopt},
        {"the test authority and wrong.example", "wrong.example", TLSTrust::onlyAuthority(authority),
         KelvorTlsFailure::nameMismatch},
        {"an empty authority file", "localhost", TLSTrust::onlyAuthority({}), KelvorTlsFailure::untrusted},
        {"the right pin", "localhost", TLSTrust::pinned(pin), std::nullopt},
        {"a wrong pin", "localhost", TLSTrust::pinned(wrongPin), KelvorTlsFailure::untrusted},
        {"a garbage authority", "localhost", TLSTrust::privateAuthority(garbage), KelvorTlsFailure::untrusted},
        {"the platform's roots", "localhost", TLSTrust::platform(), KelvorTlsFailure::untrusted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The connection alone names the refusal's class.
        Kelvor::SignallingConnection::Settings s;
        s.server = "127.0.0.1:25061";
        s.bindHost = "127.0.0.1";
        s.transport = KelvorTransport::tls;
        s.serverName = c.serverName;
        s.trust = c.trust;
        try {
            // open() reports a refusal by throwing, so reaching close() means that the handshake
            // went through. The probe is closed at once, before the stack makes its own
            // connection.
            Kelvor::SignallingConnection::open(s)->close();
            EXPECT_FALSE(c.refused) << "connected";
        } catch (const SignallingRefusal& r) {
            // The ASSERT has to come before *c.refused, which may not be read when the case
            // expects success.
            ASSERT_TRUE(c.refused) << r.detail;
            EXPECT_EQ(r.tls, *c.refused) << r.detail;
        }

        // The stack over the same trust: erin registers, or Kamailio never sees her REGISTER.
        const std::size_t before = registersSeen();
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        o.signalling = KelvorTransport::tls;
        o.signallingServer = "127.0.0.1:25061";
        o.tlsServerName = c.serverName;
        o.tlsTrust = c.trust;
        auto stack = make(o);
        auto events = stack->events();
        // Checked without a wait: create() must already have settled whether the link is up.
        EXPECT_EQ(stack->connected(), !c.refused);
        auto account = erin(*stack, "127.0.0.1:25061");
        account->registerBinding();
        if (!c.refused) {
            EXPECT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::registered, 10s));
            // Shows that Kamailio holds the binding as a TLS one, so the registration did not slip
            // through over another transport.
            EXPECT_NE(userLocations().find("transport=tls"), std::string::npos) << userLocations();
            account->unregister();
            // Waiting for the withdrawal lets its REGISTER reach Kamailio before the next case
            // takes its count; a late one would look like a REGISTER that got past a refusal.
            awaitRegistration(events, account->handle(), KelvorRegistrationState::unregistered, 5s);
        } else {
            // Failed at once with a retry, and the stack says why.
            const auto failed = awaitRegistration(events, account->handle(), KelvorRegistrationState::retrying, 1500ms);
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->registrationData->failure, static_cast<std::uint32_t>(KelvorRegistrationFailure::unreachable));
            // A status code of 0 goes with a failure in which no SIP answer arrived at all.
            EXPECT_EQ(failed->registrationData->statusCode, 0u);
            ASSERT_TRUE(stack->linkRefusal());
            EXPECT_EQ(stack->linkRefusal()->tls, *c.refused) << stack->linkRefusal()->detail;
            // This wait is meant to run its full 1.5 s. It also gives a stray REGISTER time to
            // reach Kamailio's log before the count below is compared.
            EXPECT_FALSE(awaitRegistration(events, account->handle(), KelvorRegistrationState::registered, 1500ms));
            EXPECT_EQ(registersSeen(), before);
        }
        stack->close();
    }
}

TEST_F(HostStreams, ATcpRegistrationComesBackAboutASecondAfterItsLinkIsKilled) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.signalling = KelvorTransport::tcp;
    o.signallingServer = "127.0.0.1:25060";
    auto stack = make(o);
    // The first connection is up when create() returns, so the local port read later belongs to a
    // live link.
    ASSERT_TRUE(stack->connected());
    auto events = stack->events();
    auto account = erin(*stack, "127.0.0.1:25060");
    account->registerBinding();
    ASSERT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::registered, 10s));
    EXPECT_NE(userLocations().find("transport=tcp"), std::string::npos) << userLocations();

    // The kernel aborts our end of the link, as a lost network would.
    const std::string port = std::to_string(Kelvor::UDPSocket::parse(stack->bindAddress()).port);
    // The kill is written out here instead of using cut(), because the clock has to start just
    // before ss runs.
    std::string error;
    // Taken before ss starts, so the measured time covers the kill, its discovery and the wait. If
    // ss needs 40 ms and the wait is 1 s, the result is a little over 1040 ms.
    const auto killed = Clock::now();
    const auto out = kelvor::interop::run_and_capture(
        {"/usr/bin/ss", "-K", "src", "127.0.0.1", "sport", "=", ":" + port, "dst", "127.0.0.1", "dport", "=", ":25060"},
        5s, error);
    auto waitConnected = [&](bool want, std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (stack->connected() != want && Clock::now() < until) std::this_thread::sleep_for(5ms);
        return stack->connected() == want;
    };
    // The link must be seen down before waiting for it to be up. Without this step the wait for
    // `true` could succeed at once on the old link.
    if (!out || !waitConnected(false, 2s)) GTEST_SKIP() << "ss -K cannot kill sockets here: " << error;
    ASSERT_TRUE(waitConnected(true, 5s));
    const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
    // The lower bound shows that the stack does wait before it reconnects, with 100 ms of slack on
    // the one second. The upper bound leaves room for a slow machine but would not pass a wait of
    // several seconds.
    EXPECT_GE(back.count(), 900);
    EXPECT_LE(back.count(), 3000);
    EXPECT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::registered, 10s));
    // bindAddress() is read again, since the new connection has another local port. Finding it in
    // the table shows that erin registered anew over the new link.
    EXPECT_NE(userLocations().find(stack->bindAddress()), std::string::npos) << userLocations();

    account->unregister();
    awaitRegistration(events, account->handle(), KelvorRegistrationState::unregistered, 5s);
    stack->close();
    // The binding of the killed connection named a port that is gone, and nothing withdraws
    // it: it is taken out so that later cases find only their own bindings of erin.
    forgetErinsBindings();
}

TEST_F(HostStreams, FiveCutsOfATcpLinkLeaveKamailioOneContactOfErinsAndHerRemovalTakesIt) {
    // The counts below are exact, so bindings left by earlier tests have to go first.
    forgetErinsBindings();
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.signalling = KelvorTransport::tcp;
    o.signallingServer = "127.0.0.1:25060";
    auto stack = make(o);
    auto events = stack->events();
    auto account = erin(*stack, "127.0.0.1:25060");
    account->registerBinding();
    ASSERT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::registered, 10s));
    ASSERT_EQ(erinsContacts(), 1u) << userLocations();

    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("cut " + std::to_string(round));
        const auto done = cutAndReconnect(*stack);
        // Only the first round may skip. Once a kill has worked, the machine is known to allow it,
        // and a later failure is a failure of the test.
        if (!done && round == 1 && std::string(done.message()).starts_with("ss -K")) GTEST_SKIP() << done.message();
        ASSERT_TRUE(done);
        // The reader has already passed the earlier `registered` events, so this needs one that
        // follows the cut. It must come before the count, which would otherwise be taken while the
        // old contact is being replaced.
        ASSERT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::registered, 10s));
        // The binding of the cut link is withdrawn before the new one is made.
        EXPECT_EQ(erinsContacts(), 1u) << userLocations();
        // Each round brings a new local port. Together with the count of one, this shows that the
        // contact left is the new one; without withdrawals five cuts could leave six contacts.
        EXPECT_NE(userLocations().find(stack->bindAddress()), std::string::npos) << userLocations();
    }
    account->unregister();
    EXPECT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::unregistered, 5s));
    EXPECT_EQ(erinsContacts(), 0u) << userLocations();
    forgetErinsBindings();
}

TEST_F(HostStreams, ACallToBobOverTcpOutlivesACutLinkAndItsHangupReachesBobAsBye) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.signalling = KelvorTransport::tcp;
    o.signallingServer = "127.0.0.1:25060";
    auto stack = make(o);
    auto events = stack->events();
    auto account = erin(*stack, "127.0.0.1:25060");
    account->registerBinding();
    ASSERT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::registered, 10s));
    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@127.0.0.1:25060";
    auto call = stack->placeCall(account, p);
    // A reader of the call's own, beside the stack's. The confirmation is awaited on the stack's
    // reader, so that wait takes nothing from this one.
    auto callEvents = call->events();
    // Like awaitRegistration, it drops the events that do not match, so the waits below must
    // follow the order in which the call raises its events.
    auto awaitCall = [&](KelvorEventKind kind, std::chrono::milliseconds limit) -> std::optional<KelvorEvent> {
        for (const auto until = Clock::now() + limit; Clock::now() < until;) {
            if (auto e = callEvents.next(50ms); e && e->kind == kind) return e;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(host_interop::awaitCallEvent(events, call->handle(), KelvorEventKind::callConfirmed, 15s));

    // The call must be confirmed by now, so that the cut hits an established dialog and not one
    // still being set up.
    const auto done = cutAndReconnect(*stack);
    if (!done && std::string(done.message()).starts_with("ss -K")) GTEST_SKIP() << done.message();
    ASSERT_TRUE(done);
    ASSERT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::registered, 10s));
    // The call is asked for a new offer, whose re-INVITE leaves by the new link with the new
    // Contact, so that bob's requests reach this end again; bob answers it.
    const std::size_t reoffers = seen("KAMAILIO-SDP re-INVITE sendrecv from " + stack->bindAddress());
    // The request must have arrived before it is answered. A missing one ends the test here, as
    // the re-INVITE check would have nothing to show.
    ASSERT_TRUE(awaitCall(KelvorEventKind::callAddressWanted, 5s));
    call->moveMedia(std::nullopt, 0);
    for (const auto until = Clock::now() + 5s;
         seen("KAMAILIO-SDP re-INVITE sendrecv from " + stack->bindAddress()) == reoffers && Clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    EXPECT_GT(seen("KAMAILIO-SDP re-INVITE sendrecv from " + stack->bindAddress()), reoffers);
    // The call is still up some seconds after the link came back.
    const auto ended = awaitCall(KelvorEventKind::callEnded, 3s);
    // The reason is worked out only when the check fails; -1 means that the event carried none.
    EXPECT_FALSE(ended) << "the call ended with reason " << (ended && ended->callData && ended->callData->endReason ? static_cast<int>(*ended->callData->endReason) : -1);
    EXPECT_EQ(call->state(), KelvorCallState::confirmed);

    // Our hang-up leaves over the new link, and bob answers its BYE.
    const std::size_t byes = seen("KAMAILIO-SEEN BYE sip:bob");
    // Both counts are taken before the hang-up. One follows the BYE on its way to bob, the other
    // bob's answer to it.
    const std::size_t answered = byesBobAnswered();
    call->hangup();
    ASSERT_TRUE(awaitCall(KelvorEventKind::callEnded, 10s));
    const auto until = Clock::now() + 5s;
    // The call's end is reported on this side without regard to when Kamailio writes its log, so
    // the log is polled. The loop goes on until both counts have risen: a BYE that bob has not
    // answered is not enough.
    while ((seen("KAMAILIO-SEEN BYE sip:bob") == byes || byesBobAnswered() == answered) && Clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_GT(seen("KAMAILIO-SEEN BYE sip:bob"), byes);
    EXPECT_GT(byesBobAnswered(), answered) << "bob answered no BYE";
    call->close();
    account->unregister();
    awaitRegistration(events, account->handle(), KelvorRegistrationState::unregistered, 5s);
}

// A hang-up while the link is down is not lost: its BYE leaves once the link is back.
TEST_F(HostStreams, ACallToBobOverTcpHungUpWhileItsLinkIsDownReachesBobAsByeOnceTheLinkIsBack) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.signalling = KelvorTransport::tcp;
    o.signallingServer = "127.0.0.1:25060";
    auto stack = make(o);
    auto events = stack->events();
    auto account = erin(*stack, "127.0.0.1:25060");
    account->registerBinding();
    ASSERT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::registered, 10s));
    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@127.0.0.1:25060";
    auto call = stack->placeCall(account, p);
    ASSERT_TRUE(host_interop::awaitCallEvent(events, call->handle(), KelvorEventKind::callConfirmed, 15s));

    // Taken before the cut, so that no BYE of this call can already be in the figure.
    const std::size_t answered = byesBobAnswered();
    const auto done = cut(*stack);
    if (!done) GTEST_SKIP() << done.message();
    // cut() returns as soon as the stack sees the link down, and the next attempt comes about a
    // second later, so this hang-up falls while there is no link to send on.
    call->hangup();
    ASSERT_TRUE(connectedWithin(*stack, true, 5s));
    // The wait starts once the link is up again, so the 10 s go wholly to the BYE and its answer.
    const auto until = Clock::now() + 10s;
    while (byesBobAnswered() == answered && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_GT(byesBobAnswered(), answered) << "bob answered no BYE";
    call->close();
    account->unregister();
    awaitRegistration(events, account->handle(), KelvorRegistrationState::unregistered, 5s);
}

// A TCP relay in front of Kamailio that the test can cut: while it is down its port refuses.
// The port stays the relay's while it is down: a socket bound to it that never listens keeps
// it from any other socket of the run (another test's connection could take a free port as
// its own, and the relay would come back elsewhere, where the stack never looks).
class Relay {
public:
    explicit Relay(std::uint16_t upstream) : upstream_(upstream) {
        // The order matters: the reservation picks the free port, the listener then binds to that
        // same port, and the thread starts last, when the sockets it reads are set.
        reserve_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        port_ = bindReusable(reserve_, 0);
        listen(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        // The thread is stopped and joined before any socket is closed, so closeAll() needs no
        // lock here. The thread sees the flag after its current poll, which lasts at most 20 ms.
        stop_ = true;
        thread_.join();
        closeAll();
        ::close(reserve_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Drops the relayed connection and refuses new ones until `up`.
    void down() {
        // The thread gives the lock up while it polls, so this gets in between two rounds. With
        // the listener closed nothing listens on the port, and the kernel refuses connections to
        // it.
        std::lock_guard lock(mutex_);
        closeAll();
    }
    void up() {
        std::lock_guard lock(mutex_);
        listen(port_);
    }
    // Returns a copy made under the lock, as the thread may be adding to the list at the same
    // time.
    std::vector<Clock::time_point> accepts() {
        std::lock_guard lock(mutex_);
        return accepts_;
    }

private:
    // Binds `fd` to the loopback's `port` (0: any) beside the reservation; the port it got.
    static std::uint16_t bindReusable(int fd, std::uint16_t port) {
        // Linux lets two sockets hold the same address and port if both set this option before
        // binding and neither is listening. The reservation never listens, so a listener can be
        // closed and bound again beside it.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // 0 means failure. No bound socket has port 0, so the caller tells it apart by comparing
        // with the port it asked for.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
        // For a request of port 0 the kernel chooses the port at bind time, and it has to be read
        // back from the socket.
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        return ntohs(a.sin_port);
    }
    void listen(std::uint16_t port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bindReusable(listener_, port), port) << "the relay could not listen on its port again";
        ::listen(listener_, 4);
    }
    // -1 marks a socket that is not open: it is skipped here, and poll ignores negative
    // descriptors. Apart from the destructor, where the thread is gone, the caller must hold the
    // mutex.
    void closeAll() {
        for (int* fd : {&listener_, &client_, &server_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
    void run() {
        char buffer[65536];
        while (!stop_) {
            std::unique_lock lock(mutex_);
            // The descriptors are copied under the lock and polled without it, so down() and up()
            // are not held up. Whatever poll reports therefore belongs to the copies, and has to
            // be checked against the members afterwards.
            pollfd entries[3] = {{listener_, POLLIN, 0}, {client_, POLLIN, 0}, {server_, POLLIN, 0}};
            lock.unlock();
            ::poll(entries, 3, 20);
            lock.lock();
            // down() or up() may have run during the poll. A result for a listener that is no
            // longer the current one is ignored.
            if (entries[0].fd == listener_ && listener_ >= 0 && (entries[0].revents & POLLIN)) {
                const int c = ::accept(listener_, nullptr, nullptr);
                if (c >= 0) {
                    // The time is noted before the upstream connection is made, so it is the
                    // moment the stack's attempt was taken.
                    accepts_.push_back(Clock::now());
                    // One pair of connections is relayed at a time; a new client ends the previous
                    // pair.
                    if (client_ >= 0) ::close(client_);
                    if (server_ >= 0) ::close(server_);
                    client_ = c;
                    server_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_port = htons(upstream_);
                    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    ::connect(server_, reinterpret_cast<sockaddr*>(&a), sizeof a);
                }
            }
            // Both tuples are filled before the loop starts. If the first direction closes the
            // pair, the second still carries the old descriptor number, while client_ and server_
            // are already -1; the first check below then skips it.
            for (auto [from, to, entry] : {std::tuple{client_, server_, entries[1]}, std::tuple{server_, client_, entries[2]}}) {
                if (from < 0 || (from != client_ && from != server_)) continue;
                // When a client was accepted in this same round, the poll results still describe
                // the pair before it. The comparison keeps them from being applied to the new
                // sockets, which are polled in the next round.
                if (entry.fd != from || !(entry.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                // MSG_DONTWAIT keeps a false report of readiness from blocking the thread while it
                // holds the mutex. Such a read ends in EAGAIN and changes nothing, while 0 (the
                // peer closed) or another error ends both sides.
                const ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ::close(client_);
                    ::close(server_);
                    client_ = server_ = -1;
                }
            }
        }
    }

    std::uint16_t upstream_;
    std::uint16_t port_ = 0;
    // Guards the listener, the relayed pair and accepts_. The reservation and both ports are set
    // before the thread starts and do not change while it runs, so they are read without it.
    std::mutex mutex_;
    int reserve_ = -1;
    int listener_ = -1;
    int client_ = -1;
    int server_ = -1;
    // The first entry is the stack's first connection and the second its reconnection. Refused
    // attempts leave no entry, as nothing is listening to take them.
    std::vector<Clock::time_point> accepts_;
    // Atomic because the thread reads it at the top of each round without the mutex.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(HostStreams, RefusedReconnectionsOfTheMainLinkWait1Then2Then4Seconds) {
    Relay relay(25060);
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.signalling = KelvorTransport::tcp;
    o.signallingServer = relay.address();
    auto stack = make(o);
    ASSERT_TRUE(stack->connected());
    // The stack's connect ends when the kernel has the connection queued, before the relay's
    // thread takes it: a cut before that take would refuse the queued connection and leave the
    // relay counting the reconnection as its first.
    const auto taken = Clock::now() + 2s;
    while (relay.accepts().empty() && Clock::now() < taken) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(relay.accepts().size(), 1u) << "the relay never took the stack's first connection";

    // Cut: the link drops and the relay refuses the attempts 1 s and 3 s after it; it is back
    // before the attempt 7 s after the cut, which finds it.
    const auto cut = Clock::now();
    // The clock is read just before the cut, so the attempts fall at about 1 s, 1 + 2 = 3 s and 3
    // + 4 = 7 s on it.
    relay.down();
    std::this_thread::sleep_until(cut + 4500ms);
    EXPECT_FALSE(stack->connected());
    // At 4.5 s the second attempt has been refused and the third is still 2.5 s away, so neither
    // edge is close enough for a slow machine to blur.
    relay.up();
    while (relay.accepts().size() < 2 && Clock::now() < cut + 12s) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(relay.accepts().size(), 2u);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(relay.accepts()[1] - cut);
    // Waits that did not keep doubling would show here: with 1, 2 and 2 s the relay would take the
    // connection at about 5 s, below the bound.
    EXPECT_GE(after.count(), 6500) << "the waits were shorter than 1, 2 and 4 s";
    EXPECT_LE(after.count(), 8500) << "the waits were longer than 1, 2 and 4 s";
    // The relay can take the connection shortly before the stack reports itself connected, so the
    // state gets a little time.
    const auto until = Clock::now() + 2s;
    while (!stack->connected() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stack->connected());
    stack->close();
}

TEST_F(HostStreams, ErinRegistersAtTheServerThatNaptrSrvAndAddressRecordsName) {
    fake_dns::Responder dns(KELVOR_FAKE_DNS);
    ASSERT_NE(dns.port(), 0);
    std::mutex mutex;
    std::vector<std::string> asked;
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.signalling = KelvorTransport::tcp;
    o.signallingServer = "127.0.0.1:25060";
    // Notes each question and then passes it to the fake server. The lock ends before the look-up
    // starts, so the test can read the list while an answer is still pending.
    o.resolver = [&, ask = KelvorDns::servers(dns.address())](const std::string& name, KelvorDnsRecordType type) {
        {
            std::lock_guard lock(mutex);
            // An entry is the name, a space and the record type's number, for example
            // "example.test 1"; the expected list below has the same form.
            asked.push_back(name + " " + std::to_string(static_cast<int>(type)));
        }
        return ask(name, type);
    };
    auto stack = make(o);
    auto events = stack->events();
    KelvorStack::AccountOptions a;
    a.aor = "sip:erin@127.0.0.1:25060";
    a.registrar = "sip:127.0.0.1:25060";
    // This URI has neither port nor transport, so the server must be found through DNS.
    // registrarAddress, which erin() fills in, is left unset here.
    a.serverUri = "sip:example.test";
    a.serverNaptr = true;
    a.authUser = "erin";
    a.authPassword = "erinpw";
    auto account = stack->addAccount(a);
    account->registerBinding();
    const auto until = Clock::now() + 3s;
    auto anyAsked = [&] {
        std::lock_guard lock(mutex);
        return !asked.empty();
    };
    while (!anyAsked() && Clock::now() < until) std::this_thread::sleep_for(20ms);
    if (!anyAsked()) account->remove();
    ASSERT_TRUE(anyAsked()) << "the engine asked the host no look-up of example.test";
    EXPECT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::registered, 15s));
    {
        std::lock_guard lock(mutex);
        const std::vector<std::string> expected = {"example.test 1", "_sip._tcp.example.test 2", "pbx.example.test 3"};
        // Checks that each question was asked, not their order or number, so repeated or
        // additional look-ups do not fail the test.
        for (const auto& e : expected) {
            EXPECT_NE(std::find(asked.begin(), asked.end(), e), asked.end()) << e;
        }
    }
    EXPECT_EQ(account->registrarAddress(), "127.0.0.1:25060");
    account->unregister();
    awaitRegistration(events, account->handle(), KelvorRegistrationState::unregistered, 5s);
}

TEST_F(HostStreams, AMoveTo127002AsksForTheCallsAddressAndReRegistersTheNewContact) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    o.signalling = KelvorTransport::tcp;
    o.signallingServer = "127.0.0.1:25060";
    auto stack = make(o);
    auto events = stack->events();
    auto account = erin(*stack, "127.0.0.1:25060");
    account->registerBinding();
    ASSERT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::registered, 10s));
    ASSERT_EQ(userLocations().find("127.0.0.2"), std::string::npos) << userLocations();
    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@127.0.0.1:25060";
    auto call = stack->placeCall(account, p);
    auto callEvents = call->events();
    ASSERT_TRUE(host_interop::awaitCallEvent(events, call->handle(), KelvorEventKind::callConfirmed, 15s));

    KelvorStack::Network moved;
    moved.address = "127.0.0.2";
    stack->networkChanged(moved);
    bool addressWanted = false;
    // Other call events may come first and are passed over; the loop ends at the request or after
    // 10 s. It reads the call's own reader, which was opened before the move, so the request
    // cannot be missed.
    for (const auto until = Clock::now() + 10s; !addressWanted && Clock::now() < until;) {
        auto e = callEvents.next(50ms);
        addressWanted = e && e->kind == KelvorEventKind::callAddressWanted;
    }
    EXPECT_TRUE(addressWanted) << "the call was not asked for an address on the new network";
    const auto until = Clock::now() + 10s;
    while (userLocations().find("127.0.0.2") == std::string::npos && Clock::now() < until) {
        // Every look at the table starts a kamcmd process, so the pause is longer than in the
        // loops that only read the log.
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(userLocations().find("127.0.0.2"), std::string::npos) << userLocations();
    call->hangup();
    account->unregister();
    awaitRegistration(events, account->handle(), KelvorRegistrationState::unregistered, 5s);
    // The contact of the network left behind is withdrawn by no one.
    forgetErinsBindings();
}

// The UDP socket rebuilt on a new address re-registers from there: Kamailio answers every
// REGISTER (one Call-ID, a rising CSeq), keeps only the new binding, and the un-REGISTER
// leaves none behind.
TEST_F(HostStreams, AUdpStackMovedTo127002KeepsOneBindingOfErinsAndItsUnregisterLeavesNone) {
    forgetErinsBindings();
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    auto stack = make(o);
    auto events = stack->events();
    auto account = erin(*stack, "127.0.0.1:25060");
    account->registerBinding();
    ASSERT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::registered, 10s));
    // The log may already hold such lines from other tests. An unchanged count at the end shows
    // that Kamailio took each of this account's REGISTERs as newer than the last.
    const std::size_t refused = seen("invalid cseq");

    KelvorStack::Network moved;
    moved.address = "127.0.0.2";
    stack->networkChanged(moved);
    const auto until = Clock::now() + 10s;
    // Waits for both conditions, because for a moment the new binding can stand beside the old
    // one, or the old one can be gone before the new one is there.
    while ((userLocations().find("127.0.0.2") == std::string::npos || erinsContacts() != 1) && Clock::now() < until)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(userLocations().find("sip:erin@127.0.0.2"), std::string::npos) << userLocations();
    EXPECT_EQ(erinsContacts(), 1u) << userLocations();
    EXPECT_EQ(seen("invalid cseq"), refused);
    account->unregister();
    EXPECT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::unregistered, 5s));
    EXPECT_EQ(erinsContacts(), 0u) << userLocations();
    forgetErinsBindings();
}

TEST_F(HostStreams, CloseWithACallUpSendsItsByeAndWithdrawsTheRegistrationWithinASecond) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    auto stack = make(o);
    auto events = stack->events();
    auto account = erin(*stack, "127.0.0.1:25060");
    account->registerBinding();
    ASSERT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::registered, 10s));
    // Kept in a variable because the table is searched for it after the stack has been closed.
    const std::string contact = stack->bindAddress();
    ASSERT_NE(userLocations().find(contact), std::string::npos) << userLocations();
    KelvorStack::PlaceOptions p;
    p.target = "sip:bob@127.0.0.1:25060";
    auto call = stack->placeCall(account, p);
    ASSERT_TRUE(host_interop::awaitCallEvent(events, call->handle(), KelvorEventKind::callConfirmed, 15s));

    const std::size_t byes = seen("KAMAILIO-SEEN BYE sip:bob");
    const auto started = Clock::now();
    stack->close();
    // The name speaks of a second; the bound allows half a second more for a busy machine. It also
    // shows that close() does not wait for long timeouts while a call is up.
    EXPECT_LT(Clock::now() - started, 1500ms);
    const auto until = Clock::now() + 1s;
    // Kamailio may log the BYE and drop the binding shortly after close() returns. The loop runs
    // until both have happened or a second has passed.
    while ((seen("KAMAILIO-SEEN BYE sip:bob") == byes || userLocations().find(contact) != std::string::npos) &&
           Clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(seen("KAMAILIO-SEEN BYE sip:bob"), byes);
    EXPECT_EQ(userLocations().find(contact), std::string::npos) << userLocations();
}

TEST_F(HostStreams, ErinRegistersOverWebSocketsInClearAndOverTls) {
    struct Way {
        KelvorTransport protocol;
        const char* port;
        const char* shown;  // how Kamailio's location table names the binding's transport
    };
    // "transport=ws" is also found inside "transport=wss". With the clear case first, no secure
    // binding of this test is in the table when the shorter text is looked for.
    for (const Way& way : {Way{KelvorTransport::ws, "25080", "transport=ws"}, Way{KelvorTransport::wss, "25443", "transport=wss"}}) {
        SCOPED_TRACE(way.shown);
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        o.streamFallback = true;
        o.tlsTrust = TLSTrust::onlyAuthority(fileBytes(std::string(peersRun()) + "/tls/server.crt"));
        auto stack = make(o);
        auto events = stack->events();
        const std::string at = std::string("127.0.0.1:") + way.port;
        KelvorStack::AccountOptions a;
        a.aor = "sip:erin@127.0.0.1:25060";
        a.registrar = "sip:" + at + ";" + way.shown;
        a.registrarAddress = at;
        a.streamProtocol = way.protocol;
        a.authUser = "erin";
        a.authPassword = "erinpw";
        auto account = stack->addAccount(a);
        account->registerBinding();
        ASSERT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::registered, 10s));
        EXPECT_NE(userLocations().find(way.shown), std::string::npos) << userLocations();
        account->unregister();
        // The withdrawal must be complete before the next round, which registers the same erin
        // over the other port.
        EXPECT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::unregistered, 10s));
        stack->close();
    }
    forgetErinsBindings();
}

TEST_F(HostStreams, AHookThatReplacesTheRegisterIsWhatKamailioSees) {
    KelvorStackOptions o;
    o.bindHost = "127.0.0.1";
    auto stack = make(o);
    auto events = stack->events();
    // Every outgoing REGISTER goes out with a marked Request-URI in its place.
    const std::string original = "REGISTER sip:127.0.0.1:25060 SIP/2.0";
    const std::string marked = "REGISTER sip:127.0.0.1:25060;hooked=yes SIP/2.0";
    std::atomic<int> replaced{0};
    // The hook sees messages in both directions. Everything but an outgoing REGISTER with the
    // expected first line gets the verdict as it was constructed.
    stack->setMessageHook([&](bool outgoing, std::span<const std::uint8_t> message, const std::string&) {
        std::string text(message.begin(), message.end());
        KelvorStack::HookVerdict verdict;
        // rfind with position 0 tests for a prefix, so the text is not matched further inside a
        // message.
        if (outgoing && text.rfind(original, 0) == 0) {
            // Only the request line changes, growing by the length of ";hooked=yes"; the headers
            // and the body follow as they were.
            text.replace(0, original.size(), marked);
            verdict.kind = KelvorStack::HookVerdict::Kind::replace;
            verdict.bytes.assign(text.begin(), text.end());
            ++replaced;
        }
        return verdict;
    });
    const std::size_t before = seen("KAMAILIO-SEEN REGISTER sip:127.0.0.1:25060;hooked=yes");
    auto account = erin(*stack, "127.0.0.1:25060");
    account->registerBinding();
    ASSERT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::registered, 10s));
    EXPECT_GE(replaced.load(), 1);
    // The challenged REGISTER and its answer both went out replaced.
    EXPECT_GE(seen("KAMAILIO-SEEN REGISTER sip:127.0.0.1:25060;hooked=yes"), before + 2);
    // The withdrawal is a REGISTER too and goes through the hook, so its success shows that
    // Kamailio accepts the replaced form for removals as well.
    account->unregister();
    EXPECT_TRUE(awaitRegistration(events, account->handle(), KelvorRegistrationState::unregistered, 10s));
    stack->setMessageHook(nullptr);
}

}  // namespace host_stream_test
