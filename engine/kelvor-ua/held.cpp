// Requests held for a stream transport: challenged retries too large for a datagram
// wait up to 10 s for one, resume when it is bound, and are given up with 513.
#include <algorithm>
#include <cstdio>

#include "kelvor-ua/agent_state.hpp"
#include "kelvor-ua/reason.hpp"

namespace kelvor::ua {

namespace held {

// Cuts each media section down to one a=crypto line, or gives nullopt when no section has two, so
// the caller knows the body cannot get shorter. Kept lines stay byte for byte: with tags 1 and 2
// offered and only the second naming the preferred suite, the line with tag 2 survives and is not
// renumbered.
std::optional<WipingText> shrink_offer(std::string_view body) {
    // Lines with their line ends, cut into media sections at each "m=".
    std::vector<std::string_view> lines;
    // Each view keeps its line end, so joining the kept views gives back the original text. A last
    // line without a newline runs to the end of the body.
    for (std::size_t at = 0; at < body.size();) {
        std::size_t end = body.find('\n', at);
        end = end == std::string_view::npos ? body.size() : end + 1;
        lines.push_back(body.substr(at, end - at));
        at = end;
    }
    auto is_crypto = [](std::string_view l) { return l.size() > 8 && l.starts_with("a=crypto:"); };
    // The suite counts only with a space on both sides, so a longer suite name that merely begins
    // with this text does not match, nor does a line that ends right after it.
    auto names_suite = [](std::string_view l) {
        constexpr std::string_view suite = "AES_CM_128_HMAC_SHA1_80";
        for (std::size_t at = l.find(suite); at != std::string_view::npos; at = l.find(suite, at + 1)) {
            const std::size_t after = at + suite.size();
            if (at > 0 && l[at - 1] == ' ' && after < l.size() && l[after] == ' ') return true;
        }
        return false;
    };
    std::vector<bool> keep(lines.size(), true);
    bool dropped = false;
    // Lines before the first "m=" form a section of their own. Starting the search at start + 1
    // steps over the section's own "m=" line, without which end would equal start and the loop
    // would not move on.
    for (std::size_t start = 0; start < lines.size();) {
        std::size_t end = start + 1;
        while (end < lines.size() && !lines[end].starts_with("m=")) ++end;
        std::vector<std::size_t> crypto;
        for (std::size_t i = start; i < end; ++i)
            if (is_crypto(lines[i])) crypto.push_back(i);
        if (crypto.size() >= 2) {
            // The first crypto line is the fallback when none in the section names the preferred
            // suite.
            std::size_t chosen = crypto.front();
            for (std::size_t i : crypto)
                if (names_suite(lines[i])) {
                    chosen = i;
                    break;
                }
            for (std::size_t i : crypto)
                if (i != chosen) keep[i] = false, dropped = true;
        }
        start = end;
    }
    if (!dropped) return std::nullopt;
    WipingText out;
    // The result is never longer than the body, so this one reservation covers every append.
    out.reserve(body.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (keep[i]) out += lines[i];
    return out;
}

// The pair is the request's size and the limit it broke: {1500, 1300} reads "request of 1500 bytes
// is over the 1300-byte datagram limit". Without a pair the text leaves the numbers out.
std::string give_up_text(std::optional<std::pair<std::size_t, std::uint32_t>> oversize) {
    if (!oversize) return "request is over the datagram limit of RFC 3261 section 18.1.1, and no stream transport carried it";
    return "request of " + std::to_string(oversize->first) + " bytes is over the " + std::to_string(oversize->second) +
           "-byte datagram limit of RFC 3261 section 18.1.1, and no stream transport carried it";
}

}  // namespace held

using held::kTooLarge;

// Tells a retry worth keeping from one that has failed: callers leave a request parked on this
// error alone and treat any other as the end of its wait.
bool held::waits_for_stream(const RetryError& e) {
    return e.kind == RetryError::Kind::Send && e.send.kind == SendError::Kind::NeedsStreamTransport;
}

namespace {
using held::waits_for_stream;

// The waiting entries of a map keyed by transaction, in transaction order.
template <class Map>
std::vector<AnyTransactionId> parked_in(const Map& m) {
    // Returns copied ids rather than references, so callers can erase or change entries of the
    // same map while they walk the result. Sorting makes the order independent of how the map
    // stores its entries.
    std::vector<AnyTransactionId> out;
    for (const auto& [tx, entry] : m)
        if (entry.parked) out.push_back(AnyTransactionId(tx));
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

// The INVITEs that wait, in the order of their calls.
std::vector<AnyTransactionId> UserAgent::State::invites_waiting() const {
    // An INVITE without an owning call is filed under handle 0, so it sorts ahead of higher
    // handles instead of being lost from the list.
    std::vector<std::pair<CallHandle, AnyTransactionId>> by_call;
    for (const auto& [invite, refusal] : refusals) {
        if (!refusal.parked) continue;
        auto owner = client_calls.find(invite);
        by_call.emplace_back(owner == client_calls.end() ? CallHandle{} : owner->second, AnyTransactionId(invite));
    }
    std::sort(by_call.begin(), by_call.end());
    std::vector<AnyTransactionId> out;
    for (const auto& [h, tx] : by_call) out.push_back(tx);
    return out;
}

// Gathers each kind of challenged request that waits, and is what update_stream_clock works from.
// A new kind of waiting request has to be added here, or it would get no start time and no
// deadline.
std::vector<AnyTransactionId> UserAgent::State::stream_waiting() const {
    std::vector<AnyTransactionId> out;
    for (const auto& [id, r] : registrations)
        if (r.retry_waiting) out.push_back(*r.retry_waiting);
    for (const auto& more : {invites_waiting(), parked_in(request_refusals), parked_in(parked_offers)})
        out.insert(out.end(), more.begin(), more.end());
    for (const auto& [h, r] : subscriptions)
        if (r.parked_retry) out.push_back(*r.parked_retry);
    for (const auto& [h, m] : sent_messages)
        if (m.parked_retry) out.push_back(*m.parked_retry);
    for (const auto& [h, tx] : publications_waiting()) out.push_back(tx);
    return out;
}

bool UserAgent::State::waiting_for_a_stream() const { return !stream_waiting().empty(); }
// Parked sends count here too, although they have no challenged transaction and so no start time
// in stream_waits.
bool UserAgent::State::wants_a_stream() const { return waiting_for_a_stream() || !parked.empty(); }

// Gives each request its own wait, counted from when it was first seen here, and sets the deadline
// to the earliest end. With a 10 s wait, requests first seen at 0 s and 4 s give a deadline of 10
// s; once the first leaves, the next call moves it to 14 s.
void UserAgent::State::update_stream_clock(Instant now) {
    const auto waiting = stream_waiting();
    if (waiting.empty()) {
        stream_waits.clear();
        stream_deadline.reset();
        return;
    }
    // A request that no longer waits must go, or its old start time would keep the deadline too
    // early.
    std::erase_if(stream_waits, [&](const auto& kv) {
        return std::find(waiting.begin(), waiting.end(), kv.first) == waiting.end();
    });
    // try_emplace keeps the start time of a request already listed; overwriting it would push the
    // deadline back on every call.
    for (AnyTransactionId tx : waiting) stream_waits.try_emplace(tx, now);
    Instant earliest = Instant::max();
    for (const auto& [tx, since] : stream_waits) earliest = std::min(earliest, since);
    stream_deadline = earliest.plus(flows::kFlowWait);
}

// Tries each waiting request again, kind by kind. One that goes has its records moved to the new
// transaction, one that still needs a stream stays as it is, and any other loses its waiting mark.
// Ids are copied out before each loop because the retries change the maps they came from.
void UserAgent::State::resume_what_waited_for_a_stream(Instant now) {
    // 1. Registrations whose challenged REGISTER waits.
    std::vector<std::pair<AccountId, AnyTransactionId>> waiting;
    for (const auto& [id, r] : registrations)
        if (r.retry_waiting) waiting.emplace_back(id, *r.retry_waiting);
    for (auto [id, tx] : waiting) {
        auto d = desk();
        auto creds = registration::credentials_for_challenge(d, id, tx);
        Registration& r = registrations.at(id);
        if (!creds) {
            r.retry_waiting.reset();
            continue;
        }
        auto retried = endpoint.retry_with_credentials(tx, *creds, now);
        if (retried) {
            // The account must be found under the new transaction from here on, so the old key
            // goes and the new one takes its place.
            register_transactions.erase(tx);
            register_transactions.insert_or_assign(*retried, id);
            r.in_flight = *retried;
            r.last_challenge.reset();
            r.retry_waiting.reset();
            r.answered = true;
            // At kMaxCseq the number stays put instead of counting past the limit.
            r.cseq = r.cseq == registration::kMaxCseq ? r.cseq : r.cseq + 1;
            continue;
        }
        if (!waits_for_stream(retried.error())) r.retry_waiting.reset();
    }
    // 2. Refused INVITEs.
    for (AnyTransactionId tx : invites_waiting()) {
        // The dereference holds because invites_waiting wraps nothing but INVITE client
        // transactions.
        const InviteClientId invite = *tx.as<InviteClient>();
        auto owner = client_calls.find(invite);
        // There are two layers: an empty optional means no owning call or no credentials, while an
        // error inside it means the retry was tried and failed. Just the second can be a reason to
        // go on waiting.
        auto retried = owner == client_calls.end() ? std::nullopt : retry_for_call(tx, owner->second, now);
        if (retried && *retried && (*retried)->as<InviteClient>())
            call_retry_went(owner->second, tx, *(*retried)->as<InviteClient>());
        else if (retried && !*retried && waits_for_stream(retried->error()))
            continue;
        else if (auto r = refusals.find(invite); r != refusals.end())
            r->second.parked = false;  // the end of the drain ends the call with its challenge
    }
    // 3. Refused in-dialog requests.
    for (AnyTransactionId tx : parked_in(request_refusals)) {
        auto retried = retry_for_call(tx, request_refusals.at(tx).call, now);
        if (retried && *retried) request_retry_went(tx, **retried);
        else if (!retried || !waits_for_stream(retried->error())) request_refusals.at(tx).parked = false;
    }
    // 4. Re-offers.
    for (AnyTransactionId tx : parked_in(parked_offers)) {
        // The handle is copied because offer_retry_went erases the entry it comes from.
        const CallHandle h = parked_offers.at(tx).call;
        auto retried = retry_for_call(tx, h, now);
        if (retried && *retried) offer_retry_went(h, tx, **retried);
        else if (!retried || !waits_for_stream(retried->error())) parked_offers.at(tx).parked = false;
    }
    // 5, 6. Challenged SUBSCRIBEs and MESSAGEs; one that cannot go keeps its challenge, which
    // the end of the drain reports.
    std::vector<std::pair<SubscriptionHandle, AnyTransactionId>> subscribes;
    for (const auto& [h, r] : subscriptions)
        if (r.parked_retry) subscribes.emplace_back(h, *r.parked_retry);
    for (auto [h, tx] : subscribes) {
        auto d = desk();
        auto creds = registration::credentials_for_challenge(d, subscriptions.at(h).account, tx);
        if (!creds) {
            subscriptions.at(h).parked_retry.reset();
            continue;
        }
        auto retried = endpoint.retry_with_credentials(tx, *creds, now);
        if (retried) subscribe_retry_went(h, tx, *retried);
        else if (!waits_for_stream(retried.error())) subscriptions.at(h).parked_retry.reset();
    }
    std::vector<std::pair<MessageHandle, AnyTransactionId>> messages;
    for (const auto& [h, m] : sent_messages)
        if (m.parked_retry) messages.emplace_back(h, *m.parked_retry);
    for (auto [h, tx] : messages) {
        auto d = desk();
        auto creds = registration::credentials_for_challenge(d, sent_messages.at(h).account, tx);
        if (!creds) {
            sent_messages.at(h).parked_retry.reset();
            continue;
        }
        auto retried = endpoint.retry_with_credentials(tx, *creds, now);
        if (retried) message_retry_went(h, tx, *retried);
        else if (!waits_for_stream(retried.error())) sent_messages.at(h).parked_retry.reset();
    }
    // 7. Challenged PUBLISHes; one that cannot go is handed back to the end of the drain,
    // which reports its challenge unanswered.
    for (auto [h, tx] : publications_waiting()) {
        publication::Publication& p = publications.at(h);
        auto d = desk();
        auto creds = registration::credentials_for_challenge(d, p.account(), tx);
        // Stays empty without credentials, so that case and a retry that failed for good share the
        // second branch below.
        std::optional<std::expected<AnyTransactionId, RetryError>> retried;
        if (creds) retried = endpoint.retry_with_credentials(tx, *creds, now);
        if (retried && *retried) {
            publish_retry_went(h, tx, **retried);
        } else if (!retried || !waits_for_stream(retried->error())) {
            // The challenge is read out of the stream wait before stop_waiting() ends that wait.
            publish_challenges.insert_or_assign(tx, std::pair{h, p.stream_wait()->challenge});
            p.stop_waiting();
        }
    }
    // Sends that were parked without a challenge go last.
    resend_parked(now);
}

// Ends the wait for the selected requests, or for every one when selected is empty. The endpoint
// is told first that no stream is coming; if it then allows datagrams, the requests are tried once
// more, and what still waits afterwards is ended with 513.
void UserAgent::State::give_up_on_a_stream(std::optional<std::vector<AnyTransactionId>> selected, Instant now) {
    stream_deadline.reset();
    bool datagrams_now = false;
    if (selected) {
        // The endpoint is told about destinations, not transactions, so each selected challenge is
        // turned into the address it was bound for.
        std::vector<SocketAddr> destinations;
        for (AnyTransactionId tx : *selected)
            if (auto d = endpoint.challenge_destination(tx)) destinations.push_back(*d);
        datagrams_now = endpoint.no_stream_coming_to(destinations);
    } else {
        datagrams_now = endpoint.no_stream_coming();
    }
    // This retries all waiting requests, not just the selected ones; the chosen() tests below then
    // limit who is given up.
    if (datagrams_now) resume_what_waited_for_a_stream(now);
    const std::string text = held::give_up_text(last_oversize);
    auto chosen = [&](AnyTransactionId tx) {
        return !selected || std::find(selected->begin(), selected->end(), tx) != selected->end();
    };
    // Accounts are collected first and given up in a second loop, so whatever
    // registration::give_up does to the registrations cannot disturb this walk.
    std::vector<AccountId> registrations_given_up;
    for (auto& [id, r] : registrations) {
        if (!r.retry_waiting || !chosen(*r.retry_waiting)) continue;
        (void)endpoint.abandon_challenge(*r.retry_waiting);
        // The transaction is the key here, so the erase has to come before retry_waiting is reset.
        register_transactions.erase(*r.retry_waiting);
        r.retry_waiting.reset();
        r.last_challenge.reset();
        registrations_given_up.push_back(id);
    }
    for (AccountId id : registrations_given_up) {
        auto d = desk();
        registration::give_up(d, id, RegistrationFailure::Unreachable, kTooLarge, std::nullopt);
    }
    // Refused INVITEs: shrunk when their offer can lose crypto lines, else ended with 513.
    for (AnyTransactionId tx : invites_waiting()) {
        if (!chosen(tx)) continue;
        const InviteClientId invite = *tx.as<InviteClient>();
        // Shrinking comes before the challenge is abandoned because it rebuilds the INVITE from
        // the endpoint's record of that challenge. When the shorter INVITE goes, the call lives
        // on.
        if (shrink_waiting_invite(invite, now)) continue;
        (void)endpoint.abandon_challenge(tx);
        auto r = refusals.find(invite);
        if (r == refusals.end()) continue;
        // Copied out, since the refusal is erased before end_branches needs the reason.
        const CallEndReason why = r->second.reason;
        refusals.erase(r);
        // The causes are set on every branch before end_branches ends them.
        for (CallHandle h : branches_of(invite)) calls.at(h).ending_causes = {reason::sip(kTooLarge.code, text)};
        end_branches(invite, why, kTooLarge, std::nullopt, now);
    }
    for (AnyTransactionId tx : parked_in(request_refusals)) {
        if (!chosen(tx)) continue;
        (void)endpoint.abandon_challenge(tx);
        release_request(tx, kTooLarge, now);
    }
    for (AnyTransactionId tx : parked_in(parked_offers)) {
        if (!chosen(tx)) continue;
        (void)endpoint.abandon_challenge(tx);
        // The handle is read before the entry holding it is erased.
        const CallHandle h = parked_offers.at(tx).call;
        parked_offers.erase(tx);
        offer_failed(h, tx, kTooLarge, std::nullopt, now);
    }
    // A challenged SUBSCRIBE or MESSAGE whose stream never came: over, with 513.
    std::vector<SubscriptionHandle> subscriptions_given_up;
    for (const auto& [h, r] : subscriptions)
        if (r.parked_retry && chosen(*r.parked_retry)) subscriptions_given_up.push_back(h);
    for (SubscriptionHandle h : subscriptions_given_up) {
        (void)endpoint.abandon_challenge(*subscriptions.at(h).parked_retry);
        end_subscription(h, SubscriptionEnd::Unreachable, kTooLarge, std::nullopt);
    }
    std::vector<MessageHandle> messages_given_up;
    for (const auto& [h, m] : sent_messages)
        if (m.parked_retry && chosen(*m.parked_retry)) messages_given_up.push_back(h);
    for (MessageHandle h : messages_given_up) {
        (void)endpoint.abandon_challenge(*sent_messages.at(h).parked_retry);
        finish_message(h, kTooLarge, std::nullopt);
    }
    // A publication's: its request ends unanswered with 513, and a queued change goes next.
    for (auto [h, tx] : publications_waiting()) {
        if (!chosen(tx)) continue;
        (void)endpoint.abandon_challenge(tx);
        publication::Publication& p = publications.at(h);
        // The wait is ended before the request is marked unanswered, and pump_publication comes
        // last so that it finds the publication free of both.
        p.stop_waiting();
        p.unanswered(kTooLarge);
        pump_publication(h, now);
    }
}

// Gives up everything at once, whatever its deadline: first the challenged requests, then the
// parked sends, which have no challenge to abandon. The closing drain comes after both.
void UserAgent::State::stream_unavailable(Instant now) {
    give_up_on_a_stream(std::nullopt, now);
    const std::string text = held::give_up_text(last_oversize);
    std::vector<Parked> list = parked.take();
    for (Parked& p : list) {
        // A hang-up still ends its call here and a re-offer fails; ACKs, PRACKs, NOTIFYs,
        // BYEs and subscription refreshes go unsent.
        if (auto* h = std::get_if<Parked::HangUp>(&p.value)) {
            // The call may already have ended, for example when its own INVITE was given up above.
            auto c = calls.find(h->call);
            if (c == calls.end()) continue;
            c->second.ending_causes = {reason::sip(513, text)};
            finish(h->call, CallEndReason::LocalHangup, now, kTooLarge);
        } else if (auto* o = std::get_if<Parked::Reoffer>(&p.value)) {
            auto c = calls.find(o->call);
            if (c == calls.end() || !c->second.incall) continue;
            // Only the change is dropped and reported with 513; the call itself is not ended here.
            c->second.incall->exchange.drop_pending();
            raise(event::SessionChangeFailed{o->call, kTooLarge, std::nullopt, std::nullopt});
        }
    }
    drain(now);
}

// Gives up the requests whose own wait has run out, a wait ending exactly now included. With waits
// begun at 0 s and 4 s and a 10 s limit, 10 s selects just the first. The deadline is cleared on
// the way, and update_stream_clock sets the next one from the starts that remain.
void UserAgent::State::streams_due(Instant now) {
    if (!stream_deadline || *stream_deadline > now) return;
    std::vector<AnyTransactionId> due;
    for (const auto& [tx, since] : stream_waits)
        if (since.plus(flows::kFlowWait) <= now) due.push_back(tx);
    give_up_on_a_stream(std::move(due), now);
}

}  // namespace kelvor::ua
