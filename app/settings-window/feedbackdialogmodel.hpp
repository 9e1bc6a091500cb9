#pragma once
// The feedback dialog: a bug report or a suggestion typed by the user, checked (subject and
// details filled, at most 255 and 5,000 characters as people count them) and handed to the
// feedback service, whose published state gives the sending mark and the status line.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>

#include "maintenance/feedbackmanager.hpp"

class FeedbackDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // 0 bug, 1 suggestion
    Q_PROPERTY(int typeIndex READ typeIndex WRITE setTypeIndex NOTIFY formChanged)
    Q_PROPERTY(QStringList typeNames READ typeNames CONSTANT)
    Q_PROPERTY(QStringList severityNames READ severityNames CONSTANT)
    Q_PROPERTY(int severityIndex READ severityIndex WRITE setSeverityIndex NOTIFY formChanged)
    Q_PROPERTY(bool showsSeverity READ showsSeverity NOTIFY formChanged)
    Q_PROPERTY(QString subject READ subject WRITE setSubject NOTIFY formChanged)
    Q_PROPERTY(QString details READ details WRITE setDetails NOTIFY formChanged)
    Q_PROPERTY(bool attachLog READ attachLog WRITE setAttachLog NOTIFY formChanged)
    // Whether there is a log to attach (none is kept at the Minimal logging level); the
    // checkbox says what goes with the report either way.
    Q_PROPERTY(bool logAvailable READ logAvailable NOTIFY formChanged)
    Q_PROPERTY(QString attachLogLabel READ attachLogLabel NOTIFY formChanged)
    Q_PROPERTY(QString title READ title NOTIFY formChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY formChanged)
    Q_PROPERTY(QString subjectCounter READ subjectCounter NOTIFY formChanged)
    Q_PROPERTY(bool subjectTooLong READ subjectTooLong NOTIFY formChanged)
    Q_PROPERTY(QString detailsCounter READ detailsCounter NOTIFY formChanged)
    Q_PROPERTY(bool detailsTooLong READ detailsTooLong NOTIFY formChanged)
    Q_PROPERTY(bool isValid READ isValid NOTIFY formChanged)
    Q_PROPERTY(bool isSending READ isSending NOTIFY managerChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY managerChanged)
    // The message says the report was kept for later: orange with a clock, else red.
    Q_PROPERTY(bool statusIsQueued READ statusIsQueued NOTIFY managerChanged)

public:
    static constexpr int kSubjectLimit = 255;
    static constexpr int kDetailsLimit = 5000;
    static constexpr int kLogLines = 3500;

    explicit FeedbackDialogModel(QObject* parent = nullptr);

    // The service (FeedbackManager::shared() unless set); the dialog starts from its type.
    void setManager(FeedbackManager* manager);
    FeedbackManager* manager() const { return manager_; }
    // The engine named in every report; the engine of this launch unless set.
    void setEngine(const QString& engine) { engine_ = engine; }

    // Characters as people count them: "👍🏽" is one.
    static int characterCount(const QString& text);

    int typeIndex() const { return typeIndex_; }
    void setTypeIndex(int index);
    QStringList typeNames() const;
    QStringList severityNames() const;
    int severityIndex() const { return severityIndex_; }
    void setSeverityIndex(int index);
    bool showsSeverity() const { return typeIndex_ == 0; }
    QString subject() const { return subject_; }
    void setSubject(const QString& text);
    QString details() const { return details_; }
    void setDetails(const QString& text);
    bool attachLog() const { return attachLog_; }
    void setAttachLog(bool on);
    bool logAvailable() const { return logAvailable_; }
    QString attachLogLabel() const;
    QString title() const;
    QString subtitle() const;
    QString subjectCounter() const;
    bool subjectTooLong() const;
    QString detailsCounter() const;
    bool detailsTooLong() const;
    bool isValid() const;
    bool isSending() const;
    bool canSend() const { return isValid() && !isSending(); }
    QString statusText() const;
    bool statusIsQueued() const;

    // A fresh form with the service's type (each time the dialog is shown).
    Q_INVOKABLE void reset();
    Q_INVOKABLE void send();
    // Closes the dialog without sending; a submission under way still ends.
    Q_INVOKABLE void cancel();

signals:
    void formChanged();
    void managerChanged();
    void canSendChanged();
    // Accepted by the portal: the dialog closes.
    void closeRequested();

private:
    QPointer<FeedbackManager> manager_;
    QMetaObject::Connection managerConnection_;
    QString engine_;
    int typeIndex_ = 0;
    int severityIndex_ = 1;
    QString subject_;
    QString details_;
    bool attachLog_ = true;
    bool logAvailable_ = false;
};
