#include "kelvor-ua/incall/session.hpp"

#include <algorithm>
#include <limits>
#include <ostream>

#include "kelvor-base/text.hpp"
#include "kelvor-core/sdp/offer_answer.hpp"
#include "kelvor-core/sdp/plan.hpp"
#include "kelvor-ua/event.hpp"

namespace kelvor::ua::session {

namespace {

using sdp::Direction;

std::uint64_t one_up(std::uint64_t v) noexcept { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

// The value an ICE attribute has for a section: its own, else the session's.
std::optional<std::string_view> ice_value(const sdp::SessionDescription& d, const sdp::MediaDescription& m,
                                          std::string_view name) {
    const sdp::Attribute* a = m.attribute(name);
    if (!a) a = d.attribute(name);
    if (!a) return std::nullopt;
    return a->value ? std::string_view(a->value->data(), a->value->size()) : std::string_view{};
}

bool has(const sdp::MediaDescription& m, std::string_view name) { return m.attribute(name) != nullptr; }

bool secured(const sdp::MediaDescription& m) { return m.is_secured() || has(m, "crypto") || has(m, "fingerprint"); }

bool has_address(const std::optional<sdp::Connection>& c) { return c && !c->address.empty(); }

// The formats of `offered` an answer from `mine` keeps: those it lists by the same number,
// and the dynamic ones the far end numbers differently for what `mine` offers, paired as
// the media plan pairs them. A far end that answered this end's telephone events (or a
// codec) under a number of its own offers them again under that number.
std::vector<std::string> kept_formats(const sdp::MediaDescription& mine, const sdp::MediaDescription& offered) {
    std::vector<std::string> out = mine.formats;
    for (const sdp::plan::Common& pair : sdp::plan::common_codecs(mine, offered))
        if (pair.first != pair.second) out.push_back(std::to_string(pair.second));
    return out;
}

}  // namespace

ua::Hold Hold::event_form() const noexcept {
    if (local && remote) return ua::Hold::Both;
    if (local) return ua::Hold::Local;
    if (remote) return ua::Hold::Remote;
    return ua::Hold::None;
}

std::ostream& operator<<(std::ostream& os, const Hold& h) {
    return os << "Hold { local: " << std::boolalpha << h.local << ", remote: " << h.remote << " }";
}

bool holds(Direction d) noexcept { return d == Direction::SendOnly || d == Direction::Inactive; }

Direction hold_direction(Direction normal) noexcept {
    return (normal == Direction::RecvOnly || normal == Direction::Inactive) ? Direction::Inactive : Direction::SendOnly;
}

void set_direction(std::vector<sdp::Attribute>& attributes, Direction d) {
    std::erase_if(attributes, [](const sdp::Attribute& a) { return sdp::direction_named(a.name).has_value(); });
    attributes.push_back(sdp::Attribute::flag(std::string(sdp::attribute_name(d))));
}

std::vector<sdp::Attribute> carried(const sdp::MediaDescription& local, const sdp::SessionDescription& offer,
                                    const sdp::MediaDescription& offered) {
    std::vector<sdp::Attribute> out;
    // An rtcp-xr at the offer's session level asks it of every section (RFC 3611 section 5.1),
    // as the media engine reads it when it writes its answers.
    for (std::string_view name : {"rtcp-mux", "rtcp-xr"})
        if (has(offered, name) || (name == "rtcp-xr" && offer.attribute(name)))
            if (const sdp::Attribute* a = local.attribute(name)) out.push_back(*a);
    for (std::string_view name : {"ptime", "maxptime", "ice-ufrag", "ice-pwd", "ice-options"})
        if (const sdp::Attribute* a = local.attribute(name)) out.push_back(*a);
    for (const auto& a : local.attributes)
        if (a.name == "candidate") out.push_back(a);
    return out;
}

Direction Session::normal(std::size_t i) const noexcept {
    return i < directions_.size() ? directions_[i] : Direction::SendRecv;
}

void Session::set_local(sdp::SessionDescription d) {
    if (directions_.empty())
        for (const auto& m : d.media) directions_.push_back(d.direction_of(m));
    version_ = std::max(version_, d.origin.session_version);
    local_ = std::move(d);
    judge_remote_hold();
}

void Session::set_remote(sdp::SessionDescription d) {
    remote_ = std::move(d);
    judge_remote_hold();
}

void Session::judge_remote_hold() {
    if (!remote_) return;
    const sdp::SessionDescription& r = *remote_;
    bool any_active = false;
    bool all_hold = true;
    for (std::size_t i = 0; i < r.media.size(); ++i) {
        const sdp::MediaDescription& m = r.media[i];
        if (m.port == 0) continue;
        any_active = true;
        if (holds(r.direction_of(m))) continue;
        // With ICE a black-hole address may be a trickle placeholder, not a hold.
        bool ice = trickle_switch_;
        if (local_) ice = i < local_->media.size() ? local_->carries_ice(local_->media[i]) : local_->attribute("ice-ufrag") != nullptr;
        bool by_address = false;
        if (ice) {
            by_address = r.holds_by_address(m);
        } else {
            const auto& c = m.connection ? m.connection : r.connection;
            by_address = c && c->is_black_hole();
        }
        if (!by_address) all_hold = false;
    }
    hold.remote = any_active && all_hold;
}

bool Session::is_same_media(const sdp::SessionDescription& offer) const {
    if (!remote_ || remote_->media.size() != offer.media.size()) return false;
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const sdp::MediaDescription& was = remote_->media[i];
        const sdp::MediaDescription& now = offer.media[i];
        if (ice_value(*remote_, was, "ice-ufrag") != ice_value(offer, now, "ice-ufrag")) return false;
        if (ice_value(*remote_, was, "ice-pwd") != ice_value(offer, now, "ice-pwd")) return false;
        if (was.media != now.media || was.formats != now.formats) return false;
        if (!ascii_iequals(was.protocol, now.protocol)) return false;
        if (secured(now)) return false;
        if (has(was, "crypto") != has(now, "crypto")) return false;
    }
    return true;
}

std::optional<sdp::SessionDescription> Session::offer(bool hold_wanted) {
    if (!local_) return std::nullopt;
    sdp::SessionDescription d = *local_;
    version_ = one_up(version_);
    d.origin.session_version = version_;
    direct_all(d, hold_wanted);
    for (auto& m : d.media) m.offer_roles_again();
    return d;
}

std::optional<sdp::SessionDescription> Session::answer(const sdp::SessionDescription& offered, bool hold_wanted) {
    if (!local_) return std::nullopt;
    std::optional<sdp::Connection> connection;
    if (has_address(local_->connection)) connection = local_->connection;
    for (std::size_t i = 0; !connection && i < local_->media.size(); ++i)
        if (has_address(local_->media[i].connection)) connection = local_->media[i].connection;
    if (!connection) return std::nullopt;

    std::vector<sdp::StreamAnswer> streams;
    streams.reserve(offered.media.size());
    for (std::size_t i = 0; i < offered.media.size(); ++i) {
        const sdp::MediaDescription& o = offered.media[i];
        if (i >= local_->media.size() || local_->media[i].media != o.media || local_->media[i].port == 0) {
            streams.push_back(sdp::StreamAnswer::refused());
            continue;
        }
        const sdp::MediaDescription& mine = local_->media[i];
        auto accepted = sdp::AcceptedStream::in_offer_order(mine.port, o, kept_formats(mine, o));
        accepted.connection = mine.connection;
        accepted.attributes = carried(mine, offered, o);
        accepted.direction = hold_wanted ? hold_direction(normal(i)) : normal(i);
        streams.push_back(sdp::StreamAnswer::accepted(std::move(accepted)));
    }
    sdp::Origin origin = local_->origin;
    origin.session_version = one_up(version_);
    auto written = offered.answer(std::move(origin), std::move(connection), streams);
    if (!written) return std::nullopt;
    version_ = one_up(version_);
    return std::move(*written);
}

void Session::stamp_version(sdp::SessionDescription& d) {
    if (version_ >= d.origin.session_version) d.origin.session_version = one_up(version_);
    version_ = d.origin.session_version;
}

bool Session::expresses_hold(const sdp::SessionDescription& d) const {
    bool any = false;
    for (std::size_t i = 0; i < d.media.size(); ++i) {
        const Direction n = normal(i);
        if (d.media[i].port == 0 || (n != Direction::SendRecv && n != Direction::RecvOnly)) continue;
        any = true;
        if (!holds(d.direction_of(d.media[i]))) return false;
    }
    return any;
}

void Session::direct_all(sdp::SessionDescription& d, bool hold_wanted) const {
    for (std::size_t i = 0; i < d.media.size(); ++i)
        set_direction(d.media[i].attributes, hold_wanted ? hold_direction(normal(i)) : normal(i));
}

bool Session::keep_on_hold(sdp::SessionDescription& a) const {
    if (!hold.local) return false;
    bool changed = false;
    for (std::size_t i = 0; i < a.media.size(); ++i) {
        sdp::MediaDescription& m = a.media[i];
        if (m.port == 0) continue;
        const Direction own = a.direction_of(m);
        const Direction target = (own == Direction::SendRecv || own == Direction::SendOnly) ? hold_direction(normal(i))
                                                                                           : Direction::Inactive;
        if (own == target) continue;
        set_direction(m.attributes, target);
        changed = true;
    }
    return changed;
}

}  // namespace kelvor::ua::session
