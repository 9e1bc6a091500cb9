#pragma once
// A test's own certificate authority and one server certificate for 127.0.0.1, made with
// openssl in the folder the test program was built to trust: the end-to-end tests serve their
// stand-ins (the messaging gateway, the agent relay) over TLS under it.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QStringList>

namespace talvane::interop {

struct TestPki {
    QString dir;
    QString authorityName;  // the CA's common name
    QString serverName;     // the server's files: <name>.key, <name>.csr, <name>.pem
    QByteArray extensions;  // the server certificate's extensions, as an openssl extfile

    QString path(const QString& name) const { return dir + QLatin1Char('/') + name; }
    static bool run(const QStringList& args) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("openssl"), args);
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    static QByteArray read(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // A fresh authority and server certificate in `dir`; false when openssl failed.
    bool make() const {
        QDir(dir).removeRecursively();
        if (!QDir().mkpath(dir)) return false;
        QFile ext(path(QStringLiteral("ext.cnf")));
        if (!ext.open(QIODevice::WriteOnly)) return false;
        ext.write(extensions);
        ext.close();
        const QString key = path(serverName + QStringLiteral(".key")), csr = path(serverName + QStringLiteral(".csr")),
                      pem = path(serverName + QStringLiteral(".pem"));
        const QString caKey = path(QStringLiteral("ca.key")), caPem = path(QStringLiteral("ca.pem"));
        const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        return run(QStringList{"req", "-x509"} + ec +
                   QStringList{"-keyout", caKey, "-out", caPem, "-subj", QStringLiteral("/CN=") + authorityName, "-days", "2"}) &&
               run(QStringList{"req"} + ec + QStringList{"-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"}) &&
               run({"x509", "-req", "-in", csr, "-CA", caPem, "-CAkey", caKey, "-CAcreateserial", "-out", pem, "-days", "2",
                    "-extfile", path(QStringLiteral("ext.cnf"))});
    }
    // The server's side of a TLS listener: its certificate and key.
    QSslConfiguration server() const {
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        c.setLocalCertificate(QSslCertificate(read(path(serverName + QStringLiteral(".pem")))));
        c.setPrivateKey(QSslKey(read(path(serverName + QStringLiteral(".key"))), QSsl::Ec));
        return c;
    }
};

}  // namespace talvane::interop
