// Call quality: once a second the current call's media statistics give a mean opinion
// score (a simplified E-model) and feed the media watchdog, which renegotiates a call whose
// far end went silent outside hold. Every counter belongs to its call, so switching between
// calls never compares one call's packets with another's.
#include "calls/kelvorquality.hpp"

#include "binding/calls/call.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/media/media.hpp"
#include "binding/statics/media_statics.hpp"
#include "calls/enginecall.hpp"
#include "settings/log.hpp"

#include <cmath>

namespace {

double roundedToTenth(double value) { return std::round(value * 10.0) / 10.0; }

}  // namespace

// Delay and loss are taken off a rating that starts at 94.2, and a cubic turns the rest into a
// score. Round trip 100 ms, jitter 10 ms, no loss: d = 60, id = 1.44, r = 92.76, score 4.4. The
// divisor is the natural log of 16, so 1 percent loss costs exactly 7 + 30 = 37, which leaves r =
// 55.76 and a score of 2.9. Loss is in percent, not a fraction.
double KelvorQuality::meanOpinionScore(double rttMs, double jitterMs, double lossPercent) {
    const double d = rttMs * 0.5 + jitterMs;
    double id = 0.024 * d;
    // Above 177.3 ms each further millisecond costs more: at d = 200 the deduction is 4.8 + 2.497,
    // about 7.3.
    if (d > 177.3) id += 0.11 * (d - 177.3);
    double r = 94.2 - id;
    if (lossPercent > 0) r -= 7.0 + 30.0 * std::log(1.0 + 15.0 * lossPercent) / 2.772588722239781;
    double mos = 0;
    // NaN compares false with both limits below and would run through the cubic into the score, so
    // it is caught first.
    if (std::isnan(r) || r >= 100.0) r = 100.0;
    // The floor is needed because the cubic climbs again for negative ratings: r = -100 would give
    // about 19.9.
    if (r < 6.5) mos = 1.0;
    else if (r >= 100.0) mos = 4.5;
    else mos = 1.0 + 0.035 * r + r * (r - 60.0) * (100.0 - r) * 7e-6;
    return roundedToTenth(mos);
}

// No current call, no media, or statistics that throw each set the score to 0, which stands for
// "not measured", and leave the call's counters and freeze count as they were.
void KelvorQuality::poll() {
    const auto callId = face.currentCallId();
    if (!callId) {
        face.setMosScore(0);
        return;
    }
    const auto media = face.media(*callId);
    if (!media) {
        face.setMosScore(0);
        return;
    }
    kelvor_stream_stats_t stats{};
    try {
        stats = media->statistics();
    } catch (const std::exception&) {
        face.setMosScore(0);
        return;
    }
    // The codec name only serves the summary line, so a failure here is swallowed and the sample
    // is still taken with whatever name was stored before.
    try {
        const kelvor_media_info_t info = Kelvor::mediaInfo(media->handle());
        if (const auto name = Kelvor::codecName(info.codec)) {
            const QString text = QString::fromStdString(*name);
            // A name without a slash gets the clock rate added, so "opus" at 48000 becomes
            // "opus/48000"; a name that has one stays as it is.
            calls[*callId].codec =
                text.contains(u'/') ? text : text + u'/' + QString::number(info.clock_rate);
        }
    } catch (const std::exception&) {
    }
    sample(*callId, stats);
}

void KelvorQuality::sample(const QString& callId, const kelvor_stream_stats_t& stats) {
    // The first sample of a call creates its record here; the reference is used for the rest of
    // the method.
    CallQuality& q = calls[callId];
    // The engine counts in microseconds, so 42500 becomes 42.5 ms. Until a round trip is known it
    // counts as 0 and adds nothing to the delay in the score.
    const double rtt = stats.has_round_trip ? static_cast<double>(stats.round_trip_us) / 1000.0 : 0.0;
    const double jitter = static_cast<double>(stats.jitter_us) / 1000.0;
    q.jitterSum += jitter;
    q.jitterCount += 1;
    q.jitterMax = std::max(q.jitterMax, jitter);
    StreamSnapshot snapshot;
    snapshot.rxPkt = stats.packets_received;
    snapshot.rxLoss = stats.packets_lost;
    snapshot.rxDup = stats.packets_duplicated;
    snapshot.txPkt = stats.packets_sent;
    snapshot.jitterMs = jitter;
    snapshot.rttMs = rtt;
    // The average runs over all samples of the call, and the count was raised just above, so it is
    // at least 1.
    snapshot.jitterAvgMs = static_cast<int>(std::round(q.jitterSum / q.jitterCount));
    snapshot.jitterMaxMs = static_cast<int>(std::round(q.jitterMax));
    snapshot.discard = stats.packets_late + stats.packets_overflowed;
    snapshot.bufferDelayMs = static_cast<int>(stats.delay_us / 1000);
    snapshot.bufferTargetMs = static_cast<int>(stats.target_delay_us / 1000);
    // Replaced with each sample; the one left when the call ends is what logSummary reports.
    q.last = snapshot;

    const auto t = static_cast<long long>(face.callDuration());
    // Zero is excluded by hand because 0 % 10 is also 0, which would log a line before the call
    // has lasted a second.
    if (t > 0 && t % 10 == 0)
        tvplog::line(QStringLiteral("[Media] %1 t=%2s jitterBuffer=%3/%4 ms jitter=%5 ms rx=%6 loss=%7 late+overflow=%8 tx=%9")
                         .arg(callId)
                         .arg(t)
                         .arg(snapshot.bufferDelayMs)
                         .arg(snapshot.bufferTargetMs)
                         .arg(jitter, 0, 'f', 1)
                         .arg(snapshot.rxPkt)
                         .arg(snapshot.rxLoss)
                         .arg(snapshot.discard)
                         .arg(snapshot.txPkt));

    // Converted before subtracting, so a counter that started over gives a negative difference,
    // treated below as no flow, and not a huge wrapped one.
    const double rxDelta = static_cast<double>(stats.packets_received) - static_cast<double>(q.prevRxPkt);
    const double lossDelta = static_cast<double>(stats.packets_lost) - static_cast<double>(q.prevRxLoss);
    // Stored before the hold check, so the counters keep pace during a hold and the first poll
    // after it compares only with the poll before.
    q.prevRxPkt = stats.packets_received;
    q.prevRxLoss = stats.packets_lost;

    // The watchdog: a held call is silent on purpose.
    if (face.held(callId)) {
        // Silent polls before the hold are forgotten, so after it the watchdog counts from zero
        // again.
        q.frozenPolls = 0;
        face.setFrozen(false);
    } else if (rxDelta <= 0) {
        q.frozenPolls += 1;
        // Equality, not "at least": the count keeps growing while the silence lasts, so one freeze
        // raises the flag and reaches the renegotiation check just once.
        if (q.frozenPolls == frozenPollLimit) {
            face.setFrozen(true);
            tvplog::line(QStringLiteral("[MediaWatchdog] RTP freeze detected on call id=%1 — rx stuck at %2 for ~%3s. "
                                        "Renegotiating the media.")
                             .arg(callId)
                             .arg(stats.packets_received)
                             .arg(frozenPollLimit));
            const auto now = face.scheduler->now();
            const auto record = face.engineCall(callId);
            // The spacing is shared by all calls, unlike the counters. The time is noted only when
            // there is a record to act on, so a missing record does not use up the interval.
            if ((!lastMediaRecoveryAt || now - *lastMediaRecoveryAt > mediaRecoverySpacing) && record) {
                lastMediaRecoveryAt = now;
                renegotiateMedia(record);
            }
        }
    } else {
        // The flag is asked as well because a short gap raises the count without reaching the
        // limit, and that is no recovery worth logging.
        if (q.frozenPolls > 0 && face.frozen())
            tvplog::line(QStringLiteral("[MediaWatchdog] RTP flow recovered after %1s").arg(q.frozenPolls));
        q.frozenPolls = 0;
        face.setFrozen(false);
    }

    // Needs new packets, since rxDelta is the divisor; without them the previous score stands.
    // With 50 packets received and 1 lost since the last poll the loss is 2 percent.
    if (rxDelta > 0) face.setMosScore(meanOpinionScore(rtt, jitter, lossDelta / rxDelta * 100.0));
}

// Reads the record in `calls`, so it has to run before the call is removed.
void KelvorQuality::logSummary(const QString& callId, double duration) {
    // A call whose media never reported leaves no line. Its quality record goes with the
    // call's removal, so a later call starts from nothing.
    const auto it = calls.find(callId);
    if (it == calls.end() || !it->second.last) return;
    const StreamSnapshot& s = *it->second.last;
    const double counted = static_cast<double>(s.rxPkt) + static_cast<double>(s.rxLoss);
    // Loss is the share of all packets expected: 990 received and 10 lost give 1.0 percent. With
    // none counted it is 0, which avoids dividing by zero.
    const double loss = counted > 0 ? static_cast<double>(s.rxLoss) * 100.0 / counted : 0.0;
    const QString codec = it->second.codec.isEmpty() ? QStringLiteral("?") : it->second.codec;
    tvplog::line(QStringLiteral("[Media] call ended codec=%1 rx jitter avg/max=%2/%3 ms loss=%4% discard=%5 pkts=%6 "
                                "tx=%7 rtt=%8 ms jitterBuffer=%9/%10 ms dur=%11s engine=kelvor")
                     .arg(codec)
                     .arg(s.jitterAvgMs)
                     .arg(s.jitterMaxMs)
                     .arg(loss, 0, 'f', 1)
                     .arg(s.discard)
                     .arg(s.rxPkt)
                     .arg(s.txPkt)
                     .arg(static_cast<long long>(std::llround(s.rttMs)))
                     .arg(s.bufferDelayMs)
                     .arg(s.bufferTargetMs)
                     .arg(static_cast<long long>(duration)));
    // The day's usage takes one quality sample of a call whose media was measured.
    if (face.mosScore() > 0 && face.countCallQuality) face.countCallQuality(face.mosScore(), s.jitterAvgMs, loss);
}

std::optional<KelvorQuality::StreamSnapshot> KelvorQuality::lastSnapshot(const QString& callId) const {
    const auto it = calls.find(callId);
    return it == calls.end() ? std::nullopt : it->second.last;
}

// The work goes to the call's own queue and holds the record itself, not `this`, so it does not
// depend on this object still being there. The counter goes up per request, even if the call turns
// out to be gone.
void KelvorQuality::renegotiateMedia(const std::shared_ptr<EngineCall>& record) {
    ++renegotiations;
    record->queue.async([record] {
        std::shared_ptr<Kelvor::Call> call;
        std::uint64_t handle = 0;
        {
            // The lock covers only the copying. The copied pointer keeps the call alive, and the
            // engine is then called without the lock held.
            std::lock_guard guard(record->lock);
            call = record->call;
            handle = record->handle;
        }
        if (!call) return;
        try {
            call->moveMedia(std::nullopt, 0);
            tvplog::line(QStringLiteral("[SIP] Media renegotiated for call handle %1").arg(handle));
        } catch (const KelvorError& error) {
            // Only wrongState leads on to the ICE restart; any other engine error is logged and
            // ends the attempt.
            if (error.status() != KelvorStatus::wrongState) {
                tvplog::line(QStringLiteral("[SIP] Media renegotiation failed for call handle %1: %2")
                                 .arg(handle)
                                 .arg(QString::fromStdString(error.description())));
                return;
            }
            // Needs its own try, because an exception thrown inside a catch block is not caught by
            // the handler that follows it.
            try {
                call->restartIce();
                tvplog::line(QStringLiteral("[SIP] ICE restarted for call handle %1").arg(handle));
            } catch (const std::exception& again) {
                tvplog::line(QStringLiteral("[SIP] ICE restart failed for call handle %1: %2")
                                 .arg(handle)
                                 .arg(QString::fromStdString(EngineCall::describe(again))));
            }
        } catch (const std::exception& error) {
            tvplog::line(QStringLiteral("[SIP] Media renegotiation failed for call handle %1: %2")
                             .arg(handle)
                             .arg(QString::fromStdString(EngineCall::describe(error))));
        }
    });
}
