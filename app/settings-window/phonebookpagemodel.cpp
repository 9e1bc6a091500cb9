/*
 * Passes edits straight to a ContactsManager and reads the address, period and count back from it,
 * keeping only the fetch flag here. A new manager, an edit, the start and end of a fetch and the
 * manager's own signal all lead to the one `changed`, on which QML reads again. Without a manager
 * the values are empty, 0 or -1 and edits do nothing.
 */
#include "settings-window/phonebookpagemodel.hpp"

#include "main-window/contactsmanager.hpp"

PhonebookPageModel::PhonebookPageModel(QObject* parent) : QObject(parent) {}

QObject* PhonebookPageModel::managerObject() const { return manager_; }
// An object of another type casts to null and so clears the manager.
void PhonebookPageModel::setManagerObject(QObject* o) { setManager(qobject_cast<ContactsManager*>(o)); }

void PhonebookPageModel::setManager(ContactsManager* manager) {
    // Dropped first, so a manager set twice is not connected twice.
    if (manager_) disconnect(manager_, nullptr, this, nullptr);
    manager_ = manager;
    if (manager_) connect(manager_, &ContactsManager::remoteContactsChanged, this, &PhonebookPageModel::changed);
    emit changed();
}

QString PhonebookPageModel::url() const { return manager_ ? manager_->remotePhonebookURL() : QString(); }

void PhonebookPageModel::setUrl(const QString& url) {
    if (!manager_) return;
    manager_->setRemotePhonebookURL(url);
    manager_->startRemoteRefreshTimer();
    emit changed();
}

QStringList PhonebookPageModel::periodLabels() const {
    return {QStringLiteral("15 minutes"), QStringLiteral("30 minutes"), QStringLiteral("1 hour"),
            QStringLiteral("4 hours"),    QStringLiteral("12 hours"),   QStringLiteral("24 hours")};
}

int PhonebookPageModel::periodIndex() const {
    if (!manager_) return -1;
    // A stored 60 gives 2, the place of "1 hour" in periodLabels(); 45 gives -1.
    for (int i = 0; i < static_cast<int>(std::size(kPeriods)); ++i)
        if (kPeriods[i] == manager_->remotePhonebookRefreshMinutes()) return i;
    return -1;
}

void PhonebookPageModel::setPeriodIndex(int index) {
    if (!manager_ || index < 0 || index >= static_cast<int>(std::size(kPeriods))) return;
    manager_->setRemotePhonebookRefreshMinutes(kPeriods[index]);
    manager_->startRemoteRefreshTimer();
    emit changed();
}

int PhonebookPageModel::remoteCount() const { return manager_ ? static_cast<int>(manager_->remoteContacts().size()) : 0; }

void PhonebookPageModel::refreshNow() {
    if (!manager_ || !canRefresh()) return;
    // Set before the fetch starts, so a callback that runs at once still leaves it false.
    isFetching_ = true;
    emit changed();
    // The page may be gone when the fetch returns; the guarded pointer is null then.
    QPointer<PhonebookPageModel> self(this);
    manager_->fetchRemotePhonebook([self] {
        if (!self) return;
        self->isFetching_ = false;
        emit self->changed();
    });
}

#include "moc_phonebookpagemodel.cpp"
