#pragma once
// The AMI part of the "PBX" page: a working copy of the AMI settings stored when the window
// asks its pages to save (then the client reconnects or disconnects), the enable switch that
// acts at once, a live test of the values on screen, and the client's published state.
//
// Each transport keeps its own port text while the user switches "Use TLS". A port text that
// is not a whole number, or one outside 0 to 65535, stands for the transport's default port.
#include "settings-window/pagemodel.hpp"
#include "settings/models/secret.hpp"
#include "settings/models/settingsrecords.hpp"

#include <QPointer>

#include "pbx/amimanager.hpp"

class AMISectionModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    // The client, as the window's host gives it.
    Q_PROPERTY(QObject* amiManager READ amiObject WRITE setAmiObject NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool amiEnabled READ amiEnabled WRITE setAmiEnabled NOTIFY changed)
    Q_PROPERTY(QString host READ host WRITE setHost NOTIFY changed)
    Q_PROPERTY(QString port READ port WRITE setPort NOTIFY changed)
    Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY changed)
    // The stored password never comes back to the field; a typed one replaces it.
    Q_PROPERTY(bool hasStoredPassword READ hasStoredPassword NOTIFY changed)
    Q_PROPERTY(bool useTLS READ useTLS WRITE setUseTLS NOTIFY changed)
    Q_PROPERTY(bool trustPbxCertificate READ trustPbxCertificate WRITE setTrustPbxCertificate NOTIFY changed)
    Q_PROPERTY(bool autoReconnect READ autoReconnect WRITE setAutoReconnect NOTIFY changed)
    // The certificate remembered while trust is on ("" when none yet), as "AB:CD:...".
    Q_PROPERTY(QString pinnedFingerprint READ pinnedFingerprint NOTIFY changed)
    Q_PROPERTY(bool isTesting READ isTesting NOTIFY changed)
    Q_PROPERTY(QString testResult READ testResult NOTIFY changed)
    Q_PROPERTY(bool testSucceeded READ testSucceeded NOTIFY changed)
    // The result without its leading symbol: the symbols are emoji, which the desktop's fonts
    // may not have; the view draws the theme's icon in their place.
    Q_PROPERTY(QString testResultWords READ testResultWords NOTIFY changed)
    Q_PROPERTY(bool canTest READ canTest NOTIFY changed)
    // The status row: "gray" / "green" / "red", its word, and the client's error.
    Q_PROPERTY(QString statusColor READ statusColor NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString connectionError READ connectionError NOTIFY changed)

public:
    explicit AMISectionModel(QObject* parent = nullptr);

    static constexpr int kDefaultPlainPort = 5038, kDefaultTlsPort = 5039, kReconnectInterval = 5;
    // A whole decimal number (optional sign, digits, nothing else) within 0 to 65535.
    static std::optional<int> portFromText(const QString& text);

    AMIManager* ami() const;
    void setAmi(AMIManager* ami);

    // Showing the section: the stored record becomes the working copy.
    Q_INVOKABLE void load();
    // The switch the user flips: stores `enabled` alone and connects or disconnects at once.
    Q_INVOKABLE void toggleEnabled(bool on);
    Q_INVOKABLE void setPassword(const QString& text);
    Q_INVOKABLE void testConnection();

    bool loaded() const { return loaded_; }
    bool amiEnabled() const { return amiEnabled_; }
    void setAmiEnabled(bool v) { edit(amiEnabled_, v); }
    QString host() const { return host_; }
    void setHost(const QString& v) { edit(host_, v); }
    QString port() const { return port_; }
    void setPort(const QString& v) { edit(port_, v); }
    QString username() const { return username_; }
    void setUsername(const QString& v) { edit(username_, v); }
    bool hasStoredPassword() const { return !password_.isEmpty(); }
    bool useTLS() const { return useTLS_; }
    void setUseTLS(bool on);
    bool trustPbxCertificate() const { return trust_; }
    void setTrustPbxCertificate(bool on);
    bool autoReconnect() const { return autoReconnect_; }
    void setAutoReconnect(bool v) { edit(autoReconnect_, v); }
    QString pinnedFingerprint() const;
    bool isTesting() const { return isTesting_; }
    QString testResult() const { return testResult_.value_or(QString()); }
    bool testSucceeded() const { return testResult_ && testResult_->contains(QStringLiteral("Success")); }
    QString testResultWords() const;
    bool canTest() const { return amiEnabled_ && !host_.isEmpty() && !isTesting_; }
    QString statusColor() const;
    QString statusText() const;
    QString connectionError() const;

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
    QObject* amiObject() const;
    void setAmiObject(QObject* o);
    void follow();
    void keepPortText();
    AMISettings trial() const;

    QPointer<AMIManager> ami_;
    QPointer<AMIManager> followed_;
    QMetaObject::Connection storeConnection_;
    bool amiEnabled_ = true;
    QString host_;
    QString port_;
    QString plainPort_ = QStringLiteral("5038");
    QString tlsPort_ = QStringLiteral("5039");
    QString username_;
    SecretText password_;
    bool useTLS_ = false;
    bool trust_ = false;
    QString fingerprint_;
    bool autoReconnect_ = true;
    bool loaded_ = false;
    bool isTesting_ = false;
    std::optional<QString> testResult_;
};
