/*
 * Turns the configured CRM integrations into live objects and puts each caller's number to them in
 * parallel. An activation goes through initializeIntegration, which files the object in active_
 * once it has connected and writes the outcome to the statuses; look-ups, retries and shutdown
 * work on the same tables, keyed by configuration id. A look-up first sorts the integrations into
 * live, connecting, due, held back and recently failed, then sets its time bound, and only then
 * starts the requests. Their answers meet in one shared record, closed by the last answer or by
 * the bound. Callbacks that need the manager hold it through a QPointer.
 */
#include "pbx-crm/integrationmanager.hpp"

#include <algorithm>

#include "pbx-crm/customapi.hpp"
#include "pbx-crm/hubspot.hpp"
#include "pbx-crm/odoo.hpp"
#include "clock/scheduler.hpp"
#include "settings/log.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QSet>
#include <QTimer>

IntegrationManager::IntegrationManager(Seams seams, QObject* parent)
    : QObject(parent), seams_(std::move(seams)), clock_(seams_.clock) {
    if (!seams_.make) seams_.make = &IntegrationManager::makeIntegration;
}

IntegrationManager::~IntegrationManager() { *alive_ = false; }

namespace {
// A QPointer, so shared() turns null by itself once the registered manager is destroyed;
// registering takes no ownership.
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
    // The entry is built anew and replaces the old one, so it holds the time of its own outcome
    // only: after a failure, the time of an earlier success is not carried over.
    IntegrationStatus s;
    s.id = id;
    s.connected = ok;
    s.error = std::move(error);
    (ok ? s.lastOkAt : s.lastFailAt) = now();
    s.lastOperation = operation;
    statuses_.insert(id, s);
    emit integrationStatusesChanged();
}

// Leaves without a status or a recorded attempt when the configuration is not eligible. Otherwise
// the attempt is recorded, connect() runs, and its callback files the object, sets the status and
// releases everyone who waited.
void IntegrationManager::initializeIntegration(const IntegrationConfig& config, std::function<void()> done) {
    const auto finish = [done] {
        if (done) done();
    };
    if (!eligible(config)) return finish();
    std::shared_ptr<Integration> integration = seams_.make(config);
    // Recorded before the outcome is known, so the retry floor counts from the start of the
    // attempt and also covers a factory that gave nothing.
    lastActivationAttempt_.insert(config.id, now());
    if (!integration) {
        const QString error = IntegrationError::of(IntegrationError::Kind::notImplemented).description();
        setStatus(config.id, false, QStringLiteral("connect"), error);
        tvplog::line(QStringLiteral("Integration failed: ") + config.name + QStringLiteral(" - ") + error);
        return finish();
    }
    integration->setClock(clock_);
    activating_[config.id];  // look-ups that come meanwhile wait for this activation
    QPointer<IntegrationManager> self(this);
    // The callback holds the integration: until it is in active_, nothing else in the manager
    // keeps the object alive while it connects.
    integration->connect([self, integration, id = config.id, name = config.name, finish](std::optional<IntegrationError> error) {
        if (!self) return;
        // Taken out before anyone is called, so a look-up begun from one of these callbacks finds
        // no activation under way and goes by active_ instead.
        const QList<std::function<void()>> waiting = self->activating_.take(id);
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
        for (const auto& next : waiting) next();
    });
}

// done runs at once when nothing is started, so it says that the step is over and not that the
// integration is live. It is called unchecked and must be set.
void IntegrationManager::ensureActive(const IntegrationConfig& config, std::function<void()> done) {
    if (active_.contains(config.id)) return done();
    // A service that said when to come back is not asked before then.
    if (const auto it = notBefore_.constFind(config.id); it != notBefore_.cend()) {
        if (now() < *it) return done();
        notBefore_.erase(it);
    }

    if (const auto it = lastActivationAttempt_.constFind(config.id); it != lastActivationAttempt_.cend()) {
        const double since = double(it->msecsTo(now())) / 1000.0;
        // With the floor of 60 s, an attempt 45 s old ends here and one 60 s old is made again.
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
        // next moves on before the activation starts, because ensureActive may call back at once
        // and re-enter this function: with two due, the first step takes index 0 and the nested
        // one reads index 1.
        const IntegrationConfig config = walk->due[walk->next++];
        // The function refers to itself weakly and hands the strong reference to the callback; a
        // strong capture of itself would be a cycle that never frees the walk.
        self->ensureActive(config, [keep = weak.lock()] { (*keep)(); });
    };
    (*advance)();
}

// Forgets the retry floor, the hold and the back-off along with the object, so the same
// configuration can be activated again at once.
void IntegrationManager::shutdownIntegration(const QUuid& id) {
    if (const auto it = active_.constFind(id); it != active_.cend()) (*it)->disconnect();
    const bool wasActive = active_.remove(id);
    statuses_.remove(id);
    lastActivationAttempt_.remove(id);
    notBefore_.remove(id);
    backOff_.remove(id);
    if (wasActive) emit activeIntegrationsChanged();
    emit integrationStatusesChanged();
}

namespace {
// The summary of an answer the log gives: "contact only", or its leads.
QString summaryOf(const IntegrationData& answer) {
    if (answer.leads.isEmpty()) return QStringLiteral("contact only");
    QStringList leads;
    for (const CRMLeadMatch& l : answer.leads) leads.push_back(QStringLiteral("#%1 ").arg(l.id) + l.opportunity);
    return QStringLiteral("%1 opportunity(ies): ").arg(answer.leads.size()) + leads.join(QStringLiteral(" | "));
}
}  // namespace

void IntegrationManager::lookupCaller(const QString& number, std::function<void(CRMLookupOutcome)> done,
                                      std::function<void(const CRMAnswers&)> partial) {
    tvplog::line(QStringLiteral("[IntegrationManager] lookupCaller called for: ") + number);
    const QList<IntegrationConfig> configs = seams_.configs ? seams_.configs() : QList<IntegrationConfig>();
    QList<IntegrationConfig> eligibleConfigs;
    for (const IntegrationConfig& c : configs)
        if (eligible(c)) eligibleConfigs.push_back(c);
    // Nothing to ask: found nothing, said at once, so a burst of callers never queues behind
    // look-ups that ask no one (and is never dropped from that queue as a failure).
    if (active_.isEmpty() && eligibleConfigs.isEmpty()) {
        tvplog::line(QStringLiteral("[IntegrationManager] No active integrations configured"));
        return done(CRMAnswers{});
    }

    // State of one look-up, shared by its callbacks and freed with the last of them. waiting
    // empties as integrations answer, fail or drop out, and over closes the record for good.
    struct Gather {
        CRMAnswers answers;
        QStringList failures;    // "name: error" of each integration that failed this look-up
        bool unreadableOnly = true;  // every failure an answer that could not be read
        QSet<QUuid> waiting;     // asked (or connecting), not yet answered
        QHash<QUuid, QString> names;
        qsizetype asked = 0;     // integrations this look-up asked
        bool over = false;
        KelvorScheduler::TaskPtr bound;
        std::function<void(CRMLookupOutcome)> done;
        std::function<void(const CRMAnswers&)> partial;
    };
    auto gather = std::make_shared<Gather>();
    gather->done = std::move(done);
    gather->partial = std::move(partial);
    QPointer<IntegrationManager> self(this);
    const qsizetype enabled = eligibleConfigs.size();

    // Once every integration answered, failed or is out of time.
    const auto finish = [gather, enabled] {
        if (gather->over) return;
        // Set before anything else: the bound, a last answer and a failed activation can each call
        // finish, and only the first call counts.
        gather->over = true;
        // The timer's callback captures gather, so the task is cancelled and let go here instead
        // of lasting until the bound.
        if (gather->bound) gather->bound->cancel();
        gather->bound.reset();
        const auto done = std::exchange(gather->done, nullptr);
        const auto reply = [done](CRMLookupOutcome outcome) {
            // Posted to the event loop with the application as context: done does not run nested
            // in an integration's callback, and it still runs if the manager is destroyed in the
            // meantime.
            QTimer::singleShot(0, QCoreApplication::instance(), [done, outcome] { done(outcome); });
        };
        // Nobody was asked and nobody was held back: each enabled integration failed to connect,
        // or had failed too recently to be tried again. That is reported as a failure.
        if (gather->asked == 0 && gather->failures.isEmpty()) {
            tvplog::line(enabled > 0 ? QStringLiteral("[IntegrationManager] No active integrations — %1 enabled but not connected").arg(enabled)
                                     : QStringLiteral("[IntegrationManager] No active integrations configured"));
            return reply(enabled > 0 ? CRMLookupOutcome(std::unexpected(QStringLiteral("no CRM integration connected")))
                                     : CRMLookupOutcome(CRMAnswers{}));
        }
        // Nothing found is an answer only when every integration asked gave one.
        if (gather->answers.isEmpty() && !gather->failures.isEmpty()) {
            // The caller gets one text, such as "A: no answer within 15 s; B: held back 4 s more
            // after a refusal". Once at least one answer came, the failures are not passed on.
            QString why = gather->failures.join(QStringLiteral("; "));
            tvplog::line(QStringLiteral("[IntegrationManager] Lookup failed: ") + why);
            // The suffix marks the case where each failure was an invalidResponse; one time-out or
            // hold among them leaves it off.
            if (gather->unreadableOnly) why += QLatin1String(kCRMAnswersUnreadable);
            return reply(std::unexpected(why));
        }
        tvplog::line(QStringLiteral("[IntegrationManager] Total results: %1").arg(gather->answers.size()));
        reply(gather->answers);
    };

    const auto ask = [self, gather, number, finish](const QUuid& id, std::shared_ptr<Integration> integration) {
        const QString name = integration->config().name;
        ++gather->asked;
        tvplog::line(QStringLiteral("[IntegrationManager] Querying ") + name + QStringLiteral("..."));
        integration->lookupContact(number, [self, id, name, gather, finish](IntegrationOutcome<std::optional<IntegrationData>> outcome) {
            if (!self) return;
            // False for an answer after the end, or a second one from the same integration: it
            // still updates the status and the back-off, but leaves this look-up alone.
            const bool inTime = !gather->over && gather->waiting.remove(id);
            if (!outcome) {
                const IntegrationError& e = outcome.error();
                const QString error = e.description();
                tvplog::line(QStringLiteral("[IntegrationManager] ") + name + QStringLiteral(" error: ") + error);
                self->setStatus(id, false, QStringLiteral("lookup"), error);
                if (inTime) {
                    gather->failures.push_back(name + QStringLiteral(": ") + error);
                    gather->unreadableOnly = gather->unreadableOnly && e.kind == IntegrationError::Kind::invalidResponse;
                }
                // The integration stays live: this look-up failed, not the integration. Only a
                // service that refused for load is left alone for a while.
                if (e.kind == IntegrationError::Kind::httpError && (e.code == 429 || e.retryAfterSeconds)) {
                    int wait = 0;
                    if (e.retryAfterSeconds) {
                        // A Retry-After of 7200 s is cut to 3600, and one of 0 sets no hold.
                        wait = std::min(*e.retryAfterSeconds, kLongestRetryAfter);
                    } else if (const auto held = self->notBefore_.constFind(id);
                               held != self->notBefore_.cend() && self->now() < *held) {
                        wait = 0;  // asked before the hold began: the hold in force stands
                    } else {
                        // Without a Retry-After the holds grow 2, 4, 8, 16, 32, 64 and then 120 s,
                        // as 128 is capped. The last length outlives its hold, so a refusal after
                        // the pause goes on from there.
                        const int last = self->backOff_.value(id, 0);
                        wait = last == 0 ? kFirstBackOff : std::min(2 * last, kLongestBackOff);
                        self->backOff_.insert(id, wait);
                    }
                    if (wait > 0) {
                        self->notBefore_.insert(id, self->now().addSecs(wait));
                        tvplog::line(QStringLiteral("[IntegrationManager] ") + name +
                                     QStringLiteral(" refused for load: not asked again for %1 s").arg(wait));
                    }
                }
            } else {
                // An answer, found or not, starts the back-off over at its shortest.
                self->backOff_.remove(id);
                const std::optional<IntegrationData>& answer = *outcome;
                if (!answer) {
                    tvplog::line(QStringLiteral("[IntegrationManager] ") + name + QStringLiteral(" found nothing for this number"));
                } else {
                    tvplog::line(QStringLiteral("[IntegrationManager] ") + name + QStringLiteral(" returned ") + summaryOf(*answer) +
                                 QStringLiteral(" — name: ") + answer->customerName.value_or(QStringLiteral("(none)")));
                    if (!inTime)
                        tvplog::line(QStringLiteral("[IntegrationManager] ") + name + QStringLiteral(" answered after the look-up ended"));
                }
                self->setStatus(id, true, QStringLiteral("lookup"));
                if (inTime && answer) {
                    gather->answers.insert(name, *answer);
                    // Skipped for the last one to answer: that answer goes out with done.
                    if (gather->partial && !gather->waiting.isEmpty()) gather->partial(gather->answers);
                }
            }
            if (inTime && gather->waiting.isEmpty()) finish();
        });
    };

    // Each integration on its own: a live one is asked at once, one due for activation is
    // asked once it connected, one held back or failing to connect is left out.
    QList<std::pair<QUuid, std::function<void()>>> starts;
    QSet<QUuid> covered;
    for (const IntegrationConfig& config : eligibleConfigs) {
        const QUuid id = config.id;
        // Noted before the exits below, so the loop over active_ further down does not ask an
        // integration that was held back here.
        covered.insert(id);
        if (const auto it = notBefore_.constFind(id); it != notBefore_.cend()) {
            if (now() < *it) {
                // Rounded up, so 1200 ms left reads as 2 s; the minimum of 1 covers a hold that
                // ran out between the two readings of the clock.
                const qint64 left = std::max<qint64>(1, (now().msecsTo(*it) + 999) / 1000);
                // Being held back counts as a failure, since silence from this integration must
                // not pass for "nothing found".
                gather->failures.push_back(config.name + QStringLiteral(": held back %1 s more after a refusal").arg(left));
                gather->unreadableOnly = false;
                continue;
            }
            notBefore_.erase(it);
        }
        gather->names.insert(id, config.name);
        if (const auto live = active_.constFind(id); live != active_.cend()) {
            // Entered now and started later: if requests started inside this loop, an integration
            // that answered at once would find waiting empty and end the look-up before the others
            // were in.
            gather->waiting.insert(id);
            starts.push_back({id, [ask, id, integration = *live] { ask(id, integration); }});
            continue;
        }
        // The activation passes no outcome, so success is read from active_. Once the look-up is
        // over nothing is asked, yet the activation itself stands for the next one.
        const auto afterActivation = [self, gather, ask, finish, id] {
            if (!self || gather->over) return;
            if (const auto live = self->active_.constFind(id); live != self->active_.cend()) return ask(id, *live);
            gather->waiting.remove(id);  // it did not connect: this look-up goes on without it
            if (gather->waiting.isEmpty()) finish();
        };
        if (const auto waiting = activating_.find(id); waiting != activating_.end()) {
            gather->waiting.insert(id);
            waiting->push_back(afterActivation);
            continue;
        }
        if (const auto it = lastActivationAttempt_.constFind(id); it != lastActivationAttempt_.cend())
            if (double(it->msecsTo(now())) / 1000.0 < activationRetryFloor) continue;  // failed a moment ago
        gather->waiting.insert(id);
        starts.push_back({id, [self, config, afterActivation] {
                              if (self) self->initializeIntegration(config, afterActivation);
                          }});
    }
    // Live integrations whose configuration left the list still answer until they are shut down.
    for (auto it = active_.cbegin(); it != active_.cend(); ++it) {
        if (covered.contains(it.key())) continue;
        gather->waiting.insert(it.key());
        gather->names.insert(it.key(), it.value()->config().name);
        starts.push_back({it.key(), [ask, id = it.key(), integration = it.value()] { ask(id, integration); }});
    }
    tvplog::line(QStringLiteral("[IntegrationManager] Active integrations: %1").arg(active_.size()));
    if (gather->waiting.isEmpty()) return finish();

    const auto clock = clock_ ? clock_ : KelvorScheduler::system();
    // The bound covers activation and request together: an integration that connects after 14 s
    // has 1 s left to answer.
    gather->bound = clock->after(kLookupBound, [gather, finish] {
        if (gather->over) return;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kLookupBound).count();
        for (const QUuid& id : gather->waiting) {
            const QString name = gather->names.value(id);
            tvplog::line(QStringLiteral("[IntegrationManager] ") + name + QStringLiteral(" gave no answer within %1 s").arg(seconds));
            gather->failures.push_back(name + QStringLiteral(": no answer within %1 s").arg(seconds));
            gather->unreadableOnly = false;
        }
        gather->waiting.clear();
        finish();
    });
    // An activation or answer that ends at once may finish the look-up: the bound is set first.
    for (const auto& [id, start] : starts) start();
}

#include "moc_integrationmanager.cpp"
