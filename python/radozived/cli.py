"""Command line: ``python -m radozived analyze|demo|sample|config-from ...``.

Bad input ends the program with one line on stderr and exit status 2; a
failure inside the analysis with exit status 1.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from .model import UNBOUNDED, WorkflowError, analyze
from .output import check_output_folder, write_results
from .sample import SAMPLE_ARGS, TEXT, sample_path, write_sample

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


def _seed(text: str) -> int:
    # The generator takes only seeds >= 0.
    try:
        seed = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"seed must be a whole number >= 0, not {text!r}") from None
    if seed < 0:
        raise argparse.ArgumentTypeError(f"seed must be a whole number >= 0, not {seed}")
    return seed


def _parser() -> argparse.ArgumentParser:
    p = _Parser(prog=PROG, description="Epistemic network analysis of coded discourse.")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    a = sub.add_parser("analyze", help="run the analysis on a table of coded rows",
                       description="Run the ENA analysis on DATA (CSV/TSV, .xlsx or Parquet; with --dask-scheduler "
                                   "or --workers also a glob of CSV files or a Parquet folder) and write results and plots.")
    a.add_argument("data", metavar="DATA")
    a.add_argument("--config", metavar="FILE.toml",
                   help="settings file whose keys are analyze's keyword arguments; flags given here override it")
    a.add_argument("--model", metavar="SAVED_MODEL",
                   help="place DATA's units in this saved model's space instead of fitting a new one")
    a.add_argument("--units", nargs="+", metavar="COL", help="unit column(s)")
    a.add_argument("--conversation", nargs="+", metavar="COL", help="conversation column(s)")
    a.add_argument("--codes", nargs="+", metavar="COL", help="code columns (space or comma separated)")
    _common(a)

    d = sub.add_parser("demo", help="run the full analysis on the bundled sample data",
                       description="Run the full analysis on the bundled sample data set.")
    d.add_argument("--out", default="radozived_demo", metavar="DIR", help="output folder (default: radozived_demo)")
    d.add_argument("--no-plots", action="store_true", help="write tables only")
    d.add_argument("--overwrite", action="store_true", help="replace the output folder if it holds results")
    d.add_argument("--quiet", action="store_true", help="no summary, no progress")

    s = sub.add_parser("sample", help="write the sample data set (regenerated from its seed)")
    s.add_argument("out", metavar="OUT.csv")
    s.add_argument("--seed", type=_seed, default=None, help="generator seed (default: the shipped sample's)")

    c = sub.add_parser("config-from", help="turn a run's summary.json back into a config file",
                       description="Print (or write) the config file that repeats the run recorded in SUMMARY.")
    c.add_argument("summary", metavar="SUMMARY.json")
    c.add_argument("-o", "--output", metavar="FILE.toml", help="write to this file instead of standard output")
    return p


def _common(a) -> None:
    # Defaults are None so that a config file's values hold unless a flag is given.
    a.add_argument("--window", type=_window, metavar="N",
                   help="stanza window: rows back, focal row included ('all' = every earlier row; default 4)")
    a.add_argument("--window-forward", type=_window, metavar="N", help="rows after the focal row (default 0)")
    a.add_argument("--weighted", action="store_true", default=None, help="count co-occurrences instead of 0/1 per row")
    a.add_argument("--directed", action="store_true", default=None, help="directed (ordered) networks")
    a.add_argument("--accumulation", choices=["stanza", "unit", "tensor"],
                   help="stanza windows (default), unit (all earlier rows, weighted by --decay-half-life), "
                        "or tensor (needs a tensor table in --config)")
    a.add_argument("--decay-half-life", type=float, metavar="ROWS",
                   help="unit accumulation: weights halve every ROWS rows of distance (default: equal weights)")
    a.add_argument("--weight", metavar="MODEL", help="weight model for unit/tensor accumulation: binary, product, sqrt, log1p")
    a.add_argument("--groups", metavar="COL", help="group column; two or more groups give a means rotation")
    a.add_argument("--contrast", nargs=2, metavar=("G1", "G2"), help="the two groups to contrast (default: first two)")
    a.add_argument("--time", metavar="COL", help="time column for trajectories of group means")
    a.add_argument("--rotation", choices=["svd", "means", "gmr"],
                   help="rotation (default: gmr with --target, means with --groups, else svd)")
    a.add_argument("--target", metavar="COL", help="generalized means rotation: the unit-level column the first axis follows")
    a.add_argument("--target2", metavar="COL", help="generalized means rotation: a second target for the second axis")
    a.add_argument("--target-categorical", action="store_true", default=None, help="treat the target as categories")
    a.add_argument("--covariates", nargs="+", metavar="COL", help="generalized means rotation: columns to adjust for")
    a.add_argument("--normalize", choices=["length", "scale", "none"],
                   help="unit-length networks (default), scale by the largest norm, or none")
    a.add_argument("--num-dims", type=int, metavar="D", help="axes for node positions, fit and plots (default 2)")
    a.add_argument("--conf-level", type=float, metavar="L", help="confidence level (default 0.95)")
    a.add_argument("--missing-codes", choices=["error", "zero", "drop"],
                   help="a missing code value: refuse (default), read as 0, or drop the row")
    a.add_argument("--text", metavar="COL", help="column with each row's line of discourse (for the report)")
    a.add_argument("--sep", metavar="SEP", help="field separator of a text file (default: detected)")
    a.add_argument("--dask-scheduler", metavar="ADDRESS", help="run reading and accumulation on this Dask scheduler")
    a.add_argument("--workers", type=int, metavar="N", help="start a local Dask cluster of N worker threads in this process")
    a.add_argument("--out", default="radozived_out", metavar="DIR", help="output folder (default: radozived_out)")
    a.add_argument("--html", action="store_true", help="also write the interactive report OUT/report.html")
    a.add_argument("--no-plots", action="store_true", help="write tables only")
    a.add_argument("--overwrite", action="store_true", help="replace the output folder if it holds results")
    a.add_argument("--quiet", action="store_true", help="no summary, no progress")


def _flag_settings(args) -> dict:
    """The analyze keywords given as flags (None where the flag was left out)."""
    norm = {"length": "normalize", "scale": "scale", "none": None}
    kw = dict(
        units=_names(args.units) or None, conversation=_names(args.conversation) or None,
        codes=_names(args.codes) or None, groups=args.groups,
        contrast=[tuple(args.contrast)] if args.contrast else None, time=args.time,
        window_back=args.window, window_forward=args.window_forward,
        binary=None if args.weighted is None else not args.weighted, directed=args.directed,
        accumulation=args.accumulation, weight=args.weight, rotation=args.rotation, target=args.target,
        target2=args.target2, target_categorical=args.target_categorical,
        covariates=_names(args.covariates) or None, num_dims=args.num_dims, conf_level=args.conf_level,
        missing_codes=args.missing_codes, sep=args.sep, text=args.text,
    )
    if args.decay_half_life is not None:
        from .config import check_config

        kw["decay"] = check_config({"decay": {"half_life": args.decay_half_life}}, "--decay-half-life")["decay"]
    out = {k: v for k, v in kw.items() if v is not None}
    if args.normalize is not None:
        out["normalize"] = norm[args.normalize]
    return out


def _settings(args) -> dict:
    kw = {}
    if args.config is not None:
        from .config import read_config

        kw.update(read_config(args.config))
    kw.update(_flag_settings(args))
    missing = [f"--{k}" for k in ("units", "conversation", "codes") if k not in kw]
    if missing:
        raise WorkflowError(f"the following arguments are required: {', '.join(missing)} (or set them in --config)")
    return kw


def _write(res, out, quiet, no_plots, overwrite, html) -> int:
    for note in res.notes:
        print(f"{PROG}: note: {note}", file=sys.stderr)
    plots: list = []

    def add_views(folder):
        if not no_plots:
            from .plots import write_plots

            plots.extend(write_plots(res, folder / "plots"))
        if html:
            from .report import write_report

            write_report(res, folder / "report.html")

    write_results(res, out, overwrite=overwrite, extra=add_views)
    if not quiet:
        print(res.summary())
        extra = f" ({len(plots)} plot files in {out / 'plots'})" if plots else ""
        print(f"results written to {out}{extra}" + (f"; report: {out / 'report.html'}" if html else ""))
    return 0


_PROJECTION_ARGS = {"command", "data", "model", "decay_half_life", "out", "overwrite", "quiet", "no_plots"}


def _model_decay(model, half_life):
    """The decay a saved model needs again, from --decay-half-life."""
    name = model.settings.get("decay")
    again = f"--decay-half-life {name.split('=', 1)[1]}" if isinstance(name, str) and name.startswith("half_life=") else None
    if half_life is None:
        if again and model.settings.get("accumulation") == "unit":
            raise WorkflowError(f"this model was accumulated with the decay {name}, which a saved model cannot hold; "
                                f"give it again: {again}")
        return None
    from .config import check_config

    decay = check_config({"decay": {"half_life": half_life}}, "--decay-half-life")["decay"]
    if name is not None and name != decay.__name__:
        raise WorkflowError(f"--decay-half-life {half_life!r} is not the decay of this model ({name})"
                            + (f": give {again}" if again else ""))
    return decay


def _analyze(args) -> int:
    out = check_output_folder(args.out, args.overwrite)
    if args.model is not None:
        from .model_io import load_model

        if not args.model.strip():
            # An empty path would name the current folder.
            raise WorkflowError("--model needs the path of a saved model (a folder or a .npz file)")
        # Every other analysis flag would be silently unused: the model keeps its own settings.
        unused = [f"--{k.replace('_', '-')}" for k, v in vars(args).items()
                  if k not in _PROJECTION_ARGS and v is not None and v is not False]
        if unused:
            raise WorkflowError("--model places new data in a saved model with the model's own settings; "
                                f"leave out {', '.join(unused)}")
        model = load_model(args.model)
        proj = model.project(args.data, decay=_model_decay(model, args.decay_half_life), progress=not args.quiet)
        for note in proj.notes:
            print(f"{PROG}: note: {note}", file=sys.stderr)
        proj.to_folder(out, overwrite=args.overwrite)
        if not args.quiet:
            print(proj.summary())
            print(f"projection written to {out}")
        return 0
    kw = _settings(args)
    if args.dask_scheduler is not None or args.workers is not None:
        if args.dask_scheduler is not None and not args.dask_scheduler.strip():
            raise WorkflowError("--dask-scheduler needs the scheduler's address, such as tcp://127.0.0.1:8786")
        if args.workers is not None and args.workers < 1:
            raise WorkflowError(f"--workers must be at least 1, not {args.workers}")
        res = analyze(args.data, scheduler=args.dask_scheduler, workers=args.workers, **kw)
    else:
        res = analyze(args.data, progress=not args.quiet, **kw)
    return _write(res, out, args.quiet, args.no_plots, args.overwrite, args.html)


def main(argv=None) -> int:
    try:
        args = _parser().parse_args(argv)
        if args.command == "sample":
            from .sample import SEED

            path = write_sample(args.out, SEED if args.seed is None else args.seed)
            print(f"sample written to {path}")
            return 0
        if args.command == "config-from":
            from .config import config_from_summary

            text = config_from_summary(args.summary)
            if args.output:
                Path(args.output).write_text(text, encoding="utf-8")
            else:
                sys.stdout.write(text)
            return 0
        if args.command == "demo":
            out = check_output_folder(args.out, args.overwrite)
            res = analyze(sample_path(), progress=not args.quiet, text=TEXT, **SAMPLE_ARGS)
            return _write(res, out, args.quiet, args.no_plots, args.overwrite, html=True)
        return _analyze(args)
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
