"""Four calls on two Python threads against the same four calls one after another.

The routines release the interpreter lock while they compute, so two threads
can use two cores. In the harness's table "ours" is the threaded run and
"base" the serial run: base/ours is the speed-up (ideal 2 on two free cores;
memory-bound routines gain less, as they share the memory bus).
"""
import threading

import numpy as np

from harness import Case, run_cases
from _radozived import accumulation, door, modeling, normalization

CALLS = 4
THREADS = 2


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
    t = rng.normal(size=(50_000, 4))

    cases = [
        ("accumulate_stanza 2e5 x 20, window 4",
         lambda: accumulation.accumulate_stanza(codes, 4, 0, True, False)),
        ("lookback_block 2e5 x 190, lookback 20", lambda: door.lookback_block(block, 20)),
        ("normalize_networks 1e6 x 190", lambda: normalization.normalize_networks(networks)),
        ("node_positions 5e4 x 190, 2 dims", lambda: modeling.node_positions(adj, t, 2)),
    ]
    print(f"{CALLS} calls: ours = on {THREADS} threads, base = serial; base/ours = speed-up\n")
    run_cases([Case(name, threaded(call), serial(call), repeat=3) for name, call in cases])


if __name__ == "__main__":
    main()
