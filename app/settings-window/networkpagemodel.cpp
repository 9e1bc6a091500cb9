#include "settings-window/networkpagemodel.hpp"

#include "calls/sipmanager.hpp"
#include "settings/store/settingsmanager.hpp"

#include <algorithm>

NetworkPageModel::NetworkPageModel(QObject* parent) : PageModel(parent) {
    connect(this, &PageModel::engineChanged, this, &NetworkPageModel::changed);
}

void NetworkPageModel::load() {
    if (!settings()) return;
    settings_ = settings()->networkSettings();
    knock_ = settings()->portKnockingSettings();
    loaded_ = true;
    confirmingTlsOff_ = false;
    emit changed();
}

void NetworkPageModel::saveRequested() {
    if (!loaded_ || !settings()) return;
    settings()->setNetworkSettings(settings_);
    settings()->setPortKnockingSettings(knock_);
    settings()->saveSettings();
}

QStringList NetworkPageModel::srtpModes() const {
    return {QStringLiteral("Disabled"), QStringLiteral("Optional"), QStringLiteral("Mandatory")};
}

void NetworkPageModel::setSrtpModeIndex(int index) {
    if (index < 0 || index > 2) return;
    edit(settings_.srtpMode, static_cast<SRTPMode>(index));
}

void NetworkPageModel::requestTlsVerify(bool on) {
    if (!tlsVerifyEditable()) return;
    if (on) {
        confirmingTlsOff_ = false;
        settings_.tlsVerifyCertificate = true;
        emit changed();
        return;
    }
    if (!settings_.tlsVerifyCertificate) return;
    confirmingTlsOff_ = true;
    emit changed();
}

void NetworkPageModel::confirmTlsOff() {
    if (!confirmingTlsOff_) return;
    confirmingTlsOff_ = false;
    settings_.tlsVerifyCertificate = false;
    emit changed();
}

void NetworkPageModel::cancelTlsOff() {
    if (!confirmingTlsOff_) return;
    confirmingTlsOff_ = false;
    emit changed();
}

void NetworkPageModel::setKeepAliveInterval(int seconds) {
    edit(settings_.keepAliveInterval, std::clamp(seconds, kKeepAliveMin, kKeepAliveMax));
}

QString NetworkPageModel::keepAliveLabel() const {
    return QStringLiteral("Keep-Alive Interval: %1s").arg(settings_.keepAliveInterval);
}
