"""The pages the stress runs serve and the answers the server must give."""

import os
import random
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import answers  # noqa: E402
from harness.answers import NOT_FOUND, masked, refusal  # noqa: E402, F401

STATUSES = [b"200 OK", *answers.REFUSALS]
LOG_LINE = re.compile(r"^([\x21-\x7e]*) ([\x21-\x7e]*) -> (%s)$"
                      % "|".join(re.escape(status.decode()) for status in STATUSES))


def ok(body):
    """A page of the site as the server sends it, its date the stand-in."""
    return answers.page(body)


def page(size, tag):
    """Printable text that differs at every position, so that a lost, doubled
    or reordered stretch cannot go unnoticed."""
    rnd = random.Random(f"{tag}/{size}")
    head = f"<!doctype html><title>{tag}</title>\n".encode()
    letters = b"abcdefghijklmnopqrstuvwxyz0123456789\n"
    return (head + bytes(rnd.choice(letters) for _ in range(size)))[:size]
