// Counts heap allocations with a replaced global operator new, to show that a parse
// into a slot list that already has room allocates nothing.
#include <gtest/gtest.h>

#include "../common/alloc_counter.hpp"

#include <string>
#include <vector>

#include "kelvor-core/msg/message.hpp"

using kelvor::test::g_allocations;

namespace kelvor {
namespace {

// The body literal holds 14 bytes while Content-Length says 12, so the parse also meets two
// trailing bytes. The extension header name is 38 characters, too long for the usual small-string
// buffer, so copying it into a string would show up in the count.
const std::string kInvite =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TCP client.atlanta.example.com:5060;branch=z9hG4bK74bf9\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: 3848276298220188511@atlanta.example.com\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:alice@client.atlanta.example.com;transport=tcp>\r\n"
    "X-Some-Very-Long-Extension-Header-Name: folded\r\n  value\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 12\r\n"
    "\r\n"
    "v=0\r\no=x y\r\n\r\n";

// The 27-character method serves the same end: a parse that copied an unknown method into a string
// would reach the heap.
const std::string kExtension = "SOMEVERYLONGEXTENSIONMETHOD sip:bob@b SIP/2.0\r\nCall-ID: 1\r\n\r\n";

TEST(ZeroCopy, ParseIntoASlotListWithRoomAllocatesNothing) {
    std::vector<HeaderSlot> slots;
    slots.reserve(32);
    // Taken after the reserve, whose own allocation must not be counted.
    const long before = g_allocations.load();
    for (int i = 0; i < 100; ++i) {
        auto m = parse(kInvite, slots, true);
        ASSERT_TRUE(m.has_value());
        auto e = parse(kExtension, slots, true);
        ASSERT_TRUE(e.has_value());
        // One body byte is there where nine are declared, so this covers the failure path:
        // building the error must not allocate either.
        auto bad = parse("INVITE sip:a@b SIP/2.0\r\nContent-Length: 9\r\n\r\nx", slots, true);
        ASSERT_FALSE(bad.has_value());
        auto s = salvage_request(kInvite, slots, 128);
        ASSERT_TRUE(s.has_value());
    }
    const long after = g_allocations.load();
    EXPECT_EQ(after - before, 0);
    // An unchanged capacity shows that the caller's vector was refilled in place and not swapped
    // for another.
    EXPECT_EQ(slots.capacity(), 32u);
}

// The slot list and the bytes share one block.
TEST(ZeroCopy, ToOwnedMakesExactlyOneAllocation) {
    std::vector<HeaderSlot> slots;
    slots.reserve(32);
    auto m = parse(kInvite, slots, true);
    ASSERT_TRUE(m.has_value());
    const long before = g_allocations.load();
    OwnedMessage owned = m->to_owned();
    const long after = g_allocations.load();
    EXPECT_EQ(after - before, 1);
    OwnedMessage copy = owned;
    EXPECT_EQ(g_allocations.load(), after);  // copies share
    EXPECT_EQ(copy.raw().slots.size(), 10u);
}

TEST(ZeroCopy, CounterSeesAllocations) {
    const long before = g_allocations.load();
    // One allocation is for the vector object and one for its 100 ints. Without this control, a
    // counter that was not linked in would let the zero above pass.
    auto* v = new std::vector<int>(100);
    EXPECT_GE(g_allocations.load() - before, 2);
    delete v;
}

}  // namespace
}  // namespace kelvor
