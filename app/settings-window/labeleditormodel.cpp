/*
 * Edits three key-to-label maps of a shared store through one set of methods, with the current tab
 * choosing the map. Reads go straight to the store, and the store's labelsChanged signal is passed
 * on as changed to refresh the view. Only the unfinished add row is held here, one key and one
 * label per tab.
 */
#include "settings-window/labeleditormodel.hpp"

#include "pbx/labelmapping.hpp"

#include <QVariantMap>

namespace {

LabelMappingManager::LabelMap& mapOf(LabelMappingManager& store, int tab) {
    // Any tab other than 1 or 2 falls to the IVR map, matching the default branch in add().
    return tab == 1 ? store.queueLabels() : tab == 2 ? store.didLabels() : store.ivrLabels();
}

}  // namespace

LabelEditorModel::LabelEditorModel(QObject* parent) : QObject(parent) { setStore(&LabelMappingManager::shared()); }

void LabelEditorModel::setStore(LabelMappingManager* store) {
    // Only the stored handle is disconnected; on the first call it is empty and this does nothing.
    disconnect(connection_);
    store_ = store;
    if (store_) connection_ = connect(store_, &LabelMappingManager::labelsChanged, this, &LabelEditorModel::changed);
    emit changed();
}

void LabelEditorModel::setSelectedTab(int tab) {
    // Tab numbers index the three-element add-row arrays, so an unknown one, such as 5, becomes 0
    // and stays in range.
    if (tab != 1 && tab != 2) tab = 0;
    if (tab == tab_) return;
    tab_ = tab;
    emit changed();
}

QVariantList LabelEditorModel::rows() const {
    QVariantList out;
    if (!store_) return out;
    // The map keeps its keys in ascending string order ("ivr-10" before "ivr-4").
    const auto& map = mapOf(*store_, tab_);
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        out.push_back(QVariantMap{{QStringLiteral("key"), it.key()}, {QStringLiteral("label"), it.value()}});
    return out;
}

QString LabelEditorModel::emptyText() const {
    return tab_ == 1 ? QStringLiteral("No Queue labels configured")
           : tab_ == 2 ? QStringLiteral("No DID labels configured")
                       : QStringLiteral("No IVR labels configured");
}

QString LabelEditorModel::keyPlaceholder() const {
    return tab_ == 0 ? QStringLiteral("IVR id, e.g. ivr-4") : QStringLiteral("Identifier");
}

void LabelEditorModel::setNewKey(const QString& text) {
    if (text == newKey_[tab_]) return;
    newKey_[tab_] = text;
    emit changed();
}

void LabelEditorModel::setNewLabel(const QString& text) {
    if (text == newLabel_[tab_]) return;
    newLabel_[tab_] = text;
    emit changed();
}

void LabelEditorModel::add() {
    if (!store_ || !canAdd()) return;
    // The texts are copied before the fields are cleared, and the fields are cleared before the
    // store is called, so a refresh triggered by the store already sees an empty add row.
    const QString key = newKey_[tab_], label = newLabel_[tab_];
    newKey_[tab_].clear();
    newLabel_[tab_].clear();
    switch (tab_) {
    case 1: store_->setQueueLabel(key, label); break;
    case 2: store_->setDIDLabel(key, label); break;
    default: store_->setIVRLabel(key, label); break;
    }
    emit changed();
}

void LabelEditorModel::setLabel(const QString& key, const QString& label) {
    if (!store_) return;
    auto& map = mapOf(*store_, tab_);
    // An edit for a key that has since been removed is dropped; inserting it would bring the row
    // back. Unchanged text is not saved again.
    if (!map.contains(key) || map.value(key) == label) return;
    map.insert(key, label);
    store_->saveMappings();
}

void LabelEditorModel::remove(const QString& key) {
    if (!store_) return;
    // The map returns how many entries it removed, so an unknown key causes no save.
    if (mapOf(*store_, tab_).remove(key) == 0) return;
    store_->saveMappings();
}

#include "moc_labeleditormodel.cpp"
