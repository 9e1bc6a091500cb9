#pragma once
// The "BLF" page and its two sheets: the busy-lamp keys in their stored order with the lamp
// the call-control object reports for each extension, delete (one key or several rows),
// reorder, subscribe again, the main window's online-only flag, and the add and edit sheets.
// The page keeps no copy of the keys: it changes the store's list, saves the key file, and
// hands the whole list to call control after every add, edit and delete.
#include "settings-window/pagemodel.hpp"
#include "settings/models/blfentry.hpp"

#include <QStringList>
#include <QVariantList>

class BLFPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    // {id, extension, displayName, status, statusLabel} per key, in stored order.
    Q_PROPERTY(QVariantList entries READ entries NOTIFY entriesChanged)
    // "%1 extensions", whatever the number.
    Q_PROPERTY(QString countText READ countText NOTIFY entriesChanged)
    Q_PROPERTY(QString selectedEntryId READ selectedEntryId WRITE select NOTIFY selectionChanged)
    Q_PROPERTY(bool canDelete READ canDelete NOTIFY selectionChanged)
    Q_PROPERTY(bool hideOfflineBLF READ hideOfflineBLF WRITE setHideOfflineBLF NOTIFY hideOfflineChanged)
    Q_PROPERTY(bool hideOfflineLocked READ hideOfflineLocked NOTIFY locksChanged)

public:
    static inline const QString kHideOfflinePolicy = QStringLiteral("app.hide_offline_blf");
    explicit BLFPageModel(QObject* parent = nullptr);

    QVariantList entries() const;
    QString countText() const;
    QString selectedEntryId() const;
    void select(const QString& id);
    bool canDelete() const { return !selected_.isNull(); }
    bool hideOfflineBLF() const;
    void setHideOfflineBLF(bool hide);
    bool hideOfflineLocked() const { return isLocked(kHideOfflinePolicy); }

    // A row's "Delete" and the toolbar's minus (the selected key).
    Q_INVOKABLE void deleteEntry(const QString& id);
    Q_INVOKABLE void deleteSelected();
    // The list's own deletion of rows by position.
    Q_INVOKABLE void deleteEntries(const QList<int>& rows);
    // Moves the keys at `rows` to before the key at `destination` (an offset in the list as
    // it is before the move; the count moves them to the end). Saves; no new subscription.
    Q_INVOKABLE void moveEntries(const QList<int>& rows, int destination);
    Q_INVOKABLE void resubscribeBLF();

signals:
    void entriesChanged();
    void selectionChanged();
    void hideOfflineChanged();

protected:
    void servicesReady() override;

private:
    QUuid selected_;
};

// The add and the edit sheet: one extension, an optional name and an optional account.
class BLFEntrySheetModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool editing READ editing NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString confirmText READ confirmText NOTIFY changed)
    Q_PROPERTY(QString extension READ extension WRITE setExtension NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName NOTIFY changed)
    // "Default" then each stored account by name (its user name when it has none).
    Q_PROPERTY(QStringList accountNames READ accountNames NOTIFY changed)
    Q_PROPERTY(int accountIndex READ accountIndex WRITE setAccountIndex NOTIFY changed)
    Q_PROPERTY(bool canConfirm READ canConfirm NOTIFY changed)

public:
    explicit BLFEntrySheetModel(QObject* parent = nullptr);

    // Showing the add sheet: every field empty, "Default" chosen.
    Q_INVOKABLE void beginAdd();
    // Showing the edit sheet for a copy of the key with this id as it is stored now.
    Q_INVOKABLE bool beginEdit(const QString& id);
    // "Add" or "Save"; then the sheet closes.
    Q_INVOKABLE void confirm();
    Q_INVOKABLE void cancel();

    bool editing() const { return editing_; }
    QString title() const;
    QString confirmText() const;
    QString extension() const { return extension_; }
    void setExtension(const QString& v);
    QString displayName() const { return displayName_; }
    void setDisplayName(const QString& v);
    QStringList accountNames() const;
    int accountIndex() const;
    void setAccountIndex(int index);
    bool canConfirm() const;

signals:
    void changed();
    void finished();

private:
    void subscribeAll();

    bool editing_ = false;
    BLFEntry entry_;
    QString extension_, displayName_;
    std::optional<QUuid> accountId_;
};
