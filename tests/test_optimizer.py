import pathlib

import numpy as np
import pytest

from helpers import FloatLike, IndexLike, IntLike
from quorvel import DistributedLGC

pytestmark = pytest.mark.smoke

PARAM_ID = "param_id: typing.SupportsInt | typing.SupportsIndex"
SETTINGS = {"lr": 1e-3, "wd": 0.01, "cache_dir": "/tmp/quorvel-cache", "budget_gb": 4}


@pytest.mark.parametrize(
    "name, value",
    [
        ("lr", 1), ("lr", True), ("lr", -0.5), ("lr", 1e39), ("lr", float("nan")), ("lr", float("-inf")),
        ("lr", np.float32(0.1)), ("lr", np.float64(2.0)), ("lr", np.int64(3)), ("lr", FloatLike()),
        ("lr", IndexLike()), ("lr", 2**80),
        ("wd", 0), ("wd", -1e-300), ("wd", np.float16(1)),
        ("cache_dir", ""), ("cache_dir", "/does/not/exist"), ("cache_dir", "über/ß"),
        ("cache_dir", b"\xff\x00raw"), ("cache_dir", bytearray(b"dir")), ("cache_dir", "a\0b"),
        ("budget_gb", 0), ("budget_gb", 2**34), ("budget_gb", 2**64 - 1), ("budget_gb", True),
        ("budget_gb", np.uint64(2**64 - 1)), ("budget_gb", IndexLike()), ("budget_gb", IntLike()),
    ],
    ids=lambda v: repr(v)[:20],
)
def test_accepted_settings(name, value):
    holder = DistributedLGC(**{**SETTINGS, name: value})
    assert holder.offload_state_to_ssd(0) is None


@pytest.mark.parametrize(
    "name, value",
    [
        ("lr", "1.0"), ("lr", b"1"), ("lr", None), ("lr", 1j), ("lr", 10**400), ("lr", [1.0]),
        ("wd", "0"), ("wd", None), ("wd", object()),
        ("cache_dir", pathlib.Path("/tmp")), ("cache_dir", None), ("cache_dir", 3),
        ("cache_dir", "\ud800"), ("cache_dir", memoryview(b"x")),
        ("budget_gb", 4.0), ("budget_gb", np.float64(4)), ("budget_gb", -1), ("budget_gb", 2**64),
        ("budget_gb", "4"), ("budget_gb", None),
    ],
    ids=lambda v: repr(v)[:20],
)
def test_refused_settings(name, value):
    with pytest.raises(TypeError) as error:
        DistributedLGC(**{**SETTINGS, name: value})
    assert str(error.value).startswith("__init__(): incompatible constructor arguments.")


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1e-3, 0.01, "d"), {}),
        ((1e-3, 0.01, "d", 4, 5), {}),
        ((), {**SETTINGS, "budget": 4}),
        ((), {k: v for k, v in SETTINGS.items() if k != "wd"}),
    ],
    ids=["missing", "fifth_positional", "unknown_keyword", "missing_keyword"],
)
def test_wrong_constructor_argument_lists(args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        DistributedLGC(*args, **kwargs)


def test_positional_and_keyword_construction():
    DistributedLGC(*SETTINGS.values())
    DistributedLGC(**dict(reversed(list(SETTINGS.items()))))


@pytest.mark.parametrize("param_id", [0, -1, -(2**31), 2**31 - 1, True, np.int32(4), IndexLike(), IntLike()])
def test_requests_return_none_and_touch_no_file(tmp_path, param_id):
    cache_dir = tmp_path / "never-created"
    holder = DistributedLGC(1e-3, 0.0, str(cache_dir), 1)
    for _ in range(2):
        assert holder.prefetch_state_from_ssd(param_id) is None
        assert holder.offload_state_to_ssd(param_id=param_id) is None
        assert holder.prefetch_state_from_ssd(param_id=param_id) is None
    assert not cache_dir.exists()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("param_id", [2**31, -(2**31) - 1, 1.0, None, "1"], ids=repr)
@pytest.mark.parametrize("method", ["offload_state_to_ssd", "prefetch_state_from_ssd"])
def test_requests_refuse_non_ids(method, param_id):
    holder = DistributedLGC(**SETTINGS)
    with pytest.raises(TypeError, match=rf"^{method}\(\): incompatible function arguments"):
        getattr(holder, method)(param_id)


@pytest.mark.parametrize("method", ["offload_state_to_ssd", "prefetch_state_from_ssd"])
def test_requests_refuse_a_foreign_self(method):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(DistributedLGC, method)(object(), 1)


def test_settings_are_not_visible_and_a_second_init_is_ignored():
    holder = DistributedLGC(**SETTINGS)
    for name in ("lr", "wd", "cache_dir", "budget_gb", "budget_bytes", "aux_value"):
        assert not hasattr(holder, name)
    with pytest.raises(AttributeError):
        holder.lr = 0.1
    assert holder.__init__("not", "valid", None, -1) is None
    assert holder.__init__(**SETTINGS) is None


def test_signatures():
    assert DistributedLGC.__init__.__doc__ == (
        "__init__(self: quorvel.DistributedLGC, lr: typing.SupportsFloat | typing.SupportsIndex, "
        "wd: typing.SupportsFloat | typing.SupportsIndex, cache_dir: str, "
        "budget_gb: typing.SupportsInt | typing.SupportsIndex) -> None\n"
    )
    for method in ("offload_state_to_ssd", "prefetch_state_from_ssd"):
        assert getattr(DistributedLGC, method).__doc__ == (
            f"{method}(self: quorvel.DistributedLGC, {PARAM_ID}) -> None\n"
        )
