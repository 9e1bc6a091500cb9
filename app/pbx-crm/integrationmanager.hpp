#pragma once
// The launch's registry of CRM integrations: each enabled Odoo, HubSpot or custom HTTP
// configuration becomes a live object once it connects, is activated again lazily at most
// once a minute after a failure, and answers the caller look-ups in parallel with the
// others. A look-up that fails is a failure of that look-up only: the integration stays
// live, and only a service that refused for load (429) is held back for a while.
#include "pbx-crm/integration.hpp"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>

class IntegrationManager : public QObject {
    Q_OBJECT
public:
    struct Seams {
        // The settings store's integrations, in the user's order.
        std::function<QList<IntegrationConfig>()> configs;
        std::function<QDateTime()> now;
        // Makes the object of an eligible configuration; the default makes the real ones.
        std::function<std::shared_ptr<Integration>(const IntegrationConfig&)> make;
        // The clock of the look-ups' bound (the system's unless a test gives its own).
        std::shared_ptr<KelvorScheduler> clock;
    };
    explicit IntegrationManager(Seams seams, QObject* parent = nullptr);
    ~IntegrationManager() override;

    // The launch's registry, once the hub made it; none before (or in a test without one).
    static IntegrationManager* shared();
    static void setShared(IntegrationManager* manager);

    static bool eligible(const IntegrationConfig& config);
    // The object for a configuration's kind (Odoo, HubSpot, custom HTTP).
    static std::shared_ptr<Integration> makeIntegration(const IntegrationConfig& config);

    // Never fails: the outcome goes into the statuses. `done` runs once it is over.
    void initializeIntegration(const IntegrationConfig& config, std::function<void()> done = {});
    void ensureActive(const IntegrationConfig& config, std::function<void()> done);
    void ensureAllActive(std::function<void()> done);
    void shutdownIntegration(const QUuid& id);
    // Every live integration's answer about `number`, by integration name. A look-up that
    // found nothing while an integration failed (or with none connected) is a failure, with
    // every failed integration's name and error: it is not "nothing found". Each integration
    // is asked as soon as it is live (one still connecting does not hold back the others),
    // `partial` hears the answers so far each time one more comes, and the whole look-up ends
    // within kLookupBound: an integration that has not answered by then fails this look-up.
    void lookupCaller(const QString& number, std::function<void(CRMLookupOutcome)> done,
                      std::function<void(const CRMAnswers&)> partial = {});

    const QHash<QUuid, std::shared_ptr<Integration>>& activeIntegrations() const { return active_; }
    const QHash<QUuid, IntegrationStatus>& integrationStatuses() const { return statuses_; }
    double activationRetryFloor = 60;
    // The longest a refusal's Retry-After keeps an integration out of the look-ups.
    static constexpr int kLongestRetryAfter = 3600;
    // The longest one look-up takes, activations and chained requests included.
    static constexpr std::chrono::milliseconds kLookupBound{15000};
    // How long a refusal for load (429) without a Retry-After holds its integration back: the
    // first for kFirstBackOff, each one after it twice as long as the last, up to kLongestBackOff;
    // an answer ends it.
    static constexpr int kFirstBackOff = 2;
    static constexpr int kLongestBackOff = 120;

signals:
    void activeIntegrationsChanged();
    void integrationStatusesChanged();

private:
    void setStatus(const QUuid& id, bool ok, const QString& operation, std::optional<QString> error = std::nullopt);
    QDateTime now() const { return seams_.now ? seams_.now() : QDateTime::currentDateTimeUtc(); }

    Seams seams_;
    QHash<QUuid, std::shared_ptr<Integration>> active_;
    QHash<QUuid, IntegrationStatus> statuses_;
    QHash<QUuid, QDateTime> lastActivationAttempt_;
    QHash<QUuid, QDateTime> notBefore_;  // from a refusal's Retry-After, or the back-off
    QHash<QUuid, int> backOff_;          // the last back-off after a 429 without Retry-After, in seconds
    // Look-ups waiting for an activation under way, by configuration id.
    QHash<QUuid, QList<std::function<void()>>> activating_;
    std::shared_ptr<KelvorScheduler> clock_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
