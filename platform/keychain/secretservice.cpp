#include "keychain/secretservice.hpp"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QTimer>

#include <openssl/crypto.h>

#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::keychain {
namespace {

std::int32_t statusOf(QKeychain::Error error) {
    switch (error) {
    case QKeychain::NoError: return kStatusSuccess;
    case QKeychain::EntryNotFound: return kStatusItemNotFound;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser: return kStatusAuthFailed;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented: return kStatusNotAvailable;
    default: return kStatusIO;
    }
}

// Overwrites the bytes of a byte array where they are, also when other arrays share them:
// QtKeychain's job keeps the secret it read or was given in an array that the caller's copy
// only shares, and a write through the copy would detach it and wipe a copy instead.
void wipeShared(const QByteArray& bytes) {
    if (!bytes.isEmpty()) OPENSSL_cleanse(const_cast<char*>(bytes.constData()), static_cast<size_t>(bytes.size()));
}

struct Outcome {
    bool finished = false;
    QKeychain::Error error = QKeychain::OtherError;
    std::vector<std::uint8_t> data;  // what a read found, taken out of the job's array
};

// Runs a job and waits for it. A job that has not answered in time is left to finish (and
// delete itself) on its own; the caller sees a refusal, never a late answer.
template <class Job, class Prepare>
Outcome run(const QString& service, const QString& key, int timeoutMs, Prepare prepare) {
    if (!QCoreApplication::instance()) return {true, QKeychain::NoBackendAvailable, {}};
    auto outcome = std::make_shared<Outcome>();
    auto* job = new Job(service);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(key);
    prepare(*job);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(job, &QKeychain::Job::finished, &loop, [outcome, &loop](QKeychain::Job* done) {
        outcome->finished = true;
        outcome->error = done->error();
        if constexpr (std::is_same_v<Job, QKeychain::ReadPasswordJob>) {
            const QByteArray found = static_cast<QKeychain::ReadPasswordJob*>(done)->binaryData();
            outcome->data.assign(found.begin(), found.end());
            wipeShared(found);  // the job's own array, freed with the job
        }
        loop.quit();
    });
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    job->start();
    timer.start(timeoutMs);
    if (!outcome->finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The connection dies with the loop: a late answer lands nowhere.
    QObject::disconnect(job, &QKeychain::Job::finished, &loop, nullptr);
    if (!outcome->finished) return {false, QKeychain::OtherError, {}};
    return std::move(*outcome);  // moved: a copy of the bytes would be freed unwiped
}

void wipe(std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

using Attributes = QMap<QString, QString>;

// QtKeychain reports an item in a locked keyring whose unlock prompt could not be shown as
// missing. Asked directly, the Secret Service lists such an item among its locked ones.
bool heldLocked(const QString& service, const QString& account, int timeoutMs) {
    static const QMetaType registered = qDBusRegisterMetaType<Attributes>();
    (void)registered;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                                       QStringLiteral("/org/freedesktop/secrets"),
                                                       QStringLiteral("org.freedesktop.Secret.Service"),
                                                       QStringLiteral("SearchItems"));
    // The attributes QtKeychain gives its items.
    const Attributes attributes{{QStringLiteral("server"), service}, {QStringLiteral("user"), account}};
    call << QVariant::fromValue(attributes);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return false;
    const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0));
    const auto locked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
    return unlocked.isEmpty() && !locked.isEmpty();
}

const QString kServiceName = QStringLiteral("org.freedesktop.secrets");

// Who serves the Secret Service on the bus now (its unique name), empty when nobody does.
QString serviceOwner(int timeoutMs) {
    if (!QCoreApplication::instance()) return {};
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return {};
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    ask << kServiceName;
    const QDBusReply<QString> owner = bus.call(ask, QDBus::Block, timeoutMs);
    return owner.isValid() ? owner.value() : QString();
}

// QtKeychain asks through libsecret, which keeps one connection to the Secret Service for the
// process, with the session it opened there, and goes on using it after the daemon behind it
// has gone: every question to a daemon that took the name later fails. Dropped here, so the
// next question opens a fresh one with whoever serves the name then. Nothing to drop while
// libsecret is not loaded.
void dropLibsecretConnection() {
    void* library = ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!library) return;
    if (auto* disconnect = reinterpret_cast<void (*)()>(::dlsym(library, "secret_service_disconnect"))) disconnect();
    ::dlclose(library);
}

}  // namespace

void SecretServiceKeychain::retry() {
    unanswered_ = false;
    dropLibsecretConnection();
    servedBy_.reset();
}

// Before a question: a daemon other than the one the last question reached serves the name now
// (or none does), so what was opened with that one is no use.
void SecretServiceKeychain::meetCurrentService() const {
    const QString owner = serviceOwner(timeoutMs_);
    if (servedBy_ && *servedBy_ != owner) {
        dropLibsecretConnection();
        unanswered_ = false;  // that silence was another daemon's
    }
    servedBy_ = owner;
}

// After it: a question may have started the daemon, which then serves the name.
void SecretServiceKeychain::noteService() const { servedBy_ = serviceOwner(timeoutMs_); }

std::int32_t SecretServiceKeychain::noteTrouble(std::int32_t status) const {
    switch (status) {
    case kStatusSuccess:
    case kStatusItemNotFound:
    case kStatusDuplicateItem:
    case kStatusParam:
    case kStatusDecode: trouble_ = Trouble::none; break;
    case kStatusAuthFailed: trouble_ = Trouble::locked; break;
    case kStatusInteractionNotAllowed: trouble_ = unanswered_ ? Trouble::notAnswering : Trouble::locked; break;
    default:
        // The bus may have tried to start one and failed: then none serves the name.
        trouble_ = servedBy_ && servedBy_->isEmpty() ? Trouble::notRunning : Trouble::none;
        break;
    }
    return status;
}

SecretServiceKeychain::SecretServiceKeychain(int timeoutMs) : timeoutMs_(timeoutMs) {}

bool SecretServiceKeychain::sessionBusPresent() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && address[0]) return true;
    // The systemd user bus, which libdbus finds on its own.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !runtime[0]) return false;
    struct stat st {};
    const std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool SecretServiceKeychain::reachable() const {
    if (!sessionBusPresent() || !QCoreApplication::instance()) return false;
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    static const QString name = QStringLiteral("org.freedesktop.secrets");
    if (bus.interface()->isServiceRegistered(name).value()) return true;
    const QDBusReply<QStringList> activatable =
        bus.interface()->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(name);
}

ReadResult SecretServiceKeychain::copyMatching(std::string_view service, std::string_view account) const {
    if (service.empty() || account.empty()) return {noteTrouble(kStatusParam), {}};
    meetCurrentService();
    if (unanswered_) return {noteTrouble(kStatusInteractionNotAllowed), {}};
    auto outcome = run<QKeychain::ReadPasswordJob>(text(service), text(account), timeoutMs_, [](auto&) {});
    noteService();
    if (!outcome.finished) {
        unanswered_ = true;
        return {noteTrouble(kStatusInteractionNotAllowed), {}};
    }
    ReadResult result{statusOf(outcome.error), {}};
    if (result.status == kStatusItemNotFound && heldLocked(text(service), text(account), timeoutMs_))
        result.status = kStatusInteractionNotAllowed;
    if (result.status == kStatusSuccess) {
        if (outcome.data.size() > kMaxItemSize) result.status = kStatusDecode;
        else result.value = std::move(outcome.data);
    }
    wipe(outcome.data);
    noteTrouble(result.status);
    return result;
}

std::int32_t SecretServiceKeychain::add(std::string_view service, std::string_view account,
                                        std::span<const std::uint8_t> value) {
    if (service.empty() || account.empty() || value.size() > kMaxItemSize) return noteTrouble(kStatusParam);
    if (unanswered_) return noteTrouble(kStatusInteractionNotAllowed);
    // The Secret Service replaces on write; an existing item must stay as it is.
    auto existing = copyMatching(service, account);
    if (!existing.value.empty()) OPENSSL_cleanse(existing.value.data(), existing.value.size());
    if (existing.status == kStatusSuccess) return kStatusDuplicateItem;
    if (existing.status != kStatusItemNotFound) return existing.status;
    const QByteArray bytes(reinterpret_cast<const char*>(value.data()), static_cast<qsizetype>(value.size()));
    meetCurrentService();
    auto outcome = run<QKeychain::WritePasswordJob>(text(service), text(account), timeoutMs_,
                                                    [&](QKeychain::WritePasswordJob& job) { job.setBinaryData(bytes); });
    noteService();
    if (!outcome.finished) {
        // Still writing: its bytes must stay as they are until it ends, and go with the job.
        unanswered_ = true;
        return noteTrouble(kStatusInteractionNotAllowed);
    }
    wipeShared(bytes);  // also the job's array, which shares these bytes until the job goes
    return noteTrouble(statusOf(outcome.error));
}

std::shared_ptr<void> SecretServiceKeychain::watch(std::function<void()> changed) {
    if (!sessionBusPresent() || !QCoreApplication::instance()) return nullptr;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return nullptr;
    static const QString name = QStringLiteral("org.freedesktop.secrets");
    // Signals come in bursts (an unlock changes every item of a collection): one call after a
    // quiet moment. The timer owns everything else, so the handle is the timer.
    auto settle = std::make_shared<QTimer>();
    settle->setSingleShot(true);
    settle->setInterval(300);
    QObject::connect(settle.get(), &QTimer::timeout, settle.get(), std::move(changed));
    auto* owner = new QDBusServiceWatcher(name, bus, QDBusServiceWatcher::WatchForRegistration, settle.get());
    QObject::connect(owner, &QDBusServiceWatcher::serviceRegistered, settle.get(), [t = settle.get()] { t->start(); });
    bus.connect(name, QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service"),
                QStringLiteral("CollectionChanged"), settle.get(), SLOT(start()));
    bus.connect(name, QString(), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                settle.get(), SLOT(start()));
    return settle;
}

std::int32_t SecretServiceKeychain::remove(std::string_view service, std::string_view account) {
    if (service.empty() || account.empty()) return noteTrouble(kStatusParam);
    meetCurrentService();
    if (unanswered_) return noteTrouble(kStatusInteractionNotAllowed);
    auto outcome = run<QKeychain::DeletePasswordJob>(text(service), text(account), timeoutMs_, [](auto&) {});
    noteService();
    if (!outcome.finished) {
        unanswered_ = true;
        return noteTrouble(kStatusInteractionNotAllowed);
    }
    return noteTrouble(statusOf(outcome.error));
}

}  // namespace platform::keychain
