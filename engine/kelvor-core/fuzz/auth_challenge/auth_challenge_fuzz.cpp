// Challenge and credential readers: the input is tried as one authorization
// field value and as a whole SIP message driving an authentication cache.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kelvor-core/auth/auth_cache.hpp"
#include "kelvor-core/auth/digest.hpp"
#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/views.hpp"

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Our answer must read back as credentials carrying the challenge's own realm
// and nonce, whatever bytes the peer put in them.
void check_answer(const kelvor::Challenge& c, std::string_view value) {
    const auto creds = kelvor::CredentialsRef::parse(value);
    require(creds.has_value(), "answer parses as credentials");
    const auto realm = creds->param_raw("realm");
    const auto nonce = creds->param_raw("nonce");
    require(realm && nonce, "answer names realm and nonce");
    require(kelvor::unquote(*realm).view() == *c.realm, "realm round-trips");
    require(kelvor::unquote(*nonce).view() == *c.nonce, "nonce round-trips");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const kelvor::Credentials creds("alice", "secret");
    const auto renewed = kelvor::Credentials::renewed(creds, "dG9rZW4=");

    if (const auto field = kelvor::ChallengeRef::parse(input)) {
        for (const bool proxy : {false, true}) {
            if (const auto c = kelvor::Challenge::read(*field, proxy)) {
                const auto value = c->respond(creds, "INVITE", "sip:bob@example.com", 1, "0a4f113b");
                require(value.has_value(), "a password gives an answer");
                check_answer(*c, value->view());
            }
            if (const auto b = kelvor::BearerChallenge::read(*field, proxy))
                require(!b->scope || !(*b->scope)->empty(), "scope is never empty");
        }
    }
    if (const auto field = kelvor::CredentialsRef::parse(input)) {
        (void)field->param_raw("realm");
        (void)field->param_raw("nonce");
    }

    std::vector<kelvor::HeaderSlot> slots;
    const auto message = kelvor::parse(input, slots, false);
    if (!message) return 0;
    kelvor::AuthCache cache;
    for (int round = 0; round < 3; ++round) {
        (void)cache.learn(*message, *message, "cnonce");
        require(cache.entries().size() <= kelvor::AuthCache::kMaxEntries, "digest entries are capped");
        require(cache.bearer_entries().size() <= kelvor::AuthCache::kMaxEntries, "bearer entries are capped");
        for (const auto* c : {&creds, &*renewed}) {
            const auto answered = cache.authorize(*c, kelvor::Method::Known::Register, "sip:example.com", "id");
            cache.spend(answered);
        }
    }
    for (const auto& e : cache.entries()) {
        const auto value = e.challenge.respond(creds, "REGISTER", "sip:example.com", 1, *e.cnonce);
        if (value) check_answer(e.challenge, value->view());
    }
    cache.refuse(*message);
    return 0;
}
