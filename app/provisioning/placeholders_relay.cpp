// Stand-ins until the missed-calls board is in this build.
#include "provisioning/provisioningmanager.hpp"

#include "settings/log.hpp"

// The frame's object is left unnamed and unread in all three handlers, so whatever a frame holds,
// the log line is its whole effect and no list or highlight changes.
void ProvisioningManager::handleSmcStatus(const QJsonObject&) {
    tvplog::line(QStringLiteral("[Prov WS] The missed-calls board is not part of this build — smc_status skipped"));
}

void ProvisioningManager::handleSmcList(const QJsonObject&) {
    tvplog::line(QStringLiteral("[Prov WS] The missed-calls board is not part of this build — smc_list skipped"));
}

void ProvisioningManager::handleSmcEntryHighlight(const QJsonObject&) {
    tvplog::line(QStringLiteral("[Prov WS] The missed-calls board is not part of this build — smc_entry skipped"));
}
