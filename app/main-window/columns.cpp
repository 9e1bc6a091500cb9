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

const QList<ColumnShape>& columnShapes(ColumnListID id) {
    // The least widths leave room to drag in the window's least size (360 points); a title
    // wider than its column's least width raises it. At the window's first size (440 points:
    // about 296 for the four columns) the default shares show a ten-digit number, the longest
    // outcome ("unavailable", "no response"), the time or date and a name of a dozen letters
    // whole.
    static const QList<ColumnShape> history{{"name", "Name", 0.30, 50, false},
                                           {"number", "Number", 0.27, 56, false},
                                           {"duration", "Duration", 0.24, 44, true},
                                           {"when", "When", 0.19, 44, true}};
    static const QList<ColumnShape> contacts{{"name", "Name", 0.55, 90, false}, {"phone", "Phone", 0.45, 90, false}};
    static const QList<ColumnShape> messages{{"contact", "Contact", 0.34, 80, false},
                                            {"message", "Message", 0.44, 90, false},
                                            {"when", "When", 0.22, 52, true}};
    static const QList<ColumnShape> missed{{"cid", "Caller", 0.34, 70, false},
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

QList<double> weights(const std::optional<QMap<QString, double>>& stored, const QList<ColumnShape>& shapes) {
    QList<double> result;
    QList<double> defaults;
    for (const ColumnShape& shape : shapes) {
        defaults.push_back(shape.defaultWeight);
        double w = shape.defaultWeight;
        if (stored && !stored->isEmpty()) {
            const auto it = stored->constFind(shape.id);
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

QList<double> resolve(const QList<double>& weightsIn, const QList<ColumnShape>& shapes, double availableIn) {
    if (shapes.isEmpty()) return {};
    if (weightsIn.size() != shapes.size()) {
        QList<double> defaults;
        for (const ColumnShape& shape : shapes) defaults.push_back(shape.defaultWeight);
        return resolve(defaults, shapes, availableIn);
    }
    const double available = std::isfinite(availableIn) && availableIn > 0 ? availableIn : 0;
    double minSum = 0;
    for (const ColumnShape& shape : shapes) minSum += shape.minWidth;
    QList<double> widths;
    if (minSum >= available) {
        for (const ColumnShape& shape : shapes) widths.push_back(shape.minWidth);
        return widths;
    }
    for (qsizetype i = 0; i < shapes.size(); ++i) widths.push_back(std::max(shapes[i].minWidth, available * weightsIn[i]));
    double sum = 0;
    for (double w : widths) sum += w;
    const double overflow = sum - available;
    if (overflow > 0) {
        double totalSlack = 0;
        for (qsizetype i = 0; i < shapes.size(); ++i) totalSlack += widths[i] - shapes[i].minWidth;
        if (totalSlack > 0) {
            for (qsizetype i = 0; i < shapes.size(); ++i)
                widths[i] -= overflow * (widths[i] - shapes[i].minWidth) / totalSlack;
        }
    }
    sum = 0;
    for (double w : widths) sum += w;
    widths.back() += available - sum;
    return widths;
}

std::optional<QList<double>> drag(const QList<double>& baseWidths, int index, double translation,
                                  const QList<ColumnShape>& shapes) {
    if (baseWidths.size() != shapes.size() || index < 0 || index >= shapes.size() || index + 1 >= baseWidths.size() ||
        !std::isfinite(translation))
        return std::nullopt;
    const double left = baseWidths[index];
    const double pair = left + baseWidths[index + 1];
    const double lowest = shapes[index].minWidth;
    const double highest = pair - shapes[index + 1].minWidth;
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
    : QObject(parent), id_(id), shapes_(columnShapes(id)), metrics_(columnMetrics(id)), settings_(settings) {}

void ColumnListModel::setContainerWidth(double width) {
    if (qFuzzyCompare(width + 1, containerWidth_ + 1)) return;
    containerWidth_ = width;
    emit widthsChanged();
}

QList<double> ColumnListModel::currentWeights() const {
    if (liveWeights_.size() == shapes_.size()) return liveWeights_;
    std::optional<QMap<QString, double>> stored;
    if (settings_) {
        const auto it = settings_->columnWidths.weights.constFind(columnListKey(id_));
        if (it != settings_->columnWidths.weights.cend()) stored = *it;
    }
    return ColumnResolver::weights(stored, shapes_);
}

QList<ColumnShape> ColumnListModel::shapes() const {
    QList<ColumnShape> out = shapes_;
    for (qsizetype i = 0; i < out.size() && i < titleWidths_.size(); ++i)
        out[i].minWidth = std::max(out[i].minWidth, titleWidths_[i]);
    return out;
}

void ColumnListModel::setTitleWidth(int index, double width) {
    if (index < 0 || index >= shapes_.size() || !std::isfinite(width) || width < 0) return;
    // Whole points, and never more than the widest a column could be: a title measured in a
    // huge font must not push every other column out of the table.
    const double measured = std::min(std::ceil(width), 240.0);
    if (titleWidths_.size() != shapes_.size()) titleWidths_ = QList<double>(shapes_.size(), 0.0);
    if (titleWidths_[index] == measured) return;
    titleWidths_[index] = measured;
    emit widthsChanged();
}

QList<double> ColumnListModel::widths() const {
    return ColumnResolver::resolve(currentWeights(), shapes(),
                                   ColumnResolver::available(containerWidth_, metrics_, int(shapes_.size())));
}

QVariantList ColumnListModel::widthsVariant() const {
    QVariantList out;
    for (double w : widths()) out.push_back(w);
    return out;
}

QVariantList ColumnListModel::columnsVariant() const {
    QVariantList out;
    for (qsizetype i = 0; i < shapes_.size(); ++i)
        out.push_back(QVariantMap{{"id", shapes_[i].id},
                                  {"title", shapes_[i].title},
                                  {"trailing", shapes_[i].trailing},
                                  {"last", i + 1 == shapes_.size()}});
    return out;
}

void ColumnListModel::dragHandle(int index, double distance) {
    if (!dragBaseWidths_) dragBaseWidths_ = widths();
    if (draggingHandle_ != index) {
        draggingHandle_ = index;
        emit draggingChanged();
    }
    if (auto next = ColumnResolver::drag(*dragBaseWidths_, index, distance, shapes())) {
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
    if (liveWeights_.size() != shapes_.size() || !settings_) return;
    QMap<QString, double> map;
    for (qsizetype i = 0; i < shapes_.size(); ++i) {
        const double w = liveWeights_[i];
        if (std::isfinite(w) && w > 0 && w < 1) map.insert(shapes_[i].id, w);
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

#include "moc_columns.cpp"
