#pragma once
// The records of "settings.json" and the small records kept in the secure store beside it.
// Every record here reads leniently (a bad key takes its default) except UISettings,
// where a mistyped key fails the whole record.
#include "settings/models/enums.hpp"
#include "settings/models/secret.hpp"

#include <QJsonObject>
#include <QMap>
#include <QMetaType>
#include <QStringList>

#include <optional>

struct FeatureCodes {
    TransferMethod transferMethod = TransferMethod::featureCodes;
    QString blindTransfer = QStringLiteral("##");
    QString attendedTransfer = QStringLiteral("*2");
    QString cancelAttendedTransfer = QStringLiteral("*3");
    QString pickup = QStringLiteral("*8");
    QString pickupExtension = QStringLiteral("**");
    QString listen = QStringLiteral("*1600");
    QString whisper = QStringLiteral("*1601");
    QString barge = QStringLiteral("*1602");
    QString park = QStringLiteral("#70");
    QString parkRetrieval = QStringLiteral("*85");
    QString voicemail = QStringLiteral("*97");
    QString voicemailDirect = QStringLiteral("*");
    QString callForwardAll = QStringLiteral("*72");
    QString callForwardBusy = QStringLiteral("*90");
    QString callForwardNoAnswer = QStringLiteral("*52");
    QString callForwardDisable = QStringLiteral("*73");
    std::optional<QString> provisionedSignature;

    static std::optional<FeatureCodes> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
};

QStringList defaultAMIEvents();

struct AMISettings {
    bool enabled = false;
    QString host;
    int port = 5038;
    int tlsPort = 5039;
    QString username;
    SecretText password;
    bool useTLS = false;
    bool trustPbxCertificate = false;
    QString trustedCertificateFingerprint;
    bool autoReconnect = true;
    int reconnectInterval = 5;
    QStringList subscribeToEvents = defaultAMIEvents();

    static std::optional<AMISettings> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
};

// The AMI login as the secure store keeps it: both keys required.
struct AMICredentials {
    QString username;
    SecretText password;

    static std::optional<AMICredentials> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
};

struct CallPopupSettings {
    bool enabled = true;
    bool showOnIncoming = true;
    bool showOnOutgoing = true;
    bool autoClose = true;
    int autoCloseDelay = 15;
    PopupPosition position = PopupPosition::topRight;
    bool showCallerID = true;
    bool showDID = true;
    bool showIVR = true;
    bool showQueue = true;
    bool showWaitTime = true;
    bool showIntegrationData = true;

    static std::optional<CallPopupSettings> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
};

inline const QString kDefaultStunServer = QStringLiteral("stun.l.google.com:19302");

struct NetworkSettings {
    QString stunServer = kDefaultStunServer;
    bool stunEnabled = false;
    int localSipPort = 0;
    int rtpPortMin = 10000;
    int rtpPortMax = 20000;
    int keepAliveInterval = 30;
    bool srtpEnabled = true;
    SRTPMode srtpMode = SRTPMode::optional;
    bool tlsVerifyCertificate = true;  // a TLS server's certificate is checked unless the user confirms otherwise
    bool iceEnabled = false;
    bool enableRport = true;
    // Trust added beside the platform's roots for a PBX whose certificate they do not vouch
    // for: one CA certificate (PEM) or one pinned server certificate (SHA-256 fingerprint,
    // "AB:CD:..."). At most one of the two is set; none means nothing added, and a file
    // without trust keeps neither key.
    std::optional<QString> tlsTrustedAuthority;
    std::optional<QString> tlsPinnedCertificate;

    static std::optional<NetworkSettings> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
};

QStringList defaultPreferredCodecs();

// The initial values of a new store; a key missing from a file reads 1.0 for a volume.
struct AudioSettings {
    QString inputDevice = QStringLiteral("default");
    QString outputDevice = QStringLiteral("default");
    QString ringDevice = QStringLiteral("default");
    float inputVolume = 0.5f;
    float outputVolume = 0.5f;
    float ringVolume = 1.0f;
    bool echoCancellation = true;
    bool noiseSuppression = true;
    bool autoGainControl = true;
    QStringList preferredCodecs = defaultPreferredCodecs();

    static std::optional<AudioSettings> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
};

struct UISettings {
    bool showInMenuBar = true;
    bool showInDock = true;
    bool launchAtLogin = false;
    LogLevel logLevel = LogLevel::minimal;
    bool detailedLogging = false;
    bool allowCommandApi = false;
    bool setAsDefaultCallApp = true;
    bool hideOfflineBLF = false;
    SIPEngine sipEngine = SIPEngine::kelvor;  // JSON key "voiceEngine"

    static std::optional<UISettings> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
};

struct ColumnWidthSettings {
    QMap<QString, QMap<QString, double>> weights;

    static std::optional<ColumnWidthSettings> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
    bool operator==(const ColumnWidthSettings&) const = default;
};

struct PortKnockingSettings {
    bool enabled = false;
    QString host;
    int port = 0;
    QString payload;

    static std::optional<PortKnockingSettings> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
};

// The messaging gateway client's settings, kept sealed as "mesvaniSettings".
struct MesvaniSettings {
    bool enabled = false;
    SecretText apiSecret;
    QString defaultDeviceId;
    int defaultSim = 1;
    QString defaultWhatsAppAccount;
    int pollingIntervalSeconds = 30;
    QString lastUsedChannelRawValue = QStringLiteral("SMS");
    QString lastUsedDeviceId;
    int lastUsedSim = 1;
    QString lastUsedWhatsAppAccount;

    static std::optional<MesvaniSettings> fromJson(const QJsonValue& v, QString* error = nullptr);
    QJsonObject toJson() const;
};

Q_DECLARE_METATYPE(FeatureCodes)
Q_DECLARE_METATYPE(AMISettings)
Q_DECLARE_METATYPE(CallPopupSettings)
Q_DECLARE_METATYPE(NetworkSettings)
Q_DECLARE_METATYPE(AudioSettings)
Q_DECLARE_METATYPE(UISettings)
Q_DECLARE_METATYPE(ColumnWidthSettings)
Q_DECLARE_METATYPE(PortKnockingSettings)
Q_DECLARE_METATYPE(MesvaniSettings)
