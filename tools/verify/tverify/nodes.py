"""Nodes of the cluster under test: one tarnex-server process each, bound to
its own loopback address (127.0.0.x) so that the nemesis can cut the
traffic between two nodes by address."""

import os
import random
import shutil
import signal
import socket
import subprocess
import time

from . import resp

BUS_PORT_OFFSET = 10000
# Client ports below the ephemeral range, with their bus ports.
PORT_MIN = 12000
PORT_MAX = 22767


def _port_free(host, port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
        except OSError:
            return False
    return True


def pick_addresses(n, rng):
    """n distinct loopback addresses 127.0.0.x (x in 20..250) and one port
    free on all of them together with its bus port."""
    hosts = ["127.0.0.%d" % x for x in rng.sample(range(20, 251), n)]
    for _ in range(500):
        port = rng.randint(PORT_MIN, PORT_MAX)
        if all(_port_free(h, port) and _port_free(h, port + BUS_PORT_OFFSET) for h in hosts):
            return hosts, port
    raise RuntimeError("no free port on the chosen loopback addresses")


def preload_env(library):
    """Environment that preloads library; a sanitized server would refuse a
    library loaded before its runtime, so the order check is turned off."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {"LD_PRELOAD": library,
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}


class Node:
    def __init__(self, index, binary, host, port, directory, aof, fsync, loglevel,
                 node_timeout, preload=None, preload_env=None):
        self.index = index
        self.name = "n%d" % index
        self.binary = binary
        self.host = host
        self.port = port
        self.bus_port = port + BUS_PORT_OFFSET
        self.dir = directory
        self.aof = aof            # runs with appendonly yes
        self.fsync = fsync        # appendfsync policy when aof
        self.loglevel = loglevel
        self.node_timeout = node_timeout
        self.preload = preload
        self.preload_env = dict(preload_env or {})
        self.proc = None
        self.paused = False
        self.node_id = None
        self.log_path = os.path.join(directory, "server.log")
        os.makedirs(directory, exist_ok=True)

    def command_line(self):
        cmd = [self.binary, "--bind", self.host, "--port", str(self.port),
               "--loglevel", self.loglevel,
               "--cluster-node-timeout", str(self.node_timeout)]
        if self.aof:
            cmd += ["--appendonly", "yes", "--appendfsync", self.fsync]
        return cmd

    def start(self, timeout=15.0):
        env = dict(os.environ)
        if self.preload:
            env.update(preload_env(self.preload))
            env.update(self.preload_env)
        with open(self.log_path, "ab") as log:
            log.write(b"==== start %.3f: %s\n" % (time.time(), " ".join(self.command_line()).encode()))
            log.flush()
            self.proc = subprocess.Popen(self.command_line(), cwd=self.dir, env=env,
                                         stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        self.paused = False
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s exited at start-up with status %s" % (self.name, self.proc.returncode))
            try:
                r = resp.call_once(self.host, self.port, "PING", timeout=1.0)
                if r == "PONG" and isinstance(r, resp.Status):
                    return
            except resp.ConnError:
                pass
            time.sleep(0.05)
        raise RuntimeError("%s did not answer PING within %.0f s" % (self.name, timeout))

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def kill9(self):
        if self.running():
            if self.paused:
                os.kill(self.proc.pid, signal.SIGCONT)
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait()
        self.paused = False

    def pause(self):
        if self.running() and not self.paused:
            os.kill(self.proc.pid, signal.SIGSTOP)
            self.paused = True

    def resume(self):
        if self.running() and self.paused:
            os.kill(self.proc.pid, signal.SIGCONT)
            self.paused = False

    def stop(self, timeout=10.0):
        """SIGTERM (SIGKILL after the deadline); returns the exit status."""
        if self.proc is None:
            return None
        self.resume()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def aof_path(self):
        return os.path.join(self.dir, "tarnex.aof")

    def wipe_aof(self):
        """Removes the node's append-only file: its jobs are lost on restart."""
        try:
            os.unlink(self.aof_path())
        except FileNotFoundError:
            pass

    def call(self, *args, timeout=3.0):
        return resp.call_once(self.host, self.port, *args, timeout=timeout)

    def log_text(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def cluster_info(node):
    try:
        reply = node.call("CLUSTER", "INFO")
    except resp.ConnError:
        return {}
    if not isinstance(reply, bytes):
        return {}
    out = {}
    for line in reply.decode(errors="replace").split("\r\n"):
        if ":" in line:
            k, v = line.split(":", 1)
            out[k] = v
    return out


def joined(nodes):
    n = str(len(nodes))
    for node in nodes:
        info = cluster_info(node)
        if info.get("cluster_size") != n or info.get("cluster_known_nodes") != n:
            return False
        if info.get("cluster_reachable_nodes") != str(len(nodes) - 1):
            return False
    return True


def wait_joined(nodes, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if joined(nodes):
            return True
        time.sleep(0.2)
    return False


def join(nodes, timeout=30.0):
    first = nodes[0]
    for node in nodes[1:]:
        r = node.call("CLUSTER", "MEET", first.host, str(first.port))
        if r != "OK":
            raise RuntimeError("CLUSTER MEET on %s answered %r" % (node.name, r))
    if not wait_joined(nodes, timeout):
        raise RuntimeError("the nodes did not join within %.0f s: %r"
                           % (timeout, [cluster_info(n) for n in nodes]))


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)


__all__ = ["Node", "pick_addresses", "join", "wait_joined", "cluster_info", "remove_tree", "random"]
