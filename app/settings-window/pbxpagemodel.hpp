#pragma once
// The "PBX" page: where the exchange's call events come from (nowhere, the AMI client or the
// agent relay). A new choice is stored at once and handed to the services at once, whoever
// made it (the picker or provisioning). Also what the agent relay part shows: the relay's
// state and what provisioning configured, read-only.
#include "settings-window/pagemodel.hpp"

#include <QPointer>
#include <QStringList>

#include "pbx/amimanager.hpp"
#include "provisioning/provisioningmanager.hpp"

class PBXPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    // The services, as the window's host gives them; a missing one is left alone.
    Q_PROPERTY(QObject* amiManager READ amiObject WRITE setAmiObject NOTIFY changed)
    Q_PROPERTY(QObject* provisioningManager READ provisioningObject WRITE setProvisioningObject NOTIFY changed)
    // 0 disabled, 1 AMI, 2 agent: the stored mode.
    Q_PROPERTY(int mode READ mode WRITE setMode NOTIFY changed)
    Q_PROPERTY(QStringList modeLabels READ modeLabels CONSTANT)
    Q_PROPERTY(QString modeExplanation READ modeExplanation NOTIFY changed)
    // The agent relay part.
    Q_PROPERTY(bool isProvisioned READ isProvisioned NOTIFY changed)
    Q_PROPERTY(QString wsStatusText READ wsStatusText NOTIFY changed)
    Q_PROPERTY(QString wsStatusColor READ wsStatusColor NOTIFY changed)
    Q_PROPERTY(bool hasConfig READ hasConfig NOTIFY changed)
    Q_PROPERTY(QString extensions READ extensions NOTIFY changed)
    Q_PROPERTY(bool hasServerName READ hasServerName NOTIFY changed)
    Q_PROPERTY(QString serverName READ serverName NOTIFY changed)
    Q_PROPERTY(QString sessionsText READ sessionsText NOTIFY changed)
    Q_PROPERTY(QString wsUrl READ wsUrl NOTIFY changed)

public:
    explicit PBXPageModel(QObject* parent = nullptr);

    AMIManager* ami() const;
    void setAmi(AMIManager* ami);
    ProvisioningManager* provisioning() const;
    void setProvisioning(ProvisioningManager* provisioning);

    int mode() const;
    void setMode(int mode);
    QStringList modeLabels() const;
    QString modeExplanation() const;
    // Applies a stored mode to the services; runs on every change of the stored mode.
    void handleModeChange(PBXConnectionMode mode);

    bool isProvisioned() const;
    QString wsStatusText() const;
    QString wsStatusColor() const;
    bool hasConfig() const;
    QString extensions() const;
    bool hasServerName() const;
    QString serverName() const;
    QString sessionsText() const;
    QString wsUrl() const;

signals:
    void changed();

protected:
    void servicesReady() override;

private:
    QObject* amiObject() const;
    void setAmiObject(QObject* o);
    QObject* provisioningObject() const;
    void setProvisioningObject(QObject* o);

    QPointer<AMIManager> ami_;
    QPointer<ProvisioningManager> provisioning_;
    QMetaObject::Connection modeConnection_;
};
