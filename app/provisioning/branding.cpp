// The company branding: the stored record, the logo download and its checks, the cached file.
#include "provisioning/branding.hpp"

#include "settings/log.hpp"
#include "settings/models/networktext.hpp"
#include "settings/store/files.hpp"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonDocument>
#include <QPointer>
#include <QSaveFile>
#include <QSettings>
#include <QUrl>

namespace {

using tvplog::log;

// A missing key, a null and a value of another type all come back as an empty string, so receive()
// treats them alike.
QString textOf(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

}  // namespace

QJsonObject BrandingManager::Stored::toJson() const {
    QJsonObject o{{QStringLiteral("name"), name}, {QStringLiteral("logoSha256"), logoSha256}};
    // Left out when unset, so that fromJson() reads back "no version" rather than an empty one.
    if (version) o.insert(QStringLiteral("version"), *version);
    return o;
}

std::optional<BrandingManager::Stored> BrandingManager::Stored::fromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue name = o.value(QLatin1String("name"));
    const QJsonValue sha = o.value(QLatin1String("logoSha256"));
    const QJsonValue version = o.value(QLatin1String("version"));
    if (!name.isString() || !sha.isString()) return std::nullopt;
    // A null version counts as missing, but one of another type, such as a number, rejects the
    // whole record.
    if (!version.isUndefined() && !version.isNull() && !version.isString()) return std::nullopt;
    Stored s;
    if (version.isString()) s.version = version.toString();
    s.name = name.toString();
    s.logoSha256 = sha.toString();
    return s;
}

BrandingManager::Options BrandingManager::defaultOptions() { return Options{}; }

BrandingManager& BrandingManager::shared() {
    // Never deleted, so no destructor runs for it while the process tears down its statics.
    static BrandingManager* made = new BrandingManager();
    return *made;
}

BrandingManager::BrandingManager(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    // A missing or unparsable value becomes an empty object, which fromJson() rejects for want of
    // a name; stored_ then keeps its empty defaults.
    if (auto stored = Stored::fromJson(QJsonDocument::fromJson(userDefaults()->value(storageKey).toByteArray()).object()))
        stored_ = *stored;
    publish();
}

BrandingManager::~BrandingManager() = default;

// Opens a new QSettings for each call. Callers use it as a temporary, so it is destroyed, and its
// changes written out, at the end of their statement.
std::unique_ptr<QSettings> BrandingManager::userDefaults() const {
    if (options_.store) return options_.store();
    return std::make_unique<QSettings>(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone"));
}

QString BrandingManager::logoURL() const {
    if (!options_.logoPath.isEmpty()) return options_.logoPath;
    return appfiles::applicationFolder() + QStringLiteral("/branding-logo.png");
}

std::optional<QImage> BrandingManager::decodeLogo(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Qt refuses a picture that needs more than this once unpacked: 4096 x 4096 at 4 bytes a pixel
    // is 64 MiB and fails, however small its file.
    reader.setAllocationLimit(maxLogoDecodedMiB);
    QImage image;
    if (!reader.read(&image) || image.isNull()) return std::nullopt;
    return image;
}

// Rebuilds what is shown from stored_ and the cached file, so both must be up to date before the
// call. Without a name no logo is shown either, and without a version the file isn't read.
void BrandingManager::publish() {
    std::optional<QString> name;
    std::optional<QImage> logo;
    if (!stored_.name.isEmpty()) {
        name = stored_.name;
        if (stored_.version) {
            QFile file(logoURL());
            if (file.open(QIODevice::ReadOnly) && file.size() <= maxLogoBytes) logo = decodeLogo(file.readAll());
        }
    }
    // The presence check comes first, so logo_ is dereferenced only when both hold a picture. Each
    // decode has a cache key of its own, so publishing with a logo signals even when the file is
    // the same.
    const bool changed = name != name_ || logo.has_value() != logo_.has_value() || (logo && logo->cacheKey() != logo_->cacheKey());
    name_ = std::move(name);
    logo_ = std::move(logo);
    if (changed) emit brandingChanged();
}

void BrandingManager::save() {
    userDefaults()->setValue(storageKey, QJsonDocument(stored_.toJson()).toJson(QJsonDocument::Compact));
}

void BrandingManager::reset() {
    stored_ = Stored{};
    userDefaults()->remove(storageKey);
    QFile::remove(logoURL());
    // Raised before publish() signals, so a fetch queued or under way already counts as outdated
    // when listeners run. Clearing fetching_ as well lets the same version be asked for again at
    // once.
    ++generation_;
    fetching_.reset();
    publish();
}

void BrandingManager::receive(const std::optional<QJsonValue>& block, const std::optional<QString>& pin) {
    if (!block) return;
    if (block->isNull()) {
        if (!stored_.version && stored_.name.isEmpty()) return;
        log(QStringLiteral("[Branding] Removed by the administrator"));
        reset();
        return;
    }
    if (!block->isObject()) return;
    const QJsonObject o = block->toObject();
    const QString version = textOf(o, "version");
    // A version is stored only once its logo, or lack of one, was settled. A repeated answer
    // therefore stops here after a success but tries again after a failed download.
    if (stored_.version && *stored_.version == version) return;
    if (fetching_ && *fetching_ == version) return;
    stored_.name = networktext::name(textOf(o, "name"));
    stored_.logoSha256 = textOf(o, "logo_sha256").toLower();
    const QString address = textOf(o, "logo_url");
    // The new name is shown at once while the version stays the old one: going from "3" to "4",
    // the record holds the name of "4" with version "3", and the cached logo of "3" stays up until
    // takeLogo() succeeds.
    if (!address.isEmpty()) {
        save();
        publish();
        fetching_ = version;
        // Runs from the event loop after receive() has returned. The digest and the generation are
        // captured by value, since stored_ and generation_ may change before then.
        QMetaObject::invokeMethod(
            this, [this, address, sha = stored_.logoSha256, version, pin, generation = generation_] {
                fetchLogo(address, sha, version, pin, generation);
            },
            Qt::QueuedConnection);
        return;
    }
    // Must go before publish(): with a version set, publish() would load the previous logo from
    // this file.
    QFile::remove(logoURL());
    stored_.version = version;
    save();
    publish();
    log(QStringLiteral("[Branding] Version ") + version + QStringLiteral(": ") + stored_.name + QStringLiteral(", no logo"));
}

void BrandingManager::fetchLogo(const QString& address, const QString& sha, const QString& version,
                                const std::optional<QString>& pin, quint64 generation) {
    if (generation != generation_) return;  // reset before it started
    // Clears the marker only if it still belongs to this download, not to a later version or to
    // one started after a reset.
    const auto finish = [this, version, generation] {
        if (generation == generation_ && fetching_ == version) fetching_.reset();
    };
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https")) {
        log(QStringLiteral("[Branding] Logo not taken: not an https link"));
        return finish();
    }
    TalvanePbxClient::Options client = options_.client;
    // One byte over the limit is enough to tell a logo that is too large.
    client.maxAnswerBytes = maxLogoBytes + 1;
    TalvanePbxClient::download(address, pin, options_.timeoutMs, client, this,
                               [this, address, sha, version, generation, finish](std::optional<std::pair<int, QByteArray>> answer) {
                                   // No finish() here, because the reset has already cleared
                                   // fetching_.
                                   if (generation != generation_) {
                                       log(QStringLiteral("[Branding] Logo of version ") + version +
                                           QStringLiteral(" dropped: the branding was removed while it downloaded"));
                                       return;
                                   }
                                   // The marker is cleared whatever the outcome, so a refused logo
                                   // can be tried again. Listeners signalled from within
                                   // takeLogo() still see fetching() set.
                                   takeLogo(address, sha, version, answer);
                                   finish();
                               });
}

// Nothing is changed until every check has passed: a refusal leaves the version, the cached file
// and the shown logo as they were.
void BrandingManager::takeLogo(const QString& address, const QString& sha, const QString& version,
                               const std::optional<std::pair<int, QByteArray>>& answer) {
    if (!answer) {
        const QString host = QUrl(address).host();
        log(QStringLiteral("[Branding] Logo not taken: no answer from ") + (host.isEmpty() ? QStringLiteral("?") : host));
        return;
    }
    const auto& [status, bytes] = *answer;
    if (status != 200) {
        log(QStringLiteral("[Branding] Logo not taken: HTTP ") + QString::number(status));
        return;
    }
    if (bytes.size() > maxLogoBytes) {
        log(QStringLiteral("[Branding] Logo not taken: ") + QString::number(bytes.size()) + QStringLiteral(" bytes, over ") +
            QString::number(maxLogoBytes));
        return;
    }
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    // An answer without a digest never gets its logo taken. The plain comparison works because
    // receive() lower-cased the digest and toHex() writes lower case.
    if (sha.isEmpty() || digest != sha) {
        log(QStringLiteral("[Branding] Logo not taken: SHA-256 does not match"));
        return;
    }
    // Decoded here only as a test; publish() decodes the picture again from the saved file.
    if (!decodeLogo(bytes)) {
        log(QStringLiteral("[Branding] Logo not taken: not an image"));
        return;
    }
    const QString path = logoURL();
    // QSaveFile writes to a temporary file and replaces the target on commit(), so a failed write
    // keeps the previous logo whole.
    QSaveFile file(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() ||
        !file.commit()) {
        log(QStringLiteral("[Branding] Logo not taken: ") + file.errorString());
        return;
    }
    // Set only after the commit: publish() then reads the new file, and a version recorded any
    // earlier would make receive() skip the retry after a failed write.
    stored_.version = version;
    save();
    publish();
    log(QStringLiteral("[Branding] Version ") + version + QStringLiteral(": ") + stored_.name + QStringLiteral(", logo ") +
        QString::number(bytes.size()) + QStringLiteral(" bytes"));
}

#include "moc_branding.cpp"
