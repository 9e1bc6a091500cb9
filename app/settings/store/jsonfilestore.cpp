#include "settings/store/jsonfilestore.hpp"

#include "settings/log.hpp"
#include "settings/models/json.hpp"
#include "settings/store/files.hpp"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <QJsonParseError>

namespace appstore {
namespace {

constexpr char kKeptAsideFile[] = "kept-aside.json";
constexpr qint64 kKeptAsideMaxSize = 256 * 1024;

QString unusableFolder(const AppFolder& folder) {
    return folder.problem() ? *folder.problem()
                            : QStringLiteral("The folder %1 is not ready for saving").arg(folder.path());
}

}  // namespace

AppFolder::AppFolder(QString path) : path_(std::move(path)) {}

std::optional<QString> AppFolder::prepare() {
    prepared_ = true;
    QString error;
    if (!appfiles::ensurePrivateFolder(path_, &error)) {
        problem_ = appfiles::folderProblem(path_);
        if (!problem_) problem_ = QStringLiteral("The folder %1 cannot be used: %2").arg(path_, error);
        return problem_;
    }
    problem_ = appfiles::folderProblem(path_);
    if (problem_) return problem_;
    for (const QString& name : appfiles::removeStaleTemporaries(path_))
        tvplog::line(QStringLiteral("[Settings] Removed the temporary file of an interrupted save: ") + name);
    return std::nullopt;
}

// The list in "kept-aside.json": each entry the path, or an object with the path and what
// of the file could not be read ({"path": ..., "lost": ..., "whole": true when none of it was}).
QList<AppFolder::KeptAside> AppFolder::keptAsideEntries() const {
    if (!usable()) return {};
    const auto read = appfiles::readFile(file(QLatin1String(kKeptAsideFile)), kKeptAsideMaxSize);
    if (!read.ok()) return {};
    QList<KeptAside> out;
    for (const QJsonValue& v : QJsonDocument::fromJson(read.bytes).array()) {
        if (v.isString()) out.push_back({v.toString(), {}});
        else if (const QJsonObject o = v.toObject(); o.value(QLatin1String("path")).isString())
            out.push_back({o.value(QLatin1String("path")).toString(), o.value(QLatin1String("lost")).toString(),
                           o.value(QLatin1String("whole")).toBool()});
    }
    return out;
}

void AppFolder::writeKeptAside(const QList<KeptAside>& entries) {
    QJsonArray array;
    for (const KeptAside& e : entries) {
        if (e.lost.isEmpty() && !e.whole) array.push_back(e.path);
        else if (e.whole) array.push_back(QJsonObject{{"path", e.path}, {"lost", e.lost}, {"whole", true}});
        else array.push_back(QJsonObject{{"path", e.path}, {"lost", e.lost}});
    }
    const QByteArray bytes = QJsonDocument(array).toJson(QJsonDocument::Compact);
    if (const auto error = appfiles::writeAtomically(file(QLatin1String(kKeptAsideFile)), bytes))
        tvplog::line(QStringLiteral("[Settings] Failed to note the kept-aside file: ") + *error);
    if (onKeptAsideChanged) onKeptAsideChanged();
}

QStringList AppFolder::keptAside() const {
    QStringList out;
    // A copy the user has moved or removed since is not listed any more.
    for (const KeptAside& e : keptAsideEntries())
        if (appfiles::exists(e.path)) out.push_back(e.path);
    return out;
}

void AppFolder::recordKeptAside(const QString& path, const QString& lost, bool whole) {
    if (!usable()) return;
    QList<KeptAside> list = keptAsideEntries();
    const auto it = std::find_if(list.begin(), list.end(), [&](const KeptAside& e) { return e.path == path; });
    if (it == list.end()) list.push_back({path, lost, whole});
    else if (!lost.isEmpty()) {
        it->lost = lost;
        it->whole = whole;
    }
    while (list.size() > kKeptAsideLimit) list.removeFirst();
    writeKeptAside(list);
}

void AppFolder::forgetKeptAside(const QString& path) {
    if (!usable()) return;
    QList<KeptAside> list = keptAsideEntries();
    if (list.removeIf([&](const KeptAside& e) { return e.path == path; }) == 0) return;
    writeKeptAside(list);
}

void AppFolder::acknowledgeKeptAside() {
    if (!usable()) return;
    appfiles::removeFile(file(QLatin1String(kKeptAsideFile)));
    if (onKeptAsideChanged) onKeptAsideChanged();
}

JsonFile::JsonFile(AppFolder& folder, QString name, Options options)
    : folder_(folder), name_(std::move(name)), options_(options) {}

JsonFile::Loaded JsonFile::load() {
    Loaded out;
    if (!folder_.usable()) return out;
    const auto read = appfiles::readFile(path(), options_.maxSize);
    if (!read.present()) {
        damaged_ = false;
        return out;
    }
    if (!read.ok()) {
        out.state = State::unreadable;
        out.error = read.error;
        damaged_ = true;
        return out;
    }
    QJsonParseError parseError{};
    out.document = QJsonDocument::fromJson(read.bytes, &parseError);
    if (!out.document.isNull()) {
        out.state = State::loaded;
        damaged_ = false;
        return out;
    }
    // Damaged: what can be read is read, and the original is kept for the user (the file stays
    // marked damaged, so it goes aside before anything replaces it).
    damaged_ = true;
    out.error = parseError.errorString();
    QByteArray bytes = read.bytes;
    if (parseError.error == QJsonParseError::IllegalUTF8String) {
        // One stray byte must not cost the whole file: the bad bytes are read as U+FFFD.
        bytes = QString::fromUtf8(read.bytes).toUtf8();
        out.document = QJsonDocument::fromJson(bytes, &parseError);
    }
    if (out.document.isNull()) {
        // Cut short: what is whole before the cut is read; damaged at a byte inside: what is
        // whole before the byte the reader stopped at.
        out.document = json::wholePartOf(bytes, bytes.size(), &out.cutThrough);
        if (out.document.isNull())
            out.document = json::wholePartOf(bytes, std::clamp<qsizetype>(parseError.offset, 0, bytes.size()), &out.cutThrough);
    }
    if (!out.document.isNull()) {
        out.state = State::loaded;
        out.mended = true;
        return out;
    }
    out.state = State::unreadable;
    return out;
}

bool JsonFile::exists() const { return folder_.usable() && appfiles::exists(path()); }

std::optional<QString> JsonFile::keepAside(const QString& lost, bool whole) {
    if (!damaged_ || !folder_.usable()) return std::nullopt;
    if (!appfiles::exists(path())) {
        damaged_ = false;
        return std::nullopt;
    }
    const auto aside = appfiles::keepAside(path());
    if (!aside) {
        tvplog::line(QStringLiteral("[Settings] Cannot move the unreadable ") + name_ +
                     QStringLiteral(" aside — not replacing it"));
        return std::nullopt;
    }
    tvplog::line(QStringLiteral("[Settings] Kept the unreadable ") + name_ + QStringLiteral(" aside as ") + *aside);
    damaged_ = false;
    folder_.recordKeptAside(*aside, lost, whole);
    return aside;
}

Saved JsonFile::save(const QJsonDocument& document) { return save(document.toJson(options_.format)); }

Saved JsonFile::save(const QByteArray& bytes) {
    if (!folder_.usable()) return std::unexpected(StoreError{unusableFolder(folder_)});
    if (damaged_) {
        keepAside();
        if (damaged_)
            return std::unexpected(StoreError{QStringLiteral("%1 could not be read and could not be moved aside, "
                                                             "so it was not replaced")
                                                  .arg(name_)});
    }
    if (bytes.size() > options_.maxSize)
        return std::unexpected(StoreError{QStringLiteral("%1 would be larger than %2 bytes").arg(name_).arg(options_.maxSize)});
    // The folder may have gone since start, or been put back by someone else.
    QString folderError;
    if (!appfiles::ensurePrivateFolder(folder_.path(), &folderError)) return std::unexpected(StoreError{folderError});
    if (const auto error = appfiles::writeAtomically(path(), bytes)) return std::unexpected(StoreError{*error});
    return {};
}

bool JsonFile::remove() {
    if (!folder_.usable()) return false;
    damaged_ = false;
    return appfiles::removeFile(path());
}

}  // namespace appstore
