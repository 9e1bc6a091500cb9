#pragma once
// The view-models of the Missed tab: the board view (header figures, banners, the content
// state, the rows grouped by scope and the open detail sheet), one row, and the detail sheet.
// They read the provisioning manager's published board and call its claim operations; the
// QML views only lay their values out. Main thread only.
#include "missed-calls/smcrecords.hpp"
#include "provisioning/provisioningmanager.hpp"

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

class ColumnListModel;


// What a row offers for an entry, by its hold state, its dial number and the offline flag.
struct SMCRowActions {
    bool actionable = false;        // double click and "Claim and call back" act
    bool offerClaimAndCall = false;
    bool showHandBack = false;      // the hand-back button and "Release hold"
    bool handBackEnabled = false;
    bool offerCopy = false;
    QString doubleClickError;       // what a double click that cannot act says; empty when it acts
    QString icon;
    QString color;                  // "accent", "green", "orange" or "secondary"
    QString badge;
    QString tooltip;
    static SMCRowActions of(const SMCEntry& entry, bool offline);
};

// The sheet's derived values.
struct SMCDetailState {
    bool canClaim = false;
    bool canDial = false;
    std::optional<QString> blockerText;
    QString thirdButton;   // "Claim" or "Unclaim"
    bool thirdEnabled = false;
    QString thirdTooltip;
    QString callBackTooltip;
    QString pillLabel;
    QString pillColor;
    static SMCDetailState of(const SMCEntry& entry, bool offline, bool boardOn, bool connected);
};

// The Missed tab's rows: a section header per scope when the board shows sections, then the
// scope's entries in board order.
class MissedRowsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the board view-model")
public:
    enum Role { KindRole = Qt::UserRole + 1, EntryRole, TitleRole, ExtensionRole, OpenTextRole, PortalRole };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void rebuild(const QList<std::shared_ptr<SMCEntry>>& entries, bool sections);
    void refreshHeaders();
    Q_INVOKABLE QString kindAt(int row) const;

private:
    struct Item {
        bool header = false;
        std::shared_ptr<SMCEntry> entry;  // the row's entry, or the section's first
    };
    QList<Item> items_;
};

class MissedBoardModel : public QObject {
    Q_OBJECT
    Q_MOC_INCLUDE("main-window/columns.hpp")
    QML_ELEMENT
    Q_PROPERTY(QObject* provisioning READ provisioningObject WRITE setProvisioning NOTIFY provisioningChanged)
    Q_PROPERTY(bool offline READ offline NOTIFY changed)
    Q_PROPERTY(QString bannerText READ connectionBannerText NOTIFY changed)
    Q_PROPERTY(QString claimError READ claimError NOTIFY changed)
    Q_PROPERTY(QString contentState READ contentState NOTIFY changed)
    Q_PROPERTY(QString noticeIcon READ noticeIcon NOTIFY changed)
    Q_PROPERTY(QString noticeTitle READ noticeTitle NOTIFY changed)
    Q_PROPERTY(QString noticeDetail READ noticeDetail NOTIFY changed)
    Q_PROPERTY(bool offerHistory READ offerHistory NOTIFY changed)
    Q_PROPERTY(QString missedFigure READ missedFigure NOTIFY changed)
    Q_PROPERTY(QString openFigure READ openFigure NOTIFY changed)
    Q_PROPERTY(QString rateFigure READ rateFigure NOTIFY changed)
    Q_PROPERTY(QString rateCaption READ rateCaption NOTIFY changed)
    Q_PROPERTY(QString rateTooltip READ rateTooltip NOTIFY changed)
    Q_PROPERTY(QString extensionBadge READ extensionBadge NOTIFY changed)
    Q_PROPERTY(QString portalURL READ portalURL NOTIFY changed)
    Q_PROPERTY(bool showSections READ showSections NOTIFY changed)
    Q_PROPERTY(MissedRowsModel* rows READ rows CONSTANT)
    Q_PROPERTY(ColumnListModel* columns READ columns CONSTANT)
    Q_PROPERTY(QObject* detailEntry READ detailEntryObject NOTIFY detailEntryChanged)

public:
    // How long the tab waits for the board's first status before it says the board did not come.
    static constexpr int kStatusWaitMs = 15000;
    explicit MissedBoardModel(QObject* parent = nullptr);
    ~MissedBoardModel() override;
    void setScheduler(SMCAfter after) { after_ = std::move(after); }
    QObject* provisioningObject() const;
    void setProvisioning(QObject* manager);
    ProvisioningManager* provisioning() const { return provisioning_; }

    bool offline() const;
    QString connectionBannerText() const;
    QString claimError() const;
    QString contentState() const;
    QString noticeIcon() const;
    QString noticeTitle() const;
    QString noticeDetail() const;
    // Without a board the notice points to History, where this phone's own missed calls are.
    bool offerHistory() const;
    QString missedFigure() const;
    QString openFigure() const;
    QString rateFigure() const;
    QString rateCaption() const;
    QString rateTooltip() const;
    QString extensionBadge() const;
    QString portalURL() const;
    bool showSections() const;
    MissedRowsModel* rows() const { return rows_; }
    ColumnListModel* columns() const { return columns_; }
    QObject* detailEntryObject() const { return detailEntry_.get(); }
    std::shared_ptr<SMCEntry> detailEntry() const { return detailEntry_; }

    Q_INVOKABLE void dismissClaimError();
    Q_INVOKABLE void openDetail(QObject* entry);
    Q_INVOKABLE void closeDetail();
    Q_INVOKABLE void openLink(const QString& address);
    // The list came on screen or its number of entries changed: the contact-name index catches up.
    Q_INVOKABLE void refreshNameIndex();

signals:
    void provisioningChanged();
    void changed();
    void detailEntryChanged();

private:
    void entriesPublished();
    void watchSectionHeads();
    // The wait for the first status has a bound: started when the board is configured and has
    // not spoken, ended when it speaks or is no longer configured.
    void followWait();
    bool awaitingStatus() const;

    QPointer<ProvisioningManager> provisioning_;
    QList<QMetaObject::Connection> connections_;
    QList<QMetaObject::Connection> headConnections_;
    MissedRowsModel* rows_;
    ColumnListModel* columns_;
    std::shared_ptr<SMCEntry> detailEntry_;
    SMCAfter after_;
    SMCCancel waitBound_;
    bool waitedOut_ = false;
    bool waitFromFailure_ = false;  // the running wait counts from the relay's first failure
};

class MissedRowModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* entry READ entryObject WRITE setEntry NOTIFY entryChanged)
    Q_PROPERTY(QObject* board READ boardObject WRITE setBoard NOTIFY entryChanged)
    Q_PROPERTY(bool offline READ offline WRITE setOffline NOTIFY changed)
    Q_PROPERTY(bool actionable READ actionable NOTIFY changed)
    Q_PROPERTY(bool offerClaimAndCall READ offerClaimAndCall NOTIFY changed)
    Q_PROPERTY(bool showHandBack READ showHandBack NOTIFY changed)
    Q_PROPERTY(bool handBackEnabled READ handBackEnabled NOTIFY changed)
    Q_PROPERTY(bool offerCopy READ offerCopy NOTIFY changed)
    Q_PROPERTY(QString icon READ icon NOTIFY changed)
    Q_PROPERTY(QString stateColor READ stateColor NOTIFY changed)
    Q_PROPERTY(QString badge READ badge NOTIFY changed)
    Q_PROPERTY(QString tooltip READ tooltip NOTIFY changed)
    Q_PROPERTY(QString callerTitle READ callerTitle NOTIFY changed)
    Q_PROPERTY(bool hasCallerName READ hasCallerName NOTIFY changed)
    Q_PROPERTY(QString callerSubtitle READ callerSubtitle NOTIFY changed)
    Q_PROPERTY(QString didTitle READ didTitle NOTIFY changed)
    Q_PROPERTY(QString didSubtitle READ didSubtitle NOTIFY changed)
    Q_PROPERTY(bool didTitleMono READ didTitleMono NOTIFY changed)
    Q_PROPERTY(QVariantList infoParts READ infoParts NOTIFY changed)
    Q_PROPERTY(QString background READ background NOTIFY changed)
    Q_PROPERTY(bool dimmed READ dimmed NOTIFY changed)

public:
    explicit MissedRowModel(QObject* parent = nullptr);
    QObject* entryObject() const { return entry_.get(); }
    void setEntry(QObject* entry);
    QObject* boardObject() const { return board_; }
    void setBoard(QObject* board);
    bool offline() const { return offline_; }
    void setOffline(bool offline);

    bool actionable() const { return actions().actionable; }
    bool offerClaimAndCall() const { return actions().offerClaimAndCall; }
    bool showHandBack() const { return actions().showHandBack; }
    bool handBackEnabled() const { return actions().handBackEnabled; }
    bool offerCopy() const { return actions().offerCopy; }
    QString icon() const { return actions().icon; }
    QString stateColor() const { return actions().color; }
    QString badge() const { return actions().badge; }
    QString tooltip() const { return actions().tooltip; }
    QString callerTitle() const;
    bool hasCallerName() const;
    QString callerSubtitle() const;
    QString didTitle() const;
    QString didSubtitle() const;
    bool didTitleMono() const;
    QVariantList infoParts() const;
    QString background() const;
    bool dimmed() const;

    Q_INVOKABLE void openDetail();
    Q_INVOKABLE void doubleClick();
    Q_INVOKABLE void claimAndCall();
    Q_INVOKABLE void release();
    Q_INVOKABLE void copyNumber();
    // The row came on screen or its number changed: a contact name, else a CRM name.
    Q_INVOKABLE void lookUpName();
    // The context menu's items ({text, icon, action, enabled, separator}) and their actions.
    Q_INVOKABLE QVariantList contextMenu() const;
    Q_INVOKABLE void trigger(const QString& action);

signals:
    void entryChanged();
    void changed();

private:
    SMCRowActions actions() const;
    QString resolvedCallerName() const;
    ProvisioningManager* manager() const;

    std::shared_ptr<SMCEntry> entry_;
    QPointer<MissedBoardModel> board_;
    bool offline_ = false;
    std::optional<QString> contactName_;
    QList<QMetaObject::Connection> entryConnections_;
    int lookupGeneration_ = 0;
};

class MissedDetailModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* entry READ entryObject WRITE setEntry NOTIFY entryChanged)
    Q_PROPERTY(QObject* board READ boardObject WRITE setBoard NOTIFY entryChanged)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString callerNumber READ callerNumber NOTIFY changed)
    Q_PROPERTY(bool showNumber READ showNumber NOTIFY changed)
    Q_PROPERTY(bool showCopy READ showCopy NOTIFY changed)
    Q_PROPERTY(bool copied READ copied NOTIFY changed)
    Q_PROPERTY(QString pillLabel READ pillLabel NOTIFY changed)
    Q_PROPERTY(QString pillColor READ pillColor NOTIFY changed)
    Q_PROPERTY(QString blockerText READ blockerText NOTIFY changed)
    Q_PROPERTY(QVariantList detailRows READ detailRows NOTIFY changed)
    Q_PROPERTY(bool showCRM READ showCRM NOTIFY changed)
    Q_PROPERTY(QString crmState READ crmState NOTIFY changed)
    Q_PROPERTY(QVariantList crmSections READ crmSections NOTIFY changed)
    Q_PROPERTY(QString thirdButton READ thirdButton NOTIFY changed)
    Q_PROPERTY(bool thirdEnabled READ thirdEnabled NOTIFY changed)
    Q_PROPERTY(QString thirdTooltip READ thirdTooltip NOTIFY changed)
    Q_PROPERTY(bool callBackEnabled READ callBackEnabled NOTIFY changed)
    Q_PROPERTY(QString callBackTooltip READ callBackTooltip NOTIFY changed)

public:
    static constexpr int kCRMWaitMs = 6000;
    static constexpr int kCopiedMs = 1500;
    explicit MissedDetailModel(QObject* parent = nullptr);
    QObject* entryObject() const { return entry_.get(); }
    void setEntry(QObject* entry);
    QObject* boardObject() const { return board_; }
    void setBoard(QObject* board);
    void setScheduler(SMCAfter after) { after_ = std::move(after); }

    QString title() const;
    QString callerNumber() const;
    bool showNumber() const;
    bool showCopy() const;
    bool copied() const { return copied_; }
    QString pillLabel() const { return state().pillLabel; }
    QString pillColor() const { return state().pillColor; }
    QString blockerText() const { return state().blockerText.value_or(QString()); }
    QVariantList detailRows() const;
    bool showCRM() const;
    QString crmState() const;
    QVariantList crmSections() const;
    QString thirdButton() const { return state().thirdButton; }
    bool thirdEnabled() const { return state().thirdEnabled; }
    QString thirdTooltip() const { return state().thirdTooltip; }
    bool callBackEnabled() const { return state().canDial; }
    QString callBackTooltip() const { return state().callBackTooltip; }

    // Runs once when the sheet opens: the CRM look-up when nothing fresh is cached.
    Q_INVOKABLE void loadCRMIfNeeded();
    Q_INVOKABLE void pressThird();
    Q_INVOKABLE void callBack();
    Q_INVOKABLE void copyNumber();

signals:
    void entryChanged();
    void changed();

private:
    SMCDetailState state() const;
    QString lookupNumber() const;
    ProvisioningManager* manager() const;
    SMCCancel after(int ms, std::function<void()> work);

    std::shared_ptr<SMCEntry> entry_;
    QPointer<MissedBoardModel> board_;
    QList<QMetaObject::Connection> connections_;
    bool lookingUp_ = false;
    bool copied_ = false;
    SMCCancel crmWait_;
    SMCAfter after_;
};
