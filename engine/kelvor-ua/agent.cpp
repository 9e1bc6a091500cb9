/*
 * Drives a SIP user agent that does no I/O of its own: the caller feeds in network input, look-up
 * answers and the time, then collects events, bytes to send and the next deadline. Input and
 * timers end in drain, which offers each endpoint event to a chain of handlers until one claims it
 * and then settles the follow-up work. Registration logic works on the same State through desk(),
 * made afresh for each use. Matching a request to an account relies on the arrival context that
 * take fills in, so it belongs to the input being handled.
 */
#include "kelvor-ua/agent.hpp"

#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/admission.hpp"
#include "kelvor-ua/agent_state.hpp"
#include "kelvor-ua/reliable.hpp"

namespace kelvor::ua {

// ---------------------------------------------------------------------------------------
// Construction and the poll cycle

std::expected<UserAgent, TimerConfigError> UserAgent::create(const EndpointConfig& config,
                                                             std::span<const std::uint8_t, 32> entropy) {
    // 64 times T1 is SIP's usual transaction time-out: with T1 at 500 ms it comes to 32 s. The
    // recovery rung waits for the same span.
    const Duration timeout = times(config.timers.t1, 64);
    // The endpoint is built first, so a timer configuration it rejects comes back as the error and
    // no agent exists.
    auto ep = Endpoint::create(config, entropy);
    if (!ep) return std::unexpected(ep.error());
    auto state = std::make_unique<State>(std::move(*ep));
    state->transaction_timeout = timeout;
    state->rung_wait = timeout;
    state->sdp_limits = config.sdp_limits;
    return UserAgent(std::move(state));
}

UserAgent::UserAgent(std::unique_ptr<State> state) : s_(std::move(state)) {}
// The moves and the destructor are defined here, where State is a complete type, because a
// unique_ptr cannot destroy an incomplete one. A moved-from agent holds no State and must not be
// called again.
UserAgent::UserAgent(UserAgent&&) noexcept = default;
UserAgent& UserAgent::operator=(UserAgent&&) noexcept = default;
UserAgent::~UserAgent() = default;

// Does nothing unless a recording runs. Each kind of input becomes its recorder counterpart,
// stamped with the time it came. The last branch takes what is left, a failed transport, and casts
// its kind by number, so the two error enumerations have to keep the same numbering.
void UserAgent::State::record(const NetworkInput& input, Instant now) {
    if (!recorder) return;
    // Views the text as bytes without copying, so the span must not outlive the input.
    auto bytes = [](std::string_view b) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    };
    std::visit(
        [&](const auto& in) {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, NetworkInput::Datagram>)
                recorder->arrived(rec::arrival::Datagram{in.remote, in.local, in.transport, bytes(in.bytes)}, now);
            else if constexpr (std::is_same_v<T, NetworkInput::Stream>)
                recorder->arrived(rec::arrival::Stream{in.transport, bytes(in.bytes)}, now);
            else if constexpr (std::is_same_v<T, NetworkInput::Closed>)
                recorder->arrived(rec::arrival::Closed{in.transport}, now);
            else if constexpr (std::is_same_v<T, NetworkInput::Bound>)
                recorder->arrived(rec::arrival::Bound{in.transport, in.protocol, in.local, in.remote}, now);
            else
                recorder->arrived(
                    rec::arrival::Failed{in.transport, static_cast<rec::TransportErrorKind>(in.kind)}, now);
        },
        input.value);
}

std::expected<void, ReceiveError> UserAgent::receive(const NetworkInput& input, Instant now) {
    // Recorded as it came, before the WebSocket layer or the endpoint has worked on it.
    s_->record(input, now);
    // A value here means the WebSocket layer dealt with the input completely, so take is skipped.
    // Both paths drain even when the result is an error, because events may have been produced on
    // the way.
    if (auto handled = s_->websocket_input(input, now)) {
        s_->drain(now);
        return *handled;
    }
    auto result = s_->take(input, now);
    s_->drain(now);
    return result;
}

// Translates one input for the endpoint and notes where it came from. The order matters: the
// transport table and the guard are brought up to date first, then the endpoint runs, and then
// comes the work that a lost or new transport sets off.
std::expected<void, ReceiveError> UserAgent::State::take(const NetworkInput& input, Instant now) {
    // Starts blank for each input, so the sender or transport of an earlier one cannot influence
    // account matching. For a bound, closed or failed transport it stays blank.
    arrival = ArrivalContext{};
    std::optional<TransportId> gone;
    std::optional<TransportId> bound;
    TransportInput to_endpoint = std::visit(
        [&](const auto& in) -> TransportInput {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, NetworkInput::Datagram>) {
                // A datagram brings its own addresses. The table supplies just the protocol, and
                // UDP is assumed for a transport it does not list.
                auto view = transports.find(in.transport);
                arrival.sender = in.remote;
                arrival.local = in.local;
                arrival.transport = in.transport;
                arrival.protocol = view != transports.end() ? view->second.protocol
                                                            : TransportProtocol{TransportProtocol::Udp};
                return TransportInput::Datagram{in.remote, in.local, in.bytes, in.transport};
            } else if constexpr (std::is_same_v<T, NetworkInput::Stream>) {
                // A stream chunk carries no addresses, so they come from the view stored when the
                // transport was bound. For an unlisted transport the sender and the local address
                // stay unset.
                auto view = transports.find(in.transport);
                arrival.transport = in.transport;
                arrival.stream = true;
                if (view != transports.end()) {
                    arrival.sender = view->second.peer;
                    arrival.local = view->second.local;
                    arrival.protocol = view->second.protocol;
                }
                return TransportInput::Stream{in.transport, in.bytes};
            } else if constexpr (std::is_same_v<T, NetworkInput::Bound>) {
                // Replaces any earlier view under the same id, so a reused id is matched with its
                // new peer and not the old one.
                transports.insert_or_assign(in.transport, TransportView{in.local, in.protocol, in.remote});
                bound = in.transport;
                return TransportInput::Bound{in.transport, in.protocol, in.local, in.remote};
            } else {
                // Closed and failed transports both end here. The endpoint is told Closed either
                // way, and the kind of failure is not passed on.
                gone = in.transport;
                return TransportInput::Closed{in.transport};
            }
        },
        input.value);
    // Dropped before the endpoint reacts, so nothing that runs from here on finds the dead
    // transport in the table.
    if (gone) {
        transports.erase(*gone);
        guard.forget_flow(gone->value);
    }
    // Only a stream is named by its transport id, since one datagram socket can serve many
    // senders. The guard judges an INVITE later, in the drain, so the source has to be in place
    // before this method returns.
    guard.set_source(screening::Source{arrival.stream && arrival.transport
                                           ? std::optional<std::uint32_t>(arrival.transport->value)
                                           : std::nullopt,
                                       arrival.sender, vouched_arrival()});
    auto result = endpoint.receive(to_endpoint, now);
    if (bound) {
        // Comes after the endpoint has taken in the Bound input, because the name belongs to a
        // transport it has to know first.
        if (auto name = websockets.name_of(*bound)) (void)endpoint.advertise_name(*bound, *name);
    }
    if (gone) flow_lost(*gone);
    // The keep-alive plans are drawn again at the end of the drain.
    if (bound) {
        // The endpoint knows the new transport by now, so requests, refreshes and BYEs that were
        // held for want of one can go out on it.
        flows_bound(now);
        resume_what_waited_for_a_stream(now);
        refresh_owed_on(*bound, now);
        send_owed_byes(now);
    }
    return result;
}

// Hands out one event, oldest first, and none once the queue is empty. One input can raise
// several, so call it until it gives none.
std::optional<UaEvent> UserAgent::poll_event() {
    if (s_->events.empty()) return std::nullopt;
    UaEvent e = std::move(s_->events.front());
    s_->events.pop_front();
    return e;
}

// Picks what to send in a fixed order: the WebSocket layer's own output, then the endpoint's
// messages, then keep-alives. A keep-alive therefore goes out only when nothing else is waiting.
std::optional<Transmit> UserAgent::poll_transmit() {
    if (auto t = s_->websockets.poll_transmit()) return t;
    // Each message passes through the WebSocket layer, which may give nothing back for it. The
    // loop then tries the next message instead of reporting that there is nothing to send.
    while (auto t = s_->endpoint.poll_transmit()) {
        if (auto out = s_->websockets.outgoing(std::move(*t))) return out;
    }
    if (s_->keepalive_queue.empty()) return std::nullopt;
    Transmit t = std::move(s_->keepalive_queue.front());
    s_->keepalive_queue.pop_front();
    return t;
}

// The earliest of the pending deadlines, or none when nothing waits. A timer served by
// handle_timeout needs its deadline considered here, or the caller would sleep past it.
std::optional<Instant> UserAgent::poll_timeout() const {
    std::optional<Instant> best = s_->endpoint.poll_timeout();
    // Keeps the smaller time: with `best` at 10 s, a candidate at 7 s replaces it, while one at 12
    // s or an unset one changes nothing.
    auto consider = [&](std::optional<Instant> at) {
        if (at && (!best || *at < *best)) best = at;
    };
    for (const auto& [id, r] : s_->registrations) consider(r.deadline);
    consider(registration::next_lookup(s_->desk()));
    consider(s_->held_referrals.next_deadline());
    consider(s_->announcement_deadline());
    for (const auto& [id, plan] : s_->datagram_keepalives) consider(plan.next);
    consider(s_->stream_deadline);
    consider(s_->websockets.deadline());
    consider(s_->rung_deadline);
    consider(s_->incall_deadline());
    consider(s_->flow_call_deadline());
    consider(s_->owed_bye_deadline());
    consider(s_->transfer_deadline());
    consider(s_->certificate_wait_deadline());
    consider(s_->subscription_deadline());
    consider(s_->publication_deadline());
    return best;
}

// Gives each group of timers its turn in a fixed order and drains once at the end, so the events
// of all the steps are handled together. The caller is expected to come here when the time from
// poll_timeout is reached, and to ask for a new one afterwards.
void UserAgent::handle_timeout(Instant now) {
    State& s = *s_;
    // 1. The wake-up is recorded before anything runs.
    if (s.recorder) s.recorder->woke(now);
    // 2. Retransmissions and transaction time-outs; their events wait for the drain.
    s.endpoint.handle_timeout(now);
    // 3. Registrations whose next send came.
    {
        auto d = s.desk();
        registration::on_deadlines(d, now);
    }
    // 4, 5. Session timers and re-offer retries.
    s.incall_due(now);
    // 6, 7. Subscriptions that lapsed, and their refreshes, restarts and answer timers.
    s.subscriptions_due(now);
    s.publications_due(now);
    // 8. Implicit refer subscriptions whose time is over.
    s.transfer_due(now);
    // 9. Referrals the application left undecided.
    s.lapse_referrals(now);
    // 10. The recovery rung whose wait ended.
    if (s.rung_deadline && *s.rung_deadline <= now) {
        // Cleared before the climb, so a deadline the climb sets is not wiped afterwards.
        s.rung_deadline.reset();
        s.climb(now);
    }
    // 11, 12. Announcements that waited in vain, in the order they were made; old arrivals.
    s.expire_announcements(now);
    // 13. Datagram keep-alives, collected first, then sent in account order.
    s.send_datagram_keepalives(now);
    // 14. Look-ups whose time came.
    {
        auto d = s.desk();
        registration::lookups_due(d, now);
    }
    // 15. Calls held for a certificate that did not come in time.
    s.certificate_waits_due(now);
    // 17. Requests held for a stream transport whose wait is over.
    s.streams_due(now);
    s.flow_calls_due(now);
    s.owed_byes_due(now);
    // 18. WebSocket handshakes, pings and pongs that are due.
    s.fire_websockets(now);
    // 19. Every endpoint event the steps above produced.
    s.drain(now);
}

// ---------------------------------------------------------------------------------------
// The drain

void UserAgent::State::drain(Instant now) {
    // Lets pair_arrivals tell the events raised by this drain from those already waiting: with 3
    // queued before, the new ones start at index 3.
    const std::size_t queued_before = events.size();
    // The handlers are asked in turn, and the first to return true has consumed the event.
    // Screening and the general refusals stand at the front, so later handlers see only requests
    // that passed them, and hand_over takes what nobody claimed. The loop asks the endpoint afresh
    // each time, so events caused by the handlers themselves are dealt with in the same drain.
    while (auto e = endpoint.poll_event()) {
        // What waited for a stream inside an ended dialog has nowhere to go.
        if (auto* ended = e->get_if<Event::DialogTerminated>()) parked.drop_dialog(ended->dialog);
        if (early(*e, now)) continue;
        if (admit(*e, now)) continue;
        if (fail_over(*e, now)) continue;
        // Registration: the answers of the account's REGISTER transactions.
        if (auto d = desk(); registration::on_event(d, *e, now)) continue;
        if (subscription_event(*e, now)) continue;
        if (message_event(*e, now)) continue;
        if (publication_event(*e, now)) continue;
        if (held_challenge(*e, now)) continue;
        if (transfer_event(*e, now)) continue;
        if (in_call(*e, now)) continue;
        if (on_call_event(*e, now)) continue;
        if (last_answer(*e, now)) continue;
        hand_over(std::move(*e));
    }
    // These run once the endpoint has no more events, so they work on the outcome of the whole
    // round and not on a half-finished one.
    trickle_settle(now);
    pair_arrivals(queued_before, now);
    settle(now);
}

// Takes a first look at two kinds of event. A TransportWanted leaves its sizes behind and goes on
// down the chain. An INVITE from outside a dialog is put to the guard; a refusal is answered here
// with the guard's status, and no later handler hears of that call.
bool UserAgent::State::early(Event& e, Instant now) {
    if (auto* w = e.get_if<Event::TransportWanted>()) {
        last_oversize = std::pair{w->request_bytes, w->limit_bytes};
        return false;
    }
    if (auto* inv = e.get_if<Event::IncomingInvite>()) {
        auto verdict = guard.decide(inv->request.raw(), now);
        if (verdict.refuse) {
            respond_invite(inv->transaction, OutgoingResponse(StatusCode(verdict.status)), now);
            return true;
        }
    }
    return false;
}

// Applies the general rules for requests before any feature looks at them. True means an answer
// was given and the event is finished; false passes it on. Events that are not one of the five
// request kinds below go straight through.
bool UserAgent::State::admit(Event& e, Instant now) {
    const OwnedMessage* request = nullptr;
    // Once a request is recognised exactly one of these two ids is set, which is what lets `send`
    // dereference `nist` whenever `ist` is empty.
    std::optional<NonInviteServerId> nist;
    std::optional<InviteServerId> ist;
    bool out_of_dialog = false;
    bool require_checked = true;
    std::optional<ProvisionalResponseId> prack_of;
    if (auto* o = e.get_if<Event::IncomingOutOfDialog>()) {
        request = &o->request, nist = o->transaction, out_of_dialog = true;
    } else if (auto* i = e.get_if<Event::IncomingInvite>()) {
        // A new INVITE is excused from the Require check below and goes on down the chain with its
        // Require fields unjudged.
        request = &i->request, ist = i->transaction, out_of_dialog = true, require_checked = false;
    } else if (auto* r = e.get_if<Event::IncomingReinvite>()) {
        request = &r->request, ist = r->transaction;
    } else if (auto* p = e.get_if<Event::IncomingPrack>()) {
        request = &p->request, nist = p->transaction, prack_of = p->provisional;
    } else if (auto* d = e.get_if<Event::IncomingInDialog>()) {
        request = &d->request, nist = d->transaction;
    } else {
        return false;
    }
    const RawMessage raw = request->raw();
    const auto method = raw.method();
    auto send = [&](const OutgoingResponse& r) {
        if (ist) respond_invite(*ist, r, now);
        else respond(*nist, r, now);
    };
    // This end is no registrar, so a REGISTER is turned away with 405 and the methods listed in
    // Allow.
    if (out_of_dialog && nist && method && *method == Method(Method::Known::Register)) {
        send(OutgoingResponse(StatusCode(405)).with_header(HeaderName::Known::Allow, kAllow).as_stateless());
        return true;
    }
    if (out_of_dialog) {
        // Only a Request-URI that parsed is judged, and a scheme filed under Other gets 416. One
        // that is absent or did not parse falls through to the later steps.
        if (auto ruri = raw.request_uri(); ruri && *ruri) {
            const auto scheme = (*ruri)->scheme();
            if (scheme.kind == UriScheme::Other) {
                send(OutgoingResponse(StatusCode(416)).as_stateless());
                return true;
            }
        }
    }
    if (require_checked) {
        // A required extension must be supported or refused, so each unsupported option tag goes
        // back in a 420. Support depends on the moment: gruu counts only if the account addressed
        // has an instance id, trickle-ice only while it is switched on.
        reliable::Support support;
        // The line is looked up only when something is required of this end.
        if (header_count(raw, HeaderName::Known::Require) > 0) {
            auto line = line_for(raw);
            auto acc = line ? accounts.find(*line) : accounts.end();
            support.gruu = acc != accounts.end() && acc->second.instance_id.has_value();
        }
        support.trickle_ice = trickle_ice;
        auto tags = reliable::unsupported(raw, support);
        if (!tags.empty()) {
            auto refusal = OutgoingResponse(StatusCode(420))
                               .with_header(HeaderName::Known::Unsupported, reliable::listed(tags))
                               .as_stateless();
            // The PRACK's refusal also lets the provisional it named retransmit again.
            if (prack_of) (void)endpoint.refuse_prack(*nist, *prack_of, refusal, now);
            else send(refusal);
            return true;
        }
    }
    // Answered alike inside and outside a dialog. It comes after the Require check, so an OPTIONS
    // that demands an unsupported extension gets the 420 instead.
    if (nist && !prack_of && method && *method == Method(Method::Known::Options)) {
        send(outside::options_answer(trickle_ice));
        return true;
    }
    return false;
}

// Sends a request on to the account's next located server when the present one failed it. True
// means it was sent again and the handlers below never see the failure; false leaves the event for
// them to report.
bool UserAgent::State::fail_over(Event& e, Instant now) {
    std::optional<AnyTransactionId> tx;
    if (auto* f = e.get_if<Event::Failed>()) {
        // A 503, or an end without any status, counts as the server's failure. Any other status is
        // a real answer that another server should not be asked to repeat, and a Refused failure
        // is reported as it is.
        if ((f->status && f->status->code == 503) || (!f->status && f->reason != FailureReason::Refused))
            tx = AnyTransactionId(f->invite);
    } else if (auto* r = e.get_if<Event::Response>()) {
        if (r->status.code == 503) tx = AnyTransactionId(r->transaction);
    } else if (auto* q = e.get_if<Event::RequestFailed>()) {
        if (q->reason != FailureReason::Refused) tx = AnyTransactionId(q->transaction);
    }
    if (!tx) return false;
    // The endpoint must still hold the request; without it there is nothing to send elsewhere.
    const auto kept = endpoint.unreached(*tx);
    if (!kept) return false;
    // A REGISTER fails over in the registration's own cycle. A probe asks whether this
    // one server answers, so its failure is reported, not sent elsewhere.
    // An INVITE goes on only for a call still placing it: one hung up meanwhile ends here.
    std::optional<CallHandle> call;
    if (auto invite = tx->as<InviteClient>()) {
        auto c = client_calls.find(*invite);
        // A transaction without a call, a call already gone and a cancelled call all leave `call`
        // empty, and the check below then ends the INVITE here.
        auto live = c != client_calls.end() ? calls.find(c->second) : calls.end();
        if (live != calls.end() && !live->second.cancelled) call = c->second;
    }
    if (kept->is_register || probes.contains(*tx) || (kept->is_invite && !call)) {
        // Releases the request the endpoint kept, since no resend will follow.
        endpoint.forget_unreached(*tx);
        return false;
    }
    // The account whose located server this was, with a further target after it.
    std::optional<AccountId> owner;
    for (const auto& [id, acc] : accounts) {
        // The account must still be using the server that failed. If an earlier failure already
        // moved it on, the addresses differ, so two requests lost on the same server cannot
        // advance the list twice.
        if (!acc.server_uri || !acc.located || !(acc.registrar_address == kept->destination)) continue;
        auto l = locations.find(id);
        if (l == locations.end()) continue;
        const registration::Location& loc = l->second;
        // With three targets and `current` at 0 the next is 1. At `current` 2 the test 3 < 3
        // fails, so the list is not run past its end and the failure is reported.
        if (loc.current + 1 < loc.targets.size() && loc.targets[loc.current] == kept->destination) {
            owner = id;
            break;
        }
    }
    if (!owner) {
        endpoint.forget_unreached(*tx);
        return false;
    }
    registration::Location& loc = locations.at(*owner);
    const SocketAddr next = loc.targets[loc.current + 1];
    auto went = endpoint.send_elsewhere(*tx, next, now);
    if (!went) return false;
    // Moved only after the resend went out. `current` and registrar_address change together
    // because the search above relies on `targets[current]` being the address in use.
    ++loc.current;
    accounts.at(*owner).registrar_address = next;
    raise(event::Located{*owner, registration::located_targets(desk(), *owner)});
    // A resent INVITE runs in a new client transaction, so the call has to be told the new id in
    // place of the failed one.
    if (auto fresh = went->as<InviteClient>(); fresh && call) {
        call_retry_went(*call, *tx, *fresh);
        // The far end is now the server the INVITE went to.
        if (auto c = calls.find(*call); c != calls.end()) c->second.far_address = next;
    }
    return true;
}

// Answers the requests that no handler claimed, because a peer left without a response would go on
// retransmitting. For a request outside a dialog take_outside chooses the answer; the others get a
// fixed status here.
bool UserAgent::State::last_answer(Event& e, Instant now) {
    auto method_of = [](const OwnedMessage& m) { return m.raw().method(); };
    auto is = [](const std::optional<Method>& m, Method::Known k) { return m && *m == Method(k); };
    if (auto* o = e.get_if<Event::IncomingOutOfDialog>()) {
        take_outside(o->transaction, o->request, now);
        return true;
    }
    if (auto* d = e.get_if<Event::IncomingInDialog>()) {
        auto m = method_of(d->request);
        std::uint16_t status = 481;
        // The order decides: a missing or unknown method gets 501 first, a REFER nobody took gets
        // 403, and any other known method keeps the 481.
        if (!m || !m->is_known()) status = 501;
        else if (is(m, Method::Known::Refer)) status = 403;
        respond(d->transaction, OutgoingResponse(StatusCode(status)), now);
        return true;
    }
    if (auto* r = e.get_if<Event::IncomingReinvite>()) {
        respond_invite(r->transaction, OutgoingResponse(StatusCode(481)), now);
        return true;
    }
    if (auto* p = e.get_if<Event::IncomingPrack>()) {
        // A PRACK that comes this far has passed the Require check in admit and needs nothing more
        // than a 200, which stops the peer from repeating it.
        respond(p->transaction, OutgoingResponse(StatusCode(200)).with_header(HeaderName::Known::Allow, kAllow), now);
        return true;
    }
    return false;
}

// Turns what is left into the application's own event types. An event without a counterpart is
// moved whole into Unclaimed, so apart from ended transactions nothing the endpoint reports is
// dropped silently.
void UserAgent::State::hand_over(Event e) {
    // The end of a transaction nobody here tracks is the stack's own housekeeping: the
    // owners that care took theirs, and the application has nothing to do with the rest.
    if (e.is<Event::TransactionTerminated>()) return;
    if (auto* r = e.get_if<Event::ResolveNeeded>()) raise(event::ResolveNeeded{r->dialog, r->host, r->port, r->protocol});
    else if (auto* f = e.get_if<Event::FlowFailed>()) raise(event::FlowFailed{f->transport});
    else if (auto* o = e.get_if<Event::Overloaded>()) raise(event::Overloaded{o->refused});
    else if (auto* w = e.get_if<Event::TransportWanted>())
        raise(event::TransportWanted{w->protocol, w->destination, w->request_bytes, w->limit_bytes});
    else raise(event::Unclaimed{std::move(e)});
}

// Does the follow-up work that needs all events of the round taken in first. It runs at the end of
// every drain, even one without events, so each step must cope with finding nothing to do.
void UserAgent::State::settle(Instant now) {
    {
        auto d = desk();
        registration::settle(d);
        registration::lookups_due(d, now);
    }
    settle_calls(now);
    settle_held_challenges(now);
    settle_subscription_challenges();
    settle_message_challenges();
    settle_publish_challenges(now);
    // Emptied after the challenge steps above, so what was noted up to here does not carry over
    // into the next drain.
    quiet_challenges.clear();
    settle_flows(now);
    update_stream_clock(now);
    // Comes last, so the keep-alive plans are drawn from the flows and transports as this round
    // left them.
    settle_keepalives(now);
}

void UserAgent::give_up(AccountId id, RegistrationFailure reason, std::optional<StatusCode> status,
                        std::optional<OwnedMessage> response) {
    // Goes straight to the registration code and does not drain, so events it leaves in the
    // endpoint wait for the next drain.
    auto d = s_->desk();
    registration::give_up(d, id, reason, status, std::move(response));
}

// ---------------------------------------------------------------------------------------
// Recording and cold start

void UserAgent::start_recording(std::optional<std::string_view> note) {
    // The recorder is given the seed the endpoint continues with, so that the values drawn during
    // the recording can be drawn again from it. A finished recording still kept is discarded, and
    // one still running is replaced.
    const auto seed = s_->endpoint.reseed();
    s_->stopped_recording.reset();
    s_->recorder.emplace(seed);
    if (note) s_->recorder->about(*note);
}

std::optional<std::expected<rec::Recording, rec::RecordError>> UserAgent::stop_recording() {
    // The result is kept, so a second call returns the same recording or error until
    // clear_stopped_recording or a new start drops it. None means that nothing is running or kept.
    if (s_->stopped_recording) return s_->stopped_recording;
    if (!s_->recorder) return std::nullopt;
    // finish consumes the recorder, and the reset that follows makes record and handle_timeout
    // stop writing. The reseed after it separates later draws from the recorded seed.
    s_->stopped_recording = std::move(*s_->recorder).finish();
    s_->recorder.reset();
    (void)s_->endpoint.reseed();
    return s_->stopped_recording;
}

void UserAgent::clear_stopped_recording() { s_->stopped_recording.reset(); }

void UserAgent::cold_start(Instant now) {
    // Results measured from an earlier start would be wrong against the new one, so they are
    // cleared with it.
    s_->cold_start_at = now;
    for (auto& [id, r] : s_->registrations) r.time_to_ready.reset();
}

std::optional<Duration> UserAgent::time_to_ready(AccountId id) const {
    // None before the first cold_start, for an unknown account, and as long as its registration
    // has no time noted.
    if (!s_->cold_start_at) return std::nullopt;
    auto r = s_->registrations.find(id);
    if (r == s_->registrations.end()) return std::nullopt;
    return r->second.time_to_ready;
}

// ---------------------------------------------------------------------------------------
// Accounts

AccountId UserAgent::add_account(Account account) {
    // A signing account needs an origid. One the application set is kept; otherwise a version 4
    // UUID is built from an endpoint token.
    if (account.stir_signing && !account.stir_signing->origid) {
        const std::string token = s_->endpoint.token();
        std::array<std::uint8_t, 16> uuid{};
        // Reads both letter cases; a character that is not a hex digit counts as 0.
        auto hex = [](char c) -> std::uint8_t {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
        };
        // Two characters make one byte, the first in the high half: "a3" gives 0xa3. A token
        // shorter than 32 characters leaves the remaining bytes at 0.
        for (std::size_t i = 0; i < 16 && 2 * i < token.size(); ++i)
            uuid[i] = static_cast<std::uint8_t>(hex(token[2 * i]) << 4 |
                                                (2 * i + 1 < token.size() ? hex(token[2 * i + 1]) : 0));
        // A version 4 UUID has 4 in the high half of byte 6 and the bits 10 at the top of byte 8:
        // 0xe7 becomes 0x47 here, and 0xff becomes 0xbf below.
        uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
        uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
        account.stir_signing->origid = uuid;
    }
    // Refusals learned with some other account's credentials for the same address (a
    // corrected password, say) must not turn this account's first answer away.
    if (account.credentials) s_->endpoint.forgive_refusals(account.aor);
    // Ids count up and a removed account's id is not handed out again, so something left over from
    // the old account cannot be taken for a new one's.
    const AccountId id{s_->next_account++};
    Registration reg;
    // The registration takes its values from the account before the account is moved away below.
    // Without a registrar it starts as NotRegistering. With one it is Idle until register_account
    // is called, because nothing is sent from here.
    reg.call_id = s_->endpoint.token();
    reg.requested = account.expires;
    reg.state = account.registrar ? RegistrationState::Idle : RegistrationState::NotRegistering;
    // Both tables get an entry under the same id. retarget, for one, finds the account and then
    // reads the registration without checking that it exists.
    s_->registrations.insert_or_assign(id, std::move(reg));
    s_->accounts.insert_or_assign(id, std::move(account));
    return id;
}

void UserAgent::remove_account(AccountId id) {
    // Everything filed under the id goes, but no REGISTER is sent. A binding the registrar holds
    // stays there until it expires, so unregister has to come first if it should go sooner.
    State& s = *s_;
    s.accounts.erase(id);
    s.registrations.erase(id);
    // An answer to a REGISTER still in flight then finds no owner in this table.
    std::erase_if(s.register_transactions, [&](const auto& kv) { return kv.second == id; });
    s.datagram_keepalives.erase(id);
    s.flows_wanted.erase(id);
    s.flows_asked.erase(id);
    s.nat_accounts.erase(id);
    s.locations.erase(id);
    // The answer to a removed account's probe must not be reported as that account's.
    std::erase_if(s.probes, [&](const auto& kv) { return kv.second.account == id; });
    // Its publications go quietly: there is no account left to send their removal from.
    std::vector<PublicationHandle> published;
    // The handles are gathered first, because forgetting a publication may change the table this
    // loop walks.
    for (const auto& [h, p] : s.publications)
        if (p.account() == id) published.push_back(h);
    for (PublicationHandle h : published) s.forget_publication(h);
}

std::string UserAgent::diagnostics_json() const { return s_->endpoint.diagnostics_json(); }
const Counters& UserAgent::endpoint_counters() const { return s_->endpoint.counters(); }
void UserAgent::set_message_hook(std::optional<MessageHook> hook) { s_->endpoint.set_message_hook(std::move(hook)); }
const diag::record::Records& UserAgent::diagnostic_records() const { return s_->endpoint.records(); }

std::expected<void, UaError> UserAgent::retarget(AccountId id, const SocketAddr& address, Instant now) {
    // Errors are an unknown account and one without a registrar. The address already in use counts
    // as success and sends nothing.
    auto acc = s_->accounts.find(id);
    if (acc == s_->accounts.end()) return std::unexpected(UaError::NoSuchAccount{});
    if (!acc->second.registrar) return std::unexpected(UaError::NoRegistrar{});
    if (acc->second.registrar_address == address) return {};
    acc->second.registrar_address = address;
    // A REGISTER in flight or scheduled goes again at once; an idle registration stays idle.
    auto& reg = s_->registrations.at(id);
    if (!reg.in_flight && !reg.deadline) return {};
    auto d = s_->desk();
    // `removing` is passed on, so an unregistration under way goes to the new address as a removal
    // and does not turn into a fresh registration. The new address stays set even if the send
    // fails.
    if (auto sent = registration::send(d, id, reg.removing, now); !sent) return sent;
    s_->drain(now);
    return {};
}

std::expected<void, UaError> UserAgent::set_access_token(AccountId id, std::optional<std::string_view> token) {
    auto acc = s_->accounts.find(id);
    if (acc == s_->accounts.end()) return std::unexpected(UaError::NoSuchAccount{});
    // Checked before anything changes, so a malformed token leaves the account's credentials as
    // they were.
    if (token && !is_access_token(*token)) return std::unexpected(UaError::InvalidAccessToken{});
    Account& a = acc->second;
    if (a.credentials) {
        // The credentials are shared and const, so a renewed copy takes their place, and whoever
        // still holds the old pointer keeps the old values.
        auto renewed = Credentials::renewed(*a.credentials, token);
        if (!renewed) return std::unexpected(UaError::InvalidAccessToken{});
        // Withdrawing the token from credentials without a password leaves nothing to answer a
        // challenge with, so the account goes back to having none.
        if (!renewed->password && !renewed->token) a.credentials.reset();
        else a.credentials = std::make_shared<const Credentials>(std::move(*renewed));
    } else if (token) {
        // A token alone is enough to create credentials. Withdrawing one from an account that has
        // no credentials succeeds and changes nothing.
        auto bearer = Credentials::bearer(*token);
        if (!bearer) return std::unexpected(UaError::InvalidAccessToken{});
        a.credentials = std::make_shared<const Credentials>(std::move(*bearer));
    }
    return {};
}

std::optional<RegistrationState> UserAgent::registration_state(AccountId id) const {
    auto r = s_->registrations.find(id);
    if (r == s_->registrations.end()) return std::nullopt;
    return r->second.state;
}

// Null for an unknown id. The pointer leads into the agent's own table, so it must not be kept
// past remove_account.
const Account* UserAgent::account(AccountId id) const {
    auto a = s_->accounts.find(id);
    return a == s_->accounts.end() ? nullptr : &a->second;
}

std::vector<AccountId> UserAgent::accounts() const {
    std::vector<AccountId> out;
    out.reserve(s_->accounts.size());
    for (const auto& [id, a] : s_->accounts) out.push_back(id);
    return out;
}

// The first difference decides: contact equal to the Request-URI, then the arrival
// transport, then the sender as registrar address, then the lower id.
bool UserAgent::State::better(AccountId a, AccountId b, const std::optional<Uri>& ruri) const {
    // at() throws for an unknown id, so both ids must come from the account table, as they do in
    // line_for.
    const Account& x = accounts.at(a);
    const Account& y = accounts.at(b);
    // The array's order is the ranking, and a match beats a miss. With {no, yes, no} against {no,
    // no, yes} the second place decides, and the first account wins although the other matches the
    // sender. A missing URI, transport or sender is a miss for both.
    auto key = [&](const Account& acc) {
        return std::array<bool, 3>{ruri && acc.contact.equivalent(*ruri),
                                   arrival.transport && acc.transport == *arrival.transport,
                                   arrival.sender && acc.registrar_address == *arrival.sender};
    };
    const auto kx = key(x), ky = key(y);
    for (std::size_t i = 0; i < kx.size(); ++i)
        if (kx[i] != ky[i]) return kx[i];
    return a < b;
}

// Finds the account a message is meant for in two passes: first by a contact equal to the
// Request-URI or an address of record equal to the To URI, then by the contact's user part alone.
// Where several fit, `better` chooses, so the result does not depend on the order of the table.
std::optional<AccountId> UserAgent::State::line_for(const RawMessage& message) const {
    std::optional<Uri> ruri;
    // An absent Request-URI and one that did not parse are treated alike: the message can then
    // match by its To field only.
    if (auto r = message.request_uri(); r && *r) ruri = uri_of((*r)->to_string());
    std::optional<Uri> to_uri;
    if (auto t = to(message)) to_uri = uri_of(t->uri_text);
    std::optional<AccountId> best;
    auto offer = [&](AccountId id) {
        if (!best || better(id, *best, ruri)) best = id;
    };
    for (const auto& [id, acc] : accounts)
        if ((ruri && acc.contact.equivalent(*ruri)) || (to_uri && acc.aor.equivalent(*to_uri))) offer(id);
    // The second pass compares user parts of the Request-URI, so without one a miss in the first
    // pass is final.
    if (best || !ruri) return best;
    auto user = user_of(*ruri);
    if (!user) return std::nullopt;
    for (const auto& [id, acc] : accounts) {
        // A user part alone is a weak match, so it counts only for accounts on the transport the
        // message arrived on. It finds the account whose contact has a different host or port from
        // the Request-URI, as behind a NAT.
        if (!arrival.transport || acc.transport != *arrival.transport) continue;
        auto contact_user = user_of(acc.contact);
        if (contact_user && *contact_user == *user) offer(id);
    }
    return best;
}

std::optional<AccountId> UserAgent::line_for(const RawMessage& message) const { return s_->line_for(message); }

// ---------------------------------------------------------------------------------------
// Registration

std::expected<void, UaError> UserAgent::send_register(AccountId id, bool removal, Instant now) {
    // Does not drain, so that register_account can still turn a failed send into a retry before
    // events are handled.
    auto d = s_->desk();
    return registration::send(d, id, removal, now);
}

std::expected<void, UaError> UserAgent::register_account(AccountId id, Instant now) {
    if (auto sent = send_register(id, false, now); !sent) {
        // The account's connection is down (its server refused it, or it is being made
        // again): the attempt counts as failed and is retried with back-off, so the account
        // shows why it is not registered instead of waiting in silence for a link that may
        // never come. A new link registers it at once.
        const auto* send = sent.error().get_if<UaError::Send>();
        // Any other error goes back to the caller without a retry. This one ends as success, since
        // the failure is entered in the registration itself.
        if (send == nullptr || send->error.kind != SendError::Kind::UnknownTransport) return sent;
        auto d = s_->desk();
        registration::unsent(d, id, sent.error(), now);
    }
    s_->drain(now);
    return {};
}

std::expected<void, UaError> UserAgent::unregister(AccountId id, Instant now) {
    // A removal that cannot be sent is not retried as a registration would be: the caller gets the
    // error, whatever its kind.
    if (auto sent = send_register(id, true, now); !sent) return sent;
    s_->drain(now);
    return {};
}

std::optional<RegistrarInfo> UserAgent::learned_for(AccountId id, std::optional<std::pair<TransportId, SocketAddr>> flow,
                                                    Instant now) const {
    return registration::learned_for(s_->desk(), id, flow, now);
}

std::shared_ptr<const Credentials> UserAgent::credentials_for_challenge(std::optional<AccountId> owner,
                                                                        AnyTransactionId transaction) {
    auto d = s_->desk();
    return registration::credentials_for_challenge(d, owner, transaction);
}

std::optional<std::vector<std::uint8_t>> UserAgent::freeze_registration(AccountId id, Instant now) const {
    auto acc = s_->accounts.find(id);
    auto r = s_->registrations.find(id);
    // Freezing needs both the account's settings and its registration, so an unknown id gives
    // none.
    if (acc == s_->accounts.end() || r == s_->registrations.end()) return std::nullopt;
    return registration::freeze(acc->second, r->second, now);
}

std::expected<void, SnapshotError> UserAgent::thaw_registration(AccountId id, std::span<const std::uint8_t> bytes,
                                                                Duration slept, Instant now) {
    auto d = s_->desk();
    return registration::thaw(d, id, bytes, slept, now);
}

std::expected<void, UaError> UserAgent::looked_up(AccountId id, const Query& query, const LookupAnswer& answer,
                                                  Instant now) {
    if (!s_->accounts.contains(id)) return std::unexpected(UaError::NoSuchAccount{});
    auto d = s_->desk();
    // A false result still means success to the caller, but it ends the call without a drain and
    // without touching the recovery.
    if (!registration::looked_up(d, id, query, answer, now)) return {};
    // The recovery moves on once every look-up it waited for is over and one named an address.
    if (s_->recovery_address_arrived && s_->recovery_lookups.empty()) {
        // Cleared before moving on, so one arrival advances the recovery only once.
        s_->recovery_address_arrived = false;
        s_->address_found(now);
    }
    s_->drain(now);
    return {};
}

std::expected<ProbeHandle, UaError> UserAgent::probe_server(AccountId id, Instant now) {
    auto d = s_->desk();
    auto h = registration::probe_server(d, id, now);
    // A probe that failed to start returns its error without a drain.
    if (h) s_->drain(now);
    return h;
}

std::vector<SocketAddr> UserAgent::located_targets(AccountId id) const {
    return registration::located_targets(s_->desk(), id);
}

bool UserAgent::resolved(DialogId dialog, std::span<const SocketAddr> addresses,
                         std::optional<TransportProtocol> protocol) {
    // Meant as the reply to a ResolveNeeded event. The dialog may have ended while the look-up
    // ran, so it is checked first, and false tells the caller that the addresses were not used.
    if (!dialog_lives(dialog)) return false;
    s_->endpoint.resolved(dialog, addresses, protocol);
    return true;
}

bool UserAgent::dialog_lives(DialogId dialog) const { return s_->endpoint.dialog(dialog).has_value(); }

std::optional<PushEcho> UserAgent::push_echo(AccountId id) const {
    auto r = s_->registrations.find(id);
    if (r == s_->registrations.end()) return std::nullopt;
    return r->second.push_echo;
}

// ---------------------------------------------------------------------------------------
// Flows

void UserAgent::stream_opening(TransportId id, TransportProtocol protocol, const SocketAddr& destination,
                               StreamIdentity identity) {
    s_->stream_opening(id, protocol, destination, std::move(identity));
}
std::optional<TransportId> UserAgent::flow_for(AccountId id, TransportProtocol protocol,
                                               const SocketAddr& address) const {
    return s_->flow_for(id, protocol, address);
}
FlowCheck UserAgent::account_flow(AccountId id, Instant now) { return s_->account_flow(id, now); }
std::vector<StreamIdentity> UserAgent::stream_identities_wanted(TransportProtocol protocol,
                                                                const SocketAddr& destination) const {
    return s_->stream_identities_wanted(protocol, destination);
}
void UserAgent::flow_unavailable(Instant now) { s_->flow_unavailable(now); }
void UserAgent::flow_unavailable_on(TransportId id, Instant now) { s_->flow_unavailable_on(id, now); }

// ---------------------------------------------------------------------------------------
// Requests held for a stream transport

bool UserAgent::waiting_for_a_stream() const { return s_->waiting_for_a_stream(); }
bool UserAgent::wants_a_stream() const { return s_->wants_a_stream(); }
void UserAgent::resume_what_waited_for_a_stream(Instant now) {
    // take calls this State method too and relies on receive to drain. Called from the
    // application, the drain has to follow here.
    s_->resume_what_waited_for_a_stream(now);
    s_->drain(now);
}
void UserAgent::give_up_on_a_stream(std::optional<std::vector<AnyTransactionId>> transactions, Instant now) {
    s_->give_up_on_a_stream(std::move(transactions), now);
    // Drained at once, so endpoint events caused by giving up are handled before the caller polls.
    s_->drain(now);
}
void UserAgent::stream_unavailable(Instant now) { s_->stream_unavailable(now); }

std::optional<std::pair<TransportFailure, std::string>> UserAgent::websocket_failure(TransportId id) const {
    return s_->websockets.failure(id);
}

// ---------------------------------------------------------------------------------------
// Settings

void UserAgent::set_referrals(bool on) { s_->referrals = on; }
// Applies from the next request on: admit reads it for the Require check and for the answer to
// OPTIONS.
void UserAgent::set_trickle_ice(bool on) { s_->trickle_ice = on; }
void UserAgent::set_stir(std::uint64_t unix_seconds, Instant read_at) {
    // Stored as a pair because an Instant alone carries no date: Unix time 1000 read at second 5
    // makes second 65 stand for 1060.
    s_->wall_clock = stir::WallClock{unix_seconds, read_at};
}
// The guard takes ownership of the policy. The drain puts each INVITE from outside a dialog to
// that guard before any other handler sees it.
void UserAgent::screen_with(std::unique_ptr<screening::Screen> policy) { s_->guard.set_policy(std::move(policy)); }
void UserAgent::unscreen() { s_->guard.unscreen(); }
void UserAgent::set_screening_rate(const screening::Rate& rate) { s_->guard.set_rate(rate); }
const screening::Guard& UserAgent::guard() const { return s_->guard; }


}  // namespace kelvor::ua
