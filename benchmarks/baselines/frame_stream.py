"""Ways to get the frames of a video file as arrays without the frame stream, its yardstick.

Bare PyAV loops, as a caller would write them by hand, and the decoders of other
libraries (OpenCV, decord) when they are installed (the `bench` extra). Each reads
the frames of `region` (start, end) in milliseconds, both ends inclusive, or the
whole stream when it is None, to rgb24 arrays of (height, width), or the source size
when `size` is None. Each array stays bound until the next one is made, as the loop
variable of any consumer of a frame generator does.
"""

import av
import numpy as np

try:
    import cv2
except ImportError:
    cv2 = None
try:
    import decord
except ImportError:
    decord = None


def pyav_frames(path, thread_type=None, region=None):
    """The decoded PyAV frames of the region: seek, decode, cut by pts."""
    with av.open(path) as container:
        stream = container.streams.video[0]
        if thread_type:
            stream.codec_context.thread_type = thread_type
        start = end = None
        if region:
            start, end = (int(ms / 1000 / stream.time_base) for ms in region)
            container.seek(start, stream=stream, backward=True)
        for frame in container.decode(stream):
            if start is not None and frame.pts < start:
                continue
            if end is not None and frame.pts > end:
                break
            yield frame


def decode_arrays(path, thread_type=None, region=None, size=None):
    """Decodes, converts and reads every frame into an rgb24 array."""
    array = None
    for frame in pyav_frames(path, thread_type, region):
        height, width = size or (frame.height, frame.width)
        array = frame.reformat(height=height, width=width, format="rgb24").to_ndarray()
    return array.shape


def decode_arrays_dropping_each(path):
    """The same loop, dropping each array as soon as it is made."""
    for frame in pyav_frames(path):
        frame.reformat(height=frame.height, width=frame.width, format="rgb24").to_ndarray()


def decode_rotated_arrays(path, rotation, thread_type=None):
    """The first loop, each array turned counter-clockwise with NumPy and made contiguous."""
    array = None
    for frame in pyav_frames(path, thread_type):
        array = frame.reformat(height=frame.height, width=frame.width, format="rgb24").to_ndarray()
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


def opencv_arrays(path, region=None, size=None):
    """OpenCV's VideoCapture.read, converted from BGR to RGB (and resized) with cvtColor."""
    capture = cv2.VideoCapture(path)
    array = None
    try:
        if region:
            capture.set(cv2.CAP_PROP_POS_MSEC, region[0])
        while True:
            ok, image = capture.read()
            if not ok or (region and capture.get(cv2.CAP_PROP_POS_MSEC) > region[1]):
                break
            if size:
                image = cv2.resize(image, size[::-1], interpolation=cv2.INTER_LINEAR)
            array = cv2.cvtColor(image, cv2.COLOR_BGR2RGB)
    finally:
        capture.release()
    return array.shape


def decord_arrays(path, region=None, size=None):
    """decord's VideoReader with a thread per core (num_threads=0), frame by frame."""
    height, width = size or (-1, -1)
    reader = decord.VideoReader(path, ctx=decord.cpu(0), num_threads=0, height=height, width=width)
    first, last = 0, len(reader) - 1
    if region:
        times = reader.get_frame_timestamp(range(len(reader)))[:, 0] * 1000
        first = int(np.searchsorted(times, region[0]))
        last = int(np.searchsorted(times, region[1], side="right")) - 1
        reader.seek(first)
    array = None
    for _ in range(first, last + 1):
        array = reader.next().asnumpy()
    return array.shape
