#include "settings-window/blfpagemodel.hpp"

#include "calls/sipmanager.hpp"
#include "settings/models/networktext.hpp"
#include "settings/store/settingsmanager.hpp"

#include <algorithm>
#include <set>

namespace {

QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces); }

QString statusLabel(BLFStatus status) {
    switch (status) {
    case BLFStatus::available: return QStringLiteral("Available");
    case BLFStatus::busy: return QStringLiteral("Busy");
    case BLFStatus::ringing: return QStringLiteral("Ringing");
    case BLFStatus::offline: return QStringLiteral("Offline");
    case BLFStatus::unknown: break;
    }
    return QStringLiteral("Unknown");
}

}  // namespace

BLFPageModel::BLFPageModel(QObject* parent) : PageModel(parent) {
    connect(this, &PageModel::locksChanged, this, &BLFPageModel::hideOfflineChanged);
}

void BLFPageModel::servicesReady() {
    if (settings()) {
        connect(settings(), &SettingsManager::blfEntriesChanged, this, &BLFPageModel::entriesChanged, Qt::UniqueConnection);
        connect(settings(), &SettingsManager::uiSettingsChanged, this, &BLFPageModel::hideOfflineChanged,
                Qt::UniqueConnection);
    }
    if (sip())
        connect(sip(), &SIPManager::blfStatusesChanged, this, &BLFPageModel::entriesChanged, Qt::UniqueConnection);
    emit entriesChanged();
    emit hideOfflineChanged();
}

QVariantList BLFPageModel::entries() const {
    QVariantList out;
    if (!settings()) return out;
    const auto statuses = sip() ? sip()->blfStatuses() : QHash<QString, BLFStatus>{};
    for (const BLFEntry& e : settings()->blfEntries()) {
        // Looked up by the extension exactly as stored.
        const BLFStatus status = statuses.value(e.extension_, BLFStatus::unknown);
        out.push_back(QVariantMap{{QStringLiteral("id"), uuidText(e.id)},
                                  {QStringLiteral("extension"), e.extension_},
                                  {QStringLiteral("displayName"), e.displayName},
                                  {QStringLiteral("status"), rawValue(status)},
                                  {QStringLiteral("statusLabel"), statusLabel(status)}});
    }
    return out;
}

QString BLFPageModel::countText() const {
    return QString::number(settings() ? settings()->blfEntries().size() : 0) + QStringLiteral(" extensions");
}

QString BLFPageModel::selectedEntryId() const { return selected_.isNull() ? QString() : uuidText(selected_); }

void BLFPageModel::select(const QString& id) {
    const QUuid wanted(id);
    if (wanted == selected_) return;
    selected_ = wanted;
    emit selectionChanged();
}

bool BLFPageModel::hideOfflineBLF() const { return settings() && settings()->uiSettings().hideOfflineBLF; }

void BLFPageModel::setHideOfflineBLF(bool hide) {
    if (!settings() || hideOfflineLocked() || hide == hideOfflineBLF()) return;
    UISettings ui = settings()->uiSettings();
    ui.hideOfflineBLF = hide;
    settings()->setUiSettings(ui);
    settings()->saveSettings();
}

void BLFPageModel::deleteEntry(const QString& id) {
    if (!settings()) return;
    const QUuid gone(id);
    auto list = settings()->blfEntries();
    list.removeIf([&](const BLFEntry& e) { return e.id == gone; });
    settings()->setBlfEntries(list);
    settings()->saveBLFEntries();
    if (!selected_.isNull() && selected_ == gone) select(QString());
    resubscribeBLF();
}

void BLFPageModel::deleteSelected() {
    if (!selected_.isNull()) deleteEntry(uuidText(selected_));
}

void BLFPageModel::deleteEntries(const QList<int>& rows) {
    if (!settings()) return;
    const std::set<int> gone(rows.begin(), rows.end());
    QList<BLFEntry> kept;
    const auto list = settings()->blfEntries();
    for (qsizetype i = 0; i < list.size(); ++i)
        if (!gone.contains(int(i))) kept.push_back(list[i]);
    settings()->setBlfEntries(kept);
    settings()->saveBLFEntries();
    select(QString());
    resubscribeBLF();
}

void BLFPageModel::moveEntries(const QList<int>& rows, int destination) {
    if (!settings()) return;
    const auto list = settings()->blfEntries();
    std::set<int> moving;
    for (int r : rows)
        if (r >= 0 && r < list.size()) moving.insert(r);
    if (moving.empty()) return;
    destination = std::clamp(destination, 0, int(list.size()));
    QList<BLFEntry> moved, rest;
    int before = 0;  // moved keys that sat above the destination
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (moving.contains(int(i))) {
            moved.push_back(list[i]);
            if (i < destination) ++before;
        } else {
            rest.push_back(list[i]);
        }
    }
    QList<BLFEntry> out = rest;
    const qsizetype at = destination - before;
    for (qsizetype i = 0; i < moved.size(); ++i) out.insert(at + i, moved[i]);
    if (out == list) return;
    settings()->setBlfEntries(out);
    settings()->saveBLFEntries();
}

void BLFPageModel::resubscribeBLF() {
    if (sip() && settings()) sip()->subscribeBLF(settings()->blfEntries());
}

// ---------------------------------------------------------------- sheets

BLFEntrySheetModel::BLFEntrySheetModel(QObject* parent) : PageModel(parent) {}

void BLFEntrySheetModel::beginAdd() {
    editing_ = false;
    entry_ = BLFEntry{};
    extension_.clear();
    displayName_.clear();
    accountId_.reset();
    emit changed();
}

bool BLFEntrySheetModel::beginEdit(const QString& id) {
    if (!settings()) return false;
    const QUuid wanted(id);
    for (const BLFEntry& e : settings()->blfEntries()) {
        if (e.id != wanted) continue;
        editing_ = true;
        entry_ = e;
        extension_ = e.extension_;
        displayName_ = e.displayName;
        accountId_ = e.accountId;
        emit changed();
        return true;
    }
    return false;
}

QString BLFEntrySheetModel::title() const {
    return editing_ ? QStringLiteral("Edit BLF Extension") : QStringLiteral("Add BLF Extension");
}
QString BLFEntrySheetModel::confirmText() const { return editing_ ? QStringLiteral("Save") : QStringLiteral("Add"); }

void BLFEntrySheetModel::setExtension(const QString& v) {
    if (v == extension_) return;
    extension_ = v;
    emit changed();
}
void BLFEntrySheetModel::setDisplayName(const QString& v) {
    if (v == displayName_) return;
    displayName_ = v;
    emit changed();
}

QStringList BLFEntrySheetModel::accountNames() const {
    QStringList out{QStringLiteral("Default")};
    if (settings())
        for (const SIPAccount& a : settings()->accounts()) out << (a.name.isEmpty() ? a.username : a.name);
    return out;
}

int BLFEntrySheetModel::accountIndex() const {
    if (!accountId_ || !settings()) return 0;
    const auto accounts = settings()->accounts();
    for (qsizetype i = 0; i < accounts.size(); ++i)
        if (accounts[i].id == *accountId_) return int(i) + 1;
    // An account that is gone: the picker shows no choice rather than a wrong one.
    return -1;
}

void BLFEntrySheetModel::setAccountIndex(int index) {
    if (!settings()) return;
    const auto accounts = settings()->accounts();
    if (index == 0) accountId_.reset();
    else if (index > 0 && index <= accounts.size()) accountId_ = accounts[index - 1].id;
    else return;
    emit changed();
}

void BLFEntrySheetModel::subscribeAll() {
    settings()->saveBLFEntries();
    if (sip()) sip()->subscribeBLF(settings()->blfEntries());
}

// An extension of nothing but control characters is no extension.
bool BLFEntrySheetModel::canConfirm() const { return !networktext::plain(extension_).isEmpty(); }

void BLFEntrySheetModel::confirm() {
    if (!canConfirm() || !settings()) return;
    // What was typed or pasted is kept as the file would give it back: plain text.
    const QString extension = networktext::plain(extension_);
    const QString displayName = networktext::name(displayName_);
    auto list = settings()->blfEntries();
    if (!editing_) {
        BLFEntry entry;
        entry.extension_ = extension;
        entry.displayName = displayName;
        entry.accountId = accountId_;
        list.push_back(entry);
        settings()->setBlfEntries(list);
        subscribeAll();
    } else {
        const auto it = std::find_if(list.begin(), list.end(), [&](const BLFEntry& e) { return e.id == entry_.id; });
        // Deleted while the sheet was open: nothing to save.
        if (it != list.end()) {
            it->extension_ = extension;
            it->displayName = displayName;
            it->accountId = accountId_;
            settings()->setBlfEntries(list);
            subscribeAll();
        }
    }
    emit finished();
}

void BLFEntrySheetModel::cancel() { emit finished(); }

#include "moc_blfpagemodel.cpp"
