#include "calls/commandhooks.hpp"

#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

const QString CommandHookManager::settingsKey = QStringLiteral("commandHookSettings");
const QString CommandHookManager::unreservedCharacters =
    QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");

QByteArray CommandHookSettings::toJson() const {
    QJsonObject table;
    for (auto it = hooks.begin(); it != hooks.end(); ++it) table.insert(it.key(), it.value());
    QJsonObject record;
    record.insert(QStringLiteral("hooks"), table);
    record.insert(QStringLiteral("enabled"), enabled);
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

std::optional<CommandHookSettings> CommandHookSettings::fromJson(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject record = document.object();
    const QJsonValue table = record.value(QStringLiteral("hooks"));
    const QJsonValue enabled = record.value(QStringLiteral("enabled"));
    if (!table.isObject() || !enabled.isBool()) return std::nullopt;
    CommandHookSettings settings;
    settings.enabled = enabled.toBool();
    const QJsonObject hooks = table.toObject();
    for (auto it = hooks.begin(); it != hooks.end(); ++it) {
        if (!it.value().isString()) return std::nullopt;
        settings.hooks.insert(it.key(), it.value().toString());
    }
    return settings;
}

CommandHookManager::CommandHookManager(QObject* parent)
    : QObject(parent),
      opener_([](const QUrl& url) { QDesktopServices::openUrl(url); }),
      clock_([] { return QDateTime::currentDateTimeUtc(); }) {
    loadSettings();
}

CommandHookManager& CommandHookManager::shared() {
    static CommandHookManager* manager = new CommandHookManager();
    return *manager;
}

void CommandHookManager::setSettings(const CommandHookSettings& value) {
    if (settings_ == value) return;
    settings_ = value;
    emit settingsChanged();
}

QString CommandHookManager::percentEncoded(const QString& value) {
    // Qt's own set of characters left alone is exactly the unreserved set, and its hex is
    // upper case.
    return QString::fromLatin1(value.toUtf8().toPercentEncoding());
}

QString CommandHookManager::substituteVariables(const QString& text, const ActiveCall& call, int duration) const {
    QString account;
    if (store_) {
        const QList<SIPAccount> accounts = store_->accounts();
        if (!accounts.isEmpty()) account = accounts.first().username;
    }
    const QString timestamp = QString::number(clock_ ? clock_().toSecsSinceEpoch() : 0);
    const std::pair<QString, QString> steps[] = {
        {QStringLiteral("%NUMBER%"), percentEncoded(call.remoteAddress)},
        {QStringLiteral("%CALLER%"), percentEncoded(call.displayName)},
        {QStringLiteral("%SIPURI%"), percentEncoded(call.paiUri.value_or(QStringLiteral("sip:") + call.remoteAddress))},
        {QStringLiteral("%DIRECTION%"),
         call.direction == CallDirection::incoming ? QStringLiteral("in") : QStringLiteral("out")},
        {QStringLiteral("%DURATION%"), QString::number(duration)},
        {QStringLiteral("%TIMESTAMP%"), timestamp},
        {QStringLiteral("%CALLID%"), percentEncoded(call.id)},
        {QStringLiteral("%PAI%"), percentEncoded(call.paiUri.value_or(QString()))},
        {QStringLiteral("%DIVERSION%"), percentEncoded(call.diversionUri.value_or(QString()))},
        {QStringLiteral("%ACCOUNT%"), percentEncoded(account)},
    };
    QString filled = text;
    for (const auto& [placeholder, value] : steps) filled.replace(placeholder, value, Qt::CaseSensitive);
    return filled;
}

void CommandHookManager::executeHook(CallHookEvent event, const ActiveCall& call, int duration) {
    const CommandHookSettings current = settings();
    if (!current.enabled) return;
    const QString templateText = current.url(event);
    if (templateText.isEmpty()) return;
    const QString filled = substituteVariables(templateText, call, duration);
    const QString word = rawValue(event);
    // The address itself may carry the caller's number: it never reaches the log.
    tvplog::line(QStringLiteral("[CommandHook] ") + word + QStringLiteral(": opening the hook URL"));
    // Checked on the parsed address after filling, so no value can change what is opened
    // into another scheme or a host-less address.
    const QUrl url(filled);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty()) {
        if (opener_) opener_(url);
        return;
    }
    tvplog::line(QStringLiteral(" [CommandHook] ") + word +
                 QStringLiteral(": the hook URL is not a valid http/https address — not opened"));
}

void CommandHookManager::saveSettings() {
    QSettings defaults(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"));
    defaults.setValue(settingsKey, settings_.toJson());
}

void CommandHookManager::loadSettings() {
    const QSettings defaults(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"));
    const QVariant stored = defaults.value(settingsKey);
    if (!stored.isValid()) return;
    if (const auto read = CommandHookSettings::fromJson(stored.toByteArray())) setSettings(*read);
}

#include "moc_commandhooks.cpp"
