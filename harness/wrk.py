"""wrk's figures as data.

run() loads a URL with wrk and returns one record of what wrk counted,
read from the JSON line that wrk.lua's done(summary, latency, requests)
prints after the human report; that report is kept only to be saved beside
the figures (save_to) for a reader.

The record's keys, times in microseconds:

  requests, seconds, rps, read_bytes   answers completed, the run's length, their rate, bytes read
  connect_errors, read_errors, write_errors, timeouts
                                       wrk's socket errors, each kind apart
  non2xx                               answers whose status was not 2xx or 3xx
  min_us, avg_us, stdev_us, max_us     latency, from a request's write to its answer's end
  p50_us, p75_us, p90_us, p99_us, p99_9_us
  thread_rps_mean, thread_rps_stdev    requests a second per thread

Failures to run or to report raise WrkError with what wrk said.
"""

import json
import os
import subprocess

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wrk.lua")
MARKER = "wrk-json "


class WrkError(RuntimeError):
    pass


def run(url, duration, connections=1, threads=1, close=False, timeout=None, cpus=None,
        headers=(), save_to=None):
    """wrk on `url` for `duration` seconds with `connections` over `threads`;
    `close` asks for a new connection per request (Connection: close), else
    wrk keeps each connection as long as the server does. `timeout` is wrk's
    per-request one in seconds, `cpus` a taskset list to pin wrk on."""
    argv = [*(("taskset", "-c", cpus) if cpus else ()), "wrk", f"-t{threads}", f"-c{connections}",
            f"-d{duration}s", "--latency", "-s", SCRIPT]
    if timeout is not None:
        argv.append(f"--timeout={timeout}s")
    for header in (*headers, *(("Connection: close",) if close else ())):
        argv += ["-H", header]
    try:
        done = subprocess.run([*argv, url], capture_output=True, text=True, timeout=duration + 60)
    except subprocess.TimeoutExpired as error:
        raise WrkError(f"wrk ran past {duration + 60} s") from error
    output = done.stdout + done.stderr
    if save_to:
        with open(save_to, "w") as out:
            out.write(output)
    if done.returncode != 0:
        raise WrkError(f"wrk exited with {done.returncode}: {output.strip()[-500:]}")
    return read(output)


def read(output):
    """The record from wrk's output with wrk.lua's JSON line in it."""
    lines = [line[len(MARKER):] for line in output.splitlines() if line.startswith(MARKER)]
    if len(lines) != 1:
        raise WrkError("wrk printed no figures:\n" + output[-2000:])
    try:
        raw = json.loads(lines[0])
        return figures(raw)
    except (ValueError, KeyError, TypeError) as error:
        raise WrkError(f"wrk's figures are unreadable ({error}): {lines[0][:500]}") from error


def figures(raw):
    """The record from the JSON that wrk.lua prints."""
    errors, latency = raw["errors"], raw["latency_us"]
    seconds = raw["duration_us"] / 1e6
    percentiles = latency["percentiles"]
    return {
        "requests": raw["requests"], "seconds": seconds,
        "rps": raw["requests"] / seconds if seconds > 0 else 0.0, "read_bytes": raw["bytes"],
        "connect_errors": errors["connect"], "read_errors": errors["read"],
        "write_errors": errors["write"], "timeouts": errors["timeout"], "non2xx": errors["status"],
        "min_us": latency["min"], "avg_us": latency["mean"], "stdev_us": latency["stdev"],
        "max_us": latency["max"], "p50_us": percentiles["50"], "p75_us": percentiles["75"],
        "p90_us": percentiles["90"], "p99_us": percentiles["99"], "p99_9_us": percentiles["99.9"],
        "thread_rps_mean": raw["thread_rps"]["mean"], "thread_rps_stdev": raw["thread_rps"]["stdev"],
    }


def socket_errors(record):
    """The socket errors of a record, all kinds together."""
    return sum(record[key] for key in ("connect_errors", "read_errors", "write_errors", "timeouts"))
