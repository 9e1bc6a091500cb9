// Turning the user agent's records into finished messages: the fields the
// endpoint owns, their values and order, and what is refused.

#include "kelvor-core/endpoint/outgoing.hpp"

#include <algorithm>
#include <array>

#include "kelvor-core/endpoint/auth_retry.hpp"
#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/views.hpp"

namespace kelvor {

namespace {

using K = HeaderName::Known;

// The fields the endpoint writes itself and never takes from an application field.
constexpr std::array<K, 11> kReserved{K::CallId,     K::Contact, K::ContentLength, K::ContentType,
                                      K::CSeq,       K::From,    K::MaxForwards,   K::RecordRoute,
                                      K::Route,      K::To,      K::Via};

bool is_reserved(const HeaderName& n) noexcept {
    return n.is_known() && std::find(kReserved.begin(), kReserved.end(), n.known()) != kReserved.end();
}

// Whether an address value (with or without angle brackets) names a sips: URI.
bool names_sips(std::string_view value) {
    auto addr = NameAddrRef::parse(value);
    return addr && addr->uri.scheme().kind == UriScheme::Sips;
}

std::string_view trim_blanks(std::string_view s) noexcept {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

void set_body(Fields& fields, std::string_view type, const SharedBytes& bytes) {
    fields.content_type = std::string(type);
    fields.body.assign(bytes.as_str());
    fields.body_is_secret = bytes.is_secret();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records

OutgoingRequest::OutgoingRequest(const Method& m, Uri uri, TransportId t, SocketAddr d)
    : request_uri(std::move(uri)), destination(d), method(m.as_str()), transport(t) {}

std::expected<std::pair<HeaderName, std::string_view>, BuildError> Extra::field() const {
    auto n = HeaderName::from_bytes(name);
    if (!n) return std::unexpected(BuildError::illegal_value("a header field name is a token"));
    if (is_reserved(*n)) return std::unexpected(BuildError::owned_field(n->as_str()));
    return std::pair<HeaderName, std::string_view>{*n, value};
}

std::expected<void, BuildError> add_extra(RequestBuilder& builder, const std::vector<Extra>& extras,
                                          const std::optional<std::string>& merged,
                                          const std::vector<std::pair<K, crypto::SecureBuffer>>& written) {
    bool merged_written = false;
    for (const Extra& e : extras) {
        auto f = e.field();
        if (!f) return std::unexpected(f.error());
        const HeaderName& n = f->first;
        if (merged && n.is_known() && n.known() == K::Supported) {
            // The application chose where Supported goes; the merged value keeps that place.
            if (!merged_written) builder.add(K::Supported, Value::text(*merged));
            merged_written = true;
            continue;
        }
        // Authorization answers are known names only, so an extension name never collides.
        const bool answered = n.is_known() && std::any_of(written.begin(), written.end(), [&](const auto& w) {
                                  return w.first == n.known();
                              });
        if (answered) continue;
        builder.add(n, Value::text(f->second));
    }
    return {};
}

std::string merged_supported(const std::vector<Extra>& extras) {
    std::string joined;
    bool has_100rel = false;
    for (const Extra& e : extras) {
        auto n = HeaderName::from_bytes(e.name);
        if (!n || !n->is_known() || n->known() != K::Supported) continue;
        if (!joined.empty()) joined += ", ";
        joined += e.value;
        for (std::string_view item : CommaList(e.value))
            if (ascii_iequals(trim_blanks(item), "100rel")) has_100rel = true;
    }
    if (has_100rel) return joined;
    if (joined.empty()) return "100rel";
    return joined + ", 100rel";
}

std::string without_zone_ids(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find('[', i);
        if (open == std::string_view::npos) break;
        const std::size_t close = text.find(']', open);
        if (close == std::string_view::npos) break;
        const std::size_t pct = text.find('%', open);
        out.append(text.substr(i, open - i));
        if (pct != std::string_view::npos && pct < close) {
            out.append(text.substr(open, pct - open));
        } else {
            out.append(text.substr(open, close - open));
        }
        out.push_back(']');
        i = close + 1;
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

std::expected<OwnedMessage, BuildError> build_response(const RawMessage& request, const OutgoingResponse& response,
                                                       std::string_view to_tag) {
    ResponseBuilder b = ResponseBuilder::for_request(request, response.status);
    if (response.status.code != 100) b.to_tag(to_tag);
    if (response.reason) b.reason = *response.reason;
    if (response.contact) b.add(K::Contact, Value::text(without_zone_ids(*response.contact)));
    if (response.status.code < 300) {
        for (const HeaderSlot& s : request.slots)
            if (kelvor::is_named(request, s, K::RecordRoute)) b.add(K::RecordRoute, Value::text(request.value(s)));
    }
    for (const Extra& e : response.headers) {
        auto f = e.field();
        if (!f) return std::unexpected(f.error());
        b.add(f->first, Value::text(f->second));
    }
    if (response.body_type && response.body) set_body(b.fields, *response.body_type, *response.body);
    return b.build();
}

// ---------------------------------------------------------------------------------------
// Requests outside a dialog

std::expected<OwnedMessage, SendError> Endpoint::assemble(const OutgoingRequest& request, TransportId transport,
                                                          TransportProtocol protocol, const SocketAddr& local,
                                                          const PreparedParts& parts) {
    auto method = Method::from_bytes(request.method);
    if (!method) return std::unexpected(SendError::missing_field("method"));
    RequestBuilder b(*method, request.request_uri.text());
    b.add(K::Via, Value::text(via_on(transport, protocol, local, parts.branch)));
    b.add(K::From, Value::text(parts.from));
    b.add(K::To, Value::text(parts.to));
    b.add(K::CallId, Value::text(parts.call_id));
    b.add(K::CSeq, Value::sequence(parts.cseq, *method));
    b.max_forwards(request.max_forwards);
    // With no Supported among the application's fields the endpoint's own goes first.
    const bool app_supported = std::any_of(request.headers.begin(), request.headers.end(), [](const Extra& e) {
        auto n = HeaderName::from_bytes(e.name);
        return n && n->is_known() && n->known() == K::Supported;
    });
    if (parts.supported && !app_supported) b.add(K::Supported, Value::text(*parts.supported));
    for (const std::string& r : request.route) b.add(K::Route, Value::text(r));
    if (request.contact) b.add(K::Contact, Value::text(without_zone_ids(*request.contact)));
    for (const auto& [name, value] : parts.authorization) b.add(name, Value::secret(value.view()));
    if (auto ok = add_extra(b, request.headers, parts.supported, parts.authorization); !ok)
        return std::unexpected(SendError::build_error(ok.error()));
    if (request.body_type && request.body) set_body(b.fields, *request.body_type, *request.body);
    auto built = b.build();
    if (!built) return std::unexpected(SendError::build_error(built.error()));
    return std::move(*built);
}

std::expected<Assembled, SendError> Endpoint::build_request(const OutgoingRequest& request,
                                                            const Credentials* credentials) {
    if (!request.to) return std::unexpected(SendError::missing_field("To"));
    if (!request.from) return std::unexpected(SendError::missing_field("From"));
    const Bound* bound = transports_.get(request.transport);
    if (bound == nullptr) return std::unexpected(SendError::of(SendError::Kind::UnknownTransport));
    const TransportProtocol protocol = bound->protocol;
    const SocketAddr local = bound->local;

    if (!protocol.is_secure()) {
        bool sips = request.request_uri.scheme().kind == UriScheme::Sips;
        if (!request.route.empty() && names_sips(request.route.front())) sips = true;
        if (request.contact && names_sips(*request.contact)) sips = true;
        if (request.method == "REGISTER" && names_sips(*request.to)) sips = true;
        if (sips) return std::unexpected(SendError::of(SendError::Kind::SipsNeedsTls));
    }

    PreparedParts parts;
    parts.from = *request.from;
    {
        auto addr = NameAddrRef::parse(*request.from);
        bool tagged = false;
        if (addr) {
            auto tag = addr->tag();
            tagged = tag.has_value() && !tag->view().empty();
        }
        if (!tagged) parts.from += ";tag=" + tokens_.token();
    }
    parts.to = *request.to;
    parts.call_id = request.call_id ? std::string(request.call_id->as_str()) : tokens_.token();
    parts.branch = tokens_.branch();
    parts.cseq = request.cseq.value_or(1);
    // A challenge kept for the To URI is answered up front, so a request sent after a
    // 401/407 is not challenged again. An access token goes only over TLS or WSS
    // (RFC 6750 section 5.3); elsewhere the same credentials answer digests alone.
    Answered answer;
    std::optional<std::string> identity;
    if (credentials != nullptr) identity = destination(*request.to);
    if (identity) {
        if (const Known* known = find_known(*identity)) {
            std::optional<Credentials> digest_only;
            const Credentials* use = credentials;
            if (credentials->token && !protocol.is_secure()) {
                digest_only = Credentials::renewed(*credentials, std::nullopt);
                use = digest_only ? &*digest_only : nullptr;
            }
            if (use != nullptr) answer = known->cache.authorize(*use, request.method, request.request_uri.text(), parts.call_id);
        }
    }
    for (const Answered::Field& f : answer.fields)
        if (f.name.is_known()) parts.authorization.emplace_back(f.name.known(), crypto::SecureBuffer(f.value.view()));
    if (request.method == "INVITE") parts.supported = merged_supported(request.headers);

    auto message = assemble(request, request.transport, protocol, local, parts);
    if (!message) return std::unexpected(message.error());

    DestinationRecord destination{request.destination, request.transport, protocol, local};
    {
        diag::Decision d = diag::Decision::plain(diag::Reason::TransportSelected);
        d.address = request.destination;
        d.protocol = protocol;
        records_.note(parts.call_id, std::move(d));
    }

    // A request too big for its datagram is compacted, kept, or moved to a stream.
    auto written = written_for_the_datagram(std::move(*message), destination);
    if (!written) return std::unexpected(written.error());
    auto moved = promote_if_too_big(destination, written->bytes().size(), parts.call_id);
    if (!moved) return std::unexpected(moved.error());
    // The nonce counts are spent only once the request is certain to leave.
    if (*moved) {
        auto again = assemble(request, (*moved)->transport, (*moved)->protocol, (*moved)->local, parts);
        if (!again) return std::unexpected(again.error());
        if (identity && !answer.fields.empty()) spend_answer(*identity, answer);
        return Assembled{std::move(*again), **moved};
    }
    if (identity && !answer.fields.empty()) spend_answer(*identity, answer);
    return Assembled{std::move(*written), destination};
}

// ---------------------------------------------------------------------------------------
// Requests inside a dialog

std::expected<OwnedMessage, SendError> Endpoint::assemble_in_dialog(const InDialogRequest& in_dialog,
                                                                    TransportId transport, TransportProtocol protocol,
                                                                    const SocketAddr& local, std::string_view branch,
                                                                    const OutgoingInDialogRequest* request,
                                                                    const std::optional<SharedBytes>& body) {
    RequestBuilder b = in_dialog.builder();
    b.add(K::Via, Value::text(via_on(transport, protocol, local, branch)));
    b.max_forwards(request ? request->max_forwards : 70);
    if (request && request->contact) b.add(K::Contact, Value::text(without_zone_ids(*request->contact)));
    if (request) {
        if (auto ok = add_extra(b, request->headers, std::nullopt, {}); !ok)
            return std::unexpected(SendError::build_error(ok.error()));
        if (request->body_type && request->body) set_body(b.fields, *request->body_type, *request->body);
    } else if (body) {
        set_body(b.fields, "application/sdp", *body);
    }
    auto built = b.build();
    if (!built) return std::unexpected(SendError::build_error(built.error()));
    return std::move(*built);
}

std::expected<Assembled, SendError> Endpoint::build_in_dialog(const InDialogRequest& in_dialog, const Flow& destination,
                                                              const OutgoingInDialogRequest* request,
                                                              const std::optional<SharedBytes>& body,
                                                              std::optional<std::string_view> given_branch) {
    const Bound* bound = transports_.get(destination.transport);
    if (bound == nullptr) return std::unexpected(SendError::of(SendError::Kind::UnknownTransport));
    DestinationRecord record{destination.destination, destination.transport, bound->protocol, bound->local};
    const std::string branch = given_branch ? std::string(*given_branch) : tokens_.branch();
    auto message = assemble_in_dialog(in_dialog, record.transport, record.protocol, record.local, branch, request, body);
    if (!message) return std::unexpected(message.error());

    auto written = written_for_the_datagram(std::move(*message), record);
    if (!written) return std::unexpected(written.error());
    std::optional<std::string> call_id;
    if (auto k = diag::call_key(written->raw())) call_id = std::string(*k);
    auto moved = promote_if_too_big(record, written->bytes().size(), call_id);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) {
        auto again = assemble_in_dialog(in_dialog, (*moved)->transport, (*moved)->protocol, (*moved)->local, branch,
                                        request, body);
        if (!again) return std::unexpected(again.error());
        return Assembled{std::move(*again), **moved};
    }
    return Assembled{std::move(*written), record};
}

}  // namespace kelvor
