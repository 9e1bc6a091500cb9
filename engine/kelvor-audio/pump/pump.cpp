/*
 * Runs one thread that carries audio between the device streams and the calls in ticks of 20 ms.
 * Each tick applies waiting commands, feeds microphone audio to the calls, pulls call audio for
 * the speaker, or into a backlog while there is none, and then serves the ringer. The thread alone
 * touches streams and calls while it runs; others reach it through the command channel, the
 * report, the hand-back and the done flag. A call that fails is only noted inside a step and
 * removed between steps, so loops over the calls stay valid.
 */
#include "kelvor-audio/pump/pump.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>

#include "kelvor-media/resample/resampler.hpp"

namespace kelvor::pump {

namespace {

// Counts nested transmit calls per thread, so inside_transmit() answers for the calling thread
// alone.
thread_local std::uint32_t transmitting = 0;

// One fiftieth of a second, which is why a tick's worth of samples is written as rate / 50: 960
// samples at 48000.
constexpr std::chrono::nanoseconds period{20'000'000};
// A call frame longer than this (about 2.7 s at 384 kHz) is no frame a session makes.
constexpr std::uint64_t max_frame = std::uint64_t{1} << 20;
// Bounds on the per-tick loops, far above what a working stream or converter needs.
constexpr int max_blocks_per_tick = 256;
constexpr int max_pulls_per_pass = 64;

// Tests before adding, so sums of sizes reported by a stream stick at the maximum instead of
// wrapping to a small target.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Zero and negative latencies become a zero duration; 1'500'000'000 ns becomes 1 second and
// 500'000'000 nanos.
Duration to_duration(std::chrono::nanoseconds ns) {
    if (ns.count() <= 0) return {};
    const auto n = static_cast<std::uint64_t>(ns.count());
    return Duration{n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

Duration add(Duration a, Duration b) {
    return Instant{a.seconds, a.nanos}.plus(b).since(Instant{});
}

// A first-in first-out queue of samples that keeps its storage between ticks.
class SampleQueue {
public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Forgets the samples but keeps the storage for the next push.
    void clear() { head_ = count_ = 0; }
    void push(std::span<const std::int16_t> samples) {
        // Growing first also keeps the modulo below away from a zero size: with an empty buffer
        // and no samples the loop does not run.
        if (count_ + samples.size() > buffer_.size()) grow(count_ + samples.size());
        // Writes behind the newest sample and wraps round: with a buffer of 8, head 6 and count 3,
        // the next sample lands at index 1.
        for (std::int16_t s : samples) buffer_[(head_ + count_++) % buffer_.size()] = s;
    }
    // Moves destination.size() samples out; the caller checked there are enough.
    void pop(std::span<std::int16_t> destination) {
        for (std::int16_t& s : destination) {
            s = buffer_[head_];
            head_ = (head_ + 1) % buffer_.size();
            --count_;
        }
    }
    void drop_front(std::size_t n) {
        n = std::min(n, count_);
        // A queue that was never pushed to has no storage, and a modulo by its size would divide
        // by zero.
        head_ = buffer_.empty() ? 0 : (head_ + n) % buffer_.size();
        count_ -= n;
    }

private:
    // Copies oldest first, so the wrapped contents become one straight run from index 0. At least
    // doubling keeps repeated pushes from copying every time.
    void grow(std::size_t need) {
        std::vector<std::int16_t> bigger(std::max(need, buffer_.size() * 2));
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = buffer_[(head_ + i) % buffer_.size()];
        buffer_.swap(bigger);
        head_ = 0;
    }
    std::vector<std::int16_t> buffer_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// One direction of one call's audio: samples go in at one rate and wait in the queue at another.
struct Lane {
    SampleQueue queue;
    std::vector<std::int16_t> scratch;
    std::optional<resample::Resampler> converter;

    // Without a converter, push() queues samples unchanged, which is right for equal rates.
    // Samples queued earlier are still at the old rate, so callers also clear the queue or reset
    // the lane.
    void convert(std::uint32_t from, std::uint32_t to) {
        converter.reset();
        if (from == to || from == 0 || to == 0) return;
        if (auto made = resample::Resampler::create(from, to)) converter.emplace(std::move(*made));
    }
    void push(std::span<const std::int16_t> samples) {
        if (!converter) {
            queue.push(samples);
            return;
        }
        // Takes the larger of the ratio's estimate and the converter's own figure. With up 160 and
        // down 147, 441 samples give 480, plus one for the division rounding down.
        const std::size_t room = std::max<std::size_t>(
            samples.size() * converter->up() / converter->down() + 1, converter->output_room(samples.size()));
        scratch.assign(room, 0);
        // Queues only the samples produced, not the zeros behind them; a failed conversion queues
        // nothing.
        if (auto made = converter->process(samples, scratch)) queue.push(std::span(scratch).first(*made));
    }
    void reset() {
        queue.clear();
        if (converter) converter->reset();
    }
};

// A tone being played and how far it has got; position counts samples at the tone's own rate, so
// it survives a change of device.
struct Ringing {
    Lane lane;
    Tone tone;
    std::uint32_t tone_rate = 0;
    bool repeat = false;
    std::uint64_t position = 0;
    std::uint32_t device_rate = 0;

    // Fills the whole destination and returns true, or returns false when the tone has nothing
    // more to give and the caller should end the ringing.
    bool next(std::uint32_t rate, std::span<std::int16_t> destination) {
        if (rate != device_rate) {
            lane = Lane{};
            lane.convert(tone_rate, rate);
            device_rate = rate;
        }
        const std::vector<std::int16_t>& samples = *tone;
        // About 20 ms of tone per push, and at least one sample so that position moves even for a
        // rate below 50.
        const std::uint64_t step = std::max<std::uint64_t>(tone_rate / 50, 1);
        int guard = 0;
        while (lane.queue.size() < destination.size()) {
            // Checked before the repeat, because rewinding an empty tone would make no progress.
            if (samples.empty()) return false;
            if (position >= samples.size()) {
                if (repeat) {
                    position = 0;
                } else {
                    // The tone's tail rarely fills a block: with 200 samples left of 960 wanted,
                    // 760 zeros follow, and the next call finds the queue empty and returns false.
                    if (lane.queue.empty()) return false;
                    const std::size_t have = lane.queue.size();
                    lane.queue.pop(destination.first(have));
                    std::fill(destination.begin() + static_cast<std::ptrdiff_t>(have), destination.end(), 0);
                    return true;
                }
            }
            const std::uint64_t n = std::min<std::uint64_t>(step, samples.size() - position);
            lane.push(std::span(samples).subspan(position, n));
            position += n;
            // Ends the loop even if the converter keeps producing nothing.
            if (++guard > 100000) return false;
        }
        lane.queue.pop(destination);
        return true;
    }
};

// A call as the pump sees it. Its frame and backlog are at call_rate, while the lanes convert from
// capture_rate and to playback_rate.
struct Call {
    Lane capture_lane;
    Lane playback_lane;
    std::vector<std::int16_t> frame;
    SampleQueue backlog;
    // The backlog part of the delay last told to the call; render_delay() compares against it to
    // tell the call only of changes.
    Duration backlog_delay;
    std::unique_ptr<call::CallAudio> audio;
    std::shared_ptr<level::Channel> input;
    std::shared_ptr<level::Channel> output;
    std::uint64_t id = 0;
    // Samples due to be pulled while there is no speaker to set the pace.
    std::uint64_t owed = 0;
    // Samples taken out of the backlog since a speaker returned; it limits how long catching up
    // may last.
    std::uint64_t drained = 0;
    std::uint32_t call_rate = 0;
    std::uint32_t capture_rate = 0;
    std::uint32_t playback_rate = 0;
};

// Compares the mean absolute sample. The integer division rounds down, so any mean below 164
// counts as quiet, and so does an empty frame.
bool quiet(std::span<const std::int16_t> frame) {
    if (frame.empty()) return true;
    std::uint64_t sum = 0;
    for (std::int16_t s : frame) sum += static_cast<std::uint64_t>(std::abs(static_cast<int>(s)));
    return sum / frame.size() <= 163;
}

// Passes itself to capture_each as the sender, so the packets a call makes come back through
// send() on the pump's own thread.
class Pump final : public call::Sender {
public:
    explicit Pump(Setup setup, Channel<Command>::Receiver commands, Channel<HandBack>::Sender hand_back,
                  std::shared_ptr<Report> report, std::shared_ptr<Done> done)
        : commands_(std::move(commands)),
          hand_back_(std::move(hand_back)),
          report_(std::move(report)),
          done_(std::move(done)),
          transmit_(std::move(setup.transmit)),
          clock_(std::move(setup.clock)),
          scheduling_(std::move(setup.scheduling)),
          pacer_(std::move(setup.pacer)),
          rate_(setup.rate) {}

    // Lets spawn() give the transmit function back when no thread was started.
    call::Transmit take_transmit() { return std::move(transmit_); }

    void run();

    void send(std::uint64_t id, const call::Outgoing& packet) override {
        if (!transmit_) return;
        ++transmitting;
        transmit_(id, packet);
        --transmitting;
    }

private:
    void tick();
    void apply(Command& command);
    void attach(command::Attach& a);
    void install(command::Install& i);
    void capture_step();
    void pull_without_speaker();
    void write_speaker();
    void render_delay();
    void ringer_step();
    void let_go();
    void note(std::uint64_t id) { noted_.push_back(id); }
    // A noted call stays in the list until let_go(), so later loops in the same step must skip it.
    bool is_noted(std::uint64_t id) const { return std::find(noted_.begin(), noted_.end(), id) != noted_.end(); }
    std::uint32_t capture_rate() const { return capture_ ? capture_->format().second : rate_; }
    std::uint32_t playback_rate() const { return playback_ ? playback_->format().second : rate_; }
    Duration stream_latency() const {
        auto l = std::chrono::nanoseconds(0);
        if (capture_) l += capture_->latency();
        if (playback_) l += playback_->latency();
        return to_duration(l);
    }
    // Turns backlog samples into time: 24000 samples at 48000 give 500000 µs, half a second. The
    // 128-bit product cannot overflow, and the clamp leaves room for a later multiplication by
    // 1000.
    Duration backlog_delay_of(const Call& c) const {
        if (c.call_rate == 0) return {};
        const unsigned __int128 us = static_cast<unsigned __int128>(c.backlog.size()) * 1'000'000 / c.call_rate;
        const std::uint64_t micros = us > std::numeric_limits<std::uint64_t>::max() / 1000
                                         ? std::numeric_limits<std::uint64_t>::max() / 1000
                                         : static_cast<std::uint64_t>(us);
        return Duration{micros / 1'000'000, static_cast<std::uint32_t>((micros % 1'000'000) * 1000)};
    }

    Channel<Command>::Receiver commands_;
    Channel<HandBack>::Sender hand_back_;
    std::shared_ptr<Report> report_;
    std::shared_ptr<Done> done_;
    std::vector<Call> calls_;
    std::vector<std::int16_t> capture_buffer_;
    // Wider than a sample, so several calls and a tone can be summed before the result is clamped.
    std::vector<std::int32_t> mix_;
    std::vector<std::int16_t> out_;
    std::vector<std::int16_t> ring_buffer_;
    std::vector<std::uint64_t> noted_;
    std::optional<Ringing> ringing_;
    call::Transmit transmit_;
    Clock clock_;
    std::optional<backend::Scheduling> scheduling_;
    std::shared_ptr<Pacer> pacer_;
    std::unique_ptr<backend::CaptureStream> capture_;
    std::unique_ptr<backend::PlaybackStream> playback_;
    std::unique_ptr<backend::PlaybackStream> ringer_;
    std::uint32_t rate_;
    bool stopping_ = false;
};

void Pump::run() {
    // Outlives the loop and is released after the streams close, on the same thread that acquired
    // it.
    std::optional<backend::SchedulingGuard> guard;
    if (scheduling_) {
        if (*scheduling_ && **scheduling_) guard = (**scheduling_)();
        scheduling_.reset();
    }
    auto deadline = pacer_->now();
    while (!stopping_) {
        tick();
        // Steps from the previous deadline rather than from now, so the time a tick takes does not
        // add up as drift.
        deadline += period;
        const auto now = pacer_->now();
        if (now < deadline) {
            pacer_->sleep_until(deadline);
        } else {
            // A late pump starts again from now instead of running a burst of ticks. If a tick due
            // by 20 ms ends at 35, the next runs at once and its deadline is 55.
            deadline = now;
        }
    }
    HandBack back;
    back.transmit = std::move(transmit_);
    back.calls.reserve(calls_.size());
    for (Call& c : calls_) back.calls.emplace_back(c.id, std::move(c.audio));
    calls_.clear();
    // Calls and the transmit function go back before the streams close, and done is set last, so
    // whoever waits on it finds the hand-back sent and the streams released.
    hand_back_.send(std::move(back));
    hand_back_.reset();
    capture_.reset();
    playback_.reset();
    ringer_.reset();
    guard.reset();
    done_->set();
}

void Pump::tick() {
    std::optional<Command> command;
    for (;;) {
        const auto outcome = commands_.try_recv(command);
        if (outcome == Channel<Command>::Outcome::Closed) {
            // With every command sender gone nobody could send Stop, so this counts as one. The
            // rest of the tick still runs.
            stopping_ = true;
            break;
        }
        if (outcome == Channel<Command>::Outcome::Empty) break;
        apply(*command);
        // Destroys the applied command now, not inside the next receive, where the channel's lock
        // would be held.
        command.reset();
    }

    // Only reports the loss; the stream stays in place until an Install command replaces it.
    if (capture_ && capture_->lost()) report_->capture_lost.store(true);
    if (playback_ && playback_->lost()) report_->playback_lost.store(true);
    if (ringer_ && ringer_->lost()) report_->ringer_lost.store(true);

    for (Call& c : calls_) {
        auto rate = c.audio->sample_rate();
        auto samples = c.audio->frame_samples();
        // A frame of zero samples must not get through: the loops that run while a queue holds at
        // least one frame would never end.
        if (!rate || !samples || *rate == 0 || *samples == 0 || *samples > max_frame) {
            note(c.id);
            continue;
        }
        if (*rate != c.call_rate) {
            c.call_rate = *rate;
            c.capture_lane.convert(c.capture_rate, c.call_rate);
            // What is queued or in the backlog was made for the old rate and would play at the
            // wrong speed. The output meter runs at the device rate, so its window stays.
            c.capture_lane.queue.clear();
            c.playback_lane.convert(c.call_rate, c.playback_rate);
            c.playback_lane.queue.clear();
            c.input->set_window(window_for(c.call_rate));
            c.backlog.clear();
        }
        c.frame.resize(*samples, 0);
    }
    let_go();
    capture_step();
    let_go();
    if (!playback_) pull_without_speaker();
    // Runs without a speaker too, because a tone with no ringer stream advances there.
    write_speaker();
    if (playback_) render_delay();
    let_go();
    ringer_step();
}

void Pump::apply(Command& command) {
    if (auto* a = std::get_if<command::Attach>(&command)) {
        attach(*a);
    } else if (auto* d = std::get_if<command::Detach>(&command)) {
        std::erase_if(calls_, [&](Call& c) {
            if (c.id != d->call) return false;
            c.input->quiet();
            c.output->quiet();
            return true;
        });
    } else if (auto* i = std::get_if<command::Install>(&command)) {
        install(*i);
    } else if (auto* r = std::get_if<command::Ring>(&command)) {
        ringing_.reset();
        Ringing ringing;
        ringing.tone = r->tone ? std::move(r->tone) : std::make_shared<const std::vector<std::int16_t>>();
        ringing.tone_rate = r->rate;
        ringing.repeat = r->repeat;
        // A fresh lane has no converter, which suits a device at the tone's own rate; next()
        // rebuilds it for any other.
        ringing.device_rate = r->rate;
        ringing_.emplace(std::move(ringing));
    } else if (std::holds_alternative<command::StopRinging>(command)) {
        ringing_.reset();
    } else if (auto* s = std::get_if<command::Sync>(&command)) {
        // Commands are applied in order, so the answer tells the asker that everything sent
        // earlier on the same channel has taken effect.
        s->answer.send(Unit{});
        s->answer.reset();
    } else if (std::holds_alternative<command::Stop>(command)) {
        stopping_ = true;
    }
}

void Pump::attach(command::Attach& a) {
    // A second Attach with the same id replaces the first call instead of running beside it.
    std::erase_if(calls_, [&](const Call& c) { return c.id == a.call; });
    Call c;
    c.capture_rate = capture_rate();
    c.playback_rate = playback_rate();
    auto rate = a.audio->sample_rate();
    auto samples = rate ? a.audio->frame_samples() : std::expected<std::uint64_t, call::Gone>(std::unexpected(call::Gone{}));
    // The same limits as in tick(); a call refused here is reported as ended and never joins the
    // list.
    if (!rate || !samples || *rate == 0 || *samples == 0 || *samples > max_frame) {
        std::lock_guard lock(report_->mutex);
        report_->ended.push_back(a.call);
        return;
    }
    c.call_rate = *rate;
    // The input meter sees frames at the call's rate, the output meter sees blocks at the device's
    // rate, so their windows differ.
    a.input->set_window(window_for(c.call_rate));
    a.output->set_window(window_for(c.playback_rate));
    c.capture_lane.convert(c.capture_rate, c.call_rate);
    c.playback_lane.convert(c.call_rate, c.playback_rate);
    c.frame.assign(*samples, 0);
    c.audio = std::move(a.audio);
    c.input = std::move(a.input);
    c.output = std::move(a.output);
    c.id = a.call;
    c.audio->set_render_delay(stream_latency());
    calls_.push_back(std::move(c));
}

// Puts a stream into its role, or empties the role when the command carries none. Calls stay
// attached and their lanes are adapted to the new rates.
void Pump::install(command::Install& i) {
    std::unique_ptr<backend::CaptureStream> capture;
    std::unique_ptr<backend::PlaybackStream> playback;
    if (i.stream) {
        if (auto* cs = std::get_if<std::unique_ptr<backend::CaptureStream>>(&*i.stream)) capture = std::move(*cs);
        if (auto* ps = std::get_if<std::unique_ptr<backend::PlaybackStream>>(&*i.stream)) playback = std::move(*ps);
    }
    switch (i.role) {
        case device::Role::Microphone: capture_ = std::move(capture); break;
        case device::Role::Speaker: playback_ = std::move(playback); break;
        case device::Role::Ringer: ringer_ = std::move(playback); break;
    }
    i.stream.reset();  // a stream of the wrong kind closes here
    const std::uint32_t cr = capture_rate();
    const std::uint32_t pr = playback_rate();
    const Duration latency = stream_latency();
    for (Call& c : calls_) {
        if (c.capture_rate != cr) {
            c.capture_rate = cr;
            c.capture_lane.convert(cr, c.call_rate);
        }
        if (c.playback_rate != pr) {
            c.playback_rate = pr;
            c.playback_lane.convert(c.call_rate, pr);
            c.output->set_window(window_for(pr));
        }
        // Done even when the rates match, since the queued samples belong to the previous stream.
        // The backlog is kept, and its delay is added to the new latency.
        c.capture_lane.reset();
        c.playback_lane.reset();
        c.backlog_delay = backlog_delay_of(c);
        c.audio->set_render_delay(add(latency, c.backlog_delay));
    }
}

// Reads blocks until the microphone has no more. Without one, it feeds a single 20 ms block of
// silence, so the calls go on producing packets.
void Pump::capture_step() {
    for (int block = 0; block < max_blocks_per_tick; ++block) {
        const std::uint64_t length = capture_ ? capture_->format().first : rate_ / 50;
        capture_buffer_.assign(length, 0);
        if (capture_ && !capture_->read(capture_buffer_)) return;
        const Instant captured = clock_ ? clock_() : Instant{};
        for (Call& c : calls_) {
            if (is_noted(c.id)) continue;
            c.capture_lane.push(capture_buffer_);
            // Device blocks and call frames need not match: with blocks of 480 and frames of 960,
            // the first block waits and the second completes a frame.
            while (c.capture_lane.queue.size() >= c.frame.size()) {
                c.capture_lane.queue.pop(c.frame);
                c.input->apply(c.frame, c.frame.size());
                if (!c.audio->capture_each(c.id, c.frame, captured, *this)) {
                    note(c.id);
                    break;
                }
            }
        }
        if (!capture_) return;
    }
}

// Keeps calls running at their normal pace with no speaker, and stores what they say for when one
// returns.
void Pump::pull_without_speaker() {
    for (Call& c : calls_) {
        if (is_noted(c.id)) continue;
        c.owed = saturating_add(c.owed, c.call_rate / 50);
        bool failed = false;
        // Frames may be longer than a tick: at 48000 with frames of 1920, owed goes 960, 1920, so
        // one frame is pulled every second tick.
        while (c.owed >= c.frame.size()) {
            if (!c.audio->playback(c.frame)) {
                note(c.id);
                failed = true;
                break;
            }
            c.backlog.push(c.frame);
            c.owed -= c.frame.size();
        }
        if (failed) continue;
        // Holds at most 1.5 seconds, 72000 samples at 48000; beyond that the oldest samples go.
        const std::size_t cap = static_cast<std::size_t>(std::uint64_t{c.call_rate} * 1500 / 1000);
        if (c.backlog.size() > cap) c.backlog.drop_front(c.backlog.size() - cap);
        c.drained = 0;
    }
}

// Tops the speaker up by at most two blocks a tick, each mixed from all calls and, without a
// ringer stream, the tone.
void Pump::write_speaker() {
    const std::uint64_t frame = playback_ ? playback_->format().first : rate_ / 50;
    const std::uint32_t rate = playback_ ? playback_->format().second : rate_;
    for (int pass = 0; pass < 2; ++pass) {
        if (playback_) {
            // The first block may go in up to two blocks plus a burst, the second only below two
            // blocks. With blocks of 960 and a burst of 480 the limits are 2880 and 1920.
            std::uint64_t target = saturating_add(frame, frame);
            if (pass == 0) target = saturating_add(target, playback_->burst());
            if (playback_->queued() >= target) return;
        } else if (pass == 1) {
            return;
        }
        mix_.assign(frame, 0);
        out_.assign(frame, 0);
        if (playback_) {
            for (Call& c : calls_) {
                if (is_noted(c.id)) continue;
                bool failed = false;
                for (int pull = 0; pull < max_pulls_per_pass && c.playback_lane.queue.size() < frame; ++pull) {
                    // The speaker's demand sets the pace now, so time owed from the stretch
                    // without one no longer counts.
                    c.owed = 0;
                    if (!c.audio->playback(c.frame)) {
                        note(c.id);
                        failed = true;
                        break;
                    }
                    if (!c.backlog.empty()) {
                        const std::size_t n = c.frame.size();
                        // The new frame joins the back and the oldest comes out, so order is kept
                        // and the backlog stays the same length.
                        c.backlog.push(c.frame);
                        c.backlog.pop(c.frame);
                        c.drained += n;
                        // This is what shortens the delay: a quiet frame is replaced by the next
                        // one in the backlog, so pauses are skipped and speech is kept.
                        while (c.backlog.size() >= n && quiet(c.frame)) {
                            c.backlog.pop(c.frame);
                            c.drained += n;
                        }
                        // If pauses did not empty it within eight seconds of audio, 384000 samples
                        // at 48000, the rest is dropped and the call is live again.
                        if (c.drained >= std::uint64_t{8} * c.call_rate) c.backlog.clear();
                    }
                    c.playback_lane.push(c.frame);
                }
                // A call short of a full block adds nothing this pass; its samples stay queued for
                // the next.
                if (failed || c.playback_lane.queue.size() < frame) continue;
                // The output buffer serves as scratch for each call in turn and is overwritten
                // with the final mix below.
                auto contribution = std::span(out_).first(frame);
                c.playback_lane.queue.pop(contribution);
                c.output->apply(contribution, frame);
                for (std::size_t k = 0; k < frame; ++k) mix_[k] += contribution[k];
            }
        }
        if (!ringer_ && ringing_) {
            ring_buffer_.assign(frame, 0);
            if (ringing_->next(rate, ring_buffer_)) {
                for (std::size_t k = 0; k < frame; ++k) mix_[k] += ring_buffer_[k];
            } else {
                ringing_.reset();
                report_->ringing_done.store(true);
            }
        }
        // Loud sums are cut to the 16-bit range; a plain cast would wrap 40000 to a negative
        // sample.
        for (std::size_t k = 0; k < frame; ++k) out_[k] = static_cast<std::int16_t>(std::clamp(mix_[k], -32768, 32767));
        if (!playback_) return;
        if (!playback_->write(out_)) return;
    }
}

void Pump::render_delay() {
    const Duration latency = stream_latency();
    for (Call& c : calls_) {
        if (is_noted(c.id)) continue;
        const Duration delay = backlog_delay_of(c);
        if (delay != c.backlog_delay) {
            c.backlog_delay = delay;
            c.audio->set_render_delay(add(latency, delay));
        }
    }
}

// Keeps about two blocks plus a burst queued on a separate ringer, with at most two writes a tick.
// A finished tone is flagged in the report once, because it is dropped at the same time.
void Pump::ringer_step() {
    if (!ringer_ || !ringing_) return;
    const auto [frame, rate] = ringer_->format();
    const std::uint64_t target = saturating_add(saturating_add(frame, frame), ringer_->burst());
    if (ringer_->queued() >= target) return;
    for (int n = 0; n < 2; ++n) {
        ring_buffer_.assign(frame, 0);
        if (!ringing_->next(rate, ring_buffer_)) {
            ringing_.reset();
            report_->ringing_done.store(true);
            return;
        }
        if (!ringer_->write(ring_buffer_)) return;
        if (ringer_->queued() >= saturating_add(frame, frame)) return;
    }
}

void Pump::let_go() {
    if (noted_.empty()) return;
    for (std::uint64_t id : noted_) {
        // The call is destroyed before the lock is taken, so its teardown does not hold up readers
        // of the report, and an id listed as ended is already gone.
        std::erase_if(calls_, [&](const Call& c) { return c.id == id; });
        std::lock_guard lock(report_->mutex);
        report_->ended.push_back(id);
    }
    noted_.clear();
}

class SteadyPacer final : public Pacer {
public:
    // Counts from the steady clock's epoch, which lets sleep_until() turn the same number back
    // into a time point.
    std::chrono::nanoseconds now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
    void sleep_until(std::chrono::nanoseconds deadline) override {
        // sleep_until sleeps again for the remainder after an interruption.
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(deadline));
    }
};

}  // namespace

bool inside_transmit() { return transmitting > 0; }

std::shared_ptr<Pacer> steady_pacer() { return std::make_shared<SteadyPacer>(); }

bool start_thread(std::string_view name, std::move_only_function<void()> body) {
    try {
        std::thread thread([name = std::string(name), body = std::move(body)]() mutable {
            // The platform keeps 15 characters of a thread's name.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            body();
        });
        // Nobody joins the thread; its end is observed through the done flag instead.
        thread.detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Builds both channels and the shared state, then starts the loop. An empty starter falls back to
// start_thread, and a missing pacer to the steady clock.
std::expected<PumpHandle, SpawnFailed> spawn(Setup setup, const ThreadStarter& start) {
    auto [command_sender, command_receiver] = Channel<Command>::make();
    auto [back_sender, back_receiver] = Channel<HandBack>::make();
    auto report = std::make_shared<Report>();
    auto done = std::make_shared<Done>();
    if (!setup.pacer) setup.pacer = steady_pacer();
    // Shared between this function and the thread body, because a failed start destroys the body
    // and the transmit function must still be recovered from the pump.
    auto pump = std::make_shared<Pump>(std::move(setup), std::move(command_receiver), std::move(back_sender), report, done);
    const bool started = (start ? start : ThreadStarter(start_thread))("kelvor-audio", [pump]() mutable {
        pump->run();
        pump.reset();
    });
    if (!started) return std::unexpected(SpawnFailed{pump->take_transmit()});
    // The handle holds the command sender; once it and any copies are gone, the pump sees a closed
    // channel and stops.
    return PumpHandle{std::move(command_sender), std::move(back_receiver), std::move(done), std::move(report)};
}

}  // namespace kelvor::pump
