#include "settings-window/commandhooksmodel.hpp"

#include "calls/commandhooks.hpp"

CommandHooksModel::CommandHooksModel(QObject* parent) : QObject(parent) {}

QObject* CommandHooksModel::managerObject() const { return manager_; }
void CommandHooksModel::setManagerObject(QObject* o) { setManager(qobject_cast<CommandHookManager*>(o)); }

void CommandHooksModel::setManager(CommandHookManager* manager) {
    if (manager_) disconnect(manager_, nullptr, this, nullptr);
    manager_ = manager;
    if (manager_) connect(manager_, &CommandHookManager::settingsChanged, this, &CommandHooksModel::changed);
    emit changed();
}

bool CommandHooksModel::enabled() const { return manager_ && manager_->settings().enabled; }

void CommandHooksModel::setEnabled(bool on) {
    if (!manager_ || on == enabled()) return;
    CommandHookSettings s = manager_->settings();
    s.enabled = on;
    manager_->setSettings(s);
    manager_->saveSettings();
}

QVariantMap CommandHooksModel::templates() const {
    QVariantMap out;
    if (!manager_) return out;
    const CommandHookSettings s = manager_->settings();
    for (const auto& [event, key] : EnumTable<CallHookEvent>::cases) out.insert(QString::fromLatin1(key), s.url(event));
    return out;
}

void CommandHooksModel::setTemplate(const QString& eventKey, const QString& text) {
    if (!manager_) return;
    CommandHookSettings s = manager_->settings();
    s.hooks.insert(eventKey, text);
    manager_->setSettings(s);
    manager_->saveSettings();
}

QVariantList CommandHooksModel::events() const {
    const std::pair<const char*, const char*> rows[] = {
        {"incoming", "Incoming Call"}, {"outgoing", "Outgoing Call"}, {"answered", "Call Answered"}, {"ended", "Call Ended"}};
    QVariantList out;
    for (const auto& [key, label] : rows)
        out.push_back(QVariantMap{{QStringLiteral("key"), QString::fromLatin1(key)}, {QStringLiteral("label"), QString::fromLatin1(label)}});
    return out;
}

QVariantList CommandHooksModel::variables() const {
    const std::pair<const char*, const char*> rows[] = {
        {"%NUMBER%", "Phone number (digits)"},
        {"%CALLER%", "Display name"},
        {"%SIPURI%", "Full SIP URI"},
        {"%DIRECTION%", "'in' or 'out'"},
        {"%DURATION%", "Call duration (seconds, ended only)"},
        {"%TIMESTAMP%", "UNIX timestamp"},
        {"%CALLID%", "Internal call ID"},
        {"%ACCOUNT%", "SIP account username"},
        {"%PAI%", "P-Asserted-Identity URI"},
        {"%DIVERSION%", "Diversion URI"},
    };
    QVariantList out;
    for (const auto& [name, description] : rows)
        out.push_back(QVariantMap{{QStringLiteral("name"), QString::fromLatin1(name)},
                                  {QStringLiteral("description"), QString::fromLatin1(description)}});
    return out;
}

#include "moc_commandhooksmodel.cpp"
