#pragma once
// The messaging gateway's records and the application's own message records: the six list
// records as the gateway writes them, the answer envelope, the subscription answer, the
// conversion of gateway records into SMSMessage, the gateway's clock, the two phone-number
// normalisations, the payload digest and the grouping into conversations.
//
// Everything here reads text a remote server wrote: each reader is bounded (body size, list
// length, usage items) and never throws.
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>

enum class MessageChannel { sms, whatsapp };
QString rawValue(MessageChannel channel);
inline constexpr MessageChannel kAllMessageChannels[] = {MessageChannel::sms, MessageChannel::whatsapp};

enum class SMSDirection { sent, received };

enum class SMSDelivery { none, sending, queued, checking, unconfirmed, delivered, failed, whatsAppSent };

// Which list a message came from. The gateway numbers each list on its own, so a message is
// known by its kind and its id together: a received SMS and a sent SMS may carry the same id.
enum class MessageKind : quint8 { smsSent, smsReceived, waSent, waReceived, local };

struct MessageKey {
    MessageKind kind = MessageKind::smsSent;
    qint64 id = 0;
    bool operator==(const MessageKey&) const = default;
};
size_t qHash(const MessageKey& key, size_t seed = 0) noexcept;
using MessageKeySet = QSet<MessageKey>;

struct SMSMessage {
    qint64 id = 0;  // the gateway's id in its list, or the negative id of a tracked send
    MessageKind kind = MessageKind::smsSent;
    QString phone;
    QString message;
    SMSDirection direction = SMSDirection::sent;
    MessageChannel channel = MessageChannel::sms;
    QString status;
    std::optional<QString> statusReason;
    QDateTime timestamp;
    std::optional<QString> deviceId;
    std::optional<qint64> sim;
    std::optional<QString> accountId;
    std::optional<QString> statusCode;
    SMSDelivery delivery = SMSDelivery::none;

    MessageKey key() const { return {kind, id}; }
    bool operator==(const SMSMessage&) const = default;
};

struct SMSConversation {
    QString phone;  // the conversation key
    QString displayPhone;
    QList<SMSMessage> messages;  // newest first
    std::optional<SMSMessage> lastMessage;
    int unreadCount = 0;
    int unseenFailedCount = 0;
    QSet<MessageChannel> channels;
    std::optional<QString> contactName;
    bool operator==(const SMSConversation&) const = default;
};

// ---- Gateway records. Each reader takes one JSON value and gives the record or none (the
// reason in `error` when asked).

struct SMSDevice {
    QString unique;
    QString name = QStringLiteral("Unknown Device");
    std::optional<QString> model;
    std::optional<QString> version;
    std::optional<bool> online;

    QString displayName() const;
    static std::optional<SMSDevice> fromJson(const QJsonValue& v, QString* error = nullptr);
    bool operator==(const SMSDevice&) const = default;
};

struct WhatsAppAccount {
    QString unique;
    std::optional<QString> name;
    std::optional<QString> phone;
    std::optional<QString> status;

    QString displayName() const;
    static std::optional<WhatsAppAccount> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
    bool operator==(const WhatsAppAccount&) const = default;
};

struct MesvaniSentMessage {
    qint64 id = 0;
    std::optional<QString> recipient;
    std::optional<QString> message;
    std::optional<QString> status;
    std::optional<qint64> created;
    std::optional<QString> device;
    std::optional<qint64> sim;
    std::optional<QString> statusCode;

    static std::optional<MesvaniSentMessage> fromJson(const QJsonValue& v, QString* error = nullptr);
    SMSMessage toSMSMessage(const QDateTime& now) const;
};

struct MesvaniReceivedMessage {
    qint64 id = 0;
    std::optional<QString> phone;
    std::optional<QString> message;
    std::optional<qint64> created;
    std::optional<QString> device;
    std::optional<qint64> sim;

    static std::optional<MesvaniReceivedMessage> fromJson(const QJsonValue& v, QString* error = nullptr);
    SMSMessage toSMSMessage() const;
};

struct MesvaniWASentMessage {
    qint64 id = 0;
    std::optional<QString> recipient;
    std::optional<QString> message;
    std::optional<QString> status;
    std::optional<qint64> created;
    std::optional<QString> account;

    static std::optional<MesvaniWASentMessage> fromJson(const QJsonValue& v, QString* error = nullptr);
    SMSMessage toSMSMessage() const;
};

struct MesvaniWAReceivedMessage {
    qint64 id = 0;
    std::optional<QString> recipient;
    std::optional<QString> message;
    std::optional<qint64> created;
    std::optional<QString> account;

    static std::optional<MesvaniWAReceivedMessage> fromJson(const QJsonValue& v, QString* error = nullptr);
    SMSMessage toSMSMessage() const;
};

struct MesvaniUsageItem {
    QString name;
    qint64 used = 0;
    qint64 limit = 0;  // -1 when the gateway gave a bare count
    bool operator==(const MesvaniUsageItem&) const = default;
};

struct MesvaniSubscription {
    QString name;
    QList<MesvaniUsageItem> usage;  // sorted by name
    bool operator==(const MesvaniSubscription&) const = default;
};

namespace mesvani {

// Bounds on what one answer may bring. An answer body beyond kMaxBodyBytes is refused while
// it downloads; a list is read up to the number of records asked for, the rest ignored.
inline constexpr qint64 kMaxBodyBytes = 4 * 1024 * 1024;
inline constexpr qsizetype kMaxListRecords = 200;
inline constexpr qsizetype kMaxDeviceRecords = 100;
inline constexpr qsizetype kMaxUsageItems = 64;

// The answer envelope around a list. `status` falls back to 0, `message` to empty; a list that
// does not read (missing, not an array, one bad record) is tried as an object holding the list
// in its own "data", and is empty when that fails too.
template <class T>
struct ListResponse {
    qint64 status = 0;
    QString message;
    QList<T> data;
};

// None when the body is not a JSON object (not JSON, an array, a bare value); the reason in
// `error` (the JSON reader's own description: it never quotes the input).
template <class T>
std::optional<ListResponse<T>> decodeListResponse(const QByteArray& body, qsizetype maxRecords, QString* error = nullptr);

// A decimal integer: an optional sign and ASCII digits only, within 64 bits.
std::optional<qint64> parseDecimal(const QString& text);

// The subscription answer. Outcome: a parse failure (error set), an ignored answer (none,
// error empty) or the record.
std::optional<MesvaniSubscription> readSubscription(const QByteArray& body, QString* error);

// The gateway writes times as seconds since 1970 of Bucharest's wall clock.
QDateTime dateFromServerEpoch(qint64 seconds);

SMSDelivery smsDelivery(const QString& status, const std::optional<QString>& statusCode, const QDateTime& timestamp,
                        const QDateTime& now);
SMSDelivery whatsAppDelivery(const QString& status);

// The conversation key: the numeric characters, the last 9 when there are 9 or more.
QString normalizedPhoneKey(const QString& phone);
// The number as handed to the gateway.
QString normalizePhoneForSending(const QString& phone);

struct Digest {
    quint64 signature = 0;
    MessageKeySet receivedIds;
};
// Independent of order; covers kind, id, status, statusReason, statusCode and delivery.
Digest payloadDigest(const QList<SMSMessage>& messages);

struct Grouping {
    QList<SMSConversation> conversations;
    int unreadCount = 0;
};
// `contactNames`: an entry with no name is a look-up that found nobody.
Grouping groupConversations(const QList<SMSMessage>& messages, const MessageKeySet& seenReceived,
                            const MessageKeySet& seenFailed, const QHash<QString, std::optional<QString>>& contactNames);

// Usage items sorted by name, code point order, stable.
void sortUsage(QList<MesvaniUsageItem>& items);

}  // namespace mesvani

// The failures of the gateway client, with the texts the user sees.
struct MesvaniError {
    enum class Kind { apiError, networkError, notConfigured, invalidPhone, emptyMessage, noDevice, noWhatsAppAccount };
    Kind kind = Kind::networkError;
    QString text;  // the payload of apiError and networkError

    static MesvaniError api(QString t) { return {Kind::apiError, std::move(t)}; }
    static MesvaniError network(QString t) { return {Kind::networkError, std::move(t)}; }
    QString errorDescription() const;
    bool operator==(const MesvaniError&) const = default;
};
