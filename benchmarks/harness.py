"""Side-by-side timing of an operation and its baseline in one process.

Every benchmark script builds rows ``(scenario, ours, baseline, number)`` and hands
them to ``compare``: the two callables are timed in turns (so that a drift of the
machine hits both sides), each turn running ``number`` calls, and the best turn of
each side counts. Wall time and CPU time (all threads of the process) are both
kept; on a busy machine the CPU ratio is the steadier one, except where ours runs
on more threads than the baseline (then only wall time tells). The spread is the
lowest and highest wall-time ratio of one turn of ours to the baseline turn
before it.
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
    print(f"{'scenario':<56} {'baseline':>12} {'ours':>12} {'ours/baseline':>14} {'spread':>12} {'cpu ratio':>10}")
    for scenario, ours, baseline, number in rows:
        best = {"ours": (float("inf"),) * 2, "baseline": (float("inf"),) * 2}
        turn_ratios = []
        for _ in range(repeat):
            turns = {}
            for side, fn in (("baseline", baseline), ("ours", ours)):
                turns[side] = _turn(fn, number)
                best[side] = tuple(map(min, best[side], turns[side]))
            turn_ratios.append(turns["ours"][0] / turns["baseline"][0])
        (base_wall, base_cpu), (ours_wall, ours_cpu) = best["baseline"], best["ours"]
        result = {
            "scenario": scenario,
            "baseline_s": base_wall,
            "ours_s": ours_wall,
            "ratio": ours_wall / base_wall,
            "cpu_ratio": ours_cpu / base_cpu if base_cpu else float("nan"),
            "spread": (min(turn_ratios), max(turn_ratios)),
        }
        results.append(result)
        print(
            f"{scenario:<56} {format_seconds(base_wall):>12} {format_seconds(ours_wall):>12} "
            f"{result['ratio']:>14.2f} {format_spread(result['spread']):>12} {result['cpu_ratio']:>10.2f}"
        )
    return results


def format_seconds(seconds):
    if seconds >= 1:
        return f"{seconds:.3f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.2f} us"


def format_spread(spread):
    return f"{spread[0]:.2f}-{spread[1]:.2f}"
