#pragma once
// Command hooks: a web address the user sets per call event. When the event happens its
// placeholders are filled with the call's values and the address is handed to the system's
// default handler; no request is sent from here and no shell ever runs.
#include "settings/models/callmodels.hpp"
#include "settings/models/enums.hpp"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class SettingsManager;

enum class CallHookEvent { incoming, outgoing, answered, ended };
template <>
struct EnumTable<CallHookEvent> {
    static constexpr std::array cases = {
        std::pair{CallHookEvent::incoming, "incoming"}, std::pair{CallHookEvent::outgoing, "outgoing"},
        std::pair{CallHookEvent::answered, "answered"}, std::pair{CallHookEvent::ended, "ended"}};
};

struct CommandHookSettings {
    // Event raw value to address template; an absent or empty entry is no hook.
    QMap<QString, QString> hooks;
    bool enabled = false;

    QString url(CallHookEvent event) const { return hooks.value(rawValue(event)); }

    // Compact JSON with the keys "hooks" and "enabled".
    QByteArray toJson() const;
    // None when either key is missing or holds a value of another type (a hook template
    // that is not text included).
    static std::optional<CommandHookSettings> fromJson(const QByteArray& json);

    bool operator==(const CommandHookSettings&) const = default;
};

class CommandHookManager : public QObject {
    Q_OBJECT
public:
    // Hands an accepted address to its handler; the system's default handler unless replaced.
    using Opener = std::function<void(const QUrl&)>;

    // The user-defaults key the settings are stored under.
    static const QString settingsKey;
    // The characters a value keeps as they are when it is put into a template (RFC 3986's
    // unreserved characters); every other byte of its UTF-8 form is written %XX.
    static const QString unreservedCharacters;

    // Loads the stored settings.
    explicit CommandHookManager(QObject* parent = nullptr);
    // The manager of this launch, created on first use.
    static CommandHookManager& shared();

    virtual CommandHookSettings settings() const { return settings_; }
    void setSettings(const CommandHookSettings& value);

    // The template with its ten placeholders filled in for the call.
    virtual QString substituteVariables(const QString& text, const ActiveCall& call, int duration) const;
    // Runs the event's hook: fills it and opens it when it is an http(s) address with a host.
    virtual void executeHook(CallHookEvent event, const ActiveCall& call, int duration);
    virtual void saveSettings();
    virtual void loadSettings();

    // Seams: where accepted addresses go, the clock of "%TIMESTAMP%", and the store whose
    // first account names "%ACCOUNT%" (none: the placeholder becomes empty).
    void setOpener(Opener opener) { opener_ = std::move(opener); }
    void setClock(std::function<QDateTime()> clock) { clock_ = std::move(clock); }
    void setSettingsStore(SettingsManager* store) { store_ = store; }

    // The text put in place of a percent-encoded placeholder.
    static QString percentEncoded(const QString& value);

signals:
    void settingsChanged();

private:
    CommandHookSettings settings_;
    Opener opener_;
    std::function<QDateTime()> clock_;
    SettingsManager* store_ = nullptr;
};
