"""The lazy frame stream against bare PyAV loops, on a 720p H.264 clip made here.

    PYTHONPATH=src python benchmarks/bench_frame_stream.py [--frames N]

Reports, in one run and as ratios (measured / reference, best of --repeat runs each,
interleaved; wall time, and CPU time of all threads, which other load on the machine
disturbs less): decoding every frame to rgb24 arrays against a bare PyAV loop, the same
turned by 90 degrees against the loop plus np.rot90(...).copy(), codec frame threading
on against off, and _get_data (one decoded frame) against opening the file and decoding
its first frame by hand.
"""

import argparse
import os
import tempfile

import av
import numpy as np
from baselines import frame_stream as baseline
from harness import compare
from velmora_types.frame_stream import _VideoObjectProvider

HEIGHT, WIDTH = 720, 1280


def make_clip(path, frames):
    """A 720p H.264 clip at 30 fps with moving gradients and some grain."""
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    grain = rng.integers(0, 24, (HEIGHT, WIDTH), dtype=np.uint8)
    with av.open(path, "w") as container:
        stream = container.add_stream("libx264", rate=30, options={"preset": "veryfast", "crf": "23"})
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


def decode_ours(path, rotation=None, thread_type=None):
    container = av.open(path)
    if thread_type:
        container.streams.video[0].codec_context.thread_type = thread_type
    video = _VideoObjectProvider(0, "rgb24", rotation, None, None)._get_data(container, None)
    for frame in video.frames:
        array = frame.array
    return array.shape


def get_data_only(path):
    container = av.open(path)
    _VideoObjectProvider(0, "rgb24", None, None, None)._get_data(container, None)
    container.close()


def check_same_frames(path):
    """Ours and the bare loop deliver the same arrays, with and without threading."""
    with av.open(path) as container:
        expected = [f.to_ndarray(format="rgb24") for f in container.decode(video=0)]
    for thread_type in (None, "AUTO"):
        container = av.open(path)
        if thread_type:
            container.streams.video[0].codec_context.thread_type = thread_type
        video = _VideoObjectProvider(0, "rgb24", 90, None, None)._get_data(container, None)
        got = [f.array for f in video.frames]
        assert len(got) == len(expected)
        assert all(np.array_equal(g, np.rot90(e)) for g, e in zip(got, expected)), thread_type


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=120)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "clip_720p.mp4")
        make_clip(path, args.frames)
        check_same_frames(path)
        rows = [
            ("decode to rgb24 arrays", lambda: decode_ours(path), lambda: baseline.decode_arrays(path)),
            ("decode to rgb24 vs a loop dropping each array", lambda: decode_ours(path),
             lambda: baseline.decode_arrays_dropping_each(path)),
            ("decode to rgb24, rotation 90", lambda: decode_ours(path, rotation=90),
             lambda: baseline.decode_rotated_arrays(path, 90)),
            ("decode, frame threading on (ours)", lambda: decode_ours(path, thread_type="AUTO"),
             lambda: decode_ours(path)),
            ("decode, frame threading on (bare loop)", lambda: baseline.decode_arrays(path, thread_type="AUTO"),
             lambda: baseline.decode_arrays(path)),
            ("_get_data (first frame only)", lambda: get_data_only(path),
             lambda: baseline.open_and_read_first_frame(path)),
        ]
        print(f"720p H.264, {args.frames} frames, {os.cpu_count()} CPUs, PyAV {av.__version__}; "
              f"best of {args.repeat} interleaved runs")
        return compare([(f"video: {name}", ours, reference, 1) for name, ours, reference in rows], repeat=args.repeat)


if __name__ == "__main__":
    main()
