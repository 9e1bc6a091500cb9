// The shared missed-calls board on the provisioning manager: one board per scope from the
// relay's status and list messages, merged into long-lived entry objects; the claims, the
// call-backs placed from the board and the holds handed back when they end.
#include "provisioning/provisioningmanager.hpp"

#include "calls/sipmanager.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"
#include "state/appstate.hpp"

#include <QPointer>

#include <algorithm>

namespace {

using tvplog::log;

const QString kNotConnected = QStringLiteral("Not connected to the server — the list may be out of date.");
const QString kHeldByOther = QStringLiteral("This caller is already being handled by another extension.");
const QString kAlreadyCalledBack = QStringLiteral("This caller has already been called back — waiting for the PBX to confirm.");
const QString kNotDialable = QStringLiteral("This caller's number could not be normalised, so it cannot be dialled automatically.");
const QString kClaimNotSent = QStringLiteral("Could not claim this call — not connected.");
const QString kNotConfirmed =
    QStringLiteral("The server did not confirm the hold on this caller — another agent may already have it.");
const QString kCallNotStarted = QStringLiteral("Could not start the call — the hold was released.");

// Ascending by scalar values of the NFC forms.
bool scalarLess(const QString& a, const QString& b) {
    const QList<uint> x = a.normalized(QString::NormalizationForm_C).toUcs4();
    const QList<uint> y = b.normalized(QString::NormalizationForm_C).toUcs4();
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

QString boardName(const ProvisioningManager::SMCBoard& b) { return b.scope ? b.scope->displayName() : QString(); }
QString boardKey(const ProvisioningManager::SMCBoard& b) { return b.scope ? b.scope->key() : QString(); }

// A report link: http or https with a host, nothing else.
std::optional<QUrl> portalLink(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    const QUrl url(value.toString(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    return url;
}

bool arms(CallState state) {
    return state == CallState::ringing || state == CallState::earlyMedia || state == CallState::connected ||
           state == CallState::held;
}

}  // namespace

// ---------------------------------------------------------------- published values

void ProvisioningManager::setSmcClaimError(const std::optional<QString>& text) {
    if (smcClaimError_ == text) return;
    smcClaimError_ = text;
    emit smcClaimErrorChanged();
}

QVariantMap ProvisioningManager::smcStatsVariant() const {
    return {{QStringLiteral("missedToday"), smcStats_.missedToday},
            {QStringLiteral("stillOpen"), smcStats_.stillOpen},
            {QStringLiteral("resolutionRate"), smcStats_.resolutionRate}};
}

SMCCancel ProvisioningManager::smcAfter(int ms, std::function<void()> work) {
    if (!smcAfter_) smcAfter_ = smcTimerAfter(this);
    return smcAfter_(ms, std::move(work));
}

QString ProvisioningManager::scopeSuffix(const std::optional<SMCScope>& scope) {
    if (!scope) return {};
    return QStringLiteral(" scope=") + scope->displayName() + u'/' +
           (scope->extension_.isEmpty() ? QStringLiteral("-") : scope->extension_);
}

void ProvisioningManager::addScope(QJsonObject& message, const std::optional<SMCScope>& scope) {
    if (!scope) return;
    if (scope->serverId) message.insert(QStringLiteral("server_id"), QJsonValue(*scope->serverId));
    if (scope->clientId) message.insert(QStringLiteral("client_id"), QJsonValue(*scope->clientId));
    if (!scope->extension_.isEmpty()) message.insert(QStringLiteral("extension"), scope->extension_);
}

QString ProvisioningManager::smcReleaseReasonText(SMCReleaseReason reason) {
    return reason == SMCReleaseReason::callback ? QStringLiteral("callback") : QStringLiteral("manual");
}

// ---------------------------------------------------------------- messages

ProvisioningManager::SMCBoard ProvisioningManager::boardFor(const QString& key, const std::optional<SMCScope>& scope) {
    // The board without scope and boards with scope never stand together.
    if (!key.isEmpty()) {
        smcBoards_.remove(QString());
    } else {
        for (auto it = smcBoards_.begin(); it != smcBoards_.end();) it = it.key().isEmpty() ? std::next(it) : smcBoards_.erase(it);
    }
    SMCBoard board = smcBoards_.value(key, SMCBoard{scope, {}, std::nullopt, std::nullopt, true});
    if (scope) board.scope = scope;
    return board;
}

bool ProvisioningManager::smcBoardRoomFor(const QString& key) const {
    if (smcBoards_.contains(key) || smcBoards_.size() < smcMaxBoards) return true;
    log(QStringLiteral("[SMC] already %1 boards — the message for scope '%2' is ignored").arg(smcMaxBoards).arg(key));
    return false;
}

void ProvisioningManager::handleSmcStatus(const QJsonObject& message) {
    {
        const auto scope = SMCScope::init(smcJsonObject(message.value(QLatin1String("scope"))));
        if (!smcBoardRoomFor(scope ? scope->key() : QString())) return;
    }
    if (!smcStatusReceived_) {
        smcStatusReceived_ = true;
        emit smcStatusReceivedChanged();
    }
    const QJsonValue enabledValue = message.value(QLatin1String("enabled"));
    const bool enabled = enabledValue.isBool() && enabledValue.toBool();
    const auto scope = SMCScope::init(smcJsonObject(message.value(QLatin1String("scope"))));
    const QString key = scope ? scope->key() : QString();
    SMCBoard board = boardFor(key, scope);
    board.enabled = enabled;
    if (!enabled) {
        board.entries.clear();
        board.stats.reset();
    }
    smcBoards_.insert(key, board);

    const bool anyOn = std::any_of(smcBoards_.cbegin(), smcBoards_.cend(), [](const SMCBoard& b) { return b.enabled; });
    if (smcEnabled_ != anyOn) {
        smcEnabled_ = anyOn;
        emit smcEnabledChanged();
    }
    std::optional<SMCDisabledReason> reason;
    std::optional<qint64> clientId;
    if (anyOn) {
        clientId = scope && scope->clientId ? scope->clientId : smcJsonInteger(message.value(QLatin1String("client_id")));
        log(QStringLiteral("[Prov WS] SMC enabled (client_id=") +
            (clientId ? QString::number(*clientId) : QStringLiteral("nil")) + QStringLiteral(", ext=") +
            activeExtension().value_or(QStringLiteral("?")) + u')');
    } else {
        const auto text = smcJsonString(message.value(QLatin1String("reason")));
        reason = SMCDisabledReason::parse(text);
        log(QStringLiteral("[Prov WS] SMC disabled — reason=") + text.value_or(QStringLiteral("unknown")));
    }
    if (smcDisabledReason_ != reason) {
        smcDisabledReason_ = reason;
        emit smcDisabledReasonChanged();
    }
    if (smcClientId_ != clientId) {
        smcClientId_ = clientId;
        emit smcClientIdChanged();
    }
    applySmcBoards(false);
}

void ProvisioningManager::handleSmcList(const QJsonObject& message) {
    const auto scope = SMCScope::init(smcJsonObject(message.value(QLatin1String("scope"))));
    const QString key = scope ? scope->key() : QString();
    if (!smcBoardRoomFor(key)) return;
    SMCBoard board = boardFor(key, scope);

    QList<std::shared_ptr<SMCEntry>> entries;
    if (const QJsonValue list = message.value(QLatin1String("entries")); list.isArray()) {
        for (const QJsonValue& item : list.toArray()) {
            if (!item.isObject()) {
                entries.clear();
                break;
            }
            if (entries.size() == smcMaxEntriesPerList) {
                log(QStringLiteral("[SMC] list holds more than %1 entries — the rest are not shown").arg(smcMaxEntriesPerList));
                break;
            }
            if (auto entry = SMCEntry::init(item.toObject()))
                entries.push_back(std::shared_ptr<SMCEntry>(entry.release(), [](SMCEntry* e) { e->deleteLater(); }));
        }
    }
    board.entries = entries;

    bool kept = true;
    if (const QJsonValue stats = message.value(QLatin1String("stats")); stats.isObject()) {
        if (const auto figures = SMCStats::init(stats.toObject())) {
            board.stats = figures;
            kept = false;
        } else {
            log(QStringLiteral("[SMC] stats block is incomplete — keeping the previous figures rather than showing "
                               "partial ones as fact"));
        }
    }
    if (const auto link = portalLink(message.value(QLatin1String("portal_url")))) board.portalURL = link;
    smcBoards_.insert(key, board);
    applySmcBoards(kept);

    for (const auto& entry : std::as_const(smcEntries_)) {
        if (entry->holdState() != SMCHoldState::heldByMe) continue;
        const auto it = smcClaimTimeouts_.find(entry->id());
        if (it == smcClaimTimeouts_.end()) continue;
        if (*it) (*it)();
        smcClaimTimeouts_.erase(it);
        log(QStringLiteral("[Prov WS] SMC claim confirmed for entry ") + QString::number(entry->id()));
    }
}

void ProvisioningManager::handleSmcEntryHighlight(const QJsonObject& message) {
    const QJsonValue inner = message.value(QLatin1String("entry"));
    const QJsonObject object = inner.isObject() ? inner.toObject() : message;
    const auto id = smcJsonInteger(object.value(QLatin1String("id")));
    if (!id) return;
    const auto it = std::find_if(smcEntries_.cbegin(), smcEntries_.cend(), [&](const auto& e) { return e->id() == *id; });
    if (it == smcEntries_.cend()) return;
    (*it)->setIsHighlighted(true);
    std::weak_ptr<SMCEntry> weak = *it;
    smcAfter(smcHighlightMs, [weak] {
        if (auto entry = weak.lock()) entry->setIsHighlighted(false);
    });
}

// ---------------------------------------------------------------- recomputing

void ProvisioningManager::applySmcBoards(bool logStatsKept) {
    QList<SMCBoard> on;
    for (const SMCBoard& b : std::as_const(smcBoards_))
        if (b.enabled) on.push_back(b);
    std::stable_sort(on.begin(), on.end(), [](const SMCBoard& a, const SMCBoard& b) {
        const QString an = boardName(a).toLower(), bn = boardName(b).toLower();
        if (an != bn) return scalarLess(an, bn);
        return scalarLess(boardKey(a), boardKey(b));
    });

    QList<std::shared_ptr<SMCEntry>> flat;
    for (const SMCBoard& b : std::as_const(on)) {
        for (const auto& e : b.entries) {
            e->setScope(b.scope);
            e->setSectionOpenCount(b.stats ? b.stats->stillOpen : 0);
            e->setSectionPortalURL(b.portalURL);
            flat.push_back(e);
        }
    }
    mergeSmcEntries(flat);

    QList<SMCStats> figures;
    for (const SMCBoard& b : std::as_const(on))
        if (b.stats) figures.push_back(*b.stats);
    if (!figures.isEmpty()) {
        SMCStats sum;
        for (const SMCStats& s : std::as_const(figures)) {
            sum.missedToday += s.missedToday;
            sum.stillOpen += s.stillOpen;
        }
        sum.resolutionRate = figures.size() == 1 ? figures.first().resolutionRate : -1;
        if (sum != smcStats_) {
            smcStats_ = sum;
            emit smcStatsChanged();
        }
    }
    const std::optional<QUrl> portal = on.size() == 1 ? on.first().portalURL : std::nullopt;
    if (portal != smcPortalURL_) {
        smcPortalURL_ = portal;
        emit smcPortalURLChanged();
    }
    const bool sections = on.size() >= 2;
    if (sections != smcShowSections_) {
        smcShowSections_ = sections;
        emit smcShowSectionsChanged();
    }

    QString line = QStringLiteral("[SMC] list: ") + QString::number(smcEntries_.size()) + QStringLiteral(" entries");
    if (on.size() >= 2) {
        QStringList names;
        for (const SMCBoard& b : std::as_const(on)) names << boardName(b);
        line += QStringLiteral(" across ") + QString::number(on.size()) + QStringLiteral(" windows (") +
                names.join(QStringLiteral(" + ")) + u')';
    }
    line += QStringLiteral(", stats today=%1 open=%2 rate=%3%")
                .arg(smcStats_.missedToday)
                .arg(smcStats_.stillOpen)
                .arg(smcStats_.resolutionRate);
    if (logStatsKept) line += QStringLiteral(" (frame carried NO stats block — previous values kept)");
    log(line);
}

void ProvisioningManager::mergeSmcEntries(const QList<std::shared_ptr<SMCEntry>>& fresh) {
    QHash<qint64, std::shared_ptr<SMCEntry>> current;
    for (const auto& e : std::as_const(smcEntries_))
        if (!current.contains(e->id())) current.insert(e->id(), e);
    QList<std::shared_ptr<SMCEntry>> result;
    result.reserve(fresh.size());
    QSet<qint64> ids;
    for (const auto& e : fresh) {
        ids.insert(e->id());
        if (const auto it = current.constFind(e->id()); it != current.constEnd()) {
            if (it->get() != e.get()) (*it)->apply(*e);
            result.push_back(*it);
        } else {
            result.push_back(e);
        }
    }
    const bool same = result.size() == smcEntries_.size() &&
                      std::equal(result.cbegin(), result.cend(), smcEntries_.cbegin(),
                                 [](const auto& a, const auto& b) { return a.get() == b.get(); });
    if (!same) {
        smcEntries_ = result;
        emit smcEntriesChanged();
    }
    for (auto it = smcClaimTimeouts_.begin(); it != smcClaimTimeouts_.end();) {
        if (ids.contains(it.key())) {
            ++it;
            continue;
        }
        if (*it) (*it)();
        it = smcClaimTimeouts_.erase(it);
    }
    resolveSmcNamesFromLocalSources();
}

void ProvisioningManager::resolveSmcNamesFromLocalSources() {
    if (smcEntries_.isEmpty()) return;
    QHash<QString, QString> names;
    if (settingsManager_) {
        for (const CallHistoryEntry& h : settingsManager_->callHistory()) {
            const QString name = h.displayName.trimmed();
            if (name.isEmpty() || isSamePhoneNumber(name, h.remoteAddress)) continue;
            const QString key = AppState::normalizePhoneKey(h.remoteAddress);
            if (!key.isEmpty() && !names.contains(key)) names.insert(key, name);
        }
    }
    for (const auto& e : std::as_const(smcEntries_)) {
        const QString number = e->dialNumber().value_or(e->callerNumber());
        const QString key = AppState::normalizePhoneKey(number);
        if (key.isEmpty()) continue;
        std::optional<QString> name;
        if (const auto it = names.constFind(key); it != names.constEnd())
            name = *it;
        else
            name = AppState::shared().crmDisplayName(number);
        if (name && e->resolvedName() != name) e->setResolvedName(name);
    }
}

void ProvisioningManager::ensureSmcCallerName(const std::shared_ptr<SMCEntry>& entry, std::function<void()> done) {
    auto finish = [&done] {
        if (done) done();
    };
    if (!entry || !settingsManager_ || !settingsManager_->callPopupSettings().showIntegrationData) return finish();
    const QString number = entry->dialNumber().value_or(entry->callerNumber());
    if (number.isEmpty()) return finish();
    const QString key = AppState::normalizePhoneKey(number);
    if (key.isEmpty()) return finish();
    if (const auto name = AppState::shared().crmDisplayName(number)) {
        entry->setResolvedName(name);
        return finish();
    }
    if (smcCrmAsked_.contains(key)) return finish();
    // The relay names the callers: a stream of distinct numbers forgets the older ones.
    if (smcCrmAsked_.size() >= smcMaxCrmAsked) smcCrmAsked_.clear();
    smcCrmAsked_.insert(key);
    std::weak_ptr<SMCEntry> weak = entry;
    AppState::shared().ensureCRMLookupAwaiting(number, [weak, number, done = std::move(done)] {
        if (auto e = weak.lock()) {
            const auto name = AppState::shared().crmDisplayName(number);
            if (name && e->resolvedName() != name) {
                e->setResolvedName(name);
                log(QStringLiteral("[SMC] Caller name for entry ") + QString::number(e->id()) +
                    QStringLiteral(" taken from the CRM: ") + *name);
            }
        }
        if (done) done();
    });
}

void ProvisioningManager::clearSmcEntries() {
    for (const SMCCancel& cancel : std::as_const(smcClaimTimeouts_))
        if (cancel) cancel();
    smcClaimTimeouts_.clear();
    if (!smcEntries_.isEmpty()) {
        smcEntries_.clear();
        emit smcEntriesChanged();
    }
}

void ProvisioningManager::discardSmcBoards() {
    smcBoards_.clear();
    applySmcBoards(false);
}

void ProvisioningManager::resetSmcBoardState() {
    if (smcEnabled_) {
        smcEnabled_ = false;
        emit smcEnabledChanged();
    }
    if (smcStatusReceived_) {
        smcStatusReceived_ = false;
        emit smcStatusReceivedChanged();
    }
    if (smcDisabledReason_) {
        smcDisabledReason_.reset();
        emit smcDisabledReasonChanged();
    }
    if (smcClientId_) {
        smcClientId_.reset();
        emit smcClientIdChanged();
    }
    setSmcClaimError(std::nullopt);
    if (smcStats_ != SMCStats{}) {
        smcStats_ = {};
        emit smcStatsChanged();
    }
    // The report link and the sections belonged to boards that are gone.
    if (smcPortalURL_) {
        smcPortalURL_.reset();
        emit smcPortalURLChanged();
    }
    if (smcShowSections_) {
        smcShowSections_ = false;
        emit smcShowSectionsChanged();
    }
    smcActiveCallbacks_.clear();
    smcCallbackOrder_.clear();
    if (smcCallObserver_) {
        QObject::disconnect(*smcCallObserver_);
        smcCallObserver_.reset();
    }
    smcBoards_.clear();
    clearSmcEntries();
}

// ---------------------------------------------------------------- claims and call-backs

SIPManager* ProvisioningManager::smcCallControl() const { return sipManager_ ? sipManager_.data() : &SIPManager::shared(); }

bool ProvisioningManager::smcChecksPass(const SMCEntry& entry, bool dialling) {
    if (!smcEnabled_) return false;
    if (wsStatus_ != ProvisioningWSStatus::connected) {
        setSmcClaimError(kNotConnected);
        return false;
    }
    switch (entry.holdState()) {
    case SMCHoldState::heldByOther: setSmcClaimError(kHeldByOther); return false;
    case SMCHoldState::awaitingConfirmation:
    case SMCHoldState::unknown: setSmcClaimError(kAlreadyCalledBack); return false;
    case SMCHoldState::open:
    case SMCHoldState::heldByMe: break;
    }
    if (dialling && !entry.dialNumber()) {
        setSmcClaimError(kNotDialable);
        return false;
    }
    return true;
}

bool ProvisioningManager::claimSmcEntry(const std::shared_ptr<SMCEntry>& entry) {
    if (!entry || !smcChecksPass(*entry, false)) return false;
    setSmcClaimError(std::nullopt);
    if (sendSmcClaim(entry->id(), entry->scope())) return true;
    setSmcClaimError(kClaimNotSent);
    return false;
}

void ProvisioningManager::cancelSmcClaimTimer(qint64 entryId) {
    if (const auto it = smcClaimTimeouts_.find(entryId); it != smcClaimTimeouts_.end()) {
        if (*it) (*it)();
        smcClaimTimeouts_.erase(it);
    }
}

bool ProvisioningManager::sendSmcClaim(qint64 entryId, const std::optional<SMCScope>& scope) {
    QJsonObject message{{QStringLiteral("type"), QStringLiteral("smc_claim")}, {QStringLiteral("entry_id"), QJsonValue(entryId)}};
    addScope(message, scope);
    if (!sendWSMessage(message)) {
        log(QStringLiteral("[Prov WS] smc_claim entry_id=") + QString::number(entryId) + QStringLiteral(" NOT sent — no socket"));
        return false;
    }
    log(QStringLiteral("[Prov WS] → smc_claim entry_id=") + QString::number(entryId) + scopeSuffix(scope));
    cancelSmcClaimTimer(entryId);
    QPointer<ProvisioningManager> self(this);
    smcClaimTimeouts_.insert(entryId, smcAfter(smcClaimTimeoutMs, [self, entryId] {
        if (!self) return;
        self->smcClaimTimeouts_.remove(entryId);
        for (const auto& e : std::as_const(self->smcEntries_))
            if (e->id() == entryId && e->holdState() == SMCHoldState::heldByMe) return;
        self->setSmcClaimError(kNotConfirmed);
        log(QStringLiteral("[SMC] Claim timeout for entry ") + QString::number(entryId) +
            QStringLiteral(" — no held_by_me received"));
    }));
    return true;
}

void ProvisioningManager::sendSmcRelease(qint64 entryId, const std::optional<SMCScope>& scope, SMCReleaseReason reason) {
    cancelSmcClaimTimer(entryId);
    QJsonObject message{{QStringLiteral("type"), QStringLiteral("smc_release")},
                        {QStringLiteral("entry_id"), QJsonValue(entryId)},
                        {QStringLiteral("reason"), smcReleaseReasonText(reason)}};
    addScope(message, scope);
    (void)sendWSMessage(message);
    log(QStringLiteral("[Prov WS] → smc_release entry_id=") + QString::number(entryId) + QStringLiteral(" reason=") +
        smcReleaseReasonText(reason) + scopeSuffix(scope));
}

void ProvisioningManager::claimAndDialSmcEntry(const std::shared_ptr<SMCEntry>& entry) {
    if (!entry || !smcChecksPass(*entry, true)) return;
    setSmcClaimError(std::nullopt);
    if (!sendSmcClaim(entry->id(), entry->scope())) {
        setSmcClaimError(kClaimNotSent);
        return;
    }
    const QString dial = *entry->dialNumber();
    log(QStringLiteral("[SMC] Callback for entry ") + QString::number(entry->id()) + QStringLiteral(": dialling '") + dial +
        QStringLiteral("' (display '") + entry->callerNumber() + QStringLiteral("') from extension ") +
        activeExtension().value_or(QStringLiteral("?")));
    SIPManager* sip = smcCallControl();
    const auto call = sip->makeCall(dial, std::nullopt, CallSupervisionMode::none, std::nullopt);
    if (!call) {
        log(QStringLiteral("[SMC] makeCall failed for entry ") + QString::number(entry->id()) + QStringLiteral(": ") +
            call.error().errorDescription() + QStringLiteral(" — releasing the hold"));
        setSmcClaimError(kCallNotStarted);
        sendSmcRelease(entry->id(), entry->scope(), SMCReleaseReason::manual);
        return;
    }
    if (!smcActiveCallbacks_.contains(call->id)) smcCallbackOrder_.push_back(call->id);
    smcActiveCallbacks_.insert(call->id, SMCCallback{entry->id(), false, entry->scope()});
    startSmcCallObserverIfNeeded();
    log(QStringLiteral("[SMC] Callback call id=") + call->id + QStringLiteral(" tracking entry ") + QString::number(entry->id()));
}

void ProvisioningManager::releaseSmcEntry(const std::shared_ptr<SMCEntry>& entry) {
    if (!entry) return;
    log(QStringLiteral("[SMC] Manual release of entry ") + QString::number(entry->id()));
    for (auto it = smcActiveCallbacks_.begin(); it != smcActiveCallbacks_.end();) {
        if (it->entryId == entry->id()) {
            smcCallbackOrder_.removeAll(it.key());
            it = smcActiveCallbacks_.erase(it);
        } else {
            ++it;
        }
    }
    sendSmcRelease(entry->id(), entry->scope(), SMCReleaseReason::manual);
}

void ProvisioningManager::startSmcCallObserverIfNeeded() {
    if (smcCallObserver_) return;
    SIPManager* sip = smcCallControl();
    QPointer<SIPManager> source(sip);
    smcCallObserver_ = connect(sip, &SIPManager::activeCallsChanged, this, [this, source] {
        if (source) handleSmcCallStates(source->activeCalls());
    });
}

void ProvisioningManager::handleSmcCallStates(const QList<ActiveCall>& calls) {
    if (smcActiveCallbacks_.isEmpty()) return;
    QSet<QString> live;
    for (const ActiveCall& call : calls) {
        if (call.state != CallState::ended && call.state != CallState::error) live.insert(call.id);
        const auto it = smcActiveCallbacks_.find(call.id);
        if (it == smcActiveCallbacks_.end() || it->progressed || !arms(call.state)) continue;
        it->progressed = true;
        log(QStringLiteral("[SMC] Callback ") + call.id + QStringLiteral(" progressed (") + rawValue(call.state) +
            QStringLiteral(") — release armed for entry ") + QString::number(it->entryId));
    }
    const QStringList order = smcCallbackOrder_;
    for (const QString& id : order) {
        if (live.contains(id)) continue;
        const SMCCallback followed = smcActiveCallbacks_.take(id);
        smcCallbackOrder_.removeAll(id);
        if (followed.progressed) {
            log(QStringLiteral("[SMC] Callback ") + id + QStringLiteral(" ended — releasing entry ") +
                QString::number(followed.entryId));
            sendSmcRelease(followed.entryId, followed.scope, SMCReleaseReason::callback);
        } else {
            log(QStringLiteral("[SMC] Callback ") + id + QStringLiteral(" failed before ringing — keeping the hold on entry ") +
                QString::number(followed.entryId));
        }
    }
    if (smcActiveCallbacks_.isEmpty() && smcCallObserver_) {
        QObject::disconnect(*smcCallObserver_);
        smcCallObserver_.reset();
    }
}
