"""The pose time series: PoseObject, PoseArray, BodyContour and the pose provider."""

import collections
import copy
import dataclasses
import json

import numpy as np
import pytest

import velmora_types.body_keypoints as body_keypoints
from velmora_types.body_keypoints import BodyContour, PoseArray, PoseObject, _PoseObjectProvider
from velmora_types.data_object import DataObject
from velmora_types.interfaces import BodyContourInterface, PoseInterface

MAPPING = {"nose": 0, "left_eye": 1, "right_eye": 2}
BBOX_FEATURES = ["origin_x", "origin_y", "height", "width"]
POSE_FEATURES = ["x", "y", "confidence"]
TIMESTAMPS = [0, 40, 80, 120, 160]
FLAGS = [True, False, True, True, False]
# Stored row k holds the values 100 * k + 0..8 (pose) and 10 * k + 0..3 (bbox).
POSE_ROWS = np.arange(3)[:, None, None] * 100.0 + np.arange(9.0).reshape(3, 3)
BBOX_ROWS = np.arange(3)[:, None] * 10.0 + np.arange(4.0)


def contour(x, threshold=0.5):
    return {"points": [[x, x + 1], [x + 2, x + 3]], "threshold": threshold}


def pose_kwargs(**changes):
    kwargs = dict(
        bbox_array=BBOX_ROWS.copy(),
        pose_array=POSE_ROWS.copy(),
        timestamps=list(TIMESTAMPS),
        valid_times=list(FLAGS),
        pose_mapping=dict(MAPPING),
        bbox_features=list(BBOX_FEATURES),
        pose_features=list(POSE_FEATURES),
        body_contours=[[contour(1)], [], [contour(5), contour(9, 0.7)]],
        source_width=640,
        source_height=480,
    )
    kwargs.update(changes)
    return kwargs


def make_pose(**changes):
    return PoseObject(**pose_kwargs(**changes))


def plain_dense(sparse, flags, shape):
    dense = np.full(shape, np.nan)
    dense[np.asarray(flags)] = sparse
    return dense


# ---------------------------------------------------------------------------
# Module and class layout


def test_module_layout():
    names = [name for name in vars(body_keypoints) if not name.startswith("__")]
    assert names[-4:] == ["PoseArray", "BodyContour", "PoseObject", "_PoseObjectProvider"]
    assert PoseObject.__bases__ == (PoseInterface, DataObject)
    assert PoseArray.__bases__ == (np.ndarray,) and "__array_finalize__" not in vars(PoseArray)
    assert BodyContour.__bases__ == (BodyContourInterface,) and dataclasses.is_dataclass(BodyContour)
    assert _PoseObjectProvider.__bases__ == (object,)
    assert _PoseObjectProvider.BODY_KEYPOINTS_TYPE is PoseObject
    assert PoseObject.__hash__ is None
    with pytest.raises(TypeError):
        hash(make_pose())


@pytest.mark.parametrize(
    "member, opening",
    [
        (PoseObject, "A class representing pose data with keypoint and bounding box access."),
        (PoseObject.bbox_array, "Array of bounding box features."),
        (PoseObject.pose_array, "Array of pose keypoints."),
        (PoseObject.timestamps, "Array of timestamps."),
        (PoseObject.valid_times, "Array indicating valid time points."),
        (PoseObject.pose_mapping, "Mapping of keypoint names to indices."),
        (PoseObject.body_contours, "List of lists of contour point arrays. Each array represents points"),
        (PoseObject.__getitem__, "Allows easy slicing of the PoseObject with a temporal region of"),
        (PoseObject.to_dict, "Method for converting a PoseObject into a JSON-friendly dictionary."),
        (PoseObject.check_body_keypoints, "Checks the validity of a pose provider output"),
        (PoseArray, "Special NumPy array for type for handling of the PoseObject's pose array."),
        (PoseArray.__init__, "Initialise a new PoseArray. The provided `pose_mapping` is used"),
        (BodyContour.__iter__, "Iter method implemented to support calling dict() on the object."),
        (_PoseObjectProvider, "_PoseObjectProvider expects a dictionary input representing a PoseObject\nJSON"),
        (_PoseObjectProvider._get_data, "Constructs a self.BODY_KEYPOINTS_TYPE object based on the input `data`"),
    ],
)
def test_docstrings(member, opening):
    assert member.__doc__.startswith(opening)


def test_annotations():
    assert PoseObject.__init__.__annotations__ == {
        "bbox_array": "Union[np.ndarray, list]",
        "pose_array": "Union[np.ndarray, list]",
        "timestamps": "Union[np.ndarray, list]",
        "valid_times": "Union[np.ndarray, list]",
        "pose_mapping": "Dict[str, int]",
        "bbox_features": "List[str]",
        "pose_features": "List[str]",
        "body_contours": "Optional[List[List[dict]]]",
        "source_width": "int",
        "source_height": "int",
        "return": "None",
    }
    assert PoseObject.pose_array.fget.__annotations__ == {"return": "PoseArray"}
    assert PoseObject.__getitem__.__annotations__ == {"roi": "slice", "return": "Self"}
    assert PoseObject.__eq__.__annotations__ == {"other": "object", "return": "bool"}
    assert PoseArray.__getitem__.__annotations__ == {"return": "np.ndarray"}
    assert _PoseObjectProvider._get_data.__annotations__ == {
        "data": "dict",
        "roi": "Optional[Tuple[int, int]]",
        "return": "PoseInterface",
    }


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize(
    "changes, error, message",
    [
        # the argument gate, in parameter order, before any check of the body
        ({"bbox_features": ("a",)}, TypeError, "Argument 'bbox_features' has incorrect type (expected list, got tuple)"),
        ({"source_width": True}, TypeError, "Argument 'source_width' has incorrect type (expected int, got bool)"),
        (
            {"pose_mapping": collections.OrderedDict(MAPPING)},
            TypeError,
            "Argument 'pose_mapping' has incorrect type (expected dict, got collections.OrderedDict)",
        ),
        (
            {"body_contours": ((),), "source_height": 1.0},
            TypeError,
            "Argument 'body_contours' has incorrect type (expected list, got tuple)",
        ),
        (
            {"bbox_array": (), "pose_features": None},
            TypeError,
            "Argument 'pose_features' has incorrect type (expected list, got NoneType)",
        ),
        # the body's checks, in order
        ({"bbox_array": (), "pose_array": ()}, TypeError, "`bbox_array` needs to be a NumPy array or a list, got (tuple)."),
        ({"pose_array": {}}, TypeError, "`pose_array` needs to be a NumPy array or a list, got (dict)."),
        ({"timestamps": (0,)}, TypeError, "`timestamps` needs to be a NumPy array or a list, got (tuple)."),
        ({"valid_times": None}, TypeError, "`valid_times` needs to be a NumPy array or a list, got (NoneType)."),
        (
            {"pose_array": np.zeros((120, 17)), "timestamps": [[1]]},
            ValueError,
            "The pose array has to be of shape (T, K, C), got ((120, 17))",
        ),
        (
            {"pose_array": np.zeros((4, 3, 3)), "bbox_array": np.zeros((4, 5))},
            ValueError,
            "First (time) dimension of the `pose_array` has to equal the number of True `valid_times` entries (4 != 3).",
        ),
        (
            {"bbox_array": np.zeros((3, 5)), "timestamps": [0.5] * 5},
            ValueError,
            "The bounding box array has to be of shape (3, 4), got (3, 5).",
        ),
        (
            {"timestamps": [0.0, 1.0, 2.0, 3.0, 4.0], "valid_times": FLAGS + [False]},
            ValueError,
            "`timestamps` and `valid_times` arrays need to share shape, got (5,) and (6,).",
        ),
        ({"timestamps": np.arange(5.0)}, ValueError, "`timestamps`'s elements are expected to be integers, got (float64)."),
        (
            {"pose_mapping": {"nose": 0}, "pose_features": ["x"]},
            ValueError,
            "Number of key-points in `pose_mapping` and `pose_array' do not match (1 != 3).",
        ),
        (
            {"pose_features": ["x", "y"], "body_contours": []},
            ValueError,
            "Channel dimension of the `pose_array` has to match number of `pose_features` (2), got (3).",
        ),
        (
            {"body_contours": [[], []]},
            ValueError,
            "Lengths of `body_contours` and `pose_array' do not match (2 != 3).",
        ),
    ],
)
def test_constructor_checks_in_order(changes, error, message):
    obj = PoseObject.__new__(PoseObject)
    with pytest.raises(error) as info:
        obj.__init__(**pose_kwargs(**changes))
    assert str(info.value) == message
    assert vars(obj) == {}


@pytest.mark.parametrize(
    "changes, error",
    [
        ({"pose_array": [[[1.0]], [[1.0, 2.0]]]}, ValueError),  # ragged: NumPy's own error
        ({"timestamps": np.int64(5)}, TypeError),  # not an array or a list
        ({"timestamps": np.array(5), "valid_times": np.array(True)}, TypeError),  # len() of a 0-d array
        ({"body_contours": [[{"points": "xy", "threshold": 1}]], "pose_array": np.zeros(3)}, ValueError),
        ({"body_contours": [[{"points": [], "threshold": 1, "area": 3}]]}, TypeError),
        ({"body_contours": [[5]]}, TypeError),
    ],
)
def test_errors_of_numpy_dict_and_records_pass_through(changes, error):
    with pytest.raises(error):
        make_pose(**changes)


def test_arity():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 11 positional arguments \(2 given\)$"):
        PoseObject(1)


def test_stored_state():
    kwargs = pose_kwargs()
    obj = PoseObject(**kwargs)
    state = vars(obj)
    assert list(state) == [
        "_T", "_K", "_bbox_array", "_pose_array", "_timestamps", "_valid_times", "_pose_mapping",
        "_bbox_features", "_pose_features", "_body_contours", "_source_width", "_source_height",
    ]  # fmt: skip
    assert (state["_T"], state["_K"]) == (5, 3) and type(state["_T"]) is int
    for key in ("pose_mapping", "bbox_features", "pose_features", "source_width"):
        assert state["_" + key] is kwargs[key]
    assert not np.shares_memory(state["_pose_array"], kwargs["pose_array"])
    assert state["_timestamps"].dtype == np.int64 and state["_valid_times"].dtype == bool
    records = state["_body_contours"]
    assert [len(step) for step in records] == [1, 0, 2]
    assert all(type(r) is BodyContour and r.points.dtype == np.uint16 for step in records for r in step)


def test_contour_entries_may_be_dicts_records_or_pairs():
    record = BodyContour(points=[[1, 2]], threshold=0.1)
    obj = make_pose(body_contours=[[record], [], ([("points", [[3, 4]]), ("threshold", 0.2)],)])
    first = obj._body_contours[0][0]
    assert first.to_dict() == record.to_dict() and first is not record and first.points is not record.points
    assert obj._body_contours[2][0].to_dict() == {"points": [[3, 4]], "threshold": 0.2}


@pytest.mark.parametrize(
    "values",
    [
        [[[1.5, 2]], [[3, 4]], [[5, 6]]],  # ints and floats: float64
        [[[1, 2]], [[3, 4]], [[5, 6]]],  # ints: int64
        [[[True, 2]], [[3, 4]], [[5, 6]]],  # bools and ints: int64
        [[[True, False]], [[True, True]], [[False, False]]],  # bools: bool
        [[[2**70, 1]], [[3, 4]], [[5, 6]]],  # beyond int64: object
        [[[np.float32(1), 2]], [[3, 4]], [[5, 6]]],  # NumPy scalars
        [[(1.0, 2.0)], [(3.0, 4.0)], [(5.0, 6.0)]],  # tuples inside
        [[[1.0, "2"]], [[3.0, 4.0]], [[5.0, 6.0]]],  # text
    ],
)
def test_lists_convert_as_np_array_does(values):
    obj = make_pose(pose_array=values, pose_mapping={"nose": 0}, pose_features=["x", "y"])
    expected = np.array(values)
    assert obj._pose_array.dtype == expected.dtype
    np.testing.assert_array_equal(obj._pose_array, expected)


# ---------------------------------------------------------------------------
# Properties


def test_dense_rebuild_of_the_example():
    obj = make_pose()
    pose, bbox = obj.pose_array, obj.bbox_array
    assert type(pose) is PoseArray and type(bbox) is np.ndarray
    assert pose.shape == (5, 3, 3) and bbox.shape == (5, 4)
    assert pose.dtype == bbox.dtype == np.float64
    assert np.isnan(pose[[1, 4]]).all() and np.isnan(bbox[[1, 4]]).all()
    np.testing.assert_array_equal(np.asarray(pose)[[0, 2, 3]], POSE_ROWS)
    np.testing.assert_array_equal(bbox[[0, 2, 3]], BBOX_ROWS)
    assert pose._pose_mapping == MAPPING and pose._pose_mapping is not obj._pose_mapping


@pytest.mark.parametrize(
    "sparse",
    [
        POSE_ROWS,
        POSE_ROWS.astype(np.float32),
        POSE_ROWS.astype(np.int64),
        POSE_ROWS.astype(np.uint8),
        POSE_ROWS > 300,
        np.asfortranarray(POSE_ROWS),
        POSE_ROWS.astype(object),
        POSE_ROWS.astype(np.longdouble),
    ],
    ids=["float64", "float32", "int64", "uint8", "bool", "fortran", "object", "longdouble"],
)
@pytest.mark.parametrize("flags", [FLAGS, [False, True, True, True, False], [True] * 3 + [False] * 2])
def test_dense_rebuild_matches_full_and_mask_assignment(sparse, flags):
    obj = make_pose(pose_array=sparse, bbox_array=sparse[:, 0, :].copy(), bbox_features=["a", "b", "c"], valid_times=flags)
    np.testing.assert_array_equal(np.asarray(obj.pose_array), plain_dense(sparse, flags, (5, 3, 3)), strict=True)
    np.testing.assert_array_equal(obj.bbox_array, plain_dense(sparse[:, 0, :], flags, (5, 3)), strict=True)


@pytest.mark.parametrize("steps", [0, 4])
def test_no_valid_step_gives_all_nan(steps):
    obj = make_pose(
        pose_array=np.zeros((0, 3, 3)),
        bbox_array=np.zeros((0, 4)),
        timestamps=np.arange(steps),
        valid_times=np.zeros(steps, dtype=bool),
        body_contours=None,
    )
    assert obj.pose_array.shape == (steps, 3, 3) and np.isnan(obj.pose_array).all()
    assert obj.bbox_array.shape == (steps, 4) and np.isnan(obj.bbox_array).all()
    assert str(obj) == f"PoseObject(T: {steps}, K: 3, C: 3)"


def test_body_contours_are_expanded_to_every_step():
    obj = make_pose()
    contours = obj.body_contours
    assert [len(step) for step in contours] == [1, 0, 0, 2, 0]
    assert [contours[i] is obj._body_contours[k] for i, k in [(0, 0), (2, 1), (3, 2)]] == [True] * 3
    assert contours[1] is not contours[4]
    assert contours[0][0].to_dict() == contour(1)
    assert make_pose(body_contours=None).body_contours is None


@pytest.mark.parametrize(
    "name, mutate",
    [
        ("bbox_array", lambda v: v.fill(7)),
        ("pose_array", lambda v: v.fill(7)),
        ("timestamps", lambda v: v.fill(7)),
        ("valid_times", lambda v: v.fill(False)),
        ("pose_mapping", lambda v: v.update(tail=3)),
        ("bbox_features", lambda v: v.append("area")),
        ("pose_features", lambda v: v.append("z")),
        ("body_contours", lambda v: v.append([])),
    ],
)
def test_properties_hand_out_copies(name, mutate):
    obj = make_pose()
    before = copy.deepcopy(obj.to_dict())
    mutate(getattr(obj, name))
    assert obj.to_dict() == before
    assert obj == make_pose()


@pytest.mark.parametrize(
    "mapping", [{"nose": 0}, {"nose": np.int64(0)}, {"nose": True}, {np.str_("nose"): 0}, {"nose": [0]}]
)
def test_pose_mapping_is_a_deep_copy(mapping):
    obj = make_pose(pose_array=POSE_ROWS[:, :1], pose_mapping=mapping)
    copied = obj.pose_mapping
    assert copied == mapping and copied is not mapping
    assert [type(key) for key in copied] == [type(key) for key in mapping]
    if isinstance(mapping["nose"], list):
        copied["nose"].append(1)
        assert mapping["nose"] == [0]


def test_inner_contour_lists_are_the_stored_ones():
    obj = make_pose()
    obj.body_contours[0].append("extra")
    assert obj._body_contours[0][-1] == "extra"


def test_sources_and_text_forms():
    obj = make_pose()
    assert (obj.source_width, obj.source_height) == (640, 480)
    assert str(obj) == repr(obj) == "PoseObject(T: 5, K: 3, C: 3)"

    class Pose(PoseObject):
        pass

    assert str(Pose(**pose_kwargs())) == "Pose(T: 5, K: 3, C: 3)"


# ---------------------------------------------------------------------------
# PoseArray

SELECTIONS = [
    ("left_eye", (slice(None), 1), True),
    (np.str_("nose"), (slice(None), 0), True),
    (["right_eye", "nose"], (slice(None), [2, 0]), False),
    (("nose",), (slice(None), [0]), False),
    (["nose", "nose"], (slice(None), [0, 0]), False),
    ([], (slice(None), []), False),
    (np.array(["left_eye"]), (slice(None), [1]), False),
    ({"right_eye": None}, (slice(None), [2]), False),
    (0, 0, True),
    ((slice(None), 1), (slice(None), 1), True),
    (slice(1, 3), slice(1, 3), True),
    (Ellipsis, Ellipsis, True),
    ([0, 2], [0, 2], False),
    ((0, 1, 1), (0, 1, 1), False),
]


@pytest.mark.parametrize("key, plain_key, shares", SELECTIONS)
def test_pose_array_indexing(key, plain_key, shares):
    data = np.arange(4 * 3 * 2, dtype=float).reshape(4, 3, 2)
    arr = PoseArray(data, dict(MAPPING))
    selected = arr[key]
    expected = data[plain_key]
    np.testing.assert_array_equal(selected, expected, strict=True)
    assert type(selected) is type(expected)
    if isinstance(selected, np.ndarray):
        assert np.shares_memory(selected, data) is shares


def test_pose_array_shares_its_input_and_keeps_the_mapping():
    data = np.zeros((4, 3, 2))
    mapping = dict(MAPPING)
    arr = PoseArray(input_array=data, pose_mapping=mapping)
    assert arr._pose_mapping is mapping
    arr["nose"][:] = 5.0
    assert (data[:, 0] == 5).all()
    arr[["nose"]][:] = 9.0
    assert (data[:, 0] == 5).all()
    listed = PoseArray([[[1, 2]]], {"nose": 0})
    assert type(listed) is PoseArray and listed.dtype == np.int64


def test_pose_array_names_failures():
    arr = PoseArray(np.zeros((4, 3, 2)), dict(MAPPING))
    for key in ("hip", ["nose", "hip"]):
        with pytest.raises(KeyError) as info:
            arr[key]
        assert info.value.args == ("hip",)
    with pytest.raises(IndexError):
        arr[["nose", 0]]
    assert arr[(name for name in ["nose", "left_eye"])].shape == (4, 0, 2)  # consumed by the name test
    derived = arr + 1
    assert type(derived) is PoseArray and not hasattr(derived, "_pose_mapping")
    assert derived[0].shape == (3, 2)
    with pytest.raises(AttributeError):
        derived["nose"]
    for bad in (collections.OrderedDict(MAPPING), None):
        with pytest.raises(TypeError, match=r"^Argument 'pose_mapping' has incorrect type \(expected dict"):
            PoseArray(np.zeros(3), bad)


# ---------------------------------------------------------------------------
# BodyContour


def test_body_contour_round_trip():
    record = BodyContour(points=[[10, 20], [11, 21]], threshold=0.5)
    assert record.points.dtype == np.uint16 and record.points.shape == (2, 2)
    assert record.to_dict() == {"points": [[10, 20], [11, 21]], "threshold": 0.5}
    as_dict = dict(record)
    assert list(as_dict) == ["points", "threshold"] and type(as_dict["points"]) is list
    copied = BodyContour(**as_dict)
    assert copied.to_dict() == record.to_dict() and copied.points is not record.points


@pytest.mark.parametrize(
    "points",
    [
        [[10, 20], [11, 21]],
        [[0, 65535]],
        [[True, 2]],
        [[1.7, 2.2]],
        np.array([[1.7, 2.2]]),
        np.array([[3, 4]], dtype=np.int32),
        [],
        [(1, 2), (3, 4)],
        [[-1, 2]],
        [[65536, 2]],
        [[2**70, 2]],
        [[1], [1, 2]],
        "xy",
    ],
)
def test_body_contour_points_convert_as_np_asarray_does(points):
    try:
        expected = np.asarray(points, dtype=np.uint16)
    except Exception as error:  # noqa: BLE001 - the record must fail the same way
        with pytest.raises(type(error)) as info:
            BodyContour(points=points, threshold=None)
        assert str(info.value) == str(error)
        return
    record = BodyContour(points=points, threshold=None)
    np.testing.assert_array_equal(record.points, expected, strict=True)
    assert record.to_dict()["points"] == expected.tolist()


def test_body_contour_keeps_a_uint16_array_and_refuses_unknown_fields():
    points = np.array([[1, 2]], dtype=np.uint16)
    assert BodyContour(points=points, threshold=1).points is points
    with pytest.raises(TypeError):
        BodyContour(points=[], threshold=1, area=2)


# ---------------------------------------------------------------------------
# Time slicing

# (roi, kept time steps, kept stored rows)
SLICES = [
    (slice(40, 120), [1, 2, 3], [1, 2]),
    (slice(50, 90), [2], [1]),
    (slice(None, 80), [0, 1, 2], [0, 1]),
    (slice(0, 0), [0, 1, 2, 3, 4], [0, 1, 2]),
    (slice(None), [0, 1, 2, 3, 4], [0, 1, 2]),
    (slice(120, None), [3, 4], [2]),
    (slice(100, 50), [], []),
    (slice(200, 300), [], []),
    (slice(-50, 38.5), [0], [0]),
    (slice(-50, 39.5), [0, 1], [0]),
]


@pytest.mark.parametrize("roi, steps, rows", SLICES)
@pytest.mark.parametrize(
    "timestamp_type, bound_type",
    [(np.int64, int), (np.int64, np.int64), (np.int32, int), (np.uint16, int), (np.int64, float)],
)
def test_time_slicing(roi, steps, rows, timestamp_type, bound_type):
    def bound(value):
        return value if value is None or isinstance(value, float) else bound_type(value)

    obj = make_pose(timestamps=np.array(TIMESTAMPS, dtype=timestamp_type))
    part = obj[slice(bound(roi.start), bound(roi.stop))]
    assert type(part) is PoseObject and part.timestamps.dtype == timestamp_type
    np.testing.assert_array_equal(part.timestamps, np.array(TIMESTAMPS)[steps])
    np.testing.assert_array_equal(part.valid_times, np.array(FLAGS)[steps])
    np.testing.assert_array_equal(part._pose_array, POSE_ROWS[rows].reshape(-1, 3, 3))
    np.testing.assert_array_equal(part._bbox_array, BBOX_ROWS[rows].reshape(-1, 4))
    assert part.body_contours is not None and len(part._body_contours) == len(rows)
    assert str(part) == f"PoseObject(T: {len(steps)}, K: 3, C: 3)"


@pytest.mark.parametrize("start, stop", [(0, 0), (33, 33), (1000, 200_000), (135_000, 135_200), (200_000, 330_000)])
def test_slicing_a_long_recording_keeps_the_rows_of_the_window(start, stop):
    rng = np.random.default_rng(3)
    flags = rng.random(10_000) < 0.5
    obj = make_pose(
        pose_array=rng.random((flags.sum(), 3, 3)),
        bbox_array=rng.random((flags.sum(), 4)),
        timestamps=np.arange(10_000) * 33,
        valid_times=flags,
        body_contours=None,
    )
    timestamps = obj.timestamps
    window = (timestamps >= (start or timestamps[0])) & (timestamps <= (stop or timestamps[-1]))
    part = obj[start:stop]
    np.testing.assert_array_equal(part.timestamps, timestamps[window])
    np.testing.assert_array_equal(part.pose_array, obj.pose_array[window])
    np.testing.assert_array_equal(part.bbox_array, obj.bbox_array[window])


@pytest.mark.parametrize(
    "roi, kept",
    [(slice(None), 5), (slice(-(2**63), 0), 5), (slice(-(2**63), 1), 4), (slice(1, 2**63 - 1), 2), (slice(2**63, 2**64), 0)],
)
def test_slicing_at_the_ends_of_int64(roi, kept):
    timestamps = np.array([-(2**63), -1, 0, 1, 2**63 - 1])
    assert len(make_pose(timestamps=timestamps)[roi].timestamps) == kept


def test_slicing_copies_rows_and_keeps_the_class():
    class Pose(PoseObject):
        pass

    obj = Pose(**pose_kwargs())
    part = obj[40:120]
    assert type(part) is Pose
    assert part._pose_mapping is obj._pose_mapping
    assert not np.shares_memory(part._pose_array, obj._pose_array)
    assert part._body_contours[1][0].to_dict() == obj._body_contours[2][0].to_dict()
    assert part._body_contours[1][0] is not obj._body_contours[2][0]
    assert make_pose(body_contours=None)[40:120].body_contours is None


@pytest.mark.parametrize(
    "key, error, message",
    [
        (slice(None, None, 2), ValueError, "PoseObject does not support slicing with a step."),
        (3, TypeError, "Argument 'roi' has incorrect type (expected slice, got int)"),
        ((0, 40), TypeError, "Argument 'roi' has incorrect type (expected slice, got tuple)"),
    ],
)
def test_slicing_errors(key, error, message):
    with pytest.raises(error) as info:
        make_pose()[key]
    assert str(info.value) == message


def test_open_end_of_an_empty_recording_is_numpys_index_error():
    empty = make_pose()[200:300]
    with pytest.raises(IndexError):
        empty[:100]
    assert empty[10:20].timestamps.shape == (0,)


# ---------------------------------------------------------------------------
# Equality


def test_equality_returns_a_numpy_bool():
    same = make_pose() == make_pose()
    assert type(same) is np.bool_ and same
    assert (make_pose() != make_pose()) is False
    differ = make_pose() == make_pose(timestamps=[0, 40, 80, 120, 161])
    assert type(differ) is np.bool_ and not differ
    assert not make_pose() == make_pose(pose_array=POSE_ROWS + 1)
    assert not make_pose() == make_pose(bbox_array=BBOX_ROWS + 1)


def test_invalid_steps_equal_valid_all_zero_steps():
    zero_rows = np.concatenate([POSE_ROWS[:1], np.zeros((1, 3, 3)), POSE_ROWS[1:]])
    zero_boxes = np.concatenate([BBOX_ROWS[:1], np.zeros((1, 4)), BBOX_ROWS[1:]])
    other = make_pose(
        pose_array=zero_rows, bbox_array=zero_boxes, valid_times=[True, True, True, True, False], body_contours=None
    )
    assert make_pose() == other


@pytest.mark.parametrize(
    "other, error, message",
    [
        (5, TypeError, "Cannot equate PoseObject with an object of type (int)."),
        (
            pose_kwargs(bbox_features=["a", "b", "c", "d"], pose_features=["a", "b", "c"]),
            ValueError,
            "The `bbox_features` of the two PoseObjects don't match.",
        ),
        (pose_kwargs(pose_features=["a", "b", "c"]), ValueError, "The `pose_features` of the two PoseObjects don't match."),
        (
            pose_kwargs(pose_mapping={"nose": 0, "left_eye": 2, "right_eye": 1}),
            ValueError,
            "The `pose_mapping`s of the two PoseObjects don't match.",
        ),
        (
            pose_kwargs(timestamps=TIMESTAMPS[:4], valid_times=FLAGS[:4]),
            ValueError,
            "Shapes of `pose_array`s of the two PoseObjects don't match.",
        ),
    ],
)
def test_equality_raises_on_mismatch(other, error, message):
    if isinstance(other, dict):
        other = PoseObject(**other)
    with pytest.raises(error) as info:
        make_pose() == other
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Dictionary form and provider


def test_dictionary_form():
    obj = make_pose()
    d = obj.to_dict()
    assert list(d) == list(pose_kwargs())
    assert d["pose_array"] == POSE_ROWS.tolist() and d["bbox_array"] == BBOX_ROWS.tolist()
    assert d["timestamps"] == TIMESTAMPS and d["valid_times"] == FLAGS
    assert type(d["timestamps"][0]) is int and type(d["valid_times"][0]) is bool
    assert d["body_contours"] == [[contour(1)], [], [contour(5), contour(9, 0.7)]]
    assert d["pose_mapping"] == MAPPING and d["pose_mapping"] is not obj._pose_mapping
    assert PoseObject(**d) == obj


RECORDINGS = {
    "example": {},
    "no valid step": dict(
        pose_array=np.zeros((0, 3, 3)), bbox_array=np.zeros((0, 4)), valid_times=[False] * 5, body_contours=[]
    ),
    "no time step": dict(
        pose_array=np.zeros((0, 3, 3)),
        bbox_array=np.zeros((0, 4)),
        timestamps=np.zeros(0, dtype=np.int64),
        valid_times=np.zeros(0, dtype=bool),
        body_contours=None,
    ),
}


@pytest.mark.parametrize("changes", RECORDINGS.values(), ids=RECORDINGS.keys())
def test_provider_rebuilds_every_recording_from_json(changes):
    obj = make_pose(**changes)
    data = json.loads(json.dumps(obj.to_dict()))
    snapshot = copy.deepcopy(data)
    rebuilt = _PoseObjectProvider()._get_data(data, None)
    assert type(rebuilt) is PoseObject and rebuilt == obj
    assert rebuilt.to_dict() == obj.to_dict()
    assert rebuilt.timestamps.dtype == np.int64 and rebuilt.valid_times.dtype == bool
    assert data == snapshot


def test_empty_lists_are_refused_by_the_constructor_itself():
    data = make_pose(**RECORDINGS["no valid step"]).to_dict()
    with pytest.raises(ValueError, match=r"^The pose array has to be of shape \(T, K, C\), got \(\(0,\)\)$"):
        PoseObject(**data)
    data.update(pose_array=[[]], bbox_array=[[]], valid_times=[True] + [False] * 4)  # one row of zero columns
    with pytest.raises(ValueError, match=r"got \(\(1, 0\)\)$"):
        _PoseObjectProvider()._get_data(data, None)


@pytest.mark.parametrize(
    "roi, timestamps",
    [((40, 120), [40, 80, 120]), ((0, 0), TIMESTAMPS), ((120,), [0, 40, 80, 120]), ((50, 90, None), [80])],
)
def test_provider_cuts_to_the_region(roi, timestamps):
    data = make_pose().to_dict()
    snapshot = copy.deepcopy(data)
    result = _PoseObjectProvider()._get_data(data, roi, unused="ignored")
    assert result.timestamps.tolist() == timestamps
    assert data == snapshot


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((collections.OrderedDict(), None), TypeError, "Argument 'data' has incorrect type (expected dict, got collections.OrderedDict)"),
        ((None, None), TypeError, "Argument 'data' has incorrect type (expected dict, got NoneType)"),
        (({}, [0, 100]), TypeError, "Argument 'roi' has incorrect type (expected tuple, got list)"),
        (({},), TypeError, "_get_data() takes exactly 3 positional arguments (2 given)"),
        ("no valid_times", ValueError, "The input is missing keys required by PoseInterface: frozenset({'valid_times'})"),
        ("roi with a step", ValueError, "PoseObject does not support slicing with a step."),
        ("empty roi", TypeError, None),
        ("unknown key", TypeError, None),
    ],
)
def test_provider_errors(args, error, message):
    data = make_pose().to_dict()
    if args == "no valid_times":
        del data["valid_times"]
        args = (data, None)
    elif args == "unknown key":
        args = (dict(data, area=1), None)
    elif isinstance(args, str):
        args = (data, {"roi with a step": (0, 100, 2), "empty roi": ()}[args])
    with pytest.raises(error) as info:
        _PoseObjectProvider()._get_data(*args)
    if message is not None:
        assert str(info.value) == message


def test_provider_builds_the_type_named_on_the_instance():
    class Pose(PoseObject):
        pass

    class Provider(_PoseObjectProvider):
        BODY_KEYPOINTS_TYPE = Pose

    data = make_pose().to_dict()
    assert type(Provider()._get_data(data, (40, 80))) is Pose
    provider = _PoseObjectProvider()
    provider.BODY_KEYPOINTS_TYPE = Pose
    assert type(provider._get_data(data=data, roi=None)) is Pose


def test_provider_on_a_large_recording_matches_the_plain_conversion():
    rng = np.random.default_rng(7)
    flags = rng.random(500) < 0.5
    valid = int(flags.sum())
    obj = make_pose(
        pose_array=rng.random((valid, 17, 3)),
        bbox_array=rng.integers(0, 1000, (valid, 4)),
        timestamps=np.arange(500) * 33,
        valid_times=flags,
        pose_mapping={f"k{i}": i for i in range(17)},
        body_contours=None,
    )
    data = json.loads(json.dumps(obj.to_dict()))
    rebuilt = _PoseObjectProvider()._get_data(data, (330, 9900))
    for key in ("pose_array", "bbox_array", "timestamps", "valid_times"):
        expected = np.array(data[key])
        assert getattr(obj, "_" + key).dtype == expected.dtype
    assert rebuilt == obj[330:9900]


# ---------------------------------------------------------------------------
# Keypoint check


class OtherPose(PoseObject):
    pass


@pytest.mark.parametrize(
    "cls, value, required, error, message",
    [
        (PoseObject, "pose", ["nose"], None, None),
        (PoseObject, "pose", [], None, None),
        (PoseObject, "subclass", ["nose", "left_eye"], None, None),
        (
            PoseObject,
            "pose",
            ["nose", "tail"],
            KeyError,
            "Some required keypoints are missing from the provided pose input: ({'tail'}).",
        ),
        (
            PoseObject,
            5,
            [],
            TypeError,
            "Provided pose input is expected to be of type (<class 'velmora_types.body_keypoints.PoseObject'>), got (int)",
        ),
        (OtherPose, "pose", [], TypeError, None),
        (PoseObject, "pose", ("nose",), TypeError, "Argument 'required_keypoints' has incorrect type (expected list, got tuple)"),
    ],
)
def test_check_body_keypoints(cls, value, required, error, message):
    value = {"pose": make_pose(), "subclass": OtherPose(**pose_kwargs())}.get(value, value)
    if error is None:
        assert cls.check_body_keypoints(value, required) is None
        return
    with pytest.raises(error) as info:
        cls.check_body_keypoints(value, required)
    if message is not None:
        assert info.value.args[0] == message
