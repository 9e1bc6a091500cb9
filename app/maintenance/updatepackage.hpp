#pragma once
// The proof and unpacking of a downloaded update package (a .tar.gz holding one application
// folder), run off the main thread: its SHA-256 against the signed answer, its entries
// (nothing outside the target folder: no "..", no absolute path, no link that points out,
// nothing but folders, files and links), and the folder's file manifest, signed with the
// pinned package key, against the files themselves.
#include <QByteArray>
#include <QString>

#include <optional>

namespace updatepackage {

// The name of the signed file manifest in an application folder, and of its signature.
inline constexpr char manifestName[] = ".talvane-manifest";
inline constexpr char signatureName[] = ".talvane-manifest.sig";

// SHA-256 of a file as 64 lower-case hexadecimal digits; none when it cannot be read.
std::optional<QString> sha256OfFile(const QString& path);

struct Failure {
    int code = 0;         // 2 extraction, 3 no application, 6 unexpected name, 7 signature
    QString description;  // shown to the user
    QString detail;       // for the log only
};

// Empties `extracted`, unpacks the package into it and returns the application folder's
// path, or the failure.
struct Unpacked {
    std::optional<QString> bundle;
    Failure failure;
};
Unpacked unpack(const QString& package, const QString& extracted);

// None when the folder's manifest is signed by `keyPem` and lists exactly the folder's
// files and links with their contents; else the failure (code 7).
std::optional<Failure> verifyManifest(const QString& bundle, const QByteArray& keyPem);

// The manifest text of a folder as the maker's packaging writes it (sorted lines
// "sha256:<hex>  <path>" for files and "link:<target>  <path>" for links); none when the
// folder holds anything else. The two manifest files themselves are left out.
std::optional<QByteArray> manifestOf(const QString& folder);

}  // namespace updatepackage
