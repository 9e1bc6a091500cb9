/*
 * Turns a parsed message into the keys that transactions are looked up under, and hashes those
 * keys. Each builder reads the top Via, the CSeq and whatever else its form needs, and hands back
 * the first header error it meets; merge_key and key_tag instead fold failures into an empty
 * result. The hashes at the end must stay in step with the keys' equality: a field may be left out
 * of a hash, but two equal keys may never hash differently.
 */
#include "kelvor-core/transaction/keys.hpp"

#include "kelvor-base/text.hpp"

#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/grammar.hpp"

namespace kelvor {

namespace {

using HErr = std::unexpected<HeaderError>;

std::expected<ViaRef, HeaderError> parsed_top_via(const RawMessage& m) {
    auto top = kelvor::top_via(m);
    if (!top) return HErr(HeaderError::missing());
    return ViaRef::parse(*top);
}

// Gives one spelling to hosts that mean the same: "Example.COM" with port 5060 becomes
// "example.com:5060". A Via without a port stays "example.com", which is a different key, as no
// default port is filled in.
std::string sent_by_of(const ViaRef& via) {
    std::string out = via.host.kind == UriHost::Name ? ascii_lowered(via.host.name) : via.host.to_string();
    if (via.port) out += ":" + std::to_string(*via.port);
    return out;
}

// Multiplication binds tighter than ^, so this is (h * 1000003) ^ v. The result depends on the
// order of the calls, so swapped fields hash apart; unsigned overflow simply wraps.
std::size_t mix(std::size_t h, std::size_t v) noexcept { return h * 1000003u ^ v; }
std::size_t hs(std::string_view s) noexcept { return std::hash<std::string_view>{}(s); }

}  // namespace

// The cookie is seven characters, so eight is the shortest branch that passes. The comparison is
// case-sensitive: "Z9hG4bK1" is sent to the older matching rules.
bool is_rfc3261_branch(std::string_view branch) noexcept {
    return branch.size() >= 8 && branch.starts_with("z9hG4bK");
}

std::expected<std::string, HeaderError> branch_of(const ViaRef& via) {
    auto b = via.branch();
    if (!b) return HErr(HeaderError::malformed("Via has no branch to match on"));
    return b->to_string();
}

// The method comes from the start line here and from the CSeq in for_response. An INVITE and its
// CANCEL share a branch, and the method is what keeps their keys, and so their responses, apart.
std::expected<ClientKey, HeaderError> ClientKey::for_request(const RawMessage& request) {
    if (!request.is_request()) return HErr(HeaderError::malformed("not a request"));
    std::string method(kelvor::method_or_empty(request).as_str());
    auto via = parsed_top_via(request);
    if (!via) return HErr(via.error());
    auto branch = branch_of(*via);
    if (!branch) return HErr(branch.error());
    return ClientKey{std::move(*branch), std::move(method)};
}

std::expected<ClientKey, HeaderError> ClientKey::for_response(const RawMessage& response) {
    auto via = parsed_top_via(response);
    if (!via) return HErr(via.error());
    auto branch = branch_of(*via);
    if (!branch) return HErr(branch.error());
    auto cseq = kelvor::cseq(response);
    if (!cseq) return HErr(cseq.error());
    return ClientKey{std::move(*branch), cseq->method.to_string()};
}

// The view points into the key and is good only while the key lives unchanged.
std::string_view ServerKey::method() const noexcept {
    if (auto* k = rfc3261()) return k->method;
    return rfc2543()->method;
}

// The method stored is the one passed in, not the request's own. An ACK looked up as INVITE thus
// yields the INVITE's branch, sent-by and method.
std::expected<ServerKey, HeaderError> ServerKey::with_method(const RawMessage& request, const Method& method) {
    auto via = parsed_top_via(request);
    if (!via) return HErr(via.error());
    std::string method_text(method.as_str());
    auto branch = via->branch();
    if (branch && is_rfc3261_branch(branch->view())) {
        Rfc3261 k;
        // An INVITE key leaves the number out, so its CSeq is not even read; other methods fail if
        // it cannot be.
        if (method_text != "INVITE") {
            auto cseq = kelvor::cseq(request);
            if (!cseq) return HErr(cseq.error());
            k.cseq = cseq->number;
        }
        k.branch = branch->to_string();
        k.sent_by = sent_by_of(*via);
        k.method = std::move(method_text);
        return ServerKey{std::move(k)};
    }
    Rfc2543 k;
    auto cseq = kelvor::cseq(request);
    if (!cseq) return HErr(cseq.error());
    k.cseq = cseq->number;
    auto from = kelvor::from(request);
    if (!from) return HErr(from.error());
    if (auto t = from->tag()) k.from_tag = t->to_string();
    // std::get below would throw on a message with no request line, so that case must be turned
    // away first.
    if (!request.is_request()) return HErr(HeaderError::malformed("not a request"));
    // This tests the request's own method, not the `method` argument. An ACK's To can carry a tag
    // that came with the response and that the first INVITE lacked, so it is left out of the key.
    if (!kelvor::method_or_empty(request).is(Method::Known::Ack)) {
        auto to = kelvor::to(request);
        if (!to) return HErr(to.error());
        if (auto t = to->tag()) k.to_tag = t->to_string();
    }
    k.request_uri = std::string(request.text(std::get<RequestLine>(request.start_line).uri));
    auto call_id = kelvor::call_id(request);
    if (!call_id) return HErr(call_id.error());
    k.call_id = std::string(*call_id);
    k.method = std::move(method_text);
    auto top = kelvor::header(request, HeaderName::Known::Via);
    if (!top) return HErr(HeaderError::missing());
    k.top_via = std::string(*top);
    return ServerKey{std::move(k)};
}

// A missing From tag, Call-ID or CSeq gives no key at all, so such a request cannot be recognised
// as a repeat. The tag is lowered because equality compares it exactly.
std::optional<MergeKey> merge_key(const RawMessage& m) {
    auto from = kelvor::from(m);
    if (!from) return std::nullopt;
    auto tag = from->tag();
    if (!tag) return std::nullopt;
    auto call_id = kelvor::call_id(m);
    if (!call_id) return std::nullopt;
    auto cseq = kelvor::cseq(m);
    if (!cseq) return std::nullopt;
    return MergeKey{ascii_lowered(tag->view()), std::string(*call_id), cseq->number, cseq->method.to_string()};
}

std::string key_tag(const RawMessage& request) {
    auto to = kelvor::to(request);
    if (!to) return {};
    auto tag = to->tag();
    return tag ? tag->to_string() : std::string();
}

std::size_t merge_hash(std::string_view from_tag, std::string_view call_id, std::uint32_t cseq,
                       std::string_view method) noexcept {
    std::size_t tag = 0xcbf29ce484222325ull;
    // Folding each byte here spares a lowered copy: "AbC" and "abc" hash alike. The cast keeps
    // bytes above 0x7f from being sign-extended.
    for (char c : from_tag) tag = (tag ^ static_cast<unsigned char>(ascii_lower(c))) * 0x100000001b3ull;
    return mix(mix(mix(tag, hs(call_id)), cseq), hs(method));
}

std::size_t hash_without_method(const ServerKey& key) noexcept {
    // The CSeq number is left out as well: an INVITE key has none while a CANCEL key has one, so
    // with it the two would hash apart.
    if (auto* a = key.rfc3261()) return mix(hs(a->branch), hs(a->sent_by));
    const auto& b = *key.rfc2543();
    std::size_t h = mix(0x2543u, b.cseq);
    h = mix(h, b.from_tag ? hs(*b.from_tag) : 0u);
    h = mix(h, b.to_tag ? hs(*b.to_tag) : 1u);
    h = mix(h, hs(b.request_uri));
    h = mix(h, hs(b.call_id));
    return mix(h, hs(b.top_via));
}

}  // namespace kelvor

std::size_t std::hash<kelvor::ClientKey>::operator()(const kelvor::ClientKey& k) const noexcept {
    return kelvor::mix(kelvor::hs(k.branch), kelvor::hs(k.method));
}

std::size_t std::hash<kelvor::ServerKey>::operator()(const kelvor::ServerKey& k) const noexcept {
    using namespace kelvor;
    if (auto* a = k.rfc3261()) {
        std::size_t h = mix(hs(a->branch), hs(a->sent_by));
        h = mix(h, hs(a->method));
        // A number n enters as 2n + 1, which stays odd even when it wraps, so an absent number,
        // entered as 0, is told from every present one: 0 gives 1 and 1 gives 3.
        return mix(h, a->cseq ? *a->cseq * 2u + 1u : 0u);
    }
    const auto& b = *k.rfc2543();
    std::size_t h = mix(0x2543u, b.cseq);
    h = mix(h, b.from_tag ? hs(*b.from_tag) : 0u);
    h = mix(h, b.to_tag ? hs(*b.to_tag) : 1u);
    h = mix(h, hs(b.request_uri));
    h = mix(h, hs(b.call_id));
    h = mix(h, hs(b.method));
    return mix(h, hs(b.top_via));
}

// Sharing merge_hash lets a lookup hash the loose parts of a message and land in the same bucket
// as the stored key.
std::size_t std::hash<kelvor::MergeKey>::operator()(const kelvor::MergeKey& k) const noexcept {
    return kelvor::merge_hash(k.from_tag, k.call_id, k.cseq, k.method);
}
