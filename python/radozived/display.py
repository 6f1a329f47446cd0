"""How a result shows itself in a terminal or a notebook."""

from __future__ import annotations

import html

__all__ = ["result_repr", "result_repr_html"]


def _lines(result) -> list[tuple[str, str]]:
    s = result.summary_dict()
    rows = [
        ("units", f"{s['units']} ({s['rows']} rows, {s['conversations']} conversations)"),
        ("codes", ", ".join(s["codes"])),
        ("rotation", f"{s['rotation']}: " + ", ".join(f"{a} {100 * v:.1f}%" for a, v in s["variance_explained"].items())),
        ("fit", ", ".join(f"{a} r = {g['r']:.3f}" for a, g in s["goodness_of_fit"].items())),
    ]
    if "group_test" in s:
        g = s["group_test"]
        rows.append(("group test", f"{g['groups'][0]} vs {g['groups'][1]} on {g['axis']}: t = {g['t']:.2f}, p = {g['p_t']:.3g}"))
    return rows


def result_repr(result) -> str:
    return "<EnaResult\n" + "\n".join(f"  {k}: {v}" for k, v in _lines(result)) + ">"


def result_repr_html(result) -> str:
    body = "".join(f"<tr><th>{html.escape(k)}</th><td>{html.escape(v)}</td></tr>" for k, v in _lines(result))
    return f"<table><caption>EnaResult</caption>{body}</table>"
