#pragma once
// The "Network" page: a working copy of the network and port-knocking records, stored when
// the window asks its pages to save. Certificate checking of TLS servers is on unless the
// user turns it off and confirms that choice.
#include "settings-window/pagemodel.hpp"
#include "settings/models/settingsrecords.hpp"

class NetworkPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool stunEnabled READ stunEnabled WRITE setStunEnabled NOTIFY changed)
    Q_PROPERTY(QString stunServer READ stunServer WRITE setStunServer NOTIFY changed)
    Q_PROPERTY(int localSipPort READ localSipPort WRITE setLocalSipPort NOTIFY changed)
    Q_PROPERTY(int rtpPortMin READ rtpPortMin WRITE setRtpPortMin NOTIFY changed)
    Q_PROPERTY(int rtpPortMax READ rtpPortMax WRITE setRtpPortMax NOTIFY changed)
    Q_PROPERTY(QStringList srtpModes READ srtpModes CONSTANT)
    Q_PROPERTY(int srtpModeIndex READ srtpModeIndex WRITE setSrtpModeIndex NOTIFY changed)
    // With the Kelvor engine the certificate is always checked and the row only says so.
    Q_PROPERTY(bool tlsVerifyEditable READ tlsVerifyEditable NOTIFY changed)
    Q_PROPERTY(bool tlsVerifyCertificate READ tlsVerifyCertificate NOTIFY changed)
    // True while the page asks the user to confirm turning the check off.
    Q_PROPERTY(bool confirmingTlsOff READ confirmingTlsOff NOTIFY changed)
    Q_PROPERTY(int keepAliveInterval READ keepAliveInterval WRITE setKeepAliveInterval NOTIFY changed)
    Q_PROPERTY(QString keepAliveLabel READ keepAliveLabel NOTIFY changed)
    Q_PROPERTY(bool iceEnabled READ iceEnabled WRITE setIceEnabled NOTIFY changed)
    Q_PROPERTY(bool knockEnabled READ knockEnabled WRITE setKnockEnabled NOTIFY changed)
    Q_PROPERTY(QString knockHost READ knockHost WRITE setKnockHost NOTIFY changed)
    Q_PROPERTY(int knockPort READ knockPort WRITE setKnockPort NOTIFY changed)
    Q_PROPERTY(QString knockPayload READ knockPayload WRITE setKnockPayload NOTIFY changed)

public:
    explicit NetworkPageModel(QObject* parent = nullptr);

    static constexpr int kKeepAliveMin = 10, kKeepAliveMax = 300, kKeepAliveStep = 5;

    // Showing the page: the stored records become the working copy.
    Q_INVOKABLE void load();
    // Turning the check on happens at once; turning it off waits for confirmTlsOff().
    Q_INVOKABLE void requestTlsVerify(bool on);
    Q_INVOKABLE void confirmTlsOff();
    Q_INVOKABLE void cancelTlsOff();

    bool loaded() const { return loaded_; }
    bool stunEnabled() const { return settings_.stunEnabled; }
    void setStunEnabled(bool v) { edit(settings_.stunEnabled, v); }
    QString stunServer() const { return settings_.stunServer; }
    void setStunServer(const QString& v) { edit(settings_.stunServer, v); }
    int localSipPort() const { return settings_.localSipPort; }
    void setLocalSipPort(int v) { edit(settings_.localSipPort, v); }
    int rtpPortMin() const { return settings_.rtpPortMin; }
    void setRtpPortMin(int v) { edit(settings_.rtpPortMin, v); }
    int rtpPortMax() const { return settings_.rtpPortMax; }
    void setRtpPortMax(int v) { edit(settings_.rtpPortMax, v); }
    QStringList srtpModes() const;
    int srtpModeIndex() const { return static_cast<int>(settings_.srtpMode); }
    void setSrtpModeIndex(int index);
    bool tlsVerifyEditable() const { return engine() != SIPEngine::kelvor; }
    bool tlsVerifyCertificate() const { return settings_.tlsVerifyCertificate; }
    bool confirmingTlsOff() const { return confirmingTlsOff_; }
    int keepAliveInterval() const { return settings_.keepAliveInterval; }
    void setKeepAliveInterval(int seconds);
    QString keepAliveLabel() const;
    bool iceEnabled() const { return settings_.iceEnabled; }
    void setIceEnabled(bool v) { edit(settings_.iceEnabled, v); }
    bool knockEnabled() const { return knock_.enabled; }
    void setKnockEnabled(bool v) { edit(knock_.enabled, v); }
    QString knockHost() const { return knock_.host; }
    void setKnockHost(const QString& v) { edit(knock_.host, v); }
    int knockPort() const { return knock_.port; }
    void setKnockPort(int v) { edit(knock_.port, v); }
    QString knockPayload() const { return knock_.payload; }
    void setKnockPayload(const QString& v) { edit(knock_.payload, v); }

signals:
    void changed();

protected:
    void saveRequested() override;

private:
    template <class T>
    void edit(T& field, const T& value) {
        if (field == value) return;
        field = value;
        emit changed();
    }

    NetworkSettings settings_;
    PortKnockingSettings knock_;
    bool loaded_ = false;
    bool confirmingTlsOff_ = false;
};
