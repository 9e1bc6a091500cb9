#pragma once
// What every page's view-model shares: the stores it edits, the window whose save request it
// answers, and a way to hold the window's Save back while a field cannot be saved.
#include "settings-window/settingswindowmodel.hpp"
#include "settings/models/enums.hpp"

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

class SettingsManager;
class SIPManager;

class PageModel : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QObject* settingsManager READ settingsObject WRITE setSettingsObject NOTIFY servicesChanged)
    Q_PROPERTY(QObject* sipManager READ sipObject WRITE setSipObject NOTIFY servicesChanged)
    Q_PROPERTY(SettingsWindowModel* window READ window WRITE setWindow NOTIFY windowChanged)
    // The administrator's locked setting names of the window, as name -> true, for bindings.
    Q_PROPERTY(QVariantMap locks READ locks NOTIFY locksChanged)

public:
    explicit PageModel(QObject* parent = nullptr);
    ~PageModel() override;

    SettingsManager* settings() const;
    SIPManager* sip() const;
    void setSettings(SettingsManager* settings);
    void setSip(SIPManager* sip);
    SettingsWindowModel* window() const { return window_; }
    void setWindow(SettingsWindowModel* window);
    QVariantMap locks() const;
    // The engine of this launch, which decides a few rows; tests set another.
    SIPEngine engine() const;
    void setEngine(SIPEngine engine);
    bool isLocked(const QString& name) const { return window_ && window_->isLocked(name); }

signals:
    void servicesChanged();
    void windowChanged();
    void locksChanged();
    void engineChanged();

protected:
    // Called when the stores or the window change; pages connect to their signals here.
    virtual void servicesReady() {}
    virtual void saveRequested() {}
    void blockSave(bool blocked);

private:
    QObject* settingsObject() const;
    void setSettingsObject(QObject* o);
    QObject* sipObject() const;
    void setSipObject(QObject* o);

    QPointer<SettingsManager> settings_;
    QPointer<SIPManager> sip_;
    QPointer<SettingsWindowModel> window_;
    QMetaObject::Connection saveConnection_;
    QMetaObject::Connection locksConnection_;
    bool blocking_ = false;
    std::optional<SIPEngine> engine_;
};
