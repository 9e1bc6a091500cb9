/*
 * Three label maps are read from the settings once, at construction, and every later look-up and
 * display line works from memory alone. Setters and the full wipe change a map and then go through
 * saveMappings(), which writes all three and emits labelsChanged(). Edits made through the mutable
 * accessors reach the store and the listeners only once saveMappings() runs. The display methods
 * pick a label or a raw name for each IVR step and join the results into one line.
 */
#include "pbx/labelmapping.hpp"

#include "settings/log.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

namespace {

// Strips only spaces and tabs; a line break at either end stays and counts as content.
QString blankTrimmed(const QString& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t')) ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t')) --e;
    return s.sliced(b, e - b);
}

// Folds absent and blank into one case, so callers need test only for a value; what remains is
// trimmed.
std::optional<QString> present(const std::optional<QString>& s) {
    if (!s) return std::nullopt;
    QString t = blankTrimmed(*s);
    if (t.isEmpty()) return std::nullopt;
    return t;
}

// One to three keypad characters count as keys pressed: "12#" does, while "1234" is too long and
// is treated as a name.
bool isKeyPress(const QString& s) {
    if (s.isEmpty() || s.size() > 3) return false;
    for (const QChar c : s)
        if (!QStringLiteral("0123456789*#").contains(c)) return false;
    return true;
}

// All or nothing: a missing value, one of another type than QByteArray, broken JSON or a single
// entry that is not a string gives an empty map, never a partial one.
LabelMappingManager::LabelMap load(QSettings& store, const char* key) {
    const QVariant v = store.value(QLatin1String(key));
    if (v.typeId() != QMetaType::QByteArray) return {};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(v.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return {};
    LabelMappingManager::LabelMap map;
    const QJsonObject o = doc.object();
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!it.value().isString()) return {};
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

QByteArray encode(const LabelMappingManager::LabelMap& map) {
    QJsonObject o;
    for (auto it = map.begin(); it != map.end(); ++it) o.insert(it.key(), it.value());
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::unique_ptr<QSettings> userDefaults() {
    return std::make_unique<QSettings>(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"));
}

}  // namespace

LabelMappingManager& LabelMappingManager::shared() {
    // Never deleted, so it stays usable while other statics are destroyed at exit.
    static auto* instance = new LabelMappingManager();
    return *instance;
}

// The factory is kept rather than a QSettings: loading and each save open their own and release it
// on return.
LabelMappingManager::LabelMappingManager(Store store, QObject* parent)
    : QObject(parent), store_(store ? std::move(store) : Store(userDefaults)) {
    const auto s = store_();
    ivrLabels_ = load(*s, ivrLabelsKey);
    queueLabels_ = load(*s, queueLabelsKey);
    didLabels_ = load(*s, didLabelsKey);
    tvplog::line(QStringLiteral("[LabelMapping] Loaded: %1 IVR, %2 Queue, %3 DID labels")
                     .arg(ivrLabels_.size())
                     .arg(queueLabels_.size())
                     .arg(didLabels_.size()));
}

LabelMappingManager::~LabelMappingManager() = default;

void LabelMappingManager::saveMappings() {
    const auto s = store_();
    s->setValue(QLatin1String(ivrLabelsKey), encode(ivrLabels_));
    s->setValue(QLatin1String(queueLabelsKey), encode(queueLabels_));
    s->setValue(QLatin1String(didLabelsKey), encode(didLabels_));
    // Written out before the signal, so a listener that reads the store finds the new labels.
    s->sync();
    tvplog::line(QStringLiteral("[LabelMapping] Saved all mappings"));
    emit labelsChanged();
}

// The keys stay in the store, each holding an empty JSON object.
void LabelMappingManager::clearAll() {
    ivrLabels_.clear();
    queueLabels_.clear();
    didLabels_.clear();
    saveMappings();
}

// `map` must be one of the three members, as saveMappings() writes only those. It saves and
// signals even when nothing changed.
void LabelMappingManager::set(LabelMap& map, const QString& key, const QString& label) {
    if (blankTrimmed(label).isEmpty())
        map.remove(key);
    else
        map.insert(key, label);
    saveMappings();
}

void LabelMappingManager::setIVRLabel(const QString& key, const QString& label) { set(ivrLabels_, key, label); }
void LabelMappingManager::setQueueLabel(const QString& key, const QString& label) { set(queueLabels_, key, label); }
void LabelMappingManager::setDIDLabel(const QString& key, const QString& label) { set(didLabels_, key, label); }

namespace {
std::optional<QString> find(const LabelMappingManager::LabelMap& map, const QString& key) {
    const auto it = map.constFind(key);
    if (it == map.constEnd()) return std::nullopt;
    return *it;
}
}  // namespace

std::optional<QString> LabelMappingManager::getIVRLabel(const QString& key) const { return find(ivrLabels_, key); }
std::optional<QString> LabelMappingManager::getQueueLabel(const QString& key) const { return find(queueLabels_, key); }
std::optional<QString> LabelMappingManager::getDIDLabel(const QString& key) const { return find(didLabels_, key); }

std::optional<QString> LabelMappingManager::ivrDisplay(const std::optional<QString>& rawName,
                                                       const std::optional<QString>& rawSelection,
                                                       const std::optional<QString>& rawContext) const {
    const auto name = present(rawName), selection = present(rawSelection), context = present(rawContext);
    const bool keyPress = selection && isKeyPress(*selection);
    std::optional<QString> main;
    // A labelled context beats the name; an unlabelled one is ignored here. With "main-menu"
    // labelled "Main menu" and selection "2", the result is "Main menu · key 2".
    if (context && ivrLabels_.contains(*context))
        main = ivrLabels_.value(*context);
    else if (name)
        main = getIVRLabel(*name).value_or(*name);
    else if (selection && !keyPress)
        main = getIVRLabel(*selection).value_or(*selection);
    QStringList parts;
    if (main) parts.push_back(*main);
    if (keyPress) parts.push_back(QStringLiteral("key ") + *selection);
    if (parts.isEmpty()) return std::nullopt;
    return parts.join(QStringLiteral(" · "));
}

std::optional<QString> LabelMappingManager::ivrDisplay(const std::optional<CallInfo>& info) const {
    if (!info) return std::nullopt;
    if (info->ivrSteps && !info->ivrSteps->isEmpty()) {
        QStringList lines;
        for (const IvrStep& step : *info->ivrSteps) {
            // The context stands in for a missing name, so an unlabelled step still shows its raw
            // context.
            const QString name = step.name && !step.name->isEmpty() ? *step.name : step.context;
            if (auto line = ivrDisplay(name, step.selection, step.context)) lines.push_back(*line);
        }
        // Steps that yield no text do not fall back to the call's single fields.
        if (lines.isEmpty()) return std::nullopt;
        return lines.join(QStringLiteral(" → "));
    }
    return ivrDisplay(info->ivrName, info->ivrSelection, info->ivrContext);
}

#include "moc_labelmapping.cpp"
