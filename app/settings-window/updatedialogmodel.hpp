#pragma once
// The update dialog: the offered version with its notes and size, the download and the
// installation, the critical mark and the wait for the call to end. Drawn from the update
// service's published state alone; it stores nothing.
#include "settings-window/updatesource.hpp"

#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class UpdateDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* updateManager READ updateObject WRITE setUpdateObject NOTIFY changed)
    Q_PROPERTY(QString versionLine READ versionLine NOTIFY changed)
    Q_PROPERTY(bool isCritical READ isCritical NOTIFY changed)
    // {version, heading, notes, empty} per entry, in the service's order.
    Q_PROPERTY(QVariantList notes READ notes NOTIFY changed)
    Q_PROPERTY(int notesMaxHeight READ notesMaxHeight NOTIFY changed)
    Q_PROPERTY(QString sizeLine READ sizeLine NOTIFY changed)
    // "none", "applying" or "downloading"
    Q_PROPERTY(QString progressKind READ progressKind NOTIFY changed)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY changed)
    Q_PROPERTY(QString percentLine READ percentLine NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool showRemind READ showRemind NOTIFY changed)
    Q_PROPERTY(bool showWaiting READ showWaiting NOTIFY changed)
    Q_PROPERTY(QString mainButtonText READ mainButtonText NOTIFY changed)
    Q_PROPERTY(bool mainButtonEnabled READ mainButtonEnabled NOTIFY changed)
    // A critical update cannot be sent away (Escape does nothing).
    Q_PROPERTY(bool dismissible READ dismissible NOTIFY changed)

public:
    explicit UpdateDialogModel(QObject* parent = nullptr);

    UpdateSource* source() const { return source_; }
    void setSource(UpdateSource* source);

    QString versionLine() const;
    bool isCritical() const { return source_ && source_->isCritical(); }
    QVariantList notes() const;
    int notesMaxHeight() const;
    QString sizeLine() const;
    QString progressKind() const;
    double downloadProgress() const { return source_ ? source_->downloadProgress() : 0; }
    QString percentLine() const;
    QString errorText() const;
    bool showRemind() const;
    bool showWaiting() const;
    QString mainButtonText() const;
    bool mainButtonEnabled() const;
    bool dismissible() const { return !isCritical(); }

    Q_INVOKABLE void remindTomorrow();
    Q_INVOKABLE void updateNow();

signals:
    void changed();

private:
    QObject* updateObject() const { return source_; }
    void setUpdateObject(QObject* o) { setSource(qobject_cast<UpdateSource*>(o)); }

    QPointer<UpdateSource> source_;
    QMetaObject::Connection connection_;
};
