#pragma once
// Provisioning links: the pending token file that keeps a link until it is redeemed, and the
// intake that asks the user before any link is applied and lets one redemption run at a time.
// The token is a credential: it is kept in wiping memory, the file is 0600 in the private
// application folder, and logs carry at most a short hash of it.
#include "settings/models/secret.hpp"

#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <optional>

struct PendingProvisionTokenFile {
    SecretText token;
    QString requestId;
    bool confirmed = false;
};

namespace PendingProvisionToken {
QString path();
// None when the file is missing, unreadable, not an object with "token" and "request_id", or
// its token is empty. An empty request id is replaced by a fresh one (the file is not rewritten).
std::optional<PendingProvisionTokenFile> tryRead();
// Writes the token with a fresh request id, atomically and 0600; returns that request id.
QString write(const SecretText& token, bool confirmed);
// Writes the file as given (same token and request id).
void rewrite(const PendingProvisionTokenFile& file);
void remove();
// A fresh request id: a random UUID as 32 lower-case hex digits.
QString freshRequestId();
}  // namespace PendingProvisionToken

// What a log may say about a token: "sha256:" and the first 12 hex digits of its hash.
QString tokenFingerprint(const SecretText& token);

class ProvisionIntake : public QObject {
    Q_OBJECT
public:
    struct Services {
        // The confirmation dialog: answer(true) when the user chose "Apply".
        std::function<void(std::function<void(bool)> answer)> confirm;
        // Redeems the token with the provisioning service; done gets the outcome's text for
        // the log and the user. None: the service is not part of this build.
        std::function<void(const SecretText& token, const QString& requestId,
                           std::function<void(QString outcome)> done)>
            redeem;
        // Shows the outcome; done once the user has closed it.
        std::function<void(const QString& outcome, std::function<void()> done)> showOutcome;
    };

    explicit ProvisionIntake(Services services, QObject* parent = nullptr);

    // Whether a redemption holds the consume lock (the portal channel defers wipes meanwhile).
    bool consumeInProgress() const { return consumeInProgress_; }

    // A link received after initialisation: asked, then written confirmed and redeemed.
    void confirmAndConsumeLink(const SecretText& token);
    // A link received before initialisation: kept in the pending file, unconfirmed, for the
    // start-up drain (which asks).
    void keepForLater(const SecretText& token);
    // The pending file as it stands once the lock is held: asked unless already confirmed,
    // then redeemed. trigger: "startup".
    void runConsumeWithLock(const QString& trigger, std::function<void()> finished = {});

    // Links waiting for the lock, at most this many; more are dropped (with a log line).
    static constexpr std::size_t kMaxWaiting = 4;

private:
    void acquire(std::function<void()> holder);
    void release();
    void consume(const SecretText& token, const QString& requestId, const QString& trigger, std::function<void()> done);

    Services services_;
    bool consumeInProgress_ = false;
    std::deque<std::function<void()>> waiters_;
};
