#pragma once
// One JSON file of the application folder, and the folder itself. Every file the store keeps
// goes through here: loaded with the folder's safety rules, kept aside when it could not be
// read (never overwritten), saved whole and atomically. The folder is checked once at start:
// it must be ours and closed to other users, and saves interrupted earlier are cleaned away.
#include <QJsonDocument>
#include <QString>
#include <QStringList>

#include <expected>
#include <functional>
#include <optional>

namespace appstore {

// A failure the caller can show as it is.
struct StoreError {
    QString message;
};
using Saved = std::expected<void, StoreError>;

class AppFolder {
public:
    explicit AppFolder(QString path);

    const QString& path() const { return path_; }
    QString file(const QString& name) const { return path_ + u'/' + name; }

    // Creates the folder when missing, checks it and removes stale temporaries. Returns why it
    // cannot be used, if it cannot; nothing is then read from it or written to it.
    std::optional<QString> prepare();
    const std::optional<QString>& problem() const { return problem_; }
    bool usable() const { return prepared_ && !problem_; }

    // Files moved aside because they could not be read, in this launch or earlier ones, until
    // the user has seen them (kept in "kept-aside.json" beside them).
    QStringList keptAside() const;
    // Each with what of it could not be read, when its store said (a sentence for the user).
    // `whole`: nothing of the file could be read.
    struct KeptAside {
        QString path;
        QString lost;
        bool whole = false;
    };
    QList<KeptAside> keptAsideEntries() const;
    void recordKeptAside(const QString& path, const QString& lost = {}, bool whole = false);
    // A kept-aside file that was brought back into use.
    void forgetKeptAside(const QString& path);
    void acknowledgeKeptAside();
    // Told after each change of the list.
    std::function<void()> onKeptAsideChanged;

    static constexpr int kKeptAsideLimit = 200;

private:
    void writeKeptAside(const QList<KeptAside>& entries);

    QString path_;
    bool prepared_ = false;
    std::optional<QString> problem_;
};

class JsonFile {
public:
    struct Options {
        qint64 maxSize = 4 * 1024 * 1024;
        QJsonDocument::JsonFormat format = QJsonDocument::Compact;
    };
    enum class State { absent, loaded, unreadable };
    struct Loaded {
        State state = State::absent;
        QJsonDocument document;
        QString error;  // why it is unreadable, or what was mended to read it
        // The file was mended to be read: bytes that are not UTF-8 were read as U+FFFD, or a
        // list or object cut short (or damaged at some byte) was read up to what is whole. The file stays marked damaged,
        // so the original goes aside before anything replaces it.
        bool mended = false;
        // For a file read up to where it was cut or damaged: the member names down to the
        // innermost object or list that was read in part (empty when only whole members or
        // entries of the top level were read).
        QStringList cutThrough;
    };

    JsonFile(AppFolder& folder, QString name, Options options);
    JsonFile(AppFolder& folder, QString name) : JsonFile(folder, std::move(name), Options{}) {}

    QString path() const { return folder_.file(name_); }
    const QString& name() const { return name_; }

    // Reads and parses the file. A file present but unreadable (refused, not JSON) is marked
    // damaged: it is kept aside before anything replaces it. So is one that was mended to be
    // read (see Loaded::mended), whose readable part is loaded.
    Loaded load();
    // The caller found the content unusable (it parsed, but did not decode).
    void markDamaged() { damaged_ = true; }
    bool damaged() const { return damaged_; }

    // Moves the damaged file aside now; the new path, or none when nothing was moved. `lost`
    // says what of it could not be read, for the user.
    std::optional<QString> keepAside(const QString& lost = {}, bool whole = false);

    Saved save(const QJsonDocument& document);
    Saved save(const QByteArray& bytes);
    bool remove();
    bool exists() const;

private:
    AppFolder& folder_;
    QString name_;
    Options options_;
    bool damaged_ = false;
};

}  // namespace appstore
