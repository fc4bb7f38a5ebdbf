"""Every operation, repeated many times, keeps memory flat and leaves no file descriptor open.

Memory is watched three ways after a warm-up round: the interpreter's allocated
blocks (a leaked object is at least one block), the C heap's bytes in use (a
leaked C++ object or array buffer), and the resident set size (anything mapped).
Set VELMORA_LONG_TESTS=1 for the full counts: 100,000 calls per operation and
1,000 per media operation.
"""

import ctypes
import faulthandler
import gc
import os
import sys
from fractions import Fraction
from pathlib import Path

import av
import numpy as np
import pytest

from velmora_types import body_keypoints as bk
from velmora_types import frame_stream as fs
from velmora_types import head_landmarks as hl
from velmora_types import scalar_measure as sm
from velmora_types import sound_signal as ss
from velmora_types import spoken_words as sw
from media_files import is_closed

LONG = os.environ.get("VELMORA_LONG_TESTS") == "1"


def _sanitized():
    """True under AddressSanitizer, whose quarantine holds freed memory back."""
    return hasattr(ctypes.CDLL(None), "__asan_init")


SANITIZED = _sanitized()
CALLS = 100_000 if LONG else (1_000 if SANITIZED else 20_000)
MEDIA_CALLS = 1_000 if LONG else (20 if SANITIZED else 300)
ROTATED_MP4 = Path(__file__).parent / "data" / "frame_stream_rotated.mp4"


# ---------------------------------------------------------------------------
# Measuring


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _MallInfo2


def heap_bytes():
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


def growth(operation, calls):
    """(blocks, heap bytes, RSS bytes) gained over `calls` calls after a warm-up: the
    smaller of two rounds for each, since a leak grows in every round while the
    allocator's one-off moves (a new arena, a page touched late) do not."""
    for _ in range(max(calls // 5, 100)):
        operation()
    rounds = []
    for _ in range(2):
        gc.collect()
        before = sys.getallocatedblocks(), heap_bytes(), rss_bytes()
        for _ in range(calls):
            operation()
        gc.collect()
        after = sys.getallocatedblocks(), heap_bytes(), rss_bytes()
        rounds.append([b - a for a, b in zip(before, after)])
    return tuple(map(min, *rounds))


def assert_flat(operation, calls, heap_per_call=8):
    gc.collect()  # files left to the collector by earlier tests close now, not during the count
    fds = open_fds()
    blocks, heap, rss = growth(operation, calls)
    assert open_fds() == fds
    if SANITIZED:
        return  # the sanitizer's allocator keeps its own books
    # A leaked object costs at least one block, anything else at least 32 heap bytes.
    assert blocks < calls // 10 + 200, f"{blocks} interpreter blocks gained over {calls} calls"
    assert heap < heap_per_call * calls + 64 * 1024, f"{heap} heap bytes gained over {calls} calls"
    assert rss < 8 * 1024 * 1024, f"resident set grew by {rss} bytes over {calls} calls"


def refused(call, *errors):
    """An operation that must fail with one of `errors`."""

    def operation():
        try:
            call()
        except errors:
            return
        raise AssertionError("no error raised")

    return operation


# ---------------------------------------------------------------------------
# The dictionary-form modules and the data objects


def _contour(x):
    return {"points": [[x, x + 1.0], [x + 2.0, x + 3.0]], "threshold": 0.5}


POSE = dict(
    bbox_array=np.arange(12.0).reshape(3, 4),
    pose_array=np.arange(27.0).reshape(3, 3, 3),
    timestamps=[0, 40, 80, 120, 160],
    valid_times=[True, False, True, True, False],
    pose_mapping={"nose": 0, "left_eye": 1, "right_eye": 2},
    bbox_features=["x1", "y1", "x2", "y2"],
    pose_features=["x", "y", "score"],
    body_contours=[[_contour(1)], [], [_contour(5), _contour(9)]],
    source_width=640,
    source_height=480,
)
POSE_DICT = bk.PoseObject(**POSE).to_dict()

FACE = dict(
    face_array=np.arange(45.0).reshape(5, 3, 3),
    timestamps=np.array([0, 40, 80, 120, 160]),
    blendshapes_array=np.zeros((5, 2)),
    rotation_array=np.ones((5, 3), np.float32),
    blendshapes_features=["NEUTRAL", "BROW_DOWN_LEFT"],
    face_features=["x", "y", "z"],
    rotation_features=["pitch", "yaw", "roll"],
)
FACE_DICT = hl.FaceObject(**FACE).to_dict()

TRANSCRIPT_DICT = {
    "words": ["Hello", "from", "Paris"],
    "timestamps": [(0, 400), (500, 800), (900, 1300)],
    "language_code": "en",
    "named_entities": [{"entity_type": "LOC", "start": 11, "end": 16, "score": 0.9}],
}

METRIC_DICT = {"name": "speed", "value": 2.5, "unit": "m/s", "description": "walking speed"}


def read_all(obj, names):
    return [getattr(obj, name) for name in names] + [str(obj), repr(obj)]


def pose_build():
    pose = bk.PoseObject(**POSE)
    read_all(pose, POSE)
    pose.pose_array["left_eye"]
    pose.pose_array[["nose", "right_eye"]]
    pose[40:130]
    assert pose == bk.PoseObject(**POSE)
    bk.PoseObject.check_body_keypoints(pose, ["nose"])
    for contours in pose.body_contours:
        for contour in contours:
            dict(contour), contour.to_dict()
    return pose.to_dict()


def face_build():
    face = hl.FaceObject(**FACE)
    read_all(face, FACE)
    return face.to_dict()


def transcript_build():
    transcript = sw.TranscriptObject(**TRANSCRIPT_DICT)
    read_all(transcript, [*TRANSCRIPT_DICT, "text"])
    sw.NamedEntity(entity_type="LOC", start=0, end=5, score=0.5)
    return transcript.to_dict()


def metric_build():
    metric = sm.MetricObject(**METRIC_DICT)
    read_all(metric, METRIC_DICT)
    return metric.to_dict()


AUDIO = dict(audio_array=np.zeros((2, 64), np.float32), timestamps=[(0, 0), (32, 32)], time_base=(1, 8000),
             sampling_rate=8000, sample_format="fltp", codec_name="aac", layout="stereo")


def audio_build():
    return read_all(ss.AudioObject(**AUDIO), AUDIO)


FRAME = fs.VideoFrame(array=np.zeros((4, 4, 3), np.uint8), pts=0, dts=None)
VIDEO = dict(frames=[FRAME, FRAME], framerate=Fraction(30000, 1001), pixel_format="rgb24", height=4, width=4,
             time_base=(1, 30), codec_name="h264", bit_rate=1000, duration=2)


def video_build():
    video = fs.VideoObject(**VIDEO)
    list(video.frames)
    return read_all(video, [name for name in VIDEO if name != "frames"])


def audio_lookups():
    ss._AudioObjectProvider._get_format_info("s16p")
    ss._AudioObjectProvider._get_layout_channels("stereo")
    ss._AudioObjectProvider._calculate_weighted_pts([(0, 1024), (1024, 1024)])


OPERATIONS = {
    "pose build, read, slice, compare": pose_build,
    "pose provider": lambda: bk._PoseObjectProvider()._get_data(POSE_DICT, (40, 120)).to_dict(),
    "pose refused": refused(lambda: bk.PoseObject(**{**POSE, "body_contours": [[], []]}), ValueError),
    "pose contour refused": refused(lambda: bk.PoseObject(**{**POSE, "body_contours": [[{"points": [], "area": 1}]] * 3}),
                                    TypeError),
    "pose array refused": refused(lambda: bk.PoseObject(**{**POSE, "pose_array": [[[1.0]], [[1.0, 2.0]]]}), ValueError),
    "pose provider refused": refused(lambda: bk._PoseObjectProvider()._get_data({"pose_array": []}, None), ValueError),
    "pose keypoint check refused": refused(
        lambda: bk.PoseObject.check_body_keypoints(bk.PoseObject(**POSE), ["tail"]), KeyError),
    "face build and read": face_build,
    "face provider": lambda: hl._FaceObjectProvider()._get_data(FACE_DICT, (40, 120)).to_dict(),
    "face refused": refused(lambda: hl.FaceObject(**{**FACE, "rotation_array": np.zeros((5, 4))}), ValueError),
    "transcript build and read": transcript_build,
    "transcript provider": lambda: sw._TranscriptObjectProvider()._get_data(TRANSCRIPT_DICT, (450, 1300)).to_dict(),
    "transcript refused": refused(
        lambda: sw.TranscriptObject(["a", "b"], [(0, 10), (20, 15)], "en", None), ValueError),
    "entity refused": refused(
        lambda: sw.TranscriptObject(["a"], [(0, 1)], "en", [{"entity_type": "X", "start": 0}]), TypeError),
    "metric build and read": metric_build,
    "metric provider": lambda: sm._MetricObjectProvider()._get_data(METRIC_DICT, None).to_dict(),
    "metric refused": refused(lambda: sm._MetricObjectProvider()._get_data({"name": "x"}, None), ValueError),
    "audio object build and read": audio_build,
    "audio object refused": refused(lambda: ss.AudioObject(**{**AUDIO, "time_base": (1, 0)}), ZeroDivisionError),
    "audio lookups": audio_lookups,
    "audio lookup refused": refused(lambda: ss._AudioObjectProvider._get_format_info("u8"), ValueError),
    "video object build and read": video_build,
    "video object refused": refused(lambda: fs.VideoObject(**{**VIDEO, "time_base": (1, 0)}), ZeroDivisionError),
}


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_repeated_operation_keeps_memory_flat(operation):
    assert_flat(operation, CALLS)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps its own books")
@pytest.mark.parametrize("leak, message", [
    (lambda kept: kept.append(object()), "interpreter blocks"),
    (lambda kept: _libc.malloc(40), "heap bytes"),  # a C allocation never freed
])
def test_the_measure_sees_a_leak(leak, message):
    kept = []
    with pytest.raises(AssertionError, match=message):
        assert_flat(lambda: leak(kept), 2_000)


# ---------------------------------------------------------------------------
# Media


def write_audio(path, codec, rate, layout, seconds=0.25):
    channels = av.AudioLayout(layout).nb_channels
    with av.open(str(path), "w") as out:
        stream = out.add_stream(codec, rate=rate, layout=layout)
        for start in range(0, int(rate * seconds), 1024):
            t = (start + np.arange(1024)) / rate
            tone = (0.3 * np.sin(2 * np.pi * 440 * t) * 32767).astype(np.int16)
            frame = av.AudioFrame.from_ndarray(np.tile(tone, (1, channels)), format="s16", layout=layout)
            frame.sample_rate, frame.pts = rate, start
            out.mux(stream.encode(frame))
        out.mux(stream.encode(None))
    return str(path)


def write_video(path, frames=5, size=(16, 24)):
    with av.open(str(path), "w") as out:
        stream = out.add_stream("libx264", rate=30)
        stream.height, stream.width, stream.pix_fmt = *size, "yuv420p"
        for index in range(frames):
            image = np.full((*size, 3), index * 40, np.uint8)
            frame = av.VideoFrame.from_ndarray(image, format="rgb24")
            frame.pts = index
            out.mux(stream.encode(frame))
        out.mux(stream.encode())
    return str(path)


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    root = tmp_path_factory.mktemp("leaks")
    return {
        "wav": write_audio(root / "mono.wav", "pcm_s16le", 8000, "mono"),
        "m4a": write_audio(root / "stereo.m4a", "aac", 16000, "stereo"),
        "surround": write_audio(root / "surround.m4a", "aac", 16000, "5.1", seconds=0.1),
        "u8": write_audio(root / "u8.wav", "pcm_u8", 8000, "mono"),
        "mp4": write_video(root / "small.mp4"),
        "rotated": str(ROTATED_MP4),
    }


def audio_read(path, roi=None, *options, provider=ss._AudioObjectProvider, stream_index=0):
    return provider(stream_index, *(options or (None, None, None, None)))._get_data(av.open(path), roi)


class FailingReader(ss._AudioObjectProvider):
    @staticmethod
    def _read_frames(frames, start, end):
        next(iter(frames))
        raise RuntimeError("reader failed")


def failing(error, read):
    """A media operation on a path that must fail with `error`."""
    return lambda path: refused(lambda: read(path), error)()


AUDIO_PATHS = {
    "whole stream": ("wav", audio_read),
    "region, grouped and resampled": ("m4a", lambda path: audio_read(path, (20, 200), 8000, "s16", "mono", 2048)),
    "staged reader": ("m4a", lambda path: audio_read(path, (0, 100), None, "flt", None, None)),
    "empty region": ("wav", failing(ValueError, lambda path: audio_read(path, (5000, 6000)))),
    "unsupported layout": ("surround", failing(ValueError, audio_read)),
    "unsupported format": ("u8", failing(ValueError, audio_read)),
    "missing stream": ("wav", failing(IndexError, lambda path: audio_read(path, stream_index=1))),
    "failing stage": ("m4a", failing(RuntimeError, lambda path: audio_read(path, provider=FailingReader))),
}


@pytest.mark.parametrize("name", AUDIO_PATHS)
def test_audio_provider_closes_and_keeps_memory_flat(media, monkeypatch, name):
    source, read = AUDIO_PATHS[name]
    path = media[source]
    opened = []
    real_open = av.open
    monkeypatch.setattr(av, "open", lambda *args: opened.append(real_open(*args)) or opened[-1])
    read(path)
    assert len(opened) == 1 and is_closed(opened[0]), "the provider left its container open"
    monkeypatch.undo()
    assert_flat(lambda: read(path), MEDIA_CALLS)


def video_get_from(container, roi=None, rotation=None):
    return fs._VideoObjectProvider(0, "rgb24", rotation, None, None)._get_data(container, roi)


def video_get(path, roi=None, rotation=None):
    return video_get_from(av.open(path), roi, rotation)


def video_all_frames(path, rotation=None):
    video = video_get(path, rotation=rotation)
    assert list(video.frames)


def video_region(path):
    video = video_get(path, roi=(0, 40))  # ends at a frame past the region
    assert len(list(video.frames)) == 2


def video_abandoned(path):
    """Stopped early: the container is the caller's, and dropping everything frees it."""
    next(video_get(path).frames)
    gc.collect(0)  # an unclosed PyAV container and its streams refer to each other


def video_in_a_cycle(path):
    """A frame generator that its own container refers to is freed by the collector."""
    container = av.open(path)
    frames = fs._VideoObjectProvider._decode_frames(container.streams.video[0], 0, 10**9, 90, "rgb24", 16, 24)
    next(frames)
    container.metadata["frames"] = frames
    del container, frames
    gc.collect(0)


class Enough(Exception):
    pass


def video_consumer_raises(path):
    """The loop over the frames ends in an exception; the caller closes its container."""
    with av.open(path) as container:
        try:
            for index, frame in enumerate(video_get_from(container).frames):
                if index == 1:
                    raise Enough
        except Enough:
            pass


def video_closed_by_caller(path):
    container = av.open(path)
    frames = fs._VideoObjectProvider(0, "bgr24", 90, 8, 12)._get_data(container, None).frames
    next(frames)
    frames.close()
    container.close()


def video_refused(error, *configuration):
    """_get_data failing with `error`; the container is then the caller's to close."""

    def operation(path):
        with av.open(path) as container:
            provider = fs._VideoObjectProvider(*configuration)
            refused(lambda: provider._get_data(container, None), error)()

    return operation


def recorded_rotation(path):
    with av.open(path) as container:
        fs._VideoObjectProvider._read_frame_rotation(container.streams.video[0])


VIDEO_PATHS = {
    "every frame": ("mp4", video_all_frames),
    "every frame, turned": ("mp4", lambda path: video_all_frames(path, rotation=270)),
    "recorded rotation": ("rotated", video_all_frames),
    "region": ("mp4", video_region),
    "abandoned generator": ("mp4", video_abandoned),
    "closed by the caller": ("mp4", video_closed_by_caller),
    "consumer raises": ("mp4", video_consumer_raises),
    "in a cycle with its container": ("mp4", video_in_a_cycle),
    "unsupported pixel format": ("mp4", video_refused(ValueError, 0, "yuv420p", None, None, None)),
    "no video stream": ("wav", video_refused(IndexError, 0, "rgb24", None, None, None)),
}


@pytest.mark.parametrize("name", VIDEO_PATHS)
def test_video_provider_keeps_memory_and_descriptors_flat(media, name):
    source, operation = VIDEO_PATHS[name]
    path = media[source]
    assert_flat(lambda: operation(path), MEDIA_CALLS)


def process_threads():
    return len(os.listdir("/proc/self/task"))


@pytest.fixture
def hang_fails():
    """A test stuck for two minutes fails with every thread's traceback instead of hanging."""
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.mark.parametrize("name", VIDEO_PATHS)
def test_video_decoder_threads_end_with_their_stream(media, hang_fails, name):
    # Frames are decoded on FFmpeg's threads; they must end however the frames end.
    source, operation = VIDEO_PATHS[name]
    operation(media[source])
    gc.collect()
    before = process_threads()
    for _ in range(20):
        operation(media[source])
    gc.collect()
    assert process_threads() == before


@pytest.mark.parametrize(
    "source, operation",
    [
        ("wav", lambda path: audio_read(path, (0, 50))),
        ("mp4", recorded_rotation),
        ("mp4", video_abandoned),
    ],
    ids=["audio region", "recorded rotation", "abandoned frames"],
)
def test_decoding_stopped_half_way_releases_the_demuxer(media, source, operation):
    # An abandoned PyAV demuxer that is dropped without close() keeps its read packet.
    path = media[source]
    assert_flat(lambda: operation(path), 3 * MEDIA_CALLS, heap_per_call=16)


@pytest.mark.parametrize("roi", [None, (0, 40)])
def test_completed_frame_generator_closes_the_container(media, roi):
    container = av.open(media["mp4"])
    video = fs._VideoObjectProvider(0, "rgb24", None, None, None)._get_data(container, roi)
    list(video.frames)
    assert is_closed(container)
