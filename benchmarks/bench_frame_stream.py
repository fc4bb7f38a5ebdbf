"""The lazy frame stream against bare PyAV loops and other decoders, on 720p H.264 clips made here.

    PYTHONPATH=src python benchmarks/bench_frame_stream.py [--repeat N]

Two files, encoded on the first run into the temporary directory and reused: 10 s
and 60 s of 1280x720 at 30 fps. Reports, in one run and as ratios (measured /
reference, best of --repeat interleaved runs each, with the spread of single runs):
every frame of the 10-s clip and a 2-s region late in the 60-s file as rgb24 arrays,
against a bare PyAV loop with PyAV's default threading and with frame threading
("AUTO"), and against OpenCV and decord when they are installed (the `bench` extra);
the same at 224x224 and turned by 90 degrees; ours at thread_count 1, 2 and one per
core; and _get_data (one decoded frame) against decoding the first frame by hand.
Ours decodes on frame threads and the PyAV default does not, so read the wall-time
ratio; the CPU ratio shows what the threads cost in all.
"""

import argparse
import os
import tempfile
from pathlib import Path

import av
import numpy as np
from baselines import frame_stream as baseline
from harness import compare
from velmora_types.frame_stream import _VideoObjectProvider

HEIGHT, WIDTH = 720, 1280
RATE = 30
LATE_REGION = (50_000, 52_000)  # milliseconds, in the 60-s file
SMALL = (224, 224)


def make_clip(path, frames):
    """A 720p H.264 clip at 30 fps with moving gradients and some grain."""
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    grain = rng.integers(0, 24, (HEIGHT, WIDTH), dtype=np.uint8)
    with av.open(path, "w") as container:
        # One slice per frame, as cameras and the ffmpeg tool write H.264 by default (PyAV's
        # encoder would cut each frame into slices, which slice threads decode in parallel).
        stream = container.add_stream("libx264", rate=RATE, options={
            "preset": "veryfast", "crf": "23", "x264-params": "sliced-threads=0"})
        stream.height, stream.width, stream.pix_fmt = HEIGHT, WIDTH, "yuv420p"
        for index in range(frames):
            image = np.empty((HEIGHT, WIDTH, 3), np.uint8)
            image[..., 0] = (x + 8 * index) % 256
            image[..., 1] = (y + 4 * index) % 256
            image[..., 2] = ((x + y) // 4 + grain) % 256
            frame = av.VideoFrame.from_ndarray(image, format="rgb24")
            frame.pts = index
            container.mux(stream.encode(frame))
        container.mux(stream.encode())


def media_file(seconds):
    path = Path(tempfile.gettempdir()) / f"velmora_bench_video_720p_{seconds}s_one_slice.mp4"
    if not path.exists():
        partial = path.with_suffix(".part.mp4")
        make_clip(str(partial), seconds * RATE)
        partial.rename(path)
    return str(path)


def open_with_threads(path, thread_type=None, thread_count=None):
    """The file opened, with the caller's own threading when one is given."""
    container = av.open(path)
    codec = container.streams.video[0].codec_context
    if thread_type:
        codec.thread_type = thread_type
    if thread_count is not None:
        codec.thread_count = thread_count
    return container


def decode_ours(path, roi=None, rotation=None, size=None, **threading):
    height, width = size or (None, None)
    video = _VideoObjectProvider(0, "rgb24", rotation, height, width)._get_data(
        open_with_threads(path, **threading), roi)
    for frame in video.frames:
        array = frame.array
    return array.shape


def get_data_only(path, **threading):
    container = open_with_threads(path, **threading)
    _VideoObjectProvider(0, "rgb24", None, None, None)._get_data(container, None)
    container.close()


def check_same_frames(path):
    """Ours on frame threads delivers the arrays of ours on one thread and of the bare loop."""
    count = 0
    threaded = _VideoObjectProvider(0, "rgb24", 90, None, None)._get_data(av.open(path), None).frames
    single = _VideoObjectProvider(0, "rgb24", 90, None, None)._get_data(
        open_with_threads(path, thread_type="NONE"), None).frames
    with av.open(path) as container:
        for ours, one_thread, frame in zip(threaded, single, container.decode(video=0), strict=True):
            expected = np.rot90(frame.to_ndarray(format="rgb24"))
            assert np.array_equal(ours.array, expected) and np.array_equal(one_thread.array, expected)
            count += 1
    return count


def against_others(label, path, ours, region=None, size=None, goals=("", "", "")):
    """Rows of `ours` against the bare loop on one decoder thread, with PyAV's default
    threading (slice threads, which pay only on a file encoded in slices) and with frame
    threads, and against each other decoder installed, all reading the same frames."""
    single_goal, threaded_goal, peer_goal = goals
    rows = [
        (f"{label}: vs bare loop, one thread{single_goal}", ours,
         lambda: baseline.decode_arrays(path, "NONE", region=region, size=size)),
        (f"{label}: vs bare loop, PyAV default", ours, lambda: baseline.decode_arrays(path, region=region, size=size)),
        (f"{label}: vs bare loop, frame threads{threaded_goal}", ours,
         lambda: baseline.decode_arrays(path, "AUTO", region=region, size=size)),
    ]
    if baseline.cv2:
        rows.append((f"{label}: vs OpenCV{peer_goal}", ours, lambda: baseline.opencv_arrays(path, region, size)))
    if baseline.decord:
        rows.append((f"{label}: vs decord{peer_goal}", ours, lambda: baseline.decord_arrays(path, region, size)))
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)
    clip, long_file = media_file(10), media_file(60)
    frames = check_same_frames(clip)
    rows = [
        *against_others("10 s", clip, lambda: decode_ours(clip),
                        goals=(" (goal <= 0.6)", " (goal <= 1.05)", " (goal < 1)")),
        ("10 s: vs bare loop dropping each array", lambda: decode_ours(clip),
         lambda: baseline.decode_arrays_dropping_each(clip)),
        *against_others("2 s of 60 s", long_file, lambda: decode_ours(long_file, roi=LATE_REGION), region=LATE_REGION),
        *against_others("10 s to 224x224", clip, lambda: decode_ours(clip, size=SMALL), size=SMALL),
    ]
    rows += [
        ("10 s turned 90: vs loop + rot90 copy (goal <= 0.5)", lambda: decode_ours(clip, rotation=90),
         lambda: baseline.decode_rotated_arrays(clip, 90)),
        ("10 s turned 90: vs the same, frame threads", lambda: decode_ours(clip, rotation=90),
         lambda: baseline.decode_rotated_arrays(clip, 90, "AUTO")),
    ]
    for count in sorted({2, os.cpu_count()}):
        rows.append((f"10 s: ours, thread_count {count} vs 1",
                     lambda count=count: decode_ours(clip, thread_type="AUTO", thread_count=count),
                     lambda: decode_ours(clip, thread_type="AUTO", thread_count=1)))
    rows += [
        ("10 s: ours, thread_count 0 (auto) vs 1", lambda: decode_ours(clip),
         lambda: decode_ours(clip, thread_type="AUTO", thread_count=1)),
        ("_get_data (first frame) vs by hand", lambda: get_data_only(clip),
         lambda: baseline.open_and_read_first_frame(clip)),
        ("_get_data, frame threads vs one thread", lambda: get_data_only(clip),
         lambda: get_data_only(clip, thread_type="NONE")),
    ]
    print(f"720p H.264: {frames} frames and a 2-s region of a 60-s file; {os.cpu_count()} CPUs, "
          f"PyAV {av.__version__}, OpenCV {getattr(baseline.cv2, '__version__', 'not installed')}, "
          f"decord {getattr(baseline.decord, '__version__', 'not installed')}; "
          f"best of {args.repeat} interleaved runs")
    return compare([(f"video: {name}", ours, reference, 1) for name, ours, reference in rows], repeat=args.repeat)


if __name__ == "__main__":
    main()
