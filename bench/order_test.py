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

    def test_first_touch_order_each_once(self):
        found, kinds = order.touched(self.trace, self.table)
        self.assertEqual([s.name for s in found],
                         ["respond", "only_read", "written", "helper", "__strchr_sse2", "digits", "modified"])
        self.assertEqual(kinds[found[0]], {"I"})
        self.assertEqual(kinds[found[2]], {"S"})

    def test_the_order_lists_code_run_objects_read_and_variables_written(self):
        found, kinds = order.touched(self.trace, self.table)
        # valgrind's variant is no part of the path: every variant is listed apart.
        layout = order.ordering(found, kinds, self.table)
        self.assertEqual([s.name for s in layout.path], ["respond", "helper"])
        self.assertEqual([s.name for s in layout.read_only], ["digits"])
        self.assertEqual([s.name for s in layout.written], ["written", "modified"])

    def test_written_bss_goes_smallest_section_first(self):
        table = order.SymbolTable([S(0x5000, 8, "b", "in_big"), S(0x5100, 8, "B", "in_small"),
                                   S(0x4000, 8, "d", "data")])
        found = table.symbols
        kinds = {s: {"S"} for s in found}
        layout = order.ordering(found, kinds, table, bss_sizes={"in_big": 800, "in_small": 8})
        self.assertEqual([s.name for s in layout.written], ["data", "in_small", "in_big"])

    def test_addresses_between_or_beyond_symbols_hold_none(self):
        for address in (0x0fff, 0x1060, 0x2400, 0x7ff000000):
            with self.subTest(address=hex(address)):
                self.assertIsNone(self.table.holding(address))
        self.assertEqual(self.table.holding(0x103f).name, "respond")


class Variants(unittest.TestCase):
    def test_a_variant_is_named_after_an_ifunc_and_is_no_resolver_or_fortified_entry(self):
        table = order.SymbolTable(SYMBOLS + [S(0x2400, 0x10, "i", "strchrnul"), S(0x2500, 0x10, "i", "memcpy")])
        cases = [("__strchr_sse2", "strchr"), ("__strchr_avx2_rtm", "strchr"), ("__strchrnul_evex", "strchrnul"),
                 ("__strchr_ifunc", None), ("__memcpy_chk_erms", None), ("__memcpy_avx512_unaligned_erms", "memcpy"),
                 ("__strstr_sse2", None), ("respond", None), ("__libc_fork", None)]
        for name, family in cases:
            with self.subTest(name=name):
                self.assertEqual(table.family_of(name), family)

    def test_variants_of_a_family_are_its_sized_code_one_name_per_address(self):
        table = order.SymbolTable(SYMBOLS + [S(0x2200, 0x40, "T", "__strchr_evex_alias")])
        self.assertEqual([s.name for s in table.variants("strchr")][:2], ["__strchr_sse2", "__strchr_avx2"])
        self.assertEqual(len(table.variants("strchr")), 3)

    def test_each_variant_goes_to_its_level(self):
        cases = [("__strlen_evex", 0), ("__memmove_avx512_unaligned_erms", 0), ("__strlen_avx2", 1),
                 ("__memmove_avx_unaligned_erms", 1), ("__memcmp_avx2_movbe_rtm", 2), ("__strlen_sse2", 3),
                 ("__strstr_generic", 3), ("__memmove_avx512_no_vzeroupper", 3), ("__memmove_erms", 3)]
        for name, level in cases:
            with self.subTest(name=name):
                self.assertEqual(order.level_of(name), order.LEVELS[level])


class OrderFile(unittest.TestCase):
    def test_names_one_a_line_under_comments_that_lld_skips_read_back_by_section(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = Path(folder.name) / "child.order"
        layout = order.Layout([SYMBOLS[0], SYMBOLS[1]], {order.LEVELS[1]: [SYMBOLS[3]], order.LEVELS[3]: [SYMBOLS[2]]},
                              [SYMBOLS[6]], [SYMBOLS[8]])
        order.write_order_file(path, layout, "GNU 12.2.0")
        lines = path.read_text().splitlines()
        self.assertEqual([l for l in lines if not l.startswith("#")],
                         ["respond", "helper", "__strchr_avx2", "__strchr_sse2", "digits", "written"])
        self.assertIn("# code: 2 symbols, 96 bytes", lines)
        sections, toolchain = order.read_order_file(path)
        self.assertEqual(toolchain, "GNU 12.2.0")
        self.assertEqual(order.listed_code(sections), ["respond", "helper", "__strchr_avx2", "__strchr_sse2"])
        self.assertEqual(sections["written data"], ["written"])


if __name__ == "__main__":
    unittest.main()
