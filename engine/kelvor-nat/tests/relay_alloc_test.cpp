// Media through a relay goes in Send indications until its channel is bound: once the
// first has been built, the next allocate nothing. This executable replaces the global
// allocator and counts what the test's thread allocates inside the window.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "turn_support.hpp"

namespace {
thread_local bool counting = false;
std::atomic<std::uint64_t> counted{0};

void* allocate(std::size_t size) {
    if (counting) counted.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kelvor::nat::test {
namespace {

TEST(RelayedMedia, SendIndicationsAllocateNothingOnceTheFirstIsBuilt) {
    TurnHarness h;
    h.allocate();
    const SocketAddr peer = addr("198.51.100.7", 7000);
    h.client.permit(peer.ip, at_s(0));
    h.reply(stun::method::CreatePermission, stun::Class::Success, at_s(0));
    ASSERT_TRUE(h.client.has_permission(peer.ip));
    h.top_up();
    const std::vector<std::uint8_t> rtp(172, 0x80);
    std::vector<std::uint8_t> out;
    out.reserve(1500);
    ASSERT_TRUE(h.client.send_to(peer, rtp, out));
    std::size_t sent = 0;
    counted = 0;
    counting = true;
    // As many as the client holds transaction ids for: one each.
    for (int i = 0; i < 7; ++i) {
        out.clear();
        if (h.client.send_to(peer, rtp, out)) ++sent;
    }
    counting = false;
    EXPECT_EQ(sent, 7u);
    EXPECT_EQ(counted.load(), 0u);
    // Still a whole Send indication carrying the bytes.
    auto m = stun::Message::parse(out);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->method(), stun::method::Send);
    auto data = m->locate(stun::attr::Data);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::vector<std::uint8_t>(data->value.begin(), data->value.end()), rtp);
}

}  // namespace
}  // namespace kelvor::nat::test
