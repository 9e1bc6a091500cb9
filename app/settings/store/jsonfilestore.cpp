#include "settings/store/jsonfilestore.hpp"

#include "settings/log.hpp"
#include "settings/store/files.hpp"

#include <QJsonArray>
#include <QJsonParseError>

namespace appstore {
namespace {

constexpr char kKeptAsideFile[] = "kept-aside.json";
constexpr qint64 kKeptAsideMaxSize = 256 * 1024;

// A list cut short (a crash or a full disk in the middle of a write elsewhere, a copy that
// stopped): the list of its entries that are whole, or none when the bytes are not such a list.
// An entry is whole once its closing bracket or the comma after it has been read; the entry the
// cut went through is left out.
QJsonDocument wholeEntriesOf(const QByteArray& bytes) {
    qsizetype i = 0;
    while (i < bytes.size() && QChar::isSpace(static_cast<unsigned char>(bytes[i]))) ++i;
    if (i == bytes.size() || bytes[i] != '[') return {};
    qsizetype depth = 0, lastWhole = -1;
    bool inString = false, escaped = false;
    for (; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (--depth < 1) break;  // the list itself closed: what follows it is not read
            if (depth == 1) lastWhole = i + 1;
        } else if (c == ',' && depth == 1) {
            lastWhole = i;
        }
    }
    if (lastWhole < 0) return {};
    QByteArray whole = bytes.left(lastWhole);
    while (!whole.isEmpty() && (whole.back() == ',' || QChar::isSpace(static_cast<unsigned char>(whole.back())))) whole.chop(1);
    whole += ']';
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(whole, &error);
    return document.isArray() ? document : QJsonDocument();
}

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

QStringList AppFolder::keptAside() const {
    if (!usable()) return {};
    const auto read = appfiles::readFile(file(QLatin1String(kKeptAsideFile)), kKeptAsideMaxSize);
    if (!read.ok()) return {};
    QStringList out;
    for (const QJsonValue& v : QJsonDocument::fromJson(read.bytes).array())
        if (v.isString()) out.push_back(v.toString());
    return out;
}

void AppFolder::recordKeptAside(const QString& path) {
    if (!usable()) return;
    QStringList list = keptAside();
    if (!list.contains(path)) list.push_back(path);
    while (list.size() > kKeptAsideLimit) list.removeFirst();
    const QByteArray bytes = QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact);
    if (const auto error = appfiles::writeAtomically(file(QLatin1String(kKeptAsideFile)), bytes))
        tvplog::line(QStringLiteral("[Settings] Failed to note the kept-aside file: ") + *error);
    if (onKeptAsideChanged) onKeptAsideChanged();
}

void AppFolder::forgetKeptAside(const QString& path) {
    if (!usable()) return;
    QStringList list = keptAside();
    if (list.removeAll(path) == 0) return;
    const QByteArray bytes = QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact);
    if (const auto error = appfiles::writeAtomically(file(QLatin1String(kKeptAsideFile)), bytes))
        tvplog::line(QStringLiteral("[Settings] Failed to note the kept-aside file: ") + *error);
    if (onKeptAsideChanged) onKeptAsideChanged();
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
    if (out.document.isNull() && parseError.error == QJsonParseError::IllegalUTF8String) {
        // One stray byte must not cost the whole file: read it as UTF-8 with the bad bytes
        // replaced, and keep the original for the user.
        QJsonParseError again{};
        QJsonDocument mended = QJsonDocument::fromJson(QString::fromUtf8(read.bytes).toUtf8(), &again);
        if (!mended.isNull()) {
            out.document = std::move(mended);
            out.state = State::loaded;
            out.mended = true;
            out.error = parseError.errorString();
            damaged_ = true;
            return out;
        }
    }
    if (out.document.isNull()) {
        // Cut short: the entries that are whole are read, and the original is kept for the user.
        if (QJsonDocument whole = wholeEntriesOf(read.bytes); !whole.isNull()) {
            out.document = std::move(whole);
            out.state = State::loaded;
            out.mended = true;
            out.error = parseError.errorString();
            damaged_ = true;
            return out;
        }
        out.state = State::unreadable;
        out.error = parseError.errorString();
        damaged_ = true;
        return out;
    }
    out.state = State::loaded;
    damaged_ = false;
    return out;
}

bool JsonFile::exists() const { return folder_.usable() && appfiles::exists(path()); }

std::optional<QString> JsonFile::keepAside() {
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
    folder_.recordKeptAside(*aside);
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
