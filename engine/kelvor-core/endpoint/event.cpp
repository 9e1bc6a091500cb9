#include "kelvor-core/endpoint/event.hpp"

#include <type_traits>

namespace kelvor {

static_assert(std::is_nothrow_move_constructible_v<Event::Variant> && std::is_nothrow_move_assignable_v<Event::Variant>);
Event::Event(const Event&) = default;
Event::Event(Event&&) noexcept = default;
Event& Event::operator=(const Event&) = default;
Event& Event::operator=(Event&&) noexcept = default;
Event::~Event() = default;

}  // namespace kelvor
