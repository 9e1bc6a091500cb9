/*
 * Turns the XML body of a conference document into typed values, refusing it as a whole at the
 * first error. The root's entity, version and state are read first, then the sections that are
 * present, each by its own reader, which descends to entries, users, endpoints and media. Errors
 * travel up through std::expected, so a caller does not see a half-filled document. Optional
 * children that are missing become empty optionals, which lets the merging side tell silence from
 * a value. Lists are capped while they are being read.
 */
#include "kelvor-ua/documents/conference_info.hpp"

#include <array>

#include "kelvor-base/text.hpp"

namespace kelvor::ua {

namespace conference_read {

using Children = std::vector<XmlNode>;
using Limits = ConferenceInfo::Limits;

std::unexpected<PresenceError> fail(PresenceError e) { return std::unexpected(e); }

// The index of `text` among `words` ignoring ASCII case, or the count when it is none.
template <std::size_t N>
std::size_t word_index(std::string_view text, const std::array<std::string_view, N>& words) noexcept {
    for (std::size_t i = 0; i < N; ++i)
        if (ascii_iequals(text, words[i])) return i;
    return N;
}

// Maps a known word to the Kind whose numeric value is the word's index, so each table must list
// its words in the order of the enumerators. Text that matches nothing is kept verbatim under
// Other, while a known word keeps no text at all.
template <class Word, std::size_t N>
Word read_word(std::string_view text, const std::array<std::string_view, N>& words) {
    const auto i = word_index(text, words);
    if (i == N) return Word{Word::Kind::Other, std::string(text)};
    return Word{static_cast<typename Word::Kind>(i), {}};
}

// Gives an error when the child's text cannot be read, nothing when the child is missing, and
// otherwise whatever plus_decimal_u32 makes of it. An empty result from that call is passed on, so
// text it does not accept looks the same as a missing child.
std::expected<std::optional<std::uint32_t>, PresenceError> number(const Children& c, std::string_view name) {
    auto t = XmlNode::child_text(c, name);
    if (!t) return fail(t.error());
    if (!*t) return std::nullopt;
    return plus_decimal_u32(**t);
}

std::expected<std::optional<bool>, PresenceError> boolean(const Children& c, std::string_view name) {
    auto t = XmlNode::child_text(c, name);
    if (!t) return fail(t.error());
    if (!*t) return std::nullopt;
    // Only these four spellings count, and in exact case: TRUE falls through to nothing, as if the
    // child were missing, instead of refusing the document.
    if (**t == "true" || **t == "1") return true;
    if (**t == "false" || **t == "0") return false;
    return std::nullopt;
}

// Reads the named child texts into the given fields, in order; the first failure ends it.
std::expected<void, PresenceError> texts(const Children& c,
                                         std::initializer_list<std::pair<std::string_view, std::optional<std::string>*>> fields) {
    // Fields are written as they are read, so after a failure the earlier ones are already set;
    // the callers return the error and drop the object. A missing child sets its field to nothing.
    for (auto [name, field] : fields) {
        auto t = XmlNode::child_text(c, name);
        if (!t) return fail(t.error());
        *field = std::move(*t);
    }
    return {};
}

// A word-valued child read by its reader; nothing when the child is missing.
template <class Word>
std::expected<std::optional<Word>, PresenceError> word(const Children& c, std::string_view name) {
    auto t = XmlNode::child_text(c, name);
    if (!t) return fail(t.error());
    if (!*t) return std::nullopt;
    return Word::read(**t);
}

// Yields an attribute the element cannot do without. An unreadable value passes on its own error,
// and an absent attribute becomes a malformed error with the caller's wording.
std::expected<std::string, PresenceError> required(std::string_view attributes, std::string_view name,
                                                   std::string_view missing) {
    auto v = dialoginfo::Attributes(attributes).text(name);
    if (!v) return fail(v.error());
    if (!*v) return fail(PresenceError::malformed(missing));
    return std::move(**v);
}

// A null list, meaning the parent had no such child, gives an empty vector, so absent and empty
// lists are one case for the callers.
std::expected<std::vector<UriEntry>, PresenceError> read_entries(const XmlNode* list) {
    std::vector<UriEntry> out;
    if (!list) return out;
    for (const auto& entry : list->children) {
        if (entry.name != "entry") continue;
        // Checked before the entry is built, so exactly Limits::entries entries are accepted and
        // the next one refuses the document. Elements with other names are skipped above and do
        // not count.
        if (out.size() == Limits::entries) return fail(PresenceError::too_large("URI entries"));
        UriEntry e;
        auto uri = XmlNode::child_text(entry.children, "uri");
        if (!uri) return fail(uri.error());
        if (!*uri) return fail(PresenceError::malformed("a URI entry with no uri"));
        e.uri = std::move(**uri);
        if (auto r = texts(entry.children, {{"display-text", &e.display_text}, {"purpose", &e.purpose}}); !r)
            return fail(r.error());
        out.push_back(std::move(e));
    }
    return out;
}

// No node and an empty node stay distinct: the first gives nothing, the second an ExecutionInfo
// with no fields set, which replaces the kept one when merged.
std::expected<std::optional<ExecutionInfo>, PresenceError> read_execution(const XmlNode* node) {
    if (!node) return std::nullopt;
    ExecutionInfo e;
    if (auto r = texts(node->children, {{"when", &e.when}, {"reason", &e.reason}, {"by", &e.by}}); !r)
        return fail(r.error());
    return e;
}

std::expected<ConferenceDescription, PresenceError> read_description(const XmlNode& node) {
    ConferenceDescription d;
    if (const auto* media = XmlNode::child(node.children, "available-media")) {
        for (const auto& entry : media->children) {
            if (entry.name != "entry") continue;
            if (d.available_media.size() == Limits::entries) return fail(PresenceError::too_large("available media"));
            AvailableMedia m;
            // The label is this list's merge key and sits in an attribute, whereas the other
            // values of the entry are child elements.
            auto label = required(entry.attributes, "label", "an available-media entry with no label");
            if (!label) return fail(label.error());
            m.label = std::move(*label);
            if (auto r = texts(entry.children, {{"display-text", &m.display_text}, {"type", &m.type}}); !r)
                return fail(r.error());
            auto status = word<MediaStatus>(entry.children, "status");
            if (!status) return fail(status.error());
            m.status = std::move(*status);
            d.available_media.push_back(std::move(m));
        }
    }
    auto state = read_element_state(node.attributes);
    if (!state) return fail(state.error());
    d.state = *state;
    if (auto r = texts(node.children, {{"display-text", &d.display_text},
                                       {"subject", &d.subject},
                                       {"free-text", &d.free_text},
                                       {"keywords", &d.keywords}});
        !r)
        return fail(r.error());
    auto conf = read_entries(XmlNode::child(node.children, "conf-uris"));
    if (!conf) return fail(conf.error());
    d.conf_uris = std::move(*conf);
    auto service = read_entries(XmlNode::child(node.children, "service-uris"));
    if (!service) return fail(service.error());
    d.service_uris = std::move(*service);
    auto max = number(node.children, "maximum-user-count");
    if (!max) return fail(max.error());
    d.maximum_user_count = *max;
    return d;
}

std::expected<HostInfo, PresenceError> read_host(const XmlNode& node) {
    HostInfo h;
    auto state = read_element_state(node.attributes);
    if (!state) return fail(state.error());
    h.state = *state;
    if (auto r = texts(node.children, {{"display-text", &h.display_text}, {"web-page", &h.web_page}}); !r)
        return fail(r.error());
    auto uris = read_entries(XmlNode::child(node.children, "uris"));
    if (!uris) return fail(uris.error());
    h.uris = std::move(*uris);
    return h;
}

// Reads the conference-state element. The three values stay separate optionals so that a partial
// update can change one, say locked, without touching user_count.
std::expected<ConferenceState, PresenceError> read_status(const XmlNode& node) {
    ConferenceState s;
    auto state = read_element_state(node.attributes);
    if (!state) return fail(state.error());
    s.state = *state;
    auto count = number(node.children, "user-count");
    if (!count) return fail(count.error());
    s.user_count = *count;
    auto active = boolean(node.children, "active");
    if (!active) return fail(active.error());
    s.active = *active;
    auto locked = boolean(node.children, "locked");
    if (!locked) return fail(locked.error());
    s.locked = *locked;
    return s;
}

// The media of one endpoint, at most 16.
std::expected<std::vector<conference::Media>, PresenceError> bounded(const XmlNode& endpoint) {
    std::vector<conference::Media> out;
    for (const auto& node : endpoint.children) {
        if (node.name != "media") continue;
        if (out.size() == Limits::media) return fail(PresenceError::too_large("media"));
        conference::Media m;
        // The id is what a later partial endpoint matches its media on; label is an ordinary
        // optional field here, unlike in the available-media list.
        auto id = required(node.attributes, "id", "a media element with no id");
        if (!id) return fail(id.error());
        m.id = std::move(*id);
        if (auto r = texts(node.children, {{"display-text", &m.display_text},
                                           {"type", &m.type},
                                           {"label", &m.label},
                                           {"src-id", &m.src_id}});
            !r)
            return fail(r.error());
        auto status = word<MediaStatus>(node.children, "status");
        if (!status) return fail(status.error());
        m.status = std::move(*status);
        out.push_back(std::move(m));
    }
    return out;
}

// An endpoint marked deleted goes through the same reading as the others, so it too must carry an
// entity; that is how the merge knows which kept endpoint to remove.
std::expected<conference::Endpoint, PresenceError> read_endpoint(const XmlNode& node) {
    conference::Endpoint e;
    auto state = read_element_state(node.attributes);
    if (!state) return fail(state.error());
    e.state = *state;
    auto entity = required(node.attributes, "entity", "an endpoint with no entity");
    if (!entity) return fail(entity.error());
    e.entity = std::move(*entity);
    if (auto r = texts(node.children, {{"display-text", &e.display_text}}); !r) return fail(r.error());
    auto status = word<EndpointStatus>(node.children, "status");
    if (!status) return fail(status.error());
    e.status = std::move(*status);
    auto joining = word<JoiningMethod>(node.children, "joining-method");
    if (!joining) return fail(joining.error());
    e.joining_method = std::move(*joining);
    auto joining_info = read_execution(XmlNode::child(node.children, "joining-info"));
    if (!joining_info) return fail(joining_info.error());
    e.joining_info = std::move(*joining_info);
    auto leaving = word<DisconnectionMethod>(node.children, "disconnection-method");
    if (!leaving) return fail(leaving.error());
    e.disconnection_method = std::move(*leaving);
    auto leaving_info = read_execution(XmlNode::child(node.children, "disconnection-info"));
    if (!leaving_info) return fail(leaving_info.error());
    e.disconnection_info = std::move(*leaving_info);
    auto media = bounded(node);
    if (!media) return fail(media.error());
    e.media = std::move(*media);
    return e;
}

std::expected<ConferenceUsers, PresenceError> read_users(const XmlNode& node) {
    ConferenceUsers out;
    auto state = read_element_state(node.attributes);
    if (!state) return fail(state.error());
    out.state = *state;
    for (const auto& user : node.children) {
        if (user.name != "user") continue;
        if (out.users.size() == Limits::users) return fail(PresenceError::too_large("users"));
        conference::User u;
        // A missing roles element and an empty one both leave the list empty, which a partial
        // merge takes as no change.
        if (const auto* roles = XmlNode::child(user.children, "roles")) {
            for (const auto& entry : roles->children) {
                if (entry.name != "entry") continue;
                if (u.roles.size() == Limits::entries) return fail(PresenceError::too_large("roles"));
                // Role text is taken straight from the node rather than through child_text, so
                // trimming and the UTF-8 check are done here.
                const auto role = dialoginfo::trim_ascii(entry.text);
                if (!is_utf8(role)) return fail(PresenceError::not_utf8());
                u.roles.emplace_back(role);
            }
        }
        auto user_state = read_element_state(user.attributes);
        if (!user_state) return fail(user_state.error());
        u.state = *user_state;
        auto entity = required(user.attributes, "entity", "a user with no entity");
        if (!entity) return fail(entity.error());
        u.entity = std::move(*entity);
        if (auto r = texts(user.children, {{"display-text", &u.display_text}}); !r) return fail(r.error());
        // A second pass over the same children: roles, display-text and endpoint elements are
        // siblings, so their order relative to each other does not matter.
        for (const auto& endpoint : user.children) {
            if (endpoint.name != "endpoint") continue;
            if (u.endpoints.size() == Limits::endpoints) return fail(PresenceError::too_large("endpoints"));
            auto e = read_endpoint(endpoint);
            if (!e) return fail(e.error());
            u.endpoints.push_back(std::move(*e));
        }
        out.users.push_back(std::move(u));
    }
    return out;
}

}  // namespace conference_read

// Without the attribute an element counts as full, so a document that does not mention state is a
// replacement and not a change. The comparison ignores ASCII case, and another word refuses the
// document, since a guess could merge where a replacement was meant.
std::expected<ElementState, PresenceError> read_element_state(std::string_view attributes) {
    auto v = dialoginfo::Attributes(attributes).value("state");
    if (!v) return std::unexpected(v.error());
    if (!*v) return ElementState::Full;
    if (ascii_iequals(**v, "full")) return ElementState::Full;
    if (ascii_iequals(**v, "partial")) return ElementState::Partial;
    if (ascii_iequals(**v, "deleted")) return ElementState::Deleted;
    return std::unexpected(PresenceError::malformed("state is not full, partial or deleted"));
}

MediaStatus MediaStatus::read(std::string_view text) {
    // The position of a word is its Kind value: sendrecv at index 2 becomes the enumerator with
    // value 2. A word added or moved here needs the same change in the enum.
    static constexpr std::array<std::string_view, 4> words{"recvonly", "sendonly", "sendrecv", "inactive"};
    return conference_read::read_word<MediaStatus>(text, words);
}

EndpointStatus EndpointStatus::read(std::string_view text) {
    // On-Hold matches index 4 because case is ignored; a word outside the table, such as parked,
    // is kept as Other with its text.
    static constexpr std::array<std::string_view, 9> words{"pending",   "dialing-out",     "dialing-in",
                                                           "alerting",  "on-hold",         "connected",
                                                           "muted-via-focus", "disconnecting", "disconnected"};
    return conference_read::read_word<EndpointStatus>(text, words);
}

JoiningMethod JoiningMethod::read(std::string_view text) {
    static constexpr std::array<std::string_view, 3> words{"dialed-in", "dialed-out", "focus-owner"};
    return conference_read::read_word<JoiningMethod>(text, words);
}

DisconnectionMethod DisconnectionMethod::read(std::string_view text) {
    static constexpr std::array<std::string_view, 4> words{"departed", "booted", "failed", "busy"};
    return conference_read::read_word<DisconnectionMethod>(text, words);
}

// Turns a received user into the form that is kept: deleted endpoints are left out, and the user
// and the remaining endpoints are marked Full, whatever state they arrived with. The source is not
// changed, so the document can stay const during the merge.
conference::User conference::User::settled() const {
    // Positional initialisation relies on the member order in User; the empty braces leave
    // endpoints for the loop to fill.
    User out{entity, display_text, roles, {}, ElementState::Full};
    for (const auto& e : endpoints) {
        if (e.state == ElementState::Deleted) continue;
        out.endpoints.push_back(e);
        out.endpoints.back().state = ElementState::Full;
    }
    return out;
}

// Reads the whole document or yields an error. Only shape and sizes are judged here; whether the
// version is newer than the kept one is left to Conference::apply.
std::expected<ConferenceInfo, PresenceError> ConferenceInfo::parse(std::string_view body) {
    namespace r = conference_read;
    auto tree = read_tree(body, Limits::tree);
    if (!tree) return r::fail(tree.error());
    if (tree->name != "conference-info") return r::fail(PresenceError::not_presence());
    const dialoginfo::Attributes attributes(tree->attributes);
    ConferenceInfo out;
    auto entity = attributes.text("entity");
    if (!entity) return r::fail(entity.error());
    if (!*entity) return r::fail(PresenceError::malformed("no entity"));
    out.entity = std::move(**entity);
    auto version = attributes.text("version");
    if (!version) return r::fail(version.error());
    // A missing version and one that does not parse end in the same error, since documents cannot
    // be ordered without a number. A parsed 0 passes, as the test below is for presence.
    const auto number = *version ? plus_decimal_u32(**version) : std::nullopt;
    if (!number) return r::fail(PresenceError::malformed("no version"));
    out.version = *number;
    auto state = read_element_state(tree->attributes);
    if (!state) return r::fail(state.error());
    out.state = *state;

    const auto& c = tree->children;
    // An absent section leaves its optional empty, which a partial merge takes as no change; after
    // a full document the section is simply gone, because that one starts from an empty state.
    if (const auto* n = XmlNode::child(c, "conference-description")) {
        auto d = r::read_description(*n);
        if (!d) return r::fail(d.error());
        out.description = std::move(*d);
    }
    if (const auto* n = XmlNode::child(c, "host-info")) {
        auto h = r::read_host(*n);
        if (!h) return r::fail(h.error());
        out.host = std::move(*h);
    }
    if (const auto* n = XmlNode::child(c, "conference-state")) {
        auto s = r::read_status(*n);
        if (!s) return r::fail(s.error());
        out.conference_state = std::move(*s);
    }
    if (const auto* n = XmlNode::child(c, "users")) {
        auto u = r::read_users(*n);
        if (!u) return r::fail(u.error());
        out.users = std::move(*u);
    }
    return out;
}

}  // namespace kelvor::ua
