// Stand-ins for the update manager the "updates." policy keys act on, until it is part of
// this build: the keys are taken by their form and range, and each action only says so.
#include "provisioning/adminpolicy.hpp"

#include "settings/log.hpp"

void AdminPolicyManager::fillUpdateServices(Services& services) {
    services.autoUpdate = [] { return false; };
    services.setAutoUpdate = [](bool on) {
        tvplog::line(QStringLiteral("[Policy] The update manager is not part of this build — automatic updates ") +
                     (on ? QStringLiteral("on") : QStringLiteral("off")) + QStringLiteral(" not passed on"));
    };
    services.channel = [] { return UpdateChannel::stable; };
    services.setChannel = [](UpdateChannel channel, bool) {
        tvplog::line(QStringLiteral("[Policy] The update manager is not part of this build — channel ") + rawValue(channel) +
                     QStringLiteral(" not passed on"));
    };
}
