// What a lane type must provide, by what it declares it can do: the set
// that kernel_of checks, so that a new instruction set's lanes fail to
// compile with the missing operation named, not deep inside a path.
//
//   every lane type        vec, width; load(const float *), store(float *, vec),
//                          splat(float), mul, add, sub (vec, vec) -> vec
//   a kernel's own lanes   also load(const char *), gather(const char *, stride),
//                          and the declarations row_pair_lanes, half_lanes,
//                          transposes_feature_pairs, streams
//   width > 1              single_feature_groups; transpose(vec (&)[width]);
//                          load_quad / store_quad (first, stride, vec (&)[4])
//   streams                fence(); stream_lines<Quads>(first, stride, quads)
//   transposes_feature_pairs  transpose_pairs(vec (&)[4])
//   row_pair_lanes R       R is a lane type with load_pair(const char *, const char *)
//                          and store_pair(float *, float *, vec)
//   half_lanes H           H is a vector lane type with load(const char *)
//
// scan/README.md carries the same table, with the paths that use each row.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

namespace snn {
namespace scan {
namespace {

// Vectors are formed by the lanes' own splat, and arrays of them as members
// of these structs. The checks only ask whether expressions compile: the
// vector types they name as arguments of std::void_t lose their attributes
// there, which GCC reports and which matters to nothing here.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#endif
template <class L>
struct Square {
    typename L::vec v[4];
};
template <class L>
struct Row {
    typename L::vec v[L::width];
};
template <class L>
struct OneQuad {
    typename L::vec v[1][4];
};

template <class L, class = void>
struct HasArithmetic : std::false_type {};
template <class L>
struct HasArithmetic<
    L, std::void_t<decltype(L::width), decltype(L::load(std::declval<const float *>())),
                   decltype(L::store(std::declval<float *>(), L::splat(1.0f))),
                   decltype(L::splat(1.0f)),
                   decltype(L::mul(L::splat(1.0f), L::splat(1.0f))),
                   decltype(L::add(L::splat(1.0f), L::splat(1.0f))),
                   decltype(L::sub(L::splat(1.0f), L::splat(1.0f)))>>
    : std::true_type {};

template <class L, class = void>
struct HasByteReads : std::false_type {};
template <class L>
struct HasByteReads<L, std::void_t<decltype(L::load(std::declval<const char *>())),
                                   decltype(L::gather(std::declval<const char *>(), std::int64_t{4}))>>
    : std::true_type {};

template <class L, class = void>
struct HasDeclarations : std::false_type {};
template <class L>
struct HasDeclarations<L, std::void_t<typename L::row_pair_lanes, typename L::half_lanes,
                                      decltype(L::transposes_feature_pairs), decltype(L::streams)>>
    : std::true_type {};

template <class L, class = void>
struct HasTransposes : std::false_type {};
template <class L>
struct HasTransposes<
    L, std::void_t<decltype(L::single_feature_groups),
                   decltype(L::transpose(std::declval<Row<L> &>().v)),
                   decltype(L::load_quad(std::declval<const char *>(), std::int64_t{4},
                                         std::declval<Square<L> &>().v)),
                   decltype(L::store_quad(std::declval<char *>(), std::int64_t{4},
                                          std::declval<Square<L> &>().v))>> : std::true_type {};

template <class L, class = void>
struct HasStreams : std::false_type {};
template <class L>
struct HasStreams<L, std::void_t<decltype(L::fence()),
                                 decltype(L::template stream_lines<1>(std::declval<char *>(), std::int64_t{4},
                                                                      std::declval<OneQuad<L> &>().v))>>
    : std::true_type {};

template <class L, class = void>
struct HasPairTransposes : std::false_type {};
template <class L>
struct HasPairTransposes<L, std::void_t<decltype(L::transpose_pairs(std::declval<Square<L> &>().v))>>
    : std::true_type {};

template <class L, class = void>
struct HasPairedRows : std::false_type {};
template <class L>
struct HasPairedRows<L, std::void_t<decltype(L::load_pair(std::declval<const char *>(), std::declval<const char *>())),
                                    decltype(L::store_pair(std::declval<float *>(), std::declval<float *>(),
                                                           L::splat(1.0f)))>>
    : std::true_type {};

template <class R>
constexpr bool row_pairs_complete() {
    if constexpr (std::is_void<R>::value) {
        return true;
    } else {
        return HasArithmetic<R>::value && HasPairedRows<R>::value;
    }
}

template <class H>
constexpr bool narrower_lanes_complete() {
    if constexpr (std::is_void<H>::value) {
        return true;
    } else {
        return HasArithmetic<H>::value && HasByteReads<H>::value && H::width > 1;
    }
}

// Whether a kernel's lanes provide everything their declarations promise.
template <class L>
constexpr bool has_lane_interface() {
    static_assert(HasArithmetic<L>::value, "lanes need vec, width, load, store, splat, mul, add and sub");
    static_assert(HasByteReads<L>::value, "a kernel's lanes need load(const char *) and gather");
    static_assert(HasDeclarations<L>::value,
                  "a kernel's lanes declare row_pair_lanes, half_lanes, transposes_feature_pairs and streams");
    if constexpr (HasArithmetic<L>::value && HasDeclarations<L>::value) {
        static_assert(L::width == 1 || HasTransposes<L>::value,
                      "vector lanes need single_feature_groups, transpose, load_quad and store_quad");
        static_assert(!L::streams || HasStreams<L>::value, "streaming lanes need fence and stream_lines");
        static_assert(!L::transposes_feature_pairs || HasPairTransposes<L>::value,
                      "lanes that transpose feature pairs need transpose_pairs");
        static_assert(row_pairs_complete<typename L::row_pair_lanes>(),
                      "row_pair_lanes need the arithmetic, load_pair and store_pair");
        static_assert(narrower_lanes_complete<typename L::half_lanes>(),
                      "half_lanes must be vector lanes with load(const char *) and gather");
    }
    return true;
}

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

} // namespace
} // namespace scan
} // namespace snn
