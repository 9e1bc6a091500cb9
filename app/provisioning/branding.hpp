#pragma once
// The customer company's branding as provisioning delivers it: a name, and a logo fetched over
// https only when it is small enough, carries the SHA-256 the answer names and decodes as a
// picture of reasonable size. The name and the digest are kept in the user defaults as
// "tvp_branding"; the logo's bytes in "branding-logo.png" of the application folder.
//
// A reset (the administrator removed the branding, or the local wipe) voids a logo download
// under way: whatever it brings afterwards is dropped, so a wiped branding never comes back.
//
// Everything runs on the main thread; only the download itself waits on the network.
#include "provisioning/talvanepbxclient.hpp"

#include <QImage>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QSettings;

class BrandingManager : public QObject {
    Q_OBJECT
    // The company name to show: empty when there is none. Shown as plain text.
    Q_PROPERTY(QString name READ nameText NOTIFY brandingChanged)
    Q_PROPERTY(bool hasName READ hasName NOTIFY brandingChanged)
    // The logo to show: a null image when there is none.
    Q_PROPERTY(QImage logo READ logoImage NOTIFY brandingChanged)
    Q_PROPERTY(bool hasLogo READ hasLogo NOTIFY brandingChanged)

public:
    using Store = std::function<std::unique_ptr<QSettings>()>;

    // The branding held and saved.
    struct Stored {
        std::optional<QString> version;  // the version whose logo (or lack of one) was taken
        QString name;                     // trimmed; empty when none
        QString logoSha256;               // lower-case hex; empty when none
        QJsonObject toJson() const;
        // none unless "name" and "logoSha256" are texts ("version" may be missing).
        static std::optional<Stored> fromJson(const QJsonValue& value);
        bool operator==(const Stored&) const = default;
    };

    struct Options {
        Store store;               // empty: the application's user defaults
        QString logoPath;          // empty: "branding-logo.png" in the application folder
        TalvanePbxClient::Options client;
        int timeoutMs = 15000;
    };

    static inline const QString storageKey = QStringLiteral("tvp_branding");
    static constexpr qint64 maxLogoBytes = 204800;
    // The most memory a logo may take once decoded, in MiB: a small file must not unpack into
    // a picture of gigapixels.
    static constexpr int maxLogoDecodedMiB = 16;

    // The instance of the launch; made on first use.
    static BrandingManager& shared();

    static Options defaultOptions();
    explicit BrandingManager(Options options = defaultOptions(), QObject* parent = nullptr);
    ~BrandingManager() override;

    // An answer's "branding" value (none: the answer has none, nothing changes); the pin is
    // the maker's PBX's when the answer came from a session linked to it.
    void receive(const std::optional<QJsonValue>& block, const std::optional<QString>& pin);
    // Forgets the branding: record, stored key and cached file; a download under way is void.
    void reset();

    const std::optional<QString>& name() const { return name_; }
    const std::optional<QImage>& logo() const { return logo_; }
    const Stored& stored() const { return stored_; }
    const std::optional<QString>& fetching() const { return fetching_; }
    QString logoURL() const;

    // The picture in `bytes`, decoded within the memory bound; none when it is not one.
    static std::optional<QImage> decodeLogo(const QByteArray& bytes);

signals:
    void brandingChanged();

private:
    std::unique_ptr<QSettings> userDefaults() const;
    void publish();
    void save();
    void fetchLogo(const QString& address, const QString& sha, const QString& version, const std::optional<QString>& pin,
                   quint64 generation);
    void takeLogo(const QString& address, const QString& sha, const QString& version,
                  const std::optional<std::pair<int, QByteArray>>& answer);

    QString nameText() const { return name_.value_or(QString()); }
    bool hasName() const { return name_.has_value(); }
    QImage logoImage() const { return logo_.value_or(QImage()); }
    bool hasLogo() const { return logo_.has_value(); }

    Options options_;
    std::optional<QString> name_;
    std::optional<QImage> logo_;
    Stored stored_;
    std::optional<QString> fetching_;
    // Counts resets: a download started under another count brings nothing back.
    quint64 generation_ = 0;
};
