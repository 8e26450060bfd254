// Argument conversions that let the caller's own exceptions through.
//
// pybind11's casters for integers, floats and NumPy arrays clear whatever
// Python error a conversion raised and report the argument as not matching,
// so a KeyboardInterrupt, a MemoryError or an exception raised by the caller's
// own __index__, __int__, __float__ or __array__ surfaced as "incompatible
// function arguments". These casters accept and refuse exactly what pybind11's
// do, under the same rendered names, with one difference: only TypeError,
// ValueError and OverflowError (and their subclasses) count as "this argument
// does not convert"; any other exception propagates unchanged, and the call
// stops there.
//
// Binding files take it through casters/pybind11.hpp, with the others.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <limits>
#include <type_traits>

namespace snn {
namespace bindings {

// True, with the error cleared, when the pending Python error says that the
// argument does not convert; throws it on to the caller otherwise.
inline bool clear_refusal() {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)
        || PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        return true;
    }
    throw pybind11::error_already_set();
}

// The argument as a Python int, by the routes pybind11 takes: an int as it
// is, else its __index__, else (when converting) its __int__; floats never.
// Returns a null object when the argument does not convert.
inline pybind11::object as_python_int(pybind11::handle src, bool convert) {
    PyObject *object = src.ptr();
    if (PyFloat_Check(object)) {
        return {};
    }
    if (PyLong_Check(object)) {
        return pybind11::reinterpret_borrow<pybind11::object>(src);
    }
    PyObject *number = nullptr;
    if (PyIndex_Check(object)) {
        number = PyNumber_Index(object);
    } else if (convert && PyNumber_Check(object)) {
        number = PyNumber_Long(object);
    } else {
        return {};
    }
    if (number == nullptr) {
        clear_refusal();
        return {};
    }
    return pybind11::reinterpret_steal<pybind11::object>(number);
}

template <typename Integer>
struct integer_caster {
    bool load(pybind11::handle src, bool convert) {
        if (!src) {
            return false;
        }
        const pybind11::object number = as_python_int(src, convert);
        if (!number) {
            return false;
        }
        if (std::is_signed<Integer>::value) {
            const long long wide = PyLong_AsLongLong(number.ptr());
            if (wide == -1 && PyErr_Occurred() != nullptr) {
                PyErr_Clear();  // out of range: an OverflowError
                return false;
            }
            if (wide < static_cast<long long>(std::numeric_limits<Integer>::min())
                || wide > static_cast<long long>(std::numeric_limits<Integer>::max())) {
                return false;
            }
            value = static_cast<Integer>(wide);
        } else {
            const unsigned long long wide = PyLong_AsUnsignedLongLong(number.ptr());
            if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
                PyErr_Clear();  // negative or out of range: an OverflowError
                return false;
            }
            if (wide > static_cast<unsigned long long>(std::numeric_limits<Integer>::max())) {
                return false;
            }
            value = static_cast<Integer>(wide);
        }
        return true;
    }

    static pybind11::handle cast(Integer src, pybind11::return_value_policy, pybind11::handle) {
        return std::is_signed<Integer>::value
                   ? PyLong_FromLongLong(static_cast<long long>(src))
                   : PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(src));
    }

    PYBIND11_TYPE_CASTER(Integer,
                         pybind11::detail::io_name("typing.SupportsInt | typing.SupportsIndex", "int"));
};

struct float_caster {
    bool load(pybind11::handle src, bool convert) {
        if (!src) {
            return false;
        }
        if (!convert && !PyFloat_Check(src.ptr()) && !PyLong_Check(src.ptr())) {
            return false;
        }
        const double wide = PyFloat_AsDouble(src.ptr());
        if (wide == -1.0 && PyErr_Occurred() != nullptr) {
            clear_refusal();
            if (convert && PyNumber_Check(src.ptr()) != 0) {
                const auto number = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Float(src.ptr()));
                if (!number) {
                    clear_refusal();
                    return false;
                }
                return load(number, false);
            }
            return false;
        }
        value = static_cast<float>(wide);
        return true;
    }

    static pybind11::handle cast(float src, pybind11::return_value_policy, pybind11::handle) {
        return PyFloat_FromDouble(static_cast<double>(src));
    }

    PYBIND11_TYPE_CASTER(float,
                         pybind11::detail::io_name("typing.SupportsFloat | typing.SupportsIndex", "float"));
};

} // namespace bindings
} // namespace snn

namespace pybind11 {
namespace detail {

template <>
class type_caster<int> : public snn::bindings::integer_caster<int> {};

template <>
class type_caster<std::size_t> : public snn::bindings::integer_caster<std::size_t> {};

template <>
class type_caster<float> : public snn::bindings::float_caster {};

// Arrays: NumPy's conversion, with its refusals (TypeError and ValueError for
// what it cannot make into an array) told apart from other errors.
template <>
struct type_caster<array_t<float>> : pyobject_caster<array_t<float>> {
    bool load(handle src, bool convert) {
        if (!convert && !array_t<float>::check_(src)) {
            return false;
        }
        try {
            value = array_t<float>(reinterpret_borrow<object>(src));
        } catch (error_already_set &error) {
            if (error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError)
                || error.matches(PyExc_OverflowError)) {
                return false;
            }
            throw;
        }
        return true;
    }
};

} // namespace detail
} // namespace pybind11
