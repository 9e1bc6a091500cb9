#pragma once
// The one compose window: recipient, channel, the sending phone and SIM or the WhatsApp
// account, the text with its counter, and the send. A second request while the window is
// shown brings it forward and only replaces the number and channel; the typed text stays.
#include "messaging/mesvanimanager.hpp"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

class ComposeMessageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the main window")
    Q_PROPERTY(bool isShown READ isShown NOTIFY shownChanged)
    Q_PROPERTY(QString phone READ phone WRITE setPhone NOTIFY changed)
    // The name of the contact who has the number; "" when none is known.
    Q_PROPERTY(QString contactName READ contactName NOTIFY changed)
    Q_PROPERTY(QString messageText READ messageText WRITE setMessageText NOTIFY changed)
    Q_PROPERTY(QString selectedChannel READ selectedChannel WRITE setSelectedChannel NOTIFY changed)
    Q_PROPERTY(QString selectedDeviceId READ selectedDeviceId WRITE setSelectedDeviceId NOTIFY changed)
    Q_PROPERTY(int selectedSim READ selectedSim WRITE setSelectedSim NOTIFY changed)
    Q_PROPERTY(QString selectedWhatsAppAccount READ selectedWhatsAppAccount WRITE setSelectedWhatsAppAccount NOTIFY changed)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY sendersChanged)
    Q_PROPERTY(QVariantList accounts READ accounts NOTIFY sendersChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(bool isSending READ isSending NOTIFY changed)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
    Q_PROPERTY(int characterCount READ characterCount NOTIFY changed)
    // The number of SMS parts above 160 characters on SMS; 0 otherwise.
    Q_PROPERTY(int smsParts READ smsParts NOTIFY changed)
    Q_PROPERTY(QString resultText READ resultText NOTIFY changed)
    Q_PROPERTY(bool resultSuccess READ resultSuccess NOTIFY changed)

public:
    static constexpr int kCloseAfterSendMs = 2000;
    using Schedule = std::function<void(int ms, std::function<void()> work)>;
    // Finds the contact who has a number: their display name, or none.
    using Lookup = std::function<void(const QString& number, std::function<void(std::optional<QString>)> done)>;

    explicit ComposeMessageModel(MesvaniManager* manager, QObject* parent = nullptr);
    void setSchedule(Schedule schedule) { schedule_ = std::move(schedule); }
    // The contacts look-up; by default the launch's contacts (ContactsManager::shared()).
    void setLookup(Lookup lookup) { lookup_ = std::move(lookup); }

    // `channel`: "SMS", "WhatsApp", or "" to let the window choose.
    Q_INVOKABLE void showCompose(const QString& to, const QString& channel);
    Q_INVOKABLE void dismiss();
    Q_INVOKABLE void send();
    Q_INVOKABLE void refreshSenders();

    bool isShown() const { return shown_; }
    QString phone() const { return phone_; }
    QString contactName() const { return contactName_; }
    void setPhone(const QString& text);
    QString messageText() const { return text_; }
    void setMessageText(const QString& text);
    QString selectedChannel() const { return rawValue(channel_); }
    void setSelectedChannel(const QString& channel);
    QString selectedDeviceId() const { return deviceId_; }
    void setSelectedDeviceId(const QString& id);
    int selectedSim() const { return sim_; }
    void setSelectedSim(int sim);
    QString selectedWhatsAppAccount() const { return account_; }
    void setSelectedWhatsAppAccount(const QString& id);
    QVariantList devices() const;
    QVariantList accounts() const;
    bool canSend() const;
    bool isSending() const { return manager_ && manager_->isSending(); }
    QString sendLabel() const { return QStringLiteral("Send ") + rawValue(channel_); }
    int characterCount() const;
    int smsParts() const;
    QString resultText() const { return result_; }
    bool resultSuccess() const { return success_; }

    // User-perceived characters.
    static int graphemeCount(const QString& text);

signals:
    void shownChanged();
    void changed();
    void sendersChanged();
    // The shown window should come to the front.
    void raiseRequested();

private:
    void applyPreferredSelection();
    // Looks the number up; `keepOnMiss`: a miss leaves the shown name as it is.
    void lookUpPhone(bool keepOnMiss);

    QPointer<MesvaniManager> manager_;
    Schedule schedule_;
    Lookup lookup_;
    bool shown_ = false;
    quint64 generation_ = 0;  // each new window; a late close of an older one does nothing
    QString phone_;
    QString contactName_;
    QString text_;
    MessageChannel channel_ = MessageChannel::sms;
    QString deviceId_;
    int sim_ = 1;
    QString account_;
    QString result_;
    bool success_ = false;
};
