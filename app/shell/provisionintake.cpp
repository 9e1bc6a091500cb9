#include "shell/provisionintake.hpp"

#include "kelvor-core/crypto/crypto.hpp"
#include "provisioning/provisioningmanager.hpp"
#include "settings/log.hpp"
#include "settings/store/files.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QUuid>

namespace {
constexpr qint64 kMaxFileSize = 64 * 1024;

using tvplog::log;

QString prefix8(const QString& text) { return text.left(8); }
}  // namespace

QString tokenFingerprint(const SecretText& token) { return ProvisioningManager::fingerprint(token); }

namespace PendingProvisionToken {

QString path() { return appfiles::applicationFolder() + QStringLiteral("/pending_provision.token"); }

QString freshRequestId() { return QUuid::createUuid().toString(QUuid::Id128).toLower(); }

std::optional<PendingProvisionTokenFile> tryRead() {
    auto read = appfiles::readFile(path(), kMaxFileSize);
    if (!read.ok()) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(read.bytes, &error);
    kelvor::crypto::secure_wipe(read.bytes.data(), static_cast<std::size_t>(read.bytes.size()));
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue token = o.value(QStringLiteral("token"));
    const QJsonValue requestId = o.value(QStringLiteral("request_id"));
    if (!token.isString() || !requestId.isString() || token.toString().isEmpty()) return std::nullopt;
    PendingProvisionTokenFile file;
    file.token = SecretText::fromString(token.toString());
    file.requestId = requestId.toString().isEmpty() ? freshRequestId() : requestId.toString();
    file.confirmed = o.value(QStringLiteral("confirmed")).toBool(false);
    return file;
}

void rewrite(const PendingProvisionTokenFile& file) {
    // The folder is the private application folder (0700); the file is written 0600.
    if (!appfiles::ensurePrivateFolder(appfiles::applicationFolder())) return;
    QJsonObject o;
    o.insert(QStringLiteral("token"), file.token.toString());
    o.insert(QStringLiteral("request_id"), file.requestId);
    o.insert(QStringLiteral("confirmed"), file.confirmed);
    QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Compact);
    appfiles::writeAtomically(path(), bytes);
    kelvor::crypto::secure_wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

QString write(const SecretText& token, bool confirmed) {
    PendingProvisionTokenFile file{token, freshRequestId(), confirmed};
    rewrite(file);
    return file.requestId;
}

void remove() { appfiles::removeFile(path()); }

}  // namespace PendingProvisionToken

ProvisionIntake::ProvisionIntake(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {}

void ProvisionIntake::acquire(std::function<void()> holder) {
    if (!consumeInProgress_) {
        consumeInProgress_ = true;
        holder();
        return;
    }
    waiters_.push_back(std::move(holder));
}

void ProvisionIntake::release() {
    if (waiters_.empty()) {
        consumeInProgress_ = false;
        return;
    }
    // The lock passes straight to the first waiter, after the current work has unwound.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    QMetaObject::invokeMethod(this, std::move(next), Qt::QueuedConnection);
}

void ProvisionIntake::keepForLater(const SecretText& token) {
    PendingProvisionToken::write(token, false);
    log(QStringLiteral("[Provision] App not yet fully initialized — token kept for the post-init drain, which asks "
                       "before it applies it."));
}

void ProvisionIntake::confirmAndConsumeLink(const SecretText& token) {
    // A page that fires link after link gets a few dialogs in turn, not an endless queue.
    if (consumeInProgress_ && waiters_.size() >= kMaxWaiting) {
        log(QStringLiteral("[Provision] Link dropped — too many provisioning links are waiting"));
        return;
    }
    QPointer<ProvisionIntake> self(this);
    acquire([self, token] {
        if (!self) return;
        if (!self->services_.confirm) {
            self->release();
            return;
        }
        self->services_.confirm([self, token](bool apply) {
            if (!self) return;
            if (!apply) {
                log(QStringLiteral("[Provision] User declined the provisioning link — nothing stored."));
                self->release();
                return;
            }
            const QString requestId = PendingProvisionToken::write(token, true);
            self->consume(token, requestId, QStringLiteral("URL handoff"), [self] {
                if (self) self->release();
            });
        });
    });
}

void ProvisionIntake::runConsumeWithLock(const QString& trigger, std::function<void()> finished) {
    QPointer<ProvisionIntake> self(this);
    acquire([self, trigger, finished] {
        if (!self) return;
        const auto done = [self, finished] {
            if (self) self->release();
            if (finished) finished();
        };
        const std::optional<PendingProvisionTokenFile> file = PendingProvisionToken::tryRead();
        if (!file) {
            log(QStringLiteral("[Provision] runConsumeWithLock(") + trigger +
                QStringLiteral(") — no pending file (already drained?). Nothing to do."));
            done();
            return;
        }
        if (file->confirmed) {
            self->consume(file->token, file->requestId, trigger, done);
            return;
        }
        if (!self->services_.confirm) {
            done();
            return;
        }
        self->services_.confirm([self, trigger, done](bool apply) {
            if (!self) return;
            if (!apply) {
                log(QStringLiteral("[Provision] User declined the provisioning link — discarding pending token."));
                PendingProvisionToken::remove();
                done();
                return;
            }
            std::optional<PendingProvisionTokenFile> again = PendingProvisionToken::tryRead();
            if (!again) {
                done();
                return;
            }
            again->confirmed = true;
            PendingProvisionToken::rewrite(*again);
            self->consume(again->token, again->requestId, trigger, done);
        });
    });
}

void ProvisionIntake::consume(const SecretText& token, const QString& requestId, const QString& trigger,
                              std::function<void()> done) {
    log(QStringLiteral("[Provision] Consuming pending token (trigger=") + trigger + QStringLiteral(", token ") +
        tokenFingerprint(token) + QStringLiteral(", request_id prefix=") + prefix8(requestId) + QStringLiteral("…)"));
    if (!services_.redeem) {
        log(QStringLiteral("[App] Provisioning service is not part of this build — the link stays pending for the next start"));
        done();
        return;
    }
    QPointer<ProvisionIntake> self(this);
    services_.redeem(token, requestId, [self, done](QString outcome) {
        log(QStringLiteral("[Provision] Consume outcome: ") + outcome);
        if (!self || !self->services_.showOutcome) {
            done();
            return;
        }
        self->services_.showOutcome(outcome, done);
    });
}

#include "moc_provisionintake.cpp"
