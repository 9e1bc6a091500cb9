#pragma once
// The desktop's default handler of URL schemes (tel:, sip:, ...): an XDG desktop entry
// that declares x-scheme-handler/<scheme> types, and xdg-mime to ask for and set the
// default. xdg-mime runs through QProcess with a fixed argument list, never a shell.
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace platform::defaultapp {

class SchemeHandlers : public QObject {
    Q_OBJECT
public:
    // desktopId is the entry's file name, for example "com.talvane.phone.desktop".
    explicit SchemeHandlers(QString desktopId, QObject* parent = nullptr);

    // The xdg-mime program; tests point it at a stand-in so the machine is left alone.
    void setXdgMimeProgram(const QString& program) { program_ = program; }
    QString xdgMimeProgram() const { return program_; }
    // The applications folder the entry is written to ($XDG_DATA_HOME/applications).
    void setApplicationsFolder(const QString& folder) { applicationsFolder_ = folder; }
    QString applicationsFolder() const { return applicationsFolder_; }
    QString desktopId() const { return desktopId_; }

    static bool isValidScheme(const QString& scheme);

    // Writes the desktop entry that claims the schemes; false with a reason on failure.
    bool installDesktopEntry(const QString& displayName, const QString& executable,
                             const QStringList& schemes, QString* error) const;

    // Asks which desktop entry opens the scheme. done gets the entry id ("" when none) or,
    // when xdg-mime could not answer, ok false and the reason. Returns at once.
    void queryDefault(const QString& scheme,
                      std::function<void(bool ok, QString handler, QString error)> done);
    // Makes our entry the scheme's default. Returns at once.
    void setDefault(const QString& scheme, std::function<void(bool ok, QString error)> done);

private:
    void run(const QStringList& arguments,
             std::function<void(bool ok, QString out, QString error)> done);

    QString desktopId_;
    QString program_ = QStringLiteral("xdg-mime");
    QString applicationsFolder_;
};

}  // namespace platform::defaultapp
