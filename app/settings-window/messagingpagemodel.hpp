#pragma once
// The "Messaging" page: a working copy of the gateway settings, stored and handed to the
// messaging client when the window asks its pages to save. The secret being edited lives in
// the wiping secret type and is never handed back to the view; testing it or fetching the
// lists with it hands it to the client without storing it, and a Cancel does not take that
// back (the client keeps it until it is next configured).
#include "messaging/mesvanimanager.hpp"
#include "settings-window/pagemodel.hpp"

#include <QVariantList>

class MessagingPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
    // A secret is held (stored or typed); its text is never read back.
    Q_PROPERTY(bool hasSecret READ hasSecret NOTIFY changed)
    Q_PROPERTY(QString defaultDeviceId READ defaultDeviceId WRITE setDefaultDeviceId NOTIFY changed)
    Q_PROPERTY(int defaultSim READ defaultSim WRITE setDefaultSim NOTIFY changed)
    Q_PROPERTY(QString defaultWhatsAppAccount READ defaultWhatsAppAccount WRITE setDefaultWhatsAppAccount NOTIFY changed)
    Q_PROPERTY(int pollingInterval READ pollingInterval WRITE setPollingInterval NOTIFY changed)
    Q_PROPERTY(QVariantList pollingChoices READ pollingChoices CONSTANT)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY listsChanged)
    Q_PROPERTY(QVariantList accounts READ accounts NOTIFY listsChanged)
    Q_PROPERTY(bool isTesting READ isTesting NOTIFY changed)
    Q_PROPERTY(QString testResult READ testResult NOTIFY changed)
    Q_PROPERTY(bool testSuccess READ testSuccess NOTIFY changed)
    Q_PROPERTY(bool subscriptionShown READ subscriptionShown NOTIFY changed)
    // The plan in the "Subscription" box: known or not, its name and its usage lines.
    Q_PROPERTY(bool planLoaded READ planLoaded NOTIFY changed)
    Q_PROPERTY(QString planName READ planName NOTIFY changed)
    Q_PROPERTY(QVariantList planRows READ planRows NOTIFY changed)
    // The gateway's web site: its host name and the pages the page links to.
    Q_PROPERTY(QString siteHost READ siteHost NOTIFY listsChanged)
    Q_PROPERTY(QString siteUrl READ siteUrl NOTIFY listsChanged)
    Q_PROPERTY(QString signUpUrl READ signUpUrl NOTIFY listsChanged)
    Q_PROPERTY(QString apiKeysUrl READ apiKeysUrl NOTIFY listsChanged)
    Q_PROPERTY(QString whatsAppUrl READ whatsAppUrl NOTIFY listsChanged)
    Q_PROPERTY(QString dashboardUrl READ dashboardUrl NOTIFY listsChanged)

public:
    explicit MessagingPageModel(QObject* parent = nullptr);
    // The client the page works with; MesvaniManager::shared() unless a test sets another.
    void setManager(MesvaniManager* manager);

    // Showing the page: the stored settings become the working copy; with a secret the
    // client is handed it and fetches the devices, the accounts and the plan.
    Q_INVOKABLE void load();
    Q_INVOKABLE void setApiSecret(const QString& typed);
    Q_INVOKABLE void testConnection();
    Q_INVOKABLE void fetchDevices();
    Q_INVOKABLE void fetchAccounts();

    bool loaded() const { return loaded_; }
    bool enabled() const { return settings_.enabled; }
    void setEnabled(bool on);
    bool hasSecret() const { return !settings_.apiSecret.isEmpty(); }
    QString defaultDeviceId() const { return settings_.defaultDeviceId; }
    void setDefaultDeviceId(const QString& id);
    int defaultSim() const { return settings_.defaultSim; }
    void setDefaultSim(int sim);
    QString defaultWhatsAppAccount() const { return settings_.defaultWhatsAppAccount; }
    void setDefaultWhatsAppAccount(const QString& id);
    int pollingInterval() const { return settings_.pollingIntervalSeconds; }
    void setPollingInterval(int seconds);
    static QVariantList pollingChoices();
    QVariantList devices() const;
    QVariantList accounts() const;
    bool isTesting() const { return testing_; }
    QString testResult() const { return testResult_; }
    bool testSuccess() const { return testSuccess_; }
    bool subscriptionShown() const;
    bool planLoaded() const { return manager_ && manager_->subscription().has_value(); }
    QString planName() const;
    QVariantList planRows() const;
    QString siteHost() const;
    QString siteUrl() const { return sitePage({}); }
    QString signUpUrl() const { return sitePage(QStringLiteral("/dashboard/auth/register")); }
    QString apiKeysUrl() const { return sitePage(QStringLiteral("/dashboard/tools/api-keys")); }
    QString whatsAppUrl() const { return sitePage(QStringLiteral("/dashboard/whatsapp")); }
    QString dashboardUrl() const { return sitePage(QStringLiteral("/dashboard")); }
    MesvaniSettings workingCopy() const { return settings_; }

signals:
    void changed();
    void listsChanged();

protected:
    void servicesReady() override;
    void saveRequested() override;

private:
    void takeOver();
    void fetchAll();
    QString sitePage(const QString& path) const;

    QPointer<MesvaniManager> manager_;
    QList<QMetaObject::Connection> managerConnections_;
    QMetaObject::Connection storeConnection_;
    MesvaniSettings settings_;
    bool loaded_ = false;
    bool testing_ = false;
    QString testResult_;
    bool testSuccess_ = false;
};
