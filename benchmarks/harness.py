"""Tiny benchmark runner: our routine against a NumPy/SciPy baseline in one process.

Per case it prints the median wall time of ours and of the baseline, their
ratio (baseline / ours, so > 1 means we are faster) and the peak resident
memory growth of one call of each (Linux VmHWM, reset before every call).
"""
from __future__ import annotations

import dataclasses
import gc
import statistics
import time
from typing import Callable, Optional


@dataclasses.dataclass
class Case:
    name: str
    ours: Callable[[], object]
    baseline: Optional[Callable[[], object]] = None
    repeat: int = 5


def _rss_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def peak_growth_mib(func: Callable[[], object]) -> float:
    """Peak RSS growth of one call, in MiB."""
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")  # resets VmHWM to the current RSS
    except OSError:
        return float("nan")
    before = _rss_kib("VmRSS")
    result = func()
    peak = _rss_kib("VmHWM")
    del result
    return (peak - before) / 1024.0


def median_seconds(func: Callable[[], object], repeat: int) -> float:
    func()  # warm-up
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def run_cases(cases: list[Case]) -> list[dict]:
    header = f"{'case':<48} {'ours s':>10} {'base s':>10} {'base/ours':>10} {'ours MiB':>9} {'base MiB':>9}"
    print(header)
    print("-" * len(header))
    rows = []
    for case in cases:
        ours = median_seconds(case.ours, case.repeat)
        ours_mem = peak_growth_mib(case.ours)
        base = base_mem = float("nan")
        if case.baseline is not None:
            base = median_seconds(case.baseline, case.repeat)
            base_mem = peak_growth_mib(case.baseline)
        ratio = base / ours if ours > 0 else float("nan")
        print(f"{case.name:<48} {ours:>10.4f} {base:>10.4f} {ratio:>10.2f} {ours_mem:>9.1f} {base_mem:>9.1f}", flush=True)
        rows.append(dict(name=case.name, ours=ours, baseline=base, ratio=ratio, ours_mib=ours_mem, base_mib=base_mem))
    return rows
