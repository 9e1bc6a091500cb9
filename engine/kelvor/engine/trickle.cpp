// The far end's trickled ICE candidates (RFC 8838, fragments of RFC 8840 in INFO):
// kept on the call's record, under the first credentials heard, until its agent runs.
#include <algorithm>
#include <string_view>

#include "kelvor/engine/media_engine.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor {
namespace {

// One part of a fragment: the session part before the first "m=" line, or a section.
struct Part {
    std::optional<std::string_view> mid;
    std::optional<std::string_view> ufrag;
    std::optional<std::string_view> pwd;
    std::vector<std::string_view> candidates;
    bool end_of_candidates = false;
};

// The session part first, then each section; none when a line is not "x=value".
std::optional<std::vector<Part>> read_fragment(std::string_view text) {
    std::vector<Part> parts(1);
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=') return std::nullopt;
        if (line[0] == 'm') {
            parts.emplace_back();
            continue;
        }
        if (line[0] != 'a') continue;
        const std::string_view attribute = line.substr(2);
        const auto colon = attribute.find(':');
        const std::string_view name = attribute.substr(0, colon);
        const std::string_view value = colon == std::string_view::npos ? std::string_view{} : attribute.substr(colon + 1);
        Part& p = parts.back();
        if (name == "mid") p.mid = value;
        else if (name == "ice-ufrag") p.ufrag = value;
        else if (name == "ice-pwd") p.pwd = value;
        else if (name == "candidate" && !value.empty()) p.candidates.push_back(value);
        else if (name == "end-of-candidates") p.end_of_candidates = true;
    }
    return parts;
}

using Credentials = std::pair<std::string, std::string>;

std::optional<Credentials> credentials_of(const Part& section, const Part& session) {
    if (section.ufrag && section.pwd) return Credentials{std::string(*section.ufrag), std::string(*section.pwd)};
    if (session.ufrag && session.pwd) return Credentials{std::string(*session.ufrag), std::string(*session.pwd)};
    return std::nullopt;
}

// The section a stream identifier names; without one, the first section.
const Part* section_for(const std::vector<Part>& parts, const std::optional<std::string>& mid) {
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!mid || parts[i].mid == std::string_view(*mid)) return &parts[i];
    }
    return nullptr;
}

std::optional<std::string> mid_of(const std::optional<sdp::SessionDescription>& d) {
    if (!d || d->media.empty()) return std::nullopt;
    for (const auto& a : d->media.front().attributes) {
        if (a.name == "mid" && a.value) return std::string(a.value->data(), a.value->size());
    }
    return std::nullopt;
}

// The ICE credentials a description gives its first section, else its session's.
std::optional<Credentials> credentials_in(const sdp::SessionDescription& d) {
    auto find = [](const std::vector<sdp::Attribute>& attributes, std::string_view name) -> std::optional<std::string> {
        for (const auto& a : attributes) {
            if (a.name == name && a.value) return std::string(a.value->data(), a.value->size());
        }
        return std::nullopt;
    };
    if (!d.media.empty()) {
        auto ufrag = find(d.media.front().attributes, "ice-ufrag");
        auto pwd = find(d.media.front().attributes, "ice-pwd");
        if (ufrag && pwd) return Credentials{std::move(*ufrag), std::move(*pwd)};
    }
    auto ufrag = find(d.attributes, "ice-ufrag");
    auto pwd = find(d.attributes, "ice-pwd");
    if (ufrag && pwd) return Credentials{std::move(*ufrag), std::move(*pwd)};
    return std::nullopt;
}

}  // namespace

void MediaEngine::trickled_in(CallHandle call, const std::optional<WipingText>& fragment) {
    if (!fragment) return;
    const auto parts = read_fragment(*fragment);
    if (!parts) return;
    Managed* r = record(call);
    // Until ICE agents run, the catalogue's trickle setting is what says a call trickles.
    if (r == nullptr || r->catalogue.ice_trickle == codec::TrickleMode::Off) return;
    Trickled& heard = r->heard;

    auto mid = mid_of(r->local);
    if (!mid) mid = mid_of(r->remote);
    const Part& session = parts->front();
    const Part* section = section_for(*parts, mid);
    const auto offered = credentials_of(section ? *section : session, session);
    // The far end's current credentials outrank candidates heard under others (an
    // earlier ICE generation).
    if (offered && r->remote && credentials_in(*r->remote) == offered && heard.credentials != offered) {
        heard = Trickled{};
    }
    if (!offered) return;
    if (!heard.credentials) heard.credentials = offered;
    if (heard.credentials != offered) return;
    if (heard.complete) return;

    std::vector<std::string> fresh;
    if (section != nullptr) {
        for (std::string_view c : section->candidates) {
            if (heard.candidates.size() >= Trickled::max_candidates) break;
            if (std::find(heard.candidates.begin(), heard.candidates.end(), c) == heard.candidates.end()) {
                heard.candidates.emplace_back(c);
                fresh.emplace_back(c);
            }
        }
    }
    heard.complete = session.end_of_candidates || (section != nullptr && section->end_of_candidates);
    if (auto slot = share(call)) {
        std::lock_guard lock(slot->mutex);
        if (MediaSession* s = slot->session ? slot->session->media() : nullptr) {
            s->trickle_ice_remote(fresh, *heard.credentials, heard.complete);
        }
    }
}

}  // namespace kelvor
