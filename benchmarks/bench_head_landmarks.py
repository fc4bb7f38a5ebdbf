"""FaceObject from its dictionary form (T = 3000, K = 478, C = 3, 52 blendshapes), native against
the plain NumPy baseline in the same run.

    PYTHONPATH=src python benchmarks/bench_head_landmarks.py
"""

import numpy as np
from baselines import head_landmarks as baseline
from harness import compare
from velmora_types import head_landmarks as native

STEPS, KEYPOINTS, CHANNELS, BLENDSHAPES = 3000, 478, 3, 52


def dictionary_form():
    rng = np.random.default_rng(0)
    return native.FaceObject(
        rng.random((STEPS, KEYPOINTS, CHANNELS)),
        np.arange(STEPS, dtype=np.int64) * 33,
        rng.random((STEPS, BLENDSHAPES)),
        rng.random((STEPS, 3)) * 90,
        [f"blendshape_{i}" for i in range(BLENDSHAPES)],
        ["x", "y", "z"],
        ["pitch", "yaw", "roll"],
    ).to_dict()


def main():
    data = dictionary_form()
    region = (10_000, 60_000)
    scenarios = [
        ("constructor from dictionary form", lambda m: m.FaceObject(**data)),
        ("provider, roi None", lambda m: m._FaceObjectProvider()._get_data(data, None)),
        ("provider, roi (10 s, 60 s)", lambda m: m._FaceObjectProvider()._get_data(data, region)),
    ]
    face = {m: m.FaceObject(**data) for m in (native, baseline)}
    scenarios += [
        ("face_array property", lambda m: face[m].face_array),
        ("to_dict", lambda m: face[m].to_dict()),
    ]
    return compare([(f"face: {name}", lambda r=run: r(native), lambda r=run: r(baseline), 1) for name, run in scenarios])


if __name__ == "__main__":
    main()
