"""Side-by-side timing of an operation and its baseline in one process.

Every benchmark script builds rows ``(scenario, ours, baseline, number)`` and hands
them to ``compare``: the two callables are timed in turns (so that a drift of the
machine hits both sides), each turn running ``number`` calls, and the best turn of
each side counts. Wall time and CPU time (all threads of the process) are both
kept; on a busy machine the CPU ratio is the steadier one.
"""

import time


def _turn(fn, number):
    wall, cpu = time.perf_counter(), time.process_time()
    for _ in range(number):
        fn()
    return (time.perf_counter() - wall) / number, (time.process_time() - cpu) / number


def compare(rows, repeat=7):
    """Times each row; prints one line a row and returns the results as dicts."""
    results = []
    print(f"{'scenario':<56} {'baseline':>12} {'ours':>12} {'ours/baseline':>14} {'cpu ratio':>10}")
    for scenario, ours, baseline, number in rows:
        best = {"ours": (float("inf"),) * 2, "baseline": (float("inf"),) * 2}
        for _ in range(repeat):
            for side, fn in (("baseline", baseline), ("ours", ours)):
                best[side] = tuple(map(min, best[side], _turn(fn, number)))
        (base_wall, base_cpu), (ours_wall, ours_cpu) = best["baseline"], best["ours"]
        result = {
            "scenario": scenario,
            "baseline_s": base_wall,
            "ours_s": ours_wall,
            "ratio": ours_wall / base_wall,
            "cpu_ratio": ours_cpu / base_cpu if base_cpu else float("nan"),
        }
        results.append(result)
        print(
            f"{scenario:<56} {format_seconds(base_wall):>12} {format_seconds(ours_wall):>12} "
            f"{result['ratio']:>14.2f} {result['cpu_ratio']:>10.2f}"
        )
    return results


def format_seconds(seconds):
    if seconds >= 1:
        return f"{seconds:.3f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.2f} us"
