#pragma once
// Feedback and crash reports to the maker's portal: one JSON POST per submission, a shorter
// log excerpt when the portal refuses it, and an offline queue (at most 50, oldest dropped)
// that is resent at start.
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <utility>

class QNetworkAccessManager;

enum class FeedbackType { bug, suggestion };
enum class FeedbackSeverity { low, medium, high, critical };
enum class FeedbackSendOutcome { accepted, queuedOffline, rateLimited, validationRejected, serverError };

QString feedbackOutcomeName(FeedbackSendOutcome outcome);

struct FeedbackSubmission {
    QString machineId;
    QString appVersion;
    FeedbackType type = FeedbackType::bug;
    QString subject;
    QString body;
    std::optional<FeedbackSeverity> severity;
    std::optional<QString> logSnippet;
    std::optional<QString> category;
    qint64 attempts = 0;

    bool operator==(const FeedbackSubmission&) const = default;
};

// What the portal's answer to one submission says: read from its status and body alone.
struct FeedbackAnswer {
    enum class Kind { accepted, shorterExcerpt, validationRejected, rateLimited, serverError };
    Kind kind = Kind::serverError;
    int status = 0;
    qint64 feedbackId = -1;                    // accepted: its id, -1 without a whole number that fits
    std::optional<FeedbackSubmission> resend;  // shorterExcerpt: the submission to send again
    QString note;                              // shorterExcerpt: the log's line about it
    QString message;                           // validationRejected: the portal's first reason
    qint64 minutes = 30;                       // rateLimited: when to try again
};

class FeedbackManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isSending READ isSending NOTIFY stateChanged)
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY stateChanged)
    Q_PROPERTY(bool lastSuccess READ lastSuccess NOTIFY stateChanged)
    Q_PROPERTY(bool showFeedbackDialog READ showFeedbackDialog NOTIFY stateChanged)

public:
    static FeedbackManager& shared();

    static constexpr int queueCap = 50;
    static constexpr int legacySnippetChars = 2000;
    static constexpr int snippetLimit = 64000;
    static constexpr int requestTimeoutMs = 15000;
    static constexpr int maxQueueAttempts = 5;

    // The portal: its base address and the certificate authorities its certificate is
    // checked against besides the system's (fixed for a build).
    void setPortal(const QUrl& baseUrl, const QList<QSslCertificate>& extraAuthorities = {});
    QUrl portal() const { return serverBaseURL_; }

    bool isSending() const { return isSending_; }
    std::optional<QString> lastError() const { return lastError_; }
    QString lastErrorText() const { return lastError_.value_or(QString()); }
    bool lastSuccess() const { return lastSuccess_; }
    bool showFeedbackDialog() const { return showFeedbackDialog_; }
    FeedbackType feedbackType() const { return feedbackType_; }
    void openDialog(FeedbackType type);
    // The dialog was closed without an accepted report (Cancel).
    void closeDialog();

    // Sends one submission; `done` receives the outcome on this thread.
    void submitDetailed(const FeedbackSubmission& submission, bool silent,
                        std::function<void(FeedbackSendOutcome)> done);
    // Appends to the offline queue file.
    void queueFeedback(const FeedbackSubmission& submission);
    // Resends the offline queue, oldest first; `done` runs at its end (also when nothing ran).
    void retryQueuedFeedback(std::function<void()> done = {});

    // "TalvanePhone/feedback_queue.json" in the application folder.
    static QString queueFileURL();
    static QList<FeedbackSubmission> loadQueue();
    // The queue file's text as it is read (nothing when one entry is bad) and written.
    static QList<FeedbackSubmission> readQueue(const QByteArray& text);
    static QByteArray queueText(const QList<FeedbackSubmission>& list);
    // The answer to `sent` with HTTP status `status`; at most maxAnswerBytes of the body count.
    static FeedbackAnswer readAnswer(const FeedbackSubmission& sent, int status, const QByteArray& body);
    static constexpr qint64 maxAnswerBytes = 64 * 1024;

    // ---- log excerpts --------------------------------------------------------------------
    // The log file a snippet is taken from: the most recently modified one of the log folder,
    // or none (no capture has run: the Minimal level keeps no log).
    static std::optional<QString> logSnippetSource();
    static std::optional<QString> getLogSnippet(int lines);
    static QString engineTaggedSnippet(const std::optional<QString>& excerpt, const QString& engine = "kelvor");
    static std::pair<std::optional<QString>, QString> splitEngineLine(const QString& text);

signals:
    void stateChanged();

private:
    FeedbackManager();
    void saveQueue(QList<FeedbackSubmission> list);
    void finish(bool silent, std::function<void(FeedbackSendOutcome)>& done, FeedbackSendOutcome outcome);
    void resendNext(struct QueueRun* run);

    QNetworkAccessManager* network_ = nullptr;
    QUrl serverBaseURL_;
    QList<QSslCertificate> authorities_;
    bool isSending_ = false;
    std::optional<QString> lastError_;
    bool lastSuccess_ = false;
    bool showFeedbackDialog_ = false;
    FeedbackType feedbackType_ = FeedbackType::bug;
    bool isRetryingQueue_ = false;
};
