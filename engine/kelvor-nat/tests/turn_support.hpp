// A TURN client on a fake clock facing a scripted server: the test reads the
// requests the client sends and writes the server's answers to them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kelvor-nat/stun/address.hpp"
#include "kelvor-nat/stun/binding.hpp"
#include "kelvor-nat/stun/message.hpp"
#include "kelvor-nat/turn/client.hpp"
#include "support.hpp"

namespace kelvor::nat::test {

using turn::Event;
using turn::TurnClient;
using turn::TurnConfig;

// Plays the TURN server in memory and supplies the client with transaction ids and time. Requests
// flow from the client's queue into a list kept for the whole test; an answer is built from the
// newest matching request and handed back, after which the id supply is refilled. The credentials,
// the realm and the server's key must agree, or signed answers fail to verify. Times are rounded
// to whole milliseconds, so 540.9 becomes exactly 540 s and 900,000,000 ns despite its inexact
// binary form; they must not be negative.
inline Instant at_s(double s) {
    const auto ms = static_cast<std::uint64_t>(s * 1000 + 0.5);
    return Instant{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

inline TurnConfig turn_config(bool stream = false) {
    TurnConfig c;
    c.credentials.emplace(bytes("user"), bytes("pass"));
    c.stream = stream;
    return c;
}

// Appends the value in network byte order: 600 becomes 00 00 02 58.
inline void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    v.insert(v.end(), {static_cast<std::uint8_t>(x >> 24), static_cast<std::uint8_t>(x >> 16),
                       static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x)});
}

struct TurnHarness {
    TurnClient client;
    std::uint8_t next_id = 1;
    std::vector<std::vector<std::uint8_t>> sent;  // everything the client sent, in order
    // Derived from the same user and password as turn_config and the default realm of challenge.
    // Changing one of them alone breaks every signed exchange.
    stun::Key server_key = stun::Key::derive(stun::Algorithm::Md5, bytes("user"), bytes("realm"),
                                             stun::Password(bytes("pass")));
    const SocketAddr relayed = addr("192.0.2.50", 50000);
    const SocketAddr mapped = addr("203.0.113.9", 40001);

    explicit TurnHarness(TurnConfig c = turn_config()) : client(std::move(c)) { top_up(); }

    // Fills the client's supply until it wants no more. The fixed first byte marks the harness's
    // ids and the counter fills the others; being one byte, it repeats after 256 ids.
    void top_up() {
        while (client.transaction_ids_wanted() > 0) {
            stun::TransactionId id{};
            id.fill(next_id);
            id[0] = 0xA0;
            client.supply_transaction_id(id);
            ++next_id;
        }
    }
    // Takes what the client queued since the last call.
    std::vector<std::vector<std::uint8_t>> drain() {
        std::vector<std::vector<std::uint8_t>> out;
        while (auto b = client.poll_transmit()) {
            // The copy is stored before the original is moved out; the other order would record an
            // empty message.
            sent.push_back(*b);
            out.push_back(std::move(*b));
        }
        return out;
    }
    std::vector<Event> events() {
        std::vector<Event> out;
        while (auto e = client.poll_event()) out.push_back(std::move(*e));
        return out;
    }
    // The last request sent of that method.
    std::optional<stun::Message> last(std::uint16_t method) {
        // Drains first so that fresh requests are found, which means a later drain no longer
        // returns them. The parsed message is a view into the stored bytes, and it stays valid
        // because entries are not removed and keep their buffers when the list grows.
        drain();
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            auto m = stun::Message::parse(*it);
            if (m && m->method() == method && m->message_class() == stun::Class::Request) return *m;
        }
        return std::nullopt;
    }

    // The server's answer to `request`: `fill` adds the attributes; a signed
    // request gets a signed answer.
    std::vector<std::uint8_t> answer(const stun::Message& request, stun::Class cls,
                                     const std::function<void(stun::MessageBuilder&)>& fill = {}) {
        // Reusing the request's transaction id is what lets the client match the answer.
        stun::MessageBuilder b(cls, request.method(), request.transaction_id());
        if (fill) fill(b);
        // The signature covers what precedes it and the fingerprint closes the message, so the
        // attributes must be filled in before both.
        if (request.has_integrity() != stun::Integrity::None) (void)b.add_message_integrity(server_key.bytes());
        (void)b.add_fingerprint();
        return b.take();
    }
    turn::TurnInput give(const std::vector<std::uint8_t>& bytes, Instant now) {
        auto in = client.handle_input(bytes, now);
        // Handling an answer may use up ids, for example when a challenge leads to a new request.
        top_up();
        return in;
    }
    turn::TurnInput reply(std::uint16_t method, stun::Class cls, Instant now,
                          const std::function<void(stun::MessageBuilder&)>& fill = {}) {
        // Answers the newest request of the method, so the client must have sent one before.
        auto req = last(method);
        EXPECT_TRUE(req.has_value());
        return give(answer(*req, cls, fill), now);
    }
    static std::function<void(stun::MessageBuilder&)> challenge(std::uint16_t code, std::string nonce,
                                                                std::string realm = "realm") {
        // Copies its strings, so the returned function can be stored in a table of cases.
        return [=](stun::MessageBuilder& b) {
            (void)b.add_error_code(code, "challenge");
            (void)b.add(stun::attr::Realm, bytes(realm));
            (void)b.add(stun::attr::Nonce, bytes(nonce));
        };
    }
    std::function<void(stun::MessageBuilder&)> allocated(std::optional<std::uint32_t> lifetime = 600) const {
        // Captures the harness itself for its two addresses, so the function must not outlive it.
        return [=, this](stun::MessageBuilder& b) {
            (void)b.add_xor_address(stun::attr::XorRelayedAddress, relayed);
            (void)b.add_xor_address(stun::attr::XorMappedAddress, mapped);
            // Without a value the attribute is left out, which makes the client assume its
            // default.
            if (lifetime) {
                std::vector<std::uint8_t> v;
                put32(v, *lifetime);
                (void)b.add(stun::attr::Lifetime, v);
            }
        };
    }
    static std::function<void(stun::MessageBuilder&)> error(std::uint16_t code) {
        return [=](stun::MessageBuilder& b) { (void)b.add_error_code(code, "no"); };
    }
    // Allocates through one 401 challenge.
    void allocate(Instant now = {}) {
        // The events and sent messages of this handshake remain behind, so a test that counts
        // either clears them first.
        ASSERT_TRUE(client.allocate(now));
        reply(stun::method::Allocate, stun::Class::Error, now, challenge(401, "nonce-1"));
        reply(stun::method::Allocate, stun::Class::Success, now, allocated());
        ASSERT_TRUE(client.is_allocated());
    }
};

}  // namespace kelvor::nat::test
