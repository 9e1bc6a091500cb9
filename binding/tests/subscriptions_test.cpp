// Subscriptions, presence and push over the fake engine: the records an account's subscribe
// and publish hand in, the reads of a subscription's state and conference picture, and the
// push values.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

#include "binding/calls/account.hpp"
#include "binding/c/c_interface.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/calls/subscriptions.hpp"
#include "binding/tests/fake_kelvor.hpp"

namespace subscriptions_test {

using fake_kelvor::num;

// A null pointer means the field was not given and yields none, while a non-null pointer with
// length 0 yields an empty string. The length bounds the copy, so no terminator is needed and the
// result no longer depends on the caller's buffer.
std::optional<std::string> textOf(const char* p, std::size_t n) {
    return p ? std::optional(std::string(p, n)) : std::nullopt;
}

// A stack (handle 41) with one account (handle 5) over the fake engine.
struct FakeAccount {
    std::shared_ptr<KelvorStack> stack;
    // Holds the same pointer as `stack`, but its deleter calls close() and frees nothing; the
    // shared pointer keeps the memory. It is declared after `stack`, so even default destruction
    // would close the stack while it still exists.
    std::unique_ptr<KelvorStack, void (*)(KelvorStack*)> closing{nullptr, [](KelvorStack* s) { s->close(); }};
    std::shared_ptr<Kelvor::Account> account;

    FakeAccount() {
        // The reset comes before the handlers are registered, and those come before create() and
        // addAccount(), which take handles 41 and 5 from them.
        fake_kelvor::reset();
        fake_kelvor::on("kelvor_stack_create", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(1) = 41;
            return 0u;
        });
        fake_kelvor::on("kelvor_account_add", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(2) = 5;
            return 0u;
        });
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        stack = KelvorStack::create(o);
        closing.reset(stack.get());
        KelvorStack::AccountOptions a;
        a.aor = "sip:erin@127.0.0.1:25060";
        a.registrarAddress = "127.0.0.1:25060";
        account = stack->addAccount(a);
    }
    // The account goes first, then the stack is closed, and the fake is reset last so that calls
    // made during closing still meet the handlers the test installed. Tests declare this fixture
    // first, so their other locals die before it; a handler that refers to such locals must not be
    // called from this teardown.
    ~FakeAccount() {
        account.reset();
        closing.reset();
        fake_kelvor::reset();
    }
};

TEST(HostSubscriptions, SubscribeAndWatchPresenceHandTheEngineTheirTextsAndKeepThePackage) {
    FakeAccount f;
    // Copies of the fields of one subscribe record, in the order the handler's braced list fills
    // them. The texts are copied during the call so that the checks do not depend on how long the
    // record's pointers stay valid.
    struct Seen {
        std::optional<std::string> target, package, accept, destination;
        std::uint32_t expires, transport, reserved;
        std::size_t size;
    };
    std::vector<Seen> seen;
    // Handles are given out in call order: 70 for presence, 71 for dialog and 72 for the custom
    // package.
    std::uint64_t next = 70;
    fake_kelvor::on("kelvor_account_subscribe", [&](const fake_kelvor::Call& call) {
        const auto& r = *call.out<const kelvor_subscribe_config_t>(2);
        seen.push_back({textOf(r.target, r.target_len), textOf(r.package, r.package_len),
                        textOf(r.accept, r.accept_len), textOf(r.destination, r.destination_len), r.expires_seconds,
                        r.transport, r.reserved, r.size});
        EXPECT_EQ(call.args[0], num(41));
        EXPECT_EQ(call.args[1], num(5));
        *call.out<std::uint64_t>(3) = next++;
        return 0u;
    });
    // watchPresence is given neither a package nor an Accept, so the "presence" and
    // "application/pidf+xml" checked below come from the binding itself.
    auto presence = f.account->watchPresence("sip:bob@127.0.0.1", 0, std::nullopt);
    auto dialog = f.account->subscribe("sip:carol@127.0.0.1", "dialog", std::nullopt, 600, "127.0.0.1:25099");
    auto custom = f.account->subscribe("sip:dave@127.0.0.1", "x-Odd.Package", std::string(""), 60, std::nullopt);
    // An assertion rather than an expectation, because the checks below index `seen` and would
    // read past its end if a call were missing.
    ASSERT_EQ(seen.size(), 3u);

    EXPECT_EQ(presence->package(), "presence");
    EXPECT_EQ(presence->handle(), 70u);
    // Pins the record layout with 8-byte pointers and lengths: the size, four pointer and length
    // pairs and three 32-bit numbers come to 8 + 64 + 12 = 84 bytes, padded to 88.
    EXPECT_EQ(seen[0].size, 88u);
    EXPECT_EQ(seen[0].target, "sip:bob@127.0.0.1");
    EXPECT_EQ(seen[0].package, "presence");
    EXPECT_EQ(seen[0].accept, "application/pidf+xml");
    EXPECT_EQ(seen[0].expires, 0u);  // the engine then asks for an hour
    EXPECT_EQ(seen[0].destination, std::nullopt);

    EXPECT_EQ(dialog->package(), "dialog");
    EXPECT_EQ(dialog->handle(), 71u);
    EXPECT_EQ(seen[1].accept, std::nullopt);
    EXPECT_EQ(seen[1].destination, "127.0.0.1:25099");
    EXPECT_EQ(seen[1].expires, 600u);

    EXPECT_EQ(custom->package(), "x-Odd.Package");  // sent exactly as written
    EXPECT_EQ(seen[2].package, "x-Odd.Package");
    EXPECT_EQ(seen[2].accept, "");  // an empty Accept stays apart from none
    for (const auto& s : seen) {
        EXPECT_EQ(s.transport, 0u);
        EXPECT_EQ(s.reserved, 0u);
    }

    // A refusal leaves nothing behind and carries the engine's sentence.
    fake_kelvor::on("kelvor_account_subscribe",
                    [](const fake_kelvor::Call&) { return fake_kelvor::refuse(16, "too many subscriptions"); });
    // watchPresence ends in the same engine call as subscribe, so replacing that one handler is
    // enough to make it fail, and the status comes out as an exception.
    EXPECT_THROW(f.account->watchPresence("sip:erin@127.0.0.1", 0, std::nullopt), KelvorError);
}

TEST(HostSubscriptions, TheStateReadsTheEnginesNumberAndAnUnknownNumberIsNone) {
    FakeAccount f;
    // Built directly on handle 70, without a subscribe call, since only the reads by handle matter
    // here.
    KelvorSubscription s(*f.stack, 70, "presence");
    const std::map<std::uint32_t, std::optional<KelvorSubscriptionState>> table{
        {0, KelvorSubscriptionState::unknown}, {1, KelvorSubscriptionState::requesting},
        {3, KelvorSubscriptionState::active},  {5, KelvorSubscriptionState::ended},
        {6, std::nullopt},                     {0xffffffffu, std::nullopt},
    };
    for (const auto& [raw, expected] : table) {
        SCOPED_TRACE(raw);
        int attempts = 0;
        // `raw` is captured by an explicit copy because a structured binding cannot be captured
        // portably by a default capture before C++20. `attempts` is captured by reference, so this
        // handler is valid only within its own pass of the loop.
        fake_kelvor::on("kelvor_subscription_state", [&, raw = raw](const fake_kelvor::Call& call) {
            if (++attempts == 1) return fake_kelvor::refuse(6, "busy");  // retried
            *call.out<std::uint32_t>(2) = raw;
            return 0u;
        });
        EXPECT_EQ(s.state(), expected);
        // One refused attempt and one successful one: status 6 is retried inside state() and does
        // not reach the caller, and a number that maps to none is not itself a reason to retry.
        EXPECT_EQ(attempts, 2);
    }
    s.end();
    EXPECT_EQ(fake_kelvor::count("kelvor_subscription_end"), 1u);
    // The loop's handler refers to its own counter: a handler of this scope replaces it.
    fake_kelvor::on("kelvor_subscription_state", [](const fake_kelvor::Call& call) {
        *call.out<std::uint32_t>(2) = 0xffffffffu;
        return 0u;
    });
    EXPECT_EQ(Kelvor::subscriptionState(41, 70), 0xffffffffu);  // the static reads the raw number
}

TEST(HostPresence, PublishWritesTheRawNumbersAndTheNoteOrNone) {
    FakeAccount f;
    struct Seen {
        std::size_t size;
        std::uint32_t basic, activity;
        std::optional<std::string> note;
    };
    std::vector<Seen> seen;
    // The enums reach the engine as plain numbers: open is 1 and closed is 2, onThePhone is 3 and
    // vacation is 5. A changed enum value would break the checks below.
    fake_kelvor::on("kelvor_account_publish_presence", [&](const fake_kelvor::Call& call) {
        const auto& r = *call.out<const kelvor_presence_t>(2);
        seen.push_back({r.size, r.basic, r.activity, textOf(r.note, r.note_len)});
        return 0u;
    });
    f.account->publishPresence({KelvorBasic::open, KelvorActivity::onThePhone, std::nullopt});
    f.account->publishPresence({KelvorBasic::closed, KelvorActivity::vacation, "back Monday"});
    // Withdrawing has its own engine call and sends no presence record, so `seen` stays at two
    // entries while the call count below rises to one.
    f.account->unpublishPresence();
    ASSERT_EQ(seen.size(), 2u);
    // The size, two 32-bit numbers, the note pointer and its length: 8 + 8 + 8 + 8 = 32 bytes with
    // 8-byte pointers.
    EXPECT_EQ(seen[0].size, 32u);
    EXPECT_EQ(seen[0].basic, 1u);
    EXPECT_EQ(seen[0].activity, 3u);
    EXPECT_EQ(seen[0].note, std::nullopt);
    EXPECT_EQ(seen[1].basic, 2u);
    EXPECT_EQ(seen[1].activity, 5u);
    EXPECT_EQ(seen[1].note, "back Monday");
    ASSERT_EQ(fake_kelvor::count("kelvor_account_unpublish_presence"), 1u);
}

// A conference the fake engine holds for subscription 70: its record, its users' records
// and every text by (index, which).
struct FakeConference {
    kelvor_conference_t record{};
    std::vector<kelvor_conference_user_t> users;
    // The second key picks the text: 1 to 3 are the conference's entity, subject and display text,
    // stored under index 0, and 4 to 6 are a user's three texts under that user's index.
    std::map<std::pair<std::size_t, std::uint32_t>, std::string> texts;

    // The handlers keep `this`, so the object must stay in place while they are in use. In return,
    // a test can change the record, users or texts after serve() and the next read sees the
    // change.
    void serve() {
        fake_kelvor::on("kelvor_subscription_conference", [this](const fake_kelvor::Call& call) {
            auto* out = call.out<kelvor_conference_t>(2);
            // The caller has to fill in the size before the call; it is checked here before the
            // whole record is overwritten.
            EXPECT_EQ(out->size, 32u);
            *out = record;
            return 0u;
        });
        fake_kelvor::on("kelvor_subscription_conference_user_at", [this](const fake_kelvor::Call& call) {
            const auto index = call.args[2].number;
            // The limit is the users actually held, not the number the record claims, so a test
            // can make the two disagree and have a user read fail.
            if (index >= users.size()) return fake_kelvor::refuse(2, "no such user");
            *call.out<kelvor_conference_user_t>(3) = users[index];
            return 0u;
        });
        fake_kelvor::on("kelvor_subscription_conference_text", [this](const fake_kelvor::Call& call) {
            // A text that was not set is created empty here, so it reads as an empty string and
            // not as an error.
            const auto& t = texts[{call.args[2].number, static_cast<std::uint32_t>(call.args[3].number)}];
            *call.out<std::size_t>(6) = t.size() + 1;
            // The needed size counts a terminator and is written even when the call is refused,
            // which lets the caller come back with a larger buffer. A display text of 3000
            // characters asks for 3001.
            if (call.args[5].number < t.size() + 1) return fake_kelvor::refuse(5, "buffer too small");
            std::memcpy(call.out<char>(4), t.data(), t.size());
            return 0u;
        });
    }
};

kelvor_conference_user_t user(std::uint32_t endpoints, std::uint32_t status, std::uint32_t media) {
    kelvor_conference_user_t u{};
    u.size = sizeof u;
    u.endpoints = endpoints;
    u.status = status;
    u.media = media;
    return u;
}

TEST(HostConference, TheReadGathersUsersAndTextsAndLeavesUnsaidFlagsAndCountsNone) {
    FakeAccount f;
    KelvorSubscription s(*f.stack, 70, "conference");
    FakeConference c;
    // After the size come the version (4), the number of users to read (3), the flag for a stated
    // user count (0), that count (9), then active (0) and locked (2). The last two have three
    // values: 0 is unsaid, 1 is true and 2 is false.
    c.record = {32, 4, 3, 0, 9, 0, 2};  // no user count said (9 ignored), active unsaid, unlocked
    // Each user is given as endpoints, status and media. Status 6 is connected, while 0 and the
    // out-of-range 10 both have to read as unknown.
    c.users = {user(2, 6, 1), user(1, 0, 0), user(1, 10, 2)};
    c.texts[{0, 1}] = "sip:conf@example.com";
    c.texts[{0, 2}] = "Weekly";
    c.texts[{0, 3}] = std::string(3000, 'd');  // longer than the first buffer
    for (std::size_t i = 0; i < 3; ++i) {
        c.texts[{i, 4}] = "sip:u" + std::to_string(i) + "@example.com";
        c.texts[{i, 5}] = "User " + std::to_string(i);
        c.texts[{i, 6}] = "sip:u" + std::to_string(i) + "@10.0.0.1";
    }
    c.serve();

    const auto conference = s.conference();
    ASSERT_TRUE(conference);
    EXPECT_EQ(conference->version, 4u);
    EXPECT_EQ(conference->entity, "sip:conf@example.com");
    EXPECT_EQ(conference->subject, "Weekly");
    EXPECT_EQ(conference->displayText, std::string(3000, 'd'));
    EXPECT_EQ(conference->userCount, std::nullopt);
    EXPECT_EQ(conference->active, std::nullopt);
    EXPECT_EQ(conference->locked, false);
    ASSERT_EQ(conference->users.size(), 3u);
    EXPECT_EQ(conference->users[0],
              (ConferenceUser{"sip:u0@example.com", "User 0", "sip:u0@10.0.0.1", 2, KelvorEndpointStatus::connected, 1}));
    EXPECT_EQ(conference->users[1].status, KelvorEndpointStatus::unknown);  // 0
    EXPECT_EQ(conference->users[2].status, KelvorEndpointStatus::unknown);  // above 9
    EXPECT_EQ(conference->users[2].media, 2u);

    // Now the count is stated and differs from the list: 7 users are claimed while 0 are to be
    // read. Active is 1, so true, and locked is 0, so none. Each conference() call below reads the
    // record anew.
    c.record = {32, 5, 0, 1, 7, 1, 0};
    EXPECT_EQ(s.conference()->userCount, 7u);
    EXPECT_EQ(s.conference()->active, true);
    EXPECT_EQ(s.conference()->locked, std::nullopt);
}

TEST(HostConference, NoPictureIsNoneButAFailedUserOrOversizedTextFailsTheWholeRead) {
    FakeAccount f;
    KelvorSubscription s(*f.stack, 70, "presence");
    fake_kelvor::on("kelvor_subscription_conference",
                    [](const fake_kelvor::Call&) { return fake_kelvor::refuse(11, "not a conference"); });
    // Status 11 is the one refusal here that becomes none; the other failures in this test have to
    // surface as exceptions.
    EXPECT_EQ(s.conference(), std::nullopt);

    FakeConference c;
    // Claims two users while the fake holds one: index 0 is read, index 1 is refused with status
    // 2, and that status must come out instead of a shortened list.
    c.record = {32, 1, 2, 0, 0, 0, 0};
    c.users = {user(1, 6, 1)};  // the second user is refused
    c.serve();
    try {
        s.conference();
        // Reached only if nothing was thrown. FAIL records the failure and returns from the test
        // without throwing, so the catch below does not swallow it.
        FAIL() << "a conference missing a user was returned";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e.status(), KelvorStatus::invalidHandle);
    }
    // With the second user present the earlier failure is gone, leaving the subject as the only
    // cause. It needs 70001 bytes, and the read has to give up with the engine's own status,
    // whereas the 3001 bytes of the previous test were still fetched.
    c.users.push_back(user(1, 6, 1));
    c.texts[{0, 2}] = std::string(70000, 's');
    try {
        s.conference();
        FAIL() << "an oversized subject was read";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e.status(), KelvorStatus::bufferTooSmall);
    }
}

TEST(HostPush, TheEchoAndTheVoipBindingReadAsTheEngineAndTheTokenSay) {
    FakeAccount f;
    struct Case {
        std::uint32_t accepted, hasLead;
        std::uint64_t lead;
        KelvorPushEcho expected;
    };
    // The last case pairs a set flag with a lead of 0, which must stay a real 0 and not turn into
    // none.
    const Case cases[] = {
        {1, 1, 600000, {true, 600000}},
        {1, 0, 600000, {true, std::nullopt}},  // a number without its flag is none
        {0, 1, 0, {false, 0}},
    };
    for (const auto& c : cases) {
        fake_kelvor::on("kelvor_account_push_echo", [&](const fake_kelvor::Call& call) {
            auto* out = call.out<kelvor_push_echo_t>(2);
            // The size, two 32-bit flags and the 64-bit lead: 8 + 8 + 8 = 24 bytes.
            EXPECT_EQ(out->size, 24u);
            out->accepted = c.accepted;
            out->has_refresh_lead = c.hasLead;
            out->refresh_lead_ms = c.lead;
            return 0u;
        });
        EXPECT_EQ(f.account->pushEcho(), c.expected);
    }

    const std::uint8_t token[] = {10, 255};
    // The token becomes lowercase hex with two digits a byte, so 10 gives "0a" with its leading
    // zero and 255 gives "ff". The other two arguments are joined with dots and followed by
    // "voip".
    EXPECT_EQ(KelvorPush::apnsVoip(token, "T", "b"), (KelvorPush{"apns", "0aff", "T.b.voip", false}));
    EXPECT_EQ(KelvorPush::apnsVoip({}, "T", "b").prid, "");
}

TEST(HostAccount, TheRefreshTokenPinAndReadinessReachTheEngineThroughTheBusyRetry) {
    FakeAccount f;
    // The first attempt of each finds the stack busy; the retry reaches it.
    for (const char* name : {"kelvor_account_refresh_binding", "kelvor_account_set_access_token",
                             "kelvor_account_check_certificate", "kelvor_account_time_to_ready"}) {
        // Every function gets its own counter, shared with its handler because the handler
        // outlives this pass of the loop. The name is copied into the handler for the same reason.
        auto tries = std::make_shared<int>(0);
        fake_kelvor::on(name, [tries, name = std::string(name)](const fake_kelvor::Call& call) -> std::uint32_t {
            // Only the first attempt for each name is refused; later calls to the same function go
            // straight through.
            if ((*tries)++ == 0) return fake_kelvor::refuse(6, "the stack is busy");
            if (name == "kelvor_account_check_certificate") {
                auto* out = call.out<kelvor_pinned_certificate_t>(4);
                EXPECT_EQ(out->size, sizeof(kelvor_pinned_certificate_t));
                // For any other time the record is left as the caller passed it, which has to read
                // as nothing pinned.
                if (call.args.at(3).number == 1700000000) {
                    out->pinned = 1;
                    out->not_before = 1600000000;
                    out->not_after = 1650000000;
                    out->expired = 1;
                }
            }
            // Attempt 1 is refused and its retry, attempt 2, succeeds without writing anything, so
            // the first timeToReadyMs() gives none. The second call is attempt 3 and gets 2500.
            if (name == "kelvor_account_time_to_ready" && *tries > 2) {
                *call.out<std::uint32_t>(2) = 1;
                *call.out<std::uint64_t>(3) = 2500;
            }
            return 0;
        });
    }
    f.account->refreshBinding();
    f.account->setAccessToken(std::nullopt);
    f.account->setAccessToken("eyJ0");
    const std::uint8_t der[] = {0x30, 0x03};
    EXPECT_EQ(f.account->checkCertificate(der, 1700000000), (PinnedCertificate{1600000000, 1650000000, true, false}));
    EXPECT_EQ(f.account->checkCertificate(der, 1700000001), std::nullopt);  // nothing pinned
    EXPECT_EQ(f.account->timeToReadyMs(), std::nullopt);  // the engine cannot say
    EXPECT_EQ(f.account->timeToReadyMs(), 2500u);

    std::vector<fake_kelvor::Call> tokens;
    for (const auto& c : fake_kelvor::calls())
        if (c.name == "kelvor_account_set_access_token") tokens.push_back(c);
    // Refused attempts are recorded too: index 0 is the refused call without a token, index 1 its
    // retry and index 2 the call with "eyJ0", which needs no retry.
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[1].args.at(2), fake_kelvor::text(""));  // none passes zero bytes
    EXPECT_EQ(tokens[2].args.at(2), fake_kelvor::text("eyJ0"));
    EXPECT_EQ(fake_kelvor::count("kelvor_account_refresh_binding"), 2u);
    EXPECT_EQ(tokens[2].args.at(0), num(41));
    EXPECT_EQ(tokens[2].args.at(1), num(5));
}

}  // namespace subscriptions_test
