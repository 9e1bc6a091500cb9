/*
 * Connects a page to its stores and its window, and undoes those connections when either is
 * replaced. A new store or SIP manager is put in place before servicesReady() runs, so overrides
 * see the new one, which may be null. The window's save signal reaches the page through the
 * virtual saveRequested().
 */
#include "settings-window/pagemodel.hpp"

#include "calls/sipmanager.hpp"
#include "settings/store/settingsmanager.hpp"

PageModel::PageModel(QObject* parent) : QObject(parent) {}

PageModel::~PageModel() {
    // A page that goes away while holding Save back must release it, or its hold would stay with
    // the window.
    if (window_ && blocking_) window_->setSaveBlocked(this, false);
}

SettingsManager* PageModel::settings() const { return settings_.data(); }
SIPManager* PageModel::sip() const { return sip_.data(); }

QObject* PageModel::settingsObject() const { return settings_; }
// An object of another type casts to null, which clears the store.
void PageModel::setSettingsObject(QObject* o) { setSettings(qobject_cast<SettingsManager*>(o)); }
QObject* PageModel::sipObject() const { return sip_; }
void PageModel::setSipObject(QObject* o) { setSip(qobject_cast<SIPManager*>(o)); }

void PageModel::setSettings(SettingsManager* settings) {
    if (settings == settings_) return;
    if (settings_) disconnect(settings_, nullptr, this, nullptr);
    settings_ = settings;
    servicesReady();
    emit servicesChanged();
}

void PageModel::setSip(SIPManager* sip) {
    if (sip == sip_) return;
    if (sip_) disconnect(sip_, nullptr, this, nullptr);
    sip_ = sip;
    servicesReady();
    emit servicesChanged();
}

void PageModel::setWindow(SettingsWindowModel* window) {
    if (window == window_) return;
    if (window_) {
        disconnect(saveConnection_);
        disconnect(locksConnection_);
        // The hold on Save moves with the page: released on the old window here, applied to the
        // new one below.
        if (blocking_) window_->setSaveBlocked(this, false);
    }
    window_ = window;
    if (window_) {
        saveConnection_ = connect(window_, &SettingsWindowModel::settingsSaveRequested, this, [this] { saveRequested(); });
        locksConnection_ = connect(window_, &SettingsWindowModel::lockedNamesChanged, this, &PageModel::locksChanged);
        if (blocking_) window_->setSaveBlocked(this, true);
    }
    emit windowChanged();
    emit locksChanged();
}

QVariantMap PageModel::locks() const {
    QVariantMap out;
    if (window_)
        for (const QString& name : window_->lockedNames()) out.insert(name, true);
    return out;
}

void PageModel::blockSave(bool blocked) {
    // Remembered even without a window, so that setWindow() can apply it later.
    blocking_ = blocked;
    if (window_) window_->setSaveBlocked(this, blocked);
}

// An engine set through setEngine() wins over the running one.
SIPEngine PageModel::engine() const { return engine_ ? *engine_ : sipEngineRunning(); }

void PageModel::setEngine(SIPEngine engine) {
    engine_ = engine;
    emit engineChanged();
}

#include "moc_pagemodel.cpp"
