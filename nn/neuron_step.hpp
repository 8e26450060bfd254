// What a neuron is to the drivers: a small struct that computes one step of
// one vector of neurons, forwards and backwards. The drivers
// (neuron_forward.hpp, neuron_backward.hpp) own everything else: rows and
// steps, strides, scratch, the initial states, vector and tail lanes, the
// parameter sums, threads. A step holds its own constants (per-neuron
// arrays, or numbers) and says, in the library's order of operations:
//
//   states        floats of state per neuron (a membrane; a synaptic current and a membrane)
//   outputs       (B, T, D) arrays the forward writes at every step, in this order
//   spike_output  the output that holds the spikes, 0.0f or 1.0f; -1 for a
//                 neuron that does not fire (a leaky integrator)
//   adjoints      floats the backward carries per neuron from step t+1 to step t
//   sums          float64 parameter sums per neuron (dL/dbeta, ...), each from -0.0
//   saved_now     bit k set: the backward of step t reads output k of step t
//   saved_before  bit k set: it reads output k of step t-1 (before_first at t = 0)
//
//   Constants<L> constants<L>(d)         its constants for the lanes at neuron d
//   forward<L>(c, state, x, out)         state[states] in and out, x the current,
//                                        out[outputs] written
//   before_first<L>(c, initial, before)  the outputs "of step -1" that saved_before reads
//   backward<L>(c, surrogate, now, before, grads, carried, sums) -> dL/dx[t]
//                                        grads[k] = dL/d(output k) at t (zero where
//                                        absent); carried[adjoints] in from t+1, out
//                                        for t; adds its terms by add_sum(sums, k, term)
//   initial_gradient<L>(c, carried, grad_initial)  dL/d(initial state k) from the
//                                        adjoints carried out of step 0
//
// where V = typename L::vec and the arrays are V[n]. The surrogate is one of
// surrogates.hpp; its `present` is false when there is no dL/dspike, and the
// step must then add nothing for the spikes. `is_neuron_step` checks a step
// at compile time, so a new neuron missing a piece fails with it named.
// nn/README.md has the recipe for a new neuron.
#pragma once

#include <type_traits>
#include <utility>

#include "nn/float64_sums.hpp"
#include "nn/neuron_problem.hpp"
#include "nn/surrogates.hpp"

namespace snn {
namespace nn {
namespace {

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#endif

// n vectors of lanes L (at least one, so that a count of 0 stays valid C++).
template <class L, int N>
struct Vectors {
    typename L::vec v[N > 0 ? N : 1];
};

// Where a step's sums for the neurons at d lie: sum k at at[k * stride].
struct SumsAt {
    double *at;
    Index stride;
};

template <class V>
inline void add_sum(const SumsAt &sums, int k, V terms) {
    add_terms(sums.at + k * sums.stride, terms);
}

constexpr unsigned output_bit(int k) { return 1u << k; }

template <class Step, class L, class = void>
struct HasForward : std::false_type {};
template <class Step, class L>
struct HasForward<
    Step, L,
    std::void_t<decltype(std::declval<const Step &>().template constants<L>(Index{0})),
                decltype(std::declval<const Step &>().template forward<L>(
                    std::declval<const Step &>().template constants<L>(Index{0}),
                    std::declval<Vectors<L, Step::states> &>().v, L::splat(0.0f),
                    std::declval<Vectors<L, Step::outputs> &>().v))>> : std::true_type {};

template <class Step, class L, class = void>
struct HasBackward : std::false_type {};
template <class Step, class L>
struct HasBackward<
    Step, L,
    std::void_t<decltype(std::declval<const Step &>().template before_first<L>(
                    std::declval<const Step &>().template constants<L>(Index{0}),
                    std::declval<const Vectors<L, Step::states> &>().v, std::declval<Vectors<L, Step::outputs> &>().v)),
                decltype(std::declval<const Step &>().template backward<L>(
                    std::declval<const Step &>().template constants<L>(Index{0}), GivenSurrogate{SurrogateSettings{}},
                    std::declval<const Vectors<L, Step::outputs> &>().v,
                    std::declval<const Vectors<L, Step::outputs> &>().v,
                    std::declval<const Vectors<L, Step::outputs> &>().v,
                    std::declval<Vectors<L, Step::adjoints> &>().v, SumsAt{})),
                decltype(std::declval<const Step &>().template initial_gradient<L>(
                    std::declval<const Step &>().template constants<L>(Index{0}),
                    std::declval<const Vectors<L, Step::adjoints> &>().v,
                    std::declval<Vectors<L, Step::states> &>().v))>> : std::true_type {};

template <class Step, class = void>
struct HasCounts : std::false_type {};
template <class Step>
struct HasCounts<Step, std::void_t<decltype(Step::states), decltype(Step::outputs), decltype(Step::spike_output),
                                   decltype(Step::adjoints), decltype(Step::sums), decltype(Step::saved_now),
                                   decltype(Step::saved_before)>> : std::true_type {};

template <class Step, class L>
constexpr bool is_neuron_step() {
    static_assert(HasCounts<Step>::value,
                  "a neuron step declares states, outputs, spike_output, adjoints, sums, saved_now and saved_before");
    if constexpr (HasCounts<Step>::value) {
        static_assert(Step::states >= 1 && Step::states <= max_states, "a step has 1 to max_states states");
        static_assert(Step::outputs >= 1 && Step::outputs <= max_outputs, "a step has 1 to max_outputs outputs");
        static_assert(Step::spike_output >= -1 && Step::spike_output < Step::outputs,
                      "spike_output names an output, or is -1 for none");
        static_assert(HasForward<Step, L>::value, "a neuron step needs constants<L>(d) and forward<L>(c, state, x, out)");
        static_assert(HasBackward<Step, L>::value,
                      "a neuron step needs before_first<L>, backward<L>(c, surrogate, now, before, grads, carried, "
                      "sums) and initial_gradient<L>");
    }
    return true;
}

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

} // namespace
} // namespace nn
} // namespace snn
