"""How a suite's run ends, the same way for every suite: 0 when its checks
held, 1 when one did not, and 77 (SKIPPED, which each CTest entry declares
as its SKIP_RETURN_CODE) when nothing could be checked, so that a test that
could not run shows as Skipped, never as Passed.
"""

import sys
import unittest

SKIPPED = 77


def unittest_main(argv):
    """unittest.main on `argv` (the program's name first), ended as above:
    77 when every test it ran was skipped."""
    program = unittest.main(argv=argv, exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        print(f"skipped: every one of the {result.testsRun} tests run was skipped", file=sys.stderr)
        sys.exit(SKIPPED)
    sys.exit(0)
