// Trying the next located address (RFC 3263 section 4.3) when a request got no
// answer, lost its transport or was answered 503. Requests outside a dialog are
// kept for the user agent, which knows the located addresses of its servers and
// sends the copy elsewhere; a dialog moves its own flow to the next address its
// last look-up gave, and its failed request is not sent again.

#include <algorithm>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/access.hpp"

namespace kelvor {

namespace {

bool is_client(AnyTransactionId id) noexcept {
    return id.kind == TransactionKind::InviteClient || id.kind == TransactionKind::NonInviteClient;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The unreached list

void Endpoint::keep_unreached(AnyTransactionId transaction, OwnedMessage request, const Flow& flow) {
    if (dialog_of(transaction) || is_own_bye(transaction)) return;
    if (auto invite = transaction.as<InviteClient>(); invite && reinvites_.is_reinvite(*invite)) return;

    std::erase_if(unreached_, [&](const Unreached& u) { return u.transaction == transaction; });
    if (unreached_.size() >= kUnreachedLimit) unreached_.erase(unreached_.begin());
    unreached_.push_back(Unreached{std::move(request), transaction, flow});
}

void Endpoint::keep_unreached_in_flight(AnyTransactionId transaction, const Flow& flow) {
    if (!is_client(transaction) || !transactions_.is_live(transaction)) return;
    const OwnedMessage* request = transactions_.request_of(transaction);
    if (request == nullptr) return;
    keep_unreached(transaction, *request, flow);
}

std::optional<UnreachedRequest> Endpoint::unreached(AnyTransactionId transaction) const {
    auto it = std::find_if(unreached_.begin(), unreached_.end(),
                           [&](const Unreached& u) { return u.transaction == transaction; });
    if (it == unreached_.end()) return std::nullopt;
    const Method method = kelvor::method_or_empty(it->request.raw());
    return UnreachedRequest{it->flow.destination, it->flow.transport, method.is(Method::Known::Register),
                            method.is(Method::Known::Invite)};
}

bool Endpoint::forget_unreached(AnyTransactionId transaction) {
    return std::erase_if(unreached_, [&](const Unreached& u) { return u.transaction == transaction; }) > 0;
}

bool Endpoint::abandon_request(AnyTransactionId id) {
    if (!id.as<NonInviteClient>()) return false;
    (void)challenges_.take(id);
    (void)forget_unreached(id);
    return retire(id, TerminationReason::Completed);
}

// ---------------------------------------------------------------------------------------
// Sending a kept request elsewhere

std::expected<AnyTransactionId, SendError> Endpoint::send_elsewhere(AnyTransactionId transaction,
                                                                    const SocketAddr& destination, Instant now) {
    records_.set_now(now);
    auto it = std::find_if(unreached_.begin(), unreached_.end(),
                           [&](const Unreached& u) { return u.transaction == transaction; });
    if (it == unreached_.end()) return std::unexpected(SendError::of(SendError::Kind::UnknownTransport));
    const Unreached kept = std::move(*it);
    unreached_.erase(it);

    const RawMessage request = kept.request.raw();
    if (!request.is_request()) return std::unexpected(SendError::missing_field("method"));
    const bool invite = kelvor::method_or_empty(request).is(Method::Known::Invite);
    if (invite && calls_held() >= config_.max_dialogs)
        return std::unexpected(SendError::limit_reached(config_.max_dialogs));

    const TransportProtocol protocol = kept.flow.protocol;
    std::optional<TransportId> transport;
    if (const Bound* b = transports_.get(kept.flow.transport);
        b != nullptr && b->protocol == protocol && (!b->remote || *b->remote == destination)) {
        transport = kept.flow.transport;
    } else {
        transport = transports_.speaking_to(protocol, destination);
    }
    if (!transport) return std::unexpected(SendError::of(SendError::Kind::UnknownTransport));
    const SocketAddr local = transports_.get(*transport)->local;

    auto cseq = kelvor::cseq(request);
    if (!cseq || kelvor::header_count(request, HeaderName::Known::CSeq) != 1) return std::unexpected(SendError::missing_field("CSeq"));

    const std::string branch = tokens_.branch();
    const std::string via = via_on(*transport, protocol, local, branch);
    auto rebuilt = rebuild_with(request, via, cseq->number, {}, request.body(), kept.request.wipes());
    if (!rebuilt) return std::unexpected(SendError::build_error(rebuilt.error()));

    const DestinationRecord where{destination, *transport, protocol, local};
    auto written = written_for_the_datagram(std::move(*rebuilt), where);
    if (!written) return std::unexpected(written.error());
    return start_retry(invite, std::move(*written), where.flow(), std::nullopt, now);
}

// ---------------------------------------------------------------------------------------
// A dialog's next target

void Endpoint::failover(DialogId dialog, const Flow& failed) {
    const Dialog* d = dialogs_.get(dialog);
    auto flow = dialog_flows_.find(dialog);
    if (d == nullptr || flow == dialog_flows_.end()) return;
    // A dialog this end answered keeps the local address its first request came
    // to, but the requests it sends leave without one: a failed flow without a
    // source still names that dialog's flow. Otherwise such a dialog would never
    // fail over.
    const Flow& current = flow->second;
    const bool same_source = !failed.source || current.source == failed.source;
    if (!(current.destination == failed.destination) || current.transport != failed.transport ||
        current.protocol != failed.protocol || !same_source)
        return;
    auto targets = remaining_targets_.find(dialog);
    if (targets == remaining_targets_.end()) return;

    std::vector<SocketAddr>& left = targets->second;
    while (!left.empty()) {
        const SocketAddr next = left.front();
        left.erase(left.begin());
        if (auto transport = dialog_transport_to(*d, failed.protocol, next)) {
            flow->second = Flow{next, current.source, *transport, failed.protocol};
            return;
        }
    }
}

}  // namespace kelvor
