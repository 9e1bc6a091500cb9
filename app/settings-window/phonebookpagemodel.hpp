#pragma once
// The "Phonebook" page: the remote phonebook's address and refresh period, bound to the
// contacts service (stored at once, the refresh timer restarted on every change), the
// count of remote contacts and "Refresh Now".
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "main-window/contactsmanager.hpp"

class PhonebookPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The contacts service, as the window's host gives it.
    Q_PROPERTY(QObject* contactsManager READ managerObject WRITE setManagerObject NOTIFY changed)
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY changed)
    Q_PROPERTY(QStringList periodLabels READ periodLabels CONSTANT)
    // The chosen period's option, -1 while the stored one matches none.
    Q_PROPERTY(int periodIndex READ periodIndex WRITE setPeriodIndex NOTIFY changed)
    Q_PROPERTY(int remoteCount READ remoteCount NOTIFY changed)
    Q_PROPERTY(bool isFetching READ isFetching NOTIFY changed)
    Q_PROPERTY(bool canRefresh READ canRefresh NOTIFY changed)

public:
    explicit PhonebookPageModel(QObject* parent = nullptr);
    static constexpr int kPeriods[] = {15, 30, 60, 240, 720, 1440};

    ContactsManager* manager() const { return manager_; }
    void setManager(ContactsManager* manager);

    QString url() const;
    void setUrl(const QString& url);
    QStringList periodLabels() const;
    int periodIndex() const;
    void setPeriodIndex(int index);
    int remoteCount() const;
    bool isFetching() const { return isFetching_; }
    bool canRefresh() const { return !url().isEmpty() && !isFetching_; }
    // One fetch; the button stays disabled until it returns, whatever the outcome.
    Q_INVOKABLE void refreshNow();

signals:
    void changed();

private:
    QObject* managerObject() const;
    void setManagerObject(QObject* o);

    QPointer<ContactsManager> manager_;
    bool isFetching_ = false;
};
