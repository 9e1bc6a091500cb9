// The gateway's answers as the messaging client reads them: every list envelope, the
// subscription answer, and the grouping of what the message lists give. The input is one
// answer body. Whatever a list gives stays within its bound, and what it converts to
// groups into conversations whose counts add up.
#include "messaging/records.hpp"

#include <QByteArray>
#include <QDateTime>
#include <QTimeZone>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

#define CHECK(cond)                \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

template <class T>
std::optional<mesvani::ListResponse<T>> envelope(const QByteArray& body) {
    auto r = mesvani::decodeListResponse<T>(body, mesvani::kMaxListRecords);
    if (r) CHECK(r->data.size() <= mesvani::kMaxListRecords);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, QTimeZone::utc());

    (void)envelope<SMSDevice>(body);
    (void)envelope<WhatsAppAccount>(body);
    QList<SMSMessage> merged;
    if (auto r = envelope<MesvaniSentMessage>(body))
        for (const auto& m : r->data) merged.push_back(m.toSMSMessage(now));
    if (auto r = envelope<MesvaniReceivedMessage>(body))
        for (const auto& m : r->data) merged.push_back(m.toSMSMessage());
    if (auto r = envelope<MesvaniWASentMessage>(body))
        for (const auto& m : r->data) merged.push_back(m.toSMSMessage());
    if (auto r = envelope<MesvaniWAReceivedMessage>(body))
        for (const auto& m : r->data) merged.push_back(m.toSMSMessage());

    QString why;
    if (auto plan = mesvani::readSubscription(body, &why)) CHECK(plan->usage.size() <= mesvani::kMaxUsageItems);

    const mesvani::Digest digest = mesvani::payloadDigest(merged);
    const mesvani::Grouping g = mesvani::groupConversations(merged, digest.receivedIds, {}, {});
    qsizetype total = 0;
    for (const SMSConversation& c : g.conversations) {
        CHECK(!c.messages.isEmpty() && c.lastMessage && *c.lastMessage == c.messages.first());
        CHECK(c.unreadCount == 0);
        total += c.messages.size();
    }
    CHECK(total == merged.size());
    for (const SMSMessage& m : merged) {
        const QString sending = mesvani::normalizePhoneForSending(m.phone);
        CHECK(mesvani::normalizedPhoneKey(m.phone).size() <= 18);
        (void)sending;
    }
    return 0;
}
