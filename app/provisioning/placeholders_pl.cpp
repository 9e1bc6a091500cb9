// Stand-ins for members built elsewhere: the smart missed-calls board kept with the relay's
// data. They log and do nothing.
#include "provisioning/provisioningmanager.hpp"

#include "settings/log.hpp"

void ProvisioningManager::applySmcBoards(bool logStatsKept) {
    tvplog::line(QStringLiteral("[Prov] Missed-calls board is not part of this build (logStatsKept=") +
                 (logStatsKept ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(")"));
}

void ProvisioningManager::clearSmcEntries() {
    tvplog::line(QStringLiteral("[Prov] Missed-calls board is not part of this build — nothing to clear"));
}
