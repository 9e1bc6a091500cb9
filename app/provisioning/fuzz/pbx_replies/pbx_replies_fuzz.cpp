// Connection codes and the maker's PBX as the application reads them: the answers of the
// portal, the provisioning service and the PBX over HTTPS from loopback stand-ins (the PBX's
// certificate pinned), and certificates as the pin is taken from them.
//
// Input: byte 0 picks the reader (bits 0-1): 0 a code provisioned from the PBX (its "/hello",
// then its provision answer, which is applied); 1 a heartbeat of a session provisioned from it
// (its answer, then the configuration it may fetch; bit 2: the first heartbeat of the launch,
// bit 3: a second session stored beside it, bit 4: the session's pin is another key's, so the
// portal is asked for the current one); 2 the rest is a certificate's DER bytes; 3 a typed code
// from the start (the portal's route, then the PBX's answers or the service's). Otherwise the
// rest is the answers, one per request (a logo's download among them) in the order they come
// whichever server is asked: each two bytes of status (100 + n mod 500), two of body length,
// then the body, in which "@PBX@" stands for the PBX's address and "@PIN@" for its pin; past
// them every server answers 404.
//
// What must hold: every request ends with its outcome within its time-out and nothing waits
// past it; an answer that provisions leaves a session that reads back as it was and whose
// relay address is trusted; the branding an answer brings (its logo fetched from the PBX,
// pinned) is shown as stored, its name plain and within its length, a logo within its size
// and memory bounds, and reads back in a manager opened again; the key info taken from a
// certificate is key info OpenSSL reads and writes as the same bytes, and the pin of the
// certificate is its SHA-256.
#include "provisioning/fuzz/provisioningworld.hpp"
#include "provisioning/talvanepbxclient.hpp"
#include "provisioning/tests/standin.hpp"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QThreadPool>

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using provfuzz::World;

// Above every time-out of the requests (5 s each, at most four in a row).
constexpr int kBoundMs = 30000;

provtest::StandIn& pbx() {
    static provtest::StandIn* made = [] {
        auto* s = new provtest::StandIn(provtest::Certificates::shared().selfSigned,
                                        provtest::Certificates::shared().selfSignedKey);
        if (!s->listening()) std::abort();
        return s;
    }();
    return *made;
}

// The portal and the provisioning service, with a certificate of the test authority.
provtest::StandIn& portal() {
    static provtest::StandIn* made = [] {
        auto* s = new provtest::StandIn();
        if (!s->listening()) std::abort();
        return s;
    }();
    return *made;
}

void adjust(ProvisioningManager::Endpoints& e) {
    e.tls = provtest::clientTls();
    e.portalBaseURL = e.redemptionBaseURL = portal().base();
    e.codeTimeoutMs = 5000;
    e.pbxTimeoutMs = 5000;
    e.pbxProbeTimeoutMs = 5000;
}

// Runs the event loop until `done` holds; a wait past the bound is a hang.
void wait(const std::function<bool()>& done) {
    const QDeadlineTimer deadline(kBoundMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            std::fprintf(stderr, "the request never ended\n");
            std::abort();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
}

QList<provtest::Response> replies(const std::uint8_t* data, std::size_t size) {
    QList<provtest::Response> out;
    std::size_t at = 0;
    while (at + 4 <= size) {
        const int status = 100 + ((data[at] << 8 | data[at + 1]) % 500);
        const std::size_t length = std::min<std::size_t>(data[at + 2] << 8 | data[at + 3], size - at - 4);
        QByteArray body(reinterpret_cast<const char*>(data + at + 4), qsizetype(length));
        body.replace("@PBX@", pbx().base().toUtf8()).replace("@PIN@", provtest::Certificates::shared().selfSignedPin.toUtf8());
        out.push_back(provtest::Response::json(status, body));
        at += 4 + length;
    }
    return out;
}

QString pin() { return provtest::Certificates::shared().selfSignedPin; }

ProvisionedSession session(const QString& extension, const QString& pinned = pin()) {
    ProvisionedSession s;
    s.sessionToken = SecretText::fromString(QStringLiteral("tok-") + extension);
    s.sipExtension = extension;
    s.isActive = true;
    s.provisionedAt = QDateTime(QDate(2026, 2, 1), QTime(8, 0), Qt::UTC);
    TalvanePbxLink link;
    link.apiBase = pbx().base() + QStringLiteral("/api/phone/v1");
    link.spkiSha256 = pinned;
    link.pinLookup = QStringLiteral("lookup-") + extension;
    link.configVersion = QStringLiteral("v1");
    s.talvanePbx = link;
    return s;
}

void code(World& w) {
    const auto parts = connectioncode::parse(QStringLiteral("201-X7K2Q9"));
    std::optional<ProvisioningManager::CodeOutcome> got;
    w.provisioning->connectTalvanePbx(*parts, {pbx().base()}, pin(), QStringLiteral("lookup-201"),
                                      [&](ProvisioningManager::CodeOutcome o) { got = o; });
    wait([&] { return got.has_value(); });
    if (got->kind == ProvisioningManager::CodeOutcome::Kind::connected) {
        CHECK(w.provisioning->currentConfig().has_value());
        w.checkStored();
    }
    w.checkBranding(kBoundMs);
}

void typedCode(World& w) {
    std::optional<ProvisioningManager::CodeOutcome> got;
    w.provisioning->connectWithCode(QStringLiteral(" 201-X7K2Q9 "), [&](ProvisioningManager::CodeOutcome o) { got = o; });
    wait([&] { return got.has_value(); });
    if (got->kind == ProvisioningManager::CodeOutcome::Kind::connected) w.checkStored();
    w.checkBranding(kBoundMs);
    // The PIN's look-up value was derived on a pool thread; the thread ends here, and OpenSSL's
    // state of that thread with it (left to the end of the process, it reads as a leak).
    QThreadPool::globalInstance()->waitForDone();
}

void heartbeat(bool first, bool two, bool otherPin) {
    const ProvisionedSession ours = session(QStringLiteral("201"), otherPin ? QString(64, QLatin1Char('a')) : pin());
    {
        KeychainManager secure(QString(), provfuzz::keychain());
        ProvisioningConfig c;
        c.sessions = {ours};
        c.wsUrl = QStringLiteral("wss://relay.talvane.test/ws/phone");
        if (two) c.sessions.push_back(session(QStringLiteral("202")));
        CHECK(secure.saveSecureCodable(c, ProvisioningManager::storageKey));
    }
    World w(&adjust);
    std::optional<bool> alive;
    w.provisioning->talvanePbxHeartbeat(ours, first, [&](bool a) { alive = a; });
    wait([&] { return alive.has_value(); });
    // A refresh the heartbeat started has ended with it; what it applied reads back.
    w.checkStored();
    w.checkBranding(kBoundMs);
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
    const QList<provtest::Response> answers = replies(data + 1, size - 1);
    qsizetype asked = 0;
    for (provtest::StandIn* server : {&pbx(), &portal()}) {
        server->requests.clear();
        server->handler = [&](const provtest::Request&) {
            return asked < answers.size() ? answers[asked++] : provtest::Response::json(404, "{}");
        };
    }
    home.clear();
    if (reader == 0) {
        World w(&adjust);
        code(w);
    } else if (reader == 3) {
        World w(&adjust);
        typedCode(w);
    } else {
        heartbeat(data[0] & 4, data[0] & 8, data[0] & 16);
    }
    fuzzhome::settle();
    for (provtest::StandIn* server : {&pbx(), &portal()})
        server->handler = [](const provtest::Request&) { return provtest::Response::json(404, "{}"); };
    return 0;
}
