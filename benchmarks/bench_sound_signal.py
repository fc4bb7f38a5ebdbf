"""The audio provider against plain PyAV loops on a 10-minute 48 kHz stereo AAC file.

The file is encoded on the first run into the temporary directory and reused.
Peak memory is measured in a child process: the growth of the peak resident size
over the interpreter with everything imported, against the returned array's size.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
from fractions import Fraction
from pathlib import Path

import av
import numpy as np
from baselines.sound_signal import collect_samples, decode_and_resample, decode_only
from harness import compare
from velmora_types.sound_signal import _AudioObjectProvider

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


def read_nothing(path):
    """The whole pipeline over every frame with a region after the end: no samples are kept."""
    try:
        provider_read(path, (10**9, 10**9))
    except ValueError:  # no frame selected
        pass


def peak_memory(path):
    """Run in a child: (growth of peak RSS in bytes, returned array bytes). The child
    resets its peak (a child's getrusage peak would start at its parent's) and reads
    the kernel's high-water mark before and after the read."""
    code = (
        "import av, sys, json; sys.path.insert(0, %r);"
        "from velmora_types.sound_signal import _AudioObjectProvider as P;"
        "hwm = lambda: int(next(l for l in open('/proc/self/status') if l.startswith('VmHWM')).split()[1]);"
        "open('/proc/self/clear_refs', 'w').write('5');"
        "before = hwm();"
        "obj = P(0, None, None, None, None)._get_data(av.open(%r), None);"
        "after = hwm();"
        "print(json.dumps([(after - before) * 1024, obj._audio_array.nbytes]))"
    ) % (str(Path(__file__).resolve().parent.parent / "src"), path)
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env).stdout
    return json.loads(out)


def main():
    long_file, short_file = media_file(10), media_file(1)
    growth, array_bytes = peak_memory(long_file)
    # Warm up: the first large allocations of a process are slow on some virtual machines.
    for _ in range(3):
        whole = provider_read(long_file)
    assert whole.audio_array.shape[0] == 2 and whole.sampling_rate == RATE
    del whole
    region = (1000, 3000)
    results = compare(
        [
            ("audio: no options vs bare decode loop (target <= 1.25)", lambda: provider_read(long_file),
             lambda: decode_only(long_file), 1),
            ("audio: pipeline keeping no samples vs bare decode loop", lambda: read_nothing(long_file),
             lambda: decode_only(long_file), 1),
            ("audio: no options vs decode + to_ndarray + concatenate", lambda: provider_read(long_file),
             lambda: collect_samples(long_file), 1),
            ("audio: 16 kHz mono vs decode + AudioResampler (<= 1.25)",
             lambda: provider_read(long_file, None, 16000, None, "mono", None),
             lambda: decode_and_resample(long_file, 16000, "mono"), 1),
            ("audio: 2 s region, 10-minute file vs 1-minute file", lambda: provider_read(long_file, region),
             lambda: provider_read(short_file, region), 10),
        ],
        repeat=5,
    )  # fmt: skip
    print(f"audio: peak memory growth / returned float32 array (target <= 2.5): "
          f"{growth / 2**20:.1f} MiB / {array_bytes / 2**20:.1f} MiB = {growth / array_bytes:.2f}")
    return results


if __name__ == "__main__":
    main()
