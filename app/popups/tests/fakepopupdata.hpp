#pragma once
// A data source for the pop-up tests: caller data and CRM answers held in maps, contacts
// read from a vCard folder (the platform's address book), and a CRM look-up that answers
// after a delay the test chooses, as a slow CRM server does.
#include "calls/sipmanager.hpp"
#include "contacts/vcard.hpp"
#include "popups/popupdata.hpp"

#include <QTimer>

namespace poptest {

class FakePopupData : public PopupDataSource {
public:
    QMap<QString, CallInfo> callInfoByKey;
    QMap<QString, CallInfo> popupByCall;
    QMap<QString, CRMData> crmByKey;
    QMap<QString, QString> crmFailures;  // key -> why its last look-up failed
    QString vcardFolder;
    // What a look-up started by ensureCRMLookup stores, and after how long.
    std::optional<CRMData> crmAnswer;
    int crmDelayMs = 0;
    int lookupsStarted = 0;
    QSet<QString> lookupsRunning;  // keys
    bool activeIntegrations = false;

    std::optional<CallInfo> getCachedCallInfo(const QString& phone) const override {
        const QString key = normalizePhoneKey(phone);
        return callInfoByKey.contains(key) ? std::optional(callInfoByKey.value(key)) : std::nullopt;
    }
    std::optional<CallInfo> activeCallPopup(const QString& callId) const override {
        return popupByCall.contains(callId) ? std::optional(popupByCall.value(callId)) : std::nullopt;
    }
    std::optional<CRMData> getCachedCRMData(const QString& phone) const override {
        const QString key = normalizePhoneKey(phone);
        return crmByKey.contains(key) ? std::optional(crmByKey.value(key)) : std::nullopt;
    }
    bool hasFreshCRMData(const QString& key) const override { return crmByKey.contains(key); }
    bool hasActiveIntegrations() const override { return activeIntegrations; }
    bool isCRMLookupRunning(const QString& phone) const override { return lookupsRunning.contains(normalizePhoneKey(phone)); }
    std::optional<QString> crmLookupFailure(const QString& phone) const override {
        const QString key = normalizePhoneKey(phone);
        return crmFailures.contains(key) ? std::optional(crmFailures.value(key)) : std::nullopt;
    }
    void ensureCRMLookup(const QString& phone) override {
        ++lookupsStarted;
        if (!crmAnswer) return;
        const QString key = normalizePhoneKey(phone);
        lookupsRunning.insert(key);
        QTimer::singleShot(crmDelayMs, this, [this, key] {
            lookupsRunning.remove(key);
            crmByKey.insert(key, *crmAnswer);
            emit crmDataChanged();
        });
    }
    void lookupContact(const QString& phone, std::function<void(std::optional<QString>)> done) override {
        std::optional<QString> found;
        if (!vcardFolder.isEmpty())
            for (const auto& card : platform::contacts::readFolder(vcardFolder.toStdString()))
                for (const auto& number : card.phones)
                    if (!found && isSamePhoneNumber(QString::fromStdString(number), phone))
                        found = QString::fromStdString(card.formattedName);
        QTimer::singleShot(0, this, [found, done = std::move(done)] { done(found); });
    }
    void setCallInfo(const QString& phone, const CallInfo& info) {
        callInfoByKey.insert(normalizePhoneKey(phone), info);
        emit callDataChanged();
    }
};

}  // namespace poptest
