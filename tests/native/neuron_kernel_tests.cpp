// The neuron drivers and every step (Leaky, LIFNode, Synaptic, Cuba, Lsnn) on every kernel this
// machine runs, against scalar references written from the steps'
// contracts, bit for bit: time-major, C-ordered and strided layouts, every
// surrogate, and 1, 2, 3 and 7 threads on shapes that do not divide evenly.
// Built without Python and run by ctest (under qemu for aarch64 in CI).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nn/neuron_kernels.hpp"

namespace {

using namespace snn::nn;

// Raised by check and turned into the exit status by main. A failing check doesn't stop the run,
// so one run lists every mismatch across kernels, shapes, layouts and thread counts.
int failures = 0;

void check(bool ok, const std::string &what) {
    if (!ok) {
        ++failures;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

// Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different, while two
// NaNs with the same bits count as equal. That is why the references below take care over the sign
// of a zero. The sizes are compared first so that memcmp doesn't read past the shorter vector.
bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A (B, T, D) array of floats in one of three layouts; element (b, t, d) at at(b, t, d).
struct Sequence {
    Index B, T, D;
    int layout;  // 0: C order, 1: time-major, 2: C order with every other float
    std::vector<float> memory;

    // Layout 2 takes twice the floats, since every element is followed by a gap. The memory starts
    // as zeros, which test_cuba relies on when it passes an untouched Sequence as a gradient of
    // zeros.
    Sequence(Index b, Index t, Index d, int l) : B(b), T(t), D(d), layout(l), memory(static_cast<std::size_t>(b * t * d * (l == 2 ? 2 : 1))) {}

    // Gives a position in floats, not bytes, and has to agree with stride(). With B=2, T=3, D=4,
    // element (1, 0, 0) is at 12 in C order, at 4 in time-major order, where the rows of one step
    // lie next to each other, and at 24 when every other float is skipped.
    Index index(Index b, Index t, Index d) const {
        if (layout == 1) {
            return (t * B + b) * D + d;
        }
        return ((b * T + t) * D + d) * (layout == 2 ? 2 : 1);
    }
    float &at(Index b, Index t, Index d) { return memory[static_cast<std::size_t>(index(b, t, d))]; }
    float at(Index b, Index t, Index d) const { return memory[static_cast<std::size_t>(index(b, t, d))]; }
    // The byte step along one axis, the same arithmetic as index() times the size of a float. With
    // B=2, T=3, D=4 the strides are 48, 16, 4 in layout 0, then 16, 32, 4 in layout 1 and 96, 32,
    // 8 in layout 2. A change to index() needs the same change here, or the kernels and the
    // references would address different elements.
    Index stride(int axis) const {
        const Index item = static_cast<Index>(sizeof(float)) * (layout == 2 ? 2 : 1);
        if (layout == 1) {
            return axis == 0 ? D * 4 : axis == 1 ? B * D * 4 : 4;
        }
        return axis == 0 ? T * D * item : axis == 1 ? D * item : item;
    }
    // The view points into `memory`, so the Sequence has to outlive every kernel call that uses
    // it.
    ReadArray3 read() const {
        return {reinterpret_cast<const char *>(memory.data()), {stride(0), stride(1), stride(2)}};
    }
    WriteArray3 write() { return {reinterpret_cast<char *>(memory.data()), {stride(0), stride(1), stride(2)}}; }
    // Copies the elements out in C order whatever the layout, leaving out the gaps of layout 2.
    // The references write C order too, so a single expected vector serves all three layouts.
    std::vector<float> values() const {
        std::vector<float> out;
        for (Index b = 0; b < B; ++b)
            for (Index t = 0; t < T; ++t)
                for (Index d = 0; d < D; ++d) out.push_back(at(b, t, d));
        return out;
    }
};

// Views a packed (B, D) vector: rows are D*4 bytes apart, 28 for D=7, and elements 4 bytes apart.
// Initial states go through here, so they stay packed even when the sequences are strided.
ReadArray2 read2(const std::vector<float> &rows, Index D) {
    return {reinterpret_cast<const char *>(rows.data()), {D * 4, 4}};
}

// The comparison is strict: a membrane exactly at its threshold doesn't fire. The LIFNode step
// fires at equality, so node_reference makes its own comparison instead of calling this.
float H(float v) { return v > 0.0f ? 1.0f : 0.0f; }

// The random inputs of one test case. `x` is the input, `grad_a` and `grad_b` are gradients
// arriving at the outputs; each test decides which output gets which. `initial` has one value per
// row and feature, `decay` and `threshold` one per feature.
struct Problem {
    Index B, T, D;
    Sequence x, grad_a, grad_b;
    std::vector<float> initial, decay, threshold;

    Problem(Index b, Index t, Index d, int layout, unsigned seed)
        : B(b), T(t), D(d), x(b, t, d, layout), grad_a(b, t, d, layout), grad_b(b, t, d, layout),
          initial(static_cast<std::size_t>(b * d)), decay(static_cast<std::size_t>(d)),
          threshold(static_cast<std::size_t>(d)) {
        // The tests derive the seed from the shape alone, leaving out layout and thread count, so
        // the same numbers pass through every layout and every split of the work.
        std::mt19937 random(seed);
        std::normal_distribution<float> normal(0.3f, 0.7f);
        std::uniform_real_distribution<float> uniform(0.5f, 1.0f);
        // Values are drawn in logical (b, t, d) order and stored through at(), which keeps the
        // draws independent of the layout. Reordering these loops, or the three draws inside,
        // changes every value of the problem.
        for (Index bb = 0; bb < b; ++bb)
            for (Index tt = 0; tt < t; ++tt)
                for (Index dd = 0; dd < d; ++dd) {
                    x.at(bb, tt, dd) = normal(random);
                    grad_a.at(bb, tt, dd) = normal(random);
                    grad_b.at(bb, tt, dd) = normal(random);
                }
        // Initial membranes centre on 0.15 with a spread of 0.35, so some can start above their
        // threshold. That exercises the reset in the first step, where the spike has to be worked
        // out from the initial state.
        for (float &v : initial) v = normal(random) * 0.5f;
        // Decays fall between 0.5 and 1, and thresholds, shifted on the next line, between 0.8 and
        // 1.3. Each feature gets its own, so a kernel that mixes up features gives different bits.
        for (float &v : decay) v = uniform(random);
        for (float &v : threshold) v = uniform(random) + 0.3f;
    }
};

// The surrogate's share, one float32 operation at a time (surrogates.hpp).
float share_of(SurrogateKind kind, float scale, float height, float g, float e) {
    // `g` is the gradient arriving at the spike and `e` the membrane's excess over its threshold.
    // The order of the operations is part of what is checked, since regrouping a product can
    // change its last bit.
    switch (kind) {
    case SurrogateKind::given:
        return g;
    case SurrogateKind::fast_sigmoid: {
        // With scale 25 and an excess of 0.04, w is 2 and the share is a quarter of g. `height`
        // plays no part in this case.
        const float w = scale * std::fabs(e) + 1.0f;
        return g / (w * w);
    }
    case SurrogateKind::atan: {
        // At an excess of 0 the fraction is 1 and the share is height * g. The height is
        // multiplied in before g, and swapping the two could round differently.
        const float u = scale * e;
        return ((1.0f / (1.0f + u * u)) * height) * g;
    }
    case SurrogateKind::sigmoid:
        // The sigmoid has no reference here and would give 0. The tests that call this function
        // don't use it; test_sigmoid_surrogate covers it by other means.
        break;
    }
    return 0.0f;
}

// Leaky forward: membranes and spikes, C-ordered values.
void leaky_reference(const Problem &p, LifReset reset, std::vector<float> &membranes, std::vector<float> &spikes) {
    membranes.assign(static_cast<std::size_t>(p.B * p.T * p.D), 0.0f);
    spikes = membranes;
    for (Index b = 0; b < p.B; ++b)
        for (Index d = 0; d < p.D; ++d) {
            // Each (b, d) pair is a chain of its own: its membrane depends on its own past and on
            // nothing from other rows or features. So this reference can run one chain at a time
            // while a kernel advances many together, and the results still have to agree.
            float m = p.initial[static_cast<std::size_t>(b * p.D + d)];
            const float beta = p.decay[static_cast<std::size_t>(d)], th = p.threshold[static_cast<std::size_t>(d)];
            for (Index t = 0; t < p.T; ++t) {
                // Taken before m is updated, so r is the spike of the previous step, or of the
                // initial membrane at t=0. The reset therefore acts one step after the spike that
                // causes it.
                const float r = H(m - th), x = p.x.at(b, t, d);
                // With beta 0.5, threshold 1, m 3 and input 0.3, the spike r is 1 and the new
                // membrane is 1.8 without a reset, 0.8 with the threshold subtracted and 0.3 with
                // the reset to zero. The zero reset clears the old membrane before it decays, so
                // the new input survives.
                if (reset == LifReset::none) m = beta * m + x;
                else if (reset == LifReset::subtract) m = (beta * m + x) - r * th;
                else m = beta * ((1.0f - r) * m) + x;
                const std::size_t i = static_cast<std::size_t>((b * p.T + t) * p.D + d);
                membranes[i] = m;
                spikes[i] = H(m - th);
            }
        }
}

// Leaky backward, its sums in groups of four rows (neuron_backward.hpp).
void leaky_backward_reference(const Problem &p, LifReset reset, const SurrogateSettings &s, bool spike_gradient,
                              const std::vector<float> &m, const std::vector<float> &sp, std::vector<float> &grad_x,
                              std::vector<float> &grad_initial, std::vector<double> &sums) {
    // Walks the steps from last to first, carrying the gradient of each membrane to the step
    // before. It works from the saved membranes and spikes, and treats the reset spike r as a
    // constant: no gradient flows back through it, only through the surrogate's share.
    const Index B = p.B, T = p.T, D = p.D;
    grad_x.assign(static_cast<std::size_t>(B * T * D), 0.0f);
    grad_initial.assign(static_cast<std::size_t>(B * D), 0.0f);
    // Holds D decay gradients followed by D threshold gradients. Sums start at -0.0 because adding
    // it leaves any value unchanged, a negative zero included; starting at 0.0 would turn a sum of
    // negative zeros positive and fail the bitwise check.
    sums.assign(static_cast<std::size_t>(2 * D), -0.0);
    // Rounds up: 13 rows make 4 groups, the last holding row 12 alone. Adding doubles in another
    // order can change the result, so the groups are fixed by row number and owe nothing to the
    // number of threads.
    const Index groups = (B + 3) / 4;
    std::vector<double> part(static_cast<std::size_t>(groups * 2 * D), -0.0);
    std::vector<float> carried(static_cast<std::size_t>(B * D), 0.0f);
    const auto M = [&](Index b, Index t, Index d) { return m[static_cast<std::size_t>((b * T + t) * D + d)]; };
    const auto S = [&](Index b, Index t, Index d) { return sp[static_cast<std::size_t>((b * T + t) * D + d)]; };
    // Time has to run backwards, since a step reads what the step after it left in `carried`. The
    // order of rows matters as well, because it sets the order of additions inside a group.
    for (Index t = T - 1; t >= 0; --t)
        for (Index b = 0; b < B; ++b)
            for (Index d = 0; d < D; ++d) {
                const float th = p.threshold[static_cast<std::size_t>(d)], beta = p.decay[static_cast<std::size_t>(d)];
                const float init = p.initial[static_cast<std::size_t>(b * D + d)];
                // The membrane that entered this step and, on the next line, the spike that reset
                // it. At t=0 nothing is saved for either, so they come from the initial state,
                // with the same test the forward pass used.
                const float before = t > 0 ? M(b, t - 1, d) : init;
                const float r = t > 0 ? S(b, t - 1, d) : H(init - th);
                float local = p.grad_a.at(b, t, d);
                float share = 0.0f;
                if (spike_gradient) {
                    // The surrogate is evaluated at the membrane after step t, the one that
                    // decided this step's spike. The share joins the membrane's own gradient here
                    // and is taken off the threshold's sum further down.
                    share = share_of(s.kind, s.scale, s.height, p.grad_b.at(b, t, d), M(b, t, d) - th);
                    local = local + share;
                }
                float &c = carried[static_cast<std::size_t>(b * D + d)];
                // The full gradient of the membrane at step t: its local part plus what step t+1
                // sent back. The input enters the membrane with factor 1, so this is also the
                // gradient of the input.
                const float lam = local + c;
                grad_x[static_cast<std::size_t>((b * T + t) * D + d)] = lam;
                double *g = &part[static_cast<std::size_t>((b / 4) * 2 * D)];
                // The sum takes the gradient times whatever beta multiplied in the forward pass.
                // With lam 2, beta 0.5 and a previous membrane of 3, an unreset step adds 6 to the
                // decay's sum and carries 1 back; after a spike, kept is 0 and so are both.
                if (reset == LifReset::zero) {
                    const float kept = 1.0f - r;
                    g[d] += static_cast<double>(lam * (kept * before));
                    c = (lam * beta) * kept;
                } else {
                    g[d] += static_cast<double>(lam * before);
                    c = lam * beta;
                    // The forward pass subtracted r * th, so the threshold's gradient gains -r *
                    // lam. Writing it as a subtraction from 0.0f makes a zero product give +0.0,
                    // where a plain negation could give -0.0 and other bits.
                    if (reset == LifReset::subtract) g[D + d] += static_cast<double>(0.0f - r * lam);
                }
                if (spike_gradient) g[D + d] += static_cast<double>(0.0f - share);
            }
    // After step 0 the carried values have already passed through the decay and the reset, so they
    // are the gradient of the initial membrane as they stand.
    grad_initial = carried;
    for (Index i = 0; i < 2 * D; ++i) {
        // Groups are added in ascending order, again from -0.0. A sum to which no step
        // contributed, such as the threshold's without a reset or a spike gradient, comes out as
        // -0.0.
        double total = -0.0;
        for (Index g = 0; g < groups; ++g) total += part[static_cast<std::size_t>(g * 2 * D + i)];
        sums[static_cast<std::size_t>(i)] = total;
    }
}

// Runs each chain forward and records three values per step: the membrane before the reset (h),
// the spike, and the membrane after the reset (v). Here the reset acts in the same step as the
// spike, unlike in leaky_reference.
void node_reference(const Problem &p, const LifNodeSettings &s, std::vector<float> &h_out, std::vector<float> &s_out,
                    std::vector<float> &v_out) {
    const Index B = p.B, T = p.T, D = p.D;
    h_out.assign(static_cast<std::size_t>(B * T * D), 0.0f);
    s_out = v_out = h_out;
    for (Index b = 0; b < B; ++b)
        for (Index d = 0; d < D; ++d) {
            float v = p.initial[static_cast<std::size_t>(b * D + d)];
            for (Index t = 0; t < T; ++t) {
                const float x = p.x.at(b, t, d);
                // With tau 2, v_reset 0, v 1 and input 1, h is 2 without a leak, 1 when the input
                // decays along with the membrane, and 1.5 when only the membrane does. The no-leak
                // case is tested first, so decay_input has no effect there.
                const float h = !s.leak        ? v + x
                                : s.decay_input ? v + (x - (v - s.v_reset)) / s.tau
                                                : (v - (v - s.v_reset) / s.tau) + x;
                const float spike = h >= s.threshold ? 1.0f : 0.0f;
                // The hard reset picks v_reset or h by multiplying with 0 or 1, while the soft one
                // takes the threshold off h, so any excess above the threshold carries into the
                // next step.
                v = s.hard_reset ? spike * s.v_reset + (1.0f - spike) * h : h - spike * s.threshold;
                const std::size_t i = static_cast<std::size_t>((b * T + t) * D + d);
                h_out[i] = h;
                s_out[i] = spike;
                v_out[i] = v;
            }
        }
}

// The reverse pass of node_reference. `eta` holds the gradient of h for each chain; a step first
// turns the later step's eta into the gradient of v, takes it back through the reset, and then
// adds the surrogate's share.
void node_backward_reference(const Problem &p, const LifNodeSettings &s, const SurrogateSettings &g,
                             const std::vector<float> &h, const std::vector<float> &sp, std::vector<float> &grad_x,
                             std::vector<float> &grad_initial, std::vector<double> &sums) {
    const Index B = p.B, T = p.T, D = p.D;
    // How much of v survives into the next h: 0.6 for tau 2.5. Both leaking forms share this
    // factor, since they differ only in how the input is scaled.
    const float carry = s.leak ? 1.0f - 1.0f / s.tau : 1.0f;
    grad_x.assign(static_cast<std::size_t>(B * T * D), 0.0f);
    std::vector<float> eta(static_cast<std::size_t>(B * D), 0.0f);
    const Index groups = (B + 3) / 4;
    std::vector<double> part(static_cast<std::size_t>(groups * D), -0.0);
    for (Index t = T - 1; t >= 0; --t)
        for (Index b = 0; b < B; ++b)
            for (Index d = 0; d < D; ++d) {
                const std::size_t i = static_cast<std::size_t>((b * T + t) * D + d);
                float &e = eta[static_cast<std::size_t>(b * D + d)];
                // At this point e still belongs to step t+1, or is 0 at the last step, so it must
                // be read before it is overwritten below. `grad_b` is the gradient given for v.
                const float mu = p.grad_b.at(b, t, d) + carry * e;
                float kept = mu;
                // After a spike the hard reset replaces v by a constant, so nothing flows back
                // through it and the threshold's sum gains nothing. The soft reset passes mu on
                // whole and gives the threshold -spike * mu. Under the hard reset the sums
                // therefore stay at -0.0.
                if (s.hard_reset) kept = (1.0f - sp[i]) * mu;
                else part[static_cast<std::size_t>((b / 4) * D + d)] += static_cast<double>(0.0f - sp[i] * mu);
                const float local = share_of(g.kind, g.scale, g.height, p.grad_a.at(b, t, d), h[i] - s.threshold);
                e = local + kept;
                // An input that decays with the membrane was divided by tau on its way into h, so
                // its gradient is too: an e of 5 becomes 2 for tau 2.5. Otherwise the input
                // entered with factor 1.
                grad_x[i] = s.leak && s.decay_input ? e / s.tau : e;
            }
    grad_initial.assign(eta.size(), 0.0f);
    // Here eta is the gradient of the first h, so one more factor leads back to the initial v. In
    // leaky_backward_reference the carried value already includes that factor.
    for (std::size_t i = 0; i < eta.size(); ++i) grad_initial[i] = carry * eta[i];
    sums.assign(static_cast<std::size_t>(D), -0.0);
    for (Index d = 0; d < D; ++d) {
        double total = -0.0;
        for (Index gg = 0; gg < groups; ++gg) total += part[static_cast<std::size_t>(gg * D + d)];
        sums[static_cast<std::size_t>(d)] = total;
    }
}

// The double sums are compared after rounding to float32, so a difference too small to survive the
// rounding passes. The sign of a zero does survive it.
std::vector<float> floats(const std::vector<double> &values) {
    std::vector<float> out;
    for (double v : values) out.push_back(static_cast<float>(v));
    return out;
}

// Runs the forward pass once per reset, then the backward pass for each surrogate with and without
// a spike gradient. The kernel's backward pass reads the kernel's own forward outputs while the
// reference reads its own, so a forward mismatch can show up as backward failures too.
void test_leaky(const NeuronKernel &kernel, Index B, Index T, Index D, int layout, int threads) {
    const std::string where = std::string(kernel.name) + " leaky " + std::to_string(B) + "x" + std::to_string(T) + "x"
                              + std::to_string(D) + " layout " + std::to_string(layout) + " threads "
                              + std::to_string(threads);
    const Problem p(B, T, D, layout, static_cast<unsigned>(B * 131 + T * 7 + D));
    const PassShape shape{B, T, D, threads};
    for (LifReset reset : {LifReset::none, LifReset::subtract, LifReset::zero}) {
        Sequence membranes(B, T, D, layout), spikes(B, T, D, layout);
        // Value-initialised so that slots this step doesn't use are null. Output 0 is the membrane
        // and output 1 the spike, and the backward pass gets them back as saved arrays in the same
        // order.
        ForwardArrays f{};
        f.currents = p.x.read();
        f.initial[0] = read2(p.initial, D);
        f.outputs[0] = membranes.write();
        f.outputs[1] = spikes.write();
        const LeakySettings settings{reset, p.decay.data(), p.threshold.data()};
        kernel.leaky->forward(settings, shape, f);
        std::vector<float> want_m, want_s;
        leaky_reference(p, reset, want_m, want_s);
        check(same_bits(membranes.values(), want_m) && same_bits(spikes.values(), want_s), where + " forward");
        const SurrogateSettings surrogates[] = {{SurrogateKind::given, 1.0f, 0.5f},
                                                {SurrogateKind::fast_sigmoid, 25.0f, 12.5f},
                                                {SurrogateKind::atan, static_cast<float>(3.141592653589793), 1.0f}};
        for (const SurrogateSettings &s : surrogates) {
            // Without a spike gradient its slot is left null, and the reference then drops the
            // share from both the membrane's gradient and the threshold's sum.
            for (bool spike_gradient : {true, false}) {
                Sequence grad_x(B, T, D, layout);
                std::vector<float> grad_initial(static_cast<std::size_t>(B * D));
                // These start at +0.0, while the reference gives -0.0 for a sum nothing
                // contributed to. A kernel therefore has to write every entry, even for a
                // parameter without a gradient.
                std::vector<double> sums(static_cast<std::size_t>(2 * D));
                BackwardArrays a{};
                a.saved[0] = membranes.read();
                a.saved[1] = spikes.read();
                a.initial[0] = read2(p.initial, D);
                a.grad_outputs[0] = p.grad_a.read();
                if (spike_gradient) a.grad_outputs[1] = p.grad_b.read();
                a.grad_currents = grad_x.write();
                a.grad_initial[0] = grad_initial.data();
                a.sums = sums.data();
                kernel.leaky->backward(settings, s, shape, a);
                std::vector<float> want_x, want_initial;
                std::vector<double> want_sums;
                leaky_backward_reference(p, reset, s, spike_gradient, want_m, want_s, want_x, want_initial, want_sums);
                check(same_bits(grad_x.values(), want_x) && same_bits(grad_initial, want_initial)
                          && same_bits(floats(sums), floats(want_sums)),
                      where + " backward, surrogate " + std::to_string(static_cast<int>(s.kind)));
            }
        }
    }
}

// Same pattern as test_leaky, over six combinations of leak, input decay and reset in place of the
// three resets.
void test_lif_node(const NeuronKernel &kernel, Index B, Index T, Index D, int layout, int threads) {
    const std::string where = std::string(kernel.name) + " lif_node " + std::to_string(B) + "x" + std::to_string(T)
                              + "x" + std::to_string(D) + " layout " + std::to_string(layout) + " threads "
                              + std::to_string(threads);
    const Problem p(B, T, D, layout, static_cast<unsigned>(B * 17 + T * 3 + D));
    const PassShape shape{B, T, D, threads};
    // Bit 0: decay_input; bit 1: the hard reset; variants 4 and 5: no leak (IFNode).
    for (int variant = 0; variant < 6; ++variant) {
        // Variant 3 leaks, decays its input and resets hard to -0.25. Variants 4 and 5 have bit 1
        // clear, so without a leak only the soft reset runs; variant 5 also sets decay_input,
        // which must make no difference there.
        const LifNodeSettings settings{2.5f, variant < 4, (variant & 1) != 0, (variant & 2) != 0,
                                       (variant & 2) != 0 ? -0.25f : 0.0f, 0.8f};
        Sequence h(B, T, D, layout), s(B, T, D, layout), v(B, T, D, layout);
        ForwardArrays f{};
        f.currents = p.x.read();
        f.initial[0] = read2(p.initial, D);
        f.outputs[0] = h.write();
        f.outputs[1] = s.write();
        f.outputs[2] = v.write();
        kernel.lif_node->forward(settings, shape, f);
        std::vector<float> want_h, want_s, want_v;
        node_reference(p, settings, want_h, want_s, want_v);
        check(same_bits(h.values(), want_h) && same_bits(s.values(), want_s) && same_bits(v.values(), want_v),
              where + " forward " + std::to_string(variant));
        const SurrogateSettings surrogates[] = {{SurrogateKind::given, 1.0f, 0.5f},
                                                {SurrogateKind::atan, static_cast<float>(3.141592653589793), 1.0f}};
        for (const SurrogateSettings &g : surrogates) {
            Sequence grad_x(B, T, D, layout);
            std::vector<float> grad_initial(static_cast<std::size_t>(B * D));
            std::vector<double> sums(static_cast<std::size_t>(D));
            BackwardArrays a{};
            // Only h and the spikes are passed back, because the reverse pass needs no saved v.
            // Output 0 gets no gradient: `grad_a` belongs to the spikes and `grad_b` to v, as
            // node_backward_reference assumes.
            a.saved[0] = h.read();
            a.saved[1] = s.read();
            a.grad_outputs[1] = p.grad_a.read();
            a.grad_outputs[2] = p.grad_b.read();
            a.grad_currents = grad_x.write();
            a.grad_initial[0] = grad_initial.data();
            a.sums = sums.data();
            kernel.lif_node->backward(settings, g, shape, a);
            std::vector<float> want_x, want_initial;
            std::vector<double> want_sums;
            node_backward_reference(p, settings, g, want_h, want_s, want_x, want_initial, want_sums);
            check(same_bits(grad_x.values(), want_x) && same_bits(grad_initial, want_initial)
                      && same_bits(floats(sums), floats(want_sums)),
                  where + " backward " + std::to_string(variant) + ", surrogate " + std::to_string(static_cast<int>(g.kind)));
        }
    }
}

// Synaptic forward: synaptic currents, membranes, spikes, C-ordered values;
// the problem's decay is beta, alpha its reverse (d to D-1-d), the initial
// current half the initial membrane.
struct SynapticReference {
    std::vector<float> alpha, current0, i, m, s;

    // The constructor runs the whole forward pass, so a finished object holds everything that
    // backward() reads. Reversing the decay gives alpha and beta different values in most
    // features, which exposes a kernel that swaps them; with D=1 they coincide.
    SynapticReference(const Problem &p, LifReset reset) : alpha(p.decay.rbegin(), p.decay.rend()) {
        for (float v : p.initial) current0.push_back(v * 0.5f);
        const std::size_t n = static_cast<std::size_t>(p.B * p.T * p.D);
        i.assign(n, 0.0f);
        m = s = i;
        for (Index b = 0; b < p.B; ++b)
            for (Index d = 0; d < p.D; ++d) {
                float cur = current0[static_cast<std::size_t>(b * p.D + d)];
                float mem = p.initial[static_cast<std::size_t>(b * p.D + d)];
                const float a = alpha[static_cast<std::size_t>(d)], beta = p.decay[static_cast<std::size_t>(d)];
                const float th = p.threshold[static_cast<std::size_t>(d)];
                for (Index t = 0; t < p.T; ++t) {
                    // Uses the membrane from before the step. The current is updated next and the
                    // membrane last, so an input reaches the membrane within the same step.
                    const float r = H(mem - th);
                    cur = a * cur + p.x.at(b, t, d);
                    const float charged = beta * mem + cur;
                    // With beta 0.5, a membrane of 3, a new current of 1 and threshold 1, charged
                    // is 2.5, and the membrane becomes 2.5, 1.5 or 0 for none, subtract and zero.
                    // The zero reset wipes out the freshly charged membrane, input included,
                    // whereas the leaky one clears only the old membrane.
                    mem = reset == LifReset::none ? charged
                          : reset == LifReset::subtract ? charged - r * th
                                                        : charged - charged * r;
                    const std::size_t k = static_cast<std::size_t>((b * p.T + t) * p.D + d);
                    i[k] = cur;
                    m[k] = mem;
                    s[k] = H(mem - th);
                }
            }
    }

    // dL/dx, dL/dinitial (current, membrane), sums (alpha, beta, threshold) in groups of four rows,
    // from dL/di = 0.5*grad_a, dL/dm = grad_a, dL/ds = grad_b.
    void backward(const Problem &p, LifReset reset, const SurrogateSettings &g, bool spike_gradient,
                  std::vector<float> &grad_x, std::vector<float> &grad_i0, std::vector<float> &grad_m0,
                  std::vector<double> &sums) const {
        // Two gradients are carried back per chain, one for the membrane and one for the current.
        // The membrane's has to be finished first within a step, because the current feeds the
        // membrane.
        const Index B = p.B, T = p.T, D = p.D;
        grad_x.assign(static_cast<std::size_t>(B * T * D), 0.0f);
        std::vector<float> carried_m(static_cast<std::size_t>(B * D), 0.0f), carried_i = carried_m;
        const Index groups = (B + 3) / 4;
        std::vector<double> part(static_cast<std::size_t>(groups * 3 * D), -0.0);
        for (Index t = T - 1; t >= 0; --t)
            for (Index b = 0; b < B; ++b)
                for (Index d = 0; d < D; ++d) {
                    const std::size_t k = static_cast<std::size_t>((b * T + t) * D + d), j = static_cast<std::size_t>(b * D + d);
                    const float th = p.threshold[static_cast<std::size_t>(d)], beta = p.decay[static_cast<std::size_t>(d)];
                    const float a = alpha[static_cast<std::size_t>(d)];
                    // In C order the same row and feature one step earlier lies D elements back.
                    // At t=0 that would land in another row or before the array, so the initial
                    // state is used instead.
                    const float i_before = t > 0 ? i[k - static_cast<std::size_t>(D)] : current0[j];
                    const float m_before = t > 0 ? m[k - static_cast<std::size_t>(D)] : p.initial[j];
                    const float r = t > 0 ? s[k - static_cast<std::size_t>(D)] : H(p.initial[j] - th);
                    float local = p.grad_a.at(b, t, d), share = 0.0f;
                    if (spike_gradient) {
                        share = share_of(g.kind, g.scale, g.height, p.grad_b.at(b, t, d), m[k] - th);
                        local = local + share;
                    }
                    const float lam_m = local + carried_m[j];
                    // The gradient of the membrane before its reset. The zero reset scaled it by 1
                    // - r, so a step that follows a spike sends nothing back to the current or to
                    // the older membrane.
                    const float mu = reset == LifReset::zero ? (1.0f - r) * lam_m : lam_m;
                    // The current's own gradient, plus mu because the current entered the membrane
                    // with factor 1, plus what the next step's current sent back. The brackets fix
                    // the order of rounding.
                    const float lam_i = (0.5f * p.grad_a.at(b, t, d) + mu) + carried_i[j];
                    // Each group holds three runs of D sums: alpha, beta, then threshold. Row 5
                    // falls in group 1, whose sums start at 3 * D.
                    double *q = &part[static_cast<std::size_t>((b / 4) * 3 * D)];
                    q[d] += static_cast<double>(lam_i * i_before);
                    q[D + d] += static_cast<double>(mu * m_before);
                    if (reset == LifReset::subtract) q[2 * D + d] += static_cast<double>(0.0f - r * lam_m);
                    if (spike_gradient) q[2 * D + d] += static_cast<double>(0.0f - share);
                    carried_m[j] = beta * mu;
                    carried_i[j] = a * lam_i;
                    grad_x[k] = lam_i;
                }
        grad_i0 = carried_i;
        grad_m0 = carried_m;
        sums.assign(static_cast<std::size_t>(3 * D), -0.0);
        for (Index n = 0; n < 3 * D; ++n) {
            double total = -0.0;
            for (Index q = 0; q < groups; ++q) total += part[static_cast<std::size_t>(q * 3 * D + n)];
            sums[static_cast<std::size_t>(n)] = total;
        }
    }
};

void test_synaptic(const NeuronKernel &kernel, Index B, Index T, Index D, int layout, int threads) {
    const std::string where = std::string(kernel.name) + " synaptic " + std::to_string(B) + "x" + std::to_string(T)
                              + "x" + std::to_string(D) + " layout " + std::to_string(layout) + " threads "
                              + std::to_string(threads);
    const Problem p(B, T, D, layout, static_cast<unsigned>(B * 71 + T * 5 + D));
    const PassShape shape{B, T, D, threads};
    // The current's gradient is a separate array, so that a kernel reading the wrong slot is
    // noticed. Halving here repeats the reference's own multiplication, which makes the values
    // identical bit for bit.
    Sequence half_grad(B, T, D, layout);
    for (Index b = 0; b < B; ++b)
        for (Index t = 0; t < T; ++t)
            for (Index d = 0; d < D; ++d) half_grad.at(b, t, d) = 0.5f * p.grad_a.at(b, t, d);
    for (LifReset reset : {LifReset::none, LifReset::subtract, LifReset::zero}) {
        // Has to stay alive through the kernel calls below, since the settings and the initial
        // current point into its vectors.
        const SynapticReference want(p, reset);
        Sequence i(B, T, D, layout), m(B, T, D, layout), s(B, T, D, layout);
        ForwardArrays f{};
        f.currents = p.x.read();
        f.initial[0] = read2(want.current0, D);
        f.initial[1] = read2(p.initial, D);
        f.outputs[0] = i.write();
        f.outputs[1] = m.write();
        f.outputs[2] = s.write();
        const SynapticSettings settings{reset, want.alpha.data(), p.decay.data(), p.threshold.data()};
        kernel.synaptic->forward(settings, shape, f);
        check(same_bits(i.values(), want.i) && same_bits(m.values(), want.m) && same_bits(s.values(), want.s),
              where + " forward");
        const SurrogateSettings surrogates[] = {{SurrogateKind::given, 1.0f, 0.5f},
                                                {SurrogateKind::fast_sigmoid, 25.0f, 12.5f}};
        for (const SurrogateSettings &g : surrogates)
            for (bool spike_gradient : {true, false}) {
                Sequence grad_x(B, T, D, layout);
                std::vector<float> grad_i0(static_cast<std::size_t>(B * D)), grad_m0(grad_i0.size());
                std::vector<double> sums(static_cast<std::size_t>(3 * D));
                BackwardArrays a{};
                a.saved[0] = i.read();
                a.saved[1] = m.read();
                a.saved[2] = s.read();
                a.initial[0] = read2(want.current0, D);
                a.initial[1] = read2(p.initial, D);
                a.grad_outputs[0] = half_grad.read();
                a.grad_outputs[1] = p.grad_a.read();
                if (spike_gradient) a.grad_outputs[2] = p.grad_b.read();
                a.grad_currents = grad_x.write();
                a.grad_initial[0] = grad_i0.data();
                a.grad_initial[1] = grad_m0.data();
                a.sums = sums.data();
                kernel.synaptic->backward(settings, g, shape, a);
                std::vector<float> want_x, want_i0, want_m0;
                std::vector<double> want_sums;
                want.backward(p, reset, g, spike_gradient, want_x, want_i0, want_m0, want_sums);
                check(same_bits(grad_x.values(), want_x) && same_bits(grad_i0, want_i0) && same_bits(grad_m0, want_m0)
                          && same_bits(floats(sums), floats(want_sums)),
                      where + " backward, surrogate " + std::to_string(static_cast<int>(g.kind)));
            }
    }
}

// norse's current-based step, firing or not: the problem's decay gives the
// rates, its threshold v_th; v_leak is -0.1, v_reset -0.2, the initial
// current half the initial membrane.
void test_cuba(const NeuronKernel &kernel, Index B, Index T, Index D, int layout, int threads) {
    // The forward and backward references are written inline here, and both are run twice, with
    // and without firing, because the two modes use different output slots.
    const std::string where = std::string(kernel.name) + " current_based " + std::to_string(B) + "x"
                              + std::to_string(T) + "x" + std::to_string(D) + " layout " + std::to_string(layout)
                              + " threads " + std::to_string(threads);
    const Problem p(B, T, D, layout, static_cast<unsigned>(B * 29 + T * 11 + D));
    const PassShape shape{B, T, D, threads};
    const std::size_t n = static_cast<std::size_t>(B * T * D);
    std::vector<float> mem_rate, syn_rate, leak(static_cast<std::size_t>(D), -0.1f), reset(leak.size(), -0.2f), i0;
    // The synaptic rate is negative, so that adding rate * current shrinks the current: a decay of
    // 0.8 gives rates of 0.24 and -0.4, and 0.6 of the current is left after a step.
    for (float v : p.decay) {
        mem_rate.push_back(v * 0.3f);
        syn_rate.push_back(-(v * 0.5f));
    }
    for (float v : p.initial) i0.push_back(v * 0.5f);
    for (bool fires : {true, false}) {
        const CubaSettings settings{fires, mem_rate.data(), syn_rate.data(), leak.data(), p.threshold.data(),
                                            reset.data()};
        std::vector<float> want_u(n), want_z(n), want_v(n), want_i(n);
        for (Index b = 0; b < B; ++b)
            for (Index d = 0; d < D; ++d) {
                const std::size_t j = static_cast<std::size_t>(b * D + d), e = static_cast<std::size_t>(d);
                float v = p.initial[j], i = i0[j];
                for (Index t = 0; t < T; ++t) {
                    const std::size_t k = static_cast<std::size_t>((b * T + t) * D + d);
                    // The input joins the current before the membrane is updated, so it acts
                    // within the same step. Both the membrane and the decayed current are computed
                    // from this sum.
                    const float jump = i + p.x.at(b, t, d);
                    const float u = v + mem_rate[e] * ((leak[e] - v) + jump);
                    i = jump + syn_rate[e] * jump;
                    const float z = fires ? H(u - p.threshold[e]) : 0.0f;
                    v = fires ? (1.0f - z) * u + z * reset[e] : u;
                    want_u[k] = u;
                    want_z[k] = z;
                    want_v[k] = v;
                    want_i[k] = i;
                }
            }
        Sequence u(B, T, D, layout), z(B, T, D, layout), v(B, T, D, layout), i(B, T, D, layout);
        ForwardArrays f{};
        f.currents = p.x.read();
        f.initial[0] = read2(p.initial, D);
        f.initial[1] = read2(i0, D);
        // A firing step has four outputs: the membrane before reset, the spike, the membrane after
        // it and the current. Without firing only the last two exist, and they move down to slots
        // 0 and 1.
        if (fires) {
            f.outputs[0] = u.write();
            f.outputs[1] = z.write();
            f.outputs[2] = v.write();
            f.outputs[3] = i.write();
        } else {
            f.outputs[0] = v.write();
            f.outputs[1] = i.write();
        }
        kernel.cuba->forward(settings, shape, f);
        check(same_bits(v.values(), want_v) && same_bits(i.values(), want_i)
                  && (!fires || (same_bits(u.values(), want_u) && same_bits(z.values(), want_z))),
              where + (fires ? " forward, firing" : " forward, not firing"));
        // Backward from dL/dv = grad_a, dL/di = 0.5*grad_a, dL/dz = grad_b (fast sigmoid).
        const SurrogateSettings g{SurrogateKind::fast_sigmoid, 1.0f, 0.5f};
        std::vector<float> want_x(n), carried_v(static_cast<std::size_t>(B * D), 0.0f), carried_i(carried_v);
        for (Index t = T - 1; t >= 0; --t)
            for (Index b = 0; b < B; ++b)
                for (Index d = 0; d < D; ++d) {
                    const std::size_t k = static_cast<std::size_t>((b * T + t) * D + d), j = static_cast<std::size_t>(b * D + d);
                    const std::size_t e = static_cast<std::size_t>(d);
                    float mu;
                    if (fires) {
                        const float grad_v = p.grad_a.at(b, t, d) + carried_v[j];
                        // The added 0.0f stands for the gradient of u, which the kernel receives
                        // as an array of zeros. It can't be dropped as a no-op, because it turns a
                        // product of -0.0 into +0.0.
                        mu = (1.0f - want_z[k]) * grad_v + 0.0f;
                        mu = mu + share_of(g.kind, g.scale, g.height, p.grad_b.at(b, t, d), want_u[k] - p.threshold[e]);
                    } else {
                        mu = p.grad_a.at(b, t, d) + carried_v[j];
                    }
                    const float grad_i = 0.5f * p.grad_a.at(b, t, d) + carried_i[j];
                    // The jump fed both the membrane and the current, so its gradient collects
                    // both paths. With rates 0.25 and -0.5, mu 4 and grad_i 2 it is 1 + (2 - 1) =
                    // 2, and the membrane carries back 4 - 1 = 3.
                    const float grad_jump = mem_rate[e] * mu + (grad_i + syn_rate[e] * grad_i);
                    carried_v[j] = mu - mem_rate[e] * mu;
                    // The jump is the old current plus the input, each with factor 1, so the same
                    // value serves as the gradient of both.
                    carried_i[j] = grad_jump;
                    want_x[k] = grad_jump;
                }
        Sequence half(B, T, D, layout), grad_x(B, T, D, layout), zeros(B, T, D, layout);
        for (Index b = 0; b < B; ++b)
            for (Index t = 0; t < T; ++t)
                for (Index d = 0; d < D; ++d) half.at(b, t, d) = 0.5f * p.grad_a.at(b, t, d);
        std::vector<float> grad_v0(static_cast<std::size_t>(B * D)), grad_i0(grad_v0.size());
        BackwardArrays a{};
        a.initial[0] = read2(p.initial, D);
        a.initial[1] = read2(i0, D);
        // The non-firing step is linear in its state and input, so its reverse pass needs no saved
        // outputs and those slots stay null. The gradients sit in the same slots as the outputs
        // did in the forward pass.
        if (fires) {
            a.saved[0] = u.read();
            a.saved[1] = z.read();
            a.grad_outputs[0] = zeros.read();
            a.grad_outputs[1] = p.grad_b.read();
            a.grad_outputs[2] = p.grad_a.read();
            a.grad_outputs[3] = half.read();
        } else {
            a.grad_outputs[0] = p.grad_a.read();
            a.grad_outputs[1] = half.read();
        }
        a.grad_currents = grad_x.write();
        a.grad_initial[0] = grad_v0.data();
        a.grad_initial[1] = grad_i0.data();
        kernel.cuba->backward(settings, g, shape, a);
        check(same_bits(grad_x.values(), want_x) && same_bits(grad_v0, carried_v) && same_bits(grad_i0, carried_i),
              where + (fires ? " backward, firing" : " backward, not firing"));
    }
}

// norse's LSNN step: rates from the problem's decay, v_th its threshold, beta
// 0.3, v_leak -0.1, v_reset -0.2; the initial current half the initial
// membrane, the initial threshold v_th plus a quarter of it.
void test_lsnn(const NeuronKernel &kernel, Index B, Index T, Index D, int layout, int threads) {
    // Adds a threshold that adapts to the state of each chain, so three values are carried forward
    // and three gradients back.
    const std::string where = std::string(kernel.name) + " lsnn " + std::to_string(B) + "x" + std::to_string(T)
                              + "x" + std::to_string(D) + " layout " + std::to_string(layout) + " threads "
                              + std::to_string(threads);
    const Problem p(B, T, D, layout, static_cast<unsigned>(B * 37 + T * 13 + D));
    const PassShape shape{B, T, D, threads};
    const std::size_t n = static_cast<std::size_t>(B * T * D), rows = static_cast<std::size_t>(B * D);
    const std::size_t features = static_cast<std::size_t>(D);
    std::vector<float> mem_rate, syn_rate, adapt_rate, leak(features, -0.1f), reset(features, -0.2f),
        beta(features, 0.3f), i0, b0;
    for (float v : p.decay) {
        mem_rate.push_back(v * 0.3f);
        syn_rate.push_back(-(v * 0.5f));
        adapt_rate.push_back(v * 0.05f);
    }
    for (std::size_t j = 0; j < rows; ++j) {
        i0.push_back(p.initial[j] * 0.5f);
        // j counts rows and features together, so j % features recovers the feature: with D=7,
        // entry 9 is feature 2 of row 1.
        b0.push_back(p.threshold[j % features] + 0.25f * p.initial[j]);
    }
    const LsnnSettings settings{mem_rate.data(), syn_rate.data(), adapt_rate.data(), leak.data(),
                                    p.threshold.data(), reset.data(), beta.data()};
    std::vector<float> want_z(n), want_v(n), want_i(n), want_b(n), excess(n);
    for (Index b = 0; b < B; ++b)
        for (Index d = 0; d < D; ++d) {
            const std::size_t j = static_cast<std::size_t>(b * D + d), e = static_cast<std::size_t>(d);
            float v = p.initial[j], i = i0[j], th = b0[j];
            for (Index t = 0; t < T; ++t) {
                const std::size_t k = static_cast<std::size_t>((b * T + t) * D + d);
                // The membrane sees the current as the previous step left it, and the new input
                // joins only at the end of the step. An input therefore first affects the membrane
                // one step later, unlike in test_cuba.
                const float u = v + mem_rate[e] * ((leak[e] - v) + i);
                const float c = i + syn_rate[e] * i;
                // The threshold first relaxes towards its resting value and is then compared, and
                // a spike raises it only afterwards. With a rest of 1, a threshold of 2 and a rate
                // of 0.25, a is 1.75, and a spike with beta 0.3 leaves 2.05.
                const float a = th + adapt_rate[e] * (p.threshold[e] - th);
                const float z = H(u - a);
                v = (1.0f - z) * u + z * reset[e];
                th = a + z * beta[e];
                i = c + p.x.at(b, t, d);
                want_z[k] = z;
                want_v[k] = v;
                want_i[k] = i;
                want_b[k] = th;
                // Kept for the surrogate, as neither u nor a is an output. The kernel's reverse
                // pass is handed only z, v, i and the threshold, from whose previous values both
                // can be worked out again.
                excess[k] = u - a;
            }
        }
    Sequence z(B, T, D, layout), v(B, T, D, layout), i(B, T, D, layout), th(B, T, D, layout);
    ForwardArrays f{};
    f.currents = p.x.read();
    f.initial[0] = read2(p.initial, D);
    f.initial[1] = read2(i0, D);
    f.initial[2] = read2(b0, D);
    f.outputs[0] = z.write();
    f.outputs[1] = v.write();
    f.outputs[2] = i.write();
    f.outputs[3] = th.write();
    kernel.lsnn->forward(settings, shape, f);
    check(same_bits(z.values(), want_z) && same_bits(v.values(), want_v) && same_bits(i.values(), want_i)
              && same_bits(th.values(), want_b),
          where + " forward");
    // Backward from dL/dz = grad_b, dL/dv = grad_a, dL/db = 0.5*grad_a, none for i; atan surrogate.
    const SurrogateSettings g{SurrogateKind::atan, static_cast<float>(3.141592653589793), 1.0f};
    std::vector<float> want_x(n), cv(rows, 0.0f), ci(rows, 0.0f), cb(rows, 0.0f);
    for (Index t = T - 1; t >= 0; --t)
        for (Index b = 0; b < B; ++b)
            for (Index d = 0; d < D; ++d) {
                const std::size_t k = static_cast<std::size_t>((b * T + t) * D + d), j = static_cast<std::size_t>(b * D + d);
                const std::size_t e = static_cast<std::size_t>(d);
                const float grad_v = p.grad_a.at(b, t, d) + cv[j];
                // No gradient is given for the current, so its local part is a literal zero. The
                // addition still matters to the bits, since it turns a carried -0.0 into +0.0.
                const float grad_i = 0.0f + ci[j];
                const float grad_b = 0.5f * p.grad_a.at(b, t, d) + cb[j];
                // A spike also raises the threshold by beta, so that share of the threshold's
                // gradient joins the spike's own before the surrogate scales it. The reset of v
                // contributes no such term.
                const float share = share_of(g.kind, g.scale, g.height, p.grad_b.at(b, t, d) + beta[e] * grad_b, excess[k]);
                // The excess is u - a, so the share is added to the membrane's gradient and taken
                // off the threshold's.
                const float mu_v = (1.0f - want_z[k]) * grad_v + share;
                const float mu_b = grad_b - share;
                cv[j] = mu_v - mem_rate[e] * mu_v;
                ci[j] = mem_rate[e] * mu_v + (grad_i + syn_rate[e] * grad_i);
                cb[j] = mu_b - adapt_rate[e] * mu_b;
                // The input went straight into the current, so it has the current's gradient. At
                // the last step this is 0: that input reaches no output with a gradient.
                want_x[k] = grad_i;
            }
    Sequence half(B, T, D, layout), grad_x(B, T, D, layout);
    for (Index b = 0; b < B; ++b)
        for (Index t = 0; t < T; ++t)
            for (Index d = 0; d < D; ++d) half.at(b, t, d) = 0.5f * p.grad_a.at(b, t, d);
    std::vector<float> grad_v0(rows), grad_i0(rows), grad_b0(rows);
    BackwardArrays a{};
    a.saved[0] = z.read();
    a.saved[1] = v.read();
    a.saved[2] = i.read();
    a.saved[3] = th.read();
    a.initial[0] = read2(p.initial, D);
    a.initial[1] = read2(i0, D);
    a.initial[2] = read2(b0, D);
    // Slot 2, the current, stays null on purpose; the reference's zero local gradient stands for
    // it.
    a.grad_outputs[0] = p.grad_b.read();
    a.grad_outputs[1] = p.grad_a.read();
    a.grad_outputs[3] = half.read();
    a.grad_currents = grad_x.write();
    a.grad_initial[0] = grad_v0.data();
    a.grad_initial[1] = grad_i0.data();
    a.grad_initial[2] = grad_b0.data();
    kernel.lsnn->backward(settings, g, shape, a);
    check(same_bits(grad_x.values(), want_x) && same_bits(grad_v0, cv) && same_bits(grad_i0, ci)
              && same_bits(grad_b0, cb),
          where + " backward");
}

// The sigmoid surrogate has no scalar formula to restate (its exponential is
// the kernels' own): every kernel must give the portable kernel's bits, and
// those must lie within float32 rounding of the derivative in double.
void test_sigmoid_surrogate(const NeuronKernel &kernel, const NeuronKernel &portable) {
    // Chosen so that 5 rows don't divide evenly among the 3 threads. Layout 1 is time-major.
    const Index B = 5, T = 40, D = 37;
    const Problem p(B, T, D, 1, 99);
    const PassShape shape{B, T, D, 3};
    const LeakySettings settings{LifReset::subtract, p.decay.data(), p.threshold.data()};
    Sequence membranes(B, T, D, 1), spikes(B, T, D, 1);
    ForwardArrays f{};
    f.currents = p.x.read();
    f.initial[0] = read2(p.initial, D);
    f.outputs[0] = membranes.write();
    f.outputs[1] = spikes.write();
    // The portable kernel supplies the membranes for both runs, so that a difference in the
    // results can come only from the backward pass.
    portable.leaky->forward(settings, shape, f);
    std::vector<float> results[2];
    const NeuronKernel *kernels[2] = {&kernel, &portable};
    for (int k = 0; k < 2; ++k) {
        Sequence grad_x(B, T, D, 1);
        std::vector<float> grad_initial(static_cast<std::size_t>(B * D));
        std::vector<double> sums(static_cast<std::size_t>(2 * D));
        BackwardArrays a{};
        a.saved[0] = membranes.read();
        a.saved[1] = spikes.read();
        a.initial[0] = read2(p.initial, D);
        a.grad_outputs[1] = p.grad_b.read();
        a.grad_currents = grad_x.write();
        a.grad_initial[0] = grad_initial.data();
        a.sums = sums.data();
        // With decay 0 the adjoint is the share itself: lam[t] = share[t].
        std::vector<float> zero_decay(static_cast<std::size_t>(D), 0.0f);
        const LeakySettings none{LifReset::none, zero_decay.data(), p.threshold.data()};
        // With no decay and no reset, each input's gradient is the spike gradient times the
        // surrogate's derivative at that step alone, and can be compared element by element.
        kernels[k]->leaky->backward(none, {SurrogateKind::sigmoid, 4.0f, 2.0f}, shape, a);
        results[k] = grad_x.values();
    }
    check(same_bits(results[0], results[1]), std::string(kernel.name) + " sigmoid surrogate against portable");
    double worst = 0.0;
    const std::vector<float> m = membranes.values();
    for (Index b = 0; b < B; ++b)
        for (Index t = 0; t < T; ++t)
            for (Index d = 0; d < D; ++d) {
                const std::size_t i = static_cast<std::size_t>((b * T + t) * D + d);
                // The subtraction is done in float32 before widening, so that the reference starts
                // from the same rounded excess as a float32 kernel and only the surrogate's own
                // error is measured.
                const double e = static_cast<double>(m[i] - p.threshold[static_cast<std::size_t>(d)]);
                // The derivative is the same on both sides of the threshold, so the absolute value
                // is allowed; it keeps the exponential at 1 or less, where it can't overflow. At
                // an excess of 0, q is 1 and the derivative is 4 * 1 / 4 = 1.
                const double q = std::exp(-std::fabs(4.0 * e));
                const double want = static_cast<double>(p.grad_b.at(b, t, d)) * 4.0 * q / ((1 + q) * (1 + q));
                // A relative error; the tiny added constant avoids dividing by zero where the
                // expected value vanishes. Measuring the portable results is enough, as the check
                // above ties the other kernel to the same bits.
                worst = std::fmax(worst, std::fabs(static_cast<double>(results[1][i]) - want) / (std::fabs(want) + 1e-30));
            }
    // The bound is about 34 times the spacing of float32 numbers at 1, which leaves room for the
    // rounding of several operations in a row.
    check(worst < 4e-6, std::string(kernel.name) + " sigmoid surrogate within float32 rounding (worst "
                            + std::to_string(worst) + ")");
}

} // namespace

int main() {
    const NeuronKernel *portable = nullptr;
    // A separate pass, because the portable kernel must be known before the first kernel is
    // tested, wherever it stands in the list.
    for (const NeuronKernel *kernel : neuron_kernels()) {
        if (std::strcmp(kernel->name, "portable") == 0) portable = kernel;
    }
    int kernels = 0;
    for (const NeuronKernel *kernel : neuron_kernels()) {
        // Checked before any call into the kernel, which may use instructions this CPU doesn't
        // have.
        if (!kernel->supported()) {
            std::printf("kernel %s: not supported by this CPU, skipped\n", kernel->name);
            continue;
        }
        ++kernels;
        // From a single element up to shapes whose widths of 7, 37, 70 and 129 leave a remainder
        // in vectors of four or more floats. The row counts fill groups of four only in part, and
        // some are smaller than the largest thread count. Each step sees 5 shapes, 3 layouts and 4
        // thread counts, 60 cases per kernel.
        const struct {
            Index B, T, D;
        } shapes[] = {{1, 1, 1}, {3, 20, 7}, {6, 9, 37}, {9, 13, 70}, {13, 30, 129}};
        for (const auto &s : shapes)
            for (int layout = 0; layout < 3; ++layout)
                for (int threads : {1, 2, 3, 7}) {
                    test_leaky(*kernel, s.B, s.T, s.D, layout, threads);
                    test_lif_node(*kernel, s.B, s.T, s.D, layout, threads);
                    test_synaptic(*kernel, s.B, s.T, s.D, layout, threads);
                    test_cuba(*kernel, s.B, s.T, s.D, layout, threads);
                    test_lsnn(*kernel, s.B, s.T, s.D, layout, threads);
                }
        test_sigmoid_surrogate(*kernel, *portable);
        std::printf("kernel %s: leaky, lif_node, synaptic, cuba, lsnn and the surrogates checked\n",
                    kernel->name);
    }
    std::printf("%d kernels, %d failures\n", kernels, failures);
    // A run in which no kernel was supported has checked nothing, so it counts as a failure too.
    return failures == 0 && kernels > 0 ? 0 : 1;
}
