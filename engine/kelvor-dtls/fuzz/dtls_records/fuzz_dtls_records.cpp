// Record layer: a received datagram is walked as records and fragments, every
// view stays inside it, reassembly keeps to its budget, and a server connection
// takes the datagram without crashing or growing past its bounds.
#include <cstdint>
#include <cstdlib>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-dtls/connection.hpp"
#include "kelvor-dtls/record.hpp"
#include "kelvor-dtls/source.hpp"

using namespace kelvor::dtls;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
// An empty part passes whatever its pointer is, since an empty view need not point into the
// datagram.
bool inside(View part, const std::uint8_t* data, std::size_t size) {
    return part.empty() || (part.data() >= data && part.data() + part.size() <= data + size);
}

// Members are initialised in declaration order: source is built from keys, and id is made with
// source. Reordering them would use a member before it exists.
struct Fixture {
    kelvor::KeySource keys{std::array<std::uint8_t, 32>{7}};
    Source source{keys};
    x509::Certificate::Identity id = *x509::Certificate::self_signed(source, 1'800'000'000);
};
// Built on the first input and kept for the whole process, so the certificate is made once and not
// per input.
Fixture& fixture() {
    static Fixture f;
    return f;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ReassemblyLimits limits{4096, 4, 8192, 4};
    Reassembler reassembler(limits);
    const std::array<std::uint8_t, 16> key{};
    const std::array<std::uint8_t, 4> iv{};
    GcmProtection gcm(key, iv);
    Records records({data, size});
    while (auto r = records.next()) {
        if (!*r) break;
        const Record& rec = **r;
        check(inside(rec.fragment, data, size));
        check(rec.fragment.size() == rec.header.length);
        Bytes plain;
        // The result is ignored because a failed open is a normal outcome. The checks below go on
        // with the fragment as received, not with plain.
        if (rec.header.epoch != 0) (void)gcm.open(rec, plain);
        if (rec.header.content_type == kAlert) (void)Alert::parse(rec.fragment);
        if (rec.header.content_type != kHandshake) continue;
        Fragments frags(rec.fragment);
        while (auto f = frags.next()) {
            if (!*f) break;
            check(inside((*f)->bytes, data, size));
            check((*f)->bytes.size() == (*f)->fragment_length);
            (void)reassembler.offer(**f);
            // Checked after each offer, whether it was taken or refused, so the budget has to hold
            // at every step and not just at the end.
            check(reassembler.buffered() <= limits.max_buffered);
            while (auto m = reassembler.next_message()) check(m->body.size() <= limits.max_message);
        }
    }

    // The whole intake, as a server and as a client that has sent its hello.
    Fixture& fx = fixture();
    for (Role role : {Role::Server, Role::Client}) {
        Config cfg(role, fx.id.key, fx.id.certificate.der, {fx.id.certificate.fingerprint()});
        // The parity of the input size picks the cookie setting, so both settings are reached
        // without spending an input byte: 5 bytes turn it on, 4 turn it off.
        cfg.cookie_exchange = (size & 1) != 0;
        auto settings = Settings::from_config(std::move(cfg));
        auto conn = role == Role::Server ? Connection::server(std::move(*settings), fx.source)
                                         : Connection::client(std::move(*settings), fx.source);
        check(conn.has_value());
        conn->start(kelvor::Instant{});
        // The sender name is the first 6 bytes of the datagram, or all of it when it is shorter.
        conn->handle_datagram({data, size}, View(data, size < 6 ? size : 6), kelvor::Instant{1, 0});
        std::size_t n = 0;
        while (conn->poll_transmit()) ++n;
        check(n <= Connection::kMaxQueuedDatagrams);
        while (conn->poll_event()) {
        }
    }
    return 0;
}
