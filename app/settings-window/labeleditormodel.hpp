#pragma once
// The label editor under the PBX page: display names for IVR identifiers, queues and dialled
// numbers (DIDs), one tab each, over the shared label store. Every edit is stored at once.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <array>

#include "pbx/labelmapping.hpp"

class LabelEditorModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // 0 IVR, 1 Queue, 2 DID
    Q_PROPERTY(int selectedTab READ selectedTab WRITE setSelectedTab NOTIFY changed)
    // {key, label} per stored key of the tab, keys in ascending string order.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(QString keyPlaceholder READ keyPlaceholder NOTIFY changed)
    Q_PROPERTY(int keyColumnWidth READ keyColumnWidth NOTIFY changed)
    // The tab's add row; each tab keeps its own while the editor lives.
    Q_PROPERTY(QString newKey READ newKey WRITE setNewKey NOTIFY changed)
    Q_PROPERTY(QString newLabel READ newLabel WRITE setNewLabel NOTIFY changed)
    Q_PROPERTY(bool canAdd READ canAdd NOTIFY changed)

public:
    explicit LabelEditorModel(QObject* parent = nullptr);

    // The store edited (LabelMappingManager::shared() unless set).
    void setStore(LabelMappingManager* store);

    int selectedTab() const { return tab_; }
    void setSelectedTab(int tab);
    QVariantList rows() const;
    QString emptyText() const;
    QString keyPlaceholder() const;
    int keyColumnWidth() const { return tab_ == 2 ? 120 : 100; }
    QString newKey() const { return newKey_[tab_]; }
    void setNewKey(const QString& text);
    QString newLabel() const { return newLabel_[tab_]; }
    void setNewLabel(const QString& text);
    bool canAdd() const { return !newKey().isEmpty() && !newLabel().isEmpty(); }

    Q_INVOKABLE void add();
    // A row's text field: stored as typed, even empty (the row stays).
    Q_INVOKABLE void setLabel(const QString& key, const QString& label);
    Q_INVOKABLE void remove(const QString& key);

signals:
    void changed();

private:
    QPointer<LabelMappingManager> store_;
    QMetaObject::Connection connection_;
    int tab_ = 0;
    std::array<QString, 3> newKey_;
    std::array<QString, 3> newLabel_;
};
