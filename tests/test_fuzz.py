"""Generated inputs for every constructor, provider, property and dictionary form.

Whatever a caller passes, only ordinary exceptions come out (never SystemError,
which marks a broken native call, and never a crash), and whatever builds
rebuilds from its dictionary form to an equal object.
Set VELMORA_FUZZ_EXAMPLES for a longer run than the default CI-sized one. Under CI
(CI=true) the examples are derived from the test names, so a run can be repeated.
"""

import io
import json
import math
import os
from fractions import Fraction

import av
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as npst

from media_files import ITERABLE_SHAPES, StandInContainer, write_audio, write_video
from velmora_types import body_keypoints, frame_stream, head_landmarks, scalar_measure, sound_signal, spoken_words

# Generated garbage makes NumPy warn (complex to real, NaN to int); only errors matter here.
pytestmark = pytest.mark.filterwarnings("ignore")

fuzz = settings(
    max_examples=int(os.environ.get("VELMORA_FUZZ_EXAMPLES", "120")),
    deadline=None,
    derandomize=os.environ.get("CI") == "true",
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)


def survives(call, *args, **kwargs):
    """The call's result, or None when it raised an ordinary exception."""
    try:
        return call(*args, **kwargs)
    except SystemError:
        raise
    except Exception:
        return None


# ---------------------------------------------------------------------------
# Hostile values


class Boom(Exception):
    pass


def raising(*args, **kwargs):
    raise Boom("hostile")


def hostile_class(base, *methods):
    return type(f"Raising{''.join(m.strip('_').title() for m in methods)}{base.__name__.title()}", (base,),
                {m: raising for m in methods})


HOSTILE_TYPES = [
    hostile_class(object, "__len__"),
    hostile_class(object, "__iter__"),
    hostile_class(object, "__float__"),
    hostile_class(object, "__index__", "__int__"),
    hostile_class(object, "__eq__", "__ne__", "__lt__", "__gt__", "__le__", "__ge__"),
    hostile_class(object, "__hash__"),
    hostile_class(object, "__bool__"),
    hostile_class(object, "__array__"),
    hostile_class(object, "__getitem__", "__len__"),
    hostile_class(list, "__len__"),
    hostile_class(list, "__iter__"),
    hostile_class(list, "__getitem__"),
    hostile_class(tuple, "__len__", "__iter__", "__getitem__"),
    hostile_class(dict, "__iter__", "keys", "items"),
    hostile_class(dict, "__getitem__", "get", "__contains__"),
    hostile_class(str, "__eq__", "__hash__"),
    hostile_class(int, "__index__", "__int__", "__eq__"),
    hostile_class(float, "__float__", "__eq__"),
]


def hostile_instance(cls):
    if issubclass(cls, (list, tuple)):
        return cls([1, 2])
    if issubclass(cls, dict):
        return cls(a=1)
    if issubclass(cls, str):
        return cls("x")
    if issubclass(cls, (int, float)):
        return cls(3)
    return cls()


class LenOf:
    """An object that claims a length it cannot back up (negative, huge or not an int)."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(())


class Saboteur:
    """Empties the containers that hold it whenever it is asked anything."""

    def __init__(self, value):
        self.value, self.victims = value, []

    def _strike(self):
        for victim in self.victims:
            victim.clear()

    def __index__(self):
        self._strike()
        return int(self.value)

    __int__ = __index__

    def __float__(self):
        self._strike()
        return float(self.value)

    def __eq__(self, other):
        self._strike()
        return False

    __lt__ = __gt__ = __le__ = __ge__ = __eq__

    def __hash__(self):
        self._strike()
        return 0

    def __len__(self):
        self._strike()
        return 2

    def __iter__(self):
        self._strike()
        return iter((1, 2))


def sabotaged(value):
    """A list (of lists, or of a dict) whose items empty their holders when used."""
    victims = []

    def plant(v):
        if type(v) is list:
            out = [plant(x) for x in v]
            victims.append(out)
            return out
        if type(v) is dict:
            out = {k: plant(x) for k, x in v.items()}
            victims.append(out)
            return out
        if type(v) is tuple:
            return tuple(plant(x) for x in v)
        return Saboteur(v) if type(v) in (int, float) and math.isfinite(v) else v

    planted = plant(value)

    def arm(v):
        if isinstance(v, Saboteur):
            v.victims = victims
        elif type(v) in (list, tuple):
            for x in list(v):
                arm(x)
        elif type(v) is dict:
            for x in list(v.values()):
                arm(x)

    arm(planted)
    return planted


class ListSub(list):
    pass


class DictSub(dict):
    pass


class StrSub(str):
    pass


class IntSub(int):
    pass


# ---------------------------------------------------------------------------
# Arrays of every dtype and layout


DTYPES = st.one_of(
    npst.boolean_dtypes(),
    npst.integer_dtypes(endianness="?"),
    npst.unsigned_integer_dtypes(endianness="?"),
    npst.floating_dtypes(endianness="?"),
    npst.complex_number_dtypes(endianness="?"),
    npst.datetime64_dtypes(endianness="?"),
    npst.byte_string_dtypes(max_len=3),
    npst.unicode_string_dtypes(max_len=3),
    st.just(np.dtype(object)),
)

LAYOUTS = [
    lambda a: a,
    lambda a: a[::-1] if a.ndim else a,
    lambda a: a.T,
    lambda a: np.repeat(a, 2, axis=0)[::2] if a.ndim else a,
    lambda a: a.astype(a.dtype.newbyteorder()) if a.dtype.kind in "iufc" else a,
    lambda a: a.view(body_keypoints.PoseArray),
]


@st.composite
def arrays(draw, shape=None, dtype=None):
    dtype = draw(dtype if dtype is not None else DTYPES)
    shape = draw(shape if shape is not None else npst.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=3))
    if dtype.kind == "O":
        array = np.empty(shape, object)
        items = draw(st.lists(scalars, min_size=array.size, max_size=array.size))
        for index, item in zip(np.ndindex(shape), items):
            array[index] = item
    else:
        array = draw(npst.arrays(dtype, shape))
    return draw(st.sampled_from(LAYOUTS))(array)


scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=-(2**200), max_value=2**200),
    st.floats(),
    st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 1e308, 5e-324]),
    st.text(max_size=5),
    st.binary(max_size=5),
    st.fractions(),
    st.complex_numbers(),
    st.builds(StrSub, st.text(max_size=3)),
    st.builds(IntSub, st.integers()),
    st.sampled_from(HOSTILE_TYPES).map(hostile_instance),
    st.builds(LenOf, st.sampled_from([-1, 2**63, 2**70, 1.5])),
    st.sampled_from([np.int64(7), np.float32(np.nan), np.uint8(200), np.bool_(True), np.str_("a"), np.float16(1)]),
    st.sampled_from([Ellipsis, slice(None)]),
)

bounds = st.one_of(st.none(), st.integers(-(2**70), 2**70), st.integers(-100, 300),
                   st.sampled_from([np.int64(40), np.uint64(2**63), 2.5, "x", Saboteur(3)]),
                   st.sampled_from(HOSTILE_TYPES).map(hostile_instance))
slices = st.builds(slice, bounds, bounds, bounds)

values = st.recursive(
    st.one_of(scalars, arrays()),
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=4).map(tuple),
        st.lists(inner, max_size=4).map(ListSub),
        st.dictionaries(st.one_of(st.text(max_size=4), st.integers()), inner, max_size=3),
        st.dictionaries(st.text(max_size=4), inner, max_size=3).map(DictSub),
        st.lists(inner, max_size=3).map(sabotaged),
    ),
    max_leaves=12,
)


def numeric_nested(shape):
    """Nested lists (or arrays) of the given shape, holding numbers of any kind."""
    elements = st.one_of(st.floats(), st.integers(-(2**70), 2**70), st.booleans())
    return st.one_of(
        npst.arrays(np.float64, shape).map(lambda a: a.tolist()),
        arrays(shape=st.just(shape)),
        npst.arrays(object, shape, elements=elements).map(lambda a: a.tolist()),
    )


LIST_TYPES = [ListSub, tuple] + [t for t in HOSTILE_TYPES if issubclass(t, list)]

# Ways to spoil one valid argument: any generated value in its place, its own
# content with saboteurs planted in it, or its content in another list type.
SPOILERS = [
    lambda draw, value: draw(values),
    lambda draw, value: sabotaged(value),
    lambda draw, value: draw(st.sampled_from(LIST_TYPES))(value) if type(value) is list else value,
]


@st.composite
def varied(draw, valid):
    """Valid keyword arguments with up to three of them spoiled."""
    kwargs = dict(valid)
    for name in draw(st.lists(st.sampled_from(sorted(kwargs)), max_size=3, unique=True)):
        kwargs[name] = draw(st.sampled_from(SPOILERS))(draw, kwargs[name])
    return kwargs


def same_dict_form(a, b):
    """Equal dictionary forms: numbers by value as NumPy's float conversion sees them
    (integers beyond 64 bits come back as floats), NaN equal to NaN."""
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same_dict_form(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(map(same_dict_form, a, b))
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return float(a) == float(b) or (math.isnan(a) and math.isnan(b))
    return type(a) is type(b) and a == b


def read_everything(obj, exclude=()):
    """Reads every property and the text forms, each of which may raise; returns the
    dictionary form after a trip through JSON text, or None when there is none or it
    holds values JSON cannot carry (bytes, dates, a caller's own objects)."""
    for name in dir(type(obj)):
        if isinstance(getattr(type(obj), name, None), property) and name not in exclude:
            survives(getattr, obj, name)
    survives(str, obj)
    survives(repr, obj)
    form = survives(obj.to_dict) if hasattr(obj, "to_dict") else None
    return survives(lambda: json.loads(json.dumps(form)))


def numeric(*arrays):
    """True when every array holds plain numbers, the values a dictionary form is for:
    NumPy infers another type from the lists of strings, dates or mixed objects."""
    return all(a is None or a.dtype.kind in "biuf" for a in arrays)


rois = st.one_of(
    st.none(),
    st.tuples(st.integers(-(2**70), 2**70), st.integers(-(2**70), 2**70)),
    st.tuples(st.integers(-50, 300), st.integers(-50, 300)),
    values,
)


# ---------------------------------------------------------------------------
# Metric


metric_arguments = st.fixed_dictionaries(
    {"name": st.text(max_size=5), "value": st.one_of(st.floats(), st.integers(-(2**70), 2**70)),
     "unit": st.one_of(st.none(), st.text(max_size=3)), "description": st.one_of(st.none(), st.text(max_size=8))}
)


@fuzz
@given(metric_arguments.flatmap(varied), rois)
def test_metric(kwargs, roi):
    metric = survives(scalar_measure.MetricObject, **kwargs)
    survives(scalar_measure._MetricObjectProvider()._get_data, kwargs, roi)
    form = read_everything(metric) if metric is not None else None
    if form is not None:
        rebuilt = scalar_measure._MetricObjectProvider()._get_data(form, None)
        assert same_dict_form(rebuilt.to_dict(), form)


# ---------------------------------------------------------------------------
# Pose


@st.composite
def pose_arguments(draw):
    flags = draw(st.lists(st.booleans(), max_size=5))
    valid_count, keypoints, channels = sum(flags), draw(st.integers(1, 3)), draw(st.integers(1, 3))
    names = draw(st.lists(st.text(min_size=1, max_size=3), min_size=keypoints, max_size=keypoints, unique=True))
    contour = st.fixed_dictionaries({
        "points": st.lists(st.lists(st.integers(0, 65535), min_size=2, max_size=2), max_size=3),
        "threshold": st.floats(0, 1),
    })
    return {
        "bbox_array": draw(numeric_nested((valid_count, 4))),
        "pose_array": draw(numeric_nested((valid_count, keypoints, channels))),
        "timestamps": draw(st.lists(st.integers(-(2**62), 2**62), min_size=len(flags), max_size=len(flags))
                           .map(sorted)),
        "valid_times": draw(st.sampled_from([list, np.array]))(flags),
        "pose_mapping": {name: index for index, name in enumerate(names)},
        "bbox_features": ["origin_x", "origin_y", "height", "width"],
        "pose_features": [f"c{i}" for i in range(channels)],
        "body_contours": draw(st.one_of(
            st.none(), st.lists(st.lists(contour, max_size=2), min_size=valid_count, max_size=valid_count))),
        "source_width": draw(st.integers(-(2**70), 2**70)),
        "source_height": draw(st.integers(0, 4000)),
    }


def provide_pose(data, roi):
    return body_keypoints._PoseObjectProvider()._get_data(data, roi)


@fuzz
@given(pose_arguments().flatmap(varied), rois, st.one_of(values, slices), st.data())
def test_pose(kwargs, roi, other, data):
    pose = survives(body_keypoints.PoseObject, **kwargs)
    survives(provide_pose, kwargs, roi)
    if pose is None:
        return
    form = read_everything(pose)
    survives(pose.__eq__, other)
    survives(pose.__getitem__, other)
    survives(lambda: pose.pose_array[other])
    names = survives(list, kwargs["pose_mapping"]) or ["?"]
    some_names = data.draw(st.lists(st.one_of(st.sampled_from(names), values), max_size=4))
    survives(lambda: pose.pose_array[some_names])
    survives(lambda: pose.pose_array[tuple(some_names)])
    survives(body_keypoints.PoseObject.check_body_keypoints, pose, some_names)
    survives(body_keypoints.PoseObject.check_body_keypoints, pose, other)
    if form is not None and numeric(pose._bbox_array, pose._pose_array):
        rebuilt = provide_pose(form, None)
        assert bool(rebuilt == pose) and same_dict_form(rebuilt.to_dict(), form)
        survives(provide_pose, form, roi)


@fuzz
@given(values, values, values)
def test_pose_array_and_body_contour(array, mapping, key):
    pose_array = survives(body_keypoints.PoseArray, array, mapping)
    if pose_array is not None:
        survives(pose_array.__getitem__, key)
    contour = survives(body_keypoints.BodyContour, array, mapping)
    if contour is not None:
        form = survives(contour.to_dict)
        if form is not None:
            survives(body_keypoints.BodyContour, **form)
        survives(list, contour)


# ---------------------------------------------------------------------------
# Face


@st.composite
def face_arguments(draw):
    steps, landmarks, channels = draw(st.integers(1, 4)), draw(st.integers(1, 3)), draw(st.integers(1, 3))
    optional = draw(st.booleans())
    return {
        "face_array": draw(numeric_nested((steps, landmarks, channels))),
        "timestamps": sorted(draw(st.lists(st.integers(-(2**62), 2**62), min_size=steps, max_size=steps))),
        "blendshapes_array": draw(numeric_nested((steps, 2))) if optional else None,
        "rotation_array": draw(numeric_nested((steps, 3))) if optional else None,
        "blendshapes_features": ["blink", "smile"] if optional else None,
        "face_features": [f"c{i}" for i in range(channels)],
        "rotation_features": ["yaw", "pitch", "roll"] if optional else None,
    }


def provide_face(data, roi):
    return head_landmarks._FaceObjectProvider()._get_data(data, roi)


@fuzz
@given(face_arguments().flatmap(varied), rois)
def test_face(kwargs, roi):
    face = survives(head_landmarks.FaceObject, **kwargs)
    survives(provide_face, kwargs, roi)
    if face is None:
        return
    form = read_everything(face)
    arrays = face._face_array, face._blendshapes_array, face._rotation_array
    # Without time steps the form's empty lists do not rebuild: the documented exception.
    if form is not None and len(form["timestamps"]) and numeric(*arrays):
        rebuilt = provide_face(form, None)
        assert same_dict_form(rebuilt.to_dict(), form)
        survives(provide_face, form, roi)


# ---------------------------------------------------------------------------
# Transcript


@st.composite
def transcript_arguments(draw):
    count = draw(st.integers(0, 5))
    starts = sorted(draw(st.lists(st.integers(-(2**62), 2**62), min_size=count, max_size=count)))
    pairs = [(s, s + draw(st.integers(0, 1000))) for s in starts]
    entity = st.fixed_dictionaries({
        "entity_type": st.text(max_size=3), "start": st.integers(0, 5), "end": st.integers(0, 5),
        "score": st.floats(),
    })
    return {
        "words": draw(st.lists(st.text(max_size=6), min_size=count, max_size=count)),
        "timestamps": draw(st.sampled_from([list, lambda p: [list(x) for x in p]]))(pairs),
        "language_code": draw(st.text(max_size=3)),
        "named_entities": draw(st.one_of(st.none(), st.lists(entity, max_size=3))),
    }


def provide_transcript(data, roi):
    return spoken_words._TranscriptObjectProvider()._get_data(data, roi)


@fuzz
@given(transcript_arguments().flatmap(varied), rois, values)
def test_transcript(kwargs, roi, entity):
    transcript = survives(spoken_words.TranscriptObject, **kwargs)
    survives(provide_transcript, kwargs, roi)
    survives(spoken_words.NamedEntity, entity, entity, entity, entity)
    if transcript is None:
        return
    form = read_everything(transcript)
    if form is not None:
        rebuilt = provide_transcript(form, None)
        assert same_dict_form(rebuilt.to_dict(), form) and rebuilt.text == transcript.text
        survives(provide_transcript, form, roi)


# ---------------------------------------------------------------------------
# Audio: the data type, the provider's configuration and its stages' gates


audio_arguments = st.fixed_dictionaries({
    "audio_array": st.one_of(arrays(dtype=st.just(np.dtype(np.float32))), npst.arrays(np.float32, (2, 3))),
    "timestamps": st.lists(st.tuples(st.integers(-(2**62), 2**62), st.integers(0, 10**6)), max_size=3),
    "time_base": st.one_of(st.fractions(min_value=Fraction(1, 10**9)), st.tuples(st.integers(1, 10**6),
                                                                                 st.integers(1, 10**6))),
    "sampling_rate": st.integers(-(2**70), 2**70),
    "sample_format": st.sampled_from(["fltp", "s16", "u8", "dbl", "s32p"]),
    "codec_name": st.text(max_size=4),
    "layout": st.sampled_from(["mono", "stereo", "5.1"]),
})

audio_configuration = st.fixed_dictionaries({
    "stream_index": st.one_of(st.integers(-2, 3), values),
    "sampling_rate": st.one_of(st.none(), st.integers(-(2**70), 2**70), values),
    "sample_format": st.one_of(st.none(), st.sampled_from(["s16", "fltp", "flt", "u8", "bogus"]), values),
    "layout": st.one_of(st.none(), st.sampled_from(["mono", "stereo", "5.1", "bogus"]), values),
    "group_size": st.one_of(st.none(), st.integers(-(2**70), 2**70), values),
})

AudioProvider = sound_signal._AudioObjectProvider


@fuzz
@given(audio_arguments.flatmap(varied), audio_configuration, values, rois, st.binary(max_size=64))
def test_audio(kwargs, configuration, value, roi, raw):
    audio = survives(sound_signal.AudioObject, **kwargs)
    if audio is not None:
        read_everything(audio)
    provider = survives(AudioProvider, **configuration)
    if provider is not None:
        survives(provider._get_data, value, roi)
    survives(AudioProvider._get_layout_channels, value)
    survives(AudioProvider._get_format_info, value)
    survives(AudioProvider._calculate_weighted_pts, value)
    survives(sound_signal.SampleFormatInfo, value, value)
    layout, sample_format = configuration["layout"], configuration["sample_format"]
    survives(AudioProvider._format_audio_array, io.BytesIO(raw), layout, sample_format)
    survives(AudioProvider._format_audio_array, value, layout, sample_format)
    for stage, args in [
        (AudioProvider._ignore_invalid_frames, (value,)),
        (AudioProvider._group_frames, (value, configuration["group_size"])),
        (AudioProvider._resample_frames, (value, layout, sample_format, configuration["sampling_rate"])),
    ]:
        generator = survives(stage, *args)
        if generator is not None:
            survives(list, generator)
    survives(AudioProvider._read_frames, value, *(roi if isinstance(roi, tuple) else (0, 10)))


# ---------------------------------------------------------------------------
# Video: the data types, the provider's configuration and its stages' gates


video_arguments = st.fixed_dictionaries({
    "frames": st.one_of(st.lists(st.builds(frame_stream.VideoFrame, arrays(), st.integers(), st.none())), values),
    "framerate": st.one_of(st.floats(), st.integers(), st.fractions()),
    "pixel_format": st.sampled_from(["rgb24", "bgr24", "gray"]),
    "height": st.integers(-(2**70), 2**70),
    "width": st.integers(0, 4000),
    "time_base": st.one_of(st.fractions(), st.tuples(st.integers(), st.integers()),
                           st.lists(st.integers(), min_size=2, max_size=2)),
    "codec_name": st.text(max_size=4),
    "bit_rate": st.integers(-(2**70), 2**70),
    "duration": st.one_of(st.floats(), st.integers(-(2**70), 2**70)),
})

video_configuration = st.fixed_dictionaries({
    "stream_index": st.one_of(st.integers(-2, 3), values),
    "pixel_format": st.one_of(st.none(), st.sampled_from(["rgb24", "bgr24", "gray", "bogus"]), values),
    "rotation": st.one_of(st.none(), st.sampled_from([0, 90, 180, 270, 45, -90]), values),
    "height": st.one_of(st.none(), st.integers(-(2**70), 2**70), values),
    "width": st.one_of(st.none(), st.integers(-10, 5000), values),
})

VideoProvider = frame_stream._VideoObjectProvider


@fuzz
@given(video_arguments.flatmap(varied), video_configuration, values, rois)
def test_video(kwargs, configuration, value, roi):
    video = survives(frame_stream.VideoObject, **kwargs)
    if video is not None:
        read_everything(video, exclude=("frames",))
        frames = survives(getattr, video, "frames")
        if frames is not None:
            survives(list, frames)
    survives(frame_stream.VideoFrame, value, value, value)
    provider = survives(VideoProvider, **configuration)
    if provider is not None:
        survives(provider._get_data, value, roi)
    survives(VideoProvider._read_frame_rotation, value)
    decode = survives(VideoProvider._decode_frames, value, 0, 10, configuration["rotation"],
                      configuration["pixel_format"], configuration["height"], configuration["width"])
    if decode is not None:
        survives(next, decode)


# ---------------------------------------------------------------------------
# ---------------------------------------------------------------------------
# Stored attributes overwritten from outside: reading the object still only raises


SAMPLES = {
    "metric": lambda: scalar_measure.MetricObject("m", 1.0, "s", "d"),
    "pose": lambda: body_keypoints.PoseObject(
        [[1.0, 2, 3, 4]], [[[1.0, 2.0]]], [0, 40], [True, False], {"a": 0}, ["x", "y", "w", "h"], ["x", "y"],
        [[{"points": [[1, 2]], "threshold": 0.5}]], 64, 48),
    "face": lambda: head_landmarks.FaceObject(
        [[[1.0, 2.0]]], [0], [[0.5]], [[1.0, 2.0, 3.0]], ["b"], ["x", "y"], ["yaw", "pitch", "roll"]),
    "transcript": lambda: spoken_words.TranscriptObject(
        ["a", "b"], [(0, 1), (2, 3)], "en", [{"entity_type": "X", "start": 0, "end": 1, "score": 0.5}]),
    "audio": lambda: sound_signal.AudioObject(
        np.zeros((2, 4), np.float32), [(0, 0)], (1, 8000), 8000, "s16", "pcm", "stereo"),
    "video": lambda: frame_stream.VideoObject(
        [frame_stream.VideoFrame(np.zeros((2, 2, 3), np.uint8), 0, None)], 25, "rgb24", 2, 2, (1, 25), "h264", 0, 1),
}


@fuzz
@pytest.mark.parametrize("kind", SAMPLES)
@given(data=st.data())
def test_overwritten_attributes(kind, data):
    obj = SAMPLES[kind]()
    for name in data.draw(st.lists(st.sampled_from(sorted(vars(obj))), min_size=1, max_size=3, unique=True)):
        setattr(obj, name, data.draw(values))
    read_everything(obj)
    frames = survives(getattr, obj, "frames")
    if frames is not None:
        survives(list, frames)
    other = data.draw(st.one_of(values, slices))
    for method in ("__eq__", "__getitem__"):
        if hasattr(type(obj), method):
            survives(getattr(obj, method), other)
    if kind == "pose":
        survives(body_keypoints.PoseObject.check_body_keypoints, obj, ["a"])
        survives(lambda: body_keypoints._PoseObjectProvider()._get_data(obj.to_dict(), (0, 50)))


# ---------------------------------------------------------------------------
# Media providers on real (tiny) files, with extreme configurations and regions


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    root = tmp_path_factory.mktemp("fuzz_media")
    return {"audio": write_audio(root / "tone.wav", seconds=0.1), "video": write_video(root / "clip.mp4", frames=3)}


extreme_ints = st.one_of(st.integers(-3, 3), st.integers(-(2**70), 2**70),
                         st.sampled_from([2**31, 2**32, 2**63 - 1, 2**63, -(2**63), 8000, 48000, 4096]))
media_rois = st.one_of(st.none(), st.tuples(extreme_ints, extreme_ints), st.tuples(st.integers(-200, 400),
                                                                                 st.integers(-200, 400)))


@settings(fuzz, max_examples=max(20, fuzz.max_examples // 3))
@given(st.data())
def test_media_providers_on_real_files(media, data):
    audio_provider = survives(AudioProvider, data.draw(st.one_of(st.just(0), extreme_ints)),
                              data.draw(st.one_of(st.none(), extreme_ints)),
                              data.draw(st.sampled_from([None, "s16", "s32", "flt", "dbl", "fltp", "u8"])),
                              data.draw(st.sampled_from([None, "mono", "stereo", "5.1", "7.1"])),
                              data.draw(st.one_of(st.none(), extreme_ints)))
    if audio_provider is not None:
        audio = survives(audio_provider._get_data, av.open(media["audio"]), data.draw(media_rois))
        if audio is not None:
            read_everything(audio)
    video_provider = survives(VideoProvider, data.draw(st.one_of(st.just(0), extreme_ints)),
                              data.draw(st.sampled_from([None, "rgb24", "bgr24"])),
                              data.draw(st.sampled_from([None, 0, 90, 180, 270])),
                              data.draw(st.one_of(st.none(), extreme_ints)), data.draw(st.one_of(st.none(), extreme_ints)))
    if video_provider is not None:
        video = survives(video_provider._get_data, av.open(media["video"]), data.draw(media_rois))
        if video is not None:
            read_everything(video, exclude=("frames",))
            survives(list, video.frames)


# ---------------------------------------------------------------------------
# Stand-in containers whose iterables come in every shape


def stereo_frame(pts, samples):
    frame = av.AudioFrame.from_ndarray(np.arange(pts * 2, (pts + samples) * 2, dtype=np.int16).reshape(1, -1),
                                       format="s16", layout="stereo")
    frame.sample_rate, frame.pts, frame.time_base = 8000, pts, Fraction(1, 8000)
    return frame


shapes = st.sampled_from(sorted(ITERABLE_SHAPES))


@fuzz
@given(st.lists(st.lists(st.integers(1, 40), max_size=3), max_size=4), shapes, shapes, shapes)
def test_audio_iterates_callers_objects_of_any_shape(sizes, packet_shape, frame_shape, stage_shape):
    def packets():  # afresh for each use: grouping takes the pts off the frames it is given
        return [[stereo_frame(sum(map(sum, sizes[:p])) + sum(packet[:i]), n) for i, n in enumerate(packet)]
                for p, packet in enumerate(sizes)]

    def frames():
        return ITERABLE_SHAPES[stage_shape]([frame for packet in packets() for frame in packet])

    total = sum(map(sum, sizes))
    container = StandInContainer(packets(), ITERABLE_SHAPES[packet_shape], ITERABLE_SHAPES[frame_shape])
    provider = AudioProvider(0, None, None, None, None)
    if packet_shape == "__iter__ raises" or (frame_shape == "__iter__ raises" and sizes):
        with pytest.raises(LookupError, match="^no iterator today$"):
            provider._get_data(container, None)
    elif total:
        expected = np.arange(total * 2, dtype=np.int16).reshape(-1, 2).T.astype(np.float32) / 32768
        np.testing.assert_array_equal(provider._get_data(container, None).audio_array, expected)

    # Every stage takes its frames in any shape too; each reports the samples it passed on.
    stages = [
        lambda f: sum(frame.samples for frame in AudioProvider._ignore_invalid_frames(f)),
        lambda f: sum(frame.samples for frame in AudioProvider._group_frames(f, 64)),
        lambda f: sum(frame.samples for frame in AudioProvider._resample_frames(f, "stereo", "s16", 8000)),
        lambda f: len(AudioProvider._read_frames(f, 0, 10**9)[0].getvalue()) // 4,
    ]
    for stage in stages:
        if stage_shape == "__iter__ raises":
            with pytest.raises(LookupError, match="^no iterator today$"):
                stage(frames())
        else:
            assert stage(frames()) == total


@pytest.mark.parametrize("shape", sorted(ITERABLE_SHAPES))
def test_pose_iterates_callers_objects_of_any_shape(shape):
    make = ITERABLE_SHAPES[shape]
    pose_array = body_keypoints.PoseArray(np.arange(12.0).reshape(2, 2, 3), {"nose": 0, "neck": 1})

    def contours():
        return body_keypoints.PoseObject(
            bbox_array=[[0, 0, 1, 1]], pose_array=[[[1, 1, 1], [1, 1, 1]]], timestamps=[0], valid_times=[True],
            pose_mapping={"nose": 0, "neck": 1}, bbox_features=["x", "y", "h", "w"], pose_features=["x", "y", "c"],
            body_contours=[make([{"points": [[0, 0]], "threshold": 1}])], source_width=1, source_height=1,
        ).body_contours

    if shape == "__iter__ raises":
        for call in (lambda: pose_array[make(["neck", "nose"])], contours):
            with pytest.raises(LookupError, match="^no iterator today$"):
                call()
        return
    # A one-shot iterator is used up by the all-names test: the selection is then empty.
    names = [] if shape in ("generator", "iterator") else [1, 0]
    np.testing.assert_array_equal(pose_array[make(["neck", "nose"])], np.asarray(pose_array)[:, names])
    assert [[contour.threshold for contour in step] for step in contours()] == [[1]]


# ---------------------------------------------------------------------------
# Faults the generated inputs found, kept as plain cases


@pytest.mark.parametrize("roi, frames", [
    ((-(2**62), 2**62), 3),    # starts before any position the container can seek to
    ((-(2**70), 2**70), 3),
    ((2**63, 2**64), 0),       # starts after any such position
])
def test_video_regions_beyond_the_containers_positions(media, roi, frames):
    provider = VideoProvider(0, "rgb24", None, None, None)
    whole = [frame.pts for frame in provider._get_data(av.open(media["video"]), None).frames]
    assert len(whole) == 3
    assert [frame.pts for frame in provider._get_data(av.open(media["video"]), roi).frames] == whole[:frames]
