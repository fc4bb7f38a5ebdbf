"""`extract` on a 2-worker LocalCluster (as `extract` makes it) against a plain serial loop over the providers in one process.

    PYTHONPATH=src python benchmarks/bench_corpus.py [--files 40] [--rounds 3] [--cache DIR]

The corpus: --files files of 10 s of 854x480 H.264 at 30 fps with a stereo AAC track, made
once and kept in --cache (default: a folder in the system's temporary folder). Both sides
write audio.npy, audio_timestamps.npy and frames.npy (every 10th frame) per file, and the
arrays are checked to be the same. Rounds are interleaved; each round prints its files/s.
The serial loop decodes video with FFmpeg's frame threads (the providers' default, one per
core); the same loop with one decoder thread is shown too, for the parallel efficiency
of the workers (each of which decodes with one thread).

The work of `extract` runs in the worker processes, so the harness's CPU time of this
process says nothing about it: wall time is compared here. The scheduler overhead per file
is the worker time a file costs beyond the task's own time (its row's `seconds`):
wall time x workers / files - mean task time.
"""

import argparse
import os
import shutil
import statistics
import tempfile
import time
from fractions import Fraction
from pathlib import Path

import av
import numpy as np
from distributed import Client
from harness import format_seconds

from velmora_types.corpus import extract, local_cluster
from velmora_types.frame_stream import _VideoObjectProvider
from velmora_types.sound_signal import _AudioObjectProvider

WIDTH, HEIGHT, FPS, SECONDS, RATE = 854, 480, 30, 10, 48000
EVERY = 10
WORKERS = 2


def make_movie(path, seed):
    """10 s of moving gradients with grain (H.264) and a two-tone AAC track."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    grain = rng.integers(0, 24, (HEIGHT, WIDTH), dtype=np.uint8)
    partial = path.with_name(f".{path.name}.partial.mp4")
    with av.open(str(partial), "w") as container:
        video = container.add_stream("libx264", rate=FPS, options={"preset": "veryfast", "crf": "23"})
        video.width, video.height, video.pix_fmt = WIDTH, HEIGHT, "yuv420p"
        audio = container.add_stream("aac", rate=RATE, layout="stereo")
        for index in range(FPS * SECONDS):
            image = np.empty((HEIGHT, WIDTH, 3), np.uint8)
            image[..., 0] = (x + 8 * index + seed) % 256
            image[..., 1] = (y + 4 * index) % 256
            image[..., 2] = ((x + y) // 4 + grain) % 256
            frame = av.VideoFrame.from_ndarray(image, format="rgb24")
            frame.pts = index
            container.mux(video.encode(frame))
        container.mux(video.encode())
        t = np.arange(RATE * SECONDS) / RATE
        tones = np.stack([np.sin(2 * np.pi * (220 + seed) * t), np.sin(2 * np.pi * 330 * t)]).astype(np.float32) * 0.4
        for start in range(0, tones.shape[1], 1024):
            block = av.AudioFrame.from_ndarray(np.ascontiguousarray(tones[:, start : start + 1024]), format="fltp", layout="stereo")
            block.sample_rate, block.pts, block.time_base = RATE, start, Fraction(1, RATE)
            container.mux(audio.encode(block))
        container.mux(audio.encode())
    partial.replace(path)


def make_corpus(folder, files):
    folder.mkdir(parents=True, exist_ok=True)
    paths = [folder / f"movie{index:03d}.mp4" for index in range(files)]
    missing = [path for path in paths if not path.exists()]
    if missing:
        print(f"making {len(missing)} movies in {folder} (kept for later runs)")
    for path in missing:
        make_movie(path, seed=paths.index(path))
    return paths


def serial_loop(paths, out, decoder_threads=None):
    """The providers in a loop, in this process, writing the same arrays."""
    for path in paths:
        target = out / path.name
        target.mkdir(parents=True, exist_ok=True)
        audio = _AudioObjectProvider(0, None, None, None, None)._get_data(av.open(str(path)), None)
        np.save(target / "audio.npy", audio.audio_array)
        np.save(target / "audio_timestamps.npy", audio.timestamps)
        container = av.open(str(path))
        if decoder_threads:
            container.streams.video[0].thread_count = decoder_threads
        video = _VideoObjectProvider(0, "rgb24", None, None, None)._get_data(container, None)
        frames = [frame.array for index, frame in enumerate(video.frames) if index % EVERY == 0]
        np.save(target / "frames.npy", np.stack(frames))


def same_outputs(paths, serial_out, corpus_out):
    for path in paths:
        for name in ("audio.npy", "audio_timestamps.npy", "frames.npy"):
            if (serial_out / path.name / name).read_bytes() != (corpus_out / path.name / name).read_bytes():
                return False
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cache", type=Path, default=Path(tempfile.gettempdir()) / "velmora_bench_corpus")
    args = parser.parse_args(argv)
    paths = make_corpus(args.cache, args.files)
    scratch = Path(tempfile.mkdtemp(prefix="bench_corpus_"))
    serial_out, corpus_out = scratch / "serial", scratch / "corpus"
    serial_times, single_times, corpus_times, overheads = [], [], [], []
    try:
        with local_cluster(WORKERS) as cluster, Client(cluster) as client:
            for round_ in range(1, args.rounds + 1):
                shutil.rmtree(serial_out, ignore_errors=True)
                started = time.perf_counter()
                serial_loop(paths, serial_out)
                serial_times.append(time.perf_counter() - started)

                started = time.perf_counter()
                serial_loop(paths, serial_out, decoder_threads=1)
                single_times.append(time.perf_counter() - started)

                started = time.perf_counter()
                rows = extract(paths, corpus_out, client=client, every=EVERY, force=True)
                corpus_times.append(time.perf_counter() - started)
                assert all(row["status"] == "ok" for row in rows), [row["error"] for row in rows]

                task = statistics.mean(row["seconds"] for row in rows)
                overheads.append(corpus_times[-1] * WORKERS / len(paths) - task)
                print(
                    f"round {round_}: serial {len(paths) / serial_times[-1]:.2f} files/s "
                    f"(one decoder thread {len(paths) / single_times[-1]:.2f}), extract on {WORKERS} workers "
                    f"{len(paths) / corpus_times[-1]:.2f} files/s ({serial_times[-1] / corpus_times[-1]:.2f}x, "
                    f"{single_times[-1] / corpus_times[-1]:.2f}x), "
                    f"mean task {format_seconds(task)}, scheduler overhead per file {format_seconds(overheads[-1])}"
                )
        assert same_outputs(paths, serial_out, corpus_out), "extract wrote other arrays than the serial loop"
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    speedups = [serial / corpus for serial, corpus in zip(serial_times, corpus_times)]
    single_speedups = [single / corpus for single, corpus in zip(single_times, corpus_times)]
    print(
        f"{len(paths)} files, {os.cpu_count()} cores, best rounds: serial {len(paths) / min(serial_times):.2f} files/s "
        f"(one decoder thread {len(paths) / min(single_times):.2f}), extract {len(paths) / min(corpus_times):.2f} files/s; "
        f"per round {min(speedups):.2f}-{max(speedups):.2f}x the serial loop "
        f"({min(single_speedups):.2f}-{max(single_speedups):.2f}x with one decoder thread); "
        f"scheduler overhead per file {format_seconds(min(overheads))}-{format_seconds(max(overheads))}; same arrays"
    )
    # rows as the other benchmarks give them: time per file, ours against each baseline
    rows = []
    for label, baseline in (("", serial_times), (", one decoder thread", single_times)):
        ratios = [corpus / serial for serial, corpus in zip(baseline, corpus_times)]
        rows.append(
            {
                "scenario": f"corpus: {len(paths)} files, extract on {WORKERS} workers vs serial loop{label}",
                "baseline_s": min(baseline) / len(paths),
                "ours_s": min(corpus_times) / len(paths),
                "ratio": min(corpus_times) / min(baseline),
                "cpu_ratio": float("nan"),  # the work runs in other processes
                "spread": (min(ratios), max(ratios)),
            }
        )
    return rows

if __name__ == "__main__":
    main()
