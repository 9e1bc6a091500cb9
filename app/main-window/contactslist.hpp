#pragma once
// The Contacts tab: the shared rows of the last load (reused while the search text, the three
// contact counts and the access are unchanged), the list's paging, the rows' texts and
// actions, and the overlay that creates or edits a local contact.
#include "main-window/contactsmanager.hpp"

#include <QAbstractListModel>
#include <QImage>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class ColumnListModel;
class SIPManager;
class SettingsManager;

class ContactsTabModel : public QObject {
    Q_OBJECT
public:
    static constexpr int kLimit = 150;
    explicit ContactsTabModel(ContactsManager* contacts, QObject* parent = nullptr);

    QList<ContactResult> contacts() const { return contacts_; }
    bool isLoading() const { return isLoading_; }
    bool hasLoadedOnce() const { return hasLoadedOnce_; }
    QString stateKey(const QString& searchFilter) const;
    // Reuses the rows when the key is unchanged (unless forced), else asks the contacts
    // service. Only the newest load's answer is kept: an older one that ends later is
    // dropped, so a slow "an" never replaces the rows of "ann".
    void load(const QString& searchFilter, bool force);

signals:
    void changed();

private:
    QPointer<ContactsManager> service_;
    QList<ContactResult> contacts_;
    bool isLoading_ = false;
    bool hasLoadedOnce_ = false;
    QString loadedKey_;
    quint64 generation_ = 0;
};

// Decoded contact pictures by contact id, kept for the whole launch.
namespace ContactThumbnailCache {
inline constexpr int kMaxSide = 256;
inline constexpr qint64 kMaxPixels = 40'000'000;
inline constexpr qsizetype kMaxBytes = 4 * 1024 * 1024;
// The cached picture, else the decoded bytes (stored on success, at most kMaxSide a side); a
// null image when they do not decode or declare more than kMaxPixels.
QImage image(const QString& id, const QByteArray& bytes);
// The picture as a small PNG data URL for the row; "" when the bytes do not decode.
QString url(const QString& id, const QByteArray& bytes);
bool contains(const QString& id);
}  // namespace ContactThumbnailCache

class ContactsListModel : public QAbstractListModel {
    Q_OBJECT
    Q_MOC_INCLUDE("main-window/columns.hpp")
    QML_ELEMENT
    QML_UNCREATABLE("made by the application with its managers")
    Q_PROPERTY(QString searchFilter READ searchFilter WRITE setSearchFilter NOTIFY searchFilterChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY stateChanged)
    Q_PROPERTY(int pageSize READ pageSize NOTIFY stateChanged)
    Q_PROPERTY(int loadedCount READ loadedCount NOTIFY stateChanged)
    Q_PROPERTY(bool canLoadMore READ canLoadMore NOTIFY stateChanged)
    Q_PROPERTY(QString loadMoreText READ loadMoreText NOTIFY stateChanged)
    // "" while rows are shown, else the empty state's sentence.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY stateChanged)
    Q_PROPERTY(bool showOpenSettings READ showOpenSettings NOTIFY stateChanged)
    Q_PROPERTY(ColumnListModel* columns READ columns CONSTANT)
    // The edit overlay.
    Q_PROPERTY(bool isEditing READ isEditing NOTIFY editChanged)
    Q_PROPERTY(QString editTitle READ editTitle NOTIFY editChanged)
    Q_PROPERTY(QString editName READ editName WRITE setEditName NOTIFY editChanged)
    Q_PROPERTY(QString editPhone READ editPhone WRITE setEditPhone NOTIFY editChanged)
    Q_PROPERTY(QString editEmail READ editEmail WRITE setEditEmail NOTIFY editChanged)
    Q_PROPERTY(QString editCompany READ editCompany WRITE setEditCompany NOTIFY editChanged)
    Q_PROPERTY(bool canSave READ canSave NOTIFY editChanged)
    Q_PROPERTY(QString editError READ editError NOTIFY editChanged)
    // After a delete: the sentence of the undo bar, "" when there is nothing to undo.
    Q_PROPERTY(QString undoText READ undoText NOTIFY undoChanged)

public:
    enum Role { IdRole = Qt::UserRole + 1, NameRole, NameIsPlaceholderRole, PhoneRole, HasPhoneRole, IsLocalRole,
                InitialRole, ThumbnailRole };
    static constexpr int kPage = 50;

    ContactsListModel(SIPManager* sip, ContactsManager* contacts, ContactsTabModel* tab, SettingsManager* settings,
                      QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString searchFilter() const { return searchFilter_; }
    void setSearchFilter(const QString& text);
    bool isLoading() const;
    int pageSize() const { return pageSize_; }
    int loadedCount() const;
    bool canLoadMore() const { return pageSize_ < loadedCount(); }
    QString loadMoreText() const;
    QString emptyText() const;
    bool showOpenSettings() const;
    ColumnListModel* columns() const { return columns_; }

    bool isEditing() const { return editing_.has_value(); }
    QString editTitle() const { return isNew_ ? QStringLiteral("New Contact") : QStringLiteral("Edit Contact"); }
    QString editName() const;
    QString editPhone() const;
    QString editEmail() const;
    QString editCompany() const;
    void setEditName(const QString& text);
    void setEditPhone(const QString& text);
    void setEditEmail(const QString& text);
    void setEditCompany(const QString& text);
    bool canSave() const;
    QString editError() const { return editError_; }
    QString undoText() const { return undoText_; }
    std::optional<LocalContact> editingContact() const { return editing_; }

    // The list appeared (or its search text or the local count changed): an unforced load.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void loadMore();
    Q_INVOKABLE void call(int row);
    Q_INVOKABLE void newContact();
    Q_INVOKABLE void edit(int row);
    // Deletes at once and offers to undo.
    Q_INVOKABLE void remove(int row);
    Q_INVOKABLE void undoDelete();
    // Stores the overlay's contact; a failed write keeps the overlay open with the error.
    Q_INVOKABLE void save();
    Q_INVOKABLE void cancelEdit();
    Q_INVOKABLE void openSystemSettings();

signals:
    void searchFilterChanged();
    void stateChanged();
    void editChanged();
    void undoChanged();

private:
    void refresh();
    const ContactResult* at(int row) const;

    QPointer<SIPManager> sip_;
    QPointer<ContactsManager> contacts_;
    QPointer<ContactsTabModel> tab_;
    ColumnListModel* columns_;
    QString searchFilter_;
    int pageSize_ = kPage;
    QList<ContactResult> rows_;
    std::optional<LocalContact> editing_;
    bool isNew_ = false;
    bool addedOnce_ = false;  // a new contact kept in memory by a failed write: retries update it
    QString editError_;
    std::optional<std::pair<int, LocalContact>> deleted_;  // position and contact of the last delete
    QString undoText_;
    qsizetype localCount_ = -1;
};
