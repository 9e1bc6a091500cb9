#include "kelvor-ua/documents/presence.hpp"

#include <array>

#include "kelvor-base/text.hpp"
#include "kelvor-ua/documents/tree.hpp"

namespace kelvor::ua {

namespace presence_doc {

using Children = std::vector<XmlNode>;
using Limits = Presence::Limits;

std::unexpected<PresenceError> fail(PresenceError e) { return std::unexpected(e); }

// A qvalue in thousandths: "0" or "1", then optionally "." and at most three digits,
// only zeros after a "1".
std::optional<std::uint16_t> qvalue(std::string_view s) noexcept {
    if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
    const bool one = s[0] == '1';
    s.remove_prefix(1);
    if (s.empty()) return one ? 1'000 : 0;
    if (s[0] != '.' || s.size() > 4) return std::nullopt;
    s.remove_prefix(1);
    unsigned value = 0;
    unsigned scale = 100;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value += static_cast<unsigned>(c - '0') * scale;
        scale /= 10;
    }
    if (one) return value == 0 ? std::optional<std::uint16_t>(1'000) : std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::expected<std::vector<Note>, PresenceError> read_notes(const Children& children) {
    std::vector<Note> out;
    for (const auto& n : children) {
        if (n.name != "note") continue;
        if (out.size() == Limits::notes) return fail(PresenceError::too_large("notes"));
        const auto text = dialoginfo::trim_ascii(n.text);
        if (!is_utf8(text)) return fail(PresenceError::not_utf8());
        Note note{std::string(text)};
        auto lang = dialoginfo::Attributes(n.attributes).text("lang");
        if (!lang) return fail(lang.error());
        note.lang = std::move(*lang);
        out.push_back(std::move(note));
    }
    return out;
}

std::expected<Tuple, PresenceError> read_tuple(const XmlNode& node) {
    Tuple t;
    auto id = dialoginfo::Attributes(node.attributes).text("id");
    if (!id) return fail(id.error());
    if (!*id) return fail(PresenceError::malformed("a tuple with no id"));
    t.id = std::move(**id);
    const auto* status = XmlNode::child(node.children, "status");
    if (!status) return fail(PresenceError::malformed("a tuple with no status"));
    auto basic = XmlNode::child_text(status->children, "basic");
    if (!basic) return fail(basic.error());
    if (*basic) {
        if (**basic == "open") {
            t.basic = Basic::Open;
        } else if (**basic == "closed") {
            t.basic = Basic::Closed;
        } else {
            return fail(PresenceError::malformed("basic is neither open nor closed"));
        }
    }
    if (const auto* contact = XmlNode::child(node.children, "contact")) {
        const auto uri = dialoginfo::trim_ascii(contact->text);
        if (!is_utf8(uri)) return fail(PresenceError::not_utf8());
        Contact c{std::string(uri), {}};
        auto priority = dialoginfo::Attributes(contact->attributes).value("priority");
        if (!priority) return fail(priority.error());
        if (*priority) {
            c.priority = qvalue(**priority);
            if (!c.priority) return fail(PresenceError::malformed("priority is not a qvalue"));
        }
        t.contact = std::move(c);
    }
    auto notes = read_notes(node.children);
    if (!notes) return fail(notes.error());
    t.notes = std::move(*notes);
    auto timestamp = XmlNode::child_text(node.children, "timestamp");
    if (!timestamp) return fail(timestamp.error());
    t.timestamp = std::move(*timestamp);
    return t;
}

std::expected<std::optional<Person>, PresenceError> read_person(const XmlNode* node) {
    if (!node) return std::nullopt;
    auto id = dialoginfo::Attributes(node->attributes).text("id");
    if (!id) return fail(id.error());
    if (!*id) return std::nullopt;
    Person p{std::move(**id), {}};
    const auto* activities = XmlNode::child(node->children, "activities");
    if (!activities) return p;
    constexpr std::array<std::string_view, 5> known{"away", "busy", "on-the-phone", "meeting", "vacation"};
    for (const auto& a : activities->children) {
        if (a.name == "note") continue;
        if (p.activities.size() == Limits::activities) return fail(PresenceError::too_large("activities"));
        Activity activity;
        std::size_t i = 0;
        while (i < known.size() && a.name != known[i]) ++i;
        if (i < known.size()) {
            activity.kind = static_cast<Activity::Kind>(i);
        } else if (a.name == "other") {
            const auto text = dialoginfo::trim_ascii(a.text);
            if (!is_utf8(text)) return fail(PresenceError::not_utf8());
            activity = {Activity::Kind::Other, std::string(text)};
        } else {
            if (!is_utf8(a.name)) return fail(PresenceError::not_utf8());
            activity = {Activity::Kind::Unlisted, std::string(a.name)};
        }
        p.activities.push_back(std::move(activity));
    }
    return p;
}

// ---- writing --------------------------------------------------------------------------

std::unexpected<PresenceError> unwritable(std::string_view phrase) {
    return std::unexpected(PresenceError::unwritable(phrase));
}

// An XML name as ids and activity names are written: an ASCII letter or "_", then
// letters, digits, "-", "." or "_".
bool is_name(std::string_view s) noexcept {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (s.empty() || !letter(s[0])) return false;
    for (const char c : s.substr(1))
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    return true;
}

// Appends `text` escaped for element content and attribute values alike. Control
// characters other than tab, line feed and carriage return, U+FFFE, U+FFFF and bytes
// that are not UTF-8 cannot be carried.
std::expected<void, PresenceError> escape(std::string& out, std::string_view text) {
    if (!is_utf8(text)) return unwritable("a character XML cannot carry");
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '&': out += "&amp;"; continue;
            case '\'': out += "&apos;"; continue;
            case '<': out += "&lt;"; continue;
            case '>': out += "&gt;"; continue;
            case '"': out += "&quot;"; continue;
            case '\t':
            case '\n':
            case '\r': out += c; continue;
            default: break;
        }
        if (static_cast<unsigned char>(c) < 0x20) return unwritable("a character XML cannot carry");
        if (c == '\xEF' && i + 2 < text.size() && text[i + 1] == '\xBF' && (text[i + 2] == '\xBE' || text[i + 2] == '\xBF'))
            return unwritable("a character XML cannot carry");
        out += c;
    }
    return {};
}

std::expected<void, PresenceError> write_note(std::string& out, const Note& n, std::string_view indent) {
    out += indent;
    out += "<note";
    if (n.lang) {
        out += " xml:lang=\"";
        if (auto r = escape(out, *n.lang); !r) return r;
        out += '"';
    }
    out += '>';
    if (auto r = escape(out, n.text); !r) return r;
    out += "</note>\n";
    return {};
}

void write_priority(std::string& out, std::uint16_t thousandths) {
    if (thousandths == 1'000) {
        out += '1';
        return;
    }
    if (thousandths == 0) {
        out += '0';
        return;
    }
    char digits[] = {'0', '.', static_cast<char>('0' + thousandths / 100), static_cast<char>('0' + thousandths / 10 % 10),
                     static_cast<char>('0' + thousandths % 10)};
    std::string_view written(digits, sizeof digits);
    while (written.back() == '0') written.remove_suffix(1);
    out += written;
}

}  // namespace presence_doc

bool Presence::is_open() const noexcept {
    for (const auto& t : tuples)
        if (t.basic == Basic::Open) return true;
    return false;
}

std::span<const Activity> Presence::activities() const noexcept {
    if (!person) return {};
    return person->activities;
}

std::expected<Presence, PresenceError> Presence::parse(std::string_view body) {
    namespace p = presence_doc;
    auto tree = read_tree(body, TreeLimits{Limits::bytes, Limits::depth, Limits::tokens, Limits::text});
    if (!tree) return p::fail(tree.error());
    if (tree->name != "presence") return p::fail(PresenceError::not_presence());
    auto entity = dialoginfo::Attributes(tree->attributes).text("entity");
    if (!entity) return p::fail(entity.error());
    if (!*entity) return p::fail(PresenceError::malformed("no entity"));
    Presence out{std::move(**entity)};
    for (const auto& child : tree->children) {
        if (child.name != "tuple") continue;
        if (out.tuples.size() == Limits::tuples) return p::fail(PresenceError::too_large("tuples"));
        auto t = p::read_tuple(child);
        if (!t) return p::fail(t.error());
        out.tuples.push_back(std::move(*t));
    }
    auto notes = p::read_notes(tree->children);
    if (!notes) return p::fail(notes.error());
    out.notes = std::move(*notes);
    auto person = p::read_person(XmlNode::child(tree->children, "person"));
    if (!person) return p::fail(person.error());
    out.person = std::move(*person);
    return out;
}

std::expected<std::string, PresenceError> Presence::to_xml() const {
    namespace p = presence_doc;
    if (entity.empty()) return p::unwritable("an empty entity");
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"";
    if (person)
        out += " xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\"";
    out += " entity=\"";
    if (auto r = p::escape(out, entity); !r) return std::unexpected(r.error());
    out += "\">\n";
    auto used = [&](std::string_view id, std::size_t before) {
        for (std::size_t i = 0; i < before; ++i)
            if (tuples[i].id == id) return true;
        return false;
    };
    for (std::size_t i = 0; i < tuples.size(); ++i) {
        const auto& t = tuples[i];
        if (!p::is_name(t.id)) return p::unwritable("an id that is not an XML name");
        if (used(t.id, i)) return p::unwritable("an id used twice");
        out += " <tuple id=\"" + t.id + "\">\n";
        if (!t.basic) return p::unwritable("a status with nothing in it");
        out += *t.basic == Basic::Open ? "  <status><basic>open</basic></status>\n"
                                       : "  <status><basic>closed</basic></status>\n";
        if (t.contact) {
            out += "  <contact";
            if (t.contact->priority) {
                if (*t.contact->priority > 1'000) return p::unwritable("a priority above 1");
                out += " priority=\"";
                p::write_priority(out, *t.contact->priority);
                out += '"';
            }
            out += '>';
            if (auto r = p::escape(out, t.contact->uri); !r) return std::unexpected(r.error());
            out += "</contact>\n";
        }
        for (const auto& n : t.notes)
            if (auto r = p::write_note(out, n, "  "); !r) return std::unexpected(r.error());
        if (t.timestamp) {
            out += "  <timestamp>";
            if (auto r = p::escape(out, *t.timestamp); !r) return std::unexpected(r.error());
            out += "</timestamp>\n";
        }
        out += " </tuple>\n";
    }
    for (const auto& n : notes)
        if (auto r = p::write_note(out, n, " "); !r) return std::unexpected(r.error());
    if (person) {
        if (!p::is_name(person->id)) return p::unwritable("an id that is not an XML name");
        if (used(person->id, tuples.size())) return p::unwritable("an id used twice");
        out += " <dm:person id=\"" + person->id + "\">\n";
        if (!person->activities.empty()) {
            out += "  <rpid:activities>";
            for (const auto& a : person->activities) {
                switch (a.kind) {
                    case Activity::Kind::Away: out += "<rpid:away/>"; break;
                    case Activity::Kind::Busy: out += "<rpid:busy/>"; break;
                    case Activity::Kind::OnThePhone: out += "<rpid:on-the-phone/>"; break;
                    case Activity::Kind::Meeting: out += "<rpid:meeting/>"; break;
                    case Activity::Kind::Vacation: out += "<rpid:vacation/>"; break;
                    case Activity::Kind::Unlisted:
                        if (!p::is_name(a.text) || a.text == "note" || a.text == "other")
                            return p::unwritable("an activity name that is not an XML name");
                        out += "<rpid:" + a.text + "/>";
                        break;
                    case Activity::Kind::Other:
                        out += "<rpid:other>";
                        if (auto r = p::escape(out, a.text); !r) return std::unexpected(r.error());
                        out += "</rpid:other>";
                        break;
                }
            }
            out += "</rpid:activities>\n";
        }
        out += " </dm:person>\n";
    }
    out += "</presence>\n";
    return out;
}

}  // namespace kelvor::ua
