// The C-call layer over the fake engine: refusals become errors with the engine's sentence,
// the busy retry, sized records and the once-per-process interface check.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "binding/c/ccall.hpp"
#include "binding/c/layouts.hpp"
#include "binding/statics/stack_statics.hpp"
#include "fake_kelvor.hpp"

namespace {

using fake_kelvor::Call;
using fake_kelvor::num;
using fake_kelvor::some;

// A reset before each test clears the recorded calls and the handlers of the test before, so the
// counts and indexes asserted below start from nothing.
struct CCall : ::testing::Test {
    void SetUp() override { fake_kelvor::reset(); }
};

// ---- errors ---------------------------------------------------------------------------

TEST(KelvorErrorText, CaseNameOrNumberThenTheSentenceWhenThereIsOne) {
    struct Row {
        std::int32_t code;
        std::string message;
        std::optional<KelvorStatus> status;
        std::string description;
    };
    // A message follows the name after a colon, and an empty one drops the colon too. The numbers
    // 17, 27 and -1 have no case, so they give no status and print as "status 17", but the code
    // itself is kept.
    const Row rows[] = {
        {6, "this stack is in use by a call on another thread", KelvorStatus::busy,
         "busy: this stack is in use by a call on another thread"},
        {24, "", KelvorStatus::clockBehind, "clockBehind"},
        {16, "x", KelvorStatus::limitReached, "limitReached: x"},
        {18, "", KelvorStatus::securityPolicy, "securityPolicy"},
        {26, "", KelvorStatus::unreachableAddress, "unreachableAddress"},
        {17, "", std::nullopt, "status 17"},
        {17, "odd", std::nullopt, "status 17: odd"},
        {27, "", std::nullopt, "status 27"},
        {-1, "", std::nullopt, "status -1"},
    };
    for (const auto& row : rows) {
        const KelvorError e(row.code, row.message);
        EXPECT_EQ(e.code(), row.code);
        EXPECT_EQ(e.status(), row.status) << row.code;
        EXPECT_EQ(e.description(), row.description);
        // what() must give the same text as description(), so a handler that knows only
        // std::exception loses nothing.
        EXPECT_STREQ(e.what(), row.description.c_str());
    }
    // The constructor taking a case must arrive at the same pair as the numeric one: wrongState
    // gives code 9.
    const KelvorError fromCase(KelvorStatus::wrongState, "late");
    EXPECT_EQ(fromCase.code(), 9);
    EXPECT_EQ(fromCase.description(), "wrongState: late");
    EXPECT_EQ(KelvorBindingError::socket("bind failed").description(), "KelvorBindingError.socket: bind failed");
}

TEST(KelvorStatusNumbers, OnlyTheInterfaceNumbersHaveCases) {
    for (std::int32_t raw = -2; raw <= 28; ++raw) {
        const auto status = Kelvor::status(raw);
        // The loop runs two past each end of the range 0 to 26. 17 is the one gap inside it, so 26
        // of the 31 numbers tried have a case.
        const bool named = raw >= 0 && raw <= 26 && raw != 17;
        // This must be an ASSERT, because the check below dereferences the status, which is empty
        // for an unnamed number.
        ASSERT_EQ(status.has_value(), named) << raw;
        if (named) {
            EXPECT_EQ(Kelvor::rawValue(*status), raw);
        }
    }
    EXPECT_EQ(Kelvor::status(11), KelvorStatus::notSupported);
    EXPECT_EQ(Kelvor::status(18), KelvorStatus::securityPolicy);
}

// ---- refusals and the engine's sentence ---------------------------------------------------

TEST_F(CCall, TheSentenceIsReadAtOnceAfterTheRefusedCall) {
    fake_kelvor::on("kelvor_abi_versioned_count",
                    [](const Call&) { return fake_kelvor::refuse(6, "this stack is in use by a call on another thread"); });
    try {
        (void)Kelvor::abiVersionedCount();
        FAIL() << "no error";
    } catch (const KelvorError& e) {
        EXPECT_EQ(e, KelvorError(KelvorStatus::busy, "this stack is in use by a call on another thread"));
    }
    // Nothing reached the engine between the refusal and the reads of its sentence.
    auto all = fake_kelvor::calls();
    // The interface check runs once per process, so its call is recorded here only when this test
    // happens to make the first engine call. Dropping it keeps the expected count of three
    // independent of test order.
    std::erase_if(all, [](const Call& c) { return c.name == "kelvor_abi_check"; });
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "kelvor_abi_versioned_count");
    // The first read is a length query: no buffer, capacity 0, and a place to write the length.
    EXPECT_EQ(all[1], (Call{"kelvor_last_error_message", {fake_kelvor::null(), num(0), some()}}));
    // The sentence has 48 bytes, so the copy that follows is given a buffer of 49 to hold the
    // terminating NUL, and no longer asks for a length.
    const std::size_t withNul = std::strlen("this stack is in use by a call on another thread") + 1;
    EXPECT_EQ(all[2], (Call{"kelvor_last_error_message", {some(), num(withNul), fake_kelvor::null()}}));
}

TEST_F(CCall, SentencesAreRepairedAndEndAtTheirFirstNul) {
    struct Row {
        std::string sentence;
        std::string message;
    };
    using namespace std::string_literals;
    // Valid UTF-8 passes unchanged. The stray FF becomes one U+FFFD and so does the truncated pair
    // E2 82, while the three bytes of an encoded surrogate become three. The s suffix on the last
    // row keeps all nine bytes in the string; a plain literal would already have ended at the NUL
    // and tested nothing.
    const Row rows[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"head\0tail"s, "head"},
    };
    for (const auto& row : rows) {
        fake_kelvor::on("kelvor_codec_count", [&](const Call&) { return fake_kelvor::refuse(9, row.sentence); });
        try {
            (void)Kelvor::codecCount();
            // ADD_FAILURE records the failure and goes on to the remaining rows, where FAIL would
            // leave the test.
            ADD_FAILURE() << "no error";
        } catch (const KelvorError& e) {
            EXPECT_EQ(e.message(), row.message);
            EXPECT_EQ(e.status(), KelvorStatus::wrongState);
        }
    }
}

TEST_F(CCall, AnUnreadableSentenceLeavesTheMessageEmpty) {
    fake_kelvor::on("kelvor_codec_count", [](const Call&) { return fake_kelvor::refuse(17, "gone"); });
    // The copy fails although the length query said there was a sentence.
    fake_kelvor::on("kelvor_last_error_message", [](const Call& c) -> std::uint32_t {
        // The first argument is null in the length query and set in the copy, so the refusal is
        // raised for the copy alone.
        if (c.args[0].pointer != nullptr) fake_kelvor::refuse(17, "");
        return 0;
    });
    try {
        (void)Kelvor::codecCount();
        FAIL() << "no error";
    } catch (const KelvorError& e) {
        // Failing to read the sentence must not replace the original error or throw another one:
        // the code 17 still arrives, just without text, so the description has no colon.
        EXPECT_EQ(e.code(), 17);
        EXPECT_EQ(e.status(), std::nullopt);
        EXPECT_EQ(e.description(), "status 17");
    }
}

TEST_F(CCall, NamesAreCopiedAndANullNameIsNone) {
    // The handler names one number and answers null for the others. The wrapper must turn that
    // null into an empty optional rather than build a string from it.
    fake_kelvor::onName("kelvor_status_name", [](const Call& c) -> const char* {
        return c.args[0].number == 24 ? "clock behind" : nullptr;
    });
    fake_kelvor::onName("kelvor_codec_name", [](const Call& c) -> const char* {
        return c.args[0].number == 4 ? "opus" : nullptr;
    });
    EXPECT_EQ(Kelvor::statusName(24), "clock behind");
    EXPECT_EQ(Kelvor::statusName(17), std::nullopt);
    EXPECT_EQ(Kelvor::statusName(-1), std::nullopt);
    EXPECT_EQ(Kelvor::codecName(4), "opus");
    // No handler is set for event kinds, so this relies on the fake's own answer, which must also
    // come out as no name.
    EXPECT_EQ(Kelvor::eventKindName(99), std::nullopt);
    // A negative status reaches the engine as the same 32 bits, which name nothing.
    EXPECT_EQ(fake_kelvor::made()[2], (Call{"kelvor_status_name", {num(0xFFFFFFFFu)}}));
}

// ---- the busy retry ---------------------------------------------------------------------

// The engine refuses with `status` until `refusedForMs` of the retry clock have passed.
struct RetryRow {
    const char* what;
    std::uint32_t status;
    // Compared with the test's clock, not with a count of attempts: the call made at exactly this
    // many milliseconds is the first one accepted.
    std::uint64_t refusedForMs;
    std::optional<KelvorStatus> thrown;  // none: the call succeeds
    int attempts;                        // the engine calls made
};

// Both shapes of the retry: an attempt that throws the refusal, and one that answers the
// engine's status, which the retry throws once it gives up.
TEST_F(CCall, BusyAndClockBehindAreRetriedForHalfASecond) {
    // The clock moves 1 ms per pause. With 300 ms of refusals, the attempts at 0 to 299 fail and
    // the one at 300 succeeds, which makes 301. With 600 ms, attempts run from 0 to 500 and the
    // last refusal is thrown, which makes 501. Statuses other than busy and clockBehind are thrown
    // after a single attempt.
    const RetryRow rows[] = {
        {"busy for 0.3 s", 6, 300, std::nullopt, 301},
        {"busy past the deadline", 6, 600, KelvorStatus::busy, 501},
        {"clock behind once", 24, 1, std::nullopt, 2},
        {"clock behind throughout", 24, 10'000, KelvorStatus::clockBehind, 501},
        {"wrong state", 9, 10'000, KelvorStatus::wrongState, 1},
        {"a panic", 8, 10'000, KelvorStatus::panic, 1},
        {"a number without a case", 17, 10'000, std::nullopt, 1},
    };
    for (const bool statusShape : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (statusShape ? ", attempt answers a status" : ", attempt throws"));
            // Both the record of calls and the clock start over for each row, since the attempt
            // count and the elapsed time are compared as absolute values.
            fake_kelvor::reset();
            fake_kelvor::Clock clock;
            fake_kelvor::on("kelvor_stack_cold_start", [&](const Call&) -> std::uint32_t {
                if (clock.elapsedMs() < row.refusedForMs) return fake_kelvor::refuse(row.status, "not now");
                return 0;
            });
            bool succeeded = false;
            try {
                // Each attempt reads the time afresh.
                if (statusShape) {
                    // This calls the C function directly, so nothing throws inside the attempt.
                    // The retry has to read the engine's sentence itself when it gives up, and the
                    // handler below expects the same "not now" from both shapes.
                    Kelvor::retryingStatus([&] { return kelvor_stack_cold_start(7, 1000 + clock.elapsedMs()); }, clock);
                } else {
                    Kelvor::retryingBusy([&] { Kelvor::stackColdStart(7, 1000 + clock.elapsedMs()); }, clock);
                }
                succeeded = true;
            } catch (const KelvorError& e) {
                EXPECT_EQ(e.message(), "not now");
                // Status 17 has no case to compare with, so that row is checked by its raw code.
                if (row.thrown) {
                    EXPECT_EQ(e.status(), row.thrown);
                } else {
                    EXPECT_EQ(e.code(), static_cast<std::int32_t>(row.status));
                }
            }
            // An empty `thrown` stands for two outcomes: success, and an error whose number has no
            // case. Status 17 tells them apart.
            const bool expectSuccess = !row.thrown && row.status != 17;
            EXPECT_EQ(succeeded, expectSuccess);
            const auto made = fake_kelvor::made();
            ASSERT_EQ(made.size(), static_cast<std::size_t>(row.attempts));
            // The last attempt started before the deadline.
            EXPECT_LT(made.back().args[1].number - 1000, 501u);
            // The second argument is 1000 plus the elapsed time, so it must rise strictly from one
            // attempt to the next. A time computed once outside the attempt would repeat and fail
            // here.
            for (std::size_t i = 1; i < made.size(); ++i) {
                EXPECT_GT(made[i].args[1].number, made[i - 1].args[1].number) << "a stale now_ms was sent again";
            }
            // Rows that run out of time must stop with the clock at exactly 500 ms, neither giving
            // up early nor pausing once more after the last attempt.
            if (row.thrown == KelvorStatus::busy || row.thrown == KelvorStatus::clockBehind) {
                EXPECT_EQ(clock.elapsed(), std::chrono::milliseconds(500));
            }
        }
    }
}

// Retrying belongs to the wrappers such as retryingBusy. A bare static makes one engine call and
// throws the busy refusal straight away.
TEST_F(CCall, TheStaticsThemselvesNeverRetry) {
    fake_kelvor::on("kelvor_stack_cold_start", [](const Call&) { return fake_kelvor::refuse(6, "held"); });
    EXPECT_THROW(Kelvor::stackColdStart(7, 1), KelvorError);
    EXPECT_EQ(fake_kelvor::count("kelvor_stack_cold_start"), 1u);
}

// Every engine call of the object layer may meet a held stack lock, whatever its shape:
// the retry hands back a record, a number or nothing once the lock is free.
TEST_F(CCall, TheRetryCarriesEveryCallShape) {
    fake_kelvor::Clock clock;
    int refusals = 0;
    const auto heldTwice = [&](const Call& c) -> std::uint32_t {
        // The counter is shared by the four functions and runs in cycles of three: values 0 and 1
        // are refused, 2 succeeds, 3 and 4 are refused, 5 succeeds. This lines up with the calls
        // only because each one ends on its third attempt.
        if (refusals++ % 3 < 2) return fake_kelvor::refuse(6, "held");
        // Results are written through the out-pointer at the given argument position, and only on
        // the accepted attempt, so a value seen by the test must come from the call that
        // succeeded. The datagram call has no result to write.
        if (c.name == "kelvor_stack_settings") c.out<kelvor_stack_settings_t>(1)->max_dialogs = 33;
        if (c.name == "kelvor_stack_transport_bind") *c.out<std::uint32_t>(6) = 65;
        if (c.name == "kelvor_codec_count") *c.out<std::size_t>(0) = 7;
        return 0;
    };
    for (const char* f : {"kelvor_stack_settings", "kelvor_stack_transport_bind", "kelvor_codec_count",
                          "kelvor_stack_receive_datagram"}) {
        fake_kelvor::on(f, heldTwice);
    }
    EXPECT_EQ(Kelvor::retryingBusy([&] { return Kelvor::stackSettings(7); }, clock).max_dialogs, 33u);
    EXPECT_EQ(Kelvor::retryingBusy([&] { return Kelvor::stackTransportBind(7, 0, 2, "a:1", "b:2", 5); }, clock), 65u);
    EXPECT_EQ(Kelvor::retryingBusy([&] { return Kelvor::codecCount(); }, clock), 7u);
    const std::uint8_t bytes[] = {1, 2, 3};
    Kelvor::retryingBusy([&] { Kelvor::stackReceiveDatagram(7, 0, bytes, "a:1", "b:2", 5); }, clock);
    // Four calls of three attempts make 12 engine calls, and the two refusals in each make 8
    // pauses.
    EXPECT_EQ(fake_kelvor::made().size(), 12u);
    EXPECT_EQ(clock.pauses(), 8);
}

TEST_F(CCall, ReceivedBytesWaitOutTheLockForAsLongAsTheStackLives) {
    fake_kelvor::Clock clock;
    fake_kelvor::on("kelvor_stack_receive_stream", [&](const Call&) -> std::uint32_t {
        // 2000 ms is well past the half second at which retryingBusy gives up, so this passes only
        // if delivery has no such deadline. Attempts at 0 to 2000 ms make 2001.
        return clock.elapsedMs() < 2000 ? fake_kelvor::refuse(6, "held") : 0;
    });
    const std::uint8_t bytes[] = {'S', 'I', 'P'};
    const auto deliver = [&] { Kelvor::stackReceiveStream(7, 64, bytes, 1000 + clock.elapsedMs()); };
    EXPECT_TRUE(Kelvor::deliverRetrying(deliver, [] { return false; }, clock));
    EXPECT_EQ(fake_kelvor::count("kelvor_stack_receive_stream"), 2001u);

    // Closed while waiting: the next attempt is not made and nothing is thrown.
    fake_kelvor::reset();
    fake_kelvor::Clock later;
    fake_kelvor::on("kelvor_stack_receive_stream", [](const Call&) { return fake_kelvor::refuse(6, "held"); });
    // The second argument tells whether the stack has closed. It turns true at 40 ms, so the
    // attempts at 0 to 39 are made and the one at 40 is not. The result false means the bytes were
    // not delivered.
    EXPECT_FALSE(Kelvor::deliverRetrying([&] { Kelvor::stackReceiveStream(7, 64, bytes, 1); },
                                         [&] { return later.elapsedMs() >= 40; }, later));
    EXPECT_EQ(fake_kelvor::count("kelvor_stack_receive_stream"), 40u);

    // Any other refusal ends the attempt with that error.
    fake_kelvor::reset();
    fake_kelvor::on("kelvor_stack_receive_stream", [](const Call&) { return fake_kelvor::refuse(12, "broken"); });
    // The clock still stands at 40 ms from the case above. That has no effect here, because the
    // stop condition is constantly false and the first refusal is thrown without a pause.
    EXPECT_THROW(Kelvor::deliverRetrying([&] { Kelvor::stackReceiveStream(7, 64, bytes, 1); },
                                         [] { return false; }, later),
                 KelvorError);
    EXPECT_EQ(fake_kelvor::count("kelvor_stack_receive_stream"), 1u);
}

// ---- records ------------------------------------------------------------------------------

template <class Record>
void expectSized(std::string_view name) {
    const Record record = Kelvor::sized<Record>();
    // Looking at raw bytes instead of fields also covers padding and any field added later.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    EXPECT_EQ(record.size, sizeof(Record)) << name;
    // The scan starts right after the size field, so it counts on size being the first member. A
    // failed ASSERT leaves just this helper, and the test goes on with the next record.
    for (std::size_t i = sizeof(record.size); i < sizeof(Record); ++i) ASSERT_EQ(bytes[i], 0) << name << " byte " << i;
    const auto row = std::find_if(Kelvor::recordLayouts.begin(), Kelvor::recordLayouts.end(),
                                  [&](const Kelvor::RecordLayout& r) { return r.name == name; });
    // The row must exist before it is dereferenced below; a record missing from the table would
    // otherwise read past its end.
    ASSERT_NE(row, Kelvor::recordLayouts.end()) << name;
    EXPECT_EQ(record.size, row->imported) << name;
    // The size compiled here must match the p64 column, so this check holds only in a build whose
    // layout is that one.
    EXPECT_EQ(row->imported, row->p64) << name;
}

TEST(SizedRecords, EverySizedRecordIsZeroButItsSize) {
    expectSized<kelvor_abi_version_t>("kelvor_abi_version_t");
    expectSized<kelvor_capabilities_t>("kelvor_capabilities_t");
    expectSized<kelvor_codec_info_t>("kelvor_codec_info_t");
    expectSized<kelvor_stack_config_t>("kelvor_stack_config_t");
    expectSized<kelvor_stack_settings_t>("kelvor_stack_settings_t");
    expectSized<kelvor_poll_result_t>("kelvor_poll_result_t");
    expectSized<kelvor_transmit_t>("kelvor_transmit_t");
    expectSized<kelvor_transport_failure_t>("kelvor_transport_failure_t");
    expectSized<kelvor_stream_opening_t>("kelvor_stream_opening_t");
    expectSized<kelvor_event_t>("kelvor_event_t");
}

TEST(RecordLayouts, OneRowPerRecordOfTheInterface) {
    const auto& rows = Kelvor::recordLayouts;
    // A record added to the interface needs a row in the table and a new count here. The first and
    // last names pin both ends of the order.
    EXPECT_EQ(rows.size(), 74u);
    EXPECT_EQ(rows.front().name, "kelvor_abi_version_t");
    EXPECT_EQ(rows.back().name, "kelvor_network_config_t");
    std::set<std::string_view> names;
    for (const auto& row : rows) {
        // insert reports false for a name already in the set, so a duplicated row fails even when
        // the total is still right.
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_EQ(row.imported, row.p64) << row.name;
        // The three layouts may tie but must not shrink from left to right. For kelvor_event_t
        // they are 248, 264 and 384.
        EXPECT_LE(row.p32a4, row.p32a8) << row.name;
        EXPECT_LE(row.p32a8, row.p64) << row.name;
    }
    const auto event = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.name == "kelvor_event_t"; });
    ASSERT_NE(event, rows.end());
    EXPECT_EQ(event->imported, 384u);
    EXPECT_EQ(event->p32a4, 248u);
    EXPECT_EQ(event->p32a8, 264u);
}

// ---- the interface check -------------------------------------------------------------------
// The check runs once per process, so each scenario runs in a process of its own: a death
// test re-executes this program for it. A scenario prints what went wrong and exits 1.

int refusedInterfaceScenario() {
    fake_kelvor::reset();
    fake_kelvor::on("kelvor_abi_check", [](const Call&) {
        return fake_kelvor::refuse(4, "this library provides ABI 1.11 and the caller was built against 1.12");
    });
    // The parent process sees only the exit code, so failures are counted and printed here instead
    // of going through the EXPECT macros, and any count above zero becomes exit code 1.
    int failures = 0;
    const auto expect = [&](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "FAILED: %s\n", what);
            ++failures;
        }
    };
    // The error is copied out of the handler so that the later ones can be compared with it.
    std::optional<KelvorError> first;
    try {
        Kelvor::stackColdStart(7, 1);
    } catch (const KelvorError& e) {
        first = e;
    }
    expect(first.has_value(), "the first call did not throw");
    // Without a first error there is nothing to compare with, and the code below would dereference
    // an empty optional.
    if (!first) return 1;
    expect(first->status() == KelvorStatus::unsupportedVersion, "the first call's status");
    expect(first->message() == "this library provides ABI 1.11 and the caller was built against 1.12",
           "the first call's sentence");
    // Every later call, of any kind and from any thread, throws the same stored error.
    const std::function<void()> later[] = {
        [] { (void)Kelvor::codecCount(); },
        [] { (void)Kelvor::stackSettings(7); },
        [] { (void)Kelvor::abiVersion(); },
        [] { Kelvor::abiCheck(1, 12); },
        [] { (void)Kelvor::statusName(6); },
        [] { (void)Kelvor::lastErrorMessage(); },
        [] { Kelvor::stackColdStart(7, 2); },
    };
    for (const auto& call : later) {
        try {
            call();
            expect(false, "a later call did not throw");
        } catch (const KelvorError& e) {
            expect(e == *first, "a later call threw another error");
        }
    }
    // The error has to be caught inside the thread, since one that escapes it would terminate the
    // process. The thread also writes `failures`, a plain int, which is sound because the main
    // thread only waits in join meanwhile.
    std::thread other([&] {
        try {
            Kelvor::stackDestroy(7);
            expect(false, "a call on another thread did not throw");
        } catch (const KelvorError& e) {
            expect(e == *first, "a call on another thread threw another error");
        }
    });
    other.join();
    const auto calls = fake_kelvor::calls();
    expect(fake_kelvor::count("kelvor_abi_check") == 1, "the engine was asked more than once");
    expect(calls.front() == (Call{"kelvor_abi_check", {num(1), num(12)}}), "the check asked for another version");
    // made() leaves out the interface check, which calls() includes, so it must be empty although
    // the engine was asked once.
    expect(fake_kelvor::made().empty(), "a call reached the engine");
    return failures == 0 ? 0 : 1;
}

// No handler is set for the check, so the fake accepts the version and all eight threads can go
// through.
int concurrentFirstCallersScenario() {
    fake_kelvor::reset();
    int failures = 0;
    std::vector<std::thread> threads;
    // Atomic because eight threads increment it; `failures` is touched by the main thread alone.
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // Nothing is caught here: an error would terminate the process, and the parent would
            // then not see exit code 0.
            Kelvor::stackColdStart(7, 1);
            ++done;
        });
    }
    for (auto& t : threads) t.join();
    if (done != 8) ++failures;
    if (fake_kelvor::count("kelvor_abi_check") != 1) {
        std::fprintf(stderr, "FAILED: the engine was asked %zu times\n", fake_kelvor::count("kelvor_abi_check"));
        ++failures;
    }
    // The check must come first in the record, so no thread may reach the engine while another is
    // still checking.
    if (fake_kelvor::calls().front().name != "kelvor_abi_check") ++failures;
    return failures == 0 ? 0 : 1;
}

TEST(InterfaceCheck, ARefusedVersionIsThrownByEveryLaterCallWithoutReachingTheEngine) {
    // The threadsafe style starts the program anew for the scenario. A plain fork would inherit a
    // check already done by an earlier test in this process, and the scenario would never see a
    // first call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(refusedInterfaceScenario()), ::testing::ExitedWithCode(0), "");
}

TEST(InterfaceCheck, ConcurrentFirstCallersShareOneCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern matches any output, so the exit code alone decides.
    EXPECT_EXIT(std::exit(concurrentFirstCallersScenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
