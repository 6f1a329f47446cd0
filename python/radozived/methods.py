"""A plain-language methods paragraph, generated from an analysis's settings
and results, for a researcher to adapt for a paper."""

from __future__ import annotations

import math

from .options import UNBOUNDED
from .result import format_p, package_version

__all__ = ["methods_text"]


def _names(xs) -> str:
    xs = [str(x) for x in xs]
    if len(xs) <= 1:
        return "".join(xs)
    if len(xs) == 2:
        return f"{xs[0]} and {xs[1]}"
    return ", ".join(xs[:-1]) + f", and {xs[-1]}"


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" + ("" if n == 1 else "s")


def _weight_model(w) -> str:
    """The weight model's name: a bool is the older flag (True binary, False
    product), names are read in any letter case, and "log" is log1p."""
    if isinstance(w, bool):
        return "binary" if w else "product"
    name = str(w).lower()
    return "log1p" if name == "log" else name


def _accumulation(st: dict) -> str:
    kind = "directed" if st["directed"] else "undirected"
    if st["accumulation"] == "stanza":
        # A window of 0 lines accumulates as one of 1 (the line itself).
        back = max(int(st["window_back"]), 1)
        reach = "all earlier lines of its conversation" if back >= UNBOUNDED else f"a window of {_plural(back, 'line')}"
        # Directed networks take no forward window: each line responds to earlier ones only.
        fwd = 0 if st["directed"] else st.get("window_forward") or 0
        if fwd >= UNBOUNDED:
            ahead = " and all following lines of its conversation"
        else:
            ahead = f" and the {_plural(fwd, 'following line')}" if fwd else ""
        counts = "binary (a connection counted at most once per line)" if st["binary"] else "weighted (co-occurrence counts summed)"
        return (
            f"Connections were accumulated with a moving stanza window: each line was connected to the codes in "
            f"{reach} (the line itself included){ahead}. Connection counts were {counts}, and the resulting "
            f"{kind} networks were summed per unit."
        )
    weight = _weight_model(st["weight"])
    if st["accumulation"] == "unit":
        decay = st.get("decay")
        how = f"weighted by the decay function {decay}" if decay else "with equal weights"
        return (
            f"Connections were accumulated per unit: each line (the response) was connected to all earlier lines of "
            f"its conversation (the ground), {how}; each line's counts were combined with the {weight} weight "
            f"model and summed into {kind} unit networks."
        )
    return (
        f"Connections were accumulated with tensor weights (per-factor weights and windows), combined per line with "
        f"the {weight} weight model and summed into {kind} unit networks."
    )


def _normalisation(st: dict) -> str:
    return {
        "normalize": "Each unit network was normalised to unit length",
        "scale": "Unit networks were divided by the largest network length",
    }.get(st["normalize"], "Unit networks were not normalised")


def _rotation(res, st: dict) -> str:
    rot = st["rotation"]
    if rot == "means":
        space = res.stages.get("space")
        pairs = list(space.contrast) if space is not None and space.contrast else [res.contrast or ("", "")]
        # Each contrast is an axis of its own (MR1, MR2, ...), not only the first.
        mr = [a for a in res.rotation.columns if str(a).startswith("MR")][: len(pairs)] or ["MR1"]
        pairs = pairs[: len(mr)]
        rest = "followed by singular value decomposition of what remains"
        if len(pairs) == 1:
            a, b = pairs[0]
            return (
                f"a means rotation whose first axis runs from the mean of group {a} to that of group {b} "
                f"(groups from column {st['groups']}), {rest}"
            )
        runs = _names(f"from the mean of group {a} to that of group {b}" for a, b in pairs)
        return f"a means rotation (groups from column {st['groups']}) whose axes {_names(mr)} run {runs}, respectively, {rest}"
    if rot == "gmr":
        cov = st.get("covariates") or []
        adj = f" after adjusting for {_names(cov)}" if cov else ""
        second = f" and a second such axis for {st['target2']}" if st.get("target2") else ""
        return f"a generalized means rotation whose first axis is the direction explained by {st['target']}{adj}{second}"
    return "singular value decomposition"


def _fit(res) -> str:
    gof = res.goodness_of_fit
    parts = [f"{a}: Pearson r = {gof.loc[a, 'r']:.3f}" for a in res.axes]
    if "spearman" in gof.columns:
        parts = [f"{p}, Spearman rho = {gof.loc[a, 'spearman']:.3f}" for p, a in zip(parts, res.axes)]
    text = (
        "Node positions were fitted so that each unit's weighted centroid of its nodes lies as close as possible to "
        "its point. Goodness of fit is the correlation, over all pairs of units, between the difference of their "
        f"points and the difference of their centroids ({'; '.join(parts)})"
    )
    if "spearman" in gof.columns and gof["spearman_method"].iloc[0] != "exact":
        text += f"; Spearman's rho was computed on a seeded random sample of {int(gof['spearman_pairs'].iloc[0])} pairs"
    return text + "."


def _group_tests(res, st: dict) -> str:
    if res.group_test is None:
        return ""
    level = f"{100 * st['conf_level']:g}%"
    a = res.axes[0]
    g = res.group_test.loc[a]
    g1, g2 = res.contrast
    text = (
        f" Group means are reported with {level} t intervals. On {a}, group {g1} (n = {int(g['n1'])}, mean "
        f"{g['mean1']:.3f}) was compared with group {g2} (n = {int(g['n2'])}, mean {g['mean2']:.3f}) by Welch's t-test "
        f"(t = {g['t']:.2f}, df = {g['df']:.2f}, {format_p(g['p_t'])}, Cohen's d = {g['cohens_d']:.2f}) and the "
        f"Wilcoxon rank-sum test with continuity correction (U = {g['U']:.1f}, {format_p(g['p_u'])}, "
        f"rank-biserial r = {g['effect_r']:.2f})."
    )
    if res.omnibus is not None:
        o = res.omnibus.loc[a]
        text += (
            f" Across all {int(o['k'])} groups, {a} was tested with the Kruskal-Wallis test (H = {o['H']:.2f}, "
            f"df = {int(o['df_h'])}, {format_p(o['p_kw'])}) and Welch's one-way ANOVA (F = {o['F']:.2f}, "
            f"df = {int(o['df1'])}, {o['df2']:.2f}, {format_p(o['p_welch'])}); every pair of groups was compared with "
            "Welch's t-test and the rank-sum test, with p-values adjusted by Holm's method over the pairs of each axis "
            "(pairwise.csv)."
        )
    return text


def methods_text(result) -> str:
    """A methods paragraph in Markdown describing ``result``'s model."""
    res, st = result, result.settings
    ve = res.variance_explained
    dropped = int(st.get("rows_dropped", 0))
    drop = f" ({_plural(dropped, 'row')} dropped; see summary.json)" if dropped else ""
    text = (
        f"We modelled the data with epistemic network analysis (ENA) using radozived {package_version()}. "
        f"The data were {_plural(int(st['rows']), 'coded line')}{drop} in {_plural(int(st['conversations']), 'conversation')} "
        f"(conversations defined by {_names(st['conversation'])}), from {_plural(len(res.units), 'unit')} "
        f"(units defined by {_names(st['units'])}), coded for {_plural(len(res.codes), 'code')}: {_names(res.codes)}. "
        f"{_accumulation(st)} {_normalisation(st)}, the networks were centred, and the space was rotated by "
        f"{_rotation(res, st)}. "
        f"The plotted axes {_names(res.axes)} explain "
        f"{_names(f'{100 * ve[a]:.1f}%' for a in res.axes)} of the variance, respectively. "
        f"{_fit(res)}{_group_tests(res, st)}"
    )
    nan_note = ""
    if any(isinstance(v, float) and math.isnan(v) for v in res.goodness_of_fit["r"]):
        nan_note = "\n\nSome statistics are undefined (nan) for these data; see summary.json."
    return (
        "# Methods\n\n"
        + text
        + nan_note
        + "\n\n"
        + "_Generated from this analysis's settings and results (summary.json). Check every statement against your "
        "study before using it._\n"
    )
