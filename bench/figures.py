"""The figures a run is judged by: medians, ratios taken within each round
(so that the shared machine's drift between rounds cancels), and the targets,
for the run's verdict and its rendered page alike."""

import dataclasses
import statistics


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def per_round_ratios(loads, mode, server, peer, key, base="forkserve"):
    """`base`'s figure divided by `peer`'s within each round, round by round."""
    mine = {l["round"]: l.get(key) for l in loads if l["mode"] == mode and l["server"] == base}
    theirs = {l["round"]: l.get(key) for l in loads if l["mode"] == mode and l["server"] == peer}
    return [mine[r] / theirs[r] for r in sorted(mine) if r in theirs and mine[r] and theirs[r]]


@dataclasses.dataclass
class Target:
    label: str
    op: str  # ">=" or "<="
    bound: float
    value: object  # (data, mode) -> figure or None
    full_only: bool = False

    def verdict(self, figure):
        if figure is None:
            return None
        return figure >= self.bound if self.op == ">=" else figure <= self.bound


def ratio_of(peer, key):
    return lambda data, mode, base="forkserve": median(per_round_ratios(data["loads"], mode, base, peer, key, base))


def memory_ratio(key):
    def value(data, mode, base="forkserve"):
        found = {m["server"]: m[key] for m in data["memory"] if m["mode"] == mode and m["phase"] == "after-load"}
        return found[base] / found["floor"] if base in found and "floor" in found else None
    return value


IDLE_HELD = 1000  # idle connections held during the load with idle ones


def idle_ratios(data, mode, base="forkserve"):
    """The server's req/s with IDLE_HELD idle connections held over its req/s
    without them, round by round; only the rounds where every idle one stayed
    open for the whole load count."""
    held = {l["round"]: l["rps"] for l in data.get("idle", [])
            if l["mode"] == mode and l["server"] == base and l["held_through"] == IDLE_HELD}
    without = {l["round"]: l["rps"] for l in data["loads"] if l["mode"] == mode and l["server"] == base}
    return [held[r] / without[r] for r in sorted(held) if r in without and held[r] and without[r]]


def idle_ratio(data, mode, base="forkserve"):
    return median(idle_ratios(data, mode, base))


TARGETS = [
    Target("req/s ≥ 1.0 × floor", ">=", 1.0, ratio_of("floor", "rps")),
    Target("p99 ≤ 1.5 × floor", "<=", 1.5, ratio_of("floor", "p99_us")),
    Target("CPU per request of the process tree ≤ 1.05 × floor", "<=", 1.05, ratio_of("floor", "cpu_ms_per_request")),
    Target("req/s ≥ 1.5 × busybox httpd", ">=", 1.5, ratio_of("busybox", "rps"), full_only=True),
    Target("parent VmRSS ≤ 1.5 × floor's (after the loads)", "<=", 1.5, memory_ratio("parent_rss_kib")),
    Target("child Pss ≤ 1.5 × floor's (after the loads)", "<=", 1.5, memory_ratio("child_pss_kib")),
    Target(f"req/s with {IDLE_HELD:,} idle connections held ≥ 0.75 × without", ">=", 0.75, idle_ratio),
]


def target_results(data, base="forkserve"):
    """(mode, target, figure, met) for every target that applies to the data."""
    results = []
    for mode in data["modes"]:
        for target in TARGETS:
            if target.full_only and data["smoke"]:
                continue
            figure = target.value(data, mode, base)
            results.append((mode, target, figure, target.verdict(figure)))
    return results


VERDICT_WORDS = {True: "met", False: "MISSED", None: "not measured"}


def failed_loads(data):
    """Loads without answers or with non-2xx ones, and loads with idle
    connections during which the server closed some of them."""
    return [l for l in [*data["loads"], *data.get("idle", [])]
            if not l["rps"] or l["non2xx"] or not l["requests"] or l.get("held_through", IDLE_HELD) < IDLE_HELD]


IDLE_FIGURES = ("server_children", "child_pss_kib", "child_page_tables_kib", "nginx_kib", "kernel_stack_kib")


def proxy_row(measured):
    """One measurement's figures: medians over its rounds, failures summed."""
    loads = measured["loads"]
    busy = lambda part: round(median([l[f"busy_{part}"] for l in loads]), 2)
    row = {key: measured[key] for key in ("kind", "setup", "instances", "held")}
    row.update(req_per_s=round(median([l["rps"] for l in loads])),
               p99_ms=round(median([l.get("p99_us") for l in loads]) / 1000, 1),
               failed=sum(l["connect_errors"] + l["write_errors"] + l["timeouts"] + l["non2xx"] for l in loads),
               read_errors=sum(l["read_errors"] for l in loads),
               cpus_nginx=busy("nginx") if measured["nginx"] else None,
               cpus_instances=busy("instances"), cpus_wrk=busy("wrk"))
    row.update({key: measured.get(key) for key in IDLE_FIGURES})
    none_held = measured.get("none_held_rps")
    row["ratio_to_none_held"] = round(row["req_per_s"] / statistics.mean(none_held), 2) if none_held else None
    return row
