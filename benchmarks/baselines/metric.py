"""The metric type written as a plain Python class with the same checks."""

from typing import Dict, Optional, Tuple, Union


class PlainMetric:
    def __init__(self, name: str, value: Union[float, int], unit: Optional[str], description: Optional[str]) -> None:
        if type(name) is not str:
            raise TypeError(f"Argument 'name' has incorrect type (expected str, got {type(name).__name__})")
        if unit is not None and type(unit) is not str:
            raise TypeError(f"Argument 'unit' has incorrect type (expected str, got {type(unit).__name__})")
        if description is not None and type(description) is not str:
            raise TypeError(f"Argument 'description' has incorrect type (expected str, got {type(description).__name__})")
        if not isinstance(value, (float, int)):
            raise TypeError(
                f"Metric's `value` is expected to be a number (int or float), got ({type(value).__name__}) instead."
            )
        self._name = name
        self._value = value
        self._unit = unit
        self._description = description

    @property
    def name(self) -> str:
        return self._name

    @property
    def value(self) -> Union[float, int]:
        return self._value

    @property
    def unit(self) -> Optional[str]:
        return self._unit

    @property
    def description(self) -> Optional[str]:
        return self._description

    def __str__(self) -> str:
        label = self.description if self.description else self.name
        unit = self.unit if self.unit else ""
        value = f"{self.value:.2f}" if isinstance(self.value, float) else f"{self.value}"
        return f"{type(self).__name__}({label}: {value}{unit})"

    def __repr__(self) -> str:
        return self.__str__()

    def to_dict(self) -> Dict[str, Union[str, float, int, None]]:
        return {"name": self.name, "value": self.value, "unit": self.unit, "description": self.description}


class PlainMetricProvider:
    TYPE = PlainMetric

    def _get_data(self, data: dict, roi: Optional[Tuple[int, int]], **kwargs) -> PlainMetric:
        if type(data) is not dict:
            raise TypeError(f"Argument 'data' has incorrect type (expected dict, got {type(data).__name__})")
        if roi is not None and type(roi) is not tuple:
            raise TypeError(f"Argument 'roi' has incorrect type (expected tuple, got {type(roi).__name__})")
        required = {"name", "value", "unit", "description"}
        if not required.issubset(data.keys()):
            raise ValueError(f"The input is missing required keys: {required - data.keys()}")
        return self.TYPE(**dict(data))
