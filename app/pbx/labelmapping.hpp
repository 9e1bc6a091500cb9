#pragma once
// The user's friendly names for the exchange's technical ones: IVR contexts, names and
// selections, queues and dialled numbers (DIDs). Kept in the user defaults as JSON objects,
// one per map, and turned into the one line the pop-ups show for a call's IVR path.
// Keys are used exactly as the exchange reports them: no trimming or case folding.
#include "settings/models/callmodels.hpp"

#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QSettings;

class LabelMappingManager : public QObject {
    Q_OBJECT
public:
    using LabelMap = QMap<QString, QString>;
    using Store = std::function<std::unique_ptr<QSettings>()>;

    static constexpr const char* ivrLabelsKey = "com.talvane.phone.ivrLabels";
    static constexpr const char* queueLabelsKey = "com.talvane.phone.queueLabels";
    static constexpr const char* didLabelsKey = "com.talvane.phone.didLabels";

    // The instance of the launch, over the application's user defaults; made on first use.
    static LabelMappingManager& shared();

    // Loads the three maps from `store` (the application's user defaults when none).
    explicit LabelMappingManager(Store store = {}, QObject* parent = nullptr);
    ~LabelMappingManager() override;

    const LabelMap& ivrLabels() const { return ivrLabels_; }
    const LabelMap& queueLabels() const { return queueLabels_; }
    const LabelMap& didLabels() const { return didLabels_; }
    // Direct edits of the labels page, followed by saveMappings().
    LabelMap& ivrLabels() { return ivrLabels_; }
    LabelMap& queueLabels() { return queueLabels_; }
    LabelMap& didLabels() { return didLabels_; }

    // A label that is blank once trimmed removes the entry; any other is stored as given.
    // Each saves all three maps.
    void setIVRLabel(const QString& key, const QString& label);
    void setQueueLabel(const QString& key, const QString& label);
    void setDIDLabel(const QString& key, const QString& label);

    std::optional<QString> getIVRLabel(const QString& key) const;
    std::optional<QString> getQueueLabel(const QString& key) const;
    std::optional<QString> getDIDLabel(const QString& key) const;

    void saveMappings();
    // The full local wipe: all three maps emptied and saved.
    void clearAll();

    // The display line of a call's IVR path (its steps, else its single fields).
    std::optional<QString> ivrDisplay(const std::optional<CallInfo>& info) const;
    // One IVR step: "<label or name> · key <n>".
    std::optional<QString> ivrDisplay(const std::optional<QString>& name, const std::optional<QString>& selection,
                                      const std::optional<QString>& context) const;

signals:
    void labelsChanged();

private:
    void set(LabelMap& map, const QString& key, const QString& label);

    Store store_;
    LabelMap ivrLabels_;
    LabelMap queueLabels_;
    LabelMap didLabels_;
};
