// Bytes that did not parse: a request whose Via, From, To, Call-ID and CSeq can
// still be read is answered statelessly with 400 or 513 and a reason phrase that
// says what was wrong; anything else (responses, ACKs, broken Vias) is dropped.

#include <string>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-base/saturating.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/builder.hpp"

namespace kelvor {

namespace {

constexpr std::size_t kMaxNameInReason = 64;

// Token characters that may stand in a reason phrase.
bool reason_name_byte(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '\'': case '*': case '+': case '-': case '.': case '_': case '~': return true;
        default: return false;
    }
}

// The size of the value of the field whose line starts at `at`, continuation
// lines included; none when the line has no token name before its colon.
std::optional<std::uint64_t> value_size_at(std::string_view bytes, std::size_t at) {
    if (at >= bytes.size()) return std::nullopt;
    auto line_end = [&](std::size_t from) {
        std::size_t lf = bytes.find('\n', from);
        return lf == std::string_view::npos ? bytes.size() : lf;
    };
    std::size_t end = line_end(at);
    std::string_view line = bytes.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\f' ||
                             name.back() == '\r' || name.back() == '\n'))
        name.remove_suffix(1);
    if (name.empty()) return std::nullopt;
    for (char c : name)
        if (!is_token_byte(static_cast<unsigned char>(c))) return std::nullopt;

    // The field goes on over lines that begin with SP or HT.
    const std::size_t value_start = at + colon + 1;
    std::size_t field_end = end;
    while (field_end < bytes.size() && field_end + 1 < bytes.size() &&
           (bytes[field_end + 1] == ' ' || bytes[field_end + 1] == '\t'))
        field_end = line_end(field_end + 1);
    std::string_view value = bytes.substr(value_start, field_end - std::min(field_end, value_start));
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    return value.size();
}

// The name of the offending field, fit to stand in a reason phrase, or "Header".
std::string reason_name_at(std::string_view bytes, std::size_t at) {
    if (at >= bytes.size()) return "Header";
    std::size_t end = at;
    while (end < bytes.size() && bytes[end] != '\t' && bytes[end] != ' ' && bytes[end] != ':') ++end;
    const std::string_view name = bytes.substr(at, end - at);
    if (name.empty() || name.size() > kMaxNameInReason) return "Header";
    for (char c : name)
        if (!reason_name_byte(c)) return "Header";
    return std::string(name);
}

std::pair<std::uint16_t, std::string> status_for(const ParseError& e, std::string_view bytes) {
    using P = ParseError::Kind;
    switch (e.kind) {
        case P::Empty: return {400, "Empty Message"};
        case P::BadStartLine: return {400, "Malformed Request Line"};
        case P::BadHeaderLine: return {400, "Malformed Header Line"};
        case P::UnterminatedHeaders: return {400, "Headers Not Terminated"};
        case P::BodyTruncated: return {400, "Content-Length Exceeds Message"};
        case P::ConflictingContentLength: return {400, "Conflicting Content-Length"};
        case P::HeaderValueTooLong:
            return {400, reason_name_at(bytes, e.name_at) + " Too Long (limit " + std::to_string(e.limit) + " bytes)"};
        case P::TooManyHeaders: return {400, "Too Many Header Fields (limit " + std::to_string(e.limit) + ")"};
        case P::MessageTooLarge: return {513, "Message Too Large (limit " + std::to_string(e.limit) + " bytes)"};
        case P::MissingContentLength: return {400, "Missing Content-Length"};
    }
    return {400, "Malformed Request Line"};
}

}  // namespace

void Endpoint::answer_unreadable(std::string_view bytes, std::uint64_t total_bytes, const ParseError& error,
                                 const Flow& arrival) {
    saturating_inc(counters_.unreadable_messages);

    std::optional<diag::Decision::Size> size;
    if (error.kind == ParseError::Kind::MessageTooLarge) {
        size = diag::Decision::Size{total_bytes, error.limit};
    } else if (error.kind == ParseError::Kind::HeaderValueTooLong) {
        if (auto n = value_size_at(bytes, error.name_at)) size = diag::Decision::Size{*n, error.limit};
    }

    auto salvaged = salvage_request(bytes, salvage_slots_, config_.message_limits.max_headers);
    auto drop = [&](std::optional<std::string_view> call_id) {
        diag::Decision d = diag::Decision::plain(diag::Reason::MessageDroppedUnreadable);
        d.address = arrival.destination;
        d.protocol = arrival.protocol;
        d.size = size;
        records_.note(call_id, std::move(d));
    };
    if (!salvaged) return drop(std::nullopt);
    const RawMessage& request = *salvaged;
    const std::optional<std::string_view> call_id = diag::call_key(request);
    // An ACK is never answered (RFC 3261 17.1.1.3).
    if (kelvor::method_or_empty(request).is(Method::Known::Ack)) return drop(call_id);
    auto first_via = kelvor::header(request, HeaderName::Known::Via);
    if (!first_via || first_via->size() > config_.message_limits.max_header_value_bytes) return drop(call_id);
    auto top = kelvor::top_via(request);
    if (!top || !ViaRef::parse(*top)) return drop(call_id);

    auto [status, reason] = status_for(error, bytes);
    ResponseBuilder b = ResponseBuilder::for_request(request, StatusCode(status));
    b.to_tag(tokens_.token());
    b.reason = std::move(reason);
    auto built = b.build_refusal();
    if (!built) return drop(call_id);

    const Flow reply =
        flow_for(request, arrival.transport, arrival.destination, arrival.source, arrival.protocol);
    diag::Decision d = diag::Decision::about(request, diag::Reason::RequestRefusedUnreadable, false);
    d.address = reply.destination;
    d.protocol = reply.protocol;
    d.size = size;
    records_.note(call_id, std::move(d));
    queue(Transmit::on(reply, Payload::of_message(*built)));
}

}  // namespace kelvor
