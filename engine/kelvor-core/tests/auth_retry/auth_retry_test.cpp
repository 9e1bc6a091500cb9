// Challenged requests retried with credentials: digest answers with the right
// response, the bounded retry chain, proxy challenges on INVITE, declines, and
// access tokens kept off unencrypted flows.
#include <gtest/gtest.h>

#include "../outbound/harness.hpp"
#include "kelvor-core/auth/secret.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/endpoint/auth_retry.hpp"
#include "kelvor-core/msg/access.hpp"

namespace kelvor::outbound_test {
namespace {

using K = HeaderName::Known;

// Lets the tests work out ha1, ha2 and the response from plain strings, so the expected answer
// does not depend on how the endpoint joins its inputs.
std::string md5_hex(std::string_view text) {
    const auto d = crypto::md5(crypto::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return hex(crypto::Bytes(d.data(), d.size()));
}

// A parameter of a Digest credentials value, quotes removed.
std::string param(std::string_view value, std::string_view name) {
    // A match counts only at the start or after a space or comma. Looking for nonce= in a value
    // that also has cnonce= would otherwise stop inside the longer name; here the letter before it
    // makes the search go on.
    std::string key = std::string(name) + "=";
    std::size_t at = 0;
    while ((at = value.find(key, at)) != std::string_view::npos) {
        const bool start = at == 0 || value[at - 1] == ' ' || value[at - 1] == ',';
        if (start) break;
        ++at;
    }
    if (at == std::string_view::npos) return "<none>";
    std::string_view rest = value.substr(at + key.size());
    if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        return std::string(rest.substr(0, rest.find('"')));
    }
    // A value without quotes ends at the next comma or space, so "nc=00000001, cnonce=..." gives
    // 00000001. When neither follows, the rest of the text is taken.
    return std::string(rest.substr(0, rest.find_first_of(", ")));
}

std::uint32_t cseq_number(const OwnedMessage& m) { return kelvor::cseq(m.raw())->number; }

// A 401 or 407 to `request` carrying the given challenge fields.
OwnedMessage challenge(const OwnedMessage& request, std::uint16_t code,
                       const std::vector<std::pair<HeaderName, std::string>>& offers) {
    // Building from the request ties the response to the transaction under test. Each offer is
    // added as a field of its own, so one response can carry a Digest and a Bearer challenge side
    // by side.
    ResponseBuilder b = ResponseBuilder::for_request(request.raw(), StatusCode(code));
    b.to_tag("reg1");
    for (const auto& [name, value] : offers) b.add(name, Value::text(value));
    auto built = b.build();
    EXPECT_TRUE(built.has_value());
    return *built;
}

// The extra text is put straight after the algorithm, so it has to bring its own comma, as in ",
// stale=true".
std::pair<HeaderName, std::string> www(std::string_view nonce, std::string_view extra = "") {
    return {K::WWWAuthenticate,
            "Digest realm=\"example.com\", nonce=\"" + std::string(nonce) + "\", qop=\"auth\", algorithm=MD5" +
                std::string(extra)};
}

// Gives each test an endpoint in a harness and a peer that plays the other side. The harness is
// declared first because members are built in that order and the peer is made from it.
class AuthRetry : public ::testing::Test {
protected:
    Harness h;
    Peer peer{h};

    // The same addresses are used on every call, so a later request from here counts as one to the
    // same identity and can find the challenge kept from an earlier one.
    OutgoingRequest register_request(TransportId t = Harness::kUdp) {
        return OutgoingRequest(Method::Known::Register, Harness::uri("sip:example.com"), t, Harness::peer())
            .with_to("<sip:alice@example.com>")
            .with_from("<sip:alice@example.com>")
            .with_contact("<sip:alice@192.0.2.10:5060>");
    }
    // Returns copies, so the result can still be used when the event list passed in was a
    // temporary.
    std::vector<Event::Challenged> challenged(const std::vector<Event>& events) {
        std::vector<Event::Challenged> out;
        for (const Event& e : events)
            if (auto* c = e.get_if<Event::Challenged>()) out.push_back(*c);
        return out;
    }
    std::size_t token_challenges(const std::vector<Event>& events) {
        std::size_t n = 0;
        for (const Event& e : events)
            if (e.is<Event::TokenChallenged>()) ++n;
        return n;
    }
    // Reads the harness clock at the time of the call; a test lets time pass by setting h.now_ms
    // first.
    Instant now() const { return at_ms(h.now_ms); }
};

// Walks the whole path once: request, 401, event, retry, 200. The later tests rely on this path
// and look only at where they differ from it.
TEST_F(AuthRetry, RegisterChallengedIsRetriedWithTheDigestAndSucceeds) {
    auto sent = h.ep.request(register_request(), now());
    ASSERT_TRUE(sent.has_value());
    auto first = peer.sent();
    ASSERT_EQ(first.size(), 1u);

    h.now_ms = 40;
    peer.deliver(challenge(first[0], 401, {www("n-1")}));
    auto events = h.events();
    auto c = challenged(events);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(*c[0].realm, "example.com");
    EXPECT_FALSE(c[0].proxy);
    EXPECT_EQ(c[0].transaction, AnyTransactionId(*sent));
    // Looking up the origin does not use up the challenge, since the retry below still finds it.
    // It tells a caller who is asking, and from where, before any password is handed over.
    auto origin = h.ep.challenge_origin(AnyTransactionId(*sent));
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->realms, std::vector<std::string>{"example.com"});
    EXPECT_EQ(origin->destination, Harness::peer());
    EXPECT_FALSE(origin->proxy);
    peer.sent();  // nothing else: no ACK for a non-INVITE

    auto retry = h.ep.retry_with_credentials(AnyTransactionId(*sent), Credentials("alice", "secret"), now());
    ASSERT_TRUE(retry.has_value()) << retry.error().message();
    auto second = peer.sent();
    ASSERT_EQ(second.size(), 1u);
    const OwnedMessage& r = second[0];
    EXPECT_EQ(status_or_method(r), "REGISTER");
    // The retry is a new transaction of the same exchange: Call-ID, From and To stay, while the
    // CSeq number goes up by one and the branch is new. With the old branch it would be taken for
    // a retransmission of the first request.
    EXPECT_EQ(cseq_number(r), cseq_number(first[0]) + 1);
    EXPECT_EQ(header(r, "Call-ID"), header(first[0], "Call-ID"));
    EXPECT_EQ(header(r, "From"), header(first[0], "From"));
    EXPECT_EQ(header(r, "To"), header(first[0], "To"));
    EXPECT_NE(branch_of(r), branch_of(first[0]));
    EXPECT_EQ(peer.last_transport, Harness::kUdp);

    const std::string auth = header(r, "Authorization");
    EXPECT_EQ(param(auth, "username"), "alice");
    EXPECT_EQ(param(auth, "realm"), "example.com");
    EXPECT_EQ(param(auth, "nonce"), "n-1");
    EXPECT_EQ(param(auth, "uri"), "sip:example.com");
    EXPECT_EQ(param(auth, "nc"), "00000001");
    // The endpoint picks the cnonce itself, so the test reads it back from the header and puts it
    // into the expected hash.
    const std::string cnonce = param(auth, "cnonce");
    const std::string ha1 = md5_hex("alice:example.com:secret");
    const std::string ha2 = md5_hex("REGISTER:sip:example.com");
    EXPECT_EQ(param(auth, "response"), md5_hex(ha1 + ":n-1:00000001:" + cnonce + ":auth:" + ha2));
    EXPECT_EQ(header(r, "Proxy-Authorization"), "<none>");

    // Answered once: the record is gone.
    auto again = h.ep.retry_with_credentials(AnyTransactionId(*sent), Credentials("alice", "secret"), now());
    // A retry takes the challenge record with it, so a second call with the same id cannot send
    // another request for the same 401.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), RetryError::of(RetryError::Kind::NoChallenge));

    peer.deliver(Peer::answer(r, 200, "reg1"));
    events = h.events();
    EXPECT_TRUE(challenged(events).empty());
    bool ok = false;
    for (const Event& e : events)
        if (auto* resp = e.get_if<Event::Response>(); resp && resp->status.code == 200 &&
                                                      resp->transaction == *retry->as<NonInviteClient>())
            ok = true;
    EXPECT_TRUE(ok);
    // Decisions are looked up by Call-ID. Both requests share it, so the retry's header also finds
    // what was noted when the first one was challenged.
    const auto reasons = h.decisions(header(r, "Call-ID"));
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), "auth.challenge.received"), reasons.end());
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), "auth.challenge.answered"), reasons.end());
}

// The request that carries the digest answer is kept to be sent again while its
// transaction lives; once the transaction has ended and its transmits are gone,
// those bytes are overwritten, not handed back to the heap as they were.
std::vector<std::string> wiped_texts;
// A plain function cannot capture anything, so it leaves its notes in the list above. A wiped text
// is noted by its size, such as "512" for 512 bytes, and bytes that are not all zero as "not
// wiped".
void note_wipe(std::string_view wiped) {
    // The observer sees the bytes after the wipe: all zeros, so only the size tells them apart.
    const bool zeros = std::all_of(wiped.begin(), wiped.end(), [](char c) { return c == 0; });
    wiped_texts.push_back(zeros ? std::to_string(wiped.size()) : "not wiped");
}

TEST_F(AuthRetry, KeptCopyOfTheAnsweredRequestIsWipedWhenItsTransactionEnds) {
    auto sent = h.ep.request(register_request(), now());
    ASSERT_TRUE(sent.has_value());
    peer.deliver(challenge(peer.sent().at(0), 401, {www("n-1")}));
    h.events();
    // The list is emptied and the observer set just before the retry, so that wipes from the setup
    // do not count.
    wiped_texts.clear();
    set_wipe_observer(&note_wipe);
    auto retry = h.ep.retry_with_credentials(AnyTransactionId(*sent), Credentials("alice", "secret"), now());
    ASSERT_TRUE(retry.has_value()) << retry.error().message();
    const OwnedMessage r = peer.sent().at(0);
    ASSERT_NE(header(r, "Authorization"), "<none>");
    h.now_ms = 100;
    peer.deliver(Peer::answer(r, 200, "reg1"));
    h.events();
    EXPECT_TRUE(wiped_texts.empty());  // timer K still absorbs the 200's copies
    // The 200 arrives at 100 ms and timer K runs for five seconds over UDP, so 5100 ms is the
    // first moment at which the transaction may end.
    h.now_ms = 100 + 5000;
    h.ep.handle_timeout(now());
    h.events();
    // Queued transmits can still hold the request's bytes, so they are taken out before the wipe
    // is checked.
    h.transmits();
    set_wipe_observer(nullptr);
    // Exactly one wipe of the request's full size is expected. A second entry, a shorter one or
    // "not wiped" would each make the lists differ.
    EXPECT_EQ(wiped_texts, std::vector<std::string>{std::to_string(r.bytes().size())});
}

// A later request to the same identity, sent with credentials, answers the kept
// challenge up front (the next nonce count), so the registrar need not challenge
// it again; without credentials it goes bare.
TEST_F(AuthRetry, LaterRequestWithCredentialsAnswersTheKeptChallenge) {
    auto sent = h.ep.request(register_request(), now());
    ASSERT_TRUE(sent.has_value());
    peer.deliver(challenge(peer.sent().at(0), 401, {www("n-1")}));
    h.events();
    auto retry = h.ep.retry_with_credentials(AnyTransactionId(*sent), Credentials("alice", "secret"), now());
    ASSERT_TRUE(retry.has_value()) << retry.error().message();
    EXPECT_EQ(param(header(peer.sent().at(0), "Authorization"), "nc"), "00000001");

    // The cases run in order on one endpoint and depend on each other. The bare request in the
    // middle must not use up a nonce count, so the next refresh goes on with 3 after the retry's 1
    // and the first refresh's 2.
    struct Case {
        const char* what;
        bool with_credentials;
        const char* nc;  // nullptr: no Authorization at all
    };
    for (const Case& c : {Case{"refresh with credentials", true, "00000002"}, Case{"without credentials", false, nullptr},
                          Case{"next refresh", true, "00000003"}}) {
        SCOPED_TRACE(c.what);
        const Credentials credentials("alice", "secret");
        auto refresh = c.with_credentials ? h.ep.request_with_credentials(register_request(), credentials, now())
                                          : h.ep.request(register_request(), now());
        ASSERT_TRUE(refresh.has_value());
        auto out = peer.sent();
        ASSERT_EQ(out.size(), 1u);
        const std::string auth = header(out[0], "Authorization");
        if (c.nc == nullptr) {
            EXPECT_EQ(auth, "<none>");
            continue;
        }
        EXPECT_EQ(param(auth, "nonce"), "n-1");
        EXPECT_EQ(param(auth, "nc"), c.nc);
        const std::string ha1 = md5_hex("alice:example.com:secret");
        const std::string ha2 = md5_hex("REGISTER:sip:example.com");
        // The nonce is still n-1, so only the count and the cnonce change the response from one
        // refresh to the next.
        EXPECT_EQ(param(auth, "response"), md5_hex(ha1 + ":n-1:" + c.nc + ":" + param(auth, "cnonce") + ":auth:" + ha2));
    }
}

// A wrong password: the registrar challenges each retry with a fresh nonce. Three
// retries go out; the fourth challenge raises nothing and refuses the realm.
TEST_F(AuthRetry, WrongPasswordStopsAfterThreeRetries) {
    auto sent = h.ep.request(register_request(), now());
    ASSERT_TRUE(sent.has_value());
    AnyTransactionId current(*sent);
    auto last = peer.sent().at(0);
    // Each round answers the challenge to the request before it, so both the id and the message
    // are moved on to the newest retry. The CSeq numbers run 2, 3, 4 after the first request's 1.
    for (int round = 0; round < 3; ++round) {
        peer.deliver(challenge(last, 401, {www("n-" + std::to_string(round))}));
        ASSERT_EQ(challenged(h.events()).size(), 1u) << "round " << round;
        auto retry = h.ep.retry_with_credentials(current, Credentials("alice", "wrong"), now());
        ASSERT_TRUE(retry.has_value()) << retry.error().message();
        current = *retry;
        last = peer.sent().at(0);
        EXPECT_EQ(cseq_number(last), static_cast<std::uint32_t>(round + 2));
    }
    // The nonce is new again, so the refusal here comes from the length of the chain and not from
    // a repeated nonce, which has a test of its own.
    peer.deliver(challenge(last, 401, {www("n-last")}));
    auto events = h.events();
    EXPECT_TRUE(challenged(events).empty());
    bool failure_reported = false;
    // Only the offer to retry is dropped. The 401 itself must still be reported, or the caller
    // would not learn that the request failed.
    for (const Event& e : events)
        if (auto* resp = e.get_if<Event::Response>(); resp && resp->status.code == 401) failure_reported = true;
    EXPECT_TRUE(failure_reported);
    auto refused = h.ep.retry_with_credentials(current, Credentials("alice", "wrong"), now());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), RetryError::of(RetryError::Kind::NoChallenge));
    ASSERT_EQ(h.ep.known().size(), 1u);
    // The refusal is kept in the cache of the one known identity, beyond the life of this
    // transaction.
    for (const auto& e : h.ep.known()[0].cache.entries()) EXPECT_TRUE(e.refused);
    EXPECT_TRUE(peer.sent().empty());
}

// A second challenge with the nonce the retry already answered, not stale: the
// password was wrong, nothing is offered again. Stale: the retry is offered.
TEST_F(AuthRetry, SameNonceIsOfferedAgainOnlyWhenStale) {
    struct Case {
        const char* extra;
        bool offered;
    };
    for (const Case& c : {Case{"", false}, Case{", stale=true", true}}) {
        // Each case gets its own endpoint, because the refusal left behind by the first case would
        // spoil the second.
        Harness fresh;
        Peer p(fresh);
        auto sent = fresh.ep.request(register_request(), at_ms(0));
        ASSERT_TRUE(sent.has_value());
        p.deliver(challenge(p.sent().at(0), 401, {www("n-1")}));
        fresh.events();
        auto retry = fresh.ep.retry_with_credentials(AnyTransactionId(*sent), Credentials("alice", "x"), at_ms(0));
        ASSERT_TRUE(retry.has_value());
        p.deliver(challenge(p.sent().at(0), 401, {www("n-1", c.extra)}));
        // The event and the record must agree: where no event is raised there is nothing left to
        // answer either, and with stale=true both are there.
        EXPECT_EQ(challenged(fresh.events()).size(), c.offered ? 1u : 0u) << c.extra;
        EXPECT_EQ(fresh.ep.challenge_origin(*retry).has_value(), c.offered) << c.extra;
    }
}

// Same path as for REGISTER, with three differences: the answer goes into Proxy-Authorization, the
// 407 is acknowledged, and the retry is an INVITE transaction that can set up a call.
TEST_F(AuthRetry, InviteChallengedByAProxyIsRetriedWithProxyAuthorization) {
    auto sent = h.ep.invite(h.request(Method::Known::Invite), now());
    ASSERT_TRUE(sent.has_value());
    auto first = peer.sent().at(0);
    peer.deliver(challenge(first, 407,
                           {{K::ProxyAuthenticate,
                             "Digest realm=\"proxy.example.com\", nonce=\"p-1\", qop=\"auth\", algorithm=MD5"}}));
    auto c = challenged(h.events());
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].proxy);
    EXPECT_EQ(*c[0].realm, "proxy.example.com");
    EXPECT_TRUE(h.ep.challenge_origin(AnyTransactionId(*sent))->proxy);
    auto ack = peer.sent();  // the transaction acknowledges the 407 itself
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(status_or_method(ack[0]), "ACK");

    auto retry = h.ep.retry_with_credentials(AnyTransactionId(*sent), Credentials("alice", "secret"), now());
    ASSERT_TRUE(retry.has_value()) << retry.error().message();
    EXPECT_EQ(retry->kind, TransactionKind::InviteClient);
    // The ACK was taken out above, so the one message here is the retry.
    auto second = peer.sent();
    ASSERT_EQ(second.size(), 1u);
    const OwnedMessage& r = second[0];
    EXPECT_EQ(status_or_method(r), "INVITE");
    EXPECT_EQ(cseq_number(r), cseq_number(first) + 1);
    EXPECT_EQ(header(r, "Call-ID"), header(first, "Call-ID"));
    EXPECT_EQ(header(r, "Contact"), header(first, "Contact"));
    // The answer to a proxy must not turn up in the field meant for the server at the far end.
    EXPECT_EQ(header(r, "Authorization"), "<none>");
    const std::string pa = header(r, "Proxy-Authorization");
    EXPECT_EQ(param(pa, "realm"), "proxy.example.com");
    // The hash uses the proxy's realm and the request URI of the INVITE; the realm is not the same
    // text as the host in that URI.
    const std::string ha1 = md5_hex("alice:proxy.example.com:secret");
    const std::string ha2 = md5_hex("INVITE:sip:bob@example.com");
    EXPECT_EQ(param(pa, "response"), md5_hex(ha1 + ":p-1:00000001:" + param(pa, "cnonce") + ":auth:" + ha2));

    // The retry is a call like the first INVITE: its 200 establishes the dialog.
    peer.deliver(Peer::answer(r, 200, "b1"));
    bool established = false;
    for (const Event& e : h.events())
        if (auto* est = e.get_if<Event::Established>(); est && AnyTransactionId(est->invite) == *retry)
            established = true;
    EXPECT_TRUE(established);
}

TEST_F(AuthRetry, DeclinedRealmIsNotAnsweredAgain) {
    auto sent = h.ep.request(register_request(), now());
    ASSERT_TRUE(sent.has_value());
    auto first = peer.sent().at(0);
    peer.deliver(challenge(first, 401, {www("n-1")}));
    h.events();
    // The first call finds the record and removes it, so the second has nothing to decline. The
    // retry after that fails for the same reason, even with a good password.
    EXPECT_TRUE(h.ep.decline_challenge(AnyTransactionId(*sent)));
    EXPECT_FALSE(h.ep.decline_challenge(AnyTransactionId(*sent)));
    auto retry = h.ep.retry_with_credentials(AnyTransactionId(*sent), Credentials("alice", "secret"), now());
    ASSERT_FALSE(retry.has_value());
    EXPECT_EQ(retry.error(), RetryError::of(RetryError::Kind::NoChallenge));
    ASSERT_EQ(h.ep.known().size(), 1u);
    // Declining also marks the realm in the cache, so the choice outlasts the removed record.
    EXPECT_TRUE(h.ep.known()[0].cache.entries().at(0).refused);
    const auto reasons = h.decisions(header(first, "Call-ID"));
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), "auth.challenge.declined"), reasons.end());
}

// An access token is readable by anyone on the path of an unencrypted flow: over
// UDP or TCP no token is asked for and none is sent; over TLS it is.
TEST_F(AuthRetry, BearerTokenGoesOnlyOverTls) {
    // A transport id for the test's own TLS flow, bound in each fresh harness below. It has to
    // differ from the UDP and TCP ids used in the other cases.
    constexpr TransportId kTls{3};
    struct Case {
        TransportId transport;
        TransportProtocol protocol;
        bool sent;
    };
    for (const Case& c : {Case{Harness::kUdp, TransportProtocol::Udp, false},
                          Case{Harness::kTcp, TransportProtocol::Tcp, false}, Case{kTls, TransportProtocol::Tls, true}}) {
        Harness fresh;
        fresh.bind(kTls, TransportProtocol::Tls, Harness::peer());
        // Clears what binding the flow has produced, so that only the request and its answers are
        // counted.
        fresh.drain();
        Peer p(fresh);
        auto sent = fresh.ep.request(register_request(c.transport), at_ms(0));
        ASSERT_TRUE(sent.has_value());
        p.deliver(challenge(p.sent().at(0), 401, {{K::WWWAuthenticate, "Bearer realm=\"example.com\""}}), c.transport,
                  c.protocol);
        // The challenge is reported on each of the three transports. The transport matters only at
        // the next step, where token_wanted() gives nothing over UDP and TCP.
        EXPECT_EQ(token_challenges(fresh.events()), 1u);
        const AnyTransactionId id(*sent);
        EXPECT_EQ(fresh.ep.token_wanted(id, nullptr).has_value(), c.sent);
        auto token = Credentials::bearer("tok.en-1");
        ASSERT_TRUE(token.has_value());
        auto retry = fresh.ep.retry_with_credentials(id, *token, at_ms(0));
        auto out = p.sent();
        if (c.sent) {
            ASSERT_TRUE(retry.has_value()) << retry.error().message();
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(header(out[0], "Authorization"), "Bearer tok.en-1");
        } else {
            ASSERT_FALSE(retry.has_value());
            // These credentials hold a token only. Once it is held back no field is left to send,
            // so the retry is refused instead of going out bare.
            EXPECT_EQ(retry.error(), RetryError::of(RetryError::Kind::NothingToAnswer));
            EXPECT_TRUE(out.empty());
        }
    }
}

// Credentials holding both a password and a token, challenged for both over UDP:
// the digest answer goes, the token stays home.
TEST_F(AuthRetry, TokenIsLeftOutOfAMixedAnswerOverUdp) {
    auto sent = h.ep.request(register_request(), now());
    ASSERT_TRUE(sent.has_value());
    peer.deliver(challenge(peer.sent().at(0), 401,
                           {www("n-1"), {K::WWWAuthenticate, "Bearer realm=\"tokens.example.com\""}}));
    auto events = h.events();
    // The response reaches the user agent first, then the token challenge, then the digest one.
    ASSERT_GE(events.size(), 3u);
    EXPECT_TRUE(events[0].is<Event::Response>());
    EXPECT_TRUE(events[1].is<Event::TokenChallenged>());
    EXPECT_TRUE(events[2].is<Event::Challenged>());
    EXPECT_EQ(challenged(events).size(), 1u);
    // Starts from a user and password and adds a token, so both challenges could be met if the
    // transport allowed it.
    auto both = Credentials::renewed(Credentials("alice", "secret"), "tok-1");
    ASSERT_TRUE(both.has_value());
    auto retry = h.ep.retry_with_credentials(AnyTransactionId(*sent), *both, now());
    ASSERT_TRUE(retry.has_value()) << retry.error().message();
    auto out = peer.sent().at(0);
    for (const std::string& a : headers(out, "Authorization")) {
        // Searching backwards from position 0 can match only at the very start, so this checks the
        // scheme of each field.
        EXPECT_EQ(a.rfind("Digest ", 0), 0u) << a;
        EXPECT_EQ(a.find("tok-1"), std::string::npos);
    }
    // The loop above would also pass with no field at all; the count makes sure that the digest
    // answer is there, and just once.
    EXPECT_EQ(headers(out, "Authorization").size(), 1u);
}

// A new call's INVITE retried while the call limit is full: refused, and the
// challenge stays for a later try.
TEST(AuthRetryLimit, ChallengedInviteWaitsWhileTheCallLimitIsFull) {
    EndpointConfig config = Harness::quiet();
    // With a single place, the challenged INVITE gives its place back when the 407 ends it;
    // otherwise the second call below could not be started.
    config.max_dialogs = 1;
    Harness h(config);
    Peer peer(h);
    auto first = h.ep.invite(h.request(Method::Known::Invite), at_ms(0));
    ASSERT_TRUE(first.has_value());
    peer.deliver(challenge(peer.sent().at(0), 407,
                           {{K::ProxyAuthenticate, "Digest realm=\"proxy.example.com\", nonce=\"p-1\""}}));
    h.drain();
    // Another call takes the one place left.
    auto other = h.ep.invite(h.request(Method::Known::Invite), at_ms(0));
    ASSERT_TRUE(other.has_value()) << other.error().message();
    h.drain();
    auto retry = h.ep.retry_with_credentials(AnyTransactionId(*first), Credentials("alice", "secret"), at_ms(0));
    ASSERT_FALSE(retry.has_value());
    // The error is the same one that a new call over the limit would get, and carries the limit of
    // 1.
    EXPECT_EQ(retry.error(), RetryError::from(SendError::limit_reached(1)));
    // The limit has to be checked before the record is taken. In the other order a refused retry
    // would lose the challenge, and the call could not be tried again once a place is free.
    EXPECT_TRUE(h.ep.challenge_origin(AnyTransactionId(*first)).has_value());
    EXPECT_TRUE(peer.sent().empty());
}

// A proxy challenges the first REGISTER, the registrar the retry: the second retry
// answers both and is the second of its chain.
TEST_F(AuthRetry, ProxyThenRegistrarChallengeIsAnsweredWithBothFields) {
    auto sent = h.ep.request(register_request(), now());
    ASSERT_TRUE(sent.has_value());
    peer.deliver(challenge(peer.sent().at(0), 407,
                           {{K::ProxyAuthenticate, "Digest realm=\"proxy.example.com\", nonce=\"p-1\", qop=\"auth\""}}));
    h.events();
    auto first_retry = h.ep.retry_with_credentials(AnyTransactionId(*sent), Credentials("alice", "secret"), now());
    ASSERT_TRUE(first_retry.has_value());
    peer.deliver(challenge(peer.sent().at(0), 401, {www("r-1")}));
    auto c = challenged(h.events());
    ASSERT_EQ(c.size(), 2u);  // the proxy realm learned earlier still wants an answer
    // Uses the id of the first retry, as that is the request the registrar has challenged. The
    // record for the first REGISTER was used up by the retry before.
    auto second_retry = h.ep.retry_with_credentials(*first_retry, Credentials("alice", "secret"), now());
    ASSERT_TRUE(second_retry.has_value()) << second_retry.error().message();
    auto out = peer.sent().at(0);
    // Three requests in one chain: the first REGISTER has number 1, the retry for the proxy 2, and
    // this one 3.
    EXPECT_EQ(cseq_number(out), 3u);
    // The proxy's nonce p-1 is answered for the second time, so its count is 2, while the
    // registrar's r-1 is new and starts at 1. The counts belong to the nonce, not to the request.
    EXPECT_EQ(param(header(out, "Proxy-Authorization"), "nc"), "00000002");
    EXPECT_EQ(param(header(out, "Authorization"), "nonce"), "r-1");
    EXPECT_EQ(param(header(out, "Authorization"), "nc"), "00000001");
}

// A re-INVITE challenged inside a dialog takes the dialog's next CSeq number and
// stays the dialog's re-INVITE.
TEST_F(AuthRetry, ChallengedReinviteIsRetriedInItsDialog) {
    ASSERT_TRUE(h.ep.invite(h.request(Method::Known::Invite), now()));
    peer.reply(peer.sent().at(0), 200, "b");
    const DialogId dialog = h.events().at(0).get_if<Event::Established>()->dialog;
    // The 200 is acknowledged and the ACK taken out of the queue first, so that the next message
    // the peer sees is the re-INVITE.
    ASSERT_TRUE(h.ep.ack_2xx(dialog, std::nullopt, now()));
    peer.sent();
    auto re = h.ep.reinvite(dialog, OutgoingInDialogRequest(Method::Known::Invite).with_contact("<sip:alice@192.0.2.10>"),
                            now());
    ASSERT_TRUE(re.has_value());
    auto first = peer.sent().at(0);
    // The INVITE that set up the dialog had number 1.
    EXPECT_EQ(cseq_number(first), 2u);
    peer.deliver(challenge(first, 401, {www("d-1")}));
    h.drain();
    auto retry = h.ep.retry_with_credentials(AnyTransactionId(*re), Credentials("alice", "secret"), now());
    ASSERT_TRUE(retry.has_value()) << retry.error().message();
    EXPECT_EQ(h.ep.dialog_of(*retry), dialog);
    // The retry has to move the dialog's own counter on as well. If only the message were numbered
    // 3, the next request in the dialog would use 3 again.
    EXPECT_EQ(h.ep.dialog(dialog)->local_seq, 3u);
    auto out = peer.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(cseq_number(out[0]), 3u);
    // The dialog still counts an INVITE as under way, now the retry in place of the challenged
    // one.
    EXPECT_TRUE(h.ep.invite_outstanding(dialog));
    peer.deliver(Peer::answer(out[0], 200, "b"));
    bool answered = false;
    for (const Event& e : h.events())
        if (auto* a = e.get_if<Event::ReinviteAnswered>(); a && a->dialog == dialog) answered = true;
    EXPECT_TRUE(answered);
}

// The retry outgrows its datagram and no stream is open: the record stays so
// that the user agent can try again once one is.
TEST(AuthRetryStream, RetryTooBigForADatagramWaitsForAStream) {
    EndpointConfig config = Harness::quiet();
    config.compact_forms = 0;
    // Sets the largest datagram for a path of unknown MTU, low enough for the digest answer to
    // push the retry over it.
    config.unknown_mtu_datagram_bytes = 700;
    Harness h(config, false);
    Peer peer(h);
    auto request = OutgoingRequest(Method::Known::Register, Harness::uri("sip:example.com"), Harness::kUdp,
                                   Harness::peer())
                       .with_to("<sip:alice@example.com>")
                       .with_from("<sip:alice@example.com>")
                       .with_contact("<sip:alice@192.0.2.10:5060>");
    request.with_header(HeaderName::extension("X-Pad"), std::string(300, 'a'));
    auto sent = h.ep.request(request, at_ms(0));
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    auto first = peer.sent().at(0);
    // These two checks guard the setup and not the endpoint: the first request must have 501 to
    // 700 bytes, so that it still fits while 200 bytes more would not. If its headers change in
    // size, the padding above has to change too.
    ASSERT_LE(first.bytes().size(), 700u);
    ASSERT_GT(first.bytes().size() + 200, 700u);
    peer.deliver(challenge(first, 401, {www("n-1")}));
    h.drain();
    const AnyTransactionId id(*sent);
    // The second attempt gives the same error as the first. Had the failed attempt used up the
    // record, it would report that there is no challenge.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto retry = h.ep.retry_with_credentials(id, Credentials("alice", "secret"), at_ms(0));
        ASSERT_FALSE(retry.has_value());
        EXPECT_EQ(retry.error(), RetryError::from(SendError::of(SendError::Kind::NeedsStreamTransport)));
        EXPECT_TRUE(h.ep.challenge_origin(id).has_value());
    }
}

// Source has two Route fields apart from each other and an old Authorization, to show that
// repeated fields keep their order and that a field passed in replaces the old one instead of
// standing next to it. The CSeq goes from 7 to the given 8 and keeps its method.
TEST(Rebuild, CopiesTheRequestUnderANewViaAndCSeq) {
    Sip req(
        "MESSAGE sip:bob@example.com SIP/2.0\n"
        "Via: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bKold\n"
        "Route: <sip:p1.example.com;lr>\n"
        "From: <sip:alice@example.com>;tag=a\n"
        "To: <sip:bob@example.com>\n"
        "Call-ID: c-1\n"
        "CSeq: 7 MESSAGE\n"
        "Authorization: Digest username=\"old\"\n"
        "Subject: hi\n"
        "Route: <sip:p2.example.com;lr>\n"
        "Content-Length: 5\n"
        "\n"
        "hello");
    auto built = rebuild(req.raw(), "SIP/2.0/UDP 192.0.2.10;branch=z9hG4bKnew", 8,
                         {{HeaderName(K::Authorization), "Digest username=\"new\""}}, false);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    EXPECT_EQ(headers(*built, "Via"), std::vector<std::string>{"SIP/2.0/UDP 192.0.2.10;branch=z9hG4bKnew"});
    EXPECT_EQ(header(*built, "CSeq"), "8 MESSAGE");
    // The source has no Max-Forwards, so the rebuilt request gets the usual starting value of 70.
    EXPECT_EQ(header(*built, "Max-Forwards"), "70");
    EXPECT_EQ(headers(*built, "Route"),
              (std::vector<std::string>{"<sip:p1.example.com;lr>", "<sip:p2.example.com;lr>"}));
    EXPECT_EQ(headers(*built, "Authorization"), std::vector<std::string>{"Digest username=\"new\""});
    EXPECT_EQ(header(*built, "Subject"), "hi");
    // No Content-Type: the body is not carried.
    EXPECT_TRUE(built->raw().body().empty());

    Sip response("SIP/2.0 200 OK\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\nFrom: <sip:a@b>;tag=1\nTo: <sip:a@b>\n"
                 "Call-ID: c\nCSeq: 1 MESSAGE\nContent-Length: 0\n\n");
    // Only a request can be rebuilt. A response has no method to copy, which is reported as an
    // absent field.
    auto refused = rebuild(response.raw(), "SIP/2.0/UDP h;branch=z9hG4bKy", 2, {}, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), BuildError::missing_field("method"));
}

TEST(Challenges, KeepsAtMostThirtyTwoRecordsOldestOut) {
    Harness h;
    Challenges list;
    // Makes records that are alike, so the transaction id they are stored under is the one thing
    // that tells them apart.
    auto record = [&] {
        Sip req("OPTIONS sip:x SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nFrom: <sip:a@b>;tag=1\nTo: <sip:a@b>\n"
                "Call-ID: c\nCSeq: 1 OPTIONS\nContent-Length: 0\n\n");
        return Challenged{{}, Flow{Harness::peer(), std::nullopt, Harness::kUdp, TransportProtocol::Udp}, req.owned(),
                          std::nullopt, 0};
    };
    // One record more than the list holds: the 33rd pushes out number 1, the oldest, and 2 to 33
    // make up the 32 that are left.
    for (std::uint32_t i = 1; i <= 33; ++i) list.remember(AnyTransactionId(NonInviteClientId(Raw{i})), record());
    EXPECT_EQ(list.pending_count(), 32u);
    EXPECT_FALSE(list.take(AnyTransactionId(NonInviteClientId(Raw{1}))).has_value());
    EXPECT_TRUE(list.take(AnyTransactionId(NonInviteClientId(Raw{33}))).has_value());
    // Taking a record removes it, so the same id finds nothing the second time. This is what keeps
    // a challenge from being answered twice.
    EXPECT_FALSE(list.take(AnyTransactionId(NonInviteClientId(Raw{33}))).has_value());
}

}  // namespace
}  // namespace kelvor::outbound_test
