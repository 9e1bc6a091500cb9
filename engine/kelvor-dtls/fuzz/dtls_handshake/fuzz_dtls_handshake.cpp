// Handshake message reader: the first byte is the message type, the rest its
// body. What parses must write back to bytes that parse the same; the hello
// extension reader and the certificate walk see the same bytes.
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "kelvor-dtls/certificate.hpp"
#include "kelvor-dtls/messages.hpp"

using namespace kelvor::dtls;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}

template <class T>
void round_trip(const T& m) {
    Bytes out;
    if (!m.encode(out)) return;
    auto again = T::parse(out);
    check(again.has_value());
    Bytes out2;
    check(again->encode(out2).has_value());
    check(out == out2);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const View body(data + 1, size - 1);
    if (auto m = parse_handshake(data[0], body)) {
        if (auto* ch = std::get_if<ClientHello>(&*m)) round_trip(*ch);
        if (auto* sh = std::get_if<ServerHello>(&*m)) round_trip(*sh);
        if (auto* hv = std::get_if<HelloVerifyRequest>(&*m)) round_trip(*hv);
        if (auto* c = std::get_if<messages::Certificate>(&*m)) {
            round_trip(*c);
            for (const auto& der : c->certificate_list)
                if (auto spki = SubjectPublicKeyInfo::from_certificate(der)) (void)spki->certified_key();
        }
        if (auto* cr = std::get_if<CertificateRequest>(&*m)) round_trip(*cr);
        if (auto* cke = std::get_if<ClientKeyExchange>(&*m)) round_trip(*cke);
        if (auto* cv = std::get_if<CertificateVerify>(&*m)) round_trip(*cv);
    }
    (void)hello::read_extensions(body);
    if (auto spki = SubjectPublicKeyInfo::from_certificate(body)) (void)spki->certified_key();
    (void)Fingerprint::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    return 0;
}
