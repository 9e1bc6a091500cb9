// Authentication retries: a 401 or 407 is learned into the cache of the
// request's identity and raised to the user agent, which answers it with
// credentials (a new client transaction carrying the computed fields) or
// declines it. A chain of retries for one request is bounded, so a wrong
// password cannot make the endpoint loop against a registrar.

#include <algorithm>
#include <limits>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/access.hpp"

namespace kelvor {

namespace {

using K = HeaderName::Known;

constexpr std::uint8_t kMaxRetries = 3;

bool is_secure(TransportProtocol p) noexcept { return p == TransportProtocol::Tls || p == TransportProtocol::Wss; }

std::string_view trimmed(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The value of the only Call-ID field, trimmed; none with no or several.
std::optional<std::string_view> only_call_id(const RawMessage& m) {
    auto v = kelvor::single_header(m, K::CallId);
    if (!v) return std::nullopt;
    return trimmed(*v);
}

std::optional<std::string> identity_of(const RawMessage& request) {
    auto to = kelvor::header(request, K::To);
    if (!to) return std::nullopt;
    return destination(*to);
}

// Fields the rebuilt request writes itself or must not copy.
bool rewritten(const HeaderName& name) {
    if (!name.is_known()) return false;
    switch (name.known()) {
        case K::Authorization:
        case K::CallId:
        case K::ContentLength:
        case K::ContentType:
        case K::CSeq:
        case K::From:
        case K::MaxForwards:
        case K::ProxyAuthorization:
        case K::Route:
        case K::To:
        case K::Via: return true;
        default: return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Challenges

void Challenges::remember(AnyTransactionId id, Challenged record) {
    std::erase_if(pending_, [&](const auto& e) { return e.first == id; });
    if (pending_.size() >= kLimit) pending_.erase(pending_.begin());
    pending_.emplace_back(id, std::move(record));
}

std::optional<Challenged> Challenges::take(AnyTransactionId id) {
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& e) { return e.first == id; });
    if (it == pending_.end()) return std::nullopt;
    Challenged out = std::move(it->second);
    pending_.erase(it);
    return out;
}

void Challenges::carry(AnyTransactionId id, std::uint8_t retries) {
    std::erase_if(carried_, [&](const auto& e) { return e.first == id; });
    if (carried_.size() >= kLimit) carried_.erase(carried_.begin());
    carried_.emplace_back(id, retries);
}

std::optional<std::uint8_t> Challenges::take_carried(AnyTransactionId id) {
    auto it = std::find_if(carried_.begin(), carried_.end(), [&](const auto& e) { return e.first == id; });
    if (it == carried_.end()) return std::nullopt;
    const std::uint8_t n = it->second;
    carried_.erase(it);
    return n;
}

const Challenged* Challenges::find(AnyTransactionId id) const {
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& e) { return e.first == id; });
    return it == pending_.end() ? nullptr : &it->second;
}

std::string RetryError::message() const {
    switch (kind) {
        case Kind::Send: return send.message();
        case Kind::NoChallenge: return "no challenged request is kept for that transaction";
        case Kind::NothingToAnswer: return "the challenge cannot be answered with these credentials";
        case Kind::DialogRefused: return "the dialog refused a further request";
    }
    return {};
}

bool operator==(const RetryError& a, const RetryError& b) {
    if (a.kind != b.kind) return false;
    return a.kind != RetryError::Kind::Send || a.send == b.send;
}

// ---------------------------------------------------------------------------------------
// Rebuilding a request

std::optional<std::string> destination(std::string_view field_value) {
    auto addr = NameAddrRef::parse(field_value);
    if (!addr) return std::nullopt;
    return std::string(addr->uri_text);
}

std::expected<OwnedMessage, BuildError> rebuild_with(const RawMessage& request, std::string_view via,
                                                     std::uint32_t cseq,
                                                     const std::vector<std::pair<HeaderName, std::string>>& extra,
                                                     std::string_view body, bool secret_body) {
    if (!request.is_request()) return std::unexpected(BuildError::missing_field("method"));
    auto from = kelvor::header(request, K::From);
    if (!from) return std::unexpected(BuildError::missing_field("From"));
    auto to = kelvor::header(request, K::To);
    if (!to) return std::unexpected(BuildError::missing_field("To"));
    auto call_id = kelvor::header(request, K::CallId);
    if (!call_id) return std::unexpected(BuildError::missing_field("Call-ID"));
    const auto& line = std::get<RequestLine>(request.start_line);
    const std::string_view method_text = request.text(line.method);
    Method method = Method::from_bytes(method_text).value_or(Method::extension(method_text));

    RequestBuilder b(method, request.text(line.uri));
    b.add(K::Via, Value::text(via));
    b.add(K::From, Value::text(*from));
    b.add(K::To, Value::text(*to));
    b.add(K::CallId, Value::text(*call_id));
    b.add(K::CSeq, Value::sequence(cseq, method));
    if (auto mf = kelvor::header(request, K::MaxForwards)) b.add(K::MaxForwards, Value::text(*mf));
    else b.max_forwards(70);
    for (const HeaderSlot& s : request.slots)
        if (kelvor::is_named(request, s, K::Route)) b.add(K::Route, Value::text(request.value(s)));
    for (const HeaderSlot& s : request.slots) {
        auto name = HeaderName::from_bytes(request.name(s));
        if (!name || rewritten(*name)) continue;
        b.add(*name, Value::text(request.value(s)));
    }
    for (const auto& [name, value] : extra) b.add(name, Value::secret(value));
    if (!body.empty()) {
        if (auto type = kelvor::header(request, K::ContentType)) {
            b.fields.content_type = std::string(*type);
            b.fields.body.assign(body);
            b.fields.body_is_secret = secret_body;
        }
    }
    return b.build();
}

std::expected<OwnedMessage, BuildError> rebuild(const RawMessage& request, std::string_view via, std::uint32_t cseq,
                                                const std::vector<std::pair<HeaderName, std::string>>& extra,
                                                bool secret_body) {
    return rebuild_with(request, via, cseq, extra, request.body(), secret_body);
}

// ---------------------------------------------------------------------------------------
// Identities

Known* Endpoint::find_known(std::string_view identity) {
    for (Known& k : known_)
        if (k.identity == identity) return &k;
    return nullptr;
}

const Known* Endpoint::find_known(std::string_view identity) const {
    for (const Known& k : known_)
        if (k.identity == identity) return &k;
    return nullptr;
}

Known& Endpoint::known_for(std::string_view identity) {
    if (Known* k = find_known(identity)) return *k;
    if (known_.size() >= kKnownLimit) known_.erase(known_.begin());
    known_.push_back(Known{std::string(identity), AuthCache{}});
    return known_.back();
}

void Endpoint::spend_answer(std::string_view identity, const Answered& answer) {
    if (Known* k = find_known(identity)) k->cache.spend(answer);
}

void Endpoint::forgive_refusals(const Uri& identity) {
    // The identity is kept as the To field wrote it: an equivalent spelling is the same one.
    for (Known& k : known_)
        if (auto u = Uri::parse(k.identity); u && u->equivalent(identity)) k.cache.forgive();
}

// ---------------------------------------------------------------------------------------
// A challenge arrives

void Endpoint::on_challenge(AnyTransactionId id, const RawMessage& response, const RawMessage& request,
                            const Flow& flow) {
    auto status = response.kind().status();
    if (!status || (status->code != 401 && status->code != 407)) return;
    const std::string cnonce = tokens_.token();
    auto identity = identity_of(request);
    if (!identity || kelvor::header_count(request, K::CallId) != 1) return;
    const std::uint8_t retries = challenges_.take_carried(id).value_or(0);
    Known& known = known_for(*identity);
    if (retries >= kMaxRetries) {
        known.cache.refuse(response);
        return;
    }
    auto learned = known.cache.learn(response, request, cnonce);
    if (!learned || *learned) return;

    std::vector<std::pair<bool, std::string>> digest_realms;
    std::vector<std::pair<bool, std::string>> bearer_realms;
    std::vector<Event::Challenged> digests;
    std::vector<BearerChallenge> bearers;
    for (const AuthCache::Entry& e : known.cache.entries()) {
        if (e.refused) continue;
        digest_realms.emplace_back(e.challenge.proxy, *e.challenge.realm);
        digests.push_back(Event::Challenged{id, e.challenge.realm, e.challenge.proxy, e.challenge.algorithm,
                                            e.challenge.stale});
    }
    for (const AuthCache::BearerEntry& e : known.cache.bearer_entries()) {
        if (e.refused) continue;
        bearer_realms.emplace_back(e.challenge.proxy, *e.challenge.realm);
        bearers.push_back(e.challenge);
    }

    note_wire(response, diag::Reason::AuthChallengeReceived, false, flow);
    for (BearerChallenge& b : bearers) push(Event::TokenChallenged{id, std::move(b)});
    for (Event::Challenged& c : digests) push(std::move(c));

    // The transaction's own copy is shared, so a request kept in wiping storage stays there.
    const OwnedMessage* sent = transactions_.request_of(id);
    Challenged record{std::move(digest_realms), flow, sent != nullptr ? *sent : request.to_owned(), dialog_of(id),
                      retries};
    for (auto& r : bearer_realms) record.realms.push_back(std::move(r));
    challenges_.remember(id, std::move(record));
}

// ---------------------------------------------------------------------------------------
// The user agent answers

std::expected<AnyTransactionId, RetryError> Endpoint::retry_with_credentials(AnyTransactionId id,
                                                                             const Credentials& credentials,
                                                                             Instant now) {
    records_.set_now(now);
    auto taken = challenges_.take(id);
    if (!taken) return std::unexpected(RetryError::of(RetryError::Kind::NoChallenge));
    Challenged record = std::move(*taken);
    const RawMessage request = record.request.raw();
    if (!request.is_request()) return std::unexpected(RetryError::of(RetryError::Kind::NoChallenge));

    const auto& line = std::get<RequestLine>(request.start_line);
    const std::string_view method_text = request.text(line.method);
    const Method method = Method::from_bytes(method_text).value_or(Method::extension(method_text));
    const bool invite = method.is(Method::Known::Invite);

    if (invite && !record.dialog && calls_held() >= config_.max_dialogs) {
        challenges_.remember(id, std::move(record));
        return std::unexpected(RetryError::from(SendError::limit_reached(config_.max_dialogs)));
    }

    auto identity = identity_of(request);
    auto call_id = only_call_id(request);
    if (!identity || !call_id) return std::unexpected(RetryError::of(RetryError::Kind::NothingToAnswer));

    // An access token is a bearer instrument (RFC 6750 section 5.3, RFC 8898): it
    // goes only over TLS or WSS. On any other flow the same credentials answer the
    // digest challenges alone.
    Answered answer;
    if (const Known* known = find_known(*identity)) {
        const std::string_view uri = request.text(line.uri);
        if (credentials.token && !is_secure(record.flow.protocol)) {
            if (auto digest_only = Credentials::renewed(credentials, std::nullopt))
                answer = known->cache.authorize(*digest_only, method_text, uri, *call_id);
        } else {
            answer = known->cache.authorize(credentials, method_text, uri, *call_id);
        }
    }
    if (answer.fields.empty()) return std::unexpected(RetryError::of(RetryError::Kind::NothingToAnswer));

    std::uint32_t cseq = 0;
    Dialog* dialog = record.dialog ? dialogs_.get_mut(*record.dialog) : nullptr;
    if (dialog != nullptr) {
        auto next = dialog->next_request(method);
        if (!next) return std::unexpected(RetryError::of(RetryError::Kind::DialogRefused));
        cseq = next->sequence;
    } else {
        if (kelvor::header_count(request, K::CSeq) != 1) return std::unexpected(RetryError::of(RetryError::Kind::NoChallenge));
        auto read = kelvor::cseq(request);
        if (!read) return std::unexpected(RetryError::of(RetryError::Kind::NoChallenge));
        cseq = read->number == std::numeric_limits<std::uint32_t>::max() ? read->number : read->number + 1;
    }

    const Bound* bound = transports_.get(record.flow.transport);
    if (bound == nullptr) return std::unexpected(RetryError::from(SendError::of(SendError::Kind::UnknownTransport)));
    const SocketAddr local = bound->local;
    const std::string branch = tokens_.branch();
    const std::string via = via_on(record.flow.transport, record.flow.protocol, local, branch);

    std::vector<std::pair<HeaderName, std::string>> extra;
    extra.reserve(answer.fields.size());
    for (const Answered::Field& f : answer.fields) extra.emplace_back(f.name, std::string(f.value.view()));

    auto built = rebuild_with(request, via, cseq, extra, request.body(), record.request.wipes());
    if (!built) return std::unexpected(RetryError::from(SendError::build_error(built.error())));

    const DestinationRecord where{record.flow.destination, record.flow.transport, record.flow.protocol, local};
    auto written = written_for_the_datagram(std::move(*built), where);
    if (!written) return std::unexpected(RetryError::from(written.error()));
    OwnedMessage message = std::move(*written);
    Flow flow = record.flow;
    {
        const RawMessage raw = message.raw();
        const auto new_call_id = only_call_id(raw);
        auto moved = promote_if_too_big(where, message.bytes().size(), new_call_id);
        if (!moved) {
            if (moved.error().kind == SendError::Kind::NeedsStreamTransport) {
                challenges_.remember(id, std::move(record));
            }
            return std::unexpected(RetryError::from(moved.error()));
        }
        if (*moved) {
            const DestinationRecord& stream = **moved;
            const std::string stream_via = via_on(stream.transport, stream.protocol, stream.local, branch);
            auto again = rebuild(request, stream_via, cseq, extra, record.request.wipes());
            if (!again) return std::unexpected(RetryError::from(SendError::build_error(again.error())));
            message = std::move(*again);
            flow = stream.flow();
        }
    }

    note_wire(message.raw(), diag::Reason::AuthChallengeAnswered, true, flow);
    const std::optional<DialogId> record_dialog = record.dialog;
    auto started = start_retry(invite, message, flow, record_dialog, now);
    if (!started) return std::unexpected(RetryError::from(started.error()));
    if (record_dialog) remember_dialog(*started, *record_dialog);
    if (auto to = kelvor::header(message.raw(), K::To)) {
        if (auto who = destination(*to)) spend_answer(*who, answer);
    }
    challenges_.carry(*started, record.retries == 255 ? 255 : static_cast<std::uint8_t>(record.retries + 1));
    return *started;
}

std::expected<AnyTransactionId, SendError> Endpoint::start_retry(bool invite, OwnedMessage request, const Flow& flow,
                                                                 std::optional<DialogId> dialog, Instant now) {
    if (!invite) {
        auto started = transactions_.start_non_invite_client(std::move(request), flow, config_.timers, now);
        if (!started) return std::unexpected(SendError::not_keyable(started.error()));
        apply_client(started->second.message, flow);
        return AnyTransactionId(started->first);
    }
    std::optional<DialogSet> set;
    if (!dialog) set.emplace(request, is_secure(flow.protocol));
    auto started = transactions_.start_invite_client(std::move(request), flow, config_.timers, now);
    if (!started) return std::unexpected(SendError::not_keyable(started.error()));
    const InviteClientId id = started->first;
    if (dialog) {
        // The retried re-INVITE stays the dialog's re-INVITE.
        reinvites_.sent(id, *dialog);
    } else {
        dialogs_.watch(std::move(*set), id);
    }
    apply_client(started->second.message, flow);
    return AnyTransactionId(id);
}

std::optional<BearerChallenge> Endpoint::token_wanted(AnyTransactionId id, const Credentials* credentials) const {
    const Challenged* record = challenges_.find(id);
    if (record == nullptr) return std::nullopt;
    // No token would leave over this flow; asking for one would only expose it to a fetch.
    if (!is_secure(record->flow.protocol)) return std::nullopt;
    auto identity = identity_of(record->request.raw());
    if (!identity) return std::nullopt;
    const Known* known = find_known(*identity);
    if (known == nullptr) return std::nullopt;
    const AuthCache::BearerEntry* candidate = nullptr;
    if (credentials != nullptr && credentials->token) {
        const crypto::Sha256Digest hash = crypto::sha256(credentials->token->bytes());
        for (const auto& e : known->cache.bearer_entries()) {
            if (!e.refused && e.token_hash && *e.token_hash == hash) {
                candidate = &e;
                break;
            }
        }
    } else {
        for (const auto& e : known->cache.bearer_entries()) {
            if (!e.refused) {
                candidate = &e;
                break;
            }
        }
    }
    if (candidate == nullptr) return std::nullopt;
    for (const auto& [proxy, realm] : record->realms)
        if (proxy == candidate->challenge.proxy && realm == *candidate->challenge.realm) return candidate->challenge;
    return std::nullopt;
}

std::optional<Endpoint::ChallengeOrigin> Endpoint::challenge_origin(AnyTransactionId id) const {
    const Challenged* record = challenges_.find(id);
    if (record == nullptr) return std::nullopt;
    ChallengeOrigin out;
    out.destination = record->flow.destination;
    for (const auto& [proxy, realm] : record->realms) {
        if (proxy) out.proxy = true;
        if (std::find(out.realms.begin(), out.realms.end(), realm) == out.realms.end()) out.realms.push_back(realm);
    }
    return out;
}

std::optional<SocketAddr> Endpoint::challenge_destination(AnyTransactionId id) const {
    const Challenged* record = challenges_.find(id);
    if (record == nullptr) return std::nullopt;
    return record->flow.destination;
}

bool Endpoint::replace_challenged_request(AnyTransactionId id, OwnedMessage request) {
    auto record = challenges_.take(id);
    if (!record) return false;
    record->request = std::move(request);
    challenges_.remember(id, std::move(*record));
    return true;
}

bool Endpoint::decline_challenge(AnyTransactionId id) {
    auto record = challenges_.take(id);
    if (!record) return false;
    const RawMessage request = record->request.raw();
    if (auto identity = identity_of(request)) {
        if (Known* known = find_known(*identity)) {
            // A Bearer offer of a realm refuses the digest and Bearer entries of that realm alike.
            std::vector<AuthCache::Offer> offers;
            for (const auto& [proxy, realm] : record->realms) {
                BearerChallenge b;
                b.realm = make_shared_text(realm);
                b.proxy = proxy;
                offers.emplace_back(std::move(b));
            }
            known->cache.refuse_offers(offers);
        }
    }
    diag::Decision d = diag::Decision::plain(diag::Reason::AuthChallengeDeclined);
    d.address = record->flow.destination;
    d.protocol = record->flow.protocol;
    records_.note(only_call_id(request), std::move(d));
    return true;
}

}  // namespace kelvor
