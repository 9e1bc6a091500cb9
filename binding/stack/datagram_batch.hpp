#pragma once
// The datagrams one turn of the media pump sends and reads, handed to the kernel together:
// in one io_uring submission where the system offers it, else one system call each. Where a
// system call's entry and exit are dear (a virtual machine's are), a turn of many calls then
// costs one of them instead of one per datagram. Every operation ends within `run`: the
// sockets are non-blocking and each operation says so, so none waits for data or room.
// A send is copied in when queued, packed behind the sends before it; a read goes to the
// caller's buffer, which stays until `run` returns. One thread only (the pump's), but for
// `enroll` and `forget`.
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace Kelvor {

class DatagramBatch {
public:
    // The longest datagram a send takes in: the engine's longest media packet.
    static constexpr std::size_t sendBytes = 1500;
    // Fewer operations than this run one system call each even with the ring: after a
    // sleep the ring's first submission costs more than a few system calls do.
    static constexpr std::size_t ringFrom = 8;

    // With `ring` false the batch never asks for io_uring: its operations run one system call
    // each, as where the system refuses the ring.
    explicit DatagramBatch(bool ring = true);
    ~DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Whether queued operations go to the kernel in one submission.
    bool ringed() const { return ring_ != nullptr; }
    // Names `fd` to the ring by its place in a table of the ring's own, which spares each
    // operation on it the kernel's look-up and hold of the socket's file. The table holds
    // the socket open, so every socket enrolled is forgotten before it closes; an operation
    // queued before its socket was forgotten still runs, by the descriptor. Any thread. A
    // descriptor past the table, or a system without one, goes on by the descriptor.
    void enroll(int fd);
    void forget(int fd);
    // Whether `fd` is named by its place in the ring's table.
    bool enrolled(int fd) const;
    // Room for this many operations queued at once; allocates, so not on the media path.
    void reserve(std::size_t operations);

    // Queues a copy of `bytes` to the address `to` (of `toLength` bytes) from `fd`; false when
    // it is longer than `sendBytes` or the batch is full: the caller sends it itself.
    bool send(int fd, std::span<const std::uint8_t> bytes, const void* to, std::uint32_t toLength);
    // Queues one read from `fd` into `into`; the read's number for `result`, none when the
    // batch is full.
    std::optional<std::size_t> read(int fd, std::span<std::uint8_t> into);
    // Runs every operation queued and not yet run.
    void run();
    // What a read that ran brought: its byte count (0 when nothing waited or it failed) and
    // its source address.
    struct Received {
        std::size_t bytes = 0;
        const sockaddr_storage* source = nullptr;
        socklen_t sourceLength = 0;
    };
    Received result(std::size_t read) const;
    // Forgets every operation, run or not, and the reads' results.
    void clear();
    std::size_t queued() const { return count_; }

private:
    // What a send touches comes first, in one cache line with an IPv4 or IPv6 address.
    struct alignas(64) Operation {
        int fd = -1;
        bool reads = false;
        // named by its place in the ring's table
        bool placed = false;
        socklen_t addressLength = 0;
        // the system call's return: bytes, or minus the error
        std::int64_t result = 0;
        // a send's bytes (its copy in `sent_`), or a read's buffer
        std::uint8_t* bytes = nullptr;
        std::size_t length = 0;
        // a send's destination, or a read's source
        sockaddr_storage address{};
        // a read's, or a send's where the ring takes no address with a plain send
        msghdr message{};
        iovec vector{};
        void describe();
    };
    struct Ring;

    // Runs operations [from, to) one system call each.
    void runDirect(std::size_t from, std::size_t to);
    // Runs operations [from, to) through the ring; false when the ring failed before any ran.
    bool runRing(std::size_t from, std::size_t to);

    // Ends the ring, which lets go of every socket its table holds.
    void dropRing();

    std::unique_ptr<Ring> ring_;
    // The descriptors the ring's table names, one flag each, read by the pump without a
    // lock; its changes and the ring's end are ordered by the mutex.
    std::unique_ptr<std::atomic<bool>[]> placed_;
    int tableSize_ = 0;
    std::mutex tableMutex_;
    std::vector<Operation> operations_;
    // The bytes of the sends queued, each at a cache line's start; their room is made with
    // the operations' (`reserve`).
    std::vector<std::uint8_t> sent_;
    std::size_t sentUsed_ = 0;
    std::size_t count_ = 0;
    std::size_t ran_ = 0;
};

}  // namespace Kelvor
