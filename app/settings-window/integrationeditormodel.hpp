#pragma once
// The editor beside the integrations list: one integration's name, Enabled switch and
// settings, stored (and the integration restarted) when the window saves, when "Test" is
// pressed, and at once by the Enabled switch; its live status from the registry; for the
// custom HTTP kind the connection test of the values on screen.
//
// Values the editor masks (passwords, keys, secrets) never come back to their fields: a field
// shows that a value is stored, and what is typed replaces it.
#include "settings-window/pagemodel.hpp"
#include "settings/models/integration.hpp"

#include <QDateTime>
#include <QPointer>
#include <QVariantMap>

#include <memory>

class CustomAPIIntegration;
#include "pbx-crm/integrationmanager.hpp"

class IntegrationEditorModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* integrationManager READ managerObject WRITE setManagerObject NOTIFY changed)
    // The integration edited, by id; another id loads that record.
    Q_PROPERTY(QString integrationId READ integrationId WRITE setIntegrationId NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    // "odoo", "hubspot", "salesforce", "zoho" or "custom".
    Q_PROPERTY(QString kind READ kind NOTIFY changed)
    Q_PROPERTY(QString kindName READ kindName NOTIFY changed)
    Q_PROPERTY(QString kindDescription READ kindDescription NOTIFY changed)
    Q_PROPERTY(bool removedKind READ removedKind NOTIFY changed)
    // The keys of the Odoo and HubSpot "Connection" section, in order.
    Q_PROPERTY(QStringList connectionKeys READ connectionKeys NOTIFY changed)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    // The edited values that are shown, key -> text; masked keys are never in it.
    Q_PROPERTY(QVariantMap values READ values NOTIFY changed)
    // Masked keys that hold a value.
    Q_PROPERTY(QStringList storedSecrets READ storedSecrets NOTIFY changed)
    Q_PROPERTY(bool eventsEnabled READ eventsEnabled NOTIFY changed)
    // The status row.
    Q_PROPERTY(QString statusColor READ statusColor NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(QString errorLine READ errorLine NOTIFY changed)
    // The custom HTTP kind's connection test.
    Q_PROPERTY(bool testRunning READ testRunning NOTIFY changed)
    Q_PROPERTY(QString testResult READ testResult NOTIFY changed)
    Q_PROPERTY(QString guideURL READ guideURL CONSTANT)

public:
    explicit IntegrationEditorModel(QObject* parent = nullptr);
    ~IntegrationEditorModel() override;

    IntegrationManager* manager() const { return manager_; }
    void setManager(IntegrationManager* manager);
    QString integrationId() const { return id_; }
    void setIntegrationId(const QString& id);

    bool loaded() const { return given_.has_value(); }
    QString kind() const;
    QString kindName() const;
    QString kindDescription() const;
    bool removedKind() const;
    QStringList connectionKeys() const;
    QString name() const { return name_; }
    void setName(const QString& name);
    bool enabled() const { return enabled_; }
    QVariantMap values() const;
    QStringList storedSecrets() const;
    bool eventsEnabled() const { return boolValue(QStringLiteral("events_enabled")); }
    QString statusColor() const;
    QString statusLine() const;
    QString errorLine() const;
    bool testRunning() const { return testRunning_; }
    QString testResult() const { return testResult_.value_or(QString()); }
    static QString guideURL();

    // Field rows.
    Q_INVOKABLE QString label(const QString& key) const;
    Q_INVOKABLE QString hint(const QString& key) const;
    Q_INVOKABLE bool masked(const QString& key) const;
    Q_INVOKABLE void setValue(const QString& key, const QString& text);
    Q_INVOKABLE bool boolValue(const QString& key) const;
    Q_INVOKABLE void setBoolValue(const QString& key, bool on);

    // The Enabled switch: stored, stopped and (when on) started at once.
    Q_INVOKABLE void setEnabledByUser(bool on);
    // The save flow: stored, stopped, and started again when enabled.
    Q_INVOKABLE void saveIntegration();
    // "Test": the save flow, then (when enabled) a fresh start of the edited values.
    Q_INVOKABLE void test();
    // The custom HTTP kind's "Test connection" of the values on screen; nothing is stored.
    Q_INVOKABLE void runHealthTest();

    // Times in the status line; the local clock unless a test sets another zone.
    static QString clockText(const QDateTime& when);

signals:
    void changed();

protected:
    void servicesReady() override;
    void saveRequested() override;

private:
    QObject* managerObject() const;
    void setManagerObject(QObject* o);
    void loadRecord();
    IntegrationConfig edited(bool enabled) const;
    static bool differs(const QMap<QString, SecretText>& a, const QMap<QString, SecretText>& b, const QString& key);

    QPointer<IntegrationManager> manager_;
    QString id_;
    std::optional<IntegrationConfig> given_;
    QString name_;
    bool enabled_ = false;
    QMap<QString, SecretText> settings_;
    bool testRunning_ = false;
    std::optional<QString> testResult_;
    std::unique_ptr<CustomAPIIntegration> health_;
};
