// quorvel_nn._native: the training package's native passes, for its own
// Python code. The binding converts, checks and allocates, then runs the pass
// without the interpreter lock on the widest kernel this CPU has
// (neuron_kernels.hpp); the kernels know nothing of Python.
#include "casters/pybind11.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/neuron_kernels.hpp"
#include "nn/recurrent_pass.hpp"
#include "nn/result_memory.hpp"
#include "nn/thread_pool.hpp"
#include "nn/matrix_scans.hpp"
#include "nn/work_split.hpp"
#include "scan/float_load.hpp"
#include "scan/ordered_arithmetic.hpp"

namespace py = pybind11;

namespace snn {
namespace nn {
namespace {

using FloatArray = py::array_t<float, py::array::forcecast>;
using Result = py::array_t<float>;
// Arrays a pass reads as contiguous rows: converted (copied) to C order where they are not.
using RowMajorArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// ---- Shapes and views ------------------------------------------------------

std::string shape_text(const py::array &array) {
    // Written as Python prints a tuple, so that errors read like NumPy's shapes: a 1-D array of 3
    // gives "(3,)" with its comma, a 0-d array "()", a matrix "(2, 3)".
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) {
        text += (i > 0 ? ", " : "") + std::to_string(array.shape(i));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// Compares the rank first; once `same` is false the && skips array.shape(axis++), so an array with
// too few dimensions is not asked for an axis it lacks. The wanted shape is formatted only on the
// way to throwing, which keeps the usual call cheap.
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
                                    + (shape.size() == 1 ? ",)" : ")"));
    }
}

// The sizes that one array of a call fixes and the others are checked against. A zero on any axis
// makes empty() true, and run_pass then skips the kernel, so a kernel run through it is not handed
// an empty problem.
struct Extents {
    py::ssize_t batch, steps, features;
    bool empty() const { return batch == 0 || steps == 0 || features == 0; }
};

// The (B, T, D) extents of `array`, which must have three dimensions.
Extents sequence_extents(const char *name, const py::array &array) {
    if (array.ndim() != 3) {
        throw std::invalid_argument(std::string(name) + " must have 3 dimensions (B, T, D), got shape "
                                    + shape_text(array));
    }
    return {array.shape(0), array.shape(1), array.shape(2)};
}

// Callers run this before read3, which reads three strides and does not look at the rank itself.
void require_sequence(const char *name, const py::array &array, const Extents &e) {
    require_shape(name, array, {e.batch, e.steps, e.features});
}

// An array that may be absent (None): checked only where given.
void require_sequence(const char *name, const std::optional<FloatArray> &array, const Extents &e) {
    if (array) {
        require_sequence(name, *array, e);
    }
}

// A new float32 array of `shape` and `strides` (in bytes, covering the
// elements exactly once), its memory from result_memory: the array owns the
// block through a capsule that gives it back when the array dies.
Result result_array(std::vector<py::ssize_t> shape, std::vector<py::ssize_t> strides) {
    // The product starts at 1 so that a shape without axes would still hold one element; a zero
    // extent makes it 0.
    py::ssize_t elements = 1;
    for (py::ssize_t extent : shape) {
        elements *= extent;
    }
    // The Block lives on the heap because it must outlast this function: the capsule is the
    // array's base object, and its destructor is the one place that gives the memory back and
    // deletes the Block. Having a base also makes pybind11 wrap the memory instead of copying it.
    // Views taken in Python keep the array, and so the block, alive.
    auto *block = new result_memory::Block(result_memory::take(static_cast<std::size_t>(elements) * sizeof(float)));
    py::capsule owner(block, [](void *pointer) {
        auto *owned = static_cast<result_memory::Block *>(pointer);
        result_memory::give(*owned);
        delete owned;
    });
    return Result(std::move(shape), std::move(strides), static_cast<float *>(block->memory), owner);
}

// A new float32 (B, T, D) array, its memory time-major ([T, B, D]) when asked, else C-ordered.
Result new_sequence(const Extents &e, bool time_major) {
    // Both layouts index as [b, t, d]; only the strides differ. For (2, 3, 4) the C order has
    // strides of 48, 16 and 4 bytes, and the time-major one 16, 32 and 4: a step is 32 bytes on, a
    // row of the batch 16. In both, the features of one row and step are contiguous.
    const py::ssize_t item = static_cast<py::ssize_t>(sizeof(float));
    return result_array({e.batch, e.steps, e.features},
                        time_major ? std::vector<py::ssize_t>{e.features * item, e.batch * e.features * item, item}
                                   : std::vector<py::ssize_t>{e.steps * e.features * item, e.features * item, item});
}

// A new row-major float32 (rows, columns) array, its memory from result_memory.
Result new_matrix(py::ssize_t rows, py::ssize_t columns) {
    // Rows are packed without padding, which lets the products below pass a bare pointer with the
    // column count as the row length.
    const py::ssize_t item = static_cast<py::ssize_t>(sizeof(float));
    return result_array({rows, columns}, {columns * item, item});
}

// A view borrows: it holds the address and byte strides and no reference, so the array must
// outlive the pass. Strided or transposed arrays are read in place, without a copy. Reading
// strides(2) needs three dimensions, which callers have established before coming here.
ReadArray3 read3(const FloatArray &array) {
    return {reinterpret_cast<const char *>(array.data()), {array.strides(0), array.strides(1), array.strides(2)}};
}

// An absent array becomes a null data pointer with zero strides, which is how a missing gradient
// or saved output is represented in the argument structs.
ReadArray3 read3(const std::optional<FloatArray> &array) {
    return array ? read3(*array) : ReadArray3{nullptr, {0, 0, 0}};
}

// As for three axes: two strides in bytes and a borrowed address. Callers check for two dimensions
// first.
ReadArray2 read2(const FloatArray &array) {
    return {reinterpret_cast<const char *>(array.data()), {array.strides(0), array.strides(1)}};
}

// The states before the first step: a (B, D) array, or one number (0-d) for every neuron.
ReadArray2 read_initial(const FloatArray &initial, const Extents &e, const char *name = "initial") {
    // Zero strides send every [b, d] to the same float, so one number serves all rows and neurons
    // without filling a (B, D) array. An array of any other rank than 0 must match (B, D) exactly:
    // a (D,) array is refused, not broadcast.
    if (initial.ndim() == 0) {
        return {reinterpret_cast<const char *>(initial.data()), {0, 0}};
    }
    require_shape(name, initial, {e.batch, e.features});
    return read2(initial);
}

// Takes the strides from the array itself, so a pass writes the C-ordered and the time-major
// layout through the same code. The view is valid while some reference to the array is held.
WriteArray3 write3(Result &array) {
    return {reinterpret_cast<char *>(array.mutable_data()), {array.strides(0), array.strides(1), array.strides(2)}};
}

// ---- Arguments -------------------------------------------------------------

// A per-neuron parameter as D contiguous floats: a scalar, a (1,) or a (D,)
// array, read at any byte address (NumPy arrays need not be aligned).
std::vector<float> per_neuron(const char *name, const FloatArray &values, py::ssize_t features) {
    // The result has exactly `features` floats whatever the input's form, so kernels index by d
    // with no scalar case of their own. A scalar 0.9 with D = 3 becomes {0.9, 0.9, 0.9}. The (D,)
    // case steps by the array's own stride, so a slice such as a[::2] is read correctly.
    const char *data = reinterpret_cast<const char *>(values.data());
    if (values.ndim() == 0 || (values.ndim() == 1 && values.shape(0) == 1)) {
        return std::vector<float>(static_cast<std::size_t>(features), scan::load_float(data));
    }
    require_shape(name, values, {features});
    std::vector<float> out(static_cast<std::size_t>(features));
    for (py::ssize_t d = 0; d < features; ++d) {
        out[static_cast<std::size_t>(d)] = scan::load_float(data + d * values.strides(0));
    }
    return out;
}

// std::to_string gives six decimals, and may print a NaN with a sign as "-nan"; the replacement
// keeps the error text the same for either sign.
std::string number_text(double value) {
    std::string text = std::to_string(value);
    return std::isnan(value) ? "nan" : text;
}

// The condition is negated on purpose: a NaN fails both comparisons and is refused, whereas
// testing value < 0 or value > 1 would let it through. Both ends of the interval are accepted, and
// the first value outside it is the one reported.
void require_decays(const char *name, const std::vector<float> &decays) {
    for (float value : decays) {
        if (!(value >= 0.0f && value <= 1.0f)) {
            throw std::invalid_argument(std::string(name) + " must lie in [0, 1], got " + number_text(value));
        }
    }
}

// Any finite threshold is accepted, zero and negative ones included; an infinity or a NaN is
// refused with the first such value in the message.
void require_thresholds(const std::vector<float> &thresholds) {
    for (float value : thresholds) {
        if (!std::isfinite(value)) {
            throw std::invalid_argument("threshold must be finite, got " + number_text(value));
        }
    }
}

// Leaky's decay and threshold per neuron, checked: both are read in the same way forwards and
// backwards, so that a backward pass refuses what its forward pass would.
struct LeakyParameters {
    // Copies owned by this object. The settings and the recurrent layer point into these vectors,
    // so the object has to stay alive until the pass that uses them has returned.
    std::vector<float> decays, thresholds;

    LeakyParameters(const FloatArray &decay, const FloatArray &threshold, py::ssize_t features)
        : decays(per_neuron("decay", decay, features)), thresholds(per_neuron("threshold", threshold, features)) {
        require_decays("decay", decays);
        require_thresholds(thresholds);
    }

    // Hands out pointers, not copies: the result must not outlive this object.
    LeakySettings settings(LifReset reset) const { return {reset, decays.data(), thresholds.data()}; }
};

// A count out of range is an error, not clamped. The number is still just a request: callers pass
// it on to useful_threads together with the amount of work to get the count used.
int thread_count(int threads) {
    if (threads < 1 || threads > max_threads) {
        throw std::invalid_argument("threads must be from 1 to " + std::to_string(max_threads) + ", got "
                                    + std::to_string(threads));
    }
    return threads;
}

// Names are matched exactly, case included, and an unknown one throws before any array is
// allocated by the callers.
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

// The surrogate and its constants, rounded as torch rounds a Python number
// meeting a float32 tensor: formed in double, then rounded to float32.
SurrogateSettings surrogate_named(const std::string &surrogate, double parameter) {
    SurrogateKind kind;
    if (surrogate == "given") {
        kind = SurrogateKind::given;
    } else if (surrogate == "fast_sigmoid") {
        kind = SurrogateKind::fast_sigmoid;
    } else if (surrogate == "atan") {
        kind = SurrogateKind::atan;
    } else if (surrogate == "sigmoid") {
        kind = SurrogateKind::sigmoid;
    } else {
        throw std::invalid_argument("surrogate must be 'given', 'fast_sigmoid', 'atan' or 'sigmoid', got '" + surrogate
                                    + "'");
    }
    // The test is on the parameter after rounding to float32, since that is what the kernel gets:
    // 1e39 is finite as a double but becomes infinity as a float, and is refused. Writing it as a
    // negated condition also refuses NaN. For 'given' the parameter goes unchecked.
    if (kind != SurrogateKind::given && !(parameter > 0.0 && std::isfinite(static_cast<float>(parameter)))) {
        throw std::invalid_argument("surrogate_parameter must be a positive finite number, got "
                                    + number_text(parameter));
    }
    // Both constants are formed in double and rounded once. A parameter of 2.0 gives 'atan' a
    // scale of pi and a half of 1.0; 'fast_sigmoid' and 'sigmoid' get 2.0 and 1.0. Rounding the
    // parameter first and then multiplying could change the last bit.
    const double scale = kind == SurrogateKind::atan ? 3.141592653589793 / 2 * parameter : parameter;
    return {kind, static_cast<float>(scale), static_cast<float>(parameter / 2)};
}

// ---- Running a pass ----------------------------------------------------------

PassShape pass_shape(const Extents &e, int threads) {
    // The work is measured as B*T*D elements. thread_count runs here, so a bad `threads` is
    // reported even for an empty problem, before run_pass decides to skip the kernel.
    return {e.batch, e.steps, e.features, useful_threads(e.batch * e.steps * e.features, thread_count(threads))};
}

// Runs `pass` without the interpreter lock, or, when the problem has no
// step, row or neuron, fills `results` with zeros: every gradient is then a
// sum of nothing, and a forward result is empty.
template <class Pass>
void run_pass(const Extents &e, const std::vector<Result *> &results, Pass &&pass) {
    // `results` matters only on this branch, where the pass that would have filled them does not
    // run. Forward callers give an empty list, because with a zero extent their (B, T, D) outputs
    // have no elements. Gradients differ: with no steps, a (B, D) gradient still has elements, and
    // fresh memory would otherwise reach Python unset.
    if (e.empty()) {
        for (Result *result : results) {
            std::fill_n(result->mutable_data(), result->size(), 0.0f);
        }
        return;
    }
    // The lock comes back when the guard leaves scope, also if the pass throws, so the exception
    // is turned into a Python error with the lock held. Other Python threads run meanwhile, which
    // is why arrays are allocated and checked before this point.
    py::gil_scoped_release unlocked;
    pass();
}

// ---- The passes ------------------------------------------------------------

py::tuple scan_backward_binding(const FloatArray &gate, const FloatArray &inputs, const FloatArray &initial,
                                const FloatArray &states, const FloatArray &grad_states, bool reverse,
                                std::optional<std::array<std::int64_t, 3>> gate_shape, bool time_major) {
    // `inputs` fixes the extents and the other arrays are held to them, so a mismatch names the
    // array that differs from it. No broadcasting happens here: a gate that was broadcast must
    // arrive as (B, T, D), with its own shape in gate_shape.
    const Extents e = sequence_extents("inputs", inputs);
    require_sequence("gate", gate, e);
    require_shape("initial", initial, {e.batch, e.features});
    require_sequence("states", states, e);
    require_sequence("grad_states", grad_states, e);
    const std::array<std::int64_t, 3> extents{e.batch, e.steps, e.features};
    // gate_shape is the shape dL/dgate is summed down to, so an axis either keeps its extent or
    // collapses to 1. For inputs (2, 5, 3), (1, 1, 3) is accepted and gives one sum for each
    // neuron; (2, 1, 4) is refused on axis 2. None means that no gate gradient is wanted.
    if (gate_shape) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const std::int64_t extent = (*gate_shape)[axis];
            if (extent != 1 && extent != extents[axis]) {
                throw std::invalid_argument("gate_shape must give, on each axis, 1 or the extent of inputs, got "
                                            + std::to_string(extent) + " on axis " + std::to_string(axis));
            }
        }
    }
    // dL/du in the inputs' order of memory: time-major [T, B, D] seen as (B, T, D), or C-ordered.
    Result grad_inputs = new_sequence(e, time_major);
    // Allocated by NumPy in C order, so the kernel needs just the pointer and no strides, unlike
    // grad_inputs, whose order depends on time_major.
    Result grad_initial({e.batch, e.features});
    std::optional<Result> grad_gate;
    if (gate_shape) {
        grad_gate.emplace(std::vector<py::ssize_t>{(*gate_shape)[0], (*gate_shape)[1], (*gate_shape)[2]});
    }
    ScanBackwardProblem problem{};
    problem.batch = e.batch;
    problem.steps = e.steps;
    problem.features = e.features;
    problem.reverse = reverse;
    problem.gate = read3(gate);
    problem.input = read3(inputs);
    problem.initial = read2(initial);
    problem.states = read3(states);
    problem.grad_states = read3(grad_states);
    problem.grad_input = grad_inputs.mutable_data();
    // The problem counts these strides in floats while NumPy counts bytes. For (2, 3, 4) stored
    // time-major, 16 and 32 bytes become 4 and 8 floats. The third stride needs no field:
    // new_sequence keeps features contiguous in both orders.
    problem.grad_input_strides[0] = grad_inputs.strides(0) / static_cast<py::ssize_t>(sizeof(float));
    problem.grad_input_strides[1] = grad_inputs.strides(1) / static_cast<py::ssize_t>(sizeof(float));
    problem.grad_initial = grad_initial.mutable_data();
    // A null pointer stands for no gate gradient; gate_extents below are then left at the zeros of
    // the initialised struct.
    problem.grad_gate = grad_gate ? grad_gate->mutable_data() : nullptr;
    if (gate_shape) {
        std::copy(gate_shape->begin(), gate_shape->end(), problem.gate_extents);
    }
    // The gate's gradient can have elements when the inputs have none: a batch of 0 with a
    // gate_shape of (1, 1, 3) leaves 3 floats. It is an optional result and not in run_pass's
    // list, so it is zeroed here, as a sum over nothing.
    if (e.empty() && grad_gate) {
        std::fill_n(grad_gate->mutable_data(), grad_gate->size(), 0.0f);
    }
    run_pass(e, {&grad_inputs, &grad_initial}, [&] { best_neuron_kernel().scan_backward(problem); });
    return py::make_tuple(grad_gate ? py::object(*grad_gate) : py::object(py::none()), grad_inputs, grad_initial);
}

// ---- The neurons of the list ---------------------------------------------------

// A Python mapping of a neuron's named arguments, read as its settings ask
// (NeuronArguments). Every value read is kept here, so the settings' pointers
// stay valid as long as this does; a key the settings never read is refused
// by require_all_read, so that a misspelt argument cannot pass unnoticed.
class MappingArguments final : public NeuronArguments {
public:
    // Holding the dict by value keeps a reference to it, and through it to its entries, so the
    // borrowed handles that take() returns stay valid while this object lives.
    MappingArguments(const char *neuron, const py::dict &values, py::ssize_t features)
        : neuron_(neuron), values_(values), features_(features) {}

    // Refuses what is not numeric, converts to float32, spreads the value over D neurons and then
    // applies the rule. The pointer returned is into arrays_, so it lasts as long as this object
    // does.
    const float *per_neuron(const char *name, ValueRule rule) override {
        const py::handle value = take(name);
        // Numbers only: NumPy would read a text as a number, None as NaN and True as 1.
        const PyObject *object = value.ptr();
        // 'f' is a placeholder for anything that is not an array, sending it on to the type tests
        // below. For arrays the dtype decides: bool, text, complex and object arrays are refused
        // here, since the cast that follows would try to convert them. Integer arrays are accepted
        // and converted.
        const char kind = py::isinstance<py::array>(value) ? py::reinterpret_borrow<py::array>(value).dtype().kind()
                                                           : 'f';
        const bool numeric = kind == 'f' || kind == 'i' || kind == 'u';
        if (!numeric || object == Py_None || PyBool_Check(object) || PyUnicode_Check(object) || PyBytes_Check(object)) {
            throw py::type_error(std::string(name) + " must be a number or a float32 array, got "
                                 + Py_TYPE(value.ptr())->tp_name);
        }
        FloatArray array;
        try {
            array = value.cast<FloatArray>();
        } catch (const py::cast_error &) {
            throw py::type_error(std::string(name) + " must be a number or a float32 array, got "
                                 + Py_TYPE(value.ptr())->tp_name);
        }
        if (array.ndim() > 1) {
            throw std::invalid_argument(std::string(name) + " must be one number or (D,) per neuron, got shape "
                                        + shape_text(array));
        }
        // Growing arrays_ moves the inner vectors, and a moved vector keeps its heap buffer, so
        // pointers returned for earlier arguments stay valid. Storing the floats in one flat
        // vector would break that.
        arrays_.push_back(nn::per_neuron(name, array, features_));
        const std::vector<float> &values = arrays_.back();
        // One number for every neuron is checked once; per-neuron values in one pass that only
        // looks for the first broken one when there is one.
        const std::size_t checked = array.size() == 1 ? std::min<std::size_t>(values.size(), 1) : values.size();
        // all_keep answers yes or no, and check finds and names the culprit. The two must state
        // the same rule: if all_keep refused a value that check accepts, this loop would end
        // without throwing and the value would be used.
        if (!all_keep(values.data(), checked, rule)) {
            for (std::size_t d = 0; d < checked; ++d) {
                check(name, values[d], rule);
            }
        }
        return values.data();
    }

    float number(const char *name, ValueRule rule) override {
        const py::handle value = take(name);
        // A Python number or a NumPy scalar; not True (an int) and not a text (float() reads one).
        const PyNumberMethods *number = Py_TYPE(value.ptr())->tp_as_number;
        // The number slots tell numbers from texts: a str has a number table, because of its %
        // operator, but neither nb_float nor nb_index. A bool is an int in Python and has both, so
        // it is excluded by name.
        if (PyBool_Check(value.ptr()) || number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr)) {
            throw py::type_error(std::string(name) + " must be a number, got " + Py_TYPE(value.ptr())->tp_name);
        }
        const double exact = PyFloat_AsDouble(value.ptr());
        // -1.0 is what PyFloat_AsDouble returns on failure and also a legitimate value, so only a
        // pending Python error makes it one.
        if (exact == -1.0 && PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        // The rule is applied to the float32 the kernel will use, while the message shows the
        // number as given. With above_one, 1.00000001 is above 1 as a double but rounds to 1.0f,
        // and is refused.
        const float rounded = static_cast<float>(exact);
        check(name, rounded, rule, exact);
        return rounded;
    }

    // A missing key and an explicit None both answer false, without an error. A key that is
    // present is noted as read even when it is None, otherwise require_all_read would refuse an
    // argument that the settings did ask about.
    bool given(const char *name) override {
        if (!values_.contains(name)) {
            return false;
        }
        note_read(name);
        return !values_[name].is_none();
    }

    // Takes a real Python bool and nothing that merely acts like one: 1, 0 and NumPy's bool are
    // refused. True is a single object, so comparing addresses is enough.
    bool flag(const char *name) override {
        const py::handle value = take(name);
        if (!PyBool_Check(value.ptr())) {
            throw py::type_error(std::string(name) + " must be True or False, got " + Py_TYPE(value.ptr())->tp_name);
        }
        return value.ptr() == Py_True;
    }

    // Returns the position of the match in `choices`, so whoever maps it to an enumerator depends
    // on the order of that list: reordering the names changes the meaning without an error.
    std::size_t choice(const char *name, std::initializer_list<const char *> choices) override {
        const py::handle value = take(name);
        std::string list;
        std::size_t k = 0;
        for (const char *option : choices) {
            // The separator depends on the position: three choices read 'a', 'b' or 'c', two read
            // 'a' or 'b'. The list is built before the type test because both errors quote it.
            list += std::string(k == 0 ? "" : (k + 1 == choices.size() ? " or " : ", ")) + "'" + option + "'";
            ++k;
        }
        if (!PyUnicode_Check(value.ptr())) {
            throw py::type_error(std::string(name) + " must be " + list + ", got " + Py_TYPE(value.ptr())->tp_name);
        }
        const std::string text = value.cast<std::string>();
        k = 0;
        for (const char *option : choices) {
            if (text == option) {
                return k;
            }
            ++k;
        }
        throw std::invalid_argument(std::string(name) + " must be " + list + ", got '" + text + "'");
    }

    // Must run after Settings::read, as read_ is filled by those reads; called earlier it would
    // refuse the first key. The message lists the names read in this call, so where settings ask
    // for an argument only in some modes, the list reflects the mode given.
    void require_all_read() const {
        for (const auto &item : values_) {
            const std::string key = py::str(item.first);
            if (std::find(read_.begin(), read_.end(), key) == read_.end()) {
                std::string known;
                for (const std::string &name : read_) {
                    known += (known.empty() ? "" : ", ") + name;
                }
                throw std::invalid_argument(neuron_ + " takes no argument '" + key + "' here (it reads " + known
                                            + ")");
            }
        }
    }

private:
    // The one way to a required argument: a missing key throws with the neuron's name. The handle
    // returned owns no reference; values_ keeps the object alive.
    py::handle take(const char *name) {
        if (!values_.contains(name)) {
            throw std::invalid_argument(neuron_ + " needs the argument '" + name + "'");
        }
        note_read(name);
        return values_[name];
    }

    // Whether n values all keep `rule`: no branch per value, so that a call's check of D values
    // costs less than its pass.
    static bool all_keep(const float *values, std::size_t n, ValueRule rule) {
        // Accumulates with & and without an early exit, so the loops stay free of branches. The
        // comparisons rely on IEEE rules: a NaN compares false, and infinity minus itself is a
        // NaN. A build option that assumes there are no NaNs could turn these tests into
        // constants.
        bool kept = true;
        switch (rule) {
        case ValueRule::any:
            return true;
        case ValueRule::finite:
            for (std::size_t d = 0; d < n; ++d) {
                kept &= values[d] - values[d] == 0.0f;  // NaN for NaN and the infinities
            }
            return kept;
        case ValueRule::unit_interval:
            for (std::size_t d = 0; d < n; ++d) {
                kept &= (values[d] >= 0.0f) & (values[d] <= 1.0f);
            }
            return kept;
        case ValueRule::above_one:
            for (std::size_t d = 0; d < n; ++d) {
                kept &= (values[d] > 1.0f) & (values[d] - values[d] == 0.0f);
            }
            return kept;
        }
        return kept;
    }

    // Formats the value only to throw: a pass checks every per-neuron value on every call.
    static void check(const char *name, float value, ValueRule rule, double given = std::nan("")) {
        const char *broken = nullptr;
        switch (rule) {
        case ValueRule::any:
            break;
        case ValueRule::finite:
            broken = std::isfinite(value) ? nullptr : " must be finite, got ";
            break;
        case ValueRule::unit_interval:
            broken = value >= 0.0f && value <= 1.0f ? nullptr : " must lie in [0, 1], got ";
            break;
        case ValueRule::above_one:
            broken = value > 1.0f && std::isfinite(value) ? nullptr : " must be a finite number above 1, got ";
            break;
        }
        if (broken != nullptr) {
            throw std::invalid_argument(std::string(name) + broken + number_text(std::isnan(given) ? value : given));
        }
    }

    // Keeps the names unique and in the order of first reading, since an argument may be asked
    // about with given() and then fetched by value. A linear search does for so short a list.
    void note_read(const char *name) {
        if (std::find(read_.begin(), read_.end(), name) == read_.end()) {
            read_.emplace_back(name);
        }
    }

    std::string neuron_;
    py::dict values_;
    py::ssize_t features_;
    // One vector of D floats for each per-neuron argument read. Nothing is removed or resized
    // afterwards, because the settings hold pointers into them.
    std::vector<std::vector<float>> arrays_;
    std::vector<std::string> read_;
};

// "initial membrane" and the like, for the errors.
std::string state_label(const NeuronLayout &layout, int k) {
    // Returns a string by value; the callers' c_str() on the temporary lasts to the end of the
    // full expression, which covers the call to read_initial.
    return std::string("initial ") + layout.state_names[k];
}

// The checks run in the order their facts become known: currents give D, D lets the arguments be
// spread per neuron, the settings give the layout, and the layout says how many initial states and
// outputs there are. Memory for outputs is taken after these checks have passed.
template <class Settings>
py::tuple forward_of(const char *neuron, const NeuronPasses<Settings> &passes, const FloatArray &currents,
                     const std::vector<FloatArray> &initial, const py::dict &parameters, bool time_major,
                     int threads) {
    const Extents e = sequence_extents("currents", currents);
    MappingArguments arguments(neuron, parameters, e.features);
    // The settings may point into `arguments`, so that object has to remain in scope until the
    // pass is done.
    const Settings settings = Settings::read(arguments);
    arguments.require_all_read();
    const NeuronLayout layout = passes.layout(settings);
    // Must come before the loop below, which indexes `initial` by the layout's count and not by
    // the list's own length.
    if (initial.size() != static_cast<std::size_t>(layout.states)) {
        std::string names;
        for (int k = 0; k < layout.states; ++k) {
            names += std::string(k == 0 ? "" : ", ") + layout.state_names[k];
        }
        throw std::invalid_argument("initial must hold " + std::to_string(layout.states) + " state(s) of " + neuron
                                    + " (" + names + "), got " + std::to_string(initial.size()));
    }
    ForwardArrays arrays{};
    arrays.currents = read3(currents);
    for (int k = 0; k < layout.states; ++k) {
        arrays.initial[k] = read_initial(initial[static_cast<std::size_t>(k)], e, state_label(layout, k).c_str());
    }
    const PassShape shape = pass_shape(e, threads);
    py::tuple results(static_cast<std::size_t>(layout.outputs));
    for (int k = 0; k < layout.outputs; ++k) {
        // `output` is a counted reference: the tuple takes another one, so the array and the
        // address kept in arrays.outputs remain valid after this iteration's local is gone.
        Result output = new_sequence(e, time_major);
        arrays.outputs[k] = write3(output);
        results[static_cast<std::size_t>(k)] = output;
    }
    run_pass(e, {}, [&] { passes.forward(settings, shape, arrays); });
    return results;
}

// Works out D from whichever array is present, reads the same settings as the forward pass, then
// checks lists, saved outputs and initial states before allocating. The kernel writes the
// gradients of currents and initial states directly; the parameters' sums come back in float64 and
// are rounded here.
template <class Settings>
py::tuple backward_of(const char *neuron, const NeuronPasses<Settings> &passes,
                      const std::vector<std::optional<FloatArray>> &grad_outputs,
                      const std::vector<std::optional<FloatArray>> &outputs, const std::vector<FloatArray> &initial,
                      const py::dict &parameters, const std::string &surrogate, double surrogate_parameter,
                      bool time_major, int threads) {
    const SurrogateSettings route = surrogate_named(surrogate, surrogate_parameter);
    // The extents: of the first array given, the forward's outputs before the gradients.
    const FloatArray *first = nullptr;
    // Either list may hold None entries, so the first array present in this order sets (B, T, D).
    // The later require_sequence calls hold the rest to it.
    for (const auto *list : {&outputs, &grad_outputs}) {
        for (const std::optional<FloatArray> &array : *list) {
            if (array && first == nullptr) {
                first = &*array;
            }
        }
    }
    if (first == nullptr) {
        throw std::invalid_argument("give the forward's outputs or a gradient: all are None");
    }
    const Extents e = sequence_extents(outputs.empty() || !outputs[0] ? "grad_outputs" : "outputs", *first);
    MappingArguments arguments(neuron, parameters, e.features);
    const Settings settings = Settings::read(arguments);
    arguments.require_all_read();
    const NeuronLayout layout = passes.layout(settings);
    // Layouts with surrogate_always need the derivative itself, so a spike gradient that already
    // includes the membranes' share is not enough. The default surrogate is 'given', so callers of
    // these neurons have to name one.
    if (layout.surrogate_always && route.kind == SurrogateKind::given) {
        throw std::invalid_argument(std::string("surrogate 'given' does not apply to ") + neuron
                                    + ": its states' gradients reach the spikes too, and are taken through the "
                                      "surrogate");
    }
    // Both list lengths are verified before the loop that indexes outputs[k] and grad_outputs[k].
    // A list that is too short would otherwise be read past its end.
    const std::size_t count = static_cast<std::size_t>(layout.outputs);
    for (const auto &[name, list] : {std::pair<const char *, const std::vector<std::optional<FloatArray>> *>(
                                         "outputs", &outputs),
                                     {"grad_outputs", &grad_outputs}}) {
        if (list->size() != count) {
            std::string names;
            for (std::size_t k = 0; k < count; ++k) {
                names += std::string(k == 0 ? "" : ", ") + layout.output_names[k];
            }
            throw std::invalid_argument(std::string(name) + " must hold one entry (or None) for each of " + neuron
                                        + "'s " + std::to_string(count) + " outputs (" + names + "), got "
                                        + std::to_string(list->size()));
        }
    }
    BackwardArrays arrays{};
    for (std::size_t k = 0; k < count; ++k) {
        const std::string output = layout.output_names[k];
        // layout.saved is a bit mask over the outputs: 5, binary 101, makes outputs 0 and 2
        // required and lets output 1 be None. An output that is given without being required is
        // still checked for shape and passed on.
        if (outputs[k]) {
            require_sequence(("outputs " + output).c_str(), *outputs[k], e);
            arrays.saved[k] = read3(*outputs[k]);
        } else if (layout.saved & (1u << k)) {
            throw std::invalid_argument("outputs must hold the forward's " + output + ": " + neuron
                                        + "'s backward pass reads them");
        }
        require_sequence(("grad_outputs " + output).c_str(), grad_outputs[k], e);
        arrays.grad_outputs[k] = read3(grad_outputs[k]);
    }
    const std::size_t states = static_cast<std::size_t>(layout.states);
    // An empty list is allowed only when the backward pass does not read the initial states; any
    // other wrong count is refused either way. With an empty list, arrays.initial keeps its null
    // views.
    if (initial.size() != states && (layout.reads_initial || !initial.empty())) {
        throw std::invalid_argument("initial must hold the forward's " + std::to_string(states)
                                    + " initial state(s) of " + neuron + ", got " + std::to_string(initial.size()));
    }
    for (std::size_t k = 0; k < initial.size(); ++k) {
        arrays.initial[k] = read_initial(initial[k], e, state_label(layout, static_cast<int>(k)).c_str());
    }
    const PassShape shape = pass_shape(e, threads);
    Result grad_currents = new_sequence(e, time_major);
    std::vector<Result> grad_initial, grad_parameters;
    std::vector<Result *> zeroed{&grad_currents};
    for (std::size_t k = 0; k < states; ++k) {
        grad_initial.emplace_back(std::vector<py::ssize_t>{e.batch, e.features});
        // This address is of NumPy's memory, not of the Result object, so it survives the vector
        // growing and moving its elements on a later emplace_back.
        arrays.grad_initial[k] = grad_initial.back().mutable_data();
    }
    const std::size_t sum_count = static_cast<std::size_t>(layout.sums);
    for (std::size_t k = 0; k < sum_count; ++k) {
        // An empty shape makes a 0-d array, which holds one element: the gradient then has the
        // form of a parameter that is a single number shared by the neurons.
        grad_parameters.emplace_back(layout.scalar_sums ? std::vector<py::ssize_t>{}
                                                        : std::vector<py::ssize_t>{e.features});
    }
    // Pointers to the Result objects are collected only once both vectors are complete, since
    // emplace_back may reallocate and leave earlier pointers dangling.
    for (Result &result : grad_initial) {
        zeroed.push_back(&result);
    }
    for (Result &result : grad_parameters) {
        zeroed.push_back(&result);
    }
    arrays.grad_currents = write3(grad_currents);
    // Starts as zeros and holds sum_count runs of D doubles, so sum k of neuron d is at k*D + d.
    // The rounding below reads it with the same layout.
    std::vector<double> sums(sum_count * static_cast<std::size_t>(e.features));
    arrays.sums = sums.data();
    const std::size_t features = static_cast<std::size_t>(e.features);
    run_pass(e, zeroed, [&] {
        passes.backward(settings, route, shape, arrays);
        // Each sum rounded to float32 once; a number shared by all neurons summed over them in order first.
        for (std::size_t k = 0; k < sum_count; ++k) {
            const double *sum = sums.data() + k * features;
            float *out = grad_parameters[k].mutable_data();
            if (layout.scalar_sums) {
                // -0.0 is the neutral start of a sum: -0.0 + -0.0 stays -0.0, while starting from
                // 0.0 would turn it into 0.0 and change the sign bit. The total is kept in double
                // and the neurons are added in ascending order, so the result does not depend on
                // the thread count through this step.
                double total = -0.0;
                for (std::size_t d = 0; d < features; ++d) {
                    total = scan::ordered_add(total, sum[d]);
                }
                out[0] = static_cast<float>(total);
            } else {
                for (std::size_t d = 0; d < features; ++d) {
                    out[d] = static_cast<float>(sum[d]);
                }
            }
        }
    });
    // The order is part of the interface, because a tuple carries no names: currents first, then
    // the initial states in layout order, then the parameters' sums. With 2 states and 3 sums the
    // parameters start at index 3.
    py::tuple results(1 + states + sum_count);
    results[0] = grad_currents;
    for (std::size_t k = 0; k < states; ++k) {
        results[1 + k] = grad_initial[k];
    }
    for (std::size_t k = 0; k < sum_count; ++k) {
        results[1 + states + k] = grad_parameters[k];
    }
    return results;
}

[[noreturn]] void unknown_neuron(const std::string &neuron) {
    // The names come from the same macro list as the dispatch, so the message follows whatever the
    // list holds. The function does not return, which lets the dispatchers end on a call to it
    // without a return value.
    std::string names;
#define QUORVEL_NN_NAME(name, Settings) names += std::string(names.empty() ? "'" : ", '") + #name + "'";
    QUORVEL_NN_NEURONS(QUORVEL_NN_NAME)
#undef QUORVEL_NN_NAME
    throw std::invalid_argument("neuron must be one of " + names + ", got '" + neuron + "'");
}

py::tuple neuron_forward_binding(const std::string &neuron, const FloatArray &currents,
                                 const std::vector<FloatArray> &initial, const py::dict &parameters, bool time_major,
                                 int threads) {
// Expands to one `if` for each neuron in the list. The name serves twice, as the text compared and
// as the kernel's member holding that neuron's passes, and the Settings type is deduced from that
// member. A listed neuron therefore needs a member of the same name in the kernel.
#define QUORVEL_NN_FORWARD(name, Settings)                                                                          \
    if (neuron == #name) {                                                                                         \
        return forward_of(#name, *best_neuron_kernel().name, currents, initial, parameters, time_major, threads); \
    }
    QUORVEL_NN_NEURONS(QUORVEL_NN_FORWARD)
#undef QUORVEL_NN_FORWARD
    unknown_neuron(neuron);
}

py::tuple neuron_backward_binding(const std::string &neuron, const std::vector<std::optional<FloatArray>> &grad_outputs,
                                  const std::vector<std::optional<FloatArray>> &outputs,
                                  const std::vector<FloatArray> &initial, const py::dict &parameters,
                                  const std::string &surrogate, double surrogate_parameter, bool time_major,
                                  int threads) {
// The same expansion as for the forward pass, so both directions accept the same names and fall
// through to the same error.
#define QUORVEL_NN_BACKWARD(name, Settings)                                                                       \
    if (neuron == #name) {                                                                                       \
        return backward_of(#name, *best_neuron_kernel().name, grad_outputs, outputs, initial, parameters,        \
                           surrogate, surrogate_parameter, time_major, threads);                                 \
    }
    QUORVEL_NN_NEURONS(QUORVEL_NN_BACKWARD)
#undef QUORVEL_NN_BACKWARD
    unknown_neuron(neuron);
}

py::tuple neuron_names() {
    // The # operator turns the names into text, giving exactly the strings that the two
    // dispatchers compare against.
    std::vector<std::string> names;
#define QUORVEL_NN_NAME(name, Settings) names.emplace_back(#name);
    QUORVEL_NN_NEURONS(QUORVEL_NN_NAME)
#undef QUORVEL_NN_NAME
    return py::cast(names);
}


// ---- Products with spikes ------------------------------------------------------

void require_matrix(const char *name, const py::array &array) {
    // Comes before any shape(0) or shape(1) in the functions below, which need both axes to exist.
    if (array.ndim() != 2) {
        throw std::invalid_argument(std::string(name) + " must have 2 dimensions, got shape " + shape_text(array));
    }
}

// weights (K, N), or torch's (N, K) when `by_output` (spike_product_gathered).
py::object spike_product_of(const FloatArray &spikes, const RowMajorArray &weights,
                            const std::optional<RowMajorArray> &bias, int threads, bool by_output) {
    // One body for two layouts. For 784 inputs and 10 outputs the weights are (784, 10), or (10,
    // 784) when by_output; `outputs` is read from the axis that differs, and the shape check then
    // ties the other one to the spikes' columns.
    require_matrix("spikes", spikes);
    require_matrix("weights", weights);
    const py::ssize_t rows = spikes.shape(0), inputs = spikes.shape(1);
    const py::ssize_t outputs = weights.shape(by_output ? 0 : 1);
    if (by_output) {
        require_shape("weight", weights, {outputs, inputs});
    } else {
        require_shape("weights", weights, {inputs, outputs});
    }
    if (bias) {
        require_shape("bias", *bias, {outputs});
    }
    // The work is counted as elements of the spike matrix, without the number of outputs. The call
    // also validates `threads` before the output is allocated.
    const int workers = useful_threads(rows * inputs, thread_count(threads));
    Result out = new_matrix(rows, outputs);
    SpikeProductProblem problem{};
    problem.rows = rows;
    problem.inputs = inputs;
    problem.outputs = outputs;
    problem.spikes = read2(spikes);
    // Weights and bias go as bare pointers because RowMajorArray guarantees C order, at the price
    // of a copy for other layouts; the spikes keep their strides and are read where they lie.
    problem.weights = weights.data();
    problem.bias = bias ? bias->data() : nullptr;
    problem.out = out.mutable_data();
    problem.threads = workers;
    // `finite` starts true because only the gathered kernel reports on it; on the other route it
    // keeps this value and `binary` alone decides.
    bool binary = true, finite = true;
    {
        py::gil_scoped_release unlocked;
        const NeuronKernel &kernel = best_neuron_kernel();
        binary = by_output ? kernel.spike_product_gathered(problem, &finite) : kernel.spike_product(problem);
    }
    // Unsuitable values give None instead of an exception, so the caller can tell them from a
    // wrong shape. `out` may be partly filled by then; dropping it returns its block to
    // result_memory.
    return binary && finite ? py::object(out) : py::object(py::none());
}

py::object spike_product_binding(const FloatArray &spikes, const RowMajorArray &weights,
                                 const std::optional<RowMajorArray> &bias, int threads) {
    return spike_product_of(spikes, weights, bias, threads, false);
}

py::object spike_product_gathered_binding(const FloatArray &spikes, const RowMajorArray &weight,
                                          const std::optional<RowMajorArray> &bias, int threads) {
    return spike_product_of(spikes, weight, bias, threads, true);
}

// The (columns, rows) transpose of a (rows, columns) matrix, or None where an element is not finite.
py::object transposed_binding(const RowMajorArray &matrix, int threads) {
    // The tiles are walked to the end even after an infinity or a NaN has been met; the finished
    // transpose is then dropped and None returned.
    require_matrix("matrix", matrix);
    const py::ssize_t rows = matrix.shape(0), columns = matrix.shape(1);
    Result out = new_matrix(columns, rows);
    const int workers = useful_threads(rows * columns, thread_count(threads));
    bool finite = true;
    {
        py::gil_scoped_release unlocked;
        finite = transpose_finite(matrix.data(), rows, columns, out.mutable_data(), workers);
    }
    return finite ? py::object(out) : py::object(py::none());
}

// Whether two float32 arrays have the same shape and the same bits (a cached result's source
// against the array it would serve for).
bool same_bits_binding(const RowMajorArray &a, const RowMajorArray &b) {
    // The ranks are compared first because std::equal reads as many extents of b as a has.
    if (a.ndim() != b.ndim() || !std::equal(a.shape(), a.shape() + a.ndim(), b.shape())) {
        return false;
    }
    if (a.size() == 0) {
        return true;  // no bytes to compare, and the data may be null, which memcmp must not be given
    }
    py::gil_scoped_release unlocked;
    // Compares bits and not values: a NaN matches a NaN with the same payload, which == would
    // deny, and 0.0 does not match -0.0, which == would accept. memcmp can run over the whole
    // arrays since both are contiguous in C order.
    return std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(float)) == 0;
}

py::ssize_t count_nonzero_binding(const FloatArray &matrix) {
    require_matrix("matrix", matrix);
    py::gil_scoped_release unlocked;
    // Passes byte strides, so a transposed or sliced float32 matrix is counted in place without a
    // copy.
    return count_nonzero(reinterpret_cast<const char *>(matrix.data()), matrix.shape(0), matrix.shape(1),
                         matrix.strides(0), matrix.strides(1));
}

bool all_finite_binding(const RowMajorArray &matrix, int threads) {
    require_matrix("matrix", matrix);
    const int workers = useful_threads(matrix.size(), thread_count(threads));
    py::gil_scoped_release unlocked;
    // The null output selects transpose_finite's scan over the elements, which writes nothing.
    // That path splits the matrix as one flat run, hence the row-major argument.
    return transpose_finite(matrix.data(), matrix.shape(0), matrix.shape(1), nullptr, workers);
}

py::object spike_weight_gradient_binding(const FloatArray &spikes, const RowMajorArray &grad_out, int threads) {
    require_matrix("spikes", spikes);
    require_matrix("grad_out", grad_out);
    const py::ssize_t rows = spikes.shape(0), inputs = spikes.shape(1), outputs = grad_out.shape(1);
    // `outputs` was read from this same array, so what this really verifies is the row count: each
    // row of grad_out has to belong to one row of spikes.
    require_shape("grad_out", grad_out, {rows, outputs});
    const int workers = useful_threads(rows * inputs, thread_count(threads));
    Result grad_weights = new_matrix(inputs, outputs);
    SpikeGradientProblem problem{};
    problem.rows = rows;
    problem.inputs = inputs;
    problem.outputs = outputs;
    problem.spikes = read2(spikes);
    problem.grad_out = read2(grad_out);
    problem.grad_weights = grad_weights.mutable_data();
    problem.threads = workers;
    bool binary = true;
    {
        py::gil_scoped_release unlocked;
        // Unlike the products, this is called directly and not through best_neuron_kernel. A false
        // return means that a spike was neither 0 nor 1, and the gradient written so far is
        // discarded below.
        binary = spike_weight_gradient(problem);
    }
    return binary ? py::object(grad_weights) : py::object(py::none());
}

// The bias's gradient of a linear layer: the sum of grad_out's rows in float64, in ascending
// order from -0.0, rounded to float32 once (a float32 sum over thousands of rows would drift
// further from the dense product's than its rounding). Threads split the columns.
py::object row_sum_binding(const RowMajorArray &grad_out, int threads) {
    require_matrix("grad_out", grad_out);
    const py::ssize_t rows = grad_out.shape(0), outputs = grad_out.shape(1);
    // Parts are capped at the number of column blocks, rounded up so that a last short block
    // counts. The outer max keeps one part when there are no columns, so that the divisions by
    // `parts` stay defined.
    const int parts = std::max(1, std::min(useful_threads(rows * outputs, thread_count(threads)),
                                           static_cast<int>((outputs + feature_block - 1) / feature_block)));
    Result sums({outputs});
    const float *grads = grad_out.data();
    float *out = sums.mutable_data();
    auto task = [&](int part) {
        const py::ssize_t blocks = (outputs + feature_block - 1) / feature_block;
        // Whole blocks go to each part: 5 blocks over 2 parts give blocks 0 and 1 to the first and
        // 2, 3 and 4 to the second. The min trims the last block to the real column count, and
        // consecutive parts meet without a gap or an overlap.
        const py::ssize_t first = std::min(outputs, blocks * part / parts * feature_block);
        const py::ssize_t last = std::min(outputs, blocks * (part + 1) / parts * feature_block);
        // Totals are private to the part and cover its columns only. Each column is summed wholly
        // by one part, in ascending rows, so the split does not change a bit. Rows form the outer
        // loop because the matrix is stored by rows.
        std::vector<double> total(static_cast<std::size_t>(last - first), -0.0);
        for (py::ssize_t r = 0; r < rows; ++r) {
            for (py::ssize_t n = first; n < last; ++n) {
                double &sum = total[static_cast<std::size_t>(n - first)];
                sum = scan::ordered_add(sum, static_cast<double>(grads[r * outputs + n]));
            }
        }
        for (py::ssize_t n = first; n < last; ++n) {
            out[n] = static_cast<float>(total[static_cast<std::size_t>(n - first)]);
        }
    };
    {
        py::gil_scoped_release unlocked;
        parallel_for(parts, parts, task);
    }
    return std::move(sums);
}

py::object dense_product_binding(const RowMajorArray &grads, const RowMajorArray &weights, int threads) {
    require_matrix("grads", grads);
    require_matrix("weights", weights);
    const py::ssize_t rows = grads.shape(0), inner = grads.shape(1), outputs = weights.shape(1);
    require_shape("weights", weights, {inner, outputs});
    // The work is measured by the elements of the result, rows times outputs; the length of each
    // sum, `inner`, is not counted.
    const int workers = useful_threads(rows * outputs, thread_count(threads));
    Result out = new_matrix(rows, outputs);
    DenseProductProblem problem{};
    problem.rows = rows;
    problem.inner = inner;
    problem.outputs = outputs;
    problem.grads = read2(grads);
    problem.weights = weights.data();
    problem.out = out.mutable_data();
    // Counted in floats, not bytes. It equals the width because new_matrix packs its rows.
    problem.out_stride = outputs;
    problem.threads = workers;
    {
        py::gil_scoped_release unlocked;
        best_neuron_kernel().dense_product(problem);
    }
    return std::move(out);
}

// ---- Recurrent neurons ---------------------------------------------------------

// A (B, T, D) array whose rows' floats are contiguous, as the recurrent passes read them: the
// array itself, or a C-ordered copy.
FloatArray with_contiguous_rows(const FloatArray &array) {
    // Only the last axis matters, so a time-major view passes without a copy. A row of at most one
    // float is contiguous whatever its stride says, and NumPy may report an unusual stride for an
    // axis of length 1. Returning `array` adds a reference and copies no data.
    if (array.ndim() == 3 && (array.shape(2) <= 1 || array.strides(2) == static_cast<py::ssize_t>(sizeof(float)))) {
        return array;
    }
    return RowMajorArray::ensure(array);
}

std::optional<FloatArray> with_contiguous_rows(const std::optional<FloatArray> &array) {
    return array ? std::optional<FloatArray>(with_contiguous_rows(*array)) : std::nullopt;
}

// RLeaky's weights as the passes take them: W (D, D) as torch stores it, its transpose, the bias.
struct RecurrentWeights {
    // The weights in both directions, held together so that their pointers share one lifetime:
    // `weight` has the weights entering a neuron as a row, `columns` those leaving it.
    RowMajorArray weight;
    std::vector<float> columns;  // W^T, row-major: row k the weights leaving neuron k
    std::optional<RowMajorArray> bias;

    RecurrentWeights(const RowMajorArray &w, const std::optional<RowMajorArray> &b, py::ssize_t features)
        : weight(w), bias(b) {
        require_shape("weight", weight, {features, features});
        if (bias) {
            require_shape("bias", *bias, {features});
        }
        columns.resize(static_cast<std::size_t>(features * features));
        // Runs on the calling thread, and just the transpose is wanted. With no features
        // columns.data() may be null; transpose_finite then takes its path without output over
        // zero elements, which does nothing.
        transpose_finite(weight.data(), features, features, columns.data(), 1);
    }

    // Everything in the layer is a borrowed pointer, into this object and into `parameters`, so
    // both have to outlive the pass. A missing bias becomes null.
    RecurrentLayer layer(const LeakyParameters &parameters, LifReset reset) const {
        return {reset, parameters.decays.data(), parameters.thresholds.data(), columns.data(), weight.data(),
                bias ? bias->data() : nullptr};
    }
};

// Shared by the check before the pass and by the forward pass's own finding, so the caller sees
// the same text from either.
const char *const not_binary_spikes0 =
    "spikes0 must be 0s and 1s: the recurrent layer adds the weights of the neurons that spiked";

// spikes0, checked here to be 0s and 1s, so that a pass that finds spikes that are not can name the
// array it read them from.
ReadArray2 read_spikes0(const FloatArray &spikes0, const Extents &e) {
    // Unlike membrane0, spikes0 may not be a single number: it has to be (B, D).
    require_shape("spikes0", spikes0, {e.batch, e.features});
    const ReadArray2 view = read2(spikes0);
    for (py::ssize_t b = 0; b < e.batch; ++b) {
        for (py::ssize_t d = 0; d < e.features; ++d) {
            const float v = scan::load_float(view.data + b * view.strides[0] + d * view.strides[1]);
            // A NaN differs from both and is refused; -0.0 equals 0 and passes.
            if (v != 0.0f && v != 1.0f) {
                throw std::invalid_argument(not_binary_spikes0);
            }
        }
    }
    return view;
}

py::tuple rleaky_forward_binding(const FloatArray &currents, const FloatArray &beta, const FloatArray &threshold,
                                 const RowMajorArray &weight, const std::optional<RowMajorArray> &bias,
                                 const FloatArray &spikes0, const FloatArray &membrane0, const std::string &reset,
                                 bool time_major, int threads) {
    // Names and shapes are settled before the two outputs are allocated. The locals `parameters`
    // and `weights` own what `layer` points to, so they are declared in this scope and not built
    // inside the pass.
    const LifReset mode = reset_named(reset);
    const Extents e = sequence_extents("currents", currents);
    const LeakyParameters parameters(beta, threshold, e.features);
    const RecurrentWeights weights(weight, bias, e.features);
    RecurrentForwardArrays arrays{};
    arrays.currents = read3(currents);
    arrays.spikes0 = read_spikes0(spikes0, e);
    arrays.membrane0 = read_initial(membrane0, e, "membrane0");
    const PassShape shape = pass_shape(e, threads);
    Result spikes = new_sequence(e, time_major), membranes = new_sequence(e, time_major);
    arrays.spikes = write3(spikes);
    arrays.membranes = write3(membranes);
    const RecurrentLayer layer = weights.layer(parameters, mode);
    // Stays true when the problem is empty, as run_pass then does not call the pass; an empty call
    // therefore returns empty arrays without an error.
    bool binary = true;
    run_pass(e, {}, [&] { binary = recurrent_forward(best_neuron_kernel(), layer, shape, arrays); });
    if (!binary) {
        throw std::invalid_argument(not_binary_spikes0);
    }
    return py::make_tuple(spikes, membranes);
}

py::tuple rleaky_backward_binding(const std::optional<FloatArray> &grad_spikes,
                                  const std::optional<FloatArray> &grad_membranes, const FloatArray &spikes,
                                  const FloatArray &membranes, const FloatArray &spikes0, const FloatArray &membrane0,
                                  const FloatArray &beta, const FloatArray &threshold, const RowMajorArray &weight,
                                  const std::string &reset, const std::string &surrogate, double surrogate_parameter,
                                  bool time_major, int threads) {
    const LifReset mode = reset_named(reset);
    const SurrogateSettings route = surrogate_named(surrogate, surrogate_parameter);
    // Refused because a step's spikes also feed the next step through the weights: their gradient
    // is completed only during the backward walk, so no gradient prepared by the caller could
    // already contain the membranes' share.
    if (route.kind == SurrogateKind::given) {
        throw std::invalid_argument("surrogate must be 'fast_sigmoid', 'atan' or 'sigmoid' for the recurrent "
                                    "neurons, got 'given'");
    }
    const Extents e = sequence_extents("membranes", membranes);
    require_sequence("spikes", spikes, e);
    require_sequence("grad_spikes", grad_spikes, e);
    require_sequence("grad_membranes", grad_membranes, e);
    const LeakyParameters parameters(beta, threshold, e.features);
    // No bias is passed: it is a plain addend, so none of the gradients depends on its value,
    // although its own gradient is returned.
    const RecurrentWeights weights(weight, std::nullopt, e.features);
    // Named locals and not temporaries: read3 borrows the address, and a converted copy has to
    // live until the pass is over. The membranes are not converted and go in with the strides they
    // have.
    const FloatArray saved_spikes = with_contiguous_rows(spikes);
    const std::optional<FloatArray> spike_grads = with_contiguous_rows(grad_spikes);
    const std::optional<FloatArray> membrane_grads = with_contiguous_rows(grad_membranes);
    RecurrentBackwardArrays arrays{};
    arrays.grad_spikes = read3(spike_grads);
    arrays.grad_membranes = read3(membrane_grads);
    arrays.spikes = read3(saved_spikes);
    arrays.membranes = read3(membranes);
    arrays.spikes0 = read_spikes0(spikes0, e);
    arrays.membrane0 = read_initial(membrane0, e, "membrane0");
    const PassShape shape = pass_shape(e, threads);
    Result grad_currents = new_sequence(e, time_major);
    Result grad_spikes0({e.batch, e.features}), grad_membrane0({e.batch, e.features});
    // dL/dW in torch's (out, in) layout: the transpose of the (in, out) rows the pass sums.
    const py::ssize_t item = static_cast<py::ssize_t>(sizeof(float));
    // The strides are swapped so that the pass can write contiguous rows by input while Python
    // sees [out, in]. For D = 3 the element [out, in] lies at out*4 + in*12 bytes, so memory row k
    // holds the weights leaving neuron k, and no transposing copy is needed at the end.
    Result grad_weight = result_array({e.features, e.features}, {item, e.features * item});
    const std::vector<py::ssize_t> per_feature{e.features};
    Result grad_bias(per_feature), grad_beta(per_feature), grad_threshold(per_feature);
    // Three runs of D doubles, zero at the start: bias, then beta, then threshold. The order of
    // per_parameter below must match the order in which recurrent_backward lays out its sums, or
    // gradients would be returned under the wrong names.
    std::vector<double> sums(static_cast<std::size_t>(3 * e.features));
    arrays.grad_currents = write3(grad_currents);
    arrays.grad_spikes0 = grad_spikes0.mutable_data();
    arrays.grad_membrane0 = grad_membrane0.mutable_data();
    arrays.grad_weight_rows = grad_weight.mutable_data();
    arrays.sums = sums.data();
    const RecurrentLayer layer = weights.layer(parameters, mode);
    Result *per_parameter[] = {&grad_bias, &grad_beta, &grad_threshold};
    bool binary = true;
    // The seven results are listed so that an empty problem returns zeros for them: with no steps,
    // for example, the weight's gradient still has D*D elements.
    run_pass(e, {&grad_currents, &grad_spikes0, &grad_membrane0, &grad_weight, &grad_bias, &grad_beta,
                 &grad_threshold},
             [&] {
                 binary = recurrent_backward(best_neuron_kernel(), layer, route, shape, arrays);
                 for (std::size_t k = 0; k < 3; ++k) {
                     for (py::ssize_t d = 0; d < e.features; ++d) {
                         // Rounds to float32 once, after the whole sum was taken in double. This
                         // belongs inside the pass, because an empty problem leaves the zeros that
                         // run_pass wrote.
                         per_parameter[k]->mutable_data()[d] = static_cast<float>(
                             sums[k * static_cast<std::size_t>(e.features) + static_cast<std::size_t>(d)]);
                     }
                 }
             });
    if (!binary) {
        throw std::invalid_argument("spikes must be 0s and 1s: pass rleaky_forward's spikes, its first result (the "
                                    "recurrent layer's weight gradient adds where they are 1)");
    }
    // The order differs from that of the sums: beta and threshold come before the weight, and the
    // bias follows it. Callers unpack by position, so this line and the docstring below have to
    // change together.
    return py::make_tuple(grad_currents, grad_beta, grad_threshold, grad_weight, grad_bias, grad_spikes0,
                          grad_membrane0);
}

} // namespace
} // namespace nn
} // namespace snn

// The module's name has to match the extension file that Python imports. pybind11 turns the
// std::invalid_argument thrown by the bindings into ValueError and py::type_error into TypeError,
// so the checks above need no translation here.
PYBIND11_MODULE(_native, m) {
    m.doc() = "Native passes of quorvel_nn: the scan's backward pass in one pass over the arrays, and neurons with a "
              "reset, forward and backward, on the pool's threads (`threads`; the bits do not depend on it).";
    m.def("result_memory", [] {
              return py::make_tuple(snn::nn::result_memory::held(), snn::nn::result_memory::limit());
          },
          "(bytes held in free blocks for reuse, the limit on them) of the passes' large results.");
    // An int only: pybind11 would take True as 1, and a negative count gets its bare "incompatible
    // function arguments".
    m.def(
        "set_result_memory_limit",
        [](const py::object &bytes) {
            // The bool test is separate because Python's bool is a subclass of int and passes
            // PyLong_Check.
            if (!PyLong_Check(bytes.ptr()) || PyBool_Check(bytes.ptr())) {
                throw py::type_error("bytes must be an int, got " + std::string(Py_TYPE(bytes.ptr())->tp_name));
            }
            // Compared as Python ints, which have no upper limit, so a huge negative number gets
            // this message and not an overflow error from the conversion below.
            if (py::int_(bytes) < py::int_(0)) {
                throw py::value_error("bytes must be 0 or more, got " + py::str(bytes).cast<std::string>());
            }
            const std::size_t count = PyLong_AsSize_t(bytes.ptr());  // OverflowError past size_t
            // The largest size_t is both PyLong_AsSize_t's error value and a possible limit; a
            // pending Python error tells the two apart.
            if (count == static_cast<std::size_t>(-1) && PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
            snn::nn::result_memory::set_limit(count);
        },
        "Keeps at most `bytes` of freed result blocks for reuse (0: none), freeing the oldest beyond it.",
        py::arg("bytes"));
    m.def("release_result_memory", [] { snn::nn::result_memory::release(); },
          "Frees every block kept for reuse.");
    m.def("kernel_name", [] { return std::string(snn::nn::best_neuron_kernel().name); },
          "The instruction set the passes run on here: 'avx2', 'sse2', 'neon' or 'portable'.");
    // The py::arg names are attached to the C++ parameters by position, so they must stay in the
    // order of the binding's signature. This function has no defaults: gate_shape has to be passed
    // even when it is None.
    m.def("scan_backward", &snn::nn::scan_backward_binding,
          "Gradients (dL/dgate summed to gate_shape or None, dL/dinputs, dL/dinitial) of the scan "
          "h[t] = g[t]*h[t-1] + (1 - g[t])*u[t], from its result `states` and dL/dstates. All arrays are "
          "float32 (B, T, D), `initial` (B, D); dL/dinputs is stored time-major when `time_major` is set.",
          py::arg("gate"), py::arg("inputs"), py::arg("initial"), py::arg("states"), py::arg("grad_states"),
          py::arg("reverse"), py::arg("gate_shape"), py::arg("time_major"));
    m.def("neuron_names", &snn::nn::neuron_names, "The neurons of the native passes, in the order of their list.");
    m.def("neuron_forward", &snn::nn::neuron_forward_binding,
          "The outputs (B, T, D) of `neuron` (one of neuron_names()) over float32 currents (B, T, D), from its "
          "states before the first step (`initial`, each (B, D) or one number), with its named `parameters` "
          "(numbers, or (D,) arrays for per-neuron ones); stored time-major when `time_major` is set.",
          py::arg("neuron"), py::arg("currents"), py::arg("initial"), py::arg("parameters"),
          py::arg("time_major") = false, py::arg("threads") = 1);
    m.def("neuron_backward", &snn::nn::neuron_backward_binding,
          "Gradients (dL/dcurrents, dL/d each initial state, then dL/d each learned parameter) of neuron_forward, "
          "the reset held, from dL/d each output (None for none) and the forward's outputs (None where the "
          "backward does not read them); dL/dspikes reaches the membranes through `surrogate`'s derivative, or "
          "as 'given' (it already holds the membranes' share).",
          py::arg("neuron"), py::arg("grad_outputs"), py::arg("outputs"), py::arg("initial"), py::arg("parameters"),
          py::arg("surrogate") = "given", py::arg("surrogate_parameter") = 1.0, py::arg("time_major") = false,
          py::arg("threads") = 1);
    m.def("spike_product", &snn::nn::spike_product_binding,
          "spikes (R, K) of 0s and 1s times weights (K, N), plus bias (N,) or None: each row the bias and then the "
          "weight rows its ones select, added in ascending k, float32 (R, N); None where a spike is neither 0 "
          "nor 1.",
          py::arg("spikes"), py::arg("weights"), py::arg("bias"), py::arg("threads") = 1);
    // The keyword here is `weight`, not `weights` as in spike_product, in keeping with the (N, K)
    // layout it expects; a call by keyword written for one fails on the other.
    m.def("spike_product_gathered", &snn::nn::spike_product_gathered_binding,
          "spike_product's result, bit for bit, from weight (N, K) as torch stores it: no transposed copy, each "
          "output's weights read once for every row; faster where the rows hold few ones in all. None where a "
          "spike is neither 0 nor 1, or a weight is NaN or infinite.",
          py::arg("spikes"), py::arg("weight"), py::arg("bias"), py::arg("threads") = 1);
    m.def("transposed", &snn::nn::transposed_binding,
          "The transpose (C, R) of a float32 matrix (R, C), row-major; None where an element is NaN or infinite.",
          py::arg("matrix"), py::arg("threads") = 1);
    m.def("same_bits", &snn::nn::same_bits_binding, "Whether two float32 arrays have the same shape and bits.",
          py::arg("a"), py::arg("b"));
    m.def("count_nonzero", &snn::nn::count_nonzero_binding,
          "How many elements of a float32 matrix (any strides) are not zero, on the calling thread.",
          py::arg("matrix"));
    m.def("all_finite", &snn::nn::all_finite_binding, "Whether every element of a float32 matrix is finite.",
          py::arg("matrix"), py::arg("threads") = 1);
    m.def("spike_weight_gradient", &snn::nn::spike_weight_gradient_binding,
          "spikes (R, K)^T times grad_out (R, N): row k the sum of the rows of grad_out where spike k is 1, in "
          "ascending r from -0.0, float32 (K, N); None where a spike is neither 0 nor 1.",
          py::arg("spikes"), py::arg("grad_out"), py::arg("threads") = 1);
    m.def("row_sum", &snn::nn::row_sum_binding,
          "The sum of the rows of grad_out (R, N) in float64, in ascending r from -0.0, rounded to float32 (N,).",
          py::arg("grad_out"),
          py::arg("threads") = 1);
    m.def("dense_product", &snn::nn::dense_product_binding,
          "grads (R, N) times weights (N, K), each element summed over n in ascending order, each product and "
          "addition one float32 operation (no fused multiply-add), float32 (R, K).",
          py::arg("grads"), py::arg("weights"), py::arg("threads") = 1);
    m.def("rleaky_forward", &snn::nn::rleaky_forward_binding,
          "Spikes and membranes (B, T, D) of snntorch's RLeaky over float32 currents (B, T, D): each step's "
          "current plus weight (D, D) times the spikes of the step before (spikes0, 0s and 1s, before the first) "
          "plus bias (or None), the product summed as the bias and then the weight columns the spikes select in "
          "ascending order; then Synaptic's step with alpha 0 (beta, threshold scalars or (D,); membrane0 (B, D) "
          "or one number); stored time-major when `time_major` is set.",
          py::arg("currents"), py::arg("beta"), py::arg("threshold"), py::arg("weight"), py::arg("bias"),
          py::arg("spikes0"), py::arg("membrane0"), py::arg("reset"), py::arg("time_major"), py::arg("threads") = 1);
    // Surrogate and parameter have no defaults, unlike in neuron_backward, whose default 'given'
    // would be refused here. The bias is not asked for, since its gradient does not need its
    // value.
    m.def("rleaky_backward", &snn::nn::rleaky_backward_binding,
          "Gradients (dL/dcurrents, dL/dbeta, dL/dthreshold, dL/dweight, dL/dbias, dL/dspikes0, dL/dmembrane0) of "
          "rleaky_forward with the reset held, from dL/dspikes and dL/dmembranes (each None for none) and its "
          "results; dL/dspikes reaches the membranes through `surrogate`'s derivative at membranes - threshold, "
          "and the spikes of the step before through weight^T.",
          py::arg("grad_spikes"), py::arg("grad_membranes"), py::arg("spikes"), py::arg("membranes"),
          py::arg("spikes0"), py::arg("membrane0"), py::arg("beta"), py::arg("threshold"), py::arg("weight"),
          py::arg("reset"), py::arg("surrogate"), py::arg("surrogate_parameter"), py::arg("time_major"),
          py::arg("threads") = 1);
}
