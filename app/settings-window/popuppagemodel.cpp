/*
 * Holds one CallPopupSettings as a working copy: load() reads it from the store, setValue()
 * changes one field of it, values() shows it to QML as a map, and a save request writes it back
 * whole. Edits stay in the copy until that request. The field names in the rows are also the keys
 * of values() and setValue(), so the three have to agree.
 */
#include "settings-window/popuppagemodel.hpp"

#include "settings/store/settingsmanager.hpp"

#include <algorithm>

namespace {

struct Flag {
    const char* field;
    bool CallPopupSettings::*member;
};

// A switch added here can be read and written by its name at once; it still needs a row below to
// be listed.
constexpr Flag kFlags[] = {
    {"enabled", &CallPopupSettings::enabled},         {"showOnIncoming", &CallPopupSettings::showOnIncoming},
    {"showOnOutgoing", &CallPopupSettings::showOnOutgoing}, {"autoClose", &CallPopupSettings::autoClose},
    {"showCallerID", &CallPopupSettings::showCallerID}, {"showDID", &CallPopupSettings::showDID},
    {"showIVR", &CallPopupSettings::showIVR},         {"showQueue", &CallPopupSettings::showQueue},
    {"showWaitTime", &CallPopupSettings::showWaitTime}, {"showIntegrationData", &CallPopupSettings::showIntegrationData},
};

QVariantMap row(const char* field, const char* label, const char* lock, const char* detail = "") {
    return {{QStringLiteral("field"), QString::fromLatin1(field)},
            {QStringLiteral("label"), QString::fromUtf8(label)},
            {QStringLiteral("detail"), QString::fromUtf8(detail)},
            {QStringLiteral("lock"), QString::fromLatin1(lock)}};
}

}  // namespace

PopupPageModel::PopupPageModel(QObject* parent) : PageModel(parent) {
    // A lock change alters no value here, but `changed` is the signal QML reads this page's
    // properties again on.
    connect(this, &PageModel::locksChanged, this, &PopupPageModel::changed);
}

void PopupPageModel::load() {
    // With no store the copy and `loaded_` stay as they were, so a page that has not loaded yet
    // still refuses to save.
    if (!settings()) return;
    settings_ = settings()->callPopupSettings();
    loaded_ = true;
    emit changed();
}

QVariantMap PopupPageModel::values() const {
    QVariantMap out;
    for (const Flag& f : kFlags) out.insert(QString::fromLatin1(f.field), settings_.*f.member);
    out.insert(QStringLiteral("autoCloseDelay"), settings_.autoCloseDelay);
    out.insert(QStringLiteral("position"), static_cast<int>(settings_.position));
    return out;
}

void PopupPageModel::setValue(const QString& field, const QVariant& value) {
    for (const Flag& f : kFlags)
        if (field == QLatin1String(f.field)) settings_.*f.member = value.toBool();
    // A value that is no number converts to 0 and is held at 1; 90 becomes 60.
    if (field == QLatin1String("autoCloseDelay")) settings_.autoCloseDelay = std::clamp(value.toInt(), kDelayMin, kDelayMax);
    if (field == QLatin1String("position")) {
        const int index = value.toInt();
        // An index outside the enum is dropped and the old position stays. The bound relies on
        // `center` being the last case.
        if (index >= 0 && index <= static_cast<int>(PopupPosition::center)) settings_.position = static_cast<PopupPosition>(index);
    }
    // Sent even when the value was clamped or dropped, so that a control showing the refused input
    // is told to read the copy again.
    emit changed();
}

QStringList PopupPageModel::positions() const {
    QStringList out;
    // values() gives the position as the enum's number, so the table has to list the cases in that
    // order, from 0, for the number to be a place in this list.
    for (const auto& [value, text] : EnumTable<PopupPosition>::cases) out << QString::fromLatin1(text);
    return out;
}

QVariantList PopupPageModel::behaviorRows() const {
    return {row("enabled", "Enable Call Popup", "popup.enabled", "Show a floating window for incoming and outgoing calls"),
            row("showOnIncoming", "Show for Incoming Calls", "popup.show_on_incoming"),
            row("showOnOutgoing", "Show for Outgoing Calls", "popup.show_on_outgoing"),
            row("position", "Position", "popup.position"),
            row("autoClose", "Auto-Close After Call Ends", "popup.auto_close"),
            row("autoCloseDelay", "Close After: ", "popup.auto_close_delay")};
}

QVariantList PopupPageModel::displayRows() const {
    return {row("showCallerID", "Show Caller ID", "popup.show_caller_id"),
            row("showDID", "Show DID (Inbound Number)", "popup.show_did"),
            row("showIVR", "Show IVR Selection", "popup.show_ivr"),
            row("showQueue", "Show Queue Name", "popup.show_queue"),
            row("showWaitTime", "Show Queue Wait Time", "popup.show_wait_time"),
            row("showIntegrationData", "Show Integration Data (CRM)", "popup.show_integration_data")};
}

void PopupPageModel::saveRequested() {
    // Before the stored record was read, the page's defaults must never replace it.
    if (!loaded_ || !settings()) return;
    // Handed over before saveSettings(), which would otherwise write the record of before.
    settings()->setCallPopupSettings(settings_);
    settings()->saveSettings();
}

#include "moc_popuppagemodel.cpp"
