// The vCard reader on any bytes a contacts folder may hold: every card it gives stays within
// the reader's bounds, and reading is the same whatever cap on cards is asked.
#include "contacts/vcard.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace pc = platform::contacts;
    if (size > pc::kMaxFileBytes) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto cards = pc::parseCards(text);
    if (cards.size() > pc::kMaxCards) std::abort();
    for (const auto& card : cards) {
        if (card.phones.size() > pc::kMaxValues || card.emails.size() > pc::kMaxValues) std::abort();
        // Nothing a card keeps is larger than the text it came from (base64 shrinks).
        if (card.formattedName.size() > size || card.note.size() > size || card.photo.size() > size) std::abort();
    }
    const auto first = pc::parseCards(text, 1);
    if (first.size() > 1 || (cards.empty() != first.empty())) std::abort();
    if (!first.empty() && (first[0].formattedName != cards[0].formattedName || first[0].phones != cards[0].phones))
        std::abort();
    return 0;
}
