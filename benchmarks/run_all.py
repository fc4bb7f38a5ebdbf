"""Runs every benchmark and prints one Markdown table: scenario, baseline time, ratio.

    PYTHONPATH=src python benchmarks/run_all.py [--only NAME ...]

Each benchmark times the package and its plain baseline side by side in this one
process. "ours / baseline" is the wall-time ratio (below 1 is faster than the
baseline); "spread" the lowest and highest ratio of single turns; "cpu ratio" is the
same for CPU time of all threads, steadier on a busy machine. The media benchmarks make their files first (a 10-minute audio file, a
720p clip, 40 10-s 480p movies) and take a few minutes.
"""

import argparse
import importlib

from harness import format_seconds, format_spread

BENCHMARKS = ["metric", "body_keypoints", "head_landmarks", "spoken_words", "sound_signal", "frame_stream", "corpus"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="+", choices=BENCHMARKS, help="run only these benchmarks")
    args = parser.parse_args()
    rows = []
    for name in args.only or BENCHMARKS:
        print(f"## {name}")
        module = importlib.import_module(f"bench_{name}")
        rows += module.main([]) if name in ("frame_stream", "corpus") else module.main()
        print()
    print("| scenario | baseline | ours / baseline | spread | cpu ratio |")
    print("|---|---:|---:|---:|---:|")
    for row in rows:
        print(f"| {row['scenario']} | {format_seconds(row['baseline_s'])} | {row['ratio']:.2f} | "
              f"{format_spread(row['spread'])} | {row['cpu_ratio']:.2f} |")


if __name__ == "__main__":
    main()
