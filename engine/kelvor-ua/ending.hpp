#pragma once
// The causes a call ends with: the far end's Reason values, else those of the final
// response, and a Q.850 cause from an ISUP release when no Reason gave one.

#include <optional>
#include <vector>

#include "kelvor-ua/reason_value.hpp"

namespace kelvor {
class RawMessage;
}

namespace kelvor::ua::ending {

// The Q.850 cause of an ISUP REL body (ITU-T coding, not the ANSI or TTC variant); none
// for anything else.
std::optional<Reason> isup_cause(const RawMessage& message);

// `ending_causes` when any, else the response's Reasons; then the ISUP cause of the
// ending request (else the response) unless a Q.850 cause is already there.
std::vector<Reason> causes(std::vector<Reason> ending_causes, const RawMessage* ending_request,
                           const RawMessage* response);

}  // namespace kelvor::ua::ending
