#include "kelvor-core/isup/isup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"

namespace kelvor::isup {
namespace {

using fixtures::Bytes;

std::vector<std::uint8_t> value_of(std::optional<IsupBytes> v) {
    if (!v) return {};
    return {v->begin(), v->end()};
}

TEST(IsupParse, ReadsEachKindsLayout) {
    struct Case {
        const char* name;
        const Bytes& bytes;
        MessageKind kind;
        std::size_t fixed;
        std::optional<Bytes> variable;
        std::vector<std::uint8_t> codes;  // the optional parameters in order
    };
    const Case cases[] = {
        {"IAM", fixtures::kIam, MessageKind::Iam, 5, Bytes{0x03, 0x90, 0x12, 0x52, 0x55, 0x21, 0x43},
         {10, 40, 11, 19, 192}},
        {"ACM", fixtures::kAcm, MessageKind::Acm, 2, std::nullopt, {41}},
        {"CPG", fixtures::kCpg, MessageKind::Cpg, 1, std::nullopt, {17, 12}},
        {"ANM", fixtures::kAnm, MessageKind::Anm, 0, std::nullopt, {33, 17}},
        {"REL", fixtures::kRel, MessageKind::Rel, 0, Bytes{0x80, 0x90}, {}},
        {"REL busy", fixtures::kRelBusy, MessageKind::Rel, 0, Bytes{0x02, 0x80, 0x91}, {19}},
        {"RLC", fixtures::kRlc, MessageKind::Rlc, 0, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = parse(c.bytes);
        ASSERT_TRUE(m.has_value()) << m.error().message();
        EXPECT_EQ(m->kind, c.kind);
        EXPECT_EQ(m->message_type, c.bytes[0]);
        EXPECT_EQ(m->fixed.size(), c.fixed);
        if (c.fixed > 0) {
            EXPECT_EQ(m->fixed.data(), c.bytes.data() + 1);  // borrowed, not copied
        }
        ASSERT_EQ(m->variable.has_value(), c.variable.has_value());
        if (c.variable) {
            EXPECT_EQ(value_of(m->variable), *c.variable);
        }
        std::vector<std::uint8_t> codes;
        auto walk = m->parameters();
        while (auto p = walk.next()) codes.push_back(p->code);
        EXPECT_EQ(codes, c.codes);
    }
}

TEST(IsupParse, ShortAndOtherMessages) {
    // An ANM of the message type alone, and one whose optional pointer points
    // exactly at the end.
    for (const Bytes& bytes : {Bytes{0x09}, Bytes{0x09, 0x01}, Bytes{0x10}}) {
        auto m = parse(bytes);
        ASSERT_TRUE(m.has_value()) << m.error().message();
        EXPECT_TRUE(m->optional_part.empty());
        EXPECT_FALSE(m->parameters().next().has_value());
    }
    // Message type 3 is not read any further, whatever follows.
    const Bytes type3 = {0x03, 0xFF, 0xFF, 0x00};
    auto other = parse(type3);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->kind, MessageKind::Other);
    EXPECT_EQ(other->message_type, 3);
    EXPECT_TRUE(other->fixed.empty());
    EXPECT_FALSE(other->variable.has_value());
    EXPECT_FALSE(other->parameters().next().has_value());
    EXPECT_FALSE(other->backward_call().has_value());
    EXPECT_FALSE(other->cause().has_value());
    // An ACM without the optional part pointer has no optional part.
    const Bytes bare_acm = {0x06, 0x16, 0x14};
    auto acm = parse(bare_acm);
    ASSERT_TRUE(acm.has_value());
    EXPECT_TRUE(acm->optional_part.empty());
    // Bytes after the end of optional parameters are not walked.
    const Bytes after_end = {0x09, 0x01, 0x00, 0x21};
    auto trailing = parse(after_end);
    ASSERT_TRUE(trailing.has_value());
    EXPECT_FALSE(trailing->parameters().next().has_value());
}

TEST(IsupParse, EveryRefusalHasItsSentence) {
    const std::string fixed = "the ISUP message ends inside its mandatory fixed part";
    const std::string pointers = "the ISUP message ends inside its pointers";
    const std::string variable_nowhere = "the ISUP pointer to its mandatory variable part points nowhere";
    const std::string variable_cut = "the ISUP message ends inside its mandatory variable part";
    const std::string optional_nowhere = "the ISUP pointer to its optional part points nowhere";
    const std::string optional_cut = "the ISUP message ends inside its optional part";
    struct Case {
        const char* what;
        Bytes bytes;
        const std::string& sentence;
    };
    const Case cases[] = {
        {"IAM of 5 octets", {0x01, 0x00, 0x60, 0x01, 0x0A}, fixed},
        {"IAM without its pointers", {0x01, 0x00, 0x60, 0x01, 0x0A, 0x00}, pointers},
        {"IAM called party pointer 0", {0x01, 0x00, 0x60, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x01, 0x03}, variable_nowhere},
        {"IAM called party pointer past the end", {0x01, 0x00, 0x60, 0x01, 0x0A, 0x00, 0x05, 0x00, 0x01}, variable_nowhere},
        {"IAM called party pointer at the end", {0x01, 0x00, 0x60, 0x01, 0x0A, 0x00, 0x02, 0x00}, variable_nowhere},
        {"IAM called party longer than the message", {0x01, 0x00, 0x60, 0x01, 0x0A, 0x00, 0x02, 0x00, 0x07, 0x03, 0x90},
         variable_cut},
        {"ACM with one octet of indicators", {0x06, 0x16}, fixed},
        {"CPG alone", {0x2C}, fixed},
        {"CON alone", {0x07}, fixed},
        {"REL alone", {0x0C}, pointers},
        {"REL cause pointer 0", {0x0C, 0x00, 0x00}, variable_nowhere},
        {"REL cause cut", {0x0C, 0x02, 0x00, 0x02, 0x80}, variable_cut},
        {"ANM optional pointer past the end", {0x09, 0x02}, optional_nowhere},
        {"ACM optional pointer past the end", {0x06, 0x16, 0x14, 0x03, 0x00}, optional_nowhere},
        {"REL optional pointer past the end", {0x0C, 0x02, 0x09, 0x02, 0x80, 0x90}, optional_nowhere},
        {"parameter longer than the message", {0x09, 0x01, 0x21, 0x08, 0x84, 0x13}, optional_cut},
        {"code without its length", {0x09, 0x01, 0x11, 0x02, 0x16, 0x14, 0x21}, optional_cut},
        {"no end octet and a cut parameter", {0x2C, 0x01, 0x01, 0x11, 0x02, 0x16, 0x14, 0x0C, 0x06, 0x84}, optional_cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = parse(c.bytes);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().message(), c.sentence);
    }
    auto empty = parse(Bytes{});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "an ISUP message with no message type");
    EXPECT_EQ((IsupError{IsupError::CannotBeWritten, IsupError::OptionalPart}).message(),
              "the ISUP message cannot be written: optional part");
}

TEST(IsupParameters, ADamagedTailHidesNothingBeforeIt) {
    // Walked outside `parse`, which would refuse this optional part whole.
    const Bytes optional = {0x0A, 0x04, 0x03, 0x13, 0x21, 0x43, 0x0B, 0x09, 0x03};
    Isup m;
    m.kind = MessageKind::Anm;
    m.message_type = 9;
    m.optional_part = optional;
    ASSERT_TRUE(m.calling_party().has_value());
    EXPECT_EQ(m.calling_party()->digits, "1234");
    EXPECT_FALSE(m.redirecting().has_value());

    // The first parameter with a code counts, and nothing after the end octet.
    const Bytes twice = {0x0A, 0x03, 0x03, 0x13, 0x21, 0x0A, 0x03, 0x03, 0x13, 0x65, 0x00, 0x21, 0x03, 0x03, 0x13, 0x21};
    m.optional_part = twice;
    EXPECT_EQ(m.calling_party()->digits, "12");
    EXPECT_FALSE(m.connected().has_value());
    const Bytes one_byte = {0x0A};
    m.optional_part = one_byte;
    EXPECT_FALSE(m.calling_party().has_value());
}

TEST(IsupNumbers, ReadFromTheFixtures) {
    auto iam = parse(fixtures::kIam);
    ASSERT_TRUE(iam.has_value());

    auto called = iam->called_party();
    ASSERT_TRUE(called.has_value());
    EXPECT_EQ(called->digits, "2125551234");
    EXPECT_EQ(called->nature.kind, Nature::National);
    EXPECT_EQ(called->plan.kind, NumberingPlan::Isdn);
    EXPECT_TRUE(called->inn_not_allowed);
    EXPECT_FALSE(called->presentation.has_value());
    EXPECT_FALSE(called->screening.has_value());
    EXPECT_EQ(called->text(), "2125551234");
    EXPECT_TRUE(called->is_dialable());

    auto calling = iam->calling_party();
    ASSERT_TRUE(calling.has_value());
    EXPECT_EQ(calling->text(), "+442071234567");
    EXPECT_EQ(calling->presentation, Presentation::Allowed);
    EXPECT_EQ(calling->screening, Screening::Network);
    EXPECT_FALSE(calling->incomplete);
    EXPECT_FALSE(calling->inn_not_allowed);

    auto original = iam->original_called();
    ASSERT_TRUE(original.has_value());
    EXPECT_EQ(original->digits, "123");
    EXPECT_EQ(original->presentation, Presentation::Restricted);
    EXPECT_FALSE(original->screening.has_value());

    EXPECT_EQ(iam->redirecting()->digits, "5551");
    EXPECT_EQ(iam->redirection(),
              (Redirection{RedirectingIndicator::Diverted, RedirectReason::from(1), 1, RedirectReason::from(2)}));
    EXPECT_EQ(iam->redirection()->original_reason.kind, RedirectReason::UserBusy);
    EXPECT_EQ(iam->redirection()->reason->kind, RedirectReason::NoReply);

    auto generic = GenericNumber::of(*iam->find(kGenericNumber));
    ASSERT_TRUE(generic.has_value());
    EXPECT_EQ(generic->qualifier, 6);
    EXPECT_EQ(generic->kind, GenericNumber::AdditionalCallingParty);
    EXPECT_EQ(generic->number.digits, "0207");
    EXPECT_EQ(generic->number.presentation, Presentation::Restricted);
    EXPECT_EQ(generic->number.screening, Screening::UserVerified);

    auto cpg = parse(fixtures::kCpg);
    ASSERT_TRUE(cpg.has_value());
    EXPECT_EQ(cpg->redirection_number()->text(), "+4930123");
    EXPECT_FALSE(cpg->called_party().has_value());

    auto anm = parse(fixtures::kAnm);
    ASSERT_TRUE(anm.has_value());
    auto connected = anm->connected();
    ASSERT_TRUE(connected.has_value());
    EXPECT_EQ(connected->text(), "+12025550100");
    EXPECT_EQ(connected->screening, Screening::Network);
}

TEST(IsupNumbers, OctetsByLayout) {
    struct Case {
        const char* what;
        Bytes value;
        NumberLayout layout;
        std::optional<Number> expected;
    };
    const auto number = [](Nature nature, NumberingPlan plan, std::optional<Presentation> p,
                           std::optional<Screening> s, bool incomplete, bool inn, std::string digits) {
        return Number{nature, plan, p, s, incomplete, inn, std::move(digits)};
    };
    const Nature intl = Nature::from(4);
    const NumberingPlan isdn = NumberingPlan::from(1);
    const Case cases[] = {
        {"international, even 4420", {0x04, 0x13, 0x44, 0x02}, NumberLayout::Calling,
         number(intl, isdn, Presentation::Allowed, Screening::Network, false, false, "4420")},
        {"odd: the filler is dropped", {0x84, 0x13, 0x44, 0x02}, NumberLayout::Calling,
         number(intl, isdn, Presentation::Allowed, Screening::Network, false, false, "442")},
        {"no digits", {0x84, 0x13}, NumberLayout::Calling,
         number(intl, isdn, Presentation::Allowed, Screening::Network, false, false, "")},
        {"incomplete, unavailable", {0x03, 0x9B}, NumberLayout::Calling,
         number(Nature::from(3), isdn, Presentation::NotAvailable, Screening::Network, true, false, "")},
        {"signals 10 to 15", {0x02, 0x10, 0xBA, 0xDC, 0xFE}, NumberLayout::Called,
         number(Nature::from(2), isdn, std::nullopt, std::nullopt, false, false, "ABCDEF")},
        {"called ignores bits 4 to 1", {0x01, 0xFF, 0x21}, NumberLayout::Called,
         number(Nature::from(1), NumberingPlan::from(7), std::nullopt, std::nullopt, false, true, "12")},
        {"redirecting reads presentation only", {0x05, 0xCF, 0x21}, NumberLayout::Redirecting,
         number(Nature::from(5), NumberingPlan::from(4), Presentation::Reserved, std::nullopt, false, false, "12")},
        {"connected reads presentation and screening", {0x00, 0xAA, 0x21}, NumberLayout::Connected,
         number(Nature::from(0), NumberingPlan::from(2), Presentation::NotAvailable, Screening::UserFailed, false,
                false, "12")},
        {"one octet", {0x04}, NumberLayout::Calling, std::nullopt},
        {"nothing", {}, NumberLayout::Called, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Number::read(c.value, c.layout), c.expected);
    }

    EXPECT_EQ(Nature::from(0).kind, Nature::Other);
    EXPECT_EQ(Nature::from(6).kind, Nature::Other);
    EXPECT_EQ(Nature::from(127).value, 127);
    EXPECT_EQ(Nature::from(5).kind, Nature::NetworkSpecific);
    EXPECT_EQ(NumberingPlan::from(2).kind, NumberingPlan::Other);
    EXPECT_EQ(NumberingPlan::from(5).kind, NumberingPlan::Private);

    // Text and dialability.
    const Number no_digits = *Number::read(Bytes{0x04, 0x10}, NumberLayout::Calling);
    EXPECT_EQ(no_digits.text(), "");
    EXPECT_FALSE(no_digits.is_dialable());
    const Number hex = *Number::read(Bytes{0x03, 0x10, 0xB1}, NumberLayout::Calling);
    EXPECT_EQ(hex.text(), "1B");
    EXPECT_FALSE(hex.is_dialable());
}

TEST(IsupNumbers, GenericNumberQualifiers) {
    struct Case {
        Bytes value;
        std::optional<GenericNumber::Kind> kind;
    };
    const Case cases[] = {
        {{0x01, 0x03, 0x10, 0x21}, GenericNumber::AdditionalCalled},
        {{0x05, 0x03, 0x10, 0x21}, GenericNumber::AdditionalConnected},
        {{0x06, 0x03, 0x10}, GenericNumber::AdditionalCallingParty},
        {{0x07, 0x03, 0x10}, GenericNumber::Other},
        {{0x06, 0x03}, std::nullopt},  // the number is shorter than two octets
        {{0x06}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto g = GenericNumber::of(c.value);
        ASSERT_EQ(g.has_value(), c.kind.has_value());
        if (!g) continue;
        EXPECT_EQ(g->kind, *c.kind);
        EXPECT_EQ(g->qualifier, c.value[0]);
    }
}

TEST(IsupRedirection, OneOctetAndReasonCodes) {
    auto rel = parse(fixtures::kRelBusy);
    ASSERT_TRUE(rel.has_value());
    auto r = rel->redirection();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->indicator, RedirectingIndicator::Diverted);
    EXPECT_EQ(r->original_reason.kind, RedirectReason::Unknown);
    EXPECT_FALSE(r->counter.has_value());
    EXPECT_FALSE(r->reason.has_value());

    // An empty redirection information parameter gives nothing.
    Isup m;
    const Bytes empty = {0x13, 0x00, 0x00};
    m.optional_part = empty;
    EXPECT_FALSE(m.redirection().has_value());

    for (std::uint8_t code = 0; code < 16; ++code) {
        const RedirectReason reason = RedirectReason::from(code);
        EXPECT_EQ(reason.code(), code);
        EXPECT_EQ(reason.kind == RedirectReason::Other, code >= 7);
    }
    EXPECT_EQ(RedirectReason::from(6).kind, RedirectReason::MobileNotReachable);
    EXPECT_EQ(RedirectReason::from(4).kind, RedirectReason::DeflectionDuringAlerting);
}

TEST(IsupBackwardCall, FromTheFixedPartOrParameter17) {
    const BackwardCallIndicators acm_bci{2, 1, 1, 0, 1, 1, 0};
    EXPECT_EQ(parse(fixtures::kAcm)->backward_call(), acm_bci);
    EXPECT_EQ(parse(fixtures::kCpg)->backward_call(), acm_bci);
    EXPECT_EQ(parse(fixtures::kAnm)->backward_call(), (BackwardCallIndicators{1, 2, 2, 0, 1, 0, 0}));
    EXPECT_EQ(parse(Bytes{0x07, 0xFF, 0xFF})->backward_call(), (BackwardCallIndicators{3, 3, 3, 1, 1, 1, 1}));
    EXPECT_FALSE(parse(fixtures::kRel)->backward_call().has_value());
    // Parameter 17 of one octet is not enough.
    EXPECT_FALSE(parse(Bytes{0x09, 0x01, 0x11, 0x01, 0x16, 0x00})->backward_call().has_value());
}

TEST(IsupCause, ReadsQ850CauseIndicators) {
    auto rel = parse(fixtures::kRel);
    ASSERT_TRUE(rel.has_value());
    auto cause = rel->cause();
    ASSERT_TRUE(cause.has_value());
    EXPECT_EQ(cause->coding_standard, 0);
    EXPECT_EQ(cause->location, 0);
    EXPECT_EQ(cause->location_kind, LocationClass::User);
    EXPECT_EQ(cause->value, 16);
    EXPECT_EQ(cause->name(), "Normal call clearing");

    auto busy = parse(fixtures::kRelBusy)->cause();
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->location_kind, LocationClass::PublicNetworkLocalUser);
    EXPECT_EQ(busy->value, 17);
    EXPECT_EQ(busy->name(), "User busy");

    // A cause parameter in another message.
    const Bytes acm_bytes = {0x06, 0x16, 0x14, 0x01, 0x12, 0x02, 0x87, 0xA2, 0x00};
    auto acm = parse(acm_bytes);
    ASSERT_TRUE(acm.has_value());
    EXPECT_EQ(acm->cause()->value, 34);
    EXPECT_EQ(acm->cause()->location_kind, LocationClass::InternationalNetwork);

    struct Case {
        Bytes value;
        std::optional<Cause> expected;
    };
    const Case cases[] = {
        {{0xC4, 0x90}, Cause{2, 4, LocationClass::PublicNetworkRemoteUser, 16}},  // national coding
        {{0x8A, 0xFF}, Cause{0, 10, LocationClass::BeyondInterworkingPoint, 127}},
        {{0x06, 0x80, 0x95}, Cause{0, 6, LocationClass::Other, 21}},  // octet 1a skipped
        {{0x80}, std::nullopt},
        {{0x02, 0x80}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Cause::read(c.value), c.expected);
    EXPECT_FALSE(Cause::read(Bytes{0xC4, 0x90})->name().has_value());
    EXPECT_EQ(Cause::read(Bytes{0x8A, 0xFF})->name(), "Interworking, unspecified");
}

TEST(IsupCause, NamesAndLocations) {
    int named = 0;
    for (unsigned v = 0; v < 300; ++v) {
        if (cause_name(v)) ++named;
    }
    EXPECT_EQ(named, 67);
    EXPECT_FALSE(cause_name(0).has_value());
    EXPECT_FALSE(cause_name(24).has_value());
    EXPECT_FALSE(cause_name(128).has_value());
    EXPECT_EQ(cause_name(1), "Unallocated (unassigned) number");
    EXPECT_EQ(cause_name(98),
              "Message not compatible with call state or message type non-existent or not implemented");

    const LocationClass expected[16] = {
        LocationClass::User, LocationClass::PrivateNetworkLocalUser, LocationClass::PublicNetworkLocalUser,
        LocationClass::TransitNetwork, LocationClass::PublicNetworkRemoteUser,
        LocationClass::PrivateNetworkRemoteUser, LocationClass::Other, LocationClass::InternationalNetwork,
        LocationClass::Other, LocationClass::Other, LocationClass::BeyondInterworkingPoint, LocationClass::Other,
        LocationClass::Other, LocationClass::Other, LocationClass::Other, LocationClass::Other,
    };
    for (std::uint8_t l = 0; l < 16; ++l) EXPECT_EQ(location_class(l), expected[l]) << int(l);
}

}  // namespace
}  // namespace kelvor::isup
