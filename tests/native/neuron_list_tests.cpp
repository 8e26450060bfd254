// Every neuron of nn/neuron_list.hpp, each variant its settings pick, on
// every kernel this CPU runs against the portable kernel, bit for bit:
// forward outputs, dL/dcurrents, dL/dinitial and the parameter sums, on three
// layouts and 1, 2 and 7 threads. Derived from the list, so a new neuron is
// checked here with no line of its own; its scalar reference (what its bits
// should be) is its library, in the Python tests.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "native_check.hpp"
#include "nn/neuron_arguments.hpp"
#include "nn/neuron_kernels.hpp"

namespace {

using namespace snn::nn;
using native_check::check;
using native_check::same_bits;

// Settings' arguments from a variant number: each flag, optional number and choice
// takes its values as the variant counts up, each per-neuron array random within its rule.
class VariantArguments final : public NeuronArguments {
public:
    // The variant number also seeds the random arrays, so the same variant builds the same
    // settings, array values included.
    VariantArguments(unsigned variant, Index features) : variant_(variant), features_(features), random_(variant) {}

    // A new array is kept in arrays_ and a pointer to its floats is returned. Growing arrays_
    // moves the inner vectors but not their buffers, so pointers returned by earlier calls stay
    // valid as long as this object lives.
    const float *per_neuron(const char *, ValueRule rule) override {
        std::uniform_real_distribution<float> uniform(rule == ValueRule::unit_interval ? 0.5f : 0.2f,
                                                      rule == ValueRule::unit_interval ? 1.0f : 1.2f);
        arrays_.emplace_back(static_cast<std::size_t>(features_));
        for (float &v : arrays_.back()) {
            // An above_one array draws from 0.2 to 1.2 and is shifted by one, so its values lie
            // from 1.2 to 2.2.
            v = uniform(random_) + (rule == ValueRule::above_one ? 1.0f : 0.0f);
        }
        return arrays_.back().data();
    }
    float number(const char *, ValueRule rule) override { return rule == ValueRule::above_one ? 2.5f : 0.9f; }
    bool given(const char *) override { return next_bit(); }
    bool flag(const char *) override { return next_bit(); }
    std::size_t choice(const char *, std::initializer_list<const char *> choices) override {
        // The remainder is taken of the bits still unread, not of two of them, yet the position
        // moves by two. Up to four choices are each reachable: with three choices at bit 1,
        // variants 0, 2 and 4 give indices 0, 1 and 2, and variant 6 gives 0 again.
        const std::size_t k = (variant_ >> bit_) % choices.size();
        bit_ += 2;
        return k;
    }
    // Whether every flag and choice had its say in variants below this one.
    bool exhausted() const { return (variant_ >> bit_) != 0; }

private:
    // Bits are handed out from the lowest up, in the order the settings ask. Variant 5, binary
    // 101, answers three flags with true, false, true.
    bool next_bit() { return ((variant_ >> bit_++) & 1u) != 0; }

    unsigned variant_;
    Index features_;
    unsigned bit_ = 0;
    std::mt19937 random_;
    std::vector<std::vector<float>> arrays_;
};

struct Sequence {
    Index B, T, D;
    int layout;  // 0: C order, 1: time-major, 2: C order with every other float
    std::vector<float> memory;

    Sequence(Index b, Index t, Index d, int l)
        : B(b), T(t), D(d), layout(l), memory(static_cast<std::size_t>(b * t * d * (l == 2 ? 2 : 1))) {}
    // Strides are in bytes and must describe the same places as at(), which counts in floats. For
    // 9 x 13 x 37, time-major gives 148, 1332 and 4 for batch, step and feature, and layout 2
    // gives 3848, 296 and 8.
    Index stride(int axis) const {
        const Index item = static_cast<Index>(sizeof(float)) * (layout == 2 ? 2 : 1);
        if (layout == 1) {
            return axis == 0 ? D * 4 : axis == 1 ? B * D * 4 : 4;
        }
        return axis == 0 ? T * D * item : axis == 1 ? D * item : item;
    }
    float &at(Index b, Index t, Index d) {
        return memory[static_cast<std::size_t>(layout == 1 ? (t * B + b) * D + d
                                                           : ((b * T + t) * D + d) * (layout == 2 ? 2 : 1))];
    }
    // Random values in (b, t, d) order, whatever the layout.
    void fill(std::mt19937 &random, std::normal_distribution<float> &normal) {
        for (Index b = 0; b < B; ++b)
            for (Index t = 0; t < T; ++t)
                for (Index d = 0; d < D; ++d) at(b, t, d) = normal(random);
    }
    ReadArray3 read() const { return {reinterpret_cast<const char *>(memory.data()), {stride(0), stride(1), stride(2)}}; }
    WriteArray3 write() { return {reinterpret_cast<char *>(memory.data()), {stride(0), stride(1), stride(2)}}; }
    // Reads back in (b, t, d) order and leaves out the gaps of layout 2, so results from different
    // layouts can be compared element by element.
    std::vector<float> values() const {
        std::vector<float> out;
        for (Index b = 0; b < B; ++b)
            for (Index t = 0; t < T; ++t)
                for (Index d = 0; d < D; ++d)
                    out.push_back(memory[static_cast<std::size_t>(
                        layout == 1 ? (t * B + b) * D + d : ((b * T + t) * D + d) * (layout == 2 ? 2 : 1))]);
        return out;
    }
};

struct Run {
    std::vector<std::vector<float>> outputs, grads;  // grads: dL/dcurrents, dL/dinitial...
    std::vector<double> sums;

    bool operator==(const Run &other) const {
        if (outputs.size() != other.outputs.size() || grads.size() != other.grads.size()
            || sums.size() != other.sums.size()) {
            return false;
        }
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            if (!same_bits(outputs[k], other.outputs[k])) return false;
        }
        for (std::size_t k = 0; k < grads.size(); ++k) {
            if (!same_bits(grads[k], other.grads[k])) return false;
        }
        // Comparing bytes tells 0.0 from -0.0 and lets a NaN match a NaN of the same bits, which
        // == on doubles would not do.
        return std::memcmp(sums.data(), other.sums.data(), sums.size() * sizeof(double)) == 0;
    }
};

// One forward and one backward pass on inputs drawn from the seed. The draws come in a fixed order
// (currents, initial states, output gradients) that neither memory_layout nor threads changes, so
// two runs with the same seed and sizes work on the same logical values.
template <class Settings>
Run run(const NeuronPasses<Settings> &passes, const Settings &settings, const NeuronLayout &layout, Index B,
        Index T, Index D, int memory_layout, int threads, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.4f, 0.8f);
    const PassShape shape{B, T, D, threads};
    Sequence currents(B, T, D, memory_layout);
    currents.fill(random, normal);
    std::vector<std::vector<float>> initial(static_cast<std::size_t>(layout.states));
    ForwardArrays f{};
    f.currents = currents.read();
    for (int k = 0; k < layout.states; ++k) {
        initial[static_cast<std::size_t>(k)].resize(static_cast<std::size_t>(B * D));
        for (float &v : initial[static_cast<std::size_t>(k)]) v = normal(random) * 0.5f;
        f.initial[k] = {reinterpret_cast<const char *>(initial[static_cast<std::size_t>(k)].data()), {D * 4, 4}};
    }
    std::vector<Sequence> outputs, grads;
    for (int k = 0; k < layout.outputs; ++k) {
        outputs.emplace_back(B, T, D, memory_layout);
        grads.emplace_back(B, T, D, memory_layout);
        grads.back().fill(random, normal);
    }
    for (int k = 0; k < layout.outputs; ++k) f.outputs[k] = outputs[static_cast<std::size_t>(k)].write();
    passes.forward(settings, shape, f);

    Run result;
    for (const Sequence &output : outputs) result.outputs.push_back(output.values());
    BackwardArrays a{};
    for (int k = 0; k < layout.outputs; ++k) {
        // The backward pass reads what this kernel's own forward wrote, so the forward pass has to
        // come first, and a difference there may carry into the gradients.
        a.saved[k] = outputs[static_cast<std::size_t>(k)].read();
        a.grad_outputs[k] = grads[static_cast<std::size_t>(k)].read();
    }
    for (int k = 0; k < layout.states; ++k) a.initial[k] = f.initial[k];
    Sequence grad_currents(B, T, D, memory_layout);
    std::vector<std::vector<float>> grad_initial(static_cast<std::size_t>(layout.states),
                                                 std::vector<float>(static_cast<std::size_t>(B * D)));
    // One double more than the sums need keeps data() usable for a neuron with no sums; it starts
    // at 0.0 and is compared with the rest.
    result.sums.resize(static_cast<std::size_t>(layout.sums * D) + 1);
    a.grad_currents = grad_currents.write();
    for (int k = 0; k < layout.states; ++k) a.grad_initial[k] = grad_initial[static_cast<std::size_t>(k)].data();
    a.sums = result.sums.data();
    passes.backward(settings, {SurrogateKind::fast_sigmoid, 5.0f, 0.0f}, shape, a);
    result.grads.push_back(grad_currents.values());
    for (const auto &g : grad_initial) result.grads.push_back(g);
    return result;
}

template <class Settings>
void test_neuron(const char *name, const NeuronPasses<Settings> *NeuronKernel::*member, const NeuronKernel &kernel,
                 const NeuronKernel &portable) {
    for (unsigned variant = 0;; ++variant) {
        VariantArguments arguments(variant, 37);
        const Settings settings = Settings::read(arguments);
        // Tested after Settings::read, since reading is what counts the bits the settings use.
        // With two flags and no choice, variants 0 to 3 run and variant 4, with a bit left over,
        // ends the loop; with nothing to vary, variant 0 alone runs.
        if (variant > 0 && arguments.exhausted()) {
            break;
        }
        const NeuronLayout layout = (kernel.*member)->layout(settings);
        for (int memory_layout = 0; memory_layout < 3; ++memory_layout)
            for (int threads : {1, 2, 7}) {
                // The reference stays at C order and one thread while the other run varies both;
                // the shared seed gives them equal inputs.
                const Run want = run(*(portable.*member), settings, layout, 9, 13, 37, 0, 1, variant + 1);
                const Run got = run(*(kernel.*member), settings, layout, 9, 13, 37, memory_layout, threads,
                                    variant + 1);
                const std::string what = std::string(kernel.name) + " " + name + " variant " + std::to_string(variant)
                                         + " layout " + std::to_string(memory_layout) + " threads "
                                         + std::to_string(threads);
                check(got == want, what + ": the portable kernel's bits");
            }
        // Settings that use six bits end by themselves at variant 64. With a seventh, variants 64
        // and 65 are still run and the test then fails instead of growing without notice.
        if (variant > 64) {
            check(false, std::string(name) + ": its settings read more flags and choices than the test counts");
            break;
        }
    }
}

} // namespace

int main() {
    const NeuronKernel *portable = nullptr;
    for (const NeuronKernel *kernel : neuron_kernels()) {
        if (std::string(kernel->name) == "portable") portable = kernel;
    }
    if (portable == nullptr) {
        std::printf("no portable kernel\n");
        return 1;
    }
    return native_check::on_every_kernel("every neuron of the list against the portable kernel",
                                         [&](const NeuronKernel &kernel) {
// The list supplies each neuron's member name and settings type; the macro turns the name into
// both the label and the pointer to member, so the same entry is picked from both kernels.
#define QUORVEL_NN_TEST_NEURON(name, Settings) test_neuron<Settings>(#name, &NeuronKernel::name, kernel, *portable);
                                             QUORVEL_NN_NEURONS(QUORVEL_NN_TEST_NEURON)
#undef QUORVEL_NN_TEST_NEURON
                                         });
}
