/*
 * Decodes the gateway's JSON answers into typed records and shapes these into conversations.
 * decodeListResponse checks the envelope and runs the record type's fromJson on the elements;
 * toSMSMessage then brings the four message kinds to one SMSMessage form, settling time and
 * delivery on the way. payloadDigest condenses a merged list into a signature for spotting
 * changes, and groupConversations buckets the list by normalizedPhoneKey, counts unread and unseen
 * failed messages and sorts. Between calls nothing is kept but a time zone and the random key of
 * the digest.
 */
#include "messaging/records.hpp"

#include "settings/models/json.hpp"
#include "settings/models/networktext.hpp"

#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRandomGenerator>
#include <QTimeZone>

#include <algorithm>
#include <string>

QString rawValue(MessageChannel channel) {
    return channel == MessageChannel::whatsapp ? QStringLiteral("WhatsApp") : QStringLiteral("SMS");
}

// Kind and id are mixed together, so messages of different kinds that share an id number still get
// different keys in the seen sets.
size_t qHash(const MessageKey& key, size_t seed) noexcept {
    return qHashMulti(seed, static_cast<int>(key.kind), key.id);
}

namespace {

using json::integerValue;
using json::readRecord;

// The tolerant strength: the value when it has the type, else none.
std::optional<QString> tolerantString(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

// Like tolerantString, this gives none for an unusable value instead of reporting an error, so an
// odd optional field does not cost the whole record.
std::optional<qint64> tolerantInteger(const QJsonObject& o, const char* key) {
    return integerValue(o.value(QLatin1String(key)));
}

}  // namespace

// ---- Devices and accounts ----

QString SMSDevice::displayName() const {
    if (model && !model->isEmpty()) return name + QStringLiteral(" (") + *model + QLatin1Char(')');
    return name;
}

std::optional<SMSDevice> SMSDevice::fromJson(const QJsonValue& v, QString* error) {
    return readRecord<SMSDevice>(v, error, [](json::Strict& r, const QJsonObject& o, SMSDevice& d) {
        d.unique = r.string("unique");
        // Names the service gives are shown in the views: kept plain.
        if (auto name = r.optString("name")) d.name = networktext::name(*name);
        // The model field prefers the manufacturer; "model" is read only when "manufacturer" is
        // absent or not a string.
        d.model = tolerantString(o, "manufacturer");
        if (!d.model) d.model = tolerantString(o, "model");
        if (d.model) d.model = networktext::name(*d.model);
        d.version = r.optString("version");
        if (d.version) d.version = networktext::name(*d.version);
        d.online = r.optBool("online");
    });
}

// Falls back from name with number, to name, to number, to the account's unique id, so an account
// without a name can still be told apart in a list.
QString WhatsAppAccount::displayName() const {
    if (name && !name->isEmpty()) {
        if (phone && !phone->isEmpty()) return *name + QStringLiteral(" (") + *phone + QLatin1Char(')');
        return *name;
    }
    if (phone) return *phone;
    return unique;
}

std::optional<WhatsAppAccount> WhatsAppAccount::fromJson(const QJsonValue& v, QString* error) {
    return readRecord<WhatsAppAccount>(v, error, [](json::Strict& r, const QJsonObject&, WhatsAppAccount& a) {
        a.unique = r.string("unique");
        a.name = r.optString("name");
        if (a.name) a.name = networktext::name(*a.name);
        a.phone = r.optString("phone");
        if (a.phone) a.phone = networktext::name(*a.phone);
        a.status = r.optString("status");
    });
}

// Absent fields are left out rather than written as null or empty text, so an absent name stays
// different from an empty one.
QJsonObject WhatsAppAccount::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("unique"), unique);
    if (name) o.insert(QStringLiteral("name"), *name);
    if (phone) o.insert(QStringLiteral("phone"), *phone);
    if (status) o.insert(QStringLiteral("status"), *status);
    return o;
}

// ---- Message records ----

std::optional<MesvaniSentMessage> MesvaniSentMessage::fromJson(const QJsonValue& v, QString* error) {
    return readRecord<MesvaniSentMessage>(v, error, [](json::Strict& r, const QJsonObject& o, MesvaniSentMessage& m) {
        m.id = r.integer("id");
        m.recipient = r.optString("recipient");
        m.message = r.optString("message");
        m.status = r.optString("status");
        m.created = r.optInteger("created");
        m.device = r.optString("device");
        m.sim = r.optInteger("sim");
        // Read tolerantly, unlike the fields above: a status code that is not text becomes none,
        // and smsDelivery then decides without it.
        m.statusCode = tolerantString(o, "status_code");
    });
}

std::optional<MesvaniReceivedMessage> MesvaniReceivedMessage::fromJson(const QJsonValue& v, QString* error) {
    return readRecord<MesvaniReceivedMessage>(v, error, [](json::Strict& r, const QJsonObject& o, MesvaniReceivedMessage& m) {
        m.id = r.integer("id");
        // The number may come under either key, "sender" winning over "phone". Apart from the id,
        // the fields of this record are read tolerantly.
        m.phone = tolerantString(o, "sender");
        if (!m.phone) m.phone = tolerantString(o, "phone");
        m.message = tolerantString(o, "message");
        m.created = tolerantInteger(o, "created");
        m.device = tolerantString(o, "device");
        m.sim = tolerantInteger(o, "sim");
    });
}

std::optional<MesvaniWASentMessage> MesvaniWASentMessage::fromJson(const QJsonValue& v, QString* error) {
    return readRecord<MesvaniWASentMessage>(v, error, [](json::Strict& r, const QJsonObject&, MesvaniWASentMessage& m) {
        m.id = r.integer("id");
        m.recipient = r.optString("recipient");
        m.message = r.optString("message");
        m.status = r.optString("status");
        m.created = r.optInteger("created");
        m.account = r.optString("account");
    });
}

std::optional<MesvaniWAReceivedMessage> MesvaniWAReceivedMessage::fromJson(const QJsonValue& v, QString* error) {
    return readRecord<MesvaniWAReceivedMessage>(v, error, [](json::Strict& r, const QJsonObject&, MesvaniWAReceivedMessage& m) {
        m.id = r.integer("id");
        // For a received message too, the other side's number comes under "recipient";
        // toSMSMessage uses it as the phone the conversation is grouped by.
        m.recipient = r.optString("recipient");
        m.message = r.optString("message");
        m.created = r.optInteger("created");
        m.account = r.optString("account");
    });
}

// Takes the current time because delivery can depend on the message's age. A missing status
// becomes "unknown", which matches no known status word, so the status code or the age decides.
SMSMessage MesvaniSentMessage::toSMSMessage(const QDateTime& now) const {
    SMSMessage m;
    m.id = id;
    m.kind = MessageKind::smsSent;
    m.phone = recipient.value_or(QString());
    m.message = message.value_or(QString());
    m.direction = SMSDirection::sent;
    m.channel = MessageChannel::sms;
    m.status = status.value_or(QStringLiteral("unknown"));
    m.timestamp = mesvani::dateFromServerEpoch(created.value_or(0));
    m.deviceId = device;
    m.sim = sim;
    m.statusCode = statusCode;
    // Has to follow the status and timestamp assignments, since it reads both from m. A missing
    // creation time counts as 0, which lies around the start of 1970, so such a message is never
    // still being checked on account of its age.
    m.delivery = mesvani::smsDelivery(m.status, statusCode, m.timestamp, now);
    return m;
}

SMSMessage MesvaniReceivedMessage::toSMSMessage() const {
    SMSMessage m;
    m.id = id;
    m.kind = MessageKind::smsReceived;
    m.phone = phone.value_or(QString());
    m.message = message.value_or(QString());
    m.direction = SMSDirection::received;
    m.channel = MessageChannel::sms;
    m.status = QStringLiteral("received");
    m.timestamp = mesvani::dateFromServerEpoch(created.value_or(0));
    m.deviceId = device;
    m.sim = sim;
    m.delivery = SMSDelivery::none;
    return m;
}

SMSMessage MesvaniWASentMessage::toSMSMessage() const {
    SMSMessage m;
    m.id = id;
    m.kind = MessageKind::waSent;
    m.phone = recipient.value_or(QString());
    m.message = message.value_or(QString());
    m.direction = SMSDirection::sent;
    m.channel = MessageChannel::whatsapp;
    m.status = status.value_or(QStringLiteral("unknown"));
    m.timestamp = mesvani::dateFromServerEpoch(created.value_or(0));
    m.accountId = account;
    // With a missing status, "unknown" falls through to whatsAppSent, as there is neither a status
    // code nor an age rule for this channel.
    m.delivery = mesvani::whatsAppDelivery(m.status);
    return m;
}

SMSMessage MesvaniWAReceivedMessage::toSMSMessage() const {
    SMSMessage m;
    m.id = id;
    m.kind = MessageKind::waReceived;
    m.phone = recipient.value_or(QString());
    m.message = message.value_or(QString());
    m.direction = SMSDirection::received;
    m.channel = MessageChannel::whatsapp;
    m.status = QStringLiteral("received");
    m.timestamp = mesvani::dateFromServerEpoch(created.value_or(0));
    m.accountId = account;
    m.delivery = SMSDelivery::none;
    return m;
}

namespace mesvani {

// ---- Envelope ----

std::optional<qint64> parseDecimal(const QString& text) {
    // Accepts an optional sign followed by ASCII digits and nothing else: "42" and "+42" give 42,
    // while empty text, a lone sign, spaces or a trailing letter give none.
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulated as a negative number, whose range reaches one further.
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        const int digit = c - u'0';
        // Tests before multiplying, because signed overflow is undefined. With value at
        // -922337203685477580, a next digit of 8 just reaches LLONG_MIN and passes, while for 9
        // the bound becomes -922337203685477579 and the text is refused.
        if (value < (LLONG_MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // LLONG_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is out of
    // range and must not be negated.
    if (value == LLONG_MIN) return std::nullopt;
    return -value;
}

namespace {

template <class T>
std::optional<QList<T>> recordsOf(const QJsonValue& v, qsizetype maxRecords) {
    if (!v.isArray()) return std::nullopt;
    const QJsonArray array = v.toArray();
    // Records past the cap are dropped silently and never decoded, so a fault in one of them
    // cannot spoil the list.
    const qsizetype n = std::min(array.size(), maxRecords);
    QList<T> out;
    out.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        auto item = T::fromJson(array.at(i));
        // One record that does not decode rejects the whole list; callers never get a list with
        // gaps in it.
        if (!item) return std::nullopt;
        out.push_back(std::move(*item));
    }
    return out;
}

std::optional<QJsonObject> objectOf(const QByteArray& body, QString* error) {
    // Checked before parsing, so an oversized body costs no parsing time or memory.
    if (body.size() > kMaxBodyBytes) {
        json::setError(error, QStringLiteral("answer too large"));
        return std::nullopt;
    }
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parse);
    if (parse.error != QJsonParseError::NoError) {
        json::setError(error, parse.errorString());
        return std::nullopt;
    }
    if (!doc.isObject()) {
        json::setError(error, QStringLiteral("the answer is not a JSON object"));
        return std::nullopt;
    }
    return doc.object();
}

}  // namespace

// Gives none only when the body is too large or is not a JSON object. Otherwise the caller gets a
// response even if its list could not be read, and has to look at status and message to learn how
// the request went.
template <class T>
std::optional<ListResponse<T>> decodeListResponse(const QByteArray& body, qsizetype maxRecords, QString* error) {
    const auto root = objectOf(body, error);
    if (!root) return std::nullopt;
    ListResponse<T> r;
    const QJsonValue status = root->value(QLatin1String("status"));
    // The status may be a number or decimal text, so "200" also reads as 200; text that is not a
    // number counts as 0.
    if (auto i = integerValue(status))
        r.status = *i;
    else if (status.isString())
        r.status = parseDecimal(status.toString()).value_or(0);
    const QJsonValue message = root->value(QLatin1String("message"));
    if (message.isString()) r.message = message.toString();
    const QJsonValue data = root->value(QLatin1String("data"));
    // The list sits either directly under "data" or one level deeper, as in {"data": {"data":
    // [...]}}. A nested list that cannot be read becomes an empty one.
    if (auto list = recordsOf<T>(data, maxRecords))
        r.data = std::move(*list);
    else if (data.isObject())
        r.data = recordsOf<T>(data.toObject().value(QLatin1String("data")), maxRecords).value_or(QList<T>());
    return r;
}

// The template's body is only in this source file, so a new record type needs its own line here,
// or its users fail to link.
template std::optional<ListResponse<SMSDevice>> decodeListResponse(const QByteArray&, qsizetype, QString*);
template std::optional<ListResponse<WhatsAppAccount>> decodeListResponse(const QByteArray&, qsizetype, QString*);
template std::optional<ListResponse<MesvaniSentMessage>> decodeListResponse(const QByteArray&, qsizetype, QString*);
template std::optional<ListResponse<MesvaniReceivedMessage>> decodeListResponse(const QByteArray&, qsizetype, QString*);
template std::optional<ListResponse<MesvaniWASentMessage>> decodeListResponse(const QByteArray&, qsizetype, QString*);
template std::optional<ListResponse<MesvaniWAReceivedMessage>> decodeListResponse(const QByteArray&, qsizetype,
                                                                                  QString*);

void sortUsage(QList<MesvaniUsageItem>& items) {
    // QString compares UTF-16 units; code point order differs only for surrogates, so the
    // names are compared as UCS-4.
    std::stable_sort(items.begin(), items.end(), [](const MesvaniUsageItem& a, const MesvaniUsageItem& b) {
        // For example U+1F600 is stored as a surrogate pair starting with 0xD83D and would sort
        // before U+FF01 by UTF-16 units; as UCS-4 it comes after. The stable sort keeps equal
        // names in their given order.
        return a.name.toUcs4() < b.name.toUcs4();
    });
}

std::optional<MesvaniSubscription> readSubscription(const QByteArray& body, QString* error) {
    // Cleared first, so that after a none result an empty error means that the answer parsed but
    // held no usable plan, and a filled one that it was too large or not JSON.
    if (error) error->clear();
    if (body.size() > kMaxBodyBytes) {
        json::setError(error, QStringLiteral("answer too large"));
        return std::nullopt;
    }
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parse);
    if (parse.error != QJsonParseError::NoError) {
        json::setError(error, parse.errorString());
        return std::nullopt;
    }
    // A document that is not an object yields an empty one here, which then fails the status test.
    const QJsonObject root = doc.object();
    // A missing status is an empty optional, which also differs from 200 and ends here.
    if (integerValue(root.value(QLatin1String("status"))) != 200) return std::nullopt;
    const QJsonValue dataValue = root.value(QLatin1String("data"));
    if (!dataValue.isObject()) return std::nullopt;
    const QJsonObject data = dataValue.toObject();
    MesvaniSubscription s;
    const QJsonValue name = data.value(QLatin1String("name"));
    s.name = name.isString() ? name.toString() : QStringLiteral("Unknown");
    const QJsonValue usage = data.value(QLatin1String("usage"));
    if (usage.isObject()) {
        const QJsonObject items = usage.toObject();
        // The cap counts the items taken, not the keys seen: entries of an unusable type are
        // skipped and use up no place.
        for (auto it = items.begin(); it != items.end() && s.usage.size() < kMaxUsageItems; ++it) {
            const QJsonValue v = it.value();
            if (v.isObject()) {
                const QJsonObject o = v.toObject();
                // The full form, such as {"sms": {"used": 5, "limit": 100}}. A missing limit reads
                // as 0, which planUsageRow shows as unlimited.
                s.usage.push_back({it.key(), integerValue(o.value(QLatin1String("used"))).value_or(0),
                                   integerValue(o.value(QLatin1String("limit"))).value_or(0)});
            } else if (auto count = integerValue(v)) {
                // The short form, such as {"sms": 5}, carries only a count; the limit of -1 makes
                // planUsageRow show it as unlimited.
                s.usage.push_back({it.key(), *count, -1});
            }
        }
    }
    sortUsage(s.usage);
    return s;
}

// ---- Time and delivery ----

QDateTime dateFromServerEpoch(qint64 seconds) {
    // The server's seconds count Bucharest wall-clock time as if it were UTC. A value that reads
    // 12:00 in January, when the offset is two hours, therefore means 10:00 UTC. The zone is
    // static, so it is built only on the first call.
    static const QTimeZone bucharest("Europe/Bucharest");
    // Far beyond any real time: held where QDateTime still gives a valid instant.
    constexpr qint64 kLimit = qint64(1) << 37;
    // The limit is 137438953472 seconds, about 4355 years either side of 1970. Clamping first also
    // keeps the offset subtraction far from overflow.
    seconds = std::clamp(seconds, -kLimit, kLimit);
    const QDateTime d = QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc());
    return d.addSecs(-bucharest.offsetFromUtc(d));
}

// The status word is asked first, then the status code, then the age; both texts are compared
// without regard to case. A status of "failed" thus wins even over a code of SMS_DELIVERED.
SMSDelivery smsDelivery(const QString& status, const std::optional<QString>& statusCode, const QDateTime& timestamp,
                        const QDateTime& now) {
    const QString s = status.toLower();
    if (s == u"sending") return SMSDelivery::sending;
    if (s == u"pending" || s == u"queued") return SMSDelivery::queued;
    if (s == u"failed") return SMSDelivery::failed;
    if (s == u"delivered") return SMSDelivery::delivered;
    const QString code = statusCode.value_or(QString()).toUpper();
    if (code == u"SMS_DELIVERED") return SMSDelivery::delivered;
    if (code == u"SMS_FAILED") return SMSDelivery::failed;
    // A code other than the two above settles the matter as unconfirmed, whatever the message's
    // age.
    if (!code.isEmpty()) return SMSDelivery::unconfirmed;
    // Without a code, a message 3599 seconds old is still checking and one of 3600 seconds is
    // unconfirmed. A timestamp ahead of now gives a negative age and counts as checking. The same
    // record can therefore change its delivery merely by being converted later.
    return timestamp.secsTo(now) < 3600 ? SMSDelivery::checking : SMSDelivery::unconfirmed;
}

SMSDelivery whatsAppDelivery(const QString& status) {
    const QString s = status.toLower();
    if (s == u"sending") return SMSDelivery::sending;
    if (s == u"pending" || s == u"queued") return SMSDelivery::queued;
    if (s == u"failed") return SMSDelivery::failed;
    if (s == u"delivered") return SMSDelivery::delivered;
    // Any other word, "sent" included, ends here, so an unfamiliar status never shows as a
    // failure.
    return SMSDelivery::whatsAppSent;
}

// ---- Numbers ----

namespace {

// The numeric characters of `text` (any Unicode number), as code points.
std::u32string numericOf(QStringView text) {
    std::u32string out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        // Numerals outside the basic plane take two UTF-16 units. They are joined here so that the
        // nine-character cut in normalizedPhoneKey counts whole characters and cannot split a
        // pair.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i].unicode(), text[i + 1].unicode());
            ++i;
        }
        // Numerals are kept as written and not converted to ASCII, so the same number in another
        // script gives a different key.
        if (QChar::isNumber(c)) out.push_back(c);
    }
    return out;
}

QString fromCodePoints(const char32_t* data, qsizetype n) { return QString::fromUcs4(data, n); }

}  // namespace

QString normalizedPhoneKey(const QString& phone) {
    const std::u32string digits = numericOf(phone);
    const qsizetype n = static_cast<qsizetype>(digits.size());
    // Shorter numbers, such as a service's 1234, are their own key. Text without numerals gives an
    // empty key.
    if (n < 9) return fromCodePoints(digits.data(), n);
    // The last nine digits drop the country code or trunk zero: "+40 700 000 001" and "0700 000
    // 001" both give 700000001 and land in one conversation.
    return fromCodePoints(digits.data() + n - 9, 9);
}

QString normalizePhoneForSending(const QString& phone) {
    const QString trimmed = phone.trimmed();
    // Input that is blank or has no numerals goes back exactly as it came, untrimmed, which leaves
    // judging it to the caller.
    if (trimmed.isEmpty()) return phone;
    const bool plus = trimmed.startsWith(QLatin1Char('+'));
    const std::u32string digits = numericOf(trimmed);
    if (digits.empty()) return phone;
    const qsizetype n = static_cast<qsizetype>(digits.size());
    const QString all = fromCodePoints(digits.data(), n);
    if (plus) return QLatin1Char('+') + all;
    // This test must come before the single-zero case: 0040700000001 becomes +40700000001 here,
    // but would otherwise turn into +40040700000001.
    if (n >= 2 && digits[0] == U'0' && digits[1] == U'0') return QLatin1Char('+') + all.mid(2);
    // Without a leading zero the digits are taken to start with a country code already, so
    // 40700000001 only gains its plus.
    if (digits[0] != U'0') return QLatin1Char('+') + all;
    // A single leading zero marks a Romanian national number: 0700000001 loses the zero and
    // becomes +40700000001.
    return QStringLiteral("+40") + all.mid(1);
}

// ---- Digest and grouping ----

Digest payloadDigest(const QList<SMSMessage>& messages) {
    // Drawn once per run: signatures are compared within one run only.
    static const size_t key = static_cast<size_t>(QRandomGenerator::system()->generate64());
    Digest d;
    // The hashes are joined by XOR, so the order of the messages does not matter. Since two equal
    // hashes cancel out, the count is mixed in to tell such a list from a shorter one.
    d.signature = static_cast<quint64>(messages.size()) * 0x9E3779B97F4A7C15ULL;
    for (const SMSMessage& m : messages) {
        const QString none;
        // Delivery is included because it can change with time alone. The has_value flags keep an
        // absent reason or code apart from an empty one. Text, number and timestamp are left out,
        // so a change in only those gives the same signature.
        const size_t h = qHashMulti(key, static_cast<int>(m.kind), m.id, m.status, m.statusReason.has_value(),
                                    m.statusReason ? *m.statusReason : none, m.statusCode.has_value(),
                                    m.statusCode ? *m.statusCode : none, static_cast<int>(m.delivery));
        d.signature ^= static_cast<quint64>(h);
        if (m.direction == SMSDirection::received) d.receivedIds.insert(m.key());
    }
    return d;
}

// Works on its arguments alone and touches no shared state. The contact names must be keyed by
// normalizedPhoneKey, because they are looked up with the conversation's key and not with the
// number as written.
Grouping groupConversations(const QList<SMSMessage>& messages, const MessageKeySet& seenReceived,
                            const MessageKeySet& seenFailed, const QHash<QString, std::optional<QString>>& contactNames) {
    QHash<QString, qsizetype> indexOfKey;
    QList<QList<SMSMessage>> groups;
    QStringList keys;
    for (const SMSMessage& m : messages) {
        const QString key = normalizedPhoneKey(m.phone);
        auto it = indexOfKey.find(key);
        if (it == indexOfKey.end()) {
            // The map holds a position in groups rather than a pointer, since growing the list can
            // move its elements. The groups and keys lists grow together and share that position.
            it = indexOfKey.insert(key, groups.size());
            groups.push_back({});
            keys.push_back(key);
        }
        groups[*it].push_back(m);
    }
    Grouping g;
    g.conversations.reserve(groups.size());
    for (qsizetype i = 0; i < groups.size(); ++i) {
        QList<SMSMessage>& list = groups[i];
        // Newest first, which the uses of list.first() below rely on; messages with the same
        // timestamp keep their incoming order.
        std::stable_sort(list.begin(), list.end(),
                         [](const SMSMessage& a, const SMSMessage& b) { return a.timestamp > b.timestamp; });
        SMSConversation c;
        for (const SMSMessage& m : list) {
            if (m.direction == SMSDirection::received && !seenReceived.contains(m.key())) ++c.unreadCount;
            // A failure counts until its key is in seenFailed, independently of the unread count.
            // Only unread messages are also summed over the conversations.
            if (m.delivery == SMSDelivery::failed && !seenFailed.contains(m.key())) ++c.unseenFailedCount;
            c.channels.insert(m.channel);
        }
        c.phone = keys[i];
        // A group is created only together with its first message, so the list is never empty
        // here.
        c.lastMessage = list.first();
        // The key has lost its prefix, so the number is shown as the newest message spells it.
        c.displayPhone = list.first().phone;
        if (auto name = contactNames.constFind(c.phone); name != contactNames.cend()) c.contactName = *name;
        // Moving empties the list, so this must stay after the last use of it.
        c.messages = std::move(list);
        g.unreadCount += c.unreadCount;
        g.conversations.push_back(std::move(c));
    }
    std::stable_sort(g.conversations.begin(), g.conversations.end(),
                     [](const SMSConversation& a, const SMSConversation& b) {
                         // Dereferencing is sound because the loop above gives every conversation
                         // a last message.
                         return a.lastMessage->timestamp > b.lastMessage->timestamp;
                     });
    return g;
}

}  // namespace mesvani

// Only API and network errors carry their own text; the other kinds have fixed sentences, and any
// text held with them is not shown.
QString MesvaniError::errorDescription() const {
    switch (kind) {
    case Kind::apiError: return QStringLiteral("Mesvani: ") + text;
    case Kind::networkError: return QStringLiteral("Network error: ") + text;
    case Kind::notConfigured:
        return QStringLiteral("Messaging is not configured. Add your API secret in Settings → Messaging.");
    case Kind::invalidPhone: return QStringLiteral("Invalid phone number.");
    case Kind::emptyMessage: return QStringLiteral("Message cannot be empty.");
    case Kind::noDevice: return QStringLiteral("No device selected. Configure a default device in Settings → Messaging.");
    case Kind::noWhatsAppAccount:
        return QStringLiteral("No WhatsApp account selected. Configure a WhatsApp account in Settings → Messaging.");
    }
    // Reached only by a kind without a case. With no default in the switch, compilers can warn
    // when a new kind is not handled.
    return {};
}
