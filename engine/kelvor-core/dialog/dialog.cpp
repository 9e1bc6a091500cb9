#include "kelvor-core/dialog/dialog.hpp"

#include "kelvor-base/text.hpp"

#include <algorithm>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-core/msg/views.hpp"

namespace kelvor {

namespace {

using Err = std::unexpected<DialogError>;

Err field_error(const HeaderError& e) { return Err(DialogError::field(e)); }
Err kind_error(DialogError::Kind k) { return Err(DialogError::of(k)); }


std::size_t folded_hash(std::string_view s) noexcept {
    // FNV-1a over the folded bytes, so the hash agrees with case-blind equality.
    std::uint64_t h = 1469598103934665603ull;
    for (char c : s) {
        h ^= static_cast<unsigned char>(ascii_lower(c));
        h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h);
}

std::expected<CallId, DialogError> read_call_id(const RawMessage& m) {
    auto v = kelvor::call_id(m);
    if (!v) return field_error(v.error());
    return CallId(*v);
}

bool is_target_refresh(const Method& m) {
    return m.is(Method::Known::Invite) || m.is(Method::Known::Subscribe) || m.is(Method::Known::Notify) ||
           m.is(Method::Known::Update);
}

std::expected<std::uint32_t, DialogError> cseq_number(const RawMessage& m) {
    auto c = kelvor::cseq(m);
    if (!c) return field_error(c.error());
    return c->number;
}

// The first Contact's URI replaces the remote target; no Contact keeps it.
std::expected<void, DialogError> refresh_target(Dialog& d, const RawMessage& m) {
    auto c = contact_uri(m);
    if (!c) return Err(c.error());
    if (*c) d.remote_target = std::move(**c);
    return {};
}

std::shared_ptr<const std::vector<Uri>> share(std::vector<Uri> v) {
    return std::make_shared<const std::vector<Uri>>(std::move(v));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// DialogKey

std::expected<DialogKey, DialogError> DialogKey::as_uac(const RawMessage& m) {
    auto call_id = read_call_id(m);
    if (!call_id) return Err(call_id.error());
    auto from = kelvor::from(m);
    if (!from) return field_error(from.error());
    auto local = from->tag();
    if (!local) return kind_error(DialogError::Kind::MissingTag);
    auto to = kelvor::to(m);
    if (!to) return field_error(to.error());
    DialogKey key{*call_id, Tag(local->view()), std::nullopt};
    if (auto remote = to->tag()) key.remote_tag = Tag(remote->view());
    return key;
}

std::expected<DialogKey, DialogError> DialogKey::as_uas(const RawMessage& m) {
    auto call_id = read_call_id(m);
    if (!call_id) return Err(call_id.error());
    auto to = kelvor::to(m);
    if (!to) return field_error(to.error());
    auto local = to->tag();
    if (!local) return kind_error(DialogError::Kind::MissingTag);
    auto from = kelvor::from(m);
    if (!from) return field_error(from.error());
    DialogKey key{*call_id, Tag(local->view()), std::nullopt};
    if (auto remote = from->tag()) key.remote_tag = Tag(remote->view());
    return key;
}

namespace {

std::size_t key_hash(std::string_view call_id, std::string_view local, std::optional<std::string_view> remote) {
    std::size_t h = std::hash<std::string_view>{}(call_id);
    h = h * 1000003u ^ folded_hash(local);
    h = h * 1000003u ^ (remote ? folded_hash(*remote) * 2u + 1u : 0u);
    return h;
}

bool key_equal(std::string_view call_a, std::string_view local_a, std::optional<std::string_view> remote_a,
               std::string_view call_b, std::string_view local_b, std::optional<std::string_view> remote_b) {
    if (call_a != call_b) return false;
    if (!ascii_iequals(local_a, local_b)) return false;
    if (remote_a.has_value() != remote_b.has_value()) return false;
    return !remote_a || ascii_iequals(*remote_a, *remote_b);
}

std::optional<std::string_view> remote_of(const DialogKey& k) {
    if (k.remote_tag) return k.remote_tag->as_str();
    return std::nullopt;
}

}  // namespace

std::size_t DialogKey::hash() const noexcept { return key_hash(call_id.as_str(), local_tag.as_str(), remote_of(*this)); }

bool operator==(const DialogKey& a, const DialogKey& b) noexcept {
    return key_equal(a.call_id.as_str(), a.local_tag.as_str(), remote_of(a), b.call_id.as_str(),
                     b.local_tag.as_str(), remote_of(b));
}

namespace {

std::expected<DialogKeyView, DialogError> uas_key(std::string_view call_id, const NameAddrRef& to,
                                                  const NameAddrRef& from) {
    auto local = to.tag();
    if (!local) return kind_error(DialogError::Kind::MissingTag);
    // from() and to() admit only token tags, and a token unquotes to itself: the tag
    // texts borrow the message.
    const auto remote = from.tag();
    if (!local->is_borrowed() || (remote && !remote->is_borrowed())) return kind_error(DialogError::Kind::MissingTag);
    DialogKeyView key{call_id, local->view(), std::nullopt};
    if (remote) key.remote_tag = remote->view();
    return key;
}

}  // namespace

std::expected<DialogKeyView, DialogError> DialogKeyView::as_uas(const RawMessage& m) {
    auto call_id = kelvor::call_id(m);
    if (!call_id) return field_error(call_id.error());
    auto to = kelvor::to(m);
    if (!to) return field_error(to.error());
    if (!to->tag()) return kind_error(DialogError::Kind::MissingTag);
    auto from = kelvor::from(m);
    if (!from) return field_error(from.error());
    return uas_key(*call_id, *to, *from);
}

std::expected<DialogKeyView, DialogError> DialogKeyView::as_uas(const KeyFields& keyed) {
    return uas_key(keyed.call_id, keyed.to, keyed.from);
}

std::size_t DialogKeyView::hash() const noexcept { return key_hash(call_id, local_tag, remote_tag); }

bool DialogKeyEqual::operator()(const DialogKey& a, const DialogKeyView& b) const noexcept {
    return key_equal(a.call_id.as_str(), a.local_tag.as_str(), remote_of(a), b.call_id, b.local_tag, b.remote_tag);
}

// ---------------------------------------------------------------------------------------
// DialogError

std::string DialogError::message() const {
    switch (kind) {
        case Kind::Field: return "dialog field: " + header.message();
        case Kind::Uri: return "dialog URI: " + uri.message();
        case Kind::MissingTag: return "no tag on our side of the dialog";
        case Kind::WrongKind: return "request where a response was expected, or the reverse";
        case Kind::NotDialogCreating: return "response does not establish a dialog";
        case Kind::NoRemoteTarget: return "no Contact to take the remote target from";
        case Kind::NotItsOwnRequest: return "ACK and CANCEL are built from the request they answer";
        case Kind::SequenceExhausted: return "local sequence number exhausted";
        case Kind::NoSuchDialog: return "no dialog of that name here";
    }
    return {};
}

bool operator==(const DialogError& a, const DialogError& b) noexcept {
    if (a.kind != b.kind) return false;
    if (a.kind == DialogError::Kind::Field) return a.header == b.header;
    if (a.kind == DialogError::Kind::Uri) return a.uri == b.uri;
    return true;
}

// ---------------------------------------------------------------------------------------
// Module functions

std::expected<Uri, DialogError> uri_of(std::string_view text) {
    auto u = Uri::parse(text);  // refuses bytes that are not UTF-8 first
    if (!u) return Err(DialogError::uri_error(u.error()));
    return *u;
}

std::string addr_with_tag(std::string_view uri_text, std::optional<std::string_view> tag) {
    std::string out;
    out.reserve(uri_text.size() + 2 + (tag ? tag->size() + 5 : 0));
    out += '<';
    out += uri_text;
    out += '>';
    if (tag) {
        out += ";tag=";
        out += *tag;
    }
    return out;
}

bool request_uri_is_secure(const RawMessage& m) {
    auto r = m.request_uri();
    if (!r || !*r) return false;
    return (*r)->scheme().kind == UriScheme::Sips;
}

std::expected<std::optional<Uri>, DialogError> contact_uri(const RawMessage& m) {
    std::size_t values = 0;
    bool star = false;
    std::optional<std::string_view> first_value;
    kelvor::each_value(m, HeaderName::Known::Contact, [&](std::string_view item) {
        ++values;
        if (!first_value) first_value = item;
        if (trim_lws(item) == "*") star = true;
        return true;
    });
    if (star) {
        if (values == 1) return kind_error(DialogError::Kind::NoRemoteTarget);
        return field_error(HeaderError::malformed("Contact: * is the whole field or nothing"));
    }
    if (!first_value) return std::optional<Uri>();
    auto na = NameAddrRef::parse(*first_value);
    if (!na) return field_error(na.error());
    auto u = uri_of(na->uri_text);
    if (!u) return Err(u.error());
    return std::optional<Uri>(std::move(*u));
}

std::expected<std::vector<Uri>, DialogError> record_route(const RawMessage& m) {
    std::vector<Uri> out;
    std::optional<DialogError> failed;
    kelvor::each_value(m, HeaderName::Known::RecordRoute, [&](std::string_view item) {
        auto na = NameAddrRef::parse(item);
        if (!na) {
            failed = DialogError::field(na.error());
            return false;
        }
        if (!na->bracketed) {
            failed = DialogError::field(HeaderError::malformed("a route entry has to be in angle brackets"));
            return false;
        }
        auto u = uri_of(na->uri_text);
        if (!u) {
            failed = u.error();
            return false;
        }
        out.push_back(std::move(*u));
        return true;
    });
    if (failed) return Err(*failed);
    return out;
}

// ---------------------------------------------------------------------------------------
// InDialogRequest

InDialogRequest::InDialogRequest(const Method& m, Uri ruri, const std::vector<Uri>& routes, std::string to_text,
                                 std::string from_text, CallId cid, std::uint32_t seq)
    : method(m.as_str()),
      request_uri(std::move(ruri)),
      to(std::move(to_text)),
      from(std::move(from_text)),
      call_id(std::move(cid)),
      sequence(seq) {
    route.reserve(routes.size());
    for (const Uri& u : routes) route.push_back(addr_with_tag(u.text(), std::nullopt));
}

RequestBuilder InDialogRequest::builder() const {
    Method m = Method::from_bytes(method).value_or(Method::extension(""));
    RequestBuilder b(m, request_uri.text());
    b.add(HeaderName::Known::From, Value::text(from));
    b.add(HeaderName::Known::To, Value::text(to));
    b.add(HeaderName::Known::CallId, Value::text(call_id.as_str()));
    b.add(HeaderName::Known::CSeq, Value::sequence(sequence, m));
    for (const std::string& r : route) b.add(HeaderName::Known::Route, Value::text(r));
    for (const auto& [name, value] : extra) b.add(name, Value::text(value));
    return b;
}

// ---------------------------------------------------------------------------------------
// Dialog

std::expected<Dialog, DialogError> Dialog::from_request(const RawMessage& request, std::string_view local_tag,
                                                        std::uint16_t status, bool secure_transport) {
    DialogState state;
    if (status >= 200 && status <= 299) state = DialogState::Confirmed;
    else if (status >= 101 && status <= 199) state = DialogState::Early;
    else return kind_error(DialogError::Kind::NotDialogCreating);

    auto call_id = read_call_id(request);
    if (!call_id) return Err(call_id.error());
    auto from = kelvor::from(request);
    if (!from) return field_error(from.error());
    std::optional<Tag> remote_tag;
    if (auto t = from->tag()) remote_tag = Tag(t->view());

    auto to = kelvor::to(request);
    if (!to) return field_error(to.error());
    auto local_uri = uri_of(to->uri_text);
    if (!local_uri) return Err(local_uri.error());
    auto remote_uri = uri_of(from->uri_text);
    if (!remote_uri) return Err(remote_uri.error());

    auto target = contact_uri(request);
    if (!target) return Err(target.error());
    if (!*target) return kind_error(DialogError::Kind::NoRemoteTarget);

    auto routes = record_route(request);
    if (!routes) return Err(routes.error());

    auto remote_seq = cseq_number(request);
    if (!remote_seq) return Err(remote_seq.error());

    return Dialog{
        .key = DialogKey{*call_id, Tag(local_tag), std::move(remote_tag)},
        .local_seq = std::nullopt,
        .remote_seq = *remote_seq,
        .local_uri = std::move(*local_uri),
        .remote_uri = std::move(*remote_uri),
        .remote_target = std::move(**target),
        .route_set = share(std::move(*routes)),
        .secure = secure_transport && request_uri_is_secure(request),
        .state = state,
    };
}

std::expected<Dialog, DialogError> Dialog::from_response(const RawMessage& request, const RawMessage& response,
                                                         bool secure) {
    auto status = response.kind().status();
    if (!status) return kind_error(DialogError::Kind::WrongKind);
    DialogState state;
    if (status->code >= 200 && status->code <= 299) state = DialogState::Confirmed;
    else if (status->code >= 101 && status->code <= 199) state = DialogState::Early;
    else return kind_error(DialogError::Kind::NotDialogCreating);

    auto routes = record_route(response);
    if (!routes) return Err(routes.error());
    std::reverse(routes->begin(), routes->end());

    auto call_id = read_call_id(request);
    if (!call_id) return Err(call_id.error());
    auto from = kelvor::from(request);
    if (!from) return field_error(from.error());
    auto local = from->tag();
    if (!local) return kind_error(DialogError::Kind::MissingTag);
    auto resp_to = kelvor::to(response);
    if (!resp_to) return field_error(resp_to.error());
    std::optional<Tag> remote_tag;
    if (auto t = resp_to->tag()) remote_tag = Tag(t->view());

    auto local_uri = uri_of(from->uri_text);
    if (!local_uri) return Err(local_uri.error());
    auto req_to = kelvor::to(request);
    if (!req_to) return field_error(req_to.error());
    auto remote_uri = uri_of(req_to->uri_text);
    if (!remote_uri) return Err(remote_uri.error());

    auto target = contact_uri(response);
    if (!target) return Err(target.error());
    if (!*target) return kind_error(DialogError::Kind::NoRemoteTarget);

    auto local_seq = cseq_number(request);
    if (!local_seq) return Err(local_seq.error());

    return Dialog{
        .key = DialogKey{*call_id, Tag(local->view()), std::move(remote_tag)},
        .local_seq = *local_seq,
        .remote_seq = std::nullopt,
        .local_uri = std::move(*local_uri),
        .remote_uri = std::move(*remote_uri),
        .remote_target = std::move(**target),
        .route_set = share(std::move(*routes)),
        .secure = secure && request_uri_is_secure(request),
        .state = state,
    };
}

std::expected<RequestOrder, DialogError> Dialog::on_request(const RawMessage& request) {
    auto c = kelvor::cseq(request);
    if (!c) return field_error(c.error());
    if (c->method.is(Method::Known::Ack)) return RequestOrder::InOrder;
    if (remote_seq && c->number < *remote_seq) return RequestOrder::OutOfOrder;
    remote_seq = c->number;
    if (is_target_refresh(c->method)) {
        auto r = refresh_target(*this, request);
        if (!r) return Err(r.error());
    }
    if (c->method.is(Method::Known::Bye)) state = DialogState::Terminated;
    return RequestOrder::InOrder;
}

std::expected<DialogState, DialogError> Dialog::on_response(const RawMessage& response) {
    auto status = response.kind().status();
    if (!status) return kind_error(DialogError::Kind::WrongKind);
    if (state == DialogState::Terminated) return DialogState::Terminated;
    auto c = kelvor::cseq(response);
    if (!c) return field_error(c.error());
    const std::uint16_t code = status->code;
    const bool invite = c->method.is(Method::Known::Invite);
    const bool bye = c->method.is(Method::Known::Bye);
    if (code < 200) return state;
    if (code <= 299) {
        if (is_target_refresh(c->method)) {
            auto r = refresh_target(*this, response);
            if (!r) return Err(r.error());
        }
        if (state == DialogState::Early && invite) {
            auto routes = record_route(response);
            if (!routes) return Err(routes.error());
            std::reverse(routes->begin(), routes->end());
            route_set = share(std::move(*routes));
            state = DialogState::Confirmed;
        } else if (bye) {
            state = DialogState::Terminated;
        }
        return state;
    }
    if (code == 408 || code == 481) {
        state = DialogState::Terminated;
        return state;
    }
    if ((state == DialogState::Early && invite) || bye) state = DialogState::Terminated;
    return state;
}

std::expected<InDialogRequest, DialogError> Dialog::next_request(const Method& method) {
    if (method.is(Method::Known::Ack) || method.is(Method::Known::Cancel))
        return kind_error(DialogError::Kind::NotItsOwnRequest);
    std::uint32_t seq = 1;
    if (local_seq) {
        if (*local_seq > kMaxLocalSeq - 1) return kind_error(DialogError::Kind::SequenceExhausted);
        seq = *local_seq + 1;
    }
    local_seq = seq;
    auto [ruri, route] = target_and_route();
    std::optional<std::string_view> remote;
    if (key.remote_tag) remote = key.remote_tag->as_str();
    return InDialogRequest(method, std::move(ruri), route, addr_with_tag(remote_uri.text(), remote),
                           addr_with_tag(local_uri.text(), key.local_tag.as_str()), key.call_id, seq);
}

std::pair<Uri, std::vector<Uri>> Dialog::target_and_route() const {
    static const std::vector<Uri> kNone;
    const std::vector<Uri>& routes = route_set ? *route_set : kNone;
    if (routes.empty()) return {remote_target.as_request_uri(), {}};
    auto first = UriRef::parse(routes.front().text());
    const bool loose = first && first->sip() && first->sip()->is_loose_route();
    if (loose) return {remote_target.as_request_uri(), routes};
    std::vector<Uri> rest(routes.begin() + 1, routes.end());
    rest.push_back(remote_target);
    return {routes.front().as_request_uri(), std::move(rest)};
}

std::expected<InDialogRequest, DialogError> Dialog::ack_2xx(const RawMessage& invite) const {
    auto c = kelvor::cseq(invite);
    if (!c) return field_error(c.error());
    auto [ruri, route] = target_and_route();
    std::optional<std::string_view> remote;
    if (key.remote_tag) remote = key.remote_tag->as_str();
    InDialogRequest ack(Method::Known::Ack, std::move(ruri), route, addr_with_tag(remote_uri.text(), remote),
                        addr_with_tag(local_uri.text(), key.local_tag.as_str()), key.call_id, c->number);
    for (HeaderName name : {HeaderName(HeaderName::Known::Authorization),
                            HeaderName(HeaderName::Known::ProxyAuthorization)}) {
        for (const HeaderSlot& s : invite.slots)
            if (kelvor::is_named(invite, s, name)) ack.extra.emplace_back(name, std::string(invite.value(s)));
    }
    return ack;
}

}  // namespace kelvor
