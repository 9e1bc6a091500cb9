/*
 * Decides whether a received request's body can be handled, and whether an address this end is
 * about to advertise can be reached by the peer. body_refusal works inward, from Content-Encoding
 * to Content-Type to the parts of a multipart body, and optional_body settles whether a failure
 * counts at all. The two advertise checks share the loopback test and name the address at fault in
 * an UnreachableAddress error. Nothing here keeps state between calls.
 */
#include "kelvor-ua/admission.hpp"

#include "kelvor-base/text.hpp"

#include <algorithm>

#include "kelvor-core/isup/body.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/multipart.hpp"
#include "kelvor-core/sdp/description.hpp"

namespace kelvor::ua {

namespace {

// All-blank input gives an empty view. Otherwise the second search cannot fail, because `b` has
// already found a byte to keep.
std::string_view trim(std::string_view v) {
    constexpr std::string_view ws = " \t\r\n";
    const auto b = v.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return v.substr(b, v.find_last_not_of(ws) - b + 1);
}

// Sent back as Accept in a 415, so it has to agree with the types body_refusal lets through.
constexpr std::string_view kAccepted = "application/sdp, application/isup, multipart/mixed";

OutgoingResponse unsupported_media() {
    return OutgoingResponse(StatusCode(415)).with_header(HeaderName::Known::Accept, kAccepted);
}

// Just these two ISUP variants are turned down; any other result passes.
bool isup_refused(const MediaTypeRef& type) {
    const auto v = isup::Variant::of_media(type);
    return v == isup::Variant::Ansi || v == isup::Variant::Ttc;
}

// Besides 127.x.x.x and ::1 this catches the IPv4-mapped form, ten zero bytes and two 0xff bytes
// before the IPv4 address, in which a dual-stack socket shows IPv4 peers.
bool is_loopback(const IpAddr& ip) {
    if (ip.is_v4()) return ip.bytes[0] == 127;
    static constexpr std::array<std::uint8_t, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (ip.bytes == kOne) return true;
    const bool mapped = std::all_of(ip.bytes.begin(), ip.bytes.begin() + 10, [](auto b) { return b == 0; }) &&
                        ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
    return mapped && ip.bytes[12] == 127;
}

bool is_unspecified(const IpAddr& ip) {
    if (ip.is_unspecified()) return true;
    const bool mapped = std::all_of(ip.bytes.begin(), ip.bytes.begin() + 10, [](auto b) { return b == 0; }) &&
                        ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
    return !ip.is_v4() && mapped && ip.bytes[12] == 0 && ip.bytes[13] == 0 && ip.bytes[14] == 0 && ip.bytes[15] == 0;
}

UaError unreachable(const IpAddr& advertised, const SocketAddr& peer) {
    return UaError::UnreachableAddress{advertised, peer.ip};
}

}  // namespace

bool admission::optional_body(const RawMessage& request) {
    auto value = header(request, HeaderName::extension("Content-Disposition"));
    if (!value) return false;
    auto [type, params] = Params::split(*value);
    (void)type;
    // The first handling parameter decides. "session;handling=optional" gives true; a missing
    // value or any other word leaves the body required, which is also SIP's default.
    for (const Param& p : params) {
        if (!ascii_iequals(p.name, "handling")) continue;
        return p.value && ascii_iequals(*p.value, "optional");
    }
    return false;
}

// An empty or optional body is never refused: the receiver may ignore what it cannot read. The
// encoding is judged before the type, since an encoded body cannot be read whatever its type.
std::optional<OutgoingResponse> admission::body_refusal(const RawMessage& request) {
    const bool must_understand = !request.body().empty() && !optional_body(request);
    for (std::string_view field : header_values(request, HeaderName::Known::ContentEncoding)) {
        for (std::string_view item : CommaList(field)) {
            item = trim(item);
            if (item.empty() || ascii_iequals(item, "identity")) continue;
            if (!must_understand) return std::nullopt;
            return OutgoingResponse(StatusCode(415)).with_header(HeaderName::extension("Accept-Encoding"), "identity");
        }
    }
    if (!must_understand) return std::nullopt;
    // Both a missing and a repeated Content-Type leave the type of a non-empty body undecided.
    if (header_count(request, HeaderName::Known::ContentType) != 1) return unsupported_media();
    auto type = content_type(request);
    if (!type) return unsupported_media();
    if (ascii_iequals(type->type, "multipart")) {
        auto body = Multipart::parse(*type, request.body());
        if (!body) return unsupported_media();
        // The callback returns true for a part that may stay, so one ISUP part of a refused
        // variant turns down the whole body.
        auto refused = body->check_level([](const BodyPart& part) {
            const MediaTypeRef t = part.effective_type();
            return !(t.is("application", "isup") && isup_refused(t));
        });
        if (refused) return unsupported_media();
        return std::nullopt;
    }
    if (type->is("application", "sdp")) return std::nullopt;
    if (type->is("application", "isup") && !isup_refused(*type)) return std::nullopt;
    return unsupported_media();
}

std::expected<void, UaError> advertise::check_contact(const Uri& contact, const SocketAddr& peer) {
    auto sip = contact.sip();
    // A host name passes unchecked, because judging it would take a look-up.
    if (!sip || sip->host.kind == UriHost::Name) return {};
    IpAddr host = sip->host.kind == UriHost::Ipv4
                      ? IpAddr::v4(sip->host.addr[0], sip->host.addr[1], sip->host.addr[2], sip->host.addr[3])
                      : IpAddr::v6(sip->host.addr);
    if (is_unspecified(host)) return std::unexpected(unreachable(host, peer));
    // A loopback contact is fine between two ends on the same machine, and useless to anyone else.
    if (is_loopback(host) && !is_loopback(peer.ip)) return std::unexpected(unreachable(host, peer));
    return {};
}

std::expected<void, UaError> advertise::check_description(const sdp::SessionDescription& description,
                                                          const SocketAddr& peer) {
    if (is_loopback(peer.ip)) return {};
    auto check = [&](const std::optional<sdp::Connection>& c) -> std::optional<IpAddr> {
        if (!c) return std::nullopt;
        auto address = IpAddr::parse(c->address.substr(0, c->address.find('/')));
        if (address && is_loopback(*address)) return address;
        return std::nullopt;
    };
    if (auto bad = check(description.connection)) return std::unexpected(unreachable(*bad, peer));
    for (const auto& m : description.media)
        if (auto bad = check(m.connection)) return std::unexpected(unreachable(*bad, peer));
    return {};
}

}  // namespace kelvor::ua
