#pragma once
// One running application per user: the first launch takes an exclusive lock (released by the
// kernel when the process ends, so a crash leaves nothing stale) and listens on a local socket
// in a folder only the user can open. A later launch finds the lock taken, hands its URLs to
// the running one over that socket and ends.
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

class QLocalServer;
class QLocalSocket;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim { first, running, failed };

    // The folder of the lock and the socket: $XDG_RUNTIME_DIR/talvane-phone, or a private
    // folder of the user's under the temporary folder when there is no runtime folder.
    static QString runtimeFolder();

    // Takes the lock; plain POSIX, usable before the application object exists.
    static Claim claim(QString* error = nullptr);

    // From a later launch: gives the URLs (none: just "come to the front") to the running
    // instance and waits for its receipt, retrying while it is still starting to listen.
    // False when no running instance took them within the time given, or at once when nobody
    // listens and nobody holds the lock any more (the instance ended: the launch may start).
    static bool handOver(const QStringList& urls, std::chrono::milliseconds within, QString* error = nullptr);
    // How long a later launch waits for the running instance to take its URLs. That instance
    // listens only once its windows are made, which on a slow or busy machine takes seconds;
    // one that ends meanwhile cuts the wait short (above).
    static constexpr std::chrono::seconds kHandOverWait{30};

    // The first launch listens for later ones (after claim() returned first).
    explicit SingleInstance(QObject* parent = nullptr);
    bool listen(QString* error = nullptr);

    static constexpr qsizetype kMaxUrlBytes = 4096;
    static constexpr int kMaxUrlsPerLaunch = 16;
    static constexpr int kMaxConnections = 8;
    static constexpr int kConnectionTimeoutMs = 2000;

signals:
    // A later launch's URLs, in its order; empty when it only asked for the window.
    void launched(const QStringList& urls);

private:
    void accept();
    void read(QLocalSocket* socket);

    QLocalServer* server_ = nullptr;
    int open_ = 0;
};
