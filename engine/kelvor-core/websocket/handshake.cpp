/*
 * Builds the client's half of a WebSocket opening handshake for SIP and judges the server's reply.
 * The caller keeps one key for the whole exchange: it goes into the request through
 * handshake_request, and accept_for turns the same key into the value that read_answer expects
 * back. read_answer splits the reply into a status line and a list of fields, then tests them in a
 * fixed order and returns the first reason for failure. Nothing here does I/O or keeps state
 * between calls.
 */
#include "kelvor-core/websocket/handshake.hpp"

#include <vector>

#include "kelvor-base/text.hpp"
#include "kelvor-core/crypto/crypto.hpp"

namespace kelvor::websocket {

std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for every three bytes begun: the 20-byte digest of accept_for takes (20 + 2)
    // / 3 * 4 = 28.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        // One or two bytes are left, padded with zero bits on the right. The single byte 0x4D
        // gives 0x4D0000, whose top two groups of six bits are 19 and 16, so the output is "TQ==".
        const std::uint32_t v = bytes[i] << 16 | (left == 2 ? bytes[i + 1] << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string accept_for(std::string_view key) {
    // The key is hashed as the base64 text sent in the request, not as the bytes it encodes. The
    // appended GUID is fixed by the protocol and must match byte for byte.
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const auto digest = crypto::sha1(crypto::as_bytes(input));
    return base64(digest);
}

std::string handshake_request(std::string_view resource, std::string_view host, std::string_view key) {
    std::string out;
    // The three values are copied in unchanged, so they must hold no line break. The constant
    // leaves room for the fixed text around them.
    out.reserve(160 + resource.size() + host.size() + key.size());
    out += "GET ";
    out += resource;
    out += " HTTP/1.1\r\nHost: ";
    out += host;
    out += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    out += key;
    // The sip offer and the absence of any extension offer are what read_answer later holds the
    // server to.
    out += "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: sip\r\n\r\n";
    return out;
}

namespace {

std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// The value is a view into the answer, so a Field must not outlive that buffer. The name is an
// owned lower-case copy, which lets look-ups compare with plain ==.
struct Field {
    std::string name;  // lower case
    std::string_view value;
};

// Whether one of the values, split at commas, holds the token.
bool lists(const std::vector<Field>& fields, std::string_view name, std::string_view token) {
    for (const auto& f : fields) {
        if (f.name != name) continue;
        // With "keep-alive, Upgrade" the first pass compares "keep-alive", the second " Upgrade"
        // after trimming. Without a comma, substr takes the whole remainder and the loop ends
        // after that one comparison.
        std::string_view rest = f.value;
        for (;;) {
            const auto comma = rest.find(',');
            if (ieq(trim(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

std::vector<std::string_view> values(const std::vector<Field>& fields, std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& f : fields)
        if (f.name == name) out.push_back(f.value);
    return out;
}

}  // namespace

std::expected<void, std::string> read_answer(std::string_view answer, std::string_view expected_accept) {
    if (!is_utf8(answer)) return std::unexpected("an answer that is not text");
    const auto status_end = answer.find("\r\n");
    const std::string_view status = answer.substr(0, status_end);
    {
        std::vector<std::string_view> tokens;
        std::string_view rest = status;
        // Only two tokens are cut: "HTTP/1.1 101 Switching Protocols" gives "HTTP/1.1" and "101",
        // and the reason phrase is ignored.
        while (tokens.size() < 2) {
            const auto sp = rest.find(' ');
            tokens.push_back(rest.substr(0, sp));
            if (sp == std::string_view::npos) break;
            rest.remove_prefix(sp + 1);
        }
        const bool ok = tokens.size() == 2 && tokens[0].size() >= 7 && tokens[0].starts_with("HTTP/1.") &&
                        tokens[1] == "101";
        if (!ok) return std::unexpected("the server answered \"" + std::string(status) + "\", not 101");
    }
    std::vector<Field> fields;
    std::string_view rest = status_end == std::string_view::npos ? std::string_view{} : answer.substr(status_end + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        // The blank line that closes the answer arrives here as an empty line and must not count
        // as a header without a colon.
        if (line.empty()) continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return std::unexpected("a header line with no colon: \"" + std::string(line) + "\"");
        Field f;
        for (char c : trim(line.substr(0, colon))) f.name.push_back(ascii_lower(c));
        f.value = trim(line.substr(colon + 1));
        fields.push_back(std::move(f));
    }
    if (!lists(fields, "upgrade", "websocket")) return std::unexpected("the answer's Upgrade is not websocket");
    if (!lists(fields, "connection", "upgrade")) return std::unexpected("the answer's Connection is not Upgrade");
    const auto accept = values(fields, "sec-websocket-accept");
    if (accept.empty()) return std::unexpected("the answer has no Sec-WebSocket-Accept");
    // Base64 is case-sensitive, so this comparison is exact, unlike the token checks above. A
    // repeated field is refused even when both copies are right.
    if (accept.size() != 1 || accept[0] != expected_accept)
        return std::unexpected("the answer's Sec-WebSocket-Accept is not the key's");
    const auto protocol = values(fields, "sec-websocket-protocol");
    if (protocol.size() != 1 || !ieq(protocol[0], "sip"))
        return std::unexpected("the server did not agree to the sip subprotocol");
    // The request offers no extension, so a server that names one would be sending frames under
    // rules this client never agreed to.
    if (!values(fields, "sec-websocket-extensions").empty())
        return std::unexpected("the server turned on an extension nobody offered");
    return {};
}

}  // namespace kelvor::websocket
