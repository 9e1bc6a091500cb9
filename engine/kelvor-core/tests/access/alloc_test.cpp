// Counts heap allocations with a replaced global operator new: the value iterators and
// the lookups allocate nothing, so scanning a message costs no memory traffic.
#include <gtest/gtest.h>

#include "../common/alloc_counter.hpp"

#include <string>
#include <vector>

#include "kelvor-core/msg/access.hpp"

using kelvor::test::g_allocations;

namespace kelvor {
namespace {

const std::string kInvite =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TCP client.atlanta.example.com:5060;branch=z9hG4bK74bf9\r\n"
    "v: SIP/2.0/UDP a.example.com;branch=z9hG4bK1, SIP/2.0/UDP b.example.com;branch=z9hG4bK2\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: 3848276298220188511@atlanta.example.com\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:alice@client.atlanta.example.com;transport=tcp>, <sip:alice@192.0.2.1>\r\n"
    "Supported: timer, 100rel\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

TEST(Allocation, IteratorsAndValidationAllocateNothing) {
    std::vector<HeaderSlot> slots;
    slots.reserve(32);
    auto m = parse(kInvite, slots, true);
    ASSERT_TRUE(m);

    const long before = g_allocations.load();
    std::size_t n = 0;
    for (std::string_view v : field_values(*m, HeaderName::Known::Via)) n += v.size();
    for (std::string_view v : header_values(*m, HeaderName::Known::Via)) n += v.size();
    n += tokens(*m, HeaderName::Known::Supported).has("100rel") ? 1 : 0;
    auto c = contact(*m);
    ASSERT_TRUE(c);
    for (const auto& e : c->entries) n += e ? e->uri_text.size() : 0;
    n += header_count(*m, HeaderName::Known::Contact);
    n += call_id(*m)->size();
    n += cseq(*m)->number;
    const bool valid = validate(*m).has_value();
    const long after = g_allocations.load();

    EXPECT_TRUE(valid);
    EXPECT_GT(n, 0u);
    EXPECT_EQ(after - before, 0);
}

}  // namespace
}  // namespace kelvor
