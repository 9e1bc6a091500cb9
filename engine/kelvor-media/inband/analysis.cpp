#include "kelvor-media/inband/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <numbers>

#include "kelvor-media/vad/block_sums.hpp"

namespace kelvor::inband::analysis {
namespace {

constexpr double two_pi = 2 * std::numbers::pi;
constexpr std::size_t lanes = 8;
constexpr std::uint32_t parts = 5;  // of a window, filtered side by side

// Eight filters advance together; on plain SSE2 the compiler splits this into
// two four-wide halves, which is still one pass over the samples.
typedef float lane8 __attribute__((vector_size(lanes * sizeof(float))));
typedef std::int16_t short8 __attribute__((vector_size(lanes * sizeof(std::int16_t))));

std::size_t padded(std::size_t n) { return (n + lanes - 1) / lanes * lanes; }

}  // namespace

double level_amplitude(double dbm0) { return std::pow(10.0, (dbm0 - 3.14) / 20.0) * 32768.0; }

double level_power(double dbm0) {
    const double a = level_amplitude(dbm0);
    return a * a / 2;
}

double hann_response(double l) {
    const double a = std::fabs(l);
    if (a < 1e-9) return 1.0;
    if (std::fabs(a - 1) < 1e-9) return 0.5;
    const double x = std::numbers::pi * l;
    return std::fabs(std::sin(x) / x / (1 - l * l));
}

double start_edge(double time, double length, double fraction, double neighbour) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    neighbour = std::clamp(neighbour, 0.0, 0.5);
    return time + length * (1 - fraction) - length * neighbour;
}

double end_edge(double time, double length, double fraction, double neighbour) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    neighbour = std::clamp(neighbour, 0.0, 0.5);
    return time - length * (1 - fraction) + length * neighbour;
}

struct Analyzer::Tables {
    std::vector<float> coef_;  // 2 cos w, padded to whole groups of eight
    std::vector<float> sin_;
    std::vector<float> cos_;
    std::vector<double> hop_cos_, hop_sin_, ref_cos_, ref_sin_;
    std::vector<float> w_;
    double sum_w_ = 0;
    double sum_w2_ = 0;
    std::vector<float> carry_;  // per group of eight: a 2x2 matrix per part but the last, lane-major

    Tables(std::uint32_t rate, std::uint32_t n, std::uint32_t h, std::span<const double> freqs) {
        const std::size_t groups = padded(freqs.size());
        coef_.assign(groups, 0);
        sin_.assign(groups, 0);
        cos_.assign(groups, 0);
        for (std::size_t k = 0; k < freqs.size(); ++k) {
            const double w = two_pi * freqs[k] / rate;
            coef_[k] = static_cast<float>(2 * std::cos(w));
            cos_[k] = static_cast<float>(std::cos(w));
            sin_[k] = static_cast<float>(std::sin(w));
            hop_cos_.push_back(std::cos(w * h));
            hop_sin_.push_back(std::sin(w * h));
            ref_cos_.push_back(std::cos(w * (n - 1)));
            ref_sin_.push_back(std::sin(w * (n - 1)));
        }
        w_.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            const double w = 0.5 - 0.5 * std::cos(two_pi * i / n);
            w_[i] = static_cast<float>(w);
            sum_w_ += w;
            sum_w2_ += w * w;
        }
        // Carries of the quarters' states to the window's end: the recursion's
        // matrix [[c, -1], [1, 0]] raised to the samples that follow each quarter,
        // in the float coefficient the filters run with.
        carry_.assign(groups * 4 * (parts - 1), 0);
        const std::uint32_t q = n / parts;
        for (std::size_t k = 0; k < groups; ++k) {
            const double c = coef_[k];
            double p[4] = {1, 0, 0, 1};  // identity
            std::uint32_t done = 0;
            for (int quarter = parts - 2; quarter >= 0; --quarter) {
                const std::uint32_t want = n - (static_cast<std::uint32_t>(quarter) + 1) * q;
                for (; done < want; ++done) {
                    const double n0 = c * p[0] - p[2], n1 = c * p[1] - p[3];
                    p[2] = p[0];
                    p[3] = p[1];
                    p[0] = n0;
                    p[1] = n1;
                }
                const std::size_t base = (k / lanes) * lanes * 4 * (parts - 1) +
                                         static_cast<std::size_t>(quarter) * 4 * lanes + k % lanes;
                for (int e = 0; e < 4; ++e) carry_[base + static_cast<std::size_t>(e) * lanes] = static_cast<float>(p[e]);
            }
        }
    }
};

// Tables live while an analyzer uses them; the map keeps only those still in use,
// so it holds one entry per kind of detector running, whatever the call count.
std::shared_ptr<const Analyzer::Tables> Analyzer::tables_for(std::uint32_t rate, std::uint32_t n, std::uint32_t h,
                                                             std::span<const double> frequencies) {
    using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::vector<double>>;
    static std::mutex mutex;
    static std::map<Key, std::weak_ptr<const Tables>> made;
    Key key{rate, n, h, std::vector<double>(frequencies.begin(), frequencies.end())};
    std::lock_guard lock(mutex);
    if (auto found = made.find(key); found != made.end())
        if (auto tables = found->second.lock()) return tables;
    std::erase_if(made, [](const auto& kv) { return kv.second.expired(); });
    auto tables = std::make_shared<const Tables>(rate, n, h, frequencies);
    made.insert_or_assign(std::move(key), tables);
    return tables;
}

Analyzer::Analyzer(bool wideband, std::uint32_t window_ms, std::uint32_t hop_ms,
                   std::span<const double> frequencies)
    : rate_(wideband ? 16000 : 8000),
      n_(std::max<std::uint32_t>(window_ms * (wideband ? 16 : 8), 1)),
      h_(std::max<std::uint32_t>(hop_ms * (wideband ? 16 : 8), 1)),
      freqs_(frequencies.begin(), frequencies.end()),
      t_(tables_for(rate_, n_, h_, freqs_)) {
    const std::size_t groups = padded(freqs_.size());
    history_.assign(std::size_t{n_} + 2 * h_, 0);
    ring_.assign((n_ + h_ - 1) / h_, 0);
    windowed_.assign(n_, 0);
    earlier_.assign(n_, 0);
    cur_re_.assign(groups, 0);
    cur_im_.assign(groups, 0);
    prev_re_.assign(groups, 0);
    prev_im_.assign(groups, 0);
}

double Analyzer::window_sum() const { return t_->sum_w_; }
double Analyzer::window_sum_squares() const { return t_->sum_w2_; }

Analyzer::Fed Analyzer::feed(std::span<const std::int16_t> samples) {
    const std::size_t take = std::min<std::size_t>(samples.size(), h_ - fill_);
    std::memcpy(history_.data() + n_ + h_ + fill_, samples.data(), take * sizeof(std::int16_t));
    const std::uint64_t e = vad::sum_of_squares(samples.first(take));
    fill_energy_ += e;
    fill_ += static_cast<std::uint32_t>(take);
    if (fill_ < h_) return {take, false};
    complete_hop();
    return {take, true};
}

bool Analyzer::push(std::int16_t sample) {
    history_[std::size_t{n_} + h_ + fill_] = sample;
    fill_energy_ += static_cast<std::uint64_t>(std::int32_t{sample} * sample);
    if (++fill_ < h_) return false;
    complete_hop();
    return true;
}

void Analyzer::complete_hop() {
    std::memmove(history_.data(), history_.data() + h_, (std::size_t{n_} + h_) * sizeof(std::int16_t));
    ring_[hops_ % ring_.size()] = fill_energy_;
    hop_mean_square_ = static_cast<double>(fill_energy_) / h_;
    ++hops_;
    fill_ = 0;
    fill_energy_ = 0;
}

std::uint64_t Analyzer::ring_energy() const {
    std::uint64_t e = 0;
    for (std::uint64_t v : ring_) e += v;
    return e;
}

// Eight filters fit one AVX register where the CPU has it; elsewhere two SSE
// halves. Without fused multiply-add both give the same results.
__attribute__((target_clones("avx2", "default")))
void Analyzer::evaluate(const std::int16_t* s, float* re, float* im, bool current) {
    float* x = current ? windowed_.data() : earlier_.data();
    lane8 acc = {};
    std::uint32_t i = 0;
    for (; i + lanes <= n_; i += lanes) {
        short8 raw;
        lane8 w;
        std::memcpy(&raw, s + i, sizeof raw);
        std::memcpy(&w, t_->w_.data() + i, sizeof w);
        lane8 v = __builtin_convertvector(raw, lane8) * w;
        std::memcpy(x + i, &v, sizeof v);
        acc += v * v;
    }
    double power = 0;
    for (; i < n_; ++i) {
        x[i] = t_->w_[i] * static_cast<float>(s[i]);
        power += static_cast<double>(x[i]) * x[i];
    }
    for (std::size_t l = 0; l < lanes; ++l) power += acc[l];
    if (current) power_ = t_->sum_w2_ > 0 ? power / t_->sum_w2_ : 0;

    // The recursion is one long dependency chain per filter; running the
    // window's quarters side by side and joining them afterwards (each
    // part's state carried to the window's end by a power of the
    // recursion's matrix) keeps the arithmetic units busy.
    const std::uint32_t q = n_ / parts;
    static_assert(parts == 5);
    for (std::size_t g = 0; g < t_->coef_.size(); g += lanes) {
        lane8 c;
        std::memcpy(&c, t_->coef_.data() + g, sizeof c);
        lane8 a1 = {}, a2 = {}, b1 = {}, b2 = {}, c1 = {}, c2 = {}, d1 = {}, d2 = {}, e1 = {}, e2 = {};
        for (std::uint32_t k = 0; k < q; ++k) {
            const lane8 a0 = (x[k] - a2) + c * a1;
            const lane8 b0 = (x[q + k] - b2) + c * b1;
            const lane8 c0 = (x[2 * q + k] - c2) + c * c1;
            const lane8 d0 = (x[3 * q + k] - d2) + c * d1;
            const lane8 e0 = (x[4 * q + k] - e2) + c * e1;
            a2 = a1, a1 = a0, b2 = b1, b1 = b0, c2 = c1, c1 = c0, d2 = d1, d1 = d0, e2 = e1, e1 = e0;
        }
        for (std::uint32_t k = parts * q; k < n_; ++k) {
            const lane8 e0 = (x[k] - e2) + c * e1;
            e2 = e1, e1 = e0;
        }
        // m[4j..4j+3]: the carry of part j to the window's end.
        lane8 m[16];
        for (std::size_t e = 0; e < 16; ++e) std::memcpy(&m[e], t_->carry_.data() + (g * 16 + e * lanes), sizeof(lane8));
        const lane8 s1 = e1 + m[0] * a1 + m[1] * a2 + m[4] * b1 + m[5] * b2 + m[8] * c1 + m[9] * c2 + m[12] * d1 +
                         m[13] * d2;
        const lane8 s2 = e2 + m[2] * a1 + m[3] * a2 + m[6] * b1 + m[7] * b2 + m[10] * c1 + m[11] * c2 + m[14] * d1 +
                         m[15] * d2;
        for (std::size_t l = 0; l < lanes; ++l) {
            re[g + l] = s1[l] - t_->cos_[g + l] * s2[l];
            im[g + l] = t_->sin_[g + l] * s2[l];
        }
    }
}

Window Analyzer::window() {
    if (hops_ == 0) return Window(*this, 0);
    if (cur_hop_ != hops_) {
        if (cur_hop_ != 0 && cur_hop_ + 1 == hops_) {
            std::swap(prev_re_, cur_re_);
            std::swap(prev_im_, cur_im_);
            prev_hop_ = cur_hop_;
        } else if (hops_ >= 2) {
            evaluate(history_.data(), prev_re_.data(), prev_im_.data(), false);
            prev_hop_ = hops_ - 1;
        } else {
            prev_hop_ = 0;
        }
        evaluate(history_.data() + h_, cur_re_.data(), cur_im_.data(), true);
        cur_hop_ = hops_;
    }
    return Window(*this, power_);
}

Reading Window::reading(std::size_t k) const {
    const Analyzer& a = *a_;
    Reading r;
    const double re = a.cur_re_[k];
    const double im = a.cur_im_[k];
    r.magnitude = std::hypot(re, im);
    double l = 0;
    if (a.prev_hop_ != 0 && a.prev_hop_ + 1 == a.cur_hop_) {
        const double pre = a.prev_re_[k];
        const double pim = a.prev_im_[k];
        if ((re != 0 || im != 0) && (pre != 0 || pim != 0)) {
            const double zr = re * pre + im * pim;
            const double zi = im * pre - re * pim;
            const double c = a.t_->hop_cos_[k];
            const double s = a.t_->hop_sin_[k];
            const double advance = std::atan2(zi * c - zr * s, zr * c + zi * s);
            r.has_estimate = true;
            r.offset_hz = a.rate_ * advance / (two_pi * a.h_);
            l = r.offset_hz / (static_cast<double>(a.rate_) / a.n_);
        }
    }
    const double response = hann_response(l);
    if (a.t_->sum_w_ > 0 && response > 0.05) {
        const double amp = 2 * r.magnitude / (a.t_->sum_w_ * response);
        r.power = amp * amp / 2;
    }
    r.value = {re * a.t_->ref_cos_[k] + im * a.t_->ref_sin_[k], im * a.t_->ref_cos_[k] - re * a.t_->ref_sin_[k]};
    return r;
}

Complex Window::probe(double frequency) const {
    Complex out[2];
    probe_pair(frequency, frequency, out[0], out[1]);
    return out[0];
}

void Window::probe_pair(double f1, double f2, Complex& out1, Complex& out2) const {
    const Analyzer& a = *a_;
    const double w[2] = {two_pi * f1 / a.rate_, two_pi * f2 / a.rate_};
    double sw[2], cw[2];
    for (int k = 0; k < 2; ++k) {
        sw[k] = std::sin(w[k]);
        cw[k] = std::cos(w[k]);
    }
    const std::uint32_t n = a.n_;
    const float* x = a.windowed_.data();
    // Each filter runs over the two halves of the window side by side; the
    // first half's state is carried over the second by the recursion's
    // matrix power [[U(m), -U(m-1)], [U(m-1), -U(m-2)]], U(k) = sin((k+1)w) / sin w.
    const std::uint32_t half = std::abs(sw[0]) > 1e-6 && std::abs(sw[1]) > 1e-6 ? n / 2 : 0;
    const double c[2] = {2 * cw[0], 2 * cw[1]};
    double p1[2] = {}, p2[2] = {}, q1[2] = {}, q2[2] = {};  // p: first half, q: second half
    for (std::uint32_t i = 0; i < half; ++i) {
        for (int k = 0; k < 2; ++k) {
            const double p0 = (x[i] - p2[k]) + c[k] * p1[k];
            const double q0 = (x[half + i] - q2[k]) + c[k] * q1[k];
            p2[k] = p1[k], p1[k] = p0, q2[k] = q1[k], q1[k] = q0;
        }
    }
    for (std::uint32_t i = 2 * half; i < n; ++i) {
        for (int k = 0; k < 2; ++k) {
            const double q0 = (x[i] - q2[k]) + c[k] * q1[k];
            q2[k] = q1[k], q1[k] = q0;
        }
    }
    Complex out[2];
    for (int k = 0; k < 2; ++k) {
        double s1 = q1[k], s2 = q2[k];
        if (half > 0) {
            const double m = n - half;
            const double sm = std::sin(m * w[k]), cm = std::cos(m * w[k]);
            const double u = (sm * cw[k] + cm * sw[k]) / sw[k];  // U(m)
            const double u1 = sm / sw[k];                         // U(m-1)
            const double u2 = (sm * cw[k] - cm * sw[k]) / sw[k];  // U(m-2)
            s1 += u * p1[k] - u1 * p2[k];
            s2 += u1 * p1[k] - u2 * p2[k];
        }
        const double re = s1 - cw[k] * s2;
        const double im = sw[k] * s2;
        const double rc = std::cos(w[k] * (n - 1));
        const double rs = std::sin(w[k] * (n - 1));
        out[k] = {re * rc + im * rs, im * rc - re * rs};
    }
    out1 = out[0];
    out2 = out[1];
}

HopTracker::HopTracker(std::size_t depth) : depth_(std::clamp<std::size_t>(depth, 1, most)) {}

std::optional<Hop> HopTracker::push(std::uint64_t number, double energy, std::optional<Candidate> candidate) {
    if (candidate) {
        for (std::size_t i = 0; i < size_; ++i) {
            auto& held = queue_[(head_ + i) % most].candidate;
            if (!held || candidate->score > held->score) held = candidate;
        }
    }
    queue_[(head_ + size_) % most] = Hop{number, energy, candidate};
    ++size_;
    if (size_ < depth_) return std::nullopt;
    const Hop out = queue_[head_];
    head_ = (head_ + 1) % most;
    --size_;
    return out;
}

void RunTracker::clear() {
    run_.reset();
    last_tone_hop_ = 0;
    last_ratio_ = 0;
    prev_tone_ = true;
    prev_energy_ = 0;
}

RunTracker::Step RunTracker::step(const Hop& hop) {
    Step out;
    const double h = static_cast<double>(h_);
    const double at = static_cast<double>(hop.number) * h;
    const bool tone = hop.candidate && hop.candidate->score > 0 && hop.energy / hop.candidate->score >= 0.5;
    if (tone) {
        const Candidate c = *hop.candidate;
        const double r = hop.energy / c.score;
        const double p = prev_tone_ ? 0.0 : prev_energy_ / c.score;
        const double start = start_edge(at, h, r, p);
        const double end = end_edge(at + h, h, r, 0);
        const bool goes_on = run_ && run_->index == c.index &&
                             (hop.number == last_tone_hop_ + 1 || start - run_->end < gap_);
        if (goes_on) {
            run_->end = end;
            run_->power = c.score;
        } else {
            out.closed = run_;
            run_ = Run{c.index, start, end, c.score};
            out.opened = true;
        }
        last_tone_hop_ = hop.number;
        last_ratio_ = r;
    } else if (run_) {
        if (hop.number == last_tone_hop_ + 1) {
            const double now = run_->power > 0 ? std::max(hop.energy / run_->power, 0.0) : 0.0;
            run_->end = end_edge(at, h, std::max(last_ratio_, 0.0), now);
        }
        if (at + 0.5 * h - run_->end >= gap_) {
            out.closed = run_;
            run_.reset();
        }
    }
    prev_tone_ = tone;
    prev_energy_ = hop.energy;
    return out;
}

}  // namespace kelvor::inband::analysis
