#pragma once
#include <QString>

// 64 lower-case hexadecimal characters naming this machine to the portal, computed once;
// empty when the system has no machine id.
QString machineIdentifier();
