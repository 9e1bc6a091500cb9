#pragma once
// This machine's identity for the maker's portal: an HMAC-SHA-256 of the system's machine id
// (/etc/machine-id, else D-Bus's copy) under a key of the application's own, so that the
// system's id never leaves the machine and other programs' derived ids do not match ours.
#include <string>
#include <string_view>

namespace platform::machine {

// 64 lower-case hexadecimal characters; empty when the system has no machine id.
std::string identifier(std::string_view applicationKey);

// The same derivation from a machine id given as text (surrounding white space ignored);
// empty for an empty id.
std::string identifierFrom(std::string_view machineId, std::string_view applicationKey);

}  // namespace platform::machine
