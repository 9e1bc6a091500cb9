#pragma once
// A STUN server in miniature for tests of the C interface, and the host's side of the
// stack's STUN queue: the test answers each request the stack hands out, built from the
// request's own transaction id. As a TURN server it challenges an allocation and then
// grants it, signing the grant with the long-term credential (RFC 8489 §9.2).
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "kelvor.h"

namespace kelvor::ffi::test {

// ---- A STUN server in miniature: answers built from the request's transaction id ----

inline void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

inline std::string attribute(std::uint16_t type, const std::string& value) {
    std::string out;
    put16(out, type);
    put16(out, static_cast<std::uint16_t>(value.size()));
    out += value;
    while (out.size() % 4 != 0) out += '\0';
    return out;
}

// An answer of `type` to `request` carrying `attributes`.
inline std::string answer_to(const std::string& request, std::uint16_t type, const std::string& attributes) {
    std::string out;
    put16(out, type);
    put16(out, static_cast<std::uint16_t>(attributes.size()));
    out += request.substr(4, 16);  // cookie and transaction id
    return out + attributes;
}

// XOR-MAPPED-ADDRESS of an IPv4 address.
inline std::string xor_mapped(std::uint16_t type, std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    std::string value;
    value += '\0';
    value += '\x01';
    put16(value, static_cast<std::uint16_t>(port ^ 0x2112));
    const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 4; ++i) value += static_cast<char>(ip[i] ^ cookie[i]);
    return attribute(type, value);
}

inline std::string binding_success(const std::string& request, std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    return answer_to(request, 0x0101, xor_mapped(0x0020, ip, port));
}

inline std::string error_answer(const std::string& request, std::uint16_t type, std::uint16_t code,
                                const std::string& why) {
    std::string value;
    value += '\0';
    value += '\0';
    value += static_cast<char>(code / 100);
    value += static_cast<char>(code % 100);
    value += why;
    return answer_to(request, type, attribute(0x0009, value));
}

inline std::uint16_t message_type(const std::string& bytes) {
    return bytes.size() < 2 ? 0 : static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[0]) << 8) |
                                                             static_cast<std::uint8_t>(bytes[1]));
}
inline constexpr std::uint16_t binding_request = 0x0001;
inline constexpr std::uint16_t allocate_request = 0x0003;

// ---- The host's side of the STUN queue ----

struct StunTaken {
    std::uint32_t status = 0;
    std::uint32_t protocol = 0;
    std::size_t len = 0;
    std::string bytes;
    std::string destination;
    std::string source;
};

inline StunTaken take_stun(std::uint64_t stack, std::size_t capacity = 2048) {
    std::vector<std::uint8_t> data(capacity);
    std::array<char, KELVOR_ADDRESS_BYTES> to{};
    std::array<char, KELVOR_ADDRESS_BYTES> from{};
    kelvor_transmit_t t{};
    t.size = sizeof t;
    t.data = capacity ? data.data() : nullptr;
    t.capacity = capacity;
    t.destination = to.data();
    t.destination_capacity = to.size();
    t.source = from.data();
    t.source_capacity = from.size();
    StunTaken out;
    out.status = kelvor_stack_poll_stun(stack, &t);
    out.protocol = t.protocol;
    out.len = t.len;
    if (out.status == KELVOR_STATUS_OK) {
        out.bytes.assign(reinterpret_cast<const char*>(data.data()), t.len);
        out.destination.assign(to.data(), t.destination_len);
        out.source.assign(from.data(), t.source_len);
    }
    return out;
}

inline std::vector<StunTaken> take_all_stun(std::uint64_t stack) {
    std::vector<StunTaken> out;
    for (StunTaken t = take_stun(stack); t.status == KELVOR_STATUS_OK && t.len > 0; t = take_stun(stack)) {
        out.push_back(std::move(t));
    }
    return out;
}

inline std::uint32_t hand_stun(std::uint64_t stack, const std::string& bytes, const std::string& from,
                               const std::string& to, std::uint64_t now_ms) {
    return kelvor_stack_receive_stun(stack, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                     from.data(), from.size(), to.data(), to.size(), now_ms);
}

inline std::uint32_t map(std::uint64_t stack, const std::string& local, std::uint64_t now_ms) {
    return kelvor_stack_nat_map(stack, local.data(), local.size(), now_ms);
}

// ---- A TURN server in miniature ----

inline std::string u32(std::uint32_t v) {
    std::string out;
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    return out;
}

inline constexpr const char* turn_realm = "kelvor.test";
inline constexpr const char* turn_nonce = "0123456789abcdef";

// 401 with the realm and a nonce: the client asks again with its credential.
inline std::string allocate_challenge(const std::string& request) {
    std::string code;
    code += '\0';
    code += '\0';
    code += static_cast<char>(4);
    code += static_cast<char>(1);
    code += "Unauthorized";
    return answer_to(request, 0x0113,
                     attribute(0x0009, code) + attribute(0x0014, turn_realm) + attribute(0x0015, turn_nonce));
}

// The allocation granted with `relayed` (and the address the socket was seen from),
// signed with the key of `username` and `password` in the realm.
// An allocation's success answer carrying `relayed` (its XOR-RELAYED-ADDRESS attributes),
// signed with the long-term credential.
inline std::string allocate_success_of(const std::string& request, const std::string& username,
                                       const std::string& password, const std::string& relayed,
                                       std::array<std::uint8_t, 4> mapped, std::uint16_t mapped_port) {
    const std::string attributes = relayed + xor_mapped(0x0020, mapped, mapped_port) + attribute(0x000D, u32(600));
    // The length counts the integrity attribute that follows the signed bytes.
    std::string signed_part = answer_to(request, 0x0103, attributes);
    const auto length = static_cast<std::uint16_t>(attributes.size() + 24);
    signed_part[2] = static_cast<char>(length >> 8);
    signed_part[3] = static_cast<char>(length & 0xFF);

    const std::string credential = username + ":" + turn_realm + ":" + password;
    std::array<unsigned char, EVP_MAX_MD_SIZE> key{};
    unsigned key_len = 0;
    EVP_Digest(credential.data(), credential.size(), key.data(), &key_len, EVP_md5(), nullptr);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned mac_len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key_len), reinterpret_cast<const unsigned char*>(signed_part.data()),
         signed_part.size(), mac.data(), &mac_len);
    return signed_part + attribute(0x0008, std::string(reinterpret_cast<const char*>(mac.data()), mac_len));
}

inline std::string allocate_success(const std::string& request, const std::string& username,
                                    const std::string& password, std::array<std::uint8_t, 4> relayed,
                                    std::uint16_t relayed_port, std::array<std::uint8_t, 4> mapped,
                                    std::uint16_t mapped_port) {
    return allocate_success_of(request, username, password, xor_mapped(0x0016, relayed, relayed_port), mapped,
                               mapped_port);
}

// An XOR-RELAYED-ADDRESS of an IPv6 address, in the answer to `request`.
inline std::string xor_relayed_v6(const std::string& request, std::array<std::uint8_t, 16> ip, std::uint16_t port) {
    std::string value;
    value += '\0';
    value += '\x02';
    put16(value, static_cast<std::uint16_t>(port ^ 0x2112));
    const std::string mask = std::string("\x21\x12\xA4\x42", 4) + request.substr(8, 12);
    for (int i = 0; i < 16; ++i) value += static_cast<char>(ip[i] ^ static_cast<std::uint8_t>(mask[i]));
    return attribute(0x0016, value);
}

}  // namespace kelvor::ffi::test
