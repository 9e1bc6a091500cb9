#include "shell/singleinstance.hpp"

#include "settings/log.hpp"
#include "settings/store/files.hpp"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
constexpr char kLockName[] = "/instance.lock";
constexpr char kSocketName[] = "/instance.sock";
// A whole hand-over: every URL with its line end, and nothing more is read.
constexpr qsizetype kMaxMessage =
    (SingleInstance::kMaxUrlBytes + 1) * SingleInstance::kMaxUrlsPerLaunch;

QString lastError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Whether some process holds the instance lock (a shared try fails while it is held).
bool lockHeld() {
    const QByteArray path = QFile::encodeName(SingleInstance::runtimeFolder() + QLatin1String(kLockName));
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}
}  // namespace

QString SingleInstance::runtimeFolder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) return QFile::decodeName(runtime) + QStringLiteral("/talvane-phone");
    return QDir::tempPath() + QStringLiteral("/talvane-phone-") + QString::number(::getuid());
}

SingleInstance::Claim SingleInstance::claim(QString* error) {
    const QString folder = runtimeFolder();
    // The folder must be ours and closed to others: the socket's only guard is the folder.
    if (!appfiles::ensurePrivateFolder(folder, error)) return Claim::failed;
    const QByteArray path = QFile::encodeName(folder + QLatin1String(kLockName));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error) *error = lastError();
        return Claim::failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Claim::first;  // held until the process ends
    const bool taken = errno == EWOULDBLOCK;
    if (error) *error = lastError();
    ::close(fd);
    return taken ? Claim::running : Claim::failed;
}

bool SingleInstance::handOver(const QStringList& urls, std::chrono::milliseconds within, QString* error) {
    QByteArray message;
    for (const QString& url : urls.mid(0, kMaxUrlsPerLaunch)) {
        const QByteArray bytes = url.toUtf8();
        if (bytes.size() > kMaxUrlBytes || bytes.contains('\n')) continue;
        message += bytes + '\n';
    }
    message += '\n';  // the end of the hand-over
    const QByteArray path = QFile::encodeName(runtimeFolder() + QLatin1String(kSocketName));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (static_cast<size_t>(path.size()) >= sizeof address.sun_path) {
        if (error) *error = QStringLiteral("socket path too long");
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            if (error) *error = lastError();
            return false;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            bool ok = true;
            for (qsizetype sent = 0; ok && sent < message.size();) {
                const ssize_t n = ::send(fd, message.constData() + sent, static_cast<size_t>(message.size() - sent), MSG_NOSIGNAL);
                if (n <= 0) ok = false;
                else sent += n;
            }
            // The receipt: one byte once the running instance has taken the URLs.
            char receipt = 0;
            pollfd p{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ok = ok && ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 100))) == 1 &&
                 ::recv(fd, &receipt, 1, 0) == 1 && receipt == '+';
            ::close(fd);
            if (ok) return true;
            // Refused (the instance is busy with other launches) or cut: try again in a moment.
            if (error) *error = QStringLiteral("the running instance did not confirm");
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (error) *error = lastError();
        ::close(fd);
        // The instance holding the lock may not be listening yet; once nobody holds it, no
        // instance is coming.
        if (!lockHeld()) {
            if (error) *error = QStringLiteral("no instance is running any more");
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

bool SingleInstance::listen(QString* error) {
    const QString path = runtimeFolder() + QLatin1String(kSocketName);
    // We hold the lock: a socket file left there belongs to an instance that has ended.
    QLocalServer::removeServer(path);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->setMaxPendingConnections(kMaxConnections);
    if (!server_->listen(path)) {
        if (error) *error = server_->errorString();
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // Only the same user may hand us URLs (the folder already keeps others out).
        ucred peer{};
        socklen_t size = sizeof peer;
        const bool sameUser = ::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                                           &size) == 0 && peer.uid == ::getuid();
        if (!sameUser || open_ >= kMaxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++open_;
        connect(socket, &QObject::destroyed, this, [this] { --open_; });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A launch that connects and never finishes is dropped.
        QTimer::singleShot(kConnectionTimeoutMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        read(socket);
    }
}

void SingleInstance::read(QLocalSocket* socket) {
    if (socket->property("handled").toBool()) return;
    QByteArray got = socket->property("got").toByteArray();
    got += socket->read(kMaxMessage + 2 - got.size());
    if (got.size() > kMaxMessage + 1) {  // more than any launch sends: not one of ours
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setProperty("got", got);
    // The hand-over ends with an empty line.
    if (!got.startsWith('\n') && !got.contains("\n\n")) return;
    socket->setProperty("handled", true);
    QStringList urls;
    for (const QByteArray& line : got.split('\n')) {
        if (line.isEmpty()) break;
        if (urls.size() < kMaxUrlsPerLaunch && line.size() <= kMaxUrlBytes) urls << QString::fromUtf8(line);
    }
    socket->write("+", 1);
    socket->flush();
    socket->disconnectFromServer();
    socket->deleteLater();
    emit launched(urls);
}

#include "moc_singleinstance.cpp"
