#!/usr/bin/env python3
"""The container image and the Kubernetes manifest, as an operator would use
them: `bash deploy/container/build`, the image run locked down with podman
and stopped with an idle connection open and a request just sent, and
deploy/kubernetes/forkserve.yaml played and taken down with `podman kube
play` / `podman kube down`.

Podman gets a configuration and an image store of this run's own, so that
nothing here touches the machine's containers or images.

Usage (through tests/container/run): container_test.py [unittest arguments]
It moves itself into a network namespace of its own first (harness.netns)."""

import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import netns, procs  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGES = {name: open(os.path.join(REPO, "public", name), "rb").read() for name in ("index.html", "clicked.html")}
USER = "10001"


def podman_environment(scratch):
    """CONTAINERS_CONF and CONTAINERS_STORAGE_CONF for podman in `scratch`:
    runc and the cgroupfs manager, container limits well within this
    process's own (runc fails to set limits past what the caller may, and on
    this workplace refused an nproc of 50,000 under a limit of 96,345), and
    every store, state and network file inside `scratch`."""
    def limit(kind):
        soft, _ = resource.getrlimit(kind)
        return 4096 if soft == resource.RLIM_INFINITY else min(soft, 4096)
    nofile, nproc = limit(resource.RLIMIT_NOFILE), limit(resource.RLIMIT_NPROC)
    for folder in ("storage", "run", "tmp", "cni"):
        os.makedirs(os.path.join(scratch, folder), exist_ok=True)
    containers = os.path.join(scratch, "containers.conf")
    with open(containers, "w") as out:
        out.write(f"""[containers]
default_ulimits = ["nofile={nofile}:{nofile}", "nproc={nproc}:{nproc}"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "{scratch}/events.log"
tmp_dir = "{scratch}/tmp"
[network]
network_backend = "cni"
network_config_dir = "{scratch}/cni"
""")
    storage = os.path.join(scratch, "storage.conf")
    with open(storage, "w") as out:
        out.write(f"""[storage]
driver = "overlay"
graphroot = "{scratch}/storage"
runroot = "{scratch}/run"
""")
    return dict(os.environ, CONTAINERS_CONF=containers, CONTAINERS_STORAGE_CONF=storage)


def fetch(address, method, path, timeout=10):
    with socket.create_connection(address, timeout=timeout) as sock:
        sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
        return data


def answers(address, method, path, page):
    answer = fetch(address, method, path)
    return answer.startswith(b"HTTP/1.1 200 OK\r\n") and answer.partition(b"\r\n\r\n")[2] == page


def process_status(pid):
    """The fields of /proc/PID/status that show how locked down it is."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return {"uid": fields["Uid"][0], "pid in its namespace": fields["NSpid"][-1],
            "effective capabilities": fields["CapEff"][0], "no new privileges": fields["NoNewPrivs"][0],
            "seccomp filter": fields["Seccomp"][0],
            # The runtime's filter and the one the server confines itself with.
            "seccomp filters": fields["Seccomp_filters"][0]}


LOCKED_DOWN = {"uid": USER, "pid in its namespace": "1", "effective capabilities": "0" * 16,
               "no new privileges": "1", "seccomp filter": "2", "seccomp filters": "2"}


def writable_mounts(pid):
    """The mount points the process may write through, as its mount table says."""
    with open(f"/proc/{pid}/mountinfo") as mounts:
        return sorted(fields[4] for fields in map(str.split, mounts) if "rw" in fields[5].split(","))


def root_is_read_only(pid):
    with open(f"/proc/{pid}/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            if fields[4] == "/":
                return "ro" in fields[5].split(",")
    return False


class ContainerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netns.require_private_network("tests/container/run")
        cls.scratch = tempfile.mkdtemp(prefix="forkserve-container.")
        cls.env = podman_environment(cls.scratch)
        started = time.monotonic()
        built = subprocess.run(["bash", os.path.join(REPO, "deploy", "container", "build")], env=cls.env,
                               capture_output=True, text=True, timeout=600)
        cls.build_seconds = time.monotonic() - started
        if built.returncode != 0:
            cls.tearDownClass()
            raise AssertionError(f"deploy/container/build failed:\n{built.stderr[-3000:]}")
        cls.build_said = built.stdout.strip().splitlines()[-1]

    @classmethod
    def tearDownClass(cls):
        # Removes every container, pod and image of this run's store.
        subprocess.run(["podman", "system", "reset", "--force"], env=cls.env, capture_output=True, timeout=120)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def podman(self, *argv, check=True, timeout=60):
        done = subprocess.run(["podman", *argv], env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError(f"podman {' '.join(argv)}: {done.returncode}\n{done.stderr[-2000:]}")
        return done

    def inspect(self, what, name):
        found = json.loads(self.podman(what, "inspect", name).stdout)
        return found[0] if isinstance(found, list) else found  # a pod's comes alone

    def test_the_one_command_builds_a_small_image_of_a_non_root_user(self):
        match = re.fullmatch(r"forkserve:(\S+) (\d+) bytes", self.build_said)
        self.assertIsNotNone(match, self.build_said)
        version, size = match.group(1), int(match.group(2))
        print(f"container: deploy/container/build made forkserve:{version}, {size:,} bytes, in "
              f"{self.build_seconds:.1f} s", file=sys.stderr)
        with open(os.path.join(REPO, "CMakeLists.txt")) as cmake:
            self.assertIn(f"VERSION {version}\n", cmake.read())
        self.assertLess(size, 2_000_000)
        image = self.inspect("image", f"forkserve:{version}")
        self.assertEqual(self.inspect("image", "forkserve:latest")["Id"], image["Id"])
        config = image["Config"]
        self.assertEqual(config["User"], f"{USER}:{USER}")
        self.assertEqual(list(config["ExposedPorts"]), ["3000/tcp"])
        self.assertEqual(config["StopSignal"], "SIGTERM")
        self.assertEqual(config["Labels"]["org.opencontainers.image.version"], version)

    def test_runs_locked_down_and_podman_stop_ends_what_is_idle_and_answers_what_came(self):
        name = "forkserve-test"
        self.addCleanup(self.podman, "rm", "--force", "--time", "0", name, check=False)
        # --read-only-tmpfs=false: else podman mounts writable tmpfs on /tmp,
        # /var/tmp and /run even under --read-only.
        self.podman("run", "--detach", "--name", name, "--network", "host", "--read-only",
                    "--read-only-tmpfs=false", "--cap-drop", "all",
                    "--security-opt", "no-new-privileges", "forkserve:latest")
        pid = self.inspect("container", name)["State"]["Pid"]
        address = ("127.0.0.1", 3000)
        self.assertTrue(procs.wait_for(lambda: not connect_refused(address), 10), "the container never listened")
        self.assertEqual(process_status(pid), LOCKED_DOWN)
        self.assertTrue(root_is_read_only(pid))
        writable = writable_mounts(pid)
        print(f"container: writable mounts {writable}", file=sys.stderr)
        self.assertEqual([mount for mount in writable if mount in ("/tmp", "/var/tmp", "/run")], [])
        for _ in range(10):
            self.assertTrue(answers(address, "GET", "/", PAGES["index.html"]))
            self.assertTrue(answers(address, "POST", "/clicked", PAGES["clicked.html"]))
        # As PID 1 it reaps its children itself (its accepting processes
        # reap theirs).
        self.assertTrue(procs.wait_for(lambda: not procs.connection_children(pid), 5),
                        f"children left: {procs.connection_children(pid)}")
        # Confined inside the runtime's own filter, with all of it: no line
        # says the kernel lacks a part.
        self.assertEqual(self.podman("logs", name).stderr, "")

        # Before the stop: a connection that has sent nothing, whose child
        # waits for its request, and a request sent whole.
        idle = socket.create_connection(address, timeout=10)
        self.addCleanup(idle.close)
        client = socket.create_connection(address, timeout=10)
        client.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(procs.wait_for(lambda: procs.connection_children(pid), 5))
        started = time.monotonic()
        stop = subprocess.Popen(["podman", "stop", name], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        # The stop ends the idle connection at once, without an answer.
        idle_answer = idle.recv(65536)
        idle_closed = time.monotonic() - started
        answer = b""
        while chunk := client.recv(65536):
            answer += chunk
        client.close()
        _, said = stop.communicate(timeout=30)
        took = time.monotonic() - started
        state = self.inspect("container", name)["State"]
        print(f"container: podman stop with an idle connection took {took:.2f} s (the idle one closed "
              f"after {idle_closed:.2f} s), exit status {state['ExitCode']}", file=sys.stderr)
        self.assertEqual(stop.returncode, 0, said)
        self.assertEqual(idle_answer, b"")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:100])
        self.assertEqual(answer.partition(b"\r\n\r\n")[2], PAGES["index.html"])
        self.assertEqual(state["ExitCode"], 0)
        self.assertNotIn("SIGKILL", said)
        # Podman's own grace period is 10 s: a server that ignored SIGTERM, or
        # waited for the idle connection's request, takes that long.
        self.assertLess(took, 3)

    def test_kube_play_of_the_manifest(self):
        # The one change: a single replica, since podman gives each pod the
        # container's port on this namespace and three would collide.
        with open(os.path.join(REPO, "deploy", "kubernetes", "forkserve.yaml")) as manifest:
            text = manifest.read()
        text, found = re.subn(r"^  replicas: \d+$", "  replicas: 1", text, flags=re.M)
        self.assertEqual(found, 1)
        played = os.path.join(self.scratch, "forkserve.yaml")
        with open(played, "w") as out:
            out.write(text)
        self.addCleanup(self.podman, "kube", "down", played, check=False)
        self.podman("kube", "play", played, timeout=120)
        container = self.inspect("container", "forkserve-pod-0-forkserve")
        pid = container["State"]["Pid"]
        infra = self.inspect("container", self.inspect("pod", "forkserve-pod-0")["InfraContainerID"])
        ip = next(iter(infra["NetworkSettings"]["Networks"].values()))["IPAddress"]
        address = (ip, 3000)
        self.assertTrue(procs.wait_for(lambda: not connect_refused(address), 10), f"the pod never listened at {ip}")
        self.assertTrue(answers(address, "GET", "/", PAGES["index.html"]))
        self.assertTrue(answers(address, "POST", "/clicked", PAGES["clicked.html"]))
        # The manifest's securityContext, as the runtime applied it.
        self.assertEqual(process_status(pid), LOCKED_DOWN)
        self.assertTrue(root_is_read_only(pid))
        # Podman 4.3 keeps its own 10 s stop timeout, not the manifest's
        # terminationGracePeriodSeconds; a cluster would give the pod 40 s.

        started = time.monotonic()
        down = self.podman("kube", "down", played, timeout=120)
        took = time.monotonic() - started
        print(f"container: podman kube down took {took:.2f} s", file=sys.stderr)
        self.assertIn("Pods removed:", down.stdout)
        self.assertLess(took, 10)
        self.assertEqual(self.podman("ps", "--all", "--quiet").stdout, "")
        self.assertEqual(self.podman("pod", "ps", "--quiet").stdout, "")


def connect_refused(address):
    try:
        socket.create_connection(address, timeout=2).close()
        return False
    except OSError:
        return True


if __name__ == "__main__":
    try:
        netns.enter_private_network()
    except netns.PrivateNetworkUnavailable as error:
        sys.exit(f"container: {error}")
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
