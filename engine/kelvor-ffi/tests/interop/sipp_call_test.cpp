// Calls through the C interface against SIPp over UDP, the test being the host: an
// incoming call rung, answered and ended, one without an offer answered in the ACK, refused
// with a status, redirected; re-offers of calls with the stack's media, answered by the
// stack without the host, also on a branch of a forked call; an outgoing call SIPp refuses,
// one hung up after an answer it could not read, one it answers and then holds, the far
// end's descriptions compared with the bytes that arrived, one answered from another
// address whose ACK and BYE go there; and a stack at its call limit that puts no second
// INVITE on the wire.
// SIPp exits 0 only when every message it expected arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../media_harness.hpp"
#include "call_host.hpp"

namespace kelvor::ffi::test {
namespace sipp_calls {

using namespace call_host;

// SIPp, the callee, and an account whose requests go to it.
struct Callee {
    std::unique_ptr<SippProcess> sipp;
    AccountRecord record;
    std::uint64_t account = 0;
    std::uint16_t sipp_port = 0;
    Callee(Host& host, std::uint16_t port, std::unique_ptr<SippProcess> process) : sipp(std::move(process)), sipp_port(port) {
        record.contact = "sip:alice@127.0.0.1:" + std::to_string(host.port);
        record.registrar_address = "127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(kelvor_account_add(host.h(), record.get(), &account), KELVOR_STATUS_OK) << last_error();
    }
    std::string target() const { return "sip:sipp@127.0.0.1:" + std::to_string(sipp_port); }
    std::uint32_t place(Host& host, std::uint64_t* out) {
        const std::string to = target();
        kelvor_call_config_t c{};
        c.size = sizeof c;
        c.target = to.data();
        c.target_len = to.size();
        c.sdp = reinterpret_cast<const std::uint8_t*>(kAnswerSdp.data());
        c.sdp_len = kAnswerSdp.size();
        return kelvor_call_place(host.h(), account, &c, out, host.now_ms());
    }
};

class FfiSippCall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SippProcess::installed()) GTEST_SKIP() << SippProcess::kPath << " is not installed";
    }
    // SIPp calling the host with `file` and `args`.
    std::unique_ptr<SippProcess> caller(Host& host, const char* file, const std::vector<std::string>& args = {}) {
        std::vector<std::string> all{"127.0.0.1:" + std::to_string(host.port), "-sf", scenario(file), "-s", "ffi"};
        all.insert(all.end(), args.begin(), args.end());
        const auto sipp_port = interop::free_udp_port();
        std::string error = "no free port for SIPp";
        auto sipp = sipp_port ? start_sipp(std::move(all), *sipp_port, error) : nullptr;
        EXPECT_TRUE(sipp) << error;
        return sipp;
    }
    // A loopback address with a free RTP and RTCP port pair, for a call with the stack's media.
    static std::optional<std::string> media_address() {
        const auto port = interop::free_udp_port_pair();
        if (!port) return std::nullopt;
        return "127.0.0.1:" + std::to_string(*port);
    }
    // SIPp started with `args` as the callee of an account of the host's.
    std::unique_ptr<Callee> callee(Host& host, std::vector<std::string> args) {
        const auto sipp_port = interop::free_udp_port();
        std::string error = "no free port for SIPp";
        auto sipp = sipp_port ? start_sipp(std::move(args), *sipp_port, error) : nullptr;
        EXPECT_TRUE(sipp) << error;
        return sipp ? std::make_unique<Callee>(host, *sipp_port, std::move(sipp)) : nullptr;
    }
    // The host's turns until SIPp exits: a success when it exited 0, every message it
    // expected having arrived.
    static ::testing::AssertionResult ran(Host& host, SippProcess& sipp) {
        const auto exit = host.run(sipp);
        if (!exit) return ::testing::AssertionFailure() << "SIPp did not finish\n" << host.log << sipp.report();
        if (*exit != 0) return ::testing::AssertionFailure() << "SIPp exited " << *exit << "\n" << host.log << sipp.report();
        return ::testing::AssertionSuccess();
    }
};

TEST_F(FfiSippCall, AnIncomingCallIsRungAnsweredWithItsDescriptionAndEndedByBye) {
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    std::uint64_t call = 0;
    host.on_event = [&](const Seen& e) {
        if (e.kind == KELVOR_EVENT_KIND_INCOMING_CALL) {
            call = e.call;
            EXPECT_EQ(kelvor_call_ring(host.h(), call, nullptr, 0, host.now_ms()), KELVOR_STATUS_OK) << last_error();
            EXPECT_EQ(kelvor_call_answer(host.h(), call, reinterpret_cast<const std::uint8_t*>(kAnswerSdp.data()),
                                         kAnswerSdp.size(), host.now_ms()),
                      KELVOR_STATUS_OK)
                << last_error();
        }
        if (e.kind == KELVOR_EVENT_KIND_CALL_CONFIRMED) {
            EXPECT_EQ(e.payload.call.state, static_cast<std::uint32_t>(KELVOR_CALL_STATE_CONFIRMED));
            std::uint32_t state = 0;
            EXPECT_EQ(kelvor_call_state(host.h(), e.call, &state), KELVOR_STATUS_OK);
            EXPECT_EQ(state, KELVOR_CALL_STATE_CONFIRMED);
            EXPECT_EQ(kelvor_call_hangup(host.h(), e.call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
        }
    };
    auto sipp = caller(host, "uac_answered.xml");
    ASSERT_TRUE(sipp);
    ASSERT_TRUE(ran(host, *sipp));

    ASSERT_NE(call, 0u) << host.log;
    EXPECT_EQ(host.sent_starting("SIP/2.0 180 ").size(), 1u) << host.log;
    const auto ok = host.sent_starting("SIP/2.0 200 ");
    ASSERT_FALSE(ok.empty()) << host.log;
    EXPECT_TRUE(ok.front().ends_with("\r\n\r\n" + kAnswerSdp)) << ok.front();
    EXPECT_EQ(host.sent_starting("BYE ").size(), 1u) << host.log;
    const Seen* ended = host.last(KELVOR_EVENT_KIND_CALL_ENDED);
    ASSERT_NE(ended, nullptr) << host.log;
    EXPECT_EQ(ended->call, call);
    EXPECT_EQ(ended->payload.call.end_reason, static_cast<std::uint32_t>(KELVOR_CALL_END_REASON_LOCAL_HANGUP));
}

// An INVITE without an offer: the host's answer goes out as the offer, and the far end's
// answer in the ACK, as it arrived, is "session changed"'s remote description, beside the
// host's own and with the hold the answer asks for.
TEST_F(FfiSippCall, AnOfferlessCallsAnswerInTheAckIsTheSessionInForceWithTheHostsOffer) {
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    std::optional<std::string> local, remote;
    host.config.events.during = [&](const kelvor_event_t& e) {
        if (e.kind != KELVOR_EVENT_KIND_SESSION_CHANGED) return;
        const kelvor_call_event_t& c = e.payload.call;
        if (c.local_sdp) local.emplace(c.local_sdp, c.local_sdp_len);
        if (c.remote_sdp) remote.emplace(c.remote_sdp, c.remote_sdp_len);
    };
    bool hung_up = false;
    host.on_event = [&](const Seen& e) {
        if (e.kind == KELVOR_EVENT_KIND_INCOMING_CALL) {
            EXPECT_EQ(kelvor_call_answer(host.h(), e.call, reinterpret_cast<const std::uint8_t*>(kAnswerSdp.data()),
                                         kAnswerSdp.size(), host.now_ms()),
                      KELVOR_STATUS_OK)
                << last_error();
        }
        if (e.kind == KELVOR_EVENT_KIND_SESSION_CHANGED && !hung_up) {
            EXPECT_EQ(kelvor_call_hangup(host.h(), e.call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
            hung_up = true;
        }
    };
    auto sipp = caller(host, "uac_offerless.xml");
    ASSERT_TRUE(sipp);
    ASSERT_TRUE(ran(host, *sipp));

    const auto ok = host.sent_starting("SIP/2.0 200 ");
    ASSERT_FALSE(ok.empty()) << host.log;
    EXPECT_TRUE(ok.front().ends_with("\r\n\r\n" + kAnswerSdp)) << ok.front();
    std::string ack;
    for (const std::string& m : host.received)
        if (m.starts_with("ACK ")) ack = m;
    const auto body_at = ack.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << host.log;
    ASSERT_NE(ack.find("a=sendonly", body_at), std::string::npos) << ack;
    const Seen* changed = host.last(KELVOR_EVENT_KIND_SESSION_CHANGED);
    ASSERT_NE(changed, nullptr) << host.log;
    EXPECT_EQ(remote, ack.substr(body_at + 4));
    EXPECT_EQ(local, kAnswerSdp);
    EXPECT_EQ(changed->payload.call.held_there, 1u);
    EXPECT_EQ(changed->payload.call.held_here, 0u);
    EXPECT_EQ(host.sent_starting("BYE ").size(), 1u) << host.log;
}

TEST_F(FfiSippCall, AnIncomingCallIsRefusedWithTheStatusTheHostGives) {
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    host.on_event = [&](const Seen& e) {
        if (e.kind != KELVOR_EVENT_KIND_INCOMING_CALL) return;
        EXPECT_EQ(kelvor_call_reject(host.h(), e.call, 486, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    };
    auto sipp = caller(host, "uac_final_486.xml");
    ASSERT_TRUE(sipp);
    ASSERT_TRUE(ran(host, *sipp));
    const Seen* ended = host.last(KELVOR_EVENT_KIND_CALL_ENDED);
    ASSERT_NE(ended, nullptr) << host.log;
    EXPECT_EQ(ended->payload.call.end_reason, static_cast<std::uint32_t>(KELVOR_CALL_END_REASON_REFUSED));
    EXPECT_EQ(ended->payload.call.status_code, 486u);
}

// SIPp offers only iLBC: the stack answers 488 by itself, with nothing ringing first, and
// the host hears only that the call ended, refused.
TEST_F(FfiSippCall, AnIncomingOfferWithNoCommonCodecIsRefused488WithoutRinging) {
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    host.on_event = [&](const Seen& e) {
        EXPECT_NE(e.kind, static_cast<std::uint32_t>(KELVOR_EVENT_KIND_INCOMING_CALL)) << "the call was shown";
        if (e.kind == KELVOR_EVENT_KIND_INCOMING_CALL) {
            EXPECT_EQ(kelvor_call_ring(host.h(), e.call, nullptr, 0, host.now_ms()), KELVOR_STATUS_OK);
        }
    };
    auto sipp = caller(host, "uac_no_common_codec.xml");
    ASSERT_TRUE(sipp);
    ASSERT_TRUE(ran(host, *sipp));
    EXPECT_EQ(host.sent_starting("SIP/2.0 488 ").size(), 1u) << host.log;
    EXPECT_TRUE(host.sent_starting("SIP/2.0 18").empty()) << host.log;
    const Seen* ended = host.last(KELVOR_EVENT_KIND_CALL_ENDED);
    ASSERT_NE(ended, nullptr) << host.log;
    EXPECT_EQ(ended->payload.call.end_reason, static_cast<std::uint32_t>(KELVOR_CALL_END_REASON_REFUSED));
    EXPECT_EQ(ended->payload.call.status_code, 488u);
}

TEST_F(FfiSippCall, AnIncomingCallIsRedirectedWithItsTargetsAsContact) {
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    const std::string targets = "sip:desk@127.0.0.1:5999, sip:mobile@127.0.0.1:5998";
    const std::string reason = "unavailable";
    host.on_event = [&](const Seen& e) {
        if (e.kind != KELVOR_EVENT_KIND_INCOMING_CALL) return;
        EXPECT_EQ(kelvor_call_redirect(host.h(), e.call, 302, targets.data(), targets.size(), reason.data(),
                                       reason.size(), host.now_ms()),
                  KELVOR_STATUS_OK)
            << last_error();
    };
    auto sipp = caller(host, "uac_final_302.xml");
    ASSERT_TRUE(sipp);
    ASSERT_TRUE(ran(host, *sipp));
    const auto moved = host.sent_starting("SIP/2.0 302 ");
    ASSERT_FALSE(moved.empty()) << host.log;
    EXPECT_EQ(field_of(moved.front(), "Contact"), "<sip:desk@127.0.0.1:5999>, <sip:mobile@127.0.0.1:5998>");
}

// An outgoing call's end carries the INVITE's final response, its status and its bytes as
// received: refused busy, and hung up while ringing, the CANCEL answered 200 and the INVITE
// 487.
struct FinalEnd {
    const char* name;
    const char* scenario;
    bool hang_up_when_ringing;
    std::uint32_t status;
    std::uint32_t end_reason;
};

class FfiSippOutgoingEnd : public FfiSippCall, public ::testing::WithParamInterface<FinalEnd> {};

TEST_P(FfiSippOutgoingEnd, TheEndCarriesTheFinalResponse) {
    const FinalEnd& c = GetParam();
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    const auto callee = this->callee(host, {"-sf", scenario(c.scenario)});
    ASSERT_TRUE(callee);
    // SIPp listens once its process is up; the INVITE is retransmitted until it is.
    std::uint64_t call = 0;
    ASSERT_EQ(callee->place(host, &call), KELVOR_STATUS_OK) << last_error();
    bool hung_up = false;
    host.on_event = [&](const Seen& e) {
        if (!c.hang_up_when_ringing || hung_up || e.call != call || e.kind != KELVOR_EVENT_KIND_CALL_PROGRESS) return;
        EXPECT_EQ(kelvor_call_hangup(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
        hung_up = true;
    };
    ASSERT_TRUE(ran(host, *callee->sipp));
    EXPECT_EQ(hung_up, c.hang_up_when_ringing);
    EXPECT_EQ(host.sent_starting("CANCEL ").size(), c.hang_up_when_ringing ? 1u : 0u) << host.log;
    EXPECT_EQ(host.sent_starting("ACK ").size(), 1u) << host.log;

    const std::string start = "SIP/2.0 " + std::to_string(c.status) + " ";
    const auto final_response = std::find_if(host.received.begin(), host.received.end(),
                                             [&](const std::string& m) { return m.starts_with(start); });
    ASSERT_NE(final_response, host.received.end()) << host.log;
    const Seen* ended = host.last(KELVOR_EVENT_KIND_CALL_ENDED);
    ASSERT_NE(ended, nullptr) << host.log;
    EXPECT_EQ(ended->call, call);
    EXPECT_EQ(ended->payload.call.state, static_cast<std::uint32_t>(KELVOR_CALL_STATE_TERMINATED));
    EXPECT_EQ(ended->payload.call.end_reason, c.end_reason);
    EXPECT_EQ(ended->payload.call.status_code, c.status);
    EXPECT_EQ(ended->message, *final_response);
    std::uint32_t state = 0;
    EXPECT_EQ(kelvor_call_state(host.h(), call, &state), KELVOR_STATUS_STALE_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(
    Finals, FfiSippOutgoingEnd,
    ::testing::Values(FinalEnd{"RefusedBusy", "uas_busy.xml", false, 486,
                               static_cast<std::uint32_t>(KELVOR_CALL_END_REASON_REFUSED)},
                      FinalEnd{"CancelledWhileRinging", "uas_cancelled.xml", true, 487,
                               static_cast<std::uint32_t>(KELVOR_CALL_END_REASON_CANCELLED)}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer the stack cannot read: after a 183, SIPp's 200 names one of From, To and
// Call-ID twice over. The 200 is dropped whole (no ACK, no "call confirmed"), so the call
// is still unanswered: hanging up sends the CANCEL, which SIPp answers 200 and nothing
// more, as a callee that believes it answered would; with no final answer to the INVITE,
// the call ends when 64 T1 have passed since the CANCEL.
struct Twice {
    const char* name;
    const char* from;
    const char* to;
    const char* call_id;
};

class FfiSippUnreadableAnswer : public FfiSippCall, public ::testing::WithParamInterface<Twice> {};

TEST_P(FfiSippUnreadableAnswer, HangupCancelsAndTheCallEndsWithinSixtyFourT1) {
    const Twice& twice = GetParam();
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    const auto callee = this->callee(host, {"-sf", scenario("uas_unreadable_answer.xml"), "-key", "from_twice", twice.from,
                                            "-key", "to_twice", twice.to, "-key", "call_id_twice", twice.call_id});
    ASSERT_TRUE(callee);
    std::uint64_t call = 0;
    ASSERT_EQ(callee->place(host, &call), KELVOR_STATUS_OK) << last_error();
    std::optional<std::uint64_t> ended_at;
    host.on_event = [&](const Seen& e) {
        if (e.kind == KELVOR_EVENT_KIND_CALL_ENDED && e.call == call) ended_at = host.now_ms();
    };
    // A copy of the 200 has been taken in once SIPp sends it again.
    auto answers = [&] {
        return std::count_if(host.received.begin(), host.received.end(),
                             [](const std::string& m) { return m.starts_with("SIP/2.0 200 "); });
    };
    ASSERT_TRUE(host.run_until([&] { return answers() >= 2; }, 10s)) << host.log << callee->sipp->report();
    const std::string answer = *std::find_if(host.received.begin(), host.received.end(),
                                             [](const std::string& m) { return m.starts_with("SIP/2.0 200 "); });
    EXPECT_TRUE(field_of(answer, twice.name).starts_with(std::string(twice.name) + ": ")) << answer;
    std::uint32_t state = 0;
    ASSERT_EQ(kelvor_call_state(host.h(), call, &state), KELVOR_STATUS_OK);
    EXPECT_EQ(state, KELVOR_CALL_STATE_EARLY_MEDIA);

    const std::uint64_t hung_up_at = host.now_ms();
    ASSERT_EQ(kelvor_call_hangup(host.h(), call, hung_up_at), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(ran(host, *callee->sipp)) << "SIPp saw no CANCEL";
    const auto invites = host.sent_starting("INVITE ");
    const auto cancels = host.sent_starting("CANCEL ");
    ASSERT_FALSE(invites.empty()) << host.log;
    ASSERT_FALSE(cancels.empty()) << host.log;
    EXPECT_EQ(field_of(cancels.front(), "Via"), field_of(invites.front(), "Via"));
    EXPECT_TRUE(host.sent_starting("ACK ").empty()) << host.log;
    EXPECT_EQ(host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED), nullptr) << host.log;

    // The time Timer B gives the INVITE once its CANCEL is out passes at once.
    constexpr std::uint64_t kSixtyFourT1 = 64 * 500;
    host.skip(std::chrono::milliseconds(kSixtyFourT1));
    ASSERT_TRUE(host.run_until([&] { return ended_at.has_value(); }, 3s)) << "no \"call ended\"\n" << host.log;
    EXPECT_LE(*ended_at - hung_up_at, kSixtyFourT1 + 2000);
    EXPECT_EQ(kelvor_call_state(host.h(), call, &state), KELVOR_STATUS_STALE_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Twice, FfiSippUnreadableAnswer,
                         ::testing::Values(Twice{"From", "From: ", "", ""}, Twice{"To", "", "To: ", ""},
                                           Twice{"Call-ID", "", "", "Call-ID: "}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::erase(name, '-');
                             return name;
                         });

// The state each call event carries is the call's when the event was raised, whenever the
// host polls: an outgoing call hung up while ringing whose 200 crosses the CANCEL is
// acknowledged and ended by BYE at once, yet its "call confirmed" says confirmed, though the
// call is terminating by the next poll, or gone when the host polls only once the far end
// has answered the BYE; an ordinary call hung up once confirmed keeps its states as well.
// A call the host puts on hold once confirmed, polling again only once the far end has
// answered the re-INVITE (200 or 488) and ended the call by BYE, reads "session changed" or
// "session change failed" as confirmed, the call being gone by that poll.
enum class Act { HangUp, Hold };
struct CallStates {
    const char* name;
    const char* scenario;
    std::uint32_t act_on;  // the event after which the host acts
    Act act;
    bool poll_once_far_end_done;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kinds_and_states;
    std::uint32_t end_reason = KELVOR_CALL_END_REASON_LOCAL_HANGUP;
    std::size_t acks = 1;   // ACKs the host sends
    std::size_t byes = 1;   // BYEs the host sends
};

class FfiSippCallStates : public FfiSippCall, public ::testing::WithParamInterface<CallStates> {};

TEST_P(FfiSippCallStates, EachCallEventCarriesTheStateTheCallHadWhenItWasRaised) {
    const CallStates& c = GetParam();
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    const auto callee = this->callee(host, {"-sf", scenario(c.scenario)});
    ASSERT_TRUE(callee);
    SippProcess& sipp = *callee->sipp;
    std::uint64_t call = 0;
    ASSERT_EQ(callee->place(host, &call), KELVOR_STATUS_OK) << last_error();
    bool acted = false;
    host.on_event = [&](const Seen& e) {
        if (e.call != call || e.kind != c.act_on || acted) return;
        if (c.act == Act::HangUp) EXPECT_EQ(kelvor_call_hangup(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
        else EXPECT_EQ(kelvor_call_hold(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
        acted = true;
    };
    std::optional<int> exit;
    if (c.poll_once_far_end_done) {
        ASSERT_TRUE(host.run_until([&] { return acted; }, 10s)) << host.log << sipp.report();
        const auto until = Clock::now() + kLimit;
        while (!exit && Clock::now() < until) {
            host.exchange();
            exit = sipp.poll_exit();
        }
        if (!exit) sipp.kill_now();
        for (int i = 0; i < 5; ++i) host.turn();
    } else {
        exit = host.run(sipp);
    }
    ASSERT_TRUE(exit) << "SIPp did not finish\n" << host.log << sipp.report();
    EXPECT_EQ(*exit, 0) << host.log << sipp.report();

    const std::set<std::uint32_t> call_kinds = {
        KELVOR_EVENT_KIND_INCOMING_CALL,         KELVOR_EVENT_KIND_CALL_PROGRESS,   KELVOR_EVENT_KIND_CALL_FORKED,
        KELVOR_EVENT_KIND_CALL_CONFIRMED,        KELVOR_EVENT_KIND_SESSION_CHANGED, KELVOR_EVENT_KIND_SESSION_OFFERED,
        KELVOR_EVENT_KIND_SESSION_CHANGE_FAILED, KELVOR_EVENT_KIND_CALL_REPLACED,   KELVOR_EVENT_KIND_CALL_ENDED,
        KELVOR_EVENT_KIND_DTMF_SENT,             KELVOR_EVENT_KIND_CALL_ADDRESS_WANTED};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    for (const Seen& e : host.config.events.seen) {
        if (!call_kinds.contains(e.kind)) continue;
        EXPECT_EQ(e.call, call) << "kind " << e.kind;
        seen.emplace_back(e.kind, e.payload.call.state);
    }
    EXPECT_EQ(seen, c.kinds_and_states) << host.log;
    const Seen* ended = host.last(KELVOR_EVENT_KIND_CALL_ENDED);
    ASSERT_NE(ended, nullptr) << host.log;
    EXPECT_EQ(ended->payload.call.end_reason, c.end_reason);
    // On the wire: each final response to an INVITE acknowledged, and ended by the host's BYE
    // or the far end's (SIPp exits 0 only once its BYE is answered).
    EXPECT_EQ(host.sent_starting("ACK ").size(), c.acks) << host.log;
    EXPECT_EQ(host.sent_starting("BYE ").size(), c.byes) << host.log;
}

constexpr std::uint32_t kProgress = KELVOR_EVENT_KIND_CALL_PROGRESS;
constexpr std::uint32_t kConfirmed = KELVOR_EVENT_KIND_CALL_CONFIRMED;
constexpr std::uint32_t kEnded = KELVOR_EVENT_KIND_CALL_ENDED;
constexpr std::uint32_t kChanged = KELVOR_EVENT_KIND_SESSION_CHANGED;
constexpr std::uint32_t kChangeFailed = KELVOR_EVENT_KIND_SESSION_CHANGE_FAILED;

INSTANTIATE_TEST_SUITE_P(
    Hangups, FfiSippCallStates,
    ::testing::Values(
        CallStates{"AnswerCrossingTheCancel", "uas_answers_the_cancelled.xml", kProgress, Act::HangUp, false,
                   {{kProgress, KELVOR_CALL_STATE_RINGING}, {kConfirmed, KELVOR_CALL_STATE_CONFIRMED},
                    {kEnded, KELVOR_CALL_STATE_TERMINATED}}},
        CallStates{"AnswerCrossingTheCancelPolledOnceTheByeIsAnswered", "uas_answers_the_cancelled.xml", kProgress,
                   Act::HangUp, true,
                   {{kProgress, KELVOR_CALL_STATE_RINGING}, {kConfirmed, KELVOR_CALL_STATE_CONFIRMED},
                    {kEnded, KELVOR_CALL_STATE_TERMINATED}}},
        CallStates{"AnsweredThenHungUp", "uas_answers_media.xml", kConfirmed, Act::HangUp, false,
                   {{kConfirmed, KELVOR_CALL_STATE_CONFIRMED}, {kEnded, KELVOR_CALL_STATE_TERMINATED}}},
        CallStates{"HoldAnsweredThenHungUpByTheFarEndBeforeThePoll", "uas_answers_the_hold_then_hangs_up.xml",
                   kConfirmed, Act::Hold, true,
                   {{kConfirmed, KELVOR_CALL_STATE_CONFIRMED}, {kChanged, KELVOR_CALL_STATE_CONFIRMED},
                    {kEnded, KELVOR_CALL_STATE_TERMINATED}},
                   KELVOR_CALL_END_REASON_REMOTE_HANGUP, 2, 0},
        CallStates{"HoldRefusedThenHungUpByTheFarEndBeforeThePoll", "uas_refuses_the_hold_then_hangs_up.xml",
                   kConfirmed, Act::Hold, true,
                   {{kConfirmed, KELVOR_CALL_STATE_CONFIRMED}, {kChangeFailed, KELVOR_CALL_STATE_CONFIRMED},
                    {kEnded, KELVOR_CALL_STATE_TERMINATED}},
                   KELVOR_CALL_END_REASON_REMOTE_HANGUP, 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A call the host puts on hold whose far end then goes silent: SIPp takes the hold
// re-INVITE and never answers it, or answers it 408. The call ends at the far end too: one
// BYE leaves once the re-INVITE's transaction has given up (64 T1 after it, passed at once
// on the stack's clock) or at the 408, to the far end's Contact through its Record-Route,
// with the call's Call-ID and tags and the CSeq after the re-INVITE's. The BYE is resent
// until answered (200, or 481 from a far end that forgot the call), and for 64 T1 at most
// when it never is. The host's events stay what they were: "session change failed" with
// the re-INVITE's status (0 for none), then "call ended" as unreachable. Held and hung up
// at once, the host's own BYE ends the call and the re-INVITE's timeout sends no other.
struct SilentHold {
    const char* name;
    const char* hold_answer;  // SIPp's answer to the re-INVITE: "408", or "none" for never
    const char* bye_answer;   // its answer to the BYE: "200", "481", or "none" for never
    bool hang_up_too;         // the host hangs up as soon as the re-INVITE is out
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kinds_and_status;
    std::uint32_t end_reason;
};

class FfiSippSilentHold : public FfiSippCall, public ::testing::WithParamInterface<SilentHold> {};

TEST_P(FfiSippSilentHold, TheCallEndsWithOneByeToTheFarEnd) {
    const SilentHold& c = GetParam();
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    const auto callee = this->callee(host, {"-sf", scenario("uas_leaves_the_hold_unanswered.xml"), "-key", "hold_answer",
                                            c.hold_answer, "-key", "bye_answer", c.bye_answer});
    ASSERT_TRUE(callee);
    SippProcess& sipp = *callee->sipp;
    std::uint64_t call = 0;
    ASSERT_EQ(callee->place(host, &call), KELVOR_STATUS_OK) << last_error();
    bool held = false;
    host.on_event = [&](const Seen& e) {
        if (e.call != call || e.kind != KELVOR_EVENT_KIND_CALL_CONFIRMED || held) return;
        EXPECT_EQ(kelvor_call_hold(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
        if (c.hang_up_too) {
            EXPECT_EQ(kelvor_call_hangup(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
        }
        held = true;
    };
    auto byes = [&] { return host.sent_starting("BYE "); };
    auto distinct = [](const std::vector<std::string>& messages) {
        return std::set<std::string>(messages.begin(), messages.end()).size();
    };
    // The re-INVITE is the INVITE inside the dialog (its To has the far end's tag).
    auto reinvites = [&] {
        std::vector<std::string> out;
        for (const std::string& m : host.sent_starting("INVITE "))
            if (field_of(m, "To").find(";tag=") != std::string::npos) out.push_back(m);
        return out;
    };
    const bool silent = std::string_view(c.hold_answer) == "none";
    // The re-INVITE is out (and its 408 acknowledged): before its timeout only the host's
    // own hang-up has sent a BYE.
    ASSERT_TRUE(host.run_until([&] { return !reinvites().empty() &&
                                            host.sent_starting("ACK ").size() >= (silent ? 1u : 2u); },
                               10s))
        << host.log << sipp.report();
    if (silent) {
        EXPECT_EQ(distinct(byes()), c.hang_up_too ? 1u : 0u) << host.log;
        host.skip(std::chrono::milliseconds(64 * 500));
    }
    ASSERT_TRUE(ran(host, sipp));

    const auto invites = host.sent_starting("INVITE ");
    const std::string reinvite = reinvites().at(0);
    EXPECT_NE(reinvite.find("a=sendonly"), std::string::npos) << reinvite;
    ASSERT_EQ(distinct(byes()), 1u) << host.log;
    const std::string bye = byes().front();
    std::string answer;
    for (const std::string& m : host.received)
        if (m.starts_with("SIP/2.0 200 ") && field_of(m, "CSeq").ends_with(" INVITE")) answer = m;
    ASSERT_FALSE(answer.empty()) << host.log;
    EXPECT_TRUE(bye.starts_with("BYE sip:sipp@127.0.0.1:" + std::to_string(callee->sipp_port) + ";line=7 SIP/2.0\r\n"))
        << bye;
    EXPECT_EQ(field_of(bye, "Route"), field_of(answer, "Record-Route"));
    EXPECT_EQ(field_of(bye, "Call-ID"), field_of(reinvite, "Call-ID"));
    EXPECT_EQ(field_of(bye, "From"), field_of(reinvite, "From"));
    EXPECT_EQ(field_of(bye, "To"), field_of(answer, "To"));
    const std::string reinvite_cseq = field_of(reinvite, "CSeq");
    EXPECT_EQ(field_of(bye, "CSeq"),
              std::to_string(std::stoul(reinvite_cseq.substr(0, reinvite_cseq.find(' '))) + 1) + " BYE");

    // Whether answered or not, the BYE ends within 64 T1: no resend after that, and the
    // re-INVITE's own end sends nothing more.
    host.skip(std::chrono::milliseconds(64 * 500));
    for (int i = 0; i < 5; ++i) host.turn();
    const std::size_t sent_then = byes().size();
    if (std::string_view(c.bye_answer) != "none") {
        EXPECT_EQ(sent_then, 1u) << host.log;
    }
    host.skip(std::chrono::milliseconds(64 * 500));
    for (int i = 0; i < 5; ++i) host.turn();
    EXPECT_EQ(byes().size(), sent_then) << host.log;
    EXPECT_EQ(distinct(byes()), 1u) << host.log;
    EXPECT_EQ(host.sent_starting("INVITE ").size(), invites.size()) << host.log;

    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    for (const Seen& e : host.config.events.seen) {
        if (e.call != call) continue;
        seen.emplace_back(e.kind, e.payload.call.status_code);
    }
    EXPECT_EQ(seen, c.kinds_and_status) << host.log;
    const Seen* ended = host.last(KELVOR_EVENT_KIND_CALL_ENDED);
    ASSERT_NE(ended, nullptr) << host.log;
    EXPECT_EQ(ended->payload.call.end_reason, c.end_reason);
}

INSTANTIATE_TEST_SUITE_P(
    Holds, FfiSippSilentHold,
    ::testing::Values(
        SilentHold{"ReinviteNeverAnsweredByeAnswered200", "none", "200", false,
                   {{kConfirmed, 0}, {kChangeFailed, 0}, {kEnded, 0}}, KELVOR_CALL_END_REASON_UNREACHABLE},
        SilentHold{"ReinviteAnswered408ByeAnswered200", "408", "200", false,
                   {{kConfirmed, 0}, {kChangeFailed, 408}, {kEnded, 0}}, KELVOR_CALL_END_REASON_UNREACHABLE},
        SilentHold{"ReinviteNeverAnsweredByeNeverAnswered", "none", "none", false,
                   {{kConfirmed, 0}, {kChangeFailed, 0}, {kEnded, 0}}, KELVOR_CALL_END_REASON_UNREACHABLE},
        SilentHold{"ReinviteNeverAnsweredByeAnswered481", "none", "481", false,
                   {{kConfirmed, 0}, {kChangeFailed, 0}, {kEnded, 0}}, KELVOR_CALL_END_REASON_UNREACHABLE},
        SilentHold{"HeldAndHungUpAtOnce", "none", "200", true,
                   {{kConfirmed, 0}, {kEnded, 0}}, KELVOR_CALL_END_REASON_LOCAL_HANGUP}),
    [](const auto& info) { return std::string(info.param.name); });

// A hold whose re-INVITE a SIPp callee answers 100 Trying and nothing more: 64 T1 after
// the 100 the re-INVITE is cancelled and the call ends at the far end with one BYE, the
// host hearing what it hears of a re-INVITE that timed out. A resume asked for while the
// hold is still proceeding waits behind it and never crosses it. The callee's late answer
// to the cancelled re-INVITE (487, or a 200 as if the CANCEL lost) gets its ACK and
// nothing more; silence ends the re-INVITE by the timer its CANCEL armed.
struct ProceedingHold {
    const char* name;
    const char* late_answer;  // SIPp's answer to the re-INVITE after the BYE: "487", "200" or "none"
};

class FfiSippProceedingHold : public FfiSippCall, public ::testing::WithParamInterface<ProceedingHold> {};

TEST_P(FfiSippProceedingHold, IsCancelledAndTheCallEndsWithOneBye) {
    const ProceedingHold& c = GetParam();
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    const auto callee =
        this->callee(host, {"-sf", scenario("uas_leaves_the_hold_proceeding.xml"), "-key", "late_answer", c.late_answer});
    ASSERT_TRUE(callee);
    SippProcess& sipp = *callee->sipp;
    std::uint64_t call = 0;
    ASSERT_EQ(callee->place(host, &call), KELVOR_STATUS_OK) << last_error();
    bool held = false;
    host.on_event = [&](const Seen& e) {
        if (e.call != call || e.kind != KELVOR_EVENT_KIND_CALL_CONFIRMED || held) return;
        EXPECT_EQ(kelvor_call_hold(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
        held = true;
    };
    auto reinvites = [&] {
        std::vector<std::string> out;
        for (const std::string& m : host.sent_starting("INVITE "))
            if (field_of(m, "To").find(";tag=") != std::string::npos) out.push_back(m);
        return out;
    };
    auto trying = [&] {
        for (const std::string& m : host.received)
            if (m.starts_with("SIP/2.0 100 ") && field_of(m, "CSeq").ends_with(" INVITE")) return true;
        return false;
    };
    ASSERT_TRUE(host.run_until([&] { return !reinvites().empty() && trying(); }, 10s)) << host.log << sipp.report();
    // Proceeding: a resume waits behind the hold, and nothing is sent for the next 30 s.
    EXPECT_EQ(kelvor_call_resume(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    host.skip(std::chrono::milliseconds(30'000));
    for (int i = 0; i < 5; ++i) host.turn();
    EXPECT_TRUE(host.sent_starting("CANCEL ").empty()) << host.log;
    EXPECT_TRUE(host.sent_starting("BYE ").empty()) << host.log;
    EXPECT_EQ(reinvites().size(), 1u) << host.log;
    EXPECT_EQ(host.last(KELVOR_EVENT_KIND_CALL_ENDED), nullptr) << host.log;
    host.skip(std::chrono::milliseconds(2'000));
    ASSERT_TRUE(ran(host, sipp));

    const std::string reinvite = reinvites().at(0);
    EXPECT_NE(reinvite.find("a=sendonly"), std::string::npos) << reinvite;
    const auto cancels = host.sent_starting("CANCEL ");
    ASSERT_FALSE(cancels.empty()) << host.log;
    const std::string reinvite_cseq = field_of(reinvite, "CSeq");
    const std::string seq = reinvite_cseq.substr(0, reinvite_cseq.find(' '));
    EXPECT_EQ(field_of(cancels.front(), "CSeq"), seq + " CANCEL");
    EXPECT_EQ(field_of(cancels.front(), "Via"), field_of(reinvite, "Via"));
    const auto byes = host.sent_starting("BYE ");
    ASSERT_EQ(byes.size(), 1u) << host.log;
    EXPECT_TRUE(byes.front().starts_with("BYE sip:sipp@127.0.0.1:" + std::to_string(callee->sipp_port) + ";line=7 "))
        << byes.front();
    EXPECT_EQ(field_of(byes.front(), "CSeq"), std::to_string(std::stoul(seq) + 1) + " BYE");
    auto reinvite_acks = [&] {
        std::size_t n = 0;
        for (const std::string& m : host.sent_starting("ACK "))
            if (field_of(m, "CSeq") == seq + " ACK") ++n;
        return n;
    };
    const bool answered_late = std::string_view(c.late_answer) != "none";
    EXPECT_EQ(reinvite_acks(), answered_late ? 1u : 0u) << host.log;

    // Past every timer of the CANCEL, the BYE and the re-INVITE: nothing more is sent,
    // the resume that waited included.
    const std::size_t sent_then = host.sent.size();
    host.skip(std::chrono::milliseconds(64 * 500));
    for (int i = 0; i < 5; ++i) host.turn();
    host.skip(std::chrono::milliseconds(64 * 500));
    for (int i = 0; i < 5; ++i) host.turn();
    EXPECT_EQ(host.sent.size(), sent_then) << host.log;
    EXPECT_EQ(reinvites().size(), 1u) << host.log;

    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    for (const Seen& e : host.config.events.seen) {
        if (e.call != call) continue;
        seen.emplace_back(e.kind, e.payload.call.status_code);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{kConfirmed, 0}, {kChangeFailed, 0}, {kEnded, 0}}))
        << host.log;
    const Seen* ended = host.last(KELVOR_EVENT_KIND_CALL_ENDED);
    ASSERT_NE(ended, nullptr) << host.log;
    EXPECT_EQ(ended->payload.call.end_reason, static_cast<std::uint32_t>(KELVOR_CALL_END_REASON_UNREACHABLE));
}

INSTANTIATE_TEST_SUITE_P(Holds, FfiSippProceedingHold,
                         ::testing::Values(ProceedingHold{"LateAnswerNone", "none"},
                                           ProceedingHold{"LateAnswer487", "487"},
                                           ProceedingHold{"LateAnswer200", "200"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The far end's descriptions, as they arrived, in the events of an outgoing call whose
// media the host runs: the answer in the 2xx is the body of "call confirmed"'s message, the
// payload holding no description; a re-INVITE putting the host on hold, answered by the
// stack itself, gives "session changed" with that offer and the stack's answer as the
// descriptions in force, and the far end's hold.
TEST_F(FfiSippCall, TheFarEndsDescriptionsReachTheHostAsTheyArrived) {
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    const auto callee = this->callee(host, {"-sf", scenario("uas_answers_then_holds.xml")});
    ASSERT_TRUE(callee);
    std::uint64_t call = 0;
    ASSERT_EQ(callee->place(host, &call), KELVOR_STATUS_OK) << last_error();

    struct Descriptions {
        std::uint32_t kind = 0;
        std::optional<std::string> local, remote;  // none for a null pointer
    };
    std::vector<Descriptions> seen;
    auto text = [](const char* p, std::size_t n) {
        EXPECT_EQ(p == nullptr, n == 0);
        return p ? std::optional<std::string>(std::string(p, n)) : std::nullopt;
    };
    host.config.events.during = [&](const kelvor_event_t& e) {
        if (e.kind != KELVOR_EVENT_KIND_CALL_CONFIRMED && e.kind != KELVOR_EVENT_KIND_SESSION_OFFERED &&
            e.kind != KELVOR_EVENT_KIND_SESSION_CHANGED)
            return;
        const kelvor_call_event_t& c = e.payload.call;
        seen.push_back({e.kind, text(c.local_sdp, c.local_sdp_len), text(c.remote_sdp, c.remote_sdp_len)});
    };
    bool hung_up = false;
    host.on_event = [&](const Seen& e) {
        if (e.call == call && e.kind == KELVOR_EVENT_KIND_SESSION_CHANGED && !hung_up) {
            EXPECT_EQ(kelvor_call_hangup(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
            hung_up = true;
        }
    };
    ASSERT_TRUE(ran(host, *callee->sipp));

    auto first = [](const std::vector<std::string>& messages, const std::string& start) -> std::string {
        for (const std::string& m : messages)
            if (m.starts_with(start)) return m;
        return {};
    };
    auto body = [](const std::string& m) { return m.substr(std::min(m.size(), m.find("\r\n\r\n") + 4)); };
    const std::string answered = first(host.received, "SIP/2.0 200 ");
    const std::string reinvite = first(host.received, "INVITE ");
    const std::string held = first(host.sent, "SIP/2.0 200 ");
    ASSERT_NE(body(answered).find("m=audio "), std::string::npos) << host.log;
    ASSERT_NE(body(reinvite).find("a=sendonly"), std::string::npos) << host.log;
    ASSERT_NE(body(held).find("a=recvonly"), std::string::npos) << host.log;

    const Seen* confirmed = host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED);
    const Seen* changed = host.last(KELVOR_EVENT_KIND_SESSION_CHANGED);
    ASSERT_NE(confirmed, nullptr) << host.log;
    ASSERT_NE(changed, nullptr) << host.log;
    EXPECT_EQ(confirmed->message, answered);
    EXPECT_EQ(body(confirmed->message), body(answered));
    EXPECT_EQ(changed->payload.call.held_there, 1u);
    EXPECT_EQ(changed->payload.call.held_here, 0u);

    // One of each, in the order of the wire; "call confirmed" carries no description.
    ASSERT_EQ(seen.size(), 2u) << host.log;
    EXPECT_EQ(seen[0].kind, static_cast<std::uint32_t>(KELVOR_EVENT_KIND_CALL_CONFIRMED));
    EXPECT_FALSE(seen[0].local);
    EXPECT_FALSE(seen[0].remote);
    EXPECT_EQ(seen[1].kind, static_cast<std::uint32_t>(KELVOR_EVENT_KIND_SESSION_CHANGED));
    EXPECT_EQ(seen[1].remote, body(reinvite));
    EXPECT_EQ(seen[1].local, body(held));
}

// Calls whose media the stack runs, re-offered by the far end in the shapes that are not a
// mere refresh of the session in force: the codec list turned round, the list after it, a
// softphone's hold; and a first re-INVITE after an ACK that brought no answer or one that is
// no description. The stack answers each itself: its 200 carries the answer, "session
// changed" gives that offer and answer, and no "session offered" asks the host for one.
TEST_F(FfiSippCall, ReoffersOfCallsWithTheStacksMediaAreAnsweredWithoutAskingTheHost) {
    struct Row {
        const char* what;
        const char* file;
        std::vector<std::string> keys;
        std::size_t reinvites;
    };
    const Row rows[] = {
        {"codec list turned round, back, then a hold", "uac_reoffers.xml", {}, 3},
        {"no answer in the ACK", "uac_offerless_reoffered.xml", {"-key", "ack_body", ""}, 1},
        {"no description in the ACK", "uac_offerless_reoffered.xml",
         {"-key", "ack_body", "this is not a description"}, 1},
    };
    auto body = [](const std::string& m) { return m.substr(std::min(m.size(), m.find("\r\n\r\n") + 4)); };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Host host;
        ASSERT_TRUE(host.ready()) << last_error();
        const auto media_at = media_address();
        ASSERT_TRUE(media_at);
        const std::string& media = *media_at;
        struct Changed {
            std::string local, remote;
        };
        std::vector<Changed> changed;
        host.config.events.during = [&](const kelvor_event_t& e) {
            if (e.kind != KELVOR_EVENT_KIND_SESSION_CHANGED) return;
            const kelvor_call_event_t& c = e.payload.call;
            changed.push_back({c.local_sdp ? std::string(c.local_sdp, c.local_sdp_len) : std::string(),
                               c.remote_sdp ? std::string(c.remote_sdp, c.remote_sdp_len) : std::string()});
        };
        host.on_event = [&](const Seen& e) {
            if (e.kind == KELVOR_EVENT_KIND_INCOMING_CALL) {
                EXPECT_EQ(kelvor_call_answer_media(host.h(), e.call, media.data(), media.size(), host.now_ms()),
                          KELVOR_STATUS_OK)
                    << last_error();
            }
        };
        auto sipp = caller(host, row.file, row.keys);
        ASSERT_TRUE(sipp);
        ASSERT_TRUE(ran(host, *sipp));

        EXPECT_EQ(host.last(KELVOR_EVENT_KIND_SESSION_OFFERED), nullptr) << host.log;
        // Each re-INVITE by its CSeq, as first received (SIPp sends again what goes unanswered).
        std::map<std::string, std::string> reoffers;
        for (const std::string& m : host.received) {
            const auto at = m.find("CSeq: ");
            if (!m.starts_with("INVITE ") || at == std::string::npos) continue;
            std::string cseq = m.substr(at, m.find("\r\n", at) - at);
            if (cseq != "CSeq: 1 INVITE") reoffers.emplace(std::move(cseq), m);
        }
        EXPECT_EQ(reoffers.size(), row.reinvites) << host.log;
        for (const auto& [cseq, invite] : reoffers) {
            SCOPED_TRACE(cseq);
            std::string answer;
            for (const std::string& m : host.sent) {
                if (answer.empty() && m.starts_with("SIP/2.0 200 ") && m.find(cseq + "\r\n") != std::string::npos) {
                    answer = m;
                }
            }
            ASSERT_NE(body(answer).find("m=audio "), std::string::npos) << host.log;
            const bool told = std::any_of(changed.begin(), changed.end(), [&](const Changed& c) {
                return c.remote == body(invite) && c.local == body(answer);
            });
            EXPECT_TRUE(told) << "no \"session changed\" with the offer and the stack's answer\n" << host.log;
        }
    }
}

// A call with the stack's media whose INVITE asked for RTCP XR VoIP metrics, re-offered three
// times with a=rtcp-xr: the same offer each time (answered by the user agent from the session
// in force), the codec list turned round and then kept (the media engine's answer, then the
// user agent's from it), and a hold and a resume; each offer asking in its audio section, or
// at session level for every section. The 200 to the INVITE and the 200 to each re-INVITE,
// as they left, answer with a=rtcp-xr:voip-metrics in the audio section.
TEST_F(FfiSippCall, EveryAnswerOfACallKeepsRtcpXrWhileTheOffersAskForIt) {
    struct Row {
        const char* what;
        std::array<const char*, 3> formats;
        std::array<const char*, 3> directions;
        bool session_level;  // the offers ask for the metrics for every section, at session level
    };
    const Row rows[] = {
        {"the same offer", {"0 8", "0 8", "0 8"}, {"sendrecv", "sendrecv", "sendrecv"}, false},
        {"the codecs turned round, then kept", {"8 0", "8 0", "8 0"}, {"sendrecv", "sendrecv", "sendrecv"}, false},
        {"a hold and a resume", {"0 8", "0 8", "0 8"}, {"sendonly", "sendrecv", "sendrecv"}, false},
        {"the same offer, asking at session level", {"0 8", "0 8", "0 8"}, {"sendrecv", "sendrecv", "sendrecv"}, true},
        {"the codecs turned round, then kept, asking at session level", {"8 0", "8 0", "8 0"},
         {"sendrecv", "sendrecv", "sendrecv"}, true},
    };
    const std::string xr = "a=rtcp-xr:voip-metrics";
    const std::string other = "a=tool:sipp";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Host host;
        ASSERT_TRUE(host.ready()) << last_error();
        const auto media_at = media_address();
        ASSERT_TRUE(media_at);
        const std::string& media = *media_at;
        host.on_event = [&](const Seen& e) {
            if (e.kind != KELVOR_EVENT_KIND_INCOMING_CALL) return;
            EXPECT_EQ(kelvor_call_answer_media(host.h(), e.call, media.data(), media.size(), host.now_ms()),
                      KELVOR_STATUS_OK)
                << last_error();
        };
        std::vector<std::string> args;
        for (std::size_t i = 0; i < 3; ++i) {
            args.insert(args.end(), {"-key", "formats_" + std::to_string(i + 1), row.formats[i], "-key",
                                     "direction_" + std::to_string(i + 1), row.directions[i]});
        }
        args.insert(args.end(), {"-key", "xr_session", row.session_level ? xr : other, "-key", "xr_media",
                                 row.session_level ? other : xr});
        auto sipp = caller(host, "uac_reoffers_rtcp_xr.xml", args);
        ASSERT_TRUE(sipp);
        ASSERT_TRUE(ran(host, *sipp));

        // The first 200 to each INVITE by its CSeq (retransmissions repeat it).
        std::map<std::string, std::string> answers;
        for (const std::string& m : host.sent) {
            if (!m.starts_with("SIP/2.0 200 ")) continue;
            const std::string cseq = field_of(m, "CSeq");
            if (cseq.ends_with(" INVITE")) answers.emplace(cseq, m);
        }
        ASSERT_EQ(answers.size(), 4u) << host.log;
        for (const auto& [cseq, answer] : answers) {
            SCOPED_TRACE(cseq);
            const std::string body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
            ASSERT_NE(body.find("m=audio "), std::string::npos) << answer;
            EXPECT_NE(body.find("\r\na=rtcp-xr:voip-metrics\r\n"), std::string::npos) << answer;
        }
    }
}

// A call placed with the stack's media forks: one branch rings, another answers. The
// answering branch is a call of its own, and its media is the stack's as well: its far
// end's re-offer is answered by the stack, with no "session offered" to the host.
TEST_F(FfiSippCall, AForkOfACallWithTheStacksMediaHasItsReofferAnsweredByTheStack) {
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    const auto callee = this->callee(host, {"-sf", scenario("uas_forks_then_reoffers.xml")});
    ASSERT_TRUE(callee);
    const auto media_at = media_address();
    ASSERT_TRUE(media_at);
    const std::string& media = *media_at;
    const std::string target = callee->target();
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.target = target.data();
    c.target_len = target.size();
    c.media_address = media.data();
    c.media_address_len = media.size();
    std::uint64_t call = 0;
    ASSERT_EQ(kelvor_call_place(host.h(), callee->account, &c, &call, host.now_ms()), KELVOR_STATUS_OK) << last_error();

    std::uint64_t sibling = 0;
    bool hung_up = false;
    host.on_event = [&](const Seen& e) {
        if (e.kind == KELVOR_EVENT_KIND_CALL_FORKED && e.call == call) sibling = e.payload.call.other;
        // The answering branch's session changes only with the re-offer.
        if (e.kind == KELVOR_EVENT_KIND_SESSION_CHANGED && sibling != 0 && e.call == sibling && !hung_up) {
            EXPECT_EQ(kelvor_call_hangup(host.h(), sibling, host.now_ms()), KELVOR_STATUS_OK) << last_error();
            hung_up = true;
        }
    };
    ASSERT_TRUE(ran(host, *callee->sipp));

    ASSERT_NE(sibling, 0u) << host.log;
    EXPECT_EQ(host.last(KELVOR_EVENT_KIND_SESSION_OFFERED), nullptr) << host.log;
    std::string answer;
    for (const std::string& m : host.sent)
        if (answer.empty() && m.starts_with("SIP/2.0 200 ") && m.find(" INVITE\r\n") != std::string::npos) answer = m;
    EXPECT_NE(answer.find("\r\n\r\nv=0"), std::string::npos) << host.log;
    EXPECT_TRUE(hung_up) << host.log;
}

TEST_F(FfiSippCall, AStackAtItsCallLimitPutsNoSecondInviteOnTheWire) {
    Host host(1);
    ASSERT_TRUE(host.ready()) << last_error();
    const auto callee = this->callee(host, {"-sf", scenario("uas_busy.xml")});
    ASSERT_TRUE(callee);
    std::uint64_t first = 0;
    ASSERT_EQ(callee->place(host, &first), KELVOR_STATUS_OK) << last_error();
    std::uint64_t second = 77;
    EXPECT_EQ(callee->place(host, &second), KELVOR_STATUS_LIMIT_REACHED) << last_error();
    EXPECT_EQ(second, 77u);
    ASSERT_TRUE(ran(host, *callee->sipp));
    // Retransmissions of the first INVITE carry its one branch; no other INVITE left.
    std::vector<std::string> branches;
    for (const std::string& invite : host.sent_starting("INVITE ")) {
        const std::string via = field_of(invite, "Via");
        if (std::find(branches.begin(), branches.end(), via) == branches.end()) branches.push_back(via);
    }
    EXPECT_EQ(branches.size(), 1u) << host.log;
    const Seen* ended = host.last(KELVOR_EVENT_KIND_CALL_ENDED);
    ASSERT_NE(ended, nullptr) << host.log;
    EXPECT_EQ(ended->call, first);
}

// A callee reached without a proxy answers from an address other than the one the INVITE
// went to, as the Contact of its 200 says and with no route recorded: the ACK and the BYE
// reach that Contact, another SIPp, and nothing more reaches the first.
TEST_F(FfiSippCall, AnAnswerFromAnotherAddressIsAcknowledgedAndEndedAtItsContact) {
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    const auto contact_port = interop::free_udp_port();
    ASSERT_TRUE(contact_port);
    std::string error = "no SIPp at the Contact";
    auto contact = start_sipp({"-sf", scenario("contact_acknowledged_and_ended.xml")}, *contact_port, error);
    ASSERT_TRUE(contact) << error;
    const auto callee = this->callee(host, {"-sf", scenario("uas_answers_from_its_contact.xml"), "-key",
                                            "contact_port", std::to_string(*contact_port)});
    ASSERT_TRUE(callee);
    ASSERT_NE(callee->sipp_port, *contact_port);
    std::uint64_t call = 0;
    ASSERT_EQ(callee->place(host, &call), KELVOR_STATUS_OK) << last_error();
    host.on_event = [&](const Seen& e) {
        if (e.call == call && e.kind == KELVOR_EVENT_KIND_CALL_CONFIRMED) {
            EXPECT_EQ(kelvor_call_hangup(host.h(), call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
        }
    };
    ASSERT_TRUE(ran(host, *contact));
    ASSERT_TRUE(ran(host, *callee->sipp));
    const std::string at = "sip:sipp@127.0.0.1:" + std::to_string(*contact_port) + " SIP/2.0\r\n";
    const auto acks = host.sent_starting("ACK ");
    ASSERT_EQ(acks.size(), 1u) << host.log;
    EXPECT_TRUE(acks.front().starts_with("ACK " + at)) << acks.front();
    const auto byes = host.sent_starting("BYE ");
    ASSERT_FALSE(byes.empty()) << host.log;
    EXPECT_TRUE(byes.front().starts_with("BYE " + at)) << byes.front();
    const Seen* ended = host.last(KELVOR_EVENT_KIND_CALL_ENDED);
    ASSERT_NE(ended, nullptr) << host.log;
    EXPECT_EQ(ended->payload.call.end_reason, static_cast<std::uint32_t>(KELVOR_CALL_END_REASON_LOCAL_HANGUP));
}

// The network test's echo part against a real echo service: SIPp answers with its
// built-in server scenario and sends every RTP packet back to where it came from. The
// stack describes the call on the host's UDP socket; the test measures the echoed audio,
// hangs the call up itself and reports the echo part as succeeded.
TEST_F(FfiSippCall, TheNetworkTestMeasuresAnEchoCallAgainstSippsEcho) {
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    const auto callee = this->callee(host, {"-sn", "uas", "-rtp_echo"});
    ASSERT_TRUE(callee);

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t bound_len = sizeof bound;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len), 0);
    const std::string media_address = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
    auto send = [&](const Packet& p) {
        if (p.p.len == 0) return;
        const std::string to = p.destination();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, to.substr(0, to.rfind(':')).c_str(), &a.sin_addr);
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(to.substr(to.rfind(':') + 1))));
        ::sendto(fd, p.data.data(), p.p.len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    };

    const std::string target = callee->target();
    const std::string codecs = "PCMU";
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.target = target.data();
    c.target_len = target.size();
    c.media_address = media_address.data();
    c.media_address_len = media_address.size();
    c.codecs = codecs.data();
    c.codecs_len = codecs.size();
    std::uint64_t call = 0;
    ASSERT_EQ(kelvor_call_place(host.h(), callee->account, &c, &call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(host.run_until([&] { return host.last(KELVOR_EVENT_KIND_CALL_CONFIRMED) != nullptr; }, 10s))
        << host.log << callee->sipp->report();
    std::uint64_t media = 0;
    ASSERT_EQ(kelvor_call_media(host.h(), call, &media), KELVOR_STATUS_OK) << last_error();

    kelvor_network_test_config_t t{};
    t.size = sizeof t;
    t.account = KELVOR_HANDLE_NONE;
    t.echo_call = call;
    t.echo_ms = 3000;
    t.timeout_ms = 15000;
    std::uint32_t test = 0;
    ASSERT_EQ(kelvor_stack_network_test(host.h(), &t, host.now_ms(), &test), KELVOR_STATUS_OK) << last_error();

    std::size_t captured = 0;
    std::uint64_t next_frame = host.now_ms();
    const Seen* verdict = nullptr;
    for (auto until = Clock::now() + 15s; Clock::now() < until && verdict == nullptr;) {
        host.turn();
        verdict = host.last(KELVOR_EVENT_KIND_NETWORK_TEST);
        if (host.last(KELVOR_EVENT_KIND_CALL_ENDED) != nullptr) continue;
        std::uint8_t buffer[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        for (ssize_t n; (n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0;
             len = sizeof from) {
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            const std::string sender = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
            kelvor_media_receive(media, buffer, static_cast<std::size_t>(n), sender.data(), sender.size(),
                                 host.now_ms(), nullptr);
        }
        while (host.now_ms() >= next_frame) {
            next_frame += 20;
            Packet p;
            const auto frame = tone(1000, 8000, 160, captured);
            captured += 160;
            if (kelvor_media_capture(media, host.now_ms(), frame.data(), frame.size(), &p.p) == KELVOR_STATUS_OK) send(p);
            std::vector<std::int16_t> out(160);
            (void)kelvor_media_playback(media, out.data(), out.size(), nullptr, nullptr);
        }
        for (int i = 0; i < 8; ++i) {
            Packet p;
            if (kelvor_media_poll_transmit(media, host.now_ms(), &p.p) != KELVOR_STATUS_OK || p.p.len == 0) break;
            send(p);
        }
    }
    ::close(fd);
    ASSERT_NE(verdict, nullptr) << "no network test verdict\n" << host.log;
    kelvor_network_test_event_t e;
    std::memcpy(&e, verdict->payload.bytes, sizeof e);
    EXPECT_EQ(e.test, test);
    EXPECT_EQ(e.echo, static_cast<std::uint32_t>(KELVOR_NETWORK_PROBE_SUCCEEDED));
    EXPECT_LT(e.loss_percent, 5.0f);
    EXPECT_NE(e.echo_verdict, static_cast<std::uint32_t>(KELVOR_NETWORK_VERDICT_UNKNOWN));
    // The test hung the echo call up; SIPp saw its BYE and finished cleanly.
    ASSERT_TRUE(ran(host, *callee->sipp));
    kelvor_media_release(media);
}

}  // namespace sipp_calls
}  // namespace kelvor::ffi::test
