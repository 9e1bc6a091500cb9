#pragma once
// The add-account sheet: the basic fields and, behind "Show Advanced", the authentication
// user name and the outbound proxy. "Add" stores the new account and registers it; "Cancel"
// stores nothing and forgets what was typed.
#include "settings-window/accountformmodel.hpp"

class AddAccountModel : public AccountFormModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool canAdd READ canAdd NOTIFY formChanged)

public:
    explicit AddAccountModel(QObject* parent = nullptr);

    bool canAdd() const { return valid(); }
    Q_INVOKABLE void add();
    Q_INVOKABLE void cancel();
    // Back to the initial values, for the next presentation.
    Q_INVOKABLE void reset();

signals:
    // The sheet closes.
    void finished();
};
