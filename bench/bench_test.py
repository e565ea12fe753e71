"""Checks of the benchmark's readers, figures and pages, on data as the tools
write it. wrk's figures are read by harness/wrk.py, checked in
harness/harness_test.py. Run: python3 -m unittest discover -s bench -p '*_test.py'"""

import contextlib
import io
import json
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import figures  # noqa: E402
import load  # noqa: E402
import profiling  # noqa: E402
import reliability  # noqa: E402
import render  # noqa: E402
import scaling  # noqa: E402
import servers  # noqa: E402


STRESS = {"written_by": "bash tests/stress/run --full build/server", "date": "2026-12-23 11:46 UTC",
          "commit": "5143c96", "status": 1, "settings": "full mode, server build/server, cpus [0, 1]",
          "summary": "7 groups in 101 s, 1 targets missed",
          "records": ["burst: 10000/10000 answered whole, 0 zombies", "lossy path: 1000/1000 whole"],
          "missed": ["idle clients: 3 children left"]}
FUZZ = {"written_by": "bash fuzz/run 900", "date": "2026-12-23 11:47 UTC", "commit": "5143c96", "seconds": 900,
        "status": 0, "crashes": 0, "inputs_run": 2700000, "inputs_per_second": 3000, "edges": 338, "features": 1148,
        "corpus_inputs": None, "new_inputs": 500, "peak_rss_mb": 416, "seeds": 41}


def quietly(function, *args, **keywords):
    """Calls `function` with what it prints kept out of the test's output."""
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return function(*args, **keywords)


class Figures(unittest.TestCase):
    def test_cpu_lists(self):
        self.assertEqual(servers.parse_cpu_list("0-3,8,10-11"), [0, 1, 2, 3, 8, 10, 11])
        self.assertEqual(servers.layout("pinned", [4, 5, 6, 7, 8]).server_cpus, "4,5")
        self.assertEqual(servers.layout("pinned", [4, 5, 6, 7, 8]).wrk_cpus, "6,7")
        self.assertEqual(servers.layout("pinned", [4]).wrk_cpus, "4")
        self.assertEqual(servers.layout("unpinned", [4, 5, 6]).workers, 3)

    def test_ratios_pair_rounds_and_targets_judge_them(self):
        loads = [dict(mode="pinned", round=r, server=s, rps=v, p99_us=1000, non2xx=0, requests=1)
                 for r, s, v in [(1, "forkserve", 90), (1, "floor", 100), (2, "forkserve", 50),
                                 (2, "floor", 100), (3, "floor", 100), (3, "forkserve", 99)]]
        self.assertEqual(figures.per_round_ratios(loads, "pinned", "forkserve", "floor", "rps"), [0.9, 0.5, 0.99])
        data = {"modes": {"pinned": {}}, "smoke": True, "loads": loads, "memory": []}
        verdicts = {t.label: met for _, t, _, met in figures.target_results(data)}
        self.assertFalse(verdicts["req/s ≥ 1.0 × floor"])  # the median, 0.9
        self.assertTrue(verdicts["p99 ≤ 1.5 × floor"])
        self.assertIsNone(verdicts["child Pss ≤ 1.5 × floor's (after the loads)"])  # not measured
        self.assertNotIn("req/s ≥ 1.5 × busybox httpd", verdicts)  # not in a smoke run
        self.assertEqual(quietly(load.verdict, data, check=True), 1)
        self.assertEqual(quietly(load.verdict, data, check=False), 0)

    def test_idle_ratio_pairs_rounds_and_a_load_whose_idle_connections_closed_fails(self):
        loads = [dict(mode="pinned", round=r, server="forkserve", rps=100.0, p99_us=1, non2xx=0, requests=1)
                 for r in (1, 2, 3)]
        idle = [dict(mode="pinned", round=r, server="forkserve", rps=rps, non2xx=0, requests=1, held=1000,
                     held_through=through) for r, rps, through in [(1, 90.0, 1000), (2, 70.0, 1000), (3, 99.0, 600)]]
        data = {"modes": {"pinned": {}}, "smoke": True, "loads": loads, "idle": idle, "memory": []}
        self.assertEqual(figures.idle_ratios(data, "pinned"), [0.9, 0.7])  # round 3's closed: left out
        label = "req/s with 1,000 idle connections held ≥ 0.75 × without"
        found = {t.label: (figure, met) for _, t, figure, met in figures.target_results(data)}
        self.assertAlmostEqual(found[label][0], 0.8)
        self.assertTrue(found[label][1])
        self.assertEqual(quietly(load.verdict, data, check=False), 1)  # round 3 fails the run
        data["idle"] = idle[:2]
        self.assertEqual(quietly(load.verdict, data, check=True), 0)
        without = {t.label: met for _, t, _, met in figures.target_results(dict(data, idle=[]))}
        self.assertIsNone(without[label])  # not measured: bench.py compare holds none

    def test_failed_load_fails_the_run_without_check(self):
        loads = [dict(mode="pinned", round=1, server="forkserve", rps=10.0, p99_us=1, non2xx=3, requests=10,
                      connect_errors=0, read_errors=0, write_errors=0, timeouts=0)]
        self.assertEqual(quietly(load.verdict, {"modes": {}, "smoke": True, "loads": loads, "memory": []}, False), 1)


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
        page = render.markdown(self.data())
        self.assertIn("| forkserve | 1350 | 900–1800 | 0.500 | 1.350 | 3000 | 0 | 0/14/0/0 | — | — |", page)
        self.assertIn("| floor | 1500 | 1000–2000 | 0.500 | 1.350 | 3000 | 0 | 0/14/0/0 | 0.90 (0.90, 0.90) | 1.00 |",
                      page)
        self.assertIn("- req/s ≥ 1.0 × floor: 0.90 — **missed**", page)

    def test_across_cpus_pairs_rounds_to_one_cpu_and_judges_the_burst_and_the_calls(self):
        data = self.data()
        data["scaling_plan"] = {"counts": [1, 2, 4], "wrk_cpus": "4,5", "server_cpus": "0,1,2,3"}
        data["scaling"] = [dict(round=r, cpus=k, rps=rps, p99_us=5000.0, cpu_ms_per_request=0.2,
                                fork_loop_per_s=loop)
                           for r, k, rps, loop in [(1, 1, 1000.0, 100.0), (1, 4, 3500.0, 380.0),
                                                   (2, 1, 2000.0, 100.0), (2, 4, 5000.0, 380.0),
                                                   (1, 2, 1900.0, 190.0), (2, 2, 3800.0, 190.0)]]
        data["burst"] = [dict(round=1, server=name, rps=1.0, p99_us=p99, listen_overflows=overflows,
                              listen_drops=overflows)
                         for name, p99, overflows in [("forkserve", 30000.0, 0), ("floor", 90000.0, 900),
                                                      ("nginx-1w", 12000.0, 0), ("nginx-Nw", 5000.0, 0)]]
        data["syscalls"] = {"requests": 100, "acceptors": 2, "calls": {"clone": 100, "close": 200, "wait4": 104}}
        page = render.markdown(data)
        self.assertIn("| 4 | 4250 | 3.00 (3.50, 2.50) | 5.000 | 0.200 | 380 | 3.80 |", page)  # each round its own 1 CPU
        self.assertIn("| nginx-1w | 1 | 12.000 | 0 | 0 | 2.50 (2.50) |", page)
        self.assertIn("| close | 2.00 |", page)
        self.assertIn("| **all** | **4.04** |", page)
        verdicts = {label: met for label, _, met in scaling.scaling_targets(data)}
        self.assertEqual(verdicts, {"req/s on 4 CPUs ≥ 3.0 × on 1 CPU": True,
                                    "listen-queue overflows at 256 connections = 0": True,
                                    "p99 at 256 connections ≤ 3 × nginx's, 1 worker": True,
                                    "system calls per request over the whole tree ≤ 20": True})
        data["burst"][0]["listen_overflows"] = 3
        data["scaling"][1]["rps"] = 2000.0  # round 1: 2.0, round 2: 2.5
        verdicts = {label: met for label, _, met in scaling.scaling_targets(data)}
        self.assertFalse(verdicts["req/s on 4 CPUs ≥ 3.0 × on 1 CPU"])
        self.assertFalse(verdicts["listen-queue overflows at 256 connections = 0"])

    def test_every_page_from_its_data_with_its_command_date_and_commit(self):
        with tempfile.TemporaryDirectory() as folder, mock.patch.object(render.shutil, "which", return_value=None):
            folder = Path(folder)
            (folder / "benchmark.json").write_text(json.dumps(self.data()))
            (folder / "stress.json").write_text(json.dumps(STRESS))
            (folder / "fuzz.json").write_text(json.dumps(FUZZ))
            written = render.render(folder)
            self.assertEqual(sorted(p.name for p in written), ["benchmark.md", "benchmark.tsv", "reliability.md"])
            self.assertIn("Written by `bench.py run --smoke` on today, commit abc.", (folder / "benchmark.md").read_text())
            page = (folder / "reliability.md").read_text()
        self.assertIn("Written by `bash tests/stress/run --full build/server` on 2026-12-23 11:46 UTC, commit 5143c96",
                      page)
        self.assertIn("| burst | 10000/10000 answered whole, 0 zombies |\n| lossy path | 1000/1000 whole |", page)
        self.assertIn("Missed:\n\n- idle clients: 3 children left", page)
        self.assertIn("Written by `bash fuzz/run 900` on 2026-12-23 11:47 UTC, commit 5143c96", page)
        self.assertIn("| 900 | 2,700,000 | 3,000 | 338 | 1,148 | n/a (from 41 seeds) | 0 | 0 |", page)

    def test_confinement_page_pairs_the_rounds_and_divides_perfs_counts(self):
        loads = [dict(round=r, server=s, rps=v, cpu_ms_per_request=c)
                 for r, s, v, c in [(1, "confined", 900, 0.22), (1, "unconfined", 1000, 0.2),
                                    (2, "unconfined", 500, 0.2), (2, "confined", 500, 0.2),
                                    (3, "confined", 980, 0.21), (3, "unconfined", 1000, 0.2)]]
        data = {"written_by": "bench/bench.py confinement", "date": "today", "commit": "abc", "rounds": 3,
                "duration": 3, "server_cpus": "0,1", "wrk_cpus": "2,3", "loads": loads,
                "machine": {"cpus_online": 4, "kernel": "k", "load_average": [1.0, 1.0, 1.0],
                            "load_average_after": [2.0, 1.0, 1.0]},
                "perf": {"confined": {"task-clock": 0.22, "page-faults": 22.0},
                         "unconfined": {"task-clock": 0.2, "page-faults": 20.0}}}
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "confinement.json").write_text(json.dumps(data))
            self.assertEqual([p.name for p in render.render(folder)], ["confinement.md"])
            page = (Path(folder) / "confinement.md").read_text()
        self.assertIn("written by `bench/bench.py confinement` on today at commit abc", page)
        self.assertIn("| confined | 900 | 210.0 | 220.0 | 22.0 |", page)
        self.assertIn("| unconfined | 1,000 | 200.0 | 200.0 | 20.0 |", page)
        # Round by round: 0.9, 1.0 and 0.98, whose median is not 900/1,000.
        self.assertIn("| confined ÷ unconfined | 0.980 | 1.050 | 1.100 | 1.100 |", page)

    def test_a_folder_without_data_is_an_error(self):
        with tempfile.TemporaryDirectory() as folder:
            with self.assertRaises(servers.BenchError):
                render.render(folder)

    def test_profile_page_has_a_column_per_server_and_the_child_faults_summed(self):
        report = lambda name, faults, text: {
            "written_by": f"bench/bench.py profile --server {name} --duration 5", "date": "today", "commit": "abc",
            "layout": {"server_cpus": "0,1", "wrk_cpus": "2,3"},
            "tree": {"task-clock": 0.2, "page-faults": faults, "context-switches": 1.0, "requests": 100},
            "parent": {"task-clock": 0.06, "page-faults": 1.5},
            "faults_by_mapping": {"child program text": text, "child stack": 3.0, "parent stack": 1.5},
            "allocations": {"total": 2 if name == "forkserve" else 0,
                            "by_caller": {"read_file in home": 2} if name == "forkserve" else {}}}
        page = render.profile_markdown({"forkserve": report("forkserve", 21.3, 7.0),
                                        "floor": report("floor", 10.6, 2.0)})
        self.assertIn("- floor: `bench/bench.py profile --server floor --duration 5` on today, commit abc", page)
        self.assertIn("| page faults, whole tree | 21.3 | 10.6 |", page)
        self.assertIn("| program text | 7.0 | 2.0 |\n| stack | 3.0 | 3.0 |\n| in all | 10.0 | 5.0 |", page)
        self.assertIn("| `read_file in home` | 2 | 0 |", page)


    def test_profile_rows_tied_in_their_figures_come_in_name_order(self):
        # Tied rows once followed a set's order, which changes with the hash seed of each run.
        calls = ["write", "close", "sendto", "accept4", "read", "openat"]
        faults = [{"mapping": "stack", "symbol": "", "code": code} for code in ("serve", "_Fork", "launch")]
        reports = {name: {"written_by": "w", "date": "d", "commit": "c",
                          "layout": {"server_cpus": "0", "wrk_cpus": "1"},
                          "syscalls": dict(zip(order, [1.0] * 6), clone=1.07, poll=2.0),
                          "faults_of_one_child": faults[::step]}
                   for name, order, step in (("forkserve", calls, 1), ("floor", calls[::-1], -1))}
        page = render.profile_markdown(reports)
        table = page.split("## System calls")[1].split("##")[0]
        rows = [line.split(" | ")[0][2:] for line in table.splitlines() if line[:2] == "| "]
        self.assertEqual(rows[1:], ["poll", "clone", "accept4", "close", "openat", "read", "sendto", "write"])
        self.assertIn("- forkserve, 3: stack by `_Fork`; stack by `launch`; stack by `serve`", page)
        self.assertIn("- floor, 3: stack by `_Fork`; stack by `launch`; stack by `serve`", page)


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
        rows = [figures.proxy_row(m) for m in self.measurements()]
        self.assertEqual((rows[0]["req_per_s"], rows[0]["p99_ms"], rows[0]["failed"], rows[0]["read_errors"]),
                         (200, 2.0, 1, 2))
        self.assertEqual((rows[3]["ratio_to_none_held"], rows[3]["cpus_nginx"]), (0.5, None))
        self.assertIsNone(rows[0]["ratio_to_none_held"])

    def test_page_has_a_row_per_measurement_and_says_how_it_was_made(self):
        data = {"written_by": "bench/bench.py proxy --smoke", "date": "today", "commit": "abc",
                "settings": {"page_bytes": 1000, "connections": 64, "rounds": 3, "duration_s": 1, "threads": 4,
                             "nginx_workers": 4},
                "plan": {"pinned": False, "instances": ["0-3"] * 3, "nginx": "0-3", "wrk": "0-3"},
                "machine": {"cpus_online": 4, "nginx": "nginx/1.22.1"}, "measurements": self.measurements()}
        page = render.proxy_markdown(data, [figures.proxy_row(m) for m in data["measurements"]])
        self.assertIn("Written by `bench/bench.py proxy --smoke` on today, commit abc", page)
        self.assertIn("| plain | 1 | 200 | 2.0 | 1 | 2 | 1.0 / 2.0 / 0.5 |\n| plain | 2 | 400 |", page)
        self.assertIn("| https | 2 | 100 |", page)
        self.assertIn("| at the server | 1,000 | 1000 | 24.0 | 36.0 | - | 16.0 | 600 | 0.5 | 0 | - / 2.0 / 0.5 |", page)
        self.assertNotIn("server children when measured", page)
        # Held at the server past what it keeps: the row says its children were fewer than the held.
        data["measurements"][3].update(held=10000, server_children=2048)
        page = render.proxy_markdown(data, [figures.proxy_row(m) for m in data["measurements"]])
        self.assertIn("- At the server, 10,000 held: 2,048 server children when measured.", page)


class Readers(unittest.TestCase):
    def test_stress_output_gives_records_missed_targets_and_the_run(self):
        printed = [
            "stress: full mode, server /b/server, cpus [0, 1], scratch /tmp/forkserve-stress-x",
            "reproduce: tests/stress/run --full --seed 1 /b/server",
            "burst: 10000/10000 answered whole from 64 concurrent clients",
            "idle clients: 500 idle connections open, 3 children left",
            "  MISSED: idle clients: 3 children left",
            "",
            "stress: 7 groups in 101 s, 1 targets missed",
            "MISSED: idle clients: 3 children left",
            "reproduce: tests/stress/run --full --seed 1 /b/server  (logs kept in /tmp/x)"]
        records, missed, settings, summary = reliability.read_stress_output(printed)
        self.assertEqual(records, printed[2:4])
        self.assertEqual(missed, ["idle clients: 3 children left"])
        self.assertEqual((settings, summary), ("full mode, server /b/server, cpus [0, 1]",
                                               "7 groups in 101 s, 1 targets missed"))

    def test_stress_output_without_its_summary_is_an_error(self):
        with self.assertRaises(servers.BenchError):
            reliability.read_stress_output(["stress: full mode, server /b/server", "burst: 10/10"])

    def test_perf_stat_csv_keeps_what_perf_counted(self):
        csv = ("# started on Wed Dec 23 11:40:00 2026\n\n"
               "1234.56,msec,task-clock,1234560000,100.00,0.990,CPUs utilized\n"
               "5000,,context-switches,1234560000,100.00,4.050,K/sec\n"
               "<not supported>,,cycles,0,100.00,,\n"
               "24600,,page-faults,1234560000,100.00,19.9,K/sec\n")
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "stat.txt"
            path.write_text(csv)
            counts = profiling.read_perf_stat(path)
        self.assertEqual(counts, {"task-clock": 1234.56, "context-switches": 5000.0, "page-faults": 24600.0})
        self.assertEqual(profiling.per_request(counts, 1000)["page-faults"], 24.6)


if __name__ == "__main__":
    unittest.main()
