#pragma once
// The "Network" page: a working copy of the network and port-knocking records, stored when
// the window asks its pages to save. Certificate checking of TLS servers is on unless the
// user turns it off and confirms that choice; trust for a PBX the platform's roots do not
// vouch for is added instead: one CA certificate or one pinned server certificate.
#include "settings-window/pagemodel.hpp"
#include "settings/models/settingsrecords.hpp"

#include <optional>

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
    // The added trust: the CA certificate's subject, or the pin as "AB:CD:..."; empty when none.
    Q_PROPERTY(QString trustedAuthority READ trustedAuthority NOTIFY changed)
    Q_PROPERTY(QString pinnedCertificate READ pinnedCertificate NOTIFY changed)
    // Why the last addition was refused; empty after a successful one.
    Q_PROPERTY(QString trustError READ trustError NOTIFY changed)
    Q_PROPERTY(bool trustEditable READ trustEditable NOTIFY changed)
    // Trust added, changed or removed here is stored, and used by the next TLS links, only from
    // Apply or Save: until then the page's copy is pending and says so, and the phone keeps
    // the trust stored before.
    Q_PROPERTY(bool trustPending READ trustPending NOTIFY changed)
    Q_PROPERTY(QString trustSummary READ trustSummary NOTIFY changed)

public:
    explicit NetworkPageModel(QObject* parent = nullptr);

    static constexpr int kKeepAliveMin = 10, kKeepAliveMax = 300, kKeepAliveStep = 5;

    // Showing the page: the stored records become the working copy.
    Q_INVOKABLE void load();
    // Turning the check on happens at once; turning it off waits for confirmTlsOff().
    Q_INVOKABLE void requestTlsVerify(bool on);
    Q_INVOKABLE void confirmTlsOff();
    Q_INVOKABLE void cancelTlsOff();
    // Adding trust (a file path or a file: URL; a fingerprint as people write it). Each
    // replaces whatever trust was added before; false, with trustError, when refused.
    Q_INVOKABLE bool addTrustedAuthority(const QString& file);
    Q_INVOKABLE bool pinCertificate(const QString& fingerprint);
    Q_INVOKABLE void removeTrust();

    // A certificate file is never larger than this.
    static constexpr qsizetype kCertificateFileLimit = 64 * 1024;
    // The first certificate of PEM or DER bytes, as PEM, with its subject; none (and why)
    // when the bytes hold no certificate or one that cannot vouch for others.
    struct Authority {
        QString pem;
        QString subject;
    };
    static std::optional<Authority> readAuthority(const QByteArray& bytes, QString* why);
    // A SHA-256 fingerprint as "AB:CD:..." (64 digits, colons, optionally after "sha-256 ",
    // "SHA256=" or "SHA256 Fingerprint="); none for anything else.
    static std::optional<QString> normalisedPin(const QString& text);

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
    QString trustedAuthority() const { return authoritySubject_; }
    QString pinnedCertificate() const { return settings_.tlsPinnedCertificate.value_or(QString()); }
    QString trustError() const { return trustError_; }
    bool trustEditable() const { return !isLocked(QStringLiteral("network.tls_verify_certificate")); }
    bool trustPending() const;
    QString trustSummary() const;

signals:
    void changed();

protected:
    void servicesReady() override;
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
    QString authoritySubject_;
    QString trustError_;
    QMetaObject::Connection storedWatch_;
};
