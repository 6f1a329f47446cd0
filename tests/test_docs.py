"""The documentation site builds offline with warnings as errors, and its
examples (figures and doctests) run against the current code."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

pytestmark = [
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="docs are built once, without sanitizers"),
    pytest.mark.skipif(sys.platform != "linux", reason="the build script is bash"),
]


@pytest.fixture(scope="module")
def site():
    proc = subprocess.run(
        ["bash", str(ROOT / "scripts" / "build_docs.sh")],
        cwd=ROOT, capture_output=True, text=True, env={**os.environ, "PYTHON": sys.executable},
    )
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    return ROOT / "docs" / "_build" / "html"


def test_pages_and_figures_are_built(site):
    for page in ["index", "getting_started", "guide/windows", "guide/refusals", "api/radozived", "api/extension", "scaling"]:
        assert (site / f"{page}.html").is_file(), page
    figures = list((site / "_images").glob("*.png"))
    assert len(figures) >= 5


def test_site_loads_nothing_from_the_network(site):
    remote = re.compile(r"""(?:src|href)\s*=\s*["'](?:https?:)?//""")
    for page in site.rglob("*.html"):
        assert not remote.search(page.read_text(encoding="utf-8")), page


def _anchors(page):
    # HTML ids drop the leading underscore of "_radozived".
    return set(re.findall(r'id="([^"]+)"', page.read_text(encoding="utf-8")))


def test_every_public_extension_routine_is_listed(site):
    import _radozived

    ids = _anchors(site / "api" / "extension.html")
    for mod_name in ["adjacency", "normalization", "modeling", "accumulation", "rotation", "door", "trajectory", "ccd"]:
        mod = getattr(_radozived, mod_name)
        for name in (n for n in dir(mod) if not n.startswith("_")):
            assert f"radozived.{mod_name}.{name}" in ids, (mod_name, name)
    for name in ["RotationResult", "UnitNetworks", "TensorNetworks"]:
        assert f"radozived.{name}" in ids, name


def test_every_package_export_and_plot_is_listed(site):
    import radozived
    from radozived import plots

    ids = _anchors(site / "api" / "radozived.html")
    for name in radozived.__all__:
        assert f"radozived.{name}" in ids, name
    for name in plots.__all__:
        assert f"radozived.plots.{name}" in ids, name
