"""How a result shows itself in a terminal or a notebook: a few lines, not
the tables (``summary()`` and the result's fields have those)."""

from __future__ import annotations

import html

from .result import format_p

__all__ = ["result_repr", "result_repr_html"]

# Beyond this many codes the line lists the first ones and a count.
_CODES_SHOWN = 12


def _codes(codes: list) -> str:
    if len(codes) <= _CODES_SHOWN:
        return ", ".join(codes)
    return ", ".join(codes[:_CODES_SHOWN]) + f" and {len(codes) - _CODES_SHOWN} more ({len(codes)} codes)"


def _fit(gof: dict) -> str:
    parts = []
    for a, g in gof.items():
        text = f"{a} r = {g['r']:.3f}"
        if g.get("spearman") == g.get("spearman"):  # NaN or absent: Pearson only
            text += f", rho = {g['spearman']:.3f}"
        parts.append(text)
    return "; ".join(parts)


def _lines(result) -> list[tuple[str, str]]:
    s = result.summary_dict()
    units = f"{s['units']} ({s['rows']} rows, {s['conversations']} conversations"
    if s.get("rows_dropped"):
        units += f", {s['rows_dropped']} rows dropped"
    rows = [
        ("units", units + ")"),
        ("codes", _codes([str(c) for c in s["codes"]])),
        ("rotation", f"{s['rotation']}, variance explained " + ", ".join(
            f"{a} {100 * v:.1f}%" for a, v in s["variance_explained"].items())),
        ("fit", _fit(s["goodness_of_fit"])),
    ]
    if "group_test" in s:
        g = s["group_test"]
        rows.append(("group test", f"{g['groups'][0]} vs {g['groups'][1]} on {g['axis']}: Welch t = {g['t']:.2f}, "
                                   f"{format_p(g['p_t'])}; Cohen's d = {g['cohens_d']:.2f}"))
    omnibus = s.get("omnibus")
    if omnibus:
        a, o = next(iter(omnibus.items()))
        rows.append(("groups", f"{o['k']} groups, Kruskal-Wallis on {a}: H = {o['H']:.2f}, {format_p(o['p_kw'])}"))
    if s["notes"]:
        rows.append(("notes", f"{len(s['notes'])} (see .notes)"))
    return rows


def result_repr(result) -> str:
    return "<EnaResult\n" + "\n".join(f"  {k}: {v}" for k, v in _lines(result)) + ">"


_LEFT = 'style="text-align:left"'


def result_repr_html(result) -> str:
    # Codes, groups and notes come from the data: every text is escaped.
    body = "".join(
        f"<tr><th {_LEFT}>{html.escape(k)}</th><td {_LEFT}>{html.escape(v)}</td></tr>"
        for k, v in _lines(result)
    )
    return f"<table><caption>EnaResult</caption>{body}</table>"
