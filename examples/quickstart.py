"""The main analysis of the bundled sample data, step by step in Python.

    python examples/quickstart.py [OUT_DIR]

The same run from the command line: python -m radozived demo --out OUT_DIR
"""

import sys

import radozived
from radozived import plots

out = sys.argv[1] if len(sys.argv) > 1 else "quickstart_out"
data = radozived.load_sample()  # 2 conditions x 20 teams x 4 speakers, 8 codes

res = radozived.analyze(
    data,
    units=["team", "speaker"],  # a unit is one speaker of one team
    conversation="team",  # stanza windows never cross teams
    codes=radozived.sample.CODES,
    window_back=4,  # focal turn and the three before it
    groups="condition",  # two groups: a means rotation contrasts them
    time="phase",  # trajectories of the group means over the four phases
)
print(res.summary())
print(res.group_test)  # Welch and rank-sum tests per axis
print(res.nodes)  # code positions on MR1 and SVD2

res.to_folder(out)  # every table as CSV, summary.json
plots.save_figure(plots.plot_difference_network(res), out, "difference")
plots.save_figure(plots.plot_points(res), out, "points")
