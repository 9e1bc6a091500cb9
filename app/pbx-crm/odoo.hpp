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

    // The readers of the server's answers, each over one answer's status and body.
    struct Login {
        qint64 uid = 0;
        std::optional<QString> serverVersion;
        std::optional<int> majorVersion;  // the version's leading number, when it has one
    };
    static IntegrationOutcome<Login> readLogin(const crmhttp::Answer& answer);
    // The names a fields_get answer lists. An expired session fails; any other fault reads as no
    // names, with why in `soft` (the look-ups then search the classic fields).
    static IntegrationOutcome<QSet<QString>> readFieldNames(const crmhttp::Answer& answer, QString& soft);
    // The records of a search_read answer (`what` names the search in the log), or why there are none.
    static IntegrationOutcome<QJsonArray> readRecords(const crmhttp::Answer& answer, const QString& what);
    // Lead id to the label the number has on that lead.
    static QHash<qint64, QString> readPhoneLabels(const QByteArray& body);
    // What the leads found (none when there are none) and the contact found say of the caller.
    static IntegrationOutcome<std::optional<IntegrationData>> readLeads(const QJsonArray& records,
                                                                        const QHash<qint64, QString>& labels,
                                                                        const QString& baseURL);
    static IntegrationOutcome<std::optional<IntegrationData>> readPartner(const QJsonArray& records, const QString& baseURL);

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
