import numpy as np
import pytest

from helpers import IndexLike, IntLike, RaisingItem, RaisingLen, Raises, raising_generator
from quorvel import RebirthCoordinator

pytestmark = pytest.mark.smoke

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
PARAM_ID = "param_id: typing.SupportsInt | typing.SupportsIndex"


@pytest.fixture
def coordinator():
    return RebirthCoordinator()


def snapshot(coordinator, ids=(INT32_MIN, -1, 0, 1, 2, 3, 5, INT32_MAX)):
    return {param_id: coordinator.get_total_rebirths(param_id) for param_id in ids}


def test_totals_accumulate_per_id(coordinator):
    assert all(total == 0 for total in snapshot(coordinator).values())
    coordinator.broadcast_rebirth(5, [1, 2, 3])
    assert coordinator.get_total_rebirths(5) == 3
    coordinator.broadcast_rebirth(5, [7])
    assert coordinator.get_total_rebirths(5) == 4
    assert coordinator.get_total_rebirths(6) == 0
    coordinator.broadcast_rebirth(1, [4, 4])
    coordinator.broadcast_rebirth(1, [-1, INT32_MAX, INT32_MIN])
    coordinator.broadcast_rebirth(1, [])
    assert coordinator.get_total_rebirths(1) == 5
    coordinator.broadcast_rebirth(2, [])
    assert coordinator.get_total_rebirths(2) == 0
    coordinator.broadcast_rebirth(param_id=INT32_MIN, dead_indices=(0, 1))
    coordinator.broadcast_rebirth(INT32_MAX, [0])
    coordinator.broadcast_rebirth(True, [0])
    assert snapshot(coordinator) == {INT32_MIN: 2, -1: 0, 0: 0, 1: 6, 2: 0, 3: 0, 5: 4, INT32_MAX: 1}
    total = coordinator.get_total_rebirths(param_id=1)
    assert type(total) is int


def test_coordinators_are_independent_and_survive_a_second_init(coordinator):
    other = RebirthCoordinator()
    coordinator.broadcast_rebirth(3, [1, 2])
    other.broadcast_rebirth(3, [1])
    assert (coordinator.get_total_rebirths(3), other.get_total_rebirths(3)) == (2, 1)
    assert coordinator.__init__() is None
    assert coordinator.get_total_rebirths(3) == 2


def test_large_lists_count_every_element(coordinator):
    coordinator.broadcast_rebirth(0, np.zeros(100_000, dtype=np.int32))
    coordinator.broadcast_rebirth(0, range(250_000))
    assert coordinator.get_total_rebirths(0) == 350_000


class ListSubclass(list):
    pass


def generator(count):
    yield from range(count)


@pytest.mark.parametrize(
    "dead_indices, added",
    [
        ([1, 2, 3], 3),
        ((1, 1), 2),
        (ListSubclass([4, 5]), 2),
        (range(10), 10),
        (bytearray(b"abc"), 3),
        (np.arange(4, dtype=np.int64), 4),
        (np.array([True, False]), 2),
        ([True, IndexLike(3), IntLike(4), np.int16(5)], 4),
        ({8, 9}, 2),
        (frozenset([1]), 1),
        (generator(3), 3),
        ({1: "a", 2: "b", 3: "c", 4: "d"}.keys(), 4),
        ({"a": 1, "b": 2}.values(), 2),
        (map(int, "123"), 3),
        (zip(), 0),
        ({}.items(), 0),
    ],
    ids=[
        "list", "tuple", "list_subclass", "range", "bytearray", "numpy_int64", "numpy_bool",
        "int_likes", "set", "frozenset", "generator", "dict_keys", "dict_values", "map",
        "empty_zip", "empty_dict_items",
    ],
)
def test_accepted_dead_indices(coordinator, dead_indices, added):
    coordinator.broadcast_rebirth(3, dead_indices)
    assert coordinator.get_total_rebirths(3) == added


@pytest.mark.parametrize(
    "param_id, dead_indices",
    [
        (1, [1.0]),
        (1, [1, 2, 3.5]),
        (1, "123"),
        (1, b"123"),
        (1, {1: 2}),
        (1, iter([1, 2])),
        (1, [INT32_MAX + 1]),
        (1, [INT32_MIN - 1]),
        (1, np.array([2**31], dtype=np.int64)),
        (1, np.zeros((2, 2), dtype=np.int32)),
        (1, np.zeros(3)),
        (1, [None]),
        (1, ["1"]),
        (1, None),
        (1, 3),
        (1, {1: 2}.items()),
        (1, zip([1], [2])),
        (1, type({}.keys())),
        (INT32_MAX + 1, [1]),
        (INT32_MIN - 1, [1]),
        (3.0, [1]),
        (None, [1]),
        ("1", [1]),
    ],
    ids=[
        "float_element", "one_float_element", "str", "bytes", "dict", "list_iterator",
        "element_above_int32", "element_below_int32", "numpy_element_above_int32", "numpy_2d",
        "numpy_float", "none_element", "str_element", "none", "int", "dict_items_of_pairs",
        "zip_of_pairs", "dict_keys_class", "id_above_int32", "id_below_int32", "float_id", "none_id",
        "str_id",
    ],
)
def test_refused_arguments_change_no_total(coordinator, param_id, dead_indices):
    coordinator.broadcast_rebirth(1, [0, 0])
    before = snapshot(coordinator)
    with pytest.raises(TypeError) as error:
        coordinator.broadcast_rebirth(param_id, dead_indices)
    assert str(error.value).startswith("broadcast_rebirth(): incompatible function arguments.")
    assert snapshot(coordinator) == before


@pytest.mark.parametrize("param_id", [3.0, INT32_MAX + 1, None, "0"], ids=["float", "above_int32", "none", "str"])
def test_get_total_rebirths_refuses_non_ids(coordinator, param_id):
    with pytest.raises(TypeError, match=r"^get_total_rebirths\(\): incompatible function arguments"):
        coordinator.get_total_rebirths(param_id)


@pytest.mark.parametrize("make", [raising_generator, RaisingLen, RaisingItem], ids=["generator", "len", "getitem"])
def test_exceptions_from_the_iterable_reach_the_caller(coordinator, make):
    coordinator.broadcast_rebirth(1, [0])
    with pytest.raises(Raises):
        coordinator.broadcast_rebirth(1, make())
    assert coordinator.get_total_rebirths(1) == 1


@pytest.mark.parametrize(
    "call",
    [
        lambda c: RebirthCoordinator(1),
        lambda c: c.broadcast_rebirth(1),
        lambda c: c.broadcast_rebirth(1, [1], 2),
        lambda c: c.broadcast_rebirth(param_id=1, indices=[1]),
        lambda c: c.get_total_rebirths(),
        lambda c: RebirthCoordinator.get_total_rebirths(object(), 1),
    ],
    ids=["constructor_argument", "missing", "surplus", "unknown_keyword", "no_id", "foreign_self"],
)
def test_wrong_argument_lists_raise_type_error(coordinator, call):
    with pytest.raises(TypeError, match="incompatible (function|constructor) arguments"):
        call(coordinator)


def test_no_attributes_can_be_added(coordinator):
    with pytest.raises(AttributeError):
        coordinator.rebirth_totals = {}


def test_signatures_and_docstrings():
    assert RebirthCoordinator.__init__.__doc__ == "__init__(self: quorvel.RebirthCoordinator) -> None\n"
    assert RebirthCoordinator.broadcast_rebirth.__doc__ == (
        f"broadcast_rebirth(self: quorvel.RebirthCoordinator, {PARAM_ID}, "
        "dead_indices: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> None\n\n"
        "Broadcast dead parameters undergoing rebirth to the cluster.\n"
    )
    assert RebirthCoordinator.get_total_rebirths.__doc__ == (
        f"get_total_rebirths(self: quorvel.RebirthCoordinator, {PARAM_ID}) -> int\n\n"
        "Get the total number of historical rebirths for a specific parameter block.\n"
    )
