/*
 * Checks a Binding request step by step and builds the response that fits the outcome.
 * authenticate() either drops the request, hands back a finished unsigned error, or reports the
 * peer's fragment and which integrity attribute was used. For an authenticated request,
 * resolve_role() settles who controls, and success() or error_signed() builds a signed answer.
 * Builders add integrity after the other attributes and the fingerprint last, since each covers
 * what stands before it.
 */
#include "kelvor-nat/ice/server.hpp"

namespace kelvor::nat::ice::server {

namespace {

// An empty result means that some attribute could not be added; reject() then turns the rejection
// into a drop, so no half-built response gets out.
std::vector<std::uint8_t> unsigned_error(const stun::Message& request, std::uint16_t code, std::string_view reason,
                                         const stun::UnknownAttributes* unknown) {
    stun::MessageBuilder b(stun::Class::Error, stun::method::Binding, request.transaction_id());
    if (!b.add_error_code(code, reason)) return {};
    if (unknown && !b.add_unknown_attributes(unknown->list())) return {};
    if (!b.add_fingerprint()) return {};
    return b.take();
}

Authentication reject(const stun::Message& request, std::uint16_t code, std::string_view reason,
                      const stun::UnknownAttributes* unknown = nullptr) {
    Authentication a;
    a.response = unsigned_error(request, code, reason, unknown);
    a.kind = a.response.empty() ? Authentication::Kind::Drop : Authentication::Kind::Reject;
    return a;
}

}  // namespace

// With the local fragment "abcd", "abcd:WXYZ" gives "WXYZ", "abcd:" gives an empty view, and
// "abcd" gives none because the colon is missing. The view points into `username`, which is why
// authenticate() copies it.
std::optional<std::string_view> remote_ufrag(stun::Bytes username, std::string_view local_ufrag) {
    if (username.size() <= local_ufrag.size()) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(username.data()), username.size());
    if (text.substr(0, local_ufrag.size()) != local_ufrag || text[local_ufrag.size()] != ':') return std::nullopt;
    return text.substr(local_ufrag.size() + 1);
}

Authentication authenticate(const stun::Message& request, std::string_view local_ufrag, stun::Bytes local_pwd) {
    // A default Authentication has kind Drop, so these requests get no response at all. Just an
    // Invalid fingerprint is refused here; other verdicts go on.
    if (request.message_class() != stun::Class::Request || request.method() != stun::method::Binding ||
        request.verify_fingerprint() == stun::Verification::Invalid)
        return {};
    if (auto unknown = request.check_comprehension()) return reject(request, 420, "unknown attribute", &*unknown);
    auto username = request.username();
    const bool sha256 = request.locate(stun::attr::MessageIntegritySha256).has_value();
    const bool sha1 = request.locate(stun::attr::MessageIntegrity).has_value();
    if (!username) {
        if (sha256 || sha1) return reject(request, 401, "missing username");
        return reject(request, 400, "missing credentials");
    }
    auto remote = remote_ufrag(*username, local_ufrag);
    if (!remote) return reject(request, 401, "unknown username");
    // When both integrity attributes are present, the SHA-256 one decides and the other is not
    // looked at.
    const auto verdict = sha256 ? request.verify_integrity_sha256(local_pwd) : request.verify_integrity(local_pwd);
    if (verdict != stun::Verification::Valid) return reject(request, 401, "integrity check failed");
    Authentication a;
    a.kind = Authentication::Kind::Authenticated;
    a.remote_ufrag = std::string(*remote);
    a.sha256 = sha256;
    return a;
}

// When both sides claim the same role, the larger tie-breaker ends up controlling. With ours 5 and
// theirs 9, two controlling sides make us switch to controlled, and two controlled sides make us
// report a conflict so that the peer switches. A request that claims no role leaves `role` as it
// is.
RoleResolution resolve_role(IceRole& role, std::uint64_t tie_breaker, const stun::Message& request, bool lite) {
    if (auto theirs = request.ice_controlling()) {
        if (role == IceRole::Controlled) return RoleResolution::Agreed;
        if (lite || tie_breaker < *theirs) {
            role = IceRole::Controlled;
            return RoleResolution::Agreed;
        }
        return RoleResolution::Conflict;
    }
    if (auto theirs = request.ice_controlled()) {
        if (role == IceRole::Controlling) return RoleResolution::Agreed;
        // A lite agent does not take the controlling role whatever the tie-breakers say. On equal
        // values a full agent takes it here, while above it keeps it and reports a conflict.
        if (tie_breaker < *theirs || lite) return RoleResolution::Conflict;
        role = IceRole::Controlling;
    }
    return RoleResolution::Agreed;
}

bool sign(stun::MessageBuilder& builder, stun::Bytes key, bool sha256) {
    return sha256 ? builder.add_message_integrity_sha256(key).has_value()
                  : builder.add_message_integrity(key).has_value();
}

std::optional<std::vector<std::uint8_t>> success(const stun::TransactionId& id, const SocketAddr& source,
                                                 stun::Bytes key, bool sha256) {
    stun::MessageBuilder b(stun::Class::Success, stun::method::Binding, id);
    if (!b.add_xor_address(stun::attr::XorMappedAddress, source)) return std::nullopt;
    if (!sign(b, key, sha256) || !b.add_fingerprint()) return std::nullopt;
    return b.take();
}

std::optional<std::vector<std::uint8_t>> error_signed(const stun::Message& request, std::uint16_t code,
                                                      std::string_view reason, stun::Bytes key, bool sha256) {
    stun::MessageBuilder b(stun::Class::Error, stun::method::Binding, request.transaction_id());
    if (!b.add_error_code(code, reason)) return std::nullopt;
    if (!sign(b, key, sha256) || !b.add_fingerprint()) return std::nullopt;
    return b.take();
}

}  // namespace kelvor::nat::ice::server
