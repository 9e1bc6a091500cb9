#pragma once
// The character rules of a wire recording and the writer of its payload lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvor::replay::text {

// True when `bytes` are valid UTF-8 and every character is tab, line feed,
// carriage return, or at least U+0020 and outside U+007F to U+009F.
bool is_text(std::string_view bytes) noexcept;

// True when `text` is valid UTF-8, not empty, and holds no character below
// U+0020 and none from U+007F to U+009F: a note or a cue label.
bool is_one_line(std::string_view text) noexcept;

// Appends the payload's lines to `out`: each as "| ", then its characters with
// a backslash doubled, line feed, carriage return and tab written as \n, \r and
// \t, then a line feed. Invalid UTF-8 is written as U+FFFD, one per maximal
// invalid subpart. An empty payload writes nothing; a payload ending with a
// line feed gives no empty last line.
void write_payload(std::string& out, std::string_view bytes);

}  // namespace kelvor::replay::text
