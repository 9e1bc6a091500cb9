#include "shell/menubarviewmodel.hpp"

#include <QVariantMap>

namespace {
const QString kOrange = QStringLiteral("orange");
const QString kGreen = QStringLiteral("green");
const QString kRed = QStringLiteral("red");
const QString kGray = QStringLiteral("gray");
}  // namespace

MenuBarViewModel::MenuBarViewModel(MenuBarActions actions, QString version, QObject* parent)
    : QObject(parent), actions_(std::move(actions)),
      version_(QStringLiteral("v") + (version.isEmpty() ? QStringLiteral("?") : version)) {}

void MenuBarViewModel::setInput(MenuBarInput input) {
    input_ = std::move(input);
    emit changed();
}

void MenuBarViewModel::setNow(QDateTime now) {
    now_ = std::move(now);
    emit changed();
}

QString MenuBarViewModel::formatDuration(const std::optional<QDateTime>& since, const QDateTime& now) {
    if (!since || !since->isValid()) return QStringLiteral("00:00");
    const qint64 seconds = std::max<qint64>(0, since->secsTo(now));
    return QString::asprintf("%02lld:%02lld", seconds / 60, seconds % 60);
}

QString MenuBarViewModel::statusColorFor(RegistrationState state) {
    switch (state) {
    case RegistrationState::progress: return kOrange;
    case RegistrationState::ok: return kGreen;
    case RegistrationState::failed: return kRed;
    default: return kGray;
    }
}

QString MenuBarViewModel::statusLabelFor(RegistrationState state) {
    switch (state) {
    case RegistrationState::progress: return QStringLiteral("Registering...");
    case RegistrationState::ok: return QStringLiteral("Registered");
    case RegistrationState::failed: return QStringLiteral("Failed");
    default: return QStringLiteral("Disabled");
    }
}

QString MenuBarViewModel::statusColor() const {
    if (hasCall()) return kOrange;
    for (const RegistrationState s : input_.accountStatuses)
        if (s == RegistrationState::ok) return kGreen;
    return kRed;
}

QString MenuBarViewModel::statusText() const {
    if (hasCall()) {
        const MenuBarCall& c = input_.activeCalls.first();
        switch (c.state) {
        case CallState::dialing: return QStringLiteral("Calling...");
        case CallState::ringing:
        case CallState::incoming: return QStringLiteral("Incoming call...");
        case CallState::connected: return QStringLiteral("In call - ") + formatDuration(c.connectTime, now_);
        case CallState::held: return QStringLiteral("On Hold");
        default: return QStringLiteral("Active");
        }
    }
    const qsizetype n = input_.accountStatuses.size();
    qsizetype r = 0;
    for (const RegistrationState s : input_.accountStatuses) r += s == RegistrationState::ok;
    if (n == 0) return QStringLiteral("No accounts configured");
    if (r == n) return QStringLiteral("All accounts registered");
    if (r > 0) return QString::number(r) + u'/' + QString::number(n) + QStringLiteral(" accounts registered");
    return QStringLiteral("No accounts registered");
}

QString MenuBarViewModel::callIcon() const {
    if (!hasCall()) return {};
    return input_.activeCalls.first().incoming ? QStringLiteral("phone.arrow.down.left")
                                               : QStringLiteral("phone.arrow.up.right");
}

QString MenuBarViewModel::callIconColor() const {
    if (!hasCall()) return {};
    return input_.activeCalls.first().state == CallState::connected ? kGreen : kOrange;
}

QString MenuBarViewModel::callName() const { return hasCall() ? input_.activeCalls.first().displayName : QString(); }
QString MenuBarViewModel::callAddress() const { return hasCall() ? input_.activeCalls.first().remoteAddress : QString(); }

QString MenuBarViewModel::callDuration() const {
    return hasCall() ? formatDuration(input_.activeCalls.first().connectTime, now_) : QString();
}

QString MenuBarViewModel::callButtons() const {
    if (!hasCall()) return QStringLiteral("none");
    switch (input_.activeCalls.first().state) {
    case CallState::connected:
    case CallState::held: return QStringLiteral("controls");
    case CallState::incoming:
    case CallState::ringing: return QStringLiteral("answer");
    default: return QStringLiteral("none");
    }
}

QString MenuBarViewModel::muteIcon() const {
    return hasCall() && input_.activeCalls.first().isMuted ? QStringLiteral("mic.slash.fill") : QStringLiteral("mic.fill");
}

QString MenuBarViewModel::holdIcon() const {
    return hasCall() && input_.activeCalls.first().state == CallState::held ? QStringLiteral("play.fill")
                                                                             : QStringLiteral("pause.fill");
}

QVariantList MenuBarViewModel::accountRows() const {
    QVariantList rows;
    for (const SIPAccount& a : input_.accounts.mid(0, kShownAccounts)) {
        const RegistrationState s = input_.accountStatuses.value(a.id, RegistrationState::none);
        rows.push_back(QVariantMap{{QStringLiteral("name"), a.name.isEmpty() ? a.username : a.name},
                                   {QStringLiteral("color"), statusColorFor(s)},
                                   {QStringLiteral("label"), statusLabelFor(s)}});
    }
    return rows;
}

QString MenuBarViewModel::moreAccounts() const {
    const qsizetype more = input_.accounts.size() - kShownAccounts;
    return more > 0 ? QStringLiteral("+") + QString::number(more) + QStringLiteral(" more") : QString();
}

int MenuBarViewModel::blfCount(BLFStatus status) const {
    int n = 0;
    for (const QString& ext : input_.blfExtensions) n += input_.blfStatuses.value(ext, BLFStatus::unknown) == status;
    return n;
}

void MenuBarViewModel::setQuickDialNumber(const QString& number) {
    if (number == quickDialNumber_) return;
    quickDialNumber_ = number;
    emit quickDialChanged();
}

void MenuBarViewModel::answer() { call(actions_.answer); }
void MenuBarViewModel::decline() { call(actions_.hangup); }
void MenuBarViewModel::hangup() { call(actions_.hangup); }
void MenuBarViewModel::toggleMute() { call(actions_.toggleMute); }

void MenuBarViewModel::toggleHold() {
    if (!hasCall()) return;
    if (input_.activeCalls.first().state == CallState::held) call(actions_.resume);
    else call(actions_.hold);
}

void MenuBarViewModel::toggleQuickDial() {
    showQuickDial_ = !showQuickDial_;
    emit quickDialChanged();
}

void MenuBarViewModel::submitQuickDial() {
    if (quickDialNumber_.isEmpty()) return;
    if (actions_.makeCall) actions_.makeCall(quickDialNumber_);
    quickDialNumber_.clear();
    showQuickDial_ = false;
    emit quickDialChanged();
}

void MenuBarViewModel::openMainWindow() { call(actions_.openMainWindow); }
void MenuBarViewModel::openSettings() { call(actions_.openSettings); }
void MenuBarViewModel::openRecordingsFolder() { call(actions_.openRecordingsFolder); }
void MenuBarViewModel::quit() { call(actions_.quit); }

#include "moc_menubarviewmodel.cpp"
