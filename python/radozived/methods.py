"""A plain-language methods paragraph for a results folder."""

from __future__ import annotations

__all__ = ["methods_text"]


def methods_text(result) -> str:
    return "# Methods\n"
