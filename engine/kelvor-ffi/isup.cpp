// ISUP bodies read for the host: what an endpoint wants of a Q.763 message, and its
// numbers as text. Stateless: no stack, no lock, no clock.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kelvor-core/isup/isup.hpp"
#include "kelvor.h"
#include "kelvor-ffi/status.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"

namespace kelvor::ffi {
namespace {

// Hosts compile against this struct, so a change in its size stops the build here instead of
// shifting fields under them.
static_assert(sizeof(kelvor_isup_t) == 80);
// The first published form ended after `calling_category`.
constexpr std::size_t isup_smallest = 72;

// The result of read_bytes has two layers: a refusal, passed on as it is, and an optional that is
// empty when no body was given. Both are tested before the double dereference that hands the
// octets to the parser.
Checked<isup::Isup> read_body(const std::uint8_t* body, std::size_t body_len) {
    auto bytes = read_bytes("body", body, body_len);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return invalid("body is required and was not given");
    auto parsed = isup::parse(**bytes);
    if (!parsed) return invalid("body is not an ISUP message: " + parsed.error().message());
    return *parsed;
}

bool known(const isup::Isup& m) { return m.kind != isup::MessageKind::Other; }

// Starts from an all-zero record, so whatever the message lacks reads as 0; the has_ flags tell an
// absent cause, calling number or redirection from one whose fields are 0. A message of kind Other
// gets its type and nothing more.
kelvor_isup_t summary(const isup::Isup& m) {
    kelvor_isup_t r{};
    r.message_type = m.message_type;
    if (!known(m)) return r;
    if (auto cause = m.cause()) {
        r.has_cause = 1;
        r.cause_value = cause->value;
        r.cause_location = cause->location;
        r.cause_coding = cause->coding_standard;
    }
    // The low seven bits are the event and the top bit is Q.763's presentation restriction, so an
    // octet of 0x82 is reported as 2.
    if (m.kind == isup::MessageKind::Cpg && !m.fixed.empty()) r.event = m.fixed[0] & 0x7F;
    if (auto backward = m.backward_call()) r.called_status = backward->called_status;
    if (auto calling = m.calling_party()) {
        r.has_calling = 1;
        r.calling_nature = calling->nature.value;
        r.calling_presentation = calling->presentation ? static_cast<std::uint32_t>(*calling->presentation) : 0;
        r.calling_screening = calling->screening ? static_cast<std::uint32_t>(*calling->screening) : 0;
    }
    if (auto redirection = m.redirection()) {
        r.has_redirection = 1;
        r.redirecting_indicator = static_cast<std::uint32_t>(redirection->indicator);
        r.original_redirecting_reason = redirection->original_reason.value;
        r.redirection_counter = redirection->counter.value_or(0);
        r.redirecting_reason = redirection->reason ? redirection->reason->value : 0;
    }
    // An IAM's fixed part holds one octet of nature of connection, two of forward call indicators,
    // then the category at index 3; a shorter part leaves 0.
    if (m.kind == isup::MessageKind::Iam && m.fixed.size() > 3) r.calling_category = m.fixed[3];
    return r;
}

// The first generic number that is an additional calling party number with readable digits.
std::optional<isup::Number> additional_calling(const isup::Isup& m) {
    auto walk = m.parameters();
    while (auto p = walk.next()) {
        if (p->code != isup::kGenericNumber) continue;
        auto generic = isup::GenericNumber::of(p->value);
        // A generic number that does not read, or has another qualifier, is passed over, so a
        // later match is still found.
        if (generic && generic->qualifier == 6) return generic->number;
    }
    return std::nullopt;
}

std::optional<isup::Number> number_of(const isup::Isup& m, std::uint32_t which) {
    if (!known(m)) return std::nullopt;
    switch (which) {
        case KELVOR_ISUP_NUMBER_CALLING: return m.calling_party();
        case KELVOR_ISUP_NUMBER_CALLED: return m.called_party();
        case KELVOR_ISUP_NUMBER_ORIGINAL_CALLED: return m.original_called();
        case KELVOR_ISUP_NUMBER_REDIRECTING: return m.redirecting();
        case KELVOR_ISUP_NUMBER_REDIRECTION: return m.redirection_number();
        case KELVOR_ISUP_NUMBER_CONNECTED: return m.connected();
        case KELVOR_ISUP_NUMBER_ADDITIONAL_CALLING: return additional_calling(m);
        default: return std::nullopt;
    }
}

}  // namespace
}  // namespace kelvor::ffi

using namespace kelvor::ffi;

extern "C" {

// The record is written last, once its declared size and the body have both been accepted.
uint32_t kelvor_isup_read(const uint8_t* body, size_t body_len, kelvor_isup_t* out) {
    return boundary([&]() -> Checked<> {
        auto size = declared_size("kelvor_isup", out, isup_smallest);
        if (!size) return std::unexpected(std::move(size.error()));
        auto message = read_body(body, body_len);
        if (!message) return std::unexpected(std::move(message.error()));
        write_record(out, *size, summary(*message));
        return {};
    });
}

uint32_t kelvor_isup_number(const uint8_t* body, size_t body_len, uint32_t which, char* buffer, size_t capacity,
                            size_t* out_len) {
    return boundary([&]() -> Checked<> {
        auto message = read_body(body, body_len);
        if (!message) return std::unexpected(std::move(message.error()));
        // Relies on CALLING being the lowest selector and ADDITIONAL_CALLING the highest; one
        // added above needs this range widened as well as a case in number_of.
        if (which < KELVOR_ISUP_NUMBER_CALLING || which > KELVOR_ISUP_NUMBER_ADDITIONAL_CALLING) {
            return invalid(std::to_string(which) + " is not a KELVOR_ISUP_NUMBER this library names");
        }
        if (buffer == nullptr && capacity != 0) return invalid("buffer is null and capacity is not zero");
        const auto number = number_of(*message, which);
        // A number the message lacks is a success with empty text, not a refusal.
        return write_text(number ? number->text() : std::string(), buffer, capacity, out_len);
    });
}

}  // extern "C"
