/*
 * Gives this machine's identifier as text, asked for once per process.
 */
#include "maintenance/machineid.hpp"

#include "machine/machine.hpp"

QString machineIdentifier() {
    // Concurrent first calls still initialise this once.
    static const QString id = QString::fromStdString(platform::machine::identifier("TalvanePhone portal machine id"));
    return id;
}
