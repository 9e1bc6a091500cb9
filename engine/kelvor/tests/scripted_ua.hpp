#pragma once
// The part of a test's user agent that the engine tests script alike: events handed
// over in the order queued, one account, calls that are confirmed, no decision records.
// A test sets what its calls report and overrides the operations it watches. With it,
// the small fixtures those tests build engines from.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvor-base/time.hpp"
#include "kelvor-media/codec/codec.hpp"
#include "kelvor/engine/ua_port.hpp"

namespace kelvor::test_support {

struct ScriptedUaBase : UserAgentPort {
    std::deque<UaEvent> events;
    std::vector<CallHandle> call_list;
    std::string record_address = "sip:alice@127.0.0.1";
    std::optional<RegistrationState> registration = RegistrationState::Registered;

    std::optional<UaEvent> take_event() override {
        if (events.empty()) return std::nullopt;
        UaEvent e = std::move(events.front());
        events.pop_front();
        return e;
    }
    std::vector<AccountId> accounts() const override { return {AccountId{1}}; }
    void calls(std::vector<CallHandle>& out) const override { out = call_list; }
    std::optional<std::string> address_of_record(AccountId) const override { return record_address; }
    std::optional<RegistrationState> registration_state(AccountId) const override { return registration; }
    std::optional<CallState> call_state(CallHandle) const override { return CallState::Confirmed; }
    std::vector<DiagnosticRecord> diagnostics() const override { return {}; }
};

// A seed of one repeated byte, for engines and sessions whose draws a test wants fixed.
inline std::array<std::uint8_t, 32> seed(std::uint8_t fill) {
    std::array<std::uint8_t, 32> s{};
    s.fill(fill);
    return s;
}

inline codec::CodecCatalog catalogue(codec::SrtpPolicy policy, std::vector<codec::Codec> codecs = {codec::Codec::Pcmu}) {
    codec::CodecCatalog c;
    c.codecs = std::move(codecs);
    c.srtp = policy;
    return c;
}

inline Instant at_ms(std::uint64_t ms) { return Instant{}.plus(Duration::from_millis(ms)); }

}  // namespace kelvor::test_support
