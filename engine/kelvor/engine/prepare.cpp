// Preparing a call's media before the far end has answered: placing, ringing with
// early media, answering and accepting a transfer write this end's description,
// hand it to the user agent and keep it in the call's record.
#include <algorithm>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor/describe/describe.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/ice/call_ice.hpp"
#include "kelvor/keying/dtls_srtp.hpp"

namespace kelvor {
namespace {

using error::MediaError;
using K = MediaError::Kind;


MediaError signalling(const UaRefusal& refusal) { return MediaError::signalling(refusal.text, refusal.cause); }

void wipe(std::vector<keying::SuiteKey>& keys) { keys.clear(); }

// The address the description names: the public one when the socket has one.
SocketAddr written_address(const SocketAddr& local, const CallMedia& media) {
    return media.public_address.value_or(local);
}

}  // namespace

// Projects the stored wall-clock reading forward by the time elapsed since it was taken, then
// moves from the NTP epoch to the Unix one. The upper 32 bits of an NTP timestamp are whole
// seconds. Returns 0 when no wall clock was given or the result would fall before 1970; the
// addition saturates.
std::uint64_t MediaEngine::unix_now(Instant now) const {
    if (!wall_clock_) return 0;
    const std::uint64_t ntp_seconds = wall_clock_->ntp >> 32;
    const Duration since = now.since(wall_clock_->at);
    const std::uint64_t seconds = ntp_seconds > UINT64_MAX - since.seconds ? UINT64_MAX : ntp_seconds + since.seconds;
    return seconds > dtls_srtp::kNtpToUnix ? seconds - dtls_srtp::kNtpToUnix : 0;
}

// With own set, the identity stored in the call's record wins. Otherwise, or when the record holds
// none, the engine-wide identity is reused while it is still good and replaced when it is not.
// Replacing it does not disturb running calls, because their records share ownership of the
// identity they announced.
std::expected<std::shared_ptr<const dtls_srtp::Identity>, MediaError> MediaEngine::identity_for(bool own,
                                                                                              CallHandle call,
                                                                                              Instant now) {
    if (own) {
        // The handshake must present the certificate the call's descriptions announced.
        if (const Managed* r = record(call); r != nullptr && r->identity) return r->identity;
    }
    const std::uint64_t unix = unix_now(now);
    if (identity_ && dtls_srtp::still_good(*identity_, unix)) return identity_;
    auto made = dtls_srtp::make_identity(keys_, unix);
    if (!made) return std::unexpected(made.error());
    identity_ = *made;
    return identity_;
}

// ---- Catalogues and small operations ----

const codec::CodecCatalog* MediaEngine::call_catalog(CallHandle call) const {
    const Managed* r = record(call);
    return r != nullptr ? &r->catalogue : nullptr;
}

codec::CodecCatalog MediaEngine::account_catalog(AccountId account) const {
    auto it = account_srtp_.find(account);
    if (it == account_srtp_.end()) return catalogue_;
    return it->second.applied_to(catalogue_);
}

// A body that does not parse leaves the earlier remote description in place. The call is settled
// in either case, and also when there is no body.
void MediaEngine::take_body(CallHandle call, const std::optional<WipingText>& body, Instant now) {
    Managed* r = record(call);
    if (r == nullptr) return;
    if (body) {
        if (auto parsed = sdp::parse_with_limits(std::string_view(*body), sdp::SdpLimits{})) r->remote = std::move(*parsed);
    }
    settle(call, now);
}

bool MediaEngine::describes(const SocketAddr& local) const {
    // Compares the socket the call was prepared on, not the public address its description may
    // name.
    return std::any_of(records_.begin(), records_.end(),
                       [&](const auto& entry) { return entry.second.local_socket == local; });
}

void MediaEngine::fail(CallHandle call, MediaError error) {
    queue_event(call, MediaEvent{MediaEvent::Failed{std::move(error)}});
}

std::expected<CallMedia, MediaError> MediaEngine::media_of_record(CallHandle call) const {
    const Managed* r = record(call);
    if (r == nullptr) return std::unexpected(MediaError::of(K::NoSuchCall));
    // Pairs the engine's current config with the catalogue stored for the call, so the config kept
    // in the record is not consulted.
    return CallMedia{config_, r->catalogue, std::nullopt, std::nullopt};
}

// ---- Placing ----

std::expected<CallHandle, MediaError> MediaEngine::place(UserAgentPort& ua, AccountId account, CallRequest call,
                                                         const SocketAddr& local, Instant now) {
    return place_with(ua, account, std::move(call), local, CallMedia{config_, account_catalog(account), {}, {}}, now);
}

std::expected<CallHandle, MediaError> MediaEngine::accept_transfer(UserAgentPort& ua, CallHandle call,
                                                                   const SocketAddr& local, CallRequest request,
                                                                   Instant now) {
    auto account = ua.call_account(call);
    // A call whose account is unknown to the user agent gets the engine's catalogue without
    // account-specific SRTP settings.
    auto catalogue = account ? account_catalog(*account) : catalogue_;
    return accept_transfer_with(ua, call, local, std::move(request), CallMedia{config_, std::move(catalogue), {}, {}},
                                now);
}


std::expected<CallHandle, MediaError> MediaEngine::place_with(UserAgentPort& ua, AccountId account,
                                                              CallRequest call, const SocketAddr& local,
                                                              CallMedia media, Instant now) {
    // Not knowing whether signalling is secure counts as insecure, so the key check in offer_first
    // works from the stricter assumption.
    const bool secure = ua.placing_securely(account, call).value_or(false);
    // offer_first stores the record before it returns, which is why the trickle step below can
    // look the new call up by its handle.
    auto placed = offer_first(ua, local, std::move(media), secure, [&](WipingText offer) {
        call.offer = std::move(offer);
        return ua.place(account, call, now);
    }, now);
    // The candidates follow the INVITE in an INFO (every one, and end-of-candidates
    // when they are complete); a refusal leaves them in the offer alone.
    if (const Managed* r = placed ? record(*placed) : nullptr;
        r != nullptr && r->ice && r->ice->trickle != codec::TrickleMode::Off) {
        (void)send_trickle(ua, *placed, now);
    }
    return placed;
}

std::expected<CallHandle, MediaError> MediaEngine::accept_transfer_with(UserAgentPort& ua, CallHandle call,
                                                                        const SocketAddr& local, CallRequest request,
                                                                        CallMedia media, Instant now) {
    const bool secure = ua.call_signalling_secure(call).value_or(false);
    return offer_first(ua, local, std::move(media), secure, [&](WipingText offer) {
        request.offer = std::move(offer);
        // No INFO with candidates follows on this path, unlike in place_with, so the request must
        // not announce trickling.
        request.trickle = false;
        return ua.accept_transfer(call, request, now);
    }, now);
}

// Writes the first offer of a call that does not exist yet. The steps that can fail come before or
// at send, and the record is built into a local Managed and stored only after send has returned a
// handle, so a failure leaves no record behind. The callback decides how the offer goes out: a new
// call or an accepted transfer.
std::expected<CallHandle, MediaError> MediaEngine::offer_first(UserAgentPort& ua, const SocketAddr& local,
                                                               CallMedia media, bool signalling_secure,
                                                               const SendOffer& send, Instant now) {
    // Media carries a single public address, so RTCP is offered on the same port as RTP. The
    // catalogue is this call's own copy; the engine's is not changed.
    if (media.public_address) media.catalogue.offer_rtcp_mux = true;
    const SocketAddr address = written_address(local, media);
    const auto ids = engine::draw(keys_);
    // A reference into media: it must not be read after the catalogue is moved into the record
    // further down.
    auto& c = media.catalogue;
    std::vector<keying::SuiteKey> keys;
    // WebRTC draws keys even under a policy that does not offer SRTP. An empty list becomes
    // nullopt when the offer is written.
    if (c.webrtc || c.srtp != codec::SrtpPolicy::NotOffered) keys = draw_offer_keys(c);
    std::shared_ptr<const dtls_srtp::Identity> identity;
    std::optional<engine::DtlsLines> dtls;
    if (engine::wants_dtls(c)) {
        // There is no call yet, so an empty handle is passed, and own is false so that no record
        // is looked up.
        auto id = identity_for(false, CallHandle{}, now);
        if (!id) return std::unexpected(id.error());
        identity = *id;
        auto lines = engine::dtls_lines(c, nullptr, identity->fingerprint_text);
        if (!lines) return std::unexpected(lines.error());
        dtls = std::move(*lines);
    }
    // The first argument tells whether this end answers: false here, true in ring_with, and
    // dependent on the far end's offer in answer_with.
    auto ice = first_ice(false, c, local, media.public_address, nullptr, media.relay.get(), now);
    if (!ice) return std::unexpected(ice.error());
    auto offer = engine::write_offer(c, address, ids.session_id, 1, keys.empty() ? std::nullopt : std::optional(keys),
                                     dtls, media.text_address);
    wipe(keys);
    write_ice(offer, ice->get(), nullptr);
    Managed r;
    r.cname = engine::draw_cname(keys_);
    engine::describe_line(offer, c.webrtc, nullptr, cname_of(media.config, r), ids.ssrc);
    // Judged on the finished media lines and before sending, so that a refusal keeps the keys from
    // leaving this end. A true result is remembered and marked on the call once its record exists.
    auto in_clear = engine::sdes_in_clear(c.sdes_tls_only, offer.media, signalling_secure);
    if (!in_clear) return std::unexpected(in_clear.error());
    auto placed = send(offer.to_wiping_text());
    if (!placed) return std::unexpected(signalling(placed.error()));

    r.config = media.config;
    r.catalogue = std::move(media.catalogue);
    r.local = std::move(offer);
    // Both addresses are kept: the socket actually used, and the public address the description
    // named, if there was one. readdress() compares against the latter first.
    r.local_socket = local;
    r.advertised = media.public_address;
    r.text_address = media.text_address;
    r.session_id = ids.session_id;
    r.session_version = 1;
    r.ssrc = ids.ssrc;
    r.seed = ids.seed;
    r.identity = std::move(identity);
    if (dtls) r.dtls_setup = dtls->setup;
    r.ice = std::move(*ice);
    // Must come before the record is moved into the map, since it works on the local r.
    keep_relay(*placed, r, std::move(media.relay), now);
    r.loopback_signalling = ua.signalling_on_loopback(*placed);
    // The two calls below take just the handle, so the record has to be in place first.
    records_.insert_or_assign(*placed, std::move(r));
    if (*in_clear) mark_keys_in_clear(*placed, now);
    wait_ice(*placed, now);
    return *placed;
}

// ---- Ringing and answering ----

std::expected<void, MediaError> MediaEngine::ring(UserAgentPort& ua, CallHandle call, const SocketAddr& local,
                                                  Instant now) {
    // The copy taken from the record names no public address, so the answer will carry the local
    // one.
    auto media = media_of_record(call);
    if (!media) return std::unexpected(media.error());
    return ring_with(ua, call, local, std::move(*media), now);
}

std::expected<void, MediaError> MediaEngine::answer(UserAgentPort& ua, CallHandle call, const SocketAddr& local,
                                                    Instant now) {
    auto media = media_of_record(call);
    if (!media) return std::unexpected(media.error());
    return answer_with(ua, call, local, std::move(*media), now);
}

// Sends an answer while the call is still ringing, so it needs the far end's offer and can succeed
// just once per call. The record is updated after the user agent has accepted the answer; until
// then failures leave it as it was.
std::expected<void, MediaError> MediaEngine::ring_with(UserAgentPort& ua, CallHandle call, const SocketAddr& local,
                                                       CallMedia media, Instant now) {
    if (media.public_address) media.catalogue.offer_rtcp_mux = true;
    Managed* r = record(call);
    if (r == nullptr) return std::unexpected(MediaError::of(K::NoSuchCall));
    if (r->early_answered || ua.has_local_description(call)) {
        // The state serves the error text alone; EarlyMedia stands in when the user agent cannot
        // tell.
        const auto state = ua.call_state(call).value_or(CallState::EarlyMedia);
        return std::unexpected(MediaError::signalling("the call is in the wrong state (" +
                                                      std::to_string(static_cast<int>(state)) + ") for that"));
    }
    if (!r->remote) return std::unexpected(MediaError::of(K::NoDescription));
    const auto& c = media.catalogue;
    // 488 is SIP's Not Acceptable Here. This and the codec check reject the call itself; the later
    // failures return the error without rejecting it.
    if (auto refused = keying::refusal(c, r->remote->media)) {
        ua.reject(call, 488, now);
        return std::unexpected(std::move(*refused));
    }
    if (!engine::has_common_codec(c, *r->remote)) {
        ua.reject(call, 488, now);
        return std::unexpected(MediaError::of(K::NoCommonCodec));
    }
    auto key = reoffer_keys(c, r->remote->media, std::nullopt);
    std::shared_ptr<const dtls_srtp::Identity> identity;
    std::optional<engine::DtlsLines> dtls;
    if (engine::wants_dtls(c)) {
        auto id = identity_for(false, call, now);
        if (!id) return std::unexpected(id.error());
        identity = *id;
        auto lines = engine::dtls_lines(c, &*r->remote, identity->fingerprint_text);
        if (!lines) return std::unexpected(lines.error());
        dtls = std::move(*lines);
    }
    // Uses the record's present session version. A later answer repeats this same body, so the
    // version need not move then.
    auto answer = engine::write_answer(c, *r->remote, written_address(local, media), r->session_id, r->session_version,
                                       key, dtls, media.text_address);
    if (!answer) return std::unexpected(answer.error());
    auto ice = first_ice(true, c, local, media.public_address, &*r->remote, media.relay.get(), now);
    if (!ice) return std::unexpected(ice.error());
    write_ice(*answer, ice->get(), &*r->remote);
    engine::describe_line(*answer, c.webrtc, &*r->remote, cname_of(media.config, *r), r->ssrc);
    auto in_clear = engine::sdes_in_clear(c.sdes_tls_only, answer->media, ua.call_signalling_secure(call).value_or(false));
    if (!in_clear) return std::unexpected(in_clear.error());
    if (auto rung = ua.ring(call, answer->to_wiping_text(), now); !rung) return std::unexpected(signalling(rung.error()));
    // The user agent call may have changed the records, so the pointer is fetched again rather
    // than reused. If the record is gone, the ringing still went out and the result is success.
    r = record(call);
    if (r == nullptr) return {};
    if (*in_clear) mark_keys_in_clear(call, now);
    r->local = std::move(*answer);
    r->local_socket = local;
    r->advertised = media.public_address;
    r->config = media.config;
    r->catalogue = std::move(media.catalogue);
    r->text_address = media.text_address;
    r->answer_key = std::move(key);
    r->identity = std::move(identity);
    r->dtls_setup = dtls ? std::optional(dtls->setup) : std::nullopt;
    r->ice = std::move(*ice);
    keep_relay(call, *r, std::move(media.relay), now);
    r->wrote_answer = true;
    // From here on a second ring_with is refused, and answer_with repeats this answer instead of
    // writing a new one.
    r->early_answered = true;
    r->loopback_signalling = ua.signalling_on_loopback(call);
    wait_ice(call, now);
    // Offer and answer are both held now, so the call can be settled while it is still ringing.
    settle(call, now);
    return {};
}

// Takes one of three paths: repeat the early answer, answer the far end's offer, or, when the
// INVITE had none, put this end's own offer into the 2xx and leave the answer to the far end.
std::expected<void, MediaError> MediaEngine::answer_with(UserAgentPort& ua, CallHandle call, const SocketAddr& local,
                                                         CallMedia media, Instant now) {
    Managed* r = record(call);
    if (r == nullptr) return std::unexpected(MediaError::of(K::NoSuchCall));
    // The media and local arguments are ignored on this path: what ring_with stored in the record
    // stays in force.
    if (r->early_answered) {
        // The 2xx repeats the early answer; with reliable provisional responses the
        // far end already has it.
        std::optional<WipingText> body;
        if (!ua.reliably(call) && r->local) body = r->local->to_wiping_text();
        if (auto answered = ua.answer(call, body, now); !answered) return std::unexpected(signalling(answered.error()));
        return {};
    }
    if (media.public_address) media.catalogue.offer_rtcp_mux = true;
    const auto& c = media.catalogue;
    // Points into the record's remote description. After ua.answer it may dangle, so from there on
    // it is compared with null and not dereferenced.
    const sdp::SessionDescription* offer = r->remote ? &*r->remote : nullptr;
    if (offer != nullptr) {
        if (auto refused = keying::refusal(c, offer->media)) {
            ua.reject(call, 488, now);
            return std::unexpected(std::move(*refused));
        }
        if (!engine::has_common_codec(c, *offer)) {
            ua.reject(call, 488, now);
            return std::unexpected(MediaError::of(K::NoCommonCodec));
        }
    }
    std::shared_ptr<const dtls_srtp::Identity> identity;
    std::optional<engine::DtlsLines> dtls;
    if (engine::wants_dtls(c)) {
        auto id = identity_for(false, call, now);
        if (!id) return std::unexpected(id.error());
        identity = *id;
        // A null offer asks for the lines of an offer, as in offer_first; otherwise they answer
        // the far end's.
        auto lines = engine::dtls_lines(c, offer, identity->fingerprint_text);
        if (!lines) return std::unexpected(lines.error());
        dtls = std::move(*lines);
    }
    // One above the version in the record, so 1 becomes 2; at the maximum it stays there instead
    // of wrapping to 0. The record takes the new number only after the answer was sent.
    const std::uint64_t version = r->session_version == UINT64_MAX ? UINT64_MAX : r->session_version + 1;
    const SocketAddr address = written_address(local, media);
    std::optional<keying::SuiteKey> key;
    sdp::SessionDescription written;
    if (offer != nullptr) {
        // key is set on this branch alone. When this end makes the offer, answer_key in the record
        // ends up empty.
        key = reoffer_keys(c, offer->media, std::nullopt);
        auto answer = engine::write_answer(c, *offer, address, r->session_id, version, key, dtls, media.text_address);
        if (!answer) return std::unexpected(answer.error());
        written = std::move(*answer);
    } else {
        std::vector<keying::SuiteKey> keys;
        if (c.webrtc || c.srtp != codec::SrtpPolicy::NotOffered) keys = draw_offer_keys(c);
        written = engine::write_offer(c, address, r->session_id, version, keys.empty() ? std::nullopt : std::optional(keys),
                                      dtls, media.text_address);
        wipe(keys);
    }
    auto ice = first_ice(offer != nullptr, c, local, media.public_address, offer, media.relay.get(), now);
    if (!ice) return std::unexpected(ice.error());
    write_ice(written, ice->get(), offer);
    engine::describe_line(written, c.webrtc, offer, cname_of(media.config, *r), r->ssrc);
    // As in offer_first, this has to pass before the description leaves, because the written media
    // lines may hold SRTP keys.
    auto in_clear = engine::sdes_in_clear(c.sdes_tls_only, written.media, ua.call_signalling_secure(call).value_or(false));
    if (!in_clear) return std::unexpected(in_clear.error());
    if (auto answered = ua.answer(call, written.to_wiping_text(), now); !answered) {
        return std::unexpected(signalling(answered.error()));
    }
    // Fetched again for the same reason as in ring_with; a record that has gone does not turn the
    // sent answer into an error.
    r = record(call);
    if (r == nullptr) return {};
    if (*in_clear) mark_keys_in_clear(call, now);
    r->local = std::move(written);
    r->local_socket = local;
    r->advertised = media.public_address;
    r->config = media.config;
    r->catalogue = std::move(media.catalogue);
    r->text_address = media.text_address;
    r->session_version = version;
    r->answer_key = std::move(key);
    r->identity = std::move(identity);
    r->dtls_setup = dtls ? std::optional(dtls->setup) : std::nullopt;
    r->ice = std::move(*ice);
    keep_relay(call, *r, std::move(media.relay), now);
    // False records that this end made the offer and that the far end's answer is still to come.
    r->wrote_answer = offer != nullptr;
    r->loopback_signalling = ua.signalling_on_loopback(call);
    wait_ice(call, now);
    return {};
}

}  // namespace kelvor
