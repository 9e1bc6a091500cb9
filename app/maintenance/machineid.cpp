#include "maintenance/machineid.hpp"

#include <QCryptographicHash>
#include <QFile>

QString machineIdentifier() {
    static const QString id = [] {
        for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
            QFile file(QString::fromLatin1(path));
            if (!file.open(QIODevice::ReadOnly)) continue;
            const QByteArray raw = file.read(256).trimmed();
            if (raw.isEmpty()) continue;
            return QString::fromLatin1(QCryptographicHash::hash(raw, QCryptographicHash::Sha256).toHex());
        }
        return QString();
    }();
    return id;
}
