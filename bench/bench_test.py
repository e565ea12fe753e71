"""Checks of bench.py's readers and figures, on wrk reports as wrk prints them.
Run: python3 -m unittest discover -s bench -p '*_test.py'"""

import contextlib
import io
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402

REPORT = """Running 5s test @ http://127.0.0.1:3000/
  2 threads and 64 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency     8.82ms  {stdev}  {max}   90.00%
    Req/Sec     3.55k   200.00     4.00k    70.00%
  Latency Distribution
     50%  {p50}
     75%    9.50ms
     90%   10.20ms
     99%   13.61ms{pad}
  35401 requests in {seconds}, 37.00MB read
{errors}Requests/sec:   7070.59
Transfer/sec:      7.40MB
"""


def quietly(function, *args, **keywords):
    """Calls `function` with what it prints kept out of the test's output."""
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return function(*args, **keywords)


class ParseWrk(unittest.TestCase):
    def test_every_time_unit(self):
        cases = [  # (p50 as printed, microseconds), (stdev, max), run length
            ("812.00us", 812), ("8.82ms", 8820), ("1.50s", 1.5e6), ("2.00m", 120e6), ("1.00h", 3600e6)]
        for printed, micros in cases:
            with self.subTest(printed=printed):
                record = bench.parse_wrk(REPORT.format(p50=printed, stdev=printed, max=printed, seconds="1.00m",
                                                       errors="", pad=""))
                self.assertAlmostEqual(record["p50_us"], micros)
                self.assertAlmostEqual(record["stdev_us"], micros)
                self.assertAlmostEqual(record["max_us"], micros)
                self.assertAlmostEqual(record["seconds"], 60)

    def test_all_figures_and_every_error_count(self):
        # wrk pads a figure that is shorter than its column, e.g. "1.31s ".
        errors = ("  Socket errors: connect 1, read 35399, write 2, timeout 3\n"
                  "  Non-2xx or 3xx responses: 5\n")
        record = bench.parse_wrk(REPORT.format(p50="8.82ms", stdev="1.23ms", max="30.00ms", seconds="5.00s",
                                               errors=errors, pad=" "))
        self.assertEqual(
            {k: record[k] for k in ("requests", "seconds", "rps", "read_bytes", "connect_errors", "read_errors",
                                    "write_errors", "timeouts", "non2xx")},
            {"requests": 35401, "seconds": 5.0, "rps": 7070.59, "read_bytes": 37 * 2**20, "connect_errors": 1,
             "read_errors": 35399, "write_errors": 2, "timeouts": 3, "non2xx": 5})
        self.assertEqual((record["p75_us"], record["p90_us"], record["p99_us"]), (9500, 10200, 13610))

    def test_no_errors_printed_means_zero(self):
        record = bench.parse_wrk(REPORT.format(p50="8.82ms", stdev="1.23ms", max="30.00ms", seconds="5.00s",
                                               errors="", pad=""))
        self.assertEqual([record[k] for k in ("connect_errors", "read_errors", "write_errors", "timeouts",
                                              "non2xx")], [0] * 5)

    def test_failed_run_is_an_error(self):
        for text in ("unable to connect to 127.0.0.1:3000 Connection refused\n",
                     REPORT.format(p50="8.82ms", stdev="1ms", max="1ms", seconds="5.00s", pad="",
                                   errors="  Socket errors: connect 0, read 5, write 0, timeout 0, reset 3\n"),
                     REPORT.format(p50="8.82zz", stdev="1ms", max="1ms", seconds="5.00s", errors="", pad="")):
            with self.subTest(text=text[:30]):
                with self.assertRaises(bench.BenchError):
                    bench.parse_wrk(text)


class Figures(unittest.TestCase):
    def test_cpu_lists(self):
        self.assertEqual(bench.parse_cpu_list("0-3,8,10-11"), [0, 1, 2, 3, 8, 10, 11])
        self.assertEqual(bench.layout("pinned", [4, 5, 6, 7, 8]).server_cpus, "4,5")
        self.assertEqual(bench.layout("pinned", [4, 5, 6, 7, 8]).wrk_cpus, "6,7")
        self.assertEqual(bench.layout("pinned", [4]).wrk_cpus, "4")
        self.assertEqual(bench.layout("unpinned", [4, 5, 6]).workers, 3)

    def test_ratios_pair_rounds_and_targets_judge_them(self):
        loads = [dict(mode="pinned", round=r, server=s, rps=v, p99_us=1000, non2xx=0, requests=1)
                 for r, s, v in [(1, "forkserve", 90), (1, "floor", 100), (2, "forkserve", 50),
                                 (2, "floor", 100), (3, "floor", 100), (3, "forkserve", 99)]]
        self.assertEqual(bench.per_round_ratios(loads, "pinned", "forkserve", "floor", "rps"), [0.9, 0.5, 0.99])
        data = {"modes": {"pinned": {}}, "smoke": True, "loads": loads, "memory": []}
        verdicts = {t.label: met for _, t, _, met in bench.target_results(data)}
        self.assertFalse(verdicts["req/s ≥ 0.95 × floor"])  # the median, 0.9
        self.assertTrue(verdicts["p99 ≤ 1.5 × floor"])
        self.assertIsNone(verdicts["child Pss ≤ 1.5 × floor's (after the loads)"])  # not measured
        self.assertNotIn("req/s ≥ 1.5 × busybox httpd", verdicts)  # not in a smoke run
        self.assertEqual(quietly(bench.verdict, data, check=True), 1)
        self.assertEqual(quietly(bench.verdict, data, check=False), 0)

    def test_failed_load_fails_the_run_without_check(self):
        loads = [dict(mode="pinned", round=1, server="forkserve", rps=10.0, p99_us=1, non2xx=3, requests=10,
                      connect_errors=0, read_errors=0, write_errors=0, timeouts=0)]
        self.assertEqual(quietly(bench.verdict, {"modes": {}, "smoke": True, "loads": loads, "memory": []}, False), 1)


class Rendering(unittest.TestCase):
    def data(self):
        loads = [dict(mode=mode, round=r, server=name, rps=rps * r, p50_us=500.0, p75_us=600.0, p90_us=700.0,
                      p99_us=900.0 * r, avg_us=550.0, max_us=2000.0, requests=1000 * r, seconds=1.0,
                      read_bytes=10**6, non2xx=0, connect_errors=0, read_errors=7, write_errors=0, timeouts=0)
                 for mode in ("pinned", "unpinned") for r in (1, 2)
                 for name, rps in (("forkserve", 900.0), ("floor", 1000.0), ("floor-linger", 950.0))]
        memory = [dict(mode=mode, phase=phase, server=name, parent_rss_kib=900, child_pss_kib=100, child_rss_kib=300)
                  for mode in ("pinned", "unpinned") for phase in ("fresh", "after-load")
                  for name in ("forkserve", "floor", "floor-linger")]
        return {"written_by": "bench.py run --smoke", "date": "today", "commit": "abc", "smoke": True,
                "settings": {"threads": 2, "connections": 64, "duration_s": 1, "rounds": 2, "page_bytes": 1000},
                "machine": {"cpus_online": 4, "cpus_used": "0,1,2,3", "kernel": "k", "wrk": "wrk", "cc": "cc"},
                "servers": ["forkserve", "floor", "floor-linger"], "floor_options": [],
                "modes": {"pinned": {"server_cpus": "0,1", "wrk_cpus": "2,3", "workers": 2},
                          "unpinned": {"server_cpus": "0,1,2,3", "wrk_cpus": "0,1,2,3", "workers": 4}},
                "loads": loads, "memory": memory, "log_lines": {"pinned": 3000, "unpinned": 3000}}

    def test_page_shows_every_read_error_and_the_ratios(self):
        page = bench.markdown(self.data())
        self.assertIn("| forkserve | 1350 | 900–1800 | 0.500 | 1.350 | 3000 | 0 | 0/14/0/0 | — | — |", page)
        self.assertIn("| floor | 1500 | 1000–2000 | 0.500 | 1.350 | 3000 | 0 | 0/14/0/0 | 0.90 (0.90, 0.90) | 1.00 |",
                      page)
        self.assertIn("- req/s ≥ 0.95 × floor: 0.90 — **missed**", page)

    def test_readme_table_replaced_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as folder:
            readme = Path(folder) / "README.md"
            before = "# x\n\n| keep | me |\n\n## Performance\n\ntext\n\n| old |\n|---|\n\nafter\n\n## Next\n\n| b |\n"
            readme.write_text(before)
            bench.update_readme_table(self.data(), readme)
            after = readme.read_text()
        self.assertTrue(after.startswith("# x\n\n| keep | me |\n\n## Performance\n\ntext\n\n| | this server |"))
        self.assertIn("| pinned, req/s | 1,350 | 1,500 | 1,425 |", after)
        self.assertNotIn("| old |", after)
        self.assertTrue(after.endswith("\n\nafter\n\n## Next\n\n| b |\n"))


class ProxyRendering(unittest.TestCase):
    def load(self, rps, p99_us, read_errors=0, timeouts=0):
        return dict(rps=rps, p99_us=p99_us, requests=100, non2xx=0, connect_errors=0, read_errors=read_errors,
                    write_errors=0, timeouts=timeouts, busy_nginx=1.0, busy_instances=2.0, busy_wrk=0.5)

    def measurements(self):
        through = lambda setup, count, rps: dict(kind="throughput", setup=setup, instances=count, held=0, nginx=True,
                                                 loads=[self.load(rps, 1000), self.load(rps * 3, 3000, 2, 1),
                                                        self.load(rps * 2, 2000)])
        idle = dict(kind="idle", setup="idle at the server: other clients", instances=1, held=1000, nginx=False,
                    loads=[self.load(600, 9000)], none_held_rps=[1000, 1400], server_children=1000,
                    child_pss_kib=24.0, child_page_tables_kib=36.0, nginx_kib=None, kernel_stack_kib=16.0)
        return [through("plain", 1, 100), through("plain", 2, 200), through("https", 2, 50), idle]

    def test_rows_take_medians_sum_failures_and_judge_against_both_neighbours(self):
        rows = [bench.proxy_row(m) for m in self.measurements()]
        self.assertEqual((rows[0]["req_per_s"], rows[0]["p99_ms"], rows[0]["failed"], rows[0]["read_errors"]),
                         (200, 2.0, 1, 2))
        self.assertEqual((rows[3]["ratio_to_none_held"], rows[3]["cpus_nginx"]), (0.5, None))
        self.assertIsNone(rows[0]["ratio_to_none_held"])

    def test_readme_table_has_a_column_per_instance_count(self):
        rows = [bench.proxy_row(m) for m in self.measurements()]
        with tempfile.TemporaryDirectory() as folder:
            readme = Path(folder) / "README.md"
            readme.write_text("## Deploying\n\nWhat it costs and gives, see:\n\n| old |\n|---|\n\nafter\n")
            bench.update_readme_deploy_table(rows, readme)
            after = readme.read_text()
        self.assertIn("| req/s | 1 instance | 2 instances |\n|---|--:|--:|\n| plain | 200 | 400 |\n"
                      "| https | | 100 |\n\nafter\n", after)
        self.assertNotIn("| old |", after)


if __name__ == "__main__":
    unittest.main()
