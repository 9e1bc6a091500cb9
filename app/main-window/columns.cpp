#include "main-window/columns.hpp"

#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QStringList>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

QString columnListKey(ColumnListID id) {
    switch (id) {
    case ColumnListID::history: return QStringLiteral("history");
    case ColumnListID::contacts: return QStringLiteral("contacts");
    case ColumnListID::messages: return QStringLiteral("messages");
    case ColumnListID::missed: return QStringLiteral("missed");
    }
    return {};
}

std::optional<ColumnListID> columnListFromKey(const QString& key) {
    for (ColumnListID id : {ColumnListID::history, ColumnListID::contacts, ColumnListID::messages, ColumnListID::missed})
        if (columnListKey(id) == key) return id;
    return std::nullopt;
}

const QList<ColumnSpec>& columnSpecs(ColumnListID id) {
    static const QList<ColumnSpec> history{{"name", "Name", 0.32, 70, false},
                                           {"number", "Number", 0.28, 70, false},
                                           {"duration", "Duration", 0.18, 48, true},
                                           {"when", "When", 0.22, 52, true}};
    static const QList<ColumnSpec> contacts{{"name", "Name", 0.55, 90, false}, {"phone", "Phone", 0.45, 90, false}};
    static const QList<ColumnSpec> messages{{"contact", "Contact", 0.34, 80, false},
                                            {"message", "Message", 0.44, 90, false},
                                            {"when", "When", 0.22, 52, true}};
    static const QList<ColumnSpec> missed{{"cid", "Caller", 0.34, 70, false},
                                          {"did", "Route / DID", 0.36, 70, false},
                                          {"info", "Info", 0.30, 80, true}};
    switch (id) {
    case ColumnListID::history: return history;
    case ColumnListID::contacts: return contacts;
    case ColumnListID::messages: return messages;
    case ColumnListID::missed: return missed;
    }
    return history;
}

ColumnMetrics columnMetrics(ColumnListID id) {
    switch (id) {
    case ColumnListID::history: return {24, 64, 8, 16};
    case ColumnListID::contacts: return {38, 68, 8, 16};
    case ColumnListID::messages: return {38, 50, 8, 16};
    case ColumnListID::missed: return {24, 22, 8, 16};
    }
    return {};
}

namespace ColumnResolver {

QList<double> weights(const std::optional<QMap<QString, double>>& stored, const QList<ColumnSpec>& specs) {
    QList<double> result;
    QList<double> defaults;
    for (const ColumnSpec& spec : specs) {
        defaults.push_back(spec.defaultWeight);
        double w = spec.defaultWeight;
        if (stored && !stored->isEmpty()) {
            const auto it = stored->constFind(spec.id);
            if (it != stored->cend() && std::isfinite(*it) && *it >= 0.02 && *it <= 0.96) w = *it;
        }
        result.push_back(w);
    }
    double sum = 0;
    for (double w : result) sum += w;
    if (!(sum > 0) || !std::isfinite(sum)) return defaults;
    for (double& w : result) w /= sum;
    return result;
}

QList<double> resolve(const QList<double>& weightsIn, const QList<ColumnSpec>& specs, double availableIn) {
    if (specs.isEmpty()) return {};
    if (weightsIn.size() != specs.size()) {
        QList<double> defaults;
        for (const ColumnSpec& spec : specs) defaults.push_back(spec.defaultWeight);
        return resolve(defaults, specs, availableIn);
    }
    const double available = std::isfinite(availableIn) && availableIn > 0 ? availableIn : 0;
    double minSum = 0;
    for (const ColumnSpec& spec : specs) minSum += spec.minWidth;
    QList<double> widths;
    if (minSum >= available) {
        for (const ColumnSpec& spec : specs) widths.push_back(spec.minWidth);
        return widths;
    }
    for (qsizetype i = 0; i < specs.size(); ++i) widths.push_back(std::max(specs[i].minWidth, available * weightsIn[i]));
    double sum = 0;
    for (double w : widths) sum += w;
    const double overflow = sum - available;
    if (overflow > 0) {
        double totalSlack = 0;
        for (qsizetype i = 0; i < specs.size(); ++i) totalSlack += widths[i] - specs[i].minWidth;
        if (totalSlack > 0) {
            for (qsizetype i = 0; i < specs.size(); ++i)
                widths[i] -= overflow * (widths[i] - specs[i].minWidth) / totalSlack;
        }
    }
    sum = 0;
    for (double w : widths) sum += w;
    widths.back() += available - sum;
    return widths;
}

std::optional<QList<double>> drag(const QList<double>& baseWidths, int index, double translation,
                                  const QList<ColumnSpec>& specs) {
    if (baseWidths.size() != specs.size() || index < 0 || index >= specs.size() || index + 1 >= baseWidths.size() ||
        !std::isfinite(translation))
        return std::nullopt;
    const double left = baseWidths[index];
    const double pair = left + baseWidths[index + 1];
    const double lowest = specs[index].minWidth;
    const double highest = pair - specs[index + 1].minWidth;
    if (!(lowest < highest)) return std::nullopt;
    const double newLeft = std::min(std::max(left + translation, lowest), highest);
    QList<double> widths = baseWidths;
    widths[index] = newLeft;
    widths[index + 1] = pair - newLeft;
    double sum = 0;
    for (double w : widths) sum += w;
    if (!(sum > 0)) return std::nullopt;
    for (double& w : widths) w /= sum;
    return widths;
}

double available(double containerWidth, const ColumnMetrics& m, int columnCount) {
    return containerWidth - 2 * m.horizontalPadding - m.leadingInset - m.trailingInset -
           (columnCount > 0 ? m.spacing * (columnCount - 1) : 0);
}

}  // namespace ColumnResolver

ColumnListModel::ColumnListModel(ColumnListID id, SettingsManager* settings, QObject* parent)
    : QObject(parent), id_(id), specs_(columnSpecs(id)), metrics_(columnMetrics(id)), settings_(settings) {}

void ColumnListModel::setContainerWidth(double width) {
    if (qFuzzyCompare(width + 1, containerWidth_ + 1)) return;
    containerWidth_ = width;
    emit widthsChanged();
}

QList<double> ColumnListModel::currentWeights() const {
    if (liveWeights_.size() == specs_.size()) return liveWeights_;
    std::optional<QMap<QString, double>> stored;
    if (settings_) {
        const auto it = settings_->columnWidths.weights.constFind(columnListKey(id_));
        if (it != settings_->columnWidths.weights.cend()) stored = *it;
    }
    return ColumnResolver::weights(stored, specs_);
}

QList<double> ColumnListModel::widths() const {
    return ColumnResolver::resolve(currentWeights(), specs_,
                                   ColumnResolver::available(containerWidth_, metrics_, int(specs_.size())));
}

QVariantList ColumnListModel::widthsVariant() const {
    QVariantList out;
    for (double w : widths()) out.push_back(w);
    return out;
}

QVariantList ColumnListModel::columnsVariant() const {
    QVariantList out;
    const QList<double> w = widths();
    for (qsizetype i = 0; i < specs_.size(); ++i)
        out.push_back(QVariantMap{{"id", specs_[i].id},
                                  {"title", specs_[i].title},
                                  {"width", i < w.size() ? w[i] : 0.0},
                                  {"trailing", specs_[i].trailing},
                                  {"last", i + 1 == specs_.size()}});
    return out;
}

void ColumnListModel::dragHandle(int index, double distance) {
    if (!dragBaseWidths_) dragBaseWidths_ = widths();
    if (draggingHandle_ != index) {
        draggingHandle_ = index;
        emit draggingChanged();
    }
    if (auto next = ColumnResolver::drag(*dragBaseWidths_, index, distance, specs_)) {
        liveWeights_ = *next;
        emit widthsChanged();
    }
}

void ColumnListModel::endDrag() {
    dragBaseWidths_.reset();
    if (draggingHandle_ != -1) {
        draggingHandle_ = -1;
        emit draggingChanged();
    }
    persist();
}

void ColumnListModel::persist() {
    if (liveWeights_.size() != specs_.size() || !settings_) return;
    QMap<QString, double> map;
    for (qsizetype i = 0; i < specs_.size(); ++i) {
        const double w = liveWeights_[i];
        if (std::isfinite(w) && w > 0 && w < 1) map.insert(specs_[i].id, w);
    }
    if (map.isEmpty()) return;
    const QString key = columnListKey(id_);
    settings_->columnWidths.weights.insert(key, map);
    settings_->saveSettings();
    QStringList parts;
    for (auto it = map.cbegin(); it != map.cend(); ++it)  // QMap iterates in ascending key order
        parts.push_back(it.key() + "=" + QString::asprintf("%.2f", it.value()));
    tvplog::line(QStringLiteral("[Columns] ") + key + QStringLiteral(" widths saved: ") + parts.join(' '));
}
