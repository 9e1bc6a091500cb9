// What the peer's session description says about ICE for one media stream.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvor-base/time.hpp"
#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-nat/ice/candidate.hpp"

namespace kelvor::nat::ice {

struct RemoteIce {
    std::string ufrag;
    // Wiped when released, like the attribute value it was read from.
    std::basic_string<char, std::char_traits<char>, crypto::WipingAllocator<char>> pwd;
    std::vector<Candidate> candidates;  // in the order the description lists them
    std::optional<Duration> pacing;     // "ice-pacing"
    bool lite = false;                  // "ice-lite"
    bool ice2 = false;                  // the option "ice2"
    bool mismatch = false;              // "ice-mismatch"
    bool trickle = false;               // the option "trickle"
    bool complete = false;              // no more candidates will come
};

}  // namespace kelvor::nat::ice
