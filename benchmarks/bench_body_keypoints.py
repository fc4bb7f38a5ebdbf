"""PoseObject against the same work written with plain NumPy and Python."""

import json

import numpy as np
from baselines.body_keypoints import PlainPose, PlainPoseProvider
from harness import compare
from velmora_types.body_keypoints import PoseObject, _PoseObjectProvider

K, C = 17, 3


def recording(steps, seed=0):
    """Keyword arguments of a recording: half the steps valid, a contour on every tenth step."""
    rng = np.random.default_rng(seed)
    flags = rng.random(steps) < 0.5
    valid = int(flags.sum())
    with_contour = rng.random(valid) < 0.2  # about 10 % of all steps
    contours = [
        [{"points": rng.integers(0, 1920, (32, 2)).tolist(), "threshold": 0.5}] if has else [] for has in with_contour
    ]
    return dict(
        bbox_array=rng.random((valid, 4)) * 1000,
        pose_array=rng.random((valid, K, C)) * 1000,
        timestamps=np.arange(steps) * 33,
        valid_times=flags,
        pose_mapping={f"keypoint_{i}": i for i in range(K)},
        bbox_features=["origin_x", "origin_y", "height", "width"],
        pose_features=["x", "y", "confidence"],
        body_contours=contours,
        source_width=1920,
        source_height=1080,
    )


def sparse_tolist(obj):
    return (obj._bbox_array.tolist(), obj._pose_array.tolist(), obj._timestamps.tolist(), obj._valid_times.tolist())


def main():
    kwargs = recording(10_000)
    ours, plain = PoseObject(**kwargs), PlainPose(**kwargs)
    data = json.loads(json.dumps(ours.to_dict()))
    bare = PoseObject(**dict(kwargs, body_contours=None))  # what tolist alone converts
    ours_provider, plain_provider = _PoseObjectProvider(), PlainPoseProvider()
    assert ours_provider._get_data(data, None) == ours
    assert np.array_equal(ours.pose_array, plain.pose_array, equal_nan=True)
    assert ours.to_dict() == plain.to_dict()

    results = compare(
        [
            ("pose: dense pose_array + bbox_array (T=10k)", lambda: (ours.pose_array, ours.bbox_array),
             lambda: (plain.pose_array, plain.bbox_array), 100),
            ("pose: provider on a JSON-loaded dict (T=10k)", lambda: ours_provider._get_data(data, None),
             lambda: plain_provider._get_data(data, None), 3),
            ("pose: to_dict() vs plain to_dict()", ours.to_dict, plain.to_dict, 3),
            ("pose: to_dict() vs tolist() of the sparse arrays", bare.to_dict, lambda: sparse_tolist(bare), 3),
        ]
    )  # fmt: skip

    # Slicing costs in proportion to the rows kept: the same window of T = 10k to 1M steps.
    windows = []
    for steps in (10_000, 100_000, 1_000_000):
        kwargs = recording(steps, seed=1)
        kwargs["body_contours"] = None
        big, big_plain = PoseObject(**kwargs), PlainPose(**kwargs)
        middle = steps // 2 * 33
        windows.append((f"pose: slice ~100 steps of T={steps:,}", lambda b=big, m=middle: b[m : m + 3300],
                        lambda b=big_plain, m=middle: b[m : m + 3300], 1))
    results += compare(windows, repeat=3)
    return results


if __name__ == "__main__":
    main()
