#pragma once
// The "Audio" page: microphone, speaker and ring device by name, the two call volumes,
// echo cancellation where the engine lets it be switched, the DTMF method and the codec
// order. Device choices and the codec order are stored at once; volumes and echo
// cancellation when the window asks its pages to save. The ringtone section edits the
// application's ringtone manager: a sound chosen plays once and is kept at once.
#include "settings-window/pagemodel.hpp"
#include "settings/models/settingsrecords.hpp"

#include <QPointer>
#include <QVariantList>

class RingtoneManager;

class AudioPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    // Picker entries: "System Default" first, then the devices by name.
    Q_PROPERTY(QStringList inputNames READ inputNames NOTIFY devicesChanged)
    Q_PROPERTY(QStringList outputNames READ outputNames NOTIFY devicesChanged)
    Q_PROPERTY(int inputIndex READ inputIndex WRITE setInputIndex NOTIFY changed)
    Q_PROPERTY(int outputIndex READ outputIndex WRITE setOutputIndex NOTIFY changed)
    Q_PROPERTY(int ringIndex READ ringIndex WRITE setRingIndex NOTIFY changed)
    Q_PROPERTY(double inputVolume READ inputVolume WRITE setInputVolume NOTIFY changed)
    Q_PROPERTY(double outputVolume READ outputVolume WRITE setOutputVolume NOTIFY changed)
    Q_PROPERTY(bool echoEditable READ echoEditable NOTIFY changed)
    // Whether the call audio of this launch has an echo canceller at all.
    Q_PROPERTY(bool echoRuns READ echoRuns NOTIFY changed)
    Q_PROPERTY(bool echoCancellation READ echoCancellation WRITE setEchoCancellation NOTIFY changed)
    Q_PROPERTY(QStringList dtmfMethods READ dtmfMethods CONSTANT)
    Q_PROPERTY(int dtmfIndex READ dtmfIndex WRITE setDtmfIndex NOTIFY dtmfChanged)
    // The codec order: {id, name, enabled}, most preferred first.
    Q_PROPERTY(QVariantList codecRows READ codecRowsVariant NOTIFY codecsChanged)
    // "Incoming Call Sound": the ringtones by name, the chosen one, its volume and whether
    // there is anything to preview.
    Q_PROPERTY(QStringList ringtoneNames READ ringtoneNames CONSTANT)
    Q_PROPERTY(int ringtoneIndex READ ringtoneIndex WRITE setRingtoneIndex NOTIFY ringtoneChanged)
    Q_PROPERTY(double ringtoneVolume READ ringtoneVolume WRITE setRingtoneVolume NOTIFY ringtoneChanged)
    Q_PROPERTY(bool previewEnabled READ previewEnabled NOTIFY ringtoneChanged)

public:
    explicit AudioPageModel(QObject* parent = nullptr);

    struct CodecRow {
        QString id;
        bool enabled = false;
        bool operator==(const CodecRow&) const = default;
    };
    // The name shown for an engine's codec name.
    static QString codecDisplayName(const QString& codec);
    // The rows for an engine's codecs and the stored order: stored names that match an
    // engine name (either begins the other, letter case aside) first and on, then the
    // engine's others, off.
    static QList<CodecRow> codecRowsFor(const QStringList& available, const QStringList& preferred);

    // Showing the page: the stored record becomes the working copy, the devices are read
    // again and the codec rows built.
    Q_INVOKABLE void load();
    Q_INVOKABLE void refreshDevices();
    Q_INVOKABLE void restoreDeviceSelections();
    Q_INVOKABLE void loadCodecRows();
    Q_INVOKABLE void setCodecEnabled(int index, bool on);
    Q_INVOKABLE void moveCodec(int from, int to);
    // Plays the chosen ringtone once.
    Q_INVOKABLE void previewRingtone();

    // The ringtone manager edited; the application's shared one unless another is set.
    RingtoneManager* ringtones() const;
    void setRingtones(RingtoneManager* manager);
    QStringList ringtoneNames() const;
    int ringtoneIndex() const;
    void setRingtoneIndex(int index);
    double ringtoneVolume() const;
    void setRingtoneVolume(double volume);
    bool previewEnabled() const;

    bool loaded() const { return loaded_; }
    QStringList inputNames() const;
    QStringList outputNames() const;
    int inputIndex() const;
    int outputIndex() const;
    int ringIndex() const;
    void setInputIndex(int index);
    void setOutputIndex(int index);
    void setRingIndex(int index);
    int selectedInputId() const { return selectedInputId_; }
    int selectedOutputId() const { return selectedOutputId_; }
    int selectedRingId() const { return selectedRingId_; }
    double inputVolume() const { return settings_.inputVolume; }
    double outputVolume() const { return settings_.outputVolume; }
    void setInputVolume(double v);
    void setOutputVolume(double v);
    bool echoEditable() const { return engine() == SIPEngine::pjsip; }
    bool echoRuns() const;
    bool echoCancellation() const { return settings_.echoCancellation; }
    void setEchoCancellation(bool on);
    QStringList dtmfMethods() const { return {QStringLiteral("RFC 2833"), QStringLiteral("SIP INFO")}; }
    int dtmfIndex() const;
    void setDtmfIndex(int index);
    const QList<CodecRow>& codecRows() const { return codecRows_; }
    const AudioSettings& workingCopy() const { return settings_; }

signals:
    void changed();
    void devicesChanged();
    void dtmfChanged();
    void codecsChanged();
    void ringtoneChanged();

protected:
    void servicesReady() override;
    void saveRequested() override;

private:
    QVariantList codecRowsVariant() const;
    void deviceListChanged();
    void inputChosen(int id);
    void outputChosen(int id);
    void ringChosen(int id);
    void applyAudioDevices();
    void autoSaveAudioSettings();
    void codecOrderChanged();
    QString nameOf(int id) const;

    AudioSettings settings_;
    bool loaded_ = false;
    int selectedInputId_ = -1;
    int selectedOutputId_ = -1;
    int selectedRingId_ = -1;
    QList<CodecRow> codecRows_;
    QPointer<RingtoneManager> ringtones_;
};
