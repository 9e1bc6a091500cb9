#pragma once
// Why a request failed, a dialog ended or a transaction terminated: shared by the
// transaction and dialog layers, the endpoint's events and the diagnostics.

#include <cstdint>

namespace kelvor {

enum class FailureReason : std::uint8_t { Timeout, TransportFailed, Refused };
enum class DialogEndReason : std::uint8_t { LocalBye, RemoteBye, Refused, Abandoned, Failed, Gone, Closed };
enum class TerminationReason : std::uint8_t { Completed, TimedOut, TransportFailed };

}  // namespace kelvor
