"""Side-by-side timing of an operation and its baseline in one process."""

import timeit


def best_of(fn, number, repeat=7):
    """Best time per call, in seconds."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def compare(rows):
    """rows: (scenario, ours, baseline, number). Prints one line each; returns (scenario, baseline_s, ours_s)."""
    results = []
    for scenario, ours, baseline, number in rows:
        ours_s = best_of(ours, number)
        base_s = best_of(baseline, number)
        results.append((scenario, base_s, ours_s))
        print(f"{scenario:<48} baseline {base_s * 1e6:10.2f} us   ours {ours_s * 1e6:10.2f} us   speed-up {base_s / ours_s:6.2f}x")
    return results
