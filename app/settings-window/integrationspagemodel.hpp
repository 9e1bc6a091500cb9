#pragma once
// The "Integrations" page: the CRM integrations of the store, each with its status dot, an
// add sheet that appends a disabled record, and delete, which stops a running integration
// before it leaves the store. Editing belongs to the editor beside the list.
#include "settings-window/pagemodel.hpp"

#include <QPointer>
#include <QVariantList>

#include "pbx-crm/integrationmanager.hpp"

class IntegrationsPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    // The registry, as the window's host gives it.
    Q_PROPERTY(QObject* integrationManager READ managerObject WRITE setManagerObject NOTIFY changed)
    // One entry per stored integration, in order: {id, name, type, dot} (dot: gray, green, red).
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    // The selected integration's id ("" for none) and its row.
    Q_PROPERTY(QString selectedId READ selectedId WRITE setSelectedId NOTIFY changed)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
    // The types the add sheet offers, by their stored text.
    Q_PROPERTY(QStringList selectableTypes READ selectableTypes CONSTANT)

public:
    explicit IntegrationsPageModel(QObject* parent = nullptr);

    IntegrationManager* manager() const { return manager_; }
    void setManager(IntegrationManager* manager);

    QVariantList rows() const;
    QString selectedId() const { return selectedId_; }
    void setSelectedId(const QString& id);
    int selectedIndex() const;
    QStringList selectableTypes() const;

    // The sheet's Add: a disabled record of the chosen type, named after it, at the end.
    Q_INVOKABLE void addIntegration(int selectableIndex);
    // Stops the selected integration, removes it and selects the first one left.
    Q_INVOKABLE void deleteSelected();

signals:
    void changed();

protected:
    void servicesReady() override;

private:
    QObject* managerObject() const;
    void setManagerObject(QObject* o);

    QPointer<IntegrationManager> manager_;
    QString selectedId_;
};
