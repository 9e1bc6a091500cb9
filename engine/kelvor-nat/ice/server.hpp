// Answering ICE connectivity checks: authenticating a Binding request with
// short-term credentials, resolving the ICE role against the one it claims,
// and writing the signed success and error responses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-nat/stun/message.hpp"

namespace kelvor::nat::ice {

enum class IceRole : std::uint8_t { Controlling, Controlled };

namespace server {

struct Authentication {
    enum class Kind : std::uint8_t { Drop, Reject, Authenticated };
    Kind kind = Kind::Drop;
    std::vector<std::uint8_t> response;  // Reject: the unsigned error response
    std::string remote_ufrag;            // Authenticated
    bool sha256 = false;                 // Authenticated: MESSAGE-INTEGRITY-SHA256 was used
};

Authentication authenticate(const stun::Message& request, std::string_view local_ufrag, stun::Bytes local_pwd);

// The part of USERNAME after the local fragment and a colon, or none.
std::optional<std::string_view> remote_ufrag(stun::Bytes username, std::string_view local_ufrag);

enum class RoleResolution : std::uint8_t { Agreed, Conflict };
// May change `role`; a conflict is to be answered with 487 "role conflict".
RoleResolution resolve_role(IceRole& role, std::uint64_t tie_breaker, const stun::Message& request, bool lite);

// Adds MESSAGE-INTEGRITY-SHA256 (full length) or MESSAGE-INTEGRITY keyed with `key`.
bool sign(stun::MessageBuilder& builder, stun::Bytes key, bool sha256);

std::optional<std::vector<std::uint8_t>> success(const stun::TransactionId& id, const SocketAddr& source,
                                                 stun::Bytes key, bool sha256);
std::optional<std::vector<std::uint8_t>> error_signed(const stun::Message& request, std::uint16_t code,
                                                      std::string_view reason, stun::Bytes key, bool sha256);

}  // namespace server
}  // namespace kelvor::nat::ice
