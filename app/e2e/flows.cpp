/*
 * Adds an account by driving the real windows, and reads back what the page shows. Each step of
 * addAccount finds its item by object name and returns a sentence at the first one that fails, so
 * a later step can rely on the earlier ones. Its last step polls lampOf, which needs the Accounts
 * page still open. virtualCard stands apart and asks only the audio layer.
 */
#include "e2e/flows.hpp"

#include "audio/audio.hpp"
#include "e2e/driver.hpp"
#include "shell/application.hpp"
#include "shell/shellwindows.hpp"

#include <utility>

namespace talvane::e2e {

QString lampOf(const QString& username) {
    // For username 300 this looks for accountRow-300; a row that is not there yet gives an empty
    // string, so callers can poll.
    QQuickItem* row = find(QStringLiteral("accountRow-") + username);
    QQuickItem* lamp = row ? findUnder(*row, QStringLiteral("lamp")) : nullptr;
    return lamp ? lamp->property("lampName").toString() : QString();
}

QString addAccount(Application& app, const NewAccount& account, int ms) {
    ShellWindows& windows = app.windows();
    QQuickWindow* main = windows.mainWindow();
    if (!main) return QStringLiteral("there is no main window");
    QQuickItem* gear = findIn(*main, QStringLiteral("settingsButton"));
    if (!gear) return QStringLiteral("the main window has no settings button");
    click(*gear);
    // The window is asked for again on each poll, since the pointer can be null until the click
    // takes effect.
    if (!waitFor([&] { return windows.settingsWindow() && windows.settingsWindow()->isExposed(); }, 5000))
        return QStringLiteral("the settings button opened no window");
    QQuickItem* add = waitForItem(QStringLiteral("addAccountButton"));
    if (!add) return QStringLiteral("the Accounts page has no add button");
    click(*add);
    if (!waitForItem(QStringLiteral("addAccountSheet"))) return QStringLiteral("Add opened no sheet");
    const std::pair<const char*, QString> fields[] = {
        {"field-Name (optional)", account.name},     {"field-Username/Extension", account.username},
        {"field-Password", account.password},        {"field-Server Domain/IP", account.domain},
        {"field-Port", account.port},
    };
    for (const auto& [name, text] : fields) {
        QQuickItem* field = find(QString::fromLatin1(name));
        if (!field) return QStringLiteral("the sheet has no field ") + QString::fromLatin1(name);
        typeInto(*field, text);
        // Reading the text back reports a lost keystroke here, at its field, and not later as a
        // lamp that stays off green.
        if (field->property("text").toString() != text)
            return QStringLiteral("typing into %1 gave \"%2\"").arg(QString::fromLatin1(name), field->property("text").toString());
    }
    QQuickItem* addButton = find(QStringLiteral("addButton"));
    if (!addButton || !addButton->isEnabled()) return QStringLiteral("Add stayed disabled with every field filled in");
    click(*addButton);
    if (!waitFor([&] { return lampOf(account.username) == QLatin1String("green"); }, ms))
        return QStringLiteral("the lamp of %1 is \"%2\", not green").arg(account.username, lampOf(account.username));
    return {};
}

std::uint32_t virtualCard() {
    using namespace platform::audio;
    if (driver_kind() != DriverKind::Virtual) return 0;
    // Stays 0 if the read below writes nothing.
    ObjectId card = 0;
    std::uint32_t size = sizeof card;
    get_property_data(kSystemObject, {kDefaultOutputDevice, kScopeGlobal, kElementMain}, &size, &card);
    return card;
}

}  // namespace talvane::e2e
