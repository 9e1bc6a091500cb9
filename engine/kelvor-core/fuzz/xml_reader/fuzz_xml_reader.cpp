// XML pull reader harness. Every token of the input is taken until the end or the first
// failure; every view must lie inside the input, text tokens keep their bound, every
// start tag's attributes are looked up by a few names, and unescaping never grows a
// value (every reference is at least as long as what it stands for).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../common/input.hpp"
#include "kelvor-core/xml/reader.hpp"

using namespace kelvor;
using namespace kelvor::dialoginfo;

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    Reader reader(body);
    std::size_t taken = 0;
    for (;;) {
        auto t = reader.next();
        if (!t) {
            CHECK(!t.error().message().empty());
            break;
        }
        if (!*t) break;
        const XmlToken& tok = **t;
        CHECK(inside(tok.name, body) && inside(tok.attributes, body) && inside(tok.text, body));
        ++taken;
        CHECK(taken <= size);  // every token consumes input
        if (tok.kind == XmlToken::Kind::Text) {
            CHECK(!tok.text.empty() && tok.text.size() <= XmlLimits::text_run);
            if (auto u = unescape(tok.text)) CHECK(u->size() <= tok.text.size());
        } else if (tok.kind != XmlToken::Kind::Close) {
            CHECK(!tok.name.empty());
            const Attributes attributes(tok.attributes);
            for (std::string_view name : {"id", "state", "version", "entity", ""}) {
                if (auto v = attributes.value(name); v && *v) CHECK((*v)->size() <= XmlLimits::attribute_value);
                (void)attributes.text(name);
            }
        }
    }
    return 0;
}
