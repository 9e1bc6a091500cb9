#pragma once
// The settings window's shell: which page is on show, the administrator-lock banner, and
// the Cancel / Apply / Save buttons that ask the page on show to save.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class SettingsManager;

class SettingsWindowModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The sidebar, top to bottom: {title, icon, built, dividerAfter}. Pages not built yet
    // are listed and cannot be chosen.
    Q_PROPERTY(QVariantList pages READ pages CONSTANT)
    Q_PROPERTY(QString selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
    // The page the content column shows for `selectedTab`.
    Q_PROPERTY(QString shownPage READ shownPage NOTIFY selectedTabChanged)
    Q_PROPERTY(QStringList lockedNames READ lockedNames WRITE setLockedNames NOTIFY lockedNamesChanged)
    Q_PROPERTY(bool showLockBanner READ showLockBanner NOTIFY lockedNamesChanged)
    // The settings store, for the note on where secrets are kept.
    Q_PROPERTY(QObject* settingsManager READ settingsObject WRITE setSettingsObject NOTIFY secretsNoteChanged)
    // Said once in the window while secrets are protected only by file permissions: above the
    // page on show, except on the Accounts page, whose account editor says it beside the
    // password instead.
    Q_PROPERTY(QString secretsNote READ secretsNote NOTIFY secretsNoteChanged)
    Q_PROPERTY(bool showSecretsBanner READ showSecretsBanner NOTIFY secretsNoteChanged)
    // False while the page on show holds a field that cannot be saved: Apply and Save wait.
    Q_PROPERTY(bool canSave READ canSave NOTIFY canSaveChanged)

public:
    explicit SettingsWindowModel(QObject* parent = nullptr);

    static const QStringList& builtPages();
    static constexpr int kMinWidth = 700, kMaxWidth = 1200, kDefaultWidth = 900;
    static constexpr int kMinHeight = 480, kMaxHeight = 900, kDefaultHeight = 620;
    static constexpr int kSaveCloseDelayMs = 150;

    QVariantList pages() const;
    QString selectedTab() const { return selectedTab_; }
    void setSelectedTab(const QString& title);
    QString shownPage() const;
    Q_INVOKABLE bool isSelected(const QString& title) const { return title == selectedTab_; }

    QStringList lockedNames() const { return lockedNames_; }
    void setLockedNames(const QStringList& names);
    bool showLockBanner() const { return !lockedNames_.isEmpty(); }
    Q_INVOKABLE bool isLocked(const QString& name) const { return lockedNames_.contains(name); }

    QString secretsNote() const;
    bool showSecretsBanner() const { return !secretsNote().isEmpty() && shownPage() != QStringLiteral("Accounts"); }
    void setSettings(SettingsManager* settings);

    bool canSave() const { return blockers_.isEmpty(); }
    // A page's form says whether it can be saved; `who` names the form so two forms of one
    // page do not undo each other.
    void setSaveBlocked(const QObject* who, bool blocked);

    Q_INVOKABLE void cancel();
    Q_INVOKABLE void apply();
    Q_INVOKABLE void save();

signals:
    void selectedTabChanged();
    void lockedNamesChanged();
    void canSaveChanged();
    void secretsNoteChanged();
    // Every page that holds edits saves them when this arrives.
    void settingsSaveRequested();
    // The window is to close now.
    void closeRequested();

private:
    QObject* settingsObject() const;
    void setSettingsObject(QObject* o);

    QPointer<SettingsManager> settings_;
    QMetaObject::Connection notesConnection_;
    QString selectedTab_ = QStringLiteral("Accounts");
    QStringList lockedNames_;
    QList<const QObject*> blockers_;
};
