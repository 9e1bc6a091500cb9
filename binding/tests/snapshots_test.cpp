// Registrations kept across a suspension over the fake engine, with the file keychain
// standing in for the platform's: the stored record's layout, which accounts are written
// down when the host sleeps, what each gets back on waking, and where failures go.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "binding/calls/account.hpp"
#include "binding/calls/call.hpp"
#include "binding/c/error.hpp"
#include "binding/calls/snapshots.hpp"
#include "binding/stack/stack.hpp"
#include "fake_kelvor.hpp"
#include "platform/keychain/filekeychain.hpp"

namespace snapshots_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters without a terminator, so "OLD" becomes three bytes and a record built from
// it is eleven bytes long.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A keychain that refuses everything with one status.
class RefusingKeychain final : public platform::keychain::Keychain {
public:
    explicit RefusingKeychain(std::int32_t status) : status_(status) {}
    platform::keychain::ReadResult copyMatching(std::string_view, std::string_view) const override {
        // The data stays empty beside the status, so a caller has nothing but the status to act
        // on.
        return {status_, {}};
    }
    std::int32_t add(std::string_view, std::string_view, std::span<const std::uint8_t>) override { return status_; }
    std::int32_t remove(std::string_view, std::string_view) override { return status_; }
    platform::keychain::Backend backend() const override { return platform::keychain::Backend::fileStore; }

private:
    std::int32_t status_;
};

// Gives each test a file keychain in its own temporary folder, a store over it and a stack on the
// scripted engine. Tests move time by assigning now_, which their lifecycles read through a lambda
// at each use.
class Snapshots : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kelvor-snapshots-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the string's writable buffer and folder_
        // can be set only afterwards. A failed ASSERT leaves SetUp, and gtest then skips the test
        // body but still runs TearDown.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        folder_ = tmpl;
        // The folder's path is known only now, which is why the keychain and the store over it are
        // optionals filled here.
        keychain_.emplace(folder_ / "keychain");
        store_.emplace(*keychain_, "org.kelvor.test");
        fake_kelvor::reset();
        fake_kelvor::on("kelvor_stack_create", [](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(1) = 41;
            return 0u;
        });
        // The counter starts at 4 and is raised before use, so the first account of a test is 5
        // and the second 6. gtest builds a new fixture for each test, which starts the count
        // again.
        fake_kelvor::on("kelvor_account_add", [this](const fake_kelvor::Call& call) {
            *call.out<std::uint64_t>(2) = ++nextAccount_;
            return 0u;
        });
        // Account 5 has no registration worth writing down; the others a note of their own.
        fake_kelvor::on("kelvor_account_freeze", [](const fake_kelvor::Call& call) -> std::uint32_t {
            const auto account = call.args.at(1).number;
            // Refused before the length is written, so the caller gets neither a note nor a size.
            if (account == 5) return fake_kelvor::refuse(9, "nothing worth writing down");
            const std::string note = "REG" + std::to_string(account);
            *call.out<std::size_t>(4) = note.size();
            // The length went out first, so a caller whose buffer is too short still learns what
            // it needs: "REG6" reports 4 and refuses a capacity of 3.
            if (call.args.at(3).number < note.size()) return fake_kelvor::refuse(5, "buffer too small");
            std::memcpy(call.out<std::uint8_t>(2), note.data(), note.size());
            return 0;
        });
        fake_kelvor::on("kelvor_stack_suspending", [](const fake_kelvor::Call& call) {
            auto* counts = call.out<kelvor_suspending_t>(2);
            counts->unverified = 2;
            counts->subscriptions = 1;
            return 0u;
        });
        KelvorStackOptions o;
        o.bindHost = "127.0.0.1";
        stack_ = KelvorStack::create(o);
    }
    void TearDown() override {
        // Closed before the reset so that the calls closing makes are cleared with the test's own.
        // The pointer is null when SetUp stopped early.
        if (stack_) stack_->close();
        fake_kelvor::reset();
        std::error_code ignored;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        fs::remove_all(folder_, ignored);
    }
    // The name shapes only the addresses. The handle follows the order of adding: bob is 6 after
    // alice, but 5 in a test that adds him alone.
    std::shared_ptr<Kelvor::Account> account(const char* user) {
        KelvorStack::AccountOptions a;
        a.aor = std::string("sip:") + user + "@192.0.2.1";
        a.registrarAddress = "192.0.2.1:5060";
        a.contact = std::string("sip:") + user + "@127.0.0.1:5060";
        return stack_->addAccount(a);
    }
    // Reads the store directly under the prefix the lifecycle puts before a kept key; a missing
    // item gives an empty optional.
    std::optional<Bytes> item(const std::string& key) { return store_->read("kelvor.registration." + key); }
    // The (snapshot, asleep) of every thaw.
    static std::vector<std::pair<std::string, std::uint64_t>> thaws() {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (const auto& c : fake_kelvor::made()) {
            // Argument 2 is the lent snapshot and argument 3 the time asleep. An absent snapshot
            // is listed as an empty string.
            if (c.name == "kelvor_account_thaw") out.emplace_back(c.args.at(2).bytes.value_or(""), c.args.at(3).number);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the store goes before the keychain it was built
    // on.
    fs::path folder_;
    std::optional<platform::keychain::FileKeychain> keychain_;
    std::optional<KeychainSnapshotStore> store_;
    std::shared_ptr<KelvorStack> stack_;
    std::uint64_t nextAccount_ = 4;
    // Counted in milliseconds: the test that wakes after 90 s adds 90'000.
    std::uint64_t now_ = 1'000'000;
};

TEST(SnapshotRecord, TheTimeComesFirstInEightBigEndianBytesAndAShortValueIsNoRecord) {
    struct Row {
        std::uint64_t at;
        Bytes snapshot;
        Bytes value;
    };
    // The second row has a different byte in each place of the time, so a swapped or reversed
    // order shows. The last one fills all 64 bits.
    const Row rows[] = {
        {1, {0xAB}, {0, 0, 0, 0, 0, 0, 0, 1, 0xAB}},
        {0x0102030405060708, {1, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 1, 2}},
        {~0ull, {0}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(KelvorAppLifecycle::record(row.at, row.snapshot), row.value) << row.at;
        // The overload is picked by the arguments: a time with a snapshot encodes, a lone span
        // decodes.
        const auto back = KelvorAppLifecycle::record(std::span<const std::uint8_t>(row.value));
        ASSERT_TRUE(back) << row.at;
        EXPECT_EQ(back->writtenAt, row.at);
        EXPECT_EQ(back->snapshot, row.snapshot);
    }
    // Eight is the edge: the time is whole but no snapshot follows. Nine bytes, as in the first
    // row, are the shortest record accepted here.
    for (std::size_t n : {0u, 1u, 8u}) {
        const Bytes shortValue(n, 7);
        EXPECT_FALSE(KelvorAppLifecycle::record(std::span<const std::uint8_t>(shortValue))) << n;
    }
}

TEST_F(Snapshots, SleepingWritesDownEveryKeptRegistrationAndWakingGivesEachItsOwnBack) {
    KelvorAppLifecycle lifecycle(*store_, [this] { return now_; });
    std::vector<std::string> failures;
    lifecycle.storageFailed = [&](const std::exception& e) { failures.emplace_back(e.what()); };
    EXPECT_FALSE(lifecycle.enteredBackground()) << "no stack, yet something was suspended";

    auto unregistered = account("alice");  // 5: nothing worth writing down
    auto bob = account("bob");             // 6
    lifecycle.launched(stack_);
    EXPECT_EQ(fake_kelvor::count("kelvor_stack_cold_start"), 1u);
    // An older note of alice's must not survive a sleep she could not be written down for.
    store_->write(std::span<const std::uint8_t>(KelvorAppLifecycle::record(5, bytes("OLD"))),
                  "kelvor.registration.a");
    // The refusing account is kept first, so bob's note can be written only if the loop goes on
    // past a refusal.
    lifecycle.keep(unregistered, "a");
    lifecycle.keep(bob, "b");
    const auto suspended = lifecycle.enteredBackground();
    ASSERT_TRUE(suspended) << "the first account's refusal stopped the others";
    EXPECT_EQ(*suspended, (KelvorStack::Suspended{2, 1, 0}));
    EXPECT_FALSE(item("a"));
    EXPECT_EQ(item("b"), KelvorAppLifecycle::record(1'000'000, bytes("REG6")));
    // An engine that has nothing to freeze is an ordinary outcome and is not reported, unlike the
    // refused thaw in the next test.
    EXPECT_TRUE(failures.empty());

    // Woken 90 s later, in a new process: bob's note goes back with the time asleep.
    now_ += 90'000;
    // This lifecycle has been told of no account, so what it gives back can come only from the
    // store.
    KelvorAppLifecycle woken(*store_, [this] { return now_; });
    EXPECT_TRUE(woken.restore(bob, "b"));
    EXPECT_FALSE(woken.restore(unregistered, "a")) << "restored with no item";
    // A clock behind the note sleeps 0.
    now_ = 10;
    EXPECT_TRUE(woken.restore(bob, "b"));
    // The first sleep is 1'090'000 - 1'000'000 = 90'000. With the clock at 10 the unsigned
    // difference would wrap to a huge number, so it is held at 0. Alice's failed restore made no
    // thaw.
    EXPECT_EQ(thaws(), (std::vector<std::pair<std::string, std::uint64_t>>{{"REG6", 90'000}, {"REG6", 0}}));
    EXPECT_TRUE(item("b")) << "a note the engine took is kept for the next sleep";
    // Both restored accounts are kept: the next sleep writes bob's down again.
    now_ = 2'000'000;
    woken.setStack(stack_);
    ASSERT_TRUE(woken.enteredBackground());
    // The new time in the record proves the note was written again and is not the one left from
    // the first sleep.
    EXPECT_EQ(item("b"), KelvorAppLifecycle::record(2'000'000, bytes("REG6")));

    woken.forget("b");
    EXPECT_FALSE(item("b"));
    woken.enteredForeground();
    EXPECT_EQ(fake_kelvor::count("kelvor_stack_resumed"), 1u);
}

TEST_F(Snapshots, WhatCannotBeGivenBackIsLeftOrDroppedAndFailuresGoToTheHandler) {
    KelvorAppLifecycle lifecycle(*store_, [this] { return now_; });
    std::vector<std::string> failures;
    lifecycle.storageFailed = [&](const std::exception& e) {
        const auto* k = dynamic_cast<const KelvorError*>(&e);
        const auto* s = dynamic_cast<const KelvorSnapshotStoreError*>(&e);
        // Tells the engine's refusals from the store's by the exception's dynamic type, with the
        // code each one carries; "?" would mean some other exception reached the handler.
        failures.push_back(k ? "engine " + std::to_string(k->code()) : s ? "store " + std::to_string(s->status) : "?");
    };
    // The first account only uses up handle 5, which the freeze handler refuses. Bob must be 6
    // here, or the sleep further down would have no note to write and no failed write to report.
    auto bob = account("alice");
    bob = account("bob");
    // Eight bytes are no record: nothing is thawed and the item stays as it was.
    const Bytes eight(8, 1);
    store_->write(std::span<const std::uint8_t>(eight), "kelvor.registration.short");
    EXPECT_FALSE(lifecycle.restore(bob, "short"));
    EXPECT_EQ(item("short"), eight);
    // A note the engine refuses is deleted, so it is not offered again.
    store_->write(std::span<const std::uint8_t>(KelvorAppLifecycle::record(1, bytes("STALE"))),
                  "kelvor.registration.stale");
    fake_kelvor::on("kelvor_account_thaw", [](const fake_kelvor::Call&) { return fake_kelvor::refuse(1, "stale"); });
    EXPECT_FALSE(lifecycle.restore(bob, "stale"));
    EXPECT_FALSE(item("stale"));
    // One entry only: the eight-byte item was passed over without a report.
    EXPECT_EQ(failures, (std::vector<std::string>{"engine 1"}));

    // A keychain that refuses: reads, writes and the sleep's notes all reach the handler.
    RefusingKeychain locked(platform::keychain::kStatusAuthFailed);
    KeychainSnapshotStore lockedStore(locked, "org.kelvor.test");
    KelvorAppLifecycle onLocked(lockedStore, [this] { return now_; });
    onLocked.storageFailed = lifecycle.storageFailed;
    failures.clear();
    EXPECT_FALSE(onLocked.restore(bob, "b"));
    onLocked.setStack(stack_);
    // A note that cannot be stored does not stop the stack from being suspended.
    ASSERT_TRUE(onLocked.enteredBackground());
    onLocked.forget("b");  // its failed delete is not reported
    // The first is the read in restore, the second the write during the sleep. Nothing called
    // keep, so the second also shows that a failed restore still keeps the account.
    EXPECT_EQ(failures, (std::vector<std::string>{"store -25293", "store -25293"}));
    try {
        lockedStore.write(std::nullopt, "x");
        ADD_FAILURE() << "a refused delete passed";
    } catch (const KelvorSnapshotStoreError& e) {
        EXPECT_EQ(e, KelvorSnapshotStoreError(platform::keychain::kStatusAuthFailed));
    }
    // Deleting an item that is not there is no failure.
    EXPECT_NO_THROW(store_->write(std::nullopt, "never-written"));
}

TEST_F(Snapshots, NothingIsWrittenDownOrToldWhileACallIsUp) {
    fake_kelvor::on("kelvor_call_place", [](const fake_kelvor::Call& call) {
        *call.out<std::uint64_t>(3) = 30;
        return 0u;
    });
    KelvorAppLifecycle lifecycle(*store_, [this] { return now_; });
    auto bob = account("bob");
    lifecycle.setStack(stack_);
    lifecycle.keep(bob, "b");
    KelvorStack::PlaceOptions p;
    p.target = "sip:carol@192.0.2.1";
    p.mediaHost = "127.0.0.1";
    auto call = stack_->placeCall(bob, p);
    EXPECT_EQ(stack_->callsUp(), 1u);
    EXPECT_FALSE(lifecycle.enteredBackground());
    EXPECT_FALSE(item("b"));
    // Bob is account 5 in this test and would be refused a note anyway, so the missing item proves
    // little alone; the zero count shows the engine was not even asked.
    EXPECT_EQ(fake_kelvor::count("kelvor_account_freeze"), 0u);
    EXPECT_EQ(fake_kelvor::count("kelvor_stack_suspending"), 0u);
    call->close();
}

}  // namespace snapshots_test
