#include "kelvor-ua/siprec_meta.hpp"

#include "kelvor-base/text.hpp"

#include <algorithm>

#include "kelvor-core/msg/access.hpp"

namespace kelvor::ua::siprec {

namespace {

// One UTF-8 scalar at `at`: its code point and length, or none for a malformed
// sequence (overlong forms, surrogates and values past U+10FFFF included).
std::optional<std::pair<char32_t, std::size_t>> scalar_at(std::string_view s, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
    else return std::nullopt;
    if (at + len > s.size()) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[at + i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair{cp, len};
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without Unicode white space at either end; bytes that are not UTF-8 are kept.
std::string_view trim_unicode(std::string_view s) {
    std::size_t begin = 0, end = 0, at = 0;
    bool seen = false;
    while (at < s.size()) {
        auto sc = scalar_at(s, at);
        const std::size_t len = sc ? sc->second : 1;
        if (!sc || !is_space(sc->first)) {
            if (!seen) begin = at, seen = true;
            end = at + len;
        }
        at += len;
    }
    return seen ? s.substr(begin, end - begin) : std::string_view{};
}

template <class T>
bool any_id(const std::vector<T>& items, std::string T::*field, std::string_view id) {
    return std::any_of(items.begin(), items.end(), [&](const T& t) { return t.*field == id; });
}

}  // namespace

std::string SiprecError::message() const {
    switch (kind) {
        case Kind::Malformed: return "malformed recording metadata: " + text;
        case Kind::Refused: return "refused: " + text;
        case Kind::TooLarge: return "too large: " + text;
        case Kind::NotUtf8: return "not UTF-8";
        case Kind::NotRecording: return "not a recording metadata document";
        case Kind::MissingAttribute: return "missing attribute " + text;
        case Kind::UnknownReference: return text + " refers to nothing";
        case Kind::IllegalValue: return "illegal value: " + text;
        case Kind::UnknownLabel: return "a stream label is not in the SDP";
        case Kind::Multipart: return "multipart body: " + multipart.message();
        case Kind::MissingPart: return "no " + text + " part";
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// The writer

std::expected<void, SiprecError> Writer::escaped(std::string_view text, bool in_attribute) {
    static constexpr std::string_view kTooLong = "a value too long to read back";
    if (text.size() > kValueLimit) return std::unexpected(SiprecError::illegal(kTooLong));
    const std::size_t mark = out_.size();
    std::size_t at = 0;
    while (at < text.size()) {
        auto sc = scalar_at(text, at);
        if (!sc) return std::unexpected(SiprecError::of(SiprecError::Kind::NotUtf8));
        const auto [c, len] = *sc;
        switch (c) {
            case '&': out_.append("&amp;"); break;
            case '\'': out_.append("&apos;"); break;
            case '<': out_.append("&lt;"); break;
            case '>': out_.append("&gt;"); break;
            case '"': out_.append("&quot;"); break;
            case '\r': out_.append("&#13;"); break;
            case '\t': out_.append(in_attribute ? "&#9;" : "\t"); break;
            case '\n': out_.append(in_attribute ? "&#10;" : "\n"); break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                    return std::unexpected(SiprecError::illegal("a control character"));
                if ((c & 0xFFFE) == 0xFFFE) return std::unexpected(SiprecError::illegal("a character XML excludes"));
                out_.append(text.substr(at, len));
        }
        at += len;
        if (out_.size() - mark > kValueLimit) return std::unexpected(SiprecError::illegal(kTooLong));
    }
    return {};
}

std::expected<void, SiprecError> Writer::start(std::size_t depth, std::string_view name,
                                               std::span<const Attribute> attributes) {
    indent(depth);
    out_.push_back('<');
    out_.append(name);
    for (const auto& [key, value] : attributes) {
        if (value.empty()) return std::unexpected(SiprecError::illegal("an empty attribute"));
        out_.push_back(' ');
        out_.append(key);
        out_.append("=\"");
        if (auto e = escaped(value, true); !e) return e;
        out_.push_back('"');
    }
    out_.push_back('>');
    return {};
}

std::expected<void, SiprecError> Writer::open(std::size_t depth, std::string_view name,
                                              std::span<const Attribute> attributes) {
    if (auto e = start(depth, name, attributes); !e) return e;
    out_.push_back('\n');
    return {};
}

std::expected<void, SiprecError> Writer::leaf(std::size_t depth, std::string_view name,
                                              std::span<const Attribute> attributes, std::string_view text) {
    if (auto e = start(depth, name, attributes); !e) return e;
    if (auto e = escaped(text, false); !e) return e;
    out_.append("</");
    out_.append(name);
    out_.append(">\n");
    return {};
}

void Writer::close(std::size_t depth, std::string_view name) {
    indent(depth);
    out_.append("</");
    out_.append(name);
    out_.append(">\n");
}

// ---------------------------------------------------------------------------------------
// The document

std::expected<void, SiprecError> RecordingMetadata::validate() const {
    if (partial) return {};
    auto unknown = [](std::string_view shown) {
        return std::unexpected(SiprecError::of(SiprecError::Kind::UnknownReference, shown));
    };
    for (const auto& s : sessions)
        if (s.group_ref && !any_id(groups, &Group::group_id, *s.group_ref)) return unknown("group-ref");
    for (const auto& s : streams)
        if (!any_id(sessions, &Session::session_id, s.session_id)) return unknown("stream session_id");
    for (const auto& a : session_recording_assocs)
        if (!any_id(sessions, &Session::session_id, a.session_id)) return unknown("sessionrecordingassoc");
    for (const auto& a : participant_session_assocs)
        if (!any_id(participants, &Participant::participant_id, a.participant_id) ||
            !any_id(sessions, &Session::session_id, a.session_id))
            return unknown("participantsessionassoc");
    for (const auto& a : participant_stream_assocs) {
        if (!any_id(participants, &Participant::participant_id, a.participant_id))
            return unknown("participantstreamassoc");
        for (const auto* ids : {&a.send, &a.recv})
            for (const auto& id : *ids)
                if (!any_id(streams, &Stream::stream_id, id)) return unknown("participantstreamassoc stream");
    }
    return {};
}

std::expected<std::string, SiprecError> RecordingMetadata::to_xml() const {
    if (auto v = validate(); !v) return std::unexpected(v.error());
    Writer w;
    w.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    w.raw("<recording xmlns=\"urn:ietf:params:xml:ns:recording:1\">\n");
    std::expected<void, SiprecError> ok;
    // Each step runs only while everything before it was written.
    auto step = [&](auto&& f) {
        if (ok) ok = f();
    };
    auto times = [&](std::size_t depth, const std::optional<std::string>& assoc,
                     const std::optional<std::string>& dis) -> std::expected<void, SiprecError> {
        if (assoc)
            if (auto e = w.leaf(depth, "associate-time", {}, *assoc); !e) return e;
        if (dis)
            if (auto e = w.leaf(depth, "disassociate-time", {}, *dis); !e) return e;
        return {};
    };
    auto optional_leaf = [&](std::string_view name, const std::optional<std::string>& v) {
        step([&] { return v ? w.leaf(2, name, {}, *v) : std::expected<void, SiprecError>{}; });
    };
    step([&] { return w.leaf(1, "datamode", {}, partial ? "partial" : "complete"); });
    for (const auto& g : groups) {
        const Attribute a[] = {{"group_id", g.group_id}};
        step([&] { return w.open(1, "group", a); });
        step([&] { return times(2, g.associate_time, g.disassociate_time); });
        if (ok) w.close(1, "group");
    }
    for (const auto& s : sessions) {
        const Attribute a[] = {{"session_id", s.session_id}};
        step([&] { return w.open(1, "session", a); });
        for (const auto& id : s.sip_session_ids) step([&] { return w.leaf(2, "sipSessionID", {}, id); });
        optional_leaf("group-ref", s.group_ref);
        optional_leaf("start-time", s.start_time);
        optional_leaf("end-time", s.end_time);
        if (ok) w.close(1, "session");
    }
    for (const auto& p : participants) {
        const Attribute a[] = {{"participant_id", p.participant_id}};
        step([&] { return w.open(1, "participant", a); });
        for (const auto& n : p.name_ids) {
            const Attribute aor[] = {{"aor", n.aor}};
            step([&] { return w.open(2, "nameID", aor); });
            for (const auto& name : n.names) {
                step([&] {
                    if (!name.lang) return w.leaf(3, "name", {}, name.text);
                    const Attribute lang[] = {{"xml:lang", *name.lang}};
                    return w.leaf(3, "name", lang, name.text);
                });
            }
            if (ok) w.close(2, "nameID");
        }
        if (ok) w.close(1, "participant");
    }
    for (const auto& s : streams) {
        const Attribute a[] = {{"stream_id", s.stream_id}, {"session_id", s.session_id}};
        step([&] { return w.open(1, "stream", a); });
        optional_leaf("label", s.label);
        if (ok) w.close(1, "stream");
    }
    for (const auto& r : session_recording_assocs) {
        const Attribute a[] = {{"session_id", r.session_id}};
        step([&] { return w.open(1, "sessionrecordingassoc", a); });
        step([&] { return times(2, r.associate_time, r.disassociate_time); });
        if (ok) w.close(1, "sessionrecordingassoc");
    }
    for (const auto& r : participant_session_assocs) {
        const Attribute a[] = {{"participant_id", r.participant_id}, {"session_id", r.session_id}};
        step([&] { return w.open(1, "participantsessionassoc", a); });
        step([&] { return times(2, r.associate_time, r.disassociate_time); });
        if (ok) w.close(1, "participantsessionassoc");
    }
    for (const auto& r : participant_stream_assocs) {
        const Attribute a[] = {{"participant_id", r.participant_id}};
        step([&] { return w.open(1, "participantstreamassoc", a); });
        for (const auto& id : r.send) step([&] { return w.leaf(2, "send", {}, id); });
        for (const auto& id : r.recv) step([&] { return w.leaf(2, "recv", {}, id); });
        if (ok) w.close(1, "participantstreamassoc");
    }
    if (!ok) return std::unexpected(ok.error());
    w.raw("</recording>\n");
    return std::move(w).take();
}

RecordingMetadata RecordedCall::metadata() const {
    RecordingMetadata m;
    if (group_id) m.groups.push_back(Group{*group_id, associate_time, std::nullopt});
    Session s{session_id, {}, group_id, std::nullopt, std::nullopt};
    if (sip_session_id) s.sip_session_ids.push_back(*sip_session_id);
    m.sessions.push_back(std::move(s));
    m.session_recording_assocs.push_back(SessionRecordingAssoc{session_id, associate_time, std::nullopt});
    for (const auto& party : parties) {
        NameId id{party.aor, {}};
        if (party.name) id.names.push_back(Name{std::nullopt, *party.name});
        m.participants.push_back(Participant{party.participant_id, {std::move(id)}});
        ParticipantStreamAssoc streams{party.participant_id, {}, {}};
        for (const auto& st : party.streams) {
            m.streams.push_back(Stream{st.stream_id, session_id, st.label});
            streams.send.push_back(st.stream_id);
        }
        m.participant_session_assocs.push_back(
            ParticipantSessionAssoc{party.participant_id, session_id, associate_time, std::nullopt});
        for (const auto& other : parties) {
            if (other.participant_id == party.participant_id) continue;
            for (const auto& st : other.streams) streams.recv.push_back(st.stream_id);
        }
        m.participant_stream_assocs.push_back(std::move(streams));
    }
    return m;
}

std::string metadata_id(std::span<const std::uint8_t, 16> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(24);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (n > 1) v |= std::uint32_t{bytes[i + 1]} << 8;
        if (n > 2) v |= bytes[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back(n > 2 ? kAlphabet[v & 63] : '=');
    }
    return out;
}

std::expected<BuiltMultipart, MultipartError> written_session_body(std::string_view sdp, std::string_view metadata) {
    auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    return MultipartBuilder("mixed")
        .part(MultipartPart{"application/sdp", bytes(sdp), std::nullopt, std::nullopt})
        .part(MultipartPart{"application/rs-metadata+xml", bytes(metadata), std::string("recording-session"),
                            std::nullopt})
        .build();
}

namespace {

const BodyPart* first_with_disposition(const Multipart& level, std::string_view disposition) {
    for (const BodyPart& part : level.parts) {
        if (const Multipart* inner = part.nested()) {
            if (auto* found = first_with_disposition(*inner, disposition)) return found;
            continue;
        }
        if (part.disposition && part.disposition->is(disposition)) return &part;
    }
    return nullptr;
}

}  // namespace

std::expected<RecordingParts, SiprecError> recording_parts(const RawMessage& message) {
    static constexpr std::uint32_t kBodyLimit = 65535;
    auto missing = [](std::string_view what) { return std::unexpected(SiprecError::of(SiprecError::Kind::MissingPart, what)); };
    auto multipart_error = [](MultipartError e) {
        SiprecError out = SiprecError::of(SiprecError::Kind::Multipart);
        out.multipart = e;
        return std::unexpected(out);
    };
    auto type = content_type(message);
    if (!type) return missing("multipart");
    const std::string_view body = message.body();
    if (body.size() > kBodyLimit)
        return multipart_error(MultipartError::with_limit(MultipartError::Kind::TooLarge, kBodyLimit));
    msg::multipart::Limits limits{32, 4, kBodyLimit, 16, 32};
    auto level = msg::multipart::Reader::level(limits, *type, body, 1);
    if (!level) return multipart_error(level.error());
    const BodyPart* sdp = level->find("application", "sdp");
    if (!sdp) return missing("application/sdp");
    const BodyPart* meta = first_with_disposition(*level, "recording-session");
    if (!meta) meta = level->find("application", "rs-metadata+xml");
    if (!meta) meta = level->find("application", "rs-metadata");
    if (!meta) return missing("application/rs-metadata+xml");
    return RecordingParts{sdp->body, meta->body};
}

// ---------------------------------------------------------------------------------------
// The reader's leaf step

std::expected<void, SiprecError> Walk::close(std::size_t depth) {
    if (leaf == Leaf::None || leaf_depth != depth) return {};
    const Leaf kind = leaf;
    leaf = Leaf::None;
    std::string text(trim_unicode(collected));
    collected.clear();
    auto set = [&]<class T>(std::vector<T>& items, std::optional<std::string> T::*field) {
        if (!items.empty()) items.back().*field = std::move(text);
    };
    switch (kind) {
        case Leaf::None: break;
        case Leaf::Datamode:
            if (ascii_iequals(text, "complete")) doc.partial = false;
            else if (ascii_iequals(text, "partial")) doc.partial = true;
            else return std::unexpected(SiprecError::of(SiprecError::Kind::Malformed, "datamode"));
            break;
        case Leaf::GroupAssociateTime: set(doc.groups, &Group::associate_time); break;
        case Leaf::GroupDisassociateTime: set(doc.groups, &Group::disassociate_time); break;
        case Leaf::SipSessionId:
            if (!doc.sessions.empty()) doc.sessions.back().sip_session_ids.push_back(std::move(text));
            break;
        case Leaf::GroupRef: set(doc.sessions, &Session::group_ref); break;
        case Leaf::StartTime: set(doc.sessions, &Session::start_time); break;
        case Leaf::EndTime: set(doc.sessions, &Session::end_time); break;
        case Leaf::Label: set(doc.streams, &Stream::label); break;
        case Leaf::RecordingAssociateTime:
            set(doc.session_recording_assocs, &SessionRecordingAssoc::associate_time);
            break;
        case Leaf::RecordingDisassociateTime:
            set(doc.session_recording_assocs, &SessionRecordingAssoc::disassociate_time);
            break;
        case Leaf::ParticipantAssociateTime:
            set(doc.participant_session_assocs, &ParticipantSessionAssoc::associate_time);
            break;
        case Leaf::ParticipantDisassociateTime:
            set(doc.participant_session_assocs, &ParticipantSessionAssoc::disassociate_time);
            break;
        case Leaf::Send:
        case Leaf::Recv: {
            if (doc.participant_stream_assocs.empty()) break;
            auto& a = doc.participant_stream_assocs.back();
            if (a.send.size() + a.recv.size() >= kStreamReferences)
                return std::unexpected(SiprecError::of(SiprecError::Kind::TooLarge, "stream references"));
            (kind == Leaf::Send ? a.send : a.recv).push_back(std::move(text));
            break;
        }
        case Leaf::Name:
            if (!doc.participants.empty() && !doc.participants.back().name_ids.empty() &&
                !doc.participants.back().name_ids.back().names.empty())
                doc.participants.back().name_ids.back().names.back().text = std::move(text);
            break;
    }
    return {};
}

}  // namespace kelvor::ua::siprec
