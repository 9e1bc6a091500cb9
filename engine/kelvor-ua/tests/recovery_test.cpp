// Network change recovery: the ladders, what each rung does, and the Contact moves
// a new public address brings.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace kelvor::ua {
namespace {

using testing::UaHarness;
using testing::of;
using testing::registers;
using testing::header_of;
using lifecycle::Network;
using lifecycle::RecoveryKind;

// Via, From, Call-ID and CSeq are copied from the REGISTER so that the agent can match the answer
// to its request. The To gains a tag, and the Contact comes back with a granted lifetime of 3600
// seconds.
std::string ok(const Transmit& reg) {
    auto get = [&](std::string_view n) { return header_of(reg, n).value_or(""); };
    std::string t = "SIP/2.0 200 OK\r\n";
    t += "Via: " + get("Via") + "\r\nFrom: " + get("From") + "\r\nTo: " + get("To") + ";tag=reg1\r\n";
    t += "Call-ID: " + get("Call-ID") + "\r\nCSeq: " + get("CSeq") + "\r\n";
    t += "Contact: " + get("Contact") + ";expires=3600\r\nContent-Length: 0\r\n\r\n";
    return t;
}

// The starting point for the network tests. Each test changes one property of a copy and passes
// both to the agent; std::nullopt stands for an interface that has no address.
Network wired(std::optional<IpAddr> address = IpAddr::v4(192, 0, 2, 10)) {
    Network n;
    n.with_interface("eth0");
    n.link = 1;
    n.address = address;
    return n;
}

// Adds to the harness a shortcut that takes an account through a complete registration. It also
// empties the queued requests and events, so a test that starts from it sees only what its own
// steps cause.
struct Recovery : UaHarness {
    AccountId registered(std::string_view user) {
        const AccountId id = ua.add_account(account(user));
        EXPECT_TRUE(ua.register_account(id, now).has_value());
        auto sent = registers(this->sent());
        EXPECT_EQ(sent.size(), 1u);
        // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a
        // value, so the index needs this guard.
        if (!sent.empty()) {
            EXPECT_TRUE(from_peer(ok(sent[0])).has_value());
        }
        EXPECT_EQ(ua.registration_state(id), RegistrationState::Registered);
        (void)events();
        return id;
    }
};

TEST(NetworkChanges, KindOfEachChange) {
    struct Case {
        const char* what;
        Network before, after;
        RecoveryKind kind;
    };
    // Each variant differs from wired() in a single property, so the kind found can be put down to
    // that property alone.
    Network down = wired();
    down.link = 0;
    Network wifi = wired();
    wifi.link = 2;
    Network blind = wired();
    blind.resolves = false;
    Network moved = wired(IpAddr::v4(192, 0, 2, 99));
    Network renamed = wired();
    renamed.with_interface("wlan0");
    // Direction matters for name resolution: losing it asks for Resolve, while its return asks for
    // Reregister. Losing the address counts as an address change and gives Rebuild.
    const std::vector<Case> cases = {
        {"same", wired(), wired(), RecoveryKind::Nothing},
        {"link down", wired(), down, RecoveryKind::Detach},
        {"link kind changed", wired(), wifi, RecoveryKind::Reregister},
        {"resolution came back", blind, wired(), RecoveryKind::Reregister},
        {"resolution lost", wired(), blind, RecoveryKind::Resolve},
        {"address changed", wired(), moved, RecoveryKind::Rebuild},
        {"interface changed", wired(), renamed, RecoveryKind::Rebuild},
        {"address gone", wired(), wired(std::nullopt), RecoveryKind::Rebuild},
    };
    for (const auto& c : cases) EXPECT_EQ(lifecycle::kind_of_change(c.before, c.after), c.kind) << c.what;
}

TEST(NetworkChanges, NothingChangedRaisesALifecycleEventOnlyWhenTheStateMoves) {
    Recovery h;
    // The agent is already running, so an unchanged network has nothing to report.
    EXPECT_EQ(h.ua.network_changed(wired(), wired(), h.now), RecoveryKind::Nothing);
    EXPECT_TRUE(of<event::Lifecycle>(h.events()).empty());
    h.ua.interface_lost(h.now);
    (void)h.events();
    // The same call after a lost interface brings the agent back to running. That is a change of
    // state, so one event is raised, and it has no rung because no ladder was climbed.
    EXPECT_EQ(h.ua.network_changed(wired(), wired(), h.now), RecoveryKind::Nothing);
    const auto life = of<event::Lifecycle>(h.events());
    ASSERT_EQ(life.size(), 1u);
    EXPECT_EQ(life[0].state, LifecycleState::Running);
    EXPECT_FALSE(life[0].rung.has_value());
}

TEST(NetworkChanges, LinkDownDistrustsEveryRegistrationAndStops) {
    Recovery h;
    const AccountId a = h.registered("a");
    const AccountId b = h.registered("b");
    Network down = wired();
    down.link = 0;
    // Detach distrusts the bindings but does not try to renew them, since without a link no
    // REGISTER could get out.
    EXPECT_EQ(h.ua.network_changed(wired(), down, h.now), RecoveryKind::Detach);
    const auto events = h.events();
    const auto unverified = of<event::Unverified>(events);
    ASSERT_EQ(unverified.size(), 2u);
    // The events come in the order in which the accounts were added.
    EXPECT_EQ(unverified[0].account, a);
    EXPECT_EQ(unverified[1].account, b);
    EXPECT_EQ(h.ua.registration_state(a), RegistrationState::Unverified);
    EXPECT_EQ(h.ua.lifecycle_state(), LifecycleState::InterfaceLost);
    const auto life = of<event::Lifecycle>(events);
    ASSERT_EQ(life.size(), 1u);
    EXPECT_EQ(life[0].rung, Rung::Distrust);
    // The refresh that was due no longer comes, and nothing else is climbed.
    h.run_until(h.now.plus(Duration{7200, 0}), 100);
    EXPECT_TRUE(registers(h.sent()).empty());
}

// With no account there is nothing to prove, so the early rungs pass straight through and the
// ladder stops first where it needs a transport.
TEST(NetworkChanges, ReproveWithNothingUnverifiedWaitsOnlyForATransportThenGivesUp) {
    Recovery h;
    h.ua.resumed(h.now);
    auto life = of<event::Lifecycle>(h.events());
    ASSERT_EQ(life.size(), 3u);  // Distrust, Reregister: no wait; WantTransport: waits
    EXPECT_EQ(life[0].rung, Rung::Distrust);
    EXPECT_EQ(life[1].rung, Rung::Reregister);
    EXPECT_EQ(life[1].next_in, Duration{});
    EXPECT_EQ(life[2].rung, Rung::WantTransport);
    ASSERT_TRUE(life[2].next_in.has_value());
    // The wait varies between 16 and 32 seconds, so the test checks the range and then works with
    // the value the event reported.
    EXPECT_GE(*life[2].next_in, (Duration{16, 0}));
    EXPECT_LE(*life[2].next_in, (Duration{32, 0}));
    // The wait reported in the event has to be the agent's next timer. A caller that sleeps until
    // poll_timeout() then wakes exactly when the rung ends.
    EXPECT_EQ(h.ua.poll_timeout(), h.now.plus(*life[2].next_in));
    h.run_until(h.now.plus(*life[2].next_in));
    const auto events = h.events();
    const auto gave_up = of<event::RecoveryGaveUp>(events);
    ASSERT_EQ(gave_up.size(), 1u);
    // The wait was at WantTransport, but the ladder gives up at Reregister, the rung that follows
    // it. The reason stays NoTransport because no rebind came in the meantime, and the count of
    // unverified bindings is zero because there were none.
    EXPECT_EQ(gave_up[0].rung, Rung::Reregister);
    EXPECT_EQ(gave_up[0].reason, RecoveryFailure::NoTransport);
    EXPECT_EQ(gave_up[0].unverified, 0u);
    EXPECT_EQ(h.ua.lifecycle_state(), LifecycleState::GaveUp);
}

// With a binding to prove, the Reregister rung sends a REGISTER and waits 16 to 32 seconds for its
// answer. In the test without accounts the same rung had a wait of zero.
TEST(NetworkChanges, ResumedRegistrationIsProvedAgain) {
    Recovery h;
    const AccountId id = h.registered("a");
    h.ua.resumed(h.now);
    auto sent = registers(h.sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(h.ua.registration_state(id), RegistrationState::Registering);
    const auto life = of<event::Lifecycle>(h.events());
    // Two events mean that the ladder stopped at Reregister and did not go on to WantTransport.
    ASSERT_EQ(life.size(), 2u);
    EXPECT_EQ(life[1].rung, Rung::Reregister);
    EXPECT_GE(*life[1].next_in, (Duration{16, 0}));
    EXPECT_LE(*life[1].next_in, (Duration{32, 0}));
    ASSERT_TRUE(h.from_peer(ok(sent[0])).has_value());
    EXPECT_EQ(h.ua.registration_state(id), RegistrationState::Registered);
}

TEST(NetworkChanges, AddressFoundEndsOnlyAnAddressWait) {
    Recovery h;
    h.ua.name_resolution_lost(h.now);
    auto life = of<event::Lifecycle>(h.events());
    ASSERT_EQ(life.size(), 2u);
    EXPECT_EQ(life[1].rung, Rung::WantAddress);
    EXPECT_EQ(h.ua.lifecycle_state(), LifecycleState::ResolutionLost);
    // The wait for an address ends early. With no account registered the Reregister rung passes at
    // once, and the ladder comes to rest at its second WantAddress.
    h.ua.address_found(h.now);
    life = of<event::Lifecycle>(h.events());
    ASSERT_EQ(life.size(), 2u);  // Reregister passes, the second WantAddress waits
    EXPECT_EQ(life[0].rung, Rung::Reregister);
    EXPECT_EQ(life[1].rung, Rung::WantAddress);

    // The counterpart: this agent waits for a transport, so the news of an address must neither
    // move the ladder nor shift its deadline.
    Recovery other;
    other.ua.resumed(other.now);  // waits at WantTransport
    (void)other.events();
    const auto deadline = other.ua.poll_timeout();
    other.ua.address_found(other.now);
    EXPECT_TRUE(other.events().empty());
    EXPECT_EQ(other.ua.poll_timeout(), deadline);
}

// Follows a rebuild from the changed address through the new transport to a registrar that does
// not answer.
TEST(NetworkChanges, RebindEndsATransportWaitAndTheLadderGivesUpAsUnreachable) {
    Recovery h;
    const AccountId id = h.registered("a");
    Network moved = wired(IpAddr::v4(192, 0, 2, 99));
    EXPECT_EQ(h.ua.network_changed(wired(), moved, h.now), RecoveryKind::Rebuild);
    (void)h.events();
    // rebind() supplies the transport the ladder is waiting for and moves the account's Contact.
    // An unknown account returns false.
    EXPECT_TRUE(h.ua.rebind(id, UaHarness::kUdp, UaHarness::peer(), testing::uri("sip:a@192.0.2.99"), h.now));
    EXPECT_FALSE(h.ua.rebind(AccountId{77}, UaHarness::kUdp, UaHarness::peer(), testing::uri("sip:x@192.0.2.99"), h.now));
    EXPECT_EQ(std::string(h.ua.account(id)->contact.text()), "sip:a@192.0.2.99");
    // The requests were not emptied after network_changed(), so this count also shows that no
    // REGISTER left before the rebind.
    EXPECT_EQ(registers(h.sent()).size(), 1u) << "the Reregister rung after the transport";
    // Nothing answers during these 200 seconds, so the remaining rungs run out.
    h.run_until(h.now.plus(Duration{200, 0}), 100);
    const auto gave_up = of<event::RecoveryGaveUp>(h.events());
    ASSERT_EQ(gave_up.size(), 1u);
    // Unreachable and not NoTransport: this time a transport was given, and it was the answer that
    // failed to come.
    EXPECT_EQ(gave_up[0].reason, RecoveryFailure::Unreachable);
}

TEST(NetworkChanges, SuspendingStopsKeepalivesAndStreamPings) {
    Recovery h;
    const TransportId tcp{9};
    // The stream has to be known to the agent before an account can use its id.
    ASSERT_TRUE(h.ua.receive(NetworkInput::Bound{tcp, testing::v4(192, 0, 2, 10, 40009),
                                                 TransportProtocol{TransportProtocol::Tcp}, UaHarness::peer()},
                             h.now)
                    .has_value());
    Account a = UaHarness::account("a");
    a.transport = tcp;
    // with_keepalive() consumes the account, so the transport must be set before this line.
    const AccountId id = h.ua.add_account(std::move(*std::move(a).with_keepalive(10, 0)));
    ASSERT_TRUE(h.ua.register_account(id, h.now).has_value());
    (void)h.sent();
    const auto counts = h.ua.suspending(h.now);
    // The REGISTER has not been answered, yet the account already counts as a binding here.
    EXPECT_EQ(counts.bindings, 1u);
    // Sixty seconds would hold about six pings at the 10-second interval, so a timer left running
    // would show up.
    h.run_until(h.now.plus(Duration{60, 0}), 100);
    // The double CRLF is the keep-alive payload. Any other message is ignored by this check.
    for (const auto& t : h.sent()) EXPECT_NE(t.payload.bytes(), "\r\n\r\n");
}

TEST(NetworkChanges, NewPublicAddressMovesTheContactAndRemovesTheOld) {
    Recovery h;
    // This switches on keep-alives towards the registrar for the whole agent. The account itself
    // asks for none, so the pings counted below come from this setting.
    ASSERT_TRUE(h.ua.keep_registrar_flows_alive(Duration{25, 0}, h.now).has_value());
    const AccountId id = h.registered("a");
    const SocketAddr public_address = testing::v4(203, 0, 113, 5, 6000);
    // The arguments name the local addresses being replaced and the public one that takes their
    // place.
    h.ua.readdress(UaHarness::kUdp, {UaHarness::local()}, public_address, h.now);
    EXPECT_EQ(std::string(h.ua.account(id)->contact.text()), "sip:a@203.0.113.5:6000");
    auto sent = registers(h.sent());
    ASSERT_EQ(sent.size(), 1u);
    const std::string contact = header_of(sent[0], "Contact").value_or("");
    // One REGISTER does both jobs: it binds the new Contact and removes the old one with
    // expires=0, so the registrar does not keep two bindings for the account.
    EXPECT_NE(contact.find("<sip:a@192.0.2.10>;expires=0"), std::string::npos) << contact;
    // Behind a NAT now: the registrar keep-alive applies, inside its jitter range.
    ASSERT_TRUE(h.from_peer(ok(sent[0])).has_value());
    // Any follow-up REGISTER is answered too, so that no open request adds its own timers to the
    // loop below.
    for (const auto& t : registers(h.sent())) ASSERT_TRUE(h.from_peer(ok(t)).has_value());
    (void)h.sent();
    const Instant start = h.now;
    // The clock has not moved since the registration was answered, so the first gap is measured
    // from the start of the keep-alive schedule.
    Instant last = start;
    int keepalives = 0;
    // The clock jumps from one timer to the next, which makes each gap exact. The limit of 200
    // rounds ends the loop even if the pings do not come.
    for (int i = 0; i < 200 && keepalives < 4; ++i) {
        auto next = h.ua.poll_timeout();
        ASSERT_TRUE(next.has_value());
        h.now = *next;
        h.ua.handle_timeout(h.now);
        for (const auto& t : h.sent()) {
            if (t.payload.bytes() != "\r\n\r\n") continue;
            // The interval of 25 seconds is an upper limit: each gap falls between 80 and 100
            // percent of it, that is 20 to 25 seconds.
            EXPECT_GE(h.now.since(last), (Duration{20, 0}));
            EXPECT_LE(h.now.since(last), (Duration{25, 0}));
            EXPECT_EQ(t.destination, UaHarness::peer());
            last = h.now;
            ++keepalives;
        }
    }
    EXPECT_EQ(keepalives, 4);
}

TEST(NetworkChanges, StaleContactsKeepAtMostFour) {
    Recovery h;
    const AccountId id = h.registered("a");
    // The mapping moves eight times while a refresh waits for its answer: nothing more leaves
    // until it has one, and the removal that follows it names only the four newest.
    ASSERT_TRUE(h.ua.register_account(id, h.now).has_value());
    const auto refresh = registers(h.sent());
    ASSERT_EQ(refresh.size(), 1u);
    SocketAddr from = UaHarness::local();
    for (std::uint16_t i = 0; i < 8; ++i) {
        const SocketAddr to = testing::v4(203, 0, 113, 5, static_cast<std::uint16_t>(7000 + i));
        h.ua.readdress(UaHarness::kUdp, {from}, to, h.now);
        from = to;
    }
    // A second REGISTER must not overtake the open one, so the moves are only noted for now.
    EXPECT_TRUE(registers(h.sent()).empty());
    // The answer to the refresh lets the collected change go out, in one request.
    ASSERT_TRUE(h.from_peer(ok(refresh[0])).has_value());
    const auto sent = registers(h.sent());
    ASSERT_EQ(sent.size(), 1u);
    const std::string contact = header_of(sent.back(), "Contact").value_or("");
    std::size_t removals = 0;
    // Moving one character past each match lets the next search find the following removal instead
    // of the same one.
    for (std::size_t at = 0; (at = contact.find(";expires=0", at)) != std::string::npos; ++at) ++removals;
    EXPECT_EQ(removals, 4u) << contact;
    // The four kept are ports 7003 to 7006. Port 7003 is the oldest of these, so finding it shows
    // that the cut falls in the right place.
    EXPECT_NE(contact.find("7003"), std::string::npos) << "the newest stale values stay: " << contact;
    EXPECT_EQ(contact.find("192.0.2.10"), std::string::npos) << "the oldest went: " << contact;
}

// A link that came back on another local port, or a socket rebuilt on a new address, moves
// the account's Contact: the binding of the old one is withdrawn first, on the
// registration's own Call-ID with a rising CSeq, and then the new one is bound. An account
// that never registered has no old binding to withdraw; a removal takes the old one along.
TEST(NetworkChanges, ARebindWithdrawsTheOldContactBeforeTheNewIsBound) {
    const std::string old_contact = "<sip:a@192.0.2.10>;expires=0";
    {
        SCOPED_TRACE("registered, then registered again");
        Recovery h;
        const AccountId id = h.registered("a");
        // No recovery is running here, so the rebind sends nothing itself. The old Contact is
        // remembered until the next REGISTER.
        ASSERT_TRUE(h.ua.rebind(id, UaHarness::kUdp, UaHarness::peer(), testing::uri("sip:a@192.0.2.10:6000"), h.now));
        ASSERT_TRUE(h.ua.register_account(id, h.now).has_value());
        auto cleanup = registers(h.sent());
        // Only the withdrawal is out at this point. The new binding waits until the registrar has
        // answered it.
        ASSERT_EQ(cleanup.size(), 1u);
        EXPECT_EQ(header_of(cleanup[0], "Contact"), old_contact);
        EXPECT_EQ(header_of(cleanup[0], "Expires"), "0");
        // The first registration used CSeq 1, so the withdrawal is 2 and the new binding 3. With
        // the same Call-ID the registrar sees them as one sequence and can put them in order.
        EXPECT_EQ(header_of(cleanup[0], "CSeq"), "2 REGISTER");
        ASSERT_TRUE(h.from_peer(ok(cleanup[0])).has_value());
        auto binding = registers(h.sent());
        ASSERT_EQ(binding.size(), 1u);
        EXPECT_EQ(header_of(binding[0], "Contact"), "<sip:a@192.0.2.10:6000>");
        EXPECT_EQ(header_of(binding[0], "CSeq"), "3 REGISTER");
        EXPECT_EQ(header_of(binding[0], "Call-ID"), header_of(cleanup[0], "Call-ID"));
        ASSERT_TRUE(h.from_peer(ok(binding[0])).has_value());
        EXPECT_EQ(h.ua.registration_state(id), RegistrationState::Registered);
        // Once withdrawn, the old Contact is not named again.
        ASSERT_TRUE(h.ua.register_account(id, h.now).has_value());
        auto refresh = registers(h.sent());
        ASSERT_EQ(refresh.size(), 1u);
        EXPECT_EQ(header_of(refresh[0], "Contact"), "<sip:a@192.0.2.10:6000>");
    }
    {
        SCOPED_TRACE("registered, then removed");
        Recovery h;
        const AccountId id = h.registered("a");
        ASSERT_TRUE(h.ua.rebind(id, UaHarness::kUdp, UaHarness::peer(), testing::uri("sip:a@192.0.2.10:6000"), h.now));
        // A removal needs no second step: both Contacts go in one request. The current one has no
        // parameter of its own and falls under the Expires header of 0, while the old one carries
        // expires=0 itself.
        ASSERT_TRUE(h.ua.unregister(id, h.now).has_value());
        auto removal = registers(h.sent());
        ASSERT_EQ(removal.size(), 1u);
        EXPECT_EQ(header_of(removal[0], "Contact"), "<sip:a@192.0.2.10:6000>, " + old_contact);
        EXPECT_EQ(header_of(removal[0], "Expires"), "0");
    }
    {
        SCOPED_TRACE("never registered");
        Recovery h;
        const AccountId id = h.ua.add_account(UaHarness::account("a"));
        ASSERT_TRUE(h.ua.rebind(id, UaHarness::kUdp, UaHarness::peer(), testing::uri("sip:a@192.0.2.10:6000"), h.now));
        ASSERT_TRUE(h.ua.register_account(id, h.now).has_value());
        auto first = registers(h.sent());
        ASSERT_EQ(first.size(), 1u);
        // The first REGISTER is already the binding, with no withdrawal before it, because the
        // replaced Contact was not known to the registrar.
        EXPECT_EQ(header_of(first[0], "Contact"), "<sip:a@192.0.2.10:6000>");
    }
}

// A Contact an earlier run left bound (it ended without taking it back) is withdrawn by the
// first REGISTER of the next, as a rebind's old Contact is, and then the account's own is
// bound; the account's own Contact given as the earlier one is no stale binding.
TEST(NetworkChanges, AContactAnEarlierRunLeftIsWithdrawnBeforeTheFirstBinding) {
    {
        SCOPED_TRACE("another Contact");
        Recovery h;
        const AccountId id = h.ua.add_account(UaHarness::account("a"));
        // withdraw() sends nothing yet. It notes the Contact, and the next registration takes it
        // back first.
        EXPECT_TRUE(h.ua.withdraw(id, testing::uri("sip:a@192.0.2.10:41234")));
        ASSERT_TRUE(h.ua.register_account(id, h.now).has_value());
        auto cleanup = registers(h.sent());
        ASSERT_EQ(cleanup.size(), 1u);
        EXPECT_EQ(header_of(cleanup[0], "Contact"), "<sip:a@192.0.2.10:41234>;expires=0");
        EXPECT_EQ(header_of(cleanup[0], "Expires"), "0");
        // As after a rebind, the account's own Contact is bound only once the withdrawal has been
        // answered.
        ASSERT_TRUE(h.from_peer(ok(cleanup[0])).has_value());
        auto binding = registers(h.sent());
        ASSERT_EQ(binding.size(), 1u);
        EXPECT_EQ(header_of(binding[0], "Contact"), "<sip:a@192.0.2.10>");
        EXPECT_EQ(header_of(binding[0], "Call-ID"), header_of(cleanup[0], "Call-ID"));
        ASSERT_TRUE(h.from_peer(ok(binding[0])).has_value());
        EXPECT_EQ(h.ua.registration_state(id), RegistrationState::Registered);
    }
    {
        SCOPED_TRACE("its own Contact");
        Recovery h;
        const AccountId id = h.ua.add_account(UaHarness::account("a"));
        // The call still returns true, since the account exists, but the Contact is not noted as
        // stale. Otherwise the agent would withdraw the very binding it is about to make.
        EXPECT_TRUE(h.ua.withdraw(id, testing::uri("sip:a@192.0.2.10")));
        ASSERT_TRUE(h.ua.register_account(id, h.now).has_value());
        auto first = registers(h.sent());
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(header_of(first[0], "Contact"), "<sip:a@192.0.2.10>");
    }
    Recovery h;
    // False means that there is no such account to note the Contact for.
    EXPECT_FALSE(h.ua.withdraw(AccountId{99}, testing::uri("sip:a@192.0.2.10:41234")));
}

// A mapping found later moves every account's Contact, but a REGISTER goes only for a binding
// the application asked for: one never registered, or taken back, stays away from the registrar.
TEST(NetworkChanges, ANewPublicAddressRegistersOnlyTheAccountsThatRegistered) {
    // Three accounts cover the possible histories: one bound, one that did not ask for a binding,
    // and one that gave its binding back.
    Recovery h;
    const AccountId live = h.registered("a");
    const AccountId never = h.ua.add_account(UaHarness::account("b"));
    const AccountId gone = h.registered("c");
    ASSERT_TRUE(h.ua.unregister(gone, h.now).has_value());
    // The removal must be answered before the account counts as unregistered; until then it would
    // still be in progress.
    for (const auto& t : registers(h.sent())) ASSERT_TRUE(h.from_peer(ok(t)).has_value());
    ASSERT_EQ(h.ua.registration_state(gone), RegistrationState::Unregistered);
    (void)h.sent();

    h.ua.readdress(UaHarness::kUdp, {UaHarness::local()}, testing::v4(203, 0, 113, 5, 6000), h.now);
    // The Contact moves for all three, so an account that registers later starts with the right
    // address.
    for (const AccountId id : {live, never, gone})
        EXPECT_NE(std::string(h.ua.account(id)->contact.text()).find("@203.0.113.5:6000"), std::string::npos);
    const auto sent = registers(h.sent());
    ASSERT_EQ(sent.size(), 1u);
    // The From header tells whose REGISTER it is: the one sent belongs to the account that is
    // still bound.
    EXPECT_NE(header_of(sent[0], "From").value_or("").find("sip:a@"), std::string::npos);
    EXPECT_EQ(h.ua.registration_state(never), RegistrationState::Idle);
    EXPECT_EQ(h.ua.registration_state(gone), RegistrationState::Unregistered);
}

// A binding granted during a recovery proves the network works again: the ladder ends
// there, the agent is running, and the keep-alives that hold a NAT mapping open go on.
TEST(NetworkChanges, AGrantedRegistrationEndsTheRecoveryAndKeepAlivesGoOn) {
    Recovery h;
    const AccountId id = h.ua.add_account(std::move(*UaHarness::account("a").with_keepalive(25, 0)));
    ASSERT_TRUE(h.ua.register_account(id, h.now).has_value());
    auto first = registers(h.sent());
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(h.from_peer(ok(first[0])).has_value());
    (void)h.events();
    // Another kind of link with the same address asks for new registrations but not for a new
    // transport, so no rebind is needed in this test.
    Network wifi = wired();
    wifi.link = 2;
    ASSERT_EQ(h.ua.network_changed(wired(), wifi, h.now), RecoveryKind::Reregister);
    auto again = registers(h.sent());
    ASSERT_EQ(again.size(), 1u);
    (void)h.events();
    ASSERT_TRUE(h.from_peer(ok(again[0])).has_value());
    const auto events = h.events();
    ASSERT_EQ(of<event::Registered>(events).size(), 1u);
    const auto life = of<event::Lifecycle>(events);
    // One event ends the recovery. It has neither a rung nor a wait, because nothing is left to
    // climb.
    ASSERT_EQ(life.size(), 1u);
    EXPECT_EQ(life[0].state, LifecycleState::Running);
    EXPECT_FALSE(life[0].rung.has_value());
    EXPECT_FALSE(life[0].next_in.has_value());
    // The order matters to an application that reads the events in turn: it learns of the binding
    // before it is told that the agent runs again.
    EXPECT_TRUE(events.back().is<event::Lifecycle>()) << "the return to running follows Registered";
    EXPECT_EQ(h.ua.lifecycle_state(), LifecycleState::Running);

    // The ladder's wait is gone: the next two minutes bring keep-alives and nothing else.
    const Instant end = h.now.plus(Duration{120, 0});
    int keepalives = 0;
    std::vector<UaEvent> later;
    for (int i = 0; i < 1000; ++i) {
        auto next = h.ua.poll_timeout();
        // Stops when no timer is left or when the next one lies beyond the two minutes.
        if (!next || *next > end) break;
        // A timer may already be due; taking the later of the two times keeps the clock from
        // running backwards.
        h.now = std::max(h.now, *next);
        h.ua.handle_timeout(h.now);
        for (const auto& t : h.sent()) {
            // A new REGISTER here would mean that the ladder was still climbing. The granted hour
            // is far from over, so no refresh is expected either.
            EXPECT_FALSE(t.payload.bytes().starts_with("REGISTER ")) << "no new attempt at " << h.now.seconds;
            keepalives += t.payload.bytes() == "\r\n\r\n";
        }
        // Events are collected over the whole run, because each call of events() hands out only
        // what is new.
        for (auto& e : h.events()) later.push_back(std::move(e));
    }
    // At 25 seconds apart the fourth keep-alive falls at 100 seconds, inside the window of 120.
    EXPECT_GE(keepalives, 4);
    EXPECT_TRUE(of<event::RecoveryGaveUp>(later).empty());
    EXPECT_TRUE(of<event::Lifecycle>(later).empty());
    EXPECT_EQ(h.ua.lifecycle_state(), LifecycleState::Running);
    EXPECT_EQ(h.ua.registration_state(id), RegistrationState::Registered);
}

}  // namespace
}  // namespace kelvor::ua

namespace kelvor::ua {
namespace {

using testing::UaHarness;
using testing::registers;
using testing::header_of;
using lifecycle::RecoveryKind;

// However often the network changes while a REGISTER is out, the registrar sees
// the binding's one Call-ID with a CSeq that never goes back: a REGISTER the
// agent gave up on is not retransmitted from the new address behind its successor.
TEST(NetworkChanges, ReregistrationsAfterARebuildKeepTheCallIdAndARisingCseq) {
    // No REGISTER is answered in this test, so each address change meets one that is still open.
    UaHarness h;
    const AccountId id = h.ua.add_account(UaHarness::account("a"));
    ASSERT_TRUE(h.ua.register_account(id, h.now).has_value());
    auto first = registers(h.sent());
    ASSERT_EQ(first.size(), 1u);
    const std::string call_id = header_of(first[0], "Call-ID").value_or("");
    std::vector<std::string> seen{header_of(first[0], "CSeq").value_or("")};
    // Gathers what has been sent so far, checks the Call-ID of each REGISTER at once and keeps its
    // CSeq in the order of sending.
    auto take = [&] {
        for (const auto& t : registers(h.sent())) {
            EXPECT_EQ(header_of(t, "Call-ID"), call_id);
            seen.push_back(header_of(t, "CSeq").value_or(""));
        }
    };
    lifecycle::Network before;
    before.with_interface("eth0");
    before.link = 1;
    before.address = IpAddr::v4(192, 0, 2, 10);
    // The address moves to .20, .21 and .22 in turn, and each change is followed by a rebind to
    // the matching Contact.
    for (std::uint8_t i = 0; i < 3; ++i) {
        lifecycle::Network after = before;
        after.address = IpAddr::v4(192, 0, 2, static_cast<std::uint8_t>(20 + i));
        ASSERT_EQ(h.ua.network_changed(before, after, h.now), RecoveryKind::Rebuild);
        ASSERT_TRUE(h.ua.rebind(id, UaHarness::kUdp, UaHarness::peer(),
                                testing::uri("sip:a@192.0.2." + std::to_string(20 + i)), h.now));
        take();
        // Four seconds give an unanswered REGISTER time to be repeated, so a late copy of an
        // abandoned one would be caught by the next take().
        h.run_until(h.now.plus(Duration{4, 0}));
        take();
        // The next change has to start from the address just reached; otherwise the agent would be
        // told of a move that did not happen.
        before = after;
    }
    // A retransmission repeats the highest CSeq; nothing goes below it.
    std::uint32_t last = 0;
    for (const auto& s : seen) {
        // The header reads like "2 REGISTER"; stoul takes the leading number and stops at the
        // space.
        const std::uint32_t n = static_cast<std::uint32_t>(std::stoul(s));
        // Equal numbers are allowed, since a repeated request keeps its CSeq. A smaller one would
        // be an old request sent after its successor.
        EXPECT_GE(n, last) << "CSeq " << s << " after " << last;
        last = std::max(last, n);
    }
    // One REGISTER at the start and one for each of three rebuilds make 4, so no number was
    // skipped or spent on a repeat.
    EXPECT_EQ(last, 4u);  // the first REGISTER and one per rebuild
}

}  // namespace
}  // namespace kelvor::ua
