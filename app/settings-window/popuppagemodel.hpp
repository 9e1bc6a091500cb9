#pragma once
// The "Popup" page: a working copy of the call pop-up settings, stored when the window asks
// its pages to save (the administrator's locked values are put back by the store's save).
#include "settings-window/pagemodel.hpp"
#include "settings/models/settingsrecords.hpp"

#include <QVariantList>
#include <QVariantMap>

class PopupPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    // The copy by field name ("enabled", "showOnIncoming", ..., "autoCloseDelay", "position"
    // as the index of its case).
    Q_PROPERTY(QVariantMap values READ values NOTIFY changed)
    Q_PROPERTY(QStringList positions READ positions CONSTANT)
    // The rows of the two sections: {field, label, detail, lock}.
    Q_PROPERTY(QVariantList behaviorRows READ behaviorRows CONSTANT)
    Q_PROPERTY(QVariantList displayRows READ displayRows CONSTANT)

public:
    explicit PopupPageModel(QObject* parent = nullptr);
    static constexpr int kDelayMin = 1, kDelayMax = 60;

    Q_INVOKABLE void load();
    // One field of the copy; the delay is held within 1 to 60.
    Q_INVOKABLE void setValue(const QString& field, const QVariant& value);

    bool loaded() const { return loaded_; }
    QVariantMap values() const;
    QStringList positions() const;
    QVariantList behaviorRows() const;
    QVariantList displayRows() const;
    const CallPopupSettings& copy() const { return settings_; }

signals:
    void changed();

protected:
    void saveRequested() override;

private:
    CallPopupSettings settings_;
    bool loaded_ = false;
};
