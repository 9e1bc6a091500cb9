#pragma once
// An Odoo server as a CRM: a JSON-RPC log-in whose "session_id" cookie carries the session,
// one probe of which phone fields the lead and contact models have, and a look-up that
// searches the leads first and the contacts second. An expired session is logged into
// again once per look-up; look-ups that meet the same expiry share that one log-in.
#include "pbx-crm/integration.hpp"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <memory>

class QNetworkAccessManager;

class OdooIntegration : public Integration {
public:
    // What one request may take, in all.
    static constexpr std::chrono::milliseconds kRequestBound{60000};
    explicit OdooIntegration(IntegrationConfig config);
    ~OdooIntegration() override;

    void connect(Done done) override;
    void disconnect() override;
    void lookupContact(const QString& phoneNumber, LookupDone done) override;

    const QString& baseURL() const { return baseURL_; }
    const QSet<QString>& leadFields() const { return leadFields_; }
    const QSet<QString>& partnerFields() const { return partnerFields_; }
    int odooMajorVersion() const { return majorVersion_; }

    static QJsonArray anyOf(const QJsonArray& conditions);
    static QJsonArray phoneDomain(const QSet<QString>& fields, const QString& cleanNumber, const QString& last9);
    static bool isSessionExpired(const QJsonObject& error);
    static QString strippingHTML(QString html);

private:
    using Reply = std::function<void(IntegrationOutcome<crmhttp::Answer>)>;
    void call(const QJsonObject& params, int id, Reply done);
    void probeFields(std::function<void(bool expired)> done);
    void fieldNames(const QString& model, const QStringList& candidates,
                    std::function<void(IntegrationOutcome<QSet<QString>>)> done);
    void reauthenticate(quint64 generation, Done done);
    void searchPass(const QString& clean, const QString& last9, bool second, quint64 generation, LookupDone done);
    void lookupCRMLead(const QString& clean, const QString& last9, LookupDone done);
    void lookupPartner(const QString& clean, const QString& last9, LookupDone done);
    void phoneLabels(const QString& clean, const QString& last9, std::function<void(QHash<qint64, QString>)> done);

    QString baseURL_;
    QString database_;
    std::optional<QString> sessionId_;
    std::optional<qint64> uid_;
    int majorVersion_ = 0;
    QSet<QString> leadFields_;
    QSet<QString> partnerFields_;
    // Counts log-ins: a look-up that saw an expiry under an older session only retries.
    quint64 generation_ = 0;
    QList<Done> reauthWaiting_;
    crmhttp::Network network_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
