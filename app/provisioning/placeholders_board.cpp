// Stand-ins for the agent socket until it is part of this build.
#include "provisioning/provisioningmanager.hpp"

#include "settings/log.hpp"

bool ProvisioningManager::sendWSMessage(const QJsonObject& message) {
    if (hooks_.wsSendSeam) return hooks_.wsSendSeam(message);
    tvplog::line(QStringLiteral("[Prov WS] sendWSMessage is not part of this build — message dropped"));
    return false;
}
