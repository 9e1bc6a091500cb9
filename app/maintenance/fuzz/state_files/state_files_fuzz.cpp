// The application's own state files as it reads them back, whatever a damaged disk, another
// program or an older version left in them: the command hooks and ringtone settings, the
// user's IVR, queue and DID labels, the stored branding with its logo file, the usage snapshot,
// the crash artefacts, marker and session sentinel read at launch, the crash ledger with the
// pending reports sent from it, the pending provisioning link's token file, and the secure
// store's sealed items.
//
// Input: byte 0 picks the file (low four bits: 0 hooks, 1 ringtones, 2 labels, 3 branding,
// 4 usage snapshot, 5 crash artefact, 6 crash marker and sentinel, 7 pending link token,
// 8 a sealed item as it lies on disk, 9 a sealed item's text once opened, 10 the crash ledger
// and a pending artefact); the rest is the file's bytes. For 10, bits 4-6 pick the answer of
// the feedback channel to every report (accepted, queued offline, rate limited, refused as
// invalid, server error; 5-7 as accepted), bit 7 has it come later from the event loop rather
// than at once; the rest is two bytes of the ledger's length, the ledger, then the artefact,
// which lies in the pending folder three times over.
//
// What must hold: a record that reads writes back to one that reads the same; the labels and
// the branding read again as saved; the launch's crash check ends; the pending reports' review
// ends once, sends no more than a launch may, nothing the ledger holds as reported three times
// or within the last day, a crash sent leaves its sending in the ledger, the ledger it writes
// reads back as written, and a report left pending reads with attempts to spare or is as it
// was; a sealed item that is not the store's own never opens, and one that is opens to the
// text sealed.
#include "calls/commandhooks.hpp"
#include "calls/ringtones.hpp"
#include "keychain/filekeychain.hpp"
#include "maintenance/crashreportmanager.hpp"
#include "maintenance/usagestatsmanager.hpp"
#include "pbx/labelmapping.hpp"
#include "provisioning/branding.hpp"
#include "settings/models/provisioning.hpp"
#include "settings/store/keychainmanager.hpp"
#include "shell/provisionintake.hpp"
#include "testing/fuzzhome.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSettings>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

#define CHECK(cond)                \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    CHECK(f.write(bytes) == bytes.size());
}

std::function<std::unique_ptr<QSettings>()> defaults() {
    return [] {
        return std::make_unique<QSettings>(fuzzhome::Home::shared().appFolder() + QStringLiteral("/defaults.ini"),
                                           QSettings::IniFormat);
    };
}

template <class Record>
void roundTrip(const QByteArray& bytes) {
    const std::optional<Record> r = Record::fromJson(bytes);
    if (!r) return;
    const std::optional<Record> again = Record::fromJson(r->toJson());
    CHECK(again.has_value() && again->toJson() == r->toJson());
}

template <class Record>
void objectRoundTrip(const QByteArray& bytes) {
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject()) return;
    const std::optional<Record> r = Record::fromJson(doc.object());
    if (!r) return;
    const std::optional<Record> again = Record::fromJson(r->toJson());
    CHECK(again.has_value() && again->toJson() == r->toJson());
}

void labels(const QByteArray& bytes) {
    {
        const auto s = defaults()();
        s->clear();
        // The same bytes under each of the three keys, as another version may have left them.
        for (const char* key : {LabelMappingManager::ivrLabelsKey, LabelMappingManager::queueLabelsKey,
                                LabelMappingManager::didLabelsKey})
            s->setValue(QLatin1String(key), bytes);
    }
    LabelMappingManager first(defaults());
    first.saveMappings();
    LabelMappingManager second(defaults());
    for (const QString& key : {QStringLiteral("main-menu"), QStringLiteral("sales-q"), QStringLiteral("0215550100")}) {
        CHECK(first.getIVRLabel(key) == second.getIVRLabel(key));
        CHECK(first.getQueueLabel(key) == second.getQueueLabel(key));
        CHECK(first.getDIDLabel(key) == second.getDIDLabel(key));
    }
}

void branding(const QByteArray& bytes) {
    // The stored record is the input; the logo file is the input too, past its first half.
    const QString logo = fuzzhome::Home::shared().appFolder() + QStringLiteral("/branding-logo.png");
    write(logo, bytes.mid(bytes.size() / 2));
    defaults()()->setValue(BrandingManager::storageKey, bytes);
    BrandingManager::Options options;
    options.store = defaults();
    options.logoPath = logo;
    BrandingManager first(options);
    if (first.logo()) CHECK(first.logo()->sizeInBytes() <= qsizetype(BrandingManager::maxLogoDecodedMiB) * 1024 * 1024);
    if (const auto stored = BrandingManager::Stored::fromJson(QJsonDocument::fromJson(bytes).object()))
        CHECK(BrandingManager::Stored::fromJson(stored->toJson()) == stored);
}

void crashLaunch(const QByteArray& bytes) {
    // Each place the launch reads: the sentinel, the signal marker, one pending artefact.
    write(CrashReportManager::sentinelPath(), bytes);
    write(CrashReportManager::crashReportsDir() + QStringLiteral("/signal-crash.marker"), bytes);
    write(CrashReportManager::pendingDir() + QStringLiteral("/2026-03-01T09-00-00Z-fuzz.json"), bytes);
    CrashReportManager& crashes = CrashReportManager::shared();
    crashes.setClock([] { return QDateTime(QDate(2026, 3, 1), QTime(9, 5), Qt::UTC); });
    crashes.setSender([](const FeedbackSubmission&, std::function<void(FeedbackSendOutcome)> done) {
        done(FeedbackSendOutcome::serverError);
    });
    (void)crashes.prepareForThisSession(QStringLiteral("2.4.0"));
    for (const char* field : {"started", "pid", "version", "engine"})
        (void)CrashReportManager::parseSentinelField(QString::fromUtf8(bytes), QLatin1String(field));
}

// The time of the review, and of the pending files written a few minutes before it.
const QDateTime kReviewAt(QDate(2026, 3, 1), QTime(9, 5), Qt::UTC);

bool sameLedger(const std::map<QString, CrashLedgerEntry>& a, const std::map<QString, CrashLedgerEntry>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.first == y.first && x.second.appVersion == y.second.appVersion &&
               x.second.firstSeenUtc == y.second.firstSeenUtc && x.second.lastSentUtc == y.second.lastSentUtc &&
               x.second.sentCount == y.second.sentCount && x.second.suppressedCount == y.second.suppressedCount &&
               x.second.totalCount == y.second.totalCount;
    });
}

void crashReview(std::uint8_t mode, const QByteArray& bytes) {
    if (bytes.size() < 2) return;
    const qsizetype length = std::min<qsizetype>(qsizetype(std::uint8_t(bytes[0])) << 8 | std::uint8_t(bytes[1]),
                                                 bytes.size() - 2);
    const QByteArray ledgerText = bytes.mid(2, length);
    const QByteArray artifact = bytes.mid(2 + length);
    static constexpr FeedbackSendOutcome outcomes[] = {FeedbackSendOutcome::accepted, FeedbackSendOutcome::queuedOffline,
                                                       FeedbackSendOutcome::rateLimited,
                                                       FeedbackSendOutcome::validationRejected,
                                                       FeedbackSendOutcome::serverError};
    const int pick = (mode >> 4) & 7;
    const FeedbackSendOutcome outcome = pick < 5 ? outcomes[pick] : FeedbackSendOutcome::accepted;
    const bool later = mode & 128;
    const bool sends = outcome == FeedbackSendOutcome::accepted || outcome == FeedbackSendOutcome::queuedOffline;

    write(CrashReportManager::crashReportsDir() + QStringLiteral("/crash_ledger.json"), ledgerText);
    QStringList pending;
    for (int i = 0; i < 3; ++i) {
        const QString path = CrashReportManager::pendingDir() + QStringLiteral("/2026-03-01T09-00-0%1Z-fuzz.json").arg(i);
        write(path, artifact);
        // Oldest first, a second apart, whatever the machine's clock says.
        QFile f(path);
        CHECK(f.open(QIODevice::ReadWrite));
        CHECK(f.setFileTime(kReviewAt.addSecs(-300 + i), QFileDevice::FileModificationTime));
        pending << path;
    }
    CrashReportManager& crashes = CrashReportManager::shared();
    crashes.setClock([] { return kReviewAt; });
    const std::map<QString, CrashLedgerEntry> before = crashes.loadLedger();
    // The crash the artefact is, as the review names it: read as text, so bytes that are no
    // UTF-8 stand as replacement characters, as they do when the review reads the file.
    std::optional<QString> fingerprint;
    if (const QJsonDocument doc = QJsonDocument::fromJson(QString::fromUtf8(artifact).toUtf8()); doc.isObject())
        if (const auto a = CrashArtifact::fromJson(doc.object()); a && !a->kind.isEmpty())
            fingerprint = !a->fingerprint.isEmpty() ? a->fingerprint
                                                    : CrashReportManager::computeFingerprint(
                                                          a->exceptionType, a->stack, a->appVersion,
                                                          CrashReportManager::fingerprintFrames);
    int asked = 0;
    int sent = 0;
    crashes.setSender([&](const FeedbackSubmission&, std::function<void(FeedbackSendOutcome)> done) {
        CHECK(fingerprint.has_value());
        ++asked;
        if (sends) ++sent;
        if (later)
            QMetaObject::invokeMethod(QCoreApplication::instance(), [done, outcome] { done(outcome); }, Qt::QueuedConnection);
        else
            done(outcome);
    });
    // As the launch runs it: the previous session judged (here it ended cleanly), then the review.
    (void)crashes.prepareForThisSession(QStringLiteral("2.4.0"));
    int ended = 0;
    crashes.processPendingCrashes([&] { ++ended; });
    const QDeadlineTimer deadline(5000);
    while (ended == 0) {
        if (deadline.hasExpired()) {
            std::fprintf(stderr, "the review of the pending reports never ended\n");
            std::abort();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    fuzzhome::settle();
    CHECK(ended == 1);
    CHECK(asked <= pending.size() && sent <= CrashReportManager::maxSendsPerLaunch);
    if (fingerprint && asked > 0) {
        // Nothing the ledger holds as sent enough, or sent within the day, goes out again; a
        // crash goes out once a launch.
        if (const auto it = before.find(*fingerprint); it != before.end() && it->second.sentCount >= 1) {
            CHECK(it->second.sentCount < CrashReportManager::maxSendsPerFingerprint);
            CHECK(it->second.lastSentUtc.msecsTo(kReviewAt) >= qint64(CrashReportManager::minIntervalPerFingerprint) * 1000);
        }
        CHECK(sent <= 1);
    }
    const std::map<QString, CrashLedgerEntry> after = crashes.loadLedger();
    if (sent > 0) {
        const auto it = after.find(*fingerprint);
        CHECK(it != after.end() && it->second.sentCount >= 1 && it->second.lastSentUtc == kReviewAt);
    }
    crashes.saveLedger(after);
    CHECK(sameLedger(crashes.loadLedger(), after));
    for (const QString& path : pending) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray left = f.readAll();
        if (left == artifact) continue;
        const QJsonDocument doc = QJsonDocument::fromJson(left);
        CHECK(doc.isObject());
        const auto a = CrashArtifact::fromJson(doc.object());
        CHECK(a && a->attempts < CrashReportManager::maxAttemptsPerArtifact);
    }
    // The stand-in above holds this input's counters; the next input's review gets its own.
    crashes.setSender([](const FeedbackSubmission&, std::function<void(FeedbackSendOutcome)> done) {
        done(FeedbackSendOutcome::serverError);
    });
}

void pendingToken(const QByteArray& bytes) {
    write(PendingProvisionToken::path(), bytes);
    const std::optional<PendingProvisionTokenFile> read = PendingProvisionToken::tryRead();
    if (!read) return;
    CHECK(!read->token.isEmpty() && !read->requestId.isEmpty());
    PendingProvisionToken::rewrite(*read);
    const std::optional<PendingProvisionTokenFile> again = PendingProvisionToken::tryRead();
    CHECK(again && again->token == read->token && again->requestId == read->requestId && again->confirmed == read->confirmed);
}

std::shared_ptr<platform::keychain::FileKeychain> keychain() {
    static const auto made = std::make_shared<platform::keychain::FileKeychain>(
        (fuzzhome::Home::shared().root() + QStringLiteral("/config/TalvanePhone-keychain")).toStdString());
    return made;
}

void sealedOnDisk(const QByteArray& bytes) {
    const QString item = QStringLiteral("tvp_provisioning_session");
    {
        KeychainManager store(QString(), keychain());
        CHECK(store.saveSecureJson(QJsonObject{{QStringLiteral("sessions"), QJsonArray()}}, item));
        write(store.secureStorageDir() + u'/' + item + QStringLiteral(".enc"), bytes);
    }
    KeychainManager store(QString(), keychain());
    // Bytes the store did not seal under its key never open (a forged tag would be needed).
    CHECK(!store.decryptData(item).has_value());
    (void)store.loadSecureCodable<ProvisioningConfig>(item);
}

void sealedText(const QByteArray& bytes) {
    const QString item = QStringLiteral("tvp_provisioning_session");
    KeychainManager store(QString(), keychain());
    CHECK(store.encryptAndSave(bytes, item));
    const std::optional<QByteArray> opened = store.decryptData(item);
    CHECK(opened && *opened == bytes);
    if (const auto config = store.loadSecureCodable<ProvisioningConfig>(item)) {
        CHECK(store.saveSecureCodable(*config, item));
        const auto again = store.loadSecureCodable<ProvisioningConfig>(item);
        CHECK(again && again->toJson() == config->toJson());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhome::quietStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzzhome::Home& home = fuzzhome::Home::shared();
    home.clear();
    QDir(home.root() + QStringLiteral("/.local/state")).removeRecursively();
    defaults()()->clear();
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    switch (data[0] & 15) {
        case 0: roundTrip<CommandHookSettings>(bytes); break;
        case 1: {
            // A volume beyond a float's range reads as infinite (and plays clamped to 1), which
            // JSON cannot write back: such a record is read, not written again.
            const auto r = RingtoneSettings::fromJson(bytes);
            if (r && std::isfinite(r->volume)) roundTrip<RingtoneSettings>(bytes);
            break;
        }
        case 2: labels(bytes); break;
        case 3: branding(bytes); break;
        case 4: objectRoundTrip<UsageStatsSnapshot>(bytes); break;
        case 5: objectRoundTrip<CrashArtifact>(bytes); break;
        case 6: crashLaunch(bytes); break;
        case 7: pendingToken(bytes); break;
        case 8: sealedOnDisk(bytes); break;
        case 9: sealedText(bytes); break;
        case 10: crashReview(data[0], bytes); break;
        default: break;
    }
    fuzzhome::settle();
    return 0;
}
