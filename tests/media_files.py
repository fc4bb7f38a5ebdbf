"""Small media files written by PyAV, and checks on containers, shared by the media tests."""

from fractions import Fraction

import av
import numpy as np


def write_audio(path, rate=16000, layout="stereo", seconds=0.5, codec="pcm_s16le", tone=220):
    """A tone per channel (tone, 2 * tone, ...) in 1024-sample frames."""
    channels = av.AudioLayout(layout).nb_channels
    t = np.arange(int(rate * seconds)) / rate
    samples = np.stack([0.5 * np.sin(2 * np.pi * tone * (c + 1) * t) for c in range(channels)]).astype(np.float32)
    with av.open(str(path), "w") as container:
        stream = container.add_stream(codec, rate=rate, layout=layout)
        for start in range(0, samples.shape[1], 1024):
            frame = av.AudioFrame.from_ndarray(
                np.ascontiguousarray(samples[:, start : start + 1024]), format="fltp", layout=layout
            )
            frame.sample_rate, frame.pts, frame.time_base = rate, start, Fraction(1, rate)
            container.mux(stream.encode(frame))
        container.mux(stream.encode(None))
    return str(path)


def write_video(path, frames=8, size=(32, 48), codec="mpeg4", shade=0):
    """Frames whose colours change with the index (and with `shade` between files)."""
    height, width = size
    y, x = np.mgrid[0:height, 0:width]
    with av.open(str(path), "w") as container:
        stream = container.add_stream(codec, rate=25)
        stream.height, stream.width, stream.pix_fmt = height, width, "yuv420p"
        for index in range(frames):
            image = np.stack([x * 5 + shade, y * 7, np.full_like(x, index * 29)], axis=-1) % 256
            frame = av.VideoFrame.from_ndarray(image.astype(np.uint8), format="rgb24")
            frame.pts = index
            container.mux(stream.encode(frame))
        container.mux(stream.encode())
    return str(path)


def is_closed(container):
    """True once the container has been closed (PyAV refuses to read from it)."""
    try:
        next(container.demux())
    except AssertionError:
        return True
    return False
