#include "kelvor-core/auth/auth_cache.hpp"

#include <limits>

#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/views.hpp"

namespace kelvor {
namespace {

HeaderName field_name(bool proxy) {
    return proxy ? HeaderName::Known::ProxyAuthorization : HeaderName::Known::Authorization;
}

std::uint32_t next_count(std::uint32_t n) {
    return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

bool is_named(const RawMessage& m, const HeaderSlot& slot, HeaderName::Known known) {
    const auto name = HeaderName::from_bytes(m.name(slot));
    return name && *name == HeaderName(known);
}

// Every readable challenge of a response: WWW-Authenticate fields in order,
// then Proxy-Authenticate fields in order.
std::vector<AuthCache::Offer> read_offers(const RawMessage& response) {
    std::vector<AuthCache::Offer> offers;
    for (const bool proxy : {false, true}) {
        const auto known = proxy ? HeaderName::Known::ProxyAuthenticate : HeaderName::Known::WWWAuthenticate;
        for (const HeaderSlot& slot : response.slots) {
            if (!is_named(response, slot, known)) continue;
            const auto field = ChallengeRef::parse(response.value(slot));
            if (!field) continue;
            if (auto bearer = BearerChallenge::read(*field, proxy))
                offers.emplace_back(std::move(*bearer));
            else if (auto digest = Challenge::read(*field, proxy))
                offers.emplace_back(std::move(*digest));
        }
    }
    return offers;
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The SHA-256 of the token of the first "Bearer <token>" field of that kind.
std::optional<crypto::Sha256Digest> bearer_token_hash(const RawMessage& request, HeaderName::Known known) {
    for (const HeaderSlot& slot : request.slots) {
        if (!is_named(request, slot, known)) continue;
        std::string_view v = request.value(slot);
        const auto is_trimmed = [](char c) { return is_lws(c) || c == '\f'; };
        while (!v.empty() && is_trimmed(v.front())) v.remove_prefix(1);
        while (!v.empty() && is_trimmed(v.back())) v.remove_suffix(1);
        if (v.size() < 7 || !ascii_iequals(v.substr(0, 6), "Bearer") || !is_space_or_tab(v[6])) continue;
        v.remove_prefix(7);
        while (!v.empty() && is_space_or_tab(v.front())) v.remove_prefix(1);
        if (v.empty()) continue;
        return crypto::sha256(crypto::as_bytes(v));
    }
    return std::nullopt;
}

}  // namespace

std::optional<bool> AuthCache::learn(const RawMessage& response, const RawMessage& request, std::string_view cnonce) {
    std::vector<Carried> carried;
    std::string_view call_id;
    bool have_call_id = false;
    for (const HeaderSlot& slot : request.slots) {
        const auto name = HeaderName::from_bytes(request.name(slot));
        if (!name || !name->is_known()) continue;
        if (name->known() == HeaderName::Known::CallId && !have_call_id) {
            call_id = trim_lws(request.value(slot));
            have_call_id = true;
            continue;
        }
        const bool proxy = name->known() == HeaderName::Known::ProxyAuthorization;
        if (!proxy && name->known() != HeaderName::Known::Authorization) continue;
        const auto field = CredentialsRef::parse(request.value(slot));
        if (!field) continue;
        const auto realm = field->param_raw("realm");
        const auto nonce = field->param_raw("nonce");
        if (!realm || !nonce) continue;
        carried.push_back(Carried{proxy, unquote(*realm).to_string(), unquote(*nonce).to_string()});
    }
    RequestSeen seen;
    seen.answered = carried;
    seen.call_id = call_id;
    seen.www_token_hash = bearer_token_hash(request, HeaderName::Known::Authorization);
    seen.proxy_token_hash = bearer_token_hash(request, HeaderName::Known::ProxyAuthorization);
    const auto offers = read_offers(response);
    return learn_offers(offers, seen, cnonce);
}

void AuthCache::refuse(const RawMessage& response) { refuse_offers(read_offers(response)); }

template <class List>
void AuthCache::make_room(List& list, std::uint64_t protect_from) {
    if (list.size() < kMaxEntries) return;
    // Prefer the refused entry learned longest ago, else the entry learned
    // longest ago; entries taken from the response being read stay.
    auto victim = list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->learned_at >= protect_from) continue;
        if (victim == list.end()) {
            victim = it;
            continue;
        }
        const bool better_kind = it->refused && !victim->refused;
        const bool same_kind_older = it->refused == victim->refused && it->learned_at < victim->learned_at;
        if (better_kind || same_kind_older) victim = it;
    }
    if (victim != list.end()) list.erase(victim);
}

std::optional<bool> AuthCache::learn_offers(std::span<const Offer> offers, const RequestSeen& request,
                                            std::string_view cnonce) {
    const std::uint64_t seq = ++learn_seq_;
    const SharedText call_id = make_shared_text(request.call_id);
    SharedText cnonce_text;  // made once, on first use
    std::optional<bool> outcome;
    std::size_t taken = 0;
    std::vector<std::pair<bool, std::string_view>> digest_realms;  // first Digest challenge per realm and kind

    for (const Offer& offer : offers) {
        if (taken >= kMaxLearnedPerResponse) break;

        if (const auto* bearer = std::get_if<BearerChallenge>(&offer)) {
            const auto& token_hash = bearer->proxy ? request.proxy_token_hash : request.www_token_hash;
            BearerEntry* found = nullptr;
            for (auto& e : bearer_entries_)
                if (e.challenge.proxy == bearer->proxy && *e.challenge.realm == *bearer->realm) {
                    found = &e;
                    break;
                }
            if (found) {
                found->challenge = *bearer;
                found->refused = false;
                found->call_id = call_id;
                if (token_hash) found->token_hash = token_hash;
                found->learned_at = seq;
            } else {
                make_room(bearer_entries_, seq);
                bearer_entries_.push_back(BearerEntry{*bearer, call_id, token_hash, false, seq});
            }
            outcome = false;
            ++taken;
            continue;
        }

        const Challenge& challenge = std::get<Challenge>(offer);
        bool repeated = false;
        for (const auto& [proxy, realm] : digest_realms)
            if (proxy == challenge.proxy && realm == *challenge.realm) repeated = true;
        if (repeated) continue;
        digest_realms.emplace_back(challenge.proxy, *challenge.realm);

        bool answered = false;
        for (const Carried& c : request.answered)
            if (c.proxy == challenge.proxy && c.realm == *challenge.realm && c.nonce == *challenge.nonce)
                answered = true;

        if (!cnonce_text) cnonce_text = make_shared_text(cnonce);
        bool refused = false;
        Entry* found = nullptr;
        for (auto& e : entries_)
            if (e.challenge.proxy == challenge.proxy && *e.challenge.realm == *challenge.realm) {
                found = &e;
                break;
            }
        if (found) {
            const bool same_nonce = *found->challenge.nonce == *challenge.nonce;
            if (same_nonce && !challenge.stale) {
                if (answered || found->refused) {
                    found->refused = true;
                    refused = true;
                } else {
                    found->call_id = call_id;
                }
            } else if (same_nonce) {
                // stale: the same nonce again, cnonce and count carry on
                found->challenge = challenge;
                found->refused = false;
                found->call_id = call_id;
            } else {
                found->cnonce = cnonce_text;
                found->nonce_count = 0;
                found->challenge = challenge;
                found->refused = false;
                found->call_id = call_id;
            }
            found->learned_at = seq;
        } else {
            make_room(entries_, seq);
            entries_.push_back(Entry{cnonce_text, call_id, challenge, 0, false, seq});
        }
        if (!outcome || *outcome) outcome = refused;
        ++taken;
    }
    return outcome;
}

void AuthCache::refuse_offers(std::span<const Offer> offers) {
    for (const Offer& offer : offers) {
        const bool bearer = std::holds_alternative<BearerChallenge>(offer);
        const bool proxy = bearer ? std::get<BearerChallenge>(offer).proxy : std::get<Challenge>(offer).proxy;
        const std::string& realm =
            bearer ? *std::get<BearerChallenge>(offer).realm : *std::get<Challenge>(offer).realm;
        for (auto& e : entries_)
            if (e.challenge.proxy == proxy && *e.challenge.realm == realm) e.refused = true;
        if (bearer)
            for (auto& e : bearer_entries_)
                if (e.challenge.proxy == proxy && *e.challenge.realm == realm) e.refused = true;
    }
}

Answered AuthCache::authorize(const Credentials& credentials, std::string_view method,
                              std::string_view request_uri, std::string_view call_id) const {
    Answered out;
    std::vector<std::pair<bool, const std::string*>> bearer_realms;
    if (credentials.token) {
        crypto::Sha256Digest token_hash = crypto::sha256(credentials.token->bytes());
        for (const auto& e : bearer_entries_) {
            if (e.refused) continue;
            if (e.challenge.proxy && *e.call_id != call_id) continue;
            if (e.token_hash && crypto::constant_time_equal(*e.token_hash, token_hash)) continue;
            Secret value;
            value.reserve(7 + credentials.token->size());
            value.append(std::string_view("Bearer "));
            value.append(credentials.token->bytes());
            out.fields.push_back(Answered::Field{field_name(e.challenge.proxy), std::move(value)});
            bearer_realms.emplace_back(e.challenge.proxy, e.challenge.realm.get());
        }
        crypto::secure_wipe(token_hash);
    }
    for (const auto& e : entries_) {
        if (e.refused) continue;
        if (e.challenge.proxy && *e.call_id != call_id) continue;
        bool bearer_answered = false;
        for (const auto& [proxy, realm] : bearer_realms)
            if (proxy == e.challenge.proxy && *realm == *e.challenge.realm) bearer_answered = true;
        if (bearer_answered) continue;
        auto value = e.challenge.respond(credentials, method, request_uri, next_count(e.nonce_count), *e.cnonce);
        if (!value) continue;
        out.fields.push_back(Answered::Field{field_name(e.challenge.proxy), std::move(*value)});
        out.answers.push_back(Answered::Given{e.challenge.realm, e.challenge.proxy, e.challenge.nonce});
    }
    return out;
}

void AuthCache::spend(const Answered& answered) {
    for (const auto& given : answered.answers) {
        for (auto& e : entries_) {
            if (e.challenge.proxy == given.proxy && *e.challenge.realm == *given.realm &&
                *e.challenge.nonce == *given.nonce) {
                e.nonce_count = next_count(e.nonce_count);
                break;
            }
        }
    }
}

void AuthCache::forgive() {
    for (auto& e : entries_) e.refused = false;
    for (auto& e : bearer_entries_) e.refused = false;
}

}  // namespace kelvor
