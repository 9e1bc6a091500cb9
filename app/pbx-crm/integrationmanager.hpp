#pragma once
// The launch's registry of CRM integrations: each enabled Odoo, HubSpot or custom HTTP
// configuration becomes a live object once it connects, is activated again lazily at most
// once a minute after a failure, and answers the caller look-ups in parallel with the
// others. A look-up that fails drops its integration, which the next look-up reconnects.
#include "pbx-crm/integration.hpp"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QUuid>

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
    // every failed integration's name and error: it is not "nothing found".
    void lookupCaller(const QString& number, std::function<void(CRMLookupOutcome)> done);

    const QHash<QUuid, std::shared_ptr<Integration>>& activeIntegrations() const { return active_; }
    const QHash<QUuid, IntegrationStatus>& integrationStatuses() const { return statuses_; }
    double activationRetryFloor = 60;
    // The longest a refusal's Retry-After keeps an integration out of the look-ups.
    static constexpr int kLongestRetryAfter = 3600;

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
    QHash<QUuid, QDateTime> notBefore_;  // from a refusal's Retry-After
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
