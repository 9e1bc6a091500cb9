/*
 * A datagram passes through parsing, authentication, role settlement and nomination in that order,
 * and the first stage that ends it fixes the answer. The keys that verified a request also sign
 * its response, so `current_` and `previous_` are never mixed within one exchange. Role settlement
 * comes before nomination because it may change `role_`, which decides whether a nomination
 * counts.
 */
#include "kelvor-nat/ice/lite.hpp"

#include <algorithm>

namespace kelvor::nat::ice {

LiteAgent::LiteAgent(std::string_view local_ufrag, std::string_view local_pwd, IceRole role, std::uint64_t tie_breaker)
    : current_{std::string(local_ufrag), crypto::SecureBuffer(local_pwd)}, tie_breaker_(tie_breaker), role_(role) {}

void LiteAgent::restart(std::string_view ufrag, std::string_view pwd) {
    // The current keys must move out before they are overwritten. Only one older set is kept: with
    // keys A, restarts to B and then C leave B and C, and A no longer works.
    previous_ = std::move(current_);
    current_ = Keys{std::string(ufrag), crypto::SecureBuffer(pwd)};
}

std::optional<LitePair> LiteAgent::valid_pair(ComponentId component) const {
    for (const auto& [id, pair] : pairs_)
        if (id == component) return pair;
    return std::nullopt;
}

std::optional<LiteAnswer> LiteAgent::settle_role(const stun::Message& request, const server::Authentication& auth,
                                                const Keys& keys) {
    if (server::resolve_role(role_, tie_breaker_, request, true) != server::RoleResolution::Conflict)
        return std::nullopt;
    // From here the result is engaged even if no response could be built; `Nothing` then still
    // makes the caller stop, whereas `nullopt` means go on.
    LiteAnswer out;
    if (auto conflict = server::error_signed(request, 487, "role conflict", keys.pwd.bytes(), auth.sha256)) {
        out.kind = LiteAnswer::Kind::Answer;
        out.bytes = std::move(*conflict);
    }
    return out;
}

LiteAnswer LiteAgent::signed_success(const stun::Message& request, const server::Authentication& auth,
                                     const Keys& keys, const SocketAddr& remote) {
    LiteAnswer out;
    if (auto ok = server::success(request.transaction_id(), remote, keys.pwd.bytes(), auth.sha256)) {
        out.kind = LiteAnswer::Kind::Answer;
        out.bytes = std::move(*ok);
    }
    return out;
}

LiteAnswer LiteAgent::answer_binding_request(ComponentId component, const SocketAddr& local, const SocketAddr& remote,
                                             stun::Bytes datagram) {
    auto request = stun::Message::parse(datagram);
    if (!request) return {};
    auto auth = server::authenticate(*request, current_.ufrag, current_.pwd.bytes());
    using K = server::Authentication::Kind;
    if (auth.kind == K::Drop) return {};
    if (auth.kind == K::Reject) {
        // This rejection, made against the current keys, is also what the peer gets when the old
        // keys fail too.
        LiteAnswer rejected{LiteAnswer::Kind::Reject, std::move(auth.response)};
        if (!previous_) return rejected;
        // Checks made with the credentials of before a restart are answered, but
        // never nominate: only the new credentials can end the restart.
        auto old = server::authenticate(*request, previous_->ufrag, previous_->pwd.bytes());
        if (old.kind != K::Authenticated) return rejected;
        if (auto conflict = settle_role(*request, old, *previous_)) return *conflict;
        return signed_success(*request, old, *previous_, remote);
    }

    if (auto conflict = settle_role(*request, auth, current_)) return *conflict;
    if (request->locate(stun::attr::UseCandidate) && role_ == IceRole::Controlled) {
        const LitePair pair{local, remote};
        auto it = std::find_if(pairs_.begin(), pairs_.end(), [component](const auto& p) { return p.first == component; });
        // A later nomination replaces the component's pair, so lookups find one entry per id.
        if (it != pairs_.end()) it->second = pair;
        else if (pairs_.size() < kMaxComponent) pairs_.emplace_back(component, pair);
        // A nomination under the current keys, for whichever component, ends the restart; checks
        // with the old password are rejected from then on.
        previous_.reset();
    }
    return signed_success(*request, auth, current_, remote);
}

}  // namespace kelvor::nat::ice
