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
constexpr std::uint32_t parts = 6;  // of a window, filtered side by side

// Where part `j` of a window of `n` samples ends: the first n % parts parts are
// one sample longer than the others.
constexpr std::uint32_t part_end(std::uint32_t n, std::uint32_t j) {
    return (j + 1) * (n / parts) + std::min(j + 1, n % parts);
}

// Eight filters advance together; on plain SSE2 the compiler splits this into
// two four-wide halves, which is still one pass over the samples.
typedef float lane8 __attribute__((vector_size(lanes * sizeof(float))));
typedef double pair2 __attribute__((vector_size(2 * sizeof(double))));
typedef double quad4 __attribute__((vector_size(4 * sizeof(double))));
// Eight floats read in place from a table, at any float's alignment.
typedef float lane8_in __attribute__((vector_size(lanes * sizeof(float)), aligned(alignof(float)), may_alias));

std::size_t padded(std::size_t n) { return (n + lanes - 1) / lanes * lanes; }

// Sine and cosine of an angle given in turns, from a table of 256 points on the
// circle and a short series for the rest (under 1/512 turn): as close as the
// library's, at a fraction of its cost on the per-hop paths.
constexpr int steps = 256;
struct Turn {
    double sin[steps];
    double cos[steps];
};
const Turn turn_table = [] {
    Turn t{};
    for (int k = 0; k < steps; ++k) {
        t.sin[k] = std::sin(two_pi * k / steps);
        t.cos[k] = std::cos(two_pi * k / steps);
    }
    return t;
}();

struct SinCos {
    double sin;
    double cos;
};

SinCos sin_cos_turns(double turns) {
    const double t = turns * steps;
    const auto nearest = static_cast<std::int64_t>(t >= 0 ? t + 0.5 : t - 0.5);
    const double r = (t - static_cast<double>(nearest)) * (two_pi / steps);
    const double r2 = r * r;
    const double sr = r * (1 + r2 * (-1.0 / 6 + r2 * (1.0 / 120 + r2 * (-1.0 / 5040))));
    const double cr = 1 + r2 * (-1.0 / 2 + r2 * (1.0 / 24 + r2 * (-1.0 / 720)));
    const auto i = static_cast<std::size_t>(nearest & (steps - 1));
    return {turn_table.sin[i] * cr + turn_table.cos[i] * sr, turn_table.cos[i] * cr - turn_table.sin[i] * sr};
}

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
    return std::fabs(sin_cos_turns(l / 2).sin / x / (1 - l * l));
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
        // Carries of the parts' states to the window's end: the recursion's
        // matrix [[c, -1], [1, 0]] raised to the samples that follow each part,
        // in the float coefficient the filters run with.
        carry_.assign(groups * 4 * (parts - 1), 0);
        for (std::size_t k = 0; k < groups; ++k) {
            const double c = coef_[k];
            double p[4] = {1, 0, 0, 1};  // identity
            std::uint32_t done = 0;
            for (int part = parts - 2; part >= 0; --part) {
                const std::uint32_t want = n - part_end(n, static_cast<std::uint32_t>(part));
                for (; done < want; ++done) {
                    const double n0 = c * p[0] - p[2], n1 = c * p[1] - p[3];
                    p[2] = p[0];
                    p[3] = p[1];
                    p[0] = n0;
                    p[1] = n1;
                }
                const std::size_t base = (k / lanes) * lanes * 4 * (parts - 1) +
                                         static_cast<std::size_t>(part) * 4 * lanes + k % lanes;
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
    history_.assign(std::size_t{n_} + (2 + spare_hops) * h_, 0);
    ring_.assign((n_ + h_ - 1) / h_, 0);
    windowed_.assign(n_, 0);
    earlier_.assign(n_, 0);
    cur_re_.assign(groups, 0);
    cur_im_.assign(groups, 0);
    mag2_.assign(groups, 0);
    prev_re_.assign(groups, 0);
    prev_im_.assign(groups, 0);
}

double Analyzer::window_sum() const { return t_->sum_w_; }
double Analyzer::window_sum_squares() const { return t_->sum_w2_; }

Analyzer::Fed Analyzer::feed(std::span<const std::int16_t> samples) {
    const std::size_t take = std::min<std::size_t>(samples.size(), h_ - fill_);
    fill_energy_ += vad::copy_sum_of_squares(samples.first(take), history_.data() + base_ + n_ + h_ + fill_);
    fill_ += static_cast<std::uint32_t>(take);
    if (fill_ < h_) return {take, false};
    complete_hop();
    return {take, true};
}

bool Analyzer::push(std::int16_t sample) {
    history_[base_ + n_ + h_ + fill_] = static_cast<float>(sample);
    fill_energy_ += static_cast<std::uint64_t>(std::int32_t{sample} * sample);
    if (++fill_ < h_) return false;
    complete_hop();
    return true;
}

void Analyzer::complete_hop() {
    // The samples move back to the start only once the spare hops are used up.
    base_ += h_;
    if (base_ + n_ + 2 * h_ > history_.size()) {
        std::memmove(history_.data(), history_.data() + base_, (std::size_t{n_} + h_) * sizeof(float));
        base_ = 0;
    }
    ring_sum_ += fill_energy_ - ring_[ring_at_];
    ring_[ring_at_] = fill_energy_;
    if (++ring_at_ == ring_.size()) ring_at_ = 0;
    hop_mean_square_ = static_cast<double>(fill_energy_) / h_;
    ++hops_;
    fill_ = 0;
    fill_energy_ = 0;
}

// Eight filters fit one AVX register where the CPU has it; elsewhere two SSE
// halves. Without fused multiply-add both give the same results. The CPU is asked
// once, at the first window, not by a resolver while the program is being loaded:
// such a resolver runs before any runtime is up, and one a sanitizer instrumented
// fails there.
namespace {
bool has_avx2() {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}
}  // namespace

void Analyzer::evaluate(const float* s, float* re, float* im, bool current) {
    if (has_avx2()) evaluate_avx2(s, re, im, current);
    else evaluate_baseline(s, re, im, current);
}

__attribute__((target("avx2"))) void Analyzer::evaluate_avx2(const float* s, float* re, float* im, bool current) {
    evaluate_body(s, re, im, current);
}

void Analyzer::evaluate_baseline(const float* s, float* re, float* im, bool current) {
    evaluate_body(s, re, im, current);
}

// Compiled into each of the two above, for the instructions each may use.
[[gnu::always_inline]] inline void Analyzer::evaluate_body(const float* s, float* re, float* im, bool current) {
    // Locals only: the lane stores below are byte copies, which the compiler
    // must otherwise assume may change any member it reads.
    const Tables& t = *t_;
    const std::uint32_t n = n_;
    const float* const win = t.w_.data();
    float* const x = current ? windowed_.data() : earlier_.data();
    lane8 acc = {};
    std::uint32_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        lane8 raw, w;
        std::memcpy(&raw, s + i, sizeof raw);
        std::memcpy(&w, win + i, sizeof w);
        const lane8 v = raw * w;
        std::memcpy(x + i, &v, sizeof v);
        acc += v * v;
    }
    double power = 0;
    for (; i < n; ++i) {
        x[i] = win[i] * s[i];
        power += static_cast<double>(x[i]) * x[i];
    }
    // The lanes joined in pairs, not one after another: the sum is waited for.
    const quad4 halves = __builtin_convertvector(__builtin_shufflevector(acc, acc, 0, 1, 2, 3), quad4) +
                         __builtin_convertvector(__builtin_shufflevector(acc, acc, 4, 5, 6, 7), quad4);
    power += (halves[0] + halves[2]) + (halves[1] + halves[3]);
    if (current) power_ = t.sum_w2_ > 0 ? power / t.sum_w2_ : 0;

    // The recursion is one long dependency chain per filter; running the
    // window's parts side by side and joining them afterwards (each part's
    // state carried to the window's end by a power of the recursion's matrix)
    // keeps the arithmetic units busy. Six chains are as many as the registers
    // hold with the coefficients and the sample in flight.
    static_assert(parts == 6);
    const std::uint32_t q = n / parts;
    const std::uint32_t longer = n % parts;  // parts with one sample more
    const float* const xa = x;
    const float* const xb = x + part_end(n, 0);
    const float* const xc = x + part_end(n, 1);
    const float* const xd = x + part_end(n, 2);
    const float* const xe = x + part_end(n, 3);
    const float* const xf = x + part_end(n, 4);
    const std::size_t groups = t.coef_.size();
    const float* const carries = t.carry_.data();
    double* const mag2 = mag2_.data();
    for (std::size_t g = 0; g < groups; g += lanes) {
        lane8 c;
        std::memcpy(&c, t.coef_.data() + g, sizeof c);
        lane8 a1 = {}, a2 = {}, b1 = {}, b2 = {}, c1 = {}, c2 = {}, d1 = {}, d2 = {}, e1 = {}, e2 = {}, f1 = {},
              f2 = {};
        const auto step = [&c](lane8& s1, lane8& s2, float in) {
            const lane8 s0 = (in - s2) + c * s1;
            s2 = s1;
            s1 = s0;
        };
        // Two samples a round, the newest state landing in the other register
        // each time: no copies between the states, which would take the
        // registers the six chains need.
        const auto two = [&c](lane8& s1, lane8& s2, const float* in) {
            s2 = (in[0] - s2) + c * s1;
            s1 = (in[1] - s1) + c * s2;
        };
        std::uint32_t k = 0;
        for (; k + 2 <= q; k += 2) {
            two(a1, a2, xa + k);
            two(b1, b2, xb + k);
            two(c1, c2, xc + k);
            two(d1, d2, xd + k);
            two(e1, e2, xe + k);
            two(f1, f2, xf + k);
        }
        if (k < q) {
            step(a1, a2, xa[k]);
            step(b1, b2, xb[k]);
            step(c1, c2, xc[k]);
            step(d1, d2, xd[k]);
            step(e1, e2, xe[k]);
            step(f1, f2, xf[k]);
        }
        if (longer > 0) step(a1, a2, xa[q]);
        if (longer > 1) step(b1, b2, xb[q]);
        if (longer > 2) step(c1, c2, xc[q]);
        if (longer > 3) step(d1, d2, xd[q]);
        if (longer > 4) step(e1, e2, xe[q]);
        // m[4j..4j+3]: the carry of part j to the window's end, read where it is used.
        const lane8_in* const m = reinterpret_cast<const lane8_in*>(carries + g * 4 * (parts - 1));
        // Summed as a tree, so the results wait on four additions, not ten.
        const lane8 s1 = ((f1 + m[0] * a1) + (m[1] * a2 + m[4] * b1)) +
                         ((m[5] * b2 + m[8] * c1) + (m[9] * c2 + m[12] * d1)) +
                         ((m[13] * d2 + m[16] * e1) + m[17] * e2);
        const lane8 s2 = ((f2 + m[2] * a1) + (m[3] * a2 + m[6] * b1)) +
                         ((m[7] * b2 + m[10] * c1) + (m[11] * c2 + m[14] * d1)) +
                         ((m[15] * d2 + m[18] * e1) + m[19] * e2);
        lane8 cw, sw;
        std::memcpy(&cw, t.cos_.data() + g, sizeof cw);
        std::memcpy(&sw, t.sin_.data() + g, sizeof sw);
        const lane8 r = s1 - cw * s2;
        const lane8 j = sw * s2;
        std::memcpy(re + g, &r, sizeof r);
        std::memcpy(im + g, &j, sizeof j);
        if (current) {
            // |X|^2 in double, as the readings square them.
            const quad4 rl = __builtin_convertvector(__builtin_shufflevector(r, r, 0, 1, 2, 3), quad4);
            const quad4 rh = __builtin_convertvector(__builtin_shufflevector(r, r, 4, 5, 6, 7), quad4);
            const quad4 il = __builtin_convertvector(__builtin_shufflevector(j, j, 0, 1, 2, 3), quad4);
            const quad4 ih = __builtin_convertvector(__builtin_shufflevector(j, j, 4, 5, 6, 7), quad4);
            const quad4 lo = rl * rl + il * il;
            const quad4 hi = rh * rh + ih * ih;
            std::memcpy(mag2 + g, &lo, sizeof lo);
            std::memcpy(mag2 + g + 4, &hi, sizeof hi);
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
            evaluate(history_.data() + base_, prev_re_.data(), prev_im_.data(), false);
            prev_hop_ = hops_ - 1;
        } else {
            prev_hop_ = 0;
        }
        evaluate(history_.data() + base_ + h_, cur_re_.data(), cur_im_.data(), true);
        cur_hop_ = hops_;
    }
    return Window(*this, power_);
}

Reading Window::reading(std::size_t k) const {
    const Analyzer& a = *a_;
    Reading r;
    const double re = a.cur_re_[k];
    const double im = a.cur_im_[k];
    r.magnitude = std::sqrt(re * re + im * im);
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
    Complex out[2];
    probe_both(f1, f2, out, true);
    out1 = out[0];
    out2 = out[1];
}

void Window::probe_magnitudes(double f1, double f2, double& m1, double& m2) const {
    Complex out[2];
    probe_both(f1, f2, out, false);
    m1 = std::sqrt(out[0].re * out[0].re + out[0].im * out[0].im);
    m2 = std::sqrt(out[1].re * out[1].re + out[1].im * out[1].im);
}

void Window::probe_both(double f1, double f2, Complex out[2], bool referred) const {
    const Analyzer& a = *a_;
    const double turns[2] = {f1 / a.rate_, f2 / a.rate_};
    double sw[2], cw[2];
    for (int k = 0; k < 2; ++k) {
        const SinCos sc = sin_cos_turns(turns[k]);
        sw[k] = sc.sin;
        cw[k] = sc.cos;
    }
    const std::uint32_t n = a.n_;
    const float* x = a.windowed_.data();
    // Both filters advance in one register, over the window's fifths side by
    // side (the recursion is one long dependency chain otherwise); the fifths'
    // states are then joined from the first, each carried over the next fifth
    // by the recursion's matrix power [[U(m), -U(m-1)], [U(m-1), -U(m-2)]],
    // U(k) = sin((k+1)w) / sin w.
    const bool split = std::abs(sw[0]) > 1e-6 && std::abs(sw[1]) > 1e-6 && n >= 10;
    const std::uint32_t q = split ? n / 5 : 0;
    const pair2 c = {2 * cw[0], 2 * cw[1]};
    pair2 a1 = {}, a2 = {}, b1 = {}, b2 = {}, c1 = {}, c2 = {}, d1 = {}, d2 = {}, e1 = {}, e2 = {};
    const auto step = [&c](pair2& s1, pair2& s2, float in) {
        const pair2 s0 = (in - s2) + c * s1;
        s2 = s1;
        s1 = s0;
    };
    // Two samples a round, the newest state in the other register each time,
    // so no state is copied.
    const auto two = [&c](pair2& s1, pair2& s2, const float* in) {
        s2 = (in[0] - s2) + c * s1;
        s1 = (in[1] - s1) + c * s2;
    };
    std::uint32_t i = 0;
    for (; i + 2 <= q; i += 2) {
        two(a1, a2, x + i);
        two(b1, b2, x + q + i);
        two(c1, c2, x + 2 * q + i);
        two(d1, d2, x + 3 * q + i);
        two(e1, e2, x + 4 * q + i);
    }
    if (i < q) {
        step(a1, a2, x[i]);
        step(b1, b2, x[q + i]);
        step(c1, c2, x[2 * q + i]);
        step(d1, d2, x[3 * q + i]);
        step(e1, e2, x[4 * q + i]);
    }
    for (i = 5 * q; i < n; ++i) step(e1, e2, x[i]);
    for (int k = 0; k < 2; ++k) {
        double t1 = e1[k], t2 = e2[k];
        if (split) {
            // Carries over a fifth, and over the last fifth, which may be longer.
            struct Carry {
                double u, u1, u2;  // U(m), U(m-1), U(m-2)
                void apply(double& s1, double& s2) const {
                    const double n1 = u * s1 - u1 * s2;
                    s2 = u1 * s1 - u2 * s2;
                    s1 = n1;
                }
            };
            const auto carry = [&](std::uint32_t m) {
                const SinCos mw = sin_cos_turns(m * turns[k]);
                const double inv = 1 / sw[k];
                return Carry{(mw.sin * cw[k] + mw.cos * sw[k]) * inv, mw.sin * inv, (mw.sin * cw[k] - mw.cos * sw[k]) * inv};
            };
            const Carry fifth = carry(q);
            const Carry rest = n == 5 * q ? fifth : carry(n - 4 * q);
            double s1 = a1[k], s2 = a2[k];
            fifth.apply(s1, s2);
            s1 += b1[k], s2 += b2[k];
            fifth.apply(s1, s2);
            s1 += c1[k], s2 += c2[k];
            fifth.apply(s1, s2);
            s1 += d1[k], s2 += d2[k];
            rest.apply(s1, s2);
            t1 += s1, t2 += s2;
        }
        const double re = t1 - cw[k] * t2;
        const double im = sw[k] * t2;
        if (!referred) {
            out[k] = {re, im};
            continue;
        }
        const SinCos ref = sin_cos_turns(turns[k] * (n - 1));
        out[k] = {re * ref.cos + im * ref.sin, im * ref.cos - re * ref.sin};
    }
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
