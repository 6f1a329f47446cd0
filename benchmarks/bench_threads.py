"""Four calls on two Python threads against the same four calls one after another.

The routines release the interpreter lock while they compute, so two threads
can use two cores. Serial and threaded runs alternate, so a change in the
machine's load hits both alike; the medians give the speed-up (ideal 2 on two
free cores; memory-bound routines gain less, as they share the memory bus).
"cores s" and "cores t" are process CPU time / wall time of the serial and
the threaded run: if the threaded run does not use more cores than the
serial one, the machine had no second core to give and the speed-up says
nothing. "cpu x" is CPU time threaded / serial:
near 1 means the threads add no work of their own (no contention, spinning or
extra page faulting).
"""
import statistics
import threading
import time

import numpy as np

from _radozived import accumulation, door, modeling, normalization

CALLS = 4
THREADS = 2
REPEAT = 5


def serial(call):
    def run():
        for _ in range(CALLS):
            call()

    return run


def threaded(call):
    def worker():
        for _ in range(CALLS // THREADS):
            call()

    def run():
        threads = [threading.Thread(target=worker) for _ in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    return run


def main():
    rng = np.random.default_rng(12345)
    codes = (rng.random((200_000, 20)) < 0.3).astype(float)
    block = rng.random((200_000, 190))
    networks = rng.random((1_000_000, 190))
    networks[::97] = 0.0
    adj = rng.random((50_000, 190))
    adj[adj < 0.6] = 0.0
    points = rng.normal(size=(50_000, 4))

    cases = [
        ("accumulate_stanza 2e5 x 20, window 4",
         lambda: accumulation.accumulate_stanza(codes, 4, 0, True, False)),
        ("lookback_block 2e5 x 190, lookback 20", lambda: door.lookback_block(block, 20)),
        ("normalize_networks 1e6 x 190", lambda: normalization.normalize_networks(networks)),
        ("node_positions 5e4 x 190, 2 dims", lambda: modeling.node_positions(adj, points, 2)),
    ]
    print(f"{CALLS} calls, serial against {THREADS} threads (median of {REPEAT} alternating runs)\n")
    header = (f"{'case':<42} {'serial s':>9} {'threads s':>9} {'speed-up':>9} "
              f"{'cores s':>7} {'cores t':>7} {'cpu x':>6}")
    print(header)
    print("-" * len(header))
    for name, call in cases:
        call()  # warm-up
        runs = {"serial": serial(call), "threads": threaded(call)}
        wall = {kind: [] for kind in runs}
        cpu = {kind: [] for kind in runs}
        for _ in range(REPEAT):
            for kind, run in runs.items():
                w, c = time.perf_counter(), time.process_time()
                run()
                wall[kind].append(time.perf_counter() - w)
                cpu[kind].append(time.process_time() - c)
        one, two = statistics.median(wall["serial"]), statistics.median(wall["threads"])
        cpu_one, cpu_two = statistics.median(cpu["serial"]), statistics.median(cpu["threads"])
        print(f"{name:<42} {one:>9.3f} {two:>9.3f} {one / two:>9.2f} "
              f"{cpu_one / one:>7.2f} {cpu_two / two:>7.2f} {cpu_two / cpu_one:>6.2f}", flush=True)


if __name__ == "__main__":
    main()
