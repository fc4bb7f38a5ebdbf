"""The audio provider against plain PyAV loops on a 10-minute 48 kHz stereo AAC file.

The file is encoded on the first run into the temporary directory and reused.
Peak memory is measured in a child process: the growth of the peak resident size
over the interpreter with everything imported, against the returned array's size.
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
from fractions import Fraction
from pathlib import Path

import av
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from benchmarks.baselines.sound_signal import collect_samples, decode_and_resample, decode_only  # noqa: E402
from benchmarks.harness import best_of  # noqa: E402
from velmora_types.sound_signal import _AudioObjectProvider  # noqa: E402

RATE = 48000


def media_file(minutes):
    path = Path(tempfile.gettempdir()) / f"velmora_bench_audio_{minutes}min.m4a"
    if path.exists():
        return str(path)
    partial = path.with_suffix(".part.m4a")
    t = np.arange(RATE * 10) / RATE
    block = np.stack([0.4 * np.sin(2 * np.pi * 220 * t), 0.3 * np.sin(2 * np.pi * 330 * t)]).astype(np.float32)
    block += np.random.default_rng(0).normal(0, 0.02, block.shape).astype(np.float32)
    with av.open(str(partial), "w") as out:
        stream = out.add_stream("aac", rate=RATE, layout="stereo")
        pts = 0
        for _ in range(minutes * 6):
            for start in range(0, block.shape[1], 1024):
                frame = av.AudioFrame.from_ndarray(np.ascontiguousarray(block[:, start : start + 1024]), format="fltp", layout="stereo")
                frame.sample_rate, frame.pts, frame.time_base = RATE, pts, Fraction(1, RATE)
                pts += frame.samples
                out.mux(stream.encode(frame))
        out.mux(stream.encode(None))
    partial.rename(path)
    return str(path)


def provider_read(path, roi=None, *options):
    provider = _AudioObjectProvider(0, *(options or (None, None, None, None)))
    return provider._get_data(av.open(path), roi)


def peak_memory(path):
    """Run in a child: (growth of peak RSS in bytes, returned array bytes)."""
    code = (
        "import resource, av, sys, json; sys.path.insert(0, %r);"
        "from velmora_types.sound_signal import _AudioObjectProvider as P;"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss;"
        "obj = P(0, None, None, None, None)._get_data(av.open(%r), None);"
        "after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss;"
        "print(json.dumps([(after - before) * 1024, obj._audio_array.nbytes]))"
    ) % (str(Path(__file__).resolve().parent.parent / "src"), path)
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env).stdout
    return json.loads(out)


def row(name, ours, base):
    print(f"{name:<58} baseline {base:8.3f} s   ours {ours:8.3f} s   ours/baseline {ours / base:5.2f}")


def main():
    long_file, short_file = media_file(10), media_file(1)
    growth, array_bytes = peak_memory(long_file)  # first: the child inherits this process's peak
    repeat = 3
    whole = provider_read(long_file)
    assert whole.audio_array.shape[0] == 2 and whole.sampling_rate == RATE

    ours = best_of(lambda: provider_read(long_file), 1, repeat)
    row("no options vs bare decode loop (target <= 1.25)", ours, best_of(lambda: decode_only(long_file), 1, repeat))
    row("no options vs decode + to_ndarray + concatenate", ours, best_of(lambda: collect_samples(long_file), 1, repeat))
    ours = best_of(lambda: provider_read(long_file, None, 16000, None, "mono", None), 1, repeat)
    row("16 kHz mono vs bare decode + AudioResampler (<= 1.25)", ours,
        best_of(lambda: decode_and_resample(long_file, 16000, "mono"), 1, repeat))
    region = (1000, 3000)
    row("2 s region: 10-minute file vs 1-minute file", best_of(lambda: provider_read(long_file, region), 5, repeat),
        best_of(lambda: provider_read(short_file, region), 5, repeat))
    print(f"{'peak memory growth / returned float32 array (target <= 2.5)':<58} {growth / 2**20:8.1f} MiB / {array_bytes / 2**20:.1f} MiB = {growth / array_bytes:.2f}")


if __name__ == "__main__":
    main()
