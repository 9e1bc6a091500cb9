#pragma once
// View-models of the provisioning views: the code box, and the page state the list of
// connections, its rows, its status row and the notice banners follow.
#include "provisioning/provisioningmanager.hpp"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

// The code box: what the user typed, whether an attempt runs, and the last attempt's outcome.
class ActivationBoxModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(bool working READ working NOTIFY workingChanged)
    // "empty", "code" or "unrecognised"
    Q_PROPERTY(QString classification READ classification NOTIFY textChanged)
    Q_PROPERTY(bool canActivate READ canActivate NOTIFY textChanged)
    // "", "connected" or "failed"
    Q_PROPERTY(QString outcome READ outcome NOTIFY outcomeChanged)
    Q_PROPERTY(QString outcomeText READ outcomeText NOTIFY outcomeChanged)

public:
    using Activate = std::function<void(const QString& text, std::function<void(ProvisioningManager::CodeOutcome)> done)>;
    explicit ActivationBoxModel(QObject* parent = nullptr);

    // Where a code goes (the provisioning manager's connection by code unless set).
    void setActivate(Activate activate) { activate_ = std::move(activate); }

    QString text() const { return text_; }
    // The user's edit: it clears the outcome line.
    void setText(const QString& text);
    bool working() const { return working_; }
    QString classification() const;
    bool canActivate() const;
    QString outcome() const;
    QString outcomeText() const;

    // Starts an attempt with the text; nothing while one runs or when the text is no code.
    Q_INVOKABLE void activate();

signals:
    void textChanged();
    void workingChanged();
    void outcomeChanged();

private:
    Activate activate_;
    QString text_;
    bool working_ = false;
    std::optional<ProvisioningManager::CodeOutcome> outcome_;
};

// The provisioning state as the list of connections, the status row and the banners show it.
class ProvisioningPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* manager READ manager WRITE setManager NOTIFY changed)
    // One map per stored session, in stored order: extension, displayName (empty when it adds
    // nothing), serverLabel, since.
    Q_PROPERTY(QVariantList sessions READ sessions NOTIFY changed)
    // The relay's word that the agent is online, while the relay socket is connected: once the
    // socket is down (paused, dropped, refused, silent) nothing says so any more.
    Q_PROPERTY(bool agentOnline READ agentOnline NOTIFY changed)
    // The administrator's side paused the provisioning: the rows show no green check.
    Q_PROPERTY(bool paused READ paused NOTIFY changed)
    Q_PROPERTY(QString socketWord READ socketWord NOTIFY changed)
    // "red", "blue", "green" or "orange"
    Q_PROPERTY(QString socketTint READ socketTint NOTIFY changed)
    Q_PROPERTY(QString lockedSettingsText READ lockedSettingsText NOTIFY changed)
    Q_PROPERTY(QString disconnectAllTitle READ disconnectAllTitle NOTIFY changed)
    Q_PROPERTY(QString closedSessionNotice READ closedSessionNotice NOTIFY changed)
    Q_PROPERTY(bool showReprovisionBanner READ showReprovisionBanner NOTIFY changed)

public:
    explicit ProvisioningPageModel(QObject* parent = nullptr);

    QObject* manager() const { return manager_.data(); }
    void setManager(QObject* manager);

    QVariantList sessions() const;
    bool agentOnline() const;
    bool paused() const;
    QString socketWord() const;
    QString socketTint() const;
    QString lockedSettingsText() const;
    QString disconnectAllTitle() const;
    QString closedSessionNotice() const;
    bool showReprovisionBanner() const;

    Q_INVOKABLE void disconnectExtension(const QString& extension);
    Q_INVOKABLE void disconnectAll();
    Q_INVOKABLE void dismissNotice();

    // A session's provisioning time as the rows show it: en_US, medium date and short time.
    static QString formattedDate(const QDateTime& at);

signals:
    void changed();

private:
    QPointer<ProvisioningManager> manager_;
};
