/*
 * Reports host time as plain nanoseconds and moves the calling thread onto a real-time scheduling
 * policy. Deadline scheduling is asked for first; if the kernel refuses, the thread takes the
 * highest FIFO priority that RLIMIT_RTPRIO allows. When both are refused the caller gets a status
 * and the thread keeps the policy it had.
 */
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "audio/audio.hpp"

namespace platform::audio {

namespace {
// The kernel's struct sched_attr; glibc 2.36 has no wrapper for sched_setattr.
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
};
constexpr std::uint32_t sched_deadline = 6;
}  // namespace

Status timebase_info(std::uint32_t* numer, std::uint32_t* denom) {
    if (!numer || !denom) return kInvalidParameter;
    *numer = 1;  // host time is in nanoseconds
    *denom = 1;
    return kNoError;
}

Status set_time_constraint_policy(std::uint32_t period, std::uint32_t computation, std::uint32_t constraint,
                                  bool preemptible) {
    (void)preemptible;  // every Linux real-time policy can be preempted by a higher one
    // The kernel wants runtime <= deadline <= period, so (20, 30, 16) is turned away here before
    // any system call.
    if (computation == 0 || computation > constraint || constraint > period) return kInvalidParameter;
    SchedAttr attr{sizeof(SchedAttr), sched_deadline, 0, 0, 0, computation, constraint, period};
    if (syscall(SYS_sched_setattr, 0, &attr, 0) == 0) return kNoError;
    int err = errno;

    rlimit limit{};
    const int top = sched_get_priority_max(SCHED_FIFO);
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0) {
        const rlim_t allowed = limit.rlim_cur == RLIM_INFINITY ? rlim_t(top) : limit.rlim_cur;
        if (allowed >= 1) {
            sched_param param{};
            // A limit of 20 gives priority 20; one of 200 is cut to the policy's maximum, 99.
            param.sched_priority = static_cast<int>(std::min<rlim_t>(allowed, rlim_t(top)));
            if (sched_setscheduler(0, SCHED_FIFO, &param) == 0) return kNoError;
            err = errno;
        } else {
            err = EPERM;
        }
    }
    // A negated errno: -EPERM when the limit leaves no priority at all.
    return -err;
}

}  // namespace platform::audio
