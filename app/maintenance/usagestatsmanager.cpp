/*
 * Keeps one running tally of usage for a day and, once the date has changed, posts it as a JSON
 * report over HTTPS. The recording methods all go through record(), which changes the tally in
 * memory and stores it at once, so a restart resumes from the stored snapshot. A timer drives
 * maybeFlush(), which replaces the tally after the server accepts the report and otherwise leaves
 * it for a later attempt. While a report is on its way, new counts go into both the tally and a
 * second snapshot, and the outcome decides which of the two survives.
 */
#include "maintenance/usagestatsmanager.hpp"

#include "maintenance/machineid.hpp"
#include "settings/log.hpp"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLocale>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QSslConfiguration>
#include <QSysInfo>
#include <QTimer>

#include <cmath>
#include <memory>

namespace {

using tvplog::log;

// Each caller gets a short-lived QSettings, whose destructor writes pending changes, so a value
// set through the temporary is saved when the statement ends. An empty name selects the user's
// normal settings; a given one is read as an INI file.
std::unique_ptr<QSettings> userDefaults(const QString& file) {
    if (file.isEmpty())
        return std::make_unique<QSettings>(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"));
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
}

// Pairs a stored JSON key with the member it fills, so that writing, reading and the activity test
// walk the same table. Changing a key changes the stored format. reportBody() names its fields by
// hand and does not use these tables, so a new counter has to be added there too.
struct IntegerField {
    const char* key;
    qint64 UsageStatsSnapshot::*field;
};
constexpr IntegerField kCounters[] = {
    {"callsInitiated", &UsageStatsSnapshot::callsInitiated}, {"callsReceived", &UsageStatsSnapshot::callsReceived},
    {"callsMissed", &UsageStatsSnapshot::callsMissed},       {"talkSeconds", &UsageStatsSnapshot::talkSeconds},
    {"smsSent", &UsageStatsSnapshot::smsSent},               {"smsReceived", &UsageStatsSnapshot::smsReceived},
    {"waSent", &UsageStatsSnapshot::waSent},                 {"waReceived", &UsageStatsSnapshot::waReceived},
    {"qualitySamples", &UsageStatsSnapshot::qualitySamples},
};
struct RealField {
    const char* key;
    double UsageStatsSnapshot::*field;
};
// Kept apart from the counters because these may hold fractions, and because hasActivity() does
// not look at them.
constexpr RealField kSums[] = {
    {"mosSum", &UsageStatsSnapshot::mosSum},
    {"worstMos", &UsageStatsSnapshot::worstMos},
    {"jitterSumMs", &UsageStatsSnapshot::jitterSumMs},
    {"lossSumPct", &UsageStatsSnapshot::lossSumPct},
};

// A whole number as JSON gives it back: a double without a fraction, within 2^53.
std::optional<qint64> wholeNumber(const QJsonValue& v) {
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    // The range is tested before the cast, since converting a double that does not fit qint64 is
    // undefined. So 3.0 gives 3, while 3.5 gives none.
    if (d != std::floor(d) || std::fabs(d) > 9007199254740992.0) return std::nullopt;
    return static_cast<qint64>(d);
}

QString reportedVersion() {
    const QString v = QCoreApplication::applicationVersion();
    return v.isEmpty() ? QStringLiteral("1.0.0") : v;
}

// A key not yet in the map starts at 0, so its first use gives 1.
void featureInc(UsageStatsSnapshot& s, const QString& key) { s.featureUsage[key] += 1; }

}  // namespace

bool UsageStatsSnapshot::hasActivity() const {
    if (active || !featureUsage.isEmpty()) return true;
    for (const IntegerField& f : kCounters)
        if (this->*f.field > 0) return true;
    return false;
}

QJsonObject UsageStatsSnapshot::toJson() const {
    QJsonObject o{{"reportDate", reportDate}, {"lastFlushDate", lastFlushDate}, {"active", active}};
    for (const IntegerField& f : kCounters) o.insert(QLatin1String(f.key), this->*f.field);
    for (const RealField& f : kSums) o.insert(QLatin1String(f.key), this->*f.field);
    QJsonObject features;
    for (auto it = featureUsage.begin(); it != featureUsage.end(); ++it) features.insert(it.key(), it.value());
    o.insert("featureUsage", features);
    return o;
}

// All or nothing: one missing or wrongly typed field rejects the whole snapshot, and the
// constructor then starts from an empty one. Adding an entry to either table therefore makes
// snapshots stored without that key unreadable.
std::optional<UsageStatsSnapshot> UsageStatsSnapshot::fromJson(const QJsonObject& o) {
    UsageStatsSnapshot s;
    if (!o.value("reportDate").isString() || !o.value("lastFlushDate").isString() || !o.value("active").isBool() ||
        !o.value("featureUsage").isObject())
        return std::nullopt;
    s.reportDate = o.value("reportDate").toString();
    s.lastFlushDate = o.value("lastFlushDate").toString();
    s.active = o.value("active").toBool();
    for (const IntegerField& f : kCounters) {
        const auto n = wholeNumber(o.value(QLatin1String(f.key)));
        if (!n) return std::nullopt;
        s.*f.field = *n;
    }
    for (const RealField& f : kSums) {
        const QJsonValue v = o.value(QLatin1String(f.key));
        if (!v.isDouble()) return std::nullopt;
        s.*f.field = v.toDouble();
    }
    const QJsonObject features = o.value("featureUsage").toObject();
    for (auto it = features.begin(); it != features.end(); ++it) {
        const auto n = wholeNumber(it.value());
        if (!n) return std::nullopt;
        s.featureUsage.insert(it.key(), *n);
    }
    return s;
}

UsageStatsManager& UsageStatsManager::shared() {
    static UsageStatsManager* instance = new UsageStatsManager(Seams{});  // lives for the whole launch
    return *instance;
}

UsageStatsManager::UsageStatsManager(Seams seams, QObject* parent)
    : QObject(parent), seams_(std::move(seams)), network_(new QNetworkAccessManager(this)) {
    if (seams_.serverBaseURL.isEmpty()) seams_.serverBaseURL = QUrl(QStringLiteral(TALVANE_PORTAL_URL));
    if (!seams_.machineId) seams_.machineId = [] { return machineIdentifier(); };
    // Absent or malformed data does not parse to an object, which leaves data_ at its defaults.
    const QByteArray stored = userDefaults(seams_.defaultsFile)->value(storageKey).toByteArray();
    const QJsonDocument doc = QJsonDocument::fromJson(stored);
    if (auto loaded = doc.isObject() ? UsageStatsSnapshot::fromJson(doc.object()) : std::nullopt) data_ = *loaded;
    // Only an empty date is filled in. A loaded earlier date has to stay, because its difference
    // from today is what makes maybeFlush() report that day.
    if (data_.reportDate.isEmpty()) data_.reportDate = todayLocal();
}

UsageStatsManager::~UsageStatsManager() = default;

QDateTime UsageStatsManager::now() const { return seams_.now ? seams_.now() : QDateTime::currentDateTime(); }

// The C locale keeps the digits and form the same whatever the user's language; the text is
// compared for equality, stored, and sent as the report date.
QString UsageStatsManager::todayLocal() const {
    return QLocale::c().toString(now().date(), QStringLiteral("yyyy-MM-dd"));
}

// Calling this again replaces the repeating timer instead of adding a second one. The single shot
// gives an extra attempt that does not depend on the repeating interval.
void UsageStatsManager::start() {
    delete flushTimer_;
    flushTimer_ = new QTimer(this);
    flushTimer_->setInterval(flushIntervalMs);
    connect(flushTimer_, &QTimer::timeout, this, [this] { maybeFlush(); });
    flushTimer_->start();
    log(QStringLiteral("[Usage] Manager started (daily aggregate telemetry)"));
    QTimer::singleShot(firstFlushDelayMs, this, [this] { maybeFlush(); });
}

// `change` may run twice, on two different snapshots, so it must work from the snapshot it is
// given and have no other effect.
void UsageStatsManager::record(const std::function<void(UsageStatsSnapshot&)>& change) {
    change(data_);
    data_.active = true;
    if (carried_) {
        change(*carried_);
        carried_->active = true;
    }
    persist();
}

void UsageStatsManager::recordCallInitiated() {
    record([](UsageStatsSnapshot& s) { s.callsInitiated += 1; });
}
void UsageStatsManager::recordCallReceived() {
    record([](UsageStatsSnapshot& s) { s.callsReceived += 1; });
}
void UsageStatsManager::recordCallMissed() {
    record([](UsageStatsSnapshot& s) { s.callsMissed += 1; });
}
void UsageStatsManager::recordTalkSeconds(qint64 seconds) {
    record([seconds](UsageStatsSnapshot& s) { s.talkSeconds += seconds; });
}
void UsageStatsManager::recordCallQuality(double mos, double jitterAvgMs, double lossPct) {
    record([=](UsageStatsSnapshot& s) {
        // The sample count is tested before it is raised, so the first sample sets the worst value
        // whatever the field held before. With samples 4.2 and then 3.9, the worst goes to 4.2 and
        // then 3.9. The carried snapshot starts at no samples and so finds its own worst.
        if (s.qualitySamples == 0 || mos < s.worstMos) s.worstMos = mos;
        s.qualitySamples += 1;
        s.mosSum += mos;
        s.jitterSumMs += jitterAvgMs;
        s.lossSumPct += lossPct;
    });
}
void UsageStatsManager::recordSMSSent() {
    record([](UsageStatsSnapshot& s) {
        s.smsSent += 1;
        featureInc(s, QStringLiteral("messaging"));
    });
}
void UsageStatsManager::recordWhatsAppSent() {
    record([](UsageStatsSnapshot& s) {
        s.waSent += 1;
        featureInc(s, QStringLiteral("messaging"));
    });
}
void UsageStatsManager::recordMessagesReceived(int sms, int whatsApp) {
    record([=](UsageStatsSnapshot& s) {
        if (sms > 0) s.smsReceived += sms;
        if (whatsApp > 0) s.waReceived += whatsApp;
    });
}

void UsageStatsManager::persist() {
    userDefaults(seams_.defaultsFile)->setValue(storageKey, QJsonDocument(data_.toJson()).toJson(QJsonDocument::Compact));
}

// `done` means that this attempt is over, not that a report was accepted. When another flush is in
// flight it runs at once, without waiting for that one.
void UsageStatsManager::maybeFlush(std::function<void()> done) {
    if (flushInFlight_) {
        if (done) done();
        return;
    }
    const QString today = todayLocal();
    // Any other date counts as a new day, including an earlier one after the clock was set back.
    if (data_.reportDate == today) {
        if (done) done();
        return;
    }
    // A day without activity is closed without a request; the tally just moves on to today.
    if (!data_.hasActivity()) {
        data_.reportDate = today;
        data_.lastFlushDate = today;
        persist();
        if (done) done();
        return;
    }
    // Both members must be set before postReport(), which calls back before returning when the
    // address is unusable. Set afterwards, they would stay set and block later flushes.
    flushInFlight_ = true;
    carried_ = UsageStatsSnapshot{};
    const UsageStatsSnapshot sent = data_;
    QPointer<UsageStatsManager> self(this);
    postReport(sent, [self, sent, today, done = std::move(done)](bool accepted) {
        if (!self) return;
        self->flushInFlight_ = false;
        std::optional<UsageStatsSnapshot> carried = std::move(self->carried_);
        // Moving from an optional leaves it engaged, so without this reset record() would go on
        // writing to the carried snapshot.
        self->carried_.reset();
        // Say 5 calls were sent and 2 more came in meanwhile: data_ holds 7 and the carried
        // snapshot 2. On acceptance the new day opens with 2; on failure data_ keeps all 7 under
        // the old date for the next attempt.
        if (accepted && self->data_.reportDate == sent.reportDate) {
            // What was counted while the report was on its way is not in it: it opens the new day.
            self->data_ = carried.value_or(UsageStatsSnapshot{});
            self->data_.reportDate = today;
            self->data_.lastFlushDate = today;
            self->persist();
            log(QStringLiteral("[Usage] Flushed report for ") + sent.reportDate);
        }
        if (done) done();
    });
}

// Scales, rounds and scales back: 4.126 becomes 412.6, then 413, then 4.13.
double UsageStatsManager::roundedToHundredth(double x) { return std::round(x * 100.0) / 100.0; }

QJsonObject UsageStatsManager::reportBody(const UsageStatsSnapshot& s) const {
    QJsonObject quality;
    // Without samples the averages are null, which keeps "not measured" apart from a real 0 and
    // avoids dividing by zero.
    if (s.qualitySamples < 1) {
        quality = QJsonObject{{"samples", 0},
                              {"avg_mos", QJsonValue::Null},
                              {"worst_mos", QJsonValue::Null},
                              {"avg_jitter_ms", QJsonValue::Null},
                              {"avg_packet_loss_pct", QJsonValue::Null}};
    } else {
        const double n = static_cast<double>(s.qualitySamples);
        quality = QJsonObject{{"samples", s.qualitySamples},
                              {"avg_mos", roundedToHundredth(s.mosSum / n)},
                              {"worst_mos", roundedToHundredth(s.worstMos)},
                              {"avg_jitter_ms", roundedToHundredth(s.jitterSumMs / n)},
                              {"avg_packet_loss_pct", roundedToHundredth(s.lossSumPct / n)}};
    }
    QJsonObject features;
    for (auto it = s.featureUsage.begin(); it != s.featureUsage.end(); ++it) features.insert(it.key(), it.value());
    // The offset is taken when the body is built, not from the reported day; Qt gives seconds, so
    // 19800 becomes 330 minutes.
    return QJsonObject{
        {"schema_version", schemaVersion},
        {"machine_id", seams_.machineId()},
        {"platform", QStringLiteral("linux")},
        {"app_version", reportedVersion()},
        {"os_version", QSysInfo::prettyProductName()},
        {"report_date", s.reportDate},
        {"tz_offset_minutes", now().offsetFromUtc() / 60},
        {"active", s.active},
        {"calls_initiated", s.callsInitiated},
        {"calls_received", s.callsReceived},
        {"calls_missed", s.callsMissed},
        {"talk_seconds", s.talkSeconds},
        {"sms_sent", s.smsSent},
        {"sms_received", s.smsReceived},
        {"wa_sent", s.waSent},
        {"wa_received", s.waReceived},
        {"quality", quality},
        {"feature_usage", features},
    };
}

// Passes true to `done` for a 2xx status and false otherwise. An address that is not valid HTTPS
// with a host fails here, before anything is sent.
void UsageStatsManager::postReport(const UsageStatsSnapshot& snapshot, std::function<void(bool)> done) {
    const QUrl url(seams_.serverBaseURL.toString() + QStringLiteral("/api/talvane-phone/usage"), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty()) {
        done(false);
        return;
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Accept", "application/json");
    // A stalled transfer is aborted and still ends in finished(), which lets maybeFlush() clear
    // its in-flight flag.
    request.setTransferTimeout(requestTimeoutMs);
    // Redirects are not followed: a 302 arrives as its own status and counts as a failure.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!seams_.extraAuthorities.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // These are added to the system's authorities and do not replace them.
        tls.addCaCertificates(seams_.extraAuthorities);
        request.setSslConfiguration(tls);
    }
    const QByteArray body = QJsonDocument(reportBody(snapshot)).toJson(QJsonDocument::Compact);
    QNetworkReply* reply = network_->post(request, body);
    // The reply's body is not read, so this bounds what Qt buffers of it.
    reply->setReadBufferSize(64 * 1024);
    connect(reply, &QNetworkReply::finished, this, [reply, done = std::move(done)] {
        // The reply is still emitting its signal here, so its deletion has to wait for the event
        // loop.
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // No status means that no HTTP answer came, as with a failed name lookup or TLS handshake.
        if (!status.isValid()) {
            // Qt's error strings carry the whole address: the log names the kind of failure only.
            log(QStringLiteral("[Usage] report POST error: ") +
                QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error())));
            done(false);
            return;
        }
        const int code = status.toInt();
        if (code >= 200 && code <= 299) {
            done(true);
            return;
        }
        log(QStringLiteral("[Usage] report POST failed: HTTP ") + QString::number(code));
        done(false);
    });
}

#include "moc_usagestatsmanager.cpp"
