"""A plain loop over the rows that says which lines of discourse lie behind a
connection: used as the oracle by the report tests.

Written from the definitions only: a row made a connection when its own
contribution is positive; the window lines are the rows of its conversation
within the window that carry one of the two codes. The two codes are read
from the connection's label, not from any vector order.
"""

UNBOUNDED = 2147483647


def connection_codes(result, k):
    label = result.line_weights.columns[k]
    sep = " > " if result.settings["directed"] else " & "
    a, b = label.split(sep)
    return result.codes.index(a), result.codes.index(b)


def expected_excerpts(result, unit, k, back, fwd):
    """[(row, [rows before], [rows after])] for one unit and connection, as
    1-based input row numbers; ``back``/``fwd`` count window rows."""
    design = result.stages["design"]
    rc = result.stages["networks"].row_connections
    a, b = connection_codes(result, k)
    u = list(result.points.index).index(unit)
    out = []
    for r in range(len(design.unit_idx)):
        if design.unit_idx[r] != u or not rc[r, k] > 0:
            continue
        same = [j for j in range(len(design.conv_idx)) if design.conv_idx[j] == design.conv_idx[r]]
        pos = same.index(r)

        def carries(j):
            return design.X[j, a] > 0 or design.X[j, b] > 0

        lo = 0 if back >= UNBOUNDED else max(0, pos - back)
        before = [same[i] for i in range(lo, pos) if carries(same[i])]
        after = [same[i] for i in range(pos + 1, min(len(same), pos + fwd + 1)) if carries(same[i])]
        num = lambda rows: [int(design.row_index[j]) + 1 for j in rows]  # noqa: E731
        out.append((num([r])[0], num(before), num(after)))
    return out
