#pragma once
// How an incoming call asks to be answered: Answer-Mode, answer-after, auto-answer and
// where it comes from. Each hint carries whether its sender is trusted, so an
// application never auto-answers on the word of an unknown peer by mistake.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-base/time.hpp"

namespace kelvor {
class RawMessage;
}

namespace kelvor::ua::answering {

// An Answer-Mode or Priv-Answer-Mode field.
struct AnswerModeField {
    enum class Mode : std::uint8_t { Manual, Auto, Other };
    Mode mode = Mode::Manual;
    std::string token;  // Other: as written
    bool required = false;

    static std::optional<AnswerModeField> of(std::string_view value);
    friend bool operator==(const AnswerModeField&, const AnswerModeField&) = default;
};

enum class RingSource : std::uint8_t { Internal = 0, External = 1 };

struct Answering {
    std::optional<AnswerModeField> answer_mode;
    std::optional<AnswerModeField> priv_answer_mode;
    std::optional<Duration> answer_after;
    std::optional<RingSource> source;
    std::vector<std::string> alert_info;
    std::vector<std::string> alert_names;
    // Whether the hints came from a sender this end trusts; false unless the caller says so.
    bool trusted = false;

    // The hints of an INVITE; `trusted` is copied as given, never inferred from the message.
    static Answering of(const RawMessage& invite, bool trusted);
};

}  // namespace kelvor::ua::answering
