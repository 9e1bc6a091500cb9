/*
 * Builds the input that an update check or installation reads, all in memory. A check answer goes
 * from signedAnswer, which calls sign, to bytes; a package goes from a list of Entry values
 * through signedFolder, which adds a manifest and its signature, to tarGz. The helpers keep no
 * state between calls, so a test can alter any intermediate value, such as an entry added after
 * signing, before passing it on.
 */
#pragma once
// What the update tests share: signing with the test program's own keys (made by openssl at
// build time), signed check answers, and update packages (.tar.gz) written with libarchive,
// holding whatever entries a case needs, good or hostile.
#include "maintenance/portalsignature.hpp"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>
#include <memory>

namespace updatetest {

// RS256 signature of `message` with one of the test keys ("manifest" or "package").
inline QByteArray sign(const char* keyName, const QByteArray& message) {
    // An unreadable key file or a failing OpenSSL call gives an empty array, not a test failure,
    // so a broken key setup shows up later as a signature that does not verify.
    const QString path = QStringLiteral(TALVANE_TEST_KEYS_DIR "/") + QLatin1String(keyName) + QStringLiteral(".key");
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray pem = f.readAll();
    // The BIO reads straight from pem without copying it, so pem is declared first and is
    // destroyed after it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return {};
    // EVP_DigestSign runs twice: with a null buffer it only reports the largest signature size,
    // then it fills a buffer of that size and sets the real length, to which the result is cut.
    size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.constData());
    if (EVP_DigestSign(ctx.get(), nullptr, &size, data, static_cast<size_t>(message.size())) != 1) return {};
    QByteArray out(static_cast<qsizetype>(size), '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, data,
                       static_cast<size_t>(message.size())) != 1)
        return {};
    out.resize(static_cast<qsizetype>(size));
    return out;
}

// Whole seconds in UTC with a Z at the end: 10:00 in Berlin on 1 March 2026 becomes
// 2026-03-01T09:00:00Z.
inline QString iso(const QDateTime& t) { return t.toUTC().toString(Qt::ISODate); }

// The answer with the signature fields of the test portal key added and signed over its
// canonical text.
inline QJsonObject signedAnswer(QJsonObject payload, const QString& version, const QDateTime& issued,
                                const QString& platform = QStringLiteral("linux")) {
    payload.insert(QStringLiteral("sig_kid"), QStringLiteral("talvane-portal-manifest-2026-10"));
    payload.insert(QStringLiteral("platform"), platform);
    payload.insert(QStringLiteral("current_version"), version);
    payload.insert(QStringLiteral("issued_at"), iso(issued));
    // The order of inserts matters: sig_kid, platform, current_version and issued_at are already
    // in the payload and so take part in the canonical text, while sig and sig_alg are added only
    // after signing.
    const QByteArray text = PortalSignature::canonical(payload).value_or(QString()).toUtf8();
    payload.insert(QStringLiteral("sig"), QString::fromLatin1(sign("manifest", text).toBase64()));
    payload.insert(QStringLiteral("sig_alg"), QStringLiteral("RS256"));
    return payload;
}
inline QByteArray bytes(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// One entry of a package.
struct Entry {
    // The helpers below fill this struct by position, so the order kind, name, content, mode must
    // stay.
    enum Kind { file, folder, link, fifo } kind = file;
    QString name;
    QByteArray content;  // a file's bytes, a link's target
    int mode = 0644;
};

inline Entry fileEntry(const QString& name, const QByteArray& content, int mode = 0644) {
    return {Entry::file, name, content, mode};
}
inline Entry linkEntry(const QString& name, const QByteArray& target) { return {Entry::link, name, target, 0777}; }

// The signed file manifest of an application folder named `folder` holding the entries
// under it: its text and its signature file's bytes.
inline QList<Entry> signedFolder(const QString& folder, const QList<Entry>& inside, const char* key = "package") {
    // Sorted by the UTF-8 bytes of the path, so the manifest does not depend on the order of the
    // entries. Two entries of one name leave a single line, the later one's, though both go into
    // the package.
    std::map<QByteArray, QByteArray> lines;
    for (const Entry& e : inside) {
        // Folders and fifos get no line. A file gives "sha256:<hex>  bin/x" and a link
        // "link:<target>  bin/x", with two spaces before the path.
        if (e.kind == Entry::file)
            lines[e.name.toUtf8()] = "sha256:" + QCryptographicHash::hash(e.content, QCryptographicHash::Sha256).toHex() +
                                     "  " + e.name.toUtf8();
        else if (e.kind == Entry::link)
            lines[e.name.toUtf8()] = "link:" + e.content + "  " + e.name.toUtf8();
    }
    QByteArray manifest;
    for (const auto& [path, line] : lines) manifest += line + '\n';
    QList<Entry> out{{Entry::folder, folder, {}, 0755}};
    for (Entry e : inside) {
        // Only the packaged name gets the folder in front; the manifest keeps paths relative to
        // it.
        e.name = folder + u'/' + e.name;
        out << e;
    }
    out << fileEntry(folder + QStringLiteral("/.talvane-manifest"), manifest);
    out << fileEntry(folder + QStringLiteral("/.talvane-manifest.sig"), sign(key, manifest).toBase64());
    return out;
}

// A .tar.gz of the entries, names written as given.
inline QByteArray tarGz(const QList<Entry>& entries) {
    QByteArray out;
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
    // libarchive updates this count as it writes, and it is final only after archive_write_close,
    // so the result is cut from the buffer after that call. The buffer's 16 MiB bound the
    // compressed archive.
    size_t used = 0;
    std::vector<char> buffer(16 * 1024 * 1024);
    archive_write_open_memory(a.get(), buffer.data(), buffer.size(), &used);
    for (const Entry& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> en(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(en.get(), e.name.toUtf8().constData());
        archive_entry_set_perm(en.get(), static_cast<mode_t>(e.mode));
        switch (e.kind) {
        case Entry::file:
            archive_entry_set_filetype(en.get(), AE_IFREG);
            // A tar header carries the size ahead of the data, so it has to be set before
            // archive_write_header.
            archive_entry_set_size(en.get(), e.content.size());
            break;
        case Entry::folder: archive_entry_set_filetype(en.get(), AE_IFDIR); break;
        case Entry::link:
            archive_entry_set_filetype(en.get(), AE_IFLNK);
            archive_entry_set_symlink(en.get(), e.content.constData());
            break;
        case Entry::fifo: archive_entry_set_filetype(en.get(), AE_IFIFO); break;
        }
        archive_write_header(a.get(), en.get());
        // Only regular files have a body; a link's content already went into its header as the
        // target.
        if (e.kind == Entry::file) archive_write_data(a.get(), e.content.constData(), static_cast<size_t>(e.content.size()));
    }
    archive_write_close(a.get());
    out = QByteArray(buffer.data(), static_cast<qsizetype>(used));
    return out;
}

inline QString sha256Hex(const QByteArray& b) {
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}

}  // namespace updatetest
