"""Checks of order.py's reading of a lackey trace into the order file's names.
Run: python3 -m unittest discover -s bench -p '*_test.py'"""

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import order  # noqa: E402

S = order.Symbol
SYMBOLS = [
    S(0x1000, 0x40, "T", "respond"),
    S(0x1040, 0x20, "t", "helper"),
    S(0x2000, 0x80, "T", "__strchr_sse2"),  # valgrind's choice
    S(0x2100, 0x80, "T", "__strchr_avx2"),  # the host's
    S(0x2200, 0x40, "T", "__strchr_evex"),  # neither's
    S(0x2300, 0x10, "i", "strchr"),
    S(0x3000, 0x10, "r", "digits"),
    S(0x4000, 0x08, "d", "only_read"),
    S(0x4008, 0x08, "d", "written"),
    S(0x5000, 0x08, "b", "modified"),
]

# Lackey's lines as it prints them: instructions unindented, data accesses indented.
TRACE = """==1== Lackey, an example Valgrind tool
I  00001000,3
 L 00004000,8
I  00001004,4
 S 00004008,8
I  00001044,2
I  00002000,4
 L 00003004,1
I  00002010,4
I  00001008,3
 M 00005000,4
I  7ff000000,4
 S 7ffe0000,8
==1== I   refs:      8
"""


class Touched(unittest.TestCase):
    def setUp(self):
        self.table = order.SymbolTable(SYMBOLS)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.trace = Path(folder.name) / "trace.2"
        self.trace.write_text(TRACE)

    def test_first_touch_order_each_once_with_the_hosts_variant(self):
        found, kinds, substituted = order.touched(self.trace, self.table, {0x2000: 0x2100})
        self.assertEqual([s.name for s in found],
                         ["respond", "only_read", "written", "helper", "__strchr_avx2", "digits", "modified"])
        self.assertEqual(kinds[found[0]], {"I"})
        self.assertEqual(kinds[found[2]], {"S"})
        self.assertEqual([s.name for s in substituted], ["__strchr_avx2"])

    def test_the_order_lists_code_run_objects_read_and_variables_written(self):
        found, kinds, _ = order.touched(self.trace, self.table, {})
        # The host chose avx2: valgrind's sse2, run directly, stays out.
        text, read_only, written = order.ordering(found, kinds, self.table.families, {0x2300: 0x2100})
        self.assertEqual([s.name for s in text], ["respond", "helper"])
        self.assertEqual([s.name for s in read_only], ["digits"])
        self.assertEqual([s.name for s in written], ["written", "modified"])

    def test_written_bss_goes_smallest_section_first(self):
        table = order.SymbolTable([S(0x5000, 8, "b", "in_big"), S(0x5100, 8, "B", "in_small"),
                                   S(0x4000, 8, "d", "data")])
        found = table.symbols
        kinds = {s: {"S"} for s in found}
        _, _, written = order.ordering(found, kinds, bss_sizes={"in_big": 800, "in_small": 8})
        self.assertEqual([s.name for s in written], ["data", "in_small", "in_big"])

    def test_addresses_between_or_beyond_symbols_hold_none(self):
        for address in (0x0fff, 0x1060, 0x2400, 0x7ff000000):
            with self.subTest(address=hex(address)):
                self.assertIsNone(self.table.holding(address))
        self.assertEqual(self.table.holding(0x103f).name, "respond")


class UnchosenVariant(unittest.TestCase):
    def test_only_variants_of_an_ifunc_that_the_host_passed_over(self):
        families, host = {"strchr"}, {0x2300: 0x2100}
        cases = [("__strchr_sse2", 0x2000, True), ("__strchr_avx2", 0x2100, False),
                 ("__strchrnul_sse2", 0x2500, False), ("respond", 0x1000, False)]
        for name, address, unchosen in cases:
            with self.subTest(name=name):
                self.assertEqual(order.unchosen_variant(S(address, 8, "T", name), families, host), unchosen)


class OrderFile(unittest.TestCase):
    def test_names_one_a_line_under_comments_that_lld_skips(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = Path(folder.name) / "child.order"
        order.write_order_file(path, [SYMBOLS[0], SYMBOLS[1]], [SYMBOLS[6]], [SYMBOLS[8]])
        lines = path.read_text().splitlines()
        self.assertEqual([l for l in lines if not l.startswith("#")], ["respond", "helper", "digits", "written"])
        self.assertIn("# code: 2 symbols, 96 bytes", lines)


if __name__ == "__main__":
    unittest.main()
