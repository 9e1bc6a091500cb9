#pragma once
// HubSpot as a CRM: contacts searched by phone through its CRM objects interface with the
// account's access token. HubSpot allows a token only a few searches a second: they are sent
// kSearchSpacing apart at the most, and at most kMaxSearchesWaiting wait for their turn.
#include "pbx-crm/integration.hpp"

#include <QNetworkRequest>

#include "clock/scheduler.hpp"

#include <deque>
#include <memory>

class QNetworkAccessManager;

// HubSpot's public interface and its web application (the contact links).
struct HubSpotHosts {
    QString api = QStringLiteral("https://api.hubapi.com");
    QString web = QStringLiteral("https://app.hubspot.com");
};

class HubSpotIntegration : public Integration {
public:
    // What one request may take, in all.
    static constexpr std::chrono::milliseconds kRequestBound{60000};
    // Four searches a second per token, as HubSpot documents for its search endpoints.
    static constexpr std::chrono::milliseconds kSearchSpacing{250};
    static constexpr qsizetype kMaxSearchesWaiting = 16;
    using Hosts = HubSpotHosts;
    explicit HubSpotIntegration(IntegrationConfig config, Hosts hosts = {});
    ~HubSpotIntegration() override;

    // Activation is the collection test: any answer but 200 fails it.
    void connect(Done done) override;
    void disconnect() override {}
    void testConnection(std::function<void(IntegrationOutcome<bool>)> done);
    void lookupContact(const QString& phoneNumber, LookupDone done) override;

    // A contact search's answer as read here; `web` is the address its contact pages are under.
    static IntegrationOutcome<std::optional<IntegrationData>> readSearch(const crmhttp::Answer& answer,
                                                                         const QString& web);

private:
    QNetworkRequest request(const QString& path) const;
    void search(const QString& phoneNumber, LookupDone done);
    void sendDue();

    Hosts hosts_;
    QByteArray authorization_;
    struct Waiting {
        QString number;
        LookupDone done;
    };
    std::deque<Waiting> waiting_;
    std::chrono::steady_clock::time_point nextSearch_{};
    KelvorScheduler::TaskPtr turn_;
    crmhttp::Network network_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
