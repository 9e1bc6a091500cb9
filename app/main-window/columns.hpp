#pragma once
// Tables with resizable columns (history, contacts, messages, missed calls): the column
// tables, the arithmetic from stored proportions to point widths and back, and the
// view-model a table header drives. Widths are stored as weights (fractions of the width
// the columns have), so a table keeps its proportions when the window is resized.
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

class SettingsManager;

struct ColumnShape {
    QString id;
    QString title;
    double defaultWeight = 0;
    double minWidth = 0;
    bool trailing = false;  // the title sits at the column's trailing edge
};

struct ColumnMetrics {
    double leadingInset = 0;
    double trailingInset = 0;
    double spacing = 0;
    double horizontalPadding = 0;
};

// The tables' keys in the stored weights.
enum class ColumnListID { history, contacts, messages, missed };
QString columnListKey(ColumnListID id);
std::optional<ColumnListID> columnListFromKey(const QString& key);
const QList<ColumnShape>& columnShapes(ColumnListID id);
ColumnMetrics columnMetrics(ColumnListID id);

namespace ColumnResolver {
// One weight per column from one table's stored map: stored values that are finite and within
// 0.02...0.96 replace the defaults column by column, then the weights are scaled to add up to 1.
QList<double> weights(const std::optional<QMap<QString, double>>& stored, const QList<ColumnShape>& shapes);
// Point widths that add up to `available` exactly, each at least its column's minimum (when
// the minimums alone do not fit, every column gets its minimum and the table overflows).
QList<double> resolve(const QList<double>& weights, const QList<ColumnShape>& shapes, double available);
// The weights after dragging the handle right of column `index` by `translation` points from
// `baseWidths`: the two neighbours trade width within their minimums, the rest keep theirs.
std::optional<QList<double>> drag(const QList<double>& baseWidths, int index, double translation,
                                  const QList<ColumnShape>& shapes);
// The available width of a container `containerWidth` wide.
double available(double containerWidth, const ColumnMetrics& metrics, int columnCount);
}  // namespace ColumnResolver

// One table's header and widths: the view sets the container width, reads `columns` (id,
// title, trailing, last: fixed for the table's life, so a header made from them keeps its
// handles through a drag) and `widths` (one per column), and reports drags of its handles.
class ColumnListModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the list's view-model")
    Q_PROPERTY(double containerWidth READ containerWidth WRITE setContainerWidth NOTIFY widthsChanged)
    Q_PROPERTY(QVariantList widths READ widthsVariant NOTIFY widthsChanged)
    Q_PROPERTY(QVariantList columns READ columnsVariant CONSTANT)
    Q_PROPERTY(double leadingInset READ leadingInset CONSTANT)
    Q_PROPERTY(double trailingInset READ trailingInset CONSTANT)
    Q_PROPERTY(double spacing READ spacing CONSTANT)
    Q_PROPERTY(double horizontalPadding READ horizontalPadding CONSTANT)
    Q_PROPERTY(int draggingHandle READ draggingHandle NOTIFY draggingChanged)

public:
    ColumnListModel(ColumnListID id, SettingsManager* settings, QObject* parent = nullptr);

    double containerWidth() const { return containerWidth_; }
    void setContainerWidth(double width);
    QList<double> widths() const;
    QVariantList widthsVariant() const;
    QVariantList columnsVariant() const;
    double leadingInset() const { return metrics_.leadingInset; }
    double trailingInset() const { return metrics_.trailingInset; }
    double spacing() const { return metrics_.spacing; }
    double horizontalPadding() const { return metrics_.horizontalPadding; }
    int draggingHandle() const { return draggingHandle_; }
    QList<double> liveWeights() const { return liveWeights_; }

    // A change of the drag on the handle after column `index`, `distance` points from where
    // the drag began (a press without movement counts); the widths of the first change are
    // frozen, so the result never drifts however many changes arrive.
    Q_INVOKABLE void dragHandle(int index, double distance);
    // The drag ended: the live proportions are stored in the settings file.
    Q_INVOKABLE void endDrag();
    // The width the view measured for column `index`'s title in the header's font: the
    // column never gets narrower than that, so its title reads whole in any font.
    Q_INVOKABLE void setTitleWidth(int index, double width);
    // The columns with their minimums raised to their measured titles.
    QList<ColumnShape> shapes() const;

signals:
    void widthsChanged();
    void draggingChanged();

private:
    QList<double> currentWeights() const;
    void persist();

    ColumnListID id_;
    QList<ColumnShape> shapes_;
    QList<double> titleWidths_;
    ColumnMetrics metrics_;
    QPointer<SettingsManager> settings_;
    double containerWidth_ = 0;
    QList<double> liveWeights_;
    std::optional<QList<double>> dragBaseWidths_;
    int draggingHandle_ = -1;
};
