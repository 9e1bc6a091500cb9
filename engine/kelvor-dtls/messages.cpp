/*
 * Converts DTLS 1.2 handshake bodies to typed structs and back, and computes the cookie that ties
 * a ClientHello to its peer. parse_handshake picks a parser by message type; the parsers walk the
 * body with a Reader, copy what they keep and reject lengths that do not match the bytes present.
 * Both hellos share read_extensions and write_extensions, which handle the framing around read_one
 * and write_body. Encoders append to the caller's buffer, and those that can fail midway cut it
 * back to its starting length. CookieSecret serializes selected fields of a parsed hello again and
 * MACs them, so it keeps no state per peer.
 */
#include "kelvor-dtls/messages.hpp"

#include <algorithm>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-dtls/keys.hpp"
#include "kelvor-dtls/record.hpp"

namespace kelvor::dtls {

using wire::Reader;

namespace {

// Merges the call operators of several lambdas into one visitor for std::visit. An Extension
// alternative without a matching lambda then fails to compile instead of being skipped at run
// time.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Makes an owned copy, so a parsed message stays valid after the input buffer is reused.
Bytes to_bytes(View v) { return Bytes(v.begin(), v.end()); }

// Leaves the enclosing function with the same error when expr fails. The expression is evaluated
// once, and do/while makes the macro a single statement.
#define TRY(expr)                                      \
    do {                                               \
        auto try_result_ = (expr);                     \
        if (!try_result_) return fail(try_result_.error()); \
    } while (0)

// A list body: `count` bytes of list inside exactly `body`.
Status list_fills(View body, std::size_t header, std::size_t listed) {
    // The subtraction is unsigned, so callers must first make sure that body holds at least
    // `header` bytes.
    const std::size_t have = body.size() - header;
    // With a 2-byte header and 4 bytes after it, a listed length of 6 is Truncated, 2 is
    // TrailingBytes and 4 passes.
    if (listed > have) return fail(DtlsError::Truncated);
    if (listed < have) return fail(DtlsError::TrailingBytes);
    return {};
}

// An odd last byte would be dropped silently by the loop condition, so callers reject odd lengths
// before they get here.
std::vector<SignatureAndHash> pairs(View v) {
    std::vector<SignatureAndHash> out;
    out.reserve(v.size() / 2);
    for (std::size_t i = 0; i + 1 < v.size(); i += 2) out.push_back({v[i], v[i + 1]});
    return out;
}

// Decodes one extension's data, without its type and length. Types handled here must agree with
// is_known_type and extension_type, or a decoded extension would be written back under another
// number or slip past push.
Result<Extension> read_one(std::uint16_t type, View body) {
    switch (type) {
        case 10: {
            if (body.size() < 2) return fail(DtlsError::Truncated);
            // Big-endian length: bytes 00 04 give 4, which means two 16-bit groups.
            const std::size_t n = static_cast<std::size_t>(body[0] << 8 | body[1]);
            if (n < 2 || n % 2 != 0) return fail(DtlsError::BadLength);
            TRY(list_fills(body, 2, n));
            // The result is dereferenced without a test, which relies on the even, nonzero length
            // established above.
            auto groups = wire::elements(body.subspan(2));
            return Extension(ext::SupportedGroups{std::move(*groups)});
        }
        case 11: {
            if (body.empty()) return fail(DtlsError::Truncated);
            const std::size_t n = body[0];
            if (n < 1) return fail(DtlsError::BadLength);
            TRY(list_fills(body, 1, n));
            return Extension(ext::EcPointFormats{to_bytes(body.subspan(1))});
        }
        case 13: {
            if (body.size() < 2) return fail(DtlsError::Truncated);
            const std::size_t n = static_cast<std::size_t>(body[0] << 8 | body[1]);
            if (n < 2 || n == 65535 || n % 2 != 0) return fail(DtlsError::BadLength);
            TRY(list_fills(body, 2, n));
            return Extension(ext::SignatureAlgorithms{pairs(body.subspan(2))});
        }
        case 14: {
            // Two lists follow each other here, so list_fills, which expects one list to fill the
            // body, does not fit. The MKI may be empty, but its length byte must be present.
            Reader r(body);
            auto list = r.vec16();
            if (!list) return fail(list.error());
            if (list->size() < 2 || list->size() % 2 != 0) return fail(DtlsError::BadLength);
            auto mki = r.vec8();
            if (!mki) return fail(mki.error());
            TRY(r.finish());
            return Extension(ext::UseSrtp{std::move(*wire::elements(*list)), to_bytes(*mki)});
        }
        // This extension carries its meaning by being present, so a body of any length is an
        // error.
        case 23:
            if (!body.empty()) return fail(DtlsError::BadLength);
            return Extension(ext::ExtendedMasterSecret{});
        // An empty value is valid and is what an initial handshake sends: the body is then the
        // single length byte 00.
        case 65281: {
            Reader r(body);
            auto v = r.vec8();
            if (!v) return fail(v.error());
            TRY(r.finish());
            return Extension(ext::RenegotiationInfo{to_bytes(*v)});
        }
        // Unknown types are kept as raw bytes with their number, so a message that holds them can
        // be encoded again and a caller can ignore them.
        default: return Extension(ext::Unrecognised{type, to_bytes(body)});
    }
}

// Appends the extension data alone; write_extensions adds the type and length. A failure can leave
// partial output, for example when the profiles are written and the MKI then proves too long, so
// the caller has to truncate.
Status write_body(const Extension& e, Bytes& out) {
    return std::visit(
        Overload{
            [&](const ext::SupportedGroups& g) -> Status {
                // 65534 is the largest even value a 16-bit length can hold, so 32767 groups fit.
                // With 32768 the byte count would be 65536 and the cast would turn it into 0.
                if (g.groups.empty() || g.groups.size() * 2 > 65534) return fail(DtlsError::BadLength);
                wire::put_u16(out, static_cast<std::uint16_t>(g.groups.size() * 2));
                for (auto v : g.groups) wire::put_u16(out, v);
                return {};
            },
            [&](const ext::EcPointFormats& f) { return wire::put_vec8(out, f.formats, 1, 255); },
            [&](const ext::SignatureAlgorithms& a) -> Status {
                if (a.algorithms.empty() || a.algorithms.size() * 2 > 65534) return fail(DtlsError::BadLength);
                wire::put_u16(out, static_cast<std::uint16_t>(a.algorithms.size() * 2));
                for (auto p : a.algorithms) {
                    out.push_back(p.hash);
                    out.push_back(p.signature);
                }
                return {};
            },
            [&](const ext::UseSrtp& u) -> Status {
                if (u.profiles.empty() || u.profiles.size() * 2 > 65534) return fail(DtlsError::BadLength);
                wire::put_u16(out, static_cast<std::uint16_t>(u.profiles.size() * 2));
                for (auto v : u.profiles) wire::put_u16(out, v);
                // Written even when the MKI is empty, as a single 00, because read_one requires
                // the length byte.
                return wire::put_vec8(out, u.mki, 0, 255);
            },
            [&](const ext::ExtendedMasterSecret&) -> Status { return {}; },
            [&](const ext::RenegotiationInfo& r) { return wire::put_vec8(out, r.renegotiated_connection, 0, 255); },
            [&](const ext::Unrecognised& u) -> Status {
                out.insert(out.end(), u.body.begin(), u.body.end());
                return {};
            },
        },
        e);
}

// Returns null when the type is absent. get_if also gives null if the entry with that type holds
// another alternative, as an Unrecognised entry added through raw() could. The pointer refers into
// the list and does not survive its reallocation.
template <class T>
const T* find_first(const std::vector<Extension>& list, std::uint16_t type) {
    for (const auto& e : list)
        if (extension_type(e) == type) return std::get_if<T>(&e);
    return nullptr;
}

// These are the types read_one decodes into their own structs. A type added there must be added
// here too, or push would accept it in raw form.
bool is_known_type(std::uint16_t t) { return t == 10 || t == 11 || t == 13 || t == 14 || t == 23 || t == 65281; }

}  // namespace

// The reverse of the switch in read_one. Unrecognised is the one alternative that carries its own
// number.
std::uint16_t extension_type(const Extension& e) {
    return std::visit(Overload{
                          [](const ext::SupportedGroups&) -> std::uint16_t { return 10; },
                          [](const ext::EcPointFormats&) -> std::uint16_t { return 11; },
                          [](const ext::SignatureAlgorithms&) -> std::uint16_t { return 13; },
                          [](const ext::UseSrtp&) -> std::uint16_t { return 14; },
                          [](const ext::ExtendedMasterSecret&) -> std::uint16_t { return 23; },
                          [](const ext::RenegotiationInfo&) -> std::uint16_t { return 65281; },
                          [](const ext::Unrecognised& u) -> std::uint16_t { return u.type; },
                      },
                      e);
}

// Refuses a known type wrapped as Unrecognised. It would be written under, say, number 10, yet
// supported_groups() would return null for it.
Status Extensions::push(Extension e) {
    if (const auto* u = std::get_if<ext::Unrecognised>(&e); u != nullptr && is_known_type(u->type))
        return fail(DtlsError::BadValue);
    // Duplicates are judged by wire number, so several Unrecognised entries can coexist as long as
    // their types differ.
    if (has(extension_type(e))) return fail(DtlsError::DuplicateExtension);
    list_.push_back(std::move(e));
    return {};
}

bool Extensions::has(std::uint16_t type) const {
    return std::any_of(list_.begin(), list_.end(), [&](const Extension& e) { return extension_type(e) == type; });
}
// Like the accessors below, gives null when the extension is absent, and a pointer that a later
// push may invalidate.
const ext::SupportedGroups* Extensions::supported_groups() const { return find_first<ext::SupportedGroups>(list_, 10); }
const ext::EcPointFormats* Extensions::ec_point_formats() const { return find_first<ext::EcPointFormats>(list_, 11); }
const ext::SignatureAlgorithms* Extensions::signature_algorithms() const {
    return find_first<ext::SignatureAlgorithms>(list_, 13);
}
const ext::RenegotiationInfo* Extensions::renegotiation_info() const {
    return find_first<ext::RenegotiationInfo>(list_, 65281);
}
const ext::UseSrtp* Extensions::use_srtp() const { return find_first<ext::UseSrtp>(list_, 14); }

namespace hello {

// Takes what is left of a hello after its fixed fields. No bytes at all gives nullopt, while 00 00
// gives a present but empty list; write_extensions keeps the two apart when encoding.
Result<std::optional<Extensions>> read_extensions(View rest) {
    if (rest.empty()) return std::optional<Extensions>{};
    Reader r(rest);
    auto block = r.vec16();
    if (!block) return fail(block.error());
    Reader items(*block);
    Extensions list;
    // Types are collected and sorted once after the loop, since calling push would scan the whole
    // list for each item. A 65535-byte block can hold 16383 empty extensions of 4 bytes, which
    // would make that scan quadratic.
    std::vector<std::uint16_t> seen;
    while (!items.empty()) {
        auto type = items.u16();
        if (!type) return fail(type.error());
        auto body = items.vec16();
        if (!body) return fail(body.error());
        auto e = read_one(*type, *body);
        if (!e) return fail(e.error());
        seen.push_back(*type);
        // Goes through raw() and so past the checks in push. The duplicate check follows below,
        // and read_one does not produce an Unrecognised with a known type.
        list.raw().push_back(std::move(*e));
    }
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return fail(DtlsError::DuplicateExtension);
    // Tested last, so a malformed or duplicate extension is reported ahead of bytes that follow
    // the block.
    if (!r.empty()) return fail(DtlsError::TrailingBytes);
    return std::optional<Extensions>(std::move(list));
}

// Leaves room for each length and fills it in once the data is written. A list holding just an
// empty RenegotiationInfo becomes 00 05 FF 01 00 01 00: block length 5, type 65281, data length 1
// and an empty vector.
Status write_extensions(const std::optional<Extensions>& list, Bytes& out) {
    if (!list) return {};
    const std::size_t mark = out.size();
    out.resize(mark + 2);
    for (const auto& e : list->list()) {
        wire::put_u16(out, extension_type(e));
        // Kept as an index rather than a pointer, because write_body may grow the buffer and move
        // its storage.
        const std::size_t at = out.size();
        out.resize(at + 2);
        // Cuts back to `mark`, not `at`, so the extensions already written and the block length go
        // as well.
        if (auto s = write_body(e, out); !s) {
            out.resize(mark);
            return s;
        }
        const std::size_t n = out.size() - at - 2;
        if (n > 65535) {
            out.resize(mark);
            return fail(DtlsError::BadLength);
        }
        out[at] = static_cast<std::uint8_t>(n >> 8);
        out[at + 1] = static_cast<std::uint8_t>(n);
    }
    const std::size_t total = out.size() - mark - 2;
    // Separate from the test on n: extensions that fit one by one can still add up to more than
    // the 16-bit block length can hold.
    if (total > 65535) {
        out.resize(mark);
        return fail(DtlsError::BadLength);
    }
    out[mark] = static_cast<std::uint8_t>(total >> 8);
    out[mark + 1] = static_cast<std::uint8_t>(total);
    return {};
}

// Checks the count before it appends, so a failure leaves `out` unchanged.
Status write_suites(const std::vector<std::uint16_t>& suites, Bytes& out) {
    if (suites.empty() || suites.size() * 2 > 65534) return fail(DtlsError::BadLength);
    wire::put_u16(out, static_cast<std::uint16_t>(suites.size() * 2));
    for (auto s : suites) wire::put_u16(out, s);
    return {};
}

}  // namespace hello

namespace client {

// The order of the pushes is the order on the wire. Their results are dropped because the six
// types differ and none is Unrecognised, so push has nothing to refuse. An empty `profiles` is
// accepted here but makes the later encode fail with BadLength. The pairs {4, 3} and {4, 1} offer
// SHA-256 with ECDSA and with RSA.
Extensions offered(const std::vector<std::uint16_t>& profiles) {
    Extensions e;
    (void)e.push(ext::SupportedGroups{{kSecp256r1}});
    (void)e.push(ext::EcPointFormats{{0}});
    (void)e.push(ext::SignatureAlgorithms{{{4, 3}, {4, 1}}});
    (void)e.push(ext::UseSrtp{profiles, {}});
    (void)e.push(ext::ExtendedMasterSecret{});
    (void)e.push(ext::RenegotiationInfo{});
    return e;
}

}  // namespace client

Result<ClientHello> ClientHello::parse(View body) {
    // 35 is 2 version bytes, 32 of random and the session id length. This check is what permits
    // the unchecked dereferences down to sid_len.
    if (body.size() < 35) return fail(DtlsError::Truncated);
    ClientHello h;
    Reader r(body);
    h.version_major = *r.u8();
    h.version_minor = *r.u8();
    auto random = *r.take(32);
    std::copy(random.begin(), random.end(), h.random.begin());
    const std::uint8_t sid_len = *r.u8();
    if (sid_len > 32) return fail(DtlsError::BadLength);
    auto sid = r.take(sid_len);
    if (!sid) return fail(sid.error());
    h.session_id = to_bytes(*sid);
    // Empty in a first hello; a repeated one carries the bytes of the HelloVerifyRequest here.
    auto cookie = r.vec8();
    if (!cookie) return fail(cookie.error());
    h.cookie = to_bytes(*cookie);
    auto suites_len = r.u16();
    if (!suites_len) return fail(suites_len.error());
    // Suites are two bytes wide and at least one is needed. Testing parity before the take means
    // an odd length is BadLength even when the body is also too short.
    if (*suites_len < 2 || *suites_len == 65535 || *suites_len % 2 != 0) return fail(DtlsError::BadLength);
    auto suites = r.take(*suites_len);
    if (!suites) return fail(suites.error());
    h.cipher_suites = std::move(*wire::elements(*suites));
    auto comp = r.vec8();
    if (!comp) return fail(comp.error());
    if (comp->empty()) return fail(DtlsError::BadLength);
    h.compression_methods = to_bytes(*comp);
    // Hands over all remaining bytes, so a hello that ends after the compression methods parses
    // with no extensions.
    auto ext = hello::read_extensions(r.rest());
    if (!ext) return fail(ext.error());
    h.extensions = std::move(*ext);
    return h;
}

Status ClientHello::encode(Bytes& out) const {
    const std::size_t mark = out.size();
    // Restores the caller's buffer on any failure, so a message written earlier into the same
    // buffer stays intact.
    auto undo = [&](DtlsError e) {
        out.resize(mark);
        return fail(e);
    };
    out.push_back(version_major);
    out.push_back(version_minor);
    out.insert(out.end(), random.begin(), random.end());
    // The limit of 32 mirrors the one in parse, so a longer id is refused here rather than by the
    // receiver.
    if (auto s = wire::put_vec8(out, session_id, 0, 32); !s) return undo(s.error());
    if (auto s = wire::put_vec8(out, cookie, 0, 255); !s) return undo(s.error());
    if (auto s = hello::write_suites(cipher_suites, out); !s) return undo(s.error());
    if (auto s = wire::put_vec8(out, compression_methods, 1, 255); !s) return undo(s.error());
    if (auto s = hello::write_extensions(extensions, out); !s) return undo(s.error());
    return {};
}

// Laid out like ClientHello up to the session id; then come one suite and one compression method
// instead of lists, and there is no cookie.
Result<ServerHello> ServerHello::parse(View body) {
    if (body.size() < 35) return fail(DtlsError::Truncated);
    ServerHello h;
    Reader r(body);
    h.version_major = *r.u8();
    h.version_minor = *r.u8();
    auto random = *r.take(32);
    std::copy(random.begin(), random.end(), h.random.begin());
    const std::uint8_t sid_len = *r.u8();
    if (sid_len > 32) return fail(DtlsError::BadLength);
    auto sid = r.take(sid_len);
    if (!sid) return fail(sid.error());
    h.session_id = to_bytes(*sid);
    // Two suite bytes and one compression byte: this covers both dereferences that follow.
    if (r.left() < 3) return fail(DtlsError::Truncated);
    h.cipher_suite = *r.u16();
    h.compression_method = *r.u8();
    auto ext = hello::read_extensions(r.rest());
    if (!ext) return fail(ext.error());
    h.extensions = std::move(*ext);
    return h;
}

Status ServerHello::encode(Bytes& out) const {
    const std::size_t mark = out.size();
    out.push_back(version_major);
    out.push_back(version_minor);
    out.insert(out.end(), random.begin(), random.end());
    // Nothing is checked about the suite or version; a failure can come from the session id or the
    // extensions, and both paths restore the buffer.
    if (auto s = wire::put_vec8(out, session_id, 0, 32); !s) {
        out.resize(mark);
        return s;
    }
    wire::put_u16(out, cipher_suite);
    out.push_back(compression_method);
    if (auto s = hello::write_extensions(extensions, out); !s) {
        out.resize(mark);
        return s;
    }
    return {};
}

Result<HelloVerifyRequest> HelloVerifyRequest::parse(View body) {
    // Two version bytes plus the cookie's length byte. The version is stored without being judged.
    if (body.size() < 3) return fail(DtlsError::Truncated);
    Reader r(body);
    HelloVerifyRequest h;
    h.version_major = *r.u8();
    h.version_minor = *r.u8();
    auto cookie = r.vec8();
    if (!cookie) return fail(cookie.error());
    h.cookie = to_bytes(*cookie);
    TRY(r.finish());
    return h;
}

Status HelloVerifyRequest::encode(Bytes& out) const {
    const std::size_t mark = out.size();
    out.push_back(version_major);
    out.push_back(version_minor);
    if (auto s = wire::put_vec8(out, cookie, 0, 255); !s) {
        out.resize(mark);
        return s;
    }
    return {};
}

namespace messages {

// The outer 24-bit length must match the rest of the body exactly. For 00 00 05 00 00 02 AA BB it
// is 5, and the loop yields one 2-byte certificate. A body of 00 00 00 is valid and gives an empty
// list, as a client without a certificate sends.
Result<Certificate> Certificate::parse(View body) {
    Reader r(body);
    auto n = r.u24();
    if (!n) return fail(n.error());
    if (r.left() < *n) return fail(DtlsError::Truncated);
    if (r.left() > *n) return fail(DtlsError::TrailingBytes);
    Certificate c;
    while (!r.empty()) {
        auto len = r.u24();
        if (!len) return fail(len.error());
        if (*len == 0) return fail(DtlsError::BadLength);
        auto der = r.take(*len);
        if (!der) return fail(der.error());
        c.certificate_list.push_back(to_bytes(*der));
    }
    return c;
}

// Adds up the sizes and checks them all before the first byte is appended. That is why no rollback
// is needed and why the results of put_u24 can be dropped.
Status Certificate::encode(Bytes& out) const {
    std::size_t total = 0;
    for (const auto& c : certificate_list) {
        if (c.empty() || c.size() > 0xFFFFFF) return fail(DtlsError::BadLength);
        total += 3 + c.size();
    }
    if (total > 0xFFFFFF) return fail(DtlsError::BadLength);
    (void)wire::put_u24(out, static_cast<std::uint32_t>(total));
    for (const auto& c : certificate_list) {
        (void)wire::put_u24(out, static_cast<std::uint32_t>(c.size()));
        out.insert(out.end(), c.begin(), c.end());
    }
    return {};
}

}  // namespace messages

// Reads from the caller's Reader and leaves it just past the signature, so the caller decides
// whether more may follow. The algorithm codes and an empty signature are passed through unjudged.
Result<DigitallySigned> DigitallySigned::read(Reader& r) {
    DigitallySigned d;
    auto h = r.u8();
    if (!h) return fail(h.error());
    auto s = r.u8();
    if (!s) return fail(s.error());
    auto sig = r.vec16();
    if (!sig) return fail(sig.error());
    d.hash = *h;
    d.signature = *s;
    d.sig = to_bytes(*sig);
    return d;
}

Status DigitallySigned::write(Bytes& out) const {
    const std::size_t mark = out.size();
    out.push_back(hash);
    out.push_back(signature);
    if (auto s = wire::put_vec16(out, sig, 0); !s) {
        out.resize(mark);
        return s;
    }
    return {};
}

Result<ServerKeyExchange> ServerKeyExchange::parse(View body) {
    if (body.empty()) return fail(DtlsError::Truncated);
    // Value 3 means a named curve. It is tested before the length, so a 1-byte body with another
    // curve type gives BadValue, not Truncated.
    if (body[0] != 3) return fail(DtlsError::BadValue);
    // Curve type, 2-byte curve id and point length make 4 bytes, which covers the dereferences of
    // u16 and u8 below.
    if (body.size() < 4) return fail(DtlsError::Truncated);
    Reader r(body.subspan(1));
    ServerKeyExchange k;
    // Any curve id is accepted at this level, and the point's length and form are not compared
    // with it.
    k.named_curve = *r.u16();
    const std::uint8_t n = *r.u8();
    if (n == 0) return fail(DtlsError::BadLength);
    auto point = r.take(n);
    if (!point) return fail(point.error());
    k.point = to_bytes(*point);
    auto ds = DigitallySigned::read(r);
    if (!ds) return fail(ds.error());
    k.signed_params = std::move(*ds);
    TRY(r.finish());
    return k;
}

// Writes the part of the message that the signature covers, so the same bytes serve for signing
// and for encode. With a 65-byte point that is 1 + 2 + 1 + 65 = 69 bytes.
Status ServerKeyExchange::write_params(Bytes& out) const {
    const std::size_t mark = out.size();
    out.push_back(3);
    wire::put_u16(out, named_curve);
    if (auto s = wire::put_vec8(out, point, 1, 255); !s) {
        out.resize(mark);
        return s;
    }
    return {};
}

// TLS 1.2 fixes this order, and signer and verifier must build it alike. Two 32-byte randoms and
// 69 bytes of params give 133 bytes to sign.
Bytes ServerKeyExchange::signed_content(View params, View client_random, View server_random) {
    Bytes b;
    b.reserve(64 + params.size());
    b.insert(b.end(), client_random.begin(), client_random.end());
    b.insert(b.end(), server_random.begin(), server_random.end());
    b.insert(b.end(), params.begin(), params.end());
    return b;
}

Status ServerKeyExchange::encode(Bytes& out) const {
    const std::size_t mark = out.size();
    // No rollback here, since write_params has already undone its own output when it fails.
    if (auto s = write_params(out); !s) return s;
    if (auto s = signed_params.write(out); !s) {
        out.resize(mark);
        return s;
    }
    return {};
}

Result<CertificateRequest> CertificateRequest::parse(View body) {
    if (body.empty()) return fail(DtlsError::Truncated);
    Reader r(body);
    CertificateRequest c;
    const std::uint8_t ntypes = *r.u8();
    if (ntypes == 0) return fail(DtlsError::BadLength);
    auto types = r.take(ntypes);
    if (!types) return fail(types.error());
    c.certificate_types = to_bytes(*types);
    auto alen = r.u16();
    if (!alen) return fail(alen.error());
    if (*alen < 2) return fail(DtlsError::BadLength);
    auto algs = r.take(*alen);
    if (!algs) return fail(algs.error());
    // Parity is tested after the take, so a length of 3 with 2 bytes left is Truncated, and with 3
    // bytes left it is BadLength.
    if (*alen % 2 != 0) return fail(DtlsError::BadLength);
    c.supported_signature_algorithms = pairs(*algs);
    auto nlen = r.u16();
    if (!nlen) return fail(nlen.error());
    // The name list must fill the rest of the body. A length of 0 is valid and leaves
    // certificate_authorities empty.
    if (r.left() < *nlen) return fail(DtlsError::Truncated);
    if (r.left() > *nlen) return fail(DtlsError::TrailingBytes);
    while (!r.empty()) {
        auto len = r.u16();
        if (!len) return fail(len.error());
        if (*len == 0) return fail(DtlsError::BadLength);
        auto name = r.take(*len);
        if (!name) return fail(name.error());
        c.certificate_authorities.push_back(to_bytes(*name));
    }
    return c;
}

Status CertificateRequest::encode(Bytes& out) const {
    const std::size_t mark = out.size();
    auto undo = [&](DtlsError e) {
        out.resize(mark);
        return fail(e);
    };
    if (auto s = wire::put_vec8(out, certificate_types, 1, 255); !s) return undo(s.error());
    const auto& a = supported_signature_algorithms;
    if (a.empty() || a.size() * 2 > 65534) return undo(DtlsError::BadLength);
    wire::put_u16(out, static_cast<std::uint16_t>(a.size() * 2));
    for (auto p : a) {
        out.push_back(p.hash);
        out.push_back(p.signature);
    }
    // Names are measured in full before any is written, with 2 length bytes counted for each. The
    // loop that writes them can therefore ignore the result of put_vec16.
    std::size_t total = 0;
    for (const auto& n : certificate_authorities) {
        if (n.empty() || n.size() > 65535) return undo(DtlsError::BadLength);
        total += 2 + n.size();
    }
    if (total > 65535) return undo(DtlsError::BadLength);
    wire::put_u16(out, static_cast<std::uint16_t>(total));
    for (const auto& n : certificate_authorities) (void)wire::put_vec16(out, n, 1);
    return {};
}

Result<ClientKeyExchange> ClientKeyExchange::parse(View body) {
    if (body.empty()) return fail(DtlsError::Truncated);
    // Caught ahead of the Reader, so an empty point is BadLength even when other bytes follow it.
    if (body[0] == 0) return fail(DtlsError::BadLength);
    Reader r(body);
    auto point = r.vec8();
    if (!point) return fail(point.error());
    TRY(r.finish());
    return ClientKeyExchange{to_bytes(*point)};
}

Status ClientKeyExchange::encode(Bytes& out) const { return wire::put_vec8(out, point, 1, 255); }

Result<CertificateVerify> CertificateVerify::parse(View body) {
    Reader r(body);
    auto ds = DigitallySigned::read(r);
    if (!ds) return fail(ds.error());
    TRY(r.finish());
    return CertificateVerify{std::move(*ds)};
}

// Expects the complete body of one message without its handshake header, since the parsers treat
// missing and surplus bytes as errors.
Result<HandshakeMessage> parse_handshake(std::uint8_t msg_type, View body) {
    // Lifts a parser's own Result type into the variant and passes its error on unchanged. The
    // parameter is `auto` because each parser returns a different type.
    auto wrap = [](auto r) -> Result<HandshakeMessage> {
        if (!r) return fail(r.error());
        return HandshakeMessage(std::move(*r));
    };
    switch (msg_type) {
        case 0:
            if (!body.empty()) return fail(DtlsError::TrailingBytes);
            return HandshakeMessage(HelloRequest{});
        case 1: return wrap(ClientHello::parse(body));
        case 2: return wrap(ServerHello::parse(body));
        case 3: return wrap(HelloVerifyRequest::parse(body));
        case 11: return wrap(messages::Certificate::parse(body));
        case 12: return wrap(ServerKeyExchange::parse(body));
        case 13: return wrap(CertificateRequest::parse(body));
        case 14:
            if (!body.empty()) return fail(DtlsError::TrailingBytes);
            return HandshakeMessage(ServerHelloDone{});
        case 15: return wrap(CertificateVerify::parse(body));
        case 16: return wrap(ClientKeyExchange::parse(body));
        case 20: {
            // Finished has no length field, so the size must be exactly the 12 bytes that
            // MasterSecret::verify_data produces. The value itself is not compared here.
            if (body.size() < 12) return fail(DtlsError::Truncated);
            if (body.size() > 12) return fail(DtlsError::TrailingBytes);
            Finished f;
            std::copy(body.begin(), body.end(), f.verify_data.begin());
            return HandshakeMessage(f);
        }
        default: return fail(DtlsError::BadValue);
    }
}

CookieSecret::CookieSecret(std::span<const std::uint8_t, 32> secret) {
    std::copy(secret.begin(), secret.end(), secret_.begin());
}

// Wipes the key so that it does not linger in freed memory.
CookieSecret::~CookieSecret() { crypto::secure_wipe(secret_); }

std::array<std::uint8_t, 32> CookieSecret::cookie(View peer, const ClientHello& h) const {
    // The cookie and the extensions stay out, so the repeated hello hashes the same.
    Bytes input;
    // The fixed parts take 72 bytes with a full 32-byte session id, which leaves 24 for
    // compression methods. A longer list merely costs a reallocation.
    input.reserve(96 + peer.size() + h.cipher_suites.size() * 2);
    // Clipped so that the length fits the 16-bit prefix. The prefix marks where the peer id ends,
    // so bytes cannot move between it and the hello and still give the same input.
    const View id = peer.size() > 65535 ? peer.first(65535) : peer;
    (void)wire::put_vec16(input, id, 0);
    input.push_back(h.version_major);
    input.push_back(h.version_minor);
    input.insert(input.end(), h.random.begin(), h.random.end());
    (void)wire::put_vec8(input, h.session_id, 0, 255);
    (void)hello::write_suites(h.cipher_suites, input);
    (void)wire::put_vec8(input, h.compression_methods, 0, 255);
    return prf::hmac(prf::keyed(secret_), input);
}

bool CookieSecret::verify(View peer, const ClientHello& h) const {
    // Computed afresh from the hello, so nothing has to be remembered between the two hellos. If
    // the peer id, version, random, session id, suites or compression methods change, the MAC
    // differs and the cookie does not match.
    const auto expected = cookie(peer, h);
    return ct::equal(expected, h.cookie);
}

}  // namespace kelvor::dtls
