"""The built-in sample: a few seconds of video with a moving pattern and a tone."""

import os
from fractions import Fraction
from pathlib import Path

import av
import numpy as np

WIDTH, HEIGHT, FPS, SECONDS = 320, 240, 30, 3
SAMPLE_RATE, TONE_HZ = 48000, 440.0


def cache_dir() -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
    return Path(base) / "velmora_types"


def pattern(index: int) -> np.ndarray:
    """Frame `index` of the sample: colour bands with a white square moving across."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    frame = np.empty((HEIGHT, WIDTH, 3), dtype=np.uint8)
    frame[..., 0] = (x * 255 // (WIDTH - 1)).astype(np.uint8)
    frame[..., 1] = (y * 255 // (HEIGHT - 1)).astype(np.uint8)
    frame[..., 2] = (index * 8) % 256
    left = (index * 6) % (WIDTH - 40)
    frame[100:140, left : left + 40] = 255
    return frame


def write_sample(path: Path) -> None:
    """Encodes the sample (MPEG-4 video and AAC audio in MP4) to path."""
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(".partial.mp4")
    with av.open(str(partial), "w") as container:
        video = container.add_stream("mpeg4", rate=FPS)
        video.width, video.height, video.pix_fmt = WIDTH, HEIGHT, "yuv420p"
        video.bit_rate = 800_000
        audio = container.add_stream("aac", rate=SAMPLE_RATE)
        audio.layout = "stereo"
        for index in range(FPS * SECONDS):
            frame = av.VideoFrame.from_ndarray(pattern(index), format="rgb24")
            frame.pts, frame.time_base = index, Fraction(1, FPS)
            container.mux(video.encode(frame))
        container.mux(video.encode())
        step = 1024
        t = np.arange(SAMPLE_RATE * SECONDS) / SAMPLE_RATE
        tone = (0.5 * np.sin(2 * np.pi * TONE_HZ * t)).astype(np.float32)
        for start in range(0, tone.size, step):
            chunk = tone[start : start + step]
            planes = np.stack([chunk, chunk * 0.5])
            block = av.AudioFrame.from_ndarray(np.ascontiguousarray(planes), format="fltp", layout="stereo")
            block.sample_rate, block.pts, block.time_base = SAMPLE_RATE, start, Fraction(1, SAMPLE_RATE)
            container.mux(audio.encode(block))
        container.mux(audio.encode())
    partial.replace(path)


def sample_path() -> Path:
    """The built-in sample's file, made on first use."""
    path = cache_dir() / "sample.mp4"
    if not path.exists():
        write_sample(path)
    return path
