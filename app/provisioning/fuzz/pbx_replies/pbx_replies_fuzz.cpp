// Connection codes and the maker's PBX as the application reads them, in process: the answers
// of the portal, the provisioning service and the PBX go to the manager's own readers through
// the exchange that stands in for the network (no socket, no server, no wait: each answer is
// a posted call), and certificates as the pin is taken from them.
//
// Input: byte 0 picks the reader (bits 0-1): 0 a code provisioned from the PBX (its "/hello",
// then its provision answer, which is applied); 1 a heartbeat of a session provisioned from it
// (its answer, then the configuration it may fetch; bit 2: the first heartbeat of the launch,
// bit 3: a second session stored beside it, bit 4: the session's pin is another key's, so the
// portal is asked for the current one); 2 the rest is a certificate's DER bytes; 3 a typed code
// once its PIN's look-up value is derived (the portal's route, then the PBX's answers or the
// service's). Otherwise the rest is the answers, one per request (a logo's download among
// them) in the order they are asked whichever server is asked: each two bytes of status
// (100 + n mod 500; from 0xff00 on no answer: an odd n a certificate that does not match the
// pin, an even one a link that failed), two of body length, then the body, in which "@PBX@"
// stands for the PBX's address and "@PIN@" for its pin; past them every server answers 404.
// A request to the PBX with another pin fails on the pin and one without a pin on its
// certificate (no authority vouches for it), as over the network, and takes no answer; so does
// one to any other host (none is there). Every input starts in the emptied home with the
// launch's secure store and settings store as a launch there finds them (see Launch).
//
// What must hold: every request ends with its outcome and nothing is left waiting; an answer
// that provisions leaves a session that reads back as it was and whose relay address is
// trusted; the branding an answer brings (its logo fetched from the PBX, pinned) is shown as
// stored, its name plain and within its length, a logo within its size and memory bounds, and
// reads back in a manager opened again; the key info taken from a certificate is key info
// OpenSSL reads and writes as the same bytes, and the pin of the certificate is its SHA-256.
#include "provisioning/fuzz/provisioningworld.hpp"
#include "provisioning/talvanepbxclient.hpp"

#include "settings/store/files.hpp"

#include <QCryptographicHash>
#include <QFile>
#include <QMetaMethod>

#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

#include <dirent.h>
#include <unistd.h>

namespace {

using provfuzz::World;
using TalvanePbxClient::Failure;

const QString kPbxHost = QStringLiteral("pbx.talvane.test");
const QString kPbx = QStringLiteral("https://pbx.talvane.test:8443");
const QString kPortal = QStringLiteral("https://portal.talvane.test");
// The PBX's certificate pin, and the portal's (its certificate is one an authority vouches for).
const QString kPbxPin = QStringLiteral("5d41402abc4b2a76b9719d911017c592ae0a1c8e2f0b1d3cbb1e2e8f4c6a7b90");
const QString kPortalPin = QStringLiteral("0b1d3cbb1e2e8f4c6a7b905d41402abc4b2a76b9719d911017c592ae0a1c8e2f");

// More turns than any input's chain of requests takes (each request one, a logo one more).
constexpr int kMaxTurns = 256;

// The answers, in the order they are asked for; past them a 404.
struct Script {
    QList<TalvanePbxClient::Answer> answers;
    qsizetype next = 0;

    TalvanePbxClient::Answer take() {
        return next < answers.size() ? answers[next++] : TalvanePbxClient::Answer(std::pair<int, QByteArray>(404, "{}"));
    }

    // What the servers answer to one request, as they would over the network.
    TalvanePbxClient::Answer answer(const TalvanePbxClient::Request& request) {
        const QString host = request.address.host();
        const bool pbx = host == kPbxHost;
        if (!pbx && host != QUrl(kPortal).host())
            return std::unexpected(Failure{Failure::Kind::unreachable, QStringLiteral("Host ") + host + QStringLiteral(" not found")});
        if (request.pin ? *request.pin != (pbx ? kPbxPin : kPortalPin) : pbx)
            return std::unexpected(request.pin ? Failure{Failure::Kind::pinMismatch, {}}
                                               : Failure{Failure::Kind::unreachable, QStringLiteral("The issuer certificate could not be found")});
        return take();
    }
};

Script parse(const std::uint8_t* data, std::size_t size) {
    Script out;
    std::size_t at = 0;
    while (at + 4 <= size) {
        const int n = data[at] << 8 | data[at + 1];
        const std::size_t length = std::min<std::size_t>(data[at + 2] << 8 | data[at + 3], size - at - 4);
        QByteArray body(reinterpret_cast<const char*>(data + at + 4), qsizetype(length));
        body.replace("@PBX@", kPbx.toUtf8()).replace("@PIN@", kPbxPin.toUtf8());
        if (n >= 0xff00)
            out.answers.push_back(std::unexpected(n & 1 ? Failure{Failure::Kind::pinMismatch, {}}
                                                        : Failure{Failure::Kind::unreachable, QStringLiteral("Connection closed")}));
        else
            out.answers.push_back(std::pair<int, QByteArray>(100 + n % 500, std::move(body)));
        at += 4 + length;
    }
    return out;
}

// The script of the input being run (the exchange of every manager made for it asks it).
Script* current = nullptr;

void adjust(ProvisioningManager::Endpoints& e) {
    e.portalBaseURL = e.redemptionBaseURL = kPortal;
    e.exchange = [](const TalvanePbxClient::Request& request) { return current->answer(request); };
}

// The launch's secure store and settings store, handed from one input's world to the next:
// opening them (the folders' checks, the key's read, every list's load) took most of an
// input's time. Nothing an input leaves in them reaches the next: the secure store ends every
// input with nothing unreadable, kept aside or waiting (else the product could not read back
// what it stored itself, a finding), and a settings store that changed (any of its change
// signals, or any file of its own in the home) is opened again, as a launch in the emptied home
// opens it.
class Launch : public QObject {
    Q_OBJECT
public:
    provfuzz::Stores take() {
        if (!stores_.secure) stores_.secure = std::make_unique<KeychainManager>(QString(), provfuzz::keychain());
        if (!stores_.settings) {
            stores_.settings = std::make_unique<SettingsManager>(stores_.secure.get());
            watch(*stores_.settings);
        }
        changed_ = false;
        return std::move(stores_);
    }

    void giveBack(provfuzz::Stores stores) {
        KeychainManager& secure = *stores.secure;
        CHECK(secure.unreadableItems().isEmpty() && secure.keptAsideFiles().isEmpty() && secure.pendingItems().isEmpty() &&
              !secure.keyUnavailable() && !secure.editsWaitingInFileStore());
        stores_ = std::move(stores);
        if (!changed_ && !wroteFiles(*stores_.settings)) return;
        // Opened again now, in the emptied home, rather than by the next input, which would
        // hold more than it freed (libFuzzer runs such an input again to look for a leak).
        stores_.settings.reset();
        fuzzhome::Home::shared().clear();
        stores_.settings = std::make_unique<SettingsManager>(stores_.secure.get());
        watch(*stores_.settings);
    }

private slots:
    void changed() { changed_ = true; }

private:
    void watch(SettingsManager& settings) {
        const QMetaObject* meta = settings.metaObject();
        const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("changed()"));
        for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
            const QMetaMethod signal = meta->method(i);
            // The call history is read beside the launch and told once in (never by what is
            // provisioned; a history written is a file of its own).
            if (signal.methodType() != QMetaMethod::Signal || signal.name() == "callHistoryChanged") continue;
            CHECK(QObject::connect(&settings, signal, this, slot));
        }
    }

    static bool wroteFiles(SettingsManager& settings) {
        for (const QString& path : {settings.settingsURL(), settings.accountsURL(), settings.blfURL(),
                                    settings.integrationsURL(), settings.historyURL()})
            if (::access(QFile::encodeName(path).constData(), F_OK) == 0) return true;
        // The secure folder holds the provisioning session only, when it holds anything.
        DIR* dir = ::opendir(QFile::encodeName(settings.appSupportURL() + QStringLiteral("/secure")).constData());
        if (!dir) return false;
        const QByteArray session = (ProvisioningManager::storageKey + QStringLiteral(".enc")).toUtf8();
        bool other = false;
        while (const dirent* entry = ::readdir(dir))
            other = other || (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
                              session != entry->d_name);
        ::closedir(dir);
        return other;
    }

    provfuzz::Stores stores_;
    bool changed_ = false;
};

Launch& launch() {
    static Launch* const made = new Launch;
    return *made;
}

// One input's world over the launch's stores, which go back to it once the world is done.
struct InputWorld : World {
    explicit InputWorld(const std::function<void(KeychainManager&)>& stored = {})
        : World(launch().take(), &adjust, stored) {}
    ~InputWorld() { launch().giveBack(release()); }
};

// Delivers what the exchange answered (posted calls) until `done` holds: a request still open
// past the turns any chain of requests takes never ends.
void settleUntil(const std::function<bool()>& done) {
    for (int turn = 0; !done(); ++turn) {
        if (turn == kMaxTurns) {
            std::fprintf(stderr, "the request never ended\n");
            std::abort();
        }
        QCoreApplication::sendPostedEvents();
    }
}

// Once the logo download an answer started has ended, the branding's checks.
void checkBranding(World& w) {
    settleUntil([&] { return !w.branding->fetching(); });
    w.checkBranding(0);
}

ProvisionedSession session(const QString& extension, const QString& pinned = kPbxPin) {
    ProvisionedSession s;
    s.sessionToken = SecretText::fromString(QStringLiteral("tok-") + extension);
    s.sipExtension = extension;
    s.isActive = true;
    s.provisionedAt = QDateTime(QDate(2026, 2, 1), QTime(8, 0), Qt::UTC);
    TalvanePbxLink link;
    link.apiBase = kPbx + QStringLiteral("/api/phone/v1");
    link.spkiSha256 = pinned;
    link.pinLookup = QStringLiteral("lookup-") + extension;
    link.configVersion = QStringLiteral("v1");
    s.talvanePbx = link;
    return s;
}

void code(World& w) {
    const auto parts = connectioncode::parse(QStringLiteral("201-X7K2Q9"));
    std::optional<ProvisioningManager::CodeOutcome> got;
    w.provisioning->connectTalvanePbx(*parts, {kPbx}, kPbxPin, QStringLiteral("lookup-201"),
                                      [&](ProvisioningManager::CodeOutcome o) { got = o; });
    settleUntil([&] { return got.has_value(); });
    if (got->kind == ProvisioningManager::CodeOutcome::Kind::connected) {
        CHECK(w.provisioning->currentConfig().has_value());
        w.checkStored();
    }
    checkBranding(w);
}

void typedCode(World& w) {
    std::optional<ProvisioningManager::CodeOutcome> got;
    // The look-up value as the pool thread derives it from the PIN (which the tests check).
    w.provisioning->connectWithCode(*connectioncode::parse(QStringLiteral(" 201-X7K2Q9 ")), QString(64, QLatin1Char('7')),
                                    [&](ProvisioningManager::CodeOutcome o) { got = o; });
    settleUntil([&] { return got.has_value(); });
    if (got->kind == ProvisioningManager::CodeOutcome::Kind::connected) w.checkStored();
    checkBranding(w);
}

void heartbeat(bool first, bool two, bool otherPin) {
    const ProvisionedSession ours = session(QStringLiteral("201"), otherPin ? QString(64, QLatin1Char('a')) : kPbxPin);
    // What the secure store sealed for each launch's sessions, kept: written again as it was.
    static std::map<std::pair<bool, bool>, QByteArray> sealed;
    InputWorld w([&](KeychainManager& secure) {
        const QString path = secure.itemPath(ProvisioningManager::storageKey);
        QByteArray& item = sealed[{two, otherPin}];
        if (!item.isEmpty()) {
            CHECK(!appfiles::writeAtomically(path, item));
            return;
        }
        ProvisioningConfig c;
        c.sessions = {ours};
        c.wsUrl = QStringLiteral("wss://relay.talvane.test/ws/phone");
        if (two) c.sessions.push_back(session(QStringLiteral("202")));
        CHECK(secure.saveSecureCodable(c, ProvisioningManager::storageKey));
        const appfiles::ReadResult read = appfiles::readFile(path, 1 << 20);
        CHECK(read.ok());
        item = read.bytes;
    });
    std::optional<bool> alive;
    w.provisioning->talvanePbxHeartbeat(ours, first, [&](bool a) { alive = a; });
    settleUntil([&] { return alive.has_value(); });
    // A refresh the heartbeat started has ended with it; what it applied reads back.
    w.checkStored();
    checkBranding(w);
}

void certificate(const QByteArray& der) {
    const std::optional<QByteArray> spki = TalvanePbxClient::subjectPublicKeyInfo(der);
    if (spki) {
        // Key info as a certificate carries it, which OpenSSL reads and writes as the same bytes;
        // the key in it may be no usable key (a point off its curve): the pin is of the bytes.
        const auto* at = reinterpret_cast<const unsigned char*>(spki->constData());
        X509_PUBKEY* info = d2i_X509_PUBKEY(nullptr, &at, long(spki->size()));
        CHECK(info != nullptr);
        unsigned char* again = nullptr;
        const int size = i2d_X509_PUBKEY(info, &again);
        CHECK(size == spki->size() && std::memcmp(again, spki->constData(), std::size_t(size)) == 0);
        OPENSSL_free(again);
        X509_PUBKEY_free(info);
    }
    const QSslCertificate parsed(der, QSsl::Der);
    if (parsed.isNull()) return;
    const std::optional<QString> pinned = TalvanePbxClient::spkiSha256(parsed);
    CHECK(pinned.has_value() == spki.has_value());
    if (pinned) CHECK(*pinned == QString::fromLatin1(QCryptographicHash::hash(*spki, QCryptographicHash::Sha256).toHex()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhome::quietStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzzhome::Home& home = fuzzhome::Home::shared();
    const int reader = data[0] & 3;
    if (reader == 2) {
        certificate(QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)));
        return 0;
    }
    Script script = parse(data + 1, size - 1);
    current = &script;
    home.clear();
    if (reader == 0) {
        InputWorld w;
        code(w);
    } else if (reader == 3) {
        InputWorld w;
        typedCode(w);
    } else {
        heartbeat(data[0] & 4, data[0] & 8, data[0] & 16);
    }
    fuzzhome::settle();
    current = nullptr;
    return 0;
}

#include "pbx_replies_fuzz.moc"
