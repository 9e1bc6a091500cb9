// The portal's answer to an update check as the update service reads it, in process: the
// status and body go straight to the service's reader, with no server and no event loop turn:
// the status, the signed answer's refusals, the offer and its cumulative release notes. So that
// the reading past the signature is reached, the harness can sign the answer itself with a key
// of its own, the only one its key table holds.
//
// Input: byte 0, bit 0: the harness signs the answer; bit 1: the notes alone, read without a
// check (the cumulative notes and the version rules on the answer's own fields); bits 2-3 pick
// the status the answer comes with (200, 200, 422, 500); the rest is the answer's JSON text.
//
// What must hold: an offer taken names a version, and its notes are the cumulative list when it
// has entries, else the answer's own notes; a refused, unsigned or failed answer offers nothing
// and leaves the check's error said.
// A critical offer's install, which starts once the event loop turns, is the download's, not
// the reader's: the manager goes before the loop turns.
#include "calls/testing/fakesipmanager.hpp"
#include "maintenance/fuzz/harnesskey.hpp"
#include "maintenance/portalsignature.hpp"
#include "maintenance/updatemanager.hpp"
#include "testing/fuzzhome.hpp"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>

namespace {

const QDateTime kNow(QDate(2026, 11, 5), QTime(12, 0), Qt::UTC);
const QString kCurrent = QStringLiteral("2.4.0");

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
    static constexpr int kStatuses[] = {200, 200, 422, 500};
    const int status = kStatuses[(data[0] >> 2) & 3];
    // Only a 200's signature is looked at: the others are not signed, which costs most of an
    // input's time.
    QByteArray body = text;
    if (signs && status == 200 && doc.isObject()) {
        QJsonObject answer = doc.object();
        (void)portalfuzz::signAnswer(answer);
        body = QJsonDocument(answer).toJson(QJsonDocument::Compact);
    }

    FakeSIPManager calls;
    UpdateManager::Environment env;
    env.serverBaseURL = QUrl(QStringLiteral("https://127.0.0.1:9"));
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
        updates.readAnswer(status, body.left(UpdateManager::maxAnswerBytes), true);
        if (updates.updateAvailable()) {
            CHECK(signs && status == 200);
            CHECK(updates.latestVersion().has_value());
            const QJsonObject answer = doc.object();
            const QList<ReleaseNoteEntry> notes = updates.releaseNotesByVersion();
            if (answer.value(QStringLiteral("release_notes_cumulative")).toArray().isEmpty())
                CHECK(notes.size() <= 1);
        }
        CHECK(updates.lastCheckedAt() == kNow);
        // A check whose answer was refused or failed says so; one that offers says nothing.
        if (!signs || status != 200) CHECK(updates.checkError().has_value());
        if (updates.updateAvailable()) CHECK(!updates.checkError().has_value());
    }
    // What the manager left queued goes with it; the objects it gave to deleteLater go here.
    fuzzhome::settle();
    return 0;
}
