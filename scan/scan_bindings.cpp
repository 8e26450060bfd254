/*
 * Exposes the gated scan to Python: it checks three arrays, describes their memory as strided
 * views and returns a newly allocated result. Dimension counts are checked first, because the code
 * after them reads extents and strides at fixed axes. The extents of g_seq then size the whole
 * scan, and the other two arrays are measured against them before gated_scan gets raw pointers.
 */
#include "scan/scan_bindings.hpp"

#include "casters/pybind11.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "scan/gated_scan.hpp"

namespace py = pybind11;

namespace snn {
namespace scan {
namespace {

std::string format_shape(const py::ssize_t *extents, std::size_t count) {
    std::string text = "(";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += std::to_string(extents[i]);
    }
    return text + ")";
}

// Compares axis by axis, so `minimum` must hold array.ndim() entries. Larger extents pass; an
// extent of 1 is not broadcast.
bool covers(const py::array &array, const py::ssize_t *minimum) {
    for (py::ssize_t i = 0; i < array.ndim(); ++i) {
        if (array.shape(i) < minimum[i]) {
            return false;
        }
    }
    return true;
}

// The kernel reads every index inside the extents of g_seq, so a smaller
// companion array would be read past its end. Calls that read nothing from
// the array (an empty block) are accepted whatever its extents.
void require_covers(const char *name, const py::array &array, const py::ssize_t *minimum) {
    const std::size_t count = static_cast<std::size_t>(array.ndim());
    py::ssize_t elements = 1;
    for (std::size_t i = 0; i < count; ++i) {
        elements *= minimum[i];
    }
    // One zero extent makes the product zero: with a minimum of (0, 5, 3), an array of shape (2,
    // 1, 1) passes.
    if (elements == 0 || covers(array, minimum)) {
        return;
    }
    throw std::invalid_argument(std::string(name) + " has shape "
                                + format_shape(array.shape(), count) + " but must be at least "
                                + format_shape(minimum, count));
}

// Strides are in bytes, hence the char pointer. The view owns nothing, so the array must outlive
// it.
StridedArray3 view3(const py::array_t<float> &array) {
    return {reinterpret_cast<const char *>(array.data()),
            {array.strides(0), array.strides(1), array.strides(2)}};
}

py::array_t<float> fast_associative_scan(py::array_t<float> g_seq,
                                         py::array_t<float> u_seq,
                                         py::array_t<float> s_init,
                                         bool reverse) {
    // unchecked<N>() raises the standard dimension error, in argument order.
    g_seq.unchecked<3>();
    u_seq.unchecked<3>();
    s_init.unchecked<2>();

    const ScanExtents extents{g_seq.shape(0), g_seq.shape(1), g_seq.shape(2)};
    // For g_seq of shape (2, 5, 3), s_init must be at least (2, 3), so (1, 3) raises.
    const py::ssize_t sequence_minimum[3] = {extents.batch, extents.steps, extents.features};
    const py::ssize_t state_minimum[2] = {extents.batch, extents.features};
    require_covers("u_seq", u_seq, sequence_minimum);
    require_covers("s_init", s_init, state_minimum);

    // Packed in C order, since gated_scan gets a bare output pointer without strides.
    py::array_t<float> result({extents.batch, extents.steps, extents.features});
    const StridedArray2 initial_state{reinterpret_cast<const char *>(s_init.data()),
                                      {s_init.strides(0), s_init.strides(1)}};
    gated_scan(extents, view3(g_seq), view3(u_seq), initial_state, result.mutable_data(), reverse);
    return result;
}

} // namespace

void register_scan(py::module_ &m) {
    m.def("fast_associative_scan",
          &fast_associative_scan,
          "Lightning-fast parallel associative scan for SNN Recurrent State TTFT.",
          py::arg("g_seq"),
          py::arg("u_seq"),
          py::arg("s_init"),
          py::arg("reverse") = false);
}

} // namespace scan
} // namespace snn
