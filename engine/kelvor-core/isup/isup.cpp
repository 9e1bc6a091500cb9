#include "kelvor-core/isup/isup.hpp"

namespace kelvor::isup {

// ---- errors ----

std::string_view IsupError::section_text() const noexcept {
    switch (section) {
        case Pointers: return "pointers";
        case MandatoryFixedPart: return "mandatory fixed part";
        case MandatoryVariablePart: return "mandatory variable part";
        case OptionalPart: return "optional part";
    }
    return "pointers";
}

std::string IsupError::message() const {
    switch (kind) {
        case NoMessageType: return "an ISUP message with no message type";
        case EndsInside: return "the ISUP message ends inside its " + std::string(section_text());
        case PointsNowhere: return "the ISUP pointer to its " + std::string(section_text()) + " points nowhere";
        case CannotBeWritten: return "the ISUP message cannot be written: " + std::string(section_text());
    }
    return "an ISUP message with no message type";
}

// ---- parse ----

namespace {

struct Layout {
    MessageKind kind;
    std::size_t fixed;   // octets of the mandatory fixed part
    bool variable;       // one mandatory variable parameter
};

std::optional<Layout> layout_of(std::uint8_t type) noexcept {
    switch (type) {
        case 1: return Layout{MessageKind::Iam, 5, true};
        case 6: return Layout{MessageKind::Acm, 2, false};
        case 7: return Layout{MessageKind::Con, 2, false};
        case 9: return Layout{MessageKind::Anm, 0, false};
        case 12: return Layout{MessageKind::Rel, 0, true};
        case 16: return Layout{MessageKind::Rlc, 0, false};
        case 44: return Layout{MessageKind::Cpg, 1, false};
        default: return std::nullopt;
    }
}

std::unexpected<IsupError> fail(IsupError::Kind kind, IsupError::Section section) {
    return std::unexpected(IsupError{kind, section});
}

}  // namespace

std::expected<Isup, IsupError> parse(IsupBytes bytes) noexcept {
    if (bytes.empty()) return std::unexpected(IsupError{IsupError::NoMessageType, IsupError::Pointers});
    Isup out;
    out.message_type = bytes[0];
    const auto layout = layout_of(bytes[0]);
    if (!layout) return out;
    out.kind = layout->kind;

    // Offsets below count from the octet after the message type.
    const IsupBytes body = bytes.subspan(1);
    if (body.size() < layout->fixed) return fail(IsupError::EndsInside, IsupError::MandatoryFixedPart);
    out.fixed = body.first(layout->fixed);
    std::size_t at = layout->fixed;  // the next pointer

    if (layout->variable) {
        if (at >= body.size()) return fail(IsupError::EndsInside, IsupError::Pointers);
        const std::size_t pointer = body[at];
        const std::size_t target = at + pointer;  // the parameter's length octet
        if (pointer == 0 || target >= body.size()) return fail(IsupError::PointsNowhere, IsupError::MandatoryVariablePart);
        const std::size_t length = body[target];
        if (length > body.size() - target - 1) return fail(IsupError::EndsInside, IsupError::MandatoryVariablePart);
        out.variable = body.subspan(target + 1, length);
        ++at;
    }

    if (at >= body.size() || body[at] == 0) return out;  // no optional part
    const std::size_t start = at + body[at];
    if (start > body.size()) return fail(IsupError::PointsNowhere, IsupError::OptionalPart);
    out.optional_part = body.subspan(start);
    std::size_t walk = 0;
    const IsupBytes opt = out.optional_part;
    while (walk < opt.size() && opt[walk] != 0) {
        if (opt.size() - walk < 2) return fail(IsupError::EndsInside, IsupError::OptionalPart);
        const std::size_t length = opt[walk + 1];
        if (length > opt.size() - walk - 2) return fail(IsupError::EndsInside, IsupError::OptionalPart);
        walk += 2 + length;
    }
    return out;
}

// ---- optional parameters ----

std::optional<Parameter> Parameters::next() noexcept {
    if (rest_.size() < 2 || rest_[0] == 0) {
        rest_ = {};
        return std::nullopt;
    }
    const std::size_t length = rest_[1];
    if (length > rest_.size() - 2) {
        rest_ = {};
        return std::nullopt;
    }
    Parameter p{rest_[0], rest_.subspan(2, length)};
    rest_ = rest_.subspan(2 + length);
    return p;
}

std::optional<IsupBytes> Isup::find(std::uint8_t code) const noexcept {
    Parameters walk = parameters();
    while (auto p = walk.next()) {
        if (p->code == code) return p->value;
    }
    return std::nullopt;
}

// ---- numbers ----

Nature Nature::from(std::uint8_t value) noexcept {
    value &= 0x7F;
    switch (value) {
        case 1: return {Subscriber, value};
        case 2: return {Unknown, value};
        case 3: return {National, value};
        case 4: return {International, value};
        case 5: return {NetworkSpecific, value};
        default: return {Other, value};
    }
}

NumberingPlan NumberingPlan::from(std::uint8_t value) noexcept {
    value &= 0x07;
    switch (value) {
        case 1: return {Isdn, value};
        case 3: return {Data, value};
        case 4: return {Telex, value};
        case 5: return {Private, value};
        default: return {Other, value};
    }
}

std::optional<Number> Number::read(IsupBytes value, NumberLayout layout) {
    if (value.size() < 2) return std::nullopt;
    Number n;
    const bool odd = (value[0] & 0x80) != 0;
    n.nature = Nature::from(value[0] & 0x7F);
    const std::uint8_t o2 = value[1];
    n.plan = NumberingPlan::from((o2 >> 4) & 0x07);
    const bool top = (o2 & 0x80) != 0;
    const auto presentation = static_cast<Presentation>((o2 >> 2) & 0x03);
    const auto screening = static_cast<Screening>(o2 & 0x03);
    switch (layout) {
        case NumberLayout::Called:
            n.inn_not_allowed = top;
            break;
        case NumberLayout::Calling:
            n.incomplete = top;
            n.presentation = presentation;
            n.screening = screening;
            break;
        case NumberLayout::Redirecting:
            n.presentation = presentation;
            break;
        case NumberLayout::Connected:
            n.presentation = presentation;
            n.screening = screening;
            break;
    }

    static constexpr char kSignal[] = "0123456789ABCDEF";
    const IsupBytes signals = value.subspan(2);
    n.digits.reserve(signals.size() * 2);
    for (std::uint8_t octet : signals) {
        n.digits += kSignal[octet & 0x0F];
        n.digits += kSignal[octet >> 4];
    }
    if (odd && !n.digits.empty()) n.digits.pop_back();  // the filler
    return n;
}

std::string Number::text() const {
    if (nature.kind == Nature::International && !digits.empty()) return "+" + digits;
    return digits;
}

bool Number::is_dialable() const noexcept {
    if (digits.empty()) return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<GenericNumber> GenericNumber::of(IsupBytes value) {
    if (value.empty()) return std::nullopt;
    auto number = Number::read(value.subspan(1), NumberLayout::Calling);
    if (!number) return std::nullopt;
    GenericNumber g;
    g.number = std::move(*number);
    g.qualifier = value[0];
    switch (value[0]) {
        case 1: g.kind = AdditionalCalled; break;
        case 5: g.kind = AdditionalConnected; break;
        case 6: g.kind = AdditionalCallingParty; break;
        default: g.kind = Other; break;
    }
    return g;
}

// ---- redirection ----

RedirectReason RedirectReason::from(std::uint8_t value) noexcept {
    value &= 0x0F;
    return {value <= 6 ? static_cast<Kind>(value) : Other, value};
}

// ---- causes ----

LocationClass location_class(std::uint8_t location) noexcept {
    switch (location) {
        case 0: return LocationClass::User;
        case 1: return LocationClass::PrivateNetworkLocalUser;
        case 2: return LocationClass::PublicNetworkLocalUser;
        case 3: return LocationClass::TransitNetwork;
        case 4: return LocationClass::PublicNetworkRemoteUser;
        case 5: return LocationClass::PrivateNetworkRemoteUser;
        case 7: return LocationClass::InternationalNetwork;
        case 10: return LocationClass::BeyondInterworkingPoint;
        default: return LocationClass::Other;
    }
}

std::optional<Cause> Cause::read(IsupBytes value) noexcept {
    if (value.empty()) return std::nullopt;
    Cause c;
    const std::uint8_t o1 = value[0];
    c.coding_standard = (o1 >> 5) & 0x03;
    c.location = o1 & 0x0F;
    c.location_kind = location_class(c.location);
    // Without the extension bit, octet 1a (the recommendation) follows.
    const std::size_t at = (o1 & 0x80) != 0 ? 1 : 2;
    if (value.size() <= at) return std::nullopt;
    c.value = value[at] & 0x7F;
    return c;
}

std::optional<std::string_view> Cause::name() const noexcept {
    if (coding_standard != 0) return std::nullopt;
    return cause_name(value);
}

std::optional<std::string_view> cause_name(unsigned value) noexcept {
    switch (value) {
        case 1: return "Unallocated (unassigned) number";
        case 2: return "No route to specified transit network";
        case 3: return "No route to destination";
        case 4: return "Send special information tone";
        case 5: return "Misdialled trunk prefix";
        case 6: return "Channel unacceptable";
        case 7: return "Call awarded and being delivered in an established channel";
        case 8: return "Preemption";
        case 9: return "Preemption, circuit reserved for reuse";
        case 16: return "Normal call clearing";
        case 17: return "User busy";
        case 18: return "No user responding";
        case 19: return "No answer from user (user alerted)";
        case 20: return "Subscriber absent";
        case 21: return "Call rejected";
        case 22: return "Number changed";
        case 23: return "Redirection to new destination";
        case 25: return "Exchange routing error";
        case 26: return "Non-selected user clearing";
        case 27: return "Destination out of order";
        case 28: return "Invalid number format (address incomplete)";
        case 29: return "Facility rejected";
        case 30: return "Response to STATUS ENQUIRY";
        case 31: return "Normal, unspecified";
        case 34: return "No circuit/channel available";
        case 38: return "Network out of order";
        case 41: return "Temporary failure";
        case 42: return "Switching equipment congestion";
        case 43: return "Access information discarded";
        case 44: return "Requested circuit/channel not available";
        case 46: return "Precedence call blocked";
        case 47: return "Resource unavailable, unspecified";
        case 49: return "Quality of service not available";
        case 50: return "Requested facility not subscribed";
        case 53: return "Outgoing calls barred within CUG";
        case 55: return "Incoming calls barred within CUG";
        case 57: return "Bearer capability not authorized";
        case 58: return "Bearer capability not presently available";
        case 62: return "Inconsistency in designated outgoing access information and subscriber class";
        case 63: return "Service or option not available, unspecified";
        case 65: return "Bearer capability not implemented";
        case 66: return "Channel type not implemented";
        case 69: return "Requested facility not implemented";
        case 70: return "Only restricted digital information bearer capability is available";
        case 79: return "Service or option not implemented, unspecified";
        case 81: return "Invalid call reference value";
        case 82: return "Identified channel does not exist";
        case 83: return "A suspended call exists, but this call identity does not";
        case 84: return "Call identity in use";
        case 85: return "No call suspended";
        case 86: return "Call having the requested call identity has been cleared";
        case 87: return "User not member of CUG";
        case 88: return "Incompatible destination";
        case 90: return "Non-existent CUG";
        case 91: return "Invalid transit network selection";
        case 95: return "Invalid message, unspecified";
        case 96: return "Mandatory information element is missing";
        case 97: return "Message type non-existent or not implemented";
        case 98: return "Message not compatible with call state or message type non-existent or not implemented";
        case 99: return "Information element/parameter non-existent or not implemented";
        case 100: return "Invalid information element contents";
        case 101: return "Message not compatible with call state";
        case 102: return "Recovery on timer expiry";
        case 103: return "Parameter non-existent or not implemented, passed on";
        case 110: return "Message with unrecognized parameter, discarded";
        case 111: return "Protocol error, unspecified";
        case 127: return "Interworking, unspecified";
        default: return std::nullopt;
    }
}

// ---- accessors ----

namespace {

std::optional<Number> number_at(const Isup& m, std::uint8_t code, NumberLayout layout) {
    auto value = m.find(code);
    if (!value) return std::nullopt;
    return Number::read(*value, layout);
}

}  // namespace

std::optional<Number> Isup::called_party() const {
    if (kind != MessageKind::Iam || !variable) return std::nullopt;
    return Number::read(*variable, NumberLayout::Called);
}

std::optional<Number> Isup::calling_party() const { return number_at(*this, kCallingPartyNumber, NumberLayout::Calling); }

std::optional<Number> Isup::original_called() const {
    return number_at(*this, kOriginalCalledNumber, NumberLayout::Redirecting);
}

std::optional<Number> Isup::redirecting() const { return number_at(*this, kRedirectingNumber, NumberLayout::Redirecting); }

std::optional<Number> Isup::redirection_number() const {
    return number_at(*this, kRedirectionNumber, NumberLayout::Called);
}

std::optional<Number> Isup::connected() const { return number_at(*this, kConnectedNumber, NumberLayout::Connected); }

std::optional<Redirection> Isup::redirection() const noexcept {
    auto value = find(kRedirectionInformation);
    if (!value || value->empty()) return std::nullopt;
    Redirection r;
    const std::uint8_t o1 = (*value)[0];
    r.indicator = static_cast<RedirectingIndicator>(o1 & 0x07);
    r.original_reason = RedirectReason::from(o1 >> 4);
    if (value->size() >= 2) {
        const std::uint8_t o2 = (*value)[1];
        r.counter = static_cast<std::uint8_t>(o2 & 0x07);
        r.reason = RedirectReason::from(o2 >> 4);
    }
    return r;
}

std::optional<BackwardCallIndicators> Isup::backward_call() const noexcept {
    IsupBytes octets;
    if (kind == MessageKind::Acm || kind == MessageKind::Con) {
        octets = fixed;
    } else {
        auto value = find(kBackwardCallIndicators);
        if (!value) return std::nullopt;
        octets = *value;
    }
    if (octets.size() < 2) return std::nullopt;
    BackwardCallIndicators b;
    b.charge = octets[0] & 0x03;
    b.called_status = (octets[0] >> 2) & 0x03;
    b.called_category = (octets[0] >> 4) & 0x03;
    b.interworking = octets[1] & 0x01;
    b.isdn_user_part = (octets[1] >> 2) & 0x01;
    b.isdn_access = (octets[1] >> 4) & 0x01;
    b.echo_control = (octets[1] >> 5) & 0x01;
    return b;
}

std::optional<Cause> Isup::cause() const noexcept {
    if (kind == MessageKind::Rel) {
        if (!variable) return std::nullopt;
        return Cause::read(*variable);
    }
    auto value = find(kCauseIndicators);
    if (!value) return std::nullopt;
    return Cause::read(*value);
}

}  // namespace kelvor::isup
