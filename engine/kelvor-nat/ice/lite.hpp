// The ICE-lite agent of one call's media stream: it sends no checks, answers the
// peer's with its short-term credentials, and remembers the pair the controlling
// peer nominated. Across an ICE restart it answers checks made with either set of
// credentials until the peer nominates with the new one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-nat/ice/candidate.hpp"
#include "kelvor-nat/ice/server.hpp"
#include "kelvor-nat/stun/message.hpp"

namespace kelvor::nat::ice {

// What to do with one datagram handed to the lite agent.
struct LiteAnswer {
    enum class Kind : std::uint8_t {
        Answer,   // a signed success or 487 response: send `bytes` back
        Reject,   // an unsigned error response: send `bytes` back
        Nothing,  // answer nothing
    };
    Kind kind = Kind::Nothing;
    std::vector<std::uint8_t> bytes;
};

// The local and remote transport address of a nominated pair.
struct LitePair {
    SocketAddr local;
    SocketAddr remote;
    friend bool operator==(const LitePair&, const LitePair&) = default;
};

class LiteAgent {
public:
    LiteAgent(std::string_view local_ufrag, std::string_view local_pwd, IceRole role, std::uint64_t tie_breaker);

    // New credentials; the current ones keep working until the peer nominates with
    // the new ones. Valid pairs are kept.
    void restart(std::string_view ufrag, std::string_view pwd);

    // Answers one datagram that arrived on `local` from `remote` for `component`.
    LiteAnswer answer_binding_request(ComponentId component, const SocketAddr& local, const SocketAddr& remote,
                                      stun::Bytes datagram);

    std::optional<LitePair> valid_pair(ComponentId component) const;
    std::string_view local_ufrag() const { return current_.ufrag; }
    IceRole role() const { return role_; }

private:
    struct Keys {
        std::string ufrag;
        crypto::SecureBuffer pwd;
    };

    // A signed 487 when the check's role claim conflicts with ours, after which the
    // role may have changed.
    std::optional<LiteAnswer> settle_role(const stun::Message& request, const server::Authentication& auth,
                                          const Keys& keys);
    static LiteAnswer signed_success(const stun::Message& request, const server::Authentication& auth,
                                     const Keys& keys, const SocketAddr& remote);

    Keys current_;
    std::optional<Keys> previous_;
    // One entry per component id (at most 256, the ids a candidate may carry).
    std::vector<std::pair<ComponentId, LitePair>> pairs_;
    std::uint64_t tie_breaker_ = 0;
    IceRole role_ = IceRole::Controlled;
};

}  // namespace kelvor::nat::ice
