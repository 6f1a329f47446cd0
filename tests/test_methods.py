"""The methods paragraph written into every results folder."""

import pytest

from radozived import analyze
from radozived.fit import goodness_table
from radozived.methods import methods_text
from radozived.result import package_version
from radozived.sample import CODES, SAMPLE_ARGS, load_sample


@pytest.fixture(scope="module")
def sample_result():
    res = analyze(load_sample(), **SAMPLE_ARGS)
    res.goodness_of_fit = goodness_table(res.stages["fit"], res.axes)
    return res


def test_methods_names_the_model_and_its_numbers(sample_result):
    res = sample_result
    text = methods_text(res)
    ve = res.variance_explained
    g = res.group_test.loc["MR1"]
    for piece in (
        f"radozived {package_version()}",
        "9578 coded lines in 40 conversations (conversations defined by team)",
        "160 units (units defined by team and speaker)",
        "8 codes: Hypothesis, Evidence, Critique, Method, Measurement, Coordination, Revision, and Summary",
        "a window of 4 lines (the line itself included)",
        "Connection counts were binary",
        "normalised to unit length",
        "from the mean of group Guided to that of group Open (groups from column condition)",
        f"MR1 and SVD2 explain {100 * ve['MR1']:.1f}% and {100 * ve['SVD2']:.1f}% of the variance",
        f"MR1: Pearson r = {res.goodness_of_fit.loc['MR1', 'r']:.3f}, Spearman rho = "
        f"{res.goodness_of_fit.loc['MR1', 'spearman']:.3f}",
        f"Welch's t-test (t = {g['t']:.2f}, df = {g['df']:.2f}",
        "Wilcoxon rank-sum test",
    ):
        assert piece in text, piece
    assert text.startswith("# Methods\n\n") and "Kruskal" not in text


@pytest.mark.parametrize(
    "kw, pieces, absent",
    [
        (dict(window_back=2147483647, binary=False, normalize="scale", directed=True),
         ["all earlier lines of its conversation", "weighted (co-occurrence counts summed)", "directed networks",
          "divided by the largest network length", "singular value decomposition"], []),
        (dict(groups="speaker"),
         ["Across all 4 groups, MR1 was tested with the Kruskal-Wallis test", "Holm's method",
          "whose axes MR1, MR2, and MR3 run from the mean of group S1 to that of group S2, from the mean of group S2 "
          "to that of group S3, and from the mean of group S3 to that of group S4, respectively, followed by"],
         ["first axis"]),
        (dict(window_back=3, window_forward=1, normalize=None),
         ["a window of 3 lines (the line itself included) and the 1 following line", "were not normalised"], []),
        # Directed networks take no forward window; a window of 0 lines is one of 1.
        (dict(directed=True, window_forward=2), ["a window of 4 lines (the line itself included). "], ["following"]),
        (dict(window_back=0, window_forward="all"),
         ["a window of 1 line (the line itself included) and all following lines of its conversation"],
         ["0 lines", "2147483647"]),
        # The weight model by name: a bool is the older flag, names are read in any case.
        (dict(accumulation="unit", weight=False), ["combined with the product weight model"], ["False"]),
        (dict(accumulation="unit", weight="LOG"), ["combined with the log1p weight model"], ["LOG"]),
    ],
    ids=["unbounded-weighted-directed-svd", "four-groups", "forward-window", "directed-forward", "zero-back-all-forward",
         "weight-flag", "weight-alias"],
)
def test_methods_follow_the_settings(kw, pieces, absent):
    res = analyze(load_sample(), ["team", "speaker"], "team", CODES, **kw)
    text = methods_text(res)
    for piece in pieces:
        assert piece in text, piece
    for piece in absent:
        assert piece not in text, piece


def test_methods_written_into_results_folder(sample_result, tmp_path):
    out = sample_result.to_folder(tmp_path / "res")
    assert (out / "methods.md").read_text(encoding="utf-8") == methods_text(sample_result)
