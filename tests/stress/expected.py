"""The pages the stress runs serve and the answers the server must give."""

import random
import re

NOT_FOUND = (b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Connection: close\r\n\r\nNot found")
LOG_LINE = re.compile(r"^([\x21-\x7e]*) ([\x21-\x7e]*) -> (200 OK|404 Not Found)$")


def ok(body):
    """A page of the site as the server sends it."""
    return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: text/html; charset=utf-8\r\n"
            b"Connection: close\r\n\r\n" % len(body) + body)


def page(size, tag):
    """Printable text that differs at every position, so that a lost, doubled
    or reordered stretch cannot go unnoticed."""
    rnd = random.Random(f"{tag}/{size}")
    head = f"<!doctype html><title>{tag}</title>\n".encode()
    letters = b"abcdefghijklmnopqrstuvwxyz0123456789\n"
    return (head + bytes(rnd.choice(letters) for _ in range(size)))[:size]
