/*
 * Writes the session description that answers an offer, section by section. The first live text
 * section is tried for real-time text, the first audio section that can be answered carries the
 * call, and the rest are refused but keep their place. Within an audio section the codec's clock
 * picks the event format, the kept formats show whether a codec is shared, and protocol, policy
 * and offered attributes pick plain, SDES or DTLS keying. The functions after write_answer test an
 * offer without writing anything.
 */
#include <algorithm>
#include <charconv>

#include "kelvor-base/text.hpp"
#include "kelvor-core/sdp/offer_answer.hpp"
#include "kelvor-core/sdp/text.hpp"
#include "kelvor/codec/catalog.hpp"
#include "kelvor/describe/describe.hpp"

namespace kelvor::engine {
namespace {

using codec::SrtpPolicy;
using sdp::AcceptedStream;
using sdp::Attribute;
using sdp::StreamAnswer;
using sdp::text::ascii_iequals;

std::optional<std::span<const codec::CryptoSuite>> suite_list(const CodecCatalog& c) {
    // A missing list and an empty one stay distinct for keying::acceptable. The span points into
    // c, which must outlive it.
    if (!c.srtp_suites) return std::nullopt;
    return std::span<const codec::CryptoSuite>(*c.srtp_suites);
}

bool text_allowed(const CodecCatalog& c, const SessionDescription& offer, const std::optional<SocketAddr>& text) {
    if (!text || c.webrtc || c.ice != codec::IceMode::Off) return false;
    if (c.srtp != SrtpPolicy::NotOffered && c.srtp != SrtpPolicy::Offered && c.srtp != SrtpPolicy::BestEffort &&
        c.srtp != SrtpPolicy::DtlsOffered) {
        return false;
    }
    // Text is answered without keying lines, so one live section with a secure protocol rules it
    // out. A section with port 0 is disabled and does not count.
    return std::none_of(offer.media.begin(), offer.media.end(), [](const MediaDescription& m) {
        return m.port != 0 && keying::is_secure(m.protocol);
    });
}

StreamAnswer answer_text(const MediaDescription& offered, std::uint16_t port) {
    auto t140 = codec::text::payload_named(offered, "t140");
    if (!t140) return StreamAnswer::refused();
    auto red = codec::text::red_over(offered, *t140);
    std::vector<std::string> kept;
    for (const auto& f : offered.formats) {
        auto pt = codec::format_number(f);
        // Walking the offered formats keeps the offer's order and spelling. With 98 as t140, 100
        // as red over it and 101 as something else, 98 and 100 are kept.
        if (pt && (*pt == *t140 || (red && *pt == red->first))) kept.push_back(f);
    }
    return StreamAnswer::accepted(AcceptedStream::in_offer_order(port, offered, kept));
}

enum class Keyed : std::uint8_t { Plain, Sdes, Dtls };

std::optional<StreamAnswer> answer_audio(const CodecCatalog& c, const SessionDescription& offer,
                                         const MediaDescription& offered, std::uint16_t port,
                                         const std::optional<keying::SuiteKey>& key,
                                         const std::optional<DtlsLines>& dtls) {
    // The codec the call will run on is the first one kept, in the offer's
    // order; telephone events ride at its clock (RFC 4733), so one event format
    // is answered: the first at that clock, else (a peer that offers events at
    // 8 kHz beside a wideband codec) the first offered.
    std::optional<std::uint32_t> codec_clock;
    std::optional<std::uint8_t> events;
    for (const auto& f : offered.formats) {
        auto pt = codec::format_number(f);
        auto entry = pt ? codec::entry_for(offered, *pt) : std::nullopt;
        if (!entry) continue;
        auto known = codec::codec_of(*entry);
        if (known && c.offers(*known) && !codec_clock) codec_clock = entry->clock_rate;
    }
    for (const auto& f : offered.formats) {
        auto pt = codec::format_number(f);
        auto entry = pt ? codec::entry_for(offered, *pt) : std::nullopt;
        if (!entry || !ascii_iequals(entry->encoding, "telephone-event")) continue;
        // With Opus at 48000 first, events 101 at 8000 and 102 at 48000, 101 is taken as the
        // fallback, then 102 matches the clock, replaces it and ends the loop. Without a codec
        // clock the comparison is false and the first event format stays.
        if (!events || entry->clock_rate == codec_clock) events = *pt;
        if (entry->clock_rate == codec_clock) break;
    }
    std::vector<std::string> kept;
    std::vector<std::uint8_t> kept_numbers;
    std::vector<std::uint8_t> g729;
    bool any_codec = false;
    for (const auto& f : offered.formats) {
        auto pt = codec::format_number(f);
        if (!pt) continue;
        auto entry = codec::entry_for(offered, *pt);
        if (!entry) continue;
        bool keep = false;
        if (ascii_iequals(entry->encoding, "telephone-event")) {
            keep = c.offer_dtmf && events == *pt;
        } else if (ascii_iequals(entry->encoding, "CN")) {
            // Comfort noise is kept without setting any_codec, so a section with nothing but CN
            // and events is still refused.
            keep = true;
        } else if (auto known = codec::codec_of(*entry); known && c.offers(*known)) {
            keep = true;
            any_codec = true;
            if (*known == codec::Codec::G729) g729.push_back(*pt);
        }
        if (keep) {
            kept.push_back(f);
            kept_numbers.push_back(*pt);
        }
    }
    if (!any_codec) return std::nullopt;

    const bool secure = keying::is_secure(offered.protocol);
    const bool w = c.webrtc;
    Keyed keyed = Keyed::Plain;
    std::optional<sdp::plan::Crypto> sdes_line;
    auto answer_sdes = [&]() -> bool {
        // On success this fills sdes_line, which is dereferenced further down for Sdes. Without an
        // acceptable crypto line or a key of our own it fails.
        auto accepted = keying::acceptable(offered.attributes, suite_list(c));
        if (!accepted || !key) return false;
        sdes_line = keying::answer_line(*accepted, key->second);
        return sdes_line.has_value();
    };
    if (dtls && secure) {
        const bool fingerprinted = !fingerprints_in(offered.attributes).empty() ||
                                   !fingerprints_in(offer.attributes).empty();
        // DTLS needs both our lines and a secure protocol. Under DtlsOrSdes outside WebRTC, an
        // offer with no fingerprint in the section or the session is keyed by SDES instead.
        keyed = (c.srtp == SrtpPolicy::DtlsOrSdes && !w && !fingerprinted) ? Keyed::Sdes : Keyed::Dtls;
    } else if (secure) {
        keyed = Keyed::Sdes;
    } else if (c.srtp == SrtpPolicy::BestEffort && !w && keying::wrote_crypto(offered.attributes)) {
        // Under best effort, crypto lines on a plain protocol are enough to key the stream; other
        // plain sections stay Plain.
        keyed = Keyed::Sdes;
    }
    // Failed SDES keying refuses the section rather than answering it in plain RTP.
    if (keyed == Keyed::Sdes && !answer_sdes()) return std::nullopt;

    AcceptedStream entry = AcceptedStream::in_offer_order(port, offered, kept);
    for (std::uint8_t pt : g729) {
        // A missing parameter would mean yes, so the outcome is stated for each G.729 payload.
        // With Annex B on in the catalogue, 18 offered without fmtp gives "18 annexb=yes"; a no
        // from either side gives "18 annexb=no".
        const bool yes = c.g729_annex_b && codec::annex_b_allowed(offered.fmtp(pt));
        entry.attributes.push_back(Attribute::with_value("fmtp", decimal_text(pt) + (yes ? " annexb=yes" : " annexb=no")));
    }
    // Muxing has to be offered first; then DTLS, a mux-only offer, a bundled section or the
    // catalogue's own setting is each enough to accept it.
    if (offered.has_rtcp_mux() && (keyed == Keyed::Dtls || offered.has_rtcp_mux_only() ||
                                   webrtc::bundled(offer, offered) || codec::capabilities(c).rtcp_mux)) {
        entry.attributes.push_back(Attribute::flag("rtcp-mux"));
    }
    if (c.voip_metrics) entry.attributes.push_back(Attribute::with_value("rtcp-xr", "voip-metrics"));
    if (c.feedback || w) {
        for (auto& a : feedback::answer_attributes(offered, kept_numbers, true)) entry.attributes.push_back(std::move(a));
    }
    if (keyed == Keyed::Sdes) entry.attributes.push_back(sdes_line->attribute());
    if (keyed == Keyed::Dtls) {
        entry.attributes.push_back(Attribute::with_value("fingerprint", dtls->fingerprint));
        entry.attributes.push_back(Attribute::with_value("setup", dtls->setup));
    }
    return StreamAnswer::accepted(std::move(entry));
}

}  // namespace

std::expected<SessionDescription, MediaError> write_answer(const CodecCatalog& catalogue,
                                                           const SessionDescription& offer, const SocketAddr& media,
                                                           std::uint64_t session_id, std::uint64_t version,
                                                           const std::optional<keying::SuiteKey>& answer_key,
                                                           const std::optional<DtlsLines>& dtls,
                                                           const std::optional<SocketAddr>& text) {
    const bool text_ok = text_allowed(catalogue, offer, text);
    bool text_answered = false;
    bool audio_accepted = false;
    std::optional<std::size_t> text_index;
    std::vector<StreamAnswer> streams;
    // Each pass of the loop pushes exactly one entry, so streams lines up with the offer's
    // sections by index, which text_index relies on later.
    streams.reserve(offer.media.size());
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const MediaDescription& offered = offer.media[i];
        if (offered.media == "text" && offered.port != 0 && text_ok && !text_answered) {
            // Set before the outcome is known, so a refused text section uses up the one try and
            // later ones are refused below.
            text_answered = true;
            streams.push_back(answer_text(offered, text->port));
            if (std::holds_alternative<AcceptedStream>(streams.back().value)) text_index = i;
            continue;
        }
        if (audio_accepted || offered.media != "audio" || offered.port == 0) {
            streams.push_back(StreamAnswer::refused());
            continue;
        }
        if (auto answered = answer_audio(catalogue, offer, offered, media.port, answer_key, dtls)) {
            audio_accepted = true;
            streams.push_back(std::move(*answered));
        } else {
            // audio_accepted stays false here, so a later audio section still gets its chance.
            streams.push_back(StreamAnswer::refused());
        }
    }
    auto answer = offer.answer(sdp::Origin(session_id, version, media.ip), sdp::Connection(media.ip), streams);
    if (!answer) return std::unexpected(MediaError::description(answer.error().message()));
    // Zero RS and RR bandwidths declare that no RTCP is sent for the text stream (RFC 3556).
    if (text_index) answer->media[*text_index].bandwidths = {"RS:0", "RR:0"};
    return std::move(*answer);
}

bool has_common_codec(const CodecCatalog& c, const SessionDescription& offer) {
    bool live_audio = false;
    for (const MediaDescription& m : offer.media) {
        if (m.media != "audio" || m.port == 0) continue;
        live_audio = true;
        for (const auto& f : m.formats) {
            auto pt = codec::format_number(f);
            auto entry = pt ? codec::entry_for(m, *pt) : std::nullopt;
            if (!entry) continue;
            if (auto known = codec::codec_of(*entry); known && c.offers(*known)) return true;
        }
    }
    // An offer without live audio counts as having a common codec, so false means that live audio
    // was offered and none of its formats fits.
    return !live_audio;
}

bool best_effort_refuses(const CodecCatalog& c, const SessionDescription& offer) {
    if (c.webrtc || c.srtp != SrtpPolicy::BestEffort) return false;
    auto refused = keying::refusal(c, offer.media);
    // A refusal of any other kind gives false here.
    return refused && refused->kind == MediaError::Kind::UnusableKeying;
}

std::vector<std::string> fingerprints_in(std::span<const Attribute> attributes) {
    std::vector<std::string> out;
    for (const auto& a : attributes) {
        if (a.name == "fingerprint" && a.value) out.emplace_back(*a.value);
    }
    return out;
}

}  // namespace kelvor::engine
