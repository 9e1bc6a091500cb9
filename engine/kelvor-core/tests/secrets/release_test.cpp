// Credentials and SDES keys through the endpoint's builders and transactions leave no
// freed block holding them (release_scan.hpp says how that is seen).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kelvor-core/auth/credentials.hpp"
#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/builder.hpp"
#include "kelvor-core/sdp/crypto.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "release_scan.hpp"

namespace kelvor {
namespace {

constexpr const char* kToken = "eyJhbGciOiJFUzI1NiJ9.c2VjcmV0LXRva2Vu.S1gN4tuR3q";
// The whole value, from static storage: no plain heap copy on the way in.
constexpr std::string_view kBearer = "Bearer eyJhbGciOiJFUzI1NiJ9.c2VjcmV0LXRva2Vu.S1gN4tuR3q";

using test::leaked_copies;

RequestBuilder request_with(Value authorization, std::size_t body_size) {
    RequestBuilder b(Method::Known::Register, "sip:registrar.example.com");
    b.add(HeaderName::Known::Via, Value::text("SIP/2.0/TLS 192.0.2.4:5061;branch=z9hG4bKnashds7"))
        .max_forwards(70)
        .add(HeaderName::Known::From, Value::tagged("<sip:alice@example.com>", "a73kszlfl"))
        .add(HeaderName::Known::To, Value::text("<sip:alice@example.com>"))
        .add(HeaderName::Known::CallId, Value::text("1j9FpLxk3uxtm8tn@192.0.2.4"))
        .add(HeaderName::Known::CSeq, Value::sequence(2, Method::Known::Register))
        .add(HeaderName::Known::Authorization, std::move(authorization));
    // A body past the first reservation makes the buffer grow while the token is in it.
    b.fields.body.assign(body_size, 'x');
    b.fields.content_type = "text/plain";
    return b;
}

// A credential handed to the builder as a secret leaves no copy behind: not in the
// field value, not in the buffer while it grows, not in the built message or its
// copies, not in a compacted copy.
TEST(SecretRelease, BuiltRequestCarryingACredentialIsWiped) {
    for (std::size_t body : {0u, 600u, 4000u}) {
        const long leaked = leaked_copies(kToken, [&] {
            RequestBuilder b = request_with(Value::secret(kBearer), body);
            auto built = b.build();
            ASSERT_TRUE(built.has_value()) << built.error();
            EXPECT_NE(built->bytes().find(kToken), std::string_view::npos);
            OwnedMessage copy = *built;
            const HeaderName leave_out[] = {HeaderName::Known::Via};
            auto compact = compact_request(copy.raw(), leave_out);
            ASSERT_TRUE(compact.has_value()) << compact.error();
            EXPECT_NE(compact->bytes().find(kToken), std::string_view::npos);
        });
        EXPECT_EQ(leaked, 0) << "body of " << body << " bytes";
    }
}

// The check itself sees a plain copy: the same request with the token as plain text
// leaves it behind.
TEST(SecretRelease, PlainTextCopiesAreSeen) {
    const long leaked = leaked_copies(kToken, [] {
        RequestBuilder b = request_with(Value::text(kBearer), 0);
        ASSERT_TRUE(b.build().has_value());
    });
    EXPECT_GT(leaked, 0);
}

// An SDES key read from a peer's description and the line written from it: the
// attribute value, the understood line and the attribute made from it again.
constexpr const char* kKey = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
constexpr std::string_view kOffer =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
    "m=audio 49170 RTP/SAVP 0\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\n";

TEST(SecretRelease, SdesKeysInDescriptionsAreWiped) {
    const long leaked = leaked_copies(kKey, [] {
        auto peer = sdp::parse(kOffer);
        ASSERT_TRUE(peer.has_value()) << peer.error().message();
        sdp::SessionDescription copy = *peer;
        const sdp::Attribute* a = copy.media.at(0).attribute("crypto");
        ASSERT_TRUE(a != nullptr && a->value);
        auto line = sdp::plan::Crypto::parse(*a->value);
        ASSERT_TRUE(line.has_value());
        auto policy = line->policy();
        ASSERT_TRUE(policy.has_value());
        sdp::MediaDescription ours = copy.media.at(0);
        ours.attributes.clear();
        for (int i = 0; i < 20; ++i) ours.attributes.push_back(policy->to_crypto().attribute());
        EXPECT_NE(std::string_view(*ours.attributes.back().value).find(kKey), std::string_view::npos);
    });
    EXPECT_EQ(leaked, 0);
}

// Our description with an SDES key, written out and sent as an INVITE's body: the
// text, the shared body, the field copy, the built request and the transaction's copy
// are all wiped. Sent as an ordinary body, the same key is left behind.
TEST(SecretRelease, DescriptionSentAsASecretBodyIsWiped) {
    const auto send = [](bool secret) {
        return leaked_copies(kKey, [secret] {
            std::array<std::uint8_t, 32> entropy{};
            entropy.fill(9);
            EndpointConfig config;
            config.keepalive_interval.reset();
            Endpoint ep = *Endpoint::create(config, entropy);
            SocketAddr local;
            local.ip = IpAddr::v4(192, 0, 2, 4);
            local.port = 5060;
            SocketAddr far = local;
            far.ip = IpAddr::v4(192, 0, 2, 1);
            ASSERT_TRUE(ep.receive(TransportInput::Bound{TransportId{1}, TransportProtocol::Udp, local, std::nullopt},
                                   Instant{1, 0}));
            auto ours = sdp::parse(kOffer);
            ASSERT_TRUE(ours.has_value());
            const sdp::AttributeText text = ours->to_wiping_text();
            OutgoingRequest invite(Method::Known::Invite, *Uri::parse("sip:bob@192.0.2.1"), TransportId{1}, far);
            invite.with_to("<sip:bob@192.0.2.1>").with_from("<sip:alice@192.0.2.4>;tag=1928301774");
            invite.with_body("application/sdp", secret ? SharedBytes::secret(text) : SharedBytes(text));
            ASSERT_TRUE(ep.invite(invite, Instant{1, 0}).has_value());
            bool sent = false;
            while (auto t = ep.poll_transmit()) sent |= t->payload.bytes().find(kKey) != std::string_view::npos;
            EXPECT_TRUE(sent);
        });
    };
    EXPECT_EQ(send(true), 0);
    EXPECT_GT(send(false), 0);
}

// The same INVITE sent again by the endpoint itself: to the next address after the first
// answered 503, and with credentials after a challenge. The copies made for it stay in
// wiping storage, with compact forms or without.
TEST(SecretRelease, SecretBodySentAgainIsWiped) {
    enum class Again { Elsewhere, WithCredentials };
    for (const Again again : {Again::Elsewhere, Again::WithCredentials})
        for (const std::uint8_t compact : {0, 2}) {
            SCOPED_TRACE(again == Again::Elsewhere ? "sent elsewhere" : "answered with credentials");
            SCOPED_TRACE(compact);
            const long leaked = leaked_copies(kKey, [&] {
                std::array<std::uint8_t, 32> entropy{};
                entropy.fill(9);
                EndpointConfig config;
                config.keepalive_interval.reset();
                config.compact_forms = compact;
                Endpoint ep = *Endpoint::create(config, entropy);
                SocketAddr local;
                local.ip = IpAddr::v4(192, 0, 2, 4);
                local.port = 5060;
                SocketAddr far = local;
                far.ip = IpAddr::v4(192, 0, 2, 1);
                SocketAddr next = far;
                next.ip = IpAddr::v4(192, 0, 2, 2);
                ASSERT_TRUE(ep.receive(TransportInput::Bound{TransportId{1}, TransportProtocol::Udp, local,
                                                             std::nullopt},
                                       Instant{1, 0}));
                auto ours = sdp::parse(kOffer);
                ASSERT_TRUE(ours.has_value());
                const sdp::AttributeText text = ours->to_wiping_text();
                OutgoingRequest invite(Method::Known::Invite, *Uri::parse("sip:bob@192.0.2.1"), TransportId{1}, far);
                invite.with_to("<sip:bob@192.0.2.1>").with_from("<sip:alice@192.0.2.4>;tag=1928301774");
                invite.with_body("application/sdp", SharedBytes::secret(text));
                auto id = ep.invite(invite, Instant{1, 0});
                ASSERT_TRUE(id.has_value());
                // The answer is written from the INVITE's fields alone; its body is never copied.
                std::string answer;
                {
                    auto t = ep.poll_transmit();
                    ASSERT_TRUE(t.has_value());
                    std::vector<HeaderSlot> slots;
                    auto sent = parse(t->payload.bytes(), slots, false);
                    ASSERT_TRUE(sent.has_value());
                    answer = again == Again::Elsewhere ? "SIP/2.0 503 Unavailable\r\n" : "SIP/2.0 401 Unauthorized\r\n";
                    for (const HeaderSlot& slot : sent->slots) {
                        const std::string_view name = sent->name(slot);
                        for (std::string_view want : {"Via", "v", "From", "f", "To", "t", "Call-ID", "i", "CSeq"})
                            if (name == want) {
                                answer.append(name).append(": ").append(sent->value(slot));
                                if (name == "To" || name == "t") answer.append(";tag=far1");
                                answer.append("\r\n");
                            }
                    }
                    if (again == Again::WithCredentials)
                        answer.append("WWW-Authenticate: Digest realm=\"example.org\", nonce=\"n1\", algorithm=MD5\r\n");
                    answer.append("Content-Length: 0\r\n\r\n");
                }
                ASSERT_TRUE(ep.receive(TransportInput::Datagram{far, local, answer, TransportId{1}}, Instant{1, 0}));
                while (ep.poll_transmit()) {
                }
                std::optional<AnyTransactionId> retried;
                if (again == Again::Elsewhere) {
                    auto went = ep.send_elsewhere(AnyTransactionId(*id), next, Instant{1, 0});
                    ASSERT_TRUE(went.has_value()) << went.error().message();
                    retried = *went;
                } else {
                    auto went = ep.retry_with_credentials(AnyTransactionId(*id), Credentials("alice", "secret"),
                                                          Instant{1, 0});
                    ASSERT_TRUE(went.has_value()) << went.error().message();
                    retried = *went;
                }
                bool carried = false;
                while (auto t = ep.poll_transmit()) carried |= t->payload.bytes().find(kKey) != std::string_view::npos;
                EXPECT_TRUE(carried);
            });
            EXPECT_EQ(leaked, 0);
        }
}

}  // namespace
}  // namespace kelvor
