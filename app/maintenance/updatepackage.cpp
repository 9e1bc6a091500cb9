/*
 * Turns a downloaded package into an application folder and proves its contents. unpack empties
 * the target folder, checks each archive entry's name, kind and size before writing it, follows
 * the finished links to their ends, and then picks the application folder. verifyManifest first
 * checks the signature over the stored manifest, then has manifestOf rebuild that text from the
 * files on disk and compares the two byte for byte. The functions share no state and report
 * failure in their return values, so a caller passes the bundle from unpack on to verifyManifest
 * before using anything in it.
 */
#include "maintenance/updatepackage.hpp"

#include "maintenance/portalsignature.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <unistd.h>
#include <memory>

namespace updatepackage {
namespace {

constexpr qint64 kMaxManifest = 16 * 1024 * 1024;
// The cast comes before the shift because 4 << 30 is 4294967296, too large for a 32-bit int.
constexpr qint64 kMaxUnpacked = qint64(4) << 30;
// Counts folders and links too, so an archive of countless empty entries is stopped although the
// size limit never sees them.
constexpr int kMaxEntries = 200000;

Failure extractionFailed(const QString& detail) { return {2, QStringLiteral("Archive extraction failed."), detail}; }

// The path's components with "." and empty ones dropped; none when one of them is "..".
std::optional<QStringList> components(const QString& path) {
    // "app/./bin//x" gives app, bin, x, while "." or "/" gives an empty list. A leading slash is
    // lost in the split, so the caller has to test for it on the raw name.
    QStringList out;
    for (const QString& c : path.split(u'/', Qt::SkipEmptyParts)) {
        if (c == QStringLiteral(".")) continue;
        if (c == QStringLiteral("..")) return std::nullopt;
        out << c;
    }
    return out;
}

// Whether a link at `entry` (components) pointing at `target` stays inside the top folder
// of the archive (the first component).
bool linkStaysInside(const QStringList& entry, const QString& target) {
    if (target.isEmpty() || target.startsWith(u'/')) return false;
    // Works on the text alone, as the link's target may not be unpacked yet. For app/lib/a
    // pointing at "../bin/x", the walk goes from app, lib to app and ends at app, bin, x;
    // "../../x" is refused at its second "..".
    QStringList at = entry.mid(0, entry.size() - 1);  // the link's folder
    for (const QString& c : target.split(u'/', Qt::SkipEmptyParts)) {
        if (c == QStringLiteral(".")) continue;
        if (c == QStringLiteral("..")) {
            if (at.size() <= 1) return false;  // would leave the top folder
            at.removeLast();
        } else at << c;
    }
    // Empty is possible for a link at the top level, whose own folder has no components, when its
    // target is just ".".
    return !at.isEmpty();
}

}  // namespace

// Gives lowercase hex, which matters because manifestOf puts it into text that is compared byte
// for byte. A read error midway gives none, not the digest of a part.
std::optional<QString> sha256OfFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&f)) return std::nullopt;
    return QString::fromLatin1(hash.result().toHex());
}

// On success bundle is set; on failure the entries written so far stay on disk until the next call
// clears the folder.
Unpacked unpack(const QString& package, const QString& extracted) {
    Unpacked result;
    // Leftovers of an earlier run would collide with the no-overwrite flag and could be picked as
    // the application folder further down.
    QDir(extracted).removeRecursively();
    if (!QDir().mkpath(extracted)) {
        result.failure = extractionFailed(QStringLiteral("cannot create ") + extracted);
        return result;
    }
    // Owning pointers, so that the many early returns below release both archive handles.
    std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Our own checks come first; libarchive's secure flags stand behind them.
    // Entries are written under the folder's real path (no link on the way), never through a
    // link an earlier entry made, and never over an earlier entry.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.get(), QFile::encodeName(package).constData(), 64 * 1024) != ARCHIVE_OK) {
        result.failure = extractionFailed(QString::fromUtf8(archive_error_string(in.get())));
        return result;
    }
    // Resolved after mkpath, since canonicalFilePath is empty for a path that does not exist.
    const QString realBase = QFileInfo(extracted).canonicalFilePath();
    const QByteArray base = QFile::encodeName(realBase) + '/';
    qint64 total = 0;
    int entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // A mere libarchive warning also ends the unpacking here.
        if (r != ARCHIVE_OK) {
            result.failure = extractionFailed(QString::fromUtf8(archive_error_string(in.get())));
            return result;
        }
        const QString name = QString::fromUtf8(archive_entry_pathname(entry));
        if (++entries > kMaxEntries) {
            result.failure = extractionFailed(QStringLiteral("too many entries"));
            return result;
        }
        const std::optional<QStringList> parts = components(name);
        // An entry for the archive's root, such as "./", has no components and is refused as well.
        if (name.startsWith(u'/') || !parts || parts->isEmpty()) {
            result.failure = extractionFailed(QStringLiteral("entry outside the folder: ") + name);
            return result;
        }
        const mode_t type = archive_entry_filetype(entry);
        // Tested apart from the type, because a hard link can carry the type of a regular file and
        // would pass the test below.
        if (archive_entry_hardlink(entry)) {
            result.failure = extractionFailed(QStringLiteral("hard link: ") + name);
            return result;
        }
        if (type == AE_IFLNK) {
            const QString target = QString::fromUtf8(archive_entry_symlink(entry));
            if (!linkStaysInside(*parts, target)) {
                result.failure = extractionFailed(QStringLiteral("link pointing outside: ") + name + " -> " + target);
                return result;
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            result.failure = extractionFailed(QStringLiteral("not a file, folder or link: ") + name);
            return result;
        }
        // Uses the size the header declares, so an entry that breaks the limit is refused before
        // its data is written.
        total += archive_entry_size(entry);
        if (total > kMaxUnpacked) {
            result.failure = extractionFailed(QStringLiteral("unpacked size over the limit"));
            return result;
        }
        // Built from the cleaned components, not the raw name: "app/./x" is written as app/x.
        const QByteArray where = base + parts->join(u'/').toUtf8();
        archive_entry_set_pathname(entry, where.constData());
        // Drops setuid, setgid and sticky bits and write access for group and others: 04775
        // becomes 0755, 0664 becomes 0644.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            result.failure = extractionFailed(QString::fromUtf8(archive_error_string(out.get())));
            return result;
        }
        const void* buffer = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int d = archive_read_data_block(in.get(), &buffer, &size, &offset);
            if (d == ARCHIVE_EOF) break;
            if (d != ARCHIVE_OK || archive_write_data_block(out.get(), buffer, size, offset) != ARCHIVE_OK) {
                result.failure = extractionFailed(QString::fromUtf8(archive_error_string(d != ARCHIVE_OK ? in.get()
                                                                                                        : out.get())));
                return result;
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            result.failure = extractionFailed(QString::fromUtf8(archive_error_string(out.get())));
            return result;
        }
    }
    // Closing applies folder permissions that libarchive holds back until the end, so it must come
    // before the tree is walked.
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        result.failure = extractionFailed(QString::fromUtf8(archive_error_string(out.get())));
        return result;
    }
    // Every link, followed to its end through any other links, must stay in its own top
    // folder (a chain of links can lead where none of them points alone).
    QDirIterator links(realBase, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (links.hasNext()) {
        const QFileInfo info = links.nextFileInfo();
        if (!info.isSymLink()) continue;
        const QString rel = QDir(realBase).relativeFilePath(info.filePath());
        const QString top = realBase + u'/' + rel.section(u'/', 0, 0);
        const QString resolved = info.canonicalFilePath();
        // Example: app/p/q/d points at "../.." and so leads to app. app/l pointing at "p/q/d/../x"
        // reads as app/p/q/x, yet really ends at x beside app. A dangling link resolves to an
        // empty path and is refused. The slash after top keeps "app2" from passing as "app".
        if (resolved.isEmpty() || !(resolved == top || resolved.startsWith(top + u'/'))) {
            result.failure = extractionFailed(QStringLiteral("link leading outside: ") + rel);
            return result;
        }
    }
    // The application folder: the first top-level folder that carries a file manifest.
    const QFileInfoList top =
        QDir(extracted).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& info : top) {
        if (info.isSymLink() || !info.isDir() || !QFileInfo(info.filePath() + u'/' + QLatin1String(manifestName)).isFile())
            continue;
        static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9 ._-]+$"));
        // A bad name ends the search with a failure; later folders are not tried.
        if (!allowed.match(info.fileName()).hasMatch()) {
            result.failure = {6, QStringLiteral("Downloaded bundle has an unexpected name and was rejected."),
                              info.fileName()};
            return result;
        }
        result.bundle = info.absoluteFilePath();
        return result;
    }
    result.failure = {3, QStringLiteral("The archive does not contain a valid application."), QString()};
    return result;
}

// Lines read "sha256:", the digest, two spaces and the path, or "link:" with the target in place
// of the digest. The signed manifest must match this layout and order exactly, so a change here
// makes manifests signed in the old layout fail.
std::optional<QByteArray> manifestOf(const QString& folder) {
    const QDir root(folder);
    std::map<QByteArray, QByteArray> lines;  // path -> line, sorted by the path's bytes
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        const QString rel = root.relativeFilePath(info.filePath());
        // The manifest cannot hold its own digest, nor that of a signature made over it. The
        // comparison is with the relative path, so files of the same names in subfolders still get
        // lines.
        if (rel == QLatin1String(manifestName) || rel == QLatin1String(signatureName)) continue;
        // A line break in a name would let one path read as two manifest lines.
        if (rel.contains(u'\n')) return std::nullopt;
        // Must come before isDir and isFile, which follow links and would describe the target
        // instead.
        if (info.isSymLink()) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(info.filePath()).constData(), target, sizeof target);
            // readlink cuts a long target without an error and adds no terminator, so a full
            // buffer counts as truncated; 4095 bytes is the longest target accepted.
            if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) return std::nullopt;
            lines[rel.toUtf8()] = "link:" + QByteArray(target, n) + "  " + rel.toUtf8();
        } else if (info.isDir()) {
            continue;
        } else if (info.isFile()) {
            const std::optional<QString> digest = sha256OfFile(info.filePath());
            if (!digest) return std::nullopt;
            lines[rel.toUtf8()] = "sha256:" + digest->toLatin1() + "  " + rel.toUtf8();
        } else {
            return std::nullopt;
        }
    }
    QByteArray text;
    for (const auto& [path, line] : lines) text += line + '\n';
    return text;
}

// None means the bundle is proven; a value is the reason for refusal.
std::optional<Failure> verifyManifest(const QString& bundle, const QByteArray& keyPem) {
    const Failure refused{7, QStringLiteral("The downloaded app failed signature verification and was not installed."),
                          QString()};
    QFile manifestFile(bundle + u'/' + QLatin1String(manifestName));
    QFile signatureFile(bundle + u'/' + QLatin1String(signatureName));
    if (!manifestFile.open(QIODevice::ReadOnly) || manifestFile.size() > kMaxManifest ||
        !signatureFile.open(QIODevice::ReadOnly) || signatureFile.size() > 4096) {
        Failure f = refused;
        f.detail = QStringLiteral("no manifest or signature");
        return f;
    }
    const QByteArray manifest = manifestFile.readAll();
    // Decoding is strict, so the newline that usually ends a text file has to be trimmed first.
    const auto signature = QByteArray::fromBase64Encoding(signatureFile.readAll().trimmed(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
    if (!signature || !PortalSignature::rs256Verifies(keyPem, manifest, *signature)) {
        Failure f = refused;
        f.detail = QStringLiteral("manifest signature does not verify");
        return f;
    }
    // Hashing the whole tree waits until the signature holds. Equality then catches changed,
    // missing and added files alike.
    const std::optional<QByteArray> actual = manifestOf(bundle);
    if (!actual || *actual != manifest) {
        Failure f = refused;
        f.detail = QStringLiteral("files differ from the signed manifest");
        return f;
    }
    return std::nullopt;
}

}  // namespace updatepackage
