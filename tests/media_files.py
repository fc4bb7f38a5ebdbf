"""Small media files written by PyAV, the ffmpeg command-line tool as reference, and checks on
containers, shared by the media tests."""

import functools
import os
import shutil
import subprocess
from fractions import Fraction
from types import SimpleNamespace

import av
import numpy as np


def tone_frames(rate=16000, layout="stereo", seconds=0.5, tone=220):
    """A tone per channel (tone, 2 * tone, ...) in 1024-sample fltp frames."""
    channels = av.AudioLayout(layout).nb_channels
    t = np.arange(int(rate * seconds)) / rate
    samples = np.stack([0.5 * np.sin(2 * np.pi * tone * (c + 1) * t) for c in range(channels)]).astype(np.float32)
    for start in range(0, samples.shape[1], 1024):
        frame = av.AudioFrame.from_ndarray(np.ascontiguousarray(samples[:, start : start + 1024]), format="fltp", layout=layout)
        frame.sample_rate, frame.pts, frame.time_base = rate, start, Fraction(1, rate)
        yield frame


def pattern_frames(frames=8, size=(32, 48), shade=0):
    """rgb24 frames whose colours change with the index (and with `shade` between files)."""
    height, width = size
    y, x = np.mgrid[0:height, 0:width]
    for index in range(frames):
        image = np.stack([x * 5 + shade, y * 7, np.full_like(x, index * 29)], axis=-1) % 256
        frame = av.VideoFrame.from_ndarray(image.astype(np.uint8), format="rgb24")
        frame.pts = index
        yield frame


def add_video_stream(container, size=(32, 48), codec="mpeg4"):
    stream = container.add_stream(codec, rate=25)
    stream.height, stream.width, stream.pix_fmt = *size, "yuv420p"
    return stream


def encode_all(container, stream, frames):
    for frame in frames:
        container.mux(stream.encode(frame))
    container.mux(stream.encode(None))


def write_audio(path, rate=16000, layout="stereo", seconds=0.5, codec="pcm_s16le", tone=220):
    """A tone per channel (tone, 2 * tone, ...) in 1024-sample frames."""
    with av.open(str(path), "w") as container:
        stream = container.add_stream(codec, rate=rate, layout=layout)
        encode_all(container, stream, tone_frames(rate, layout, seconds, tone))
    return str(path)


def write_video(path, frames=8, size=(32, 48), codec="mpeg4", shade=0):
    """Frames whose colours change with the index (and with `shade` between files)."""
    with av.open(str(path), "w") as container:
        encode_all(container, add_video_stream(container, size, codec), pattern_frames(frames, size, shade))
    return str(path)


def write_movie(path, layout="stereo", frames=10, video_frames=True):
    """A video stream of `frames` frames at 25 fps (none without `video_frames`) and an AAC soundtrack as long."""
    with av.open(str(path), "w") as container:
        video = add_video_stream(container)
        audio = container.add_stream("aac", rate=48000, layout=layout)
        encode_all(container, audio, tone_frames(48000, layout, frames / 25))
        encode_all(container, video, pattern_frames(frames) if video_frames else [])
    return str(path)


# From FFmpeg 9 on, the ffmpeg tool drops the AAC encoder's padding at the end of an MP4
# stream; libavcodec 8, which PyAV 18 decodes with, delivers the whole last frame. Where a
# test compares such a stream with the tool, ours may run up to one frame longer.
AAC_FRAME = 1024


def cut_to_reference(ours, reference, padded_end):
    """`ours` cut to the length of the tool's `reference` (samples on the last axis), once it
    is checked to be as long or, with `padded_end`, less than one AAC frame longer."""
    extra = ours.shape[-1] - reference.shape[-1]
    assert extra == 0 or (padded_end and 0 < extra < AAC_FRAME), (ours.shape, reference.shape)
    return ours[..., : reference.shape[-1]]


class OnlyIter:
    """An iterable with nothing but __iter__ (no length, no indexing, not an iterator)."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


class IterFails:
    """An iterable whose __iter__ raises."""

    def __init__(self, items):
        pass

    def __iter__(self):
        raise LookupError("no iterator today")


# The shapes in which a caller's object may hand over its items: whatever iter()
# accepts has to work where the code iterates it, and an __iter__ that raises
# has to come out as that error.
ITERABLE_SHAPES = {
    "list": list,
    "tuple": tuple,
    "generator": lambda items: (item for item in items),
    "iterator": iter,
    "only __iter__": OnlyIter,
    "__iter__ raises": IterFails,
}


class StandInContainer:
    """A stand-in audio container: one stereo s16 stream at 8000 Hz whose demuxer and packets hand out
    their packets and frames in the given shapes."""

    def __init__(self, packets, packet_shape, frame_shape):
        codec = SimpleNamespace(name="pcm_s16le", format=SimpleNamespace(name="s16"), sample_rate=8000)
        self.stream = SimpleNamespace(layout=av.AudioLayout("stereo"), codec_context=codec)
        self.streams = SimpleNamespace(audio=[self.stream])
        self.packets = [SimpleNamespace(decode=lambda frames=frames: frame_shape(frames)) for frames in packets]
        self.packet_shape = packet_shape

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def demux(self, stream):
        return self.packet_shape(self.packets)


def is_closed(container):
    """True once the container has been closed (PyAV refuses to read from it)."""
    try:
        next(container.demux())
    except AssertionError:
        return True
    return False


@functools.cache
def ffmpeg_tool():
    """The ffmpeg command-line tool: the one on PATH, else the one the test extra installs
    (imageio-ffmpeg). VELMORA_IGNORE_SYSTEM_FFMPEG=1 passes over PATH, so that a run proves
    the tests need no tool installed by hand."""
    on_path = None if os.environ.get("VELMORA_IGNORE_SYSTEM_FFMPEG") == "1" else shutil.which("ffmpeg")
    if on_path:
        return on_path
    import imageio_ffmpeg

    return imageio_ffmpeg.get_ffmpeg_exe()


def ffmpeg(*arguments):
    """Run the ffmpeg tool (overwriting outputs, no terminal input) and return what it writes to stdout."""
    command = [ffmpeg_tool(), "-v", "error", "-nostdin", "-y", *map(str, arguments)]
    result = subprocess.run(command, capture_output=True)
    if result.returncode:
        raise RuntimeError(f"{' '.join(command)} failed: {result.stderr.decode(errors='replace').strip()}")
    return result.stdout


def ffmpeg_samples(path, channels, *options, fmt="f32le", dtype=np.float32):
    """The samples the ffmpeg tool decodes (after `options`), as rows of channels."""
    raw = ffmpeg("-i", path, *options, "-f", fmt, "-")
    return np.frombuffer(raw, dtype).reshape(-1, channels).T


def ffmpeg_frames(path, height, width, *options):
    """The frames the ffmpeg tool decodes (after `options`), as rgb24 arrays."""
    raw = ffmpeg("-i", path, *options, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-")
    return np.frombuffer(raw, np.uint8).reshape(-1, height, width, 3)
