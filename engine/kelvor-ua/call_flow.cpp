// The calls the user agent keeps: placing them, taking incoming INVITEs, ending them,
// and the queries and contact rules that read their records.
#include <algorithm>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/admission.hpp"
#include "kelvor-ua/agent_state.hpp"
#include "kelvor-ua/siprec_meta.hpp"
#include "kelvor-ua/ending.hpp"
#include "kelvor-ua/headers.hpp"
#include "kelvor-ua/reason.hpp"
#include "kelvor-ua/reliable.hpp"
#include "kelvor-ua/trickle.hpp"

namespace kelvor::ua {

// Keeps the Reason values and the request that ends the call on its record, where finish picks
// them up for the CallEnded event. It has to run before finish, which erases the record. An
// unknown handle is ignored.
void UserAgent::State::ended_because(CallHandle h, const OwnedMessage& request) {
    auto it = calls.find(h);
    if (it == calls.end()) return;
    it->second.ending_causes = reason::all_in(request.raw());
    it->second.ending_request = request;
}

// Ends a call in a fixed order: answer a waiting offer, raise CallEnded, pass shared entries on to
// siblings and partners, drop the index entries, and erase the record last. The steps read the
// record through c, so nothing may erase it earlier. A later finish for the same handle finds no
// record and returns.
void UserAgent::State::finish(CallHandle h, CallEndReason reason, Instant now, std::optional<StatusCode> status,
                              std::optional<OwnedMessage> response) {
    auto it = calls.find(h);
    if (it == calls.end() || it->second.state == CallState::Terminated) return;  // a call ends once
    Call& c = it->second;
    // A call the caller gave up while its certificate was fetched waits for nothing more.
    caller_checks.waiting.erase(h);
    // Called while the record still has its old state and its transfer links, which are
    // overwritten or gone further down.
    transfer_call_ended(h, status, reason, now);
    // The far end's offer that waits for this end gets its answer before the call goes.
    if (auto w = std::exchange(c.waiting_offer, std::nullopt)) {
        // The offer may have come in an INVITE transaction or in a non-INVITE one such as UPDATE
        // or PRACK, so the kind of transaction picks the way to answer. The exchange above has
        // already emptied waiting_offer, so this code answers it once.
        if (auto ist = w->as<InviteServer>()) respond_invite(*ist, OutgoingResponse(StatusCode(487)), now);
        else if (auto nist = w->as<NonInviteServer>()) respond(*nist, OutgoingResponse(StatusCode(487)), now);
    }
    // From here on a nested finish for the same handle stops at the first check, so one call
    // cannot raise CallEnded twice.
    c.state = CallState::Terminated;
    // Moved out of the record because the event below takes both over. They are empty when no
    // request was noted, for example when the session timer ran out.
    std::optional<OwnedMessage> request = std::exchange(c.ending_request, std::nullopt);
    std::vector<Reason> causes = std::exchange(c.ending_causes, {});
    // A Reason the far end gave beats the cause of an ISUP release it carried.
    const RawMessage ending_raw = request ? request->raw() : RawMessage{};
    // The causes are worked out from the raw forms before the two messages are moved into the
    // event. An absent message is passed as a null pointer.
    const RawMessage response_raw = response ? response->raw() : RawMessage{};
    causes = ending::causes(std::move(causes), request ? &ending_raw : nullptr, response ? &response_raw : nullptr);
    raise(event::CallEnded{h, reason, status, std::move(response), std::move(request), std::move(causes)});
    // For an account with a quality report address, the identity, account and direction are copied
    // into ended_calls, because the record they come from is erased at the end of this method. A
    // call whose identity cannot be built is left out.
    if (c.account)
        if (auto a = accounts.find(*c.account); a != accounts.end() && a->second.quality_report_uri)
            if (auto who = identity_of(c))
                ended_calls.add(h, calls::EndedCall{std::make_shared<const CallIdentity>(std::move(*who)),
                                                    *c.account, c.incoming});
    // A forked INVITE lives on in its siblings; alone, its later answers still find the branch record.
    if (c.invite_client) {
        // The ending call is still in the records here, so branches_of can return it among the
        // branches and the loop has to step over it. The first other branch found is enough.
        std::optional<CallHandle> sibling;
        for (CallHandle other : branches_of(*c.invite_client))
            if (other != h) {
                sibling = other;
                break;
            }
        // client_calls names one call for each INVITE. If calls 4 and 5 are forks of one INVITE
        // and the entry names 4, the end of 4 points it at 5. When 5 ends too, no sibling is left
        // and the entry goes.
        auto owner = client_calls.find(*c.invite_client);
        if (sibling) {
            // An entry that already names another branch is left alone.
            if (owner != client_calls.end() && owner->second == h) owner->second = *sibling;
        } else {
            if (owner != client_calls.end() && owner->second == h) client_calls.erase(owner);
            // Once the transaction has ended no answer can arrive on it, so a branch record is
            // kept only for a live one. It notes the dialog and whether this end had described its
            // session.
            if (endpoint.transactions().is_live(AnyTransactionId(*c.invite_client)))
                kept_branches.try_emplace(*c.invite_client,
                                          calls::KeptBranch{c.dialog, c.local_description.has_value()});
        }
    }
    // The consultation links to this call go with it, so the other call may consult again
    // and a consultation left alone is an ordinary call.
    // The links come in pairs (a call's consultation consults it), so its partners are
    // the only calls that can name it.
    for (const auto& partner : {c.transfer.consult_of, c.transfer.consultation}) {
        // If call 7 consults for call 3, then 7 has consult_of 3 and 3 has consultation 7. When 3
        // ends, 7 loses its link and goes from Consulting to Confirmed. When 7 ends, 3 loses its
        // consultation and may start another.
        if (!partner || *partner == h) continue;
        auto o = calls.find(*partner);
        if (o == calls.end()) continue;
        auto& t = o->second.transfer;
        if (t.consult_of == h) t.consult_of.reset();
        if (t.consultation == h) t.consultation.reset();
        // Only a call that has no consult_of left changes state; a partner that still consults for
        // some other call stays Consulting.
        if (o->second.state == CallState::Consulting && !t.consult_of) o->second.state = CallState::Confirmed;
    }
    // The entry is erased only while it still names this call, since the maps are filled with
    // insert_or_assign and a key may have passed to another handle.
    if (c.server_key)
        if (auto s = server_calls.find(*c.server_key); s != server_calls.end() && s->second == h) server_calls.erase(s);
    // dialog_keys lists the dialogs ever indexed for the call, so early dialogs that c.dialog no
    // longer names are cleaned up too. A leftover entry would make the ACK branch of on_incoming
    // throw when it asks calls for the handle.
    for (const DialogId& d : c.dialog_keys)
        if (auto k = dialog_calls.find(d); k != dialog_calls.end() && k->second == h) dialog_calls.erase(k);
    if (arrivals.contains(h)) arrivals_gone.push_back(h);
    // The call's own requests (BYE, CANCEL) keep their entries until their transactions
    // end, so their late answers are still known as the call's and go nowhere else.
    calls.erase(it);
}

// Makes the dialog the call's current one and records it in both directions: dialog_calls finds
// the call from a request, and dialog_keys tells finish which entries to remove. Indexing the same
// dialog again adds no second key.
void UserAgent::State::index_dialog(Call& call, CallHandle h, DialogId dialog) {
    call.dialog = dialog;
    dialog_calls.insert_or_assign(dialog, h);
    // A call has one dialog, or a few while early: the list stays short.
    if (std::find(call.dialog_keys.begin(), call.dialog_keys.end(), dialog) == call.dialog_keys.end())
        call.dialog_keys.push_back(dialog);
}

// Answers from the index alone; in_call also checks that the handle is still in calls before it
// uses it.
std::optional<CallHandle> UserAgent::State::call_of_dialog(DialogId dialog) const {
    auto it = dialog_calls.find(dialog);
    if (it == dialog_calls.end()) return std::nullopt;
    return it->second;
}

// Handles INVITE, CANCEL, ACK and BYE; true means that the event needs nothing more. A CANCEL or
// ACK that matches no call is dropped with true, while a BYE for an unknown dialog returns false
// because it still needs an answer.
bool UserAgent::State::on_incoming(Event& e, Instant now) {
    if (auto* inv = e.get_if<Event::IncomingInvite>()) {
        // The checks below return before a handle is minted, so a refused INVITE leaves no record
        // in calls or server_calls. The first check that fails decides the status.
        const RawMessage raw = inv->request.raw();
        // Require and 420, then the body, then the call.
        auto line = line_for(raw);
        // What counts as supported depends on the account for GRUU, which needs an instance id,
        // and on the agent's own setting for trickle ICE. An INVITE that matches no account
        // therefore has no GRUU support.
        reliable::Support support;
        support.gruu = line && accounts.at(*line).instance_id.has_value();
        support.trickle_ice = trickle_ice;
        if (auto tags = reliable::unsupported(raw, support); !tags.empty()) {
            respond_invite(inv->transaction,
                           OutgoingResponse(StatusCode(420)).with_header(HeaderName::Known::Unsupported,
                                                                         reliable::listed(tags)),
                           now);
            return true;
        }
        if (auto refusal = admission::body_refusal(raw)) {
            respond_invite(inv->transaction, *refusal, now);
            return true;
        }
        // ---- incoming call admission: Accept, Replaces, session interval ----
        std::optional<CallHandle> replaced;
        if (auto status = incoming_refusal(raw, replaced)) {
            OutgoingResponse r{StatusCode(*status)};
            // The value is the same limit that incoming_refusal tests against, so a caller that
            // raises its interval to 90 passes the next time.
            if (*status == 422) r = std::move(r).with_header(HeaderName::Known::MinSE, "90");
            respond_invite(inv->transaction, r, now);
            return true;
        }
        // The record is filled completely before it is stored, since the calls after the store are
        // given only the handle and must find everything there.
        Call call;
        call.account = line;
        call.state = CallState::Incoming;
        call.incoming = true;
        call.far_address = arrival.sender;
        call.flow = arrival.transport;
        call.invite = inv->transaction;
        call.request = inv->request;
        call.advertise = arrival.sender;
        call.replaces = replaced;
        // There is no InCall yet to hold this, so it is noted on the record, and incall_of copies
        // it into the exchange later.
        call.far_end_update = renegotiate::lists_update(raw);
        if (line) {
            call.contact = "<" + std::string(accounts.at(*line).contact.text()) + ">";
        } else if (arrival.local) {
            // No account: the address it came in on, on the transport it came by.
            call.contact = "<sip:" + arrival.local->ip.to_string();
            // An IPv6 address needs brackets, or its colons could not be told from the one before
            // the port. This replaces the text set just above, before the port is added.
            if (!arrival.local->ip.is_v4()) call.contact = "<sip:[" + arrival.local->ip.to_string() + "]";
            call.contact += ":" + std::to_string(arrival.local->port);
            // A transport that is not listed adds no parameter to the URI.
            switch (arrival.protocol.kind) {
                case TransportProtocol::Tcp: call.contact += ";transport=tcp"; break;
                case TransportProtocol::Tls: call.contact += ";transport=tls"; break;
                case TransportProtocol::Ws: call.contact += ";transport=ws"; break;
                case TransportProtocol::Wss: call.contact += ";transport=wss"; break;
                default: break;
            }
            call.contact += ">";
        }
        // This end is the To party of an incoming INVITE, so the To address becomes the From value
        // of the call. Only the URI is taken, which leaves out the display name and header
        // parameters.
        if (auto t = to(raw)) call.from_value = "<" + std::string(t->uri_text) + ">";
        // A body that does not parse within the limits is not stored; the call is still taken,
        // with no remote description.
        if (!raw.body().empty() && sdp::parse_with_limits(raw.body(), sdp_limits))
            call.remote_description = SharedBytes(raw.body());
        auto identity = std::make_shared<CallIdentity>();
        if (auto f = from(raw)) {
            identity->from_uri = std::string(f->uri_text);
            if (auto d = f->display_name()) identity->from_display = d->to_string();
        }
        if (auto t = to(raw)) identity->to_uri = std::string(t->uri_text);
        if (auto c = call_id(raw)) identity->call_id = std::string(*c);
        // ---- caller identity and answer hints; asserted identities only from a trusted peer ----
        bool trusted = false;
        // Without an account or a known sender the flag stays false. Only the IP address is
        // compared, so the port that the peer sends from does not matter.
        if (line && arrival.sender) {
            const auto& peers = accounts.at(*line).trusted_peers;
            trusted = std::find(peers.begin(), peers.end(), arrival.sender->ip) != peers.end();
        }
        // Both readers get the same flag, so the caller identity and the answering hints follow
        // one decision about the peer.
        identity->caller = identity::caller_of(raw, trusted);
        identity->answering = answering::Answering::of(raw, trusted);
        const CallHandle h = calls::mint(next_call, this->calls);
        // The record and the announcement below share one identity object; the pointer is copied
        // here and moved only in the last use.
        call.identity = identity;
        call.server_key = inv->transaction;
        // Stored before note_far_end and announce_or_verify, which both receive the handle and not
        // the record.
        calls.insert_or_assign(h, std::move(call));
        note_far_end(h, raw);
        // A later CANCEL names only the INVITE transaction, and this entry leads it back to the
        // call.
        server_calls.insert_or_assign(inv->transaction, h);
        // Announced at once, or held while the caller's signature is checked.
        announce_or_verify(h, line, inv->request, std::move(identity), now);
        return true;
    }
    if (auto* c = e.get_if<Event::IncomingCancel>()) {
        auto it = server_calls.find(c->invite);
        if (it == server_calls.end()) return true;
        // Copied because finish erases the map entry that the iterator points at.
        const CallHandle h = it->second;
        respond_invite(c->invite, OutgoingResponse(StatusCode(487)), now);
        // The INVITE has its 487 by now. The CANCEL must be noted before finish, or CallEnded
        // would carry neither the request nor its causes.
        ended_because(h, c->request);
        finish(h, CallEndReason::Cancelled, now);
        return true;
    }
    if (auto* a = e.get_if<Event::IncomingAck>()) {
        auto it = dialog_calls.find(a->dialog);
        if (it == dialog_calls.end()) return true;
        const CallHandle h = it->second;
        Call& c = calls.at(h);
        // An ACK can arrive more than once. Only the first raises CallConfirmed, counts for the
        // INVITE screen and may set off a waiting hang-up.
        const bool first = !c.answered;
        // A call that is already being hung up keeps Terminating, so a late ACK does not turn it
        // back into a running call. The event below then reports that state.
        if (c.state != CallState::Terminating) c.state = CallState::Confirmed;
        c.answered = true;
        c.answered_in.reset();
        if (first) raise(event::CallConfirmed{h, std::nullopt, false, c.state});
        // The caller acknowledged the answer: a caller, not a flood, whose place in the
        // INVITE screen is kept.
        if (first && c.incoming) {
            // The flow number stands in as the caller's source only when its address is not known.
            std::optional<std::uint32_t> flow;
            if (!c.far_address && c.flow) flow = c.flow->value;
            guard.completed_call_from(screening::Source{flow, c.far_address});
        }
        // The answer to the offer our 2xx carried: a call keeping its session takes it in
        // there and reports the hold and both descriptions in force; one without tells the
        // far end's description alone.
        const bool first_answer = std::exchange(c.answer_in_ack, false);
        const bool reported = first_answer && !c.incall;
        if (reported) {
            const RawMessage raw = a->request.raw();
            // An ACK with an empty or unreadable body leaves the remote description as it was and
            // raises no SessionChanged.
            if (!raw.body().empty() && sdp::parse_with_limits(raw.body(), sdp_limits)) {
                c.remote_description = SharedBytes(raw.body());
                raise(event::SessionChanged{h, Hold::None, std::nullopt,
                                            std::make_shared<const WipingText>(raw.body())});
            }
        }
        ack_in_call(h, a->request, reported, now);
        // Hung up while the ACK was on its way: the call is over as soon as it exists.
        if (first && c.hang_up_when_acked) hang_up_by_itself(h, now);
        return true;
    }
    if (auto* b = e.get_if<Event::IncomingBye>()) {
        auto it = dialog_calls.find(b->dialog);
        if (it == dialog_calls.end()) return false;
        const CallHandle h = it->second;
        // The BYE is noted first, then answered, then the call is finished. Noting it later would
        // find no record, since finish erases it.
        ended_because(h, b->request);
        respond(b->transaction, OutgoingResponse(StatusCode(200)), now);
        finish(h, CallEndReason::RemoteHangup, now);
        return true;
    }
    return false;
}

// The status an incoming INVITE is refused with after its extensions and body passed;
// `replaced` names the call an accepted Replaces takes over.
std::optional<std::uint16_t> UserAgent::State::incoming_refusal(const RawMessage& raw,
                                                                std::optional<CallHandle>& replaced) {
    // The checks run in a fixed order: Accept, then Replaces, then the session interval. An INVITE
    // with several faults gets the status of the first one, and nullopt means that it may become a
    // call.
    if (!calls::accepts_sdp(raw)) return 406;
    // The loop counts the Replaces values and remembers the last one, which is used only when it
    // is also the only one. Two or more give 400.
    std::size_t count = 0;
    std::optional<std::string_view> value;
    for (std::string_view v : header_values(raw, HeaderName::Known::Replaces)) {
        ++count;
        value = v;
    }
    if (count > 1) return 400;
    if (count == 1) {
        auto wanted = calls::replaces_of(*value);
        if (!wanted) return 400;
        std::optional<CallHandle> found;
        // The tags are matched from this end's side of the dialog: the to-tag in the header must
        // be the local tag and the from-tag the remote one. A call without a dialog or without a
        // remote tag cannot match.
        for (const auto& [h, c] : calls) {
            if (!c.dialog) continue;
            auto d = endpoint.dialog(*c.dialog);
            if (!d || !d->remote_tag) continue;
            if (d->call_id.as_str() != wanted->call_id || d->local_tag.as_str() != wanted->to_tag ||
                d->remote_tag->as_str() != wanted->from_tag)
                continue;
            if (found) return 481;  // two calls answer to it: neither is taken over
            found = h;
        }
        if (!found) return 481;
        const Call& old = calls.at(*found);
        // The guard is asked only after exactly one call has matched. It is told whether the
        // request comes from the place the old call talks to, and its verdict carries the status
        // for a refusal.
        const bool same_place = calls::replaces_authorised(arrival.sender, old.far_address);
        const auto verdict = guard.ask_replaces(arrival.sender, same_place);
        if (verdict.refuse) return verdict.status;
        // A call that is ending gives 603. An answered call may be replaced unless the header asks
        // for early dialogs only, which gives 486. A call still being set up may be replaced if
        // this end placed it, so a ringing incoming call gives 481.
        switch (old.state) {
            case CallState::Terminating:
            case CallState::Terminated:
                return 603;
            case CallState::Confirmed:
            case CallState::Consulting:
                if (wanted->early_only) return 486;
                break;
            default:
                // Only an early dialog this end created may be replaced.
                if (old.incoming) return 481;
                break;
        }
        // Set only after the Replaces checks have passed. The interval check below can still
        // refuse the INVITE, and on_incoming then returns without using the value.
        replaced = found;
    }
    // An interval of 60 is refused with 422, one of 90 passes, and an INVITE that names none
    // passes as well.
    if (auto interval = calls::session_expires(raw); interval && *interval < 90) return 422;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Calls: contacts, GRUU and focus

bool UserAgent::wants_gruu(CallHandle call) const {
    auto c = s_->calls.find(call);
    // An unknown call and a call that matched no account both answer false.
    if (c == s_->calls.end() || !c->second.account) return false;
    auto a = s_->accounts.find(*c->second.account);
    return a != s_->accounts.end() && a->second.instance_id.has_value();
}

std::string UserAgent::current_contact(CallHandle call, Instant now) const {
    (void)now;
    return s_->contact_of(call);
}

// Builds the Contact for a call's requests and answers from the current registration, so a GRUU
// learned after the call began is used from the next message on. An unknown call gives an empty
// string, and a call without an account uses the contact stored when it came in.
std::string UserAgent::State::contact_of(CallHandle call) const {
    auto c = calls.find(call);
    if (c == calls.end()) return {};
    std::string out;
    auto a = c->second.account ? accounts.find(*c->second.account) : accounts.end();
    if (a != accounts.end()) {
        // What the registrar taught: a public GRUU unless the call asks for the temporary one.
        const Registration* reg = nullptr;
        if (auto r = registrations.find(a->first); r != registrations.end()) reg = &r->second;
        // Null while the account has no registration or the registrar has told nothing yet; both
        // GRUU cases then fail and the account's plain contact is used.
        const RegistrarInfo* info = reg && reg->info ? &*reg->info : nullptr;
        // With both kinds known, temp_gruu decides. If only a temporary one is known it is used
        // either way. If only a public one is known and the call asked for a temporary one, the
        // plain contact is used and the public one is not given away.
        if (info && info->public_gruu && !c->second.temp_gruu) out = "<" + info->public_gruu->to_string() + ">";
        else if (info && info->temporary_gruu && (c->second.temp_gruu || !info->public_gruu))
            out = "<" + info->temporary_gruu->to_string() + ">";
        else out = a->second.contact_with(nullptr, false);
    } else {
        out = c->second.contact;
    }
    // Appended after the address, so they are parameters of the Contact header and not of the URI.
    out.append(c->second.contact_params);
    return out;
}

// Adds gruu to the first Supported header in the list, turning a value of timer into timer, gruu.
// If the list has no such header it stays as it is, so the caller must have put one in beforehand.
void UserAgent::fold_gruu(CallHandle call, std::vector<Extra>& headers) const {
    if (!wants_gruu(call)) return;
    for (auto& h : headers) {
        // The name is compared in its parsed form, so the spelling in the caller's list need not
        // match a fixed text.
        if (HeaderName::from_bytes(h.name) == std::optional<HeaderName>(HeaderName::Known::Supported)) {
            h.value.append(", gruu");
            return;
        }
    }
}

// Changes only the stored contact parameters and sends nothing; the far end sees the change in the
// next message whose Contact comes from contact_of. Setting the value that is already in force
// changes nothing.
std::expected<void, UaError> UserAgent::set_focus(CallHandle call, bool on) {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end()) return std::unexpected(UaError::NoSuchCall{});
    std::string& params = c->second.contact_params;
    bool set = false;
    // Looks at whole parameters between semicolons, so a longer name that begins with isfocus does
    // not count. For ;isfocus the first piece is empty, the second matches, and start then passes
    // the end and stops the loop.
    for (std::size_t start = 0; start <= params.size();) {
        std::size_t semi = params.find(';', start);
        if (semi == std::string::npos) semi = params.size();
        if (std::string_view(params).substr(start, semi - start) == "isfocus") set = true;
        start = semi + 1;
    }
    if (on && !set) params.append(";isfocus");
    if (!on && set) {
        // Eight characters are the semicolon and the word isfocus, so the parameters around it
        // stay joined correctly.
        if (auto at = params.find(";isfocus"); at != std::string::npos) params.erase(at, 8);
    }
    return {};
}

std::optional<Uri> UserAgent::call_conference(CallHandle call) const {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end()) return std::nullopt;
    return c->second.focus;
}

// Checks a Contact, and a description if one is given, against the address the call's messages go
// to. A call that is unknown or has no such address passes. Text that does not parse raises no
// error here.
std::expected<void, UaError> UserAgent::check_advertised(CallHandle call, std::string_view contact,
                                                         std::optional<std::string_view> sdp) const {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end() || !c->second.advertise) return {};
    const SocketAddr peer = *c->second.advertise;
    std::string_view text = contact;
    // Takes the URI from between the angle brackets, leaving out a display name and header
    // parameters. Text without brackets is used whole.
    if (auto lt = text.find('<'); lt != std::string_view::npos) {
        if (auto gt = text.find('>', lt); gt != std::string_view::npos) text = text.substr(lt + 1, gt - lt - 1);
    }
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (auto u = Uri::parse(text)) {
        if (auto r = advertise::check_contact(*u, peer); !r) return r;
    }
    if (sdp) {
        if (auto d = sdp::parse_with_limits(*sdp, s_->sdp_limits)) {
            if (auto r = advertise::check_description(*d, peer); !r) return r;
        }
    }
    return {};
}

// Once finish has returned, an ended call gives nullopt and not Terminated, because its record is
// gone.
std::optional<CallState> UserAgent::call_state(CallHandle call) const {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end()) return std::nullopt;
    return c->second.state;
}

// ---------------------------------------------------------------------------------------
// Placing calls

std::expected<CallHandle, UaError> UserAgent::call(AccountId id, const OutgoingCall& outgoing, Instant now) {
    // The checks that need only the account and the request come first, so a refused call leaves
    // no record behind. After that the record is stored and dial sends the INVITE from it.
    State& s = *s_;
    auto a = s.accounts.find(id);
    if (a == s.accounts.end()) return std::unexpected(UaError::NoSuchAccount{});
    const Account& account = a->second;
    for (const auto& e : outgoing.headers)
        if (auto checked = HeadersFor::call().check(e.name, e.value); !checked)
            return std::unexpected(UaError::Header{checked.error()});
    // An explicit destination wins over the account's registrar. With neither there is nowhere to
    // send, and the call fails at once.
    NextHop hop;
    if (outgoing.destination) hop = *outgoing.destination;
    else if (account.located) hop = NextHop{account.transport, account.registrar_address};
    else return std::unexpected(UaError::NotLocated{});

    // What the far end is told to reach must be reachable from where the INVITE goes.
    if (auto r = advertise::check_contact(account.contact, hop.address); !r) return std::unexpected(r.error());
    if (outgoing.offer)
        if (auto d = sdp::parse_with_limits(outgoing.offer->as_str(), s.sdp_limits))
            if (auto r = advertise::check_description(*d, hop.address); !r) return std::unexpected(r.error());

    // Signing: the PASSporT carries the wall-clock second the call is placed at.
    std::optional<std::string> signed_identity;
    std::optional<std::string> signed_date;
    if (const auto& signing = account.stir_signing) {
        if (!s.wall_clock) return std::unexpected(UaError::NoWallClock{});
        // Read once and used for both the signature and the Date header, so the two name the same
        // second.
        const std::uint64_t second = s.wall_clock->now(now);
        if (!signing->signer || !signing->origid) return std::unexpected(UaError::Signing{});
        signed_identity = stir::identity_for_call(*signing->signer, signing->number, outgoing.target(), second,
                                                  signing->attestation, *signing->origid);
        if (!signed_identity) return std::unexpected(UaError::Signing{});
        // A Date that the application set itself is kept, and no second one is added.
        const bool dated = std::any_of(outgoing.headers.begin(), outgoing.headers.end(),
                                       [](const Extra& e) { return ascii_iequals(e.name, "Date"); });
        if (!dated) signed_date = stir::imf_fixdate(second);
    }

    Call c;
    c.account = id;
    c.advertise = hop.address;
    c.state = CallState::Calling;
    c.signed_identity = std::move(signed_identity);
    c.signed_date = std::move(signed_date);
    // Only an explicit destination is stored; dial works out the registrar's address again when it
    // runs.
    c.route = outgoing.destination;
    c.from_value = place::from_value(account);
    c.anonymous = place::anonymous(account, outgoing.headers);
    c.contact = account.contact_with(nullptr, false);
    if (outgoing.focus) c.contact_params = ";isfocus";
    // A recording client says so on its Contact (RFC 7866).
    if (outgoing.recording) c.contact_params.append(";+sip.src");
    // Drawn once and kept on the record with the CSeq, so running dial again for this call reuses
    // the same Call-ID.
    c.call_id = s.endpoint.token();
    c.placed_target = std::string(outgoing.target().text());
    // A full copy, because a call that waits for its flow is dialled after this method has
    // returned and the caller's object may be gone.
    c.placed = outgoing;
    c.keep_forks = outgoing.keep_all_forks;
    c.session_interval = account.session_interval;
    if (outgoing.offer) c.local_description = *outgoing.offer;

    const CallHandle h = calls::mint(s.next_call, s.calls);
    // Stored before dialling, since waits_for_flow and dial find the call by its handle.
    s.calls.insert_or_assign(h, std::move(c));
    if (s.waits_for_flow(h, now)) {  // the INVITE goes when the account's flow is bound
        s.drain(now);
        return h;
    }

    auto sent = s.dial(h, now);
    if (!sent) {
        // The caller never learns this handle, so nothing could end the record later.
        s.calls.erase(h);
        return std::unexpected(sent.error());
    }
    s.drain(now);
    return h;
}

// Sends the INVITE of a placed call using only its record, so it can run at once, after a wait for
// the flow, or again with changed fields. The record is written only after the send succeeds, so a
// failure leaves it as it was.
std::expected<InviteClientId, UaError> UserAgent::State::dial(CallHandle h, Instant now) {
    auto it = calls.find(h);
    if (it == calls.end()) return std::unexpected(UaError::NoSuchCall{});
    Call& c = it->second;
    auto a = c.account ? accounts.find(*c.account) : accounts.end();
    if (a == accounts.end()) return std::unexpected(UaError::NoSuchAccount{});
    // An incoming call has no placed request and cannot be dialled.
    if (!c.placed) return std::unexpected(UaError::WrongState{c.state});
    const Account& account = a->second;
    const OutgoingCall& outgoing = *c.placed;
    // Chosen from the account as it stands now, which matters for a call that waited since it was
    // placed.
    NextHop hop;
    if (c.route) hop = *c.route;
    else if (account.located) hop = NextHop{account.transport, account.registrar_address};
    else return std::unexpected(UaError::NotLocated{});
    // Stays false when there is no offer or when the offer does not parse.
    bool offer_trickle = false;
    if (outgoing.offer)
        if (auto d = sdp::parse_with_limits(outgoing.offer->as_str(), sdp_limits))
            offer_trickle = trickle::declares_trickle(*d);

    place::InviteParts parts;
    parts.hop = hop;
    parts.call_id = SharedBytes(c.call_id);
    parts.cseq = c.cseq;
    parts.contact = contact_of(h);
    parts.session_interval = c.session_interval;
    parts.gruu = account.instance_id.has_value();
    parts.offer_declares_trickle = offer_trickle;
    // The service route comes from the account's registration; without one the INVITE gets no such
    // route.
    if (auto r = registrations.find(*c.account); r != registrations.end() && r->second.info)
        parts.routes = r->second.info->service_route;
    parts.signed_date = c.signed_date;
    parts.signed_identity = c.signed_identity;
    if (outgoing.recording) {
        // A recording call without an offer still gets its metadata body, written with an empty
        // description.
        const std::string_view offer = outgoing.offer ? outgoing.offer->as_str() : std::string_view{};
        auto body = siprec::written_session_body(offer, outgoing.recording->as_str());
        if (!body) {
            siprec::SiprecError e = siprec::SiprecError::of(siprec::SiprecError::Kind::Multipart);
            e.multipart = body.error();
            return std::unexpected(UaError::Recording{SiprecError{e.message()}});
        }
        const auto& bytes = body->body;
        parts.recording_body.emplace(body->content_type,
                                     SharedBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    // Returns the finished request together with whether trickle ICE is on for it, which is stored
    // only once the INVITE has gone.
    auto [request, trickle_on] = place::compose(account, outgoing, parts);
    // After a 422 the INVITE also says the smallest interval this end now takes.
    if (c.incall)
        for (const auto& x : c.incall->timer.invite_fields())
            if (x.name == "Min-SE") request.with_header(HeaderName::Known::MinSE, x.value);
    // A redirection changes where the INVITE is addressed; the To still names whom the user called.
    if (c.redirection.target) request.request_uri = *c.redirection.target;
    auto sent = endpoint.send_invite(request, account.credentials.get(), now);
    if (!sent) return std::unexpected(UaError::Send{sent.error()});
    c.invite_client = *sent;
    // Also the address that incoming_refusal compares with the sender when another INVITE asks to
    // replace this call.
    c.far_address = hop.address;
    c.trickle = trickle_on;
    if (trickle_on) trickle_calls.insert(h);
    // Leads the answers to this INVITE back to the call. finish passes the entry on to a sibling
    // fork or removes it.
    client_calls.insert_or_assign(*sent, h);
    return *sent;
}

std::vector<CallHandle> UserAgent::calls() const {
    std::vector<CallHandle> out;
    out.reserve(s_->calls.size());
    for (const auto& [h, c] : s_->calls) out.push_back(h);
    return out;
}

void UserAgent::walk_calls(void (*visit)(void* context, CallHandle call), void* context) const {
    // The visitor runs while the records are being walked, so it must not end a call. Use calls,
    // which returns a separate list, when the work may do that.
    for (const auto& [h, c] : s_->calls) visit(context, h);
}

std::optional<AccountId> UserAgent::call_account(CallHandle call) const {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end()) return std::nullopt;
    // Also empty for a known call that matched no account.
    return c->second.account;
}

std::optional<bool> UserAgent::call_direction(CallHandle call) const {
    auto c = s_->calls.find(call);
    if (c == s_->calls.end()) return std::nullopt;
    // True for a call that came in, false for one this end placed.
    return c->second.incoming;
}

std::optional<CallIdentity> UserAgent::call_identity(CallHandle call) const {
    auto it = s_->calls.find(call);
    if (it == s_->calls.end()) return std::nullopt;
    return s_->identity_of(it->second);
}

// An incoming call returns the identity read from its INVITE. A placed call has none stored, so it
// is put together from the From value, the dialled target and the Call-ID; a From value that does
// not parse gives nullopt.
std::optional<CallIdentity> UserAgent::State::identity_of(const Call& c) const {
    if (c.incoming) {
        if (c.identity) return *c.identity;
        return std::nullopt;
    }
    auto from = NameAddrRef::parse(c.from_value);
    if (!from) return std::nullopt;
    CallIdentity id;
    id.from_uri = std::string(from->uri_text);
    if (auto d = from->display_name()) id.from_display = d->to_string();
    id.to_uri = c.placed_target;
    id.call_id = c.call_id;
    return id;
}

// Tells in advance whether the first hop of a call would use TLS or WSS, choosing the transport in
// the same order as call. It gives nullopt, not false, when the account, the route or the
// transport is unknown.
std::optional<bool> UserAgent::placing_securely(AccountId account, const OutgoingCall& outgoing) const {
    auto a = s_->accounts.find(account);
    if (a == s_->accounts.end()) return std::nullopt;
    TransportId transport;
    if (outgoing.destination) transport = outgoing.destination->transport;
    else if (a->second.located) transport = a->second.transport;
    else return std::nullopt;
    auto t = s_->transports.find(transport);
    if (t == s_->transports.end()) return std::nullopt;
    const auto kind = t->second.protocol.kind;
    return kind == TransportProtocol::Tls || kind == TransportProtocol::Wss;
}
}  // namespace kelvor::ua
