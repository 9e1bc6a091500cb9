#pragma once
// The "Feature Codes" page: how the pop-up transfers a call (the exchange's keypad codes or
// SIP REFER), the transfer, pickup, listen-in, park and voicemail codes. The page edits a copy
// of the stored record and writes it back whole, codes it does not show (call forwarding, the
// provisioned signature) included, when the window asks its pages to save.
#include "settings-window/pagemodel.hpp"
#include "settings/models/settingsrecords.hpp"

class FeatureCodesPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    // "Feature codes", "SIP (REFER)", in this order.
    Q_PROPERTY(QStringList methodNames READ methodNames CONSTANT)
    Q_PROPERTY(int methodIndex READ methodIndex WRITE setMethodIndex NOTIFY changed)
    // The line under the method, following the choice.
    Q_PROPERTY(QString methodExplanation READ methodExplanation NOTIFY changed)
    // The code rows show only while the keypad codes are the method.
    Q_PROPERTY(bool showsCodes READ showsCodes NOTIFY changed)
    Q_PROPERTY(QString blindTransfer READ blindTransfer WRITE setBlindTransfer NOTIFY changed)
    Q_PROPERTY(QString attendedTransfer READ attendedTransfer WRITE setAttendedTransfer NOTIFY changed)
    Q_PROPERTY(QString cancelAttendedTransfer READ cancelAttendedTransfer WRITE setCancelAttendedTransfer NOTIFY changed)
    Q_PROPERTY(QString pickup READ pickup WRITE setPickup NOTIFY changed)
    Q_PROPERTY(QString pickupExtension READ pickupExtension WRITE setPickupExtension NOTIFY changed)
    Q_PROPERTY(QString listen READ listen WRITE setListen NOTIFY changed)
    Q_PROPERTY(QString whisper READ whisper WRITE setWhisper NOTIFY changed)
    Q_PROPERTY(QString barge READ barge WRITE setBarge NOTIFY changed)
    Q_PROPERTY(QString park READ park WRITE setPark NOTIFY changed)
    Q_PROPERTY(QString parkRetrieval READ parkRetrieval WRITE setParkRetrieval NOTIFY changed)
    Q_PROPERTY(QString voicemail READ voicemail WRITE setVoicemail NOTIFY changed)
    Q_PROPERTY(QString voicemailDirect READ voicemailDirect WRITE setVoicemailDirect NOTIFY changed)

public:
    explicit FeatureCodesPageModel(QObject* parent = nullptr);

    // Showing the page: the stored record becomes the working copy.
    Q_INVOKABLE void load();
    // Every code and the method back to their defaults, in the copy only.
    Q_INVOKABLE void resetToDefaults();

    bool loaded() const { return loaded_; }
    QStringList methodNames() const;
    int methodIndex() const;
    void setMethodIndex(int index);
    QString methodExplanation() const;
    bool showsCodes() const { return codes_.transferMethod == TransferMethod::featureCodes; }
    QString blindTransfer() const { return codes_.blindTransfer; }
    void setBlindTransfer(const QString& code);
    QString attendedTransfer() const { return codes_.attendedTransfer; }
    void setAttendedTransfer(const QString& code);
    QString cancelAttendedTransfer() const { return codes_.cancelAttendedTransfer; }
    void setCancelAttendedTransfer(const QString& code);
    QString pickup() const { return codes_.pickup; }
    void setPickup(const QString& code) { setCode(&FeatureCodes::pickup, code); }
    QString pickupExtension() const { return codes_.pickupExtension; }
    void setPickupExtension(const QString& code) { setCode(&FeatureCodes::pickupExtension, code); }
    QString listen() const { return codes_.listen; }
    void setListen(const QString& code) { setCode(&FeatureCodes::listen, code); }
    QString whisper() const { return codes_.whisper; }
    void setWhisper(const QString& code) { setCode(&FeatureCodes::whisper, code); }
    QString barge() const { return codes_.barge; }
    void setBarge(const QString& code) { setCode(&FeatureCodes::barge, code); }
    QString park() const { return codes_.park; }
    void setPark(const QString& code) { setCode(&FeatureCodes::park, code); }
    QString parkRetrieval() const { return codes_.parkRetrieval; }
    void setParkRetrieval(const QString& code) { setCode(&FeatureCodes::parkRetrieval, code); }
    QString voicemail() const { return codes_.voicemail; }
    void setVoicemail(const QString& code) { setCode(&FeatureCodes::voicemail, code); }
    QString voicemailDirect() const { return codes_.voicemailDirect; }
    void setVoicemailDirect(const QString& code) { setCode(&FeatureCodes::voicemailDirect, code); }

    const FeatureCodes& codes() const { return codes_; }

signals:
    void changed();

protected:
    void saveRequested() override;

private:
    void setCode(QString FeatureCodes::*field, const QString& code);

    FeatureCodes codes_;
    bool loaded_ = false;
};
