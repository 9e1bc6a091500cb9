// Reads arbitrary bytes as a dialog-info document and applies what reads to a table
// twice, as a full and as a partial document. The table never holds more than 512
// dialogs, never keeps a terminated one, and its lamp is the phase of one of its entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvor-ua/documents/dialog_info.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvor;
    using namespace kelvor::ua;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto d = DialogInfo::parse(bytes);
    if (!d) {
        check(!d.error().message().empty());
        return 0;
    }
    check(size <= DialogInfo::Limits::document && d->dialogs.size() <= DialogInfo::Limits::dialogs);
    DialogInfoTable table;
    for (int round = 0; round < 2; ++round) {
        const auto update = table.apply(*d);
        check(update != DialogInfoUpdate::Dropped);
        check(table.version() == d->version);
        check(table.dialogs().size() <= DialogInfo::Limits::dialogs);
        for (const auto& w : table.dialogs()) {
            check(w.phase != DialogPhase::Terminated);
            if (w.code) check(*w.code >= 100 && *w.code <= 699);
        }
        if (auto lamp = table.phase()) {
            check(*lamp != DialogPhase::Terminated && *lamp != DialogPhase::Unknown);
            check(std::any_of(table.dialogs().begin(), table.dialogs().end(),
                              [&](const WatchedDialog& w) { return w.phase == *lamp; }));
        }
        d->full = !d->full;
    }
    return 0;
}
