#include "binding/media/local_conference.hpp"

#include <algorithm>
#include <thread>

#include "binding/calls/call.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/media/media.hpp"
#include "binding/statics/media_statics.hpp"
#include "binding/stack/stack.hpp"

namespace Kelvor {

void Call::sendFromMediaSocket(std::span<const std::uint8_t> bytes, std::string_view to) {
    std::lock_guard lock(state_);
    if (!mediaSocket_ || closed_) return;
    UDPSocket::Peer peer;
    if (mediaSocket_->resolve(to, peer)) (void)mediaSocket_->sendTo(bytes, peer);
}

namespace {

std::uint64_t memberOf(const Call* call, std::uint64_t conference) { return call ? call->handle() : conference; }

}  // namespace

LocalConference::LocalConference(std::shared_ptr<KelvorStack> stack, std::size_t queueSamples)
    : stack_(std::move(stack)),
      microphone_(queueSamples),
      frameBroadcast_(Broadcast<Frame>::make("org.kelvor.conference.frames", frameBuffer)),
      packetData_(KELVOR_MEDIA_PACKET_BYTES),
      packetDestination_(128) {}

std::shared_ptr<LocalConference> LocalConference::create(const std::shared_ptr<KelvorStack>& stack,
                                                         std::uint32_t maxMembers, bool local,
                                                         std::uint32_t sampleRate) {
    auto config = sized<kelvor_local_conference_config_t>();
    config.max_members = maxMembers;
    config.local = local ? 0u : 2u;  // a toggle: 0 leaves the engine's "on", 2 is off
    config.sample_rate = sampleRate;
    const auto handle = retryingBusy([&] { return localConferenceCreate(stack->handle(), config); });
    kelvor_local_conference_info_t info{};
    try {
        info = localConferenceInfo(handle);
    } catch (const std::exception&) {
        try {
            localConferenceDestroy(handle);
        } catch (const std::exception&) {
        }
        throw;
    }
    const std::size_t queue = std::max<std::size_t>(info.sample_rate, 1) * maxQueuedMs / 1000;
    std::shared_ptr<LocalConference> conference(new LocalConference(stack, queue));
    conference->handle_ = handle;
    conference->local_ = info.local != 0;
    conference->sampleRate_ = info.sample_rate;
    conference->frameSamples_ = info.frame_samples;
    conference->mic_.assign(info.frame_samples, 0);
    conference->speaker_.assign(info.frame_samples, 0);
    if (stack->audioMode() == KelvorStackOptions::Audio::application) {
        conference->ticking_ = true;
        std::weak_ptr<LocalConference> weak = conference;
        dispatch::global([weak] {
            if (auto running = weak.lock()) running->run();
        });
    }
    return conference;
}

LocalConference::~LocalConference() { close(); }

void LocalConference::add(const std::shared_ptr<Call>& call) {
    const auto media = call->media();
    const bool wasCarried = media && media->carriedByConference();
    // The pump stops moving the call's frames before the mixer takes them.
    if (media) media->setCarriedByConference(true);
    try {
        retryingBusy([&] { localConferenceAdd(handle_, call->handle()); });
    } catch (...) {
        if (media) media->setCarriedByConference(wasCarried);
        throw;
    }
    std::lock_guard lock(state_);
    members_[call->handle()] = call;
}

void LocalConference::remove(const std::shared_ptr<Call>& call) {
    retryingBusy([&] { localConferenceRemove(handle_, call->handle()); });
    {
        std::lock_guard lock(state_);
        members_.erase(call->handle());
    }
    if (const auto media = call->media()) media->setCarriedByConference(false);
}

void LocalConference::setMuted(const Call* call, KelvorAudioDirection direction, bool muted) {
    retryingBusy([&] {
        localConferenceSetMuted(handle_, memberOf(call, handle_), static_cast<std::uint32_t>(direction),
                                muted ? 1u : 0u);
    });
}

void LocalConference::setGain(const Call* call, KelvorAudioDirection direction, std::uint32_t gain256ths) {
    retryingBusy([&] {
        localConferenceSetGain(handle_, memberOf(call, handle_), static_cast<std::uint32_t>(direction), gain256ths);
    });
}

kelvor_local_conference_info_t LocalConference::info() {
    return retryingBusy([&] { return localConferenceInfo(handle_); });
}

std::vector<ConferenceMember> LocalConference::memberList() {
    const auto count = info().members;
    std::vector<ConferenceMember> out;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto r = retryingBusy([&] { return localConferenceMemberAt(handle_, i); });
        out.push_back(ConferenceMember{r.member, r.talking != 0, r.muted_input != 0, r.muted_output != 0,
                                       r.gain_input, r.gain_output});
    }
    return out;
}

std::vector<std::uint64_t> LocalConference::talkers() {
    const auto count = info().talkers;
    std::vector<std::uint64_t> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        try {
            out.push_back(localConferenceTalkerAt(handle_, i));
        } catch (const std::exception&) {
            break;  // the talkers changed meanwhile: those read so far
        }
    }
    return out;
}

void LocalConference::record(std::string_view path, KelvorRecordingFormat format, std::uint32_t sampleRate) {
    auto options = sized<kelvor_recording_options_t>();
    options.format = static_cast<std::uint32_t>(format);
    options.layout = static_cast<std::uint32_t>(KelvorRecordingLayout::mixed);
    options.sample_rate = sampleRate;
    retryingBusy([&] { localConferenceRecordStart(handle_, path, options); });
}

void LocalConference::stopRecording() {
    retryingBusy([&] { localConferenceRecordStop(handle_); });
}

void LocalConference::sendAudio(std::span<const std::int16_t> samples) {
    if (!samples.empty()) (void)microphone_.push(samples);
}

Broadcast<LocalConference::Frame>::Reader LocalConference::frames(std::size_t bufferingNewest) {
    return frameBroadcast_->stream(bufferingNewest);
}

bool LocalConference::ticking() const {
    std::lock_guard lock(state_);
    return ticking_;
}

// ---- the tick loop

void LocalConference::run() {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now();
    for (;;) {
        {
            std::lock_guard lock(state_);
            if (closed_) break;
        }
        // A short supply is used at once, padded with silence: the mix never waits.
        (void)microphone_.pullSome(mic_);
        // A whole captured frame still waiting after this tick, tick after tick (this loop's
        // stall started a new schedule with what was captured meanwhile still queued, or the
        // host's capture ended a stall of its own in a burst): each tick drops the oldest
        // frame more until none is left over, so this end is not heard late for the rest of
        // the conference. The mix keeps the members' clock, so the lead is dropped rather
        // than mixed faster. A host that hands over blocks of a few frames runs out within
        // each block and loses nothing.
        if (frameSamples_ > 0 && microphone_.size() >= frameSamples_) {
            if (++standingLead_ >= Media::standingLeadSteps) (void)microphone_.discard(frameSamples_);
        } else {
            standingLead_ = 0;
        }
        std::fill(speaker_.begin(), speaker_.end(), std::int16_t{0});
        std::ptrdiff_t written = 0;
        try {
            written = localConferenceTick(handle_, stack_->nowMs(), mic_, speaker_);
        } catch (const std::exception&) {
            break;  // the engine no longer ticks this conference
        }
        if (local_ && frameBroadcast_->readerCount() > 0) {
            const auto n = static_cast<std::ptrdiff_t>(
                std::min<std::size_t>(static_cast<std::size_t>(std::max<std::ptrdiff_t>(written, 0)), speaker_.size()));
            frameBroadcast_->send(Frame(speaker_.begin(), speaker_.begin() + n));
        }
        drainTransmit();
        // The ticks keep the members' clock as a call's own media loop does: a tick late by
        // a moment of scheduling is made up at once, so the mix neither runs slow nor lets
        // this end's captured audio pile up past what it keeps. One later than
        // `Media::maxLateTurns` periods starts a new schedule instead, so a stall never
        // turns into a burst.
        deadline += tickPeriod;
        const auto now = Clock::now();
        if (now - deadline > Media::maxLateTurns * tickPeriod) deadline = now;
        std::unique_lock lock(state_);
        wake_.wait_until(lock, deadline, [&] { return closed_; });
    }
    frameBroadcast_->finish();
    std::lock_guard lock(state_);
    ticking_ = false;
    tickingEnded_.notify_all();
}

void LocalConference::drainTransmit() {
    for (;;) {
        auto packet = sized<kelvor_media_packet_t>();
        packet.data = packetData_.data();
        packet.capacity = packetData_.size();
        packet.destination = packetDestination_.data();
        packet.destination_capacity = packetDestination_.size();
        std::uint64_t to = 0;
        try {
            to = localConferencePollTransmit(handle_, packet);
        } catch (const std::exception&) {
            return;
        }
        if (packet.len < 1) return;
        std::shared_ptr<Call> call;
        {
            std::lock_guard lock(state_);
            const auto it = members_.find(to);
            if (it != members_.end()) call = it->second;
        }
        if (!call) continue;  // no member (any more): dropped
        const std::span<const std::uint8_t> bytes(packetData_.data(), std::min(packet.len, packetData_.size()));
        const std::string_view destination(packetDestination_.data(),
                                           std::min(packet.destination_len, packetDestination_.size()));
        if (const auto media = call->media()) {
            media->sendDatagram(bytes, destination);
        } else {
            call->sendFromMediaSocket(bytes, destination);
        }
    }
}

void LocalConference::close() {
    {
        std::unique_lock lock(state_);
        if (closed_) return;
        closed_ = true;
        wake_.notify_all();
        tickingEnded_.wait_for(lock, std::chrono::seconds(5), [&] { return !ticking_; });
    }
    std::map<std::uint64_t, std::shared_ptr<Call>> members;
    {
        std::lock_guard lock(state_);
        members.swap(members_);
    }
    for (const auto& [handle, call] : members) {
        if (const auto media = call->media()) media->setCarriedByConference(false);
    }
    try {
        retryingBusy([&] { localConferenceDestroy(handle_); });
    } catch (const std::exception&) {
    }
    // In device mode no loop ended them: a reader's stream ends with the conference all the same.
    frameBroadcast_->finish();
}

}  // namespace Kelvor
