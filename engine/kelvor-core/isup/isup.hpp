#pragma once
// ISUP messages (ITU-T Q.763) read in place: the message type, its mandatory
// and optional parameters, and the numbers, redirection, backward call
// indicators and cause they carry. Nothing is copied but a number's digits;
// every span points into the bytes given to `parse`, which must outlive it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvor::isup {

using IsupBytes = std::span<const std::uint8_t>;

// Why bytes are not an ISUP message we can read.
struct IsupError {
    enum Kind : std::uint8_t {
        NoMessageType,   // "an ISUP message with no message type"
        EndsInside,      // "the ISUP message ends inside its {section}"
        PointsNowhere,   // "the ISUP pointer to its {section} points nowhere"
        CannotBeWritten, // "the ISUP message cannot be written: {section}"
    };
    // The part of the message concerned.
    enum Section : std::uint8_t { Pointers, MandatoryFixedPart, MandatoryVariablePart, OptionalPart };

    Kind kind = NoMessageType;
    Section section = Pointers;

    // "pointers", "mandatory fixed part", "mandatory variable part" or "optional part".
    std::string_view section_text() const noexcept;
    std::string message() const;

    friend constexpr bool operator==(IsupError, IsupError) noexcept = default;
};

// The messages whose layout is read; any other message type is `Other`.
enum class MessageKind : std::uint8_t {
    Iam,    // 1, initial address
    Acm,    // 6, address complete
    Con,    // 7, connect
    Anm,    // 9, answer
    Rel,    // 12, release
    Rlc,    // 16, release complete
    Cpg,    // 44, call progress
    Other,
};

// One optional parameter: its code and value.
struct Parameter {
    std::uint8_t code = 0;
    IsupBytes value;
};

// Walks an optional part: stops at a code of 0 (end of optional parameters),
// at fewer than two bytes left, or at a parameter whose length runs past the
// end, so a damaged tail never hides the parameters before it.
class Parameters {
public:
    explicit Parameters(IsupBytes optional_part) noexcept : rest_(optional_part) {}
    std::optional<Parameter> next() noexcept;

private:
    IsupBytes rest_;
};

// The nature of address indicator (7 bits).
struct Nature {
    enum Kind : std::uint8_t { Subscriber, Unknown, National, International, NetworkSpecific, Other };
    Kind kind = Unknown;
    std::uint8_t value = 2;  // as carried

    static Nature from(std::uint8_t value) noexcept;
    friend bool operator==(const Nature&, const Nature&) = default;
};

// The numbering plan indicator (3 bits).
struct NumberingPlan {
    enum Kind : std::uint8_t { Isdn, Data, Telex, Private, Other };
    Kind kind = Isdn;
    std::uint8_t value = 1;  // as carried

    static NumberingPlan from(std::uint8_t value) noexcept;
    friend bool operator==(const NumberingPlan&, const NumberingPlan&) = default;
};

enum class Presentation : std::uint8_t { Allowed = 0, Restricted = 1, NotAvailable = 2, Reserved = 3 };
enum class Screening : std::uint8_t { UserNotVerified = 0, UserVerified = 1, UserFailed = 2, Network = 3 };

// Which fields octet 2 of a number parameter holds.
enum class NumberLayout : std::uint8_t {
    Called,       // called party number, redirection number
    Calling,      // calling party number, generic number
    Redirecting,  // original called number, redirecting number
    Connected,    // connected number
};

// A number parameter, its digits copied out.
struct Number {
    Nature nature;
    NumberingPlan plan;
    std::optional<Presentation> presentation;
    std::optional<Screening> screening;
    bool incomplete = false;       // calling party and generic numbers only
    bool inn_not_allowed = false;  // called party and redirection numbers only
    // One character per address signal: "0" to "9", then "A" to "F" for 10 to 15.
    std::string digits;

    // Nothing for a value of fewer than two octets.
    static std::optional<Number> read(IsupBytes value, NumberLayout layout);

    // The digits, after "+" for an international number with digits.
    std::string text() const;
    // At least one digit, and only "0" to "9".
    bool is_dialable() const noexcept;

    friend bool operator==(const Number&, const Number&) = default;
};

// A generic number parameter (code 192) with its number qualifier.
struct GenericNumber {
    enum Kind : std::uint8_t { AdditionalCalled, AdditionalConnected, AdditionalCallingParty, Other };
    Number number;
    std::uint8_t qualifier = 0;  // the raw number qualifier indicator
    Kind kind = Other;

    static std::optional<GenericNumber> of(IsupBytes value);
};

enum class RedirectingIndicator : std::uint8_t {
    None = 0,
    Rerouted = 1,
    ReroutedAllRestricted = 2,
    Diverted = 3,
    DivertedAllRestricted = 4,
    ReroutedNumberRestricted = 5,
    DivertedNumberRestricted = 6,
    Spare = 7,
};

// A redirecting reason (4 bits).
struct RedirectReason {
    enum Kind : std::uint8_t {
        Unknown,
        UserBusy,
        NoReply,
        Unconditional,
        DeflectionDuringAlerting,
        DeflectionImmediate,
        MobileNotReachable,
        Other,
    };
    Kind kind = Unknown;
    std::uint8_t value = 0;  // as carried

    static RedirectReason from(std::uint8_t value) noexcept;
    std::uint8_t code() const noexcept { return value; }
    friend bool operator==(const RedirectReason&, const RedirectReason&) = default;
};

// Redirection information (Q.763 section 3.45).
struct Redirection {
    RedirectingIndicator indicator = RedirectingIndicator::None;
    RedirectReason original_reason;
    std::optional<std::uint8_t> counter;
    std::optional<RedirectReason> reason;

    friend bool operator==(const Redirection&, const Redirection&) = default;
};

// Backward call indicators (Q.763 section 3.5), each as carried.
struct BackwardCallIndicators {
    std::uint8_t charge = 0;           // octet 1 bits 2-1
    std::uint8_t called_status = 0;    // octet 1 bits 4-3
    std::uint8_t called_category = 0;  // octet 1 bits 6-5
    std::uint8_t interworking = 0;     // octet 2 bit 1
    std::uint8_t isdn_user_part = 0;   // octet 2 bit 3
    std::uint8_t isdn_access = 0;      // octet 2 bit 5
    std::uint8_t echo_control = 0;     // octet 2 bit 6

    friend bool operator==(const BackwardCallIndicators&, const BackwardCallIndicators&) = default;
};

// The class of a cause's 4-bit location.
enum class LocationClass : std::uint8_t {
    User,                          // 0
    PrivateNetworkLocalUser,       // 1
    PublicNetworkLocalUser,        // 2
    TransitNetwork,                // 3
    PublicNetworkRemoteUser,       // 4
    PrivateNetworkRemoteUser,      // 5
    InternationalNetwork,          // 7
    BeyondInterworkingPoint,       // 10
    Other,                         // 6, 8, 9, 11 to 15
};

LocationClass location_class(std::uint8_t location) noexcept;

// The name of a Q.850 cause value; nothing for 0, above 127 and for values
// without a name.
std::optional<std::string_view> cause_name(unsigned value) noexcept;

// Cause indicators (Q.850).
struct Cause {
    std::uint8_t coding_standard = 0;  // 0 ITU-T, 1 ISO/IEC, 2 national, 3 specific to the location
    std::uint8_t location = 0;
    LocationClass location_kind = LocationClass::User;
    std::uint8_t value = 0;  // 7 bits

    // Nothing when the value is too short for its octets.
    static std::optional<Cause> read(IsupBytes value) noexcept;
    // The Q.850 name under ITU-T coding; nothing otherwise.
    std::optional<std::string_view> name() const noexcept;

    friend bool operator==(const Cause&, const Cause&) = default;
};

// An ISUP message read in place.
struct Isup {
    MessageKind kind = MessageKind::Other;
    std::uint8_t message_type = 0;  // the code as carried
    IsupBytes fixed;                // the mandatory fixed part
    std::optional<IsupBytes> variable;  // IAM's called party number, REL's cause indicators
    IsupBytes optional_part;        // empty when there is none

    Parameters parameters() const noexcept { return Parameters(optional_part); }
    // The value of the first optional parameter with `code`.
    std::optional<IsupBytes> find(std::uint8_t code) const noexcept;

    std::optional<Number> called_party() const;
    std::optional<Number> calling_party() const;
    std::optional<Number> original_called() const;
    std::optional<Number> redirecting() const;
    std::optional<Number> redirection_number() const;
    std::optional<Number> connected() const;
    std::optional<Redirection> redirection() const noexcept;
    std::optional<BackwardCallIndicators> backward_call() const noexcept;
    std::optional<Cause> cause() const noexcept;
};

// Optional parameter codes read here.
inline constexpr std::uint8_t kCallingPartyNumber = 10;
inline constexpr std::uint8_t kRedirectingNumber = 11;
inline constexpr std::uint8_t kRedirectionNumber = 12;
inline constexpr std::uint8_t kBackwardCallIndicators = 17;
inline constexpr std::uint8_t kCauseIndicators = 18;
inline constexpr std::uint8_t kRedirectionInformation = 19;
inline constexpr std::uint8_t kConnectedNumber = 33;
inline constexpr std::uint8_t kOriginalCalledNumber = 40;
inline constexpr std::uint8_t kGenericNumber = 192;

// Reads one ISUP message, the message type first.
std::expected<Isup, IsupError> parse(IsupBytes bytes) noexcept;

}  // namespace kelvor::isup
