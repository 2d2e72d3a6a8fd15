#!/usr/bin/python3
"""Checks the fake Kubernetes API server with real clients over TLS: kubectl and the Python
Kubernetes client. Exits 0 when every check passed; otherwise prints each failure."""

import argparse
import base64
import json
import os
import select
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "real-client-token"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, file=sys.stderr)


class Fake:
    def __init__(self, cert_dir):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "fake_kube_api.py"), "--token", TOKEN,
             "--cert-dir", cert_dir],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ports = json.loads(self.process.stdout.readline())

    def control(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def kubeconfig(path, server, ca):
    config = {
        "apiVersion": "v1", "kind": "Config", "current-context": "fake",
        "clusters": [{"name": "fake", "cluster": {"server": server, "certificate-authority": ca}}],
        "users": [{"name": "tester", "user": {"token": TOKEN}}],
        "contexts": [{"name": "fake", "context": {"cluster": "fake", "user": "tester",
                                                   "namespace": "default"}}],
    }
    with open(path, "w") as f:
        json.dump(config, f)


def pod_metrics(name):
    return {"metadata": {"name": name, "labels": {"app": "web"}}, "timestamp": "2024-01-01T00:00:00Z",
            "window": "30s", "containers": [{"name": "c", "usage": {"cpu": "5m", "memory": "10Mi"}}]}


def check_kubectl(fake, work):
    config = os.path.join(work, "kubeconfig")
    kubeconfig(config, "https://127.0.0.1:%d" % fake.ports["https"], fake.ports["ca"])
    env = dict(os.environ, KUBECONFIG=config, HOME=work)

    def kubectl(*args, stdin=None):
        run = subprocess.run(["kubectl", "--cache-dir", os.path.join(work, "cache")] + list(args),
                             input=stdin, capture_output=True, text=True, env=env, timeout=60)
        return run.returncode, run.stdout, run.stderr

    pod = {"apiVersion": "v1", "kind": "Pod",
           "metadata": {"name": "web", "labels": {"app": "web"}},
           "spec": {"containers": [{"name": "c", "image": "busybox"}]}}
    rc, out, err = kubectl("create", "--validate=false", "-f", "-", "-o", "json", stdin=json.dumps(pod))
    check(rc == 0, "kubectl create: %s" % err)
    if rc == 0:
        created = json.loads(out)
        check(created["metadata"].get("uid") and created["metadata"].get("creationTimestamp"),
              "kubectl create: the created pod has a uid and a creation time")

    rc, out, err = kubectl("get", "pods", "-o", "json")
    check(rc == 0 and [p["metadata"]["name"] for p in json.loads(out or "{}").get("items", [])] == ["web"],
          "kubectl get pods -o json lists the pod: %s %s" % (out, err))

    rc, out, err = kubectl("get", "pods", "--all-namespaces", "-o", "json")
    check(rc == 0 and len(json.loads(out or "{}").get("items", [])) == 1,
          "kubectl get pods --all-namespaces: %s %s" % (out, err))

    rc, out, err = kubectl("get", "pods", "-l", "app=web,tier!=db")
    check(rc == 0 and "web" in out, "kubectl get pods -l lists the pod: %s %s" % (out, err))

    rc, out, err = kubectl("get", "pod", "web", "-o", "json")
    check(rc == 0 and json.loads(out or "{}").get("kind") == "Pod", "kubectl get pod web: %s" % err)

    rc, out, err = kubectl("patch", "pod", "web", "--type", "merge", "-p",
                           '{"metadata":{"labels":{"tier":"front"}}}', "-o", "json")
    check(rc == 0 and json.loads(out or "{}").get("metadata", {}).get("labels", {}).get("tier") == "front",
          "kubectl patch --type merge: %s" % err)
    stored = fake.control(cmd="get", resource="pods", name="web")["object"]
    check(stored and stored["metadata"]["labels"] == {"app": "web", "tier": "front"},
          "the patch reached the fake's store")

    patches = [r for r in fake.control(cmd="requests")["requests"] if r["method"] == "PATCH"]
    check(patches and patches[-1]["headers"].get("Content-Type", "").startswith("application/merge-patch+json"),
          "kubectl sends a merge patch as application/merge-patch+json: %s" % patches)

    # Paged reads: kubectl follows "continue" with the same limit until the last page.
    for i in range(4):
        fake.control(cmd="seed", resource="pods", object={"metadata": {"name": "chunk%d" % i}})
    fake.control(cmd="clearRequests")
    rc, out, err = kubectl("get", "pods", "--chunk-size=2", "-o", "json")
    listed = [p["metadata"]["name"] for p in json.loads(out or "{}").get("items", [])]
    check(rc == 0 and listed == ["chunk0", "chunk1", "chunk2", "chunk3", "web"],
          "kubectl get pods --chunk-size=2 lists every pod once in order: %s %s" % (listed, err))
    pages = [r["uri"] for r in fake.control(cmd="requests")["requests"]
             if r["uri"].startswith("/api/v1/namespaces/default/pods")]
    check(len(pages) == 3 and "limit=2" in pages[0] and "continue=" not in pages[0]
          and all("limit=2" in p and "continue=" in p for p in pages[1:]),
          "kubectl read three pages of two with continue tokens: %s" % pages)
    for i in range(4):
        kubectl("delete", "pod", "chunk%d" % i)

    # The metrics API as kubectl finds it through discovery.
    fake.control(cmd="seed", resource="podmetrics", object=pod_metrics("web"))
    rc, out, err = kubectl("top", "pod", "web", "--no-headers")
    check(rc == 0 and out.split()[:3] == ["web", "5m", "10Mi"], "kubectl top pod: %s %s" % (out, err))

    job = "apiVersion: batch/v1\nkind: Job\nmetadata:\n  generateName: batch-\nspec:\n  template:\n" \
          "    spec:\n      restartPolicy: Never\n      containers:\n      - name: c\n        image: busybox\n"
    rc, out, err = kubectl("create", "--validate=false", "-f", "-", "-o", "json", stdin=job)
    check(rc == 0 and json.loads(out or "{}").get("metadata", {}).get("name", "").startswith("batch-"),
          "kubectl create a Job from YAML with generateName: %s" % err)

    rc, out, err = kubectl("delete", "pod", "web")
    check(rc == 0 and "deleted" in out, "kubectl delete: %s" % err)
    rc, out, err = kubectl("get", "pod", "web")
    check(rc != 0 and "NotFound" in err, "kubectl get of a deleted pod reports NotFound: %s" % err)

    bad = os.path.join(work, "badconfig")
    kubeconfig(bad, "https://127.0.0.1:%d" % fake.ports["https"], fake.ports["ca"])
    with open(bad) as f:
        text = f.read().replace(TOKEN, "wrong-token")
    with open(bad, "w") as f:
        f.write(text)
    run = subprocess.run(["kubectl", "--kubeconfig", bad, "get", "pods"], capture_output=True,
                         text=True, env=dict(env, HOME=work), timeout=60)
    check(run.returncode != 0 and ("Unauthorized" in run.stderr or "credentials" in run.stderr),
          "kubectl with a wrong token is refused: %s" % run.stderr)

    requests = fake.control(cmd="requests")["requests"]
    check(any(r["uri"].startswith("/api/v1/namespaces/default/pods") for r in requests),
          "the fake recorded kubectl's requests")


def python_configuration(fake):
    from kubernetes import client

    configuration = client.Configuration()
    configuration.host = "https://localhost:%d" % fake.ports["https"]
    configuration.ssl_ca_cert = fake.ports["ca"]
    configuration.api_key = {"authorization": "Bearer " + TOKEN}
    return configuration


def check_python_client(fake):
    from kubernetes import client
    from kubernetes.client.rest import ApiException

    configuration = python_configuration(fake)
    api = client.CoreV1Api(client.ApiClient(configuration))

    for i in range(5):
        api.create_namespaced_secret("default", {"metadata": {"name": "s%d" % i, "labels": {"set": "a"}},
                                                 "stringData": {"k": "v"}})
    names, token = [], None
    while True:
        page = api.list_namespaced_secret("default", label_selector="set=a", limit=2, _continue=token)
        names += [s.metadata.name for s in page.items]
        check(len(page.items) <= 2, "a page holds at most the limit")
        token = page.metadata._continue
        if not token:
            break
    check(names == ["s0", "s1", "s2", "s3", "s4"], "the paged list returns every secret once: %s" % names)

    patched = api.patch_namespaced_secret("s1", "default", {"metadata": {"labels": {"set": "b"}}})
    check(patched.metadata.labels == {"set": "b"}, "python patch")
    api.delete_namespaced_secret("s0", "default")
    try:
        api.read_namespaced_secret("s0", "default")
        check(False, "a deleted secret is gone")
    except ApiException as e:
        check(e.status == 404 and json.loads(e.body)["reason"] == "NotFound", "404 Status NotFound")

    page = api.list_namespaced_secret("default", limit=1)
    fake.control(cmd="expireContinues")
    try:
        api.list_namespaced_secret("default", limit=1, _continue=page.metadata._continue)
        check(False, "an expired continue token is refused")
    except ApiException as e:
        check(e.status == 410 and json.loads(e.body)["reason"] == "Expired", "410 Status Expired")

    # Unknown query parameters are ignored; booleans read as the real server reads them.
    plain = client.ApiClient(configuration)
    for query, expected in (("?foo=bar&watch=false", 200), ("?watch=0", 200),
                            ("?watch=True&timeoutSeconds=1", 200), ("?watch=1&timeoutSeconds=1", 200),
                            ("?watch=yes", 400)):
        try:
            plain.call_api("/api/v1/namespaces/default/secrets" + query, "GET",
                           header_params={"Authorization": "Bearer " + TOKEN},
                           _preload_content=False)
            got = 200
        except ApiException as e:
            got = e.status
        check(got == expected, "query %s answers %d, not %d" % (query, expected, got))

    fake.control(cmd="seed", resource="podmetrics", object=pod_metrics("m1"))
    metrics = client.CustomObjectsApi(client.ApiClient(configuration)).get_namespaced_custom_object(
        "metrics.k8s.io", "v1beta1", "default", "pods", "m1")
    check(metrics.get("kind") == "PodMetrics" and metrics["containers"][0]["usage"]["cpu"] == "5m",
          "CustomObjectsApi reads a PodMetrics object: %s" % metrics)

    version = client.VersionApi(client.ApiClient(configuration)).get_code()
    check(version.git_version.startswith("v1."), "version")


def read_until(process, needle, limit=60):
    """What `process` printed on stdout until `needle` appeared (or the limit passed)."""
    seen = ""
    end = time.monotonic() + limit
    while needle not in seen and time.monotonic() < end:
        ready, _, _ = select.select([process.stdout], [], [], 0.2)
        if ready:
            piece = os.read(process.stdout.fileno(), 65536).decode("utf-8", "replace")
            if not piece:
                break
            seen += piece
    return seen


def check_kubectl_streams(fake, work):
    config = os.path.join(work, "kubeconfig")
    kubeconfig(config, "https://127.0.0.1:%d" % fake.ports["https"], fake.ports["ca"])
    env = dict(os.environ, KUBECONFIG=config, HOME=work)
    base = ["kubectl", "--cache-dir", os.path.join(work, "cache")]

    # A list, then a watch from the list's version: a pod made afterwards shows up.
    fake.control(cmd="seed", resource="pods", object={"metadata": {"name": "before"}})
    watcher = subprocess.Popen(base + ["get", "pods", "--watch", "-o", "json"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
    try:
        first = read_until(watcher, '"before"')
        check('"before"' in first, "kubectl get pods --watch lists the existing pod: %s" % first)
        end = time.monotonic() + 60
        while fake.control(cmd="openWatches")["count"] == 0 and time.monotonic() < end:
            time.sleep(0.1)
        fake.control(cmd="seed", resource="pods", object={"metadata": {"name": "after"}})
        later = read_until(watcher, '"after"')
        check('"after"' in later, "kubectl get pods --watch shows a pod made later: %s" % later)
    finally:
        watcher.kill()
        watcher.wait()
    watches = [r["uri"] for r in fake.control(cmd="requests")["requests"] if "watch=" in r["uri"]]
    check(watches and "resourceVersion=" in watches[-1], "kubectl watched from the list's version: %s" % watches)

    # Following a log: the log so far, each later piece, and the end when the container ends.
    fake.control(cmd="seed", resource="pods", object={"metadata": {"name": "logger"},
                                                      "spec": {"containers": [{"name": "c"}]}})
    fake.control(cmd="appendLog", pod="logger", container="c",
                 textBase64=base64.b64encode(b"first line\n").decode())
    follower = subprocess.Popen(base + ["logs", "-f", "logger"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
    try:
        text = read_until(follower, "first line\n")
        fake.control(cmd="appendLog", pod="logger", container="c",
                     textBase64=base64.b64encode(b"second line\n").decode())
        text += read_until(follower, "second line\n")
        fake.control(cmd="endLog", pod="logger", container="c")
        rest, err = follower.communicate(timeout=60)
        text += rest.decode()
        check(follower.returncode == 0 and text == "first line\nsecond line\n",
              "kubectl logs -f follows the log to its end: %r %s" % (text, err))
    finally:
        if follower.poll() is None:
            follower.kill()
            follower.wait()

    # Time stamps and sinceTime: each line after the node's RFC 3339 time, and kubectl's
    # --since-time (which it sends to the second) leaves out the lines of earlier seconds.
    fake.control(cmd="seed", resource="pods", object={"metadata": {"name": "stamped"},
                                                      "spec": {"containers": [{"name": "c"}]}})
    fake.control(cmd="appendLog", pod="stamped", container="c",
                 textBase64=base64.b64encode(b"early\n").decode())
    time.sleep(1.1)
    fake.control(cmd="appendLog", pod="stamped", container="c",
                 textBase64=base64.b64encode(b"late one\nlate two\n").decode())
    out = subprocess.run(base + ["logs", "--timestamps", "stamped"], capture_output=True, env=env,
                         text=True, timeout=60)
    stamped = [line.split(" ", 1) for line in out.stdout.splitlines()]
    check(out.returncode == 0 and [text for _, text in stamped] == ["early", "late one", "late two"]
          and all(len(stamp) >= 20 and stamp.endswith("Z") for stamp, _ in stamped),
          "kubectl logs --timestamps: %r %s" % (out.stdout, out.stderr))
    if len(stamped) == 3:
        since = stamped[1][0]
        out = subprocess.run(base + ["logs", "--since-time=" + since, "stamped"], capture_output=True,
                             env=env, text=True, timeout=60)
        check(out.returncode == 0 and out.stdout == "late one\nlate two\n",
              "kubectl logs --since-time=%s: %r %s" % (since, out.stdout, out.stderr))
    # After the node rotated the log, only what came later.
    fake.control(cmd="rotateLog", pod="stamped", container="c")
    fake.control(cmd="appendLog", pod="stamped", container="c",
                 textBase64=base64.b64encode(b"rotated\n").decode())
    out = subprocess.run(base + ["logs", "stamped"], capture_output=True, env=env, text=True,
                         timeout=60)
    check(out.returncode == 0 and out.stdout == "rotated\n",
          "kubectl logs after a rotation: %r %s" % (out.stdout, out.stderr))


def event_object(name):
    return {"metadata": {"name": name}, "reason": "Started",
            "involvedObject": {"kind": "Pod", "name": "p", "namespace": "default"}}


def check_python_streams(fake):
    from kubernetes import client, watch
    from kubernetes.client.rest import ApiException
    from kubernetes.stream import stream

    configuration = python_configuration(fake)
    api = client.CoreV1Api(client.ApiClient(configuration))

    # Events: the existing ones as ADDED, then live ones and a bookmark, until the time-out.
    seeded = fake.control(cmd="seed", resource="events", object=event_object("e1"))["object"]
    seen = []
    w = watch.Watch()
    for event in w.stream(api.list_namespaced_event, "default", timeout_seconds=3,
                          allow_watch_bookmarks=True):
        obj = event["raw_object"]
        seen.append((event["type"], obj.get("metadata", {}).get("name")))
        if len(seen) == 1:
            fake.control(cmd="seed", resource="events", object=event_object("e2"))
            fake.control(cmd="bookmark")
    check(seen[:3] == [("ADDED", "e1"), ("ADDED", "e2"), ("BOOKMARK", None)],
          "python Watch of events: %s" % seen)

    # A version before the window: the in-stream ERROR reaches the caller as 410.
    fake.control(cmd="seed", resource="events", object=event_object("e3"))
    fake.control(cmd="compact")
    try:
        for _ in watch.Watch().stream(api.list_namespaced_event, "default", timeout_seconds=3,
                                      resource_version=seeded["metadata"]["resourceVersion"]):
            pass
        check(False, "a watch from an expired version fails")
    except ApiException as e:
        check(e.status == 410 and "Expired" in str(e.reason), "python Watch sees 410 Expired: %s" % e)

    # A log read with time stamps: each line after the node's time.
    fake.control(cmd="seed", resource="pods", object={"metadata": {"name": "py-logger"},
                                                      "spec": {"containers": [{"name": "c"}]}})
    fake.control(cmd="appendLog", pod="py-logger", container="c",
                 textBase64=base64.b64encode(b"a\nb\n").decode())
    text = api.read_namespaced_pod_log("py-logger", "default", timestamps=True)
    stamps = [line.split(" ", 1) for line in text.splitlines()]
    check([rest for _, rest in stamps] == ["a", "b"] and all(s.endswith("Z") for s, _ in stamps),
          "python log read with time stamps: %r" % text)

    # The cluster's objects as a client finds them: the loopback node, addresses of Services.
    nodes = api.list_node().items
    check([a.address for a in nodes[0].status.addresses if a.type == "InternalIP"] == ["127.0.0.1", "::1"],
          "one node on 127.0.0.1 and ::1: %s" % nodes)
    service = api.create_namespaced_service("default", {
        "metadata": {"name": "svc"}, "spec": {"type": "NodePort", "ports": [{"port": 80}, {"port": 81}]}})
    node_ports = [p.node_port for p in service.spec.ports]
    check(service.spec.cluster_ip and all(30000 <= p <= 32767 for p in node_ports)
          and len(set(node_ports)) == 2, "a NodePort Service gets a cluster IP and node ports: %s" % service.spec)

    # A Job deleted without a propagation policy leaves its pods, without their owner reference.
    batch = client.BatchV1Api(client.ApiClient(configuration))
    job = batch.create_namespaced_job("default", {
        "metadata": {"name": "orphaner"},
        "spec": {"template": {"spec": {"restartPolicy": "Never",
                                       "containers": [{"name": "c", "image": "busybox"}]}}}})
    owner = {"apiVersion": "batch/v1", "kind": "Job", "name": "orphaner", "uid": job.metadata.uid}
    for name in ("orphan", "orphan-too"):
        fake.control(cmd="seed", resource="pods", object={"metadata": {"name": name, "ownerReferences": [owner]}})
    batch.delete_namespaced_job("orphaner", "default")
    orphan = api.read_namespaced_pod("orphan", "default")
    check(not orphan.metadata.owner_references, "an orphaned pod loses its owner reference")
    job = batch.create_namespaced_job("default", {
        "metadata": {"name": "cascade"},
        "spec": {"template": {"spec": {"restartPolicy": "Never",
                                       "containers": [{"name": "c", "image": "busybox"}]}}}})
    fake.control(cmd="seed", resource="pods", object={"metadata": {"name": "cascaded", "ownerReferences": [
        dict(owner, name="cascade", uid=job.metadata.uid)]}})
    batch.delete_namespaced_job("cascade", "default", propagation_policy="Background")
    try:
        api.read_namespaced_pod("cascaded", "default")
        check(False, "a Job deleted in the background takes its pods with it")
    except ApiException as e:
        check(e.status == 404, "the cascaded pod is gone")

    # exec and attach over the websocket with the channel protocol.
    fake.control(cmd="seed", resource="pods", object={"metadata": {"name": "shell"},
                                                      "spec": {"containers": [{"name": "c"}]}})
    session = stream(api.connect_get_namespaced_pod_exec, "shell", "default", command=["/bin/bash"],
                     stdin=True, stdout=True, stderr=True, tty=False, _preload_content=False)
    session.write_stdin("kill -SIGTERM -1\n")
    session.run_forever(timeout=10)
    check(session.returncode == 0, "python exec ends with the Status on channel 3: %s" % session.returncode)
    session.close()
    attach = stream(api.connect_get_namespaced_pod_attach, "shell", "default", stdin=True, stdout=False,
                    stderr=False, tty=False, _preload_content=False)
    attach.write_stdin("abc\n")
    attach.close()
    end = time.monotonic() + 60
    sessions = []
    while time.monotonic() < end:
        sessions = fake.control(cmd="sessions")["sessions"]
        if len(sessions) == 2 and sessions[1]["closeCode"] is not None:
            break
        time.sleep(0.1)
    frames = [[base64.b64decode(f) for f in s["framesBase64"]] for s in sessions]
    check(len(sessions) == 2 and sessions[0]["protocol"] == "v4.channel.k8s.io"
          and frames[0] == [b"\x00kill -SIGTERM -1\n"] and frames[1] == [b"\x00abc\n"],
          "python exec and attach reach the fake: %s" % sessions)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert-dir", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        fake = Fake(args.cert_dir)
        try:
            check_kubectl(fake, work)
            check_python_client(fake)
            check_kubectl_streams(fake, work)
            check_python_streams(fake)
        finally:
            fake.stop()
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("all real-client checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
