// Daily usage reports: what is stored after every change, which flush sends what, what a
// refused report keeps, and the report's body. The portal is the HTTPS stand-in on the
// loopback, verified against a test authority; the days come from a hand-set clock.
#include "maintenance/tests/portaltest.hpp"
#include "maintenance/usagestatsmanager.hpp"
#include "settings/tests/support.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

using maintenancetest::PortalStandIn;
using maintenancetest::TestPki;
using testsupport::within;

class Usage : public maintenancetest::PortalTest {
protected:
    void SetUp() override {
        PortalTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the lines below would go on to use a portal that may not be there.
        if (HasFatalFailure()) return;
        portal_->otherwise = {200, "{}", false};
        defaultsFile_ = home_.path() + "/defaults.ini";
        clock_ = QDateTime(QDate(2026, 3, 1), QTime(10, 0), QTimeZone("Europe/Berlin"));
    }

    std::unique_ptr<UsageStatsManager> make(bool realMachineId = false) {
        UsageStatsManager::Seams seams;
        seams.serverBaseURL = portal_->url();
        seams.extraAuthorities = pki_->authorities();
        // Reads clock_ at each call, so nextDay() moves the time of a manager that already exists.
        seams.now = [this] { return clock_; };
        seams.defaultsFile = defaultsFile_;
        // With the fixed identifier the body can be compared exactly; realMachineId leaves the
        // seam unset so that the manager finds its own.
        if (!realMachineId) seams.machineId = [] { return QStringLiteral("ab12"); };
        return std::make_unique<UsageStatsManager>(seams);
    }
    void flush(UsageStatsManager& m) {
        bool done = false;
        m.maybeFlush([&] { done = true; });
        // A fatal assertion leaves only this helper, so after a time-out the calling test still
        // runs its own checks.
        ASSERT_TRUE(within(20000, [&] { return done; }));
    }
    void nextDay() { clock_ = clock_.addDays(1); }
    // Gives an empty array when the key has never been written, which the first test uses to show
    // that nothing was stored.
    QByteArray stored() const { return QSettings(defaultsFile_, QSettings::IniFormat).value(UsageStatsManager::storageKey).toByteArray(); }
    // An index past the end gives an empty object instead of a crash, so tests check the number of
    // requests before they trust the values.
    QJsonObject body(int i) const { return QJsonDocument::fromJson(portal_->requests.value(i).body).object(); }

    QString defaultsFile_;
    QDateTime clock_;
};

TEST_F(Usage, ADayWithoutActivityIsNeverSentAndOnlyMovesTheDay) {
    auto m = make();
    EXPECT_EQ(m->data().reportDate, "2026-03-01");
    EXPECT_TRUE(stored().isEmpty()) << "a first launch stores nothing";
    flush(*m);  // the same day: nothing to do
    EXPECT_TRUE(stored().isEmpty());
    nextDay();
    flush(*m);
    EXPECT_TRUE(portal_->requests.isEmpty());
    EXPECT_EQ(m->data().reportDate, "2026-03-02");
    // The flush date moves although no request went out: an empty day counts as dealt with.
    EXPECT_EQ(m->data().lastFlushDate, "2026-03-02");
    EXPECT_FALSE(m->data().hasActivity());
    // The roll-over is stored, and a new launch reads it back.
    EXPECT_EQ(make()->data(), m->data());
}

TEST_F(Usage, ARefusedReportKeepsTheDayAndTheNextAcceptedOneCarriesTheFirstDay) {
    auto m = make();
    m->recordCallInitiated();
    m->recordCallInitiated();
    m->recordCallReceived();
    // Every change is stored at once: a new launch (after a crash) has it all.
    EXPECT_EQ(make()->data(), m->data());

    struct Failure {
        PortalStandIn::Answer answer;
        QString line;
    };
    // A redirect is a refusal just like a server error. The last case has no status at all: the
    // connection closes without an answer, so the log line carries the network error's name.
    const Failure failures[] = {
        {{500, "{}", false}, "[Usage] report POST failed: HTTP 500"},
        {{302, "{}", false}, "[Usage] report POST failed: HTTP 302"},
        {{0, {}, true}, "[Usage] report POST error: RemoteHostClosedError"},
    };
    for (const Failure& f : failures) {
        nextDay();
        log_.clear();
        // One scripted answer for the one request expected in this round; the flush after the loop
        // scripts nothing of its own and gets the 200 set in SetUp.
        portal_->script = {f.answer};
        const qsizetype before = portal_->requests.size();
        flush(*m);
        EXPECT_EQ(portal_->requests.size(), before + 1);
        EXPECT_TRUE(log_.contains(f.line)) << log_.lines().join("\n").toStdString();
        EXPECT_EQ(m->data().reportDate, "2026-03-01") << "the refused day keeps collecting";
        // Recorded after each refusal, so the three rounds add 3 x 30 = 90 seconds to the first
        // day's report.
        m->recordTalkSeconds(30);
    }
    nextDay();
    log_.clear();
    flush(*m);
    const QJsonObject b = body(static_cast<int>(portal_->requests.size()) - 1);
    EXPECT_EQ(b.value("report_date").toString(), "2026-03-01");
    EXPECT_EQ(b.value("calls_initiated").toInt(), 2);
    EXPECT_EQ(b.value("calls_received").toInt(), 1);
    EXPECT_EQ(b.value("talk_seconds").toInt(), 90);
    EXPECT_TRUE(log_.contains("[Usage] Flushed report for 2026-03-01"));
    // Accepted: a fresh snapshot for today, stored.
    EXPECT_EQ(m->data().reportDate, "2026-03-05");
    EXPECT_EQ(m->data().callsInitiated, 0);
    EXPECT_FALSE(m->data().hasActivity());
    EXPECT_EQ(make()->data(), m->data());

    const PortalStandIn::Request& r = portal_->requests.last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/talvane-phone/usage");
    EXPECT_EQ(r.headers.value("content-type"), "application/json");
    EXPECT_EQ(r.headers.value("accept"), "application/json");
}

TEST_F(Usage, CountsRecordedWhileTheReportIsOnItsWayOpenTheNextDay) {
    auto m = make();
    m->recordCallInitiated();
    nextDay();
    portal_->onRequest = [&m](const PortalStandIn::Request&) {
        m->recordCallInitiated();
        m->recordSMSSent();
        m->maybeFlush();  // a timer firing meanwhile sends nothing
    };
    flush(*m);
    ASSERT_EQ(portal_->requests.size(), 1);
    // The body was fixed before the handler ran: it has the first call only and no message.
    EXPECT_EQ(body(0).value("calls_initiated").toInt(), 1);
    EXPECT_EQ(body(0).value("sms_sent").toInt(), 0);
    // The accepted report took the first day; what came during the send is today's.
    EXPECT_EQ(m->data().reportDate, "2026-03-02");
    // One, not two: the call already sent is taken off and the one made during the send stays.
    EXPECT_EQ(m->data().callsInitiated, 1);
    EXPECT_EQ(m->data().smsSent, 1);
    EXPECT_EQ(m->data().featureUsage.value("messaging"), 1);
    EXPECT_TRUE(m->data().active);
    EXPECT_EQ(make()->data(), m->data());
    // Sent once, on the next day.
    portal_->onRequest = nullptr;
    nextDay();
    flush(*m);
    ASSERT_EQ(portal_->requests.size(), 2);
    EXPECT_EQ(body(1).value("report_date").toString(), "2026-03-02");
    EXPECT_EQ(body(1).value("calls_initiated").toInt(), 1);
}

TEST_F(Usage, TheReportBodyAveragesRoundsAndNamesTheOffset) {
    struct Case {
        const char* what;
        std::function<void(UsageStatsManager&)> record;
        QJsonObject quality;
    };
    // A null average differs from 0 and from a missing key; the whole quality object is compared,
    // so all three are told apart.
    const QJsonValue null = QJsonValue::Null;
    const Case cases[] = {
        {"no quality sample", [](UsageStatsManager& m) { m.recordCallMissed(); },
         QJsonObject{{"samples", 0}, {"avg_mos", null}, {"worst_mos", null}, {"avg_jitter_ms", null},
                     {"avg_packet_loss_pct", null}}},
        {"two calls", [](UsageStatsManager& m) {
             // The averages are (4.2 + 3.6) / 2 = 3.9, (10 + 20) / 2 = 15 and (1 + 0) / 2 = 0.5.
             m.recordCallQuality(4.2, 10, 1);
             m.recordCallQuality(3.6, 20, 0);
         },
         QJsonObject{{"samples", 2}, {"avg_mos", 3.9}, {"worst_mos", 3.6}, {"avg_jitter_ms", 15},
                     {"avg_packet_loss_pct", 0.5}}},
        {"halves go away from zero", [](UsageStatsManager& m) {
             // These values are exact in binary, so the averages 2.125, 10.125 and 0.625 are true
             // ties at two decimals. They must give 2.13, 10.13 and 0.63, where rounding to even
             // would give 2.12, 10.12 and 0.62.
             m.recordCallQuality(2.0, 10.125, 0.625);
             m.recordCallQuality(2.25, 10.125, 0.625);
         },
         QJsonObject{{"samples", 2}, {"avg_mos", 2.13}, {"worst_mos", 2.0}, {"avg_jitter_ms", 10.13},
                     {"avg_packet_loss_pct", 0.63}}},
        {"the worst is the lowest, wherever it came", [](UsageStatsManager& m) {
             // The lowest score comes last here and first in the case above, so keeping merely the
             // first or last sample would fail one of them. The average is 8.5 / 3, rounded to
             // 2.83.
             m.recordCallQuality(3.0, 0, 0);
             m.recordCallQuality(4.0, 0, 0);
             m.recordCallQuality(1.5, 0, 0);
         },
         QJsonObject{{"samples", 3}, {"avg_mos", 2.83}, {"worst_mos", 1.5}, {"avg_jitter_ms", 0},
                     {"avg_packet_loss_pct", 0}}},
    };
    for (const Case& c : cases) {
        // Without this, make() would load the snapshot that the previous case stored and mix its
        // samples into this one.
        QFile::remove(defaultsFile_);
        auto m = make();
        c.record(*m);
        nextDay();
        const qsizetype before = portal_->requests.size();
        flush(*m);
        ASSERT_EQ(portal_->requests.size(), before + 1) << c.what;
        EXPECT_EQ(body(static_cast<int>(before)).value("quality").toObject(), c.quality) << c.what;
    }

    // Messages, the feature count, the fixed keys, and the offset at sending time.
    struct Zone {
        QByteArray zone;
        QDate date;
        int minutes;
    };
    // Kolkata is 5 x 60 + 30 = 330 minutes ahead of UTC, Los Angeles in January 8 x 60 = 480
    // behind. The pair covers both signs and an offset that is not a whole hour.
    const Zone zones[] = {{"Asia/Kolkata", {2026, 3, 1}, 330}, {"America/Los_Angeles", {2026, 1, 10}, -480}};
    for (const Zone& z : zones) {
        QFile::remove(defaultsFile_);
        // At 23:00 in Los Angeles it is already 07:00 of the next day in UTC, so a report dated by
        // UTC would fail the report_date check below.
        clock_ = QDateTime(z.date, QTime(23, 0), QTimeZone(z.zone));
        auto m = make();
        m->recordSMSSent();
        m->recordWhatsAppSent();
        // The first argument counts SMS and the second WhatsApp; each call leaves one of them at
        // zero, so swapped counts would show.
        m->recordMessagesReceived(3, 0);
        m->recordMessagesReceived(0, 2);
        nextDay();
        const qsizetype before = portal_->requests.size();
        flush(*m);
        ASSERT_EQ(portal_->requests.size(), before + 1);
        const QJsonObject b = body(static_cast<int>(before));
        EXPECT_EQ(b.value("tz_offset_minutes").toInt(), z.minutes) << z.zone.constData();
        EXPECT_EQ(b.value("report_date").toString(), z.date.toString(Qt::ISODate));
        // Four recording calls give a count of only 2, so not every message call adds to the
        // feature. The extra parentheses keep the macro from splitting the braces at their comma.
        EXPECT_EQ(b.value("feature_usage").toObject(), (QJsonObject{{"messaging", 2}}));
        EXPECT_EQ(b.value("sms_sent").toInt(), 1);
        EXPECT_EQ(b.value("wa_sent").toInt(), 1);
        EXPECT_EQ(b.value("sms_received").toInt(), 3);
        EXPECT_EQ(b.value("wa_received").toInt(), 2);
        EXPECT_EQ(b.value("schema_version").toInt(), 1);
        EXPECT_EQ(b.value("platform").toString(), "linux");
        EXPECT_EQ(b.value("machine_id").toString(), "ab12");
        EXPECT_TRUE(b.value("active").toBool());
        // The flush date belongs to the stored snapshot only and must not reach the portal under
        // either spelling.
        EXPECT_FALSE(b.contains("lastFlushDate"));
        EXPECT_FALSE(b.contains("last_flush_date"));
    }
}

TEST_F(Usage, TheMachineIsNamedByItsApplicationIdentifierNeverItsRawId) {
    auto m = make(/*realMachineId=*/true);
    m->recordCallInitiated();
    nextDay();
    flush(*m);
    ASSERT_EQ(portal_->requests.size(), 1);
    const QString sent = body(0).value("machine_id").toString();
    // 64 lower-case hex digits are the length of a 256-bit value; a raw machine-id has 32 and
    // would not match.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(sent).hasMatch()) << sent.toStdString();
    QFile raw("/etc/machine-id");
    if (raw.open(QIODevice::ReadOnly)) {
        // Trimmed because the file ends in a newline: with it, the search below would miss an
        // identifier that was in the body.
        const QByteArray id = raw.readAll().trimmed();
        // Every byte array contains the empty one, so an empty identifier would make the next
        // check meaningless.
        ASSERT_FALSE(id.isEmpty());
        EXPECT_FALSE(portal_->requests[0].body.contains(id));
    }
}

TEST_F(Usage, AStoredSnapshotThatDoesNotDecodeGivesAFreshOne) {
    // The last sample has a value for each key but gives callsInitiated as the text "2": a wrong
    // type spoils the whole snapshot and is not converted.
    const QByteArray damaged[] = {
        "not json",
        R"({"reportDate":"2026-02-01"})",  // keys missing
        R"({"reportDate":"2026-02-01","lastFlushDate":"","callsInitiated":"2","callsReceived":0,"callsMissed":0,
            "talkSeconds":0,"smsSent":0,"smsReceived":0,"waSent":0,"waReceived":0,"qualitySamples":0,"mosSum":0,
            "worstMos":0,"jitterSumMs":0,"lossSumPct":0,"active":true,"featureUsage":{}})",
    };
    for (const QByteArray& bytes : damaged) {
        // The temporary QSettings is destroyed at the end of this statement, which writes the
        // value out before make() reads it.
        QSettings(defaultsFile_, QSettings::IniFormat).setValue(UsageStatsManager::storageKey, bytes);
        auto m = make();
        EXPECT_EQ(m->data().reportDate, "2026-03-01") << bytes.constData();
        EXPECT_FALSE(m->data().hasActivity()) << bytes.constData();
    }
}

}  // namespace
