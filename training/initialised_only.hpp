// Binding-layer guard for the methods of the training classes.
//
// `Class.__new__(Class)` makes an instance without running `__init__`, so no
// native object is ever constructed in it; pybind11 then hands a method raw,
// uninitialised storage as `self`, and calling the member on it reads garbage
// (a crash, or worse). `initialised_only(&Class::member, "Class")` wraps a member
// function in a lambda with the same parameters, so pybind11 renders the same
// signature, that first checks that `self` is a constructed object: pybind11
// registers the native object of every instance whose `__init__` ran, and only
// those. An instance that was never initialised raises TypeError instead.
#pragma once

#include "casters/pybind11.hpp"

#include <string>
#include <typeinfo>
#include <utility>

namespace snn {
namespace training {

template <class Class>
void require_initialised(const Class &self, const char *class_name) {
    const pybind11::detail::type_info *type = pybind11::detail::get_type_info(typeid(Class));
    if (!pybind11::detail::get_object_handle(&self, type)) {
        throw pybind11::type_error(std::string(class_name)
                                   + " instance was never initialised: its __init__ was not called");
    }
}

template <class Class, class Return, class... Args>
auto initialised_only(Return (Class::*member)(Args...), const char *class_name) {
    return [member, class_name](Class &self, Args... args) -> Return {
        require_initialised(self, class_name);
        return (self.*member)(std::forward<Args>(args)...);
    };
}

template <class Class, class Return, class... Args>
auto initialised_only(Return (Class::*member)(Args...) const, const char *class_name) {
    return [member, class_name](const Class &self, Args... args) -> Return {
        require_initialised(self, class_name);
        return (self.*member)(std::forward<Args>(args)...);
    };
}

} // namespace training
} // namespace snn
