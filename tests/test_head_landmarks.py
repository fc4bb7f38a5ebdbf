"""Face landmarks over time: FaceObject and _FaceObjectProvider."""

import collections
import copy
import json

import numpy as np
import pytest

from velmora_types import head_landmarks
from velmora_types.head_landmarks import FaceObject, _FaceObjectProvider
from velmora_types.interfaces import FaceInterface

T, K = 5, 4
FACE_FEATURES = ["x", "y", "z"]
BLENDSHAPES_FEATURES = ["NEUTRAL", "BROW_DOWN_LEFT"]
ROTATION_FEATURES = ["pitch", "yaw", "roll"]


def face_arguments(timestamps=(0, 40, 80, 120, 160)):
    """Constructor keywords whose rows all start with their own timestamp."""
    stamps = np.array(timestamps, dtype=np.int64)
    face = stamps[:, None, None] + np.arange(K * 3).reshape(1, K, 3) / 100
    return {
        "face_array": face,
        "timestamps": stamps,
        "blendshapes_array": stamps[:, None] + np.array([[0.25, 0.5]]),
        "rotation_array": np.tile(stamps[:, None], (1, 3)).astype(np.float32),
        "blendshapes_features": list(BLENDSHAPES_FEATURES),
        "face_features": list(FACE_FEATURES),
        "rotation_features": list(ROTATION_FEATURES),
    }


@pytest.fixture
def arguments():
    return face_arguments()


def test_module_binds_its_names_in_order():
    names = [name for name in vars(head_landmarks) if not name.startswith("__")]
    assert names == ["bisect_left", "bisect_right", "deepcopy", "List", "Optional", "Tuple", "Union",
                     "np", "DataObject", "FaceInterface", "FaceObject", "_FaceObjectProvider"]
    assert FaceObject.__bases__ == (FaceInterface, head_landmarks.DataObject)


def test_signatures_and_docs():
    assert list(FaceObject.__init__.__annotations__.items()) == [
        ("face_array", "Union[np.ndarray, list]"),
        ("timestamps", "Union[np.ndarray, list]"),
        ("blendshapes_array", "Optional[Union[np.ndarray, list]]"),
        ("rotation_array", "Optional[Union[np.ndarray, list]]"),
        ("blendshapes_features", "Optional[List[str]]"),
        ("face_features", "Optional[List[str]]"),
        ("rotation_features", "Optional[List[str]]"),
        ("return", "None"),
    ]
    assert _FaceObjectProvider._get_data.__annotations__ == {
        "data": "dict", "roi": "Optional[Tuple[int, int]]", "return": FaceInterface}
    assert FaceObject.__doc__.startswith("Object for handling of face features estimated primarily by MediaPipe's")
    assert _FaceObjectProvider.__doc__ == (
        "_FaceObjectProvider expects a dictionary input representing a FaceObject\n"
        "JSON and constructs a FaceObject instance.")
    assert _FaceObjectProvider._get_data.__doc__.startswith(
        "Constructs a self.HEAD_LANDMARKS_TYPE object based on the input `data`")
    assert FaceObject.blendshapes_array.__doc__ == (
        "Array of shape (T, B) containing blendshapes' scores, or None if not\n        available.")
    assert FaceObject.to_dict.__doc__.startswith(
        "Method for converting a FaceObject into a JSON-friendly dictionary.")
    assert _FaceObjectProvider.HEAD_LANDMARKS_TYPE is FaceObject


def _optional_array_cases(key, features_key, shape_text):
    """The six checks of an optional per-step array, for T = 5 and 2 or 3 feature names."""
    columns = 2 if key == "blendshapes_array" else 3
    return [
        ({key: (1, 2)}, TypeError, f"`{key}` needs to be a NumPy array or a list, got (tuple)."),
        ({key: np.zeros(T)}, ValueError, f"`{key}` has to be of shape {shape_text}, got ((5,))."),
        ({key: np.zeros((T + 1, columns))}, ValueError,
         f"The time dimension of the `{key}` does not match the time dimension of the `face_array` (6 != 5)."),
        ({features_key: None}, ValueError, f"If `{key}` is provided, `{features_key}` must be set."),
        ({key: np.zeros((T, columns + 1))}, ValueError,
         f"The number of `{key}` features does not match the length of `{features_key}`."),
    ]


@pytest.mark.parametrize(
    "changes, error, message",
    [
        ({"face_array": "x"}, TypeError, "`face_array` needs to be a NumPy array or a list, got (str)."),
        ({"timestamps": (0, 1)}, TypeError, "`timestamps` needs to be a NumPy array or a list, got (tuple)."),
        # the type tests come first, in parameter order
        ({"face_array": None, "timestamps": None}, TypeError,
         "`face_array` needs to be a NumPy array or a list, got (NoneType)."),
        ({"face_array": [[1.0], [2.0]], "timestamps": None}, TypeError,
         "`timestamps` needs to be a NumPy array or a list, got (NoneType)."),
        # the argument gate runs before any of them
        ({"face_array": None, "face_features": ("x", "y", "z")}, TypeError,
         "Argument 'face_features' has incorrect type (expected list, got tuple)"),
        ({"blendshapes_features": np.array(BLENDSHAPES_FEATURES), "face_features": ()}, TypeError,
         "Argument 'blendshapes_features' has incorrect type (expected list, got numpy.ndarray)"),
        ({"face_array": np.zeros((T, 478))}, ValueError, "`face_array` has to be of shape (T, K, C), got ((5, 478))."),
        ({"face_features": None}, TypeError, "object of type 'NoneType' has no len()"),
        ({"face_array": np.zeros((T, 478, 3)), "face_features": ["a", "b", "c", "d"]}, ValueError,
         "Channel dimension of the `face_array` has to match the number of `face_features` (4), got (3)."),
        ({"timestamps": np.zeros((T, 1), dtype=int)}, ValueError,
         "The timestamps array has to be of shape (T,) ,got (5, 1)."),
        ({"timestamps": [0, 1, 2, 3]}, ValueError, "The timestamps array has to be of shape (T,) ,got (4,)."),
        ({"timestamps": [0.0, 40.0, 80.0, 120.0, 160.0]}, ValueError,
         "`timestamps`'s elements are expected to be integers, got (float64)."),
        ({"timestamps": [True, False, True, False, True]}, ValueError,
         "`timestamps`'s elements are expected to be integers, got (bool)."),
        ({"timestamps": ["0", "1", "2", "3", "4"]}, ValueError,
         "`timestamps`'s elements are expected to be integers, got (<U1)."),
        # blendshapes are checked before rotation
        ({"blendshapes_array": "x", "rotation_array": "x"}, TypeError,
         "`blendshapes_array` needs to be a NumPy array or a list, got (str)."),
        *_optional_array_cases("blendshapes_array", "blendshapes_features", "(T,B)"),
        *_optional_array_cases("rotation_array", "rotation_features", "(T,3)"),
    ],
)
def test_constructor_refuses_bad_arguments(arguments, changes, error, message):
    with pytest.raises(error) as info:
        FaceObject(**{**arguments, **changes})
    assert str(info.value) == message
    assert type(info.value) is error


def test_numpy_conversion_errors_pass_through(arguments):
    ragged = [[[0.0, 1.0, 2.0]], [[0.0, 1.0]]]
    with pytest.raises(ValueError) as expected:
        np.array(ragged)
    with pytest.raises(ValueError) as info:
        FaceObject(**{**arguments, "face_array": ragged})
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "__init__() takes exactly 8 positional arguments (1 given)"),
        ((None,) * 8, {}, "__init__() takes exactly 8 positional arguments (9 given)"),
        ((), {"face_array": None}, "__init__() takes exactly 8 positional arguments (2 given)"),
    ],
)
def test_constructor_arity(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        FaceObject(*args, **kwargs)
    assert str(info.value) == message


class ListSubclass(list):
    pass


class ArraySubclass(np.ndarray):
    pass


@pytest.mark.parametrize(
    "face_array",
    [
        [[[1, 2, 3]] * K] * T,                          # ints stay int64
        [[[1, 2.5, 3]] * K] * T,                        # one float makes float64
        [[[True, 2, 3]] * K] * T,                       # bools among ints make int64
        [[[2**70, 2, 3]] * K] * T,                      # beyond int64: NumPy's object array
        np.ones((T, K, 3), dtype=np.float32),           # arrays keep their dtype
        np.asfortranarray(np.arange(T * K * 3, dtype=np.int16).reshape(T, K, 3)),
        ListSubclass([[[0.5, 1, 2]] * K] * T),           # subclasses of list and ndarray are accepted
        np.zeros((T, K, 3)).view(ArraySubclass),
    ],
)
def test_stored_arrays_are_what_np_array_makes(arguments, face_array):
    face = FaceObject(**{**arguments, "face_array": face_array, "timestamps": [0, 1, 2, 3, 4]})
    expected = np.array(face_array)
    got = face.face_array
    assert type(got) is np.ndarray and got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(got, expected)
    assert face.timestamps.dtype == np.array([0]).dtype


@pytest.mark.parametrize(
    "changes",
    [
        {"timestamps": [160, 0, 0, 40, 40]},                               # order is not checked
        {"timestamps": np.arange(T, dtype=np.uint8)},                      # any integer kind
        {"rotation_array": np.zeros((T, 4)), "rotation_features": ["a", "b", "c", "d"]},
        {"blendshapes_array": None},                                       # names without an array are kept
        {"blendshapes_array": None, "rotation_array": None, "rotation_features": None},
    ],
)
def test_accepted_variants_round_trip(arguments, changes):
    kwargs = {**arguments, **changes}
    face = FaceObject(**kwargs)
    d = face.to_dict()
    for key in ("face_array", "timestamps", "blendshapes_array", "rotation_array"):
        assert d[key] == (None if kwargs[key] is None else np.array(kwargs[key]).tolist())
    for key in ("face_features", "blendshapes_features", "rotation_features"):
        assert d[key] == kwargs[key]
    rebuilt = FaceObject(**json.loads(json.dumps(d)))
    assert rebuilt.to_dict() == d


def test_to_dict_form(arguments):
    d = FaceObject(**arguments).to_dict()
    assert list(d) == ["face_array", "timestamps", "blendshapes_array", "rotation_array",
                       "face_features", "blendshapes_features", "rotation_features"]
    assert type(d["face_array"][0][0][0]) is float and type(d["timestamps"][0]) is int
    assert d["rotation_array"][2] == [80.0, 80.0, 80.0]


def test_getters_hand_out_copies(arguments):
    face = FaceObject(**arguments)
    for name in ("face_array", "timestamps", "blendshapes_array", "rotation_array"):
        value = getattr(face, name)
        value[...] = 7
        assert not np.array_equal(getattr(face, name), value)
    for name in ("face_features", "blendshapes_features", "rotation_features"):
        value = getattr(face, name)
        value.append("extra")
        assert getattr(face, name) == arguments[name]
        assert getattr(face, name) is not getattr(face, name)


def test_feature_lists_are_stored_as_passed_and_deep_copied(arguments):
    nested = [["x"], ["y"], ["z"]]
    face = FaceObject(**{**arguments, "face_features": nested})
    got = face.face_features
    got[0].append("changed")
    assert face.face_features == [["x"], ["y"], ["z"]]
    # the object keeps the caller's list itself
    nested.append(["w"])
    assert face.face_features == [["x"], ["y"], ["z"], ["w"]]


def test_constructor_copies_arrays(arguments):
    face = FaceObject(**arguments)
    arguments["face_array"][...] = -1
    arguments["timestamps"][...] = -1
    assert face.face_array.min() >= 0 and face.timestamps.min() >= 0


def test_empty_object_dictionary_form_does_not_rebuild():
    empty = FaceObject(np.zeros((0, K, 3)), np.zeros(0, dtype=np.int64), np.zeros((0, 2)), None,
                       BLENDSHAPES_FEATURES, FACE_FEATURES, None)
    d = empty.to_dict()
    assert d["face_array"] == [] and d["timestamps"] == [] and d["blendshapes_array"] == []
    with pytest.raises(ValueError, match=r"^`face_array` has to be of shape \(T, K, C\), got \(\(0,\)\)\.$"):
        FaceObject(**d)


# --- provider --------------------------------------------------------------

STAMPS = (0, 40, 80, 120)


@pytest.mark.parametrize("form", ["lists", "arrays"])
@pytest.mark.parametrize(
    "stamps, roi, kept",
    [
        (STAMPS, None, STAMPS),
        (STAMPS, (40, 80), (40, 80)),
        (STAMPS, (50, 90), (80,)),               # the region ends at its end time
        (STAMPS, (0, 10000), STAMPS),
        (STAMPS, (-50, 0), (0,)),
        ((0, 40, 40, 40, 80), (0, 40), (0, 40, 40, 40)),  # every step at the end time is kept
        ((0, 40, 40, 80), (40, 40), (40, 40)),
        ((100, 200), (0, 10), ()),               # no step in the region
        ((100, 200, 300), (300, 150), ()),
    ],
)
def test_region_keeps_steps_from_start_to_end_time(stamps, roi, kept, form):
    arguments = face_arguments(stamps)
    data = FaceObject(**arguments).to_dict() if form == "lists" else arguments
    face = _FaceObjectProvider()._get_data(data, roi)
    assert face.timestamps.tolist() == list(kept)
    # every time-dimension array is cut to the same steps
    assert face.face_array[:, 0, 0].tolist() == list(kept)
    assert face.blendshapes_array[:, 0].tolist() == [t + 0.25 for t in kept]
    assert face.rotation_array[:, 0].tolist() == list(kept)
    assert face.face_features == FACE_FEATURES and face.rotation_features == ROTATION_FEATURES


@pytest.mark.parametrize("form", ["lists", "arrays"])
def test_empty_region_keeps_extents_and_dtypes(form):
    arguments = face_arguments((100, 200))
    data = FaceObject(**arguments).to_dict() if form == "lists" else arguments
    face = _FaceObjectProvider()._get_data(data, (0, 10))
    assert (face.face_array.shape, face.face_array.dtype) == ((0, K, 3), np.float64)
    assert (face.timestamps.shape, face.timestamps.dtype) == ((0,), np.int64)
    assert face.blendshapes_array.shape == (0, 2)
    expected_rotation = np.float32 if form == "arrays" else np.float64
    assert (face.rotation_array.shape, face.rotation_array.dtype) == ((0, 3), expected_rotation)


@pytest.mark.parametrize(
    "roi, changes",
    [
        (None, {}),
        ((40, 80), {}),
        ((0, 10), {}),                                    # empty region
        ((40, 80), {"face_features": ["x"]}),             # the constructor fails after the cut
        ((40, 80), {"extra": 1}),                         # the keyword call fails after the cut
        ((40, 80, 120), {}),                              # the region fails to unpack
    ],
)
def test_provider_leaves_input_unchanged(roi, changes):
    data = {**FaceObject(**face_arguments()).to_dict(), **changes}
    snapshot = copy.deepcopy(data)
    values = dict(data)
    try:
        _FaceObjectProvider()._get_data(data, roi)
    except (TypeError, ValueError):
        pass
    assert data == snapshot
    assert all(data[key] is values[key] for key in data)


@pytest.mark.parametrize(
    "data, roi, error, message",
    [
        ("full without timestamps", None, ValueError,
         "The input is missing keys required by FaceInterface: frozenset({'timestamps'})"),
        (None, None, TypeError, "Argument 'data' has incorrect type (expected dict, got NoneType)"),
        ("ordered", None, TypeError, "Argument 'data' has incorrect type (expected dict, got collections.OrderedDict)"),
        ("full", [0, 100], TypeError, "Argument 'roi' has incorrect type (expected tuple, got list)"),
        ("full", (0, 100, 200), ValueError, "too many values to unpack (expected 2)"),
        ("full", (0,), ValueError, "need more than 1 value to unpack"),
        ("full", (), ValueError, "need more than 0 values to unpack"),
        ("full with extra", None, TypeError, "__init__() got an unexpected keyword argument 'extra'"),
    ],
)
def test_provider_refuses_bad_input(data, roi, error, message):
    full = FaceObject(**face_arguments()).to_dict()
    data = {
        "full": full,
        "full without timestamps": {k: v for k, v in full.items() if k != "timestamps"},
        "full with extra": {**full, "extra": 1},
        "ordered": collections.OrderedDict(full),
    }.get(data, data) if isinstance(data, str) else data
    with pytest.raises(error) as info:
        _FaceObjectProvider()._get_data(data, roi)
    assert str(info.value) == message


def test_provider_arity_and_ignored_keywords(arguments):
    provider = _FaceObjectProvider()
    with pytest.raises(TypeError, match=r"^_get_data\(\) takes exactly 3 positional arguments \(2 given\)$"):
        provider._get_data(arguments)
    face = provider._get_data(data=arguments, roi=None, fps=25, anything="ignored")
    assert face.timestamps.tolist() == list(arguments["timestamps"])


def test_provider_builds_the_type_named_on_the_instance(arguments):
    class Recorder:
        def __init__(self, **kwargs):
            self.kwargs = kwargs

    class Provider(_FaceObjectProvider):
        HEAD_LANDMARKS_TYPE = Recorder

    built = Provider()._get_data(arguments, (40, 80))
    assert type(built) is Recorder and built.kwargs["timestamps"].tolist() == [40, 80]
    provider = _FaceObjectProvider()
    provider.HEAD_LANDMARKS_TYPE = Recorder
    assert set(provider._get_data(arguments, None).kwargs) == set(arguments)
