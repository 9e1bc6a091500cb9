/*
 * Writes ICE settings as description attributes and reads the peer's back into a `RemoteIce`. The
 * writers only append, except `declare_trickle`, which rewrites the options that `write_lines`
 * left and therefore has to run after it. On the reading side `parse_remote` comes first, and
 * `ice_mismatch` then compares its candidates with the default destination in the same two
 * descriptions. Credentials are looked up in the media description before the session, while
 * options count at either level.
 */
#include "kelvor-nat/ice/sdp_attributes.hpp"

#include <algorithm>

#include "kelvor-base/text.hpp"
#include "kelvor-core/sdp/text.hpp"

namespace kelvor::nat::ice::sdp {
namespace {

namespace model = ::kelvor::sdp;

// The value of the first "b=" line with exactly this modifier, media lines first,
// trimmed of white space.
std::optional<std::string_view> first_bandwidth(const model::MediaDescription& media,
                                                const model::SessionDescription& session, std::string_view modifier) {
    // The first line with the modifier ends the search whatever its value: a media "RS:800" hides
    // a session "RS:0".
    for (const auto* lines : {&media.bandwidths, &session.bandwidths}) {
        for (const std::string& line : *lines) {
            auto colon = line.find(':');
            std::string_view name = std::string_view(line).substr(0, colon);
            if (name != modifier) continue;
            // A line without a colon is all name and yields an empty value, which differs from no
            // line at all. Without this return, `colon + 1` would wrap to 0 and the whole line
            // would pass for the value.
            if (colon == std::string::npos) return std::string_view{};
            return model::text::trim_unicode(std::string_view(line).substr(colon + 1));
        }
    }
    return std::nullopt;
}

// RTCP counts as off only when both modifiers are present with the exact text "0"; one of them
// alone, or "00", leaves it on.
bool rtcp_is_off(const model::MediaDescription& media, const model::SessionDescription& session) {
    auto rs = first_bandwidth(media, session, "RS");
    auto rr = first_bandwidth(media, session, "RR");
    return rs && rr && *rs == "0" && *rr == "0";
}

// Milliseconds as decimal text; 128 bits hold seconds x 1000 of any duration.
std::string millisecond_text(Duration d) {
    // Parts of a millisecond are cut off, not rounded: 2 s and 50,999,999 ns give 2050.
    unsigned __int128 ms = static_cast<unsigned __int128>(d.seconds) * 1000 + d.nanos / 1'000'000;
    char buf[48];
    char* end = buf + sizeof buf;
    char* p = end;
    // Digits come out lowest first, so the buffer fills from its end backwards. Testing after the
    // step makes a zero duration print "0", and 48 characters exceed the 39 digits a 128-bit value
    // can need.
    do {
        *--p = static_cast<char>('0' + static_cast<int>(ms % 10));
        ms /= 10;
    } while (ms != 0);
    return std::string(p, end);
}

std::optional<Duration> pacing_of(const model::Attribute* attribute) {
    if (!attribute || !attribute->value) return std::nullopt;
    std::string_view v = *attribute->value;
    // The limit is on length, so leading zeros count: "00000000050" has 11 characters and gives no
    // pacing, though its value is small. Ten digits cannot exceed the bound passed below.
    if (v.empty() || v.size() > 10) return std::nullopt;
    auto ms = read_decimal(v, 9'999'999'999ull);
    if (!ms) return std::nullopt;
    return Duration::from_millis(*ms);
}

bool option_at_either_level(const model::MediaDescription& media, const model::SessionDescription& session,
                            std::string_view token) {
    // Both levels are asked, so a media "ice-options" without the token does not hide a session
    // one that has it.
    return declares_option(media.attribute("ice-options"), token) ||
           declares_option(session.attribute("ice-options"), token);
}

}  // namespace

void write_lines(model::MediaDescription& media, std::string_view ufrag, std::string_view pwd,
                 std::span<const Candidate> candidates) {
    media.attributes.reserve(media.attributes.size() + 3 + candidates.size());
    media.attributes.push_back(model::Attribute::with_value("ice-ufrag", ufrag));
    media.attributes.push_back(model::Attribute::with_value("ice-pwd", pwd));
    media.attributes.push_back(model::Attribute::with_value("ice-options", "ice2"));
    for (const Candidate& c : candidates) media.attributes.push_back(c.to_attribute());
}

void declare_trickle(model::MediaDescription& media, bool end_of_candidates) {
    auto& list = media.attributes;
    // Erasing has to precede the search for "ice-pwd", since it shifts elements and invalidates
    // iterators. For example, ufrag, pwd, options, candidate becomes ufrag, pwd, candidate, and
    // the insertion below puts the new options back between pwd and candidate.
    std::erase_if(list, [](const model::Attribute& a) { return ascii_iequals(a.name, "ice-options"); });
    auto pwd = std::find_if(list.begin(), list.end(),
                            [](const model::Attribute& a) { return ascii_iequals(a.name, "ice-pwd"); });
    auto at = pwd == list.end() ? list.end() : pwd + 1;
    list.insert(at, model::Attribute::with_value("ice-options", "trickle ice2"));
    // `at` is stale after the insertion, so this goes through the list itself and lands behind the
    // candidates already written.
    if (end_of_candidates) list.push_back(model::Attribute::flag("end-of-candidates"));
}

void write_session(model::SessionDescription& session) {
    session.attributes.push_back(model::Attribute::flag("ice-lite"));
}

void write_pacing(model::SessionDescription& session, Duration pacing) {
    session.attributes.push_back(model::Attribute::with_value("ice-pacing", millisecond_text(pacing)));
}

std::optional<std::string_view> attribute_value(const model::MediaDescription& media,
                                                const model::SessionDescription& session, std::string_view name) {
    const model::Attribute* a = media.attribute(name);
    if (!a) a = session.attribute(name);
    if (!a || !a->value) return std::nullopt;
    return std::string_view(*a->value);
}

bool declares_option(const model::Attribute* attribute, std::string_view token) {
    if (!attribute || !attribute->value) return false;
    model::text::Fields words(*attribute->value);
    // Comparing whole words keeps "ice2" from matching inside a longer option such as "ice2x";
    // case matters.
    while (auto w = words.next())
        if (*w == token) return true;
    return false;
}

std::optional<RemoteIce> parse_remote(const model::SessionDescription& session, const model::MediaDescription& media) {
    auto ufrag = attribute_value(media, session, "ice-ufrag");
    if (!ufrag) return std::nullopt;
    auto pwd = attribute_value(media, session, "ice-pwd");
    if (!pwd) return std::nullopt;
    RemoteIce r;
    r.ufrag.assign(*ufrag);
    r.pwd.assign(*pwd);
    r.lite = session.attribute("ice-lite") != nullptr;
    r.ice2 = option_at_either_level(media, session, "ice2");
    r.trickle = option_at_either_level(media, session, "trickle");
    // Needs `trickle` set beforehand: a peer that does not trickle has sent its full list already,
    // so it is complete without the flag.
    r.complete = media.has_flag("end-of-candidates") || session.attribute("end-of-candidates") != nullptr || !r.trickle;
    for (const model::Attribute& a : media.attributes) {
        // The cap counts candidates that parsed. A malformed line is skipped without taking a
        // place or failing the description.
        if (r.candidates.size() == kMaxRemoteCandidates) break;
        if (a.name != "candidate" || !a.value) continue;
        if (auto c = Candidate::parse(*a.value)) r.candidates.push_back(*c);
    }
    r.pacing = pacing_of(session.attribute("ice-pacing"));
    r.mismatch = media.has_flag("ice-mismatch");
    return r;
}

bool listed(const RemoteIce& remote, ComponentId component, const SocketAddr& address) {
    if (address.ip.is_unspecified() && address.port == 9) return true;
    for (const Candidate& c : remote.candidates)
        if (c.component == component && c.address == address) return true;
    return false;
}

bool ice_mismatch(const model::SessionDescription& session, const model::MediaDescription& media,
                  const RemoteIce& remote, bool rtp_only) {
    if (remote.trickle && !remote.complete) return false;
    // The media's own connection line wins; the session's serves only when the media has none.
    const model::Connection* connection = media.connection ? &*media.connection
                                          : session.connection ? &*session.connection
                                                               : nullptr;
    if (!connection) return false;
    auto default_ip = connection->ip();
    // From here on, a destination that cannot be read answers false, so a mismatch is reported
    // only for an address and port actually known.
    if (!default_ip) return false;

    SocketAddr rtp;
    rtp.ip = *default_ip;
    rtp.port = media.port;
    if (!listed(remote, kRtp, rtp)) return true;
    // The RTP destination is listed at this point, so without separate RTCP to check there is
    // nothing left that could mismatch.
    if (rtp_only || rtcp_is_off(media, session)) return false;

    SocketAddr rtcp;
    rtcp.ip = *default_ip;
    const model::Attribute* attribute = media.attribute("rtcp");
    // The attribute may hold a port alone, which keeps the connection address, or a port followed
    // by network, address type and address, which replaces it. The two middle words only have to
    // be present; their content is not compared.
    if (attribute && attribute->value) {
        model::text::Fields words(*attribute->value);
        auto port_word = words.next();
        if (!port_word) return false;
        auto port = model::text::parse_decimal(*port_word, 0xFFFF);
        if (!port) return false;
        rtcp.port = static_cast<std::uint16_t>(*port);
        auto network = words.next();
        auto address_type = words.next();
        auto address = words.next();
        if (network && address_type && address) {
            auto ip = IpAddr::parse(*address);
            if (!ip) return false;
            rtcp.ip = *ip;
        }
    } else {
        // RTCP defaults to the port after RTP, 49170 giving 49171. Port 65535 has no successor,
        // and the cast would turn it into 0.
        if (media.port == 65535) return false;
        rtcp.port = static_cast<std::uint16_t>(media.port + 1);
    }
    return !listed(remote, kRtcp, rtcp);
}

}  // namespace kelvor::nat::ice::sdp
