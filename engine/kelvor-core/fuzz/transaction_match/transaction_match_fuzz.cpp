// Received messages through everything that keys and places them: transaction
// keys, the store's matching and merge memory, CANCEL look-up, and dialogs made
// and updated from them. The input is one message, or two separated by a line
// holding only "%%" (a request and then a response or in-dialog request).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kelvor-core/dialog/dialog.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/transaction/store.hpp"

using namespace kelvor;

namespace {

void exercise_keys(const RawMessage& m) {
    (void)ClientKey::for_request(m);
    (void)ClientKey::for_response(m);
    if (auto method = transaction_lookup_method(m)) (void)ServerKey::with_method(m, *method);
    (void)ServerKey::with_method(m, Method::Known::Invite);
    (void)merge_key(m);
    (void)key_tag(m);
    (void)DialogKey::as_uac(m);
    (void)DialogKey::as_uas(m);
    (void)contact_uri(m);
    (void)record_route(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find("\r\n%%\r\n");
    const std::string_view first = input.substr(0, split);
    const std::string_view second = split == std::string_view::npos ? std::string_view() : input.substr(split + 6);

    std::vector<HeaderSlot> slots_a, slots_b;
    auto a = parse(first, slots_a, false);
    if (!a) return 0;
    exercise_keys(*a);

    Transactions tx;
    tx.set_server_limit(4);
    const Flow flow{SocketAddr{}, std::nullopt, TransportId{1}, TransportProtocol::Udp};
    const TimerConfig timers;
    std::vector<AnyTransactionId> started;
    if (a->is_request()) {
        if (auto s = tx.start_invite_server(*a, flow, timers)) started.push_back(s->first);
        if (auto s = tx.start_non_invite_server(*a, flow, timers, ServerScope::InDialog)) started.push_back(*s);
        (void)tx.start_invite_client(a->to_owned(), flow, timers, Instant{});
        if (auto d = Dialog::from_request(*a, "fuzz", 180, true)) {
            (void)d->next_request(Method::Known::Info);
            (void)d->target_and_route();
            (void)d->ack_2xx(*a);
        }
    }

    if (!second.empty()) {
        if (auto b = parse(second, slots_b, false)) {
            exercise_keys(*b);
            (void)tx.server_for(*b);
            (void)tx.merged_with(*b);
            (void)tx.cancelled_by(*b);
            (void)tx.admit(*b, ServerScope::InDialog);
            if (auto key = ClientKey::for_response(*b)) (void)tx.find_client(*key);
            if (auto d = Dialog::from_response(*a, *b, false)) {
                (void)d->on_response(*b);
                (void)d->on_request(*b);
            }
            if (auto d = Dialog::from_request(*a, "t", 200, false)) {
                (void)d->on_request(*b);
                (void)d->on_response(*b);
            }
        }
    }
    for (AnyTransactionId id : started) tx.remove(id);
    return 0;
}
