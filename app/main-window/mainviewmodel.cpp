/*
 * Holds the state behind the main window: the dial field, the selected tab, the divider, the
 * banners, the missed badge and the busy lamp keys. It also builds the list models of the tabs and
 * passes the dial text to three of them as their search. Calls, errors and settings stay with
 * their managers; the methods here read them on demand and forward change signals so the view
 * reads again. The update and provisioning managers are plain QObjects whose properties are read
 * by name. Call control and settings may both be null, and the methods then fall back to empty
 * answers or do nothing.
 */
#include "main-window/mainviewmodel.hpp"

#include "contacts/vcard.hpp"
#include "main-window/blfgrid.hpp"
#include "main-window/columns.hpp"
#include "main-window/contactslist.hpp"
#include "main-window/contactsmanager.hpp"
#include "main-window/historylist.hpp"
#include "main-window/historynames.hpp"
#include "main-window/messageslist.hpp"
#include "main-window/composemodel.hpp"

#include "calls/sipmanager.hpp"
#include "main-window/blfrefresh.hpp"
#include "main-window/divider.hpp"
#include "main-window/mainviewperf.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QMetaProperty>
#include <QSettings>
#include <QTimer>

namespace {

// QSettings can't be copied; returning the temporary directly works because C++17 builds it in
// place at the caller.
QSettings userDefaults() { return QSettings(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone")); }

// Connects the change signal of each named property of `source` to `slot` of `receiver`.
QList<QMetaObject::Connection> watchProperties(QObject* source, std::initializer_list<const char*> names,
                                               QObject* receiver, const char* slot) {
    QList<QMetaObject::Connection> out;
    const QMetaObject* mo = source->metaObject();
    // The slot is found by its signature text, parentheses included, as in
    // "updateSourceChanged()". It must be declared as a slot of the receiver, or indexOfSlot()
    // gives -1 and nothing gets connected.
    const QMetaMethod target = receiver->metaObject()->method(receiver->metaObject()->indexOfSlot(slot));
    for (const char* name : names) {
        const int index = mo->indexOfProperty(name);
        // A source that lacks one of the properties is accepted; the others are still watched.
        if (index < 0) continue;
        const QMetaProperty property = mo->property(index);
        if (property.hasNotifySignal()) out.push_back(QObject::connect(source, property.notifySignal(), receiver, target));
    }
    return out;
}

void disconnectAll(QList<QMetaObject::Connection>& connections) {
    for (const auto& c : connections) QObject::disconnect(c);
    connections.clear();
}

// A whole number from a map entry or from a property of a value type (Q_GADGET).
int integerField(const QVariant& record, const char* name) {
    // A key missing from the map reads as 0, the same answer a value type without that property
    // gets below.
    if (record.canConvert<QVariantMap>() && record.typeId() == QMetaType::QVariantMap)
        return record.toMap().value(QLatin1String(name)).toInt();
    if (const QMetaObject* mo = record.metaType().metaObject()) {
        const int index = mo->indexOfProperty(name);
        if (index >= 0) return mo->property(index).readOnGadget(record.constData()).toInt();
    }
    // Reached for an invalid QVariant as well, so a source without statistics counts as zero.
    return 0;
}

}  // namespace

MainViewModel::MainViewModel(SIPManager* sip, SettingsManager* settings, QObject* parent)
    : QObject(parent),
      sip_(sip),
      settings_(settings),
      dividerRatio_(mainwindow::dividerRatioFromStored(userDefaults().value(QLatin1String(mainwindow::kDividerRatioKey)))),
      dragStartRatio_(dividerRatio_),
      errorTimer_(new QTimer(this)) {
    errorTimer_->setSingleShot(true);
    // Never early: an error is shown for the whole interval.
    errorTimer_->setTimerType(Qt::PreciseTimer);
    errorTimer_->setInterval(kErrorHideMs);
    connect(errorTimer_, &QTimer::timeout, this, &MainViewModel::onErrorTimeout);
    if (sip_) {
        connect(sip_, &SIPManager::currentErrorChanged, this, &MainViewModel::onErrorChanged);
        // An error set before this object existed raised no signal here, so it is picked up by
        // hand. The timer must be fully set up by now, since this call may start it.
        onErrorChanged();
    }
    if (settings_) {
        connect(settings_, &SettingsManager::uiSettingsChanged, this, &MainViewModel::captureBannerVisibleChanged);
        connect(settings_, &SettingsManager::blfEntriesChanged, this, &MainViewModel::hasBLFEntriesChanged);
        connect(settings_, &SettingsManager::keptAsideFilesChanged, this, &MainViewModel::keptAsideNoticeChanged);
        connect(settings_, &SettingsManager::accountsLockChanged, this, &MainViewModel::accountsLockedNoticeChanged);
    }
    makeLists();
}

// The order matters: contacts come first, then the names and the contacts tab built on them, then
// the lists that are given these as arguments.
void MainViewModel::makeLists() {
    // With a shared contacts manager the shared name cache is used as well, so both look at the
    // same contacts. Otherwise this object makes a private pair and owns it as parent.
    if (ContactsManager::shared()) {
        contacts_ = ContactsManager::shared();
        names_ = &HistoryContactNameCache::shared();
    } else {
        const QString folder = settings_ ? settings_->appSupportURL() : QString();
        contacts_ = new ContactsManager(folder, QString::fromStdString(platform::contacts::defaultFolder().string()), this);
        // Connected before the load, so that a file set aside during loading is reported too.
        connect(contacts_, &ContactsManager::fileKeptAside, this, &MainViewModel::keptAsideNoticeChanged);
        contacts_->loadLocalContacts();
        names_ = new HistoryContactNameCache(contacts_, this);
    }
    contactsTab_ = new ContactsTabModel(contacts_, this);
    historyList_ = new HistoryListModel(sip_, settings_, names_, this);
    contactsList_ = new ContactsListModel(sip_, contacts_, contactsTab_, settings_, this);
    blfGrid_ = new BLFGridModel(sip_, settings_, this);
    messagesList_ = new MessagesListModel(MesvaniManager::shared(), settings_, this);
    // The Messages tab's "Open Settings" leads to the page where the gateway key goes.
    connect(messagesList_, &MessagesListModel::settingsRequested, this,
            [this] { emit settingsRequested(QStringLiteral("Messaging")); });
    compose_ = new ComposeMessageModel(MesvaniManager::shared(), this);
    connect(messagesList_, &MessagesListModel::composeRequested, compose_, &ComposeMessageModel::showCompose);
    connect(historyList_, &HistoryListModel::messageRequested, compose_,
            [this](const QString& number) { compose_->showCompose(number, {}); });
    // The dial field doubles as the search field: typing "55" narrows history, contacts and
    // messages at once, and emptying the field lifts the search in all three.
    connect(this, &MainViewModel::dialNumberChanged, this, [this] {
        historyList_->setSearchFilter(dialNumber_);
        contactsList_->setSearchFilter(dialNumber_);
        messagesList_->setSearchFilter(dialNumber_);
    });
    // The contact names are refreshed a while after the window appears.
    QTimer::singleShot(3000, this, [this] { names_->rebuildIndexIfNeeded(); });
}

// The error is cleared only if it is still the one being timed; a different error published since
// then is left alone.
MainViewModel::~MainViewModel() {
    // The error banner goes with the window: an error it was still timing is cleared now
    // rather than left for a window that will not hide it.
    if (sip_ && errorTimer_->isActive() && sip_->currentError() == std::optional<QString>(timedError_))
        sip_->setCurrentError(std::nullopt);
}

// ---------------------------------------------------------------- dial field and tabs

void MainViewModel::setDialNumber(const QString& text) {
    // Setting the same text again stops here, which spares the three lists a repeated search.
    if (text == dialNumber_) return;
    dialNumber_ = text;
    emit dialNumberChanged();
}

void MainViewModel::clearDialNumber() { setDialNumber(QString()); }

void MainViewModel::dial() {
    const QString number = dialNumber_;
    tvplog::line(QStringLiteral("[MainView] dial() called with number: '") + number + QLatin1Char('\''));
    if (number.isEmpty()) {
        tvplog::line(QStringLiteral(" [MainView] dial() - number is empty"));
        return;
    }
    tvplog::line(QStringLiteral("[MainView] Calling sipManager.makeCall(to: ") + number + QLatin1Char(')'));
    // Remembered before the call so that a refusal can be told apart afterwards: if the error is
    // still the same, makeCall() published nothing new and the text is set here.
    const std::optional<QString> errorBefore = sip_ ? sip_->currentError() : std::nullopt;
    // Without call control the attempt becomes a "not initialized" error. That one is only logged,
    // because the banner's text is held by the call control.
    const SIPResult<ActiveCall> placed = sip_ ? sip_->makeCall(number, std::nullopt, CallSupervisionMode::none, std::nullopt)
                                              : SIPResult<ActiveCall>(std::unexpected(SIPError::notInitialized()));
    if (placed)
        tvplog::line(QStringLiteral("[MainView] Call created: ") + placed->id);
    else {
        tvplog::line(QStringLiteral("[MainView] makeCall failed: ") + placed.error().errorDescription());
        // A refusal the call control did not publish itself still reaches the user, in the
        // error banner; without an account to call from, it says where one is added.
        if (sip_ && sip_->currentError() == errorBefore) sip_->setCurrentError(refusalText(placed.error()));
    }
    // The field is emptied after a refusal as well as after a placed call, and this also resets
    // the search of the lists.
    setDialNumber(QString());
}

// Advice replaces the plain description for one case only, recognised by its kind together with
// the exact payload text. If the call control words that payload differently, the plain
// description is shown instead.
QString MainViewModel::refusalText(const SIPError& error) const {
    if (error.kind != SIPError::Kind::registrationFailed || error.payload != QLatin1String("No registered account"))
        return error.errorDescription();
    // Two causes share that error: no account exists, or accounts exist but none is registered.
    // Missing settings are treated like the first.
    if (!settings_ || settings_->accounts().isEmpty())
        return QStringLiteral("No account to call from. Add your SIP account: click the gear at the top right, then + "
                              "under Accounts.");
    return QStringLiteral("None of your accounts is registered with the PBX yet. Open Settings (the gear at the top "
                          "right): the lamp beside each account turns green once it is, and its page says why not.");
}

void MainViewModel::pressKey(const QString& digit) { setDialNumber(dialNumber_ + digit); }

void MainViewModel::backspace() {
    if (dialNumber_.isEmpty()) return;
    // One character as the user sees it: a surrogate pair goes as a whole.
    qsizetype cut = dialNumber_.size() - 1;
    // For "5" followed by an emoji the size is 3 and cut starts at 2. That unit is a low surrogate
    // with its high half at 1, so cut becomes 1 and "5" remains. The test for cut > 0 keeps the
    // look at the unit before it within the string.
    if (cut > 0 && dialNumber_.at(cut).isLowSurrogate() && dialNumber_.at(cut - 1).isHighSurrogate()) --cut;
    setDialNumber(dialNumber_.left(cut));
}

QString MainViewModel::tabTitle(MainTab tab) {
    switch (tab) {
    case MainTab::dialer: return QStringLiteral("Dialer");
    case MainTab::history: return QStringLiteral("History");
    case MainTab::contacts: return QStringLiteral("Contacts");
    case MainTab::messages: return QStringLiteral("Messages");
    case MainTab::missed: return QStringLiteral("Missed");
    }
    // Reached only by a value outside the named tabs; the switch has no default, so a compiler can
    // warn when a new tab is left out.
    return {};
}

QStringList MainViewModel::tabTitles() {
    return {tabTitle(MainTab::dialer), tabTitle(MainTab::history), tabTitle(MainTab::contacts),
            tabTitle(MainTab::messages), tabTitle(MainTab::missed)};
}

void MainViewModel::setSelectedTab(MainTab tab) {
    if (tab == selectedTab_) return;
    selectedTab_ = tab;
    emit selectedTabChanged();
    // Measures from the change until the event loop is back, after the new content is made.
    const double since = MainViewPerf::now();
    const QString label = QStringLiteral("tabSwitch.") + tabTitle(tab);
    // Queued, so it runs once control has returned to the event loop. Label and start time are
    // copied in because another tab may be selected by then, and the call is dropped if this
    // object is destroyed first.
    QMetaObject::invokeMethod(this, [label, since] { MainViewPerf::log(label, since); }, Qt::QueuedConnection);
}

QVariantList MainViewModel::dialerKeys() {
    // Listed in reading order, three keys to a row of the usual keypad: 1 2 3, 4 5 6, 7 8 9, * 0
    // #. Keys without letters carry an empty text, so both entries are present in each map.
    static const char* const keys[][2] = {{"1", ""},    {"2", "ABC"}, {"3", "DEF"},  {"4", "GHI"},
                                          {"5", "JKL"}, {"6", "MNO"}, {"7", "PQRS"}, {"8", "TUV"},
                                          {"9", "WXYZ"}, {"*", ""},   {"0", "+"},    {"#", ""}};
    QVariantList out;
    for (const auto& key : keys)
        out.push_back(QVariantMap{{QStringLiteral("digit"), QString::fromLatin1(key[0])},
                                  {QStringLiteral("letters"), QString::fromLatin1(key[1])}});
    return out;
}

// ---------------------------------------------------------------- divider

void MainViewModel::setDividerRatio(double ratio) {
    // Stored before the comparison, so a ratio equal to the one in use is still written, for
    // instance a default that was never saved.
    userDefaults().setValue(QLatin1String(mainwindow::kDividerRatioKey), ratio);
    if (ratio == dividerRatio_) return;
    dividerRatio_ = ratio;
    emit dividerRatioChanged();
}

// The distance counts from where the drag began, not from the previous call: reports of 10 and
// then 25 move the divider by 25 in all, not 35.
void MainViewModel::dragDivider(double distance, double totalHeight) {
    // Checked before the drag starts: a change that cannot give a ratio leaves all as it was.
    if (!mainwindow::draggedDividerRatio(dividerRatio_, distance, totalHeight)) return;
    if (!dragging_) {
        dragging_ = true;
        // Fixed for the whole drag. Working from the current ratio instead would add the same
        // distance again with each report.
        dragStartRatio_ = dividerRatio_;
        emit dividerDraggingChanged();
    }
    if (const auto ratio = mainwindow::draggedDividerRatio(dragStartRatio_, distance, totalHeight)) setDividerRatio(*ratio);
}

// Leaves the ratio alone, since each step has already stored it. The next dragDivider() call then
// starts a new drag from there, and a second call here does nothing.
void MainViewModel::endDividerDrag() {
    if (!dragging_) return;
    dragging_ = false;
    emit dividerDraggingChanged();
}

// ---------------------------------------------------------------- banners

bool MainViewModel::captureBannerVisible() const {
    // The banner follows the stored log level, not the state of the call control; the
    // uiSettingsChanged connection made in the constructor has the view ask again.
    return settings_ && settings_->uiSettings().logLevel == LogLevel::trace;
}

void MainViewModel::turnOffCapture() {
    if (!settings_) return;
    // Works on a copy of the settings, so the other interface settings are handed back unchanged
    // along with the new level.
    UISettings ui = settings_->uiSettings();
    // Detailed, not minimal: the capture of call traffic stops, the daily log goes on.
    ui.logLevel = LogLevel::detailed;
    settings_->setUiSettings(ui);
    settings_->saveSettings();
    // The running call control is told separately from the saved level. If there is none, the
    // level is still changed and saved.
    if (sip_) sip_->setSipTrace(false);
    tvplog::line(QStringLiteral("[Log] Call traffic capture turned off from the main window"));
}

QString MainViewModel::errorText() const {
    if (!sip_) return {};
    return sip_->currentError().value_or(QString());
}

namespace {

// A folder as the banner names it: whole when short, else its start and its end around "…",
// so the notice reads whole in a few lines (the whole path is in the tooltip).
QString shortFolder(const QString& folder) {
    // Head, tail and the ellipsis make 45 characters. A folder of 45 is shown whole, and one of 46
    // becomes 16 + 1 + 28 = 45, so the short form is never longer than the original.
    constexpr qsizetype kHead = 16, kTail = 28;
    if (folder.size() <= kHead + kTail + 1) return folder;
    return folder.left(kHead) + QChar(0x2026) + folder.right(kTail);
}

}  // namespace

QString MainViewModel::keptAsideNotice() const {
    if (!settings_) return {};
    const QStringList files = settings_->keptAsideFiles();
    if (files.isEmpty()) return {};
    QStringList names, folders;
    for (const QString& file : files) {
        // Without a slash the result is -1, so mid(0) takes the whole text as the name and the
        // folder stays empty. A file directly under "/" has its slash at 0 and gets an empty
        // folder too.
        const qsizetype slash = file.lastIndexOf(u'/');
        names << file.mid(slash + 1);
        const QString folder = slash > 0 ? file.left(slash) : QString();
        if (!folders.contains(folder)) folders << folder;
    }
    QStringList shortened;
    for (const QString& folder : folders) shortened << shortFolder(folder);
    // A place is named only when all files share one known folder. With several folders the
    // sentence could not say which file lies where, so it lists the names alone.
    const QString where = folders.size() == 1 && !folders.first().isEmpty()
                              ? QStringLiteral(" in ") + shortened.first()
                              : QString();
    // What was lost, where the stores could say, before what is in use.
    QString lost;
    // Each sentence brings its own leading space, because it is appended right after the full
    // stop.
    for (const QString& sentence : settings_->keptAsideLosses()) lost += u' ' + sentence;
    // Said only where something was read: of a file none of which could be, nothing is in use.
    const QString inUse = settings_->keptAsideAllLost() ? QString() : QStringLiteral(" What could be read is in use.");
    if (files.size() == 1)
        return QStringLiteral("A file could not be read and was kept aside, unchanged, as ") + names.first() + where +
               u'.' + lost + inUse;
    // Two files /a/x and /a/y with nothing reported lost read "2 files could not be read and were
    // kept aside, unchanged: x, y in /a. What could be read is in use."
    return QStringLiteral("%1 files could not be read and were kept aside, unchanged: ").arg(files.size()) +
           names.join(QStringLiteral(", ")) + where + u'.' + lost + inUse;
}

// Gives the paths in full, one to a line, where keptAsideNotice() shortens or omits the folders.
QString MainViewModel::keptAsidePaths() const {
    return settings_ ? settings_->keptAsideFiles().join(u'\n') : QString();
}

// Nothing is hidden here directly: the notice is worked out from the settings' list on each read,
// so the view follows when that list reports a change.
void MainViewModel::dismissKeptAside() {
    if (!settings_) return;
    tvplog::line(QStringLiteral("[MainView] Notice of the files kept aside dismissed"));
    settings_->acknowledgeKeptAsideFiles();
}

QString MainViewModel::accountsLockedNotice() const { return settings_ ? settings_->accountsLockedNote() : QString(); }

bool MainViewModel::accountsRetrying() const { return settings_ && settings_->accountsRetrying(); }

void MainViewModel::retryLockedAccounts() {
    if (settings_) settings_->retryLockedAccounts();
}

int MainViewModel::errorHideInterval() const { return errorTimer_->interval(); }

void MainViewModel::setErrorHideInterval(int ms) {
    if (ms == errorTimer_->interval()) return;
    // Qt restarts a running timer when its interval changes, so an error already on show gets the
    // whole new interval from this moment.
    errorTimer_->setInterval(ms);
    emit errorHideIntervalChanged();
}

void MainViewModel::onErrorChanged() {
    emit errorTextChanged();
    const std::optional<QString> error = sip_ ? sip_->currentError() : std::nullopt;
    if (!error) {
        // Also the path taken after dismissError() or a timeout: clearing the error comes back as
        // a change, which stops the timer and forgets the text.
        errorTimer_->stop();
        timedError_.clear();
        return;
    }
    // A new message gets its own full interval.
    if (*error != timedError_ || !errorTimer_->isActive()) {
        timedError_ = *error;
        errorTimer_->start();
    }
}

void MainViewModel::onErrorTimeout() {
    // Compared with the text the timer was started for, so that a timeout can't remove another
    // error that has taken its place.
    if (sip_ && sip_->currentError() == std::optional<QString>(timedError_)) sip_->setCurrentError(std::nullopt);
}

void MainViewModel::dismissError() {
    // Unlike the timeout, this clears whatever error is current, because the request applies to
    // what is on show.
    if (sip_) sip_->setCurrentError(std::nullopt);
}

QString MainViewModel::updateVersion() const {
    // An empty text means there is no update to offer, even if the manager already knows a latest
    // version.
    if (!updateManager_ || !updateManager_->property("updateAvailable").toBool()) return {};
    return updateManager_->property("latestVersion").toString();
}

void MainViewModel::setUpdateManager(QObject* manager) {
    if (manager == updateManager_) return;
    // The old manager's connections go first; otherwise its later changes would still reach this
    // object after the switch.
    disconnectAll(updateConnections_);
    updateManager_ = manager;
    if (manager)
        updateConnections_ =
            watchProperties(manager, {"updateAvailable", "latestVersion", "channel"}, this, "updateSourceChanged()");
    emit updateManagerChanged();
    // The new manager may already hold its values and send no signal for them, so the view is told
    // once by hand. For a null manager the same call makes it drop the old version text.
    updateSourceChanged();
}

// One slot serves all the watched properties and can't tell which one changed, so both dependent
// values are announced.
void MainViewModel::updateSourceChanged() {
    emit updateVersionChanged();
    emit feedbackButtonsVisibleChanged();
}

bool MainViewModel::feedbackButtonsVisible() const {
    return updateManager_ && updateManager_->property("channel").toString() == QLatin1String("testing");
}

void MainViewModel::reportBug() { emit feedbackRequested(QStringLiteral("bug")); }
void MainViewModel::suggestFeature() { emit feedbackRequested(QStringLiteral("suggestion")); }

void MainViewModel::updateNow() {
    if (updateManager_) updateManager_->setProperty("showUpdateDialog", true);
}

// An empty page name asks for the settings without choosing a page, whereas the request from the
// Messages tab names one.
void MainViewModel::openSettings() { emit settingsRequested(QString()); }

// ---------------------------------------------------------------- Missed badge

void MainViewModel::setProvisioningManager(QObject* manager) {
    if (manager == provisioningManager_) return;
    disconnectAll(provisioningConnections_);
    provisioningManager_ = manager;
    if (manager)
        provisioningConnections_ = watchProperties(manager, {"smcStatusReceived", "smcEnabled", "smcStats"}, this,
                                                   "provisioningSourceChanged()");
    emit provisioningManagerChanged();
    // Reads the current values at once instead of waiting for a change. With a null manager this
    // sets the counts to zero and hides the badge.
    readMissedStats();
}

void MainViewModel::provisioningSourceChanged() { readMissedStats(); }

void MainViewModel::readMissedStats() {
    QObject* p = provisioningManager_;
    // Both flags are needed: the numbers count only once a status has been received and the
    // feature is switched on.
    missedKnown_ = p && p->property("smcStatusReceived").toBool() && p->property("smcEnabled").toBool();
    const QVariant stats = p ? p->property("smcStats") : QVariant();
    missedToday_ = integerField(stats, "missedToday");
    stillOpen_ = integerField(stats, "stillOpen");
    emit missedBadgeChanged();
}

// Open calls from earlier days keep the badge up: none missed today but 2 still open shows it,
// while 0 and 0 hides it even though the status is known.
bool MainViewModel::missedBadgeVisible() const { return missedKnown_ && (missedToday_ > 0 || stillOpen_ >= 1); }

// ---------------------------------------------------------------- busy lamps

bool MainViewModel::hasBLFEntries() const { return settings_ && !settings_->blfEntries().isEmpty(); }

QVariantList MainViewModel::blfKeys() const {
    QVariantList out;
    if (!settings_) return out;
    for (const BLFEntry& e : settings_->blfEntries())
        out.push_back(QVariantMap{{QStringLiteral("name"), e.displayName.isEmpty() ? e.extension_ : e.displayName},
                                  {QStringLiteral("extension"), e.extension_}});
    return out;
}

void MainViewModel::refreshBLF() {
    if (sip_) sip_->refreshBLF();
}

void MainViewModel::startBLFRefreshTimer() {
    // The look-up may yield no timer, in which case there is nothing to start.
    if (auto* timer = BLFRefreshTimer::of(sip_)) timer->start();
}

#include "moc_mainviewmodel.cpp"
