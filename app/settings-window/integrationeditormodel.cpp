/*
 * Edits one CRM integration record as a working copy. loadRecord takes the stored record into
 * given_ and its name, switch and values into separate fields, which the page reads and changes;
 * label, hint and masked decide how each key is presented. Saving merges the fields back over
 * given_, writes the settings store, then shuts the running integration down and starts it again
 * one event-loop turn later. Status texts come from the manager's status table, while
 * runHealthTest tries the values on screen with a client of its own. Nearly everything depends on
 * given_, which stays empty until both the settings and a matching id are there.
 */
#include "settings-window/integrationeditormodel.hpp"

#include "pbx-crm/customapi.hpp"
#include "pbx-crm/integrationmanager.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QTimer>

#include <span>

namespace {

// The strings are UTF-8 literals that live as long as the program, so pointers to rows can be
// handed around freely. A null hint means the row has none.
struct Row {
    const char* key;
    const char* label;
    const char* hint;
};

// Row order matters: connectionKeys returns the keys in this order. The keys must match those of
// the record's settings map.
constexpr Row kOdooRows[] = {
    {"url", "Odoo address",
     "The address you type in the browser, e.g. crm.example.com:8069. Plain http:// only inside a local network."},
    {"database", "Database", "The database name shown on the Odoo login page — one server can hold several."},
    {"username", "User", "The e-mail this operator signs in to Odoo with."},
    {"password", "Password or API key", "The sign-in password, or an Odoo API key — the key is the safer choice."},
};
constexpr Row kHubSpotRows[] = {
    {"api_key", "Private app token", "Created in HubSpot under Settings → Integrations → Private apps."},
};
// Serves the custom kind, which has no table in kindRows, and is also the fallback for keys that a
// kind's own table lacks.
constexpr Row kGeneralRows[] = {
    {"url", "Server address", "The base address of your own service, e.g. https://crm.example.com/talvane"},
    {"lookup_url", "Address for caller lookup",
     "Optional. Put {phone} where the number goes: https://crm.example.com/who?number={phone}"},
    {"api_key", "Access token", "Sent as an Authorization header on every request."},
    {"headers", "Extra headers", "Optional, in JSON: {\"X-Site\": \"cluj\"}"},
    {"event_url", "Address for call events", "Where the app announces what happens with each call."},
    {"hmac_secret", "Signing secret",
     "Optional. Every announcement is signed with it, so your service can tell it really came from us."},
    {"events_enabled", "Announce calls to this address", nullptr},
    {"event_ringing", "An incoming call starts ringing", nullptr},
    {"event_answered", "A call is answered", nullptr},
    {"event_ended", "A call ends", nullptr},
    {"event_missed", "A call is missed", nullptr},
    {"event_outgoing", "An outgoing call starts", nullptr},
    {"event_rejected", "A call is rejected", nullptr},
    {"event_answered_elsewhere", "A colleague picks it up instead", nullptr},
};

const Row* findRow(std::span<const Row> rows, const QString& key) {
    for (const Row& r : rows)
        if (key == QLatin1String(r.key)) return &r;
    return nullptr;
}

// Custom, Salesforce and Zoho get an empty span, so connectionKeys is empty for them and label and
// hint go straight to kGeneralRows.
std::span<const Row> kindRows(IntegrationType type) {
    switch (type) {
    case IntegrationType::odoo: return kOdooRows;
    case IntegrationType::hubspot: return kHubSpotRows;
    default: return {};
    }
}

// Without a default case, a compiler that warns about unhandled enum values points here when a
// kind is added; until then it would read as "custom".
const char* kindWord(IntegrationType type) {
    switch (type) {
    case IntegrationType::odoo: return "odoo";
    case IntegrationType::hubspot: return "hubspot";
    case IntegrationType::salesforce: return "salesforce";
    case IntegrationType::zoho: return "zoho";
    case IntegrationType::custom: break;
    }
    return "custom";
}

}  // namespace

IntegrationEditorModel::IntegrationEditorModel(QObject* parent) : PageModel(parent) {}
// Defined here because health_ deletes its client, which needs the complete type from
// customapi.hpp.
IntegrationEditorModel::~IntegrationEditorModel() = default;

QObject* IntegrationEditorModel::managerObject() const { return manager_; }
void IntegrationEditorModel::setManagerObject(QObject* o) { setManager(qobject_cast<IntegrationManager*>(o)); }

void IntegrationEditorModel::setManager(IntegrationManager* manager) {
    // The old manager is disconnected first, so its status changes no longer refresh this page
    // once another one is set.
    if (manager_) disconnect(manager_, nullptr, this, nullptr);
    manager_ = manager;
    if (manager_) connect(manager_, &IntegrationManager::integrationStatusesChanged, this, &IntegrationEditorModel::changed);
    emit changed();
}

void IntegrationEditorModel::servicesReady() { loadRecord(); }

void IntegrationEditorModel::setIntegrationId(const QString& id) {
    // Setting the same id again must not reload, as loadRecord would throw away unsaved edits.
    if (id == id_) return;
    id_ = id;
    loadRecord();
}

// Runs on a new id and again when the services are ready, so an id set early is picked up later.
// With an empty or unknown id, given_ stays empty and the fields are cleared. The loop runs to the
// end, so of two records with the same id the last one wins.
void IntegrationEditorModel::loadRecord() {
    given_.reset();
    if (settings() && !id_.isEmpty()) {
        const QUuid id = QUuid::fromString(id_);
        for (const IntegrationConfig& c : settings()->integrations())
            if (c.id == id) given_ = c;
    }
    // Unsaved edits of another record go; the test's result stays.
    name_ = given_ ? given_->name : QString();
    enabled_ = given_ && given_->enabled;
    settings_ = given_ ? given_->settings : QMap<QString, SecretText>();
    emit changed();
}

QString IntegrationEditorModel::kind() const { return given_ ? QString::fromLatin1(kindWord(given_->type)) : QString(); }

QString IntegrationEditorModel::kindName() const {
    if (!given_) return {};
    switch (given_->type) {
    case IntegrationType::odoo: return QStringLiteral("Odoo");
    case IntegrationType::hubspot: return QStringLiteral("HubSpot");
    case IntegrationType::salesforce: return QStringLiteral("Salesforce");
    case IntegrationType::zoho: return QStringLiteral("Zoho");
    case IntegrationType::custom: break;
    }
    return QStringLiteral("Your own service");
}

QString IntegrationEditorModel::kindDescription() const {
    if (!given_) return {};
    switch (given_->type) {
    case IntegrationType::odoo:
    case IntegrationType::hubspot:
        return QStringLiteral("When a call comes in, the number is looked up here and the caller's details are shown on the "
                              "call card. Nothing is written back.");
    case IntegrationType::custom:
        return QStringLiteral("Your own service can be asked who is calling, and told what happens with each call.");
    default: return {};
    }
}

// Records of these kinds can still be shown, but saveIntegration stores them as disabled, and
// setEnabledByUser and test return without doing anything.
bool IntegrationEditorModel::removedKind() const {
    return given_ && (given_->type == IntegrationType::salesforce || given_->type == IntegrationType::zoho);
}

QStringList IntegrationEditorModel::connectionKeys() const {
    QStringList out;
    if (given_)
        for (const Row& r : kindRows(given_->type)) out << QString::fromLatin1(r.key);
    return out;
}

void IntegrationEditorModel::setName(const QString& name) {
    if (name == name_) return;
    name_ = name;
    emit changed();
}

// The kind's own wording comes first, then the general one, then a label made from the key. So
// "api_key" reads "Private app token" for HubSpot and "Access token" for a custom service, while
// an unlisted "session_timeout" becomes "Session Timeout".
QString IntegrationEditorModel::label(const QString& key) const {
    if (given_)
        if (const Row* r = findRow(kindRows(given_->type), key)) return QString::fromUtf8(r->label);
    if (const Row* r = findRow(kGeneralRows, key)) return QString::fromUtf8(r->label);
    QStringList words = key.split(u'_');
    for (QString& w : words)
        if (!w.isEmpty()) w = w.left(1).toUpper() + w.mid(1).toLower();
    return words.join(u' ');
}

QString IntegrationEditorModel::hint(const QString& key) const {
    const Row* r = given_ ? findRow(kindRows(given_->type), key) : nullptr;
    if (!r) r = findRow(kGeneralRows, key);
    return r && r->hint ? QString::fromUtf8(r->hint) : QString();
}

// A custom service masks exactly two keys, so its other fields stay readable. Other kinds, or no
// record, go by parts of the name in any letter case: "api_key" is masked through "key",
// "username" is not.
bool IntegrationEditorModel::masked(const QString& key) const {
    if (given_ && given_->type == IntegrationType::custom)
        return key == QLatin1String("api_key") || key == QLatin1String("hmac_secret");
    const QString lower = key.toLower();
    return lower.contains(QLatin1String("password")) || lower.contains(QLatin1String("secret")) || lower.contains(QLatin1String("key"));
}

// Masked entries are left out, so their text is not part of this map; storedSecrets tells which of
// them hold a value.
QVariantMap IntegrationEditorModel::values() const {
    QVariantMap out;
    for (auto it = settings_.cbegin(); it != settings_.cend(); ++it)
        if (!masked(it.key())) out.insert(it.key(), it.value().toString());
    return out;
}

QStringList IntegrationEditorModel::storedSecrets() const {
    QStringList out;
    for (auto it = settings_.cbegin(); it != settings_.cend(); ++it)
        if (masked(it.key()) && !it.value().isEmpty()) out << it.key();
    return out;
}

void IntegrationEditorModel::setValue(const QString& key, const QString& text) {
    settings_.insert(key, SecretText::fromString(text));
    emit changed();
}

// Only the exact text "true" counts as on. A missing key, "True" or "1" reads as off.
bool IntegrationEditorModel::boolValue(const QString& key) const {
    const auto it = settings_.constFind(key);
    return it != settings_.cend() && it->toString() == QLatin1String("true");
}

void IntegrationEditorModel::setBoolValue(const QString& key, bool on) {
    setValue(key, on ? QStringLiteral("true") : QStringLiteral("false"));
}

// Needs given_ to be set, which callers check first. Starting from the stored record keeps what
// the page does not edit, such as the id, the type and the provisioning flag.
IntegrationConfig IntegrationEditorModel::edited(bool enabled) const {
    IntegrationConfig copy = *given_;
    copy.name = name_;
    copy.enabled = enabled;
    copy.settings = settings_;
    return copy;
}

// Presence counts as well as text: a key missing on one side and stored as an empty string on the
// other is a difference, while a key missing on both sides is not. The text is compared only when
// both have the key, so an end iterator is never read.
bool IntegrationEditorModel::differs(const QMap<QString, SecretText>& a, const QMap<QString, SecretText>& b, const QString& key) {
    const auto ia = a.constFind(key), ib = b.constFind(key);
    const bool ha = ia != a.cend(), hb = ib != b.cend();
    if (ha != hb) return true;
    return ha && !(ia->toString() == ib->toString());
}

void IntegrationEditorModel::saveIntegration() {
    if (!given_ || !settings()) return;
    IntegrationConfig copy = edited(removedKind() ? false : enabled_);
    if (copy.managedByProvisioning || copy.name == QLatin1String("Provisioned Odoo")) {
        // Marks a provisioned record once the user changes its sign-in. This has to compare before
        // given_ is replaced below, since afterwards both sides would be equal. The flag is only
        // ever set here, so a later save without changes keeps it.
        if (differs(given_->settings, settings_, QStringLiteral("username")) ||
            differs(given_->settings, settings_, QStringLiteral("password")))
            copy.credentialsOverridden = true;
    }
    settings()->updateIntegration(copy);
    // The saved record becomes the new baseline for the next comparison.
    given_ = copy;
    if (manager_) manager_->shutdownIntegration(copy.id);
    if (enabled_ && manager_) {
        QPointer<IntegrationManager> registry(manager_);
        // The start waits for the next event-loop turn, after the shutdown call has returned. The
        // copy is captured by value, so later edits do not reach it. The timer is dropped if this
        // model goes first, and the QPointer covers the manager going first.
        QTimer::singleShot(0, this, [registry, copy] {
            if (registry) registry->initializeIntegration(copy);
        });
    }
    emit changed();
}

void IntegrationEditorModel::saveRequested() { saveIntegration(); }

// Takes effect at once, without a save. The edited name and values go to the store along with the
// switch, but given_ takes only the flag, so saveIntegration still notices a changed user name or
// password.
void IntegrationEditorModel::setEnabledByUser(bool on) {
    if (!given_ || removedKind()) return;
    enabled_ = on;
    const IntegrationConfig copy = edited(on);
    if (settings()) settings()->updateIntegration(copy);
    given_->enabled = on;
    if (manager_) manager_->shutdownIntegration(copy.id);
    if (on && manager_) {
        QPointer<IntegrationManager> registry(manager_);
        QTimer::singleShot(0, this, [registry, copy] {
            if (registry) registry->initializeIntegration(copy);
        });
    }
    emit changed();
}

// Tests through the manager, so the outcome shows in the status lines. The values on screen are
// saved first, and a switched-off integration is saved but not started.
void IntegrationEditorModel::test() {
    if (!given_ || removedKind()) return;
    QPointer<IntegrationEditorModel> self(this);
    QTimer::singleShot(0, this, [self] {
        // The record may have been unloaded between the click and this turn, so it is checked
        // again before use.
        if (!self || !self->given_) return;
        self->saveIntegration();
        if (!self->enabled_ || !self->manager_) return;
        const IntegrationConfig copy = self->edited(true);
        // Forgets the running one, its status and its last attempt: a fresh start now.
        self->manager_->shutdownIntegration(copy.id);
        self->manager_->initializeIntegration(copy);
    });
}

// One test runs at a time, so health_ is not replaced under a running one. The configuration is
// passed as enabled whatever the switch says, and nothing is saved.
void IntegrationEditorModel::runHealthTest() {
    if (!given_ || testRunning_) return;
    testRunning_ = true;
    testResult_.reset();
    emit changed();
    // A client of its own for the values on screen; the registry takes no part.
    health_ = std::make_unique<CustomAPIIntegration>(edited(true));
    CustomAPIIntegration* api = health_.get();
    QPointer<IntegrationEditorModel> self(this);
    QTimer::singleShot(0, this, [self, api] {
        // The raw pointer does not keep the client alive; it may be used only while health_ still
        // owns that same object.
        if (!self || self->health_.get() != api) return;
        api->connect([self, api](std::optional<IntegrationError>) {
            // A failed connect is no verdict: the health answer is.
            if (!self || self->health_.get() != api) return;
            api->testConnection([self](bool ok) {
                if (!self) return;
                self->testRunning_ = false;
                self->testResult_ = ok ? QStringLiteral("✓ Success") : QStringLiteral("✗ Failed");
                // Dropped once its answer has been handled.
                std::shared_ptr<CustomAPIIntegration> done(self->health_.release());
                // The answer arrives inside a call from the client itself, so deleting it here
                // would destroy an object still in use. The empty timer function holds the last
                // reference and releases it on a later turn.
                QTimer::singleShot(0, self, [done] {});
                emit self->changed();
            });
        });
    });
}

QString IntegrationEditorModel::guideURL() { return QStringLiteral("https://docs.talvane.com/phone/integrations/your-own-service/"); }

QString IntegrationEditorModel::clockText(const QDateTime& when) { return when.toLocalTime().toString(QStringLiteral("HH:mm")); }

QString IntegrationEditorModel::statusColor() const {
    const bool connected = given_ && manager_ && manager_->integrationStatuses().value(given_->id).connected;
    return connected ? QStringLiteral("green") : QStringLiteral("red");
}

// For a last success at 09:30, a "lookup" gives "Connected — last caller lookup at 09:30" and any
// other operation "Connected since 09:30". Without a recorded time, the plain wording is used.
QString IntegrationEditorModel::statusLine() const {
    if (!given_ || !manager_ || !manager_->integrationStatuses().contains(given_->id)) return QStringLiteral("Not connected yet");
    const IntegrationStatus s = manager_->integrationStatuses().value(given_->id);
    if (!s.connected)
        return s.lastFailAt ? QStringLiteral("Not connected — ") + clockText(*s.lastFailAt) : QStringLiteral("Not connected");
    if (!s.lastOkAt) return QStringLiteral("Connected");
    if (s.lastOperation == QLatin1String("lookup")) return QStringLiteral("Connected — last caller lookup at ") + clockText(*s.lastOkAt);
    return QStringLiteral("Connected since ") + clockText(*s.lastOkAt);
}

// An error is shown only while disconnected, so a message left from an earlier failure does not
// appear beside a working connection.
QString IntegrationEditorModel::errorLine() const {
    if (!given_ || !manager_) return {};
    const auto it = manager_->integrationStatuses().constFind(given_->id);
    if (it == manager_->integrationStatuses().cend() || it->connected) return {};
    return it->error.value_or(QString());
}

#include "moc_integrationeditormodel.cpp"
