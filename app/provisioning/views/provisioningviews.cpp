/*
 * Feeds the QML provisioning views from the manager and carries the user's actions back to it. The
 * code box runs one attempt at a time: its text is classified, handed to a replaceable function,
 * and the result comes back through a callback that sets the outcome line. The page model keeps no
 * copy of the state: its getters read the manager when QML asks, and the manager's signals are
 * folded into one changed() that makes QML ask again. Its actions only call the manager and rely
 * on those signals to refresh the page.
 */
#include "provisioning/views/provisioningviews.hpp"

#include <QLocale>
#include <QPointer>

// The shared manager is looked up when an attempt runs, not here, so a box given another function
// by setActivate() beforehand never touches it.
ActivationBoxModel::ActivationBoxModel(QObject* parent) : QObject(parent) {
    activate_ = [](const QString& text, std::function<void(ProvisioningManager::CodeOutcome)> done) {
        ProvisioningManager::shared().connectWithCode(text, std::move(done));
    };
}

// The early return matters after a success: the emptied field may write its empty text back, and
// that must not count as an edit that clears the line. textChanged also announces classification
// and canActivate, which are worked out from the text.
void ActivationBoxModel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    emit textChanged();
    if (outcome_) {
        outcome_.reset();
        emit outcomeChanged();
    }
}

QString ActivationBoxModel::classification() const {
    switch (connectioncode::classify(text_)) {
    case ActivationInput::empty:
        return QStringLiteral("empty");
    case ActivationInput::code:
        return QStringLiteral("code");
    case ActivationInput::unrecognised:
        break;
    }
    // Outside the switch, so the function returns a word whatever classify() yields.
    return QStringLiteral("unrecognised");
}

bool ActivationBoxModel::canActivate() const { return connectioncode::classify(text_) == ActivationInput::code; }

QString ActivationBoxModel::outcome() const {
    if (!outcome_) return {};
    return outcome_->kind == ProvisioningManager::CodeOutcome::Kind::connected ? QStringLiteral("connected")
                                                                             : QStringLiteral("failed");
}

// The outcome's text means two things: on success it is the extension, so "120" gives "Connected:
// extension 120."; on failure it is already the message to show.
QString ActivationBoxModel::outcomeText() const {
    if (!outcome_) return {};
    if (outcome_->kind == ProvisioningManager::CodeOutcome::Kind::connected)
        return QStringLiteral("Connected: extension ") + outcome_->text + QStringLiteral(".");
    return outcome_->text;
}

void ActivationBoxModel::activate() {
    // Checked here as well as by the disabled button, because the call can also come from the
    // Return key.
    if (working_ || !canActivate()) return;
    // Set before the function is called, since it may call back at once. Set afterwards, it would
    // overwrite the false from the callback and block the box for good.
    working_ = true;
    emit workingChanged();
    if (outcome_) {
        outcome_.reset();
        emit outcomeChanged();
    }
    // The answer can arrive after the view has been closed; the guarded pointer is then null and
    // the result is dropped.
    QPointer<ActivationBoxModel> self(this);
    activate_(text_, [self](ProvisioningManager::CodeOutcome result) {
        if (!self) return;
        // Emptying the field after a success is not the user's edit: the success line stays.
        if (result.kind == ProvisioningManager::CodeOutcome::Kind::connected && !self->text_.isEmpty()) {
            // Cleared directly, since setText() is the path of a user's edit.
            self->text_.clear();
            emit self->textChanged();
        }
        // Both members are set before either signal goes out, so a handler of the first one
        // already sees the attempt as finished.
        self->outcome_ = result;
        self->working_ = false;
        emit self->outcomeChanged();
        emit self->workingChanged();
    });
}

// ---- The page state

ProvisioningPageModel::ProvisioningPageModel(QObject* parent) : QObject(parent) {}

// An object of another type casts to null and is treated like no manager.
void ProvisioningPageModel::setManager(QObject* manager) {
    auto* m = qobject_cast<ProvisioningManager*>(manager);
    if (m == manager_) return;
    // Without this a replaced manager that is still alive would go on refreshing the page.
    if (manager_) disconnect(manager_, nullptr, this, nullptr);
    manager_ = m;
    if (m) {
        // The loop works because these signals share one signature, so their pointers have one
        // type.
        for (auto signal : {&ProvisioningManager::currentConfigChanged, &ProvisioningManager::wsStatusChanged,
                            &ProvisioningManager::agentOnlineChanged, &ProvisioningManager::closedSessionNoticeChanged,
                            &ProvisioningManager::showReprovisionBannerChanged})
            connect(m, signal, this, &ProvisioningPageModel::changed);
    }
    // Emitted for null too, so the page empties itself.
    emit changed();
}

// The locale is fixed, so month names and AM/PM do not follow the system's language. The quotes
// keep "at" as plain text, since a bare "a" is a format letter.
QString ProvisioningPageModel::formattedDate(const QDateTime& at) {
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(at.toLocalTime(), QStringLiteral("MMM d, yyyy 'at' h:mm AP"));
}

QVariantList ProvisioningPageModel::sessions() const {
    QVariantList out;
    if (!manager_ || !manager_->currentConfig()) return out;
    const ProvisioningConfig& config = *manager_->currentConfig();
    for (const ProvisionedSession& s : config.sessions) {
        // The session's own server name wins over the configuration's, and an empty name counts as
        // none: with "" on the session and "PBX 3" on the configuration the row says "PBX 3".
        const QString server = s.serverName && !s.serverName->isEmpty() ? *s.serverName
                               : config.serverName && !config.serverName->isEmpty() ? *config.serverName
                                                                                    : QStringLiteral("From your administrator");
        // Left empty, the name lets the row show "201" once instead of twice.
        const bool nameAddsSomething = !s.displayName.isEmpty() && s.displayName != s.sipExtension;
        out.push_back(QVariantMap{{QStringLiteral("extension"), s.sipExtension},
                                  {QStringLiteral("displayName"), nameAddsSomething ? s.displayName : QString()},
                                  {QStringLiteral("serverLabel"), server},
                                  {QStringLiteral("since"), formattedDate(s.provisionedAt)}});
    }
    return out;
}

bool ProvisioningPageModel::agentOnline() const {
    // The manager keeps the last word it had (from the relay, or from a status answer while the
    // socket is down); without a connected socket it is no news of the agent.
    return manager_ && manager_->wsStatus() == ProvisioningWSStatus::connected && manager_->agentOnline();
}

// Independent of the socket: a connection that is merely lost is not a pause.
bool ProvisioningPageModel::paused() const {
    return manager_ && manager_->currentConfig() && manager_->currentConfig()->suspended;
}

QString ProvisioningPageModel::socketWord() const {
    switch (manager_ ? manager_->wsStatus() : ProvisioningWSStatus::disconnected) {
    case ProvisioningWSStatus::connecting:
        return QStringLiteral("Connecting...");
    case ProvisioningWSStatus::connected:
        return QStringLiteral("Connected");
    case ProvisioningWSStatus::reconnecting:
        return QStringLiteral("Reconnecting...");
    case ProvisioningWSStatus::disconnected:
        break;
    }
    return QStringLiteral("Disconnected");
}

QString ProvisioningPageModel::socketTint() const {
    switch (manager_ ? manager_->wsStatus() : ProvisioningWSStatus::disconnected) {
    case ProvisioningWSStatus::connecting:
        return QStringLiteral("blue");
    case ProvisioningWSStatus::connected:
        // Orange is also the colour of reconnecting; the word beside the dot tells the two apart.
        return agentOnline() ? QStringLiteral("green") : QStringLiteral("orange");
    case ProvisioningWSStatus::reconnecting:
        return QStringLiteral("orange");
    case ProvisioningWSStatus::disconnected:
        break;
    }
    return QStringLiteral("red");
}

QString ProvisioningPageModel::lockedSettingsText() const {
    if (!manager_ || !manager_->currentConfig() || manager_->currentConfig()->lockedSettings.isEmpty()) return {};
    return QStringLiteral("Locked settings (managed by admin): ") + manager_->currentConfig()->lockedSettings.join(QStringLiteral(", "));
}

QString ProvisioningPageModel::disconnectAllTitle() const {
    // Without a manager or a configuration the count is 0, so the title is still a whole sentence.
    const qsizetype n = manager_ && manager_->currentConfig() ? manager_->currentConfig()->sessions.size() : 0;
    return QStringLiteral("Disconnect all ") + QString::number(n) + QStringLiteral(" extensions?");
}

// No manager and no notice both give an empty string, so QML has one case to test for.
QString ProvisioningPageModel::closedSessionNotice() const {
    return manager_ ? manager_->closedSessionNotice().value_or(QString()) : QString();
}

bool ProvisioningPageModel::showReprovisionBanner() const { return manager_ && manager_->showReprovisionBanner(); }

// The list is not touched here: the row goes once the manager's configuration changes.
void ProvisioningPageModel::disconnectExtension(const QString& extension) {
    if (manager_) manager_->deprovision(extension, QStringLiteral("user_logout"));
}

void ProvisioningPageModel::disconnectAll() {
    if (manager_) manager_->deprovisionAll(QStringLiteral("user_logout"));
}

void ProvisioningPageModel::dismissNotice() {
    // Clears the notice in the manager, so it goes from each page that follows the same one.
    if (manager_) manager_->setClosedSessionNotice(std::nullopt);
}

#include "moc_provisioningviews.cpp"
