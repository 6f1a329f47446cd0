"""Build helpers for the radozived pages.

``extension-module`` lists every public function and class of one submodule
of the compiled extension. The extension's docstrings are plain text that
start with the full typed signature, so they are shown verbatim rather than
parsed as reStructuredText.

Docstrings of the Python package that are laid out as plain text (aligned
columns, indented continuation lines) are likewise shown verbatim instead of
being misread as reStructuredText.
"""

import ast
import importlib
from pathlib import Path

import docutils.frontend
import docutils.parsers.rst
import docutils.utils
from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util.docutils import SphinxDirective


def _split_top(text, sep=","):
    """Split on ``sep`` outside brackets and quotes."""
    parts, depth, cur, quote = [], 0, [], None
    for ch in text:
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == sep and depth == 0:
            parts.append("".join(cur))
            cur = []
            continue
        cur.append(ch)
    parts.append("".join(cur))
    return [p.strip() for p in parts if p.strip()]


def short_signature(func):
    """Parameter names and defaults of a compiled function, without types."""
    sigs = getattr(func, "__nb_signature__", None)
    if not sigs:
        return "(...)"
    text, _, defaults = sigs[0]
    start = text.index("(")
    depth = 0
    for end in range(start, len(text)):
        depth += {"(": 1, ")": -1}.get(text[end], 0)
        if depth == 0:
            break
    params = []
    for part in _split_top(text[start + 1 : end]):
        halves = _split_top(part, "=")
        name = halves[0].split(":", 1)[0].strip()
        if len(halves) > 1:
            default = halves[1]
            # The signature holds "\\N" where the N-th default value goes.
            if default.startswith("\\") and default[1:].isdigit() and defaults:
                default = repr(defaults[int(default[1:])])
            name += "=" + default
        params.append(name)
    return "(" + ", ".join(params) + ")" + (" [overloaded]" if len(sigs) > 1 else "")


def _literal(doc, indent):
    pad = " " * indent
    lines = ["", pad + "::", ""]
    lines += [pad + "   " + line if line.strip() else "" for line in (doc or "").strip("\n").splitlines()]
    return lines + [""]


def _public(obj):
    return [n for n in sorted(vars(obj)) if not n.startswith("_")]


class ExtensionModule(SphinxDirective):
    required_arguments = 1

    def run(self):
        name = self.arguments[0]
        mod = importlib.import_module(name)
        out = []
        for attr in _public(mod):
            obj = getattr(mod, attr)
            kind = type(obj).__name__
            if kind == "nb_type":
                out += [f".. py:class:: {attr}", f"   :module: {name}"] + _literal(obj.__doc__, 3)
                for member in _public(obj):
                    value = vars(obj)[member]
                    if isinstance(value, property):
                        out += [f"   .. py:property:: {member}", ""]
                    else:
                        out += [f"   .. py:method:: {member}{short_signature(value)}"] + _literal(value.__doc__, 6)
            elif kind == "nb_func":
                out += [f".. py:function:: {attr}{short_signature(obj)}", f"   :module: {name}"]
                out += _literal(obj.__doc__, 3)
        holder = nodes.container()
        self.state.nested_parse(StringList(out, self.get_source_info()[0]), self.content_offset, holder)
        return holder.children


def _rst_problems(text, env):
    """Warnings docutils raises on ``text`` parsed on its own."""
    settings = docutils.frontend.get_default_settings(docutils.parsers.rst.Parser)
    settings.env = env
    settings.report_level = 5
    settings.halt_level = 5
    doc = docutils.utils.new_document("<docstring>", settings)
    found = []
    doc.reporter.attach_observer(found.append)
    docutils.parsers.rst.Parser().parse(text, doc)
    return [m for m in found if m["level"] >= 2]


def verbatim_plain_docstrings(app, what, name, obj, options, lines):
    if lines and _rst_problems("\n".join(lines), app.env):
        lines[:] = _literal("\n".join(lines), 0)


def _message_template(arg, top=True):
    """The text of a refusal message, with ``{...}`` where data goes in."""
    if isinstance(arg, ast.Constant) and isinstance(arg.value, str):
        return arg.value
    if isinstance(arg, ast.JoinedStr):
        return "".join(
            v.value if isinstance(v, ast.Constant) else "{" + ast.unparse(v.value) + "}" for v in arg.values
        )
    if isinstance(arg, ast.BinOp) and isinstance(arg.op, ast.Add):
        return _message_template(arg.left, False) + _message_template(arg.right, False)
    # Built elsewhere (a variable, a call): only a part of a message is shown.
    return None if top else "{...}"


def refusal_messages(package_dir):
    """(module, message template) for every WorkflowError raised with a literal text."""
    found = []
    for path in sorted(Path(package_dir).glob("*.py")):
        tree = ast.parse(path.read_text(encoding="utf-8"))
        for node in ast.walk(tree):
            if (
                isinstance(node, ast.Call)
                and getattr(node.func, "id", None) == "WorkflowError"
                and node.args
            ):
                text = _message_template(node.args[0])
                if text:
                    found.append((node.lineno, path.stem, " ".join(text.split())))
    return [(mod, text) for _, mod, text in sorted(found, key=lambda t: (t[1], t[0]))]


class RefusalCatalogue(SphinxDirective):
    """Every refusal message of the workflow package, read from its source."""

    required_arguments = 1

    def run(self):
        package_dir = (Path(self.env.srcdir) / self.arguments[0]).resolve()
        out, current = [], None
        for mod, text in refusal_messages(package_dir):
            if mod != current:
                current = mod
                out += ["", f"``radozived.{mod}``", ""]
            out += ["- " + _inline_literal(text)]
        holder = nodes.container()
        self.state.nested_parse(StringList(out, self.get_source_info()[0]), self.content_offset, holder)
        return holder.children


def _inline_literal(text):
    # A literal role reads every character as written, backticks included.
    return ":literal:`" + text.replace("\\", "\\\\").replace("`", "\\`") + "`"


def setup(app):
    app.add_directive("extension-module", ExtensionModule)
    app.add_directive("refusal-catalogue", RefusalCatalogue)
    # After napoleon has turned numpy-style sections into reStructuredText.
    app.connect("autodoc-process-docstring", verbatim_plain_docstrings, priority=900)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
