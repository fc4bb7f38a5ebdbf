"""MetricObject against a plain Python class with the same checks."""

from baselines.metric import PlainMetricProvider
from harness import compare
from velmora_types.scalar_measure import _MetricObjectProvider

DATA = {"name": "fps", "value": 29.97003, "unit": "Hz", "description": "Frames per second"}


def main():
    ours_provider, plain_provider = _MetricObjectProvider(), PlainMetricProvider()
    ours, plain = ours_provider._get_data(DATA, None), plain_provider._get_data(DATA, None)
    assert str(ours).split("(")[1] == str(plain).split("(")[1] and ours.to_dict() == plain.to_dict()
    return compare(
        [
            ("metric: provider from dictionary", lambda: ours_provider._get_data(DATA, None), lambda: plain_provider._get_data(DATA, None), 20000),
            ("metric: str()", lambda: str(ours), lambda: str(plain), 20000),
            ("metric: to_dict()", ours.to_dict, plain.to_dict, 20000),
        ]
    )


if __name__ == "__main__":
    main()
