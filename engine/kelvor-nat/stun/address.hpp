// Transport addresses in STUN attributes: the plain form (MAPPED-ADDRESS,
// ALTERNATE-SERVER) and the XOR form, whose port is mixed with the top of the
// magic cookie and whose address with the cookie (and, for IPv6, the
// transaction id).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-nat/stun/message.hpp"

namespace kelvor::nat::stun::address {

// Appends reserved byte, family, port and address.
void encode(const SocketAddr& address, std::vector<std::uint8_t>& out);
// The same in XOR form, coded with `id`.
void encode_xor(const SocketAddr& address, const TransactionId& id, std::vector<std::uint8_t>& out);
// The XOR form into a fixed buffer, without allocating; answers the bytes written (8 or 20).
std::size_t encode_xor(const SocketAddr& address, const TransactionId& id, std::span<std::uint8_t, 20> out);

std::optional<SocketAddr> decode(Bytes value);
std::optional<SocketAddr> decode_xor(Bytes value, const TransactionId& id);

}  // namespace kelvor::nat::stun::address
