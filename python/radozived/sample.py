"""The bundled sample data set and the seeded generator that made it.

Two conditions ("Guided", "Open") x 20 teams x 4 speakers, about 60 turns per
speaker, eight 0/1 codes. Each team talks through a chain of themes; a theme
switches on a few codes together, so codes co-occur inside stanza windows.
The conditions differ only in how often each theme comes up: guided teams
link hypotheses to evidence and critique, open teams link methods to
measurement and coordination. That is the planted difference a means
rotation on "condition" should find on its first axis.

Each row also has a short line of talk in ``text``, made from its codes
(no random draws, so the codes are the same with or without it): the demo's
report lists these lines for the connections they made.

Regenerate the shipped file with ``python -m radozived sample OUT.csv``.
"""

from __future__ import annotations

from importlib import resources
from pathlib import Path

import numpy as np
import pandas as pd

__all__ = ["CODES", "SEED", "TEXT", "generate_sample", "load_sample", "sample_path", "SAMPLE_ARGS"]

CODES = [
    "Hypothesis",
    "Evidence",
    "Critique",
    "Method",
    "Measurement",
    "Coordination",
    "Revision",
    "Summary",
]
SEED = 20240611

# Themes as sets of code indices that tend to be switched on together.
_THEMES = [
    (0, 1),  # hypothesis + evidence
    (1, 2),  # evidence + critique
    (0, 2, 6),  # hypothesis + critique + revision
    (3, 4),  # method + measurement
    (4, 5),  # measurement + coordination
    (3, 5, 7),  # method + coordination + summary
    (6, 7),  # revision + summary
]
# Theme weights per condition: the planted difference.
_THEME_WEIGHTS = {
    "Guided": np.array([3.0, 2.5, 2.0, 1.6, 1.3, 1.2, 2.0]),
    "Open": np.array([1.6, 1.3, 1.2, 3.0, 2.5, 2.0, 2.0]),
}

# Per-phase growth of each theme's weight (trajectories have somewhere to go).
_DRIFT = np.array([1.0, 1.0, 1.1, 1.0, 1.0, 1.0, 1.35])

# Phrases a speaker uses for each code, three ways of saying it.
_PHRASES = {
    "Hypothesis": ("maybe the rate depends on the temperature", "my guess is the second setup wins",
                   "what if the effect only shows at low load"),
    "Evidence": ("the table shows it rising", "our data from trial two agree", "look at the numbers from run three"),
    "Critique": ("but that sample is too small", "I'm not sure that follows", "that ignores the outlier"),
    "Method": ("let's change one variable at a time", "we should repeat each trial",
               "use the same timer for every run"),
    "Measurement": ("I measured 4.2 seconds", "record it to one decimal", "the scale reads 12 grams"),
    "Coordination": ("you take notes, I'll time it", "who has the sheet?", "let's split the tasks"),
    "Revision": ("so we should change our claim", "let me fix the graph", "then we update the plan"),
    "Summary": ("so overall the first idea holds", "to sum up, two trials agree", "in short, part one is done"),
}
_NO_CODE = ("okay", "hmm, right", "next one")

# The column of the sample that holds each row's line of talk.
TEXT = "text"

# Arguments of the main analysis of the sample (used by `demo` and the tests).
SAMPLE_ARGS = dict(
    units=["team", "speaker"],
    conversation=["team"],
    codes=CODES,
    groups="condition",
    time="phase",
    window_back=4,
)


def _line(on: np.ndarray, turn: int) -> str:
    """A line of talk saying what the row's codes code (the same for the same codes and turn)."""
    said = [_PHRASES[c][(turn + j) % 3] for j, c in enumerate(CODES) if on[j]]
    line = "; ".join(said) if said else _NO_CODE[turn % 3]
    return line[0].upper() + line[1:] + "."


def generate_sample(seed: int = SEED, n_teams: int = 20, n_speakers: int = 4, turns_per_speaker: int = 60) -> pd.DataFrame:
    """Generate the coded-discourse sample table (deterministic for a seed).

    Columns: condition, team, speaker, turn, phase, one 0/1 column per code
    in ``CODES``, then ``text``.
    """
    rng = np.random.default_rng(seed)
    p = len(CODES)
    records = []
    for condition in ("Guided", "Open"):
        base = _THEME_WEIGHTS[condition]
        for t in range(1, n_teams + 1):
            team = f"{condition[0]}{t:02d}"
            # Speakers lean on the condition's themes to different degrees,
            # which spreads units inside each condition.
            prefs = [rng.gamma(4.0, 1.0 / 4.0, size=base.size) * base for _ in range(n_speakers)]
            n_turns = int(n_speakers * turns_per_speaker + rng.integers(-12, 13))
            theme = int(rng.choice(base.size, p=base / base.sum()))
            for k in range(n_turns):
                s = int(rng.integers(n_speakers))
                phase = 1 + (4 * k) // n_turns
                if rng.random() > 0.65:
                    # Later phases drift toward revising and summarising.
                    w = prefs[s] * _DRIFT ** (phase - 1)
                    theme = int(rng.choice(w.size, p=w / w.sum()))
                on = np.zeros(p)
                for c in _THEMES[theme]:
                    on[c] = rng.random() < 0.7
                on[rng.random(p) < 0.04] = 1.0
                records.append((condition, team, f"S{s + 1}", k + 1, phase, *on.astype(int), _line(on, k + 1)))
    cols = ["condition", "team", "speaker", "turn", "phase", *CODES, TEXT]
    return pd.DataFrame.from_records(records, columns=cols)


def sample_path() -> Path:
    """Path of the bundled sample CSV."""
    return Path(str(resources.files(__package__).joinpath("data", "sample.csv")))


def load_sample() -> pd.DataFrame:
    """The bundled sample table as a DataFrame."""
    return pd.read_csv(sample_path())


def write_sample(path, seed: int = SEED) -> Path:
    """Write the generated sample table to ``path`` as CSV."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    generate_sample(seed).to_csv(path, index=False)
    return path
