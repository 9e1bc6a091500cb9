#pragma once
// What a call keeps once its first exchange is over: its session and re-offers, the
// reliable provisional its answer may wait on, its keypad INFO queue and its session
// timer. Private to the calls code.

#include <optional>

#include "kelvor-ua/incall/dtmf.hpp"
#include "kelvor-ua/incall/prack.hpp"
#include "kelvor-ua/incall/renegotiate.hpp"
#include "kelvor-ua/incall/session_timer.hpp"

namespace kelvor::ua {

struct InCall {
    InCall(bool incoming, std::optional<Duration> account_interval, bool has_account)
        : exchange(incoming), timer(account_interval, has_account) {}

    renegotiate::Renegotiation exchange;
    reliable::ProvisionalWatch watch;
    dtmf::DtmfQueue dtmf;
    timers::CallTimer timer;
};

}  // namespace kelvor::ua
