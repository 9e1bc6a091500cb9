// The media engine's side of recording a call to a SIPREC server: opening the
// recording session, tapping the recorded call's media once the server answered,
// following the call's codec and hold state, and ending with either call.
#include <algorithm>
#include <cstring>
#include <string>

#include "kelvor-core/sdp/parse.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/recording/recording_session.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor {

using error::MediaError;
using K = MediaError::Kind;

namespace {

// Copies the bytes because the offsets used need not be aligned for T, as with the 32-bit value at
// 6. Nothing checks the range: at + sizeof(T) must lie within the block.
template <class T>
T take(const KeySource::Block& block, std::size_t at) {
    T v{};
    std::memcpy(&v, block.data() + at, sizeof v);
    return v;
}

// What record_to reads of the recorded call's session under its lock.
struct Running {
    siprec::RecordedCodec codec;
    // The type the far end's packets carry, from the plan's local payload type; this end's packets
    // carry codec.payload_type, and the two may differ.
    std::uint8_t far_payload_type = 0;
    bool held_here = false;
    bool held_there = false;
    bool encrypted = false;
    std::optional<sdp::plan::CryptoSuite> suite;
};

siprec::RecordedCodec codec_of(const sdp::plan::MediaPlan& plan) {
    const auto& map = plan.codec.rtpmap;
    return siprec::RecordedCodec{map.encoding, map.clock_rate, map.parameters, map.payload_type, plan.codec.fmtp};
}

// Empty when the call has no slot, session or media. The lock is held just for copying, so callers
// go on to the user agent without it.
std::optional<Running> running(const std::shared_ptr<share::Slot>& slot) {
    if (!slot) return std::nullopt;
    std::lock_guard lock(slot->mutex);
    MediaSession* s = slot->session ? slot->session->media() : nullptr;
    if (s == nullptr) return std::nullopt;
    Running r;
    r.codec = codec_of(s->plan());
    r.far_payload_type = s->plan().local_payload_type;
    const auto d = s->plan().direction;
    r.held_here = d == sdp::Direction::SendOnly || d == sdp::Direction::Inactive;
    r.held_there = d == sdp::Direction::RecvOnly || d == sdp::Direction::Inactive;
    const SessionSecurity sec = s->security();
    r.encrypted = sec.exchange != SessionSecurity::Exchange::None;
    // With SDES the suite is taken from the exchange at once; with another exchange it is left
    // empty until the keys are in place.
    if (sec.exchange == SessionSecurity::Exchange::Sdes || sec.keys_in_place) r.suite = sec.suite;
    return r;
}

// Where the server wants one stream sent. Empty when the answer has too few streams, when the port
// is 0, by which SDP declines a stream, or when no IP address can be read.
std::optional<SocketAddr> destination_of(const sdp::SessionDescription& answer, std::size_t stream) {
    if (stream >= answer.media.size()) return std::nullopt;
    const auto& m = answer.media[stream];
    if (m.port == 0) return std::nullopt;
    // A connection given for the stream takes precedence over the session's.
    const sdp::Connection* c = m.connection ? &*m.connection : (answer.connection ? &*answer.connection : nullptr);
    if (c == nullptr) return std::nullopt;
    const std::string_view text = c->address;
    auto ip = IpAddr::parse(text.substr(0, text.find('/')));
    if (!ip) return std::nullopt;
    return SocketAddr{*ip, m.port};
}

}  // namespace

std::vector<keying::SuiteKey> MediaEngine::draw_recording_keys(const codec::CodecCatalog& catalogue,
                                                               std::optional<sdp::plan::CryptoSuite> running) {
    return siprec::draw_recording_keys(catalogue, running, keys_);
}

// Goes from a recorded call to its recording session, the key of the table. record_to and
// move_recording turn away a call that already has one, so the first match is enough.
std::optional<CallHandle> MediaEngine::recording_of(CallHandle call) const {
    if (!recordings_) return std::nullopt;
    for (const auto& [session, r] : recordings_->by_session) {
        if (r.recorded == call) return session;
    }
    return std::nullopt;
}

// Checks and prepares before placing the call to the server, and enters the recording in the table
// once it is placed, so a refusal leaves no entry behind. No media is tapped yet; server_answered
// starts that when the answer arrives.
std::expected<CallHandle, MediaError> MediaEngine::record_to(UserAgentPort& ua, CallHandle call,
                                                             const siprec::RecordRequest& request, Instant now) {
    if (recording_of(call)) return std::unexpected(MediaError::of(K::AlreadyRecording));
    auto run = running(share(call));
    if (!run) return std::unexpected(MediaError::of(K::NoDescription));
    const auto account = ua.call_account(call);
    if (!account) return std::unexpected(MediaError::signalling("no such account"));

    const auto srtp = account_srtp(*account);
    const codec::CodecCatalog catalogue = account_catalog(*account);
    std::vector<std::vector<keying::SuiteKey>> keys;
    bool in_clear = srtp ? srtp->recording_in_clear : false;
    if (run->encrypted && !in_clear) {
        // One set per stream, this end's first and then the far end's, matching the index given to
        // siprec::protection. An empty list later means that the copies are sent without
        // encryption.
        keys.push_back(draw_recording_keys(catalogue, run->suite));
        keys.push_back(draw_recording_keys(catalogue, run->suite));
    }

    auto ends = call_ends(ua, call);
    if (!ends) return std::unexpected(MediaError::of(K::NoSuchCall));
    siprec::Parties parties =
        siprec::parties_of(ends->first.address, ends->first.name, ends->second.address, ends->second.name, keys_);

    // One block supplies the starting values at offsets that do not overlap: 4 + 2 + 4 bytes for
    // each stream, then 8 at offset 20 for the session id, so it must hold at least 28 bytes.
    const auto b = keys_.block();
    std::array<siprec::TapStream, 2> starts{};
    starts[0] = siprec::TapStream{std::nullopt, request.this_end, take<std::uint32_t>(b, 0), take<std::uint16_t>(b, 4),
                          take<std::uint32_t>(b, 6)};
    starts[1] = siprec::TapStream{std::nullopt, request.far_end, take<std::uint32_t>(b, 10), take<std::uint16_t>(b, 14),
                          take<std::uint32_t>(b, 16)};
    // Kept below 2^62 so a later version raise cannot wrap.
    const std::uint64_t session_id = take<std::uint64_t>(b, 20) >> 2;

    const auto offer = siprec::offer(run->codec, request.this_end, request.far_end, session_id, keys);
    auto metadata = parties.metadata(run->held_here, run->held_there).to_xml();
    if (!metadata) return std::unexpected(MediaError::signalling(metadata.error().message()));

    CallRequest outgoing;
    outgoing.target = request.server;
    outgoing.offer = offer.to_wiping_text();
    bool keys_in_clear = false;
    // No clear yes counts as not secure. The offer's text carries the SDES keys, so a catalogue
    // that allows them over TLS only ends the attempt here; otherwise the call goes ahead and a
    // warning is logged once it is placed.
    if (!keys.empty() && !ua.placing_securely(*account, outgoing).value_or(false)) {
        if (catalogue.sdes_tls_only) return std::unexpected(MediaError::of(K::KeysWouldTravelInClear));
        keys_in_clear = true;
    }
    auto placed = ua.place_recording(*account, outgoing, *metadata, request.destination, request.transport, now);
    if (!placed) return std::unexpected(MediaError::signalling(placed.error().text, placed.error().cause));

    if (!recordings_) recordings_ = std::make_shared<siprec::Recordings>();
    siprec::Recording r;
    r.recorded = call;
    r.request = request;
    r.parties = std::move(parties);
    r.session_id = session_id;
    r.codec = run->codec;
    r.keys = std::move(keys);
    r.starts = starts;
    r.in_clear = in_clear;
    r.keys_in_clear = keys_in_clear;
    r.held_here = run->held_here;
    r.held_there = run->held_there;
    recordings_->by_session.insert_or_assign(*placed, std::move(r));

    if (keys_in_clear && log_ && log_->level() >= LogLevel::Warn) {
        log_->admit(LogLevel::Warn, "media",
                    "recording " + std::to_string(placed->value) + " of call " + std::to_string(call.value) +
                        ": its SDES keys travel in signalling that is not encrypted, readable on every hop that "
                        "carries it (RFC 4568 8.3)",
                    now);
    }
    return *placed;
}

// Runs for the first answer and again when the recording session changes, so the destinations
// follow the server's latest answer. Without an answer the earlier ones stay.
void MediaEngine::server_answered(CallHandle recording, const std::optional<sdp::SessionDescription>& answer) {
    if (!recordings_ || !answer) return;
    auto it = recordings_->by_session.find(recording);
    if (it == recordings_->by_session.end()) return;
    siprec::Recording& r = it->second;
    for (std::size_t i = 0; i < 2; ++i) {
        r.destinations[i] = destination_of(*answer, i);
        // RFC 7866 12.2: a stream the server would not protect gets nothing.
        if (!r.keys.empty() && !siprec::protection(*answer, r.keys, i)) r.destinations[i].reset();
    }
    r.answer = *answer;
    r.answered = true;
    attach_tap(recording, true);
}

// Brings the recorded call's tap into line with the recording, and may be repeated; before the
// server has answered it does nothing. It takes the slot's lock itself, so callers reach it
// without holding that lock.
void MediaEngine::attach_tap(CallHandle recording, bool install) {
    if (!recordings_) return;
    auto it = recordings_->by_session.find(recording);
    if (it == recordings_->by_session.end() || !it->second.answered) return;
    siprec::Recording& r = it->second;
    auto slot = share(r.recorded);
    if (!slot) return;
    std::lock_guard lock(slot->mutex);
    MediaSession* s = slot->session ? slot->session->media() : nullptr;
    if (s == nullptr) return;
    const bool plain_call = s->security().exchange == SessionSecurity::Exchange::None;
    // Reached when a call that was in clear when its recording began, and so drew no keys, is
    // encrypted now. The tap is taken out so that copies do not go out unencrypted, and parked so
    // that the same streams can resume if the call returns to clear media.
    if (r.keys.empty() && !r.in_clear && !plain_call) {
        if (auto tap = s->take_tap()) r.parked = std::move(tap);
        return;
    }
    bool fresh = false;
    if (s->tap() == nullptr) {
        if (r.parked) {
            s->set_tap(std::move(r.parked));
        } else {
            auto starts = r.starts;
            for (std::size_t i = 0; i < 2; ++i) starts[i].destination = r.destinations[i];
            s->set_tap(std::make_unique<siprec::Tap>(
                starts, std::array<std::uint8_t, 2>{r.codec.payload_type, s->plan().local_payload_type}));
            fresh = true;
        }
    }
    siprec::Tap& tap = *s->tap();
    // A parked or running tap may still hold destinations from an earlier answer.
    if (!fresh) {
        for (std::size_t i = 0; i < 2; ++i) tap.direct(i, r.destinations[i]);
    }
    // A new tap needs its protection set, and an install brings a new answer. A tap merely put
    // back or moved to another call keeps what it has.
    if (!r.keys.empty() && r.answer && (install || fresh)) {
        std::array<std::optional<siprec::Protection>, 2> protections{};
        for (std::size_t i = 0; i < 2; ++i) protections[i] = siprec::protection(*r.answer, r.keys, i);
        tap.protect(protections);
    }
}

// Hands the tap to the caller; ignoring the result destroys it, while move_recording keeps it to
// park.
std::unique_ptr<siprec::Tap> MediaEngine::untap(CallHandle call) {
    auto slot = share(call);
    if (!slot) return nullptr;
    std::lock_guard lock(slot->mutex);
    MediaSession* s = slot->session ? slot->session->media() : nullptr;
    return s == nullptr ? nullptr : s->take_tap();
}

std::expected<void, MediaError> MediaEngine::stop_recording_to(UserAgentPort& ua, CallHandle call, Instant now) {
    const auto session = recording_of(call);
    if (!session) return std::unexpected(MediaError::of(K::NotRecording));
    untap(call);
    // The entry goes before the hangup, so a CallEnded event that follows finds no recording to
    // end again.
    recordings_->by_session.erase(*session);
    ua.hangup(*session, now);
    return {};
}

void MediaEngine::send_metadata(CallHandle recording, UserAgentPort& ua, Instant now) {
    if (!recordings_) return;
    auto it = recordings_->by_session.find(recording);
    if (it == recordings_->by_session.end() || !it->second.changed) return;
    siprec::Recording& r = it->second;
    auto text = r.parties.metadata(r.held_here, r.held_there).to_xml();
    if (!text) return;
    auto sent = ua.update_recording_metadata(recording, *text, now);
    // The update stays due only when another session change is in the way, and recording_event
    // tries again when that one ends. Another error drops it. The comparison depends on the exact
    // wording of the user agent's error.
    r.changed = !sent && sent.error().text == "a session change is already running";
}

void MediaEngine::recorded_codec(CallHandle call, UserAgentPort& ua, Instant now) {
    const auto session = recording_of(call);
    if (!session) return;
    siprec::Recording& r = recordings_->by_session.at(*session);
    auto run = running(share(call));
    if (!run || run->codec.payload_type == r.codec.payload_type) return;
    const auto offer = siprec::offer(run->codec, r.request.this_end, r.request.far_end, r.session_id, r.keys);
    // On refusal r.codec keeps the old type, so the next event sees the difference again and
    // repeats the offer.
    if (!ua.change_formats(*session, offer.to_wiping_text(), now)) return;
    r.codec = run->codec;
    if (auto slot = share(call)) {
        std::lock_guard lock(slot->mutex);
        MediaSession* s = slot->session ? slot->session->media() : nullptr;
        // A parked tap is told the new types too, so that it carries them when it is put back.
        if (s != nullptr && s->tap() != nullptr) s->tap()->set_payload_types(r.codec.payload_type, run->far_payload_type);
        else if (r.parked) r.parked->set_payload_types(r.codec.payload_type, run->far_payload_type);
    }
}

// A transfer replaced the recorded call: the recording goes on with the new call, its
// parties named afresh, its copies carried on the same recording streams.
void MediaEngine::move_recording(CallHandle replaced, CallHandle call, UserAgentPort& ua, Instant now) {
    // If the new call is already being recorded, the replaced call's recording is left where it
    // is.
    const auto session = recording_of(replaced);
    if (!session || recording_of(call)) return;
    siprec::Recording& r = recordings_->by_session.at(*session);
    auto& parties = r.parties.call.parties;
    for (auto& party : parties) party.participant_id = siprec::draw_id(keys_);
    // Taken while r.recorded still names the old call. Once parked, attach_tap puts it on the new
    // call, and passing false there leaves its protection as it is.
    auto tap = untap(replaced);
    r.recorded = call;
    // If the ends cannot be found, the old names stay under the new ids.
    if (auto ends = call_ends(ua, call); ends && parties.size() == 2) {
        parties[0].aor = ends->first.address;
        parties[0].name = ends->first.name;
        parties[1].aor = ends->second.address;
        parties[1].name = ends->second.name;
    }
    r.changed = true;
    if (tap) r.parked = std::move(tap);
    attach_tap(*session, false);
    if (auto slot = share(call)) {
        // The far end's packets of the new call may carry another payload type.
        std::lock_guard lock(slot->mutex);
        MediaSession* s = slot->session ? slot->session->media() : nullptr;
        if (s != nullptr && s->tap() != nullptr) s->tap()->set_payload_types(r.codec.payload_type, s->plan().local_payload_type);
    }
    // If either request is refused because a change is running, the recording session's next
    // SessionChanged or SessionChangeFailed event tries both again.
    send_metadata(*session, ua, now);
    recorded_codec(call, ua, now);
}

// A replacement moves the recording, an event of a recording session's own call drives the server
// side, and other events matter only if their call is recorded. The session's own handle is looked
// up first and that branch returns, so it is not taken for a recorded call.
void MediaEngine::recording_event(const UaEvent& event, UserAgentPort& ua, Instant now) {
    using Kd = UaEvent::Kind;
    if (!recordings_ || !event.call) return;
    const CallHandle call = *event.call;
    if (event.kind == Kd::CallReplaced) {
        if (event.sibling) move_recording(*event.sibling, call, ua, now);
        return;
    }
    auto& table = recordings_->by_session;
    if (auto own = table.find(call); own != table.end()) {
        // The recording session's own call.
        if (event.kind == Kd::CallEnded) {
            untap(own->second.recorded);
            table.erase(own);
        } else if (event.kind == Kd::CallConfirmed && event.final_response && event.body) {
            std::optional<sdp::SessionDescription> answer;
            if (auto d = sdp::parse_with_limits(std::string_view(*event.body), sdp::SdpLimits{})) answer = std::move(*d);
            server_answered(call, answer);
        } else if (event.kind == Kd::SessionChanged || event.kind == Kd::SessionChangeFailed) {
            const CallHandle recorded = own->second.recorded;
            if (event.kind == Kd::SessionChanged) {
                std::optional<sdp::SessionDescription> answer;
                if (event.remote_body) {
                    auto d = sdp::parse_with_limits(std::string_view(*event.remote_body), sdp::SdpLimits{});
                    if (d) answer = std::move(*d);
                }
                server_answered(call, answer);
            }
            // A metadata update that waited for this change goes now.
            send_metadata(call, ua, now);
            recorded_codec(recorded, ua, now);
        }
        return;
    }
    const auto session = recording_of(call);
    if (!session) return;
    siprec::Recording& r = table.at(*session);
    switch (event.kind) {
        case Kd::CallEnded:
            // This ends the life of r, which must not be used afterwards.
            table.erase(*session);
            ua.hangup(*session, now);
            return;
        case Kd::SessionChanged:
        case Kd::CallConfirmed: {
            // The event may have brought another media session or switched encryption, so the tap
            // is attached, updated or parked to suit.
            attach_tap(*session, false);
            recorded_codec(call, ua, now);
            // The update is marked due only when the hold state differs, so an event without such
            // a change adds no new metadata.
            if (auto run = running(share(call)); run && (run->held_here != r.held_here || run->held_there != r.held_there)) {
                r.held_here = run->held_here;
                r.held_there = run->held_there;
                r.changed = true;
            }
            send_metadata(*session, ua, now);
            return;
        }
        default: return;
    }
}

}  // namespace kelvor
