// The media pump's batch of datagrams, through io_uring and one system call each (as where
// the system refuses the ring; every case queues at least `ringFrom` operations, so the ring
// case runs through the ring): what is sent arrives byte for byte from its own socket, what
// is read comes with its source, a read of an empty socket ends at once, and what does not
// fit is handed back to the caller rather than cut or lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "binding/stack/datagram_batch.hpp"
#include "binding/stack/udp_socket.hpp"

namespace datagram_batch_test {

using Kelvor::DatagramBatch;
using Kelvor::UDPSocket;

// Each case runs both ways; where the system refuses io_uring the ring case runs the
// system calls one by one, as the product does there.
class Batch : public ::testing::TestWithParam<bool> {
protected:
    DatagramBatch batch{GetParam()};

    static UDPSocket::Peer peerOf(const UDPSocket& socket) {
        UDPSocket::Peer peer;
        EXPECT_TRUE(socket.resolve(socket.localAddress(), peer));
        return peer;
    }
    void SetUp() override {
        if (GetParam() && !batch.ringed()) std::printf("io_uring is refused here: the ring case runs one call each\n");
    }
    // Waits (bounded) until `socket` has a datagram.
    static bool waiting(const UDPSocket& socket, int ms = 2000) {
        pollfd p{socket.fd(), POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
    // The next `n` datagrams `socket` receives (fewer if they do not come), then whether
    // any more came within a moment.
    static std::vector<UDPSocket::Datagram> received(UDPSocket& socket, std::size_t n, bool& more) {
        std::vector<UDPSocket::Datagram> got;
        while (got.size() < n && waiting(socket))
            if (auto d = socket.receive(4096)) got.push_back(std::move(*d));
        more = waiting(socket, 100);
        return got;
    }
    static std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
};

TEST_P(Batch, SendsArriveWholeFromTheirOwnSocketsInTheOrderQueued) {
    UDPSocket far("127.0.0.1", 0);
    std::vector<std::unique_ptr<UDPSocket>> legs;
    for (int i = 0; i < 9; ++i) legs.push_back(std::make_unique<UDPSocket>("127.0.0.1", 0));
    batch.reserve(16);
    const auto to = peerOf(far);
    // A full-sized datagram, and one per leg, the first leg twice.
    const std::vector<std::uint8_t> largest(DatagramBatch::sendBytes, 0xA5);
    ASSERT_TRUE(batch.send(legs[0]->fd(), largest, to.storage, to.length));
    for (std::size_t i = 0; i < legs.size(); ++i)
        ASSERT_TRUE(batch.send(legs[i]->fd(), bytes("leg " + std::to_string(i)), to.storage, to.length));
    batch.run();
    // Run again with nothing new: nothing is sent twice.
    batch.run();

    bool more = true;
    const auto got = received(far, legs.size() + 1, more);
    ASSERT_EQ(got.size(), legs.size() + 1);
    EXPECT_FALSE(more);
    EXPECT_EQ(got[0].data, std::string(largest.begin(), largest.end()));
    EXPECT_EQ(got[0].from, legs[0]->localAddress());
    for (std::size_t i = 0; i < legs.size(); ++i) {
        EXPECT_EQ(got[i + 1].data, "leg " + std::to_string(i));
        EXPECT_EQ(got[i + 1].from, legs[i]->localAddress());
    }
}

TEST_P(Batch, ReadsBringTheirBytesAndSourcesAndAnEmptySocketReadsNothingAtOnce) {
    // Eight sockets with a datagram each, from two senders, and one with none.
    std::vector<std::unique_ptr<UDPSocket>> readers;
    for (int i = 0; i < 8; ++i) readers.push_back(std::make_unique<UDPSocket>("127.0.0.1", 0));
    UDPSocket empty("127.0.0.1", 0);
    UDPSocket odd("127.0.0.1", 0), even("127.0.0.1", 0);
    for (std::size_t i = 0; i < readers.size(); ++i) {
        ASSERT_TRUE((i % 2 ? odd : even).send(bytes("to reader " + std::to_string(i)), readers[i]->localAddress()));
        ASSERT_TRUE(waiting(*readers[i]));
    }
    batch.reserve(readers.size() + 1);
    std::vector<std::array<std::uint8_t, 2048>> buffers(readers.size() + 1);
    std::vector<std::size_t> reads;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const auto read = batch.read(readers[i]->fd(), buffers[i]);
        ASSERT_TRUE(read);
        reads.push_back(*read);
    }
    const auto none = batch.read(empty.fd(), buffers.back());
    ASSERT_TRUE(none);
    batch.run();

    for (std::size_t i = 0; i < readers.size(); ++i) {
        const auto r = batch.result(reads[i]);
        const std::string text = "to reader " + std::to_string(i);
        ASSERT_EQ(r.bytes, text.size());
        EXPECT_EQ(std::string(buffers[i].begin(), buffers[i].begin() + static_cast<std::ptrdiff_t>(r.bytes)), text);
        std::array<char, 64> from{};
        std::size_t fromLength = 0;
        ASSERT_TRUE(readers[i]->sourceText(r.source, r.sourceLength, from, fromLength));
        EXPECT_EQ(std::string(from.data(), fromLength), (i % 2 ? odd : even).localAddress());
    }
    EXPECT_EQ(batch.result(*none).bytes, 0u);
    // A number the batch never gave, and every result after a clear, read as nothing.
    EXPECT_EQ(batch.result(17).bytes, 0u);
    batch.clear();
    EXPECT_EQ(batch.result(reads[0]).bytes, 0u);
}

TEST_P(Batch, WhatDoesNotFitGoesBackToTheCallerAndABadDescriptorFailsAlone) {
    UDPSocket far("127.0.0.1", 0), near("127.0.0.1", 0);
    const auto to = peerOf(far);
    std::array<std::uint8_t, 64> into{};
    // No room reserved yet: nothing is taken.
    EXPECT_FALSE(batch.send(near.fd(), bytes("x"), to.storage, to.length));
    EXPECT_FALSE(batch.read(near.fd(), into).has_value());
    batch.reserve(9);
    const std::vector<std::uint8_t> tooLong(DatagramBatch::sendBytes + 1, 1);
    EXPECT_FALSE(batch.send(near.fd(), tooLong, to.storage, to.length));
    EXPECT_FALSE(batch.send(-1, bytes("x"), to.storage, to.length));
    // A descriptor that is no socket fails by itself; the datagrams around it still go.
    const int notASocket = ::dup(STDIN_FILENO);
    ASSERT_GE(notASocket, 0);
    std::vector<std::string> sent;
    for (int i = 0; i < 9; ++i) {
        const std::string text = i == 4 ? "lost" : "datagram " + std::to_string(i);
        EXPECT_TRUE(batch.send(i == 4 ? notASocket : near.fd(), bytes(text), to.storage, to.length));
        if (i != 4) sent.push_back(text);
    }
    // Full.
    EXPECT_FALSE(batch.send(near.fd(), bytes("tenth"), to.storage, to.length));
    EXPECT_FALSE(batch.read(near.fd(), into).has_value());
    EXPECT_EQ(batch.queued(), 9u);
    batch.run();
    ::close(notASocket);
    bool more = true;
    const auto got = received(far, sent.size(), more);
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i].data, sent[i]);
    EXPECT_FALSE(more);
    // Cleared, the batch takes as many again.
    batch.clear();
    EXPECT_TRUE(batch.send(near.fd(), bytes("again"), to.storage, to.length));
}

// Sockets named by their place in the ring's table: datagrams go and come as by their
// descriptors; one forgotten after its send was queued (a call leaving, or swapping its
// socket, while the turn runs) still has it sent; and a socket forgotten and closed is gone
// for good: its port is free again, not held by the table.
TEST_P(Batch, EnrolledSocketsWorkAsByDescriptorAndAForgottenOneIsLetGo) {
    UDPSocket far("127.0.0.1", 0);
    const auto to = peerOf(far);
    std::vector<std::unique_ptr<UDPSocket>> legs;
    for (int i = 0; i < 9; ++i) {
        legs.push_back(std::make_unique<UDPSocket>("127.0.0.1", 0));
        batch.enroll(legs.back()->fd());
        // Enrolled twice is enrolled once.
        batch.enroll(legs.back()->fd());
        if (GetParam() && batch.ringed()) {
            EXPECT_TRUE(batch.enrolled(legs.back()->fd()));
        }
    }
    batch.reserve(2 * legs.size());
    for (std::size_t i = 0; i < legs.size(); ++i)
        ASSERT_TRUE(batch.send(legs[i]->fd(), bytes("leg " + std::to_string(i)), to.storage, to.length));
    // Forgotten with its send queued.
    batch.forget(legs[3]->fd());
    EXPECT_FALSE(batch.enrolled(legs[3]->fd()));
    batch.run();
    bool more = true;
    const auto got = received(far, legs.size(), more);
    ASSERT_EQ(got.size(), legs.size());
    EXPECT_FALSE(more);
    // The forgotten one's may come last: each from its own socket.
    std::set<std::pair<std::string, std::string>> sent, arrived;
    for (std::size_t i = 0; i < legs.size(); ++i) {
        sent.emplace("leg " + std::to_string(i), legs[i]->localAddress());
        arrived.emplace(got[i].data, got[i].from);
    }
    EXPECT_EQ(arrived, sent);
    batch.clear();

    // Reads of enrolled sockets bring their datagrams.
    for (std::size_t i = 0; i < legs.size(); ++i) ASSERT_TRUE(far.send(bytes("back " + std::to_string(i)), legs[i]->localAddress()));
    std::vector<std::array<std::uint8_t, 256>> buffers(legs.size());
    std::vector<std::size_t> reads;
    for (std::size_t i = 0; i < legs.size(); ++i) {
        ASSERT_TRUE(waiting(*legs[i]));
        const auto read = batch.read(legs[i]->fd(), buffers[i]);
        ASSERT_TRUE(read);
        reads.push_back(*read);
    }
    batch.run();
    for (std::size_t i = 0; i < legs.size(); ++i) {
        const auto r = batch.result(reads[i]);
        const std::string text = "back " + std::to_string(i);
        ASSERT_EQ(r.bytes, text.size()) << "leg " << i;
        EXPECT_EQ(std::string(buffers[i].begin(), buffers[i].begin() + static_cast<std::ptrdiff_t>(r.bytes)), text);
    }
    batch.clear();

    // A descriptor past the table goes by its number, enrolled or not.
    UDPSocket high("127.0.0.1", 0);
    const int beyond = ::fcntl(high.fd(), F_DUPFD_CLOEXEC, 4096);
    if (beyond >= 0) {
        batch.enroll(beyond);
        EXPECT_FALSE(batch.enrolled(beyond));
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(batch.send(beyond, bytes("beyond"), to.storage, to.length));
        batch.run();
        const auto past = received(far, 8, more);
        EXPECT_EQ(past.size(), 8u);
        for (const auto& d : past) EXPECT_EQ(d.from, high.localAddress());
        batch.forget(beyond);
        ::close(beyond);
        batch.clear();
    }

    // Forgotten and closed, every leg's port can be bound again.
    for (auto& leg : legs) {
        const std::uint16_t port = leg->port();
        batch.forget(leg->fd());
        leg.reset();
        EXPECT_NO_THROW(UDPSocket("127.0.0.1", port)) << "port " << port << " is still held";
    }
}

// The stack's main socket reads what waits in one call: each datagram in its own buffer with
// its own source (two senders taking turns, so a source kept from the datagram before would
// name the wrong one), a longer one cut to its buffer, an empty one read as no bytes, a
// smaller ask leaving the rest for the next read, and an empty socket answering 0 at once.
TEST(SocketReadMany, EachDatagramKeepsItsBytesAndSourceAndTheRestWaitsForTheNextRead) {
    UDPSocket socket("127.0.0.1", 0);
    UDPSocket a("127.0.0.1", 0);
    UDPSocket b("127.0.0.1", 0);
    const auto to = socket.localAddress();
    const std::vector<std::pair<UDPSocket*, std::string>> sent = {
        {&a, "INVITE one"}, {&b, "ACK"}, {&a, ""}, {&b, std::string(40, 'x')}, {&a, "BYE"}};
    for (const auto& [from, text] : sent) {
        const std::vector<std::uint8_t> data(text.begin(), text.end());
        ASSERT_TRUE(from->send(data, to));
    }
    pollfd ready{socket.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 2000), 1);

    std::vector<std::array<std::uint8_t, 32>> buffers(8);
    std::vector<UDPSocket::Read> reads(buffers.size());
    for (std::size_t i = 0; i < reads.size(); ++i) reads[i].into = buffers[i];
    auto text = [&](std::size_t i) {
        return std::string(reinterpret_cast<const char*>(buffers[i].data()), reads[i].bytes);
    };
    auto source = [&](std::size_t i) { return std::string(reads[i].from.data(), reads[i].fromLength); };

    // Loopback has them all queued by now; four asked, four read.
    ASSERT_EQ(socket.receiveMany(std::span(reads).first(4)), 4u);
    struct Seen {
        std::string bytes;
        std::string from;
    };
    const Seen first[] = {{"INVITE one", a.localAddress()}, {"ACK", b.localAddress()}, {"", ""},
                          {std::string(32, 'x'), b.localAddress()}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(text(i), first[i].bytes) << "read " << i;
        if (reads[i].bytes > 0) {
            EXPECT_EQ(source(i), first[i].from) << "read " << i;
        }
    }
    // The last one waited for this read, from the sender before the one before it.
    ASSERT_EQ(socket.receiveMany(reads), 1u);
    EXPECT_EQ(text(0), "BYE");
    EXPECT_EQ(source(0), a.localAddress());
    EXPECT_EQ(socket.receiveMany(reads), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kernel, Batch, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Ring" : "OneCallEach"; });

}  // namespace datagram_batch_test
