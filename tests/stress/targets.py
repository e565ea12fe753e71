"""What every record must show: the one table of targets of the stress run.

A row names the record it reads, the kinds of case it applies to (ALL, or the
record's `kind` values), the condition, and the text printed when it is
missed. Rows that apply to some kinds only are the whole of the difference
between those kinds' checks."""

import errno
import os
from dataclasses import dataclass
from typing import Callable

from groups import (LOSS_PERCENT, BadInput, Burst, Idle, LossyEnd, PageSwap, ResetKind, ResetsAfter, StraceCheck,
                    TracedKind, TracedResets, UnreadCase)
from under_test import ServerEnd

ALL = None
# What a send meets once the peer has reset: ECONNRESET on an open
# connection, EPIPE on one the client had half-closed.
RESET_REASONS = {os.strerror(errno.ECONNRESET), os.strerror(errno.EPIPE)}


@dataclass(frozen=True)
class Target:
    record: type
    kinds: tuple  # ALL, or the values of record.kind it applies to
    met: Callable
    missed: Callable  # record -> the text printed when it is missed

    def applies_to(self, record):
        return isinstance(record, self.record) and (self.kinds is ALL or record.kind in self.kinds)


TARGETS = [
    # The end of every group's server.
    Target(ServerEnd, ALL, lambda r: r.alive, lambda r: f"{r.group}: the server's parent process exited"),
    Target(ServerEnd, ALL, lambda r: not r.left,
           lambda r: f"{r.group}: {len(r.left)} children left ({r.zombies} zombies) after 15 s"),
    Target(ServerEnd, ALL, lambda r: len(r.logs) == r.answered,
           lambda r: f"{r.group}: {len(r.logs)} log lines for {r.answered} answered requests"),
    Target(ServerEnd, ALL, lambda r: not r.malformed,
           lambda r: f"{r.group}: malformed log lines, first: {r.malformed[:1]!r}"),
    Target(ServerEnd, ALL, lambda r: not r.errors, lambda r: f"{r.group}: stderr not empty, first: {r.errors[:3]!r}"),

    Target(Burst, ALL, lambda r: r.whole == r.count,
           lambda r: f"burst: {r.count - r.whole} not answered whole: {r.misses}"),
    Target(Burst, ALL, lambda r: all(line == "GET / -> 200 OK" for line in r.end.logs),
           lambda r: "burst: a log line other than GET / -> 200 OK"),
    Target(Burst, ALL, lambda r: r.rss_before == r.rss_after,
           lambda r: f"burst: parent RSS {r.rss_before} kB -> {r.rss_after} kB"),

    Target(UnreadCase, ALL, lambda r: r.whole == r.count,
           lambda r: f"{r.path}: {r.case}, {r.page_size} page: {r.count - r.whole} failed: {r.misses}"),
    Target(UnreadCase, ALL, lambda r: r.server_alive, lambda r: f"{r.path}: server exited during {r.case}"),
    Target(LossyEnd, ALL, lambda r: r.oversized == 0,
           lambda r: "lossy path: segments over 1500 bytes, a drop would lose several"),
    Target(LossyEnd, ALL, lambda r: 3.0 < r.share() < 7.0,
           lambda r: f"lossy path: {r.share():.1f} % dropped, not about {LOSS_PERCENT} %"),

    Target(Idle, ALL, lambda r: r.waiting >= r.idle,
           lambda r: f"idle clients: only {r.waiting} children for {r.idle} idle connections"),
    Target(Idle, ALL, lambda r: r.whole == r.count,
           lambda r: f"idle clients: {r.count - r.whole} not answered: {r.misses}"),

    # Resets, every kind: the server serves on, no child stays, nothing else on stderr.
    Target(ResetKind, ALL, lambda r: r.marker_ok, lambda r: f"{r.run}: reset {r.kind}: the request after them failed"),
    Target(ResetKind, ALL, lambda r: not r.others, lambda r: f"{r.run}: reset {r.kind}: unexpected stderr {r.others[:3]!r}"),
    Target(ResetKind, ALL, lambda r: r.left == 0, lambda r: f"{r.run}: reset {r.kind}: {r.left} children left"),
    Target(ResetKind, ALL, lambda r: r.alive, lambda r: f"{r.run}: reset {r.kind}: the server's parent process exited"),
    Target(ResetKind, ALL, lambda r: all(line == "GET / -> 200 OK" for line in r.logs),
           lambda r: f"{r.run}: reset {r.kind}: a log line other than GET / -> 200 OK"),
    Target(ResetKind, ALL, lambda r: set(r.send_errors) <= RESET_REASONS,
           lambda r: f"{r.run}: reset {r.kind}: 'send content' for another reason than a reset: "
                     f"{sorted(set(r.send_errors) - RESET_REASONS)[:3]}"),
    # A reset before the request: the child reads an error or nothing, so it answers nothing.
    Target(ResetKind, ("before",), lambda r: not r.logs and not r.send_errors,
           lambda r: f"{r.run}: a reset before sending was answered or logged"),
    # After the request: it is in the child's receive queue before the reset,
    # so each is read and logged; whether its send fails depends on timing,
    # and the traced run matches each failed send with its child's exit status.
    Target(ResetKind, ("after",), lambda r: len(r.logs) == r.count,
           lambda r: f"{r.run}: reset after sending: {len(r.logs)} log lines of {r.count}"),
    # During a 1 MiB page the send is sure to fail, once per child.
    Target(ResetKind, ("during", "half-closed"), lambda r: len(r.logs) == r.count and len(r.send_errors) == r.count,
           lambda r: f"{r.run}: reset {r.kind}: want {r.count} log lines and {r.count} send errors"),
    Target(ResetsAfter, ALL, lambda r: r.answered,
           lambda r: f"{r.run}: an ordinary GET after the resets was not answered whole"),
    Target(ResetsAfter, ALL, lambda r: r.alive, lambda r: f"{r.run}: the server's parent process exited"),
    Target(StraceCheck, ALL, lambda r: r.sees_signal_deaths,
           lambda r: "resets: strace does not report a child killed by a signal"),
    # Under strace, kind by kind: a child exits with status 1 exactly when its send failed.
    Target(TracedKind, ALL, lambda r: r.exited_1 == r.send_errors,
           lambda r: f"resets under strace: reset {r.kind}: {r.exited_1} exits with status 1 "
                     f"for {r.send_errors} send errors"),
    Target(TracedResets, ALL, lambda r: not r.killed,
           lambda r: f"resets under strace: children killed by a signal: {r.killed[:3]}"),
    Target(TracedResets, ALL, lambda r: r.exited_1 == r.send_errors,
           lambda r: "resets under strace: exits with status 1 do not match the send errors"),

    # Bad input: the empty request is the one case whose right answer is none.
    Target(BadInput, ALL, lambda r: not r.not_clean,
           lambda r: f"bad input: {len(r.not_clean)} not ended by a clean close, first: {r.not_clean[:3]}"),
    Target(BadInput, ALL, lambda r: not r.empty_answered,
           lambda r: f"bad input: the empty request was answered: {r.empty_answered[:3]}"),
    Target(BadInput, ALL, lambda r: not r.ill_formed,
           lambda r: f"bad input: {len(r.ill_formed)} not a whole 200 or 404, first: {r.ill_formed[:3]}"),
    Target(BadInput, ALL, lambda r: r.logged == r.received,
           lambda r: f"bad input: logged statuses {dict(r.logged)} differ from answers {dict(r.received)}"),
    Target(BadInput, ALL, lambda r: r.after_ok,
           lambda r: "bad input: an ordinary GET afterwards was not answered whole"),

    Target(PageSwap, ALL, lambda r: r.whole() == r.count,
           lambda r: f"page swap: {r.count - r.whole()} answers neither page whole: {dict(r.seen)}"),
    Target(PageSwap, ALL, lambda r: r.seen["small"] and r.seen["large"],
           lambda r: "page swap: not both pages seen, the swap went untested"),
]


def missed(record):
    """The texts of the targets `record` misses."""
    return [target.missed(record) for target in TARGETS if target.applies_to(record) and not target.met(record)]
