/*
 * Plain state for QML bindings to follow. A write through the property system emits the NOTIFY
 * signal when the value changes, but a direct write to a C++ member emits nothing, so the caller
 * must then emit the signal itself.
 */
#pragma once
// Stand-ins for the update and provisioning managers, which the main window reads only
// through these named, notifying properties.
#include <QObject>
#include <QString>
#include <QVariantMap>

class FakeUpdateManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool updateAvailable MEMBER updateAvailable NOTIFY updateAvailableChanged)
    Q_PROPERTY(QString latestVersion MEMBER latestVersion NOTIFY latestVersionChanged)
    Q_PROPERTY(bool showUpdateDialog MEMBER showUpdateDialog NOTIFY showUpdateDialogChanged)
    Q_PROPERTY(QString channel MEMBER channel NOTIFY channelChanged)
public:
    QString channel = QStringLiteral("stable");
    bool updateAvailable = false;
    QString latestVersion;
    bool showUpdateDialog = false;
signals:
    void updateAvailableChanged();
    void latestVersionChanged();
    void showUpdateDialogChanged();
    void channelChanged();
};

class FakeProvisioningManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool smcStatusReceived MEMBER smcStatusReceived NOTIFY smcChanged)
    Q_PROPERTY(bool smcEnabled MEMBER smcEnabled NOTIFY smcChanged)
    Q_PROPERTY(QVariantMap smcStats MEMBER smcStats NOTIFY smcChanged)
public:
    bool smcStatusReceived = false;
    bool smcEnabled = false;
    QVariantMap smcStats;
    // Writes all three values before the single signal, so a listener cannot see a half-made
    // change.
    void set(bool received, bool enabled, int missedToday, int stillOpen) {
        smcStatusReceived = received;
        smcEnabled = enabled;
        // Replaces the whole map: set(true, true, 3, 1) gives missedToday 3, stillOpen 1 and
        // resolutionRate 0.
        smcStats = {{QStringLiteral("missedToday"), missedToday}, {QStringLiteral("stillOpen"), stillOpen},
                    {QStringLiteral("resolutionRate"), 0}};
        emit smcChanged();
    }
signals:
    void smcChanged();
};
