"""The bundled sample data set and the seeded generator that made it.

Two conditions ("Guided", "Open") x 20 teams x 4 speakers, about 60 turns per
speaker, eight 0/1 codes. Each team talks through a chain of themes; a theme
switches on a few codes together, so codes co-occur inside stanza windows.
The conditions differ only in how often each theme comes up: guided teams
link hypotheses to evidence and critique, open teams link methods to
measurement and coordination. That is the planted difference a means
rotation on "condition" should find on its first axis.

Regenerate the shipped file with ``python -m radozived sample OUT.csv``.
"""

from __future__ import annotations

from importlib import resources
from pathlib import Path

import numpy as np
import pandas as pd

__all__ = ["CODES", "SEED", "generate_sample", "load_sample", "sample_path", "SAMPLE_ARGS"]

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

# Arguments of the main analysis of the sample (used by `demo` and the tests).
SAMPLE_ARGS = dict(
    units=["team", "speaker"],
    conversation=["team"],
    codes=CODES,
    groups="condition",
    time="phase",
    window_back=4,
)


def generate_sample(seed: int = SEED, n_teams: int = 20, n_speakers: int = 4, turns_per_speaker: int = 60) -> pd.DataFrame:
    """Generate the coded-discourse sample table (deterministic for a seed).

    Columns: condition, team, speaker, turn, phase, then one 0/1 column per
    code in ``CODES``.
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
                records.append((condition, team, f"S{s + 1}", k + 1, phase, *on.astype(int)))
    cols = ["condition", "team", "speaker", "turn", "phase", *CODES]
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
