// INVITE screening through the C interface under a real flood: one SIPp per source address
// (127.0.0.2 to 127.0.0.66) floods the host's stack while a screen callback blocks the
// flood's caller and the INVITE rate is two per minute. The first 64 sources fill the
// table of sources, the 65th finds no seat, and a SIPp standing for the account's outbound
// proxy still has every one of its calls rung, answered and ended.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "call_host.hpp"

namespace kelvor::ffi::test {
namespace sipp_screen {

using namespace call_host;

// The host's policy: the caller "spam" is blocked (486); every INVITE it is asked about is
// noted by the source's address, the port left off.
struct Policy {
    std::map<std::string, int> asked;

    static std::uint32_t callback(const kelvor_screen_request_t* r, void* user) {
        auto* self = static_cast<Policy*>(user);
        const std::string source = r->source ? std::string(r->source, r->source_len) : std::string();
        ++self->asked[source.substr(0, source.rfind(':'))];
        const std::string_view message(reinterpret_cast<const char*>(r->message), r->message_len);
        return message.find("<sip:spam@") != std::string_view::npos ? 486 : 200;
    }
};

// Whether this machine lets a socket bind to `address` (127/8 is all loopback on Linux).
bool bindable(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    const bool ok = fd >= 0 && ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
                    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

class FfiSippScreen : public ::testing::Test {
protected:
    static constexpr std::uint32_t kBurst = 2;
    static constexpr std::uint64_t kIntervalMs = 60'000;
    static constexpr int kPerFlooder = 4;  // two past the burst

    void SetUp() override {
        if (!SippProcess::installed()) GTEST_SKIP() << SippProcess::kPath << " is not installed";
        if (!bindable("127.0.0.66")) GTEST_SKIP() << "127.0.0.66 cannot be bound here";
        const auto sip = interop::free_udp_port();
        const auto media = interop::free_udp_port_pair();
        ASSERT_TRUE(sip && media);
        flood_port = *sip;
        flood_media = *media;
    }

    // A SIPp at 127.0.0.`n` sending `calls` INVITEs of the flood to the host.
    std::unique_ptr<SippProcess> flooder(Host& host, int n, int calls) {
        std::string error;
        auto sipp = SippProcess::start(
            {"127.0.0.1:" + std::to_string(host.port), "-sf", scenario("uac_flood.xml"), "-s", "ffi", "-m",
             std::to_string(calls), "-r", "100", "-nostdin", "-timeout", "20s", "-timeout_error", "-i",
             "127.0.0." + std::to_string(n), "-p", std::to_string(flood_port), "-mp", std::to_string(flood_media),
             "-trace_err", "-error_file", "errors.log"},
            error);
        EXPECT_TRUE(sipp) << error;
        return sipp;
    }

    // Turns until every one of `sipps` exited; false when the limit passed first.
    static bool run_all(Host& host, std::vector<std::unique_ptr<SippProcess>>& sipps) {
        const bool done = host.run_until(
            [&] {
                for (auto& s : sipps) {
                    if (!s->poll_exit()) return false;
                }
                return true;
            },
            kLimit);
        for (int i = 0; i < 5; ++i) host.turn();  // the ACKs of the last refusals
        return done;
    }

    kelvor_counters_t counters(Host& host) {
        kelvor_counters_t c{};
        c.size = sizeof c;
        EXPECT_EQ(kelvor_stack_counters(host.h(), &c), KELVOR_STATUS_OK) << last_error();
        return c;
    }

    std::uint16_t flood_port = 0;
    std::uint16_t flood_media = 0;
};

TEST_F(FfiSippScreen, A65SourceFloodIsRefusedAsScreenedAndCallsThroughTheProxyStillRing) {
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    const auto proxy_port = interop::free_udp_port();
    ASSERT_TRUE(proxy_port);
    const std::string proxy = "127.0.0.1:" + std::to_string(*proxy_port);
    // A trunk behind the proxy: it never registers, and its requests go to the proxy.
    AccountRecord record;
    record.registrar.clear();
    record.contact = "sip:alice@127.0.0.1:" + std::to_string(host.port);
    record.registrar_address = proxy;
    std::uint64_t account = 0;
    ASSERT_EQ(kelvor_account_add(host.h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();
    Policy policy;
    ASSERT_EQ(kelvor_stack_screen(host.h(), &Policy::callback, &policy), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(kelvor_stack_invite_limit(host.h(), kIntervalMs, kBurst), KELVOR_STATUS_OK) << last_error();

    // The proxy's calls are rung, answered and ended by the host.
    std::set<std::uint64_t> rung;
    host.on_event = [&](const Seen& e) {
        if (e.kind == KELVOR_EVENT_KIND_INCOMING_CALL) {
            rung.insert(e.call);
            EXPECT_EQ(kelvor_call_ring(host.h(), e.call, nullptr, 0, host.now_ms()), KELVOR_STATUS_OK) << last_error();
            EXPECT_EQ(kelvor_call_answer(host.h(), e.call, reinterpret_cast<const std::uint8_t*>(kAnswerSdp.data()),
                                         kAnswerSdp.size(), host.now_ms()),
                      KELVOR_STATUS_OK)
                << last_error();
        }
        if (e.kind == KELVOR_EVENT_KIND_CALL_CONFIRMED) {
            EXPECT_EQ(kelvor_call_hangup(host.h(), e.call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
        }
    };

    // 64 sources, sixteen at a time, each sending two INVITEs past its burst: the burst
    // reaches the policy and is blocked there, the rest is refused by the rate.
    for (int first = 2; first < 66; first += 16) {
        std::vector<std::unique_ptr<SippProcess>> batch;
        for (int n = first; n < first + 16; ++n) {
            batch.push_back(flooder(host, n, kPerFlooder));
            ASSERT_TRUE(batch.back());
        }
        ASSERT_TRUE(run_all(host, batch)) << host.log;
        for (auto& s : batch) EXPECT_EQ(s->poll_exit(), 0) << s->report();
    }
    kelvor_counters_t c = counters(host);
    EXPECT_EQ(c.screened_refused_by_policy, 64u * kBurst);
    EXPECT_EQ(c.screened_refused_by_rate, 64u * (kPerFlooder - kBurst));
    EXPECT_EQ(c.screened_refused_by_crowding, 0u);
    EXPECT_EQ(policy.asked.size(), 64u);
    for (const auto& [source, n] : policy.asked) EXPECT_EQ(n, static_cast<int>(kBurst)) << source;
    EXPECT_TRUE(rung.empty());

    // The 65th source finds every seat taken by a source whose bucket is not full again:
    // each of its INVITEs is refused with 480 before the policy hears of it.
    {
        std::vector<std::unique_ptr<SippProcess>> late;
        late.push_back(flooder(host, 66, 3));
        ASSERT_TRUE(late.back());
        ASSERT_TRUE(run_all(host, late)) << host.log;
        EXPECT_EQ(late.back()->poll_exit(), 0) << late.back()->report();
    }
    c = counters(host);
    EXPECT_EQ(c.screened_refused_by_crowding, 3u);
    EXPECT_EQ(c.screened_refused_by_policy, 64u * kBurst);
    EXPECT_FALSE(policy.asked.contains("127.0.0.66"));

    // The proxy, new to the stack after the flood, places more calls than a burst: each
    // one reaches the policy and rings, and none is rated or crowded out.
    constexpr int kProxyCalls = 5;
    {
        const auto media = interop::free_udp_port_pair();
        ASSERT_TRUE(media);
        std::string error;
        auto sipp = SippProcess::start(
            {"127.0.0.1:" + std::to_string(host.port), "-sf", scenario("uac_answered.xml"), "-s", "ffi", "-m",
             std::to_string(kProxyCalls), "-r", "10", "-nostdin", "-timeout", "20s", "-timeout_error", "-i", "127.0.0.1",
             "-p", std::to_string(*proxy_port), "-mp", std::to_string(*media), "-trace_err", "-error_file",
             "errors.log"},
            error);
        ASSERT_TRUE(sipp) << error;
        std::vector<std::unique_ptr<SippProcess>> one;
        one.push_back(std::move(sipp));
        ASSERT_TRUE(run_all(host, one)) << host.log << one.back()->report();
        EXPECT_EQ(one.back()->poll_exit(), 0) << host.log << one.back()->report();
    }
    EXPECT_EQ(rung.size(), static_cast<std::size_t>(kProxyCalls)) << host.log;
    EXPECT_EQ(policy.asked["127.0.0.1"], kProxyCalls);
    c = counters(host);
    EXPECT_EQ(c.screened_refused_by_crowding, 3u);
    EXPECT_EQ(c.screened_refused_by_rate, 64u * (kPerFlooder - kBurst));

    // Two intervals on, every flooder's bucket is full again: the 65th source takes a seat
    // and is refused by the policy, not by the table.
    host.skip(std::chrono::milliseconds(kBurst * kIntervalMs));
    {
        std::vector<std::unique_ptr<SippProcess>> late;
        late.push_back(flooder(host, 66, 1));
        ASSERT_TRUE(late.back());
        ASSERT_TRUE(run_all(host, late)) << host.log;
        EXPECT_EQ(late.back()->poll_exit(), 0) << late.back()->report();
    }
    c = counters(host);
    EXPECT_EQ(c.screened_refused_by_crowding, 3u);
    EXPECT_EQ(c.screened_refused_by_policy, 64u * kBurst + 1);
    EXPECT_EQ(policy.asked["127.0.0.66"], 1);
    // On the wire, each counted refusal answered its own INVITE (a slow turn may have
    // answered a retransmission once more).
    auto calls_answered = [&](const char* status) {
        std::set<std::string> ids;
        for (const std::string& m : host.sent_starting(status)) ids.insert(field_of(m, "Call-ID"));
        return ids.size();
    };
    EXPECT_EQ(calls_answered("SIP/2.0 480 "), c.screened_refused_by_rate + c.screened_refused_by_crowding);
    EXPECT_EQ(calls_answered("SIP/2.0 486 "), c.screened_refused_by_policy);
}

}  // namespace sipp_screen
}  // namespace kelvor::ffi::test
