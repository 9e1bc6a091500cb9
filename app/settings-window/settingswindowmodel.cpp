/*
 * Keeps the window's state and turns its buttons into signals; the pages do the saving themselves
 * when settingsSaveRequested arrives. A form that cannot be saved reports through
 * setSaveBlocked(), and while one is listed apply() and save() do nothing. Choosing another tab
 * empties that list. The setters return early on an unchanged value, so QML hears of real changes.
 */
#include "settings-window/settingswindowmodel.hpp"

#include "settings/store/settingsmanager.hpp"

#include <QTimer>
#include <QVariantMap>

namespace {

struct PageEntry {
    const char* title;
    const char* icon;
    bool dividerAfter;
};

// The sidebar's order. A title has to match its entry in builtPages() letter for letter, or the
// page is listed as not built.
constexpr PageEntry kPages[] = {
    {"Activation", "key", false},        {"Accounts", "account-circle", false},
    {"BLF", "view-grid", false},         {"Dial Rules", "source-branch", false},
    {"Phonebook", "book-open-variant", true},
    {"PBX", "server", false},            {"Integrations", "link-variant", false},
    {"Messaging", "message-outline", false}, {"Feature Codes", "pound", true},
    {"Popup", "application", false},    {"Network", "lan", false},
    {"Audio", "volume-high", true},      {"General", "cog", false},
};

}  // namespace

SettingsWindowModel::SettingsWindowModel(QObject* parent) : QObject(parent) {}

// pages() and shownPage() ask it for membership alone, so its order does not affect the sidebar.
const QStringList& SettingsWindowModel::builtPages() {
    static const QStringList pages{QStringLiteral("Accounts"),      QStringLiteral("BLF"),     QStringLiteral("Dial Rules"),
                                   QStringLiteral("Feature Codes"), QStringLiteral("Network"), QStringLiteral("Audio"),
                                   QStringLiteral("Messaging"),     QStringLiteral("PBX"),     QStringLiteral("Integrations"),
                                   QStringLiteral("Popup"),         QStringLiteral("Phonebook"), QStringLiteral("Activation"),
                                   QStringLiteral("General")};
    return pages;
}

QVariantList SettingsWindowModel::pages() const {
    QVariantList out;
    for (const auto& p : kPages) {
        const QString title = QString::fromLatin1(p.title);
        out.push_back(QVariantMap{{QStringLiteral("title"), title},
                                  {QStringLiteral("icon"), QString::fromLatin1(p.icon)},
                                  {QStringLiteral("built"), builtPages().contains(title)},
                                  {QStringLiteral("dividerAfter"), p.dividerAfter}});
    }
    return out;
}

QString SettingsWindowModel::secretsNote() const { return settings_ ? settings_->secretsStorageNote() : QString(); }

QObject* SettingsWindowModel::settingsObject() const { return settings_; }
void SettingsWindowModel::setSettingsObject(QObject* o) { setSettings(qobject_cast<SettingsManager*>(o)); }

void SettingsWindowModel::setSettings(SettingsManager* settings) {
    if (settings == settings_) return;
    // The handle is empty until a first store is set; disconnecting it then does nothing.
    disconnect(notesConnection_);
    settings_ = settings;
    if (settings_)
        notesConnection_ = connect(settings_, &SettingsManager::secretsStorageChanged, this, &SettingsWindowModel::secretsNoteChanged);
    emit secretsNoteChanged();
}

void SettingsWindowModel::setSelectedTab(const QString& title) {
    if (title == selectedTab_) return;
    selectedTab_ = title;
    emit secretsNoteChanged();  // the banner stands aside on the Accounts page
    // The page that is left takes its blockers with it.
    if (!blockers_.isEmpty()) {
        // At least one form was listed, so canSave really goes from false to true.
        blockers_.clear();
        emit canSaveChanged();
    }
    emit selectedTabChanged();
}

QString SettingsWindowModel::shownPage() const {
    // The choice itself is kept: an unknown title stays in `selectedTab_` while Accounts is shown.
    return builtPages().contains(selectedTab_) ? selectedTab_ : QStringLiteral("Accounts");
}

void SettingsWindowModel::setLockedNames(const QStringList& names) {
    if (names == lockedNames_) return;
    lockedNames_ = names;
    emit lockedNamesChanged();
}

void SettingsWindowModel::setSaveBlocked(const QObject* who, bool blocked) {
    const bool before = canSave();
    // Removed before it may be added, so a form is listed at most once however often it reports.
    // With forms A and B blocking, A's release leaves B: canSave stays false and no signal goes
    // out. `who` is compared as an address, not dereferenced.
    blockers_.removeAll(who);
    if (blocked) blockers_.push_back(who);
    if (before != canSave()) emit canSaveChanged();
}

// No save request goes out, so edits the pages still hold are not stored.
void SettingsWindowModel::cancel() { emit closeRequested(); }

void SettingsWindowModel::apply() {
    if (!canSave()) return;
    // Queued, so a field still being edited has committed its text when the pages save.
    QTimer::singleShot(0, this, &SettingsWindowModel::settingsSaveRequested);
}

void SettingsWindowModel::save() {
    if (!canSave()) return;
    // Queued as in apply(); the close comes 150 ms after this call, which gives the pages that
    // time to save. While a field blocks, neither is posted and the window stays open.
    QTimer::singleShot(0, this, &SettingsWindowModel::settingsSaveRequested);
    QTimer::singleShot(kSaveCloseDelayMs, this, &SettingsWindowModel::closeRequested);
}

#include "moc_settingswindowmodel.cpp"
