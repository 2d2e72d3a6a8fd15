#!/usr/bin/python3
"""Checks how the fake delivers an exec of "kill -SIG<X> -1" to a pod's processes, on real
process groups. Exits 0 when every check passed; otherwise prints each failure.

The fork race is made certain rather than waited for: the /proc listing the fake may consult is
replaced by one taken before the pod's shell forked its child."""

import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fake_kube_api  # noqa: E402

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, file=sys.stderr)


def alive(pid):
    """Whether `pid` runs (a zombie or a gone process does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(predicate, seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def run_case(name, shared, stale_listing, leader_survives):
    # A pod's container: its first process leads a session of its own and has one child.
    leader = subprocess.Popen(["/bin/sh", "-c", "sleep 60 & exec sleep 61"], start_new_session=True)
    fake = fake_kube_api.FakeKubeApi.__new__(fake_kube_api.FakeKubeApi)
    fake.pod_processes = {("default", "pod"): {"process": leader, "shared": shared}}
    try:
        check(wait_until(lambda: len(fake.group_members(leader.pid)) == 2),
              name + ": the pod's child started")
        children = [pid for pid, _ in fake.group_members(leader.pid) if pid != leader.pid]
        if stale_listing:
            fake.group_members = lambda group: [(leader.pid, [])]
        fake.signal_pod("default", "pod", "kill -SIGKILL -1")
        for child in children:
            check(wait_until(lambda: not alive(child)), name + ": the child was killed")
        if leader_survives:
            time.sleep(0.1)
            check(leader.poll() is None, name + ": the container's first process lives on")
        else:
            check(wait_until(lambda: leader.poll() is not None), name + ": the leader was killed")
    finally:
        try:
            os.killpg(leader.pid, signal.SIGKILL)
        except OSError:
            pass
        leader.wait()


# name, shared process namespace, listing missed the child, leader survives
CASES = [
    ("shared", True, False, False),
    ("shared, child forked after any listing", True, True, False),
    ("not shared", False, False, True),
]

failed = 0
for case in CASES:
    before = len(failures)
    run_case(*case)
    failed += len(failures) > before

print("%d passed, %d failed" % (len(CASES) - failed, failed))
sys.exit(1 if failures else 0)
