/*
 * Turns redirect targets and diversion reasons into header text and picks, from a received 3xx,
 * the targets worth trying next. A Redirect begins in with_status, which is the gate on the status
 * range, and then gathers targets and a reason through chained calls. In the other direction,
 * candidates filters the Contacts against what the call has tried or queued and sorts what is
 * left; it returns a fresh list and leaves the call's own lists to its caller.
 */
#include "kelvor-ua/redirect.hpp"

#include <algorithm>
#include <unordered_set>

#include "kelvor-core/msg/access.hpp"

namespace kelvor::ua::redirect {

std::expected<Redirect, UaError> Redirect::with_status(std::uint16_t status) {
    if (status < 300 || status > 399) return std::unexpected(UaError::NotARedirection{status});
    return Redirect(status);
}

// Callable on an rvalue only, so a chain moves one object along and its target list is never
// copied.
Redirect Redirect::to(Uri target) && {
    targets_.push_back(std::move(target));
    return std::move(*this);
}

Redirect Redirect::diverted(std::string_view reason) && {
    diversion_ = std::string(reason);
    return std::move(*this);
}

std::string contact_value(const std::vector<Uri>& targets) {
    std::string out;
    for (const Uri& t : targets) {
        if (!out.empty()) out += ", ";
        out += '<';
        out += t.text();
        out += '>';
    }
    return out;
}

namespace {

bool token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

}  // namespace

std::string reason_text(std::string_view reason) {
    if (!reason.empty() && std::all_of(reason.begin(), reason.end(), token_char)) return std::string(reason);
    std::string out = "\"";
    for (char c : reason) {
        const auto b = static_cast<unsigned char>(c);
        // A line break kept here would end the header field early. The cast to unsigned char keeps
        // bytes from 128 up out of this test, where a signed char would read as negative.
        if (b < 32 || b == 127) continue;
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string diversion_value(std::string_view to_uri, std::string_view reason) {
    std::string out = "<";
    out += to_uri;
    out += ">;reason=";
    out += reason_text(reason);
    out += ";counter=1";
    return out;
}

std::vector<Uri> candidates(const RawMessage& response, const Redirection& known, const Uri& current) {
    struct Candidate {
        Uri uri;
        std::uint16_t q;
    };
    std::vector<Candidate> found;
    auto contacts = kelvor::contact(response);
    if (!contacts) return {};
    const bool secure = current.scheme().kind == UriScheme::Sips;
    // A 3xx may list thousands of Contacts: duplicates are found by hashing, not by scanning.
    std::unordered_set<std::string_view> texts;
    // The set holds views into the texts of `known`, so those lists must stay unchanged while it
    // is in use.
    for (const Uri& u : known.tried) texts.insert(u.text());
    for (const Uri& u : known.pending) texts.insert(u.text());
    for (auto entry : contacts->entries) {
        // One unreadable Contact costs only itself; the others are still considered.
        if (!entry) continue;
        auto parsed = Uri::parse(entry->uri_text);
        if (!parsed) continue;
        Uri u = parsed->as_request_uri();
        const auto kind = u.scheme().kind;
        // Only what a call can be placed to, and never from sips down to anything weaker.
        if (kind == UriScheme::Other || (secure && kind != UriScheme::Sips)) continue;
        auto q = entry->q();
        // A q that is missing or unreadable counts as 1000.
        found.push_back(Candidate{std::move(u), q && *q ? **q : std::uint16_t{1000}});
        // The text is the Uri's shared text, which lives as long as `found` does.
        if (!texts.insert(found.back().uri.text()).second) found.pop_back();
    }
    // Stability keeps the given order among equals: q values 500, 1000, 500 come out as second,
    // first, third.
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.q > b.q; });
    std::vector<Uri> out;
    out.reserve(found.size());
    for (auto& c : found) out.push_back(std::move(c.uri));
    return out;
}

}  // namespace kelvor::ua::redirect
