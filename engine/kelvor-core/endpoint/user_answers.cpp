// Answers the user agent gives to requests it received, and dialogs opened by a
// request that is not an INVITE (a NOTIFY for this end's SUBSCRIBE, an accepted REFER).

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/access.hpp"

namespace kelvor {

namespace {

bool requires_100rel(const RawMessage& m) {
    bool found = false;
    kelvor::each_value(m, HeaderName::Known::Require, [&](std::string_view item) {
        found = ascii_iequals(item, "100rel");
        return !found;
    });
    return found;
}

}  // namespace

std::expected<void, RespondError> Endpoint::respond(NonInviteServerId id, const OutgoingResponse& response,
                                                    Instant now) {
    records_.set_now(now);
    const auto* e = transactions_.non_invite_server(id);
    if (e == nullptr || e->machine.state() == NonInviteServerMachine::State::Terminated)
        return std::unexpected(RespondError::of(RespondError::Kind::NoSuchTransaction));
    // Checked before anything is remembered, so a refused answer changes nothing.
    if (e->machine.state() == NonInviteServerMachine::State::Completed)
        return std::unexpected(RespondError::of(RespondError::Kind::TooLate));
    const OwnedMessage request = e->request;
    const Flow flow = e->flow;
    const std::string tag = tag_or_mint(AnyTransactionId(id));
    auto built = build_response(request.raw(), response, tag);
    if (!built) return std::unexpected(RespondError::build_error(built.error()));
    auto* entry = transactions_.non_invite_server(id);
    auto out = entry->machine.respond(*built, now);
    if (!out) return std::unexpected(RespondError::of(RespondError::Kind::TooLate));
    // A final answer lets the peer's next re-INVITE or UPDATE in, and leaves the
    // guard that would have answered for the user nothing to do.
    if (response.status.code >= 200) {
        answered_theirs(AnyTransactionId(id));
        disarm_answer_guard(id);
        settle_answered(id);
    }
    apply(*out, flow, AnyTransactionId(id), response.stateless ? Keep::No : Keep::Yes);
    return {};
}

std::expected<std::optional<DialogId>, RespondError> Endpoint::respond_invite(InviteServerId id,
                                                                              const OutgoingResponse& response,
                                                                              Instant now) {
    records_.set_now(now);
    const auto* e = transactions_.invite_server(id);
    if (e == nullptr || e->machine.state() == InviteServerMachine::State::Terminated)
        return std::unexpected(RespondError::of(RespondError::Kind::NoSuchTransaction));
    // Once a final response went, timer G repeats that one and no other: a second
    // 2xx is refused before it could open or confirm anything.
    if (e->machine.state() != InviteServerMachine::State::Proceeding)
        return std::unexpected(RespondError::of(RespondError::Kind::TooLate));
    const OwnedMessage request = e->request;
    const Flow flow = e->flow;
    const AnyTransactionId any(id);
    const std::uint16_t code = response.status.code;

    const std::string tag = response.tag ? *response.tag : tag_or_mint(any);
    auto built = build_response(request.raw(), response, tag);
    if (!built) return std::unexpected(RespondError::build_error(built.error()));
    if (code > 100 && code < 200 && requires_100rel(request.raw()))
        return std::unexpected(RespondError::of(RespondError::Kind::MustBeReliable));
    // A tag the user agent chose stands for every later response of the transaction.
    if (response.tag) remember_tag(any, *response.tag);

    std::optional<DialogId> dialog;
    std::optional<DialogId> early;
    if (code > 100 && code < 300) dialog = open_uas_dialog(request, tag, code, flow);
    else if (code >= 300) early = early_dialog_of(id);

    auto* entry = transactions_.invite_server(id);
    if (entry == nullptr) return std::unexpected(RespondError::of(RespondError::Kind::NoSuchTransaction));
    auto out = entry->machine.respond(*built, now);
    if (!out) return std::unexpected(RespondError::of(RespondError::Kind::TooLate));
    // A final answer ends the retransmission of reliable provisionals; a late PRACK
    // still finds them.
    if (code >= 200) {
        quiet_reliable(id);
        answered_theirs(any);
    }
    apply(*out, flow, any);

    if (dialog && code >= 200 && code < 300) {
        if (auto cseq = kelvor::cseq(request.raw())) await_ack(*dialog, cseq->number, id);
    }
    if (code >= 300 && early) end_refused_early(id, early);
    if (dialog || code >= 200) settle_invite(id);
    if (code > 100 && code < 300) return dialog;
    return std::optional<DialogId>{};
}

std::optional<DialogId> Endpoint::open_dialog(NonInviteServerId id, bool raise_cseq, std::uint32_t cseq) {
    const auto* e = transactions_.non_invite_server(id);
    if (e == nullptr) return std::nullopt;
    const OwnedMessage request = e->request;
    const Flow flow = e->flow;
    auto to = kelvor::to(request.raw());
    if (!to) return std::nullopt;
    auto tag = to->tag();
    if (!tag || tag->view().empty()) return std::nullopt;
    auto dialog = open_uas_dialog(request, tag->view(), 200, flow);
    if (!dialog) return std::nullopt;
    if (raise_cseq) {
        if (Dialog* d = dialogs_.get_mut(*dialog); d && (!d->local_seq || *d->local_seq < cseq)) d->local_seq = cseq;
    }
    return dialog;
}

std::optional<DialogId> Endpoint::open_dialog_answering(NonInviteServerId id) {
    const auto* e = transactions_.non_invite_server(id);
    if (e == nullptr) return std::nullopt;
    const OwnedMessage request = e->request;
    const Flow flow = e->flow;
    auto to = kelvor::to(request.raw());
    if (!to || to->tag()) return std::nullopt;
    const std::string tag = tag_or_mint(AnyTransactionId(id));
    return open_uas_dialog(request, tag, 200, flow);
}

}  // namespace kelvor
