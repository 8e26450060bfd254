// The recurrent neurons' passes (nn/recurrent_pass.hpp) on every kernel this
// machine runs, against a scalar reference written from the contract (the
// synaptic step with alpha 0, the feedback's sums, the dense product, the
// float64 sums in their stated order), bit for bit: every reset, with and
// without a bias, each gradient given or absent, time-major and C-ordered
// results, currents whose features are not contiguous, uneven shapes, 1, 2,
// 3 and 7 threads; spikes0 that are not 0/1 reported. The surrogate is
// fast_sigmoid, whose share is plain float32 arithmetic. Built without Python
// and run by ctest (under qemu for aarch64).
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "nn/recurrent_pass.hpp"
#include "tests/native/native_check.hpp"

namespace {

using namespace snn::nn;
using native_check::check;
using native_check::same_bits;

std::vector<float> floats(const std::vector<double> &values) { return {values.begin(), values.end()}; }

// Strictly above: a membrane exactly at the threshold does not spike, and a NaN gives 0.
float heaviside(float v) { return v > 0.0f ? 1.0f : 0.0f; }

struct Case {
    Index B, T, D;
    LifReset reset;
    bool bias, grad_spikes, grad_membranes, time_major;
    int threads;
};

// A (B, T, D) result array, time-major in memory or C-ordered, read back as [b][t][d].
struct Sequence {
    Index B, T, D;
    bool time_major;
    std::vector<float> data;
    // The fill of 99 makes an element the kernel leaves unwritten show up as a mismatch.
    Sequence(Index b, Index t, Index d, bool tm) : B(b), T(t), D(d), time_major(tm), data(static_cast<std::size_t>(b * t * d), 99.0f) {}
    Index strides(int axis) const {
        const Index item = Index{sizeof(float)};
        if (axis == 2) return item;
        if (time_major) return axis == 0 ? D * item : B * D * item;
        return axis == 0 ? T * D * item : D * item;
    }
    float at(Index b, Index t, Index d) const {
        return data[static_cast<std::size_t>((b * strides(0) + t * strides(1)) / Index{sizeof(float)} + d)];
    }
    WriteArray3 write() { return {reinterpret_cast<char *>(data.data()), {strides(0), strides(1), strides(2)}}; }
    ReadArray3 read() const { return {reinterpret_cast<const char *>(data.data()), {strides(0), strides(1), strides(2)}}; }
    std::vector<float> values() const {  // in [b][t][d] order
        std::vector<float> out;
        for (Index b = 0; b < B; ++b)
            for (Index t = 0; t < T; ++t)
                for (Index d = 0; d < D; ++d) out.push_back(at(b, t, d));
        return out;
    }
};

// Runs the scalar forward, then the kernel's, then both backwards on the same inputs. The
// reference fixes the order of its float operations, because a reordered sum can round differently
// and the comparison is of bits.
void test(const NeuronKernel &kernel, const Case &c) {
    const Index B = c.B, T = c.T, D = c.D, item = Index{sizeof(float)};
    const std::string where = std::string(kernel.name) + " " + std::to_string(B) + "x" + std::to_string(T) + "x"
                              + std::to_string(D) + " reset " + std::to_string(static_cast<int>(c.reset))
                              + (c.bias ? " bias" : "") + (c.grad_spikes ? " dL/ds" : "")
                              + (c.grad_membranes ? " dL/dm" : "") + (c.time_major ? " time-major" : "")
                              + " threads " + std::to_string(c.threads);
    std::mt19937 random(static_cast<unsigned>(B * 131 + T * 17 + D));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::bernoulli_distribution fires(0.3);
    const auto at = [](Index i) { return static_cast<std::size_t>(i); };
    // Currents (B, T, D) stored with a gap after every feature, so that their rows are not contiguous.
    std::vector<float> x(at(B * T * D * 2)), w(at(D * D)), columns(at(D * D)), bias(at(D)), beta(at(D)), thr(at(D));
    std::vector<float> s0(at(B * D)), m0(at(B * D)), gs(at(B * T * D)), gm(at(B * T * D));
    // The gaps are filled with random numbers too, so a kernel that ignored the feature stride
    // would read wrong currents.
    for (float &v : x) v = 0.35f + 0.5f * normal(random);
    for (float &v : w) v = 0.3f * normal(random);
    // columns is w transposed: w holds the weights into neuron n as row n, columns those out of
    // neuron k as row k. With D = 7, w[2 * 7 + 4] = w[18] lands in columns[4 * 7 + 2] =
    // columns[30].
    for (Index n = 0; n < D; ++n)
        for (Index k = 0; k < D; ++k) columns[at(k * D + n)] = w[at(n * D + k)];
    for (float &v : bias) v = 0.1f * normal(random);
    for (Index d = 0; d < D; ++d) {
        beta[at(d)] = 0.5f + 0.4f * static_cast<float>(d % 5) / 4.0f;
        thr[at(d)] = 0.8f + 0.1f * static_cast<float>(d % 3);
    }
    for (float &v : s0) v = fires(random) ? 1.0f : 0.0f;
    for (float &v : m0) v = normal(random);
    for (float &v : gs) v = normal(random);
    for (float &v : gm) v = normal(random);
    const auto X = [&](Index b, Index t, Index d) { return x[at(((b * T + t) * D + d) * 2)]; };
    const auto GS = [&](Index b, Index t, Index d) { return gs[at((b * T + t) * D + d)]; };
    const auto GM = [&](Index b, Index t, Index d) { return gm[at((b * T + t) * D + d)]; };
    const float k_slope = 25.0f;

    // The reference forward: per row, per step, x' = x + (b + selected columns), then the step.
    std::vector<float> ms(at(B * T * D)), ss(at(B * T * D)), drive(at(B * T * D));
    const auto idx = [&](Index b, Index t, Index d) { return at((b * T + t) * D + d); };
    for (Index b = 0; b < B; ++b) {
        std::vector<float> syn(at(D), 0.0f);
        for (Index t = 0; t < T; ++t) {
            for (Index n = 0; n < D; ++n) {
                // The bias comes first, then the columns in rising k, and the current is added
                // last; another order could round to other bits.
                float fb = c.bias ? bias[at(n)] : 0.0f;
                for (Index k = 0; k < D; ++k) {
                    const float s = t == 0 ? s0[at(b * D + k)] : ss[idx(b, t - 1, k)];
                    if (s == 1.0f) fb = fb + columns[at(k * D + n)];
                }
                drive[idx(b, t, n)] = X(b, t, n) + fb;
            }
            for (Index d = 0; d < D; ++d) {
                const float m_prev = t == 0 ? m0[at(b * D + d)] : ms[idx(b, t - 1, d)];
                // The reset looks at the membrane before this step, so a spike takes effect one
                // step later. With beta 0.5, threshold 0.8, a previous membrane of 1.0 and a drive
                // of 0.6, charged is 1.1 and subtract leaves 0.3, which does not spike.
                const float r = heaviside(m_prev - thr[at(d)]);
                // The product with alpha 0 is kept rather than dropped: it is a signed zero, and
                // adding it can turn a drive of -0.0 into 0.0.
                syn[at(d)] = 0.0f * syn[at(d)] + drive[idx(b, t, d)];
                const float charged = beta[at(d)] * m_prev + syn[at(d)];
                float m = charged;
                if (c.reset == LifReset::subtract) m = charged - r * thr[at(d)];
                if (c.reset == LifReset::zero) m = charged - charged * r;
                ms[idx(b, t, d)] = m;
                ss[idx(b, t, d)] = heaviside(m - thr[at(d)]);
            }
        }
    }
    RecurrentLayer layer{c.reset, beta.data(), thr.data(), columns.data(), w.data(), c.bias ? bias.data() : nullptr};
    Sequence spikes(B, T, D, c.time_major), membranes(B, T, D, c.time_major);
    RecurrentForwardArrays f{};
    f.currents = {reinterpret_cast<const char *>(x.data()), {T * D * 2 * item, D * 2 * item, 2 * item}};
    f.spikes0 = {reinterpret_cast<const char *>(s0.data()), {D * item, item}};
    f.membrane0 = {reinterpret_cast<const char *>(m0.data()), {D * item, item}};
    f.spikes = spikes.write();
    f.membranes = membranes.write();
    const PassShape shape{B, T, D, c.threads};
    check(recurrent_forward(kernel, layer, shape, f) && same_bits(spikes.values(), ss)
              && same_bits(membranes.values(), ms),
          where + " forward");

    // The reference backward, from the last step; the sums per block of four rows, then the blocks.
    const Index blocks = (B + 3) / 4;
    // -0.0 is the start that changes nothing: -0.0 + x keeps the bits of x, while 0.0 + -0.0 would
    // give 0.0. A weight whose source never spiked therefore ends as -0.0.
    std::vector<float> dx(at(B * T * D)), ds0(at(B * D)), dm0(at(B * D)), dw_rows(at(D * D), -0.0f);
    std::vector<double> sums(at(3 * D), -0.0), block_totals(at(blocks * 3 * D), -0.0);
    // The double sums round according to how rows are grouped, so the groups are fixed at four
    // rows, whatever the thread count: 9 rows give blocks of 4, 4 and 1.
    for (Index block = 0; block < blocks; ++block) {
        const Index r0 = block * 4, r1 = std::min(B, r0 + 4);
        // What a step hands to the one before it: the gradients carried by the membrane and the
        // synaptic current, zero at the last step, and g_s, the gradient of the previous step's
        // spikes.
        std::vector<float> carried_m(at(B * D), 0.0f), carried_i(at(B * D), 0.0f), g_s(at(B * D));
        for (Index t = T - 1; t >= 0; --t) {
            std::vector<double> step(at(3 * D), -0.0);
            // The last step's spikes feed no later step, so without dL/ds they have no gradient at
            // all. The share is then left out rather than added as zero, which could change the
            // sign of a zero.
            const bool share_present = t < T - 1 || c.grad_spikes;
            for (Index b = r0; b < r1; ++b) {
                for (Index d = 0; d < D; ++d) {
                    const float m_prev = t == 0 ? m0[at(b * D + d)] : ms[idx(b, t - 1, d)];
                    const float r = heaviside(m_prev - thr[at(d)]);
                    float local = c.grad_membranes ? GM(b, t, d) : 0.0f, share = 0.0f;
                    if (share_present) {
                        // For earlier steps g_s already holds the feedback from step t + 1 plus
                        // any given dL/ds, so GS is read here just for the last step.
                        const float grad = t == T - 1 ? GS(b, t, d) : g_s[at(b * D + d)];
                        // The fast sigmoid's slope, 1 / (k |m - threshold| + 1)^2, replaces that
                        // of the spike. At a distance of 0.04 and k = 25, q is 2 and the share a
                        // quarter of grad.
                        const float e = std::fabs(ms[idx(b, t, d)] - thr[at(d)]), q = k_slope * e + 1.0f;
                        share = grad / (q * q);
                        local = local + share;
                    }
                    const float lam_m = local + carried_m[at(b * D + d)];
                    // mu is the gradient at charged, with r held constant. The zero reset
                    // multiplies charged by 1 - r, so a neuron being reset passes nothing back;
                    // subtract and none pass lam_m whole.
                    const float mu = c.reset == LifReset::zero ? (1.0f - r) * lam_m : lam_m;
                    const float lam_i = (0.0f + mu) + carried_i[at(b * D + d)];
                    // The sums are three runs of D: the bias gradient, then beta's, then the
                    // threshold's. Each product is made in float32 and widened before it is added.
                    step[at(d)] = step[at(d)] + static_cast<double>(lam_i * 1.0f);
                    step[at(D + d)] = step[at(D + d)] + static_cast<double>(mu * m_prev);
                    // The threshold enters twice, each time with a minus sign: in the subtracted
                    // reset, r * threshold, and in the spike, which looks at m - threshold.
                    if (c.reset == LifReset::subtract) step[at(2 * D + d)] += static_cast<double>(0.0f - r * lam_m);
                    if (share_present) step[at(2 * D + d)] += static_cast<double>(0.0f - share);
                    carried_m[at(b * D + d)] = beta[at(d)] * mu;
                    carried_i[at(b * D + d)] = 0.0f * lam_i;
                    dx[idx(b, t, d)] = lam_i;
                    if (t == 0) dm0[at(b * D + d)] = carried_m[at(b * D + d)];
                }
            }
            // Rows are summed within a step, steps within a block, and blocks at the end; the
            // rounding depends on that nesting.
            for (Index i = 0; i < 3 * D; ++i) block_totals[at(block * 3 * D + i)] += step[at(i)];
            for (Index b = r0; b < r1; ++b)
                for (Index k = 0; k < D; ++k) {
                    // The gradient of spike k gathers from each neuron n it feeds, through
                    // w[n][k], so it needs the finished row of dx and comes after the loop over d.
                    float sum = -0.0f;
                    for (Index n = 0; n < D; ++n) sum = sum + dx[idx(b, t, n)] * w[at(n * D + k)];
                    if (t == 0) {
                        ds0[at(b * D + k)] = sum;
                    } else {
                        g_s[at(b * D + k)] = c.grad_spikes ? GS(b, t - 1, k) + sum : sum;
                    }
                }
        }
    }
    for (Index i = 0; i < 3 * D; ++i)
        for (Index block = 0; block < blocks; ++block) sums[at(i)] += block_totals[at(block * 3 * D + i)];
    // dL/dW is stored like columns, source by target, and adds the dx row of a step to each source
    // that fired the step before. Steps run forward here, outside the rows, though the gradients
    // were made backward.
    for (Index t = 0; t < T; ++t)
        for (Index b = 0; b < B; ++b)
            for (Index k = 0; k < D; ++k) {
                const float s = t == 0 ? s0[at(b * D + k)] : ss[idx(b, t - 1, k)];
                if (s == 1.0f)
                    for (Index n = 0; n < D; ++n) dw_rows[at(k * D + n)] = dw_rows[at(k * D + n)] + dx[idx(b, t, n)];
            }

    // The kernel's, with the gradients given as (B, T, D) C-ordered arrays.
    const ReadArray3 none{nullptr, {0, 0, 0}};
    const auto sequence = [&](const std::vector<float> &v) {
        return ReadArray3{reinterpret_cast<const char *>(v.data()), {T * D * item, D * item, item}};
    };
    Sequence grad_x(B, T, D, c.time_major);
    // Filled with 9 so that a result left unwritten, or added to instead of overwritten, is seen.
    std::vector<float> got_ds0(at(B * D), 9.0f), got_dm0(at(B * D), 9.0f), got_dw(at(D * D), 9.0f);
    std::vector<double> got_sums(at(3 * D), 9.0);
    RecurrentBackwardArrays a{};
    a.grad_spikes = c.grad_spikes ? sequence(gs) : none;
    a.grad_membranes = c.grad_membranes ? sequence(gm) : none;
    a.spikes = spikes.read();
    a.membranes = membranes.read();
    a.spikes0 = f.spikes0;
    a.membrane0 = f.membrane0;
    a.grad_currents = grad_x.write();
    a.grad_spikes0 = got_ds0.data();
    a.grad_membrane0 = got_dm0.data();
    a.grad_weight_rows = got_dw.data();
    a.sums = got_sums.data();
    const SurrogateSettings surrogate{SurrogateKind::fast_sigmoid, k_slope, 0.0f};
    check(recurrent_backward(kernel, layer, surrogate, shape, a), where + " backward ran");
    check(same_bits(grad_x.values(), dx), where + " dL/dcurrents");
    check(same_bits(got_ds0, ds0) && same_bits(got_dm0, dm0), where + " dL/dspikes0, dL/dmembrane0");
    check(same_bits(got_dw, dw_rows), where + " dL/dW");
    check(same_bits(floats(got_sums), floats(sums)) && std::memcmp(got_sums.data(), sums.data(), sums.size() * 8) == 0,
          where + " dL/db, dL/dbeta, dL/dthreshold");

    // f.spikes0 points into s0, so the change reaches the pass without a new view. It comes last
    // because the backward pass reads the same spikes.
    s0[0] = 0.5f;
    check(!recurrent_forward(kernel, layer, shape, f), where + " spikes0 of 0.5 reported");
}

// Rows of W holding an infinity or a NaN give NaN drives (inf * 0) whatever spikes, as a dense
// product does; the other rows keep the selected sums' bits. Forward only, subtract reset.
void test_nonfinite_rows(const NeuronKernel &kernel, int threads) {
    const Index B = 6, T = 5, D = 9, item = Index{sizeof(float)};
    const auto at = [](Index i) { return static_cast<std::size_t>(i); };
    std::mt19937 random(91);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> x(at(B * T * D)), w(at(D * D)), columns(at(D * D)), beta(at(D), 0.8f), thr(at(D), 0.7f);
    std::vector<float> s0(at(B * D), 0.0f), m0(at(B * D), 0.0f);
    for (float &v : x) v = 0.4f + 0.5f * normal(random);
    for (float &v : w) v = 0.3f * normal(random);
    // Rows 2, 5 and 7 are spoiled, in columns 4, 0 and 3. The initial spikes are 0, so inf * 0
    // makes a NaN from the first step on.
    w[at(2 * D + 4)] = INFINITY;
    w[at(5 * D + 0)] = NAN;
    w[at(7 * D + 3)] = -INFINITY;
    for (Index n = 0; n < D; ++n)
        for (Index k = 0; k < D; ++k) columns[at(k * D + n)] = w[at(n * D + k)];
    std::vector<float> ms(at(B * T * D)), ss(at(B * T * D));
    const auto idx = [&](Index b, Index t, Index d) { return at((b * T + t) * D + d); };
    for (Index b = 0; b < B; ++b) {
        for (Index t = 0; t < T; ++t) {
            std::vector<float> drive(at(D));
            for (Index n = 0; n < D; ++n) {
                bool finite_row = true;
                for (Index k = 0; k < D; ++k) finite_row = finite_row && std::isfinite(w[at(n * D + k)]);
                // Starting from -0.0 keeps the bits of x when nothing fired, even for a current of
                // -0.0.
                float fb = -0.0f;
                for (Index k = 0; k < D; ++k) {
                    const float s = t == 0 ? s0[at(b * D + k)] : ss[idx(b, t - 1, k)];
                    if (!finite_row) fb = fb + w[at(n * D + k)] * s;
                    else if (s == 1.0f) fb = fb + columns[at(k * D + n)];
                }
                // Swapping the operands can matter only for which NaN comes out, and the membrane
                // comparison below takes one NaN for another.
                drive[at(n)] = finite_row ? x[idx(b, t, n)] + fb : fb + x[idx(b, t, n)];
            }
            for (Index d = 0; d < D; ++d) {
                const float m_prev = t == 0 ? m0[at(b * D + d)] : ms[idx(b, t - 1, d)];
                const float m = (beta[at(d)] * m_prev + drive[at(d)]) - heaviside(m_prev - thr[at(d)]) * thr[at(d)];
                ms[idx(b, t, d)] = m;
                // A NaN membrane never counts as above the threshold, so the spoiled neurons send
                // no spikes and the finite rows stay free of NaN.
                ss[idx(b, t, d)] = heaviside(m - thr[at(d)]);
            }
        }
    }
    RecurrentLayer layer{LifReset::subtract, beta.data(), thr.data(), columns.data(), w.data(), nullptr};
    Sequence spikes(B, T, D, false), membranes(B, T, D, false);
    RecurrentForwardArrays f{};
    f.currents = {reinterpret_cast<const char *>(x.data()), {T * D * item, D * item, item}};
    f.spikes0 = {reinterpret_cast<const char *>(s0.data()), {D * item, item}};
    f.membrane0 = {reinterpret_cast<const char *>(m0.data()), {D * item, item}};
    f.spikes = spikes.write();
    f.membranes = membranes.write();
    bool same = recurrent_forward(kernel, layer, {B, T, D, threads}, f) && same_bits(spikes.values(), ss);
    const std::vector<float> got = membranes.values();
    for (std::size_t i = 0; i < got.size(); ++i) {
        same = same && (std::isnan(got[i]) ? std::isnan(ms[i]) : same_bits({got[i]}, {ms[i]}));
    }
    // These are features 2 and 5 of the first row at the first step: the NaN must be there before
    // anything has spiked, which adding selected columns alone would not give.
    check(same && std::isnan(got[at(2)]) && std::isnan(got[at(5)]),
          std::string(kernel.name) + " rows of W not finite, threads " + std::to_string(threads));
}

} // namespace

int main() {
    return native_check::on_every_kernel("recurrent passes", [](const NeuronKernel &kernel) {
        const struct {
            Index B, T, D;
        } shapes[] = {{1, 1, 1}, {5, 4, 7}, {9, 11, 19}, {4, 6, 40}};
        for (const auto &s : shapes)
            for (LifReset reset : {LifReset::none, LifReset::subtract, LifReset::zero})
                for (int gradients = 0; gradients < 4; ++gradients)
                    for (int threads : {1, 2, 3, 7}) {
                        // The two low bits choose the gradients: 0 none, 1 spikes, 2 membranes, 3
                        // both. Bias and layout ride on the same loops: no bias for 1, time-major
                        // for 1, 3 and 7 threads, C order for 2.
                        const bool spikes_given = gradients & 1, membranes_given = (gradients & 2) != 0;
                        test(kernel, {s.B, s.T, s.D, reset, gradients != 1, spikes_given, membranes_given,
                                      threads % 2 == 1, threads});
                    }
        for (int threads : {1, 3}) test_nonfinite_rows(kernel, threads);
    });
}
