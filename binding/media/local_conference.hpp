#pragma once
// Several calls of one stack mixed on this end by the engine's conference mixer: each
// member hears everyone but itself and, when this end takes part, this end hears everyone
// and is heard through `sendAudio`. In application mode a loop of its own ticks the mixer
// every 20 ms, publishes this end's mixed frames and sends each member's packets from that
// call's media socket; in device mode the engine's audio layer does all of that. While a
// call is a member its media object moves no frames of its own.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "binding/events/broadcast.hpp"
#include "binding/c/c_interface.hpp"
#include "binding/c/enums.hpp"
#include "binding/events/event.hpp"
#include "binding/media/sample_fifo.hpp"

class KelvorStack;

namespace Kelvor {

class Call;

class LocalConference : public std::enable_shared_from_this<LocalConference> {
public:
    using Frame = std::vector<std::int16_t>;
    static constexpr std::size_t frameBuffer = 50;
    static constexpr std::chrono::milliseconds tickPeriod{20};
    // This end's captured audio waits at most this long; beyond it the oldest goes.
    static constexpr std::size_t maxQueuedMs = 200;

    // maxMembers 0 is the engine's 16 (this end counted); sampleRate 0 is 16 kHz.
    // Throws KelvorError when the engine refuses.
    static std::shared_ptr<LocalConference> create(const std::shared_ptr<KelvorStack>& stack,
                                                   std::uint32_t maxMembers = 0, bool local = true,
                                                   std::uint32_t sampleRate = 0);
    ~LocalConference();
    LocalConference(const LocalConference&) = delete;
    LocalConference& operator=(const LocalConference&) = delete;

    std::uint64_t handle() const { return handle_; }
    bool local() const { return local_; }
    std::uint32_t sampleRate() const { return sampleRate_; }
    std::size_t frameSamples() const { return frameSamples_; }

    void add(const std::shared_ptr<Call>& call);
    void remove(const std::shared_ptr<Call>& call);
    // No call: this end.
    void setMuted(const Call* call, KelvorAudioDirection direction, bool muted);
    void setGain(const Call* call, KelvorAudioDirection direction, std::uint32_t gain256ths);
    kelvor_local_conference_info_t info();
    std::vector<ConferenceMember> memberList();
    // The members talking now, loudest first; a failed read ends the list quietly.
    std::vector<std::uint64_t> talkers();
    // One mix of everyone, written by the engine to a private file.
    void record(std::string_view path, KelvorRecordingFormat format, std::uint32_t sampleRate);
    void stopRecording();

    // This end's captured samples at `sampleRate`, any number of them.
    void sendAudio(std::span<const std::int16_t> samples);
    // Captured samples dropped because more than `maxQueuedMs` of them waited.
    std::uint64_t droppedSamples() const { return microphone_.dropped(); }
    // This end's mixed frames, one per tick (application mode only).
    Broadcast<Frame>::Reader frames(std::size_t bufferingNewest = frameBuffer);
    bool ticking() const;

    // Stops the loop, gives the members their own audio back and ends the engine's
    // conference. Runs once; never throws; never from the loop itself.
    void close();

private:
    LocalConference(std::shared_ptr<KelvorStack> stack, std::size_t queueSamples);
    void run();
    void drainTransmit();

    std::shared_ptr<KelvorStack> stack_;
    std::uint64_t handle_ = 0;
    bool local_ = true;
    std::uint32_t sampleRate_ = 0;
    std::size_t frameSamples_ = 0;

    mutable std::mutex state_;
    std::condition_variable wake_;
    std::map<std::uint64_t, std::shared_ptr<Call>> members_;
    bool closed_ = false;
    bool ticking_ = false;
    std::condition_variable tickingEnded_;

    SampleFifo microphone_;
    std::shared_ptr<Broadcast<Frame>> frameBroadcast_;

    // the loop's own buffers
    std::vector<std::int16_t> mic_;
    std::vector<std::int16_t> speaker_;
    int standingLead_ = 0;  // ticks in a row that left a whole captured frame waiting
    std::vector<std::uint8_t> packetData_;
    std::vector<char> packetDestination_;
};

}  // namespace Kelvor
