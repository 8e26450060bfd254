import numpy as np
import pytest

import quorvel
from quorvel import fast_associative_scan
from scan_reference import assert_bits_equal, random_problem, reference_scan

pytestmark = pytest.mark.kernels

SIGNATURE = (
    "fast_associative_scan(g_seq: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], "
    "u_seq: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], "
    "s_init: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], "
    "reverse: bool = False) -> numpy.typing.NDArray[numpy.float32]"
)


def strided_copy(array, steps=None):
    """The same values, stored as every `steps[i]`-th element along each axis i
    of a larger array (every second along all axes by default)."""
    steps = steps or (2,) * array.ndim
    shape = tuple(n * step for n, step in zip(array.shape, steps))
    big = np.full(shape, np.float32(-7.0), dtype=array.dtype)
    view = big[tuple(slice(None, None, step) for step in steps)]
    view[...] = array
    return view


def flipped_copy(array):
    everything_reversed = tuple(slice(None, None, -1) for _ in array.shape)
    return np.ascontiguousarray(array[everything_reversed])[everything_reversed]


def transposed_copy(array):
    """Stored with the axes in reverse order, viewed back in the given order."""
    return np.ascontiguousarray(array.T).T


def time_major_copy(array):
    """A 3-d array stored (T, B, D) and viewed as (B, T, D); 2-d arrays as given."""
    if array.ndim == 3:
        return np.ascontiguousarray(array.transpose(1, 0, 2)).transpose(1, 0, 2)
    return np.ascontiguousarray(array)


def time_fastest_copy(array):
    """A 3-d array stored (B, D, T) and viewed as (B, T, D); 2-d arrays as Fortran."""
    if array.ndim == 3:
        return np.ascontiguousarray(array.transpose(0, 2, 1)).transpose(0, 2, 1)
    return np.asfortranarray(array)


def shifted_time_fastest_copy(array):
    """Stored (B, D, T) one float into a buffer, so no step starts a vector."""
    if array.ndim != 3:
        return np.asfortranarray(array)
    stored = array.transpose(0, 2, 1)
    buffer = np.empty(stored.size + 1, dtype=array.dtype)
    view = buffer[1:].reshape(stored.shape)
    view[...] = stored
    return view.transpose(0, 2, 1)


def broadcast_copy(array):
    """Zero strides: the first step (or row) repeated along axis 1 (or 0)."""
    if array.ndim == 3:
        return np.broadcast_to(array[:, :1, :], array.shape)
    return np.broadcast_to(array[:1, :], array.shape)


def read_only_copy(array):
    copy = array.copy()
    copy.setflags(write=False)
    return copy


def broadcast_features_copy(array):
    """Zero strides along the last axis: one value for every feature."""
    return np.broadcast_to(array[..., :1], array.shape)


def unaligned_copy(array):
    """Floats that start one byte into a buffer, so no element is aligned."""
    raw = np.frombuffer(bytearray(array.nbytes + 1), dtype=np.uint8)[1:]
    view = raw.view(array.dtype).reshape(array.shape)
    view[...] = array
    return view


LAYOUTS = {
    "c_order": np.ascontiguousarray,
    "fortran": np.asfortranarray,
    "transposed": transposed_copy,
    "time_major": time_major_copy,
    "time_fastest": time_fastest_copy,
    "time_fastest_shifted": shifted_time_fastest_copy,
    "step_2_slices": strided_copy,
    "negative_strides": flipped_copy,
    "zero_strides": broadcast_copy,
    "broadcast_features": broadcast_features_copy,
    "unaligned": unaligned_copy,
    "read_only": read_only_copy,
}

# Shapes chosen so that every access path is taken with its remainders, each
# with the reason it is here. Shapes with at least eight rows also go down the
# batch-fastest path in Fortran order, in blocks of eight, four, two and one
# vectors of rows with the rows left over on their own.
SHAPE_REASONS = [
    ((3, 7, 5), "rows of features with a vector tail"),
    ((4, 9, 1), "single features, fewer rows than a vector"),
    ((5, 6, 4), "rows of four features: pairs of rows, an odd row left"),
    ((2, 5, 37), "narrow rows whose last vector overlaps the one before"),
    ((9, 40, 16), "narrow rows of two vectors; time-major: blocks of four rows"),
    ((17, 3, 2), "two features: rows left over, too few steps for a square"),
    ((1, 1, 1), "a single element"),
    ((40, 19, 1), "single features: tiles plus single steps, pass after pass"),
    ((11, 35, 1), "single features: tiles plus single steps, rows left over"),
    ((19, 700, 1), "single features: lanes skewed in time, chains back to back"),
    ((13, 600, 1), "single features: a pass of eight chains, one of four, one alone"),
    ((27, 520, 1), "single features: restarts within tiles, rows left over on their own"),
    ((2, 21, 37), "time-fastest: staged blocks with remainders of steps"),
    ((3, 20, 75), "long rows whose starts reach every alignment"),
    ((3, 50, 40), "time-fastest: blocks of features whose last vector overlaps"),
    ((3, 150, 12), "time-fastest: blocks narrower than a vector"),
    ((2, 1030, 29), "time-fastest: blocks shifted to the result's and gates' alignment"),
    ((3, 33, 8), "narrow rows of one vector, an odd row alone"),
    ((11, 12, 8), "time-major rows of 8: a block of eight, a pair and one alone"),
    ((2, 9, 64), "narrow rows of the most vectors"),
    ((2, 30, 61), "narrow rows of the most vectors, the last overlapping"),
    ((2, 20, 32), "the most features on four lanes"),
    ((3, 25, 33), "one feature past the most on four lanes"),
    ((21, 18, 4), "pairs of rows of four contiguous features"),
    ((13, 17, 2), "feature pairs: a row and a step left over"),
    ((10, 70, 2), "feature pairs: two rows and two steps left over"),
    ((6, 2, 3), "triple row pairs: one such step and the last"),
    ((6, 1, 5), "a single step, all six rows merged"),
    ((4100, 1, 4), "a single step, 2050 rows merged at a time"),
    ((8209, 1, 2), "a single step whose batch has no divisor that fits: no merge"),
    ((19, 30, 13), "batch-fastest: squares of features and features left over"),
    ((107, 9, 13), "batch-fastest: one block of each size"),
    ((35, 9, 2), "time-major rows of 2: blocks of whole rows, rows left over"),
    ((19, 10, 3), "time-major rows of 3; triple row pairs: an odd row in both halves"),
    ((9, 20, 5), "time-major rows of 5, several to a vector"),
    ((17, 20, 6), "time-major rows of 6, rows left over on another path"),
    ((9, 21, 7), "time-major rows of 7, rows left over"),
    ((7, 9, 300), "time-major rows shorter than a page: blocks of three, three and one"),
]
SHAPES = [shape for shape, _ in SHAPE_REASONS]
assert len(set(SHAPES)) == len(SHAPES)


@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_matches_reference_on_every_layout(layout, shape, reverse):
    g, u, s0 = (layout(a) for a in random_problem(shape, seed=sum(shape)))
    before = [np.array(a, copy=True) for a in (g, u, s0)]
    result = fast_associative_scan(g, u, s0, reverse)
    assert_bits_equal(result, reference_scan(g, u, s0, reverse))
    for argument, original in zip((g, u, s0), before):
        np.testing.assert_array_equal(argument, original)


# Every path evaluates a step's operations with their operands in the same
# order, so the sign and payload of each NaN result are the reference's too.
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_nan_payloads_match_reference_on_every_layout(layout, shape, reverse):
    g, u, s0 = (layout(a) for a in random_problem(shape, seed=sum(shape), specials="nans"))
    assert_bits_equal(fast_associative_scan(g, u, s0, reverse), reference_scan(g, u, s0, reverse))


def rows_apart_copy(array):
    """Every other batch row of a larger array: rows contiguous, not adjacent."""
    return strided_copy(array, (2,) + (1,) * (array.ndim - 1))


def fortran_copy(array):
    return np.asfortranarray(array)


# Layouts that reach a path's edges, beyond the table of layouts above:
# (shape, layout, seed, NaNs and other special values, what it reaches).
EDGE_CASES = [
    # Results of 16 MiB and more are written with streaming stores, whose
    # paths start at the first cache-line boundary of each chain, and feature
    # rows that large prefetch their inputs; wide and long rows stored
    # time-fastest go through many staged blocks. Their reference takes no
    # NaNs, whose rules would cost it minutes.
    ((1, 40, 16500), LAYOUTS["time_fastest"], 7, False, "large result"),
    ((64, 65536, 1), LAYOUTS["c_order"], 7, False, "large result"),
    ((64, 65536, 1), LAYOUTS["time_fastest"], 7, False, "large result"),
    ((2, 2048, 1024), LAYOUTS["c_order"], 7, False, "large result"),
    ((2, 2048, 1024), LAYOUTS["time_fastest"], 7, False, "large result"),
    ((3, 1400, 1000), LAYOUTS["time_fastest"], 7, False, "large result"),
    # Single features whose rows do not follow one another go by passes of
    # chains, skewed in time (by two lines for the longest), that hand over
    # from one pass to the next.
    ((17, 600, 1), rows_apart_copy, 5, True, "single features rows apart"),
    ((26, 515, 1), rows_apart_copy, 5, True, "single features rows apart"),
    ((17, 16390, 1), rows_apart_copy, 5, True, "single features rows apart, skewed by two lines"),
    # Batch rows fastest in memory go in blocks of rows whose states, for
    # every feature, would outgrow the scan's bounded state buffer beyond 4096
    # features (8192 on SSE2): the features then go in slabs. These shapes
    # cross a slab boundary, end on a partial vector, and leave rows over.
    ((67, 5, 4107), fortran_copy, 21, True, "batch fastest in feature slabs"),
    ((37, 3, 8199), fortran_copy, 21, True, "batch fastest in feature slabs"),
    # Rows of two and of three features read each row through its own
    # stride, and the initial states through theirs.
    ((10, 70, 2), rows_apart_copy, 9, True, "narrow rows apart"),
    ((7, 33, 3), rows_apart_copy, 9, True, "narrow rows apart"),
]


@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize(
    "shape, layout, seed, specials",
    [case[:4] for case in EDGE_CASES],
    ids=[f"{c[4]}-{c[0]}-{c[1].__name__}" for c in EDGE_CASES],
)
def test_matches_reference_at_path_edges(shape, layout, seed, specials, reverse):
    g, u, s0 = (layout(a) for a in random_problem(shape, seed=seed, specials=specials))
    assert_bits_equal(fast_associative_scan(g, u, s0, reverse), reference_scan(g, u, s0, reverse))


def with_unit_axis_stride(array, stride):
    """The same values, with every axis of length 1 given `stride` bytes: such
    an axis is read at index 0 only, so NumPy allows any stride there (its
    relaxed-strides debug mode puts the largest one), and torch makes them."""
    strides = tuple(stride if n == 1 else s for n, s in zip(array.shape, array.strides))
    return np.lib.stride_tricks.as_strided(array, strides=strides)


UNIT_AXIS_STRIDES = [2**62, -(2**62), 2**63 - 1, -(2**63 - 1), -(2**63)]

# A single row, step or feature, or all three, on the paths that take them:
# rows of features and narrow rows, rows stored time-fastest, single steps
# merged, row pairs, single features across rows, batch-fastest blocks.
UNIT_AXIS_SHAPES = [
    (1, 1, 1), (1, 40, 16), (1, 20, 3), (1, 33, 300), (1, 17, 1),
    (9, 1, 16), (4100, 1, 4), (6, 1, 5), (8, 1, 1),
    (19, 700, 1), (40, 19, 1), (11, 35, 1),
]


@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("stride", UNIT_AXIS_STRIDES, ids=str)
@pytest.mark.parametrize("shape", UNIT_AXIS_SHAPES, ids=str)
@pytest.mark.parametrize("layout", ["c_order", "fortran", "time_major", "time_fastest"])
def test_axes_of_length_one_ignore_their_strides(layout, shape, stride, reverse):
    arrays = [LAYOUTS[layout](a) for a in random_problem(shape, seed=sum(shape))]
    expected = reference_scan(*arrays, reverse)
    g, u, s0 = (with_unit_axis_stride(a, stride) for a in arrays)
    assert_bits_equal(fast_associative_scan(g, u, s0, reverse), expected)


@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
def test_arguments_may_mix_layouts_and_share_memory(reverse):
    g, u, s0 = random_problem((6, 11, 8), seed=3)
    mixed = (flipped_copy(g), time_fastest_copy(u), strided_copy(s0))
    assert_bits_equal(fast_associative_scan(*mixed, reverse=reverse), reference_scan(*mixed, reverse))
    shared = np.clip(g, 0, 1)
    assert_bits_equal(
        fast_associative_scan(shared, shared, shared[:, 0, :], reverse),
        reference_scan(shared, shared, shared[:, 0, :], reverse),
    )


def test_result_is_a_new_row_major_float32_array():
    g, u, s0 = random_problem((2, 3, 4), seed=1)
    result = fast_associative_scan(g, u, s0)
    assert type(result) is np.ndarray
    assert result.dtype == np.float32 and result.shape == (2, 3, 4)
    assert result.strides == (48, 16, 4)
    assert result.flags.writeable and result.flags.owndata
    assert not any(np.shares_memory(result, a) for a in (g, u, s0))


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: a.astype(np.float64),
        lambda a: (a * 8).astype(np.int32),
        lambda a: a.astype(np.float16),
        lambda a: a.tolist(),
        lambda a: a.view(np.matrix) if a.ndim == 2 else a.view(type("Sub", (np.ndarray,), {})),
    ],
    ids=["float64", "int32", "float16", "nested_lists", "ndarray_subclass"],
)
def test_other_array_likes_are_cast_to_float32(convert):
    g, u, s0 = random_problem((3, 4, 5), seed=5, specials=False)
    converted = [convert(a) for a in (g, u, s0)]
    result = fast_associative_scan(*converted)
    assert type(result) is np.ndarray
    assert_bits_equal(result, reference_scan(*(np.asarray(a, dtype=np.float32) for a in converted)))


@pytest.mark.parametrize(
    "shape, s_init",
    [
        ((0, 4, 3), np.zeros((0, 0), np.float32)),
        ((2, 0, 3), np.zeros((2, 3), np.float32)),
        ((2, 4, 0), np.zeros((0, 0), np.float32)),
    ],
    ids=["no_batch", "no_steps", "no_features"],
)
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
def test_empty_extents_give_empty_results(shape, s_init, reverse):
    result = fast_associative_scan(np.zeros(shape, np.float32), np.zeros((0, 0, 0)), s_init, reverse)
    assert result.shape == shape and result.dtype == np.float32


def test_single_step_is_the_same_in_both_directions():
    g, u, s0 = random_problem((4, 1, 6), seed=11)
    forward = fast_associative_scan(g, u, s0)
    assert_bits_equal(fast_associative_scan(g, u, s0, reverse=True), forward)
    expected = np.add(np.multiply(g[:, 0], s0), np.multiply(np.subtract(np.float32(1), g[:, 0]), u[:, 0]))
    assert_bits_equal(forward[:, 0], expected)


def test_reverse_is_forward_on_time_reversed_sequences():
    g, u, s0 = random_problem((5, 23, 9), seed=12)
    backward = fast_associative_scan(g, u, s0, reverse=True)
    forward_of_flipped = fast_associative_scan(g[:, ::-1], u[:, ::-1], s0)
    assert_bits_equal(backward, forward_of_flipped[:, ::-1].copy())


@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
def test_gates_of_one_hold_the_state_and_gates_of_zero_take_the_input(reverse):
    _, u, s0 = random_problem((3, 8, 5), seed=13, specials=False)
    held = fast_associative_scan(np.ones_like(u), u, s0, reverse)
    np.testing.assert_array_equal(held, np.broadcast_to(s0[:, None, :], held.shape))
    taken = fast_associative_scan(np.zeros_like(u), u, s0, reverse)
    np.testing.assert_array_equal(taken, u)


def test_zero_times_infinity_poisons_the_rest_of_the_chain():
    g = np.full((1, 4, 2), 0.5, np.float32)
    u = np.zeros((1, 4, 2), np.float32)
    g[0, 1, 0], u[0, 1, 0] = 1.0, np.inf  # gate 1: (1 - 1) * inf
    s0 = np.array([[0.0, np.inf]], np.float32)
    g[0, 0, 1] = 0.0  # gate 0: 0 * inf state
    result = fast_associative_scan(g, u, s0)
    assert np.isfinite(result[0, 0, 0]) and np.isnan(result[0, 1:, 0]).all()
    assert np.isnan(result[0, :, 1]).all()


@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
def test_larger_companions_are_read_only_in_their_leading_block(reverse):
    g, u, s0 = random_problem((3, 5, 4), seed=14)
    u_big = np.full((5, 9, 7), np.nan, np.float32)
    u_big[:3, :5, :4] = u
    s0_big = np.full((6, 10), np.nan, np.float32)
    s0_big[:3, :4] = s0
    assert_bits_equal(fast_associative_scan(g, u_big, s0_big, reverse), fast_associative_scan(g, u, s0, reverse))


def test_arguments_by_keyword_and_reverse_conversions():
    g, u, s0 = random_problem((2, 6, 3), seed=15)
    forward = reference_scan(g, u, s0)
    backward = reference_scan(g, u, s0, reverse=True)
    assert_bits_equal(fast_associative_scan(s_init=s0, reverse=True, u_seq=u, g_seq=g), backward)
    for falsy in (None, False, 0, 0.0, np.bool_(False)):
        assert_bits_equal(fast_associative_scan(g, u, s0, reverse=falsy), forward)
    for truthy in (True, 1, 2.5, np.int64(3), np.bool_(True)):
        assert_bits_equal(fast_associative_scan(g, u, s0, reverse=truthy), backward)


G3 = np.zeros((2, 5, 3), np.float32)
S2 = np.zeros((2, 3), np.float32)


@pytest.mark.parametrize(
    "args, message",
    [
        ((np.zeros((2, 5)), G3, S2), "array has incorrect number of dimensions: 2; expected 3"),
        ((np.zeros((1, 2, 5, 3)), G3, S2), "array has incorrect number of dimensions: 4; expected 3"),
        ((G3, np.zeros((2, 5)), S2), "array has incorrect number of dimensions: 2; expected 3"),
        ((G3, G3, G3), "array has incorrect number of dimensions: 3; expected 2"),
        ((G3, G3, 1.0), "array has incorrect number of dimensions: 0; expected 2"),
        ((G3, None, S2), "array has incorrect number of dimensions: 0; expected 3"),
        ((np.zeros((2, 5)), G3, G3), "array has incorrect number of dimensions: 2; expected 3"),
        ((G3, np.zeros((2, 4, 3)), S2), "u_seq has shape (2, 4, 3) but must be at least (2, 5, 3)"),
        ((G3, np.zeros((1, 9, 9)), S2), "u_seq has shape (1, 9, 9) but must be at least (2, 5, 3)"),
        ((G3, G3[:, :, :2], S2), "u_seq has shape (2, 5, 2) but must be at least (2, 5, 3)"),
        ((G3, G3, np.zeros((1, 3))), "s_init has shape (1, 3) but must be at least (2, 3)"),
        ((G3, G3, np.zeros((2, 0))), "s_init has shape (2, 0) but must be at least (2, 3)"),
        ((G3, np.zeros((0, 5, 3)), np.zeros((0, 3))), "u_seq has shape (0, 5, 3) but must be at least (2, 5, 3)"),
    ],
    ids=[
        "g_2d", "g_4d", "u_2d", "s_3d", "s_scalar", "u_none", "g_and_s_wrong",
        "u_short_in_t", "u_short_in_b", "u_short_in_d", "s_short_in_b", "s_empty", "u_empty_checked_first",
    ],
)
def test_bad_dimensions_raise_value_error(args, message):
    with pytest.raises(ValueError) as error:
        fast_associative_scan(*args)
    assert str(error.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        {"reverse": "yes"},
        {"reverse": [True]},
        {"g_seq": "not numbers"},
        {"s_init": object()},
        {"g_seq": np.zeros((2, 5)), "reverse": "yes"},
    ],
    ids=["reverse_str", "reverse_list", "g_str", "s_object", "dimension_error_and_bad_reverse"],
)
def test_unconvertible_arguments_raise_type_error(kwargs):
    arguments = {"g_seq": G3, "u_seq": G3, "s_init": S2, **kwargs}
    with pytest.raises(TypeError) as error:
        fast_associative_scan(**arguments)
    text = str(error.value)
    assert text.startswith("fast_associative_scan(): incompatible function arguments.")
    assert SIGNATURE.replace("fast_associative_scan", "", 1) in text
    assert "Invoked with:" in text


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"g_seq": G3, "u_seq": G3, "s_init": S2, "reverse": False, "extra": 1}, {"g_seq": G3, "u_seq": G3}],
    ids=["nothing", "unknown_keyword", "missing_s_init"],
)
def test_wrong_argument_lists_raise_type_error(kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fast_associative_scan(**kwargs)


def test_every_argument_is_converted_before_a_failure_is_reported():
    class RecordsConversion:
        calls = 0

        def __array__(self, dtype=None, copy=None):
            RecordsConversion.calls += 1
            return np.zeros((2, 5, 3), np.float32)

    with pytest.raises(TypeError):
        fast_associative_scan("not numbers", RecordsConversion(), S2)
    assert RecordsConversion.calls == 1


def test_signature_and_docstring():
    assert quorvel.fast_associative_scan.__doc__ == (
        SIGNATURE + "\n\nLightning-fast parallel associative scan for SNN Recurrent State TTFT.\n"
    )
