#include "pbx-crm/integrationmanager.hpp"

#include <algorithm>

#include "pbx-crm/customapi.hpp"
#include "pbx-crm/hubspot.hpp"
#include "pbx-crm/odoo.hpp"
#include "settings/log.hpp"

#include <QPointer>
#include <QTimer>

IntegrationManager::IntegrationManager(Seams seams, QObject* parent) : QObject(parent), seams_(std::move(seams)) {
    if (!seams_.make) seams_.make = &IntegrationManager::makeIntegration;
}

IntegrationManager::~IntegrationManager() { *alive_ = false; }

namespace {
QPointer<IntegrationManager> sharedRegistry;
}

IntegrationManager* IntegrationManager::shared() { return sharedRegistry.data(); }
void IntegrationManager::setShared(IntegrationManager* manager) { sharedRegistry = manager; }

bool IntegrationManager::eligible(const IntegrationConfig& c) {
    return c.enabled && (c.type == IntegrationType::odoo || c.type == IntegrationType::hubspot || c.type == IntegrationType::custom);
}

std::shared_ptr<Integration> IntegrationManager::makeIntegration(const IntegrationConfig& config) {
    switch (config.type) {
    case IntegrationType::odoo:
        return std::make_shared<OdooIntegration>(config);
    case IntegrationType::custom:
        return std::make_shared<CustomAPIIntegration>(config);
    case IntegrationType::hubspot:
        return std::make_shared<HubSpotIntegration>(config);
    default:
        return nullptr;
    }
}

void IntegrationManager::setStatus(const QUuid& id, bool ok, const QString& operation, std::optional<QString> error) {
    IntegrationStatus s;
    s.id = id;
    s.connected = ok;
    s.error = std::move(error);
    (ok ? s.lastOkAt : s.lastFailAt) = now();
    s.lastOperation = operation;
    statuses_.insert(id, s);
    emit integrationStatusesChanged();
}

void IntegrationManager::initializeIntegration(const IntegrationConfig& config, std::function<void()> done) {
    const auto finish = [done] {
        if (done) done();
    };
    if (!eligible(config)) return finish();
    std::shared_ptr<Integration> integration = seams_.make(config);
    lastActivationAttempt_.insert(config.id, now());
    if (!integration) {
        const QString error = IntegrationError::of(IntegrationError::Kind::notImplemented).description();
        setStatus(config.id, false, QStringLiteral("connect"), error);
        tvplog::line(QStringLiteral("Integration failed: ") + config.name + QStringLiteral(" - ") + error);
        return finish();
    }
    QPointer<IntegrationManager> self(this);
    integration->connect([self, integration, id = config.id, name = config.name, finish](std::optional<IntegrationError> error) {
        if (!self) return;
        if (!error) {
            self->active_.insert(id, integration);
            emit self->activeIntegrationsChanged();
            self->setStatus(id, true, QStringLiteral("connect"));
            tvplog::line(QStringLiteral("Integration connected: ") + name);
        } else {
            self->setStatus(id, false, QStringLiteral("connect"), error->description());
            tvplog::line(QStringLiteral("Integration failed: ") + name + QStringLiteral(" - ") + error->description());
        }
        finish();
    });
}

void IntegrationManager::ensureActive(const IntegrationConfig& config, std::function<void()> done) {
    if (active_.contains(config.id)) return done();
    // A service that said when to come back is not asked before then.
    if (const auto it = notBefore_.constFind(config.id); it != notBefore_.cend()) {
        if (now() < *it) return done();
        notBefore_.erase(it);
    }

    if (const auto it = lastActivationAttempt_.constFind(config.id); it != lastActivationAttempt_.cend()) {
        const double since = double(it->msecsTo(now())) / 1000.0;
        if (since < activationRetryFloor) return done();
    }
    initializeIntegration(config, std::move(done));
}

void IntegrationManager::ensureAllActive(std::function<void()> done) {
    QList<IntegrationConfig> due;
    for (const IntegrationConfig& c : seams_.configs ? seams_.configs() : QList<IntegrationConfig>())
        if (eligible(c)) due.push_back(c);
    // One after the other: each activation is over before the next starts. The walk is
    // kept alive by the activation under way.
    struct Walk {
        QList<IntegrationConfig> due;
        qsizetype next = 0;
        std::function<void()> done;
    };
    auto walk = std::make_shared<Walk>(Walk{due, 0, std::move(done)});
    auto advance = std::make_shared<std::function<void()>>();
    QPointer<IntegrationManager> self(this);
    *advance = [self, walk, weak = std::weak_ptr(advance)] {
        if (!self) return;
        if (walk->next >= walk->due.size()) return walk->done();
        const IntegrationConfig config = walk->due[walk->next++];
        self->ensureActive(config, [keep = weak.lock()] { (*keep)(); });
    };
    (*advance)();
}

void IntegrationManager::shutdownIntegration(const QUuid& id) {
    if (const auto it = active_.constFind(id); it != active_.cend()) (*it)->disconnect();
    const bool wasActive = active_.remove(id);
    statuses_.remove(id);
    lastActivationAttempt_.remove(id);
    notBefore_.remove(id);
    if (wasActive) emit activeIntegrationsChanged();
    emit integrationStatusesChanged();
}

void IntegrationManager::lookupCaller(const QString& number, std::function<void(CRMLookupOutcome)> done) {
    tvplog::line(QStringLiteral("[IntegrationManager] lookupCaller called for: ") + number);
    // Nothing to ask: found nothing, said at once, so a burst of callers never queues behind
    // look-ups that ask no one (and is never dropped from that queue as a failure).
    if (active_.isEmpty()) {
        const QList<IntegrationConfig> configs = seams_.configs ? seams_.configs() : QList<IntegrationConfig>();
        if (std::none_of(configs.begin(), configs.end(), [](const IntegrationConfig& c) { return eligible(c); })) {
            tvplog::line(QStringLiteral("[IntegrationManager] No active integrations configured"));
            return done(CRMAnswers{});
        }
    }
    QPointer<IntegrationManager> self(this);
    ensureAllActive([self, number, done] {
        if (!self) return;
        tvplog::line(QStringLiteral("[IntegrationManager] Active integrations: %1").arg(self->active_.size()));
        if (self->active_.isEmpty()) {
            qsizetype enabled = 0;
            for (const IntegrationConfig& c : self->seams_.configs ? self->seams_.configs() : QList<IntegrationConfig>())
                enabled += eligible(c);
            tvplog::line(enabled > 0 ? QStringLiteral("[IntegrationManager] No active integrations — %1 enabled but not connected").arg(enabled)
                                     : QStringLiteral("[IntegrationManager] No active integrations configured"));
            QTimer::singleShot(0, self, [done, enabled] {
                if (enabled > 0) done(std::unexpected(QStringLiteral("no CRM integration connected")));
                else done(CRMAnswers{});
            });
            return;
        }
        struct Gather {
            CRMAnswers answers;
            QStringList failures;  // "name: error" of each integration that failed
            qsizetype pending = 0;
        };
        auto gather = std::make_shared<Gather>();
        gather->pending = self->active_.size();
        // A copy: a look-up that fails removes its entry from the live map while others run.
        const auto live = self->active_;
        for (auto it = live.cbegin(); it != live.cend(); ++it) {
            const std::shared_ptr<Integration> integration = it.value();
            const QUuid id = it.key();
            const QString name = integration->config().name;
            tvplog::line(QStringLiteral("[IntegrationManager] Querying ") + name + QStringLiteral("..."));
            integration->lookupContact(number, [self, integration, id, name, gather, done](IntegrationOutcome<std::optional<IntegrationData>> outcome) {
                if (!self) return;
                if (!outcome) {
                    const QString error = outcome.error().description();
                    tvplog::line(QStringLiteral("[IntegrationManager] ") + name + QStringLiteral(" error: ") + error);
                    self->setStatus(id, false, QStringLiteral("lookup"), error);
                    gather->failures.push_back(name + QStringLiteral(": ") + error);
                    // Dropped: the next look-up activates it again, without the minute's wait.
                    if (const auto live = self->active_.constFind(id); live != self->active_.cend() && *live == integration) {
                        integration->disconnect();
                        self->active_.remove(id);
                        emit self->activeIntegrationsChanged();
                    }
                    self->lastActivationAttempt_.remove(id);
                    if (const auto wait = outcome.error().retryAfterSeconds)
                        self->notBefore_.insert(id, self->now().addSecs(std::min(*wait, kLongestRetryAfter)));
                } else {
                    const std::optional<IntegrationData>& answer = *outcome;
                    if (!answer) {
                        tvplog::line(QStringLiteral("[IntegrationManager] ") + name + QStringLiteral(" found nothing for this number"));
                    } else {
                        QString summary = QStringLiteral("contact only");
                        if (!answer->leads.isEmpty()) {
                            QStringList leads;
                            for (const CRMLeadMatch& l : answer->leads) leads.push_back(QStringLiteral("#%1 ").arg(l.id) + l.opportunity);
                            summary = QStringLiteral("%1 opportunity(ies): ").arg(answer->leads.size()) + leads.join(QStringLiteral(" | "));
                        }
                        tvplog::line(QStringLiteral("[IntegrationManager] ") + name + QStringLiteral(" returned ") + summary +
                                     QStringLiteral(" — name: ") + answer->customerName.value_or(QStringLiteral("(none)")));
                        gather->answers.insert(name, *answer);
                    }
                    self->setStatus(id, true, QStringLiteral("lookup"));
                }
                if (--gather->pending == 0) {
                    // Nothing found is an answer only when every integration asked gave one.
                    if (gather->answers.isEmpty() && !gather->failures.isEmpty()) {
                        const QString why = gather->failures.join(QStringLiteral("; "));
                        tvplog::line(QStringLiteral("[IntegrationManager] Lookup failed: ") + why);
                        return done(std::unexpected(why));
                    }
                    tvplog::line(QStringLiteral("[IntegrationManager] Total results: %1").arg(gather->answers.size()));
                    done(gather->answers);
                }
            });
        }
    });
}

#include "moc_integrationmanager.cpp"
