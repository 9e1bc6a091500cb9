// Stand-ins until the missed-calls board and the heartbeat/suspension work are in this build.
#include "provisioning/provisioningmanager.hpp"

#include "settings/log.hpp"

void ProvisioningManager::handleSmcStatus(const QJsonObject&) {
    tvplog::line(QStringLiteral("[Prov WS] The missed-calls board is not part of this build — smc_status skipped"));
}

void ProvisioningManager::handleSmcList(const QJsonObject&) {
    tvplog::line(QStringLiteral("[Prov WS] The missed-calls board is not part of this build — smc_list skipped"));
}

void ProvisioningManager::handleSmcEntryHighlight(const QJsonObject&) {
    tvplog::line(QStringLiteral("[Prov WS] The missed-calls board is not part of this build — smc_entry skipped"));
}

void ProvisioningManager::suspendProvisioningRecoverable(const QString& reason) {
    tvplog::line(QStringLiteral("[Prov] Recoverable suspension is not part of this build — ") + reason + QStringLiteral(" skipped"));
}

void ProvisioningManager::attemptStatusRecovery(std::function<void(bool)> done) {
    tvplog::line(QStringLiteral("[Prov] Session status probe is not part of this build — skipped"));
    if (done) done(false);
}
