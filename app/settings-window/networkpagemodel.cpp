/*
 * Keeps a working copy of the network and port-knocking records that the page edits in memory and
 * writes back only when the window asks for a save. load() fills the copy, the setters and trust
 * methods change it and emit changed(), and saveRequested() hands it to the store, so nothing is
 * saved before a load. Added trust is either one CA certificate or one pinned fingerprint, and
 * setting one clears the other. Certificate files pass through readAuthority() and fingerprints
 * through normalisedPin(), so the copy receives only checked, uniformly written values from the
 * user. What is pending is found by comparing the copy with the store.
 */
#include "settings-window/networkpagemodel.hpp"

#include "calls/sipmanager.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QFile>
#include <QUrl>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

namespace {

struct FreeX509 {
    void operator()(X509* x) const { X509_free(x); }
};
struct FreeBio {
    void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, FreeX509>;
using BioPtr = std::unique_ptr<BIO, FreeBio>;

// Tries PEM first and falls back to DER; null means that neither worked. The memory BIO reads
// straight from the bytes without copying them, so they must outlive it, as they do here.
X509Ptr parseCertificate(const QByteArray& bytes) {
    BioPtr in(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
    if (!in) return nullptr;
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (cert) return cert;
    // d2i_X509 moves the pointer it is given past what it parsed, hence a separate variable.
    const auto* der = reinterpret_cast<const unsigned char*>(bytes.constData());
    cert.reset(d2i_X509(nullptr, &der, static_cast<long>(bytes.size())));
    return cert;
}

QString subjectOf(X509* cert) {
    // The name belongs to the certificate and must not be freed here.
    X509_NAME* name = X509_get_subject_name(cert);
    char text[256] = {};
    // Prefers the common name, cut to 255 bytes by the buffer; a certificate without one falls
    // back to the whole subject on one line.
    if (X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text) > 0) return QString::fromUtf8(text);
    // With a null buffer OpenSSL allocates the string, so it is freed below; OPENSSL_free accepts
    // null.
    char* line = X509_NAME_oneline(name, nullptr, 0);
    const QString out = line ? QString::fromUtf8(line) : QString();
    OPENSSL_free(line);
    return out;
}

}  // namespace

NetworkPageModel::NetworkPageModel(QObject* parent) : PageModel(parent) {
    // Whether the TLS rows can be edited depends on the engine and the locks, which the base class
    // holds. Their properties notify through changed(), so both base signals are passed on to it.
    connect(this, &PageModel::engineChanged, this, &NetworkPageModel::changed);
    connect(this, &PageModel::locksChanged, this, &NetworkPageModel::changed);
}

std::optional<NetworkPageModel::Authority> NetworkPageModel::readAuthority(const QByteArray& bytes, QString* why) {
    // The reason is optional: load() passes null because it shows a placeholder instead.
    const auto refuse = [why](const char* text) {
        if (why) *why = QString::fromUtf8(text);
        return std::nullopt;
    };
    if (bytes.size() > kCertificateFileLimit) return refuse("The file is too large to be a certificate.");
    const X509Ptr cert = parseCertificate(bytes);
    if (!cert) return refuse("The file holds no certificate (PEM or DER).");
    // A server's own certificate cannot vouch for others; it is pinned instead.
    if (X509_check_ca(cert.get()) == 0)
        return refuse("This certificate is not a certificate authority; pin it instead.");
    // Writing the certificate out again gives PEM whichever form came in, and drops surrounding
    // text and any further certificates in the file.
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return refuse("The certificate could not be read.");
    char* data = nullptr;
    // The data still belongs to the BIO, so it is copied into the QString before the BIO is freed
    // on return.
    const long size = BIO_get_mem_data(out.get(), &data);
    return Authority{QString::fromLatin1(data, size), subjectOf(cert.get())};
}

std::optional<QString> NetworkPageModel::normalisedPin(const QString& text) {
    // Lowercasing first lets one spelling of each prefix match all letter cases, as in "SHA256
    // Fingerprint=".
    QString lower = text.trimmed().toLower();
    for (const char* prefix : {"sha256 fingerprint=", "sha-256 ", "sha256="}) {
        if (lower.startsWith(QLatin1String(prefix))) {
            lower.remove(0, static_cast<int>(qstrlen(prefix)));
            break;
        }
    }
    QString digits;
    for (const QChar c : lower) {
        if (c == u' ' || c == u':') continue;
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return std::nullopt;
        digits += c;
    }
    // 64 digits are the 32 bytes of a SHA-256 digest. The result is 32 uppercase pairs joined by
    // colons, 95 characters, so "ab cd ..." and "AB:CD:..." give the same string and compare
    // equal.
    if (digits.size() != 64) return std::nullopt;
    QStringList pairs;
    for (int i = 0; i < 64; i += 2) pairs << digits.mid(i, 2).toUpper();
    return pairs.join(u':');
}

bool NetworkPageModel::addTrustedAuthority(const QString& file) {
    if (!trustEditable()) return false;
    const QUrl url(file);
    // A plain path has no file scheme, so it is used as it stands.
    const QString path = url.isLocalFile() ? url.toLocalFile() : file;
    QFile f(path);
    QString why;
    std::optional<Authority> read;
    if (!f.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("The file cannot be read.");
    } else {
        // Reading one byte past the limit is enough to tell an oversized file without loading it
        // all: 65536 bytes pass the size check, 65537 are refused.
        read = readAuthority(f.read(kCertificateFileLimit + 1), &why);
    }
    if (!read) {
        // A refusal changes only the message; trust added earlier stays in the working copy.
        trustError_ = why;
        emit changed();
        return false;
    }
    settings_.tlsTrustedAuthority = read->pem;
    settings_.tlsPinnedCertificate.reset();
    authoritySubject_ = read->subject.isEmpty() ? QStringLiteral("(no name)") : read->subject;
    trustError_.clear();
    emit changed();
    return true;
}

bool NetworkPageModel::pinCertificate(const QString& fingerprint) {
    if (!trustEditable()) return false;
    const auto pin = normalisedPin(fingerprint);
    if (!pin) {
        trustError_ = QStringLiteral("A pin is the certificate's SHA-256 fingerprint: 64 hexadecimal digits.");
        emit changed();
        return false;
    }
    settings_.tlsPinnedCertificate = *pin;
    settings_.tlsTrustedAuthority.reset();
    authoritySubject_.clear();
    trustError_.clear();
    emit changed();
    return true;
}

void NetworkPageModel::removeTrust() {
    if (!trustEditable()) return;
    settings_.tlsPinnedCertificate.reset();
    settings_.tlsTrustedAuthority.reset();
    authoritySubject_.clear();
    trustError_.clear();
    emit changed();
}

// An unset value and an empty one count as equal, so clearing trust that was stored as an empty
// string is not shown as a change. Before the first load there is nothing to compare.
bool NetworkPageModel::trustPending() const {
    if (!loaded_ || !settings()) return false;
    const NetworkSettings stored = settings()->networkSettings();
    return stored.tlsTrustedAuthority.value_or(QString()) != settings_.tlsTrustedAuthority.value_or(QString()) ||
           stored.tlsPinnedCertificate.value_or(QString()) != settings_.tlsPinnedCertificate.value_or(QString());
}

QString NetworkPageModel::trustSummary() const {
    const bool pending = trustPending();
    const QString mark = pending ? QStringLiteral(" (pending)") : QString();
    if (!pinnedCertificate().isEmpty()) return QStringLiteral("Pinned certificate: ") + pinnedCertificate() + mark;
    if (!authoritySubject_.isEmpty()) return QStringLiteral("CA certificate: ") + authoritySubject_ + mark;
    return pending ? QStringLiteral("None (pending): only the system's certificate authorities will be trusted")
                   : QStringLiteral("None: only the system's certificate authorities are trusted");
}

void NetworkPageModel::servicesReady() {
    // This runs for a change of either service, so the old watch is dropped first; otherwise
    // setting the SIP manager would connect the same store a second time.
    disconnect(storedWatch_);
    // What is pending is measured against the stored record, which a save (this page's or
    // another's) changes.
    if (settings()) storedWatch_ = connect(settings(), &SettingsManager::networkSettingsChanged, this, &NetworkPageModel::changed);
}

// Replaces the working copy, so unsaved edits, an open TLS question and the last error are all
// dropped.
void NetworkPageModel::load() {
    if (!settings()) return;
    settings_ = settings()->networkSettings();
    knock_ = settings()->portKnockingSettings();
    loaded_ = true;
    confirmingTlsOff_ = false;
    trustError_.clear();
    authoritySubject_.clear();
    if (settings_.tlsTrustedAuthority && !settings_.tlsTrustedAuthority->isEmpty()) {
        const auto stored = readAuthority(settings_.tlsTrustedAuthority->toUtf8(), nullptr);
        // A stored certificate that no longer parses stays in the copy and is shown as unreadable,
        // so the user can still see that it is there and remove it.
        authoritySubject_ = stored ? stored->subject : QStringLiteral("(unreadable certificate)");
    }
    emit changed();
}

void NetworkPageModel::saveRequested() {
    // Without the loaded_ check, saving before the page was ever loaded would overwrite the stored
    // records with default ones.
    if (!loaded_ || !settings()) return;
    settings()->setNetworkSettings(settings_);
    settings()->setPortKnockingSettings(knock_);
    settings()->saveSettings();
}

QStringList NetworkPageModel::srtpModes() const {
    return {QStringLiteral("Disabled"), QStringLiteral("Optional"), QStringLiteral("Mandatory")};
}

void NetworkPageModel::setSrtpModeIndex(int index) {
    // The index is cast directly to SRTPMode, so the labels in srtpModes() must keep the order of
    // the enum's values.
    if (index < 0 || index > 2) return;
    edit(settings_.srtpMode, static_cast<SRTPMode>(index));
}

void NetworkPageModel::requestTlsVerify(bool on) {
    if (!tlsVerifyEditable()) return;
    if (on) {
        confirmingTlsOff_ = false;
        settings_.tlsVerifyCertificate = true;
        emit changed();
        return;
    }
    // If the check is already off there is nothing to confirm. Otherwise only the question is
    // raised here, and the setting stays on until confirmTlsOff().
    if (!settings_.tlsVerifyCertificate) return;
    confirmingTlsOff_ = true;
    emit changed();
}

void NetworkPageModel::confirmTlsOff() {
    // Ignored unless a question is open, so the check cannot be turned off by this call alone.
    if (!confirmingTlsOff_) return;
    confirmingTlsOff_ = false;
    settings_.tlsVerifyCertificate = false;
    emit changed();
}

void NetworkPageModel::cancelTlsOff() {
    if (!confirmingTlsOff_) return;
    confirmingTlsOff_ = false;
    emit changed();
}

void NetworkPageModel::setKeepAliveInterval(int seconds) {
    // Out-of-range values are pulled to the nearest bound: 5 becomes 10 and 1000 becomes 300. The
    // step is not enforced, so 12 stays 12.
    edit(settings_.keepAliveInterval, std::clamp(seconds, kKeepAliveMin, kKeepAliveMax));
}

QString NetworkPageModel::keepAliveLabel() const {
    return QStringLiteral("Keep-Alive Interval: %1s").arg(settings_.keepAliveInterval);
}

#include "moc_networkpagemodel.cpp"
