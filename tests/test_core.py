"""Calling conventions of the native binding layer."""

import collections
import inspect
import pickle
import pydoc
from collections.abc import Generator

import numpy as np
import pytest

from velmora_types._core_testing import Probe
from velmora_types.scalar_measure import MetricObject, _MetricObjectProvider

ARITY_5 = "__init__() takes exactly 5 positional arguments ({} given)"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("a", 1), {}, ARITY_5.format(3)),
        (("a", 1, None, None, None), {}, ARITY_5.format(6)),
        ((), {"name": "a"}, ARITY_5.format(2)),
        # the given count is the index of the first parameter missing from the keywords
        (("a",), {"unit": None, "description": None}, ARITY_5.format(2)),
        (("a", 1), {"description": None}, ARITY_5.format(3)),
        (("a", 1, None, None, None), {"unit": None}, ARITY_5.format(6)),
        # a missing parameter is reported before any unknown keyword
        (("a",), {"extra": 1}, ARITY_5.format(2)),
        (("a", 1, None, None), {"extra": 1}, "__init__() got an unexpected keyword argument 'extra'"),
        (("a", 1, None), {"name": "b", "description": None}, "__init__() got multiple values for keyword argument 'name'"),
        (("a", 1, None), {"description": None, "zz": 1, "name": "b"}, "__init__() got an unexpected keyword argument 'zz'"),
    ],
)
def test_arity_and_keyword_messages(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        MetricObject(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "name, unit, description, message",
    [
        (1, None, None, "Argument 'name' has incorrect type (expected str, got int)"),
        (None, None, None, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (np.str_("a"), None, None, "Argument 'name' has incorrect type (expected str, got numpy.str_)"),
        ("a", b"Hz", None, "Argument 'unit' has incorrect type (expected str, got bytes)"),
        ("a", None, 3, "Argument 'description' has incorrect type (expected str, got int)"),
        # the gates run in parameter order
        (1, 2, 3, "Argument 'name' has incorrect type (expected str, got int)"),
    ],
)
def test_exact_type_gates(name, unit, description, message):
    with pytest.raises(TypeError) as info:
        MetricObject(name, 1, unit, description)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "data, roi, message",
    [
        (collections.OrderedDict(), None, "Argument 'data' has incorrect type (expected dict, got collections.OrderedDict)"),
        (None, None, "Argument 'data' has incorrect type (expected dict, got NoneType)"),
        ({}, [0, 1], "Argument 'roi' has incorrect type (expected tuple, got list)"),
    ],
)
def test_container_gates(data, roi, message):
    with pytest.raises(TypeError) as info:
        _MetricObjectProvider()._get_data(data, roi)
    assert str(info.value) == message


def test_probe_gates_and_real_conversion():
    probe = Probe()
    assert probe.bind("t", None, 3, [1]) == ("t", None, 3.0, [1])
    text, count, ratio, anything = probe.bind(text="t", count=2, ratio=np.float32(0.5), anything=None)
    assert type(ratio) is float and ratio == 0.5 and count == 2
    cases = [
        (("t", True, 1.0, None), "Argument 'count' has incorrect type (expected int, got bool)"),
        (("t", np.int64(1), 1.0, None), "Argument 'count' has incorrect type (expected int, got numpy.int64)"),
        # the real-number conversion runs before every gate
        ((1, 1, "x", None), "must be real number, not str"),
    ]
    for args, message in cases:
        with pytest.raises(TypeError) as info:
            probe.bind(*args)
        assert str(info.value) == message


def test_var_kwargs_are_collected_in_order():
    assert Probe().collect({}, b=1, a=2) == {"b": 1, "a": 2}
    with pytest.raises(TypeError, match=r"collect\(\) got multiple values for keyword argument 'data'"):
        Probe().collect({}, data={})


def test_return_checks_after_overwrite():
    probe = Probe()
    probe._label, probe._size = "x", 3
    assert (probe.label, probe.size) == ("x", 3)
    probe._label, probe._size = None, None
    assert (probe.label, probe.size) == (None, None)
    for attr, value, message in [
        ("_label", 3, "Expected unicode, got int"),
        ("_label", np.str_("x"), "Expected unicode, got numpy.str_"),
        ("_size", True, "Expected int, got bool"),
        ("_size", 1.0, "Expected int, got float"),
    ]:
        setattr(probe, attr, value)
        with pytest.raises(TypeError, match=message):
            getattr(probe, attr[1:])
        setattr(probe, attr, None)
    metric = MetricObject("a", 1, None, None)
    metric._unit = 5
    with pytest.raises(TypeError, match="Expected unicode, got int"):
        metric.unit


def test_method_binding():
    metric = MetricObject("a", 1, None, None)
    bound = metric.to_dict
    assert bound.__self__ is metric and bound.__func__ is MetricObject.to_dict
    assert MetricObject.to_dict(metric) == metric.to_dict()
    assert MetricObject.__dict__["to_dict"].__get__(None, MetricObject) is MetricObject.to_dict
    with pytest.raises(TypeError, match=r"to_dict\(\) takes exactly 1 positional argument \(0 given\)"):
        MetricObject.to_dict()

    class Sub(Probe):
        pass

    assert Sub.which() is Sub and Sub().which() is Sub
    assert isinstance(Probe.__dict__["count"], staticmethod)
    assert isinstance(Probe.__dict__["which"], classmethod)


def test_introspection():
    init = MetricObject.__init__
    assert (init.__name__, init.__qualname__, init.__module__) == (
        "__init__",
        "MetricObject.__init__",
        "velmora_types.scalar_measure",
    )
    assert init.__annotations__ == {
        "name": "str",
        "value": "Union[float, int]",
        "unit": "Optional[str]",
        "description": "Optional[str]",
        "return": "None",
    }
    assert str(inspect.signature(MetricObject)) == (
        "(name: 'str', value: 'Union[float, int]', unit: 'Optional[str]', description: 'Optional[str]') -> 'None'"
    )
    assert str(inspect.signature(_MetricObjectProvider()._get_data)) == (
        "(data: 'dict', roi: 'Optional[Tuple[int, int]]', **kwargs) -> 'MetricInterface'"
    )
    assert MetricObject.to_dict.__doc__ == "Method for converting a MetricObject into a JSON-friendly dictionary."
    assert MetricObject.name.__doc__ == "Name of the metric."
    text = pydoc.render_doc(MetricObject, renderer=pydoc.plaintext)
    for expected in [
        "MetricObject holds scalar metric values, their unit and description.",
        "to_dict(self) -> 'Dict[str, Union[str, float, int, None]]'",
        "Readonly properties defined here:",
        "Unit of the metric.",
    ]:
        assert expected in text


def test_pickling():
    metric = MetricObject("fps", 29.97, "Hz", "frame rate")
    again = pickle.loads(pickle.dumps(metric))
    assert type(again) is MetricObject and again.to_dict() == metric.to_dict()
    assert pickle.loads(pickle.dumps(MetricObject.to_dict)) is MetricObject.to_dict
    assert pickle.loads(pickle.dumps(_MetricObjectProvider()._get_data)).__func__ is _MetricObjectProvider._get_data


def test_generator_protocol():
    gen = Probe.count(0, 3)
    assert isinstance(gen, Generator) and iter(gen) is gen
    with pytest.raises(TypeError, match="can't send non-None value to a just-started generator"):
        gen.send(1)
    assert list(Probe.count(0, 3)) == [0, 1, 2]
    gen = Probe.count(0, 5)
    assert next(gen) == 0 and gen.send(3) == 3 and next(gen) == 4
    with pytest.raises(StopIteration):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)


def test_generator_throw_and_close():
    gen = Probe.count(0, 10)
    assert next(gen) == 0 and next(gen) == 1
    assert gen.throw(ValueError) == 0  # handled by the body: the count restarts
    with pytest.raises(KeyError):
        gen.throw(KeyError("k"))
    with pytest.raises(StopIteration):
        next(gen)  # an unhandled exception finishes the generator

    before = Probe.closed_count()
    gen = Probe.count(0, 10)
    gen.close()  # not started: nothing to close
    assert Probe.closed_count() == before
    with pytest.raises(StopIteration):
        next(gen)
    gen = Probe.count(0, 10)
    next(gen)
    gen.close()
    gen.close()  # idempotent
    assert Probe.closed_count() == before + 1
    with pytest.raises(StopIteration):
        next(gen)
    with pytest.raises(RuntimeError):
        Probe.count(0, 1).throw(RuntimeError("at start"))


def test_generator_errors_reentry_and_inner_stop_iteration():
    gen = Probe.calling(lambda sent: next(gen))
    with pytest.raises(ValueError, match="generator already executing"):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)  # the failure finished it

    def stop(sent):
        raise StopIteration

    # a StopIteration escaping a step must not end the caller's loop silently
    with pytest.raises(RuntimeError, match="generator raised StopIteration") as info:
        next(Probe.calling(stop))
    assert isinstance(info.value.__cause__, StopIteration)


def test_delegating_generator_forwards_to_inner_generator():
    log = []

    def inner():
        try:
            while True:
                sent = yield len(log)
                log.append(sent)
        finally:
            log.append("closed")

    outer = Probe.delegate(inner())
    assert next(outer) == 0
    assert outer.send("a") == 1
    outer.close()
    assert log == ["a", "closed"]
    assert list(Probe.delegate([1, 2, 3])) == [1, 2, 3]
    assert list(Probe.delegate("ab")) == ["a", "b"]


@pytest.mark.parametrize(
    "value",
    [
        [],
        [[]],
        [[], []],
        [1, 2],
        [1.5, 2],
        [True, False],
        [True, 2],
        [True, 2.5],
        [[[0.5, 1], [2, 3]], [[4, 5], [6, 7.25]]],
        [2**63],
        [2**70, 1.0],
        [-(2**63), 0.5],
        [1, "a"],
        [np.float64(1)],
        [None],
        3.0,
        (1, 2),
    ],
)
def test_nested_list_reader_matches_numpy(value):
    expected = np.array(value)
    got = Probe.array_from_nested(value)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(got, expected) if expected.dtype != object else list(got) == list(expected)


@pytest.mark.parametrize("value", [[[1], [2, 3]], [[1, 2], [3, [4]]]])
def test_nested_list_reader_raises_like_numpy(value):
    with pytest.raises(ValueError):
        np.array(value)
    with pytest.raises(ValueError):
        Probe.array_from_nested(value)


def test_nested_list_reader_refuses_self_containing_list():
    loop = []
    loop.append(loop)
    with pytest.raises((ValueError, RecursionError)):
        Probe.array_from_nested(loop)
