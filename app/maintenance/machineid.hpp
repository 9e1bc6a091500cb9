#pragma once
#include <QString>

// 64 lower-case hexadecimal characters naming this machine to the portal: the SHA-256 of the
// system's machine id (/etc/machine-id, else D-Bus's copy), computed once; empty when the
// system has none.
QString machineIdentifier();
