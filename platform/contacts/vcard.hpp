#pragma once
// The system address book of this platform: a folder of vCard files (.vcf, one or more cards
// each), read whole. Only what the phone shows is kept: names, organisation, numbers,
// addresses, the note and the picture.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::contacts {

struct Card {
    std::string formattedName;  // FN
    std::string givenName;      // N, second component
    std::string familyName;     // N, first component
    std::string organization;   // ORG, first component
    std::vector<std::string> phones;
    std::vector<std::string> emails;
    std::string note;
    std::vector<unsigned char> photo;  // decoded bytes of an inline PHOTO, empty otherwise
};

// Bounds: a file larger than this is skipped, a folder gives at most kMaxCards cards and a
// card keeps at most kMaxValues numbers and addresses.
inline constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxCards = 20'000;
inline constexpr std::size_t kMaxValues = 32;

// The cards of one vCard text (versions 2.1, 3.0 and 4.0; folded lines, escaped values,
// base64 and data: pictures). Text outside BEGIN:VCARD ... END:VCARD is ignored.
std::vector<Card> parseCards(std::string_view text, std::size_t limit = kMaxCards);

// Every card of every .vcf file directly in `folder`, files in name order.
std::vector<Card> readFolder(const std::filesystem::path& folder);

// $XDG_DATA_HOME/contacts (or ~/.local/share/contacts).
std::filesystem::path defaultFolder();

}  // namespace platform::contacts
