// Reliable provisional responses and PRACK (RFC 3262), both sides.

#include "kelvor-core/endpoint/prack.hpp"

#include "kelvor-base/saturating.hpp"
#include "kelvor-base/text.hpp"

#include <algorithm>
#include <cstdio>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/builder.hpp"

namespace kelvor {

namespace {

void remove_key(std::vector<Raw>& list, Raw key) {
    // std::remove keeps the order of the keys that stay, so the per-dialog and per-INVITE lists
    // remain in the order the entries were kept.
    list.erase(std::remove(list.begin(), list.end(), key), list.end());
}

// Either field is enough: Supported says the caller can take a reliable provisional, Require that
// it insists on one. respond_reliable refuses with NotOffered when neither names 100rel.
bool offers_100rel(const RawMessage& m) {
    return tokens(m, HeaderName::Known::Supported).has("100rel") || tokens(m, HeaderName::Known::Require).has("100rel");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The table

Raw Reliables::keep(Reliable entry) {
    // A freed slot is taken before the slab grows, and the key carries the slot's current
    // generation, which forget has already raised past every key handed out for it before.
    Raw key;
    if (!free_.empty()) {
        key.slot = free_.back();
        free_.pop_back();
    } else {
        key.slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    Slot& s = slots_[key.slot];
    key.generation = s.generation;
    by_dialog_[entry.dialog].push_back(key);
    // Sent entries are indexed by the INVITE they answer, while received ones are only counted per
    // INVITE, which is all the cap in keep_reliable_provisional needs.
    if (entry.kind == Reliable::Kind::Sent && entry.invite) by_invite_[*entry.invite].push_back(key);
    if (entry.answers) ++received_[*entry.answers];
    // The move comes after the index updates because they still read dialog, invite and answers
    // from `entry`.
    s.entry = std::move(entry);
    ++live_;
    return key;
}

void Reliables::arm(Raw key, Instant at) {
    Reliable* r = get_mut(key);
    if (!r) return;
    // The old deadline has to leave the map before `timer` is overwritten. Otherwise its handle
    // would be lost and the entry could come due a second time at the old instant.
    if (r->timer) deadlines_.erase(*r->timer);
    // The sequence number keeps handles apart when two entries are armed for the same instant, so
    // the later one does not replace the earlier in the map.
    const TimerHandle h{at, sequence_};
    saturating_inc(sequence_);
    deadlines_.insert_or_assign(h, key);
    r->timer = h;
}

void Reliables::disarm(Raw key) {
    Reliable* r = get_mut(key);
    if (!r || !r->timer) return;
    deadlines_.erase(*r->timer);
    r->timer.reset();
}

std::optional<Instant> Reliables::poll_timeout() const noexcept {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first.deadline;
}

std::optional<Raw> Reliables::take_due(Instant now) {
    // A deadline equal to `now` counts as due. One call takes at most one entry, so draining
    // everything due means calling until nullopt comes back.
    if (deadlines_.empty() || now < deadlines_.begin()->first.deadline) return std::nullopt;
    const Raw key = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    // The handle was just erased from the map, so the entry's copy is cleared as well and a later
    // arm starts from a clean state.
    if (Reliable* r = get_mut(key)) r->timer.reset();
    return key;
}

std::optional<Reliable> Reliables::forget(Raw key) {
    // This must run while the entry still exists, since disarm reaches the timer handle through
    // the key. Clearing the slot first would leave a deadline in the map that points at nothing.
    disarm(key);
    if (!get(key)) return std::nullopt;
    Slot& s = slots_[key.slot];
    Reliable entry = std::move(*s.entry);
    s.entry.reset();
    // Raising the generation makes old keys miss. If slot 3 at generation 0 is forgotten, the next
    // entry there gets key {3, 1}, and a caller still holding {3, 0} gets nullptr from get.
    if (s.generation != UINT32_MAX) {
        ++s.generation;
        free_.push_back(key.slot);
    }  // a slot whose generation is used up is retired for good
    --live_;
    if (auto it = by_dialog_.find(entry.dialog); it != by_dialog_.end()) {
        remove_key(it->second, key);
        // Empty lists are erased with their map node, so the indexes hold only dialogs and INVITEs
        // that still have entries.
        if (it->second.empty()) by_dialog_.erase(it);
    }
    if (entry.invite) {
        if (auto it = by_invite_.find(*entry.invite); it != by_invite_.end()) {
            remove_key(it->second, key);
            if (it->second.empty()) by_invite_.erase(it);
        }
    }
    if (entry.answers) {
        // The count goes down by one for each forgotten entry and the node goes at zero;
        // received_on reads a missing node as 0.
        if (auto it = received_.find(*entry.answers); it != received_.end() && --it->second == 0) received_.erase(it);
    }
    return entry;
}

std::uint32_t Reliables::received_on(InviteClientId invite) const noexcept {
    auto it = received_.find(invite);
    return it == received_.end() ? 0 : it->second;
}

const Reliable* Reliables::get(Raw key) const noexcept {
    if (key.slot >= slots_.size()) return nullptr;
    const Slot& s = slots_[key.slot];
    // Both tests are needed: a retired slot keeps its last generation, so there only the empty
    // entry tells that the key is dead.
    if (s.generation != key.generation || !s.entry) return nullptr;
    return &*s.entry;
}

Reliable* Reliables::get_mut(Raw key) noexcept { return const_cast<Reliable*>(get(key)); }

std::vector<Raw> Reliables::on_invite(InviteServerId invite) const {
    auto it = by_invite_.find(invite);
    return it == by_invite_.end() ? std::vector<Raw>{} : it->second;
}

std::vector<Raw> Reliables::on_dialog(DialogId dialog) const {
    auto it = by_dialog_.find(dialog);
    return it == by_dialog_.end() ? std::vector<Raw>{} : it->second;
}

bool Reliables::outstanding_on(InviteServerId invite) const {
    auto it = by_invite_.find(invite);
    if (it == by_invite_.end()) return false;
    for (Raw key : it->second) {
        // Acknowledged entries stay in the list until they are dropped, so a non-empty list alone
        // does not mean a PRACK is awaited.
        const Reliable* r = get(key);
        if (r && r->kind == Reliable::Kind::Sent && !r->acknowledged) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// The answering side

std::expected<ProvisionalResponseId, RespondError> Endpoint::respond_reliable(InviteServerId invite,
                                                                               const OutgoingResponse& response,
                                                                               Instant now) {
    using K = RespondError::Kind;
    const auto* e = transactions_.invite_server(invite);
    // A terminated machine may still be in the table; it is treated like a missing transaction.
    if (!e || e->machine.state() == InviteServerMachine::State::Terminated) return std::unexpected(RespondError::of(K::NoSuchTransaction));
    const std::uint16_t code = response.status.code;
    // 100 is refused along with final codes: RFC 3262 allows only 101 to 199 to be sent reliably.
    if (code < 101 || code > 199) return std::unexpected(RespondError::of(K::NotProvisional));
    // Request and flow are copied because the calls below work on the endpoint's state, and the
    // transaction is looked up afresh before it is used again.
    const OwnedMessage request = e->request;
    const Flow flow = e->flow;
    const RawMessage raw = request.raw();
    if (!offers_100rel(raw)) return std::unexpected(RespondError::of(K::NotOffered));
    // One unacknowledged response at a time per INVITE. The check comes before a tag is minted or
    // an RSeq drawn, so a refusal here changes nothing.
    if (reliables_.outstanding_on(invite)) return std::unexpected(RespondError::of(K::StillUnacknowledged));
    auto cseq = kelvor::cseq(raw);
    if (!cseq) return std::unexpected(RespondError::build_error(BuildError::missing_field("CSeq")));
    const std::uint32_t cseq_number = cseq->number;
    const std::string method(cseq->method.as_str());
    const AnyTransactionId any(invite);
    const std::string tag = tag_or_mint(any);

    // RFC 3262 section 3: the first RSeq is random below 2^31, then it counts up.
    std::uint32_t rseq = 0;
    if (auto it = reliables_.next_rseq.find(invite); it != reliables_.next_rseq.end()) {
        rseq = it->second;
    } else {
        const KeySource::Block block = tokens_.block();
        const std::uint32_t r = (std::uint32_t{block[0]} << 24) | (std::uint32_t{block[1]} << 16) |
                                (std::uint32_t{block[2]} << 8) | std::uint32_t{block[3]};
        // The result lies in 1 to 2147483647. For example, r = 2147483647 leaves remainder 0 and
        // gives 1, and r = 4294967295 leaves 1 and gives 2.
        rseq = (r % 2'147'483'647u) + 1;
    }
    reliables_.next_rseq[invite] = rseq == UINT32_MAX ? rseq : rseq + 1;

    // The two fields go on a copy, so the caller's record can be used again without carrying an
    // old RSeq.
    OutgoingResponse reliable = response;
    reliable.headers.push_back(Extra{"Require", "100rel"});
    reliable.headers.push_back(Extra{"RSeq", decimal_text(rseq)});
    auto built = build_response(raw, reliable, tag);
    if (!built) return std::unexpected(RespondError::build_error(built.error()));

    // The dialog is opened only once the response has been built, and with the same tag, so the To
    // tag on the wire and the dialog's local tag agree.
    const std::optional<DialogId> dialog = open_uas_dialog(request, tag, code, flow);
    if (!dialog) return std::unexpected(RespondError::build_error(BuildError::missing_field("Contact")));
    remember_dialog(any, *dialog);
    settle_invite(invite);

    auto* live = transactions_.invite_server(invite);
    if (!live) return std::unexpected(RespondError::of(K::NoSuchTransaction));
    // The entry is kept only after the machine has accepted the response; a refused one leaves
    // nothing behind to retransmit.
    auto out = live->machine.respond(*built, now);
    if (!out) return std::unexpected(RespondError::of(K::TooLate));
    apply(*out, flow, any);

    Reliable entry;
    entry.kind = Reliable::Kind::Sent;
    entry.dialog = *dialog;
    entry.rseq = rseq;
    entry.cseq = cseq_number;
    entry.method = method;
    entry.destination = flow;
    entry.invite = invite;
    entry.response = *built;
    // Set once at the first send. Retransmissions and a refused PRACK leave it alone, so it bounds
    // the whole wait.
    entry.give_up = now.plus(config_.timers.sixty_four_t1());
    const Raw key = reliables_.keep(std::move(entry));
    arm_reliable(key, now);
    // Slot and generation travel in the id, so refuse_prack can find this entry again, or find
    // nothing once it has been forgotten.
    return ProvisionalResponseId{*dialog, key.slot, key.generation, rseq};
}

void Endpoint::arm_reliable(Raw key, Instant now) {
    Reliable* r = reliables_.get_mut(key);
    if (!r || r->kind != Reliable::Kind::Sent) return;
    // RFC 3262 section 3 gives up after 64·T1 exactly; the last doubled interval
    // would otherwise carry the wait almost twice as far.
    Instant at = now.plus(backoff(config_.timers.t1, r->retransmissions));
    // With T1 at 500 ms and timers firing on time, resends fall at 0.5, 1.5, 3.5, 7.5, 15.5 and
    // 31.5 s. The next would fall at 63.5 s and is pulled back to 32 s.
    if (r->give_up < at) at = r->give_up;
    reliables_.arm(key, at);
}

// Handles one due deadline of a sent entry. A quiet entry is dropped, one past its give-up fails
// the INVITE with a 500, and any other is resent and armed again. take_due has already removed the
// deadline, so an entry not armed here stays silent.
void Endpoint::fire_reliable(Raw key, Instant now) {
    Reliable* r = reliables_.get_mut(key);
    if (!r || r->kind != Reliable::Kind::Sent) return;
    if (r->acknowledged) return;
    if (r->quiet) {
        // Answered finally, no longer resent: the wait for its PRACK is over.
        const DialogId early = r->dialog;
        reliables_.forget(key);
        settle_ending_early(early);
        return;
    }
    if (now >= r->give_up) {
        // Invite and dialog are copied out first because forget destroys the entry `r` points to.
        const InviteServerId invite = *r->invite;
        const std::optional<DialogId> early = r->dialog;
        reliables_.forget(key);
        saturating_inc(counters_.transactions_timed_out);
        auto* e = transactions_.invite_server(invite);
        if (e) {
            const OwnedMessage request = e->request;
            const Flow flow = e->flow;
            ResponseBuilder b = ResponseBuilder::for_request(request.raw(), StatusCode(500));
            b.to_tag(tag_or_mint(AnyTransactionId(invite)));
            if (auto built = b.build()) {
                if (auto out = e->machine.respond(*built, now)) {
                    // Quieting comes before the 500 is applied, so the INVITE's other provisionals
                    // are no longer resent once the final answer goes out.
                    quiet_reliable(invite);
                    apply(*out, flow, AnyTransactionId(invite));
                }
            }
        }
        // The dialog is ended only if it is still early and no other provisional on the INVITE
        // waits for its PRACK. Forgetting this entry first keeps it from counting itself.
        if (!reliables_.outstanding_on(invite) && dialogs_.get(*early) &&
            dialogs_.get(*early)->state == DialogState::Early)
            end_refused_early(invite, early);
        return;
    }
    const OwnedMessage response = *r->response;
    const Flow flow = r->destination;
    // The count rises before arm_reliable reads it, which is what lengthens the next interval.
    saturating_inc(r->retransmissions);
    note_wire(response.raw(), diag::Reason::ResponseRetransmitted, true, flow);
    queue(Transmit::on(flow, Payload::of_message(response)));
    count_retransmission(false, std::nullopt);
    arm_reliable(key, now);
}

// Called when the INVITE gets a final answer: resending stops, but an unacknowledged entry keeps
// one deadline at give_up, where fire_reliable takes its quiet branch. Acknowledged entries are
// left without a deadline.
void Endpoint::quiet_reliable(InviteServerId invite) {
    for (Raw key : reliables_.on_invite(invite)) {
        Reliable* r = reliables_.get_mut(key);
        if (!r || r->kind != Reliable::Kind::Sent) continue;
        r->quiet = true;
        reliables_.disarm(key);
        // Still waited for until it gives up: a refused early dialog ends then.
        if (!r->acknowledged) reliables_.arm(key, r->give_up);
    }
}

void Endpoint::stop_reliable(Raw key) {
    reliables_.forget(key);
}

void Endpoint::drop_reliables_of(DialogId dialog) {
    // Covers both directions, as the dialog index holds sent and received entries alike. Walking
    // the copied list lets each step forget an entry.
    for (Raw key : reliables_.on_dialog(dialog)) stop_reliable(key);
    reliables_.last_rseq.erase(dialog);
}

void Endpoint::drop_reliables_of(InviteServerId invite) {
    for (Raw key : reliables_.on_invite(invite)) {
        // A refused early dialog still waits for this one's PRACK.
        const Reliable* r = reliables_.get(key);
        // An entry skipped here stays in the table until on_prack matches it or its deadline
        // fires; both paths then call settle_ending_early.
        if (r && !r->acknowledged && ending_early_.contains(r->dialog)) continue;
        stop_reliable(key);
    }
    reliables_.next_rseq.erase(invite);
}

void Endpoint::on_prack(NonInviteServerId id, std::optional<DialogId> dialog, const RawMessage& prack, Instant now) {
    const auto* tx = transactions_.non_invite_server(id);
    if (!tx) return;
    const OwnedMessage owned = tx->request;
    std::optional<RAck> rack;
    // A missing, repeated or unparsable RAck leaves `rack` empty, and the PRACK ends at the 481
    // below.
    if (header_count(prack, HeaderName::Known::RAck) == 1) {
        if (auto value = header(prack, HeaderName::Known::RAck))
            if (auto read = RAck::parse(*value)) rack = *read;
    }
    if (rack && dialog) {
        // Only what this end sent and is still waiting for: a received provisional
        // is this end's to acknowledge, not the peer's.
        for (Raw key : reliables_.on_dialog(*dialog)) {
            Reliable* r = reliables_.get_mut(key);
            if (!r || r->kind != Reliable::Kind::Sent || r->acknowledged) continue;
            // All three parts of the RAck must match. "101 1 INVITE" acknowledges only a response
            // sent with RSeq 101 to an INVITE whose CSeq is 1; a PRACK repeated in a new
            // transaction finds the entry acknowledged and gets 481.
            if (r->rseq != rack->response_number || r->cseq != rack->cseq_number) continue;
            if (r->method != rack->method.as_str()) continue;
            // The entry is marked, not forgotten, so that refuse_prack can put it back to waiting.
            // The PRACK itself is not answered here; the event passes it on with the transaction
            // id.
            r->acknowledged = true;
            reliables_.disarm(key);
            push(Event::IncomingPrack{id, ProvisionalResponseId{*dialog, key.slot, key.generation, r->rseq}, owned});
            settle_ending_early(*dialog);
            return;
        }
    }
    answer(id, owned, StatusCode(481), now);
}

std::expected<void, RespondError> Endpoint::refuse_prack(NonInviteServerId id, ProvisionalResponseId provisional,
                                                         const OutgoingResponse& response, Instant now) {
    using K = RespondError::Kind;
    auto* e = transactions_.non_invite_server(id);
    if (!e) return std::unexpected(RespondError::of(K::NoSuchTransaction));
    const OwnedMessage request = e->request;
    const Flow flow = e->flow;
    auto built = build_response(request.raw(), response, tag_or_mint(AnyTransactionId(id)));
    if (!built) return std::unexpected(RespondError::build_error(built.error()));
    auto out = e->machine.respond(*built, now);
    if (!out) return std::unexpected(RespondError::of(K::TooLate));
    if (response.status.code >= 200) settle_answered(id);
    apply(*out, flow, AnyTransactionId(id));

    const std::uint16_t code = response.status.code;
    // A 2xx leaves the provisional acknowledged, so there is nothing to undo.
    if (code >= 200 && code <= 299) return {};
    Reliable* r = reliables_.get_mut(provisional.raw());
    if (!r || r->kind != Reliable::Kind::Sent || !r->acknowledged) return {};
    // The provisional counts as unacknowledged again, which also blocks a further respond_reliable
    // on the INVITE. The retransmission count and give_up are kept, so resending resumes at the
    // interval it had reached and the total wait does not grow.
    r->acknowledged = false;
    if (!r->quiet) arm_reliable(provisional.raw(), now);
    return {};
}

// ---------------------------------------------------------------------------------------
// The calling side

std::optional<KeptReliable> Endpoint::keep_reliable_provisional(InviteClientId invite, DialogId dialog,
                                                                const RawMessage& response, const Flow& destination) {
    auto rseq = kelvor::rseq(response);
    auto cseq = kelvor::cseq(response);
    if (!rseq || !cseq) return std::nullopt;
    // The cap is tested before last_rseq moves, so a response turned away here can still be
    // accepted when the peer resends it.
    if (reliables_.received_on(invite) >= Reliables::kReceivedPerInvite) return std::nullopt;
    if (auto it = reliables_.last_rseq.find(dialog); it != reliables_.last_rseq.end()) {
        // RFC 3262 section 4: in order, one above the last; repeats and gaps wait.
        if (it->second == UINT32_MAX || *rseq != it->second + 1) return std::nullopt;
    }
    reliables_.last_rseq[dialog] = *rseq;
    Reliable entry;
    entry.kind = Reliable::Kind::Received;
    entry.dialog = dialog;
    entry.rseq = *rseq;
    entry.cseq = cseq->number;
    entry.method = std::string(cseq->method.as_str());
    entry.destination = destination;
    entry.answers = invite;
    const Raw key = reliables_.keep(std::move(entry));
    const auto status = response.kind().status();
    return KeptReliable{status ? status->code : std::uint16_t{0}, dialog, key, *rseq};
}

void Endpoint::on_reliable_provisional(InviteClientId invite, DialogId dialog, const RawMessage& response,
                                       const Flow& destination) {
    auto kept = keep_reliable_provisional(invite, dialog, response, destination);
    // A repeat, a gap or a response over the cap raises no event, so the user agent sees each
    // accepted RSeq once.
    if (!kept) return;
    push(Event::ReliableProvisional{invite, dialog,
                                    ProvisionalResponseId{dialog, kept->entry.slot, kept->entry.generation, kept->rseq},
                                    StatusCode(kept->status), response.to_owned()});
}

std::expected<NonInviteClientId, AckError> Endpoint::prack(ProvisionalResponseId provisional,
                                                           std::optional<SharedBytes> body, Instant now) {
    const Reliable* r = reliables_.get(provisional.raw());
    if (!r || r->kind != Reliable::Kind::Received) return std::unexpected(AckError::of(AckError::Kind::NoSuchDialog));
    OutgoingInDialogRequest request{Method(Method::Known::Prack)};
    request.max_forwards = 70;
    // The RAck is RSeq, CSeq number and CSeq method of the response being acknowledged, for
    // example "101 1 INVITE".
    request.headers.push_back(Extra{"RAck", decimal_text(r->rseq) + " " + decimal_text(r->cseq) + " " + r->method});
    if (body) {
        request.body_type = "application/sdp";
        request.body = std::move(*body);
    }
    auto sent = request_in_dialog(r->dialog, request, now);
    if (!sent) {
        if (sent.error().kind == SendError::Kind::NoSuchDialog)
            return std::unexpected(AckError::of(AckError::Kind::NotOurCall));
        return std::unexpected(AckError::build_error(sent.error()));
    }
    // Forgotten only after the PRACK went out, so a failed send can be tried again with the same
    // id. After success the id finds nothing, and the INVITE has room for another received
    // provisional.
    reliables_.forget(provisional.raw());
    return *sent;
}

}  // namespace kelvor
