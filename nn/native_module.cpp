// quorvel_nn._native: the training package's native kernels, for its own
// Python code. The binding converts, checks and allocates; the kernels know
// nothing of Python.
#include "casters/pybind11.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "nn/lif_backward.hpp"
#include "nn/lif_forward.hpp"
#include "nn/lif_node_backward.hpp"
#include "nn/lif_node_forward.hpp"
#include "nn/scan_backward.hpp"

namespace py = pybind11;

namespace snn {
namespace nn {
namespace {

using FloatArray = py::array_t<float, py::array::forcecast>;

std::string shape_text(const py::array &array) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) {
        text += (i > 0 ? ", " : "") + std::to_string(array.shape(i));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

void require_shape(const char *name, const py::array &array, std::initializer_list<py::ssize_t> shape) {
    bool same = array.ndim() == static_cast<py::ssize_t>(shape.size());
    py::ssize_t axis = 0;
    for (py::ssize_t extent : shape) {
        same = same && array.shape(axis++) == extent;
    }
    if (!same) {
        std::string wanted = "(";
        axis = 0;
        for (py::ssize_t extent : shape) {
            wanted += (axis++ > 0 ? ", " : "") + std::to_string(extent);
        }
        throw std::invalid_argument(std::string(name) + " has shape " + shape_text(array) + ", expected " + wanted
                                    + ")");
    }
}

// A new float32 (B, T, D) array, its memory time-major ([T, B, D]) when asked, else C-ordered.
py::array_t<float> new_sequence(py::ssize_t batch, py::ssize_t steps, py::ssize_t features, bool time_major) {
    const py::ssize_t item = static_cast<py::ssize_t>(sizeof(float));
    return py::array_t<float>({batch, steps, features},
                              time_major ? std::vector<py::ssize_t>{features * item, batch * features * item, item}
                                         : std::vector<py::ssize_t>{steps * features * item, features * item, item});
}

ReadArray3 read3(const FloatArray &array) {
    return {reinterpret_cast<const char *>(array.data()), {array.strides(0), array.strides(1), array.strides(2)}};
}

ReadArray2 read2(const FloatArray &array) {
    return {reinterpret_cast<const char *>(array.data()), {array.strides(0), array.strides(1)}};
}

struct SequenceExtents {
    py::ssize_t batch, steps, features;
};

// The (B, T, D) extents of `array`, which must have three dimensions.
SequenceExtents sequence_extents(const char *name, const py::array &array) {
    if (array.ndim() != 3) {
        throw std::invalid_argument(std::string(name) + " must have 3 dimensions (B, T, D), got shape "
                                    + shape_text(array));
    }
    return {array.shape(0), array.shape(1), array.shape(2)};
}

// Results of a problem with no step, row or feature: every gradient is a sum of nothing.
void fill_zeros(std::initializer_list<py::array_t<float> *> results) {
    for (py::array_t<float> *result : results) {
        std::fill_n(result->mutable_data(), result->size(), 0.0f);
    }
}

py::tuple scan_backward_binding(const FloatArray &gate, const FloatArray &inputs, const FloatArray &initial,
                                const FloatArray &states, const FloatArray &grad_states, bool reverse,
                                std::optional<std::array<std::int64_t, 3>> gate_shape, bool time_major) {
    const auto [batch, steps, features] = sequence_extents("inputs", inputs);
    require_shape("gate", gate, {batch, steps, features});
    require_shape("initial", initial, {batch, features});
    require_shape("states", states, {batch, steps, features});
    require_shape("grad_states", grad_states, {batch, steps, features});
    const std::array<std::int64_t, 3> extents{batch, steps, features};
    if (gate_shape) {
        for (int axis = 0; axis < 3; ++axis) {
            const std::int64_t extent = (*gate_shape)[static_cast<std::size_t>(axis)];
            if (extent != 1 && extent != extents[static_cast<std::size_t>(axis)]) {
                throw std::invalid_argument("gate_shape must give, on each axis, 1 or the extent of inputs, got "
                                            + std::to_string(extent) + " on axis " + std::to_string(axis));
            }
        }
    }

    // dL/du in the inputs' order of memory: time-major [T, B, D] seen as (B, T, D), or C-ordered.
    const py::ssize_t item = static_cast<py::ssize_t>(sizeof(float));
    py::array_t<float> grad_inputs = new_sequence(batch, steps, features, time_major);
    py::array_t<float> grad_initial({batch, features});
    py::object grad_gate = py::none();
    float *grad_gate_data = nullptr;
    if (gate_shape) {
        py::array_t<float> gate_gradient({(*gate_shape)[0], (*gate_shape)[1], (*gate_shape)[2]});
        grad_gate_data = gate_gradient.mutable_data();
        grad_gate = gate_gradient;
    }
    if (batch > 0 && steps > 0 && features > 0) {
        ScanBackwardProblem problem{};
        problem.batch = batch;
        problem.steps = steps;
        problem.features = features;
        problem.reverse = reverse;
        problem.gate = read3(gate);
        problem.input = read3(inputs);
        problem.initial = read2(initial);
        problem.states = read3(states);
        problem.grad_states = read3(grad_states);
        problem.grad_input = grad_inputs.mutable_data();
        problem.grad_input_strides[0] = grad_inputs.strides(0) / item;
        problem.grad_input_strides[1] = grad_inputs.strides(1) / item;
        problem.grad_initial = grad_initial.mutable_data();
        problem.grad_gate = grad_gate_data;
        if (gate_shape) {
            for (std::size_t axis = 0; axis < 3; ++axis) {
                problem.gate_extents[axis] = (*gate_shape)[axis];
            }
        }
        py::gil_scoped_release unlocked;
        scan_backward(problem);
    } else {
        fill_zeros({&grad_inputs, &grad_initial});
        if (grad_gate_data != nullptr) {
            std::fill_n(grad_gate_data, py::array(grad_gate).size(), 0.0f);
        }
    }
    return py::make_tuple(grad_gate, grad_inputs, grad_initial);
}


// A per-neuron parameter as D contiguous floats: a scalar or a (D,) array.
std::vector<float> per_neuron(const char *name, const FloatArray &values, py::ssize_t features) {
    if (values.ndim() == 0 || (values.ndim() == 1 && values.shape(0) == 1)) {
        return std::vector<float>(static_cast<std::size_t>(features), *values.data());
    }
    require_shape(name, values, {features});
    std::vector<float> out(static_cast<std::size_t>(features));
    for (py::ssize_t d = 0; d < features; ++d) {
        out[static_cast<std::size_t>(d)] = values.at(d);
    }
    return out;
}

LifReset reset_named(const std::string &reset) {
    if (reset == "none") {
        return LifReset::none;
    }
    if (reset == "subtract") {
        return LifReset::subtract;
    }
    if (reset == "zero") {
        return LifReset::zero;
    }
    throw std::invalid_argument("reset must be 'none', 'subtract' or 'zero', got '" + reset + "'");
}

WriteArray3 write3(py::array_t<float> &array) {
    return {reinterpret_cast<char *>(array.mutable_data()), {array.strides(0), array.strides(1), array.strides(2)}};
}

py::tuple lif_forward_binding(const FloatArray &currents, const FloatArray &decay, const FloatArray &threshold,
                              const FloatArray &initial, const std::string &reset, bool time_major) {
    const LifReset mode = reset_named(reset);
    const auto [batch, steps, features] = sequence_extents("currents", currents);
    require_shape("initial", initial, {batch, features});
    const std::vector<float> decays = per_neuron("decay", decay, features);
    const std::vector<float> thresholds = per_neuron("threshold", threshold, features);
    for (float value : decays) {
        if (!(value >= 0.0f && value <= 1.0f)) {
            throw std::invalid_argument("decay must lie in [0, 1], got " + std::to_string(value));
        }
    }
    for (float value : thresholds) {
        if (!(value >= 0.0f && std::isfinite(value))) {
            throw std::invalid_argument("threshold must be finite and not negative, got " + std::to_string(value));
        }
    }
    py::array_t<float> membranes = new_sequence(batch, steps, features, time_major);
    py::array_t<float> spikes = new_sequence(batch, steps, features, time_major);
    if (batch > 0 && steps > 0 && features > 0) {
        LifForwardProblem problem{};
        problem.batch = batch;
        problem.steps = steps;
        problem.features = features;
        problem.reset = mode;
        problem.currents = read3(currents);
        problem.initial = read2(initial);
        problem.decay = decays.data();
        problem.threshold = thresholds.data();
        problem.membranes = write3(membranes);
        problem.spikes = write3(spikes);
        py::gil_scoped_release unlocked;
        lif_forward(problem);
    }
    return py::make_tuple(membranes, spikes);
}

LifSurrogate surrogate_named(const std::string &surrogate) {
    if (surrogate == "given") {
        return LifSurrogate::given;
    }
    if (surrogate == "fast_sigmoid") {
        return LifSurrogate::fast_sigmoid;
    }
    if (surrogate == "atan") {
        return LifSurrogate::atan;
    }
    throw std::invalid_argument("surrogate must be 'given', 'fast_sigmoid' or 'atan', got '" + surrogate + "'");
}

py::tuple lif_backward_binding(const std::optional<FloatArray> &grad_membranes,
                               const std::optional<FloatArray> &grad_spikes, const FloatArray &membranes,
                               const FloatArray &spikes, const FloatArray &initial, const FloatArray &decay,
                               const FloatArray &threshold, const std::string &reset, const std::string &surrogate,
                               double surrogate_parameter, bool time_major) {
    const LifReset mode = reset_named(reset);
    const LifSurrogate spike_route = surrogate_named(surrogate);
    if (spike_route != LifSurrogate::given && !(surrogate_parameter > 0.0 && std::isfinite(surrogate_parameter))) {
        throw std::invalid_argument("surrogate_parameter must be a positive finite number, got "
                                    + std::to_string(surrogate_parameter));
    }
    const auto [batch, steps, features] = sequence_extents("membranes", membranes);
    if (grad_membranes) {
        require_shape("grad_membranes", *grad_membranes, {batch, steps, features});
    }
    if (grad_spikes) {
        require_shape("grad_spikes", *grad_spikes, {batch, steps, features});
    }
    require_shape("spikes", spikes, {batch, steps, features});
    require_shape("initial", initial, {batch, features});
    const std::vector<float> decays = per_neuron("decay", decay, features);
    const std::vector<float> thresholds = per_neuron("threshold", threshold, features);
    py::array_t<float> grad_currents = new_sequence(batch, steps, features, time_major);
    py::array_t<float> grad_initial({batch, features});
    py::array_t<float> grad_decay(std::vector<py::ssize_t>{features});
    py::array_t<float> grad_threshold(std::vector<py::ssize_t>{features});
    if (batch > 0 && steps > 0 && features > 0) {
        LifBackwardProblem problem{};
        problem.batch = batch;
        problem.steps = steps;
        problem.features = features;
        problem.reset = mode;
        problem.surrogate = spike_route;
        // As torch rounds a Python number meeting a float32 tensor: the constant in double, then to float32.
        problem.surrogate_scale = static_cast<float>(spike_route == LifSurrogate::atan
                                                         ? 3.141592653589793 / 2 * surrogate_parameter
                                                         : surrogate_parameter);
        problem.surrogate_height = static_cast<float>(surrogate_parameter / 2);
        problem.grad_membranes = grad_membranes ? read3(*grad_membranes) : ReadArray3{nullptr, {0, 0, 0}};
        problem.grad_spikes = grad_spikes ? read3(*grad_spikes) : ReadArray3{nullptr, {0, 0, 0}};
        problem.membranes = read3(membranes);
        problem.spikes = read3(spikes);
        problem.initial = read2(initial);
        problem.decay = decays.data();
        problem.threshold = thresholds.data();
        problem.grad_currents = write3(grad_currents);
        problem.grad_initial = grad_initial.mutable_data();
        problem.grad_decay = grad_decay.mutable_data();
        problem.grad_threshold = grad_threshold.mutable_data();
        py::gil_scoped_release unlocked;
        lif_backward(problem);
    } else {
        fill_zeros({&grad_currents, &grad_initial, &grad_decay, &grad_threshold});
    }
    return py::make_tuple(grad_currents, grad_initial, grad_decay, grad_threshold);
}

void require_tau(double tau) {
    if (!(tau > 1.0 && std::isfinite(tau))) {
        throw std::invalid_argument("tau must be a finite number above 1, got " + std::to_string(tau));
    }
}

py::tuple lif_node_forward_binding(const FloatArray &currents, const FloatArray &initial, double tau,
                                   bool decay_input, double v_threshold, std::optional<double> v_reset,
                                   bool time_major) {
    const auto [batch, steps, features] = sequence_extents("currents", currents);
    require_shape("initial", initial, {batch, features});
    require_tau(tau);
    if (!std::isfinite(v_threshold) || (v_reset && !std::isfinite(*v_reset))) {
        throw std::invalid_argument("v_threshold and v_reset must be finite");
    }
    py::array_t<float> charged = new_sequence(batch, steps, features, time_major);
    py::array_t<float> spikes = new_sequence(batch, steps, features, time_major);
    py::array_t<float> membranes = new_sequence(batch, steps, features, time_major);
    if (batch > 0 && steps > 0 && features > 0) {
        LifNodeProblem problem{};
        problem.batch = batch;
        problem.steps = steps;
        problem.features = features;
        problem.tau = static_cast<float>(tau);
        problem.decay_input = decay_input;
        problem.hard_reset = v_reset.has_value();
        problem.v_reset = v_reset ? static_cast<float>(*v_reset) : 0.0f;
        problem.threshold = static_cast<float>(v_threshold);
        problem.currents = read3(currents);
        problem.initial = read2(initial);
        problem.charged = write3(charged);
        problem.spikes = write3(spikes);
        problem.membranes = write3(membranes);
        py::gil_scoped_release unlocked;
        lif_node_forward(problem);
    }
    return py::make_tuple(charged, spikes, membranes);
}

py::tuple lif_node_backward_binding(const FloatArray &local, const FloatArray &grad_v, const FloatArray &spikes,
                                    double tau, bool decay_input, bool hard_reset, bool time_major) {
    const auto [batch, steps, features] = sequence_extents("local", local);
    require_shape("grad_v", grad_v, {batch, steps, features});
    require_shape("spikes", spikes, {batch, steps, features});
    require_tau(tau);
    py::array_t<float> grad_currents = new_sequence(batch, steps, features, time_major);
    py::array_t<float> grad_initial({batch, features});
    double threshold_sum = 0.0;
    if (batch > 0 && steps > 0 && features > 0) {
        LifNodeBackwardProblem problem{};
        problem.batch = batch;
        problem.steps = steps;
        problem.features = features;
        problem.tau = static_cast<float>(tau);
        problem.decay_input = decay_input;
        problem.hard_reset = hard_reset;
        problem.local = read3(local);
        problem.grad_v = read3(grad_v);
        problem.spikes = read3(spikes);
        problem.grad_currents = write3(grad_currents);
        problem.grad_initial = grad_initial.mutable_data();
        problem.threshold_sum = &threshold_sum;
        py::gil_scoped_release unlocked;
        lif_node_backward(problem);
    } else {
        fill_zeros({&grad_currents, &grad_initial});
    }
    return py::make_tuple(grad_currents, grad_initial, static_cast<float>(threshold_sum));
}

} // namespace
} // namespace nn
} // namespace snn

PYBIND11_MODULE(_native, m) {
    m.doc() = "Native kernels of quorvel_nn: the scan's backward pass in one pass over the arrays, and leaky "
              "integrate-and-fire neurons with a reset, forward and backward.";
    m.def("scan_backward", &snn::nn::scan_backward_binding,
          "Gradients (dL/dgate summed to gate_shape or None, dL/dinputs, dL/dinitial) of the scan "
          "h[t] = g[t]*h[t-1] + (1 - g[t])*u[t], from its result `states` and dL/dstates. All arrays are "
          "float32 (B, T, D), `initial` (B, D); dL/dinputs is stored time-major when `time_major` is set.",
          py::arg("gate"), py::arg("inputs"), py::arg("initial"), py::arg("states"), py::arg("grad_states"),
          py::arg("reverse"), py::arg("gate_shape"), py::arg("time_major"));
    m.def("lif_forward", &snn::nn::lif_forward_binding,
          "Membranes and spikes (float32 0 or 1) of leaky integrate-and-fire neurons over float32 currents "
          "(B, T, D), from `initial` (B, D), with `decay` and `threshold` scalars or (D,) and `reset` 'none', "
          "'subtract' or 'zero', in snntorch's Leaky order of operations; both are stored time-major when "
          "`time_major` is set.",
          py::arg("currents"), py::arg("decay"), py::arg("threshold"), py::arg("initial"), py::arg("reset"),
          py::arg("time_major"));
    m.def("lif_backward", &snn::nn::lif_backward_binding,
          "Gradients (dL/dcurrents, dL/dinitial, dL/ddecay, dL/dthreshold) of lif_forward with the reset "
          "detached, from dL/dmembranes and dL/dspikes (either None for none) and lif_forward's membranes and "
          "spikes. dL/dspikes reaches the membranes through `surrogate`'s derivative at membranes - threshold: "
          "'fast_sigmoid' of slope `surrogate_parameter`, 'atan' of alpha `surrogate_parameter` (snntorch's), or "
          "'given' (dL/dspikes already holds dL/d(membranes - threshold)). dL/dcurrents is stored time-major "
          "when `time_major` is set.",
          py::arg("grad_membranes"), py::arg("grad_spikes"), py::arg("membranes"), py::arg("spikes"),
          py::arg("initial"), py::arg("decay"), py::arg("threshold"), py::arg("reset"), py::arg("surrogate"),
          py::arg("surrogate_parameter"), py::arg("time_major"));
    m.def("lif_node_forward", &snn::nn::lif_node_forward_binding,
          "Charged membranes, spikes (float32 0 or 1) and membranes after the reset of leaky integrate-and-fire "
          "neurons in spikingjelly's LIFNode order (charge, fire where h >= v_threshold, reset within the step: "
          "to v_reset, or by subtracting v_threshold when v_reset is None) over float32 currents (B, T, D) from "
          "`initial` (B, D); all three stored time-major when `time_major` is set.",
          py::arg("currents"), py::arg("initial"), py::arg("tau"), py::arg("decay_input"), py::arg("v_threshold"),
          py::arg("v_reset"), py::arg("time_major"));
    m.def("lif_node_backward", &snn::nn::lif_node_backward_binding,
          "Gradients (dL/dcurrents, dL/dinitial, the soft reset's share of dL/dv_threshold) of lif_node_forward "
          "with the reset detached, from `local` (dL/dspikes times the surrogate's derivative), dL/dv after the "
          "reset, and the forward's spikes; dL/dcurrents is stored time-major when `time_major` is set.",
          py::arg("local"), py::arg("grad_v"), py::arg("spikes"), py::arg("tau"), py::arg("decay_input"),
          py::arg("hard_reset"), py::arg("time_major"));
}
