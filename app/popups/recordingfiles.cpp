/*
 * Shows call recordings on the desktop and falls back step by step when something is gone.
 * reveal() keeps the locations that exist as local files and has showItems select them; if none is
 * left it goes to reportMissing(), and if selecting fails it goes to openFolder(). openFolder()
 * tries the folder of the given file first and then the recordings folder, which it creates if
 * needed. Every step reaches the desktop through the one object behind desktop(), and a member
 * left empty there is skipped instead of called.
 */
#include "popups/recordingfiles.hpp"

#include "calls/sipmanager.hpp"
#include "settings/log.hpp"
#include "ui/plainmessagebox.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

namespace RecordingFiles {

namespace {

Desktop makeDesktop() {
    Desktop d;
    d.showItems = [](const QList<QUrl>& files, std::function<void(bool)> done) {
        showItemsOverDBus(QDBusConnection::sessionBus(), files, std::move(done));
    };
    d.openDirectory = [](const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
    d.alert = [](const QString& message, const QString& informative, const QStringList& buttons) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Talvane Phone"), {});
        plainbox::setTexts(box, message, informative);
        QList<QAbstractButton*> made;
        for (const QString& b : buttons) made.push_back(box.addButton(b, QMessageBox::AcceptRole));
        if (!made.isEmpty()) box.setDefaultButton(static_cast<QPushButton*>(made.first()));
        box.exec();
        // With no listed button clicked, indexOf() gives -1, which reportMissing() does not
        // mistake for its button 0.
        return int(made.indexOf(box.clickedButton()));
    };
    d.recordingsDirectory = [] { return SIPManager::recordingsDirectory().toLocalFile(); };
    return d;
}

// Only ever a directory goes to the desktop's handler.
void openDirectory(const QString& folder) {
    if (!QFileInfo(folder).isDir()) return;
    if (desktop().openDirectory) desktop().openDirectory(folder);
}

}  // namespace

Desktop& desktop() {
    // Built on the first call and kept for the run, so a replaced member stays replaced until
    // someone sets it back.
    static Desktop d = makeDesktop();
    return d;
}

void showItemsOverDBus(const QDBusConnection& bus, const QList<QUrl>& files, std::function<void(bool)> done) {
    if (!bus.isConnected()) {
        // Here `done` runs before this function returns, so the caller must have everything it
        // needs ready by then.
        done(false);
        return;
    }
    QStringList uris;
    for (const QUrl& u : files) uris.push_back(u.toString(QUrl::FullyEncoded));
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes the URIs and a startup id; both arguments must be there to match its
    // signature.
    call << uris << QString();
    // No answer within 5000 ms counts as an error too, so `done` gets false.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection(bus).asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [done = std::move(done)](QDBusPendingCallWatcher* w) {
        // The watcher has no parent and so frees itself; deferred, because it is still emitting
        // the signal that runs this lambda.
        w->deleteLater();
        done(!w->isError());
    });
}

void reveal(const QList<QUrl>& locations) {
    if (locations.isEmpty()) return;
    QList<QUrl> present;
    for (const QUrl& u : locations)
        if (u.isLocalFile() && QFileInfo::exists(u.toLocalFile())) present.push_back(u);
    if (present.isEmpty()) {
        reportMissing(locations.first());
        return;
    }
    // A copy, since the answer may come after reveal() has returned and `present` is gone.
    const QUrl first = present.first();
    if (!desktop().showItems) {
        openFolder(first);
        return;
    }
    // No file manager to select the files: show their folder ("Show in Folder").
    desktop().showItems(present, [first](bool shown) {
        if (!shown) openFolder(first);
    });
}

void reportMissing(const QUrl& location) {
    const QString path = location.isLocalFile() ? location.toLocalFile() : location.toString();
    tvplog::line(QStringLiteral("[Recording] Not found: ") + path);
    if (!desktop().alert) return;
    const int chosen = desktop().alert(QStringLiteral("Recording not found"),
                                       QStringLiteral("It is no longer at ") + path +
                                           QStringLiteral(". It was moved, renamed or deleted."),
                                       {QStringLiteral("Open Recordings Folder"), QStringLiteral("OK")});
    if (chosen == 0) openFolder(location);
}

void openFolder(const std::optional<QUrl>& containing) {
    if (containing && containing->isLocalFile()) {
        // absolutePath() works on the name alone, so a deleted /rec/a.wav still gives /rec.
        const QString parent = QFileInfo(containing->toLocalFile()).absolutePath();
        if (QFileInfo(parent).isDir()) {
            openDirectory(parent);
            return;
        }
    }
    const QString path = desktop().recordingsDirectory ? desktop().recordingsDirectory() : QString();
    // mkpath() also succeeds for a folder that is already there.
    if (!path.isEmpty() && QDir().mkpath(path) && QFileInfo(path).isDir()) {
        openDirectory(path);
        return;
    }
    const QString why = path.isEmpty() ? QStringLiteral("No recordings folder is set.")
                                       : QStringLiteral("The folder could not be created.");
    tvplog::line(QStringLiteral("[Recording] Cannot open the recordings folder ") + path + QStringLiteral(": ") + why);
    if (desktop().alert)
        desktop().alert(QStringLiteral("Cannot open the recordings folder"), path + QStringLiteral("\n\n") + why,
                        {QStringLiteral("OK")});
}

}  // namespace RecordingFiles
