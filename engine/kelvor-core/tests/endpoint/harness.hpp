#pragma once
// Test harness: an endpoint with a UDP and a TCP transport, a fake clock in
// milliseconds, and summaries of what it sent and raised.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "kelvor-core/msg/builder.hpp"
#include "sip_text.hpp"
#include "../common/basics.hpp"
#include "../common/endpoint_driver.hpp"

namespace kelvor::testing {

using test_support::at_ms;
using test_support::v4;

inline std::array<std::uint8_t, 32> entropy(std::uint8_t fill = 7) {
    std::array<std::uint8_t, 32> e{};
    e.fill(fill);
    return e;
}

// The first word of a message: its method, or its status code.
inline std::string summary(std::string_view bytes) {
    if (bytes.starts_with("SIP/2.0 ")) return std::string(bytes.substr(8, 3));
    return std::string(bytes.substr(0, bytes.find(' ')));
}

inline std::string summary(const Event& e) {
    if (auto* t = e.get_if<Event::TransactionTerminated>()) {
        switch (t->reason) {
            case TerminationReason::Completed: return "Terminated:Completed";
            case TerminationReason::TimedOut: return "Terminated:TimedOut";
            case TerminationReason::TransportFailed: return "Terminated:TransportFailed";
        }
    }
    auto reason = [](FailureReason r) {
        switch (r) {
            case FailureReason::Timeout: return std::string("Timeout");
            case FailureReason::TransportFailed: return std::string("TransportFailed");
            case FailureReason::Refused: return std::string("Refused");
        }
        return std::string();
    };
    if (auto* f = e.get_if<Event::Failed>()) return "Failed:" + reason(f->reason);
    if (auto* f = e.get_if<Event::RequestFailed>()) return "RequestFailed:" + reason(f->reason);
    if (e.is<Event::FlowFailed>()) return "FlowFailed";
    return "event#" + std::to_string(e.index());
}

class EndpointHarness : public test_support::EndpointDriver {
public:
    explicit EndpointHarness(EndpointConfig config = quiet()) : EndpointDriver(config, 7, v4(192, 0, 2, 10, 5060), peer()) {
        drain();
    }

    static SocketAddr peer() { return v4(198, 51, 100, 7, 5060); }
    static Flow flow(TransportId id) {
        return Flow{peer(), std::nullopt, id, id == kUdp ? TransportProtocol::Udp : TransportProtocol::Tcp};
    }

    // Everything queued since the last drain, summarised.
    std::vector<std::string> transmits() {
        std::vector<std::string> out;
        for (const Transmit& t : EndpointDriver::transmits()) out.push_back(summary(t.payload.bytes()));
        return out;
    }
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const Event& e : EndpointDriver::events()) out.push_back(summary(e));
        return out;
    }
};

// Builds a response to `request` with a To tag.
inline OwnedMessage response_to(const RawMessage& request, std::uint16_t code, std::string_view tag = "srv1") {
    ResponseBuilder b = ResponseBuilder::for_request(request, StatusCode(code));
    if (code > 100) b.to_tag(tag);
    auto built = b.build();
    EXPECT_TRUE(built.has_value()) << built.error().message();
    return *built;
}

}  // namespace kelvor::testing
