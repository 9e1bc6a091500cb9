// The portal's answer to an update check as the update service reads it, over HTTPS from the
// portal's loopback stand-in: the status, the signed answer's refusals, the offer and its
// cumulative release notes, and a critical offer's install (its download answered 404 by the
// stand-in). So that the reading past the signature is reached, the harness can sign the answer
// itself with a key of its own, the only one its key table holds; it then also points the
// answer's download address at the stand-in, so nothing is fetched from anywhere else.
//
// Input: byte 0, bit 0: the harness signs the answer; bit 1: the notes alone, read without a
// check (the cumulative notes and the version rules on the answer's own fields); bits 2-3 pick
// the status the stand-in answers with (200, 200, 422, 500); the rest is the answer's JSON text.
//
// What must hold: every check ends within its time-out; an offer taken names a version, and its
// notes are the cumulative list when it has entries, else the answer's own notes; a refused or
// unsigned answer offers nothing; an install that starts ends, failing, within its bound.
#include "calls/testing/fakesipmanager.hpp"
#include "maintenance/fuzz/harnesskey.hpp"
#include "maintenance/portalsignature.hpp"
#include "maintenance/tests/portalstandin.hpp"
#include "maintenance/updatemanager.hpp"
#include "testing/fuzzhome.hpp"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

namespace {

const QDateTime kNow(QDate(2026, 11, 5), QTime(12, 0), Qt::UTC);
const QString kCurrent = QStringLiteral("2.4.0");

struct Portal {
    QTemporaryDir folder;
    maintenancetest::TestPki pki = maintenancetest::TestPki::make(folder.path());
    maintenancetest::PortalStandIn standIn{pki};
    Portal() { CHECK(pki.ok && standIn.listening()); }
    static Portal& shared() {
        static Portal* made = new Portal();
        return *made;
    }
};

void wait(const std::function<bool()>& done, int ms) {
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) {
            std::fprintf(stderr, "the update service never ended\n");
            std::abort();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
}

// The answer's own fields through the rules a check applies to them.
void notesAlone(const QJsonObject& answer) {
    const QJsonValue notes = answer.value(QStringLiteral("release_notes"));
    const std::optional<QString> own = notes.isString() ? std::optional(notes.toString()) : std::nullopt;
    const QString target = answer.value(QStringLiteral("target_version")).toString();
    const QList<ReleaseNoteEntry> got =
        UpdateManager::parseCumulativeNotes(answer.value(QStringLiteral("release_notes_cumulative")), target, own);
    qsizetype listed = 0;
    for (const QJsonValue& v : answer.value(QStringLiteral("release_notes_cumulative")).toArray())
        listed += v.isObject() && v.toObject().value(QStringLiteral("version")).isString();
    CHECK(got.size() == (listed > 0 ? listed : (own && !own->isEmpty() ? 1 : 0)));
    for (const char* key : {"min_os_version", "min_app_version", "target_version"}) {
        const QString v = answer.value(QLatin1String(key)).toString();
        (void)UpdateManager::isOSVersionCompatible(v, QStringLiteral("12.4"));
        // A strict order: never both ways, never a version before itself.
        CHECK(!(UpdateManager::compareVersions(v, kCurrent) && UpdateManager::compareVersions(kCurrent, v)));
        CHECK(!UpdateManager::compareVersions(v, v));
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
    const bool signs = data[0] & 1;
    const QByteArray text(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (data[0] & 2) {
        if (doc.isObject()) notesAlone(doc.object());
        return 0;
    }
    Portal& portal = Portal::shared();
    QByteArray body = text;
    if (signs && doc.isObject()) {
        QJsonObject answer = doc.object();
        if (answer.contains(QStringLiteral("download_url")))
            answer.insert(QStringLiteral("download_url"), portal.standIn.url().toString() + QStringLiteral("/package.tar.gz"));
        (void)portalfuzz::signAnswer(answer);
        body = QJsonDocument(answer).toJson(QJsonDocument::Compact);
    }
    static constexpr int kStatuses[] = {200, 200, 422, 500};
    portal.standIn.requests.clear();
    portal.standIn.script = {maintenancetest::PortalStandIn::Answer{kStatuses[(data[0] >> 2) & 3], body}};
    portal.standIn.otherwise = maintenancetest::PortalStandIn::Answer{404, "{}"};

    home.clear();
    FakeSIPManager calls;
    UpdateManager::Environment env;
    env.serverBaseURL = portal.standIn.url();
    env.authorities = portal.pki.authorities();
    env.currentVersion = kCurrent;
    env.installRoot = home.root() + QStringLiteral("/install");
    env.cacheDirectory = home.root() + QStringLiteral("/cache");
    env.calls = [&calls] { return &calls; };
    env.lockedNames = [] { return QStringList(); };
    env.now = [] { return kNow; };
    env.today = [] { return QStringLiteral("2026-11-05"); };
    env.updaterProgram = QStringLiteral("/nonexistent/updater");
    env.exitApplication = [] {};
    {
        UpdateManager updates(env);
        bool checked = false;
        std::optional<bool> installed;
        QObject::connect(&updates, &UpdateManager::checkFinished, [&] { checked = true; });
        QObject::connect(&updates, &UpdateManager::installFinished, [&](bool handedOver) { installed = handedOver; });
        updates.checkForUpdates(true);
        wait([&] { return checked; }, UpdateManager::checkTimeoutMs + 20000);
        if (updates.updateAvailable()) {
            CHECK(signs);
            CHECK(updates.latestVersion().has_value());
            const QJsonObject answer = doc.object();
            const QList<ReleaseNoteEntry> notes = updates.releaseNotesByVersion();
            if (answer.value(QStringLiteral("release_notes_cumulative")).toArray().isEmpty())
                CHECK(notes.size() <= 1);
        }
        // A critical offer's install runs at once and fails on the stand-in's 404.
        if (updates.isCritical() && updates.updateAvailable()) {
            fuzzhome::settle();
            if (updates.isDownloading() || updates.isApplying()) {
                wait([&] { return installed.has_value(); }, 60000);
                CHECK(!*installed);
            }
        }
        fuzzhome::settle();
    }
    fuzzhome::settle();
    return 0;
}
