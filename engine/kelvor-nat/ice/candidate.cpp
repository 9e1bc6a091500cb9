/*
 * Turns the value of a candidate line into a Candidate and back, and computes the numbers this end
 * puts into its own candidates. Parsing takes eight words in a fixed order, checks them one after
 * another and gives up with no result at the first bad one; an optional related address may
 * follow. Writing puts out the same words in the same order. LocalPreferences turns server counts
 * and positions into a 16-bit preference, and candidate_priority packs that together with type and
 * component. FoundationTable numbers keys by first appearance, so the order of its calls decides
 * the numbers.
 */
#include "kelvor-nat/ice/candidate.hpp"

#include <algorithm>
#include <charconv>

#include "kelvor-base/text.hpp"
#include "kelvor-core/sdp/description.hpp"
#include "kelvor-core/sdp/text.hpp"

namespace kelvor::nat::ice {
namespace {

constexpr bool is_foundation_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::optional<std::uint16_t> candidate_port(std::string_view word) noexcept {
    auto v = ::kelvor::sdp::text::parse_decimal(word, 0xFFFF);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::optional<SocketAddr> candidate_address(std::string_view ip_word, std::string_view port_word) noexcept {
    auto ip = IpAddr::parse(ip_word);
    auto port = candidate_port(port_word);
    if (!ip || !port) return std::nullopt;
    SocketAddr a;
    a.ip = *ip;
    a.port = *port;
    return a;
}

void append_candidate_number(std::string& out, std::uint64_t v) {
    // The largest 64-bit number has 20 digits, so the buffer is long enough and the conversion
    // needs no error check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

std::optional<CandidateType> parse_candidate_type(std::string_view word) noexcept {
    if (word == "host") return CandidateType::Host;
    if (word == "srflx") return CandidateType::ServerReflexive;
    if (word == "prflx") return CandidateType::PeerReflexive;
    if (word == "relay") return CandidateType::Relayed;
    return std::nullopt;
}

std::string_view to_string(CandidateType kind) noexcept {
    switch (kind) {
        case CandidateType::Host: return "host";
        case CandidateType::ServerReflexive: return "srflx";
        case CandidateType::PeerReflexive: return "prflx";
        case CandidateType::Relayed: return "relay";
    }
    return "host";
}

std::optional<Foundation> Foundation::parse(std::string_view text) noexcept {
    // The length test comes before the copy below, which would otherwise run past the 32
    // characters of the inline array.
    if (text.empty() || text.size() > kMaxLength) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), is_foundation_char)) return std::nullopt;
    Foundation f;
    std::copy(text.begin(), text.end(), f.chars_.begin());
    f.size_ = static_cast<std::uint8_t>(text.size());
    return f;
}

Foundation Foundation::number(std::uint32_t n) noexcept {
    Foundation f;
    // A 32-bit number has at most ten digits, so it fits, and digits are foundation characters, so
    // `parse` accepts the result.
    auto r = std::to_chars(f.chars_.data(), f.chars_.data() + f.chars_.size(), n);
    f.size_ = static_cast<std::uint8_t>(r.ptr - f.chars_.data());
    return f;
}

std::optional<Candidate> Candidate::parse(std::string_view value) {
    ::kelvor::sdp::text::Fields words(value);
    // Foundation, component, transport, priority, IP address, port, the word typ and the type, in
    // that order. A value with fewer words gives nothing.
    std::string_view w[8];
    for (auto& word : w) {
        auto next = words.next();
        if (!next) return std::nullopt;
        word = *next;
    }
    Candidate c;
    auto foundation = Foundation::parse(w[0]);
    if (!foundation) return std::nullopt;
    c.foundation = *foundation;

    auto component = ::kelvor::sdp::text::parse_decimal(w[1], 0xFFFF);
    if (!component || *component < 1 || *component > kMaxComponent) return std::nullopt;
    c.component = static_cast<ComponentId>(*component);

    // The transport matches in either case, while typ and the type word below must be lower case.
    if (!ascii_iequals(w[2], "UDP")) return std::nullopt;

    auto priority = ::kelvor::sdp::text::parse_decimal(w[3], 0xFFFF'FFFFu);
    if (!priority || *priority == 0) return std::nullopt;
    c.priority = static_cast<std::uint32_t>(*priority);

    auto address = candidate_address(w[4], w[5]);
    if (!address) return std::nullopt;
    c.address = *address;

    if (w[6] != "typ") return std::nullopt;
    auto kind = parse_candidate_type(w[7]);
    if (!kind) return std::nullopt;
    c.kind = *kind;

    // The related address counts only when all four words are there and valid; a
    // broken tail is read as an extension the candidate can do without.
    auto raddr = words.next();
    if (raddr && *raddr == "raddr") {
        auto ip = words.next();
        auto rport = words.next();
        auto port = words.next();
        if (ip && rport && port && *rport == "rport") c.related = candidate_address(*ip, *port);
    }
    return c;
}

std::string Candidate::to_value() const {
    std::string out;
    out.reserve(96);
    out.append(foundation.text());
    out.push_back(' ');
    append_candidate_number(out, component);
    out.append(" UDP ");
    append_candidate_number(out, priority);
    out.push_back(' ');
    address.ip.append_to(out);
    out.push_back(' ');
    append_candidate_number(out, address.port);
    out.append(" typ ");
    out.append(to_string(kind));
    if (related) {
        out.append(" raddr ");
        related->ip.append_to(out);
        out.append(" rport ");
        append_candidate_number(out, related->port);
    }
    return out;
}

::kelvor::sdp::Attribute Candidate::to_attribute() const { return ::kelvor::sdp::Attribute::with_value("candidate", to_value()); }

std::uint8_t type_preference(CandidateType kind) noexcept {
    switch (kind) {
        case CandidateType::Host: return 126;
        case CandidateType::PeerReflexive: return 110;
        case CandidateType::ServerReflexive: return 100;
        case CandidateType::Relayed: return 0;
    }
    return 0;
}

std::uint32_t candidate_priority(CandidateType kind, std::uint16_t local_preference, ComponentId component) noexcept {
    // Clamping keeps the last term between 0 and 255. Component 0 would give 256 and carry into
    // the local preference, and one above 256 would wrap below zero.
    const std::uint32_t c = std::clamp<std::uint32_t>(component, 1, kMaxComponent);
    // The three terms fill separate bits. Host, preference 65535 and component 1 give 2113929216 +
    // 16776960 + 255 = 2130706431.
    return (std::uint32_t{type_preference(kind)} << 24) + (std::uint32_t{local_preference} << 8) + (256 - c);
}

std::uint16_t reduced_preference(std::uint16_t base, std::uint64_t offset) noexcept {
    // The test runs on the full 64-bit offset, so the subtraction cannot wrap and the narrowing
    // loses nothing.
    if (offset > base) return 0;
    return static_cast<std::uint16_t>(base - offset);
}

LocalPreferences::LocalPreferences(std::size_t stun_servers, std::size_t turn_servers) noexcept
    : stun_(stun_servers), turn_(turn_servers) {
    // Server counts are tiny in practice; saturate rather than wrap on absurd ones.
    constexpr std::uint64_t cap = 0xFFFF;
    const std::uint64_t s = std::min<std::uint64_t>(stun_, cap);
    const std::uint64_t t = std::min<std::uint64_t>(turn_, cap);
    // With one STUN and one TURN server the step is 1 + 2 + 1 = 4: a base of 65535 gives 65534
    // from STUN, 65533 relayed and 65532 relay-mapped, and the next host address gets 65531.
    step_ = static_cast<std::uint16_t>(std::min<std::uint64_t>(s + 2 * t + 1, cap));
}

std::uint16_t LocalPreferences::host(std::size_t earlier) const noexcept {
    // Bounding `earlier` first keeps the product below within 64 bits.
    if (earlier > 0xFFFF) return 0;
    return reduced_preference(0xFFFF, std::uint64_t{step_} * earlier);
}

std::uint16_t LocalPreferences::from_stun(std::uint16_t base, std::size_t j) const noexcept {
    return reduced_preference(base, j);
}

std::uint16_t LocalPreferences::relayed(std::uint16_t base, std::size_t k) const noexcept {
    return reduced_preference(base, stun_ + k);
}

std::uint16_t LocalPreferences::relay_mapped(std::uint16_t base, std::size_t k) const noexcept {
    return reduced_preference(base, stun_ + turn_ + k);
}

std::uint16_t LocalPreferences::handed_in(std::uint16_t base) const noexcept {
    return reduced_preference(base, stun_ + 2 * turn_ + 1);
}

std::uint16_t LocalPreferences::shared_relay_mapped(std::uint16_t base) const noexcept {
    return reduced_preference(base, stun_ + 2 * turn_ + 2);
}

Foundation FoundationTable::foundation(const FoundationKey& key) {
    auto it = std::find(keys_.begin(), keys_.end(), key);
    // The position is taken before `push_back`, which can invalidate the iterator. A new key's
    // position is the old size, so the first key gets 1, the second 2, and a repeat of the first
    // gets 1 again.
    std::size_t position = static_cast<std::size_t>(it - keys_.begin());
    if (it == keys_.end()) keys_.push_back(key);
    return Foundation::number(static_cast<std::uint32_t>(std::min<std::size_t>(position + 1, 0xFFFF'FFFFu)));
}

}  // namespace kelvor::nat::ice
