"""Bare PyAV loops that decode a video file into frame arrays, the yardstick of the frame stream."""

import av
import numpy as np


def decode_arrays(path, thread_type=None):
    """Decodes, converts and reads every frame into an rgb24 array, as a caller would by hand.

    Each array stays bound until the next one is made, as the loop variable of any
    consumer of a frame generator does.
    """
    with av.open(path) as container:
        stream = container.streams.video[0]
        if thread_type:
            stream.codec_context.thread_type = thread_type
        height, width = stream.height, stream.width
        for frame in container.decode(stream):
            array = frame.reformat(height=height, width=width, format="rgb24").to_ndarray()
    return array.shape


def decode_arrays_dropping_each(path):
    """The same loop, dropping each array as soon as it is made."""
    with av.open(path) as container:
        stream = container.streams.video[0]
        height, width = stream.height, stream.width
        for frame in container.decode(stream):
            frame.reformat(height=height, width=width, format="rgb24").to_ndarray()


def decode_rotated_arrays(path, rotation):
    """The first loop, each array turned counter-clockwise with NumPy and made contiguous."""
    with av.open(path) as container:
        stream = container.streams.video[0]
        height, width = stream.height, stream.width
        for frame in container.decode(stream):
            array = frame.reformat(height=height, width=width, format="rgb24").to_ndarray()
            array = np.rot90(array, k=rotation // 90, axes=(0, 1)).copy()
    return array.shape


def open_and_read_first_frame(path):
    """Opens the file, decodes its first frame, reads its rotation and seeks back to the start."""
    container = av.open(path)
    stream = container.streams.video[0]
    rotation = next(container.decode(stream)).rotation
    container.seek(0)
    container.close()
    return rotation
