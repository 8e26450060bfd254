// `dead_indices` crosses the boundary as std::vector<int> through pybind11's
// list caster, with one change: the length an argument claims is not trusted
// for an allocation.
//
// The stock caster reserves `len(arg)` elements before iterating the
// argument, so an object whose __len__ overstates its length (say 2**62) fails
// with "vector::reserve" or MemoryError although it yields a handful of
// integers. This caster asks for the length as the stock one does (an
// exception from __len__ still reaches the caller unchanged), reserves at most
// `reserve_limit` elements up front, and grows the vector as elements arrive.
// Everything else, the kinds accepted, the element conversion and the rendered
// name `collections.abc.Sequence[...]`, is the stock caster's.
//
// Binding files take it through casters/pybind11.hpp, with the others.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace pybind11 {
namespace detail {

template <>
struct type_caster<std::vector<int>> : list_caster<std::vector<int>, int> {
    // 64 Ki elements (256 KiB): enough that ordinary lists never regrow.
    static constexpr std::size_t reserve_limit = std::size_t{1} << 16;

    bool load(handle src, bool convert) {
        if (!object_is_convertible_to_std_vector(src)) {
            return false;
        }
        if (isinstance<sequence>(src)) {
            return convert_elements(src, convert);
        }
        if (!convert) {
            return false;
        }
        // As the stock caster: exhaust generators and the like into a tuple first.
        return convert_elements(tuple(reinterpret_borrow<iterable>(src)), convert);
    }

private:
    bool convert_elements(handle seq, bool convert) {
        const auto items = reinterpret_borrow<sequence>(seq);
        value.clear();
        const std::size_t limit = reserve_limit;  // a copy: std::min takes references
        value.reserve(std::min(items.size(), limit));
        for (const auto &item : seq) {
            make_caster<int> element;
            if (!element.load(item, convert)) {
                return false;
            }
            value.push_back(cast_op<int &&>(std::move(element)));
        }
        return true;
    }
};

} // namespace detail
} // namespace pybind11
