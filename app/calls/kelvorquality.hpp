#pragma once
// Call quality of KelvorManager. This part owns each call's quality record (the packet
// counters of its last poll, its jitter figures, its codec, its last statistics and how many
// polls in a row brought no packet), the time of the last media recovery and the count of
// renegotiations the watchdog started. Calls, their media and the published score it
// reaches only through its Face.
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "clock/scheduler.hpp"

namespace Kelvor {
class Media;
}
struct kelvor_stream_stats_t;
struct EngineCall;

class KelvorQuality {
public:
    // Polls in a row without a received packet before the media counts as frozen.
    static constexpr int frozenPollLimit = 30;
    // Media recoveries are at least this far apart, across all calls.
    static constexpr std::chrono::seconds mediaRecoverySpacing{120};
    struct StreamSnapshot {
        std::uint64_t rxPkt = 0, rxLoss = 0, rxDup = 0, txPkt = 0;
        double jitterMs = 0, rttMs = 0;
        int jitterAvgMs = 0, jitterMaxMs = 0;
        std::uint64_t discard = 0;
        int bufferDelayMs = 0, bufferTargetMs = 0;
    };
    // What the quality poll needs from the rest of the adapter.
    struct Face {
        // The current call's id; none while the engine is not started or no call is current.
        std::function<std::optional<QString>()> currentCallId;
        std::function<std::shared_ptr<Kelvor::Media>(const QString& callId)> media;
        // Whether either end holds the call.
        std::function<bool(const QString& callId)> held;
        std::function<std::shared_ptr<EngineCall>(const QString& callId)> engineCall;
        std::function<double()> callDuration;
        std::function<double()> mosScore;
        std::function<void(double)> setMosScore;
        std::function<bool()> frozen;
        std::function<void(bool)> setFrozen;
        // The day's usage takes one sample per measured call; none counts nothing.
        std::function<void(double mos, double jitterAvgMs, double lossPct)> countCallQuality;
        std::shared_ptr<KelvorScheduler> scheduler;
    };

    explicit KelvorQuality(Face face) : face(std::move(face)) {}

    // The simplified E-model: mean opinion score, one decimal, from the round trip and the
    // jitter in milliseconds and the loss of the last second in percent.
    static double meanOpinionScore(double rttMs, double jitterMs, double lossPercent);
    // One poll of the current call's media, after each second of the call timer.
    void poll();
    // The poll's work on one statistics record of a call.
    void sample(const QString& callId, const kelvor_stream_stats_t& stats);
    std::optional<StreamSnapshot> lastSnapshot(const QString& callId) const;
    // The line an ended call's media leaves in the log, from its last statistics, and its
    // quality sample for the day's usage.
    void logSummary(const QString& callId, double duration);
    // Forgets one call's record (its removal), or every call's (the engine's end).
    void forget(const QString& callId) { calls.erase(callId); }
    void forgetAll() { calls.clear(); }
    int renegotiationCount() const { return renegotiations; }

private:
    struct CallQuality {
        std::uint64_t prevRxPkt = 0;
        std::uint64_t prevRxLoss = 0;
        double jitterSum = 0;
        int jitterCount = 0;
        double jitterMax = 0;
        std::optional<StreamSnapshot> last;
        QString codec;
        int frozenPolls = 0;
    };
    // Re-offers the call's media on its queue, or restarts ICE when the re-offer is refused
    // in the wrong state.
    void renegotiateMedia(const std::shared_ptr<EngineCall>& record);

    Face face;
    std::map<QString, CallQuality> calls;
    std::optional<std::chrono::steady_clock::time_point> lastMediaRecoveryAt;
    int renegotiations = 0;
};
