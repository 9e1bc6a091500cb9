#pragma once
// A customer's own HTTP service as a CRM: callers are looked up at a configured address with
// the number in it, and call events are posted, signed, to a second address.
#include "pbx-crm/integration.hpp"

#include <QNetworkRequest>

#include <memory>

class QNetworkAccessManager;

class CustomAPIIntegration : public Integration {
public:
    // What one look-up or health request may take, in all.
    static constexpr std::chrono::milliseconds kRequestBound{8000};
    struct Seams {
        std::function<QDateTime()> now;
        CustomApiPause pause;
    };
    explicit CustomAPIIntegration(IntegrationConfig config, Seams seams = {});
    ~CustomAPIIntegration() override;

    // Takes the base address and the extra headers from the settings; never fails.
    void connect(Done done) override;
    void disconnect() override {}
    // True when base + "/health" answers 200 to 399.
    void testConnection(std::function<void(bool)> done);
    void lookupContact(const QString& phoneNumber, LookupDone done) override;
    // Posts one call event when its kind is switched on; `finished` runs when it was
    // delivered, skipped or given up.
    void sendEvent(const CustomApiEvent& event, std::function<void()> finished);

    const QString& baseURL() const { return baseURL_; }

    // A look-up's answer as the integration named `source` reads it.
    static IntegrationOutcome<std::optional<IntegrationData>> readLookup(const crmhttp::Answer& answer,
                                                                         const QString& source);

private:
    QNetworkRequest request(const QUrl& url, bool extraHeaders) const;

    Seams seams_;
    QString baseURL_;
    QList<std::pair<QByteArray, QByteArray>> headers_;
    crmhttp::Network network_;
    CustomApiEvents::Sender sender_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
