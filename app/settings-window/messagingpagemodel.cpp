/*
 * Keeps a working copy of the messaging settings between the view, the settings store and the
 * messaging client. load() fills the copy, the setters change only the copy, and saveRequested()
 * writes it to the store and then configures the client. Fetches and the connection test first
 * hand the client the secret from the copy, so they work with what was typed before it is saved.
 * Devices, accounts and the plan stay in the client and are read from there, with its signals
 * telling the view when to read again.
 */
#include "settings-window/messagingpagemodel.hpp"

#include "messaging/planusage.hpp"

#include <QUrl>

#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

MessagingPageModel::MessagingPageModel(QObject* parent) : PageModel(parent) { setManager(MesvaniManager::shared()); }

void MessagingPageModel::setManager(MesvaniManager* manager) {
    // The old client's connections are dropped by handle, so its late signals no longer refresh
    // this page.
    for (const auto& c : managerConnections_) disconnect(c);
    managerConnections_.clear();
    manager_ = manager;
    // Both signals go out before the null check, so lists, plan and site links are read again even
    // when the client is taken away.
    emit listsChanged();
    emit changed();
    if (!manager_) return;
    managerConnections_ << connect(manager_, &MesvaniManager::devicesChanged, this, &MessagingPageModel::listsChanged)
                        << connect(manager_, &MesvaniManager::whatsAppAccountsChanged, this, &MessagingPageModel::listsChanged)
                        << connect(manager_, &MesvaniManager::subscriptionChanged, this, &MessagingPageModel::changed);
}

void MessagingPageModel::servicesReady() {
    // Replaces the earlier connection, so a repeated call leaves a single one and follows the
    // current store.
    disconnect(storeConnection_);
    if (settings())
        storeConnection_ = connect(settings(), &SettingsManager::mesvaniSettingsChanged, this, &MessagingPageModel::takeOver);
}

void MessagingPageModel::load() {
    if (!settings()) return;
    settings_ = settings()->mesvaniSettings();
    loaded_ = true;
    emit changed();
    if (!settings_.apiSecret.isEmpty()) fetchAll();
}

// A change of the stored settings from elsewhere replaces the page's copy only when it
// changes the secret or the switch; anything else would undo what the user is editing.
void MessagingPageModel::takeOver() {
    // Before load() there is no working copy to update; load() will read the stored values itself.
    if (!loaded_ || !settings()) return;
    const MesvaniSettings stored = settings()->mesvaniSettings();
    // For example, a stored polling interval going from 30 to 60 with the same secret and switch
    // leaves the page's copy alone.
    if (stored.apiSecret == settings_.apiSecret && stored.enabled == settings_.enabled) return;
    settings_.enabled = stored.enabled;
    settings_.apiSecret = stored.apiSecret;
    settings_.defaultDeviceId = stored.defaultDeviceId;
    settings_.defaultSim = stored.defaultSim;
    settings_.defaultWhatsAppAccount = stored.defaultWhatsAppAccount;
    settings_.pollingIntervalSeconds = stored.pollingIntervalSeconds;
    emit changed();
}

void MessagingPageModel::saveRequested() {
    if (!loaded_ || !settings()) return;
    MesvaniSettings out = settings_;
    if (manager_) {
        // The last-used values are taken from the client, which may have changed them since
        // load(); the copy's older ones would otherwise be written back over them.
        out.lastUsedChannelRawValue = rawValue(manager_->lastUsedChannel());
        out.lastUsedDeviceId = manager_->lastUsedDeviceId();
        out.lastUsedSim = manager_->lastUsedSim();
        out.lastUsedWhatsAppAccount = manager_->lastUsedWhatsAppAccount();
    }
    settings_ = out;
    // The secret and the switch written here equal the working copy's, so if the store signals
    // this change, takeOver() returns early.
    settings()->setMesvaniSettings(out);
    settings()->saveMesvaniSettings();
    if (manager_) manager_->configure(out);
    // The line names the switch and the defaults but leaves the secret out.
    tvplog::line(QStringLiteral("[Messaging] Settings saved \u2014 enabled=%1, device=%2, sim=%3, wa=%4, poll=%5s")
                     .arg(out.enabled ? QStringLiteral("true") : QStringLiteral("false"), out.defaultDeviceId)
                     .arg(out.defaultSim)
                     .arg(out.defaultWhatsAppAccount)
                     .arg(out.pollingIntervalSeconds));
}

void MessagingPageModel::setApiSecret(const QString& typed) {
    settings_.apiSecret = SecretText::fromString(typed);
    emit changed();
}

void MessagingPageModel::fetchAll() {
    if (!manager_) return;
    manager_->setApiSecret(settings_.apiSecret);
    QPointer<MesvaniManager> m(manager_);
    // The three requests run one after another, each started by the callback of the one before.
    // The callbacks hold the client through a QPointer and not this page, so the chain can go on
    // after the page is gone and stops if the client is destroyed.
    manager_->fetchDevices([m] {
        if (m) m->fetchWhatsAppAccounts([m] {
            if (m) m->fetchSubscription();
        });
    });
}

void MessagingPageModel::testConnection() {
    // One test runs at a time: testing_ stays set until the callback clears it.
    if (!manager_ || testing_ || settings_.apiSecret.isEmpty()) return;
    testing_ = true;
    testResult_.clear();
    emit changed();
    manager_->setApiSecret(settings_.apiSecret);
    QPointer<MessagingPageModel> self(this);
    QPointer<MesvaniManager> m(manager_);
    // The answer may arrive after the page or the client is destroyed, so each is checked on its
    // own.
    manager_->testConnection([self, m](bool ok, const QString& text) {
        if (self) {
            self->testing_ = false;
            self->testSuccess_ = ok;
            self->testResult_ = text;
            emit self->changed();
        }
        // Only a successful test refreshes the lists and the plan; after a failed one they stay as
        // they were. The chain is written out here because fetchAll() needs the page, which may be
        // gone by now.
        if (ok && m)
            m->fetchDevices([m] {
                if (m) m->fetchWhatsAppAccounts([m] {
                    if (m) m->fetchSubscription();
                });
            });
    });
}

void MessagingPageModel::fetchDevices() {
    if (!manager_) return;
    manager_->setApiSecret(settings_.apiSecret);
    manager_->fetchDevices();
}

void MessagingPageModel::fetchAccounts() {
    if (!manager_) return;
    manager_->setApiSecret(settings_.apiSecret);
    manager_->fetchWhatsAppAccounts();
}

void MessagingPageModel::setEnabled(bool on) {
    // An unchanged value emits nothing, so a control that writes back what it has just read causes
    // no further round. The setters below do the same.
    if (on == settings_.enabled) return;
    settings_.enabled = on;
    emit changed();
}

void MessagingPageModel::setDefaultDeviceId(const QString& id) {
    if (id == settings_.defaultDeviceId) return;
    settings_.defaultDeviceId = id;
    emit changed();
}

void MessagingPageModel::setDefaultSim(int sim) {
    if (sim == settings_.defaultSim) return;
    settings_.defaultSim = sim;
    emit changed();
}

void MessagingPageModel::setDefaultWhatsAppAccount(const QString& id) {
    if (id == settings_.defaultWhatsAppAccount) return;
    settings_.defaultWhatsAppAccount = id;
    emit changed();
}

void MessagingPageModel::setPollingInterval(int seconds) {
    if (seconds == settings_.pollingIntervalSeconds) return;
    settings_.pollingIntervalSeconds = seconds;
    emit changed();
}

QVariantList MessagingPageModel::pollingChoices() {
    QVariantList out;
    // The first entry names std::pair so that the list's element type can be deduced; the braced
    // entries after it convert to that type.
    for (const auto& [label, seconds] : {std::pair{"15 seconds", 15}, {"30 seconds", 30}, {"60 seconds", 60},
                                         {"2 minutes", 120}, {"5 minutes", 300}})
        out.push_back(QVariantMap{{"text", QString::fromLatin1(label)}, {"value", seconds}});
    return out;
}

QVariantList MessagingPageModel::devices() const {
    // The placeholder's empty value matches an empty default device id, so the view can show it
    // when none is chosen. A device whose online state is unknown counts as offline.
    QVariantList out{QVariantMap{{"text", QStringLiteral("Select a device...")}, {"value", QString()}, {"online", false}}};
    if (manager_)
        for (const SMSDevice& d : manager_->devices())
            out.push_back(QVariantMap{{"text", d.displayName()}, {"value", d.unique}, {"online", d.online.value_or(false)}});
    return out;
}

QVariantList MessagingPageModel::accounts() const {
    QVariantList out{QVariantMap{{"text", QStringLiteral("Select an account...")}, {"value", QString()}}};
    if (manager_)
        for (const WhatsAppAccount& a : manager_->whatsAppAccounts())
            out.push_back(QVariantMap{{"text", a.displayName()}, {"value", a.unique}});
    return out;
}

bool MessagingPageModel::subscriptionShown() const {
    // A typed secret is enough to show the box, even before a plan has been fetched.
    return (manager_ && manager_->subscription().has_value()) || !settings_.apiSecret.isEmpty();
}

QString MessagingPageModel::planName() const {
    if (!manager_ || !manager_->subscription()) return {};
    return manager_->subscription()->name;
}

QVariantList MessagingPageModel::planRows() const {
    // The manager hands out a copy of its plan: iterating a member of that temporary would
    // read rows already freed, so the copy is held for the loop.
    return manager_ ? planUsageRows(manager_->subscription()) : QVariantList{};
}

QString MessagingPageModel::sitePage(const QString& path) const {
    // Without a client the links are built from the built-in base address, so they still lead
    // somewhere.
    return mesvaniSitePage(manager_ ? manager_->baseURL() : QString::fromLatin1(MesvaniManager::kBaseURL), path);
}

// QUrl's host() drops the scheme, port and path, leaving the bare name for display.
QString MessagingPageModel::siteHost() const { return QUrl(siteUrl()).host(); }

#include "moc_messagingpagemodel.cpp"
