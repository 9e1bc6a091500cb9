// A busy lamp through kelvor.h: an account watches bob's dialogs at a Kamailio with the
// presence modules (127.0.0.1:26060, its own fixture), and a call from another account of
// the same stack, which that server relays to the baresip answerer's bob, lights the lamp
// while it lasts and leaves it idle once it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "call_host.hpp"

namespace kelvor::ffi::test {
namespace peer_blf {

namespace fs = std::filesystem;
using namespace call_host;

TEST(FfiPeerBlf, TheLampFollowsACallToBobThroughThePresenceServer) {
    const char* peers = std::getenv("KELVOR_PEERS_RUN");
    const char* presence = std::getenv("KELVOR_PRESENCE_RUN");
    if (!peers || !presence) GTEST_SKIP() << "these tests run through ctest's peers and presence fixtures";
    if (!fs::exists(fs::path(peers) / "ready")) GTEST_SKIP() << "the peers did not start (not installed?)";
    if (!fs::exists(fs::path(presence) / "ready")) GTEST_SKIP() << "the presence server did not start";
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();

    // Two accounts at the presence server, which asks for no password.
    auto add = [&](const std::string& user) {
        AccountRecord r;
        r.aor = "sip:" + user + "@127.0.0.1:26060";
        r.registrar.clear();
        r.contact = "sip:" + user + "@127.0.0.1:" + std::to_string(host.port);
        r.registrar_address = "127.0.0.1:26060";
        r.auth_user.clear();
        r.auth_password.clear();
        std::uint64_t account = 0;
        EXPECT_EQ(kelvor_account_add(host.h(), r.get(), &account), KELVOR_STATUS_OK) << last_error();
        return account;
    };
    const std::uint64_t watcher = add("erin");
    const std::uint64_t caller = add("alice");

    const std::string watched = "sip:bob@127.0.0.1:26060";
    const std::string package = "dialog";
    kelvor_subscribe_config_t s{};
    s.size = sizeof s;
    s.target = watched.data();
    s.target_len = watched.size();
    s.package = package.data();
    s.package_len = package.size();
    std::uint64_t subscription = 0;
    ASSERT_EQ(kelvor_account_subscribe(host.h(), watcher, &s, &subscription, host.now_ms()), KELVOR_STATUS_OK)
        << last_error();

    // Each phase the lamp shows, once per change, as the host turns.
    std::vector<std::uint32_t> phases;
    auto run = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return host.run_until(
            [&] {
                std::uint32_t phase = 99;
                if (kelvor_subscription_lamp(host.h(), subscription, &phase) == KELVOR_STATUS_OK &&
                    (phases.empty() || phases.back() != phase)) {
                    phases.push_back(phase);
                }
                return done();
            },
            limit);
    };
    auto shows = [&](std::uint32_t phase) { return [&, phase] { return !phases.empty() && phases.back() == phase; }; };
    ASSERT_TRUE(run(shows(KELVOR_DIALOG_PHASE_IDLE), 10s)) << host.log;

    const auto media_port = interop::free_udp_port_pair();
    ASSERT_TRUE(media_port);
    const std::string media = "127.0.0.1:" + std::to_string(*media_port);
    // The presence server relays to the Request-URI: bob as the answerer registered him.
    const std::string target = "sip:bob@127.0.0.1:25070";
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.target = target.data();
    c.target_len = target.size();
    c.media_address = media.data();
    c.media_address_len = media.size();
    std::uint64_t call = 0;
    ASSERT_EQ(kelvor_call_place(host.h(), caller, &c, &call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(run([&] { return host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED) || host.last(KELVOR_EVENT_KIND_CALL_ENDED); },
                    15s))
        << host.log;
    ASSERT_TRUE(host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED)) << host.log;
    EXPECT_TRUE(run(shows(KELVOR_DIALOG_PHASE_CONFIRMED), 10s)) << host.log;

    // The watched dialog is this call.
    std::size_t dialogs = 0;
    ASSERT_EQ(kelvor_subscription_dialog_count(host.h(), subscription, &dialogs), KELVOR_STATUS_OK) << last_error();
    EXPECT_GE(dialogs, 1u);

    ASSERT_EQ(kelvor_call_hangup(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(run([&] { return host.last(KELVOR_EVENT_KIND_CALL_ENDED) != nullptr; }, 10s)) << host.log;
    EXPECT_TRUE(run(shows(KELVOR_DIALOG_PHASE_IDLE), 10s)) << host.log;

    // idle first and last, confirmed just before the last, and never a phase out of order
    // before it: the lamp never goes back while the call stands.
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases.front(), static_cast<std::uint32_t>(KELVOR_DIALOG_PHASE_IDLE));
    EXPECT_EQ(phases.back(), static_cast<std::uint32_t>(KELVOR_DIALOG_PHASE_IDLE));
    const auto confirmed = std::find(phases.begin(), phases.end(), KELVOR_DIALOG_PHASE_CONFIRMED);
    ASSERT_NE(confirmed, phases.end());
    EXPECT_EQ(confirmed, phases.end() - 2) << "the lamp left the answered call before it ended";
    for (auto p = phases.begin() + 1; p != confirmed; ++p) {
        EXPECT_LT(*p, static_cast<std::uint32_t>(KELVOR_DIALOG_PHASE_CONFIRMED)) << "before the answer";
        EXPECT_GE(*p, *(p - 1)) << "the lamp went back before the answer";
    }

    ASSERT_EQ(kelvor_subscription_end(host.h(), subscription, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    host.run_until(
        [&] {
            std::uint32_t state = 0;
            return kelvor_subscription_state(host.h(), subscription, &state) != KELVOR_STATUS_OK;
        },
        5s);
}

}  // namespace peer_blf
}  // namespace kelvor::ffi::test
