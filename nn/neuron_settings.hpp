// What each neuron's passes take besides the arrays: its reset, its constants,
// and the surrogate of a backward pass. Free of lanes and of Python: the
// bindings fill these, the steps (nn/steps/) and surrogates (surrogates.hpp)
// read them.
#pragma once

#include <cstdint>

namespace snn {
namespace nn {

enum class LifReset : std::uint8_t { none, subtract, zero };

struct LeakySettings {
    LifReset reset;
    const float *decay;      // (D,), contiguous, each in [0, 1]
    const float *threshold;  // (D,), contiguous
};

struct SynapticSettings {
    LifReset reset;
    const float *alpha;      // (D,), contiguous, each in [0, 1]
    const float *beta;       // (D,), contiguous, each in [0, 1]
    const float *threshold;  // (D,), contiguous
};

// norse's LIF (fires) and LI (does not); each array (D,), contiguous, the
// rates formed by the caller in float32: mem_rate = dt*tau_mem_inv,
// syn_rate = -dt*tau_syn_inv.
struct CurrentBasedSettings {
    bool fires;
    const float *mem_rate;
    const float *syn_rate;
    const float *v_leak;
    const float *v_th;
    const float *v_reset;
};

// norse's LSNN; each array (D,), contiguous, the rates formed by the caller
// in float32: dt*tau_mem_inv, -dt*tau_syn_inv, dt*tau_adapt_inv.
struct AdaptiveSettings {
    const float *mem_rate;
    const float *syn_rate;
    const float *adapt_rate;
    const float *v_leak;
    const float *v_th;
    const float *v_reset;
    const float *beta;
};

// spikingjelly's LIFNode, and its IFNode (leak false: the charge h = v + x, tau unused).
struct LifNodeSettings {
    float tau;  // > 1
    bool leak;
    bool decay_input;
    bool hard_reset;  // reset to v_reset; else subtract the threshold
    float v_reset;    // 0 for the soft reset
    float threshold;
};

enum class SurrogateKind : std::uint8_t { given, fast_sigmoid, atan, sigmoid };

// What a binding hands a backward pass: the surrogate and its constants,
// each already rounded to float32 as the library rounds it.
struct SurrogateSettings {
    SurrogateKind kind;
    float scale;   // fast_sigmoid: the slope; atan: pi/2*alpha; sigmoid: alpha
    float height;  // atan: alpha/2
};

} // namespace nn
} // namespace snn
