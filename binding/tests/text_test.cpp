// Texts and header lists lent to C, and the interface's numbers as the binding reads them.
#include <gtest/gtest.h>

#include "binding/c/constants.hpp"
#include "binding/c/enums.hpp"
#include "binding/c/text.hpp"

namespace {

// Absence and emptiness both arrive with count 0, so the pointer alone tells them apart: null for
// a missing text, non-null for an empty one. The body runs inside with(), and its result comes
// back as the result of with().
TEST(CStrings, AbsentStaysApartFromEmpty) {
    const std::vector<std::optional<std::string>> texts{std::nullopt, std::string(), std::string(20, 'x'),
                                                        std::string("sip:alice@example.com")};
    // The body returns the number of pairs, so the check on seen below shows that a body's value
    // passes through unchanged: four texts in, 4 out.
    const auto seen = CStrings::with(texts, [&](std::span<const CString> pairs) {
        EXPECT_EQ(pairs.size(), texts.size());
        EXPECT_EQ(pairs[0].pointer, nullptr);
        EXPECT_EQ(pairs[0].count, 0u);
        EXPECT_NE(pairs[1].pointer, nullptr);
        EXPECT_EQ(pairs[1].count, 0u);
        EXPECT_NE(pairs[2].pointer, nullptr);
        EXPECT_EQ(pairs[2].count, 20u);
        // The text is rebuilt from pointer and count together, so this check does not depend on a
        // terminating zero.
        EXPECT_EQ(std::string_view(pairs[3].pointer, pairs[3].count), "sip:alice@example.com");
        return pairs.size();
    });
    EXPECT_EQ(seen, 4u);

    // Expectations inside a body that never runs would pass unnoticed. The flag proves that an
    // empty list still calls the body, with an empty span.
    bool called = false;
    CStrings::with({}, [&](std::span<const CString> pairs) {
        called = true;
        EXPECT_TRUE(pairs.empty());
    });
    EXPECT_TRUE(called);

    // The body's error is the operation's error.
    EXPECT_THROW(CStrings::with(texts, [](std::span<const CString>) -> int { throw std::runtime_error("refused"); }),
                 std::runtime_error);
}

// The shape of kelvor_header_t, which the header list is filled into.
struct HeaderElement {
    // Pointer and length travel as separate fields, name before value. The elements are filled in
    // as this type, so the order and types of its fields have to stay those of the C struct.
    const char* name;
    std::size_t name_len;
    const char* value;
    std::size_t value_len;
};

// Names and values of different lengths, with one empty value and one empty name, make a swapped
// pair or a shifted offset visible. Here an empty text becomes a null pointer with length 0,
// unlike in CStrings, where it keeps a non-null pointer.
TEST(HeaderLists, EachHeaderPointsAtItsOwnNameAndValue) {
    const std::vector<KelvorHeader> headers{
        {"X-Account", "work"}, {"Subject", ""}, {"P-Preferred-Identity", "<sip:+15551234@example.com>"}, {"", "v"}};
    KelvorHeader::withUnsafeArray<HeaderElement>(headers, [](std::span<const HeaderElement> elements) {
        // A fatal check, since the lines below index up to elements[3]. It leaves the lambda only,
        // not the whole test.
        ASSERT_EQ(elements.size(), 4u);
        EXPECT_EQ(std::string_view(elements[0].name, elements[0].name_len), "X-Account");
        EXPECT_EQ(std::string_view(elements[0].value, elements[0].value_len), "work");
        EXPECT_EQ(std::string_view(elements[1].name, elements[1].name_len), "Subject");
        EXPECT_EQ(elements[1].value, nullptr);
        EXPECT_EQ(elements[1].value_len, 0u);
        EXPECT_EQ(std::string_view(elements[2].name, elements[2].name_len), "P-Preferred-Identity");
        EXPECT_EQ(std::string_view(elements[2].value, elements[2].value_len), "<sip:+15551234@example.com>");
        // An empty name follows the same rule as an empty value, and the value beside it must
        // still arrive whole.
        EXPECT_EQ(elements[3].name, nullptr);
        EXPECT_EQ(elements[3].name_len, 0u);
        EXPECT_EQ(std::string_view(elements[3].value, elements[3].value_len), "v");
    });
    KelvorHeader::withUnsafeArray<HeaderElement>({}, [](std::span<const HeaderElement> elements) {
        EXPECT_EQ(elements.data(), nullptr);
        EXPECT_EQ(elements.size(), 0u);
    });
}

// Takes a number to its case and back to a number, so a test can check a value without naming the
// case. A number with no case gives nullopt: for KelvorAudioChange 6 gives 6 and 0 gives nothing.
template <class E>
std::optional<std::uint32_t> rawOf(std::uint32_t raw) {
    const auto e = kelvor_enum_case<E>(raw);
    return e ? std::optional<std::uint32_t>(kelvor_raw_value(*e)) : std::nullopt;
}

// The conversions are probed at the edges of their ranges, where a shifted case would show.
// KelvorTransport runs from 1 (udp) to 5 (wss), so 0 and 6 must both give nullopt rather than a
// nearby case.
TEST(InterfaceEnumerations, CasesFromTheirFirstNumberAndNoneOutside) {
    EXPECT_EQ(kelvor_enum_case<KelvorTransport>(1), KelvorTransport::udp);
    EXPECT_EQ(kelvor_enum_case<KelvorTransport>(5), KelvorTransport::wss);
    EXPECT_EQ(kelvor_enum_case<KelvorTransport>(0), std::nullopt);
    EXPECT_EQ(kelvor_enum_case<KelvorTransport>(6), std::nullopt);
    EXPECT_EQ(kelvor_enum_case<KelvorIce>(4), KelvorIce::lite);
    EXPECT_EQ(kelvor_enum_case<KelvorIce>(5), std::nullopt);
    EXPECT_EQ(kelvor_enum_case<KelvorDtmf>(1), KelvorDtmf::rtp);
    EXPECT_EQ(kelvor_enum_case<KelvorDtmf>(4), KelvorDtmf::inBand);
    EXPECT_EQ(kelvor_enum_case<KelvorSrtp>(0), std::nullopt);
    EXPECT_EQ(kelvor_enum_case<KelvorSrtp>(7), KelvorSrtp::bestEffort);
    EXPECT_EQ(kelvor_enum_case<KelvorSrtp>(8), std::nullopt);
    EXPECT_EQ(kelvor_enum_case<KelvorAnswerMode>(2), KelvorAnswerMode::auto_);
    // Zero is a real case here, while KelvorTransport and KelvorSrtp reject it, so 0 cannot be
    // treated as "no value" for all enumerations alike.
    EXPECT_EQ(kelvor_enum_case<KelvorToggle>(0), KelvorToggle::default_);
    EXPECT_EQ(kelvor_enum_case<KelvorLogLevel>(5), KelvorLogLevel::trace);
    EXPECT_EQ(kelvor_enum_case<KelvorLogLevel>(6), std::nullopt);
    EXPECT_EQ(kelvor_enum_case<KelvorDigitSource>(2), KelvorDigitSource::inBand);
    EXPECT_EQ(kelvor_enum_case<KelvorStunServerState>(2), KelvorStunServerState::allFailed);
    EXPECT_EQ(kelvor_enum_case<KelvorPathOutcome>(14), KelvorPathOutcome::lost);
    EXPECT_EQ(kelvor_enum_case<KelvorIdentityText>(19), KelvorIdentityText::isupRedirecting);
    EXPECT_EQ(kelvor_enum_case<KelvorIdentityText>(20), std::nullopt);
    EXPECT_EQ(kelvor_enum_case<KelvorVerificationFailure>(14), KelvorVerificationFailure::destMismatch);
    EXPECT_EQ(kelvor_enum_case<KelvorSubscriptionEnd>(15), KelvorSubscriptionEnd::expired);
    EXPECT_EQ(rawOf<KelvorAudioChange>(6), 6u);
    EXPECT_EQ(rawOf<KelvorAudioChange>(0), std::nullopt);
    EXPECT_EQ(rawOf<KelvorRecovery>(6), 6u);
}

TEST(InviteLimits, PresetsAreTheInterfaceNumbers) {
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(InviteLimit::standard, (InviteLimit{10, 2000}));
    EXPECT_EQ(InviteLimit::voiceAgent, (InviteLimit{128, 50}));
    EXPECT_NE(InviteLimit::standard, InviteLimit::voiceAgent);
    // Differs from the preset in the second number alone, 2001 against 2000, which shows that the
    // comparison looks at that number too.
    EXPECT_NE(InviteLimit::standard, (InviteLimit{10, 2001}));
}

}  // namespace
