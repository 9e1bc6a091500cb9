#pragma once
// Which transaction a message belongs to: the client key (RFC 3261 17.1.3), the
// server key (17.2.3, with the RFC 2543 fall-back), and the key of the memory
// that spots a request arriving twice by different paths (8.2.2.2).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/names.hpp"
#include "kelvor-core/msg/views.hpp"

namespace kelvor {

struct ClientKey {
    std::string branch;  // as the Via view returns it: unquoted, case kept
    std::string method;

    // The key of a request this end is about to send.
    static std::expected<ClientKey, HeaderError> for_request(const RawMessage& request);
    // The key a response is matched under: its top Via branch and its CSeq method.
    static std::expected<ClientKey, HeaderError> for_response(const RawMessage& response);

    friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

struct ServerKey {
    struct Rfc3261 {
        std::string branch;
        std::string sent_by;  // normalised host, ":" and the port when the Via has one
        std::string method;
        std::optional<std::uint32_t> cseq;  // absent for INVITE
        friend bool operator==(const Rfc3261&, const Rfc3261&) = default;
    };
    struct Rfc2543 {
        std::uint32_t cseq = 0;
        std::optional<std::string> from_tag;
        std::optional<std::string> to_tag;  // absent for an ACK
        std::string request_uri;
        std::string call_id;
        std::string method;
        std::string top_via;
        friend bool operator==(const Rfc2543&, const Rfc2543&) = default;
    };
    // The older form is rare and four times the size: it is held apart, so the key
    // every lingering server transaction keeps stays small.
    class Apart {
    public:
        explicit Apart(Rfc2543 k) : k_(std::make_unique<Rfc2543>(std::move(k))) {}
        Apart(const Apart& o) : k_(std::make_unique<Rfc2543>(*o.k_)) {}
        Apart(Apart&&) noexcept = default;
        Apart& operator=(const Apart& o) {
            if (this != &o) k_ = std::make_unique<Rfc2543>(*o.k_);
            return *this;
        }
        Apart& operator=(Apart&&) noexcept = default;
        Rfc2543& operator*() const noexcept { return *k_; }
        friend bool operator==(const Apart& a, const Apart& b) { return *a.k_ == *b.k_; }

    private:
        std::unique_ptr<Rfc2543> k_;
    };
    std::variant<Rfc3261, Apart> form;

    ServerKey(Rfc3261 k) : form(std::move(k)) {}  // NOLINT: a key is either form
    ServerKey(Rfc2543 k) : form(Apart(std::move(k))) {}  // NOLINT

    // The key of a received request under the given method (callers pass the
    // lookup method, so an ACK finds its INVITE).
    static std::expected<ServerKey, HeaderError> with_method(const RawMessage& request, const Method& method);

    const Rfc3261* rfc3261() const noexcept { return std::get_if<Rfc3261>(&form); }
    const Rfc2543* rfc2543() const noexcept {
        const Apart* a = std::get_if<Apart>(&form);
        return a ? &**a : nullptr;
    }
    Rfc2543* rfc2543_mut() noexcept {
        Apart* a = std::get_if<Apart>(&form);
        return a ? &**a : nullptr;
    }
    std::string_view method() const noexcept;

    friend bool operator==(const ServerKey&, const ServerKey&) = default;
};

// The hash of a server key with its method left out: a CANCEL's key finds under it the
// non-INVITE request it names, whatever that request's method.
std::size_t hash_without_method(const ServerKey& key) noexcept;

struct MergeKey {
    std::string from_tag;  // lower-cased
    std::string call_id;
    std::uint32_t cseq = 0;
    std::string method;  // of the CSeq
    friend bool operator==(const MergeKey&, const MergeKey&) = default;
};

// The hash of a merge key from its parts, the From tag folded to lower case as it is
// read: std::hash<MergeKey> of the key those parts make.
std::size_t merge_hash(std::string_view from_tag, std::string_view call_id, std::uint32_t cseq,
                       std::string_view method) noexcept;

// The branch of a Via: the first "branch" parameter, unquoted; empty without a value.
std::expected<std::string, HeaderError> branch_of(const ViaRef& via);
std::optional<MergeKey> merge_key(const RawMessage& m);
// The request's To tag, or empty text.
std::string key_tag(const RawMessage& request);
// Whether a branch starts with the RFC 3261 magic cookie and has more after it.
bool is_rfc3261_branch(std::string_view branch) noexcept;

}  // namespace kelvor

template <>
struct std::hash<kelvor::ClientKey> {
    std::size_t operator()(const kelvor::ClientKey& k) const noexcept;
};
template <>
struct std::hash<kelvor::ServerKey> {
    std::size_t operator()(const kelvor::ServerKey& k) const noexcept;
};
template <>
struct std::hash<kelvor::MergeKey> {
    std::size_t operator()(const kelvor::MergeKey& k) const noexcept;
};
