#include "binding/stack/datagram_batch.hpp"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Kelvor {

namespace {

// Whether the running kernel is `major`.`minor` or later.
bool kernelFrom(int major, int minor) {
    utsname name{};
    if (::uname(&name) != 0) return false;
    int hasMajor = 0;
    int hasMinor = 0;
    if (std::sscanf(name.release, "%d.%d", &hasMajor, &hasMinor) != 2) return false;
    return hasMajor > major || (hasMajor == major && hasMinor >= minor);
}

// Sends' bytes are packed one after another, each from a cache line's start.
constexpr std::size_t line = 64;
constexpr std::size_t roundedUp(std::size_t n) { return (n + line - 1) / line * line; }

}  // namespace

// The submission and completion rings of io_uring, through its raw system calls (the
// system's headers only, no library). Set up once; a system that refuses it (a container's
// filter, a switch that turns it off) leaves the batch on one system call per operation.
struct DatagramBatch::Ring {
    static constexpr unsigned entries = 256;
    // The most sockets the table names; a process's usual descriptors fit.
    static constexpr int tableMost = 4096;

    int fd = -1;
    void* sq = nullptr;
    void* cq = nullptr;
    io_uring_sqe* sqes = nullptr;
    std::size_t sqLength = 0, cqLength = 0, sqesLength = 0;
    unsigned* sqTail = nullptr;
    unsigned sqMask = 0;
    unsigned* sqArray = nullptr;
    unsigned* cqHead = nullptr;
    unsigned* cqTail = nullptr;
    unsigned cqMask = 0;
    io_uring_cqe* cqes = nullptr;
    unsigned size = 0;
    // A send names its destination in the entry, with no message for the kernel to read
    // in, where the kernel takes that (from 6.1); before, it goes as a message.
    bool sendsNameAddress = false;

    static std::unique_ptr<Ring> open() {
        auto ring = std::make_unique<Ring>();
        io_uring_params p{};
        ring->fd = static_cast<int>(::syscall(__NR_io_uring_setup, entries, &p));
        if (ring->fd < 0) return nullptr;
        ring->sqLength = p.sq_off.array + p.sq_entries * sizeof(unsigned);
        ring->cqLength = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
        ring->sqesLength = p.sq_entries * sizeof(io_uring_sqe);
        ring->sq = ring->map(ring->sqLength, IORING_OFF_SQ_RING);
        ring->cq = ring->map(ring->cqLength, IORING_OFF_CQ_RING);
        ring->sqes = static_cast<io_uring_sqe*>(ring->map(ring->sqesLength, IORING_OFF_SQES));
        if (ring->sq == nullptr || ring->cq == nullptr || ring->sqes == nullptr) return nullptr;
        auto* s = static_cast<char*>(ring->sq);
        auto* c = static_cast<char*>(ring->cq);
        ring->sqTail = reinterpret_cast<unsigned*>(s + p.sq_off.tail);
        ring->sqMask = *reinterpret_cast<unsigned*>(s + p.sq_off.ring_mask);
        ring->sqArray = reinterpret_cast<unsigned*>(s + p.sq_off.array);
        ring->cqHead = reinterpret_cast<unsigned*>(c + p.cq_off.head);
        ring->cqTail = reinterpret_cast<unsigned*>(c + p.cq_off.tail);
        ring->cqMask = *reinterpret_cast<unsigned*>(c + p.cq_off.ring_mask);
        ring->cqes = reinterpret_cast<io_uring_cqe*>(c + p.cq_off.cqes);
        ring->size = std::min(p.sq_entries, p.cq_entries);
        ring->sendsNameAddress = kernelFrom(6, 1);
        return ring;
    }

    // An empty table of `size` places; false where the system has none for the ring.
    bool makeTable(int size) const {
        const std::vector<int> empty(static_cast<std::size_t>(size), -1);
        return ::syscall(__NR_io_uring_register, fd, IORING_REGISTER_FILES, empty.data(), size) == 0;
    }
    // Puts `descriptor` (-1: nothing) at place `at`.
    bool place(int at, int descriptor) const {
        io_uring_files_update update{};
        update.offset = static_cast<std::uint32_t>(at);
        update.fds = reinterpret_cast<std::uintptr_t>(&descriptor);
        return ::syscall(__NR_io_uring_register, fd, IORING_REGISTER_FILES_UPDATE, &update, 1) == 1;
    }

    void* map(std::size_t length, off_t offset) const {
        void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset);
        return at == MAP_FAILED ? nullptr : at;
    }

    ~Ring() {
        if (sq != nullptr) ::munmap(sq, sqLength);
        if (cq != nullptr) ::munmap(cq, cqLength);
        if (sqes != nullptr) ::munmap(sqes, sqesLength);
        if (fd >= 0) ::close(fd);
    }

    void queue(Operation& op, std::uint64_t tag) {
        const unsigned tail = *sqTail;
        const unsigned slot = tail & sqMask;
        io_uring_sqe& e = sqes[slot];
        std::memset(&e, 0, sizeof e);
        e.fd = op.fd;
        // A place in the table is the descriptor's own number.
        if (op.placed) e.flags = IOSQE_FIXED_FILE;
        if (!op.reads && sendsNameAddress) {
            e.opcode = IORING_OP_SEND;
            e.addr = reinterpret_cast<std::uintptr_t>(op.bytes);
            e.len = static_cast<std::uint32_t>(op.length);
            e.addr2 = reinterpret_cast<std::uintptr_t>(&op.address);
            e.addr_len = static_cast<std::uint16_t>(op.addressLength);
        } else {
            if (!op.reads) op.describe();
            e.opcode = op.reads ? IORING_OP_RECVMSG : IORING_OP_SENDMSG;
            e.addr = reinterpret_cast<std::uintptr_t>(&op.message);
            e.len = 1;
        }
        // Never parked to wait for data or room: each ends at once, as the system call would.
        e.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
        e.user_data = tag;
        sqArray[slot] = slot;
        __atomic_store_n(sqTail, tail + 1, __ATOMIC_RELEASE);
    }

    // Takes every completion waiting into its operation; how many there were.
    std::size_t reap(std::vector<Operation>& operations) {
        unsigned head = *cqHead;
        const unsigned tail = __atomic_load_n(cqTail, __ATOMIC_ACQUIRE);
        std::size_t n = 0;
        for (; head != tail; ++head, ++n) {
            const io_uring_cqe& c = cqes[head & cqMask];
            if (c.user_data < operations.size()) operations[c.user_data].result = c.res;
        }
        __atomic_store_n(cqHead, head, __ATOMIC_RELEASE);
        return n;
    }
};

DatagramBatch::DatagramBatch(bool ring) {
    if (ring) ring_ = Ring::open();
    if (!ring_) return;
    rlimit files{};
    const rlim_t most = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 0;
    const int size = static_cast<int>(std::min<rlim_t>(most, Ring::tableMost));
    if (size > 0 && ring_->makeTable(size)) {
        placed_ = std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(size));
        tableSize_ = size;
    }
}

void DatagramBatch::enroll(int fd) {
    std::lock_guard lock(tableMutex_);
    if (!ring_ || fd < 0 || fd >= tableSize_ || placed_[fd].load(std::memory_order_relaxed)) return;
    // Told to the pump only once the kernel's table has it.
    if (ring_->place(fd, fd)) placed_[fd].store(true, std::memory_order_release);
}

void DatagramBatch::forget(int fd) {
    std::lock_guard lock(tableMutex_);
    if (fd < 0 || fd >= tableSize_ || !placed_[fd].load(std::memory_order_relaxed)) return;
    placed_[fd].store(false, std::memory_order_relaxed);
    if (ring_) (void)ring_->place(fd, -1);
}

bool DatagramBatch::enrolled(int fd) const {
    return fd >= 0 && fd < tableSize_ && placed_[fd].load(std::memory_order_acquire);
}

void DatagramBatch::dropRing() {
    std::lock_guard lock(tableMutex_);
    ring_.reset();
    for (int fd = 0; fd < tableSize_; ++fd) placed_[fd].store(false, std::memory_order_relaxed);
}

DatagramBatch::~DatagramBatch() = default;

void DatagramBatch::Operation::describe() {
    vector = iovec{bytes, length};
    message = msghdr{};
    message.msg_name = &address;
    message.msg_namelen = addressLength;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
}

void DatagramBatch::reserve(std::size_t operations) {
    if (operations_.size() < operations) operations_.resize(operations);
    // Every operation a send of the longest datagram, each at a line's start; one line more
    // for the first one's.
    const std::size_t room = operations_.size() * roundedUp(sendBytes) + line;
    if (sent_.size() < room) sent_.resize(room);
}

bool DatagramBatch::send(int fd, std::span<const std::uint8_t> bytes, const void* to, std::uint32_t toLength) {
    if (fd < 0 || count_ == operations_.size() || bytes.size() > sendBytes || toLength > sizeof(sockaddr_storage))
        return false;
    if (sentUsed_ == 0) {
        // The first send starts at a line of its own.
        const auto at = reinterpret_cast<std::uintptr_t>(sent_.data());
        sentUsed_ = roundedUp(at) - at;
    }
    Operation& op = operations_[count_++];
    op.fd = fd;
    op.reads = false;
    op.placed = enrolled(fd);
    op.result = 0;
    op.bytes = sent_.data() + sentUsed_;
    op.length = bytes.size();
    sentUsed_ += roundedUp(bytes.size());
    std::memcpy(op.bytes, bytes.data(), bytes.size());
    std::memcpy(&op.address, to, toLength);
    op.addressLength = toLength;
    return true;
}

std::optional<std::size_t> DatagramBatch::read(int fd, std::span<std::uint8_t> into) {
    if (fd < 0 || count_ == operations_.size()) return std::nullopt;
    Operation& op = operations_[count_];
    op.fd = fd;
    op.reads = true;
    op.placed = enrolled(fd);
    op.result = 0;
    op.bytes = into.data();
    op.length = into.size();
    op.addressLength = sizeof op.address;
    op.describe();
    return count_++;
}

void DatagramBatch::run() {
    while (ran_ < count_) {
        const std::size_t to = ring_ ? std::min(count_, ran_ + ring_->size) : count_;
        if (to - ran_ < ringFrom || !ring_ || !runRing(ran_, to)) runDirect(ran_, to);
        ran_ = to;
    }
}

void DatagramBatch::runDirect(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        Operation& op = operations_[i];
        ssize_t n = 0;
        do {
            n = op.reads ? ::recvmsg(op.fd, &op.message, MSG_DONTWAIT)
                         : ::sendto(op.fd, op.bytes, op.length, MSG_DONTWAIT | MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&op.address), op.addressLength);
        } while (n < 0 && errno == EINTR);
        op.result = n < 0 ? -errno : n;
    }
}

bool DatagramBatch::runRing(std::size_t from, std::size_t to) {
    const auto n = static_cast<unsigned>(to - from);
    for (std::size_t i = from; i < to; ++i) {
        operations_[i].result = -EINPROGRESS;
        ring_->queue(operations_[i], i);
    }
    unsigned submitted = 0;
    std::size_t completed = 0;
    // Each call hands over what is left and waits for what has not ended; none of these
    // waits for data, so a few calls end them all (one unless a signal comes).
    for (int calls = 0; completed < n; ++calls) {
        const long r = calls < 64 ? ::syscall(__NR_io_uring_enter, ring_->fd, n - submitted,
                                              static_cast<unsigned>(n - completed), IORING_ENTER_GETEVENTS, nullptr, 0)
                                  : -1;
        if (r < 0 && (calls >= 64 || errno != EINTR)) {
            // The ring is given up for good: entries it still holds are never handed over.
            // Refused outright (nothing taken), these run one system call each; otherwise
            // what ended has its result and the rest count as failed.
            dropRing();
            if (submitted == 0 && completed == 0) return false;
            break;
        }
        if (r > 0) submitted += static_cast<unsigned>(r);
        completed += ring_->reap(operations_);
    }
    bool unknown = true;
    for (std::size_t i = from; i < to; ++i) {
        std::int64_t& result = operations_[i].result;
        if (result == -EINPROGRESS) result = -EIO;
        unknown = unknown && (result == -EINVAL || result == -EOPNOTSUPP);
    }
    // A kernel that knows the ring but not these operations refuses every one of them
    // without sending or reading anything: the ring is given up and they run one system
    // call each.
    if (unknown && ring_) {
        dropRing();
        runDirect(from, to);
        return true;
    }
    // A socket forgotten after its operation was queued has left the table, not closed
    // (its owner waits for the batch): the operation runs by its descriptor.
    for (std::size_t i = from; i < to; ++i) {
        if (operations_[i].placed && operations_[i].result == -EBADF) runDirect(i, i + 1);
    }
    return true;
}

DatagramBatch::Received DatagramBatch::result(std::size_t read) const {
    Received r;
    if (read >= count_ || read >= ran_) return r;
    const Operation& op = operations_[read];
    if (!op.reads || op.result <= 0) return r;
    r.bytes = static_cast<std::size_t>(op.result);
    r.source = &op.address;
    r.sourceLength = op.message.msg_namelen;
    return r;
}

void DatagramBatch::clear() {
    count_ = 0;
    ran_ = 0;
    sentUsed_ = 0;
}

}  // namespace Kelvor
