// A downloaded update package as it is unpacked and proved: whatever tar (or gzip'd tar) arrives,
// unpacking writes nothing outside its folder, leaves no link that leads out of it and no
// file with more than rwxr-xr-x, and names as the application only a folder of its own with a
// plain name and a manifest; the manifest of that folder is the same when taken again, and
// with a signature the harness makes over the package's own manifest text, the folder proves
// exactly when its files are the ones that text lists.
//
// Input: byte 0, bit 0: the harness signs the manifest found in the application folder with
// its own key (the key the proof is given); the rest is the package's bytes.
#include "maintenance/portalsignature.hpp"
#include "maintenance/updatepackage.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

namespace {

#define CHECK(cond)                \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

// The harness's own RSA-2048 key, made once per process.
EVP_PKEY* signingKey() {
    static EVP_PKEY* key = [] {
        EVP_PKEY* k = EVP_RSA_gen(2048);
        CHECK(k != nullptr);
        return k;
    }();
    return key;
}

QByteArray publicPem() {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    CHECK(bio && PEM_write_bio_PUBKEY(bio.get(), signingKey()) == 1);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, n);
}

QByteArray sign(const QByteArray& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t n = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.constData());
    CHECK(ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, signingKey()) == 1 &&
          EVP_DigestSign(ctx.get(), nullptr, &n, bytes, std::size_t(message.size())) == 1);
    QByteArray out(qsizetype(n), '\0');
    CHECK(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, bytes, std::size_t(message.size())) == 1);
    out.resize(qsizetype(n));
    return out;
}

QStringList listing(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

bool inside(const QString& path, const QString& folder) { return path == folder || path.startsWith(folder + u'/'); }

}  // namespace

namespace PortalSignature {

const QMap<QString, QByteArray>& manifestKeysPEM() {
    static const QMap<QString, QByteArray> keys{{QStringLiteral("fuzz-package-key"), publicPem()}};
    return keys;
}

const QByteArray& packageKeyPEM() {
    static const QByteArray key = publicPem();
    return key;
}

}  // namespace PortalSignature

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static QTemporaryDir work;
    const QString root = work.path();
    QDir(root).removeRecursively();
    QDir().mkpath(root + QStringLiteral("/outside"));
    {
        QFile sentinel(root + QStringLiteral("/outside/sentinel"));
        CHECK(sentinel.open(QIODevice::WriteOnly) && sentinel.write("kept") == 4);
    }
    const QString package = root + QStringLiteral("/package.tar.gz");
    {
        QFile f(package);
        CHECK(f.open(QIODevice::WriteOnly));
        CHECK(f.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1)) == qint64(size - 1));
    }
    const QString extracted = root + QStringLiteral("/extracted");
    const updatepackage::Unpacked unpacked = updatepackage::unpack(package, extracted);

    // Nothing beside the folder changed.
    CHECK(listing(root) == (QStringList{QStringLiteral("extracted"), QStringLiteral("outside"), QStringLiteral("package.tar.gz")}));
    CHECK(listing(root + QStringLiteral("/outside")) == QStringList{QStringLiteral("sentinel")});
    if (!unpacked.bundle) return 0;

    const QString base = QFileInfo(extracted).canonicalFilePath();
    const QFileInfo bundle(*unpacked.bundle);
    CHECK(bundle.isDir() && !bundle.isSymLink() && bundle.canonicalFilePath().section(u'/', 0, -2) == base);
    CHECK(QFileInfo(*unpacked.bundle + u'/' + QLatin1String(updatepackage::manifestName)).isFile());
    QDirIterator it(base, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        const QString resolved = info.canonicalFilePath();
        CHECK(!resolved.isEmpty() && inside(resolved, base));
        struct stat st {};
        CHECK(::lstat(QFile::encodeName(info.filePath()).constData(), &st) == 0);
        if (!S_ISLNK(st.st_mode)) CHECK((st.st_mode & 07777 & ~0755) == 0);
    }

    const std::optional<QByteArray> manifest = updatepackage::manifestOf(*unpacked.bundle);
    CHECK(manifest == updatepackage::manifestOf(*unpacked.bundle));
    if (data[0] & 1) {
        QFile text(*unpacked.bundle + u'/' + QLatin1String(updatepackage::manifestName));
        if (!text.open(QIODevice::ReadOnly) || text.size() > 16 * 1024 * 1024) return 0;
        const QByteArray listed = text.readAll();
        QFile signature(*unpacked.bundle + u'/' + QLatin1String(updatepackage::signatureName));
        if (QFileInfo(signature).isSymLink() || QFileInfo(signature).isDir()) return 0;
        CHECK(signature.open(QIODevice::WriteOnly | QIODevice::Truncate));
        signature.write(sign(listed).toBase64());
        signature.close();
        const bool proved = !updatepackage::verifyManifest(*unpacked.bundle, PortalSignature::packageKeyPEM()).has_value();
        CHECK(proved == (manifest.has_value() && *manifest == listed));
    } else {
        (void)updatepackage::verifyManifest(*unpacked.bundle, PortalSignature::packageKeyPEM());
    }
    return 0;
}
