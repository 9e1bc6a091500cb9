#pragma once
// The view-model of the incoming-call view: a fixed-width window for one call id showing the
// caller, the exchange's data about the call (caller id, dialled number, IVR path, queue and
// a wait time that counts up), the CRM answers as cards, and Answer/Decline or Hang Up. It
// looks at the call every 1.5 s; once the call is gone or ended the footer switches to
// "Call Ended" with a countdown and the window closes 15 s later, whatever happens after.
//
// The buttons act as call control's own choice of call (no call argument), as the desktop's
// incoming-call window always has; they do not aim at this view's call id.
#include "popups/popupdata.hpp"

#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

class SIPManager;

class IncomingCallModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by whoever opens the incoming-call window")
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QColor dotColor READ dotColor NOTIFY changed)
    Q_PROPERTY(bool showCallEnded READ showCallEnded NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString displayNumber READ displayNumber NOTIFY changed)
    Q_PROPERTY(bool nameIsJustTheNumber READ nameIsJustTheNumber NOTIFY changed)
    Q_PROPERTY(bool copiedPhone READ copiedPhone NOTIFY changed)
    Q_PROPERTY(QVariantList detailRows READ detailRows NOTIFY changed)
    Q_PROPERTY(QVariantList integrationCards READ integrationCards NOTIFY changed)
    // "incoming" (Decline, Answer), "live" (Hang Up) or "ended".
    Q_PROPERTY(QString footer READ footer NOTIFY changed)
    Q_PROPERTY(QString closesInText READ closesInText NOTIFY changed)

public:
    static constexpr int kCloseAfterSeconds = 15;

    IncomingCallModel(QString callId, SIPManager* sip, PopupDataSource* data, QObject* parent = nullptr);

    std::function<void()> onDismiss;         // closes the window
    std::function<void()> onCancelAttention; // the desktop's attention request for the call
    std::function<void(const QUrl&)> openExternal;
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };

    // Logs the opening and (unless `periodic` is false) runs the 1.5 s check and the 1 s redraw.
    void start(bool periodic = true);

    std::optional<ActiveCall> call() const;
    std::optional<CallInfo> callInfo() const;
    QString title() const;
    QColor dotColor() const;
    bool showCallEnded() const { return showCallEnded_; }
    QString displayName() const;
    QString displayNumber() const;
    bool nameIsJustTheNumber() const;
    bool copiedPhone() const { return copiedPhone_; }
    QVariantList detailRows() const;
    QVariantList integrationCards() const;
    QString footer() const;
    int closesIn() const;
    QString closesInText() const;

    Q_INVOKABLE void answer();
    Q_INVOKABLE void decline();
    Q_INVOKABLE void hangUp();
    Q_INVOKABLE void close();
    Q_INVOKABLE void copyNumber();
    Q_INVOKABLE void openLink(const QString& address);

    // The 1.5 s look at the call.
    void checkCallState();

signals:
    void changed();

private:
    void handleCallEnded();
    QString didDisplayValue(const QString& did, const CallInfo& info) const;
    QString queueDisplayValue(const QString& queue, const CallInfo& info) const;
    const PopupDataSource& labels() const;

    QString callId_;
    SIPManager* sip_;
    QPointer<PopupDataSource> data_;
    bool showCallEnded_ = false;
    std::optional<QDateTime> callEndTime_;
    bool copiedPhone_ = false;
    QTimer callCheckTimer_;
    QTimer redrawTimer_;
    QTimer copiedTimer_;
    QTimer autoCloseTimer_;
};
