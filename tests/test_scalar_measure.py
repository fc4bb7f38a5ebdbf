"""The metric data type and its provider."""

import math

import numpy as np
import pytest

import velmora_types.scalar_measure as scalar_measure
from velmora_types.data_object import DataObject
from velmora_types.interfaces import MetricInterface
from velmora_types.scalar_measure import MetricObject, _MetricObjectProvider


def test_module_attributes_in_order():
    public = [name for name in vars(scalar_measure) if not name.startswith("__")]
    assert public == [
        "Dict",
        "Optional",
        "Tuple",
        "Union",
        "DataObject",
        "MetricInterface",
        "MetricObject",
        "_MetricObjectProvider",
    ]
    assert MetricObject.__bases__ == (MetricInterface, DataObject)
    assert type(MetricObject) is type(MetricInterface)
    assert _MetricObjectProvider.__bases__ == (object,)
    assert _MetricObjectProvider.SCALAR_MEASURE_TYPE is MetricObject


def test_values_are_stored_as_given():
    value = np.float64(2.5)
    metric = MetricObject("x", value, "Hz", "d")
    assert metric.value is value
    assert vars(metric) == {"_name": "x", "_value": value, "_unit": "Hz", "_description": "d"}
    with pytest.raises(AttributeError):
        metric.name = "y"


@pytest.mark.parametrize(
    "name, value, unit, description, text",
    [
        ("fps", 29.97003, "Hz", None, "MetricObject(fps: 29.97Hz)"),
        ("blinks", 12, None, "Number of blinks", "MetricObject(Number of blinks: 12)"),
        ("x", True, None, None, "MetricObject(x: True)"),
        ("x", 3, "", "", "MetricObject(x: 3)"),
        ("x", 2.675, None, None, "MetricObject(x: 2.67)"),
        ("x", 2.005, None, None, "MetricObject(x: 2.00)"),
        ("x", -0.0, None, None, "MetricObject(x: -0.00)"),
        ("x", math.nan, "m", None, "MetricObject(x: nanm)"),
        ("x", math.inf, None, None, "MetricObject(x: inf)"),
        ("x", -math.inf, None, None, "MetricObject(x: -inf)"),
        ("x", np.float64(1 / 3), None, None, "MetricObject(x: 0.33)"),
    ],
)
def test_text_form(name, value, unit, description, text):
    metric = MetricObject(name, value, unit, description)
    assert str(metric) == text and repr(metric) == text


@pytest.mark.parametrize(
    "value, type_name",
    [(np.int64(3), "int64"), ("3", "str"), (None, "NoneType"), (1j, "complex"), (np.float32(1), "float32")],
)
def test_value_must_be_a_number(value, type_name):
    with pytest.raises(TypeError) as info:
        MetricObject("x", value, None, None)
    assert str(info.value) == f"Metric's `value` is expected to be a number (int or float), got ({type_name}) instead."


def test_name_gate_answers_before_value_check():
    with pytest.raises(TypeError, match="Argument 'name'"):
        MetricObject(None, "not a number", None, None)


def test_subclass_overrides_reach_text_form():
    class Shouting(MetricObject):
        @property
        def name(self):
            return "LOUD"

        def __str__(self):
            return "custom " + super().__str__()

    metric = Shouting("quiet", 1.0, None, None)
    assert str(metric) == "custom Shouting(LOUD: 1.00)"
    assert repr(metric) == str(metric)


def test_dictionary_round_trip():
    provider = _MetricObjectProvider()
    for metric in [MetricObject("fps", 29.97003, "Hz", None), MetricObject("n", 4, None, "count")]:
        data = metric.to_dict()
        assert list(data) == ["name", "value", "unit", "description"]
        again = provider._get_data(data, None)
        assert again.to_dict() == data and str(again) == str(metric)
        assert provider._get_data(data, (0, 10), anything="dropped").to_dict() == data


def test_provider_does_not_touch_input_and_uses_instance_type():
    class Other(MetricObject):
        pass

    data = {"name": "x", "value": 1, "unit": None, "description": None}
    provider = _MetricObjectProvider()
    provider.SCALAR_MEASURE_TYPE = Other
    result = provider._get_data(data, None)
    assert type(result) is Other
    assert data == {"name": "x", "value": 1, "unit": None, "description": None}


@pytest.mark.parametrize(
    "data, error, message",
    [
        ({"name": "x", "value": 1, "description": None}, ValueError, "The input is missing required keys: {'unit'}"),
        (
            {"name": "x", "value": 1, "unit": None, "description": None, "extra": 1},
            TypeError,
            "__init__() got an unexpected keyword argument 'extra'",
        ),
        ({"name": "x", "value": "1", "unit": None, "description": None}, TypeError, "Metric's `value` is expected"),
    ],
)
def test_provider_failures(data, error, message):
    with pytest.raises(error) as info:
        _MetricObjectProvider()._get_data(data, None)
    assert str(info.value).startswith(message)


def test_missing_keys_listed_in_set_order():
    with pytest.raises(ValueError) as info:
        _MetricObjectProvider()._get_data({}, None)
    # Built key by key like the provider's set: a set literal of constants is stored
    # in the compiled file in the order of the compiling process's string hashes.
    required = set()
    for key in ("name", "value", "unit", "description"):
        required.add(key)
    expected = required - {}.keys()
    assert str(info.value) == f"The input is missing required keys: {expected}"


def test_provider_requires_roi():
    with pytest.raises(TypeError) as info:
        _MetricObjectProvider()._get_data({})
    assert str(info.value) == "_get_data() takes exactly 3 positional arguments (2 given)"
