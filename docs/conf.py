"""Sphinx configuration: an offline build of the radozived documentation."""

import doctest
import os
import sys

import matplotlib

matplotlib.use("Agg")

# The source tree's package, so the pages describe the code being built.
sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "python")))
sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "_ext")))

project = "radozived"
author = "radozived developers"
copyright = "radozived developers"

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "sphinx.ext.doctest",
    "matplotlib.sphinxext.plot_directive",
    "myst_parser",
    "radozived_docs",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]
root_doc = "index"

# Everything is local: no inventories, no remote scripts or fonts.
html_theme = "alabaster"
html_theme_options = {"show_powered_by": False}
html_static_path = []

autodoc_default_options = {"members": True, "undoc-members": False}
autodoc_typehints = "signature"
napoleon_numpy_docstring = True
napoleon_google_docstring = False

# Figures are drawn by the current code at build time; an error in an example
# fails the build.
plot_include_source = True
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 90)]
plot_pre_code = "import numpy as np\nimport matplotlib.pyplot as plt\n"
plot_rcparams = {"figure.figsize": (6.0, 4.5), "savefig.bbox": "tight"}

myst_heading_anchors = 3

doctest_default_flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE | doctest.DONT_ACCEPT_TRUE_FOR_1
