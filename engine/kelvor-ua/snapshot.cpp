#include "kelvor-ua/snapshot.hpp"

#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/uri.hpp"

namespace kelvor::ua {

std::string SnapshotError::message() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, NotASnapshot>) return "not a registration snapshot";
            else if constexpr (std::is_same_v<T, NewerVersion>)
                return "snapshot version " + std::to_string(v.version) + " is newer than this build";
            else if constexpr (std::is_same_v<T, Truncated>) return "the snapshot is truncated or has trailing bytes";
            else if constexpr (std::is_same_v<T, OtherAddressOfRecord>)
                return "the snapshot belongs to another address of record";
            else return "the account never registers, so there is no binding to restore";
        },
        value);
}

namespace snapshot {

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// RFC 3261's callid = word [ "@" word ]: what the endpoint can put on the wire as the
// REGISTER's Call-ID and a registrar will take back.
bool sendable_call_id(std::string_view id) {
    constexpr std::string_view marks = "-.!%*_+`'~()<>:\\\"/[]?{}";
    auto word = [&](std::string_view w) {
        if (w.empty()) return false;
        for (char c : w) {
            const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!alnum && marks.find(c) == std::string_view::npos) return false;
        }
        return true;
    };
    const auto at = id.find('@');
    if (at == std::string_view::npos) return word(id);
    return word(id.substr(0, at)) && word(id.substr(at + 1));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> write(const Fields& f) {
    // A longer text would be cut by its length field and thaw as another binding.
    if (f.call_id.size() > 0xFFFF || f.aor.size() > 0xFFFF) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(22 + f.call_id.size() + f.aor.size());
    out.insert(out.end(), {'K', 'L', 'V', 'R'});
    put16(out, kVersion);
    put32(out, f.cseq);
    put32(out, f.requested);
    put32(out, f.left);
    put16(out, static_cast<std::uint16_t>(f.call_id.size()));
    out.insert(out.end(), f.call_id.begin(), f.call_id.end());
    put16(out, static_cast<std::uint16_t>(f.aor.size()));
    out.insert(out.end(), f.aor.begin(), f.aor.end());
    return out;
}

std::expected<Fields, SnapshotError> read(std::span<const std::uint8_t> b) {
    if (b.size() < 20 || b[0] != 'K' || b[1] != 'L' || b[2] != 'V' || b[3] != 'R')
        return std::unexpected(SnapshotError{SnapshotError::NotASnapshot{}});
    if (const std::uint16_t version = get16(b, 4); version != kVersion)
        return std::unexpected(SnapshotError{SnapshotError::NewerVersion{version}});
    const std::size_t n = get16(b, 18);
    if (n > b.size() - 20 || b.size() - 20 - n < 2) return std::unexpected(SnapshotError{SnapshotError::Truncated{}});
    const std::size_t m = get16(b, 20 + n);
    if (22 + n + m != b.size()) return std::unexpected(SnapshotError{SnapshotError::Truncated{}});
    // A Call-ID so long that the REGISTER no longer fits a datagram, or an
    // address of record no header field could carry, is none an account has:
    // such a snapshot is refused before anything is copied out of it.
    if (n > kMaxCallIdBytes || m > ParseLimits{}.max_header_value_bytes)
        return std::unexpected(SnapshotError{SnapshotError::Truncated{}});
    Fields f;
    f.cseq = get32(b, 6);
    f.requested = get32(b, 10);
    f.left = get32(b, 14);
    f.call_id.assign(b.begin() + 20, b.begin() + 20 + static_cast<std::ptrdiff_t>(n));
    f.aor.assign(b.begin() + 22 + static_cast<std::ptrdiff_t>(n), b.end());
    if (!Uri::parse(f.aor)) return std::unexpected(SnapshotError{SnapshotError::Truncated{}});
    // A Call-ID that cannot be sent would thaw into a binding whose every refresh fails.
    if (!sendable_call_id(f.call_id)) return std::unexpected(SnapshotError{SnapshotError::Truncated{}});
    // A frozen binding has sent at least one REGISTER (CSeq 1 or more), and asks
    // for a lifetime: a refresh asking for none would remove the binding.
    if (f.cseq == 0 || f.requested == 0) return std::unexpected(SnapshotError{SnapshotError::Truncated{}});
    return f;
}

}  // namespace snapshot
}  // namespace kelvor::ua
