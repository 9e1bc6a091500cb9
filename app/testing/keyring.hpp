#pragma once
// The login keyring of the test's own gnome-keyring-daemon (platform/keychain/tests/with-keyring.sh),
// locked and unlocked from the test as the desktop would: over the session bus, through the
// Secret Service and gnome-keyring's own interface for an unlock with the password.
#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QString>
#include <QVariant>

namespace testsupport {

// A secret as the Secret Service passes it: (session, parameters, value, content type).
struct WireSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

inline QDBusArgument& operator<<(QDBusArgument& arg, const WireSecret& s) {
    arg.beginStructure();
    arg << s.session << s.parameters << s.value << s.contentType;
    arg.endStructure();
    return arg;
}
inline const QDBusArgument& operator>>(const QDBusArgument& arg, WireSecret& s) {
    arg.beginStructure();
    arg >> s.session >> s.parameters >> s.value >> s.contentType;
    arg.endStructure();
    return arg;
}

inline constexpr const char* kLoginKeyring = "/org/freedesktop/secrets/collection/login";

}  // namespace testsupport

Q_DECLARE_METATYPE(testsupport::WireSecret)

namespace testsupport {

// Locks the login keyring; true when the Secret Service said it did.
inline bool lockKeyring() {
    QDBusMessage lock = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                       "org.freedesktop.Secret.Service", "Lock");
    lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kLoginKeyring)});
    return QDBusConnection::sessionBus().call(lock, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
}

// Unlocks the login keyring with its password (TVP_TEST_KEYRING_PASSWORD), as the desktop's
// unlock prompt would; true when the daemon took the password.
inline bool unlockKeyring() {
    qDBusRegisterMetaType<WireSecret>();
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage open = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                       "org.freedesktop.Secret.Service", "OpenSession");
    open << QString("plain") << QVariant::fromValue(QDBusVariant(QString()));
    const QDBusMessage opened = bus.call(open, QDBus::Block, 10000);
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2) return false;
    const auto session = opened.arguments().at(1).value<QDBusObjectPath>();
    QDBusMessage unlock = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                         "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                                         "UnlockWithMasterPassword");
    unlock << QVariant::fromValue(QDBusObjectPath(kLoginKeyring))
           << QVariant::fromValue(WireSecret{session, {}, qgetenv("TVP_TEST_KEYRING_PASSWORD"), "text/plain"});
    return bus.call(unlock, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
}

}  // namespace testsupport
