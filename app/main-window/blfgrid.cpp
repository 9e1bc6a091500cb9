/*
 * Builds the grid of extension keys and their context menus from the stored entries and the live
 * extension states, and places the calls chosen there. keys() gives the view an id for each entry,
 * menu() takes that id and returns actions, and activate() takes both back to dial. Nothing is
 * cached between these calls, so each one looks the entry up again and an id that has since gone
 * does nothing. One table of supervision services feeds both the menu and the dialling, which
 * keeps their action names in step.
 */
#include "main-window/blfgrid.hpp"

#include "calls/sipmanager.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QVariantMap>

namespace {

// No manager and no entry for the extension both come out as unknown.
BLFStatus statusOf(const SIPManager* sip, const QString& extension) {
    if (!sip) return BLFStatus::unknown;
    return sip->blfStatuses().value(extension, BLFStatus::unknown);
}

// Only an extension with a call going on or coming in can be picked up, listened to or joined.
bool supervisable(BLFStatus s) { return s == BLFStatus::busy || s == BLFStatus::ringing; }

// "Bob (201) - busy"; a grey key whose state the server never gave (no notice for its
// subscription, or none it could read) says so on a line of its own.
QString tooltip(const QString& name, const QString& extension, BLFStatus status) {
    QString text = name + " (" + extension + ") - " + rawValue(status);
    if (status == BLFStatus::unknown) text += QStringLiteral("\nThe server has not said this extension's state yet.");
    return text;
}

struct Supervision {
    const char* action;
    const char* title;
    const char* icon;
    CallSupervisionMode mode;
    // Points at a field of FeatureCodes rather than holding a code, so the code is read from the
    // current settings at each use.
    QString FeatureCodes::*code;
};
// The order here is the order in the menu. The action string is what the menu hands out and
// activate() compares with.
const Supervision kSupervision[] = {
    {"pickup", "Pickup Call", "phone-forward", CallSupervisionMode::pickup, &FeatureCodes::pickupExtension},
    {"listen", "Listen", "headphones", CallSupervisionMode::listen, &FeatureCodes::listen},
    {"whisper", "Whisper", "microphone-variant", CallSupervisionMode::whisper, &FeatureCodes::whisper},
    {"barge", "Barge in", "account-multiple-plus", CallSupervisionMode::barge, &FeatureCodes::barge},
};

}  // namespace

BLFGridModel::BLFGridModel(SIPManager* sip, SettingsManager* settings, QObject* parent)
    : QObject(parent), sip_(sip), settings_(settings) {
    if (sip_) connect(sip_, &SIPManager::blfStatusesChanged, this, &BLFGridModel::keysChanged);
    if (settings_) {
        connect(settings_, &SettingsManager::blfEntriesChanged, this, &BLFGridModel::keysChanged);
        // keys() does not read the feature codes, but menu() does, so a change of codes is passed
        // on too.
        connect(settings_, &SettingsManager::featureCodesChanged, this, &BLFGridModel::keysChanged);
        connect(settings_, &SettingsManager::uiSettingsChanged, this, &BLFGridModel::keysChanged);
    }
}

QVariantList BLFGridModel::keys() const {
    QVariantList out;
    if (!settings_) return out;
    const bool hideOffline = settings_->uiSettings().hideOfflineBLF;
    for (const BLFEntry& entry : settings_->blfEntries()) {
        const BLFStatus status = statusOf(sip_, entry.extension_);
        // Unknown is not live, so with hideOffline set a key stays hidden until the server reports
        // it available, busy or ringing.
        const bool live = status == BLFStatus::available || supervisable(status);
        if (hideOffline && !live) continue;
        // The tooltip always needs a name, so an unnamed 201 reads "201 (201) - busy". The "name"
        // field below is left empty in that case, and also when the name merely repeats the
        // extension.
        const QString name = entry.displayName.isEmpty() ? entry.extension_ : entry.displayName;
        out.push_back(QVariantMap{
            {"id", entry.id.toString(QUuid::WithoutBraces)},
            {"extension", entry.extension_},
            {"name", entry.displayName.isEmpty() || entry.displayName == entry.extension_ ? QString() : entry.displayName},
            {"status", rawValue(status)},
            {"tooltip", tooltip(name, entry.extension_, status)},
        });
    }
    return out;
}

QVariantList BLFGridModel::menu(const QString& id) const {
    QVariantList out;
    if (!settings_) return out;
    for (const BLFEntry& entry : settings_->blfEntries()) {
        // Compares the same brace-less text that keys() gives out as "id"; without a match the
        // menu is empty.
        if (entry.id.toString(QUuid::WithoutBraces) != id) continue;
        out.push_back(QVariantMap{{"text", "Call " + entry.extension_}, {"action", "call"}, {"icon", "phone"}, {"separator", false}});
        // An extension that is idle or unknown gets the plain call and nothing else.
        if (!supervisable(statusOf(sip_, entry.extension_))) return out;
        const FeatureCodes codes = settings_->featureCodes();
        QVariantList items;
        for (const Supervision& s : kSupervision)  // an exchange without the code has no such service
            if (!(codes.*s.code).isEmpty())
                items.push_back(QVariantMap{{"text", s.title}, {"action", s.action}, {"icon", s.icon}, {"separator", false}});
        // The separator is added only when a service follows, so the menu never ends in a bare
        // line.
        if (!items.isEmpty()) out.push_back(QVariantMap{{"separator", true}, {"text", QString()}, {"action", QString()}});
        out += items;
        return out;
    }
    return out;
}

void BLFGridModel::activate(const QString& id, const QString& action) {
    if (!sip_ || !settings_) return;
    for (const BLFEntry& entry : settings_->blfEntries()) {
        if (entry.id.toString(QUuid::WithoutBraces) != id) continue;
        if (action == "call") {
            (void)sip_->makeCall(entry.extension_, std::nullopt, CallSupervisionMode::none, std::nullopt);
            return;
        }
        // Codes are read at the moment of the choice, so a change made while the menu was open
        // counts.
        const FeatureCodes codes = settings_->featureCodes();
        // Dials the service code with the extension right behind it: a code of *20 and extension
        // 201 make *20201. The bare extension goes along as the last argument, which a plain call
        // leaves unset.
        for (const Supervision& s : kSupervision)
            if (action == s.action) {
                (void)sip_->makeCall(codes.*s.code + entry.extension_, std::nullopt, s.mode, entry.extension_);
                return;
            }
        // The entry was found but the action is not in the table, so no call is made.
        return;
    }
}

#include "moc_blfgrid.cpp"
