"""Plain PyAV loops that the audio provider is measured against."""

import av
import numpy as np


def decode_only(path):
    """The floor: decode every frame of the audio stream and keep nothing."""
    with av.open(path) as container:
        for _ in container.decode(audio=0):
            pass


def decode_and_resample(path, rate, layout):
    """Decode every frame and pass it through an AudioResampler (flushed at the end)."""
    resampler = av.AudioResampler(format="fltp", layout=layout, rate=rate)
    with av.open(path) as container:
        for frame in container.decode(audio=0):
            resampler.resample(frame)
        resampler.resample(None)


def collect_samples(path):
    """What a user would write: decode, to_ndarray per frame, concatenate, scale to float32."""
    with av.open(path) as container:
        chunks = [frame.to_ndarray() for frame in container.decode(audio=0)]
    samples = np.concatenate(chunks, axis=1)
    return samples.astype(np.float32) / 1.0
