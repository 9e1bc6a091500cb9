/*
 * Turns vCard text into cards, and a folder of such files into one list. The text is first
 * unfolded into logical lines; a single pass then fills one open card property by property and
 * stores it at its END line. Malformed input is passed over without a report: lines with no colon,
 * unknown properties, photos that don't decode. The folder reader sorts its files and gives each
 * parse only the room left under kMaxCards, so the cap holds for the whole folder.
 */
#include "contacts/vcard.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace platform::contacts {
namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Lines with CRLF/LF endings, continuation lines (starting with a blank or tab) joined.
std::vector<std::string> unfold(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // The '\r' must go before lines are joined, or it would end up inside a folded value.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only one leading blank is dropped, since any further ones belong to the value. A
        // blank-led first line has nothing to join and stands alone.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !lines.empty())
            lines.back().append(line.substr(1));
        else
            lines.emplace_back(line);
        pos = end + 1;
    }
    return lines;
}

// Unescapes one text value component (\n, \, \; \\).
std::string unescape(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (v[i] == '\\' && i + 1 < v.size()) {
            const char n = v[++i];
            out.push_back(n == 'n' || n == 'N' ? '\n' : n);
        } else {
            out.push_back(v[i]);
        }
    }
    return out;
}

// Splits a structured value at unescaped semicolons.
std::vector<std::string> components(std::string_view v) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Runs one step past the last character so that the final piece is pushed too: "Duza;Anna;;;"
    // gives five pieces, and an empty value gives one empty piece. The size test comes first so
    // v[i] is not read there.
    for (std::size_t i = 0; i <= v.size(); ++i) {
        if (i == v.size() || (v[i] == ';' && (i == 0 || v[i - 1] != '\\'))) {
            out.push_back(unescape(v.substr(start, i - start)));
            start = i + 1;
        }
    }
    return out;
}

// Gathers six bits per character and emits a byte once eight are held. Padding and blanks are
// skipped, any other character outside the alphabet fails the whole value, and leftover bits are
// dropped: "aGVsbG8=" has seven data characters, 42 bits, giving five bytes and two spare bits.
std::optional<std::vector<unsigned char>> base64(std::string_view in) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=' || c == ' ' || c == '\t') continue;
        const std::size_t v = alphabet.find(c);
        if (v == std::string_view::npos) return std::nullopt;
        // Old bits shifted off the top are harmless: the buffer is unsigned, and those bits have
        // already been emitted.
        buffer = (buffer << 6) | unsigned(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

std::string trimmed(std::string s) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

}  // namespace

std::vector<Card> parseCards(std::string_view text, std::size_t limit) {
    std::vector<Card> cards;
    // Empty while outside a card, which is how stray lines between cards get ignored.
    std::optional<Card> card;
    for (const std::string& line : unfold(text)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view head = std::string_view(line).substr(0, colon);
        const std::string_view value = std::string_view(line).substr(colon + 1);
        // The name may carry a group ("item1.TEL") and parameters ("TEL;TYPE=cell").
        std::string_view name = head.substr(0, head.find(';'));
        // Parameters are already cut off here, so a dot inside one can't be taken for the group
        // separator.
        if (const std::size_t dot = name.find('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
        const std::string params = upper(head.size() > name.size() ? head.substr(head.find(';') + 1) : "");
        const std::string key = upper(name);
        if (key == "BEGIN" && upper(value) == "VCARD") {
            // A BEGIN inside an unfinished card discards what was gathered and starts afresh.
            card.emplace();
            continue;
        }
        if (!card) continue;
        if (key == "END" && upper(value) == "VCARD") {
            // Checked before storing, so a limit of 3 stops the parse at the fourth END, and a
            // limit of 0 gives no cards.
            if (cards.size() >= limit) break;
            cards.push_back(std::move(*card));
            card.reset();
        } else if (key == "FN") {
            card->formattedName = trimmed(unescape(value));
        } else if (key == "N") {
            const auto parts = components(value);
            if (!parts.empty()) card->familyName = trimmed(parts[0]);
            if (parts.size() > 1) card->givenName = trimmed(parts[1]);
        } else if (key == "ORG") {
            const auto parts = components(value);
            if (!parts.empty()) card->organization = trimmed(parts[0]);
        } else if (key == "TEL") {
            std::string v = trimmed(unescape(value));
            if (v.rfind("tel:", 0) == 0) v = v.substr(4);
            // Values past kMaxValues are dropped, but the rest of the card is still read.
            if (!v.empty() && card->phones.size() < kMaxValues) card->phones.push_back(std::move(v));
        } else if (key == "EMAIL") {
            std::string v = trimmed(unescape(value));
            if (!v.empty() && card->emails.size() < kMaxValues) card->emails.push_back(std::move(v));
        } else if (key == "NOTE") {
            card->note = unescape(value);
        } else if (key == "PHOTO") {
            std::string_view data = value;
            // "ENCODING=B" also matches the longer "ENCODING=BASE64"; the parameters were
            // upper-cased above, so their case doesn't matter.
            bool encoded = params.find("ENCODING=B") != std::string::npos || params.find("BASE64") != std::string::npos;
            if (data.rfind("data:", 0) == 0) {
                const std::size_t comma = data.find(',');
                // For a data URI its own header decides, overriding the parameters; without a
                // comma there is no payload and nothing is decoded.
                encoded = comma != std::string_view::npos && data.substr(0, comma).find(";base64") != std::string_view::npos;
                data = comma == std::string_view::npos ? std::string_view() : data.substr(comma + 1);
            }
            if (encoded)
                if (auto bytes = base64(data)) card->photo = std::move(*bytes);
        }
    }
    return cards;
}

std::vector<Card> readFolder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable folder from throwing: the loop just ends,
    // leaving whatever was listed so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        std::string ext = path.extension().string();
        for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
        std::error_code sizeError;
        if (ext == ".vcf" && it->is_regular_file(sizeError) && it->file_size(sizeError) <= kMaxFileBytes && !sizeError)
            files.push_back(path);
    }
    // Directory order is unspecified, so sorting makes the result, and which cards fit under the
    // cap, repeatable.
    std::sort(files.begin(), files.end());
    std::vector<Card> cards;
    for (const auto& path : files) {
        if (cards.size() >= kMaxCards) break;
        std::ifstream in(path, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        // The check above guarantees the count is below kMaxCards, so this subtraction can't wrap.
        auto more = parseCards(buffer.str(), kMaxCards - cards.size());
        std::move(more.begin(), more.end(), std::back_inserter(cards));
    }
    return cards;
}

std::filesystem::path defaultFolder() {
    // Only an absolute path is accepted; an unset, empty or relative value falls through to the
    // home directory.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return std::filesystem::path(data) / "contacts";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".local/share/contacts";
}

}  // namespace platform::contacts
