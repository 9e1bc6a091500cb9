// The gateway's records as the client reads them, the gateway's clock, the two number
// normalisations, the digest and the grouping.
#include "messaging/records.hpp"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

namespace {

// The zone is given explicitly so that expected instants do not depend on the time zone of the
// machine running the tests.
QDateTime utc(int y, int mo, int d, int h, int mi = 0) { return QDateTime(QDate(y, mo, d), QTime(h, mi), QTimeZone::utc()); }
QByteArray bytes(const char* text) { return QByteArray(text); }

}  // namespace

// One table per reader: each row is an answer body and what the envelope makes of it.
TEST(MesvaniRecords, EnvelopeAndRecordStrengthTable) {
    // A status of 0 stands for one that could not be read, and count is the number of records that
    // survive decoding.
    struct Row {
        const char* what;
        const char* body;
        qint64 status;
        qsizetype count;
    };
    // Status and list are judged separately. " 200" and "200a" read as 0 while the envelope still
    // decodes, and a record that fails leaves status 200 with an empty list. In the "created as
    // text" row the good record 1 is lost along with record 2, so one bad record costs the whole
    // list.
    const Row sent[] = {
        {"plain list", R"({"status":200,"message":"ok","data":[{"id":1},{"id":2,"recipient":"1"}]})", 200, 2},
        {"status as text", R"({"status":"200","data":[{"id":1}]})", 200, 1},
        {"status with a blank", R"({"status":" 200","data":[{"id":1}]})", 0, 1},
        {"status with letters", R"({"status":"200a","data":[]})", 0, 0},
        {"paged form", R"({"status":200,"data":{"total":9,"data":[{"id":1},{"id":2},{"id":3}]}})", 200, 3},
        {"data null", R"({"status":200,"data":null})", 200, 0},
        {"created as text fails the list", R"({"status":200,"data":[{"id":1},{"id":2,"created":"5"}]})", 200, 0},
        {"sim as text fails the list", R"({"status":200,"data":[{"id":1,"sim":"1"}]})", 200, 0},
        {"id as text fails the list", R"({"status":200,"data":[{"id":"1"}]})", 200, 0},
        {"status_code as a number is none", R"({"status":200,"data":[{"id":1,"status_code":5}]})", 200, 1},
        {"nulls are none", R"({"status":200,"data":[{"id":1,"recipient":null,"created":null}]})", 200, 1},
        {"fractional id fails", R"({"status":200,"data":[{"id":1.5}]})", 200, 0},
    };
    // The assertion comes before the dereferences because an envelope that did not decode has no
    // status or data to look at. The row's label is streamed to name the failing case.
    for (const Row& r : sent) {
        auto e = mesvani::decodeListResponse<MesvaniSentMessage>(bytes(r.body), mesvani::kMaxListRecords);
        ASSERT_TRUE(e) << r.what;
        EXPECT_EQ(e->status, r.status) << r.what;
        EXPECT_EQ(e->data.size(), r.count) << r.what;
    }
    // A root that is not an object does not read at all.
    for (const char* body : {"[{\"status\":200}]", "not json", "200", ""})
        EXPECT_FALSE(mesvani::decodeListResponse<MesvaniSentMessage>(bytes(body), 200)) << body;

    // Received SMS: tolerant fields, "sender" before "phone".
    const Row received[] = {
        {"sender wins", R"({"status":200,"data":[{"id":1,"sender":"111","phone":"222"}]})", 200, 1},
        {"mistyped fields are none", R"({"status":200,"data":[{"id":1,"sender":5,"phone":"222","sim":"2","created":"9"}]})", 200, 1},
    };
    auto a = mesvani::decodeListResponse<MesvaniReceivedMessage>(bytes(received[0].body), 200);
    // The size check guards the indexing below it, since a fatal assertion leaves the test before
    // data[0] is touched.
    ASSERT_TRUE(a && a->data.size() == 1);
    EXPECT_EQ(a->data[0].phone, "111");
    auto b = mesvani::decodeListResponse<MesvaniReceivedMessage>(bytes(received[1].body), 200);
    ASSERT_TRUE(b && b->data.size() == 1);
    // The sender here is the number 5, which counts as absent, so the reader falls through to
    // "phone". For a sent message a mistyped field such as "sim" would have emptied the list
    // instead.
    EXPECT_EQ(b->data[0].phone, "222");
    EXPECT_FALSE(b->data[0].sim);
    // "created" is the text "9", so it is dropped rather than converted, and the timestamp becomes
    // that of server epoch 0, not 9.
    EXPECT_EQ(b->data[0].toSMSMessage().timestamp, mesvani::dateFromServerEpoch(0));

    // Devices: the name's fallback, the model's two keys, a mistyped name empties the list.
    auto d = mesvani::decodeListResponse<SMSDevice>(
        bytes(R"({"status":200,"data":[{"unique":"a","manufacturer":"Acme","model":"X"},{"unique":"b","manufacturer":3,"model":"Y"},{"unique":"c"}]})"),
        100);
    ASSERT_TRUE(d && d->data.size() == 3);
    // Both "manufacturer" and "model" are present for this device, and the manufacturer's text is
    // the one shown in brackets after the fallback name.
    EXPECT_EQ(d->data[0].displayName(), "Unknown Device (Acme)");
    // The manufacturer is the number 3 here, so it is passed over and the "model" key supplies the
    // value without failing the record.
    EXPECT_EQ(d->data[1].model, "Y");
    EXPECT_EQ(d->data[2].displayName(), "Unknown Device");
    // A wrong type is forgiven for "manufacturer" but not for "name": the 7 in the second device
    // also discards the valid device "a".
    auto bad = mesvani::decodeListResponse<SMSDevice>(bytes(R"({"status":200,"data":[{"unique":"a"},{"unique":"b","name":7}]})"), 100);
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->data.isEmpty());

    // WhatsApp accounts: display names and the keys written back.
    const WhatsAppAccount named{"u", "Shop", "+40", std::nullopt};
    EXPECT_EQ(named.displayName(), "Shop (+40)");
    // An empty name is still a name, so it is shown as it is. Only an absent name and phone, as in
    // the next check, fall back to the unique id. The extra parentheses keep the macro from
    // splitting the braces at their commas.
    EXPECT_EQ((WhatsAppAccount{"u", "", "", std::nullopt}).displayName(), "");
    EXPECT_EQ((WhatsAppAccount{"u", std::nullopt, std::nullopt, std::nullopt}).displayName(), "u");
    // QJsonObject returns its keys sorted, which fixes the expected order. The absent fourth field
    // leaves no key behind.
    EXPECT_EQ(named.toJson().keys(), (QStringList{"name", "phone", "unique"}));
}

TEST(MesvaniRecords, ListsAndUsageAreBoundedAgainstAFlood) {
    QJsonArray many;
    // Each id equals its position, so the last id kept shows which end of the list was cut.
    for (int i = 0; i < 5000; ++i) many.append(QJsonObject{{"id", i}});
    const QByteArray body = QJsonDocument(QJsonObject{{"status", 200}, {"data", many}}).toJson(QJsonDocument::Compact);
    auto e = mesvani::decodeListResponse<MesvaniWAReceivedMessage>(body, mesvani::kMaxListRecords);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data.size(), mesvani::kMaxListRecords);
    // Ids start at 0, so a last id of the limit minus one proves that the first records were kept
    // and the tail dropped.
    EXPECT_EQ(e->data.last().id, mesvani::kMaxListRecords - 1);

    QJsonObject usage;
    // The padding makes names such as item0007, so 1000 distinct keys go in and none overwrites
    // another.
    for (int i = 0; i < 1000; ++i) usage.insert(QStringLiteral("item%1").arg(i, 4, 10, QLatin1Char('0')), i);
    QString why;
    auto plan = mesvani::readSubscription(
        QJsonDocument(QJsonObject{{"status", 200}, {"data", QJsonObject{{"usage", usage}}}}).toJson(), &why);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->usage.size(), mesvani::kMaxUsageItems);

    EXPECT_FALSE(mesvani::decodeListResponse<SMSDevice>(QByteArray(mesvani::kMaxBodyBytes + 1, ' '), 100));
}

TEST(MesvaniRecords, SubscriptionReading) {
    QString why;
    auto plan = mesvani::readSubscription(
        bytes(R"({"status":200,"data":{"name":"Pro","usage":{"wa":{"used":3,"limit":25},"Sms":7,"x":"skip"}}})"), &why);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->name, "Pro");
    // A usage entry may be an object or a bare number. "wa" gives 3 used of 25, "Sms" gives 7 with
    // -1 for no limit, and the text under "x" is skipped without failing the plan. "Sms" comes
    // first because capitals sort before small letters.
    EXPECT_EQ(plan->usage, (QList<MesvaniUsageItem>{{"Sms", 7, -1}, {"wa", 3, 25}}));
    // The status must be a JSON number here, although the list reader accepts "200" as text. The
    // refusal leaves the reason empty, whereas the unparsable body below fills it, so a caller can
    // tell the two apart.
    EXPECT_FALSE(mesvani::readSubscription(bytes(R"({"status":"200","data":{}})"), &why));
    EXPECT_TRUE(why.isEmpty());
    EXPECT_FALSE(mesvani::readSubscription(bytes("<html>"), &why));
    EXPECT_FALSE(why.isEmpty());
    // An empty data object still counts as a plan; just the missing name is replaced, by
    // "Unknown".
    auto unnamed = mesvani::readSubscription(bytes(R"({"status":200,"data":{}})"), &why);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->name, "Unknown");
}

// The gateway writes Bucharest's wall clock as if it were UTC; the offset is looked up at
// that plain reading, so the hours beside a change can land an hour apart from a conversion
// that looks it up at the result.
TEST(MesvaniRecords, BucharestClockTable) {
    // The plain value is Bucharest's wall clock labelled as UTC, and the expected value is the
    // real instant after the offset is taken off.
    struct Row {
        const char* what;
        QDateTime plain;
        QDateTime expected;
    };
    // In spring the offset goes from 2 to 3 hours at 01:00 UTC, so 00:30 minus 2 and 01:30 minus 3
    // both give 22:30. In autumn it goes back, so 00:30 minus 3 gives 21:30 and 01:30 minus 2
    // gives 23:30, two hours apart.
    const Row rows[] = {
        {"winter", utc(2024, 1, 15, 12), utc(2024, 1, 15, 10)},
        {"summer", utc(2024, 7, 15, 12), utc(2024, 7, 15, 9)},
        {"spring change, just before 01:00 UTC", utc(2024, 3, 31, 0, 30), utc(2024, 3, 30, 22, 30)},
        {"spring change, just after 01:00 UTC", utc(2024, 3, 31, 1, 30), utc(2024, 3, 30, 22, 30)},
        {"autumn change, just before 01:00 UTC", utc(2024, 10, 27, 0, 30), utc(2024, 10, 26, 21, 30)},
        {"autumn change, just after 01:00 UTC", utc(2024, 10, 27, 1, 30), utc(2024, 10, 26, 23, 30)},
    };
    for (const Row& r : rows)
        EXPECT_EQ(mesvani::dateFromServerEpoch(r.plain.toSecsSinceEpoch()), r.expected) << r.what;
    // Far out of range still gives a valid instant.
    EXPECT_TRUE(mesvani::dateFromServerEpoch(LLONG_MAX).isValid());
    // At both extremes the count of seconds no longer fits 64 bits once turned into milliseconds,
    // so the range has to be handled before that arithmetic.
    EXPECT_TRUE(mesvani::dateFromServerEpoch(LLONG_MIN).isValid());
}

TEST(MesvaniRecords, DeliveryRuleTable) {
    // The current time is passed in as a fixed value, which makes the age limit testable to the
    // second.
    const QDateTime now = utc(2024, 5, 1, 12);
    // These two sit on either side of the one-hour limit: at 3599 seconds a sent SMS without a
    // code is still checking, and at exactly 3600 it becomes unconfirmed.
    const QDateTime fresh = now.addSecs(-3599);
    const QDateTime old = now.addSecs(-3600);
    struct Row {
        const char* status;
        std::optional<QString> code;
        QDateTime when;
        SMSDelivery sms;
        SMSDelivery wa;
    };
    // Status and code are compared without regard to case. For a sent SMS the code is considered
    // before the age: "sms_delivered" settles an old message, and the unfamiliar "OTHER" makes
    // even a fresh one unconfirmed instead of checking.
    const Row rows[] = {
        {"Sending", std::nullopt, fresh, SMSDelivery::sending, SMSDelivery::sending},
        {"PENDING", std::nullopt, fresh, SMSDelivery::queued, SMSDelivery::queued},
        {"queued", std::nullopt, fresh, SMSDelivery::queued, SMSDelivery::queued},
        {"FaIlEd", std::nullopt, fresh, SMSDelivery::failed, SMSDelivery::failed},
        {"DeLiVeReD", std::nullopt, fresh, SMSDelivery::delivered, SMSDelivery::delivered},
        {"sent", QStringLiteral("sms_delivered"), old, SMSDelivery::delivered, SMSDelivery::whatsAppSent},
        {"sent", QStringLiteral("SMS_FAILED"), old, SMSDelivery::failed, SMSDelivery::whatsAppSent},
        {"sent", QStringLiteral("OTHER"), fresh, SMSDelivery::unconfirmed, SMSDelivery::whatsAppSent},
        {"sent", std::nullopt, fresh, SMSDelivery::checking, SMSDelivery::whatsAppSent},
        {"sent", std::nullopt, old, SMSDelivery::unconfirmed, SMSDelivery::whatsAppSent},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(mesvani::smsDelivery(r.status, r.code, r.when, now), r.sms) << r.status;
        // The WhatsApp rule receives the status alone, so neither code nor age can alter its
        // result.
        EXPECT_EQ(mesvani::whatsAppDelivery(r.status), r.wa) << r.status;
    }
}

TEST(MesvaniRecords, NumberForSendingTable) {
    // A leading 00 must be tried before a single 0: "0012345" becomes +12345, while "0123 45"
    // becomes +4012345. A number with neither prefix just gains a plus, and the bracketed 0 in
    // "+40 (0) 722" is kept as a digit. Input without any digit comes back unchanged, blanks
    // included, and non-Latin digits count as digits.
    const std::pair<QString, QString> rows[] = {
        {"0123 45", "+4012345"},
        {"0012345", "+12345"},
        {"+1 (23) 4-5", "+12345"},
        {"12345", "+12345"},
        {"0722 111 222", "+40722111222"},
        {"00 40 722 111 222", "+40722111222"},
        {" +40 (0) 722 111 222 ", "+400722111222"},
        {"722111222", "+722111222"},
        {"00", "+"},
        {"0", "+40"},
        {"", ""},
        {"   ", "   "},
        {"abc", "abc"},
        {"+", "+"},
        {QString::fromUtf8("\u0667\u0668\u0669"), QString::fromUtf8("+\u0667\u0668\u0669")},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(mesvani::normalizePhoneForSending(in), out) << in.toStdString();
}

TEST(MesvaniRecords, ConversationKeyTable) {
    // The first three spellings share their last nine digits, 722111222, and so share a key. A
    // shorter number is its own key, and text without digits gives the empty key.
    const std::pair<QString, QString> rows[] = {
        {"+40 722 111 222", "722111222"}, {"0722111222", "722111222"}, {"0040722111222", "722111222"},
        {"1234", "1234"},                 {"abc", ""},                 {"", ""},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(mesvani::normalizedPhoneKey(in), out) << in.toStdString();
}

namespace {

// Direction and channel are derived from the kind, so a test message cannot contradict itself. The
// status follows from the direction, which therefore has to be set first.
SMSMessage msg(MessageKind kind, qint64 id, const QString& phone, QDateTime when, SMSDelivery delivery = SMSDelivery::none) {
    SMSMessage m;
    m.kind = kind;
    m.id = id;
    m.phone = phone;
    m.timestamp = when;
    m.delivery = delivery;
    m.direction = kind == MessageKind::smsReceived || kind == MessageKind::waReceived ? SMSDirection::received : SMSDirection::sent;
    m.channel = kind == MessageKind::waSent || kind == MessageKind::waReceived ? MessageChannel::whatsapp : MessageChannel::sms;
    m.status = m.direction == SMSDirection::received ? QStringLiteral("received") : QStringLiteral("sent");
    return m;
}

}  // namespace

TEST(MesvaniRecords, GroupingJoinsNumbersAndChannelsAndCounts) {
    const QDateTime t = utc(2024, 5, 1, 12);
    // Three spellings of one number should meet in one conversation, across SMS and WhatsApp. Id 1
    // appears in two kinds on purpose.
    const QList<SMSMessage> list{
        msg(MessageKind::smsSent, 1, "+40722111222", t),
        msg(MessageKind::waReceived, 1, "0722111222", t.addSecs(60)),
        msg(MessageKind::smsReceived, 2, "0722 111 222", t.addSecs(60)),
        msg(MessageKind::smsSent, 3, "1234", t.addSecs(-60), SMSDelivery::failed),
        msg(MessageKind::smsReceived, 4, "no digits", t.addSecs(-120)),
    };
    // The second argument holds the received messages already seen, the third the failures already
    // acknowledged, and the last the contact names by normalised key, not by the number as
    // written.
    const auto g = mesvani::groupConversations(list, {{MessageKind::smsReceived, 2}}, {}, {{"1234", QString("Ana")}, {"", std::nullopt}});
    // The conversations are ordered by their newest message: 60 seconds after t, then 60 before,
    // then 120 before.
    ASSERT_EQ(g.conversations.size(), 3);
    const SMSConversation& c = g.conversations[0];
    EXPECT_EQ(c.phone, "722111222");
    EXPECT_EQ(c.channels, (QSet<MessageChannel>{MessageChannel::sms, MessageChannel::whatsapp}));
    // Equal times keep their input order: the WhatsApp message came first.
    EXPECT_EQ(c.messages[0].kind, MessageKind::waReceived);
    // The number is shown as the newest message spells it, not as the key or as the older
    // "+40722111222".
    EXPECT_EQ(c.displayPhone, "0722111222");
    // Of the two received messages here, SMS 2 is marked as seen, which leaves the WhatsApp one.
    EXPECT_EQ(c.unreadCount, 1);
    EXPECT_EQ(g.conversations[1].phone, "1234");
    EXPECT_EQ(g.conversations[1].unseenFailedCount, 1);
    EXPECT_EQ(g.conversations[1].unreadCount, 0);
    EXPECT_EQ(g.conversations[1].contactName, "Ana");
    // A sender without digits is not dropped but is grouped under the empty key.
    EXPECT_EQ(g.conversations[2].phone, "");
    EXPECT_EQ(g.conversations[2].contactName, std::nullopt);
    // The total adds the unread WhatsApp message and the unseen one from "no digits".
    EXPECT_EQ(g.unreadCount, 2);

    const auto empty = mesvani::groupConversations({}, {}, {}, {});
    EXPECT_TRUE(empty.conversations.isEmpty());
    EXPECT_EQ(mesvani::payloadDigest({}).signature, 0u);
}

// The four lists number their messages on their own: a received SMS and a sent SMS with ids
// that the old id offsets would have made equal stay two messages.
TEST(MesvaniRecords, MessagesAreKnownByListAndId) {
    const QDateTime t = utc(2024, 5, 1, 12);
    // Both messages share a number and a time, so they land in one conversation and both counters
    // can be read from its first entry.
    const QList<SMSMessage> list{msg(MessageKind::smsSent, 100000005, "111111111", t, SMSDelivery::failed),
                                 msg(MessageKind::smsReceived, 5, "111111111", t)};
    const auto d = mesvani::payloadDigest(list);
    EXPECT_EQ(d.receivedIds, (MessageKeySet{{MessageKind::smsReceived, 5}}));
    // Seeing the received one acknowledges no failure; acknowledging the failure sees nothing.
    const auto g = mesvani::groupConversations(list, {{MessageKind::smsReceived, 5}}, {}, {});
    EXPECT_EQ(g.conversations[0].unseenFailedCount, 1);
    // The seen set is empty this time, so the received message stays unread while the failure is
    // cleared.
    const auto h = mesvani::groupConversations(list, {}, {{MessageKind::smsSent, 100000005}}, {});
    EXPECT_EQ(h.conversations[0].unreadCount, 1);
    EXPECT_EQ(h.conversations[0].unseenFailedCount, 0);
}

TEST(MesvaniRecords, DigestIgnoresOrderAndCoversOnlyItsFields) {
    const QDateTime t = utc(2024, 5, 1, 12);
    const QList<SMSMessage> base{msg(MessageKind::smsSent, 1, "111", t), msg(MessageKind::smsReceived, 2, "222", t)};
    const quint64 s = mesvani::payloadDigest(base).signature;
    EXPECT_EQ(mesvani::payloadDigest({base[1], base[0]}).signature, s);
    // Text, time and phone lie outside the signature, so a change in these alone cannot be noticed
    // by comparing signatures.
    auto textChanged = base;
    textChanged[0].message = "other";
    textChanged[0].timestamp = t.addSecs(5);
    textChanged[0].phone = "999";
    EXPECT_EQ(mesvani::payloadDigest(textChanged).signature, s);
    // Each entry alters one field that the signature must cover. Setting an empty reason counts as
    // a change, because it differs from a reason that was never set.
    const std::function<void(SMSMessage&)> changes[] = {
        [](SMSMessage& m) { m.status = "failed"; },
        [](SMSMessage& m) { m.statusReason = QString(); },
        [](SMSMessage& m) { m.statusCode = QString("X"); },
        [](SMSMessage& m) { m.delivery = SMSDelivery::failed; },
        [](SMSMessage& m) { m.id = 9; },
        [](SMSMessage& m) { m.kind = MessageKind::waSent; },
    };
    for (const auto& change : changes) {
        // A fresh copy for each change keeps the alterations from adding up, so every field has to
        // move the signature by itself.
        auto changed = base;
        change(changed[0]);
        EXPECT_NE(mesvani::payloadDigest(changed).signature, s);
    }
    // The same message is added twice because a digest that merely XORed its entries would cancel
    // the pair and miss it.
    auto extra = base;
    extra.push_back(base[0]);
    extra.push_back(base[0]);
    EXPECT_NE(mesvani::payloadDigest(extra).signature, s);
}

TEST(MesvaniRecords, ErrorTexts) {
    EXPECT_EQ(MesvaniError::network("HTTP 404").errorDescription(), "Network error: HTTP 404");
    EXPECT_EQ(MesvaniError::api("x").errorDescription(), "Mesvani: x");
    // This kind carries no text of its own and yields a fixed sentence, decoded as UTF-8 because
    // of the arrow.
    EXPECT_EQ((MesvaniError{MesvaniError::Kind::noDevice, {}}).errorDescription(),
              QString::fromUtf8("No device selected. Configure a default device in Settings → Messaging."));
}
