#pragma once
// The view-model of a pop-up's recordings block: one row per recording file of the call,
// with play and pause through the application's one player, a position slider for the file
// that player has loaded, "Show in Folder" for a file that exists and "Open Folder" for one
// that has gone. A drag on the slider holds its own value and seeks once, on release.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

class RecordingPlayer;

class CallRecordingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the pop-up's view-model")
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    // Each row: url, name, folder ("Moved or deleted" when gone), path, exists, current,
    // playing.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(double sliderValue READ sliderValue NOTIFY changed)
    Q_PROPERTY(double sliderMax READ sliderMax NOTIFY changed)
    Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
    Q_PROPERTY(QString playerError READ playerError NOTIFY changed)

public:
    explicit CallRecordingsModel(RecordingPlayer* player, QObject* parent = nullptr);

    void setPlayer(RecordingPlayer* player);
    void setRecordings(const QList<QUrl>& recordings, const QString& error);
    QList<QUrl> recordings() const { return recordings_; }

    bool shown() const { return !recordings_.isEmpty() || !error_.isEmpty(); }
    QString error() const { return error_; }
    QVariantList rows() const;
    double sliderValue() const;
    double sliderMax() const;
    QString timeText() const;
    QString playerError() const;
    std::optional<double> scrubbing() const { return scrubbing_; }
    // Whether the player is playing one of this block's recordings now.
    bool playingOne() const;
    bool dragging() const { return dragging_; }

    static QString clock(double seconds);

    Q_INVOKABLE void toggle(const QUrl& location);
    Q_INVOKABLE void reveal(const QUrl& location);
    Q_INVOKABLE void openFolder(const QUrl& location);
    // The slider's new value: while dragging it is only held; otherwise it seeks at once.
    Q_INVOKABLE void sliderMoved(double value);
    // The slider's editing began (true) or ended (false): the end seeks to the held value.
    Q_INVOKABLE void editingChanged(bool editing);

signals:
    void changed();

private:
    RecordingPlayer* player() const { return guard_ ? player_ : nullptr; }
    RecordingPlayer* player_ = nullptr;
    QPointer<QObject> guard_;  // the player, as a QObject, to notice it going away
    QList<QUrl> recordings_;
    QString error_;
    std::optional<double> scrubbing_;
    bool dragging_ = false;
};
