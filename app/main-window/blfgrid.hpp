#pragma once
// The busy-lamp keys as a grid: each key's lamp state, its two lines and tooltip, and the
// menu of call, pickup, listen, whisper and barge-in. Everything is read from the managers'
// published state at each change, so a state change recolours the key and changes its menu.
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class SIPManager;
class SettingsManager;

class BLFGridModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application with its managers")
    // One map per shown key: id, extension, name (the second line, "" for none), status
    // (the state's word), tooltip.
    Q_PROPERTY(QVariantList keys READ keys NOTIFY keysChanged)

public:
    BLFGridModel(SIPManager* sip, SettingsManager* settings, QObject* parent = nullptr);

    QVariantList keys() const;
    // The key's menu: {text, action, icon, separator}; actions "call", "pickup", "listen",
    // "whisper", "barge".
    Q_INVOKABLE QVariantList menu(const QString& id) const;
    // Places the call for a menu action (a click is "call"); a refused call is ignored here.
    Q_INVOKABLE void activate(const QString& id, const QString& action);

signals:
    void keysChanged();

private:
    QPointer<SIPManager> sip_;
    QPointer<SettingsManager> settings_;
};
