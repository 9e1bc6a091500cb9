// Every user-agent error sentence, matched against its text.
#include <gtest/gtest.h>

#include "kelvor-ua/error.hpp"

namespace kelvor::ua {
namespace {

// Builds each alternative of the error variant by hand and compares the whole sentence, so any
// change of wording has to be made here as well.
TEST(UaErrorSentences, EveryVariantGivesItsSentence) {
    // These three are wrapped by rows below whose expected text calls their own message(). Those
    // rows therefore fix only the words in front and the fact that the inner sentence follows;
    // rewording an inner sentence does not break them.
    const SendError send = SendError::of(SendError::Kind::UnknownTransport);
    const RespondError respond = RespondError::of(RespondError::Kind::NoSuchTransaction);
    const AckError ack = AckError::of(AckError::Kind::NoSuchDialog);
    // Two alternatives have two rows each. For the keep-alive, 500 000 000 ns reads as 500 ms,
    // while 120 s and 500 999 ns reads as 120000 ms, because the part below a millisecond is left
    // out of the sentence. For the redirection the number picks the sentence: 302 lies within 300
    // to 399, so the missing Contact is named, and 486 lies outside, so the range is.
    const struct {
        UaError error;
        std::string text;
    } cases[] = {
        {UaError::NoSuchAccount{}, "no such account"},
        {UaError::NoSuchCall{}, "no such call"},
        {UaError::NoSuchSubscription{}, "no such subscription"},
        {UaError::WrongState{CallState::EarlyMedia}, "the call is early media"},
        {UaError::NoRegistrar{}, "the account has no registrar and never registers"},
        {UaError::Send{send}, "cannot send it: " + send.message()},
        {UaError::Respond{respond}, "cannot answer it: " + respond.message()},
        {UaError::Ack{ack}, "cannot acknowledge it: " + ack.message()},
        {UaError::NoSession{}, "nothing has been described yet"},
        {UaError::ChangeInProgress{}, "a session change is already running"},
        {UaError::CannotRenegotiate{}, "the call is not up and the far end cannot take an UPDATE"},
        {UaError::Sdp{sdp::SdpError{sdp::SdpError::Empty{}}},
         "cannot read the description: " + sdp::SdpError{sdp::SdpError::Empty{}}.message()},
        {UaError::Header{HeaderRefused::not_a_name()}, "cannot take the header field: the name is not a token"},
        {UaError::InvalidDtmf{dtmf::DtmfError{"x"}}, "cannot send that digit: x"},
        {UaError::MessageTooLarge{1400, 1300},
         "the body is 1400 bytes, over the 1300-byte ceiling for a MESSAGE this end cannot prove will not cross a "
         "congestion-unsafe hop"},
        {UaError::MessagePending{}, "an out-of-dialog MESSAGE to this target is already waiting for its final answer"},
        {UaError::InvalidKeepalive{Duration{0, 500'000'000}},
         "a registrar keep-alive every 500 ms is outside 1 000 to 120 000 ms"},
        {UaError::InvalidKeepalive{Duration{120, 500'999}},
         "a registrar keep-alive every 120000 ms is outside 1 000 to 120 000 ms"},
        {UaError::UnreachableAddress{IpAddr::v4(127, 0, 0, 1), IpAddr::v4(203, 0, 113, 5)},
         "127.0.0.1 is not an address 203.0.113.5 can reach this end at: bind to the address of the interface that "
         "routes to it"},
        {UaError::NotLocated{}, "the account's server has not been located yet: no DNS answer has named an address"},
        {UaError::NotARedirection{302}, "a 302 with no Contact to name is not a redirection"},
        {UaError::NotARedirection{486}, "a 486 is not a redirection: those are 300 to 399"},
        {UaError::NoWallClock{},
         "this account signs its calls, and the agent has not been told the time a PASSporT has to carry"},
        {UaError::Signing{}, "the PASSporT for this call could not be signed"},
        {UaError::NoSuchPublication{}, "no such publication"},
        {UaError::Publish{PublishError{"p"}}, "cannot publish it: p"},
        {UaError::NotAFocus{}, "the far end of the call did not say it is a conference focus"},
        {UaError::Recording{SiprecError{"r"}}, "cannot record the call: r"},
        {UaError::InvalidAccessToken{},
         "not an access token: RFC 6750 section 2.1 allows A-Z a-z 0-9 - . _ ~ + / and '=' padding"},
        {UaError::NoTrustAnchors{}, "an account that refuses unverified callers needs at least one trust anchor"},
    };
    // The index printed on a failure is the alternative's position in the variant, not the row's
    // position in the table; the two drift apart after the first alternative that has two rows.
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text) << "variant " << c.error.index();
    // The 30 rows cover 28 alternatives, since two of them appear twice. A new alternative makes
    // this fail until the number is raised, which is the reminder to add its row above.
    EXPECT_EQ(std::variant_size_v<UaError::Variant>, 28u);
}

// Covers two sentences of HeaderRefused that the table above does not reach, where only the
// refusal of a bad name appears, and then the word for each registration state listed.
TEST(UaErrorSentences, HeaderRefusalsAndRegistrationStates) {
    // The offset is printed as it was given, with nothing added to make it count from one.
    EXPECT_EQ(HeaderRefused::control_byte(5).message(),
              "the value carries a control byte at offset 5, and a line break there would start a field nobody wrote");
    EXPECT_EQ(HeaderRefused::written_by_the_stack("Call-ID").message(),
              "Call-ID is written by the stack itself, and a second line of it is a message the two ends read "
              "differently");
    // Unregistered and NotRegistering are separate states with separate words. The list is kept by
    // hand and has no size check like the one for the variant above, so a new state needs its own
    // entry here.
    const std::pair<RegistrationState, std::string_view> states[] = {
        {RegistrationState::Idle, "idle"},         {RegistrationState::Registering, "registering"},
        {RegistrationState::Registered, "registered"}, {RegistrationState::Refreshing, "refreshing"},
        {RegistrationState::Unverified, "unverified"}, {RegistrationState::Retrying, "retrying"},
        {RegistrationState::Unregistered, "unregistered"}, {RegistrationState::Failed, "failed"},
        {RegistrationState::Restored, "restored"}, {RegistrationState::NotRegistering, "not registering"},
    };
    for (const auto& [s, t] : states) EXPECT_EQ(text(s), t);
}

}  // namespace
}  // namespace kelvor::ua
