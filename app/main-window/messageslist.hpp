#pragma once
// The Messages tab: the messaging client's conversations narrowed by the header field (number
// and name) and by the tab's own search field (message texts, applied 0.3 s after the last
// keystroke), shown 50 at a time; and the thread of one conversation with its reply bar.
// Both read the client's published state; neither holds message data of its own.
#include "messaging/mesvanimanager.hpp"
#include "messaging/planusage.hpp"

#include <QAbstractListModel>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

class ColumnListModel;
class SettingsManager;

// How a sent message's delivery state reads under its bubble.
struct DeliveryLook {
    QString icon;     // a name of the theme's icon map
    QString tone;     // "secondary", "orange", "green" or "red"
    QString label;    // "" when none
    QString tooltip;  // "" when none
    bool operator==(const DeliveryLook&) const = default;
};


class MessageThreadModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the Messages tab")
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY openChanged)
    Q_PROPERTY(QString conversationPhone READ conversationPhone NOTIFY openChanged)
    Q_PROPERTY(QString title READ title NOTIFY headerChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY headerChanged)
    Q_PROPERTY(QString selectedChannel READ selectedChannel WRITE setSelectedChannel NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedDeviceId READ selectedDeviceId WRITE setSelectedDeviceId NOTIFY selectionChanged)
    Q_PROPERTY(int selectedSim READ selectedSim WRITE setSelectedSim NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedWhatsAppAccount READ selectedWhatsAppAccount WRITE setSelectedWhatsAppAccount NOTIFY selectionChanged)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY choicesChanged)
    Q_PROPERTY(QVariantList accounts READ accounts NOTIFY choicesChanged)
    Q_PROPERTY(QString replyText READ replyText WRITE setReplyText NOTIFY replyChanged)
    Q_PROPERTY(bool canSendOnChannel READ canSendOnChannel NOTIFY selectionChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY replyChanged)
    Q_PROPERTY(bool isSending READ isSending NOTIFY replyChanged)
    Q_PROPERTY(QString sendTooltip READ sendTooltip NOTIFY selectionChanged)

public:
    enum Role { TextRole = Qt::UserRole + 1, SentRole, WhatsAppRole, TimeRole, DeliveryIconRole, DeliveryToneRole,
                DeliveryLabelRole, TooltipRole, FailureNoteRole, KeyRole };

    MessageThreadModel(MesvaniManager* manager, std::function<QDateTime()> now, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Opens the thread of the conversation with this key; marks it read and its failures seen,
    // and chooses the channel, the device, the SIM and the account for replies.
    void open(const QString& conversationPhone, const QString& displayPhone);
    Q_INVOKABLE void close();
    bool isOpen() const { return open_; }
    QString conversationPhone() const { return phone_; }
    QString title() const;
    QString subtitle() const;
    QList<SMSMessage> messages() const { return thread_; }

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
    QString replyText() const { return reply_; }
    void setReplyText(const QString& text);
    bool canSendOnChannel() const;
    bool canSend() const;
    bool isSending() const;
    QString sendTooltip() const;
    // Sends the reply as typed over the chosen channel and empties the field.
    Q_INVOKABLE void send();

    // The bubble's texts.
    static DeliveryLook deliveryLook(const SMSMessage& message);
    static QString failureNote(const SMSMessage& message);
    static QString formatTime(const QDateTime& timestamp, const QDateTime& now);

signals:
    void openChanged();
    void headerChanged();
    void selectionChanged();
    void choicesChanged();
    void replyChanged();
    // The number of messages changed: the view scrolls to the newest.
    void scrollToEnd();

private:
    void rebuild();
    std::optional<SMSConversation> conversation() const;

    QPointer<MesvaniManager> manager_;
    std::function<QDateTime()> now_;
    bool open_ = false;
    QString phone_;
    QString displayPhone_;
    QList<SMSMessage> thread_;
    MessageChannel channel_ = MessageChannel::sms;
    QString deviceId_;
    int sim_ = 1;
    QString account_;
    QString reply_;
};

class MessagesListModel : public QAbstractListModel {
    Q_OBJECT
    Q_MOC_INCLUDE("main-window/columns.hpp")
    QML_ELEMENT
    QML_UNCREATABLE("made by the application with its managers")
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY stateChanged)
    Q_PROPERTY(QString searchFilter READ searchFilter WRITE setSearchFilter NOTIFY searchFilterChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY stateChanged)
    Q_PROPERTY(int pageSize READ pageSize NOTIFY stateChanged)
    Q_PROPERTY(int filteredCount READ filteredCount NOTIFY stateChanged)
    Q_PROPERTY(bool canLoadMore READ canLoadMore NOTIFY stateChanged)
    Q_PROPERTY(QString loadMoreText READ loadMoreText NOTIFY stateChanged)
    // What the list area shows instead of rows: "" (rows), "loading", "noMessages", "noResults".
    Q_PROPERTY(QString emptyState READ emptyState NOTIFY stateChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY stateChanged)
    Q_PROPERTY(QString planName READ planName NOTIFY stateChanged)
    Q_PROPERTY(QString selectedPhone READ selectedPhone NOTIFY stateChanged)
    // The plan popover: shown or not, whether a plan is known, its usage lines.
    Q_PROPERTY(bool planShown READ planShown WRITE setPlanShown NOTIFY planChanged)
    Q_PROPERTY(bool planLoaded READ planLoaded NOTIFY stateChanged)
    Q_PROPERTY(QVariantList planRows READ planRows NOTIFY stateChanged)
    Q_PROPERTY(QString dashboardUrl READ dashboardUrl CONSTANT)
    Q_PROPERTY(ColumnListModel* columns READ columns CONSTANT)
    Q_PROPERTY(MessageThreadModel* thread READ thread CONSTANT)

public:
    enum Role { PhoneRole = Qt::UserRole + 1, DisplayPhoneRole, NameRole, InitialRole, HasSMSRole, HasWhatsAppRole,
                HasLastRole, LastSentRole, LastWhatsAppRole, LastTextRole, DateRole, UnreadRole, FailedRole,
                SelectedRole };
    static constexpr int kPage = 50;
    static constexpr int kSearchPauseMs = 300;

    // A one-shot timer: runs `work` after `ms` milliseconds.
    using Schedule = std::function<void(int ms, std::function<void()> work)>;

    MessagesListModel(MesvaniManager* manager, SettingsManager* settings, QObject* parent = nullptr);
    // Tests drive the search pause and the clock by hand.
    void setSchedule(Schedule schedule) { schedule_ = std::move(schedule); }
    void setClock(std::function<QDateTime()> now) { now_ = std::move(now); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool isEnabled() const;
    QString searchFilter() const { return searchFilter_; }
    void setSearchFilter(const QString& text);
    QString searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    bool isLoading() const;
    int pageSize() const { return pageSize_; }
    int filteredCount() const { return int(filtered_.size()); }
    bool canLoadMore() const { return pageSize_ < filtered_.size(); }
    QString loadMoreText() const;
    QString emptyState() const;
    QString lastError() const;
    QString planName() const;
    QString selectedPhone() const { return thread_->isOpen() ? thread_->conversationPhone() : QString(); }
    ColumnListModel* columns() const { return columns_; }
    MessageThreadModel* thread() const { return thread_; }
    QList<SMSConversation> filtered() const { return filtered_; }

    // The tab came on screen, went away: filters run only while it is shown.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void disappear() { shown_ = false; }
    Q_INVOKABLE void select(int row);
    Q_INVOKABLE void replySMS(int row);
    Q_INVOKABLE void replyWhatsApp(int row);
    Q_INVOKABLE void compose();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void loadMore();
    Q_INVOKABLE void dismissError();
    Q_INVOKABLE void openSettings() { emit settingsRequested(); }
    // The plan button: asks for the plan while none is known, then shows or hides the popover.
    Q_INVOKABLE void togglePlan();
    bool planShown() const { return planShown_; }
    void setPlanShown(bool shown);
    bool planLoaded() const { return manager_ && manager_->subscription().has_value(); }
    QVariantList planRows() const;
    QString dashboardUrl() const;

    static QString formatConversationDate(const QDateTime& timestamp, const QDateTime& now);

signals:
    void stateChanged();
    void searchFilterChanged();
    void searchTextChanged();
    void planChanged();
    // The compose window should open for this number (may be empty) and channel ("" lets it choose).
    void composeRequested(const QString& to, const QString& channel);
    void settingsRequested();

private:
    void recompute();
    void resetRows();

    QPointer<MesvaniManager> manager_;
    ColumnListModel* columns_;
    MessageThreadModel* thread_;
    Schedule schedule_;
    std::function<QDateTime()> now_;
    QString searchFilter_;
    QString searchText_;
    QString debouncedSearchText_;
    QList<SMSConversation> filtered_;
    int pageSize_ = kPage;
    QString lastFilterKey_;
    bool shown_ = false;
    bool planShown_ = false;
};
