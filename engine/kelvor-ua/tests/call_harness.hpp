#pragma once
// The far end of a call: answers to the INVITEs the agent sends, and the ACK and BYE of
// an incoming call, written as SIP text from what the agent sent.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace kelvor::ua::testing {

inline std::string_view head_of(std::string_view message) { return message.substr(0, message.find("\r\n\r\n")); }

// The value of a header line of the message, or none.
inline std::optional<std::string> field_of(std::string_view message, std::string_view name) {
    std::string_view head = head_of(message);
    const std::string needle = "\r\n" + std::string(name) + ": ";
    auto at = head.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    at += needle.size();
    return std::string(head.substr(at, head.find("\r\n", at) - at));
}

inline std::string body_of(std::string_view message) {
    auto at = message.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string{} : std::string(message.substr(at + 4));
}

inline std::string tag_of(std::string_view field_value) {
    auto at = field_value.find(";tag=");
    if (at == std::string_view::npos) return {};
    field_value.remove_prefix(at + 5);
    return std::string(field_value.substr(0, field_value.find_first_of(";>")));
}

// The request line's method and URI.
inline std::string request_line(std::string_view message) { return std::string(message.substr(0, message.find("\r\n"))); }

// The requests among the transmits, as text.
inline std::vector<std::string> requests_in(const std::vector<Transmit>& sent, std::string_view method = {}) {
    std::vector<std::string> out;
    for (const auto& t : sent) {
        std::string_view b = t.payload.bytes();
        if (b.starts_with("SIP/2.0")) continue;
        if (!method.empty() && !b.starts_with(std::string(method) + " ")) continue;
        out.emplace_back(b);
    }
    return out;
}

inline std::vector<std::string> responses_in(const std::vector<Transmit>& sent) {
    std::vector<std::string> out;
    for (const auto& t : sent)
        if (t.payload.bytes().starts_with("SIP/2.0")) out.emplace_back(t.payload.bytes());
    return out;
}

// A response to the request, with the To tag added when given and a Contact for a
// dialog-making answer.
inline std::string answer_to(std::string_view request, std::uint16_t status, std::string_view to_tag = "bob1",
                             const std::vector<std::pair<std::string, std::string>>& headers = {},
                             std::string_view sdp = {}) {
    std::string out = "SIP/2.0 " + std::to_string(status) + " Answer\r\n";
    std::string_view head = head_of(request);
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos) {
        const std::size_t next = head.find("\r\n", at + 2);
        std::string_view line = head.substr(at + 2, next == std::string_view::npos ? head.npos : next - at - 2);
        at = next;
        if (line.starts_with("Via:") || line.starts_with("From:") || line.starts_with("Call-ID:") ||
            line.starts_with("CSeq:")) {
            out.append(line).append("\r\n");
        } else if (line.starts_with("To:")) {
            out.append(line);
            if (!to_tag.empty() && line.find(";tag=") == std::string_view::npos) out.append(";tag=").append(to_tag);
            out.append("\r\n");
        }
    }
    if (status > 100 && status < 300 && !to_tag.empty()) out += "Contact: <sip:bob@198.51.100.7:5060>\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    if (!sdp.empty()) out += "Content-Type: application/sdp\r\n";
    out += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n";
    out.append(sdp);
    return out;
}

inline const std::string& offer_sdp() {
    static const std::string sdp =
        crlf("v=0\no=- 1 1 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\nm=audio 5004 RTP/AVP 0 8\n");
    return sdp;
}
inline const std::string& our_sdp() {
    static const std::string sdp =
        crlf("v=0\no=- 2 2 IN IP4 192.0.2.10\ns=-\nc=IN IP4 192.0.2.10\nt=0 0\nm=audio 4000 RTP/AVP 0\n");
    return sdp;
}

// SipRequest writes CRLF itself: its body is given with bare line feeds.
inline std::string lf(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '\r') out.push_back(c);
    return out;
}

// A request of the far end inside the call its INVITE opened, where this end's tag is
// `our_tag`: same Call-ID, From and Via host, no body and no extra fields.
inline SipRequest in_dialog_of(const SipRequest& invite, std::string method, std::uint32_t cseq,
                               std::string_view our_tag) {
    SipRequest r = invite;
    r.method = std::move(method);
    r.cseq = cseq;
    r.branch = "z9hG4bKin" + std::to_string(r.cseq) + r.method;
    r.to = "<sip:alice@192.0.2.10>;tag=" + std::string(our_tag);
    r.content_type.clear();
    r.body.clear();
    r.headers.clear();
    return r;
}

template <class T>
std::vector<T> events_of(const std::vector<UaEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events)
        if (auto* x = e.get_if<T>()) out.push_back(*x);
    return out;
}

}  // namespace kelvor::ua::testing
