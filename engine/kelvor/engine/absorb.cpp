// The user agent's call events as they reach the calls' media: incoming calls get
// a record, progress and answers are settled, re-offers are answered or refused,
// and an ended call's media says its farewells and reports its statistics.
#include <algorithm>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-nat/relay/relays.hpp"
#include "kelvor-ua/quality_report.hpp"
#include "kelvor/describe/describe.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/keying/dtls_srtp.hpp"
#include "kelvor/session/media_session.hpp"

namespace kelvor {
namespace {

using error::MediaError;
using K = MediaError::Kind;
using codec::SrtpPolicy;

// RFC 4733 event codes of the keypad.
std::optional<std::uint8_t> keypad_event(char32_t key) {
    if (key >= U'0' && key <= U'9') return static_cast<std::uint8_t>(key - U'0');
    if (key == U'*') return 10;
    if (key == U'#') return 11;
    if (key >= U'A' && key <= U'D') return static_cast<std::uint8_t>(12 + (key - U'A'));
    if (key >= U'a' && key <= U'd') return static_cast<std::uint8_t>(12 + (key - U'a'));
    return std::nullopt;
}

std::optional<sdp::SessionDescription> parsed(const std::optional<WipingText>& body) {
    if (!body) return std::nullopt;
    auto d = sdp::parse_with_limits(std::string_view(*body), sdp::SdpLimits{});
    if (!d) return std::nullopt;
    return std::move(*d);
}


bool needs_srtp(const codec::CodecCatalog& c) {
    return c.webrtc || c.srtp == SrtpPolicy::Required || c.srtp == SrtpPolicy::DtlsRequired ||
           c.srtp == SrtpPolicy::DtlsOrSdes;
}

// SRTP suites that share a cipher: one key may move between suites of a family, never
// from one family into another.
int suite_family(sdp::plan::CryptoSuite suite) {
    using S = sdp::plan::CryptoSuite;
    switch (suite.value) {
        case S::F8_128HmacSha1_80: return 1;
        case S::AeadAes128Gcm:
        case S::AeadAes256Gcm: return 2;
        default: return 0;
    }
}

bool same_keys(const sdp::plan::CryptoPolicy& a, const sdp::plan::CryptoPolicy& b) {
    if (a.inlines.size() != b.inlines.size()) return false;
    for (std::size_t i = 0; i < a.inlines.size(); ++i) {
        if (!(a.inlines[i].key_salt == b.inlines[i].key_salt)) return false;
    }
    return true;
}

// A re-offer that keeps the running keys but moves them to a suite of another family.
bool moves_keys_across_families(const codec::CodecCatalog& c, const sdp::SessionDescription& offer,
                                const sdp::plan::CryptoPolicy& running) {
    auto audio = std::find_if(offer.media.begin(), offer.media.end(),
                              [](const sdp::MediaDescription& m) { return m.media == "audio" && m.port != 0; });
    if (audio == offer.media.end()) return false;
    std::optional<std::span<const sdp::plan::CryptoSuite>> suites;
    if (c.srtp_suites) suites = std::span<const sdp::plan::CryptoSuite>(*c.srtp_suites);
    auto offered = keying::acceptable(audio->attributes, suites);
    return offered && same_keys(*offered, running) && suite_family(offered->suite) != suite_family(running.suite);
}

std::vector<std::string> offered_fingerprints(const sdp::SessionDescription& offer) {
    for (const auto& m : offer.media) {
        if (m.port == 0) continue;
        auto listed = engine::fingerprints_in(m.attributes);
        if (!listed.empty()) return listed;
        break;
    }
    return engine::fingerprints_in(offer.attributes);
}

// An engine instant as Unix time by the wall clock; before 1970, or without a clock,
// the epoch itself.
ua::quality_report::WallClock unix_time(const std::optional<WallClock>& clock, Instant at) {
    if (!clock) return {};
    const Duration d = at.since(clock->at);
    const unsigned __int128 fraction = (static_cast<unsigned __int128>(d.nanos) << 32) / 1'000'000'000u;
    const unsigned __int128 ntp = static_cast<unsigned __int128>(clock->ntp) +
                                  (static_cast<unsigned __int128>(d.seconds) << 32) + fraction;
    const unsigned __int128 seconds = ntp >> 32;
    if (seconds <= dtls_srtp::kNtpToUnix) return {};
    const std::uint64_t unix = seconds - dtls_srtp::kNtpToUnix > INT64_MAX ? INT64_MAX
                                                                          : static_cast<std::uint64_t>(seconds - dtls_srtp::kNtpToUnix);
    const auto nanos = static_cast<std::uint32_t>(((ntp & 0xFFFFFFFFu) * 1'000'000'000u) >> 32);
    return {static_cast<std::int64_t>(unix), nanos};
}

// The end-of-call figures of a session, from its own VoIP Metrics block on what it
// received; none while it never heard the far end's stream.
std::optional<ua::quality_report::CallQuality> quality_of(const MediaSession& s, const std::optional<SocketAddr>& local,
                                                          const std::optional<WallClock>& clock, Instant now) {
    using ua::quality_report::ReportMetrics;
    const auto block = s.stream().voip_metrics(s.emodel_input(), s.stream().rtcp_figures());
    if (!block) return std::nullopt;
    ua::quality_report::CallQuality q;
    q.start = unix_time(clock, s.started());
    q.stop = unix_time(clock, now);
    q.local = local.value_or(s.plan().local_address);
    q.remote = s.destination();
    q.local_ssrc = s.stream().ssrc();
    q.remote_ssrc = s.stream().inbound().remote_ssrc.value_or(0);
    const auto& map = s.plan().codec.rtpmap;
    q.payload_type = static_cast<std::uint8_t>(map.payload_type);
    q.payload_description = map.encoding;
    q.sample_rate = s.codec_rate();
    q.local_metrics = ReportMetrics::from_block(*block);
    // This end measures no levels of its own and has no external R factor.
    q.local_metrics.signal_level.reset();
    q.local_metrics.noise_level.reset();
    q.local_metrics.rerl.reset();
    q.local_metrics.ext_r_factor.reset();
    if (const auto& far = s.stream().inbound().far_voip_metrics) q.remote_metrics = ReportMetrics::from_block(*far);
    return q;
}

}  // namespace

// ---- Farewells ----

void MediaEngine::keep_farewell(Farewell farewell) {
    if (farewells_.size() >= max_farewells) {
        farewells_.pop_front();
        ++farewells_dropped_;
    }
    farewells_.push_back(std::move(farewell));
}

void MediaEngine::farewells_of(CallHandle call, std::vector<session::Parting> datagrams) {
    const Managed* r = record(call);
    farewells_from(call, r != nullptr ? r->local_socket : std::nullopt, std::move(datagrams));
}

void MediaEngine::farewells_from(CallHandle call, const std::optional<SocketAddr>& local,
                                 std::vector<session::Parting> datagrams) {
    for (auto& d : datagrams) {
        if (d.transport != session::Transport::TurnStream) {
            keep_farewell(Farewell{call, d.destination, std::move(d.bytes)});
            continue;
        }
        // Without a media socket there is no TURN connection to carry it.
        if (!local) continue;
        if (turn_stream_.size() >= max_turn_stream) {
            turn_stream_.pop_front();
            if (turn_stream_dropped_ != UINT64_MAX) ++turn_stream_dropped_;
        }
        turn_stream_.push_back(StreamTransmit{call, std::move(d.bytes), *local, d.destination});
    }
}

void MediaEngine::farewells_from(CallHandle call, const std::optional<SocketAddr>& local, session::Leftovers left) {
    farewells_from(call, local, std::move(left.datagrams));
    for (relay::Relay& r : left.relays) retire(std::move(r));
}

void MediaEngine::retire(relay::Relay relay) {
    if (retired_relays_.size() >= max_returned_relays) retired_relays_.erase(retired_relays_.begin());
    retired_relays_.push_back(std::move(relay));
}

std::optional<relay::Relay> MediaEngine::poll_retired_relay() {
    if (retired_relays_.empty()) return std::nullopt;
    relay::Relay r = std::move(retired_relays_.front());
    retired_relays_.erase(retired_relays_.begin());
    return r;
}

void MediaEngine::say_farewell(CallHandle call, const std::optional<SocketAddr>& local, session::Parting datagram) {
    // Without a media socket there is no TURN connection to carry it: the datagram
    // goes as a plain farewell to its destination.
    if (!local) {
        keep_farewell(Farewell{call, datagram.destination, std::move(datagram.bytes)});
        return;
    }
    std::vector<session::Parting> one;
    one.push_back(std::move(datagram));
    farewells_from(call, local, std::move(one));
}

std::optional<Farewell> MediaEngine::poll_farewell() {
    if (farewells_.empty()) return std::nullopt;
    Farewell f = std::move(farewells_.front());
    farewells_.pop_front();
    return f;
}

// ---- Call events ----

bool MediaEngine::absorb(const UaEvent& event, UserAgentPort& ua, Instant now) {
    if (!absorb_call(event, ua, now)) return false;
    recording_event(event, ua, now);
    return true;
}

bool MediaEngine::absorb_call(const UaEvent& event, UserAgentPort& ua, Instant now) {
    using Kd = UaEvent::Kind;
    if (!event.call) return true;
    const CallHandle call = *event.call;
    switch (event.kind) {
        case Kd::IncomingCall: {
            Managed r;
            r.config = config_;
            r.catalogue = event.account ? account_catalog(*event.account) : catalogue_;
            r.remote = parsed(event.body);
            const auto ids = engine::draw(keys_);
            r.session_id = ids.session_id;
            r.session_version = 1;
            r.ssrc = ids.ssrc;
            r.seed = ids.seed;
            r.cname = engine::draw_cname(keys_);
            r.loopback_signalling = ua.signalling_on_loopback(call);
            // An offer with no codec this end has cannot be answered whatever the user
            // does: it is refused 488 at once and never shown, so it never rings.
            const bool answerable = !r.remote || engine::has_common_codec(r.catalogue, *r.remote);
            records_.insert_or_assign(call, std::move(r));
            if (answerable) return true;
            if (log_ && log_->level() >= LogLevel::Info) {
                log_->admit(LogLevel::Info, "call",
                            "call " + std::to_string(call.value) + ": refused 488, the offer has no codec in common",
                            now);
            }
            ua.reject(call, 488, now);
            return false;
        }
        case Kd::CallProgress: take_body(call, event.body, now); return true;
        case Kd::CallForked: {
            Managed* r = record(call);
            if (r == nullptr || !event.sibling) return true;
            // Both branches answer the one offer: whichever is confirmed re-keys.
            r->forked = true;
            Managed copy = *r;
            const auto ids = engine::draw(keys_);
            copy.session_id = ids.session_id;
            copy.ssrc = ids.ssrc;
            copy.seed = ids.seed;
            records_.insert_or_assign(*event.sibling, std::move(copy));
            return true;
        }
        case Kd::CallConfirmed: {
            take_body(call, event.final_response ? event.body : std::nullopt, now);
            Managed* r = record(call);
            if (r != nullptr && r->end_for_keys) {
                r->end_for_keys = false;
                const bool best_effort = r->catalogue.srtp == SrtpPolicy::BestEffort && !r->catalogue.webrtc;
                ua.hangup_for(call, EndReason{"SIP", 488, best_effort ? "No usable SRTP key" : "SRTP required"}, now);
            }
            if (auto slot = event.final_response ? share(call) : nullptr) {
                // Progress listening measures from the moment of answer.
                std::lock_guard lock(slot->mutex);
                if (MediaSession* s = slot->session ? slot->session->media() : nullptr) s->answered();
            }
            if (r != nullptr && std::exchange(r->forked, false)) rekey_branch(call, ua, now);
            return true;
        }
        case Kd::SessionChanged: {
            if (Managed* r = record(call); r != nullptr && r->local_socket) {
                if (auto local = parsed(event.local_body)) {
                    r->session_version = std::max(r->session_version, local->origin.session_version);
                    if (r->pending_codecs) {
                        auto live = std::find_if(local->media.begin(), local->media.end(), [](const auto& m) {
                            return m.media == "audio" && m.port != 0;
                        });
                        if (live != local->media.end() && live->formats == r->pending_codecs->second) {
                            r->catalogue = std::move(r->pending_codecs->first);
                            r->pending_codecs.reset();
                        }
                    }
                    r->local = std::move(*local);
                }
                if (auto remote = parsed(event.remote_body)) r->remote = std::move(*remote);
                settle_restart(call, true, now);
                settle(call, now);
            }
            if (auto slot = share(call)) {
                std::lock_guard lock(slot->mutex);
                if (MediaSession* s = slot->session ? slot->session->media() : nullptr) s->set_holding(event.held_here);
            }
            return true;
        }
        case Kd::Reoffer: answer_reoffer(event, ua, now); return true;
        case Kd::SessionChangeFailed:
            if (Managed* r = record(call); r != nullptr && !event.will_retry) {
                r->pending_codecs.reset();
                settle_restart(call, false, now);
            }
            return true;
        case Kd::CallEnded: end_call_media(call, ua, now); return true;
        case Kd::DtmfReceived: {
            auto code = keypad_event(event.key);
            if (!code) return true;
            MediaEvent::DigitReceived digit;
            digit.digit = event.key;
            digit.event = *code;
            if (event.duration_ms) digit.held = Duration::from_millis(*event.duration_ms);
            digit.source = DigitSource::Info;
            events_.emplace_front(call, MediaEvent{digit});
            return true;
        }
        case Kd::TrickleIce: trickled_in(call, event.body); return true;
        default: return true;
    }
}

// Every branch of a forked INVITE was answered with the one offer's keys; the branch
// that stays gets keys of its own (RFC 4568 section 7.3), so no two far ends share them.
void MediaEngine::rekey_branch(CallHandle call, UserAgentPort& ua, Instant now) {
    Managed* r = record(call);
    if (r == nullptr || !r->local_socket || !r->local) return;
    sdp::SessionDescription offer = *r->local;
    if (!fresh_key_line(call, offer.media)) return;
    for (auto& m : offer.media) m.offer_roles_again();
    const std::uint64_t version = r->session_version == UINT64_MAX ? UINT64_MAX : r->session_version + 1;
    offer.origin.session_version = version;
    auto sent = ua.change_formats(call, offer.to_wiping_text(), now);
    if (!log_) return;
    const std::string head = "call " + std::to_string(call.value) + ": forked answer, ";
    if (sent) {
        if (log_->level() >= LogLevel::Info) log_->admit(LogLevel::Info, "media", head + "re-offered with keys of its own", now);
    } else if (log_->level() >= LogLevel::Warn) {
        log_->admit(LogLevel::Warn, "media", head + "re-offer with keys of its own refused: " + sent.error().text, now);
    }
}

void MediaEngine::answer_reoffer(const UaEvent& event, UserAgentPort& ua, Instant now) {
    const CallHandle call = *event.call;
    Managed* r = record(call);
    if (r == nullptr || !r->local_socket) return;
    auto offer = parsed(event.body);
    if (!offer) {
        ua.reject_reoffer(call, 488, now);
        return;
    }
    r->payloads.note(offer->media);
    const std::uint64_t version = r->session_version == UINT64_MAX ? UINT64_MAX : r->session_version + 1;
    auto refuse = [&](MediaError e) {
        queue_event(call, MediaEvent{MediaEvent::Failed{std::move(e)}});
        ua.reject_reoffer(call, 488, now);
    };
    const auto& c = r->catalogue;
    const bool live_secure = std::any_of(offer->media.begin(), offer->media.end(), [](const sdp::MediaDescription& m) {
        return m.port != 0 && keying::is_secure(m.protocol);
    });
    if (needs_srtp(c) && !live_secure) return refuse(MediaError::of(K::SrtpRequired));
    if (engine::best_effort_refuses(c, *offer)) return refuse(MediaError::of(K::UnusableKeying));
    // Nothing the call could switch to: the running session goes on as it was.
    if (!engine::has_common_codec(c, *offer)) {
        ua.reject_reoffer(call, 488, now);
        return;
    }

    // What the running session is keyed with, read under its lock.
    SessionSecurity security;
    std::optional<std::vector<std::string>> running_fingerprints;
    std::optional<dtls_srtp::Role> running_role;
    bool family_moved = false;
    if (auto slot = share(call)) {
        std::lock_guard lock(slot->mutex);
        if (MediaSession* s = slot->session ? slot->session->media() : nullptr) {
            security = s->security();
            if (const auto* d = s->plan().keying ? s->plan().keying->get<sdp::plan::Keying::Dtls>() : nullptr) {
                running_fingerprints = d->fingerprints;
            }
            if (const auto* sdes = s->plan().keying ? s->plan().keying->get<sdp::plan::Keying::Sdes>() : nullptr) {
                family_moved = moves_keys_across_families(c, *offer, sdes->remote);
            }
            if (auto server = s->handshake_is_server()) {
                running_role = *server ? dtls_srtp::Role::Server : dtls_srtp::Role::Client;
            }
        }
    }
    if (security.exchange == SessionSecurity::Exchange::Sdes && family_moved) {
        return refuse(MediaError::of(K::UnusableKeying));
    }
    if (security.exchange == SessionSecurity::Exchange::DtlsSrtp && running_fingerprints &&
        !dtls_srtp::same_fingerprints(*running_fingerprints, offered_fingerprints(*offer))) {
        return refuse(MediaError::of(K::DtlsFingerprintChanged));
    }

    auto key = reoffer_keys(c, offer->media, r->answer_key);
    std::optional<engine::DtlsLines> dtls;
    std::shared_ptr<const dtls_srtp::Identity> identity = r->identity;
    if (engine::wants_dtls(c)) {
        if (!identity) {
            auto id = identity_for(false, call, now);
            if (!id) return refuse(id.error());
            identity = *id;
        }
        std::optional<engine::DtlsRole> settled;
        if (running_role) settled = *running_role == dtls_srtp::Role::Client ? engine::DtlsRole::Client : engine::DtlsRole::Server;
        auto lines = engine::dtls_lines(c, &*offer, identity->fingerprint_text, settled);
        if (!lines) return refuse(lines.error());
        dtls = std::move(*lines);
    }
    const SocketAddr address = r->advertised.value_or(*r->local_socket);
    auto answer = engine::write_answer(c, *offer, address, r->session_id, version, key, dtls, r->text_address);
    if (!answer) return refuse(answer.error());
    const auto live = [](const sdp::MediaDescription& m) { return m.port != 0; };
    if (!offer->media.empty() && std::none_of(offer->media.begin(), offer->media.end(), live) &&
        std::none_of(answer->media.begin(), answer->media.end(), live)) {
        ua.reject_reoffer(call, 488, now);
        return;
    }
    auto ice = reoffer_ice(call, *offer);
    if (!ice) return refuse(ice.error());
    write_ice(*answer, ice->get(), &*offer);
    engine::describe_line(*answer, c.webrtc, &*offer, cname_of(r->config, *r), r->ssrc);
    if (changes_keying(call, *answer, *offer)) return refuse(MediaError::of(K::KeyingChanged));
    if (auto accepted = ua.accept_reoffer(call, answer->to_wiping_text(), now); !accepted) return;
    answered_ice(call, std::move(*ice), *offer, now);
    r = record(call);
    if (r == nullptr) return;
    r->session_version = version;
    r->identity = std::move(identity);
    r->dtls_setup = dtls ? std::optional(dtls->setup) : std::nullopt;
    r->answer_key = std::move(key);
    r->wrote_answer = true;
    r->local = std::move(*answer);
    r->remote = std::move(*offer);
}

// The call's media ends in a fixed order: its join, its record and waiting agent, then
// its recording, the RTCP BYE, the DTLS closing alerts, what is still queued, its
// running agent, and the figures of the quality report; `Ended` last. The session is
// taken out of its slot under the lock and ended after it, so the audio pump, which
// waits on that lock, finds the call gone at once instead of waiting for a file to
// close or the far end's farewells to be written.
void MediaEngine::end_call_media(CallHandle call, UserAgentPort& ua, Instant now) {
    if (auto partner = leave(call)) queue_event(*partner, MediaEvent{MediaEvent::Unjoined{}});
    std::optional<SocketAddr> local;
    if (auto r = records_.find(call); r != records_.end()) {
        local = r->second.local_socket;
        return_lent(r->second);
        (void)take_early(r->second);
        records_.erase(r);
    }
    if (auto waiting = ice_.extract(call); !waiting.empty()) end_waiting(call, std::move(waiting.mapped()), local, now);
    auto it = slots_.find(call);
    if (it == slots_.end()) return;
    auto slot = std::move(it->second);
    slots_.erase(it);
    std::unique_ptr<SessionPort> ended;
    {
        std::lock_guard lock(slot->mutex);
        slot->closed = true;
        ended = std::move(slot->session);
    }
    if (!ended) return;
    std::optional<ua::quality_report::CallQuality> report;
    MediaSession* s = ended->media();
    if (s == nullptr) {
        ended->finish_recording();
    } else {
        if (auto stopped = s->stop_recording(); !stopped && stopped.error().kind != K::NotRecording) {
            queue_event(call, MediaEvent{MediaEvent::Failed{stopped.error()}});
        }
        auto keep = [&](const session::Outgoing& out) {
            session::Parting parting;
            parting.bytes.assign(out.bytes.begin(), out.bytes.end());
            parting.destination = out.destination;
            parting.transport = out.transport;
            say_farewell(call, local, std::move(parting));
        };
        if (auto bye = s->goodbye(now)) keep(*bye);
        s->close_dtls();
        // Bounded: a session's output drains in a handful of datagrams.
        for (int i = 0; i < 64; ++i) {
            auto out = s->poll_transmit(now);
            if (!out) break;
            keep(*out);
        }
        // The running agent lets go of its relays: one it held alone goes to its socket,
        // which deletes it on its server.
        if (auto agent = s->take_ice()) farewells_from(call, local, agent->release(now));
        report = quality_of(*s, local, wall_clock_, now);
    }
    const StreamStatistics statistics = ended->statistics(now);
    // The user agent is not called with the slot locked.
    if (report) {
        auto sent = ua.send_quality_report(call, *report, now);
        if (!sent || *sent) queue_event(call, MediaEvent{MediaEvent::QualityReportSent{sent.has_value()}});
    }
    queue_event(call, MediaEvent{MediaEvent::Ended{statistics}});
}

}  // namespace kelvor
