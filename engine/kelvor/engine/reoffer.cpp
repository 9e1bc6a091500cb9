// Re-offers this end starts on a running call: another codec list, or a new local
// address after a network change. Neither touches the running session; the answer
// is settled when it comes.
#include <algorithm>
#include <charconv>

#include "kelvor/codec/catalog.hpp"
#include "kelvor/describe/describe.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor {
namespace {

using error::MediaError;
using K = MediaError::Kind;

// In SDP, port 0 marks a refused or closed stream, so such lines are passed over. The pointer
// leads into d and is valid as long as its media list is not changed.
sdp::MediaDescription* first_live_audio(sdp::SessionDescription& d) {
    for (auto& m : d.media) {
        if (m.media == "audio" && m.port != 0) return &m;
    }
    return nullptr;
}

// "96 opus/48000/2" with its leading number replaced.
std::string renumber(std::string_view value, std::uint8_t to) {
    // With to = 100 the example becomes "100 opus/48000/2"; a value without a space is replaced
    // whole.
    const auto space = value.find(' ');
    return std::to_string(to) + std::string(space == std::string_view::npos ? std::string_view() : value.substr(space));
}

std::optional<std::uint8_t> leading_number(std::string_view value) {
    const auto space = value.find(' ');
    return codec::format_number(value.substr(0, space));
}

std::uint64_t next_version(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

}  // namespace

// Builds the re-offer on copies of the local description and the payload history. The record
// changes only after the user agent has taken the re-offer, and even then the new catalogue is
// held as pending.
std::expected<void, MediaError> MediaEngine::change_codecs(UserAgentPort& ua, CallHandle call,
                                                           std::span<const std::string_view> codecs, Instant now) {
    Managed* r = record(call);
    if (r == nullptr) return std::unexpected(MediaError::of(K::NoSuchCall));
    auto catalogue = codec::CodecCatalog::with_codecs(r->catalogue, codecs);
    if (!catalogue) return std::unexpected(catalogue.error());
    if (!r->local) return std::unexpected(MediaError::of(K::NoDescription));
    sdp::SessionDescription copy = *r->local;
    codec::Payloads payloads = r->payloads;
    // Numbers used by either end are noted, so a new codec cannot take one that already has a
    // meaning in this call.
    if (r->remote) payloads.note(r->remote->media);
    payloads.note(copy.media);
    sdp::MediaDescription* audio = first_live_audio(copy);
    if (audio == nullptr) return std::unexpected(MediaError::of(K::StreamRefused));

    // Just the formats and their rtpmap and fmtp lines are taken from this fresh offer. The
    // direction and other attributes of the running audio line stay as they were.
    sdp::MediaDescription offer = codec::capabilities(*catalogue).offer("audio", audio->port, sdp::Direction::SendRecv);
    // Dynamic numbers keep the meaning they had earlier in the call; new meanings
    // take numbers the call never used.
    std::map<std::uint8_t, std::uint8_t> moved;
    std::uint8_t search_from = 96;
    for (const auto& f : offer.formats) {
        const auto pt = codec::format_number(f);
        if (!pt || *pt < 96) continue;
        const auto map = offer.rtpmap(*pt);
        if (!map) continue;
        const auto meaning = codec::Meaning::of(*map);
        std::optional<std::uint8_t> chosen;
        // If the catalogue lists a codec as 96 but the call has used it as 111, it is offered as
        // 111.
        for (unsigned n = 96; n <= 127 && !chosen; ++n) {
            const auto* held = payloads.meaning(static_cast<std::uint8_t>(n));
            if (held != nullptr && *held == meaning) chosen = static_cast<std::uint8_t>(n);
        }
        if (!chosen) {
            for (unsigned n = search_from; n <= 127; ++n) {
                if (payloads.meaning(static_cast<std::uint8_t>(n)) == nullptr) {
                    chosen = static_cast<std::uint8_t>(n);
                    break;
                }
            }
            if (!chosen) return std::unexpected(MediaError::of(K::NoPayloadType));
            // payloads is not updated inside this loop, so moving the start forward is what keeps
            // two new codecs from getting the same number. After 127 is taken the next search
            // finds nothing and ends in NoPayloadType.
            search_from = static_cast<std::uint8_t>(*chosen + 1);
        }
        moved[*pt] = *chosen;
    }
    // Each format is looked up once in the finished map, so a swap such as 96 to 97 and 97 to 96
    // does not chain.
    for (auto& f : offer.formats) {
        const auto pt = codec::format_number(f);
        if (pt && moved.contains(*pt)) f = std::to_string(moved[*pt]);
    }
    std::vector<sdp::Attribute> maps;
    for (const auto& a : offer.attributes) {
        if ((a.name != "rtpmap" && a.name != "fmtp") || !a.value) continue;
        const auto pt = leading_number(*a.value);
        maps.push_back(pt && moved.contains(*pt) ? sdp::Attribute::with_value(a.name, renumber(*a.value, moved[*pt])) : a);
    }
    audio->formats = offer.formats;
    std::erase_if(audio->attributes, [](const sdp::Attribute& a) { return a.name == "rtpmap" || a.name == "fmtp"; });
    // Inserted after the old maps are erased and in the fresh offer's order, so formats and maps
    // describe the same list.
    audio->attributes.insert(audio->attributes.begin(), maps.begin(), maps.end());
    for (auto& m : copy.media) m.offer_roles_again();
    copy.origin.session_version = next_version(r->session_version);

    if (auto sent = ua.change_formats(call, copy.to_wiping_text(), now); !sent) {
        return std::unexpected(MediaError::signalling(sent.error().text, sent.error().cause));
    }
    // Sending may have changed the records, so the pointer is fetched again; a vanished call is
    // not an error, since the re-offer was accepted.
    r = record(call);
    if (r == nullptr) return {};
    payloads.note(copy.media);
    r->payloads = std::move(payloads);
    // The audio line was found above and its port was not changed, so this second search cannot
    // return null.
    r->pending_codecs.emplace(std::move(*catalogue), first_live_audio(copy)->formats);
    return {};
}

// Moves a running call without ICE to a new address by re-offering the stored description with its
// connection lines and ports rewritten. The record keeps its old addresses if the user agent
// refuses.
std::expected<void, MediaError> MediaEngine::readdress(UserAgentPort& ua, CallHandle call, const SocketAddr& local,
                                                       std::optional<SocketAddr> advertise, Instant now) {
    Managed* r = record(call);
    if (r == nullptr) return std::unexpected(MediaError::of(K::NoSuchCall));
    if (!r->local_socket) return std::unexpected(MediaError::of(K::NoDescription));
    // A call whose media runs over ICE moves by an ICE restart instead.
    bool with_ice = ice_.contains(call);
    if (auto slot = share(call)) {
        // The session behind the slot is read under the slot's lock, which is released before the
        // re-offer is built.
        std::lock_guard lock(slot->mutex);
        const MediaSession* s = slot->session ? slot->session->media() : nullptr;
        with_ice = with_ice || (s != nullptr && s->uses_ice());
    }
    if (with_ice) return std::unexpected(MediaError::of(K::MovesWithIce));
    if (!r->local) return std::unexpected(MediaError::of(K::NoDescription));
    const SocketAddr to = advertise.value_or(local);
    // The address the far end was last told, not necessarily the socket. If the socket moves but
    // the advertised address stays the same, the keys are kept.
    const SocketAddr was = r->advertised.value_or(*r->local_socket);
    sdp::SessionDescription copy = *r->local;
    engine::withdraw_ice(copy);
    // A new address on the wire is a new SRTP context for the far end: new keys.
    if (!(to == was)) fresh_key_line(call, copy.media);
    const sdp::Connection line(to.ip);
    // Connection lines are replaced where they stand and none are added, so session-level and
    // media-level placement is preserved.
    if (copy.connection) copy.connection = line;
    for (auto& m : copy.media) {
        if (m.connection) m.connection = line;
        // A refused stream has to stay at port 0; giving it a port would offer it again.
        if (m.port != 0) m.port = to.port;
        m.offer_roles_again();
    }
    copy.origin.session_version = next_version(r->session_version);
    if (auto sent = ua.change_formats(call, copy.to_wiping_text(), now); !sent) {
        return std::unexpected(MediaError::signalling(sent.error().text, sent.error().cause));
    }
    r = record(call);
    if (r == nullptr) return {};
    r->local_socket = local;
    r->advertised = advertise;
    return {};
}

}  // namespace kelvor
