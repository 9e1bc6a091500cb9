#include "defaultapp/schemehandlers.hpp"

#include "loginitem/desktopentry.hpp"

#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

namespace platform::defaultapp {
namespace {
constexpr int kProcessTimeoutMs = 15000;
}

SchemeHandlers::SchemeHandlers(QString desktopId, QObject* parent)
    : QObject(parent), desktopId_(std::move(desktopId)),
      applicationsFolder_(QString::fromStdString((desktop::dataHome() / "applications").string())) {}

bool SchemeHandlers::isValidScheme(const QString& scheme) {
    static const QRegularExpression pattern(QStringLiteral("^[a-z][a-z0-9+.-]{0,31}$"));
    return pattern.match(scheme).hasMatch();
}

bool SchemeHandlers::installDesktopEntry(const QString& displayName, const QString& executable,
                                         const QStringList& schemes, QString* error) const {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    static const QRegularExpression idPattern(QStringLiteral("^[A-Za-z0-9._-]+\\.desktop$"));
    if (!idPattern.match(desktopId_).hasMatch()) return fail(QStringLiteral("invalid desktop entry id"));
    if (!executable.startsWith(u'/')) return fail(QStringLiteral("the executable must be an absolute path"));
    const auto exec = desktop::quoteExecArgument(executable.toStdString());
    if (!exec) return fail(QStringLiteral("the executable path holds control characters"));
    for (const QChar c : displayName)
        if (c.category() == QChar::Other_Control) return fail(QStringLiteral("invalid display name"));
    QString types;
    for (const QString& scheme : schemes) {
        if (!isValidScheme(scheme)) return fail(QStringLiteral("invalid scheme ") + scheme);
        types += QStringLiteral("x-scheme-handler/") + scheme + u';';
    }
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=") + displayName +
                         QStringLiteral("\nExec=") + QString::fromStdString(*exec) +
                         QStringLiteral(" %u\nTerminal=false\nNoDisplay=true\nMimeType=") + types +
                         QStringLiteral("\n");
    std::string why;
    const auto path = std::filesystem::path(applicationsFolder_.toStdString()) / desktopId_.toStdString();
    if (!desktop::writeFileAtomically(path, text.toStdString(), 0644, &why))
        return fail(QString::fromStdString(why));
    return true;
}

void SchemeHandlers::run(const QStringList& arguments,
                         std::function<void(bool ok, QString out, QString error)> done) {
    auto* process = new QProcess(this);
    auto* timer = new QTimer(process);
    timer->setSingleShot(true);
    process->setProgram(program_);
    process->setArguments(arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    auto finish = std::make_shared<std::function<void(bool, QString, QString)>>(std::move(done));
    auto reported = std::make_shared<bool>(false);
    auto report = [process, finish, reported](bool ok, const QString& out, const QString& err) {
        if (*reported) return;
        *reported = true;
        (*finish)(ok, out, err);
        process->deleteLater();
    };
    connect(timer, &QTimer::timeout, process, [process] { process->kill(); });
    connect(process, &QProcess::errorOccurred, process, [process, report](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) report(false, {}, process->errorString());
    });
    connect(process, &QProcess::finished, process,
            [process, report](int exitCode, QProcess::ExitStatus status) {
                const QString out = QString::fromUtf8(process->readAllStandardOutput());
                const QString err = QString::fromUtf8(process->readAllStandardError()).trimmed();
                if (status != QProcess::NormalExit)
                    report(false, out, QStringLiteral("xdg-mime did not finish"));
                else if (exitCode != 0)
                    report(false, out, err.isEmpty() ? QStringLiteral("xdg-mime exited with status %1").arg(exitCode) : err);
                else
                    report(true, out, {});
            });
    timer->start(kProcessTimeoutMs);
    process->start();
}

void SchemeHandlers::queryDefault(const QString& scheme,
                                  std::function<void(bool, QString, QString)> done) {
    if (!isValidScheme(scheme)) {
        done(false, {}, QStringLiteral("invalid scheme"));
        return;
    }
    run({QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/") + scheme},
        [done = std::move(done)](bool ok, QString out, QString error) {
            done(ok, ok ? out.section(u'\n', 0, 0).trimmed() : QString(), error);
        });
}

void SchemeHandlers::setDefault(const QString& scheme, std::function<void(bool, QString)> done) {
    if (!isValidScheme(scheme)) {
        done(false, QStringLiteral("invalid scheme"));
        return;
    }
    run({QStringLiteral("default"), desktopId_, QStringLiteral("x-scheme-handler/") + scheme},
        [done = std::move(done)](bool ok, QString, QString error) { done(ok, error); });
}

}  // namespace platform::defaultapp

#include "moc_schemehandlers.cpp"
