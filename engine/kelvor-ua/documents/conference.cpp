/*
 * Folds received conference documents into one kept picture of a conference and measures how large
 * it has become. A NOTIFY body is parsed, then its version decides whether the document is stale,
 * usable or a reason to resubscribe. Partial documents are merged into a copy that replaces the
 * kept object once it is within bounds, while full and deleted ones start from an empty object.
 * What is kept carries the state Full, so Partial and Deleted occur only in incoming documents.
 */
#include "kelvor-ua/documents/conference.hpp"

#include <algorithm>

#include "kelvor-base/saturating.hpp"
#include "kelvor-base/text.hpp"
#include "kelvor-core/msg/access.hpp"

namespace kelvor::ua {

namespace conference_merge {

// An absent value means the update says nothing about the field, so the kept one stays; a partial
// document has no way to blank a field through this.
template <class T>
void take(std::optional<T>& kept, const std::optional<T>& update) {
    if (update) kept = update;
}

void merge_entry(UriEntry& kept, const UriEntry& u) {
    take(kept.display_text, u.display_text);
    take(kept.purpose, u.purpose);
}

void merge_entry(AvailableMedia& kept, const AvailableMedia& u) {
    take(kept.display_text, u.display_text);
    take(kept.type, u.type);
    take(kept.status, u.status);
}

void merge_entry(conference::Media& kept, const conference::Media& u) {
    take(kept.display_text, u.display_text);
    take(kept.type, u.type);
    take(kept.label, u.label);
    take(kept.src_id, u.src_id);
    take(kept.status, u.status);
}

const std::string& key(const UriEntry& e) { return e.uri; }
const std::string& key(const AvailableMedia& e) { return e.label; }
const std::string& key(const conference::Media& e) { return e.id; }
const std::string& key(const conference::Endpoint& e) { return e.entity; }
const std::string& key(const conference::User& e) { return e.entity; }

// Linear search that yields the first match, or end() when no row has the key. The key() overloads
// must be declared above this template: the row types live in other namespaces, so
// argument-dependent lookup would not find a later one. The same goes for merge_entry() in
// merge_rows.
template <class T>
typename std::vector<T>::iterator find_key(std::vector<T>& kept, const std::string& k) {
    return std::find_if(kept.begin(), kept.end(), [&](const T& r) { return key(r) == k; });
}

// Each update merged into the kept row of its key, or appended; nothing is removed.
template <class T>
void merge_rows(std::vector<T>& kept, const std::vector<T>& updates) {
    for (const auto& u : updates) {
        if (auto it = find_key(kept, key(u)); it != kept.end()) {
            merge_entry(*it, u);
        } else {
            kept.push_back(u);
        }
    }
}

conference::Endpoint kept_form(const conference::Endpoint& e) {
    auto out = e;
    out.state = ElementState::Full;
    return out;
}

void merge_entry(conference::Endpoint& kept, const conference::Endpoint& u) {
    take(kept.display_text, u.display_text);
    take(kept.status, u.status);
    take(kept.joining_method, u.joining_method);
    take(kept.joining_info, u.joining_info);
    take(kept.disconnection_method, u.disconnection_method);
    take(kept.disconnection_info, u.disconnection_info);
    merge_rows(kept.media, u.media);
}

void merge_entry(conference::User& kept, const conference::User& u) {
    take(kept.display_text, u.display_text);
    // An empty list cannot be told from an absent one here, so it leaves the kept roles alone; a
    // non-empty list replaces them as a whole instead of being merged.
    if (!u.roles.empty()) kept.roles = u.roles;
    for (const auto& e : u.endpoints) {
        // Looked up afresh for each endpoint because the erase or push_back of an earlier round
        // can invalidate iterators. A repeated entity acts on the earlier result: deleted and then
        // partial in one update ends as a new endpoint.
        auto it = find_key(kept.endpoints, e.entity);
        switch (e.state) {
            case ElementState::Deleted:
                if (it != kept.endpoints.end()) kept.endpoints.erase(it);
                break;
            case ElementState::Partial:
                if (it != kept.endpoints.end()) {
                    // Media missing from a partial endpoint survive this; a full endpoint
                    // overwrites the row, media included.
                    merge_entry(*it, e);
                } else {
                    kept.endpoints.push_back(kept_form(e));
                }
                break;
            case ElementState::Full:
                if (it != kept.endpoints.end()) {
                    *it = kept_form(e);
                } else {
                    kept.endpoints.push_back(kept_form(e));
                }
                break;
        }
    }
}

void merge_section(ConferenceDescription& kept, const ConferenceDescription& u) {
    take(kept.display_text, u.display_text);
    take(kept.subject, u.subject);
    take(kept.free_text, u.free_text);
    take(kept.keywords, u.keywords);
    take(kept.maximum_user_count, u.maximum_user_count);
    merge_rows(kept.conf_uris, u.conf_uris);
    merge_rows(kept.service_uris, u.service_uris);
    merge_rows(kept.available_media, u.available_media);
}

void merge_section(HostInfo& kept, const HostInfo& u) {
    take(kept.display_text, u.display_text);
    take(kept.web_page, u.web_page);
    merge_rows(kept.uris, u.uris);
}

// A section kept once, by the update's own state.
template <class Section>
void merge_once(std::optional<Section>& kept, const std::optional<Section>& update) {
    if (!update) return;
    if (update->state == ElementState::Deleted) {
        kept.reset();
    } else if (kept && update->state == ElementState::Partial) {
        merge_section(*kept, *update);
    } else {
        // Reached by a full section, and by a partial one with nothing to merge into, which then
        // becomes the kept section as it stands.
        kept = update;
        kept->state = ElementState::Full;
    }
}

// ---- weight: 4 per record and per list, length + 4 per text -------------------------

struct Scale {
    std::uint64_t total = 0;
    // Sums stick at the top of the range rather than wrapping, so an enormous state cannot come
    // out as a small weight and pass the bound.
    void add(std::uint64_t n) { total = saturating_add(total, n); }
    void record() { add(4); }
    void list() { add(4); }
    void text(const std::string& t) { add(saturating_add(std::uint64_t{4}, t.size())); }
    void text(const std::optional<std::string>& t) {
        if (t) text(*t);
    }
    template <class Word>
    void word(const std::optional<Word>& w) {
        if (w && w->kind == Word::Kind::Other) text(w->other);
    }
    void execution(const std::optional<ExecutionInfo>& e) {
        if (!e) return;
        record();
        text(e->when);
        text(e->reason);
        text(e->by);
    }
    // For one entry with a 20-byte uri, a 5-byte display text and no purpose: 4 for the list, 4
    // for the record, 24 and 9 for the texts, 41 in all.
    void entries(const std::vector<UriEntry>& list_of) {
        list();
        for (const auto& e : list_of) {
            record();
            text(e.uri);
            text(e.display_text);
            text(e.purpose);
        }
    }
};

std::uint64_t weigh(const ConferenceDescription& d) {
    Scale s;
    s.record();
    s.text(d.display_text);
    s.text(d.subject);
    s.text(d.free_text);
    s.text(d.keywords);
    s.entries(d.conf_uris);
    s.entries(d.service_uris);
    s.list();
    for (const auto& m : d.available_media) {
        s.record();
        s.text(m.label);
        s.text(m.display_text);
        s.text(m.type);
        s.word(m.status);
    }
    return s.total;
}

std::uint64_t weigh(const conference::Endpoint& e) {
    Scale s;
    s.record();
    s.text(e.entity);
    s.text(e.display_text);
    s.word(e.status);
    s.word(e.joining_method);
    s.execution(e.joining_info);
    s.word(e.disconnection_method);
    s.execution(e.disconnection_info);
    s.list();
    for (const auto& m : e.media) {
        s.record();
        s.text(m.id);
        s.text(m.display_text);
        s.text(m.type);
        s.text(m.label);
        s.text(m.src_id);
        s.word(m.status);
    }
    return s.total;
}

}  // namespace conference_merge

// An empty conference weighs 8, for its record and its user list. A user with a 15-byte entity, no
// display text, one 4-byte role and no endpoints adds 4 + 19 + 4 + 8 + 4 = 39.
std::uint64_t Conference::weigh() const noexcept {
    conference_merge::Scale s;
    s.record();
    s.text(entity_);
    if (description_) s.add(conference_merge::weigh(*description_));
    if (host_) {
        s.record();
        s.text(host_->display_text);
        s.text(host_->web_page);
        s.entries(host_->uris);
    }
    if (conference_state_) s.record();
    s.list();
    for (const auto& u : users_) {
        s.record();
        s.text(u.entity);
        s.text(u.display_text);
        s.list();
        for (const auto& r : u.roles) s.text(r);
        s.list();
        for (const auto& e : u.endpoints) s.add(conference_merge::weigh(e));
    }
    return s.total;
}

// The counts are compared first and the weight, which walks the kept texts, last. Reaching a limit
// exactly still passes: 1,024 users are accepted, 1,025 are not.
bool Conference::within_bounds() const noexcept {
    if (users_.size() > Limits::users) return false;
    if (description_ && (description_->conf_uris.size() > Limits::entries ||
                         description_->service_uris.size() > Limits::entries ||
                         description_->available_media.size() > Limits::entries))
        return false;
    if (host_ && host_->uris.size() > Limits::entries) return false;
    for (const auto& u : users_) {
        if (u.endpoints.size() > Limits::endpoints) return false;
        for (const auto& e : u.endpoints)
            if (e.media.size() > Limits::media) return false;
    }
    return weigh() <= Limits::weight;
}

void Conference::merge(const ConferenceInfo& d) {
    using namespace conference_merge;
    merge_once(description_, d.description);
    merge_once(host_, d.host);
    if (d.conference_state) {
        const auto& u = *d.conference_state;
        if (u.state == ElementState::Deleted) {
            conference_state_.reset();
        } else if (conference_state_ && u.state == ElementState::Partial) {
            take(conference_state_->user_count, u.user_count);
            take(conference_state_->active, u.active);
            take(conference_state_->locked, u.locked);
        } else {
            conference_state_ = ConferenceState{u.user_count, u.active, u.locked, ElementState::Full};
        }
    }
    if (d.users) {
        switch (d.users->state) {
            case ElementState::Full:
                users_.clear();
                for (const auto& u : d.users->users)
                    if (u.state != ElementState::Deleted) users_.push_back(u.settled());
                break;
            case ElementState::Deleted:
                users_.clear();
                break;
            case ElementState::Partial:
                for (const auto& u : d.users->users) {
                    auto it = find_key(users_, u.entity);
                    if (u.state == ElementState::Deleted) {
                        if (it != users_.end()) users_.erase(it);
                    } else if (it == users_.end()) {
                        // Even a partial entry adds an unknown user; settled() drops its deleted
                        // endpoints and marks the rest Full.
                        users_.push_back(u.settled());
                    } else if (u.state == ElementState::Partial) {
                        merge_entry(*it, u);
                    } else {
                        *it = u.settled();
                    }
                }
                break;
        }
    }
}

ConferenceUpdate Conference::apply(ConferenceInfo&& d) {
    // Version order is checked before anything else, so a repeated or late full or deleted
    // document is dropped too. With version 7 kept, 7 and below are stale.
    if (version_ && d.version <= *version_) return ConferenceUpdate::Stale;
    if (d.state == ElementState::Partial) {
        if (awaiting_full_state_) return ConferenceUpdate::AwaitingFullState;
        // A partial document is usable only as the direct successor: after 7, version 8 applies
        // but 9 shows a gap. The kept version stays at 7 then, and newer partial documents are
        // answered with AwaitingFullState until a full or deleted one replaces the object.
        if (!version_ || *version_ == 0xFFFF'FFFFu || d.version != *version_ + 1) {
            awaiting_full_state_ = true;
            return ConferenceUpdate::Resubscribe;
        }
        // Merging into a copy keeps the current state intact when the result is over the bounds;
        // only the awaiting flag is set then.
        Conference candidate = *this;
        candidate.version_ = d.version;
        candidate.merge(d);
        if (!candidate.within_bounds()) {
            awaiting_full_state_ = true;
            return ConferenceUpdate::Resubscribe;
        }
        *this = std::move(candidate);
        return ConferenceUpdate::Applied;
    }
    // Built from nothing, so no user or section of the older state survives and the awaiting flag
    // is back to false. merge() does not read the entity, which may therefore be moved out first.
    Conference fresh;
    fresh.version_ = d.version;
    fresh.entity_ = std::move(d.entity);
    // A deleted document leaves just its version and entity, so older documents arriving
    // afterwards are still recognised as stale.
    if (d.state == ElementState::Full) fresh.merge(d);
    *this = std::move(fresh);
    return d.state == ElementState::Deleted ? ConferenceUpdate::Ended : ConferenceUpdate::Applied;
}

std::expected<std::optional<ConferenceUpdate>, PresenceError> Conference::apply_notify(const RawMessage& notify) {
    if (notify.message_end > notify.bytes.size() || notify.message_end <= notify.body_start) return std::nullopt;
    const auto type = content_type(notify);
    if (!type || !ascii_iequals(type->type, "application") || !ascii_iequals(type->subtype, "conference-info+xml"))
        return std::unexpected(PresenceError::not_presence());
    auto document = ConferenceInfo::parse(notify.body());
    if (!document) return std::unexpected(document.error());
    return apply(std::move(*document));
}

}  // namespace kelvor::ua
