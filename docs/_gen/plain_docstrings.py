"""Griffe extension for the site's API reference: the package's docstrings are
plain text (``code`` in double backquotes, no Markdown links), so square
brackets in them (regular expressions, list types) are escaped before the
Markdown renderer could read them as reference links."""

import re

import griffe

_BRACKET = re.compile(r"(?<!\\)([\[\]])")


class PlainDocstrings(griffe.Extension):
    def on_object(self, *, obj: griffe.Object, **kwargs) -> None:
        if obj.docstring is not None:
            obj.docstring.value = _BRACKET.sub(r"\\\1", obj.docstring.value)
