// The end-of-call voice quality report (RFC 6035) published to the account's
// collector (RFC 3903): one PUBLISH outside any dialog, neither retried nor followed up.
#include "kelvor-ua/agent_state.hpp"
#include "kelvor-ua/quality_report.hpp"

namespace kelvor::ua {

// Returns false when there is nothing to send: no record of the call, no identity for it, no
// report address on its account, or no located registrar to send through. An error comes only from
// the send itself, and true means the endpoint took the request, not that the collector answered.
std::expected<bool, UaError> UserAgent::send_quality_report(CallHandle call,
                                                             const quality_report::CallQuality& measured, Instant now) {
    State& s = *s_;
    std::optional<CallIdentity> identity;
    std::optional<AccountId> account;
    bool incoming = false;
    // A call still in the table is read there; otherwise the record kept for an ended call
    // supplies the same three values, so the report can go out before or after the call leaves the
    // table.
    if (auto live = s.calls.find(call); live != s.calls.end()) {
        account = live->second.account;
        identity = s.identity_of(live->second);
        incoming = live->second.incoming;
    } else if (auto ended = s.ended_calls.take(call)) {
        account = ended->account;
        if (ended->identity) identity = *ended->identity;
        incoming = ended->incoming;
    }
    if (!account || !identity) return false;
    auto a = s.accounts.find(*account);
    if (a == s.accounts.end() || !a->second.quality_report_uri) return false;
    const Account& acc = a->second;
    if (!acc.located || acc.registrar_address.port == 0) return false;

    const Uri& collector = *acc.quality_report_uri;
    // The collector is only the request URI and the To value; the request is directed to the
    // registrar's address over the account's transport, hence the port check above.
    OutgoingRequest req(Method(Method::Known::Publish), collector, acc.transport, acc.registrar_address);
    req.to = "<" + std::string(collector.text()) + ">";
    req.from = acc.sender_value();
    req.max_forwards = 70;
    req.with_header(HeaderName::Known::Event, "vq-rtcpxr");
    req.with_header(HeaderName::Known::Expires, "0");
    req.with_body("application/vq-rtcpxr", SharedBytes(quality_report::body(*identity, incoming, measured)));
    auto sent = s.endpoint.send_request(req, nullptr, now);
    if (!sent) return std::unexpected(UaError::Send{sent.error()});
    s.drain(now);
    return true;
}

}  // namespace kelvor::ua
