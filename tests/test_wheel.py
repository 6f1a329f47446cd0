"""The manylinux wheel: built by scripts/build_wheel.sh, installed alone into a
fresh virtual environment, it runs the sample analysis on its bundled
OpenBLAS and Armadillo, not the system's.

Slow (a full compile when the sources changed), so it runs once per test
command: the sanitizer pass skips it.
"""

import json
import os
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pandas as pd
import pytest
from numpy.testing import assert_allclose

ROOT = Path(__file__).resolve().parents[1]

pytestmark = [
    pytest.mark.skipif(
        "libasan" in os.environ.get("LD_PRELOAD", ""),
        reason="the wheel is built and checked once, in the uninstrumented run",
    ),
    pytest.mark.skipif(sys.platform != "linux", reason="manylinux wheels are Linux only"),
]

# Libraries the wheel must carry itself; a system copy of any of them means
# the wheel would break on a machine without the Debian packages.
VENDORED = re.compile(r"lib(armadillo|openblas|blas|lapack|arpack|superlu|gfortran|quadmath)")


def _run(cmd, **kw):
    proc = subprocess.run(cmd, capture_output=True, text=True, **kw)
    assert proc.returncode == 0, f"{cmd} failed ({proc.returncode}):\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}"
    return proc.stdout


def _clean_env():
    # Nothing from the checkout or the developer's setup may leak in.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "LD_LIBRARY_PATH")}
    env["PYTHONNOUSERSITE"] = "1"
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


@pytest.fixture(scope="module")
def wheel():
    out = _run(["bash", str(ROOT / "scripts" / "build_wheel.sh"), "--reuse"], cwd=ROOT)
    path = Path(out.strip().splitlines()[-1])
    assert path.is_file(), path
    return path


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory):
    """A fresh virtual environment with only the wheel and its dependencies."""
    base = tmp_path_factory.mktemp("wheel_env")
    env_dir = base / "venv"
    env = _clean_env()
    _run([sys.executable, "-m", "venv", str(env_dir)], cwd=base, env=env)
    python = env_dir / "bin" / "python"
    _run([str(python), "-m", "pip", "install", "-q", "--no-input", "--no-compile", str(wheel)], cwd=base, env=env)
    site = Path(_run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                     cwd=base, env=env).strip())
    return {"python": python, "dir": env_dir, "site": site, "cwd": base, "env": env}


def _venv_run(venv, *args):
    return _run([str(venv["python"]), *args], cwd=venv["cwd"], env=venv["env"])


def test_auditwheel_reports_a_manylinux_tag(wheel):
    tag = re.search(r"-(manylinux_\d+_\d+_x86_64)\.whl$", wheel.name)
    assert tag, wheel.name
    shown = _run([sys.executable, "-m", "auditwheel", "show", str(wheel)])
    assert re.search(rf'consistent\s+with the following platform tag:\s+"{tag.group(1)}"', shown), shown


def test_wheel_carries_package_data_stubs_and_libraries(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    for required in ("radozived/__init__.py", "radozived/__main__.py", "radozived/data/sample.csv",
                     "_radozived-stubs/__init__.pyi"):
        assert required in names
    assert [n for n in names if re.fullmatch(r"_radozived\.cpython-[^/]+\.so", n)]
    libs = [n.removeprefix("radozived.libs/") for n in names if n.startswith("radozived.libs/")]
    for lib in ("libopenblas", "libarmadillo", "liblapack"):
        assert any(n.startswith(lib) for n in libs), (lib, libs)
    # The wheel was compiled from this sdist, which is published beside it.
    assert len(list(wheel.parent.glob("radozived-*.tar.gz"))) == 1


def test_installed_extension_resolves_only_bundled_libraries(venv):
    ext = list(venv["site"].glob("_radozived.cpython-*.so"))
    assert len(ext) == 1, ext
    ldd = _run(["ldd", str(ext[0])])
    assert "not found" not in ldd, ldd
    resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", ldd, re.M))
    bundled = venv["site"] / "radozived.libs"
    vendored = {name: path for name, path in resolved.items() if VENDORED.match(name)}
    assert any(n.startswith("libopenblas") for n in vendored) and any(n.startswith("libarmadillo") for n in vendored)
    for name, path in vendored.items():
        assert Path(path).resolve().parent == bundled.resolve(), (name, path)


def test_demo_runs_from_the_wheel_and_matches_the_checkout(venv, tmp_path):
    out = tmp_path / "demo"
    text = _venv_run(venv, "-m", "radozived", "demo", "--out", str(out))
    assert f"results written to {out}" in text
    for name in ("summary.json", "points.csv", "networks.csv", "plots/points.png"):
        assert (out / name).is_file(), name

    # Same numbers as the extension under test in this process.
    from radozived.cli import main

    ref = tmp_path / "ref"
    assert main(["demo", "--out", str(ref), "--no-plots", "--quiet"]) == 0
    got, want = (pd.read_csv(d / "points.csv", index_col="unit") for d in (out, ref))
    assert list(got.index) == list(want.index)
    assert_allclose(got[["MR1", "SVD2"]], want[["MR1", "SVD2"]], rtol=1e-9, atol=1e-12)
    got_s, want_s = (json.loads((d / "summary.json").read_text()) for d in (out, ref))
    assert got_s["variance_explained"] == pytest.approx(want_s["variance_explained"], rel=1e-9)


def test_analysis_loads_no_system_blas_or_armadillo(venv):
    # What the dynamic loader actually mapped while the analysis ran: catches
    # libraries opened late, which ldd does not list.
    probe = (
        "import radozived, _radozived\n"
        "from radozived.sample import SAMPLE_ARGS, sample_path\n"
        "radozived.analyze(sample_path(), progress=False, **SAMPLE_ARGS)\n"
        "print(radozived.__file__); print(_radozived.__file__)\n"
        "print(open('/proc/self/maps').read())\n"
    )
    lines = _venv_run(venv, "-c", probe).splitlines()
    venv_dir = venv["dir"].resolve()
    for module in lines[:2]:
        assert Path(module).resolve().is_relative_to(venv_dir), module
    mapped = {Path(line.split()[-1]) for line in lines[2:] if line.split() and line.split()[-1].startswith("/")}
    loaded = [p for p in mapped if VENDORED.match(p.name)]
    assert any(p.name.startswith("libarmadillo") for p in loaded), sorted(mapped)
    outside = [str(p) for p in loaded if not p.resolve().is_relative_to(venv_dir)]
    assert outside == []
