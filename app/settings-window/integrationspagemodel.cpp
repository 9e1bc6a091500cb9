/*
 * Presents the stored integrations as list rows for the view and handles adding, selecting and
 * deleting them. The rows are not cached: each read takes them from the settings store and, for
 * the dot, from the manager, so either one's change signal only has to emit changed. The selection
 * is held as id text rather than as a row number, so it survives changes in the list's order.
 * Adding and deleting write to the store first and then move the selection.
 */
#include "settings-window/integrationspagemodel.hpp"

#include "pbx-crm/integrationmanager.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QVariantMap>

IntegrationsPageModel::IntegrationsPageModel(QObject* parent) : PageModel(parent) {}

QObject* IntegrationsPageModel::managerObject() const { return manager_; }
// An object of another type casts to null, which detaches the current manager.
void IntegrationsPageModel::setManagerObject(QObject* o) { setManager(qobject_cast<IntegrationManager*>(o)); }

void IntegrationsPageModel::setManager(IntegrationManager* manager) {
    // Drops the old manager's connections first, or its status changes would keep refreshing this
    // page.
    if (manager_) disconnect(manager_, nullptr, this, nullptr);
    manager_ = manager;
    if (manager_) connect(manager_, &IntegrationManager::integrationStatusesChanged, this, &IntegrationsPageModel::changed);
    emit changed();
}

void IntegrationsPageModel::servicesReady() {
    // The unique connection keeps a repeated call from connecting twice, which would emit changed
    // twice for one store change.
    if (settings()) connect(settings(), &SettingsManager::integrationsChanged, this, &IntegrationsPageModel::changed, Qt::UniqueConnection);
    emit changed();
}

QVariantList IntegrationsPageModel::rows() const {
    QVariantList out;
    if (!settings()) return out;
    for (const IntegrationConfig& c : settings()->integrations()) {
        QString dot = QStringLiteral("gray");
        if (c.enabled) {
            // An enabled record also shows red while no manager is set; a disabled one stays gray
            // whatever its status.
            const bool connected = manager_ && manager_->integrationStatuses().value(c.id).connected;
            dot = connected ? QStringLiteral("green") : QStringLiteral("red");
        }
        out.push_back(QVariantMap{{QStringLiteral("id"), c.id.toString(QUuid::WithoutBraces)},
                                  {QStringLiteral("name"), c.name},
                                  {QStringLiteral("type"), rawValue(c.type)},
                                  {QStringLiteral("dot"), dot}});
    }
    return out;
}

void IntegrationsPageModel::setSelectedId(const QString& id) {
    if (id == selectedId_) return;
    selectedId_ = id;
    emit changed();
}

int IntegrationsPageModel::selectedIndex() const {
    if (!settings() || selectedId_.isEmpty()) return -1;
    const QList<IntegrationConfig> list = settings()->integrations();
    // Ids are compared as QUuid, so the text matches with or without braces. An id that is no
    // longer stored gives -1, the same as no selection.
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].id == QUuid::fromString(selectedId_)) return static_cast<int>(i);
    return -1;
}

QStringList IntegrationsPageModel::selectableTypes() const {
    QStringList out;
    for (IntegrationType t : selectableIntegrationCases()) out << rawValue(t);
    return out;
}

void IntegrationsPageModel::addIntegration(int selectableIndex) {
    const std::vector<IntegrationType> types = selectableIntegrationCases();
    // The index counts within the selectable types, in the order selectableTypes() lists them;
    // with four types, 0 to 3 pass and -1 or 4 does nothing.
    if (!settings() || selectableIndex < 0 || selectableIndex >= static_cast<int>(types.size())) return;
    const IntegrationType type = types[static_cast<std::size_t>(selectableIndex)];
    IntegrationConfig added(QUuid::createUuid(), type, rawValue(type), false, {}, false, false);
    QList<IntegrationConfig> list = settings()->integrations();
    list.push_back(added);
    settings()->setIntegrations(list);
    settings()->saveIntegrations();
    // The new record's editor opens, so the user fills in what it needs; it stays disabled
    // and unstarted until enabled there.
    setSelectedId(added.id.toString(QUuid::WithoutBraces));
}

void IntegrationsPageModel::deleteSelected() {
    if (!settings() || selectedId_.isEmpty()) return;
    const QUuid id = QUuid::fromString(selectedId_);
    // A copy is kept, so the record can still be handed to deleteIntegration after the loop over
    // the list has ended.
    std::optional<IntegrationConfig> doomed;
    for (const IntegrationConfig& c : settings()->integrations())
        if (c.id == id) doomed = c;
    // A running integration stops before its record goes.
    if (manager_) manager_->shutdownIntegration(id);
    if (doomed) settings()->deleteIntegration(*doomed);
    const QList<IntegrationConfig> left = settings()->integrations();
    // Set directly rather than through setSelectedId, so that changed is emitted exactly once
    // here, even if the id stays the same. With nothing left the selection becomes empty.
    selectedId_ = left.isEmpty() ? QString() : left.first().id.toString(QUuid::WithoutBraces);
    emit changed();
}

#include "moc_integrationspagemodel.cpp"
