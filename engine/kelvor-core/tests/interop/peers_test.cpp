// The endpoint and the SDP layer against real peers on 127.0.0.1: Kamailio as
// registrar and proxy on port 25060, and a baresip answerer on port 25070 whose
// users bob (plain RTP) and carol (SDES-SRTP mandatory) answer every call.
//
// The peers are started once for the whole run by the CTest fixture
// (peers/peers.sh), which names its run directory in KELVOR_PEERS_RUN. Every
// request goes through Kamailio, so every digest answer here comes from the
// endpoint's own retry machinery: REGISTER is challenged with 401, and an INVITE
// From alice (a user Kamailio knows) with 407.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/views.hpp"
#include "kelvor-core/sdp/offer_answer.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "peer_driver.hpp"

namespace kelvor::interop {
namespace {

using namespace std::chrono_literals;
using sdp::plan::CryptoSuite;

constexpr const char* kKamailio = "/usr/sbin/kamailio";
constexpr const char* kKamcmd = "/usr/sbin/kamcmd";
constexpr const char* kBaresip = "/usr/bin/baresip";
// What Kamailio's registrar and proxy are called in URIs, and its digest realm.
constexpr std::string_view kDomain = "127.0.0.1:25060";
constexpr std::string_view kRealm = "127.0.0.1";
// baresip's media ports (its rtp_ports setting).
constexpr std::uint16_t kPeerRtpLow = 25100;
constexpr std::uint16_t kPeerRtpHigh = 25199;
// A bound on every exchange; Kamailio and baresip answer in milliseconds.
constexpr auto kExchangeLimit = 8s;

std::string aor(std::string_view user) { return "sip:" + std::string(user) + "@" + std::string(kDomain); }

// The URIs are this file's own constants: one that does not read is a fault here.
Uri uri(std::string_view text) {
    auto u = Uri::parse_str(text);
    if (!u) {
        ADD_FAILURE() << "cannot read " << text;
        std::abort();
    }
    return std::move(*u);
}

std::string status_text(const Event& e) {
    if (const auto* r = e.get_if<Event::Response>()) return std::to_string(r->status.code);
    if (const auto* f = e.get_if<Event::Failed>()) return f->status ? std::to_string(f->status->code) : "none";
    return {};
}

// What one exchange brought: each challenge, each final answer, each retry.
struct Seen {
    std::vector<Event::Challenged> challenges;
    // (transaction, status) of every response event to a non-INVITE request.
    std::vector<std::pair<AnyTransactionId, std::uint16_t>> responses;
    std::vector<AnyTransactionId> challenged_ids;
    std::vector<AnyTransactionId> retries;
    std::optional<OwnedMessage> final_response;
    // Every response event's message, in order.
    std::vector<OwnedMessage> messages;
    // Challenges whose retry is still to come, and when.
    std::vector<std::pair<AnyTransactionId, Clock::time_point>> waiting;
};

class Peers : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kKamailio, X_OK) != 0 || ::access(kBaresip, X_OK) != 0)
            GTEST_SKIP() << kKamailio << " or " << kBaresip << " is not installed (Debian packages kamailio, "
                         << "baresip-core); the real-peer interop tests cannot run";
        const char* run = std::getenv("KELVOR_PEERS_RUN");
        if (run == nullptr || *run == '\0')
            GTEST_SKIP() << "KELVOR_PEERS_RUN is not set: these tests run through ctest, whose fixture starts the peers";
        run_ = run;
        std::ifstream ready(run_ + "/ready");
        ASSERT_TRUE(ready) << "the peers are installed but the fixture did not start them (no " << run_
                           << "/ready); see the output of interop.peers.start";

        std::string error;
        driver_ = PeerDriver::open(error);
        ASSERT_TRUE(driver_) << error;
    }

    std::string report() const {
        return "---- wire ----\n" + wire_text() + "---- driver ----\n" + driver_->journal();
    }
    std::string wire_text() const {
        std::string s;
        for (const auto& w : driver_->wire()) s += (w.out ? "-> " : "<- ") + w.first_line + "\n";
        return s;
    }
    std::vector<std::string> wire_lines(bool out) const {
        std::vector<std::string> lines;
        for (const auto& w : driver_->wire()) {
            if (w.out != out) continue;
            const std::string_view l = w.first_line;
            lines.emplace_back(l.starts_with("SIP/2.0 ") ? l.substr(0, 11) : l.substr(0, l.find(' ')));
        }
        return lines;
    }

    // A REGISTER of `user`'s address of record binding this driver's address.
    OutgoingRequest register_request(std::string_view user, std::string_view expires) const {
        OutgoingRequest r(Method(Method::Known::Register), uri("sip:" + std::string(kDomain)), driver_->transport(),
                          kamailio_address());
        r.with_to("<" + aor(user) + ">")
            .with_from("<" + aor(user) + ">")
            .with_contact("<" + driver_->local_uri(user) + ">")
            .with_header(HeaderName::Known::Expires, expires);
        return r;
    }

    // Answers every digest challenge with `user` and `password` through the
    // endpoint's retry, `delay` after it came, and keeps what came back. Retries
    // that wait go out from `retry_due`.
    void answer_challenges_as(std::string user, std::string password, Seen& seen,
                              std::chrono::milliseconds delay = 0ms) {
        driver_->on_event([this, user, password, delay, &seen](const Event& e) {
            if (const auto* c = e.get_if<Event::Challenged>()) {
                seen.challenges.push_back(*c);
                seen.challenged_ids.push_back(c->transaction);
                seen.waiting.emplace_back(c->transaction, Clock::now() + delay);
                retry_due(user, password, seen);
            } else if (const auto* r = e.get_if<Event::Response>()) {
                seen.responses.emplace_back(AnyTransactionId(r->transaction), r->status.code);
                seen.final_response = r->response;
                seen.messages.push_back(r->response);
            } else if (const auto* f = e.get_if<Event::RequestFailed>()) {
                driver_->fail("a request got no answer: transaction " + f->transaction.debug());
            }
        });
    }

    void retry_due(const std::string& user, const std::string& password, Seen& seen) {
        for (auto it = seen.waiting.begin(); it != seen.waiting.end();) {
            if (it->second > Clock::now()) {
                ++it;
                continue;
            }
            auto retry = driver_->endpoint().retry_with_credentials(it->first, Credentials(user, password),
                                                                    driver_->now());
            it = seen.waiting.erase(it);
            if (!retry) driver_->fail("retry refused: " + retry.error().message());
            else seen.retries.push_back(*retry);
        }
    }

    // The registrations Kamailio holds, as its RPC dumps them.
    std::string location_dump() {
        std::string error;
        auto out = run_and_capture({kKamcmd, "-s", kamailio_control(run_), "ul.dump"}, 5s, error);
        EXPECT_TRUE(out) << error;
        return out.value_or(std::string());
    }

    std::string run_;
    std::unique_ptr<PeerDriver> driver_;
};

// The bindings a REGISTER response's Contact fields list: (URI text, expires).
std::vector<std::pair<std::string, std::string>> bindings(const OwnedMessage& response) {
    std::vector<std::pair<std::string, std::string>> out;
    const RawMessage raw = response.raw();
    FieldValues values(raw, HeaderName::Known::Contact);
    while (auto v = values.next()) {
        auto addr = NameAddrRef::parse(*v);
        if (!addr) continue;
        auto expires = addr->params().get("expires");
        out.emplace_back(std::string(addr->uri_text), expires ? std::string(expires->view()) : std::string());
    }
    return out;
}

// ---- REGISTER with digest authentication --------------------------------------------------

// The nonce of a 401's WWW-Authenticate field.
std::string nonce_of(const OwnedMessage& response) {
    const RawMessage raw = response.raw();
    const auto field = kelvor::header(raw, HeaderName::Known::WWWAuthenticate);
    if (!field) return {};
    const auto at = field->find("nonce=\"");
    if (at == std::string_view::npos) return {};
    const auto start = at + 7;
    return std::string(field->substr(start, field->find('"', start) - start));
}

bool final_non_challenge(const Seen& seen) {
    return std::any_of(seen.responses.begin(), seen.responses.end(),
                       [](const auto& r) { return r.second >= 200 && r.second != 401 && r.second != 407; });
}

TEST_F(Peers, RegisterAnswersTheChallengeAndIsBound) {
    Seen seen;
    answer_challenges_as("alice", "alicepw", seen);
    auto first = driver_->endpoint().request(register_request("alice", "600"), driver_->now());
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(driver_->run_until([&] { return final_non_challenge(seen); }, kExchangeLimit))
        << driver_->failure() << "\n" << report();
    ASSERT_FALSE(driver_->failed()) << driver_->failure() << "\n" << report();

    // One 401, one retry by the endpoint, one 200 to the retry.
    ASSERT_EQ(seen.challenges.size(), 1u) << report();
    EXPECT_EQ(seen.challenges[0].transaction, AnyTransactionId(*first));
    EXPECT_EQ(*seen.challenges[0].realm, kRealm);
    EXPECT_FALSE(seen.challenges[0].proxy);
    ASSERT_EQ(seen.retries.size(), 1u);
    ASSERT_EQ(seen.responses.size(), 2u) << report();
    EXPECT_EQ(seen.responses[0], std::make_pair(AnyTransactionId(*first), std::uint16_t{401}));
    EXPECT_EQ(seen.responses[1], std::make_pair(seen.retries[0], std::uint16_t{200}));
    EXPECT_EQ(wire_lines(true), (std::vector<std::string>{"REGISTER", "REGISTER"})) << report();

    // The 200 lists the binding this end registered, with a lifetime.
    const std::string binding = driver_->local_uri("alice");
    const auto listed = bindings(*seen.final_response);
    const auto ours = std::find_if(listed.begin(), listed.end(), [&](const auto& b) { return b.first == binding; });
    ASSERT_NE(ours, listed.end()) << binding << " is not among the 200's Contact fields\n"
                                  << seen.final_response->bytes();
    EXPECT_EQ(ours->second, "600") << "the lifetime Kamailio gave " << binding;

    // Kamailio's location table holds it under alice.
    EXPECT_NE(location_dump().find("Address: " + binding), std::string::npos);

    // Removing the binding again (challenged and retried the same way) leaves
    // Kamailio's table without it.
    seen = Seen{};
    auto removal = driver_->endpoint().request(register_request("alice", "0"), driver_->now());
    ASSERT_TRUE(removal) << removal.error().message();
    ASSERT_TRUE(driver_->run_until([&] { return final_non_challenge(seen); }, kExchangeLimit))
        << driver_->failure() << "\n" << report();
    ASSERT_EQ(seen.retries.size(), 1u) << report();
    EXPECT_EQ(seen.responses.back(), std::make_pair(seen.retries[0], std::uint16_t{200}));
    EXPECT_EQ(location_dump().find("Address: " + binding), std::string::npos);
}

// A request sent with credentials while the endpoint keeps a challenge for its To
// URI carries the answer at once (the next nonce count), so only the first request
// of a realm is challenged.
TEST_F(Peers, RegisterWithCredentialsAfterAChallengeIsAnsweredAtOnce) {
    Seen seen;
    answer_challenges_as("alice", "alicepw", seen);
    auto first = driver_->endpoint().request(register_request("alice", "600"), driver_->now());
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(driver_->run_until([&] { return final_non_challenge(seen); }, kExchangeLimit)) << report();

    seen = Seen{};
    auto removal = driver_->endpoint().request_with_credentials(register_request("alice", "0"),
                                                                Credentials("alice", "alicepw"), driver_->now());
    ASSERT_TRUE(removal) << removal.error().message();
    ASSERT_TRUE(driver_->run_until([&] { return final_non_challenge(seen); }, kExchangeLimit)) << report();
    EXPECT_TRUE(seen.challenges.empty()) << report();
    ASSERT_EQ(seen.responses.size(), 1u) << report();
    EXPECT_EQ(seen.responses[0], std::make_pair(AnyTransactionId(*removal), std::uint16_t{200}));
}

// With a wrong password Kamailio answers every retry with 401 again. Its nonce
// changes only from one second to the next, so a retry sent at once usually meets
// the challenge it just answered: the endpoint refuses it without a further retry.
// Retries a little over a second apart meet a fresh nonce each time, and the chain
// stops at its limit of three retries. Either way the last 401 raises no
// challenge, reaches the user agent as a plain response, and nothing is kept.
struct WrongPassword {
    std::string_view name;
    std::chrono::milliseconds delay;
};

class PeerWrongPassword : public Peers, public ::testing::WithParamInterface<WrongPassword> {};

std::string wrong_password_name(const ::testing::TestParamInfo<WrongPassword>& info) {
    return std::string(info.param.name);
}
void PrintTo(const WrongPassword& w, std::ostream* os) { *os << w.name; }

TEST_P(PeerWrongPassword, RegisterEndsWithARefusedChallenge) {
    const WrongPassword& w = GetParam();
    Seen seen;
    answer_challenges_as("erin", "not-erins-password", seen, w.delay);
    auto first = driver_->endpoint().request(register_request("erin", "600"), driver_->now());
    ASSERT_TRUE(first) << first.error().message();
    // The chain ends with a 401 that raised no challenge: the one the endpoint refused.
    const auto refused = [&] {
        retry_due("erin", "not-erins-password", seen);
        return std::any_of(seen.responses.begin(), seen.responses.end(), [&](const auto& r) {
            return std::find(seen.challenged_ids.begin(), seen.challenged_ids.end(), r.first) ==
                   seen.challenged_ids.end();
        });
    };
    ASSERT_TRUE(driver_->run_until(refused, kExchangeLimit)) << driver_->failure() << "\n" << report();
    ASSERT_FALSE(driver_->failed()) << driver_->failure() << "\n" << report();

    // One retry per challenge, every answer a 401, the last one to the last retry.
    ASSERT_GE(seen.retries.size(), 1u) << report();
    ASSERT_LE(seen.retries.size(), 3u) << report();
    EXPECT_EQ(seen.challenges.size(), seen.retries.size()) << report();
    ASSERT_EQ(seen.responses.size(), seen.retries.size() + 1) << report();
    EXPECT_EQ(seen.responses.back().first, seen.retries.back()) << report();
    for (const auto& r : seen.responses) EXPECT_EQ(r.second, 401) << report();
    for (const auto& c : seen.challenges) {
        EXPECT_EQ(*c.realm, kRealm);
        EXPECT_FALSE(c.proxy);
    }
    // Each retry answered a nonce not answered before; a chain shorter than the
    // limit ended on a nonce that came back.
    std::vector<std::string> nonces;
    for (const auto& m : seen.messages) nonces.push_back(nonce_of(m));
    for (std::size_t i = 1; i + 1 < nonces.size(); ++i) EXPECT_NE(nonces[i], nonces[i - 1]) << report();
    if (seen.retries.size() < 3) {
        EXPECT_EQ(nonces.back(), nonces[nonces.size() - 2]) << report();
    }
    if (w.delay >= 1100ms) {
        EXPECT_EQ(seen.retries.size(), 3u) << report();
    }

    // Nothing is kept for the refused challenge, and nothing more goes out.
    EXPECT_EQ(driver_->endpoint().challenges().pending_count(), 0u);
    auto again = driver_->endpoint().retry_with_credentials(seen.retries.back(), Credentials("erin", "erinpw"),
                                                            driver_->now());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, RetryError::Kind::NoChallenge);
    driver_->run_until([] { return false; }, 300ms);
    EXPECT_EQ(wire_lines(true), std::vector<std::string>(seen.retries.size() + 1, "REGISTER")) << report();
    EXPECT_EQ(wire_lines(false), std::vector<std::string>(seen.retries.size() + 1, "SIP/2.0 401")) << report();
}

INSTANTIATE_TEST_SUITE_P(Register, PeerWrongPassword,
                         ::testing::Values(WrongPassword{"RetryAtOnce", 0ms}, WrongPassword{"RetryAfterASecond", 1100ms}),
                         wrong_password_name);

// ---- Calls to baresip: our offer, its answer, our media plan ------------------------------

struct OfferedCodec {
    std::uint8_t payload_type;
    std::string_view rtpmap;  // "encoding/rate[/channels]"
    std::optional<std::string_view> fmtp;
};

struct CallCase {
    std::string_view name;
    std::string_view callee;
    std::vector<OfferedCodec> codecs;
    bool sdes = false;
    // What the plan must say.
    std::string_view encoding;
    std::uint32_t clock_rate;
    std::optional<std::string_view> channels;
    std::uint8_t payload_type;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> dtmf;  // (send, receive)
};

const OfferedCodec kPcmu{0, "PCMU/8000", std::nullopt};
const OfferedCodec kPcma{8, "PCMA/8000", std::nullopt};
const OfferedCodec kG722{9, "G722/8000", std::nullopt};
const OfferedCodec kOpus{111, "opus/48000/2", "minptime=10;useinbandfec=1"};

std::string case_name(const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); }
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class PeerCall : public Peers, public ::testing::WithParamInterface<CallCase> {
protected:
    sdp::MediaCapabilities capabilities(const CallCase& c) {
        sdp::MediaCapabilities caps;
        for (const auto& codec : c.codecs) {
            auto map = sdp::RtpMap::parse(std::to_string(codec.payload_type) + " " + std::string(codec.rtpmap));
            EXPECT_TRUE(map) << codec.rtpmap;
            sdp::plan::NegotiatedCodec n{map.value_or(sdp::RtpMap{}), std::nullopt};
            if (codec.fmtp) n.fmtp = std::string(*codec.fmtp);
            caps.codecs.push_back(std::move(n));
        }
        caps.dtmf = true;
        if (c.sdes) {
            std::array<std::uint8_t, 32> seed{};
            for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(driver_->now().nanos + i * 7);
            KeySource source{std::span<const std::uint8_t, 32>(seed)};
            std::vector<sdp::plan::Crypto> lines;
            for (auto [tag, suite] : {std::pair{1u, CryptoSuite(CryptoSuite::AesCm128HmacSha1_80)},
                                      std::pair{2u, CryptoSuite(CryptoSuite::AesCm128HmacSha1_32)}})
                lines.push_back(sdp::plan::CryptoPolicy(tag, suite, sdp::plan::fresh_key_salt(suite, source)).to_crypto());
            caps.srtp = sdp::SrtpSupport{sdp::SrtpSupport::Sdes{std::move(lines)}};
        }
        return caps;
    }
};

TEST_P(PeerCall, BaresipAcceptsOurOfferAndThePlanMatchesItsAnswer) {
    const CallCase& c = GetParam();
    std::string error;
    auto media = MediaPorts::bind(error);
    ASSERT_TRUE(media) << error;

    const IpAddr loopback = IpAddr::v4(127, 0, 0, 1);
    sdp::SessionDescription offer(sdp::Origin(driver_->now().seconds, 1, loopback), sdp::Connection(loopback));
    offer.media.push_back(capabilities(c).offer("audio", media->rtp.local().port, sdp::Direction::SendRecv));
    const std::string offer_text = offer.to_string();

    // The call: alice's INVITE is proxy-challenged; the retry reaches the callee.
    Seen seen;
    std::optional<DialogId> dialog;
    std::optional<OwnedMessage> answer_message;
    std::optional<NonInviteClientId> bye;
    std::optional<std::uint16_t> bye_status;
    std::vector<std::uint16_t> invite_failures;
    driver_->on_event([&](const Event& e) {
        if (const auto* ch = e.get_if<Event::Challenged>()) {
            seen.challenges.push_back(*ch);
            auto retry = driver_->endpoint().retry_with_credentials(ch->transaction, Credentials("alice", "alicepw"),
                                                                    driver_->now());
            if (!retry) driver_->fail("retry refused: " + retry.error().message());
            else seen.retries.push_back(*retry);
        } else if (const auto* est = e.get_if<Event::Established>()) {
            if (dialog) return;  // one answer is all this test expects
            dialog = est->dialog;
            answer_message = est->response;
            if (auto ack = driver_->endpoint().ack_2xx(est->dialog, std::nullopt, driver_->now()); !ack)
                driver_->fail("ACK refused: " + ack.error().message());
        } else if (const auto* f = e.get_if<Event::Failed>()) {
            invite_failures.push_back(f->status ? f->status->code : 0);
            if (!f->status || f->status->code != 407) driver_->fail("the INVITE failed: " + status_text(e));
        } else if (const auto* r = e.get_if<Event::Response>()) {
            if (bye && r->transaction == *bye) bye_status = r->status.code;
        } else if (const auto* rf = e.get_if<Event::RequestFailed>()) {
            if (bye && rf->transaction == *bye) driver_->fail("the BYE got no answer");
        }
    });

    OutgoingRequest invite(Method(Method::Known::Invite), uri(aor(c.callee)), driver_->transport(),
                           kamailio_address());
    invite.with_to("<" + aor(c.callee) + ">")
        .with_from("<" + aor("alice") + ">")
        .with_contact("<" + driver_->local_uri("alice") + ">")
        .with_body("application/sdp", SharedBytes(offer_text));
    auto sent = driver_->endpoint().invite(invite, driver_->now());
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_TRUE(driver_->run_until([&] { return dialog.has_value(); }, kExchangeLimit))
        << driver_->failure() << "\n" << offer_text << report();
    ASSERT_FALSE(driver_->failed()) << driver_->failure() << "\n" << report();
    ASSERT_EQ(seen.challenges.size(), 1u) << report();
    EXPECT_TRUE(seen.challenges[0].proxy);
    EXPECT_EQ(*seen.challenges[0].realm, kRealm);
    EXPECT_EQ(invite_failures, std::vector<std::uint16_t>{407});

    // baresip's answer, read by our parser, and the plan our layer makes of it.
    const std::string_view answer_text = answer_message->raw().body();
    auto answer = sdp::parse(answer_text);
    ASSERT_TRUE(answer) << answer.error().message() << "\n" << answer_text;
    auto planned = offer.media_plan(*answer, 0);
    ASSERT_TRUE(planned) << planned.error().message() << "\noffer:\n" << offer_text << "answer:\n" << answer_text;
    ASSERT_TRUE(planned->has_value()) << "the answer turned the stream off\n" << answer_text;
    const sdp::plan::MediaPlan& plan = **planned;
    const std::string exchange = "offer:\n" + offer_text + "answer:\n" + std::string(answer_text);

    EXPECT_EQ(plan.codec.rtpmap.encoding, c.encoding) << exchange;
    EXPECT_EQ(plan.codec.rtpmap.clock_rate, c.clock_rate) << exchange;
    EXPECT_EQ(plan.codec.rtpmap.parameters, c.channels ? std::optional<std::string>(*c.channels) : std::nullopt)
        << exchange;
    EXPECT_EQ(plan.codec.rtpmap.payload_type, c.payload_type) << exchange;
    EXPECT_EQ(plan.local_payload_type, c.payload_type) << exchange;
    if (c.dtmf) {
        EXPECT_TRUE(plan.dtmf_send && plan.dtmf_receive) << exchange;
        EXPECT_EQ(plan.dtmf_send, c.dtmf->first) << exchange;
        EXPECT_EQ(plan.dtmf_receive, c.dtmf->second) << exchange;
    } else {
        EXPECT_FALSE(plan.dtmf_send || plan.dtmf_receive)
            << int(plan.dtmf_send.value_or(0)) << "/" << int(plan.dtmf_receive.value_or(0)) << "\n" << exchange;
    }
    EXPECT_EQ(plan.local_address, media->rtp.local()) << exchange;
    EXPECT_EQ(plan.remote_address.ip, loopback) << exchange;
    EXPECT_GE(plan.remote_address.port, kPeerRtpLow) << exchange;
    EXPECT_LE(plan.remote_address.port, kPeerRtpHigh) << exchange;
    EXPECT_EQ(plan.direction, sdp::Direction::SendRecv) << exchange;
    // baresip runs RTCP beside RTP (rtcp_mux no), on the next port up.
    ASSERT_TRUE(plan.rtcp.is<sdp::plan::RtcpPlan::Separate>()) << exchange;
    EXPECT_EQ(plan.rtcp.get<sdp::plan::RtcpPlan::Separate>()->local, media->rtcp.local()) << exchange;
    auto rtcp_remote = plan.remote_address;
    rtcp_remote.port = static_cast<std::uint16_t>(rtcp_remote.port + 1);
    EXPECT_EQ(plan.rtcp.get<sdp::plan::RtcpPlan::Separate>()->remote, rtcp_remote) << exchange;

    if (c.sdes) {
        ASSERT_TRUE(plan.keying && plan.keying->is<sdp::plan::Keying::Sdes>()) << exchange;
        const auto& keys = *plan.keying->get<sdp::plan::Keying::Sdes>();
        EXPECT_EQ(keys.local.tag, 1u) << exchange;
        EXPECT_EQ(keys.remote.tag, 1u) << exchange;
        EXPECT_EQ(keys.remote.suite, CryptoSuite(CryptoSuite::AesCm128HmacSha1_80)) << exchange;
        ASSERT_FALSE(keys.remote.inlines.empty());
        EXPECT_EQ(keys.remote.inlines[0].key_salt.key().size(), 16u);
        EXPECT_EQ(keys.remote.inlines[0].key_salt.salt().size(), 14u);
        EXPECT_FALSE(keys.remote.inlines[0].key_salt == keys.local.inlines[0].key_salt);
    } else {
        EXPECT_FALSE(plan.keying) << exchange;
    }

    // baresip's media arrives where the plan says, with the payload number the plan
    // expects in received RTP; SRTP leaves the RTP header in clear.
    std::optional<UdpSocket::Datagram> rtp;
    driver_->run_until(
        [&] {
            while (auto d = media->rtp.receive()) {
                if (d->bytes.size() >= 12 && (d->bytes[0] >> 6) == 2) {
                    rtp = std::move(d);
                    break;
                }
            }
            return rtp.has_value();
        },
        3s);
    ASSERT_TRUE(rtp) << "no RTP from baresip within 3 s\n" << exchange;
    EXPECT_EQ(rtp->from, plan.remote_address) << exchange;
    EXPECT_EQ(rtp->bytes[1] & 0x7f, plan.local_payload_type) << exchange;

    // The end of the call: our BYE, through Kamailio's record-route, answered 200.
    auto sent_bye = driver_->endpoint().bye_with(*dialog, OutgoingInDialogRequest(Method(Method::Known::Bye)),
                                                 driver_->now());
    ASSERT_TRUE(sent_bye) << sent_bye.error().message();
    bye = *sent_bye;
    ASSERT_TRUE(driver_->run_until([&] { return bye_status.has_value(); }, kExchangeLimit))
        << driver_->failure() << "\n" << report();
    EXPECT_EQ(*bye_status, 200) << report();
    EXPECT_FALSE(driver_->failed()) << driver_->failure() << "\n" << report();
    EXPECT_EQ(wire_lines(true), (std::vector<std::string>{"INVITE", "ACK", "INVITE", "ACK", "BYE"})) << report();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PeerCall,
    ::testing::Values(
        // Every codec offered: baresip takes the first of the offer's that it runs.
        // We offer telephone events at 8 kHz (96) and 48 kHz (97); baresip answers
        // with 97 but writes it as telephone-event/8000. The plan goes by the
        // payload numbers both sides share: 97 each way.
        CallCase{"BobEveryCodec", "bob", {kOpus, kG722, kPcmu, kPcma}, false, "opus", 48000, "2", 111,
                 std::pair<std::uint8_t, std::uint8_t>{97, 97}},
        CallCase{"BobPcmu", "bob", {kPcmu}, false, "PCMU", 8000, std::nullopt, 0, std::pair<std::uint8_t, std::uint8_t>{96, 96}},
        CallCase{"BobPcma", "bob", {kPcma}, false, "PCMA", 8000, std::nullopt, 8, std::pair<std::uint8_t, std::uint8_t>{96, 96}},
        CallCase{"BobG722", "bob", {kG722}, false, "G722", 8000, std::nullopt, 9, std::pair<std::uint8_t, std::uint8_t>{96, 96}},
        CallCase{"CarolSdes", "carol", {kPcmu, kPcma, kG722, kOpus}, true, "PCMU", 8000, std::nullopt, 0, std::pair<std::uint8_t, std::uint8_t>{96, 96}}),
    case_name);

}  // namespace
}  // namespace kelvor::interop
