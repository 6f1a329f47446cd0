"""Native routines let other Python threads run while they compute.

Each submodule's heaviest routine runs without the interpreter lock: a thread
that only counts in a Python loop keeps counting during the call, concurrent
calls give exactly the serial results, and decay callbacks (which take the
lock back) still pass their exceptions through from a worker thread.
"""
import re
import threading
import time

import numpy as np
import pytest

import _radozived
from _radozived import (
    accumulation,
    adjacency,
    ccd,
    door,
    modeling,
    normalization,
    rotation,
    trajectory,
)

JOIN_SECONDS = 600  # a deadlock fails the test instead of hanging the run


def _run_in_threads(calls):
    """Starts one thread per call at once; returns their results in order,
    re-raising the first exception a call raised on its thread."""
    results = [None] * len(calls)
    errors = [None] * len(calls)

    def run(k):
        try:
            results[k] = calls[k]()
        except BaseException as exc:  # handed to the test thread below
            errors[k] = exc

    threads = [threading.Thread(target=run, args=(k,), daemon=True) for k in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_SECONDS)
        assert not t.is_alive(), "a call on a worker thread did not finish"
    for exc in errors:
        if exc is not None:
            raise exc
    return results


def _arrays(result):
    """The arrays (and scalars) of any routine's result, in a fixed order."""
    if isinstance(result, dict):
        return [np.asarray(v) for v in result.values()]
    if isinstance(result, modeling.NodePositions):
        return [result.nodes, result.centroids, result.weights, result.points]
    if isinstance(result, _radozived.RotationResult):
        return [result.rotation, result.eigenvalues]
    if isinstance(result, _radozived.UnitNetworks):
        return [result.networks, result.row_networks]
    return [np.asarray(result)]


def _assert_same(got, want):
    got, want = _arrays(got), _arrays(want)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


# --- the heaviest routine of each submodule, at a size given by n ------------
# Each builder takes a seeded generator and a row count and returns a
# zero-argument call. The progress sizes make a call take 0.3 to 0.6 s of CPU.


def _stanza(rng, n):
    codes = (rng.random((n, 20)) < 0.3).astype(float)
    return lambda: accumulation.accumulate_stanza(codes, 4, 0, True, False)


def _network_to_vector(rng, n):
    x = rng.random((n, 190))
    return lambda: adjacency.network_to_vector(x, True)


def _normalize(rng, n):
    x = rng.random((n, 190))
    x[::97] = 0.0
    return lambda: normalization.normalize_networks(x)


def _node_positions(rng, n):
    adj = rng.random((n, 190))
    adj[adj < 0.6] = 0.0
    t = rng.normal(size=(n, 4))
    return lambda: modeling.node_positions(adj, t, 2)


def _ena_svd(rng, n):
    points = rng.normal(size=(n, 190))
    return lambda: rotation.ena_svd(points)


def _lookback(rng, n):
    block = rng.random((n, 190))
    return lambda: door.lookback_block(block, 20, True, True)


def _sweep_lags(rng, n):
    pts_a = np.cumsum(rng.normal(size=(n, 2)), axis=0)
    pts_b = np.roll(pts_a, 3, axis=0) + 0.1 * rng.normal(size=(n, 2))
    times_a = np.cumsum(rng.integers(1, 3, n)).astype(float)
    times_b = np.cumsum(rng.integers(1, 3, n)).astype(float)
    return lambda: trajectory.sweep_signed_turn_lags(pts_a, pts_b, times_a, times_b, 15)


def _ccd(rng, n):
    conversations = [rng.normal(size=(n, 3)) for _ in range(20)]
    return lambda: ccd.ccd_window(conversations, 20, 10)


# (builder, rows for the progress test, rows for the comparison with serial runs)
HEAVY = {
    "accumulate_stanza": (_stanza, 200_000, 20_000),
    "network_to_vector": (_network_to_vector, 60_000, 20_000),
    "normalize_networks": (_normalize, 200_000, 20_000),
    "node_positions": (_node_positions, 100_000, 5_000),
    "ena_svd": (_ena_svd, 10_000, 2_000),
    "lookback_block": (_lookback, 100_000, 5_000),
    "sweep_signed_turn_lags": (_sweep_lags, 400_000, 20_000),
    "ccd_window": (_ccd, 20_000, 1_000),
}


@pytest.mark.parametrize("name", HEAVY)
def test_a_counting_thread_advances_while_the_routine_runs(name):
    build, rows, _ = HEAVY[name]
    call = build(np.random.default_rng(12345), rows)
    stamps = []
    stop = threading.Event()

    def count():
        n = 0
        while not stop.is_set():
            n += 1
            if n % 64 == 0:
                stamps.append(time.perf_counter())

    counter = threading.Thread(target=count, daemon=True)
    counter.start()
    while not stamps:
        time.sleep(0.001)
    start = time.perf_counter()
    call()
    end = time.perf_counter()
    stop.set()
    counter.join(JOIN_SECONDS)
    # Only the middle half of the call counts: with the lock held the counter
    # could still run for a switch interval (5 ms) on either side of it.
    lo, hi = start + 0.25 * (end - start), end - 0.25 * (end - start)
    during = sum(lo <= s <= hi for s in stamps)
    assert during >= 10, f"counter advanced {64 * during} steps in {hi - lo:.3f} s of the call"


@pytest.mark.parametrize("name", HEAVY)
def test_concurrent_calls_match_serial_calls(name):
    build, _, rows = HEAVY[name]
    calls = [build(np.random.default_rng(seed), rows) for seed in (1, 2)]
    serial = [call() for call in calls]
    # Four at once: two threads share each input.
    got = _run_in_threads(calls + calls)
    for k, result in enumerate(got):
        _assert_same(result, serial[k % 2])


# --- decay callbacks: the lock is taken back around each Python call ---------

CODES = np.array(
    [
        [1.0, 0.0, 1.0, 0.0],
        [0.0, 1.0, 1.0, 0.0],
        [1.0, 1.0, 0.0, 1.0],
        [0.0, 0.0, 1.0, 1.0],
        [1.0, 0.0, 0.0, 1.0],
    ]
)
UNIT_ROWS = [2, 3, 4]


def _unit(decay):
    return lambda: accumulation.accumulate_unit(CODES, UNIT_ROWS, decay, False)


def _unit_with_rows(decay):
    return lambda: accumulation.accumulate_unit_with_rows(CODES, UNIT_ROWS, decay, True)


def _unit_weights(distances):
    return 1.0 / (1.0 + np.asarray(distances, dtype=float))


def _row_weights(unit_row, ground):
    return np.full(len(ground), 1.0 / (1 + unit_row))


CALLBACK_ROUTINES = {
    "accumulate_unit": (_unit, _unit_weights),
    "accumulate_unit_with_rows": (_unit_with_rows, _row_weights),
}


@pytest.mark.parametrize("name", CALLBACK_ROUTINES)
def test_a_raising_decay_callback_propagates_from_a_worker_thread(name):
    routine, _ = CALLBACK_ROUTINES[name]
    error = ArithmeticError("decay weights unavailable")

    def decay(*args):
        raise error

    with pytest.raises(ArithmeticError, match=re.escape("decay weights unavailable")) as caught:
        _run_in_threads([routine(decay)])
    assert caught.value is error
    assert any(entry.name == "decay" for entry in caught.traceback)


@pytest.mark.parametrize("name", CALLBACK_ROUTINES)
def test_threads_running_callbacks_that_reenter_the_module_match_serial(name):
    routine, weights = CALLBACK_ROUTINES[name]

    def decay(*args):
        # A call back into the module from inside the callback, as a decay
        # built from library helpers would make.
        normalization.normalize_networks(np.ones((50, 6)))
        return weights(*args)

    call = routine(decay)
    want = call()
    for got in _run_in_threads([call] * 4):
        _assert_same(got, want)
