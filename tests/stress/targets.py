"""How a record's targets are read. Each record's class lists its own
targets (TARGETS) beside its fields and its figure line, so that one place
shows what one case measures, prints and must show. A target holds for the
kinds of case it names (every kind unless told), and says what it printed
when it is missed."""

from dataclasses import dataclass
from typing import Callable


@dataclass(frozen=True)
class Target:
    met: Callable     # record -> whether the target holds
    missed: Callable  # record -> the text printed when it does not
    kinds: tuple = None  # the values of record.kind it applies to; None: every one

    def applies_to(self, record):
        return self.kinds is None or record.kind in self.kinds


def missed(record):
    """The texts of the targets `record` misses."""
    return [target.missed(record) for target in getattr(record, "TARGETS", ())
            if target.applies_to(record) and not target.met(record)]
