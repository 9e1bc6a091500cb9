// Presence through a real presence server (Kamailio's presence modules on 127.0.0.1:26060,
// started by presence/presence.sh): one agent publishes, changes and removes its state
// with SIP-ETag and SIP-If-Match, and a second agent's subscription receives each state;
// a call the server relays shows on a watcher's busy lamp for the callee, and so does
// each of twenty calls in quick succession.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/documents/dialog_info.hpp"
#include "kelvor-ua/documents/presence.hpp"
#include "ua_host.hpp"

namespace kelvor::ua {
namespace {

using namespace std::chrono_literals;
using interop_host::all_of;
using interop_host::UaHost;

// The limit holds for each wait, not for a whole test.
constexpr auto kLimit = 10s;
// The port stands here as text and in account() as a number; the two must change together.
constexpr std::string_view kServer = "127.0.0.1:26060";

// The tests skip unless the variable is set and the file "ready" exists in the directory it names.
// The null check comes first because a std::string must not be built from a null pointer.
bool server_ready() {
    const char* run = std::getenv("KELVOR_PRESENCE_RUN");
    return run && std::filesystem::exists(std::string(run) + "/ready");
}

// No registrar is given and no test here registers. The contact therefore names the port of the
// host's own socket, which is where the server can reach this agent, while requests go to
// `server`.
AccountId account(UaHost& h, std::string_view user) {
    SocketAddr server;
    server.ip = IpAddr::v4(127, 0, 0, 1);
    server.port = 26060;
    const std::string aor = "sip:" + std::string(user) + "@" + std::string(kServer);
    Account a(Uri::parse(aor).value(), std::nullopt,
              Uri::parse("sip:" + std::string(user) + "@127.0.0.1:" + std::to_string(h.local().port)).value(), server,
              UaHost::kUdp);
    return h.ua().add_account(std::move(a));
}

// Both states use the tuple id "t1", so a change replaces the one tuple instead of adding a
// second. The note holds <, & and quotes, characters XML has to escape, and the subscriber must
// get them back unchanged.
Presence state(bool open) {
    Presence p("sip:alice@" + std::string(kServer));
    p.tuples.emplace_back("t1", open ? Basic::Open : Basic::Closed);
    p.tuples.back().notes.emplace_back("<at lunch> & \"back\" soon");
    return p;
}

// Runs the two hosts by turns in 10 ms slices, because a long wait on one would keep the other
// from answering what the server sends it. `done` may look at either host. It is asked once more
// after the limit, so a result that came in the last slice still counts.
bool both(UaHost& a, UaHost& b, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < end)
        if (a.run_until(done, 10ms) || b.run_until(done, 10ms)) return true;
    return done();
}

// The tests clear the host's events before each new step, so element 0 is the outcome of that
// step.
std::vector<PublishEvent> published(const UaHost& h) {
    std::vector<PublishEvent> out;
    for (const auto& e : all_of<event::Publication>(h)) out.push_back(e.event);
    return out;
}

// The whole PUBLISH requests the host sent, in order.
std::vector<std::string> publishes(const UaHost& h) {
    std::vector<std::string> out;
    // A retransmission over UDP repeats the request byte for byte, while a new request differs at
    // least in its CSeq. Dropping equal texts thus leaves one entry per request: A, A, B gives A,
    // B.
    for (const auto& m : h.sent_messages)
        if (m.starts_with("PUBLISH ") && std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    return out;
}

std::optional<std::string> field(std::string_view message, std::string_view name) {
    // The leading line break ties the name to the start of a line, so "Expires" does not match
    // inside "Session-Expires". The match is exact in case and expects one space after the colon.
    const std::string needle = "\r\n" + std::string(name) + ": ";
    auto at = message.find(needle);
    // A match beyond the first blank line lies in the body and counts as absent. Absent gives
    // nullopt, which callers can tell from a field with an empty value.
    if (at == std::string_view::npos || at > message.find("\r\n\r\n")) return std::nullopt;
    // For "Expires" the needle is 11 characters long, so `at` moves from the line break to the
    // value, and "\r\nExpires: 0\r\n" yields "0".
    at += needle.size();
    return std::string(message.substr(at, message.find("\r\n", at) - at));
}

TEST(UaPresence, PublishedStatesReachASubscriberAndTheRemovalEndsThem) {
    if (!server_ready()) GTEST_SKIP() << "no presence server";
    auto alice = interop_host::udp_host();
    auto erin = interop_host::udp_host();
    const AccountId a = account(*alice, "alice");
    const AccountId e = account(*erin, "erin");

    auto h = alice->ua().publish_presence(a, state(true), alice->now());
    ASSERT_TRUE(h.has_value()) << h.error().message();
    ASSERT_TRUE(both(*alice, *erin, [&] { return !published(*alice).empty(); }));
    ASSERT_EQ(published(*alice)[0].kind, PublishEvent::Kind::Published);
    // Kept for the change below, which must name this tag to alter the state the server holds.
    const std::string first_tag = published(*alice)[0].etag;
    EXPECT_FALSE(first_tag.empty());
    EXPECT_FALSE(field(publishes(*alice).at(0), "SIP-If-Match").has_value());

    // Subscribed only after the server accepted the publication, so the open state is there to be
    // sent when the subscription starts.
    auto s = erin->ua().subscribe(e, Subscribe(Uri::parse("sip:alice@" + std::string(kServer)).value(), "presence"),
                                  erin->now());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto presence_seen = [&](bool open) {
        // `open` is captured by value because the inner lambda outlives the call that made it.
        // Only the newest change is compared, so earlier documents do not disturb the wait.
        return [&erin, open] {
            auto changed = all_of<event::PresenceChanged>(*erin);
            return !changed.empty() && changed.back().presence->is_open() == open;
        };
    };
    ASSERT_TRUE(both(*alice, *erin, presence_seen(true)));
    EXPECT_EQ(erin->ua().subscription_state(*s), SubscriptionState::Active);
    const auto first = all_of<event::PresenceChanged>(*erin).back().presence;
    ASSERT_FALSE(first->tuples.empty());
    ASSERT_FALSE(first->tuples[0].notes.empty());
    EXPECT_EQ(first->tuples[0].notes[0].text, "<at lunch> & \"back\" soon");

    // A change goes as a modify of the state the server holds.
    alice->events.clear();
    ASSERT_TRUE(alice->ua().publish_presence(a, state(false), alice->now()).has_value());
    // The events were cleared just before, so this waits for the answer to the change and cannot
    // be met by the first publication.
    ASSERT_TRUE(both(*alice, *erin, [&] { return !published(*alice).empty(); }));
    ASSERT_EQ(published(*alice)[0].kind, PublishEvent::Kind::Published);
    EXPECT_EQ(field(publishes(*alice).back(), "SIP-If-Match"), first_tag);
    ASSERT_TRUE(both(*alice, *erin, presence_seen(false)));

    alice->events.clear();
    ASSERT_TRUE(alice->ua().unpublish(*h, alice->now()).has_value());
    ASSERT_TRUE(both(*alice, *erin, [&] { return !published(*alice).empty(); }));
    EXPECT_EQ(published(*alice)[0].kind, PublishEvent::Kind::Removed);
    // The removal is itself a PUBLISH, with a lifetime of zero. Once it is accepted the agent no
    // longer lists a publication for the account.
    EXPECT_EQ(field(publishes(*alice).back(), "Expires"), "0");
    EXPECT_FALSE(alice->ua().presence_publication(a).has_value());

    ASSERT_TRUE(erin->ua().unsubscribe(*s, erin->now()).has_value());
    ASSERT_TRUE(both(*alice, *erin, [&] { return !all_of<event::SubscriptionEnded>(*erin).empty(); }));
    EXPECT_EQ(all_of<event::SubscriptionEnded>(*erin)[0].reason, SubscriptionEnd::Unsubscribed);
}

// The callee's lamp as the watcher's dialog subscription shows it.
std::string lamp(UaHost& watcher, SubscriptionHandle s) {
    // "none" means there is no dialog table for the subscription, "idle" that there is one but no
    // call in it: a table without a phase counts as terminated. The tests leave "none" out of the
    // recorded steps.
    auto table = watcher.ua().dialog_info(s);
    if (!table) return "none";
    switch (table->phase().value_or(DialogPhase::Terminated)) {
        case DialogPhase::Trying: return "trying";
        case DialogPhase::Proceeding: return "proceeding";
        case DialogPhase::Early: return "early";
        case DialogPhase::Confirmed: return "confirmed";
        default: return "idle";
    }
}

TEST(UaPresence, ABusyLampFollowsACallTheServerRelays) {
    if (!server_ready()) GTEST_SKIP() << "no presence server";
    auto alice = interop_host::udp_host();
    auto bob = interop_host::udp_host();
    auto erin = interop_host::udp_host();
    const AccountId a = account(*alice, "alice");
    (void)account(*bob, "bob");
    const AccountId e = account(*erin, "erin");

    auto s = erin->ua().subscribe(e, Subscribe(Uri::parse("sip:bob@" + std::string(kServer)).value(), "dialog"),
                                  erin->now());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    // Every step the lamp takes, each once, as the three agents run in turn.
    std::vector<std::string> steps;
    // Each check samples the lamp first and records it only when it differs from the last entry,
    // so the samples none, idle, idle, trying give idle, trying. `done` runs after that and sees
    // the newest step.
    auto run = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + kLimit;
        auto step = [&] {
            const std::string now = lamp(*erin, *s);
            if (now != "none" && (steps.empty() || steps.back() != now)) steps.push_back(now);
            return done();
        };
        while (std::chrono::steady_clock::now() < end)
            if (erin->run_until(step, 10ms) || alice->run_until(step, 10ms) || bob->run_until(step, 10ms)) return true;
        return step();
    };
    // `phase` is copied because the returned lambda is used after the parameter is gone; `steps`
    // is read by reference so that later samples are seen.
    auto shows = [&](std::string_view phase) { return [&, phase] { return !steps.empty() && steps.back() == phase; }; };
    ASSERT_TRUE(run([&] { return erin->ua().subscription_state(*s) == SubscriptionState::Active; }));
    // The call waits for this, so that "idle" is the first recorded step, as the full list at the
    // end expects.
    ASSERT_TRUE(run(shows("idle")));

    // Bob has not registered, so the target names his own socket, while alice's account has the
    // server as its address.
    const std::string target = "sip:bob@127.0.0.1:" + std::to_string(bob->local().port);
    auto out = OutgoingCall::to(target);
    ASSERT_TRUE(out.has_value());
    auto placed = alice->ua().call(a, std::move(*out).with_offer(interop_host::plain_offer(*alice)), alice->now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    ASSERT_TRUE(run([&] { return !all_of<event::IncomingCall>(*bob).empty(); }));
    const CallHandle in = all_of<event::IncomingCall>(*bob)[0].call;
    // Bob rings only after the lamp shows "trying", and answers only after "early". Without these
    // waits a phase could pass between two samples and the exact list below would not match.
    ASSERT_TRUE(run(shows("trying")));
    ASSERT_TRUE(bob->ua().ring(in, std::nullopt, bob->now()).has_value());
    ASSERT_TRUE(run(shows("early")));
    ASSERT_TRUE(bob->ua().answer(in, interop_host::plain_offer(*bob), bob->now()).has_value());
    ASSERT_TRUE(run(shows("confirmed")));
    ASSERT_TRUE(run([&] { return !all_of<event::CallConfirmed>(*alice).empty(); }));
    ASSERT_TRUE(alice->ua().hangup(*placed, alice->now()).has_value());
    ASSERT_TRUE(run([&] { return !all_of<event::CallEnded>(*bob).empty(); }));
    ASSERT_TRUE(run(shows("idle")));
    EXPECT_EQ(steps, (std::vector<std::string>{"idle", "trying", "early", "confirmed", "idle"}));

    ASSERT_TRUE(erin->ua().unsubscribe(*s, erin->now()).has_value());
    ASSERT_TRUE(run([&] { return !all_of<event::SubscriptionEnded>(*erin).empty(); }));
}

// A busy line: twenty calls to bob one after another, each rung, answered and hung
// up, send the watcher some eighty NOTIFYs, far more than sixteen within the 32 s
// each answered NOTIFY's transaction stays to repeat its answer. The watcher takes
// every one (the server does not retry a refused NOTIFY: one refusal would freeze
// the lamp), the lamp shows each call and goes idle after it, and the
// unsubscription's last NOTIFY ends the subscription.
TEST(UaPresence, ABusyLampFollowsTwentyCallsInQuickSuccession) {
    if (!server_ready()) GTEST_SKIP() << "no presence server";
    auto alice = interop_host::udp_host();
    auto bob = interop_host::udp_host();
    auto erin = interop_host::udp_host();
    const AccountId a = account(*alice, "alice");
    (void)account(*bob, "bob");
    const AccountId e = account(*erin, "erin");

    auto s = erin->ua().subscribe(e, Subscribe(Uri::parse("sip:bob@" + std::string(kServer)).value(), "dialog"),
                                  erin->now());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    std::vector<std::string> steps;
    // The same sampling as in the test before. Here `steps` grows over all the calls.
    auto run = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + kLimit;
        auto step = [&] {
            const std::string now = lamp(*erin, *s);
            if (now != "none" && (steps.empty() || steps.back() != now)) steps.push_back(now);
            return done();
        };
        while (std::chrono::steady_clock::now() < end)
            if (erin->run_until(step, 10ms) || alice->run_until(step, 10ms) || bob->run_until(step, 10ms)) return true;
        return step();
    };
    auto shows = [&](std::string_view phase) { return [&, phase] { return !steps.empty() && steps.back() == phase; }; };
    ASSERT_TRUE(run([&] { return erin->ua().subscription_state(*s) == SubscriptionState::Active; }));
    ASSERT_TRUE(run(shows("idle")));

    const std::string target = "sip:bob@127.0.0.1:" + std::to_string(bob->local().port);
    const auto began = std::chrono::steady_clock::now();
    constexpr std::size_t kCalls = 20;
    // Counting from 1 lets `i` equal the number of events so far, since the events are never
    // cleared. The equality also fails when one call is reported twice.
    for (std::size_t i = 1; i <= kCalls; ++i) {
        auto out = OutgoingCall::to(target);
        ASSERT_TRUE(out.has_value());
        auto placed = alice->ua().call(a, std::move(*out).with_offer(interop_host::plain_offer(*alice)), alice->now());
        ASSERT_TRUE(placed.has_value()) << placed.error().message();
        ASSERT_TRUE(run([&] { return all_of<event::IncomingCall>(*bob).size() == i; })) << "call " << i;
        const CallHandle in = all_of<event::IncomingCall>(*bob).back().call;
        ASSERT_TRUE(bob->ua().ring(in, std::nullopt, bob->now()).has_value());
        // Answered right after ringing, with no wait for "trying" or "early", so these phases may
        // go unseen; only "confirmed" and "idle" are relied on.
        ASSERT_TRUE(bob->ua().answer(in, interop_host::plain_offer(*bob), bob->now()).has_value());
        ASSERT_TRUE(run(shows("confirmed"))) << "call " << i << "; the lamp went " << ::testing::PrintToString(steps);
        ASSERT_TRUE(run([&] { return all_of<event::CallConfirmed>(*alice).size() == i; })) << "call " << i;
        ASSERT_TRUE(alice->ua().hangup(*placed, alice->now()).has_value());
        ASSERT_TRUE(run([&] { return all_of<event::CallEnded>(*bob).size() == i; })) << "call " << i;
        // The next call waits for "idle". Two calls with no idle step between them would merge
        // into one "confirmed" entry and the count after the loop would fall short of 20.
        ASSERT_TRUE(run(shows("idle"))) << "call " << i << "; the lamp went " << ::testing::PrintToString(steps);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "confirmed"), static_cast<std::ptrdiff_t>(kCalls));
    std::size_t notifies = 0;
    for (const auto& m : erin->sent_messages) {
        EXPECT_FALSE(m.starts_with("SIP/2.0 503")) << m;
        // The answer to a NOTIFY is known by its CSeq line, which ends with the method. A 200 to
        // another request is not counted.
        if (m.starts_with("SIP/2.0 200") && m.find(" NOTIFY\r\n") != std::string::npos) ++notifies;
    }
    // The case only shows the fault when the NOTIFYs came faster than 16 per 32 s.
    EXPECT_GT(notifies, 16u);
    // A NOTIFY answered at 0 s is held until 32 s, so when all the calls fit into less than that,
    // the first transactions are still there as the last NOTIFYs arrive.
    EXPECT_LT(took, 32s) << notifies << " NOTIFYs";

    ASSERT_TRUE(erin->ua().unsubscribe(*s, erin->now()).has_value());
    ASSERT_TRUE(run([&] { return !all_of<event::SubscriptionEnded>(*erin).empty(); }));
    // This reason shows that the watcher's own request ended the subscription, and that it had
    // lasted through all the calls.
    EXPECT_EQ(all_of<event::SubscriptionEnded>(*erin)[0].reason, SubscriptionEnd::Unsubscribed);
}

}  // namespace
}  // namespace kelvor::ua
