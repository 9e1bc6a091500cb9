#pragma once
// The command hooks below the integrations: one address template per call event and the
// enable switch, bound to the hook runner's settings and stored on every change.
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "calls/commandhooks.hpp"

class CommandHooksModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The hook runner, as the window's host gives it.
    Q_PROPERTY(QObject* hookManager READ managerObject WRITE setManagerObject NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
    // Event key -> template, for the four events.
    Q_PROPERTY(QVariantMap templates READ templates NOTIFY changed)
    // {key, label} per event, in order.
    Q_PROPERTY(QVariantList events READ events CONSTANT)
    // {name, description} per placeholder the runner fills, in order.
    Q_PROPERTY(QVariantList variables READ variables CONSTANT)

public:
    explicit CommandHooksModel(QObject* parent = nullptr);

    CommandHookManager* manager() const { return manager_; }
    void setManager(CommandHookManager* manager);

    bool enabled() const;
    void setEnabled(bool on);
    QVariantMap templates() const;
    QVariantList events() const;
    QVariantList variables() const;
    // Every keystroke: stored under the event's key, an empty text included.
    Q_INVOKABLE void setTemplate(const QString& eventKey, const QString& text);

signals:
    void changed();

private:
    QObject* managerObject() const;
    void setManagerObject(QObject* o);

    QPointer<CommandHookManager> manager_;
};
