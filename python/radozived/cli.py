"""Command line: ``python -m radozived analyze|demo|sample ...``.

Bad input ends the program with one line on stderr and exit status 2; a
failure inside the analysis with exit status 1.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from .model import UNBOUNDED, WorkflowError, analyze
from .output import check_output_folder, write_results
from .sample import SAMPLE_ARGS, sample_path, write_sample

PROG = "radozived"


class _Parser(argparse.ArgumentParser):
    # One clear line instead of argparse's usage block.
    def error(self, message):
        raise WorkflowError(message)


def _names(values) -> list[str]:
    """Column names from space- and/or comma-separated arguments."""
    out = []
    for v in values or []:
        out.extend(x.strip() for x in v.split(",") if x.strip())
    return out


def _window(text: str) -> int:
    if text.lower() in ("all", "inf", "unbounded"):
        return UNBOUNDED
    try:
        w = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"window must be a whole number or 'all', not {text!r}") from None
    if w < 0:
        raise argparse.ArgumentTypeError(f"window must be >= 0, not {w}")
    return w


def _parser() -> argparse.ArgumentParser:
    p = _Parser(prog=PROG, description="Epistemic network analysis of coded discourse.")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    a = sub.add_parser("analyze", help="run the analysis on a CSV of coded rows",
                       description="Run the ENA analysis on DATA (a CSV of coded rows) and write results and plots.")
    a.add_argument("data", metavar="DATA.csv")
    a.add_argument("--units", nargs="+", required=True, metavar="COL", help="unit column(s)")
    a.add_argument("--conversation", nargs="+", required=True, metavar="COL", help="conversation column(s)")
    a.add_argument("--codes", nargs="+", required=True, metavar="COL", help="code columns (space or comma separated)")
    _common(a)

    d = sub.add_parser("demo", help="run the full analysis on the bundled sample data",
                       description="Run the full analysis on the bundled sample data set.")
    d.add_argument("--out", default="radozived_demo", metavar="DIR", help="output folder (default: radozived_demo)")
    d.add_argument("--no-plots", action="store_true", help="write tables only")
    d.add_argument("--overwrite", action="store_true", help="replace the output folder if it holds results")
    d.add_argument("--quiet", action="store_true", help="no summary, no progress")

    s = sub.add_parser("sample", help="write the sample data set (regenerated from its seed)")
    s.add_argument("out", metavar="OUT.csv")
    s.add_argument("--seed", type=int, default=None, help="generator seed (default: the shipped sample's)")
    return p


def _common(a) -> None:
    a.add_argument("--window", type=_window, default=4, metavar="N",
                   help="stanza window: rows back, focal row included ('all' = every earlier row; default 4)")
    a.add_argument("--window-forward", type=_window, default=0, metavar="N", help="rows after the focal row (default 0)")
    a.add_argument("--weighted", action="store_true", help="count co-occurrences instead of 0/1 per row")
    a.add_argument("--directed", action="store_true", help="directed (ordered) networks")
    a.add_argument("--groups", metavar="COL", help="group column; two or more groups give a means rotation")
    a.add_argument("--contrast", nargs=2, metavar=("G1", "G2"), help="the two groups to contrast (default: first two)")
    a.add_argument("--time", metavar="COL", help="time column for trajectories of group means")
    a.add_argument("--rotation", choices=["svd", "means"], help="rotation (default: means with --groups, else svd)")
    a.add_argument("--normalize", choices=["length", "scale", "none"], default="length",
                   help="unit-length networks (default), scale by the largest norm, or none")
    a.add_argument("--conf-level", type=float, default=0.95, metavar="L", help="confidence level (default 0.95)")
    a.add_argument("--missing-codes", choices=["error", "zero", "drop"], default="error",
                   help="a missing code value: refuse (default), read as 0, or drop the row")
    a.add_argument("--text", metavar="COL", help="column with each row's line of discourse (for the report)")
    a.add_argument("--sep", metavar="SEP", help="field separator of a text file (default: detected)")
    a.add_argument("--out", default="radozived_out", metavar="DIR", help="output folder (default: radozived_out)")
    a.add_argument("--no-plots", action="store_true", help="write tables only")
    a.add_argument("--overwrite", action="store_true", help="replace the output folder if it holds results")
    a.add_argument("--quiet", action="store_true", help="no summary, no progress")


def _run(data, out, quiet, no_plots, overwrite, **kw) -> int:
    out = check_output_folder(out, overwrite)
    res = analyze(data, progress=not quiet, **kw)
    for note in res.notes:
        print(f"{PROG}: note: {note}", file=sys.stderr)
    plots: list = []

    def add_plots(folder):
        if not no_plots:
            from .plots import write_plots

            plots.extend(write_plots(res, folder / "plots"))

    write_results(res, out, overwrite=overwrite, extra=add_plots)
    if not quiet:
        print(res.summary())
        print(f"results written to {out}" + (f" ({len(plots)} plot files in {out / 'plots'})" if plots else ""))
    return 0


def main(argv=None) -> int:
    try:
        args = _parser().parse_args(argv)
        if args.command == "sample":
            from .sample import SEED

            path = write_sample(args.out, SEED if args.seed is None else args.seed)
            print(f"sample written to {path}")
            return 0
        if args.command == "demo":
            kw = dict(SAMPLE_ARGS)
            return _run(sample_path(), args.out, args.quiet, args.no_plots, args.overwrite, **kw)
        norm = {"length": "normalize", "scale": "scale", "none": None}[args.normalize]
        return _run(
            args.data, args.out, args.quiet, args.no_plots, args.overwrite,
            units=_names(args.units), conversation=_names(args.conversation), codes=_names(args.codes),
            groups=args.groups, contrast=[tuple(args.contrast)] if args.contrast else None, time=args.time,
            window_back=args.window, window_forward=args.window_forward, binary=not args.weighted,
            directed=args.directed, rotation=args.rotation, normalize=norm, conf_level=args.conf_level,
            missing_codes=args.missing_codes, sep=args.sep, text=args.text,
        )
    except WorkflowError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 2
    except (ValueError, RuntimeError, IndexError, MemoryError, OverflowError) as exc:
        msg = str(exc).strip().splitlines()[0] if str(exc).strip() else ""
        print(f"{PROG}: error: analysis failed: {type(exc).__name__}: {msg}", file=sys.stderr)
        return 1
    except OSError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
