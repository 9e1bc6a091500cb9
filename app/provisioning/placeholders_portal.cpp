// Members the portal channel calls whose real bodies are built elsewhere.
#include "provisioning/provisioningmanager.hpp"

#include "settings/log.hpp"

void ProvisioningManager::suspendProvisioningRecoverable(const QString& reason) {
    tvplog::line(QStringLiteral("[Prov] Recoverable suspension (") + reason + QStringLiteral(") is not part of this build — skipped"));
}
