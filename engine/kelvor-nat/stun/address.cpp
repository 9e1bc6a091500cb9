/*
 * Turns socket addresses into STUN attribute values and back: a zero byte, the family, the port in
 * network order, then 4 or 16 address bytes. The plain and XOR forms share one reader, and a null
 * mask selects the plain form. The XOR calls build a mask from the transaction id first, so an
 * IPv6 address comes back right only with the id it was coded with, while IPv4 uses just the
 * cookie bytes.
 */
#include "kelvor-nat/stun/address.hpp"

namespace kelvor::nat::stun::address {

namespace {
// The bytes the address is XORed with: the cookie, then the transaction id.
std::array<std::uint8_t, 16> xor_mask(const TransactionId& id) {
    std::array<std::uint8_t, 16> m{0x21, 0x12, 0xA4, 0x42};
    for (std::size_t i = 0; i < id.size(); ++i) m[4 + i] = id[i];
    return m;
}

void put(const SocketAddr& a, const std::array<std::uint8_t, 16>* mask, std::vector<std::uint8_t>& out) {
    const bool v4 = a.ip.is_v4();
    std::uint16_t port = a.port;
    // 0x2112 is the top half of the cookie: port 3478 (0x0D96) goes out as 0x2C84.
    if (mask) port ^= 0x2112;
    out.push_back(0);
    out.push_back(v4 ? 0x01 : 0x02);
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
    const std::size_t n = v4 ? 4 : 16;
    for (std::size_t i = 0; i < n; ++i) out.push_back(a.ip.bytes[i] ^ (mask ? (*mask)[i] : 0));
}

std::optional<SocketAddr> get(Bytes v, const std::array<std::uint8_t, 16>* mask) {
    // The family byte must exist before it is read; the exact sizes below cover the later indexes.
    if (v.size() < 2) return std::nullopt;
    const std::uint8_t family = v[1];
    std::size_t n;
    if (family == 0x01 && v.size() == 8)
        n = 4;
    else if (family == 0x02 && v.size() == 20)
        n = 16;
    else
        return std::nullopt;
    SocketAddr a;
    a.ip.family = n == 4 ? IpAddr::V4 : IpAddr::V6;
    a.port = static_cast<std::uint16_t>((v[2] << 8) | v[3]);
    if (mask) a.port ^= 0x2112;
    for (std::size_t i = 0; i < n; ++i) a.ip.bytes[i] = v[4 + i] ^ (mask ? (*mask)[i] : 0);
    return a;
}
}  // namespace

void encode(const SocketAddr& address, std::vector<std::uint8_t>& out) { put(address, nullptr, out); }

void encode_xor(const SocketAddr& address, const TransactionId& id, std::vector<std::uint8_t>& out) {
    const auto mask = xor_mask(id);
    put(address, &mask, out);
}

// An IPv4 address leaves the bytes of `out` from index 8 on untouched, so the caller must go by
// the returned size.
std::size_t encode_xor(const SocketAddr& address, const TransactionId& id, std::span<std::uint8_t, 20> out) {
    const auto mask = xor_mask(id);
    const bool v4 = address.ip.is_v4();
    const std::uint16_t port = address.port ^ 0x2112;
    out[0] = 0;
    out[1] = v4 ? 0x01 : 0x02;
    out[2] = static_cast<std::uint8_t>(port >> 8);
    out[3] = static_cast<std::uint8_t>(port);
    const std::size_t n = v4 ? 4 : 16;
    for (std::size_t i = 0; i < n; ++i) out[4 + i] = address.ip.bytes[i] ^ mask[i];
    return 4 + n;
}

std::optional<SocketAddr> decode(Bytes value) { return get(value, nullptr); }

std::optional<SocketAddr> decode_xor(Bytes value, const TransactionId& id) {
    const auto mask = xor_mask(id);
    return get(value, &mask);
}

}  // namespace kelvor::nat::stun::address
