// ISUP reader harness. The input is read twice: as an ISUP message, with every
// accessor and every parameter read as each kind of number; and as a SIP
// message whose application/isup body (alone or in a multipart) is found and
// read. Every span handed out must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "kelvor-core/isup/body.hpp"
#include "kelvor-core/isup/isup.hpp"

using namespace kelvor;
using namespace kelvor::isup;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool inside(IsupBytes part, IsupBytes whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void number(const std::optional<Number>& n, std::size_t max_digits) {
    if (!n) return;
    check(n->digits.size() <= max_digits);
    check(n->is_dialable() == (!n->digits.empty() &&
                               n->digits.find_first_not_of("0123456789") == std::string::npos));
    (void)n->text();
}

void read_all(IsupBytes bytes) {
    auto m = isup::parse(bytes);
    if (!m) {
        check(!m.error().message().empty());
        return;
    }
    check(inside(m->fixed, bytes) && inside(m->optional_part, bytes));
    if (m->variable) check(inside(*m->variable, bytes));

    const std::size_t max_digits = bytes.size() * 2;
    number(m->called_party(), max_digits);
    number(m->calling_party(), max_digits);
    number(m->original_called(), max_digits);
    number(m->redirecting(), max_digits);
    number(m->redirection_number(), max_digits);
    number(m->connected(), max_digits);
    if (auto r = m->redirection()) {
        check(static_cast<unsigned>(r->indicator) < 8 && r->original_reason.code() < 16);
        if (r->counter) check(*r->counter < 8);
    }
    if (auto b = m->backward_call()) check(b->charge < 4 && b->called_status < 4 && b->echo_control < 2);
    if (auto c = m->cause()) {
        check(c->value < 128 && c->location < 16 && c->coding_standard < 4);
        if (auto name = c->name()) check(!name->empty());
    }

    auto walk = m->parameters();
    while (auto p = walk.next()) {
        check(inside(p->value, bytes));
        check(m->find(p->code).has_value());
        for (auto layout : {NumberLayout::Called, NumberLayout::Calling, NumberLayout::Redirecting,
                            NumberLayout::Connected}) {
            number(Number::read(p->value, layout), max_digits);
        }
        if (auto g = GenericNumber::of(p->value)) number(g->number, max_digits);
        (void)Cause::read(p->value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const IsupBytes bytes(data, size);
    read_all(bytes);

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<HeaderSlot> slots;
    auto message = kelvor::parse(text, slots, false);
    if (!message) return 0;
    auto body = IsupBody::find(*message);
    if (!body) return 0;
    const IsupBytes found(reinterpret_cast<const std::uint8_t*>(body->bytes.data()), body->bytes.size());
    check(inside(found, bytes));
    (void)body->variant();
    (void)body->version();
    read_all(found);
    return 0;
}
