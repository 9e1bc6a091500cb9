// Settling a completed offer/answer into the media a call runs with, and starting
// (or rebuilding for a new codec) the call's media session.
#include <algorithm>

#include "kelvor-core/sdp/plan.hpp"
#include "kelvor-rtp/avpf/sdp.hpp"
#include "kelvor-rtp/rtt/t140.hpp"
#include "kelvor/describe/describe.hpp"
#include "kelvor/engine/destination.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/engine/settled.hpp"
#include "kelvor/keying/dtls_srtp.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor {
namespace {

using error::MediaError;
using K = MediaError::Kind;
using codec::SrtpPolicy;
using sdp::Direction;
using sdp::MediaDescription;
using sdp::SessionDescription;

// The policies under which a call may not run unkeyed. settle ends the call with SrtpRequired when
// one of these meets a plan without keys, so a new policy that must forbid plain media has to be
// added here.
bool strict(SrtpPolicy p) {
    return p == SrtpPolicy::Required || p == SrtpPolicy::DtlsRequired || p == SrtpPolicy::DtlsOrSdes;
}

// Port 0 marks a refused section in SDP, so such a section is passed over even when its media type
// matches. The pointer aims into the description and is good only while that description is
// unchanged.
const MediaDescription* first_live(const SessionDescription& d, std::string_view media) {
    for (const auto& m : d.media) {
        if (m.port != 0 && m.media == media) return &m;
    }
    return nullptr;
}

// Keeps three cases apart: no attribute gives none, an attribute without a value gives an empty
// view, and otherwise the view covers the value. The view borrows from the attribute's own string.
std::optional<std::string_view> value_of(const sdp::Attribute* a) {
    if (a == nullptr) return std::nullopt;
    if (!a->value) return std::string_view();
    return std::string_view(*a->value);
}

// The first section's a=setup wins, and the session-level one is the fallback. Only the first
// section is looked at, whatever its media type or port.
std::optional<std::string_view> setup_of(const SessionDescription& d) {
    const sdp::Attribute* a = d.media.empty() ? nullptr : d.media.front().attribute("setup");
    if (a == nullptr) a = d.attribute("setup");
    return value_of(a);
}

// Collects the section's a=rtcp-fb values in the order written. They are views, so the description
// must outlive the returned list.
std::vector<std::string_view> fb_values(const MediaDescription& m) {
    std::vector<std::string_view> out;
    for (const auto& a : m.attributes) {
        if (a.name == "rtcp-fb" && a.value) out.emplace_back(*a.value);
    }
    return out;
}

}  // namespace

// A way is open only if one side sends and the other receives. With local SendRecv and far
// SendOnly, out is false because the far end does not receive, and in is true, so the result is
// RecvOnly. SendOnly against SendOnly opens neither way and gives Inactive.
Direction text_direction(Direction local, Direction far) {
    auto sends = [](Direction d) { return d == Direction::SendRecv || d == Direction::SendOnly; };
    auto receives = [](Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; };
    const bool out = sends(local) && receives(far);
    const bool in = receives(local) && sends(far);
    if (out && in) return Direction::SendRecv;
    if (out) return Direction::SendOnly;
    if (in) return Direction::RecvOnly;
    return Direction::Inactive;
}

namespace {

// Works out which RTCP feedback both ends support. None means that feedback is not in use, either
// because one side has no live audio section or because one side's transport protocol does not
// carry it.
std::optional<rtp::avpf::Negotiated> agree_feedback(const SessionDescription& local, const SessionDescription& remote,
                                                    const sdp::plan::MediaPlan& plan) {
    const MediaDescription* ours = first_live(local, "audio");
    const MediaDescription* theirs = first_live(remote, "audio");
    if (ours == nullptr || theirs == nullptr) return std::nullopt;
    if (!feedback::has_feedback(ours->protocol) || !feedback::has_feedback(theirs->protocol)) return std::nullopt;
    const auto ours_values = fb_values(*ours);
    const auto theirs_values = fb_values(*theirs);
    // Each side's lines are read under that side's own payload number, since the two ends may
    // number the same codec differently.
    const auto a = rtp::avpf::sdp::Feedback::of(ours_values, plan.local_payload_type);
    const auto b = rtp::avpf::sdp::Feedback::of(theirs_values, static_cast<std::uint8_t>(plan.codec.rtpmap.payload_type));
    rtp::avpf::Negotiated n;
    // The longer interval wins when both sides give one, so neither is sent reports faster than it
    // asked: 100 against 500 gives 500. If only one side gives an interval it stands alone, and if
    // neither does the default stays.
    if (a.trr_interval && b.trr_interval) {
        n.trr_interval = std::max(*a.trr_interval, *b.trr_interval);
    } else if (a.trr_interval || b.trr_interval) {
        n.trr_interval = a.trr_interval ? *a.trr_interval : *b.trr_interval;
    }
    n.generic_nack = a.generic_nack && b.generic_nack;
    n.reduced_size = ours->has_flag("rtcp-rsize") && theirs->has_flag("rtcp-rsize");
    return n;
}

// Agrees the real-time text stream, or gives none if any needed part is absent. Only the first
// live local text section is considered, so if the far end refused that one, a later text section
// is not tried.
std::optional<TextPlan> agree_text(const SessionDescription& local, const SessionDescription& remote) {
    std::size_t index = 0;
    const MediaDescription* ours = nullptr;
    for (; index < local.media.size(); ++index) {
        if (local.media[index].media == "text" && local.media[index].port != 0) {
            ours = &local.media[index];
            break;
        }
    }
    // Sections of an offer and its answer pair by position, not by type. If our text section is at
    // index 1, the far end's must be at index 1 too, and a shorter remote description means no
    // text.
    if (ours == nullptr || index >= remote.media.size()) return std::nullopt;
    const MediaDescription& theirs = remote.media[index];
    if (theirs.media != "text" || theirs.port == 0) return std::nullopt;
    // A section's own c= line overrides the session-level one. With neither, or with one that
    // yields no IP address, there is nowhere to send and text is dropped.
    const sdp::Connection* c = theirs.connection ? &*theirs.connection : remote.connection ? &*remote.connection : nullptr;
    const auto ip = c != nullptr ? c->ip() : std::nullopt;
    if (!ip) return std::nullopt;
    const auto t140_remote = codec::text::payload_named(theirs, "t140");
    const auto t140_local = codec::text::payload_named(*ours, "t140");
    if (!t140_remote || !t140_local) return std::nullopt;
    TextPlan plan;
    plan.remote = SocketAddr{*ip, theirs.port};
    // The far end's number for t140 is kept apart from ours, set below as t140_local, because the
    // two descriptions may map the format to different numbers.
    plan.t140_payload_type = *t140_remote;
    if (auto fmtp = theirs.fmtp(*t140_remote)) plan.cps = rtp::text::parse_cps(*fmtp);
    const auto red_remote = codec::text::red_over(theirs, *t140_remote);
    const auto red_local = codec::text::red_over(*ours, *t140_local);
    plan.t140_local = *t140_local;
    // Redundancy needs both sides to have listed red over their own t140 number. If just one did,
    // both red fields keep their defaults and the text runs as plain t140.
    if (red_remote && red_local) {
        plan.red_payload_type = red_remote->first;
        plan.red_local = red_local->first;
    }
    const Direction d = text_direction(local.direction_of(*ours), remote.direction_of(theirs));
    plan.sends = d == Direction::SendRecv || d == Direction::SendOnly;
    plan.receives = d == Direction::SendRecv || d == Direction::RecvOnly;
    return plan;
}

// Agrees the header extension that carries the section's mid. Both sides must map the URI to the
// same id: 3 against 3 passes, 3 against 4 gives none. The mid is ours, copied into a string so
// that it does not depend on the description's lifetime.
std::optional<std::pair<std::uint8_t, std::string>> agree_mid(const SessionDescription& local,
                                                              const SessionDescription& remote) {
    static constexpr std::string_view uri = "urn:ietf:params:rtp-hdrext:sdes:mid";
    const MediaDescription* ours = first_live(local, "audio");
    const MediaDescription* theirs = first_live(remote, "audio");
    if (ours == nullptr || theirs == nullptr) return std::nullopt;
    const auto a = ours->extmap_id(uri);
    const auto b = theirs->extmap_id(uri);
    const auto mid = ours->mid();
    if (!a || !b || *a != *b || !mid) return std::nullopt;
    return std::pair{*a, std::string(*mid)};
}

// A held far end (c=0.0.0.0) is sent nothing; the rest of the plan stands.
void stop_sending(sdp::plan::MediaPlan& plan) {
    // Only the sending half is removed: SendRecv becomes RecvOnly, and SendOnly becomes Inactive.
    // RecvOnly and Inactive pass through unchanged.
    if (plan.direction == Direction::SendRecv) plan.direction = Direction::RecvOnly;
    if (plan.direction == Direction::SendOnly) plan.direction = Direction::Inactive;
}

}  // namespace

// Gives an error if media may not go to this address, and none if it may. An explicit
// loopback_signalling, true or false, outranks the guess from the local socket. An unknown call
// counts as not loopback.
std::optional<MediaError> MediaEngine::refuse_destination(CallHandle call, const SocketAddr& to) const {
    const Managed* r = record(call);
    bool loopback = false;
    if (r != nullptr) {
        // When the user agent cannot tell, a call whose own media socket is on
        // loopback is a loopback deployment.
        loopback = r->loopback_signalling.value_or(r->local_socket &&
                                                   destination::reach(r->local_socket->ip) ==
                                                       destination::Reach::Loopback);
    }
    if (destination::may_send(to, loopback)) return std::nullopt;
    return MediaError::description("the far end's media address " + to.ip.to_string() +
                                   " is not one this end sends media to");
}

// Runs whenever the call's descriptions may have become complete. It derives a plan, checks
// keying, codec and addresses, then creates a session or updates the running one. Every check
// above the slot lookup returns before the running session is touched, so a bad renegotiation
// rejected there leaves the current media as it was and is reported as a Failed event.
void MediaEngine::settle(CallHandle call, Instant now) {
    Managed* r = record(call);
    if (r == nullptr) return;
    // Payload numbers are noted before the check that both descriptions exist, so those of an
    // offer still waiting for its answer are recorded too.
    if (r->local) r->payloads.note(r->local->media);
    if (r->remote) r->payloads.note(r->remote->media);
    if (!r->local || !r->remote) return;
    const auto& catalogue = r->catalogue;
    const SrtpPolicy policy = catalogue.srtp;
    const bool webrtc = catalogue.webrtc;
    // Reports a failure, and with end set also marks the record's end_for_keys. It returns void,
    // which is what lets the checks below write "return failed(...)".
    auto failed = [&](MediaError e, bool end) {
        if (end) r->end_for_keys = true;
        queue_event(call, MediaEvent{MediaEvent::Failed{std::move(e)}});
    };

    auto planned = r->local->media_plan(*r->remote, 0);
    if (!planned) {
        const auto& v = planned.error().value;
        using SE = sdp::SdpError;
        // These two errors end the call only under BestEffort without webrtc. Under any other
        // setting they fall to the last branch, which reports the description error and leaves
        // end_for_keys alone.
        const bool not_offered =
            std::holds_alternative<SE::CryptoNotOffered>(v) || std::holds_alternative<SE::CryptoKeyReused>(v);
        if (not_offered && !webrtc && policy == SrtpPolicy::BestEffort) {
            failed(MediaError::of(K::UnusableKeying), true);
        } else if (std::holds_alternative<SE::CryptoMissing>(v)) {
            // CryptoMissing depends on what was demanded: SrtpRequired for webrtc or a strict
            // policy, UnusableKeying for BestEffort, and otherwise a plain description error that
            // does not mark the call to end.
            if (webrtc || strict(policy)) {
                failed(MediaError::of(K::SrtpRequired), true);
            } else if (policy == SrtpPolicy::BestEffort) {
                failed(MediaError::of(K::UnusableKeying), true);
            } else {
                failed(MediaError::description(planned.error().message()), false);
            }
        } else {
            failed(MediaError::description(planned.error().message()), false);
        }
        return;
    }
    // Planning succeeded but produced no plan, which is distinct from the error case above: the
    // stream was refused, and the call is not marked to end.
    if (!*planned) {
        failed(MediaError::of(K::StreamRefused), false);
        return;
    }
    sdp::plan::MediaPlan plan = std::move(**planned);

    // The three branches are no keys, DTLS and SDES. Webrtc accepts only DTLS, whatever the
    // policy. Without it, Required refuses DTLS, DtlsRequired refuses SDES, and DtlsOrSdes takes
    // either but not an unkeyed plan.
    if (!plan.keying) {
        if (webrtc || strict(policy)) return failed(MediaError::of(K::SrtpRequired), true);
    } else if (plan.keying->is<sdp::plan::Keying::Dtls>()) {
        if (policy == SrtpPolicy::Required && !webrtc) return failed(MediaError::of(K::SrtpRequired), true);
        // DTLS keying is accepted only with RTCP multiplexed on the RTP port. A separate RTCP
        // address is refused without marking the call to end.
        if (plan.rtcp.is<sdp::plan::RtcpPlan::Separate>()) return failed(MediaError::of(K::DtlsNeedsRtcpMux), false);
    } else {
        if (webrtc || policy == SrtpPolicy::DtlsRequired) return failed(MediaError::of(K::SrtpRequired), true);
        // The dereference relies on keying that is not DTLS being SDES. A further kind of keying
        // would need its own branch before this one.
        const auto& sdes = *plan.keying->get<sdp::plan::Keying::Sdes>();
        if (r->remote->media.empty() || !keying::peer_line_holds(r->remote->media.front().attributes, sdes.remote.tag)) {
            return failed(MediaError::of(K::UnusableKeying), false);
        }
    }
    // Both ends wrote crypto lines, yet the plan came out unkeyed. Under BestEffort this fails the
    // call instead of letting it run in the clear when both sides had asked for keys. A refused
    // first section, with port 0, is exempt.
    if (!plan.keying && !webrtc && policy == SrtpPolicy::BestEffort && !r->local->media.empty() &&
        keying::wrote_crypto(r->local->media.front().attributes) && !r->remote->media.empty() &&
        r->remote->media.front().port != 0 && keying::wrote_crypto(r->remote->media.front().attributes)) {
        return failed(MediaError::of(K::UnusableKeying), true);
    }

    const auto engine_codec = codec::codec_of(plan.codec.rtpmap);
    if (!engine_codec) {
        return failed(MediaError::unknown_payload(static_cast<std::uint8_t>(plan.codec.rtpmap.payload_type),
                                                  plan.codec.rtpmap.encoding),
                      false);
    }

    // The far end's address is outside input: media goes only where it may.
    if (destination::reach(plan.remote_address.ip) == destination::Reach::Unspecified) {
        stop_sending(plan);
    } else if (auto refused = refuse_destination(call, plan.remote_address)) {
        return failed(std::move(*refused), false);
    }
    // a=rtcp may name an address of its own: it is held to the same rule.
    if (const auto* separate = plan.rtcp.get<sdp::plan::RtcpPlan::Separate>()) {
        if (auto refused = refuse_destination(call, separate->remote)) return failed(std::move(*refused), false);
    }

    SettledExtras extras;
    // annex_b stays false unless the catalogue enables it and the codec is G729. Both sides must
    // then allow it, each judged by the fmtp under its own payload number. A side without an fmtp
    // line is passed on as none.
    if (catalogue.g729_annex_b && *engine_codec == codec::Codec::G729) {
        auto fmtp_of = [&](const SessionDescription& d, std::uint8_t pt) -> std::optional<std::string_view> {
            if (d.media.empty()) return std::nullopt;
            return d.media.front().fmtp(pt);
        };
        extras.annex_b = codec::annex_b_allowed(fmtp_of(*r->local, plan.local_payload_type)) &&
                         codec::annex_b_allowed(
                             fmtp_of(*r->remote, static_cast<std::uint8_t>(plan.codec.rtpmap.payload_type)));
    }
    extras.feedback = agree_feedback(*r->local, *r->remote, plan);
    extras.text = agree_text(*r->local, *r->remote);
    // A text address that may not be sent to costs the call only its text stream. Audio goes on
    // and no event is queued.
    if (extras.text && refuse_destination(call, extras.text->remote)) extras.text.reset();
    extras.mid = agree_mid(*r->local, *r->remote);
    if (const MediaDescription* theirs = first_live(*r->remote, "audio")) {
        extras.candidates = codec::candidates(catalogue.codecs, *theirs, *engine_codec);
    }
    // This is a view into r->local, read again further down under the slot lock, so the local
    // description must not be replaced in between.
    const auto local_setup = setup_of(*r->local);

    // Without a slot this is the call's first media, and start creates the session. With one, the
    // running session is updated in place.
    auto slot = share(call);
    if (!slot) {
        start(call, plan, *engine_codec, extras, now);
        return;
    }
    // Both results are carried out of the locked block so that their events are queued after the
    // slot's mutex is released.
    std::optional<MediaError> adopt_error;
    bool changed = false;
    {
        std::unique_lock lock(slot->mutex);
        MediaSession* session = slot->session ? slot->session->media() : nullptr;
        if (session == nullptr) return;
        // Applies only when the running session is already keyed by DTLS-SRTP and the new plan is
        // too. A finished or running handshake cannot change sides, so the role the new
        // descriptions call for is compared with the one in use.
        if (plan.keying && plan.keying->is<sdp::plan::Keying::Dtls>() && local_setup && session->security().exchange ==
                                                                                            SessionSecurity::Exchange::DtlsSrtp) {
            const auto local = dtls_srtp::read_setup(*local_setup);
            const auto& far_text = plan.keying->get<sdp::plan::Keying::Dtls>()->setup;
            std::optional<dtls_srtp::Setup> far;
            if (far_text) far = dtls_srtp::read_setup(*far_text);
            // An absent far setup is allowed and goes on as none. One that is present but
            // unreadable is an error, as is an unreadable local one.
            if (!local || (far_text && !far)) {
                lock.unlock();
                return failed(MediaError::of(K::DtlsRole), false);
            }
            auto role = dtls_srtp::required_role(*local, far);
            if (!role) {
                lock.unlock();
                return failed(role.error(), false);
            }
            const auto running_server = session->handshake_is_server();
            // If this end runs as server and the new descriptions make it client, the comparison
            // is false != true and the change is refused. When either role is not known yet, there
            // is nothing to contradict and the check passes.
            if (*role && running_server && (**role == dtls_srtp::Role::Server) != *running_server) {
                lock.unlock();
                return failed(MediaError::of(K::DtlsRoleChanged), false);
            }
        }
        // A different codec needs a new coder, which start builds. The lock must go first, because
        // start takes this same mutex, which is not recursive, and would otherwise deadlock.
        if (session->codec() != *engine_codec) {
            lock.unlock();
            start(call, plan, *engine_codec, extras, now);
            return;
        }
        // Compared before adopt, while the session still has its old plan. A renegotiation that
        // repeats the same plan therefore queues no Changed event.
        changed = !(session->plan() == plan);
        if (auto adopted = session->adopt(plan, extras.annex_b, now); !adopted) {
            adopt_error = adopted.error();
        } else {
            // Without agreed feedback this call is skipped and the session keeps what it had. Text
            // is handed over even when it is none, so a renegotiation that drops text reaches the
            // session.
            if (extras.feedback) session->use_feedback(*extras.feedback, now);
            session->set_text(extras.text, now);
            session->set_codec_candidates(extras.candidates);
        }
    }
    if (adopt_error) return failed(std::move(*adopt_error), false);
    if (changed) queue_event(call, MediaEvent{MediaEvent::Changed{*engine_codec, plan.direction}});
}

namespace {

// A delay longer than the echo history holds cannot be honoured: the session would
// cancel against the wrong audio.
std::optional<MediaError> refuse_render_delay(const MediaConfig& config) {
    // The limit itself is accepted; only a longer delay is refused.
    if (config.render_delay <= MediaConfig::max_render_delay) return std::nullopt;
    return MediaError::render_delay_too_long(whole_nanos(config.render_delay),
                                             whole_nanos(MediaConfig::max_render_delay));
}

}  // namespace

// Has two paths. If the call already has a slot, the running session changes codec in place and
// Changed is queued. Otherwise a session is built step by step and Started is queued at the end.
// An error on the second path returns before start_session, so a half-built session is never put
// in a slot.
void MediaEngine::start(CallHandle call, const sdp::plan::MediaPlan& plan, codec::Codec engine_codec,
                        const SettledExtras& extras, Instant now) {
    Managed* r = record(call);
    if (r == nullptr) return;
    auto failed = [&](MediaError e) { queue_event(call, MediaEvent{MediaEvent::Failed{std::move(e)}}); };

    if (auto slot = share(call)) {
        if (auto refused = refuse_render_delay(r->config)) return failed(std::move(*refused));
        // The audio pump waits on this lock: the new coder is built before taking it,
        // and the one it replaces is let go of after.
        auto coder = pipeline::Coder::create(engine_codec, r->catalogue.frame_ms);
        // If the coder cannot be built, the running session has not been touched and keeps its
        // present codec.
        if (!coder) return failed(coder.error());
        std::optional<MediaError> error;
        {
            std::lock_guard lock(slot->mutex);
            MediaSession* session = slot->session ? slot->session->media() : nullptr;
            if (session == nullptr) return;
            auto changed = session->change_codec(plan, *coder, r->catalogue.frame_ms, extras.annex_b, now);
            if (!changed) {
                error = changed.error();
            } else {
                if (extras.feedback) session->use_feedback(*extras.feedback, now);
                session->set_text(extras.text, now);
                session->set_codec_candidates(extras.candidates);
            }
        }
        if (error) return failed(std::move(*error));
        queue_event(call, MediaEvent{MediaEvent::Changed{engine_codec, plan.direction}});
        return;
    }

    // Stays null for SDES and unkeyed plans. For DTLS the setup value, identity, profiles and
    // handshake must all succeed before a session is built.
    std::unique_ptr<session::Handshake> handshake;
    if (plan.keying && plan.keying->is<sdp::plan::Keying::Dtls>()) {
        // The parsed value only proves that dtls_setup is present and readable, which makes the
        // dereference in start_handshake below valid. The handshake itself is given the original
        // text.
        const auto setup = r->dtls_setup ? dtls_srtp::read_setup(*r->dtls_setup) : std::nullopt;
        if (!setup) return failed(MediaError::of(K::DtlsRole));
        auto identity = identity_for(true, call, now);
        if (!identity) return failed(identity.error());
        auto profiles = dtls_srtp::profiles(r->catalogue.srtp_suites);
        if (!profiles) return failed(profiles.error());
        auto started = dtls_srtp::start_handshake(*identity, plan.keying, r->wrote_answer, *r->dtls_setup,
                                                  std::move(*profiles), keys_, now);
        if (!started) return failed(started.error());
        handshake = std::move(*started);
    }

    if (auto refused = refuse_render_delay(r->config)) return failed(std::move(*refused));
    SessionSettings settings;
    settings.codec = engine_codec;
    settings.frame_ms = r->catalogue.frame_ms;
    settings.stall_interval = r->config.stall_interval;
    settings.silence_suppression = r->config.silence_suppression;
    settings.held_party_audio = r->config.held_party_audio;
    settings.rtcp_bandwidth = r->config.rtcp_bandwidth;
    settings.plan = plan;
    settings.dtx_allowed = extras.annex_b;
    // The name its descriptions announced; never one made of this end's address.
    if (r->cname.empty() && !r->config.cname) r->cname = engine::draw_cname(keys_);
    const std::string& cname = cname_of(r->config, *r);
    settings.cname.assign(cname.begin(), cname.end());
    settings.call = call;
    settings.ready = ready_;
    settings.seed = r->seed;
    // The stream sends under the SSRC its descriptions announced (a=ssrc).
    if (r->ssrc != 0) settings.ssrc = r->ssrc;
    settings.feedback = extras.feedback;
    settings.dtmf_detection = r->config.dtmf_detection;
    auto made = MediaSession::create(std::move(settings), now, std::move(handshake));
    if (!made) return failed(made.error());
    std::unique_ptr<MediaSession> session = std::move(*made);
    // Done only for a newly created session. The paths that update a running one do not pass the
    // mid on.
    if (extras.mid) session->announce_mid(extras.mid->first, extras.mid->second);
    session->set_render_delay(r->config.render_delay);
    // Checked when they were set: a refusal here cannot happen.
    (void)session->set_consent_tone(r->config.consent_tone);
    if (r->config.progress) session->detect_progress(*r->config.progress);
    session->set_text(extras.text, now);
    session->set_codec_candidates(extras.candidates);
    // ICE is set up while this function still owns the session. A refusal destroys the session on
    // return, and neither the early checks are taken nor a slot made.
    if (auto refused = start_ice(call, *session, now)) return failed(std::move(*refused));
    auto early = take_early(*r);
    // Ownership passes to the slot here. From now on the session is reached only through
    // slot->session with the slot's mutex held.
    auto slot = start_session(call, std::move(session), now);
    {
        std::lock_guard lock(slot->mutex);
        // Checks that came before the session, in arrival order; a stale one would only
        // start a pair the far end has given up on.
        if (MediaSession* s = slot->session->media(); s != nullptr && s->ice() != nullptr) {
            for (engine::EarlyCheck& c : early) {
                // The age must be strictly below the limit, so a check exactly early_check_life
                // old is dropped. If the session has no ICE, all the early checks are discarded.
                if (now.since(c.arrived) < early_check_life) (void)s->receive(c.bytes, c.source, now);
            }
        }
        // Moves events the session raised while being set up, or from the replayed checks, into
        // the slot in their order. It comes after the replay so that those are included, and
        // Slot::queue raises the call on the ready queue if it is not raised already.
        auto waiting = slot->session->take_events();
        for (auto& e : waiting) slot->queue(call, std::move(e), *ready_);
    }
    // A recording that began before this session existed copies it from the start.
    if (auto recording = recording_of(call)) attach_tap(*recording, true);
    queue_event(call, MediaEvent{MediaEvent::Started{engine_codec, plan.direction}});
}

}  // namespace kelvor
