/*
 * Feeds the Contacts tab: one object holds the last loaded rows, another turns a page of them into
 * list roles and actions. A change of search text, an appearance or an edit ends in
 * ContactsTabModel::load, which asks the contacts service and later emits changed();
 * ContactsListModel::refresh then copies the first pageSize_ rows and resets the view. Edits work
 * on a copy of a contact and reach the service on save. Row pictures are decoded lazily while the
 * view asks for data and are kept by contact id, in a map with no lock.
 */
#include "main-window/contactslist.hpp"

#include "calls/sipmanager.hpp"
#include "main-window/columns.hpp"
#include "main-window/mainviewperf.hpp"
#include "settings/log.hpp"

#include <QHash>
#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QUuid>

// ---------------------------------------------------------------- the shared rows

ContactsTabModel::ContactsTabModel(ContactsManager* contacts, QObject* parent) : QObject(parent), service_(contacts) {}

// The key holds counts, not contents: "an" with 12 local, 300 remote and 80 cached contacts gives
// "an|12|300|80|true". An edit that leaves the counts alone gives the same key, so callers that
// changed a contact must force the load.
QString ContactsTabModel::stateKey(const QString& searchFilter) const {
    if (!service_) return searchFilter + QStringLiteral("|0|0|0|false");
    return QStringLiteral("%1|%2|%3|%4|%5")
        .arg(searchFilter)
        .arg(service_->localContacts().size())
        .arg(service_->remoteContacts().size())
        .arg(service_->allContactsCache().size())
        .arg(service_->isAuthorized() ? QStringLiteral("true") : QStringLiteral("false"));
}

void ContactsTabModel::load(const QString& searchFilter, bool force) {
    if (!force && hasLoadedOnce_ && stateKey(searchFilter) == loadedKey_) {
        tvplog::line(QStringLiteral("[Perf] contactsTabReuse(%1)=0ms").arg(contacts_.size()));
        return;
    }
    const double start = MainViewPerf::now();
    // Each load takes a new number and its answer is compared with the latest one. If load 4
    // starts while load 3 waits, the answer to 3 finds generation_ at 4 and is dropped.
    const quint64 generation = ++generation_;
    isLoading_ = true;
    // Sent before the service is asked, so views can show the loading state. contacts_ still holds
    // the former rows at this point.
    emit changed();
    QPointer<ContactsTabModel> self(this);
    auto done = [self, generation, searchFilter, start](QList<ContactResult> rows) {
        if (!self || generation != self->generation_) return;  // a newer load owns the rows
        self->contacts_ = rows;
        self->hasLoadedOnce_ = true;
        self->isLoading_ = false;
        // The key is taken when the answer arrives, not when the load began: the load itself can
        // fill the system cache, and a key with the earlier counts would make the next unforced
        // load run again for nothing.
        self->loadedKey_ = self->stateKey(searchFilter);
        emit self->changed();
        MainViewPerf::log(QStringLiteral("contactsTabLoad(%1)").arg(rows.size()), start);
    };
    // Without a service the answer is an empty list given at once, so isLoading_ still returns to
    // false and hasLoadedOnce_ is still set.
    if (!service_) return done({});
    if (!searchFilter.isEmpty())
        service_->searchContacts(searchFilter, kLimit, done);
    else
        service_->getAllContacts(kLimit, done);
}

// ---------------------------------------------------------------- pictures

namespace ContactThumbnailCache {
namespace {
struct Entry {
    QImage image;
    QString url;  // a small PNG as a data URL, what the row's Image shows
};
QHash<QString, Entry>& images() {
    static QHash<QString, Entry> map;
    return map;
}
}  // namespace

// A picture from a contact card may declare any size: it is decoded straight to at most
// kMaxSide pixels a side (the row needs 56), and one that declares more than kMaxPixels
// or comes with more than kMaxBytes is not decoded at all.
QImage image(const QString& id, const QByteArray& bytes) {
    // The id alone decides a hit, so the bytes are neither measured nor decoded again for a known
    // contact.
    if (const auto it = images().constFind(id); it != images().cend()) return it->image;
    if (bytes.size() > kMaxBytes) return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The reader takes the size from the image header, before any pixels are decoded, so the
    // limits below apply before the large allocation. The product is made in 64 bits: 50000 by
    // 50000 is 2.5 billion and would overflow an int.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > kMaxPixels) return {};
    // The scaled size must be set before read(). A picture of 4000 by 3000 is decoded to 256 by
    // 192; one that already fits is left at its own size rather than enlarged.
    if (size.width() > kMaxSide || size.height() > kMaxSide)
        reader.setScaledSize(size.scaled(kMaxSide, kMaxSide, Qt::KeepAspectRatio));
    QImage decoded;
    if (!reader.read(&decoded)) return {};  // tried again at the next drawing
    images().insert(id, {decoded, {}});
    return decoded;
}

QString url(const QString& id, const QByteArray& bytes) {
    if (image(id, bytes).isNull()) return {};
    // image() has just succeeded, so the entry exists and [] does not add an empty one. Nothing is
    // inserted while the reference is in use, which keeps it valid. The PNG is made on the first
    // request and reused from the entry afterwards.
    Entry& entry = images()[id];
    if (entry.url.isEmpty()) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        // Filled into a square and clipped to a circle here, as the row shows it.
        const QImage scaled = entry.image.scaled(56, 56, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        QImage round(56, 56, QImage::Format_ARGB32_Premultiplied);
        round.fill(Qt::transparent);
        QPainter painter(&round);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath circle;
        circle.addEllipse(0, 0, 56, 56);
        painter.setClipPath(circle);
        // Centres the overflow of the expanded picture: one of 200 by 100 becomes 112 by 56 and is
        // drawn at x = -28, so 28 pixels are cut on each side.
        painter.drawImage(QPointF((56 - scaled.width()) / 2.0, (56 - scaled.height()) / 2.0), scaled);
        // The painter has to finish with the image before it is saved.
        painter.end();
        round.save(&buffer, "PNG");
        entry.url = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
    }
    return entry.url;
}

bool contains(const QString& id) { return images().contains(id); }
}  // namespace ContactThumbnailCache

// ---------------------------------------------------------------- the list

ContactsListModel::ContactsListModel(SIPManager* sip, ContactsManager* contacts, ContactsTabModel* tab,
                                     SettingsManager* settings, QObject* parent)
    : QAbstractListModel(parent),
      sip_(sip),
      contacts_(contacts),
      tab_(tab),
      columns_(new ColumnListModel(ColumnListID::contacts, settings, this)) {
    // Both the start and the end of a load emit changed(), so the rows are reset twice for one
    // load.
    if (tab_) connect(tab_, &ContactsTabModel::changed, this, &ContactsListModel::refresh);
    if (contacts_)
        connect(contacts_, &ContactsManager::localContactsChanged, this, [this] {
            // The load task's identity holds the local count: a new or removed contact reloads.
            if (contacts_->localContacts().size() != localCount_ && localCount_ >= 0) appear();
        });
    // The tab model may already hold rows from an earlier load, which are shown without waiting
    // for a signal.
    refresh();
}

// The swap of rows_ sits between the reset calls as Qt requires. It also ends the life of every
// pointer that at() gave out.
void ContactsListModel::refresh() {
    beginResetModel();
    rows_ = tab_ ? tab_->contacts() : QList<ContactResult>{};
    if (rows_.size() > pageSize_) rows_.resize(pageSize_);
    endResetModel();
    emit stateChanged();
}

// The count is recorded before the load, so the constructor's handler reacts only to later
// differences. Until the first call localCount_ is -1, and changes of the local book start no load
// from here.
void ContactsListModel::appear() {
    localCount_ = contacts_ ? contacts_->localContacts().size() : 0;
    if (tab_) tab_->load(searchFilter_, false);
}

void ContactsListModel::setSearchFilter(const QString& text) {
    if (text == searchFilter_) return;
    searchFilter_ = text;
    emit searchFilterChanged();
    appear();
}

bool ContactsListModel::isLoading() const { return tab_ && tab_->isLoading(); }
int ContactsListModel::loadedCount() const { return tab_ ? int(tab_->contacts().size()) : 0; }

QString ContactsListModel::loadMoreText() const {
    return QStringLiteral("Load more (%1 of %2)").arg(pageSize_).arg(loadedCount());
}

// Empty text also covers loading, when rows may still be on their way. The order matters: with
// neither a folder nor local contacts the hint on adding some wins over "No contacts found", even
// after a finished load.
QString ContactsListModel::emptyText() const {
    if (isLoading() || loadedCount() > 0) return {};
    const bool mayList = contacts_ && (contacts_->isAuthorized() || !contacts_->localContacts().isEmpty());
    // There is no permission to ask for on Linux: the system address book is a folder of
    // vCard files, which the button makes and opens.
    if (!mayList)
        return QStringLiteral("No contacts yet. Add one with +, or put vCard files in ") +
               (contacts_ ? contacts_->systemFolder() : QString());
    return tab_ && tab_->hasLoadedOnce() ? QStringLiteral("No contacts found") : QStringLiteral("Loading...");
}

bool ContactsListModel::showOpenSettings() const {
    if (isLoading() || loadedCount() > 0 || !contacts_) return false;
    return !contacts_->isAuthorized() && contacts_->localContacts().isEmpty();
}

// Shows more of what is already loaded and asks the service for nothing. With 120 rows loaded the
// page goes from 50 to 100 to 150, after which canLoadMore() is false.
void ContactsListModel::loadMore() {
    if (!canLoadMore()) return;
    pageSize_ += kPage;
    refresh();
}

int ContactsListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

// The pointer leads into rows_ and is good only until the next refresh(). A row out of range gives
// null, which the callers test.
const ContactResult* ContactsListModel::at(int row) const {
    return row >= 0 && row < rows_.size() ? &rows_[row] : nullptr;
}

QVariant ContactsListModel::data(const QModelIndex& index, int role) const {
    const ContactResult* c = at(index.row());
    if (!c) return {};
    const QString name = c->displayName();
    // displayName() falls back to the phone number when there is neither name nor company. Such a
    // row shows a dash as its name, so the number does not appear twice.
    const bool placeholder = isSamePhoneNumber(name, c->phone.value_or(QString()));
    switch (role) {
    case IdRole: return c->id;
    case NameRole: return placeholder ? QStringLiteral("\u2014") : name;
    case NameIsPlaceholderRole: return placeholder;
    case PhoneRole: return c->phone.value_or(QStringLiteral("\u2014"));
    case HasPhoneRole: return c->phone.has_value();
    case IsLocalRole: return c->isLocal;
    case InitialRole: return name.left(1).toUpper();
    case ThumbnailRole:
        return c->thumbnailData ? ContactThumbnailCache::url(c->id, *c->thumbnailData) : QString();
    }
    return {};
}

QHash<int, QByteArray> ContactsListModel::roleNames() const {
    return {{IdRole, "contactId"},   {NameRole, "name"},       {NameIsPlaceholderRole, "nameIsPlaceholder"},
            {PhoneRole, "phone"},    {HasPhoneRole, "hasPhone"}, {IsLocalRole, "isLocal"},
            {InitialRole, "initial"}, {ThumbnailRole, "thumbnail"}};
}

void ContactsListModel::call(int row) {
    const ContactResult* c = at(row);
    if (!c || !c->phone || !sip_) return;
    (void)sip_->makeCall(*c->phone, std::nullopt, CallSupervisionMode::none, std::nullopt);
}

// Only fills the overlay: the service hears of the contact in save(). The id is made here so that
// a retry after a failed write can find the same contact.
void ContactsListModel::newContact() {
    LocalContact fresh;
    fresh.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    editing_ = fresh;
    isNew_ = true;
    addedOnce_ = false;
    editError_.clear();
    emit editChanged();
}

void ContactsListModel::edit(int row) {
    const ContactResult* c = at(row);
    if (!c || !c->isLocal || !contacts_) return;
    // Rows of local contacts carry the prefix "local_", six characters, before the stored id:
    // "local_7F" gives "7F".
    const QString localId = c->id.mid(6);
    for (const LocalContact& local : contacts_->localContacts())
        if (local.id == localId) {
            editing_ = local;
            isNew_ = false;
            addedOnce_ = false;
            editError_.clear();
            emit editChanged();
            return;
        }
}

// All that is needed from c is taken before the delete. deleteLocalContact emits
// localContactsChanged, which can start a load, reset rows_ and leave c dangling.
void ContactsListModel::remove(int row) {
    const ContactResult* c = at(row);
    if (!c || !c->isLocal || !contacts_) return;
    const QString localId = c->id.mid(6);
    const QList<LocalContact> local = contacts_->localContacts();
    for (int i = 0; i < local.size(); ++i)
        if (local[i].id == localId) {
            deleted_ = std::pair{i, local[i]};
            undoText_ = QStringLiteral("Deleted ") + c->displayName();
            break;
        }
    if (const auto error = contacts_->deleteLocalContact(localId)) undoText_ = QStringLiteral("Could not delete: ") + *error;
    emit undoChanged();
    // Forced, so the rows are asked for again whatever the key says. An unforced load that the
    // delete already started is superseded by its generation.
    if (tab_) tab_->load(searchFilter_, true);
}

// The contact returns with its old id through the normal add. It is cleared from deleted_
// afterwards, so a second call does not add it again.
void ContactsListModel::undoDelete() {
    if (!deleted_ || !contacts_) return;
    contacts_->addLocalContact(deleted_->second);
    deleted_.reset();
    undoText_.clear();
    emit undoChanged();
    if (tab_) tab_->load(searchFilter_, true);
}

QString ContactsListModel::editName() const { return editing_ ? editing_->name : QString(); }
QString ContactsListModel::editPhone() const {
    return editing_ && !editing_->phoneNumbers.isEmpty() ? editing_->phoneNumbers.first() : QString();
}
QString ContactsListModel::editEmail() const {
    return editing_ && !editing_->emails.isEmpty() ? editing_->emails.first() : QString();
}
QString ContactsListModel::editCompany() const { return editing_ ? editing_->company.value_or(QString()) : QString(); }

void ContactsListModel::setEditName(const QString& text) {
    if (!editing_ || editing_->name == text) return;
    editing_->name = text;
    emit editChanged();
}
// Changes the first number only; further numbers stay as they are. The emptiness test matters
// because editPhone() returns "" both for no number and for an empty first one.
void ContactsListModel::setEditPhone(const QString& text) {
    if (!editing_ || (text == editPhone() && !editing_->phoneNumbers.isEmpty())) return;
    if (editing_->phoneNumbers.isEmpty()) editing_->phoneNumbers = {text};
    else editing_->phoneNumbers.first() = text;
    emit editChanged();
}
void ContactsListModel::setEditEmail(const QString& text) {
    if (!editing_ || (text == editEmail() && !editing_->emails.isEmpty())) return;
    if (editing_->emails.isEmpty()) editing_->emails = {text};
    else editing_->emails.first() = text;
    emit editChanged();
}
// An emptied field becomes "no company" rather than an empty string, so the stored JSON has no
// company key for it.
void ContactsListModel::setEditCompany(const QString& text) {
    if (!editing_) return;
    editing_->company = text.isEmpty() ? std::nullopt : std::optional(text);
    emit editChanged();
}

// The same condition as in ContactResult::fromLocal, a name or a first number, so a contact that
// can be saved also yields a row.
bool ContactsListModel::canSave() const {
    if (!editing_) return false;
    const bool hasPhone = !editing_->phoneNumbers.isEmpty() && !editing_->phoneNumbers.first().isEmpty();
    return !editing_->name.isEmpty() || hasPhone;
}

void ContactsListModel::save() {
    if (!canSave() || !contacts_) return;
    const LocalContact contact = *editing_;
    // A failed add has already put the contact in the manager's memory. The first save() of a new
    // contact therefore adds, and after a failure the next one updates the entry with the same id.
    const auto error = isNew_ && !addedOnce_ ? contacts_->addLocalContact(contact) : contacts_->updateLocalContact(contact);
    if (error) {
        // Kept open, so what the user typed is not lost; a retry must not add it twice.
        editError_ = QStringLiteral("The contact could not be saved: ") + *error;
        addedOnce_ = addedOnce_ || isNew_;
        emit editChanged();
    } else {
        editing_.reset();
        editError_.clear();
        emit editChanged();
    }
    // An edit leaves the local count unchanged, so an unforced load could reuse the old rows and
    // show the former name.
    if (tab_) tab_->load(searchFilter_, true);
}

void ContactsListModel::cancelEdit() {
    editing_.reset();
    editError_.clear();
    emit editChanged();
}

void ContactsListModel::openSystemSettings() {
    if (contacts_) contacts_->openContactsSettings();
}

#include "moc_contactslist.cpp"
