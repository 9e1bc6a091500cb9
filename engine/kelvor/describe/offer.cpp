/*
 * Builds a session description for a call and edits it in place. A call's identifiers and CNAME
 * come from key-source blocks, and dtls_lines settles the DTLS lines that write_offer places
 * beside the codecs and SDES keys. describe_ice and describe_line then add to a description that
 * already has its media sections, because both look for a section with a non-zero port and change
 * nothing without one. In those two, as in dtls_lines, a null offer means the description is
 * itself an offer, and a non-null one limits the answer to what the far end proposed. No state is
 * kept between calls: everything passes through the arguments and the SessionDescription.
 */
#include <algorithm>
#include <charconv>

#include "kelvor-base/text.hpp"
#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-core/sdp/offer_answer.hpp"
#include "kelvor-rtp/endpoint/cname.hpp"
#include "kelvor-core/sdp/text.hpp"
#include "kelvor/codec/catalog.hpp"
#include "kelvor/describe/describe.hpp"

namespace kelvor::engine {
namespace {

using codec::SrtpPolicy;
using sdp::Attribute;
using sdp::text::ascii_iequals;

// Reads count digits starting at from, the most significant first. A position past the end, or a
// character that is not a hex digit, counts as 0, so the result keeps its full width: "1aF" read
// from 0 for 4 digits gives 0x1AF0. More than 16 digits would push the first ones out of the 64
// bits.
std::uint64_t hex_digits(std::string_view token, std::size_t from, std::size_t count) {
    std::uint64_t v = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        const char c = i < token.size() ? token[i] : '0';
        unsigned d = 0;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        v = (v << 4) | d;
    }
    return v;
}

// Fills from the last digit backwards and keeps leading zeros, so the text is 16 characters for
// any value: 0x2f gives "000000000000002f".
std::string hex16(std::uint64_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = digits[v & 0xF];
        v >>= 4;
    }
    return out;
}

// A direction is a bare flag such as sendrecv; an attribute of the same name that carries a value
// does not count.
bool is_direction(const Attribute& a) { return !a.value && sdp::direction_named(a.name).has_value(); }

std::vector<Attribute>::iterator first_direction(std::vector<Attribute>& attrs) {
    return std::find_if(attrs.begin(), attrs.end(), is_direction);
}

// Port 0 marks a refused or disabled stream in SDP, so the first section with another port is the
// live one. The pointer goes into the vector and dies if the vector reallocates.
MediaDescription* first_live(std::vector<MediaDescription>& media) {
    auto it = std::find_if(media.begin(), media.end(), [](const MediaDescription& m) { return m.port != 0; });
    return it == media.end() ? nullptr : &*it;
}

const MediaDescription* first_live(const std::vector<MediaDescription>& media) {
    auto it = std::find_if(media.begin(), media.end(), [](const MediaDescription& m) { return m.port != 0; });
    return it == media.end() ? nullptr : &*it;
}

// The far end's ICE parameters of a section: credentials and options, the section's
// own first, else the session's.
struct IceParams {
    // These views point into the description they were read from, which must outlive them
    // unchanged.
    std::string_view ufrag;
    std::string_view pwd;
    std::optional<std::string_view> options;
};

// Each attribute is looked up on its own, so a section may bring its ice-ufrag while the ice-pwd
// comes from the session. Both credentials must be found or the section counts as having no ICE;
// options may be absent. An attribute found without a value in the section falls through to the
// session.
std::optional<IceParams> ice_params(const SessionDescription& d, const MediaDescription& m) {
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
        if (const Attribute* a = m.attribute(name); a && a->value) return std::string_view(*a->value);
        if (const Attribute* a = d.attribute(name); a && a->value) return std::string_view(*a->value);
        return std::nullopt;
    };
    auto ufrag = value("ice-ufrag");
    auto pwd = value("ice-pwd");
    if (!ufrag || !pwd) return std::nullopt;
    return IceParams{*ufrag, *pwd, value("ice-options")};
}

// Compares whole fields and is case-sensitive: "ice2 trickle" matches, "trickle2" does not.
bool lists_trickle(std::string_view options) {
    sdp::text::Fields fields(options);
    while (auto f = fields.next()) {
        if (*f == "trickle") return true;
    }
    return false;
}

// Expects write_ice_lines to have run: its plain "ice2" options are removed and replaced by a line
// naming trickle as well, so the section ends with one ice-options line. end-of-candidates goes
// last, after the candidates it closes, and only when gathering is complete.
void declare_trickle(MediaDescription& m, bool complete) {
    std::erase_if(m.attributes, [](const Attribute& a) { return a.name == "ice-options"; });
    // Searched after the erase, which would have invalidated an earlier iterator.
    auto pwd = std::find_if(m.attributes.begin(), m.attributes.end(),
                            [](const Attribute& a) { return a.name == "ice-pwd"; });
    // Without an ice-pwd line this is end(), which must not be advanced; the options are then
    // appended.
    auto at = pwd == m.attributes.end() ? pwd : pwd + 1;
    m.attributes.insert(at, Attribute::with_value("ice-options", "trickle ice2"));
    if (complete) m.attributes.push_back(Attribute::flag("end-of-candidates"));
}

void write_ice_lines(MediaDescription& m, const LocalIce& ice) {
    m.attributes.push_back(Attribute::with_value("ice-ufrag", ice.ufrag));
    m.attributes.push_back(Attribute::with_value("ice-pwd", ice.pwd));
    m.attributes.push_back(Attribute::with_value("ice-options", "ice2"));
    for (const auto& c : ice.candidates) m.attributes.push_back(Attribute::with_value("candidate", c));
}

// A lite end sends no connectivity checks of its own, so it declares ice-lite and states no
// pacing.
void write_ice_session(SessionDescription& d, const LocalIce& ice) {
    if (ice.lite) {
        d.attributes.push_back(Attribute::flag("ice-lite"));
    } else {
        d.attributes.push_back(Attribute::with_value("ice-pacing", "50"));
    }
}

// The section's own connection line overrides the session's, which is consulted only when the
// section has none.
std::optional<IpAddr> connection_ip(const SessionDescription& d, const MediaDescription& m) {
    if (m.connection) return m.connection->ip();
    if (d.connection) return d.connection->ip();
    return std::nullopt;
}

bool is_token_mid(const MediaDescription& m) {
    auto mid = m.mid();
    return mid && !mid->empty() && sdp::text::is_token(*mid);
}

// Removes every mid already there, including one describe_ice appended, so the section ends with
// exactly one, at the top.
void set_first_mid(MediaDescription& m, std::string value) {
    std::erase_if(m.attributes, [](const Attribute& a) { return a.name == "mid"; });
    m.attributes.insert(m.attributes.begin(), Attribute::with_value("mid", std::move(value)));
}

// Places the lines just ahead of the direction flag, in the order given, or at the end when there
// is none. A later call lands after an earlier one's lines, still before the direction.
void insert_before_direction(MediaDescription& m, std::vector<Attribute> lines) {
    auto at = first_direction(m.attributes);
    m.attributes.insert(at, std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
}

// The RTP header extension that carries a section's mid in the packets, which lets a receiver of a
// bundled transport tell whose stream a packet is.
constexpr std::string_view kMidExtension = "urn:ietf:params:rtp-hdrext:sdes:mid";

}  // namespace

CallIds draw(std::string_view token) {
    CallIds ids;
    ids.ssrc = static_cast<std::uint32_t>(hex_digits(token, 0, 8));
    ids.first_timestamp = static_cast<std::uint32_t>(hex_digits(token, 8, 8));
    ids.first_sequence = static_cast<std::uint16_t>(hex_digits(token, 16, 4));
    ids.seed = hex_digits(token, 20, 12);
    // Overlaps the first two fields on purpose of layout: the upper 32 bits equal ssrc and the
    // lower 32 first_timestamp. A token starting "0000000100000002" gives ssrc 1, first_timestamp
    // 2 and session_id 0x100000002.
    ids.session_id = hex_digits(token, 0, 16);
    return ids;
}

// Writes the first 16 bytes of the block as 32 digits, high half first (0xA7 becomes "a7"), so
// both overloads share one layout.
CallIds draw(KeySource& keys) {
    auto block = keys.block();
    static constexpr char hex[] = "0123456789abcdef";
    std::string token(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        token[2 * i] = hex[block[i] >> 4];
        token[2 * i + 1] = hex[block[i] & 0xF];
    }
    std::fill(block.begin(), block.end(), std::uint8_t{0});
    return draw(token);
}

// A WebRTC catalogue wants DTLS whatever its SRTP policy says. BestEffort does not count here,
// since write_offer serves it with SDES.
bool wants_dtls(const CodecCatalog& c) {
    return c.webrtc || c.srtp == SrtpPolicy::DtlsOffered || c.srtp == SrtpPolicy::DtlsRequired ||
           c.srtp == SrtpPolicy::DtlsOrSdes;
}

// Takes a=setup from the offer's first section and falls back to the session's. Matching ignores
// case, and any word other than the four known ones is a DtlsRole error.
std::expected<std::string, MediaError> setup_answer(const SessionDescription& offer, std::optional<DtlsRole> settled) {
    const Attribute* setup = nullptr;
    if (!offer.media.empty()) setup = offer.media.front().attribute("setup");
    if (setup == nullptr) setup = offer.attribute("setup");
    std::optional<std::string_view> value;
    // Keeps two cases apart: no setup line leaves value empty and gets a default, while a setup
    // line without a value becomes an empty string, matches nothing and ends in the error.
    if (setup != nullptr) value = setup->value ? std::string_view(*setup->value) : std::string_view();

    const auto role = MediaError::of(MediaError::Kind::DtlsRole);
    if (settled) {
        // The far end may repeat its part or offer both; naming this end's part swaps them.
        if (!value) return *settled == DtlsRole::Client ? "active" : "passive";
        if (ascii_iequals(*value, "actpass") || ascii_iequals(*value, "holdconn")) {
            return *settled == DtlsRole::Client ? "active" : "passive";
        }
        // An offer of "active" makes the far end the client. If this end already is the client,
        // the roles would flip under a running handshake, so it is refused as DtlsRoleChanged;
        // "passive" below is the mirror case.
        if (ascii_iequals(*value, "active")) {
            if (*settled == DtlsRole::Client) return std::unexpected(MediaError::of(MediaError::Kind::DtlsRoleChanged));
            return "passive";
        }
        if (ascii_iequals(*value, "passive")) {
            if (*settled == DtlsRole::Server) return std::unexpected(MediaError::of(MediaError::Kind::DtlsRoleChanged));
            return "active";
        }
        return std::unexpected(role);
    }
    // RFC 4145 takes a missing setup in an offer as "active", so the answer is "passive".
    if (!value) return "passive";
    if (ascii_iequals(*value, "active")) return "passive";
    if (ascii_iequals(*value, "passive")) return "active";
    // With the choice left to this end it takes the client part and opens the handshake.
    if (ascii_iequals(*value, "actpass")) return "active";
    // Before a handshake is settled a held connection is answered in kind; the settled branch
    // above answers holdconn with this end's role instead.
    if (ascii_iequals(*value, "holdconn")) return "holdconn";
    return std::unexpected(role);
}

// Has three outcomes: an empty optional when the catalogue wants no DTLS, an error when DTLS is
// wanted but cannot be described, or the lines. Callers must test both layers of the result.
std::expected<std::optional<DtlsLines>, MediaError> dtls_lines(const CodecCatalog& catalogue,
                                                               const SessionDescription* offer,
                                                               std::string_view fingerprint,
                                                               std::optional<DtlsRole> settled) {
    if (!wants_dtls(catalogue)) return std::optional<DtlsLines>{};
    // DTLS-SRTP names profiles for these four suites only (RFC 5764, RFC 7714).
    const auto suites = catalogue.srtp_suites_in_force();
    // One usable suite is enough; the others in force may lack a DTLS-SRTP profile.
    const bool has_profile = std::any_of(suites.begin(), suites.end(), [](codec::CryptoSuite s) {
        return s == codec::CryptoSuite::AesCm128HmacSha1_80 || s == codec::CryptoSuite::AesCm128HmacSha1_32 ||
               s == codec::CryptoSuite::AeadAes128Gcm || s == codec::CryptoSuite::AeadAes256Gcm;
    });
    if (!has_profile) return std::unexpected(MediaError::of(MediaError::Kind::DtlsProfile));
    if (fingerprint.empty()) return std::unexpected(MediaError::of(MediaError::Kind::DtlsIdentity));
    // An offer leaves the role to the far end, so settled has no effect when there is no offer to
    // answer.
    std::string setup = "actpass";
    if (offer != nullptr) {
        auto answered = setup_answer(*offer, settled);
        if (!answered) return std::unexpected(answered.error());
        setup = std::move(*answered);
    }
    return std::optional<DtlsLines>(DtlsLines{std::string(fingerprint), std::move(setup)});
}

// Chooses the keying first, lets the capabilities write the audio section, then adds the lines
// they do not cover. The media address serves as both the origin and the session's connection
// address.
SessionDescription write_offer(const CodecCatalog& catalogue, const SocketAddr& media, std::uint64_t session_id,
                               std::uint64_t version, std::optional<std::vector<keying::SuiteKey>> sdes,
                               const std::optional<DtlsLines>& dtls, const std::optional<SocketAddr>& text) {
    const bool w = catalogue.webrtc;
    const SrtpPolicy p = catalogue.srtp;
    SessionDescription d(sdp::Origin(session_id, version, media.ip), sdp::Connection(media.ip));

    sdp::MediaCapabilities caps = codec::capabilities(catalogue);
    // Offering both schemes needs two sets of lines, so the SDES keys go through the capabilities
    // here and the DTLS lines are inserted by hand once the section exists.
    if (p == SrtpPolicy::DtlsOrSdes && !w) {
        if (sdes) {
            caps.srtp.value = sdp::SrtpSupport::Sdes{keying::offer_lines(*sdes)};
            caps.rtcp_mux = true;
        }
    } else {
        // Under NotOffered outside WebRTC, keys or DTLS lines passed in are ignored. Where both
        // are passed, DTLS wins.
        const bool secure = w || p != SrtpPolicy::NotOffered;
        if (dtls && secure) {
            caps.srtp.value = sdp::SrtpSupport::Dtls{dtls->fingerprint, dtls->setup};
            caps.rtcp_mux = true;
        } else if (sdes && secure) {
            auto lines = keying::offer_lines(*sdes);
            // BestEffort puts the crypto lines on the AVP profile; WebRTC overrides that and uses
            // the ordinary SDES form.
            if (p == SrtpPolicy::BestEffort && !w) {
                caps.srtp.value = sdp::SrtpSupport::SdesOnAvp{std::move(lines)};
            } else {
                caps.srtp.value = sdp::SrtpSupport::Sdes{std::move(lines)};
            }
        }
    }
    // Keys the offer does not carry are wiped as they go.
    sdes.reset();

    MediaDescription audio = caps.offer("audio", media.port, sdp::Direction::SendRecv);
    if (catalogue.feedback || w) {
        // Turns "RTP/AVP" into "RTP/AVPF" and "RTP/SAVP" into "RTP/SAVPF". The test stops a second
        // F on a profile that already has one.
        if (!feedback::has_feedback(audio.protocol)) audio.protocol += "F";
        insert_before_direction(audio, {Attribute::with_value("rtcp-fb", "* nack"), Attribute::flag("rtcp-rsize")});
    }
    if (p == SrtpPolicy::DtlsOrSdes && !w && dtls) {
        // Searched after the feedback lines are in, as that insert invalidates iterators. The DTLS
        // lines land ahead of the first crypto line, or at the end if there is none.
        auto at = std::find_if(audio.attributes.begin(), audio.attributes.end(),
                               [](const Attribute& a) { return a.name == "crypto"; });
        audio.attributes.insert(at, {Attribute::with_value("fingerprint", dtls->fingerprint),
                                     Attribute::with_value("setup", dtls->setup)});
    }
    d.media.push_back(std::move(audio));

    // The text stream is added only to a plain call, with no WebRTC, SRTP or ICE, because none of
    // the keying or ICE lines written here would cover it.
    if (text && !w && p == SrtpPolicy::NotOffered && catalogue.ice == codec::IceMode::Off) {
        MediaDescription t("text", text->port, "RTP/AVP", {"100", "98"});
        // Payload 100 is listed first and so preferred: it is the redundant form, whose fmtp
        // 98/98/98 carries the current T.140 block with two earlier ones. Payload 98 is the same
        // text without redundancy.
        t.bandwidths = {"RS:0", "RR:0"};
        t.attributes = {Attribute::with_value("rtpmap", "98 t140/1000"), Attribute::with_value("rtpmap", "100 red/1000"),
                        Attribute::with_value("fmtp", "100 98/98/98"), Attribute::flag("sendrecv")};
        d.media.push_back(std::move(t));
    }
    return d;
}

// Writes ICE lines into the first live section and the session. An answer gets none unless some
// offered section has full credentials, and it trickles only when both this end and the offer do.
void describe_ice(SessionDescription& d, const LocalIce* ice, const SessionDescription* offer) {
    if (ice == nullptr) return;
    bool trickle = ice->trickle != codec::TrickleMode::Off;
    // An offer uses mid "0", the same value describe_line writes for its audio section. An answer
    // repeats the offer's mid, or has none to write if the offer gave none.
    std::optional<std::string> mid = "0";
    if (offer != nullptr) {
        const bool offered = std::any_of(offer->media.begin(), offer->media.end(),
                                         [&](const MediaDescription& m) { return ice_params(*offer, m).has_value(); });
        if (!offered) return;
        trickle = trickle && peer_trickles(*offer);
        auto theirs = stream_mid(offer->media);
        mid = theirs ? std::optional<std::string>(std::string(*theirs)) : std::nullopt;
    }
    MediaDescription* m = first_live(d.media);
    if (m == nullptr) return;
    write_ice_lines(*m, *ice);
    if (trickle) {
        if (mid && !m->has_flag("mid")) m->attributes.push_back(Attribute::with_value("mid", *mid));
        declare_trickle(*m, ice->complete);
    }
    // Reached only after a live section took its credentials, so a description without one gets no
    // session-level ICE lines either.
    write_ice_session(d, *ice);
}

std::string draw_cname(KeySource& keys) {
    // A name made from the host's address would tie every call to this machine.
    auto block = keys.block();
    // Only the leading cname_random_bytes of the block go into the name.
    const auto drawn = rtp::endpoint::random_cname(std::span(block).first<rtp::endpoint::cname_random_bytes>());
    std::fill(block.begin(), block.end(), std::uint8_t{0});
    return std::string(drawn.begin(), drawn.end());
}

// Writes identity and grouping lines. An offer is touched only for WebRTC; an answer is matched
// section by section with the offer. Nothing is written when no section is live or the live one
// has no usable connection address.
void describe_line(SessionDescription& d, bool webrtc, const SessionDescription* offer, std::string_view cname,
                   std::uint32_t ssrc) {
    if (offer == nullptr && !webrtc) return;
    const MediaDescription* live = first_live(d.media);
    if (live == nullptr) return;
    const auto ip = connection_ip(d, *live);
    if (!ip) return;
    const std::string name(cname);
    // The stream name is the session id in hex, so it stays the same across descriptions that keep
    // that id.
    const std::string msid = hex16(d.origin.session_id) + " audio";
    const std::string ssrc_line = decimal_text(ssrc) + " cname:" + name;

    if (offer == nullptr) {
        auto audio = std::find_if(d.media.begin(), d.media.end(),
                                  [](const MediaDescription& m) { return m.media == "audio" && m.port != 0; });
        if (audio == d.media.end()) return;
        // The mid and the BUNDLE group below must name the same value, or the group would point at
        // no section.
        set_first_mid(*audio, "0");
        webrtc::add_mux_only(*audio);
        insert_before_direction(*audio, {Attribute::with_value("extmap", "1 " + std::string(kMidExtension)),
                                         Attribute::with_value("msid", msid),
                                         Attribute::with_value("ssrc", ssrc_line)});
        d.attributes.insert(d.attributes.begin(), Attribute::with_value("group", "BUNDLE 0"));
        return;
    }

    // Collects the mids of the live answer sections that the offer had bundled; only these may
    // appear in the answer's group.
    std::vector<std::string> noted;
    // Answer sections correspond to offer sections by position; the smaller count keeps the index
    // inside both lists.
    const std::size_t count = std::min(d.media.size(), offer->media.size());
    for (std::size_t i = 0; i < count; ++i) {
        MediaDescription& m = d.media[i];
        // A refused section keeps its lines as they are and drops out of the group.
        if (m.port == 0) continue;
        const MediaDescription& o = offer->media[i];
        // The mid is repeated even for a section outside any group.
        if (is_token_mid(o)) set_first_mid(m, std::string(*o.mid()));
        const bool in_group = webrtc::bundled(*offer, o);
        if (in_group) {
            noted.emplace_back(*o.mid());
            if (o.has_rtcp_mux_only()) webrtc::add_mux_only(m);
        }
        std::vector<Attribute> lines;
        if (m.media == "audio") {
            if (in_group) {
                // An answer must reuse the offer's extension number: offered as 3, it is answered
                // as 3. If it was not offered, it is left out.
                if (auto id = o.extmap_id(kMidExtension)) {
                    lines.push_back(Attribute::with_value("extmap", decimal_text(*id) + " " + std::string(kMidExtension)));
                }
            }
            if (in_group || webrtc) {
                lines.push_back(Attribute::with_value("msid", msid));
                lines.push_back(Attribute::with_value("ssrc", ssrc_line));
            }
        }
        if (!lines.empty()) insert_before_direction(m, std::move(lines));
    }
    // Walks the offer's group so its order is kept: "BUNDLE 0 1 2" with section 1 refused is
    // answered "BUNDLE 0 2". If no member is left, no group line is written.
    if (auto group = offer->bundle_group()) {
        std::string ids;
        for (std::string_view id : *group) {
            if (std::find(noted.begin(), noted.end(), id) == noted.end()) continue;
            if (!ids.empty()) ids += ' ';
            ids += id;
        }
        if (!ids.empty()) d.attributes.insert(d.attributes.begin(), Attribute::with_value("group", "BUNDLE " + ids));
    }
}

// Strips the listed ICE attributes from the session and from every section, refused ones included.
// Other lines, such as mid and group, stay.
void withdraw_ice(SessionDescription& d) {
    std::erase_if(d.attributes, [](const Attribute& a) {
        return a.name == "ice-pwd" || a.name == "ice-lite" || a.name == "ice-ufrag" || a.name == "ice-pacing" ||
               a.name == "ice-options";
    });
    for (auto& m : d.media) {
        std::erase_if(m.attributes, [](const Attribute& a) {
            return a.name == "ice-pwd" || a.name == "ice-ufrag" || a.name == "candidate" || a.name == "ice-options" ||
                   a.name == "ice-mismatch" || a.name == "remote-candidates" || a.name == "end-of-candidates";
        });
    }
}

// Looks only at the first live section and skips a mid without a value. The trimmed view points
// into the sections passed in, so they must outlive it.
std::optional<std::string_view> stream_mid(std::span<const MediaDescription> sections) {
    auto live = std::find_if(sections.begin(), sections.end(), [](const MediaDescription& m) { return m.port != 0; });
    if (live == sections.end()) return std::nullopt;
    for (const auto& a : live->attributes) {
        if (a.name == "mid" && a.value) return sdp::text::trim_unicode(*a.value);
    }
    return std::nullopt;
}

// Judges the first live section only, with the session's attributes as fallback. Missing
// credentials mean no, even if the options name trickle. It works on either end's description.
bool peer_trickles(const SessionDescription& d) {
    const MediaDescription* live = first_live(d.media);
    if (live == nullptr) return false;
    auto params = ice_params(d, *live);
    return params && params->options && lists_trickle(*params->options);
}

bool trickles_in_full(const SessionDescription& d) {
    if (!peer_trickles(d)) return false;
    // The marker may stand at session level or in the first live section; either one ends the
    // trickling.
    auto ended = [](const std::vector<sdp::Attribute>& attributes) {
        return std::any_of(attributes.begin(), attributes.end(),
                           [](const sdp::Attribute& a) { return a.name == "end-of-candidates"; });
    };
    const MediaDescription* live = first_live(d.media);
    return !ended(d.attributes) && (live == nullptr || !ended(live->attributes));
}

// Returns false when there are no keys to expose or the signalling is secure, and true when keys
// would go in clear and the call accepts it. With tls_only that last case is an error instead.
std::expected<bool, MediaError> sdes_in_clear(bool tls_only, std::span<const MediaDescription> sections,
                                              bool signalling_secure) {
    if (!keying::carries_keys(sections) || signalling_secure) return false;
    if (tls_only) return std::unexpected(MediaError::of(MediaError::Kind::KeysWouldTravelInClear));
    return true;
}

}  // namespace kelvor::engine

namespace kelvor::webrtc {

// May be called repeatedly without adding a second line. It does nothing when rtcp-mux is missing,
// because rtcp-mux-only is meaningful only beside it; the new flag goes directly after it.
void add_mux_only(sdp::MediaDescription& m) {
    if (m.has_rtcp_mux_only()) return;
    auto mux = std::find_if(m.attributes.begin(), m.attributes.end(),
                            [](const sdp::Attribute& a) { return a.name == "rtcp-mux"; });
    if (mux == m.attributes.end()) return;
    m.attributes.insert(mux + 1, sdp::Attribute::flag("rtcp-mux-only"));
}

// A section with a missing, empty or non-token mid is never in a group. The port is not checked,
// so callers that care about refused sections must test it themselves.
bool bundled(const sdp::SessionDescription& d, const sdp::MediaDescription& m) {
    const sdp::Attribute* mid = m.attribute("mid");
    if (mid == nullptr || !mid->value || mid->value->empty() || !sdp::text::is_token(*mid->value)) return false;
    auto group = d.bundle_group();
    return group && std::find(group->begin(), group->end(), std::string_view(*mid->value)) != group->end();
}

}  // namespace kelvor::webrtc

namespace kelvor::feedback {

// Compares the whole part after the last slash, ignoring case: "UDP/TLS/RTP/SAVPF" passes and
// "RTP/AVP" does not. A protocol without a slash is compared as it is.
bool has_feedback(std::string_view protocol) {
    const auto slash = protocol.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? protocol : protocol.substr(slash + 1);
    return sdp::text::ascii_iequals(last, "AVPF") || sdp::text::ascii_iequals(last, "SAVPF");
}

// Filters the offer's lines in their order. With 96 kept and 97 not, "96 nack" and "* trr-int 100"
// are answered, while "97 nack" and "96 nack pli" are dropped.
std::vector<sdp::Attribute> answer_attributes(const sdp::MediaDescription& offered,
                                              std::span<const std::uint8_t> kept, bool reduced_size) {
    std::vector<sdp::Attribute> out;
    if (!has_feedback(offered.protocol)) return out;
    for (const auto& a : offered.attributes) {
        if (a.name != "rtcp-fb" || !a.value) continue;
        sdp::text::Fields fields(*a.value);
        auto payload = fields.next();
        auto kind = fields.next();
        if (!payload || !kind) continue;
        // The wildcard applies to all payloads and skips the check against the kept ones; a
        // payload that is not a number is dropped.
        if (*payload != "*") {
            auto pt = codec::format_number(*payload);
            if (!pt || std::find(kept.begin(), kept.end(), *pt) == kept.end()) continue;
        }
        auto more = fields.next();
        std::string value(*payload);
        // Generic NACK must have no further word, since "nack pli" asks for a different kind of
        // feedback. trr-int needs exactly one more field, a decimal that fits 32 bits; the extra
        // next() call rejects anything after it.
        if (*kind == "nack" && !more) {
            value += " nack";
        } else if (*kind == "trr-int" && more && !fields.next() && sdp::text::parse_decimal(*more, UINT32_MAX)) {
            value += " trr-int ";
            value += *more;
        } else {
            continue;
        }
        out.push_back(sdp::Attribute::with_value("rtcp-fb", std::move(value)));
    }
    // Needs both the caller's consent and the offer's flag.
    if (reduced_size && offered.has_flag("rtcp-rsize")) out.push_back(sdp::Attribute::flag("rtcp-rsize"));
    return out;
}

}  // namespace kelvor::feedback
