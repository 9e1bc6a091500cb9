// Caller identity and answer-mode reading over the fake engine: the lists are paired by
// index, texts too long for the first buffer are read again at the size the engine names,
// a busy stack during any read is waited out, and any other refusal fails the whole read.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "binding/calls/identity.hpp"
#include "fake_kelvor.hpp"

namespace {

using fake_kelvor::Call;
using K = KelvorIdentityText;
using Texts = std::vector<std::optional<std::string>>;

// The fake looks neither handle up. Each test passes both through the reader, and the first one
// checks that each recorded call carries them as its first two arguments.
constexpr std::uint64_t stackHandle = 0x10001;
constexpr std::uint64_t callHandle = 0x20002;

// An engine whose call carries `lists`: each kind a list of texts, none standing for an
// entry whose text is empty.
class IdentityEngine {
public:
    // The place of a text in its vector is the index the engine answers it under. A kind missing
    // from the map counts as an empty list, so a test names only the kinds it needs.
    std::map<K, std::vector<std::string>> lists;
    // Refusals to answer before the real answer, per (kind, index) of a text read.
    std::map<std::pair<K, std::size_t>, std::vector<std::uint32_t>> textRefusals;

    // Both handlers capture `this`, so the engine must outlive each call made through them. They
    // look at the lists and refusals at call time, which lets a test change either after
    // installing and have the next read see it.
    void install() {
        fake_kelvor::on("kelvor_call_identity_count", [this](const Call& c) -> std::uint32_t {
            const auto which = static_cast<K>(c.args[2].number);
            *c.out<std::uint32_t>(3) = static_cast<std::uint32_t>(list(which).size());
            return 0;
        });
        // The arguments are ordered differently from the count call: here the index is argument 2
        // and the kind argument 3, followed by the buffer, its capacity and the place for the
        // needed size. The count call has the kind at 2.
        fake_kelvor::on("kelvor_call_identity_text", [this](const Call& c) -> std::uint32_t {
            const auto index = static_cast<std::size_t>(c.args[2].number);
            const auto which = static_cast<K>(c.args[3].number);
            // Looking a pair up with [] adds an empty queue when the test set none, and an empty
            // queue means the real answer is given at once. Each read takes one refusal off the
            // front, so a queue of 30 makes the first 30 reads of that entry fail and the 31st
            // succeed.
            auto& refusals = textRefusals[{which, index}];
            if (!refusals.empty()) {
                // Copied out before the erase, which destroys the element that front() refers to.
                const std::uint32_t status = refusals.front();
                refusals.erase(refusals.begin());
                return fake_kelvor::refuse(status, "refused for the test");
            }
            const auto& texts = list(which);
            // A read past the end is refused rather than answered with an empty text, so a reader
            // that pairs a long list with a shorter one must mind the shorter count or the whole
            // read fails.
            if (index >= texts.size()) {
                return fake_kelvor::refuse(1, "index " + std::to_string(index) + " is past the " +
                                                  std::to_string(texts.size()) + " entries there are");
            }
            // The needed size, terminator included, is stored before the capacity is checked, so a
            // refusal for a small buffer still tells the caller what to ask for. A text of 255
            // characters needs 256 and fits a buffer of 256; one of 256 needs 257 and is refused.
            const std::string& t = texts[index];
            *c.out<std::size_t>(6) = t.size() + 1;
            if (c.args[5].number < t.size() + 1) return fake_kelvor::refuse(5, "buffer too small");
            char* buffer = c.out<char>(4);
            // Copied by length and not as a C string, so a NUL inside the text reaches the reader
            // along with what follows it.
            std::memcpy(buffer, t.data(), t.size());
            buffer[t.size()] = '\0';
            return 0;
        });
    }

private:
    const std::vector<std::string>& list(K which) {
        // Static because the function returns a reference: a local empty vector would be gone
        // before the caller could take its size.
        static const std::vector<std::string> none;
        auto found = lists.find(which);
        return found == lists.end() ? none : found->second;
    }
};

// gtest builds a new fixture for each test, so lists, refusals and the pause count start empty.
// The reset goes before the install because the tests compare exact lists of recorded calls, which
// must hold only their own.
struct Identity : ::testing::Test {
    void SetUp() override {
        fake_kelvor::reset();
        engine.install();
    }
    // The capacities the text reads of one kind were made with, in order.
    static std::vector<std::uint64_t> capacities(K which) {
        // Refused reads are listed too, so a text that had to be read twice shows up as two
        // capacities.
        std::vector<std::uint64_t> out;
        for (const Call& c : fake_kelvor::made()) {
            if (c.name == "kelvor_call_identity_text" && c.args[3].number == static_cast<std::uint32_t>(which)) {
                out.push_back(c.args[5].number);
            }
        }
        return out;
    }
    IdentityEngine engine;
    fake_kelvor::Clock clock;
};

TEST_F(Identity, ListsArePairedByIndexOnly) {
    // The lists differ in length on purpose. Four URIs meet two display names, so the entries at
    // index 2 and 3 have no name, and the name "Two" belongs to the empty URI at index 1 and goes
    // away with it.
    engine.lists[K::asserted] = {"sip:one@a", "", "tel:+15550100", "sip:four@a"};
    engine.lists[K::assertedDisplay] = {"One", "Two"};
    engine.lists[K::remoteParty] = {"sip:rp@b"};
    engine.lists[K::diversion] = {"sip:desk@c", "sip:front@c", "sip:main@c"};
    // An empty partner text and a missing one come out alike: the second diversion has an empty
    // display and the third has none, and both are expected as nullopt.
    engine.lists[K::diversionDisplay] = {"Desk", ""};
    engine.lists[K::diversionReason] = {"no-answer", "unconditional", "user-busy"};
    engine.lists[K::history] = {"sip:h1@d", "sip:h2@d"};
    // One index more than there are history URIs. The URI list sets the number of entries, so
    // "1.2" is expected nowhere in the result.
    engine.lists[K::historyIndex] = {"1", "1.1", "1.2"};
    engine.lists[K::isupAdditionalCalling] = {"5550101", "", "5550102"};

    CallEventData data;
    data.identityTrusted = true;
    // The single asserted party is taken from the payload, not from the first entry of the
    // engine's list; the test without a payload has a list entry and still expects no single
    // party.
    data.assertedUri = "sip:one@a";
    data.assertedDisplay = "One";
    data.verstat = KelvorVerstat::passed;
    data.privacy = Kelvor::Privacy{Kelvor::Privacy::id | Kelvor::Privacy::user};
    const Kelvor::CallerIdentity id = IdentityReader::identity(stackHandle, callHandle, data, clock);

    EXPECT_TRUE(id.trusted);
    EXPECT_EQ(id.asserted, (Kelvor::Party{"sip:one@a", "One"}));
    // The empty second URI is skipped, yet the third keeps its own place in the display list.
    EXPECT_EQ(id.assertedParties, (std::vector<Kelvor::Party>{
                                      {"sip:one@a", "One"}, {"tel:+15550100", std::nullopt}, {"sip:four@a", std::nullopt}}));
    EXPECT_EQ(id.remoteParties, (std::vector<Kelvor::Party>{{"sip:rp@b", std::nullopt}}));
    EXPECT_EQ(id.diversions, (std::vector<Kelvor::Diversion>{{"sip:desk@c", "Desk", "no-answer"},
                                                             {"sip:front@c", std::nullopt, "unconditional"},
                                                             {"sip:main@c", std::nullopt, "user-busy"}}));
    EXPECT_EQ(id.history, (std::vector<Kelvor::HistoryEntry>{{"sip:h1@d", "1"}, {"sip:h2@d", "1.1"}}));
    ASSERT_TRUE(id.isup.has_value()) << "additional numbers alone make an ISUP caller";
    EXPECT_EQ(id.isup->calling, std::nullopt);
    // These numbers have no partner list, so the empty one in the middle is dropped and the rest
    // close up.
    EXPECT_EQ(id.isup->additionalCalling, (std::vector<std::string>{"5550101", "5550102"}));
    EXPECT_EQ(id.verstat, KelvorVerstat::passed);
    EXPECT_EQ(id.privacy, data.privacy);
    EXPECT_EQ(clock.pauses(), 0);

    // Every read names the stack and the call; the kinds go in the order the identity reads them.
    std::vector<std::uint64_t> counted;
    for (const Call& c : fake_kelvor::made()) {
        EXPECT_EQ(c.args[0].number, stackHandle) << c;
        EXPECT_EQ(c.args[1].number, callHandle) << c;
        if (c.name == "kelvor_call_identity_count") counted.push_back(c.args[2].number);
    }
    // Raw numbers rather than enumerators, so a changed value in the enum fails here as well as a
    // changed order. Thirteen entries, none repeated: each kind is counted once per identity.
    EXPECT_EQ(counted, (std::vector<std::uint64_t>{5, 6, 7, 8, 9, 16, 17, 18, 19, 1, 2, 3, 4}));
}

TEST_F(Identity, WithoutAPayloadTheListsStillComeFromTheEngine) {
    engine.lists[K::asserted] = {"sip:x@y"};
    // Two calling numbers, of which only the first is expected as the caller's.
    engine.lists[K::isupCalling] = {"5550199", "5550198"};
    const Kelvor::CallerIdentity id = IdentityReader::identity(stackHandle, callHandle, std::nullopt, clock);
    EXPECT_FALSE(id.trusted);
    EXPECT_EQ(id.asserted, std::nullopt);
    EXPECT_EQ(id.verstat, KelvorVerstat::none);
    EXPECT_TRUE(id.privacy.empty());
    EXPECT_EQ(id.assertedParties, (std::vector<Kelvor::Party>{{"sip:x@y", std::nullopt}}));
    ASSERT_TRUE(id.isup.has_value());
    EXPECT_EQ(id.isup->calling, "5550199");

    // The installed handlers read these same lists, so clearing them is enough to change the next
    // answer. With no ISUP text at all the member is expected to be absent, not present and empty.
    engine.lists.clear();
    EXPECT_EQ(IdentityReader::identity(stackHandle, callHandle, std::nullopt, clock).isup, std::nullopt);
}

TEST_F(Identity, ATextLongerThanTheFirstBufferIsReadAgainAtTheSizeTheEngineNames) {
    const std::string long_uri = "sip:" + std::string(300, 'a') + "@example.com";
    // The two sides of the limit: 255 characters plus the terminator fill the first buffer of 256
    // exactly, while 256 characters are one too many.
    const std::string just_fits(255, 'b');
    const std::string one_over(256, 'c');
    engine.lists[K::history] = {long_uri, just_fits, one_over};
    EXPECT_EQ(IdentityReader::texts(stackHandle, callHandle, K::history, clock),
              (Texts{long_uri, just_fits, one_over}));
    // Five reads for three texts. The URI has 316 characters, so it is refused at 256 and read at
    // 317. The next text starts again at 256 instead of keeping the larger size, and the last goes
    // from 256 to 257.
    EXPECT_EQ(capacities(K::history),
              (std::vector<std::uint64_t>{256, long_uri.size() + 1, 256, 256, one_over.size() + 1}));
}

TEST_F(Identity, TextsAreRepairedAndEmptyOnesAreNone) {
    // The byte FF can't occur in UTF-8 and is expected back as the replacement character U+FFFD,
    // while the valid two-byte letter stays as it is. The last text is given its length of 8
    // because a string built from the bare literal would end at the NUL.
    engine.lists[K::alertName] = {"", "Caf\xC3\xA9", "bad\xFF", std::string("cut\0here", 8)};
    EXPECT_EQ(IdentityReader::texts(stackHandle, callHandle, K::alertName, clock),
              (Texts{std::nullopt, "Caf\xC3\xA9", "bad\xEF\xBF\xBD", std::string("cut\0here", 8)}));
}

// The poll loop holds the stack's lock during each turn: a text read from another thread
// that meets it waits for the turn to end rather than failing the whole identity.
TEST_F(Identity, ABusyStackDuringTheIndexReadsIsWaitedOut) {
    engine.lists[K::diversion] = {"sip:a@b", "sip:c@d"};
    engine.lists[K::alertInfo] = {"http://ring/a"};
    // Only the second diversion is refused, so the entry before it has already been read when the
    // waiting starts. Each refusal costs one pause, hence the 30 expected below.
    engine.textRefusals[{K::diversion, 1}] = std::vector<std::uint32_t>(30, 6);
    engine.textRefusals[{K::alertInfo, 0}] = {24, 6, 24};  // clock behind passes with time too
    const Kelvor::CallerIdentity id = IdentityReader::identity(stackHandle, callHandle, std::nullopt, clock);
    EXPECT_EQ(id.diversions.size(), 2u);
    EXPECT_EQ(clock.pauses(), 30);
    const Kelvor::Answering a = IdentityReader::answering(stackHandle, callHandle, std::nullopt, clock);
    EXPECT_EQ(a.alertInfo, (std::vector<Kelvor::AlertInfo>{{"http://ring/a", std::nullopt}}));
    // The same clock runs on from the identity read, so this is a total: 30 pauses before and 3
    // for the alert text. It also shows that the identity left the alert lists alone, or their
    // refusals would have been used up earlier.
    EXPECT_EQ(clock.pauses(), 33);
}

TEST_F(Identity, ARefusalFailsTheWholeRead) {
    struct Row {
        const char* what;
        std::vector<std::uint32_t> refusals;
        KelvorStatus thrown;
        int pauses;
    };
    // The busy row queues 600 refusals because the queue must outlast the limit of 500 pauses; a
    // shorter one would run out and let the read succeed. In the last row a third attempt would
    // get the real text, so the expected error shows that the read gives up by the second, without
    // pausing.
    const Row rows[] = {
        {"a stale call", {3}, KelvorStatus::staleHandle, 0},
        {"a busy stack for longer than half a second", std::vector<std::uint32_t>(600, 6), KelvorStatus::busy, 500},
        {"too small twice", {5, 5}, KelvorStatus::bufferTooSmall, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fake_kelvor::reset();
        // An engine of its own for each row, since the busy row ends with refusals still queued.
        // It is installed after the reset and so answers in place of the fixture's engine.
        IdentityEngine e;
        e.lists[K::remoteParty] = {"sip:r@s"};
        e.textRefusals[{K::remoteParty, 0}] = row.refusals;
        e.install();
        fake_kelvor::Clock c;
        try {
            (void)IdentityReader::identity(stackHandle, callHandle, std::nullopt, c);
            ADD_FAILURE() << "no error";
        } catch (const KelvorError& error) {
            EXPECT_EQ(error.status(), row.thrown);
            // The engine's own message must reach the caller together with the status.
            EXPECT_EQ(error.message(), "refused for the test");
        }
        EXPECT_EQ(c.pauses(), row.pauses);
    }
}

TEST_F(Identity, AnsweringComesFromThePayloadAndTheAlertLists) {
    // The empty entry at index 1 takes the name "B" with it, and the third keeps index 2, where
    // there is no name.
    engine.lists[K::alertInfo] = {"http://ring/a", "", "http://ring/c"};
    engine.lists[K::alertName] = {"A", "B"};
    CallEventData data;
    data.answerMode = KelvorAnswerMode::auto_;
    data.answerModeRequired = true;
    // Zero is a real value here, to be told apart from no value: with the payload 0 is expected,
    // and without it nullopt.
    data.answerAfterMs = 0;
    data.ringSource = KelvorRingSource::internal;
    const Kelvor::Answering with = IdentityReader::answering(stackHandle, callHandle, data, clock);
    EXPECT_EQ(with.mode, KelvorAnswerMode::auto_);
    EXPECT_TRUE(with.modeRequired);
    EXPECT_EQ(with.privMode, KelvorAnswerMode::none);
    EXPECT_EQ(with.answerAfterMs, 0u);
    EXPECT_EQ(with.ringSource, KelvorRingSource::internal);
    EXPECT_EQ(with.alertInfo,
              (std::vector<Kelvor::AlertInfo>{{"http://ring/a", "A"}, {"http://ring/c", std::nullopt}}));

    const Kelvor::Answering without = IdentityReader::answering(stackHandle, callHandle, std::nullopt, clock);
    EXPECT_EQ(without.mode, KelvorAnswerMode::none);
    EXPECT_EQ(without.answerAfterMs, std::nullopt);
    EXPECT_EQ(without.ringSource, KelvorRingSource::unknown);
    // The alert lists are read from the engine whether or not there is a payload, so both results
    // must agree.
    EXPECT_EQ(without.alertInfo, with.alertInfo);
}

TEST_F(Identity, TheCountAloneIsOneCallWithoutRetry) {
    // Takes the place of the fixture's count handler and answers busy each time, so a retry inside
    // the call would show up in the number of calls below.
    fake_kelvor::on("kelvor_call_identity_count", [](const Call&) { return fake_kelvor::refuse(6, "in use"); });
    try {
        (void)Kelvor::callIdentityCount(stackHandle, callHandle, 16);
        ADD_FAILURE() << "no error";
    } catch (const KelvorError& error) {
        EXPECT_EQ(error.status(), KelvorStatus::busy);
    }
    EXPECT_EQ(fake_kelvor::count("kelvor_call_identity_count"), 1u);
}

// Needs no engine: the body passed to the read plays its part, records each capacity it is offered
// and throws what the row asks for.
TEST(ProtocolTextRead, GrowsOnceAndThrowsWhatItCannotRead) {
    struct Row {
        const char* what;
        std::string text;          // what the body writes when it fits
        std::size_t refuseBelow;   // capacities below this answer buffer too small
        std::uint32_t otherError;  // a refusal the body throws instead, or 0
        std::optional<std::string> read;
        std::optional<KelvorStatus> thrown;
        std::vector<std::size_t> tried;
    };
    // The row that grows refuses below 2001, which is 2000 characters and the terminator, so 1024
    // fails and 65536 does. Needing 70000 fails at both sizes, and the error of the second try is
    // the one thrown. A refusal of another kind ends the read after the first try.
    const Row rows[] = {
        {"fits", "short", 0, 0, "short", std::nullopt, {1024}},
        {"empty", "", 0, 0, "", std::nullopt, {1024}},
        {"grows", std::string(2000, 'x'), 2001, 0, std::string(2000, 'x'), std::nullopt, {1024, 65536}},
        {"too long for both", "", 70000, 0, std::nullopt, KelvorStatus::bufferTooSmall, {1024, 65536}},
        {"another refusal", "", 0, 3, std::nullopt, KelvorStatus::staleHandle, {1024}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::size_t> tried;
        auto body = [&](char* buffer, std::size_t capacity) -> std::size_t {
            tried.push_back(capacity);
            // Checked on each try, so the larger buffer has to arrive zeroed too.
            for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0') << "a zeroed buffer";
            if (row.otherError) throw KelvorError(static_cast<std::int32_t>(row.otherError), "no");
            if (capacity < row.refuseBelow) throw KelvorError(KelvorStatus::bufferTooSmall, "small");
            std::memcpy(buffer, row.text.data(), row.text.size());
            // The returned size counts the terminator, which the read leaves out of its text:
            // "short" returns 6 and is read as 5 characters, and an empty text returns 1.
            return row.text.size() + 1;
        };
        try {
            const std::string read = ProtocolText::read(body);
            // Compared as optionals so that the wrong outcome fails by itself: a text read in a
            // row that expects an error meets nullopt here, and an error in a row that expects a
            // text meets nullopt below.
            EXPECT_EQ(std::optional<std::string>(read), row.read);
        } catch (const KelvorError& error) {
            EXPECT_EQ(error.status(), row.thrown);
        }
        EXPECT_EQ(tried, row.tried);
    }
}

}  // namespace
