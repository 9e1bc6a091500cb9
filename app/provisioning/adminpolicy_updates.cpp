// The update manager the "updates." policy keys act on lives above provisioning: the launch
// puts it into the shared manager's services. Until then (and in programs without it) the
// keys are taken by their form and range, and each action only says so.
#include "provisioning/adminpolicy.hpp"

#include "settings/log.hpp"

void AdminPolicyManager::fillUpdateServices(Services& services) {
    services.autoUpdate = [] { return false; };
    services.setAutoUpdate = [](bool on) {
        tvplog::line(QStringLiteral("[Policy] No update manager — automatic updates ") +
                     (on ? QStringLiteral("on") : QStringLiteral("off")) + QStringLiteral(" not passed on"));
    };
    services.channel = [] { return UpdateChannel::stable; };
    services.setChannel = [](UpdateChannel channel, bool) {
        tvplog::line(QStringLiteral("[Policy] No update manager — channel ") + rawValue(channel) +
                     QStringLiteral(" not passed on"));
    };
}
