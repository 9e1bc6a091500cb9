/*
 * Edits a working copy of the AMI settings and drives one shared client, which serves both the
 * live connection and the connection test. load() fills the copy from the store, the setters
 * change it, and saveRequested() writes it back and reconnects or disconnects. Until load() has
 * run, saving and the switch leave the store alone. Calls into the client are queued with a zero
 * timer, so they run from the event loop after the triggering call has returned. State changes are
 * announced through the single changed() signal, which the client's and the store's own signals
 * also feed.
 */
#include "settings-window/amisectionmodel.hpp"

#include "pbx/amimanager.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QRegularExpression>
#include <QTimer>

AMISectionModel::AMISectionModel(QObject* parent) : PageModel(parent) {}

// The pattern runs first because toLongLong() would accept surrounding spaces. "+5038" gives 5038,
// "0" gives 0, and "-1", "70000", "50a" and "" give no value.
std::optional<int> AMISectionModel::portFromText(const QString& text) {
    static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
    if (!whole.match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    // Parsed as 64 bits so that 70000 reaches the range check; a number too long even for that
    // clears ok.
    const qlonglong n = text.toLongLong(&ok);
    // The client takes 0 to 65535 only: anything past it is no port, like a word.
    if (!ok || n < 0 || n > 65535) return std::nullopt;
    return static_cast<int>(n);
}

AMIManager* AMISectionModel::ami() const { return ami_.data(); }

QObject* AMISectionModel::amiObject() const { return ami(); }
void AMISectionModel::setAmiObject(QObject* o) { setAmi(qobject_cast<AMIManager*>(o)); }

void AMISectionModel::setAmi(AMIManager* ami) {
    ami_ = ami;
    follow();
}

// Moves the signal connections from the previous client to the present one. Setting the same
// client again returns early, so its signals are not connected twice.
void AMISectionModel::follow() {
    AMIManager* a = ami();
    if (a == followed_) return;
    if (followed_) disconnect(followed_, nullptr, this, nullptr);
    followed_ = a;
    if (a) {
        connect(a, &AMIManager::isConnectedChanged, this, &AMISectionModel::changed);
        connect(a, &AMIManager::connectionErrorChanged, this, &AMISectionModel::changed);
        connect(a, &AMIManager::certificatePinned, this, [this](const QString& fingerprint) {
            // Remembered by the client while the section is open: shown at once.
            if (trust_) fingerprint_ = fingerprint;
            emit changed();
        });
    }
    emit changed();
}

// Can run again when the services change: the old store connection is dropped first. A store
// change refreshes the view but does not reload the working copy, so unsaved edits survive it.
void AMISectionModel::servicesReady() {
    disconnect(storeConnection_);
    if (settings())
        storeConnection_ = connect(settings(), &SettingsManager::amiSettingsChanged, this, &AMISectionModel::changed);
}

void AMISectionModel::load() {
    if (!settings()) return;
    const AMISettings s = settings()->amiSettings();
    amiEnabled_ = s.enabled;
    host_ = s.host;
    plainPort_ = QString::number(s.port);
    tlsPort_ = QString::number(s.tlsPort);
    username_ = s.username;
    password_ = s.password;
    useTLS_ = s.useTLS;
    trust_ = s.trustPbxCertificate;
    fingerprint_ = s.trustedCertificateFingerprint;
    autoReconnect_ = s.autoReconnect;
    // port_ is the text on screen; the two per-transport texts are its backing and lag behind it
    // until keepPortText() or a transport switch.
    port_ = useTLS_ ? tlsPort_ : plainPort_;
    loaded_ = true;
    emit changed();
}

void AMISectionModel::setPassword(const QString& text) {
    password_ = SecretText::fromString(text);
    emit changed();
}

// The text on screen is put away under the old transport before useTLS_ flips, else it would land
// in the other one's slot. With "5040" typed for plain, switching to TLS shows "5039", and
// switching back shows "5040" again.
void AMISectionModel::setUseTLS(bool on) {
    if (on == useTLS_) return;
    (useTLS_ ? tlsPort_ : plainPort_) = port_;
    useTLS_ = on;
    port_ = useTLS_ ? tlsPort_ : plainPort_;
    emit changed();
}

void AMISectionModel::setTrustPbxCertificate(bool on) {
    if (on == trust_) return;
    trust_ = on;
    if (!on) fingerprint_.clear();
    emit changed();
}

QString AMISectionModel::pinnedFingerprint() const {
    if (!trust_) return {};
    // The client may have remembered one in the store while the section was open.
    QString fp = fingerprint_;
    if (fp.isEmpty() && settings()) fp = settings()->amiSettings().trustedCertificateFingerprint;
    if (fp.isEmpty()) return {};
    QStringList pairs;
    // Colons are removed before grouping, so "abcd12" and "ab:cd:12" both come out as "AB:CD:12".
    const QString digits = fp.toUpper().remove(u':');
    for (qsizetype i = 0; i < digits.size(); i += 2) pairs << digits.mid(i, 2);
    return pairs.join(u':');
}

void AMISectionModel::toggleEnabled(bool on) {
    amiEnabled_ = on;
    emit changed();
    if (!loaded_ || !settings()) return;
    // Starts from the stored record, not the working copy, so flipping the switch does not store
    // other unsaved edits.
    AMISettings stored = settings()->amiSettings();
    stored.enabled = on;
    settings()->setAmiSettings(stored);
    settings()->saveSettings();
    QPointer<AMISectionModel> self(this);
    QPointer<AMIManager> client(ami());
    if (on) {
        if (host_.isEmpty()) return;
        QTimer::singleShot(0, this, [self, client] {
            if (!self || !client || !self->settings()) return;
            client->connectTo(self->settings()->amiSettings());
        });
    } else {
        QTimer::singleShot(0, this, [client] {
            if (client) client->disconnect();
        });
    }
}

// Must run before trial(), which reads the two per-transport texts and not port_.
void AMISectionModel::keepPortText() { (useTLS_ ? tlsPort_ : plainPort_) = port_; }

// Builds a record from the values on screen. A port text that does not parse becomes the default,
// so "abc" for plain gives 5038, while "0" is a valid port and stays 0. saveRequested() starts
// from this record too and then replaces the fields that are specific to a test.
AMISettings AMISectionModel::trial() const {
    AMISettings s;
    s.enabled = true;
    s.host = host_;
    s.port = portFromText(plainPort_).value_or(kDefaultPlainPort);
    s.tlsPort = portFromText(tlsPort_).value_or(kDefaultTlsPort);
    s.username = username_;
    s.password = password_;
    s.useTLS = useTLS_;
    s.trustPbxCertificate = trust_;
    s.trustedCertificateFingerprint = trust_ ? fingerprint_ : QString();
    s.autoReconnect = false;
    s.reconnectInterval = kReconnectInterval;
    s.subscribeToEvents = {};
    return s;
}

void AMISectionModel::testConnection() {
    if (!canTest()) return;
    // Set before the call is queued: canTest() is false from here on, so a second click cannot
    // start an overlapping test.
    isTesting_ = true;
    testResult_.reset();
    keepPortText();
    emit changed();
    QPointer<AMISectionModel> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        AMIManager* client = self->ami();
        // Each outcome has to clear isTesting_, or canTest() would stay false.
        if (!client) {
            self->testResult_ = QStringLiteral("❌ ") + AMIError{AMIError::Kind::notConfigured, {}}.message();
            self->isTesting_ = false;
            emit self->changed();
            return;
        }
        // The answer may come after the section is gone, hence the guarded pointer.
        // testSucceeded() looks for the word "Success" in this text.
        client->connectTo(self->trial(), [self](std::expected<void, AMIError> outcome) {
            if (!self) return;
            self->testResult_ = outcome ? QStringLiteral("✅ Success") : QStringLiteral("❌ ") + outcome.error().message();
            self->isTesting_ = false;
            emit self->changed();
        });
    });
}

QString AMISectionModel::testResultWords() const {
    QString words = testResult();
    for (const QString& symbol : {QStringLiteral("\u2705"), QStringLiteral("\u274C")})
        if (words.startsWith(symbol)) return words.mid(symbol.size()).trimmed();
    return words;
}

void AMISectionModel::saveRequested() {
    // Without the loaded_ check, a section that was not shown would overwrite the stored record
    // with its initial values.
    if (!loaded_ || !settings()) return;
    keepPortText();
    const AMISettings stored = settings()->amiSettings();
    AMISettings s = trial();
    s.enabled = amiEnabled_;
    s.autoReconnect = autoReconnect_;
    // A pin the client recorded while the section was open wins over the section's copy.
    s.trustedCertificateFingerprint =
        trust_ ? (stored.trustedCertificateFingerprint.isEmpty() ? fingerprint_ : stored.trustedCertificateFingerprint)
               : QString();
    // trial() leaves the event list empty, so the stored one is carried over.
    s.subscribeToEvents = stored.subscribeToEvents;
    settings()->setAmiSettings(s);
    settings()->saveSettings();
    fingerprint_ = s.trustedCertificateFingerprint;
    emit changed();
    QPointer<AMIManager> client(ami());
    if (amiEnabled_ && !host_.isEmpty()) {
        // The record is captured by value, so edits made after saving do not reach this
        // connection. Enabled with an empty host takes neither branch and leaves the client as it
        // is.
        QTimer::singleShot(0, this, [client, s] {
            if (!client) return;
            client->disconnect();
            client->connectTo(s);
        });
    } else if (!amiEnabled_) {
        QTimer::singleShot(0, this, [client] {
            if (client) client->disconnect();
        });
    }
}

QString AMISectionModel::statusColor() const {
    if (!amiEnabled_) return QStringLiteral("gray");
    return ami() && ami()->isConnected() ? QStringLiteral("green") : QStringLiteral("red");
}

QString AMISectionModel::statusText() const {
    if (!amiEnabled_) return QStringLiteral("Disabled");
    return ami() && ami()->isConnected() ? QStringLiteral("Connected") : QStringLiteral("Disconnected");
}

QString AMISectionModel::connectionError() const { return ami() ? ami()->connectionError().value_or(QString()) : QString(); }

#include "moc_amisectionmodel.cpp"
