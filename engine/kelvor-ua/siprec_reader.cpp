// The reader of received recording metadata (RFC 7865): a small, bounded XML reader
// that knows elements, attributes, text, comments, processing instructions and CDATA,
// and refuses what could make a document grow or reach outside itself (a document
// type declaration, entities other than the predefined ones).
#include <array>
#include <charconv>

#include "kelvor-base/text.hpp"
#include "kelvor-ua/siprec_meta.hpp"

namespace kelvor::ua::siprec {

namespace {

constexpr std::size_t kDocumentLimit = 65'535;
constexpr std::size_t kDepthLimit = 32;
constexpr std::size_t kElementLimit = 4'096;
constexpr std::size_t kAttributeLimit = 16;

using Kind = SiprecError::Kind;
std::unexpected<SiprecError> fail(Kind k, std::string_view text = {}) { return std::unexpected(SiprecError::of(k, text)); }

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}
bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The name without its namespace prefix.
std::string_view local(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}


// Appends `raw` with its references resolved, holding the result to the value limit.
std::expected<void, SiprecError> unescape(std::string_view raw, std::string& out) {
    while (!raw.empty()) {
        const auto amp = raw.find('&');
        out.append(raw.substr(0, amp));
        if (amp == std::string_view::npos) break;
        raw.remove_prefix(amp + 1);
        const auto semi = raw.find(';');
        if (semi == std::string_view::npos || semi > 10) return fail(Kind::Malformed, "a reference without its end");
        const std::string_view ref = raw.substr(0, semi);
        raw.remove_prefix(semi + 1);
        if (ref == "amp") out.push_back('&');
        else if (ref == "lt") out.push_back('<');
        else if (ref == "gt") out.push_back('>');
        else if (ref == "quot") out.push_back('"');
        else if (ref == "apos") out.push_back('\'');
        else if (ref.starts_with('#')) {
            const bool hex = ref.size() > 1 && (ref[1] == 'x');
            const std::string_view digits = ref.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
            if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || cp == 0 ||
                cp > 0x10FFFF || surrogate) {
                return fail(Kind::Malformed, "a character reference");
            }
            append_utf8(out, cp);
        } else {
            return fail(Kind::Refused, "an entity reference");
        }
        if (out.size() > Writer::kValueLimit) return fail(Kind::TooLarge, "a value");
    }
    if (out.size() > Writer::kValueLimit) return fail(Kind::TooLarge, "a value");
    return {};
}

struct Tag {
    std::string_view name;
    std::array<std::pair<std::string_view, std::string>, kAttributeLimit> attributes;
    std::size_t count = 0;
    bool closes = false;       // </name>
    bool self_closed = false;  // <name/>

    std::optional<std::string> get(std::string_view n) const {
        for (std::size_t i = 0; i < count; ++i)
            if (attributes[i].first == n) return attributes[i].second;
        return std::nullopt;
    }
};

// Reads the tag starting at `at` (on its "<"), leaving `at` after its ">".
std::expected<Tag, SiprecError> read_tag(std::string_view doc, std::size_t& at) {
    Tag t;
    std::size_t i = at + 1;
    if (i < doc.size() && doc[i] == '/') {
        t.closes = true;
        ++i;
    }
    const std::size_t name_start = i;
    while (i < doc.size() && name_char(doc[i])) ++i;
    t.name = doc.substr(name_start, i - name_start);
    if (t.name.empty()) return fail(Kind::Malformed, "a tag without a name");
    for (;;) {
        while (i < doc.size() && space(doc[i])) ++i;
        if (i >= doc.size()) return fail(Kind::Malformed, "unexpected end");
        if (doc[i] == '>') {
            at = i + 1;
            return t;
        }
        if (!t.closes && doc[i] == '/' && i + 1 < doc.size() && doc[i + 1] == '>') {
            t.self_closed = true;
            at = i + 2;
            return t;
        }
        if (t.closes) return fail(Kind::Malformed, "an end tag with attributes");
        const std::size_t an = i;
        while (i < doc.size() && name_char(doc[i])) ++i;
        const std::string_view attr = doc.substr(an, i - an);
        while (i < doc.size() && space(doc[i])) ++i;
        if (attr.empty() || i >= doc.size() || doc[i] != '=') return fail(Kind::Malformed, "an attribute");
        ++i;
        while (i < doc.size() && space(doc[i])) ++i;
        if (i >= doc.size() || (doc[i] != '"' && doc[i] != '\'')) return fail(Kind::Malformed, "an attribute");
        const char quote = doc[i++];
        const auto end = doc.find(quote, i);
        if (end == std::string_view::npos) return fail(Kind::Malformed, "unexpected end");
        const std::string_view raw = doc.substr(i, end - i);
        if (raw.find('<') != std::string_view::npos) return fail(Kind::Malformed, "an attribute");
        i = end + 1;
        if (t.count == kAttributeLimit) return fail(Kind::TooLarge, "attributes");
        for (std::size_t k = 0; k < t.count; ++k)
            if (t.attributes[k].first == attr) return fail(Kind::Malformed, "a repeated attribute");
        std::string value;
        if (auto u = unescape(raw, value); !u) return std::unexpected(u.error());
        t.attributes[t.count++] = {attr, std::move(value)};
    }
}

// Where a start tag puts what it opens, by its parent and its own local name.
struct Builder {
    Walk walk;
    // Local names of the open elements; [0] is the root.
    std::array<std::string_view, kDepthLimit> open{};
    std::size_t depth = 0;

    std::expected<void, SiprecError> start(const Tag& t) {
        const std::string_view name = local(t.name);
        const std::size_t level = depth;  // the new element's depth: the root is 0
        auto need = [&](std::string_view attr) -> std::expected<std::string, SiprecError> {
            auto v = t.get(attr);
            if (!v) return fail(Kind::MissingAttribute, attr);
            return std::move(*v);
        };
        auto& d = walk.doc;
        using L = Walk::Leaf;
        if (level == 0) {
            if (name != "recording") return fail(Kind::NotRecording);
            return {};
        }
        if (open[0] != "recording") return {};
        const std::string_view parent = open[level - 1];
        if (level == 1) {
            if (name == "datamode") walk.begin(L::Datamode, level);
            else if (name == "group") {
                auto id = need("group_id");
                if (!id) return std::unexpected(id.error());
                d.groups.push_back(Group{std::move(*id), std::nullopt, std::nullopt});
            } else if (name == "session") {
                auto id = need("session_id");
                if (!id) return std::unexpected(id.error());
                d.sessions.push_back(Session{std::move(*id), {}, std::nullopt, std::nullopt, std::nullopt});
            } else if (name == "participant") {
                auto id = need("participant_id");
                if (!id) return std::unexpected(id.error());
                d.participants.push_back(Participant{std::move(*id), {}});
            } else if (name == "stream") {
                auto id = need("stream_id");
                if (!id) return std::unexpected(id.error());
                auto session = need("session_id");
                if (!session) return std::unexpected(session.error());
                d.streams.push_back(Stream{std::move(*id), std::move(*session), std::nullopt});
            } else if (name == "sessionrecordingassoc") {
                auto session = need("session_id");
                if (!session) return std::unexpected(session.error());
                d.session_recording_assocs.push_back(SessionRecordingAssoc{std::move(*session), std::nullopt, std::nullopt});
            } else if (name == "participantsessionassoc") {
                auto id = need("participant_id");
                if (!id) return std::unexpected(id.error());
                auto session = need("session_id");
                if (!session) return std::unexpected(session.error());
                d.participant_session_assocs.push_back(
                    ParticipantSessionAssoc{std::move(*id), std::move(*session), std::nullopt, std::nullopt});
            } else if (name == "participantstreamassoc") {
                auto id = need("participant_id");
                if (!id) return std::unexpected(id.error());
                d.participant_stream_assocs.push_back(ParticipantStreamAssoc{std::move(*id), {}, {}});
            }
            return {};
        }
        if (level == 2) {
            const bool associate = name == "associate-time", disassociate = name == "disassociate-time";
            if (parent == "group" && (associate || disassociate))
                walk.begin(associate ? L::GroupAssociateTime : L::GroupDisassociateTime, level);
            else if (parent == "session") {
                if (name == "sipSessionID") walk.begin(L::SipSessionId, level);
                else if (name == "group-ref") walk.begin(L::GroupRef, level);
                else if (name == "start-time") walk.begin(L::StartTime, level);
                else if (name == "end-time") walk.begin(L::EndTime, level);
            } else if (parent == "stream" && name == "label") {
                walk.begin(L::Label, level);
            } else if (parent == "sessionrecordingassoc" && (associate || disassociate)) {
                walk.begin(associate ? L::RecordingAssociateTime : L::RecordingDisassociateTime, level);
            } else if (parent == "participantsessionassoc" && (associate || disassociate)) {
                walk.begin(associate ? L::ParticipantAssociateTime : L::ParticipantDisassociateTime, level);
            } else if (parent == "participantstreamassoc" && (name == "send" || name == "recv")) {
                walk.begin(name == "send" ? L::Send : L::Recv, level);
            } else if (parent == "participant" && name == "nameID" && !d.participants.empty()) {
                auto aor = need("aor");
                if (!aor) return std::unexpected(aor.error());
                d.participants.back().name_ids.push_back(NameId{std::move(*aor), {}});
            }
            return {};
        }
        if (level == 3 && parent == "nameID" && name == "name" && open[1] == "participant" && !d.participants.empty() &&
            !d.participants.back().name_ids.empty()) {
            d.participants.back().name_ids.back().names.push_back(Name{t.get("xml:lang"), {}});
            walk.begin(L::Name, level);
        }
        return {};
    }
};

}  // namespace

std::expected<RecordingMetadata, SiprecError> RecordingMetadata::parse(std::string_view doc) {
    if (doc.size() > kDocumentLimit) return fail(Kind::TooLarge, "document");
    if (!is_utf8(doc)) return fail(Kind::NotUtf8);
    Builder b;
    std::size_t elements = 0;
    bool root_seen = false, root_closed = false;
    std::size_t at = 0;
    while (at < doc.size()) {
        const auto lt = doc.find('<', at);
        const std::string_view text = doc.substr(at, lt == std::string_view::npos ? doc.npos : lt - at);
        if (b.depth == 0) {
            for (char c : text)
                if (!space(c)) return fail(Kind::Malformed, "text outside the root");
        } else if (b.walk.leaf != Walk::Leaf::None && b.walk.leaf_depth + 1 == b.depth) {
            if (auto u = unescape(text, b.walk.collected); !u) return std::unexpected(u.error());
        } else if (text.find('&') != std::string_view::npos) {
            std::string skipped;
            if (auto u = unescape(text, skipped); !u && u.error().kind == Kind::Refused) return std::unexpected(u.error());
        }
        if (lt == std::string_view::npos) break;
        at = lt;
        const std::string_view rest = doc.substr(at);
        if (rest.starts_with("<!--")) {
            const auto end = rest.find("-->", 4);
            if (end == std::string_view::npos) return fail(Kind::Malformed, "unexpected end");
            at += end + 3;
            continue;
        }
        if (rest.starts_with("<?")) {
            const auto end = rest.find("?>", 2);
            if (end == std::string_view::npos) return fail(Kind::Malformed, "unexpected end");
            at += end + 2;
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            const auto end = rest.find("]]>", 9);
            if (end == std::string_view::npos) return fail(Kind::Malformed, "unexpected end");
            if (b.depth == 0) return fail(Kind::Malformed, "text outside the root");
            if (b.walk.leaf != Walk::Leaf::None && b.walk.leaf_depth + 1 == b.depth) {
                b.walk.collected.append(rest.substr(9, end - 9));
                if (b.walk.collected.size() > Writer::kValueLimit) return fail(Kind::TooLarge, "a value");
            }
            at += end + 3;
            continue;
        }
        if (rest.starts_with("<!")) return fail(Kind::Refused, "a document type declaration");
        auto tag = read_tag(doc, at);
        if (!tag) return std::unexpected(tag.error());
        if (tag->closes) {
            if (b.depth == 0) return fail(Kind::Malformed, "an end tag without its start");
            --b.depth;
            if (local(tag->name) != b.open[b.depth]) return fail(Kind::Malformed, "an end tag that does not match");
            if (auto c = b.walk.close(b.depth); !c) return std::unexpected(c.error());
            if (b.depth == 0) root_closed = true;
            continue;
        }
        if (root_closed) return fail(Kind::Malformed, "a second root");
        if (++elements > kElementLimit) return fail(Kind::TooLarge, "elements");
        if (b.depth == kDepthLimit) return fail(Kind::TooLarge, "nesting");
        if (auto s = b.start(*tag); !s) return std::unexpected(s.error());
        root_seen = true;
        if (tag->self_closed) {
            if (auto c = b.walk.close(b.depth); !c) return std::unexpected(c.error());
            if (b.depth == 0) root_closed = true;
            continue;
        }
        b.open[b.depth++] = local(tag->name);
    }
    if (!root_seen) return fail(Kind::NotRecording);
    if (!root_closed) return fail(Kind::Malformed, "unexpected end");
    return std::move(b.walk.doc);
}

std::expected<RecordingOffer, SiprecError> read_raw_recording_offer(const RawMessage& message) {
    auto parts = recording_parts(message);
    if (!parts) return std::unexpected(parts.error());
    auto metadata = RecordingMetadata::parse(parts->metadata);
    if (!metadata) return std::unexpected(metadata.error());
    return RecordingOffer{std::move(*metadata), parts->sdp};
}

}  // namespace kelvor::ua::siprec
