#pragma once
// The fields the account editor and the add-account sheet share, each with the reason it
// cannot be saved (empty when it can). The password is held in the wiping secret type from
// the moment it is typed; the form never hands a stored password back to the view.
#include "settings-window/pagemodel.hpp"
#include "settings/models/sipaccount.hpp"

class AccountFormModel : public PageModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY formChanged)
    Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY formChanged)
    Q_PROPERTY(QString domain READ domain WRITE setDomain NOTIFY formChanged)
    Q_PROPERTY(QString port READ port WRITE setPort NOTIFY formChanged)
    Q_PROPERTY(QStringList transports READ transports CONSTANT)
    Q_PROPERTY(int transportIndex READ transportIndex WRITE setTransportIndex NOTIFY formChanged)
    Q_PROPERTY(QString authUsername READ authUsername WRITE setAuthUsername NOTIFY formChanged)
    Q_PROPERTY(QString outboundProxy READ outboundProxy WRITE setOutboundProxy NOTIFY formChanged)
    Q_PROPERTY(QString outboundProxyPort READ outboundProxyPort WRITE setOutboundProxyPort NOTIFY formChanged)
    Q_PROPERTY(bool showAdvanced READ showAdvanced WRITE setShowAdvanced NOTIFY formChanged)
    // The password field: what it says while empty, and whether the user typed in it.
    Q_PROPERTY(QString passwordPlaceholder READ passwordPlaceholder NOTIFY formChanged)
    Q_PROPERTY(bool passwordEdited READ passwordEdited NOTIFY formChanged)
    // Why each field cannot be saved; empty when it can.
    Q_PROPERTY(QString nameError READ nameError NOTIFY formChanged)
    Q_PROPERTY(QString usernameError READ usernameError NOTIFY formChanged)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY formChanged)
    Q_PROPERTY(QString domainError READ domainError NOTIFY formChanged)
    Q_PROPERTY(QString portError READ portError NOTIFY formChanged)
    Q_PROPERTY(QString authUsernameError READ authUsernameError NOTIFY formChanged)
    Q_PROPERTY(QString outboundProxyError READ outboundProxyError NOTIFY formChanged)
    Q_PROPERTY(QString outboundProxyPortError READ outboundProxyPortError NOTIFY formChanged)
    Q_PROPERTY(bool valid READ valid NOTIFY formChanged)

public:
    explicit AccountFormModel(QObject* parent = nullptr);
    ~AccountFormModel() override;

    QString name() const { return name_; }
    void setName(const QString& v) { edit(name_, v); }
    QString username() const { return username_; }
    void setUsername(const QString& v);
    QString domain() const { return domain_; }
    void setDomain(const QString& v);
    QString port() const { return port_; }
    void setPort(const QString& v) { edit(port_, v); }
    QStringList transports() const;
    int transportIndex() const { return static_cast<int>(transport_); }
    void setTransportIndex(int index);
    QString authUsername() const { return authUsername_; }
    void setAuthUsername(const QString& v) { edit(authUsername_, v); }
    QString outboundProxy() const { return outboundProxy_; }
    void setOutboundProxy(const QString& v) { edit(outboundProxy_, v); }
    QString outboundProxyPort() const { return outboundProxyPort_; }
    void setOutboundProxyPort(const QString& v) { edit(outboundProxyPort_, v); }
    bool showAdvanced() const { return showAdvanced_; }
    void setShowAdvanced(bool v) { edit(showAdvanced_, v); }

    // The text typed into the password field; taken into the secret at once.
    Q_INVOKABLE void setPassword(const QString& typed);
    virtual QString passwordPlaceholder() const { return QStringLiteral("Password"); }
    bool passwordEdited() const { return passwordEdited_; }

    QString nameError() const;
    QString usernameError() const;
    QString passwordError() const;
    QString domainError() const;
    QString portError() const;
    QString authUsernameError() const;
    QString outboundProxyError() const;
    QString outboundProxyPortError() const;
    bool valid() const;

signals:
    void formChanged();
    // The view empties its password field: the form was filled again or has been used.
    void passwordCleared();

protected:
    template <class T>
    void edit(T& field, const T& value) {
        if (field == value) return;
        field = value;
        formEdited();
    }
    void formEdited();
    // Fills the fields from an account; the password field is left empty.
    void fill(const SIPAccount& account);
    // The form's fields written over `base` (the password only when typed), not yet sanitised.
    SIPAccount build(SIPAccount base, int emptyPort) const;
    void forgetPassword();

    QString name_, username_, domain_, port_, authUsername_, outboundProxy_, outboundProxyPort_;
    TransportType transport_ = TransportType::udp;
    bool showAdvanced_ = false;
    SecretText password_;
    bool passwordEdited_ = false;
    // A required field's emptiness is told only once the user has typed in it.
    bool usernameTouched_ = false;
    bool domainTouched_ = false;
};
