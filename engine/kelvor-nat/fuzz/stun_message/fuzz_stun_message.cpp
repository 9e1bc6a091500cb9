// STUN messages: whatever the bytes, reading stays inside them, every getter
// and verification answers, and a message that reads is written again by the
// builder into one that reads the same way.
#include <cstdint>
#include <cstdlib>

#include "kelvor-nat/demux/demux.hpp"
#include "kelvor-nat/stun/message.hpp"

using namespace kelvor::nat::stun;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes bytes(data, size);
    (void)kelvor::nat::demux::classify(bytes);
    auto prefix = Message::parse_prefix(bytes);
    auto m = Message::parse(bytes);
    check(!m || (prefix && prefix->size() == size));
    if (!prefix) return 0;
    const Message& msg = *prefix;
    check(msg.size() <= size && msg.size() >= kHeaderSize && msg.size() % 4 == 0);
    for (Attribute a : msg.attributes()) {
        check(a.offset >= kHeaderSize && a.offset + 4 + a.value.size() <= msg.size());
        check(a.value.empty() || (a.value.data() >= data && a.value.data() + a.value.size() <= data + size));
    }
    (void)msg.username();
    (void)msg.error_code();
    (void)msg.mapped_address();
    (void)msg.alternate_server();
    (void)msg.xor_mapped_address();
    (void)msg.priority();
    (void)msg.ice_controlling();
    (void)msg.ice_controlled();
    (void)msg.has_integrity();
    (void)msg.check_comprehension();
    const std::uint8_t key[] = {'k', 'e', 'y'};
    (void)msg.verify_integrity(key);
    (void)msg.verify_integrity_sha256(key);
    (void)msg.verify_fingerprint();
    if (auto algorithms = msg.locate(attr::PasswordAlgorithms)) {
        OfferedAlgorithms list(algorithms->value);
        std::size_t n = 0;
        while (list.next()) check(++n <= algorithms->value.size() / 4);
    }

    // Written again, the visible attributes read back the same.
    MessageBuilder b(msg.message_class(), msg.method(), msg.transaction_id());
    std::size_t visible = 0;
    for (Attribute a : msg.attributes()) {
        if (!msg.visible(a) || a.type == attr::MessageIntegrity || a.type == attr::MessageIntegritySha256 ||
            a.type == attr::Fingerprint)
            continue;
        check(b.add(a.type, a.value).has_value());
        ++visible;
    }
    check(b.add_message_integrity(key).has_value() || msg.size() > 65000);
    auto again = Message::parse(b.bytes());
    check(again.has_value());
    check(again->method() == msg.method() && again->message_class() == msg.message_class());
    std::size_t seen = 0;
    for (Attribute a : again->attributes())
        if (again->visible(a) && a.type != attr::MessageIntegrity) ++seen;
    check(seen == visible);
    return 0;
}
