// Requests held for a stream transport and requests parked until one comes.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kelvor-ua/parked.hpp"

namespace kelvor::ua {
namespace {

using testing::UaHarness;
using testing::of;
using testing::registers;
using testing::header_of;

std::string challenge(const Transmit& reg) {
    auto get = [&](std::string_view n) { return header_of(reg, n).value_or(""); };
    std::string t = "SIP/2.0 401 Unauthorized\r\n";
    t += "Via: " + get("Via") + "\r\nFrom: " + get("From") + "\r\nTo: " + get("To") + ";tag=reg1\r\n";
    t += "Call-ID: " + get("Call-ID") + "\r\nCSeq: " + get("CSeq") + "\r\n";
    t += "WWW-Authenticate: Digest realm=\"example.org\", nonce=\"abc\", algorithm=MD5\r\n";
    t += "Content-Length: 0\r\n\r\n";
    return t;
}

// An account whose REGISTER just fits a datagram and whose answer to a challenge does not.
Account bulky(std::string_view user) {
    Account a = UaHarness::account(user).with_credentials(Credentials(std::string(user), "secret"));
    return std::move(a).with_header(HeaderName::extension("X-Pad"), std::string(830, 'p'));
}

struct Held : UaHarness {
    // Registers the account and answers with a challenge; the answer waits for a stream.
    AccountId challenged(std::string_view user) {
        const AccountId id = ua.add_account(bulky(user));
        EXPECT_TRUE(ua.register_account(id, now).has_value());
        auto first = registers(sent());
        EXPECT_EQ(first.size(), 1u);
        if (first.empty()) return id;
        EXPECT_TRUE(from_peer(challenge(first[0])).has_value());
        auto again = registers(sent());
        EXPECT_TRUE(again.empty()) << "the answer is too large for a datagram: " << first[0].payload.size() << " then "
                                   << (again.empty() ? 0 : again[0].payload.size());
        return id;
    }
};

TEST(HeldForAStream, GivenUpWith513AfterTenSeconds) {
    Held h;
    const AccountId id = h.challenged("a");
    EXPECT_TRUE(h.ua.waiting_for_a_stream());
    const auto wanted = of<event::TransportWanted>(h.events());
    ASSERT_EQ(wanted.size(), 1u);
    EXPECT_GT(wanted[0].request_bytes, wanted[0].limit_bytes);
    const Instant start = h.now;
    h.run_until(start.plus(Duration{9, 999'999'999}));
    EXPECT_TRUE(of<event::RegistrationFailed>(h.events()).empty());
    h.run_until(start.plus(Duration{10, 0}));
    const auto failed = of<event::RegistrationFailed>(h.events());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].account, id);
    EXPECT_EQ(failed[0].reason, RegistrationFailure::Unreachable);
    ASSERT_TRUE(failed[0].status.has_value());
    EXPECT_EQ(failed[0].status->code, 513);
    EXPECT_FALSE(failed[0].retry_in.has_value());
    EXPECT_FALSE(h.ua.waiting_for_a_stream());
    EXPECT_EQ(h.ua.registration_state(id), RegistrationState::Failed);
}

TEST(HeldForAStream, ResumedOverAStreamWhenOneIsBound) {
    Held h;
    const AccountId id = h.challenged("a");
    const TransportId tcp{4};
    ASSERT_TRUE(h.ua.receive(NetworkInput::Bound{tcp, testing::v4(192, 0, 2, 10, 40004),
                                                 TransportProtocol{TransportProtocol::Tcp}, UaHarness::peer()},
                             h.now)
                    .has_value());
    const auto sent = registers(h.sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].transport, tcp);
    EXPECT_TRUE(header_of(sent[0], "Authorization").has_value());
    EXPECT_FALSE(h.ua.waiting_for_a_stream());
    h.run_until(h.now.plus(Duration{20, 0}), 20);
    EXPECT_TRUE(of<event::RegistrationFailed>(h.events()).empty());
    EXPECT_NE(h.ua.registration_state(id), RegistrationState::Failed);
}

TEST(HeldForAStream, EachWaitHasItsOwnTenSeconds) {
    Held h;
    const Instant t = h.now;
    const AccountId first = h.challenged("a");
    h.advance(Duration{4, 0});
    const AccountId second = h.challenged("b");
    (void)h.events();
    h.run_until(t.plus(Duration{10, 0}));
    auto failed = of<event::RegistrationFailed>(h.events());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].account, first);
    EXPECT_EQ(h.ua.poll_timeout(), t.plus(Duration{14, 0}));
    h.run_until(t.plus(Duration{14, 0}));
    failed = of<event::RegistrationFailed>(h.events());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].account, second);
}

TEST(HeldForAStream, StreamUnavailableGivesUpAtOnce) {
    Held h;
    h.challenged("a");
    (void)h.events();
    h.ua.stream_unavailable(h.now);
    const auto failed = of<event::RegistrationFailed>(h.events());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].status->code, 513);
    EXPECT_FALSE(h.ua.wants_a_stream());
}

TEST(HeldForAStream, GiveUpText) {
    EXPECT_EQ(held::give_up_text(std::pair<std::size_t, std::uint32_t>{1400, 1300}),
              "request of 1400 bytes is over the 1300-byte datagram limit of RFC 3261 section 18.1.1, and no "
              "stream transport carried it");
    EXPECT_EQ(held::give_up_text(std::nullopt),
              "request is over the datagram limit of RFC 3261 section 18.1.1, and no stream transport carried it");
}

TEST(HeldForAStream, ShrinkingAnOfferKeepsOneCryptoLinePerSection) {
    const std::string a1 = "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:AAAA\r\n";
    const std::string a2 = "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:BBBB\r\n";
    const std::string a3 = "a=crypto:3 AES_256_CM_HMAC_SHA1_80 inline:CCCC\r\n";
    const std::string head = "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nt=0 0\r\n";
    const std::string audio = "m=audio 4000 RTP/SAVP 0\r\n";
    const std::string video = "m=video 4002 RTP/SAVP 96\r\n";
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string> shrunk;
    };
    const std::vector<Case> cases = {
        {"second of three names the suite", head + audio + a1 + a2 + a3, head + audio + a2},
        {"two sections keep one each", head + audio + a1 + a2 + video + a3 + a1,
         head + audio + a2 + video + a3},
        {"one line per section cannot shrink", head + audio + a1 + video + a2, std::nullopt},
        {"no suite named: the first stays", head + audio + a3 + a1, head + audio + a3},
        {"suite name needs a blank each side", head + audio + a1 + "a=crypto:4 XAES_CM_128_HMAC_SHA1_80 k\n",
         head + audio + a1},
        {"a bare a=crypto is no crypto line", head + audio + "a=crypto\r\n" + a1, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto shrunk = held::shrink_offer(c.body);
        EXPECT_EQ(shrunk.has_value(), c.shrunk.has_value()) << c.what;
        if (shrunk && c.shrunk) {
            EXPECT_EQ(std::string_view(*shrunk), *c.shrunk) << c.what;
        }
    }
}

TEST(Parked, SameRequestKeptOnceNewestNotifyWinsAndTheListIsBounded) {
    ParkedList list;
    const DialogId d1 = DialogId(Raw{1, 0}), d2 = DialogId(Raw{2, 0});
    auto notify = [&](DialogId d, std::string_view event, std::string_view frag) {
        OutgoingInDialogRequest r{Method(Method::Known::Notify)};
        r.with_header(HeaderName::extension("X-State"), frag);
        return Parked::Notify{CallHandle{1}, d, std::string(event), std::move(r)};
    };
    EXPECT_TRUE(list.add(Parked::Bye{d1}));
    EXPECT_TRUE(list.add(notify(d1, "refer", "100 Trying")));
    EXPECT_TRUE(list.add(Parked::Ack2xx{d2, std::nullopt}));
    EXPECT_TRUE(list.add(Parked::Bye{d1}));
    EXPECT_TRUE(list.add(notify(d1, "refer", "200 OK")));
    EXPECT_TRUE(list.add(notify(d1, "refer;id=7", "180 Ringing")));
    ASSERT_EQ(list.size(), 4u);
    const auto& second = std::get<Parked::Notify>(list.entries()[1].value);
    EXPECT_EQ(second.request.headers.at(0).value, "200 OK") << "replaced in place";
    EXPECT_TRUE(std::holds_alternative<Parked::Ack2xx>(list.entries()[2].value));
    const auto taken = list.take();
    EXPECT_EQ(taken.size(), 4u);
    EXPECT_TRUE(list.empty());
    // A flood of distinct dialogs stops at the bound.
    for (std::uint64_t i = 0; i < 5 * held::kMaxParked; ++i) (void)list.add(Parked::Bye{DialogId(Raw{static_cast<std::uint32_t>(100 + i), 0})});
    EXPECT_EQ(list.size(), held::kMaxParked);
    EXPECT_FALSE(list.add(Parked::Bye{DialogId(Raw{999'999, 0})}));
}

}  // namespace
}  // namespace kelvor::ua
