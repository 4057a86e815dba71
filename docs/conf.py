"""Sphinx configuration: the user guide and the API reference (`make docs`).

Sphinx rather than MkDocs: autodoc imports the package, so the reference
shows the compiled core's methods with their docstrings and text signatures
as `help()` does, where mkdocstrings reads source files and sees nothing of a
C extension. MyST reads the Markdown pages the repository already has.
"""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

project = "Corvane Cache"
author = "Corvane Cache developers"
copyright = "2026, Corvane Cache developers"
# Read, not imported, from the one place the version is written.
release = re.search(r'^__version__ = "([^"]+)"$',
                    (ROOT / "corvane_cache" / "__init__.py").read_text(encoding="utf-8"),
                    re.MULTILINE).group(1)
version = release

extensions = ["sphinx.ext.autodoc", "myst_parser"]
source_suffix = {".md": "markdown"}
root_doc = "index"
myst_heading_anchors = 3
# The package is imported from the environment: the compiled core is not in
# the source tree.
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
html_theme = "furo"
html_title = f"Corvane Cache {release}"
exclude_patterns = ["_build"]


def _list_architecture(app, docname, source):
    # docs/ARCHITECTURE.md, where it exists, joins the developers' pages;
    # unlisted, it would fail the build (a document in no toctree).
    if docname == "index" and (Path(app.srcdir) / "ARCHITECTURE.md").exists():
        source[0] = source[0].replace("\ndevelopment\n", "\ndevelopment\nARCHITECTURE\n")


def setup(app):
    app.connect("source-read", _list_architecture)
