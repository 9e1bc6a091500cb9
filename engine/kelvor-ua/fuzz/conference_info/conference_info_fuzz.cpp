// Reads arbitrary bytes as a conference-info document. What reads keeps every list
// within its bound; applied to a state as a full document and then again as the next
// partial one, the kept state stays within its bounds and weight, and a refused merge
// leaves it as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvor-ua/documents/conference.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void within_bounds(const kelvor::ua::Conference& c) {
    using L = kelvor::ua::Conference::Limits;
    check(c.users().size() <= L::users && c.weigh() <= L::weight);
    for (const auto& u : c.users()) {
        check(u.endpoints.size() <= L::endpoints && u.state == kelvor::ua::ElementState::Full);
        for (const auto& e : u.endpoints) check(e.media.size() <= L::media);
    }
    if (const auto& d = c.description())
        check(d->conf_uris.size() <= L::entries && d->service_uris.size() <= L::entries &&
              d->available_media.size() <= L::entries);
    if (const auto& h = c.host()) check(h->uris.size() <= L::entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvor::ua;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto d = ConferenceInfo::parse(bytes);
    if (!d) {
        check(!d.error().message().empty());
        return 0;
    }
    using L = ConferenceInfo::Limits;
    if (d->users) {
        check(d->users->users.size() <= L::users);
        for (const auto& u : d->users->users) check(u.endpoints.size() <= L::endpoints && u.roles.size() <= L::entries);
    }
    if (d->version == 0xFFFF'FFFFu) return 0;
    Conference c;
    auto full = *d;
    full.state = ElementState::Full;
    check(c.apply(std::move(full)) == ConferenceUpdate::Applied);
    check(c.version() == d->version && !c.awaiting_full_state());
    auto partial = *d;
    partial.state = ElementState::Partial;
    partial.version = d->version + 1;
    const Conference before = c;
    const auto update = c.apply(std::move(partial));
    check(update == ConferenceUpdate::Applied || update == ConferenceUpdate::Resubscribe);
    if (update == ConferenceUpdate::Resubscribe) {
        check(c.awaiting_full_state() && c.version() == before.version() && c.users() == before.users() &&
              c.weigh() == before.weigh());
    } else {
        within_bounds(c);
    }
    return 0;
}
