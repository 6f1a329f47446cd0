"""Slow, plainly written accumulators used as oracles by the accumulation tests.

Everything here follows the documented step-by-step definitions literally:
windows are summed afresh for every row with Python loops, nothing is
cached, and no clever identity is used. Keep it that way; its only job is to
be obviously right.
"""

import math

import numpy as np

UNBOUNDED = 2147483647


def pairs(p):
    """Pair order: (j, i) with j < i, by i then j."""
    return [(j, i) for i in range(1, p) for j in range(i)]


def column_sums(x, first, last):
    """Sums of rows first..last (inclusive) of x, added in row order."""
    p = x.shape[1]
    s = [0.0] * p
    for k in range(first, last + 1):
        for c in range(p):
            s[c] += x[k, c]
    return s


def cooccurrence(v):
    return [v[j] * v[i] for j, i in pairs(len(v))]


def binarize(values):
    return [1.0 if v > 0 else v for v in values]


def connection_matrix(g, r, w, ordered):
    p = len(r)
    m = np.zeros((p, p))
    for a in range(p):
        for b in range(p):
            if ordered:
                rr = 0.0 if a == b else r[a] * r[b]
                m[a, b] = rr * (w * 0.5) + g[a] * r[b]
            else:
                m[a, b] = (r[a] * r[b]) * w + g[a] * r[b] + r[a] * g[b]
    return m


def flatten(m):
    """Column by column: entry a + b*p holds m[a, b]."""
    return [m[a, b] for b in range(m.shape[1]) for a in range(m.shape[0])]


def fold(v):
    n = int(math.floor(math.sqrt(len(v)) + 0.5))
    m = np.zeros((n, n))
    for k in range(min(len(v), n * n)):
        m[k % n, k // n] = v[k]
    if n < 2:
        raise IndexError("fold needs at least a 2 x 2 matrix")
    return [m[j, i] + m[i, j] for j, i in pairs(n)]


def stanza(x, back, forward, binary, ordered):
    x = np.asarray(x, dtype=float)
    n, p = x.shape
    rows = []
    for i in range(n):
        if back == UNBOUNDED:
            start = 0
        elif back == 0:
            start = i
        else:
            start = max(0, i - back + 1)
        if ordered:
            g = column_sums(x, start, i - 1) if start < i else [0.0] * p
            rows.append(flatten(connection_matrix(g, list(x[i]), 1.0, True)))
            continue
        if forward == UNBOUNDED or i + forward >= n:
            end = n - 1
        else:
            end = i if forward <= 0 else i + forward
        if start > end:
            raise IndexError("window rows out of bounds")
        width = end - start + 1
        v = cooccurrence(column_sums(x, start, end))
        if back > 1 and i != 0:
            t = (end - start) - forward
            if t > 0:
                if t > width:
                    raise IndexError("leading rows out of bounds")
                lead = cooccurrence(column_sums(x, start, start + t - 1))
                v = [a - b for a, b in zip(v, lead)]
        if forward > 0 and end - i > 0:
            if end - i > width:
                raise IndexError("trailing rows out of bounds")
            trail = cooccurrence(column_sums(x, i + 1, end))
            v = [a - b for a, b in zip(v, trail)]
        rows.append(v)
    width = p * p if ordered else p * (p - 1) // 2
    out = np.array(rows, dtype=float).reshape(n, width)
    if binary:
        out = np.where(out > 0, 1.0, out)
    return out


def rolling_window_sum(x, size):
    x = np.asarray(x, dtype=float)
    out = np.zeros_like(x)
    for i in range(x.shape[0]):
        start = i if size <= 0 else max(0, i - size + 1)
        out[i] = column_sums(x, start, i)
    return out


def flat_index(indices, dims):
    if len(indices) != len(dims):
        raise ValueError("Number of indices must match number of dimensions.")
    total, stride = 0, 1
    for idx, dim in zip(indices, dims):
        total += idx * stride
        stride *= dim
    low = total & 0xFFFFFFFF
    return low - (1 << 32) if low >= (1 << 31) else low


def accumulate_unit(x, unit_rows, decay, ordered, with_rows=False):
    """Both unit accumulators; with_rows selects the second callback shape."""
    x = np.asarray(x, dtype=float)
    n, p = x.shape
    total = np.zeros((p, p))
    per_row = []
    for h in unit_rows:
        if h == 0 and not with_rows:
            continue
        if with_rows:
            w = np.asarray(decay(h, np.arange(h + 1, dtype=np.int64)), dtype=float)
        else:
            w = np.asarray(decay(np.array([float(h - k) for k in range(h + 1)])), dtype=float)
        assert len(w) == h + 1
        s = [0.0] * p
        for k in range(h + 1):
            for c in range(p):
                s[c] += w[k] * x[k, c]
        g = [s[c] - w[h] * x[h, c] for c in range(p)]
        m = connection_matrix(g, list(x[h]), 1.0, ordered)
        total += m
        per_row.append(flatten(m))
    flat = flatten(total)
    networks = flat if ordered else (fold(flat) if p >= 2 else [])
    rows = np.array(per_row, dtype=float).reshape(len(per_row), p * p)
    return np.array(networks, dtype=float), rows


def apply_tensor_unit(tensor, dims, receiver, lookup, unit_rows, x, times, ordered):
    x = np.asarray(x, dtype=float)
    lookup = np.asarray(lookup)
    p = x.shape[1]
    factors = lookup.shape[1]
    single = list(dims) == [2]
    if single:
        w0, v0 = math.trunc(tensor[0]), math.trunc(tensor[1])
    total = np.zeros((p, p))
    per_row = []
    for r in unit_rows:
        t_r = times[r]
        idx_r = [int(lookup[r, f]) for f in range(factors)] + [1]
        g = [0.0] * p
        for k in range(r - 1, -1, -1):
            idx_g = [int(lookup[k, f]) for f in range(factors)] + [1]
            for axis in receiver:
                idx_g[axis] = idx_r[axis]
            window = float(v0) if single else tensor[flat_index(idx_g, dims)]
            if times[k] + window > t_r:
                idx_g[-1] = 0
                weight = float(w0) if single else tensor[flat_index(idx_g, dims)]
                for c in range(p):
                    g[c] += weight * x[k, c]
        if single:
            rw = w0
        else:
            rw = math.trunc(tensor[flat_index(idx_r[:-1] + [0], dims)])
        m = connection_matrix(g, list(x[r]), float(rw), ordered)
        total += m
        per_row.append(flatten(m))
    rows = np.array(per_row, dtype=float).reshape(len(per_row), p * p)
    return np.array(flatten(total)), rows


def finalize_row_connections(row_conn, n_codes, ordered, model):
    row_conn = np.asarray(row_conn, dtype=float)
    width = n_codes * n_codes if ordered else n_codes * (n_codes - 1) // 2
    rows = []
    for row in row_conn:
        v = list(row) if ordered else fold(list(row))
        if model == "sqrt":
            v = [math.sqrt(e) if e >= 0 else math.nan for e in v]
        elif model == "log1p":
            v = [math.log1p(e) if e > -1 else (-math.inf if e == -1 else math.nan) for e in v]
        elif model == "binary" and not ordered:
            v = binarize(v)
        assert len(v) == width
        rows.append(v)
    return np.array(rows, dtype=float).reshape(len(rows), width)
