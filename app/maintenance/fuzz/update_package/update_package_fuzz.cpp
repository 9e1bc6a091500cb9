// A downloaded update package as it is unpacked and proved: whatever tar (or gzip'd tar) arrives,
// unpacking writes nothing outside its folder, leaves no link that leads out of it and no
// file with more than rwxr-xr-x, and names as the application only a folder of its own with a
// plain name and a manifest; the manifest of that folder is the same when taken again, and
// with a signature the harness makes over the package's own manifest text, the folder proves
// exactly when its files are the ones that text lists.
//
// Input: byte 0, bit 0: the harness signs the manifest found in the application folder with
// its own key (the key the proof is given); the rest is the package's bytes.
#include "maintenance/fuzz/harnesskey.hpp"
#include "maintenance/updatepackage.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <sys/stat.h>

namespace {

QStringList listing(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

bool inside(const QString& path, const QString& folder) { return path == folder || path.startsWith(folder + u'/'); }

}  // namespace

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
        signature.write(portalfuzz::sign(listed).toBase64());
        signature.close();
        const bool proved = !updatepackage::verifyManifest(*unpacked.bundle, PortalSignature::packageKeyPEM()).has_value();
        CHECK(proved == (manifest.has_value() && *manifest == listed));
    } else {
        (void)updatepackage::verifyManifest(*unpacked.bundle, PortalSignature::packageKeyPEM());
    }
    return 0;
}
