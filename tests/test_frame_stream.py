import collections.abc
import math
import os
import random
from fractions import Fraction
from pathlib import Path

import av
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from media_files import ITERABLE_SHAPES, IterFails, ffmpeg_frames
from velmora_types import frame_stream
from velmora_types.frame_stream import VideoFrame, VideoObject, _VideoObjectProvider
from velmora_types.interfaces import VideoFrameInterface, VideoInterface

DATA = Path(__file__).parent / "data"
ROTATED_MP4 = DATA / "frame_stream_rotated.mp4"  # 64x48 source, recorded rotation 90
# Under CI the generated examples are derived from the test names, so a run can be repeated.
stand_in_examples = settings(max_examples=int(os.environ.get("VELMORA_FUZZ_EXAMPLES", "60")), deadline=None,
                             derandomize=os.environ.get("CI") == "true")


# ---------------------------------------------------------------------------
# Media fixtures, written by PyAV


def pattern(index, height, width):
    """An asymmetric RGB picture that changes from frame to frame."""
    y, x = np.mgrid[0:height, 0:width]
    image = np.empty((height, width, 3), np.uint8)
    image[..., 0] = (x * 255 // max(width - 1, 1)).astype(np.uint8)
    image[..., 1] = (y * 255 // max(height - 1, 1)).astype(np.uint8)
    image[..., 2] = (index * 23) % 256
    image[: height // 3, : width // 4] = (250, 20, 20)  # marks the top-left corner
    return image


def write_video(path, codec="libx264", rate=30, frames=12, size=(48, 64), time_base=None, options=None,
                codec_options=None):
    height, width = size
    with av.open(str(path), "w", options=options or {}) as container:
        stream = container.add_stream(codec, rate=rate, options=codec_options or {})
        stream.height, stream.width, stream.pix_fmt = height, width, "yuv420p"
        if time_base is not None:
            stream.time_base = time_base
        for index in range(frames):
            frame = av.VideoFrame.from_ndarray(pattern(index, height, width), format="rgb24")
            frame.pts = index
            container.mux(stream.encode(frame))
        container.mux(stream.encode())
    return path


def write_without_video_frames(path, video_codec, video_first):
    """An audio track with a little sound and a video track that never gets a frame."""
    with av.open(str(path), "w") as container:
        def add_video():
            video = container.add_stream(video_codec, rate=30)
            video.height, video.width, video.pix_fmt = 48, 64, "yuv420p"
            return video

        video = add_video() if video_first else None
        audio = container.add_stream("aac", rate=8000, layout="mono")
        video = video or add_video()
        container.start_encoding()
        samples = av.AudioFrame.from_ndarray(np.zeros((1, 1024), np.float32), format="fltp", layout="mono")
        samples.sample_rate, samples.pts = 8000, 0
        for stream, frame in [(audio, samples), (audio, None), (video, None)]:
            container.mux(stream.encode(frame))
    return path


@pytest.fixture(scope="session")
def media(tmp_path_factory):
    root = tmp_path_factory.mktemp("frame_stream")
    files = {
        "mp4": write_video(root / "h264.mp4"),
        "ntsc": write_video(root / "ntsc.mp4", codec="mpeg4", rate=Fraction(30000, 1001), frames=8),
        "webm": write_video(root / "vp8.webm", codec="libvpx", frames=10),
        # A frame every 1000 units of 1/30000 s, 5 s long.
        "long": write_video(root / "long.mp4", codec="mpeg4", frames=150, size=(16, 16),
                            time_base=Fraction(1, 30000)),
        # A time base finer than the container's microseconds (100 ns units).
        "fine": write_video(root / "fine.mp4", codec="mpeg4", frames=75, size=(16, 16),
                            time_base=Fraction(1, 10_000_000)),
        # Streamed Matroska: neither the stream nor the container knows its duration.
        "live": write_video(root / "live.webm", codec="libvpx", frames=6, options={"live": "1"}),
        "rotated": ROTATED_MP4,
        # Three seconds in groups of 15 pictures with B-frames, for the decoder threads.
        "h264_gops": write_video(root / "h264_gops.mp4", frames=90, size=(64, 96),
                                 codec_options={"g": "15", "bf": "2"}),
        "mpeg4_gops": write_video(root / "mpeg4_gops.mp4", codec="mpeg4", frames=90, size=(64, 96),
                                  codec_options={"g": "15", "bf": "2"}),
    }
    # Matroska files whose video track holds no frame next to an audio track.
    for name, video_codec, video_first in [("no_frames", "libvpx", True), ("no_frames_after_audio", "libx264", False)]:
        files[name] = write_without_video_frames(root / f"{name}.mkv", video_codec, video_first)
    with av.open(str(root / "audio.wav"), "w") as container:
        audio = container.add_stream("pcm_s16le", rate=8000)
        audio.layout = "mono"
        samples = av.AudioFrame.from_ndarray(np.zeros((1, 800), np.int16), format="s16", layout="mono")
        samples.sample_rate = 8000
        container.mux(audio.encode(samples))
        container.mux(audio.encode())
    files["audio"] = root / "audio.wav"
    # An H.264 file whose packets from the sixth on are overwritten with noise.
    damaged = write_video(root / "damaged.mp4", frames=12)
    with av.open(str(damaged)) as container:
        packets = [(p.pos, p.size) for p in container.demux(video=0) if p.size]
    data = bytearray(damaged.read_bytes())
    noise = random.Random(7)
    for pos, size in packets[5:]:
        data[pos:pos + size] = bytes(noise.randrange(256) for _ in range(size))
    damaged.write_bytes(bytes(data))
    files["damaged"] = damaged
    return files


def provider(pixel_format="rgb24", rotation=None, height=None, width=None):
    return _VideoObjectProvider(0, pixel_format, rotation, height, width)


def decode_all(path, roi=None, **config):
    video = provider(**config)._get_data(av.open(str(path)), roi)
    return video, list(video.frames)


# ---------------------------------------------------------------------------
# VideoFrame and VideoObject


def video_object(**overrides):
    args = dict(frames=[], framerate=30, pixel_format="rgb24", height=48, width=64, time_base=(1, 30),
                codec_name="h264", bit_rate=1000, duration=2)
    args.update(overrides)
    return VideoObject(**args)


def test_module_binds_its_names_in_order():
    names = [n for n in vars(frame_stream) if not n.startswith("__")]
    assert names == ["deepcopy", "dataclass", "Fraction", "Generator", "Iterable", "Optional", "Tuple", "Union",
                     "av", "np", "InputContainer", "VideoStream", "DataObject", "VideoFrameInterface",
                     "VideoInterface", "VideoFrame", "VideoObject", "_VideoObjectProvider"]
    assert av.logging.get_level() == av.logging.PANIC


def test_video_frame_is_a_dataclass_record():
    frame = VideoFrame(array=np.zeros((2, 2, 3), np.uint8), pts=3, dts=None)
    assert isinstance(frame, VideoFrameInterface)
    assert (frame.pts, frame.dts, frame.array.shape) == (3, None, (2, 2, 3))


def test_video_object_stores_and_converts():
    video = video_object(framerate=Fraction(30000, 1001), time_base=[2, 60], duration=np.int64(3))
    assert isinstance(video, VideoInterface) and isinstance(video, frame_stream.DataObject)
    assert type(video.framerate) is float and video.framerate == 30000 / 1001
    assert type(video.duration) is float and video.duration == 3.0
    assert video.time_base == Fraction(1, 30) and type(video.time_base) is Fraction
    assert list(vars(video)) == ["_frames", "_framerate", "_pixel_format", "_height", "_width", "_time_base",
                                 "_codec_name", "_bit_rate", "_duration"]
    assert (video.pixel_format, video.height, video.width, video.codec_name, video.bit_rate) == (
        "rgb24", 48, 64, "h264", 1000)
    with pytest.raises(AttributeError):
        video.height = 3
    # No value is range-checked.
    assert math.isnan(video_object(duration=float("nan"), height=-1).duration)


@pytest.mark.parametrize("time_base", [(1, 30), [1, 30], Fraction(1, 30), (2, 60), (True, 30)])
def test_time_base_forms(time_base):
    assert video_object(time_base=time_base).time_base == Fraction(1, 30)


@pytest.mark.parametrize("overrides, error, message", [
    (dict(framerate="30"), TypeError, "must be real number, not str"),
    (dict(duration=None), TypeError, "must be real number, not NoneType"),
    (dict(height=48.0), TypeError, "Argument 'height' has incorrect type (expected int, got float)"),
    (dict(width=np.int64(64)), TypeError, "Argument 'width' has incorrect type (expected int, got numpy.int64)"),
    (dict(height=True), TypeError, "Argument 'height' has incorrect type (expected int, got bool)"),
    (dict(bit_rate=None), TypeError, "Argument 'bit_rate' has incorrect type (expected int, got NoneType)"),
    (dict(pixel_format=None, codec_name=1), TypeError,
     "Argument 'pixel_format' has incorrect type (expected str, got NoneType)"),
    (dict(frames=3), TypeError, "`frames` parameter is expected to be an Iterable, got (int)."),
    (dict(time_base=0.033), TypeError, "`time_base` is expected to be of type (Fraction or tuple), got (float)."),
    (dict(time_base=(1, 30, 1)), ValueError, "`time_base` tuple is expected to hold a pair of integers."),
    (dict(time_base=(1.0, 30)), ValueError, "`time_base` tuple is expected to hold a pair of integers."),
    (dict(time_base=(1, 0)), ZeroDivisionError, "Fraction(1, 0)"),
])
def test_video_object_refuses(overrides, error, message):
    with pytest.raises(error) as info:
        video_object(**overrides)
    assert message in str(info.value)


def test_video_object_argument_count():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 10 positional arguments \(9 given\)$"):
        VideoObject([], 30.0, "rgb24", 48, 64, (1, 30), "h264", 1000)


def test_frames_from_a_list_repeat_and_from_a_generator_run_once():
    frames = [VideoFrame(array=np.zeros((1, 1, 3), np.uint8), pts=i, dts=i) for i in range(3)]
    listed = video_object(frames=frames)
    assert list(listed.frames) == frames and list(listed.frames) == frames
    once = video_object(frames=(f for f in frames))
    assert list(once.frames) == frames and list(once.frames) == []
    assert list(video_object(frames="ab").frames) == ["a", "b"]
    assert isinstance(listed.frames, collections.abc.Generator)
    assert listed.frames is not listed.frames


def test_frames_delegates_send_and_throw():
    received = []

    def source():
        try:
            while True:
                received.append((yield len(received)))
        except KeyError:
            yield "caught"

    gen = video_object(frames=source()).frames
    assert next(gen) == 0
    assert gen.send("x") == 1
    assert gen.throw(KeyError("k")) == "caught"
    assert received == ["x"]


def test_text_form_and_property_checks():
    video = video_object(framerate=30)
    assert str(video) == repr(video) == "VideoObject(height: 48, width: 64, framerate: 30.0, pixel_fromat: rgb24)"

    class Clip(VideoObject):
        pass

    assert str(Clip([], 29.97, "bgr24", 1, 2, (1, 30), "h264", 0, 1.0)) == (
        "Clip(height: 1, width: 2, framerate: 29.97, pixel_fromat: bgr24)")
    video._height = 4.0
    with pytest.raises(TypeError, match=r"^Expected int, got float$"):
        video.height
    video._codec_name = b"h264"
    with pytest.raises(TypeError, match=r"^Expected unicode, got bytes$"):
        video.codec_name


# ---------------------------------------------------------------------------
# _VideoObjectProvider: configuration and checks


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((None, None, None, None, None), {}, TypeError,
     "Argument 'stream_index' has incorrect type (expected int, got NoneType)"),
    ((0, b"rgb24", None, None, None), {}, TypeError,
     "Argument 'pixel_format' has incorrect type (expected str, got bytes)"),
    ((0, None, 90.0, None, None), {}, TypeError, "Argument 'rotation' has incorrect type (expected int, got float)"),
    ((0, None, None, None, np.int32(3)), {}, TypeError,
     "Argument 'width' has incorrect type (expected int, got numpy.int32)"),
    ((0, None, None, None), {}, TypeError, "__init__() takes exactly 6 positional arguments (5 given)"),
    ((0, None, 45, None, None), {}, ValueError,
     "Specified `rotation` value is not supported. Has to be one of ([0, 90, 180, 270])."),
    ((0, None, -90, None, None), {}, ValueError, "Has to be one of ([0, 90, 180, 270])."),
])
def test_provider_construction_refuses(args, kwargs, error, message):
    with pytest.raises(error) as info:
        _VideoObjectProvider(*args, **kwargs)
    assert str(info.value) == message or message in str(info.value)


def test_provider_stores_configuration_and_discards_extra_keywords():
    p = _VideoObjectProvider(stream_index=1, pixel_format="bgr24", rotation=0, height=None, width=20, extra=1)
    assert vars(p) == dict(stream_index=1, pixel_format="bgr24", rotation=0, height=None, width=20)
    assert _VideoObjectProvider.SUPPORTED_ROTATION == [0, 90, 180, 270]
    assert _VideoObjectProvider.SUPPORTED_PIXEL_FORMATS == ["rgb24", "bgr24"]
    assert _VideoObjectProvider.FRAME_STREAM_TYPE is VideoObject


@pytest.mark.parametrize("data, roi, error, message", [
    ("mp4", [0, 10], TypeError, "Argument 'roi' has incorrect type (expected tuple, got list)"),
    (None, None, TypeError, "`data` is expected to be of type (av.InputContainer), got (NoneType)"),
    ("mp4", (0, 10, 20), ValueError, "too many values to unpack (expected 2)"),
    ("mp4", (0,), ValueError, "need more than 1 value to unpack"),
    ("mp4", (), ValueError, "need more than 0 values to unpack"),
])
def test_get_data_refuses(media, data, roi, error, message):
    container = av.open(str(media[data])) if data else None
    with pytest.raises(error) as info:
        provider()._get_data(container, roi)
    assert str(info.value) == message


def test_get_data_argument_count_and_extra_keywords(media):
    with pytest.raises(TypeError, match=r"^_get_data\(\) takes exactly 3 positional arguments \(2 given\)$"):
        provider()._get_data(av.open(str(media["mp4"])))
    assert isinstance(provider()._get_data(av.open(str(media["mp4"])), None, unused=1), VideoObject)


def test_unsupported_source_format_is_named(media):
    with pytest.raises(ValueError) as info:
        provider(pixel_format=None)._get_data(av.open(str(media["mp4"])), None)
    assert str(info.value) == (
        "The output pixel format (yuv420p) is not supported. If you are using the source format, consider "
        "changing it by setting the `pixel_format` parameter of the provider to one of the supported ones: "
        "['rgb24', 'bgr24'].")


def test_missing_streams_raise_the_containers_error(media):
    with pytest.raises(IndexError):
        provider()._get_data(av.open(str(media["audio"])), None)
    with pytest.raises(IndexError):
        _VideoObjectProvider(1, "rgb24", None, None, None)._get_data(av.open(str(media["mp4"])), None)


class NextFrameReader(_VideoObjectProvider):
    """Reads the rotation as the plainest override would, letting StopIteration out."""

    @staticmethod
    def _read_frame_rotation(video_stream):
        return next(video_stream.container.decode(video_stream)).rotation


@pytest.mark.parametrize("provider_class", [_VideoObjectProvider, NextFrameReader])
@pytest.mark.parametrize("name", ["no_frames", "no_frames_after_audio"])
@pytest.mark.parametrize("stream_index", [0, -1])
def test_stream_without_frames_is_a_value_error_naming_the_configured_index(media, provider_class, name,
                                                                             stream_index):
    # The video track of "no_frames_after_audio" is the container's stream 1.
    with av.open(str(media[name])) as container:
        with pytest.raises(ValueError) as info:
            provider_class(stream_index, "rgb24", None, None, None)._get_data(container, None)
    assert str(info.value) == f"The video stream ({stream_index}) holds no frame."


def test_reading_the_rotation_of_a_stream_without_frames_stops_iteration(media):
    with av.open(str(media["no_frames_after_audio"])) as container:
        with pytest.raises(StopIteration):
            _VideoObjectProvider._read_frame_rotation(container.streams.video[0])


# ---------------------------------------------------------------------------
# Decoding: metadata, region of interest, formats, sizes, rotation


def test_stream_facts_of_an_mp4(media):
    video, frames = decode_all(media["ntsc"])
    with av.open(str(media["ntsc"])) as container:
        stream = container.streams.video[0]
        expected_duration = float(stream.time_base * stream.duration)
        bit_rate = stream.codec_context.bit_rate
    assert (video.framerate, video.time_base, video.codec_name) == (30000 / 1001, Fraction(1, 30000), "mpeg4")
    assert (video.height, video.width, video.pixel_format, video.bit_rate) == (48, 64, "rgb24", bit_rate)
    assert video.duration == expected_duration
    assert [f.pts for f in frames] == [i * 1001 for i in range(8)]
    assert all(type(f) is VideoFrame and f.array.shape == (48, 64, 3) and f.array.dtype == np.uint8
               for f in frames)


def test_region_of_interest_in_stream_units(media):
    # 1500 ms at 1/30000 floors to 44999 and 4000 ms to 119999: pts 45000..119000 are kept.
    video, frames = decode_all(media["long"], roi=(1500, 4000))
    assert [f.pts for f in frames] == list(range(45000, 120000, 1000))
    assert video.duration == 2.5
    _, first = decode_all(media["long"], roi=(0, 0))
    assert [f.pts for f in first] == [0]


def test_webm_without_stream_duration_or_bit_rate(media):
    video, frames = decode_all(media["webm"])
    with av.open(str(media["webm"])) as container:
        stream = container.streams.video[0]
        assert stream.duration is None and stream.codec_context.bit_rate is None
        container_duration = container.duration
    assert video.bit_rate == 0
    assert video.duration == float(int(Fraction(container_duration, 1_000_000) / Fraction(1, 1000))) / 1000
    assert len(frames) == 10 and frames[-1].pts == 300


def test_unknown_durations_decode_to_the_end(media):
    video, frames = decode_all(media["live"])
    assert math.isnan(video.duration)
    assert len(frames) == 6


@pytest.mark.parametrize("config, shape", [
    (dict(), (48, 64, 3)),
    (dict(width=32), (48, 32, 3)),
    (dict(height=0, width=0), (48, 64, 3)),
    (dict(height=24, width=32, rotation=90), (32, 24, 3)),
    (dict(rotation=180), (48, 64, 3)),
])
def test_output_size(media, config, shape):
    video, frames = decode_all(media["mp4"], roi=(0, 40), **config)
    assert (video.height, video.width) == shape[:2]
    assert [f.array.shape for f in frames] == [shape, shape]


@pytest.mark.parametrize("name", ["mp4", "ntsc", "webm", "rotated"])
def test_frames_match_ffmpeg(media, name):
    video, frames = decode_all(media[name])
    reference = ffmpeg_frames(media[name], video.height, video.width)
    ours = np.stack([f.array for f in frames])
    assert ours.shape == reference.shape
    difference = np.abs(ours.astype(np.int16) - reference)
    assert difference.mean() < 1.0 and np.percentile(difference, 99) <= 4


@pytest.mark.parametrize("name, config, height, width, tolerance", [
    ("mp4", dict(height=30, width=40), 30, 40, 6),
    # Resizing happens before the rotation: 30x20 turned a quarter is 20x30. The
    # tool scales after turning, which moves the chroma samples, hence the margin.
    ("rotated", dict(height=30, width=20), 20, 30, 20),
])
def test_resized_frames_match_ffmpeg(media, name, config, height, width, tolerance):
    _, frames = decode_all(media[name], **config)
    reference = ffmpeg_frames(media[name], height, width, "-s", f"{width}x{height}").astype(np.int16)
    ours = np.stack([f.array for f in frames])
    assert ours.shape == reference.shape
    difference = np.abs(ours - reference).mean()
    assert difference < tolerance
    for flipped in (reference[:, ::-1], reference[:, :, ::-1]):
        assert np.abs(ours - flipped).mean() > 3 * difference


def test_bgr24_is_rgb24_reversed(media):
    _, rgb = decode_all(media["mp4"], roi=(0, 0))
    _, bgr = decode_all(media["mp4"], roi=(0, 0), pixel_format="bgr24")
    np.testing.assert_array_equal(rgb[0].array, bgr[0].array[..., ::-1])


@pytest.mark.parametrize("rotation", [90, 180, 270])
def test_configured_rotation_adds_to_the_recorded_one(media, rotation):
    video, frames = decode_all(media["rotated"], roi=(0, 0), rotation=rotation)
    _, plain = decode_all(media["rotated"], roi=(0, 0))
    expected = np.rot90(plain[0].array, k=rotation // 90, axes=(0, 1))
    np.testing.assert_array_equal(frames[0].array, expected)
    assert frames[0].array.flags.c_contiguous and frames[0].array.flags.writeable
    assert (video.height, video.width) == expected.shape[:2]


class RecordingContainer:
    """Stands for a real container and counts what is asked of it."""

    def __init__(self, container):
        self.container, self.frames_decoded, self.closed, self.seeks = container, 0, 0, []

    def decode(self, stream):
        for frame in self.container.decode(stream.stream):
            self.frames_decoded += 1
            yield frame

    def seek(self, *args, **kwargs):
        self.seeks.append((args, kwargs))
        self.container.seek(*args, **kwargs)

    def close(self):
        self.closed += 1


class RecordingStream:
    def __init__(self, path):
        container = av.open(str(path))
        self.stream = container.streams.video[0]
        self.time_base = self.stream.time_base
        self.container = RecordingContainer(container)


def decode_frames(stream, start_pts=0, end_pts=10**9, rotation=0, pixel_format="rgb24", height=48, width=64):
    return _VideoObjectProvider._decode_frames(stream, start_pts, end_pts, rotation, pixel_format, height, width)


def test_reading_the_rotation_decodes_one_frame_and_seeks_back(media):
    stream = RecordingStream(media["rotated"])
    assert _VideoObjectProvider._read_frame_rotation(stream) == 90
    assert stream.container.frames_decoded == 1
    assert stream.container.seeks == [((0,), {})]


# What a stand-in container's decode() may return: anything a for loop can read.
DECODE_RESULTS = {name: shape for name, shape in ITERABLE_SHAPES.items() if shape is not IterFails}


class StandInContainer:
    def __init__(self, frames, decode_result):
        self.frames, self.decode_result, self.seeks, self.closed = frames, decode_result, [], 0

    def decode(self, stream):
        return self.decode_result(self.frames)

    def seek(self, *args, **kwargs):
        self.seeks.append((args, kwargs))

    def close(self):
        self.closed += 1


class StandInStream:
    time_base = Fraction(1, 30)

    def __init__(self, frames, decode_result=iter):
        self.container = StandInContainer(frames, decode_result)


class OneFrameStream(StandInStream):
    """A stream whose only frame records the given rotation."""

    def __init__(self, rotation, decode_result=iter):
        super().__init__([type("Frame", (), {"rotation": rotation})()], decode_result)


@pytest.mark.parametrize("rotation, outcome", [(-90, -90), (None, None), (90.0, "Expected int, got float")])
def test_recorded_rotation_is_checked(rotation, outcome):
    if isinstance(outcome, str):
        with pytest.raises(TypeError, match=f"^{outcome}$"):
            _VideoObjectProvider._read_frame_rotation(OneFrameStream(rotation))
    else:
        assert _VideoObjectProvider._read_frame_rotation(video_stream=OneFrameStream(rotation)) == outcome


@pytest.mark.parametrize("decode_result", DECODE_RESULTS.values(), ids=DECODE_RESULTS)
def test_rotation_reader_takes_the_first_item_of_any_iterable(decode_result):
    stream = OneFrameStream(90, decode_result)
    assert _VideoObjectProvider._read_frame_rotation(stream) == 90
    assert stream.container.seeks == [((0,), {})]


def small_image(index):
    return np.arange(18, dtype=np.uint8).reshape(2, 3, 3) * 3 + index


def small_frame(index, pts):
    frame = av.VideoFrame.from_ndarray(small_image(index), format="rgb24")
    frame.pts = pts
    return frame


@stand_in_examples
@given(pts=st.lists(st.none() | st.integers(-3, 12), max_size=10), start=st.integers(-3, 12),
       span=st.integers(0, 12), rotation=st.sampled_from([0, 90, -90]),
       decode_result=st.sampled_from(list(DECODE_RESULTS)))
def test_frame_generator_reads_any_iterable(pts, start, span, rotation, decode_result):
    stream = StandInStream([small_frame(i, p) for i, p in enumerate(pts)], DECODE_RESULTS[decode_result])
    delivered = list(decode_frames(stream, start, start + span, rotation=rotation, height=2, width=3))
    expected = []
    for index, p in enumerate(pts):
        if p is None or p < start:
            continue
        if p > start + span:
            break
        expected.append((index, p))
    assert [frame.pts for frame in delivered] == [p for _, p in expected]
    for frame, (index, _) in zip(delivered, expected):
        np.testing.assert_array_equal(frame.array, np.rot90(small_image(index), k=rotation // 90))
    assert stream.container.closed == 1


@pytest.mark.parametrize("read", [
    lambda stream: _VideoObjectProvider._read_frame_rotation(stream),
    lambda stream: next(decode_frames(stream)),
], ids=["rotation reader", "frame generator"])
def test_a_failing_iter_of_the_decoded_frames_reaches_the_caller(read):
    stream = OneFrameStream(0, IterFails)
    with pytest.raises(LookupError, match="no iterator today"):
        read(stream)
    assert stream.container.closed == 0


def test_annotations():
    assert VideoObject.__init__.__annotations__ == {
        "frames": "Iterable[VideoFrame]", "framerate": "float", "pixel_format": "str", "height": "int",
        "width": "int", "time_base": "Union[Fraction, Tuple[int, int]]", "codec_name": "str", "bit_rate": "int",
        "duration": "float", "return": "None"}
    assert _VideoObjectProvider._get_data.__annotations__ == {
        "data": "InputContainer", "roi": "Optional[Tuple[int, int]]", "return": "VideoInterface"}
    assert _VideoObjectProvider._decode_frames.__annotations__ == {
        "video_stream": "VideoStream", "start_pts": "int", "end_pts": "int", "rotation": "int",
        "pixel_format": "str", "height": "int", "width": "int", "return": "Generator[VideoFrame, None, None]"}
    assert VideoObject.frames.__doc__ == "Yields video frames as NumPy arrays."
    assert VideoObject.__doc__.startswith("A simple implementation of VideoInterface with predefined frames.")


@pytest.mark.parametrize("start_pts, end_pts, take, delivered, closed", [
    (0, 10**9, None, 12, 1),          # to the end of the stream
    (512, 1024, None, 2, 1),          # stops at the first frame beyond the region
    (0, 10**9, 3, 3, 0),              # the caller stops early: the container stays open
])
def test_frame_generator_closes_the_container_at_the_end(media, start_pts, end_pts, take, delivered, closed):
    stream = RecordingStream(media["mp4"])  # time base 1/15360
    frames = decode_frames(stream, start_pts, end_pts)
    assert stream.container.seeks == []  # nothing happens before the first request
    got = [f for _, f in zip(range(take or 10**9), frames)]
    assert len(got) == delivered and stream.container.closed == closed
    # The container seeks in microseconds: 512 / 15360 s is 33333.3 us, rounded down.
    offset = start_pts * 1_000_000 // 15360
    assert stream.container.seeks == [((offset,), dict(any_frame=False, backward=True))]


def test_region_of_a_stream_finer_than_a_microsecond(media):
    # 1500 ms is 15 000 000 units; taken as microseconds it would seek past the end.
    video, frames = decode_all(media["fine"], roi=(1500, 2000))
    assert [round(f.pts / 10_000) for f in frames] == [1500 + round(i * 100 / 3) for i in range(16)]
    assert video.duration == 0.5


def test_decoding_errors_of_a_stand_in_container_reach_the_caller_and_leave_it_open(media):
    # A container that is not PyAV's own is decoded through its decode(); its errors are
    # the caller's. (PyAV containers are read packet by packet, skipping damaged ones:
    # see test_damaged_media.py.)
    stream = RecordingStream(media["damaged"])
    frames = decode_frames(stream)
    assert next(frames).pts == 0
    with pytest.raises(av.error.InvalidDataError):
        list(frames)
    assert stream.container.closed == 0


@pytest.mark.parametrize("args, message", [
    ((None, 0.0, 1, 0, "rgb24", 1, 1), "Argument 'start_pts' has incorrect type (expected int, got float)"),
    ((None, 0, None, 0, "rgb24", 1, 1), "Argument 'end_pts' has incorrect type (expected int, got NoneType)"),
    # The integer parameters are checked before the pixel format.
    ((None, 0, 1, 0, None, 1.0, 1), "Argument 'height' has incorrect type (expected int, got float)"),
    ((None, 0, 1, 0, None, 1, 1), "Argument 'pixel_format' has incorrect type (expected str, got NoneType)"),
])
def test_decode_frames_gate(args, message):
    with pytest.raises(TypeError) as info:
        _VideoObjectProvider._decode_frames(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("k", [-1, 1, 2, 3, 4, 5])
@pytest.mark.parametrize("size", [(48, 64), (30, 224)])
def test_rotation_matches_numpy(media, k, size):
    # 224 rgb24 pixels leave padding at the end of each row of the decoded frame.
    height, width = size
    _, frames = decode_all(media["mp4"], roi=(0, 0), rotation=None, height=height, width=width)
    plain = frames[0].array
    stream = RecordingStream(media["mp4"])
    rotated = next(decode_frames(stream, 0, 0, rotation=90 * k, height=height, width=width)).array
    expected = np.rot90(plain, k=k, axes=(0, 1))
    np.testing.assert_array_equal(rotated, expected)
    assert_owns_its_data(rotated)


def assert_owns_its_data(array):
    assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata and array.base is None
    contents = array.copy()
    array.resize(array.size, refcheck=False)  # only an array that owns its memory can
    np.testing.assert_array_equal(array, contents.ravel())


def test_rotated_frames_own_their_buffers(media):
    # Turned frames live in recycled buffers: a frame still held is never reused.
    video, frames = decode_all(media["rotated"], rotation=90)
    _, plain = decode_all(media["rotated"])
    del video
    for held, reference in zip(frames, plain):
        np.testing.assert_array_equal(held.array, np.rot90(reference.array))
    assert not any(np.shares_memory(a.array, b.array) for a, b in zip(frames, frames[1:]))
    video = provider(rotation=90)._get_data(av.open(str(media["rotated"])), None)
    streamed = [f.array.copy() for f in video.frames]
    np.testing.assert_array_equal(np.stack(streamed), np.stack([f.array for f in frames]))
    assert_owns_its_data(frames[-1].array)


def test_rotation_of_other_layouts_follows_numpy(media):
    class GrayProvider(_VideoObjectProvider):
        SUPPORTED_PIXEL_FORMATS = ["gray"]

    video = GrayProvider(0, "gray", 270, None, None)._get_data(av.open(str(media["mp4"])), (0, 0))
    array = next(video.frames).array
    reference = GrayProvider(0, "gray", None, None, None)._get_data(av.open(str(media["mp4"])), (0, 0))
    np.testing.assert_array_equal(array, np.rot90(next(reference.frames).array, k=3))
    assert (video.height, video.width) == array.shape == (64, 48)
    assert_owns_its_data(array)


def test_the_type_and_steps_are_looked_up_on_the_instance(media):
    calls = []

    class Custom(_VideoObjectProvider):
        FRAME_STREAM_TYPE = staticmethod(lambda **kwargs: kwargs)

        @staticmethod
        def _read_frame_rotation(video_stream):
            calls.append("rotation")
            return 180

    result = Custom(0, "rgb24", 90, None, None)._get_data(av.open(str(media["mp4"])), None)
    assert calls == ["rotation"]
    assert (result["height"], result["width"]) == (64, 48)  # 180 + 90 = 270
    assert next(result["frames"]).array.shape == (64, 48, 3)


# ---------------------------------------------------------------------------
# Frame threading: FFmpeg's decoder threads, unless the caller chose otherwise


def codec_of(container):
    return container.streams.video[0].codec_context


def single_threaded(container):
    codec_of(container).thread_type = "NONE"
    return container


@pytest.mark.parametrize("name", ["h264_gops", "mpeg4_gops"])
@pytest.mark.parametrize("roi", [None, (0, 400), (2300, 2700)], ids=["whole", "early", "late"])
@pytest.mark.parametrize("config", [dict(), dict(height=40, width=56, rotation=90), dict(pixel_format="bgr24",
                                                                                        rotation=270)],
                         ids=["source size", "resized and turned", "bgr24 turned"])
def test_frame_threads_deliver_the_single_threaded_frames(media, name, roi, config):
    container = av.open(str(media[name]))
    codec = codec_of(container)  # a closed container lists no stream
    threaded = list(provider(**config)._get_data(container, roi).frames)
    assert codec.thread_type.name == "AUTO"
    assert codec.thread_count > 1 or os.cpu_count() == 1
    single = list(provider(**config)._get_data(single_threaded(av.open(str(media[name]))), roi).frames)
    assert [(f.pts, f.dts) for f in threaded] == [(f.pts, f.dts) for f in single]
    assert all(np.array_equal(t.array, s.array) for t, s in zip(threaded, single))
    assert len(threaded) == {None: 90, (0, 400): 13, (2300, 2700): 13}[roi]


@pytest.mark.parametrize("setting, thread_type, thread_count", [
    (dict(), "AUTO", None),
    (dict(thread_type="NONE"), "NONE", None),
    (dict(thread_type="SLICE", thread_count=1), "SLICE", 1),
    (dict(thread_count=1), "SLICE", 1),
    (dict(thread_type="FRAME", thread_count=2), "FRAME", 2),
    (dict(thread_type="FRAME", thread_count=8), "FRAME", 8),  # more frames held back at the end
])
def test_the_callers_threading_is_kept(media, setting, thread_type, thread_count):
    container = av.open(str(media["h264_gops"]))
    codec = codec_of(container)
    for attribute, value in setting.items():
        setattr(codec, attribute, value)
    frames = list(provider()._get_data(container, None).frames)
    assert len(frames) == 90
    assert codec.thread_type.name == thread_type
    assert thread_count is None or codec.thread_count == thread_count


def test_a_codec_opened_by_the_caller_keeps_its_threading(media):
    container = av.open(str(media["h264_gops"]))
    codec = codec_of(container)
    next(container.decode(video=0))
    container.seek(0)
    frames = list(provider()._get_data(container, None).frames)
    assert codec.thread_type.name == "SLICE" and len(frames) == 90


def test_the_frame_generator_alone_chooses_frame_threads(media):
    container = av.open(str(media["mpeg4_gops"]))
    codec = codec_of(container)
    frames = decode_frames(container.streams.video[0], height=64, width=96)
    assert codec.thread_type.name == "SLICE"  # nothing happens before the first request
    assert len(list(frames)) == 90
    assert codec.thread_type.name == "AUTO"
