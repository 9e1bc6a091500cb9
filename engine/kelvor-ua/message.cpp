// Pager-mode MESSAGE (RFC 3428): one request per message, sent outside any dialog, and
// the screening of the ones that arrive inside or outside a dialog.
#include <algorithm>

#include "kelvor-core/msg/access.hpp"
#include "kelvor-ua/agent_state.hpp"

namespace kelvor::ua {

namespace {

// Whether the account's own connection to its server is a stream, so congestion is
// controlled on the first hop.
bool congestion_safe(const Account& a) {
    if (!a.stream_protocol) return false;
    const auto k = a.stream_protocol->kind;
    return k == TransportProtocol::Tcp || k == TransportProtocol::Tls || k == TransportProtocol::Ws ||
           k == TransportProtocol::Wss;
}

// Compares media types without regard to ASCII case, so "Text/HTML" equals "text/html". The sizes
// have to be compared first: std::equal takes its length from a and would read past the end of a
// shorter b.
bool same_text(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Independent of the locale, and bytes outside A to Z pass through unchanged: 'T'
               // is 84, and 84 - 65 + 97 gives 116, which is 't'.
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

// Every check, and the send itself, comes before anything is stored, so a refused call leaves no
// entry behind and uses up no handle. The outcome of a sent message comes later as
// event::MessageSent, raised by finish_message.
std::expected<MessageHandle, UaError> UserAgent::message(AccountId account, const Uri& target,
                                                         std::string_view content_type, std::string_view body,
                                                         Instant now) {
    State& s = *s_;
    auto acc = s.accounts.find(account);
    if (acc == s.accounts.end()) return std::unexpected(UaError::NoSuchAccount{});
    const Account& a = acc->second;
    // The content type is written into a header field, where a CR or LF would end the line and let
    // the rest be read as another field. The error carries the index of the first such byte.
    for (std::size_t i = 0; i < content_type.size(); ++i) {
        const char c = content_type[i];
        if (c == '\r' || c == '\n' || c == '\0') return std::unexpected(UaError::Header{HeaderRefused::control_byte(i)});
    }
    // The ceiling binds only when the first hop is not a stream; a body of exactly kMessageCeiling
    // bytes still passes.
    if (body.size() > State::kMessageCeiling && !congestion_safe(a))
        return std::unexpected(UaError::MessageTooLarge{body.size(), State::kMessageCeiling});
    std::string to = "<" + std::string(target.text()) + ">";
    // One message per target may be outstanding, across all accounts, since only the To text is
    // compared. The entry stays until finish_message, so a message whose retry is parked holds
    // back the next one too.
    if (std::any_of(s.sent_messages.begin(), s.sent_messages.end(), [&](const auto& kv) { return kv.second.to == to; }))
        return std::unexpected(UaError::MessagePending{});
    if (!a.located || a.registrar_address.port == 0) return std::unexpected(UaError::NotLocated{});

    OutgoingRequest req(Method(Method::Known::Message), target, a.transport, a.registrar_address);
    req.to = to;
    req.from = a.sender_value();
    req.call_id = SharedBytes(s.endpoint.token());
    req.with_body(content_type, SharedBytes(body));
    auto sent = s.endpoint.send_request(req, a.credentials.get(), now);
    if (!sent) return std::unexpected(UaError::Send{sent.error()});
    // Both maps are filled before the drain, so an event for the new transaction that is handled
    // there already finds its message.
    const MessageHandle h{++s.next_message};
    s.sent_messages.insert_or_assign(h, State::SentMessage{account, std::move(to), std::nullopt, {}, std::nullopt});
    s.message_transactions.insert_or_assign(AnyTransactionId(*sent), h);
    s.drain(now);
    return h;
}

// The handle is taken by value because message_event passes it straight out of a
// message_transactions entry that is erased here. Both maps are cleared before the event is
// raised, so by then the target no longer counts as pending.
void UserAgent::State::finish_message(MessageHandle h, StatusCode status, std::optional<OwnedMessage> response) {
    sent_messages.erase(h);
    std::erase_if(message_transactions, [&](const auto& kv) { return kv.second == h; });
    raise(event::MessageSent{h, status, std::move(response)});
}

// Moves a message from its challenged transaction to that of the retry. Clearing the challenge
// keeps settle_message_challenges from reporting a 401 that was answered; clearing parked_retry
// lets a second challenge be matched again.
void UserAgent::State::message_retry_went(MessageHandle h, AnyTransactionId old, AnyTransactionId fresh) {
    message_transactions.erase(old);
    auto it = sent_messages.find(h);
    if (it == sent_messages.end()) return;
    message_transactions.insert_or_assign(fresh, h);
    it->second.challenge.reset();
    it->second.parked_retry.reset();
}

// Returns true when the event belonged to a sent message. A challenge takes two events: the 401 or
// 407 response stores it, then Challenged or TokenChallenged for the same transaction finds it and
// tries the retry.
bool UserAgent::State::message_event(Event& e, Instant now) {
    if (auto* r = e.get_if<Event::Response>()) {
        auto t = message_transactions.find(AnyTransactionId(r->transaction));
        if (t == message_transactions.end()) return false;
        const MessageHandle h = t->second;
        // A provisional response is taken without raising anything; the message stays pending.
        if (r->status.code < 200) return true;
        if (r->status.code == 401 || r->status.code == 407) {
            if (auto m = sent_messages.find(h); m != sent_messages.end()) {
                m->second.challenge = r->response;
                m->second.challenge_tx = t->first;
            }
            return true;
        }
        finish_message(h, r->status, r->response);
        return true;
    }
    if (auto* f = e.get_if<Event::RequestFailed>()) {
        auto t = message_transactions.find(AnyTransactionId(f->transaction));
        if (t == message_transactions.end()) return false;
        // A failure without a response is given a status of its own: 503 when the transport
        // failed, 408 for every other reason.
        finish_message(t->second, StatusCode(f->reason == FailureReason::TransportFailed ? 503 : 408), std::nullopt);
        return true;
    }
    if (e.is<Event::Challenged>() || e.is<Event::TokenChallenged>()) {
        const AnyTransactionId tx = e.is<Event::Challenged>() ? e.get_if<Event::Challenged>()->transaction
                                                              : e.get_if<Event::TokenChallenged>()->transaction;
        auto m = std::find_if(sent_messages.begin(), sent_messages.end(), [&](const auto& kv) {
            return kv.second.challenge && !kv.second.parked_retry && kv.second.challenge_tx == tx;
        });
        if (m == sent_messages.end()) return false;
        auto d = desk();
        auto credentials = registration::credentials_for_challenge(d, m->second.account, tx);
        if (!credentials) return true;  // the end of the drain reports the challenge
        auto retried = endpoint.retry_with_credentials(tx, *credentials, now);
        // On any other retry error the challenge stays set with no parked retry, which is just
        // what settle_message_challenges looks for.
        if (retried) message_retry_went(m->first, tx, *retried);
        else if (held::waits_for_stream(retried.error())) m->second.parked_retry = tx;
        return true;
    }
    return false;
}

// Ends the messages whose challenge was neither answered nor parked, with the challenge itself as
// their final response.
void UserAgent::State::settle_message_challenges() {
    std::vector<MessageHandle> refused;
    // The handles are collected first because finish_message erases from sent_messages, which
    // would invalidate the iterator of this loop.
    for (const auto& [h, m] : sent_messages)
        if (m.challenge && !m.parked_retry) refused.push_back(h);
    for (MessageHandle h : refused) {
        // Moved out before finish_message destroys the entry that holds it. The status is read
        // ahead of the second move for the same reason.
        OwnedMessage challenge = std::move(*sent_messages.at(h).challenge);
        const auto status = challenge.raw().kind().status();
        finish_message(h, status.value_or(StatusCode(401)), std::move(challenge));
    }
}

void UserAgent::State::on_incoming_message(std::optional<CallHandle> call, NonInviteServerId transaction,
                                           const OwnedMessage& request, Instant now) {
    const RawMessage raw = request.raw();
    if (raw.body().size() > kMessageReceiveLimit) return respond(transaction, OutgoingResponse(StatusCode(413)), now);
    std::optional<AccountId> account = line_for(raw);
    // A message inside a call falls back to the call's account when the request itself names no
    // line.
    if (!account && call) {
        if (auto c = calls.find(*call); c != calls.end()) account = c->second.account;
    }
    bool accepted = true;
    // The type is checked only when there is exactly one Content-Type and it parses; otherwise the
    // message is accepted as it stands.
    if (header_count(raw, HeaderName::Known::ContentType) == 1) {
        if (auto type = content_type(raw); type && !type->is("text", "plain")) {
            accepted = false;
            const Account* acc = account ? &accounts.at(*account) : nullptr;
            if (acc != nullptr) {
                const std::string wanted = std::string(type->type) + "/" + std::string(type->subtype);
                accepted = std::any_of(acc->message_types.begin(), acc->message_types.end(),
                                       [&](const std::string& t) { return same_text(t, wanted); });
            }
            if (!accepted) {
                // The 415 tells the sender what would be taken: with message_types holding
                // "text/html", Accept reads "text/plain, text/html". Without an account it is
                // "text/plain" alone.
                std::string accept = "text/plain";
                if (acc != nullptr)
                    for (const std::string& t : acc->message_types) accept += ", " + t;
                return respond(transaction,
                               OutgoingResponse(StatusCode(415)).with_header(HeaderName::Known::Accept, accept), now);
            }
        }
    }
    respond(transaction, OutgoingResponse(StatusCode(200)), now);
    raise(event::MessageReceived{account, call, request});
}

}  // namespace kelvor::ua
