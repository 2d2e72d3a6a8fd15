#!/usr/bin/python3
"""A stand-in Kubernetes API server for tests, on loopback only.

It serves the core REST surface the plugin and its clients use (namespaced Pods, Services,
Secrets, ServiceAccounts, Events, batch/v1 Jobs, and Nodes, and the metrics API's read-only
PodMetrics and NodeMetrics) with the server's own JSON forms, paging, label selectors and
Status errors, plain and over TLS, on 127.0.0.1 and ::1. Tests can expire continue tokens and
script raw answers (any status, any bytes) for the next matching requests.

The first line on stdout is a JSON object with the ports and the CA file. After it, every line
read on stdin is a JSON control command and gets exactly one JSON line back on stdout. When
stdin closes, the server kills the process groups it started and exits, so a test that
crashes leaves nothing running.
"""

import argparse
import asyncio
import base64
import copy
import datetime
import functools
import json
import os
import random
import re
import time
import signal
import ssl
import sys
import uuid

import yaml
from aiohttp import web

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fake_support"))
from certificates import make_test_certificates  # noqa: E402

# libyaml's reader builds the same objects as the pure-Python one about ten times faster; a
# submission posted as YAML would otherwise be timed mostly by this fake's own parsing.
YAML_LOADER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)

# Store name -> kind, API group/version, namespaced, short names, plural in paths, verbs, as the
# discovery documents list them. The metrics API serves read-only PodMetrics and NodeMetrics.
VERBS = ["create", "delete", "get", "list", "patch", "update"]
READ_ONLY = ["get", "list"]
RESOURCES = {
    "pods": ("Pod", "v1", True, ["po"], "pods", VERBS),
    "services": ("Service", "v1", True, ["svc"], "services", VERBS),
    "secrets": ("Secret", "v1", True, [], "secrets", VERBS),
    "serviceaccounts": ("ServiceAccount", "v1", True, ["sa"], "serviceaccounts", VERBS),
    "events": ("Event", "v1", True, ["ev"], "events", VERBS),
    "nodes": ("Node", "v1", False, ["no"], "nodes", VERBS),
    "jobs": ("Job", "batch/v1", True, [], "jobs", VERBS),
    "podmetrics": ("PodMetrics", "metrics.k8s.io/v1beta1", True, [], "pods", READ_ONLY),
    "nodemetrics": ("NodeMetrics", "metrics.k8s.io/v1beta1", False, [], "nodes", READ_ONLY),
}
GROUP_VERSIONS = ["v1", "batch/v1", "metrics.k8s.io/v1beta1"]


def store_name(group_version, plural):
    for name, (_, gv, _, _, path_name, _) in RESOURCES.items():
        if gv == group_version and path_name == plural:
            return name
    return None


def parse_bool(text):
    """Query booleans as the real server reads them (Go's strconv.ParseBool)."""
    if text in ("1", "t", "T", "TRUE", "true", "True"):
        return True
    if text in ("0", "f", "F", "FALSE", "false", "False"):
        return False
    raise ValueError(text)


def status(code, reason, message, details=None):
    body = {
        "kind": "Status",
        "apiVersion": "v1",
        "metadata": {},
        "status": "Failure",
        "message": message,
        "reason": reason,
        "code": code,
    }
    if details:
        body["details"] = details
    return web.json_response(body, status=code)


def merge_patch(target, patch):
    """RFC 7386 JSON merge patch."""
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    result = copy.deepcopy(target) if isinstance(target, dict) else {}
    for key, value in patch.items():
        if value is None:
            result.pop(key, None)
        else:
            result[key] = merge_patch(result.get(key), value)
    return result


def parse_selector(text):
    """Equality-based selectors: "a=b", "a==b", "a!=b", joined by "," (and)."""
    terms = []
    for part in filter(None, (p.strip() for p in text.split(","))):
        if "!=" in part:
            key, value = part.split("!=", 1)
            terms.append((key.strip(), value.strip(), False))
        elif "==" in part:
            key, value = part.split("==", 1)
            terms.append((key.strip(), value.strip(), True))
        elif "=" in part:
            key, value = part.split("=", 1)
            terms.append((key.strip(), value.strip(), True))
        else:
            raise ValueError(part)
    return terms


def selector_matches(terms, labels):
    for key, value, equal in terms:
        if (labels.get(key) == value) != equal:
            return False
    return True


def make_certificates(directory):
    """A test CA and a server certificate for localhost, 127.0.0.1 and ::1, once per directory."""
    make_test_certificates(directory, "Fake Kubernetes Test CA",
                           "DNS:localhost,IP:127.0.0.1,IP:::1")


class Store:
    def __init__(self):
        self.objects = {name: {} for name in RESOURCES}  # resource -> {(ns, name): object}
        self.resource_version = 0
        self.continues = {}  # continue token -> (resource, ns, selector, offset)
        self.expire_next = 0  # lists with a continue token still to refuse as expired
        self.history = []  # (version, resource, namespace, type, object) of every change
        self.floor = 0  # watches from a version below this one get 410 "Expired"
        self.watchers = []  # (resource, namespace, asyncio.Queue) of each open watch

    def allocate_service_addresses(self, service):
        """A cluster IP for every Service but a headless one, and a node port in 30000-32767
        for each port of a NodePort or LoadBalancer Service that has none, as the server does."""
        spec = service.setdefault("spec", {})
        spec.setdefault("type", "ClusterIP")
        # The server answers every Service with its status, empty until a load balancer exists.
        service.setdefault("status", {"loadBalancer": {}})
        if spec.get("clusterIP") != "None" and not spec.get("clusterIP"):
            self.next_cluster_ip = getattr(self, "next_cluster_ip", 0) + 1
            spec["clusterIP"] = "10.96.%d.%d" % (self.next_cluster_ip // 250, 1 + self.next_cluster_ip % 250)
            spec["clusterIPs"] = [spec["clusterIP"]]
        if spec["type"] in ("NodePort", "LoadBalancer"):
            used = {port.get("nodePort") for other in self.objects["services"].values()
                    for port in (other.get("spec") or {}).get("ports", [])}
            for port in spec.get("ports", []):
                if not port.get("nodePort"):
                    port["nodePort"] = next(n for n in range(30000, 32768) if n not in used)
                    used.add(port["nodePort"])

    def record(self, resource, namespace, kind, obj):
        """One change as watches see it; `obj` carries the change's resourceVersion."""
        entry = (int(obj["metadata"]["resourceVersion"]), resource, namespace, kind, copy.deepcopy(obj))
        self.history.append(entry)
        for watched, watched_ns, queue in self.watchers:
            if watched == resource and (not watched_ns or watched_ns == namespace):
                queue.put_nowait(entry)

    def next_version(self):
        self.resource_version += 1
        return str(self.resource_version)

    def add(self, resource, namespace, obj):
        kind, api_version, namespaced = RESOURCES[resource][:3]
        obj = copy.deepcopy(obj)
        meta = obj.setdefault("metadata", {})
        if not meta.get("name"):
            prefix = meta.get("generateName")
            if not prefix:
                return None, status(422, "Invalid", "metadata.name: Required value: name or generateName is required")
            meta["name"] = prefix + uuid.uuid4().hex[:5]
        if namespaced:
            meta["namespace"] = namespace
        else:
            meta.pop("namespace", None)
        key = (namespace if namespaced else "", meta["name"])
        if key in self.objects[resource]:
            return None, status(409, "AlreadyExists", '%s "%s" already exists' % (resource, meta["name"]),
                                {"name": meta["name"], "kind": resource})
        obj["kind"] = kind
        obj["apiVersion"] = api_version
        if resource == "services":
            self.allocate_service_addresses(obj)
        meta["uid"] = str(uuid.uuid4())
        meta["creationTimestamp"] = datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%SZ")
        meta["resourceVersion"] = self.next_version()
        self.objects[resource][key] = obj
        self.record(resource, key[0], "ADDED", obj)
        return obj, None


class FakeKubeApi:
    def __init__(self, token):
        self.token = token
        self.store = Store()
        self.requests = []
        self.failures = []  # [{"method", "path", "count", "status", "body"}]
        self.holds = []  # [{"method", "path"}]: matching answers wait for a release
        self.held = []  # asyncio.Event of each held answer, oldest first
        self.delay_ms = 0
        self.runners = []
        self.process_groups = set()
        self.sites = []
        self.streams = []  # scripted stream answers: {"method", "path", "pieces", "end"}
        # (namespace, pod, container) -> the log's lines so far, as the node keeps them: each
        # [time in ns, bytearray], the last one without its line end while it is being written.
        self.logs = {}
        self.log_followers = []  # ((namespace, pod, container), asyncio.Queue)
        self.ended_logs = set()  # (namespace, pod, container) whose container has ended
        self.follow_rules = {}  # (namespace, pod, container) -> how its log follows are sent
        self.ws_next = []  # first messages of the next websocket sessions (lists of bytes)
        self.sessions = []  # every exec and attach session, with the frames it received
        self.pod_processes = {}  # (namespace, pod) -> the running container's process and facts

    # ---- control --------------------------------------------------------------------------

    @staticmethod
    def matches(rule, request, body=b""):
        """Method, path prefix and, when the rule names them, a text the query string or the
        request body must hold."""
        if rule.get("method") and rule["method"] != request.method:
            return False
        if rule.get("query") and rule["query"] not in request.query_string:
            return False
        if rule.get("bodyContains") and rule["bodyContains"].encode() not in body:
            return False
        return request.path.startswith(rule.get("path", ""))

    def open_connections(self):
        return sum(len(runner.server.connections) for runner in self.runners if runner.server)

    def control(self, command):
        name = command.get("cmd")
        if name == "requests":
            return {"requests": self.requests}
        if name == "clearRequests":
            self.requests = []
            return {}
        if name == "openConnections":
            return {"count": self.open_connections()}
        if name == "failNext":
            self.failures.append({"method": command.get("method", ""), "path": command.get("path", ""),
                                  "query": command.get("query", ""),
                                  "bodyContains": command.get("bodyContains", ""),
                                  "count": int(command.get("count", 1)), "status": int(command["status"]),
                                  "body": command.get("body")})
            return {}
        if name == "hold":
            self.holds.append({"method": command.get("method", ""), "path": command.get("path", "")})
            return {}
        if name == "held":
            return {"count": len(self.held)}
        if name == "release":
            count = int(command.get("count", len(self.held)))
            if command.get("all"):
                self.holds = []
                count = len(self.held)
            for event in self.held[:count]:
                event.set()
            del self.held[:count]
            return {"released": count}
        if name == "delay":
            self.delay_ms = int(command.get("ms", 0))
            return {}
        if name == "setToken":
            self.token = command["token"]
            return {}
        if name == "seed":
            resource = command["resource"]
            obj, error = self.store.add(resource, command.get("namespace", "default"), command["object"])
            if error is not None:
                return {"error": json.loads(error.body)}
            return {"object": obj}
        if name == "get":
            resource = command["resource"]
            namespaced = RESOURCES[resource][2]
            key = (command.get("namespace", "default") if namespaced else "", command["name"])
            return {"object": self.store.objects[resource].get(key)}
        if name == "list":
            return {"items": list(self.store.objects[command["resource"]].values())}
        if name == "expireContinues":
            self.store.continues.clear()
            return {}
        if name == "clearAnswers":
            self.failures = []
            self.streams = []
            return {}
        if name == "streamNext":
            # The next matching request gets a chunked 200 of exactly these pieces, one HTTP
            # chunk each; then the body ends ("close"), stays open ("open") or the connection
            # is cut inside a chunk ("abort").
            self.streams.append({"method": command.get("method", "GET"), "path": command.get("path", ""),
                                 "pieces": [base64.b64decode(p) for p in command.get("piecesBase64", [])],
                                 "end": command.get("end", "close"),
                                 "contentType": command.get("contentType", "application/json")})
            return {}
        if name == "bookmark":
            for _, _, queue in self.store.watchers:
                queue.put_nowait("BOOKMARK")
            return {"watches": len(self.store.watchers)}
        if name == "endWatches":
            for _, _, queue in self.store.watchers:
                queue.put_nowait(None)
            return {"watches": len(self.store.watchers)}
        if name == "openWatches":
            # "resource": only the watches of that resource count.
            wanted = command.get("resource")
            return {"count": sum(1 for resource, _, _ in self.store.watchers
                                 if not wanted or resource == wanted)}
        if name == "watchError":
            # An ERROR event (a Status with "code" and "message") to every watch of the
            # resource; the server ends such a watch right after it.
            error = json.loads(status(int(command["code"]), command.get("reason", "InternalError"),
                                      command.get("message", "")).body)
            count = 0
            for resource, _, queue in self.store.watchers:
                if resource == command["resource"]:
                    queue.put_nowait(("ERROR", error))
                    count += 1
            return {"watches": count}
        if name == "patch":
            # A merge patch of a stored object, seen by watches as MODIFIED.
            resource = command["resource"]
            key = (command.get("namespace", "default"), command["name"])
            if key not in self.store.objects[resource]:
                return {"error": "no such object"}
            patched = merge_patch(self.store.objects[resource][key], command["patch"])
            patched["metadata"]["resourceVersion"] = self.store.next_version()
            self.store.objects[resource][key] = patched
            self.store.record(resource, key[0], "MODIFIED", patched)
            return {"object": patched}
        if name == "delete":
            resource = command["resource"]
            key = (command.get("namespace", "default"), command["name"])
            obj = self.store.objects[resource].pop(key, None)
            if obj is None:
                return {"error": "no such object"}
            obj["metadata"]["resourceVersion"] = self.store.next_version()
            self.store.record(resource, key[0], "DELETED", obj)
            return {"object": obj}
        if name == "compact":
            # Versions before the current one leave the watch window.
            self.store.floor = self.store.resource_version
            return {"floor": self.store.floor}
        if name == "appendLog":
            key = (command.get("namespace", "default"), command["pod"], command["container"])
            self.append_log(key, base64.b64decode(command.get("textBase64", "")))
            return {}
        if name == "endLog":
            key = (command.get("namespace", "default"), command["pod"], command["container"])
            self.end_log(key)
            return {}
        if name == "rotateLog":
            # The node rotates the container's log file: later reads and follows see only what
            # is written from now on; open follows go on with it, as the node follows the new
            # file.
            key = (command.get("namespace", "default"), command["pod"], command["container"])
            self.logs[key] = []
            return {}
        if name == "restart":
            # The server goes down at once (listeners closed, every connection cut) and is
            # back on the same ports after downMs; what it stores and the pods' logs stay.
            asyncio.get_running_loop().create_task(self.restart(int(command.get("downMs", 0))))
            return {}
        if name == "logFollows":
            # How the following log follows of a container are sent: the log in pieces of a
            # seeded random size between chunkMin and chunkMax bytes (one write otherwise), and
            # the server's close after as many bytes as the next entry of closeAfter says (one
            # entry per connection, then closeAfterDefault; null follows until the end). A
            # command without these keys restores the plain follow.
            key = (command.get("namespace", "default"), command["pod"], command["container"])
            rule = {"chunkMin": int(command.get("chunkMin", 0)), "chunkMax": int(command.get("chunkMax", 0)),
                    "random": random.Random(command.get("seed", 1)),
                    "closeAfter": list(command.get("closeAfter", [])),
                    "closeAfterDefault": command.get("closeAfterDefault")}
            self.follow_rules[key] = rule
            return {}
        if name == "closeFollows":
            # The server ends the open follows of the container now; the log goes on, and the
            # next follow sends it again from the start.
            key = (command.get("namespace", "default"), command["pod"], command["container"])
            count = 0
            for followed, queue in self.log_followers:
                if followed == key:
                    queue.put_nowait("CLOSE")
                    count += 1
            return {"follows": count}
        if name == "wsNext":
            # "closeAtOnce": the session closes normally right after these messages.
            self.ws_next.append(([base64.b64decode(m) for m in command.get("messagesBase64", [])],
                                 bool(command.get("closeAtOnce"))))
            return {}
        if name == "sessions":
            return {"sessions": self.sessions}
        if name == "expireNextContinue":
            # The next `count` lists that present a continue token find it expired.
            self.store.expire_next += int(command.get("count", 1))
            return {}
        if name == "answerNext":
            # The next `count` matching requests get `status` and the bytes of `bodyBase64`
            # exactly as given (broken JSON, NUL bytes, anything).
            self.failures.append({"method": command.get("method", ""), "path": command.get("path", ""),
                                  "count": int(command.get("count", 1)), "status": int(command["status"]),
                                  "raw": base64.b64decode(command.get("bodyBase64", "")),
                                  "contentType": command.get("contentType", "application/json")})
            return {}
        return {"error": "unknown command %r" % name}

    # ---- HTTP -----------------------------------------------------------------------------

    async def handle(self, request):
        body = await request.read()
        self.requests.append({
            "method": request.method,
            "uri": request.path_qs,
            "headers": dict(request.headers),
            "body": body.decode("utf-8", "replace"),
            # Seconds on a monotonic clock, for the spacing of requests.
            "time": time.monotonic(),
        })
        if self.delay_ms:
            await asyncio.sleep(self.delay_ms / 1000.0)
        if any(self.matches(rule, request, body) for rule in self.holds):
            event = asyncio.Event()
            self.held.append(event)
            await event.wait()
        for failure in self.failures:
            if failure["count"] > 0 and self.matches(failure, request, body):
                failure["count"] -= 1
                if "raw" in failure:
                    return web.Response(body=failure["raw"], status=failure["status"],
                                        headers={"Content-Type": failure["contentType"]})
                answer = failure["body"] if failure["body"] is not None else {}
                return web.json_response(answer, status=failure["status"])
        self.failures = [f for f in self.failures if f["count"] > 0]
        for script in self.streams:
            if self.matches(script, request):
                self.streams.remove(script)
                try:
                    return await self.scripted_stream(request, script)
                except ConnectionError:
                    raise asyncio.CancelledError()
        if request.headers.get("Authorization") != "Bearer " + self.token:
            return status(401, "Unauthorized", "Unauthorized")
        try:
            streaming = self.stream_route(request)
            if streaming is not None:
                try:
                    return await streaming
                except ConnectionError:
                    # The client went while its stream was written: nothing to answer, and
                    # nothing worth a traceback on stderr.
                    raise asyncio.CancelledError()
            return self.route(request, body)
        except ValueError as e:
            return status(400, "BadRequest", str(e))

    # ---- streams: watches, logs, exec and attach ------------------------------------------

    def stream_route(self, request):
        """The coroutine answering a watch, a log or an exec/attach request; None otherwise."""
        parts = [p for p in request.path.split("/") if p]
        if parts[:2] == ["api", "v1"]:
            rest = parts[2:]
        elif len(parts) >= 3 and parts[0] == "apis" and "/".join(parts[1:3]) in GROUP_VERSIONS:
            rest = parts[3:]
        else:
            return None
        namespace = ""
        if len(rest) >= 2 and rest[0] == "namespaces":
            namespace, rest = rest[1], rest[2:]
        if len(rest) == 3 and rest[0] == "pods" and namespace and request.method == "GET":
            if rest[2] == "log":
                return self.pod_log(request, namespace, rest[1])
            if rest[2] in ("exec", "attach"):
                return self.pod_session(request, namespace, rest[1], rest[2])
        if len(rest) == 1 and request.method == "GET" and "watch" in request.query \
                and parse_bool(request.query["watch"]):
            group_version = "v1" if parts[0] == "api" else "/".join(parts[1:3])
            resource = store_name(group_version, rest[0])
            if resource is not None and RESOURCES[resource][5] != READ_ONLY:
                return self.watch(request, resource, namespace)
        return None

    @staticmethod
    async def next_item(request, queue, deadline=None):
        """The next item of a stream's queue; None at the deadline or when the client went
        (the handler is not always cancelled when its client disconnects)."""
        loop = asyncio.get_running_loop()
        while True:
            if request.transport is None or request.transport.is_closing():
                return None
            wait = 0.2
            if deadline is not None:
                wait = min(wait, deadline - loop.time())
                if wait <= 0:
                    return None
            try:
                return await asyncio.wait_for(queue.get(), wait)
            except asyncio.TimeoutError:
                continue

    @staticmethod
    async def open_stream(request, content_type):
        response = web.StreamResponse(status=200, headers={"Content-Type": content_type,
                                                           "Cache-Control": "no-cache, private"})
        response.enable_chunked_encoding()
        await response.prepare(request)
        return response

    async def scripted_stream(self, request, script):
        response = await self.open_stream(request, script["contentType"])
        for piece in script["pieces"]:
            if piece:
                await response.write(piece)
        if script["end"] == "open":
            await self.next_item(request, asyncio.Queue())  # until the client goes
        if script["end"] == "abort":
            # A chunk announced and cut short: the body can never be whole.
            request.transport.write(b"40\r\npartial")
            request.transport.close()
            return response
        await response.write_eof()
        return response

    @staticmethod
    def watch_line(kind, obj):
        return (json.dumps({"type": kind, "object": obj}) + "\n").encode()

    async def watch(self, request, resource, namespace):
        """A watch as the real server streams it: the current objects as ADDED (or the changes
        after the given resourceVersion), then every change, BOOKMARKs when allowed, and the
        end after timeoutSeconds; a version before the window is one ERROR event (410)."""
        query = request.query
        version = query.get("resourceVersion", "")
        since = int(version) if version not in ("", "0") else None
        timeout = int(query["timeoutSeconds"]) if query.get("timeoutSeconds") else None
        bookmarks = parse_bool(query.get("allowWatchBookmarks", "false"))
        terms = parse_selector(query.get("labelSelector", ""))
        kind, api_version = RESOURCES[resource][:2]

        def wanted(ns, obj):
            return (not namespace or ns == namespace) and \
                selector_matches(terms, obj.get("metadata", {}).get("labels", {}) or {})

        if since is not None and since < self.store.floor:
            response = await self.open_stream(request, "application/json")
            expired = json.loads(status(410, "Expired", "too old resource version: %d (%d)" % (
                since, self.store.floor)).body)
            await response.write(self.watch_line("ERROR", expired))
            await response.write_eof()
            return response

        # Taken and registered without a pause, so no change falls between the two.
        queue = asyncio.Queue()
        watcher = (resource, namespace, queue)
        self.store.watchers.append(watcher)
        if since is None:
            replay = [("ADDED", obj) for (ns, _), obj in sorted(self.store.objects[resource].items())
                      if wanted(ns, obj)]
        else:
            replay = [(change, obj) for (v, res, ns, change, obj) in self.store.history
                      if res == resource and v > since and wanted(ns, obj)]
        try:
            response = await self.open_stream(request, "application/json")
            for change, obj in replay:
                await response.write(self.watch_line(change, obj))
            loop = asyncio.get_running_loop()
            deadline = loop.time() + timeout if timeout is not None else None
            while True:
                entry = await self.next_item(request, queue, deadline)
                if entry is None:
                    break
                if entry == "BOOKMARK":
                    if bookmarks:
                        await response.write(self.watch_line("BOOKMARK", {
                            "kind": kind, "apiVersion": api_version,
                            "metadata": {"resourceVersion": str(self.store.resource_version)}}))
                    continue
                if entry[0] == "ERROR":
                    await response.write(self.watch_line("ERROR", entry[1]))
                    break
                _, _, ns, change, obj = entry
                if wanted(ns, obj):
                    await response.write(self.watch_line(change, obj))
            await response.write_eof()
            return response
        finally:
            self.store.watchers.remove(watcher)

    def find_pod(self, namespace, name):
        return self.store.objects["pods"].get((namespace, name))

    @staticmethod
    @functools.lru_cache(maxsize=4096)
    def log_time(ns):
        """A line's time stamp as the node writes it: RFC 3339 in UTC with the nanoseconds,
        trailing zeros of the fraction left out. The lines of one piece share theirs."""
        seconds, fraction = divmod(ns, 1000000000)
        text = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))
        if fraction:
            text += ("." + "%09d" % fraction).rstrip("0")
        return text + "Z"

    @staticmethod
    def parse_since_time(text):
        """sinceTime as the API server hands it to the node: RFC 3339, in whole seconds (the
        fraction is dropped); in ns. ValueError for any other text."""
        match = re.match(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?"
                         r"(Z|[+-]\d{2}:\d{2})$", text)
        if not match:
            raise ValueError('parsing time "%s" as RFC 3339: cannot parse' % text)
        year, month, day, hour, minute, second = (int(g) for g in match.groups()[:6])
        zone = match.group(8)
        offset = 0 if zone == "Z" else (int(zone[1:3]) * 60 + int(zone[4:6])) * 60 * (1 if zone[0] == "+" else -1)
        moment = datetime.datetime(year, month, day, hour, minute, second, tzinfo=datetime.timezone.utc)
        return (int(moment.timestamp()) - offset) * 1000000000

    def log_segment(self, ts, data, timestamps):
        """One piece of a line as a read sends it: a new line with its time stamp first when
        time stamps are asked for; a line's continuation (ts None) as it is."""
        if timestamps and ts is not None:
            return self.log_time(ts).encode() + b" " + bytes(data)
        return bytes(data)

    async def pod_log(self, request, namespace, name):
        """A pod's log: the whole log (from sinceTime on, with time stamps when asked) on every
        request; with follow, then each new piece until the container ends, the server closes
        the follow on cue or by its rule (logFollows), or timeoutSeconds have passed."""
        pod = self.find_pod(namespace, name)
        if pod is None:
            return status(404, "NotFound", 'pods "%s" not found' % name, {"name": name, "kind": "pods"})
        containers = [c.get("name") for c in (pod.get("spec") or {}).get("containers", [])]
        container = request.query.get("container", "")
        if not container:
            if len(containers) != 1:
                return status(400, "BadRequest", "a container name must be specified for pod %s, "
                              "choose one of: [%s]" % (name, " ".join(containers)))
            container = containers[0]
        elif container not in containers:
            return status(400, "BadRequest", "container %s is not valid for pod %s" % (container, name))
        key = (namespace, name, container)
        timestamps = parse_bool(request.query.get("timestamps", "false"))
        since = self.parse_since_time(request.query["sinceTime"]) if "sinceTime" in request.query else None
        # The lines so far that the read sends; a copy, as the log may grow while it is sent.
        lines = [entry for entry in self.logs.get(key, []) if since is None or entry[0] >= since]
        # Whether the line being written is sent, so that its continuation is too.
        entries = self.logs.get(key, [])
        continuing = bool(entries) and (not lines or lines[-1] is entries[-1])
        text = b"".join(self.log_segment(ts, data, timestamps) for ts, data in lines)
        if not parse_bool(request.query.get("follow", "false")):
            return web.Response(body=text, content_type="text/plain")
        rule = self.follow_rules.get(key)
        limit = None
        if rule is not None:
            limit = rule["closeAfter"].pop(0) if rule["closeAfter"] else rule["closeAfterDefault"]
        timeout = request.query.get("timeoutSeconds")
        loop = asyncio.get_running_loop()
        deadline = loop.time() + int(timeout) if timeout else None
        queue = asyncio.Queue()
        follower = (key, queue)
        self.log_followers.append(follower)
        sent = 0

        async def send(data):
            """Writes `data` by the rule; False once the rule's byte count is reached."""
            nonlocal sent
            view = memoryview(data)
            at = 0
            while at < len(view):
                if limit is not None and sent >= limit:
                    return False
                size = len(view) - at
                if rule is not None and rule["chunkMax"] > 0:
                    size = rule["random"].randint(max(rule["chunkMin"], 1), rule["chunkMax"])
                if limit is not None:
                    size = min(size, limit - sent)
                piece = bytes(view[at:at + size])
                at += len(piece)
                await response.write(piece)
                sent += len(piece)
            return limit is None or sent < limit

        try:
            response = await self.open_stream(request, "text/plain")
            going = await send(text)
            if going and key not in self.ended_logs:
                while True:
                    segments = await self.next_item(request, queue, deadline)
                    if segments is None or segments == "CLOSE":
                        break
                    data = []
                    for ts, piece in segments:
                        if ts is None and not continuing:
                            continue
                        continuing = True
                        data.append(self.log_segment(ts, piece, timestamps))
                    if data and not await send(b"".join(data)):
                        break
            await response.write_eof()
            return response
        finally:
            self.log_followers.remove(follower)

    async def pod_session(self, request, namespace, name, verb):
        """exec or attach over a websocket with the channel protocol: the session starts with
        an empty frame on the lowest writable channel (1, else 2, else 3); every received frame
        is recorded. An exec ends, once its command line arrived on stdin, with a Status on
        channel 3 and a normal close."""
        pod = self.find_pod(namespace, name)
        if pod is None:
            return status(404, "NotFound", 'pods "%s" not found' % name, {"name": name, "kind": "pods"})
        ws = web.WebSocketResponse(protocols=("v4.channel.k8s.io",), autoping=True)
        if not ws.can_prepare(request).ok:
            return status(400, "BadRequest", "Upgrade request required")
        await ws.prepare(request)
        query = request.query
        writable = [channel for channel, flag in ((1, "stdout"), (2, "stderr"))
                    if parse_bool(query.get(flag, "false"))]
        session = {"verb": verb, "pod": name, "container": query.get("container", ""),
                   "query": request.rel_url.raw_query_string, "protocol": ws.ws_protocol or "",
                   "authorization": request.headers.get("Authorization", ""),
                   "framesBase64": [], "closeCode": None}
        self.sessions.append(session)
        first, close_at_once = self.ws_next.pop(0) if self.ws_next else \
            ([bytes([writable[0] if writable else 3])], False)
        for message in first:
            await ws.send_bytes(message)
        if close_at_once:
            await ws.close(code=1000)
        command = b""
        async for message in ws:
            if message.type == web.WSMsgType.BINARY:
                data = message.data
            elif message.type == web.WSMsgType.TEXT:
                data = message.data.encode()
            else:
                continue
            session["framesBase64"].append(base64.b64encode(data).decode())
            running = self.pod_processes.get((namespace, name))
            if verb == "attach" and data[:1] == b"\x00" and running and running["process"].stdin:
                try:
                    running["process"].stdin.write(data[1:])
                    await running["process"].stdin.drain()
                except (ConnectionError, OSError):
                    pass
            if verb == "exec" and data[:1] == b"\x00":
                command += data[1:]
                if b"\n" in command:
                    self.signal_pod(namespace, name, command.decode("utf-8", "replace").split("\n")[0])
                    await ws.send_bytes(b"\x03" + json.dumps({"metadata": {}, "status": "Success"}).encode())
                    await ws.close(code=1000)
                    break
        session["closeCode"] = ws.close_code
        running = self.pod_processes.get((namespace, name))
        # stdinOnce: the container's stdin closes when the first attach ends.
        if verb == "attach" and running and running["stdinOnce"] and running["process"].stdin:
            running["process"].stdin.close()
        return ws

    def route(self, request, body):
        parts = [p for p in request.path.split("/") if p]
        if parts == ["version"]:
            return web.json_response({"major": "1", "minor": "29", "gitVersion": "v1.29.0-fake",
                                      "gitCommit": "0" * 40, "gitTreeState": "clean",
                                      "buildDate": "2024-01-01T00:00:00Z", "goVersion": "go1.21",
                                      "compiler": "gc", "platform": "linux/amd64"})
        if parts == ["api"]:
            return web.json_response({"kind": "APIVersions", "versions": ["v1"],
                                      "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0",
                                                                      "serverAddress": "127.0.0.1"}]})
        if parts == ["apis"]:
            groups = []
            for group_version in GROUP_VERSIONS[1:]:
                group, version = group_version.split("/")
                versions = [{"groupVersion": group_version, "version": version}]
                groups.append({"name": group, "versions": versions, "preferredVersion": versions[0]})
            return web.json_response({"kind": "APIGroupList", "apiVersion": "v1", "groups": groups})
        if parts == ["api", "v1"] or (len(parts) == 3 and parts[0] == "apis"
                                      and "/".join(parts[1:]) in GROUP_VERSIONS):
            group_version = "v1" if parts[0] == "api" else "/".join(parts[1:])
            return web.json_response({"kind": "APIResourceList", "apiVersion": "v1",
                                      "groupVersion": group_version, "resources": [
                {"name": plural, "singularName": kind.lower(), "namespaced": namespaced, "kind": kind,
                 "verbs": verbs, "shortNames": short}
                for (kind, gv, namespaced, short, plural, verbs) in RESOURCES.values()
                if gv == group_version]})

        # /api/v1/... or /apis/<group>/<version>/...
        if parts[:2] == ["api", "v1"]:
            group_version, rest = "v1", parts[2:]
        elif len(parts) >= 3 and parts[0] == "apis" and "/".join(parts[1:3]) in GROUP_VERSIONS:
            group_version, rest = "/".join(parts[1:3]), parts[3:]
        else:
            return status(404, "NotFound", "the server could not find the requested resource")
        namespace = ""
        if len(rest) >= 2 and rest[0] == "namespaces":
            namespace, rest = rest[1], rest[2:]
        resource = store_name(group_version, rest[0]) if rest else None
        # A namespaced collection is also listed across all namespaces ("/api/v1/pods").
        all_namespaces = not namespace and len(rest) == 1 and request.method == "GET"
        if resource is None or len(rest) > 2 \
                or (RESOURCES[resource][2] != bool(namespace) and not all_namespaces):
            return status(404, "NotFound", "the server could not find the requested resource")
        if request.method not in ("GET",) and RESOURCES[resource][5] == READ_ONLY:
            return status(405, "MethodNotAllowed", "the server does not allow this method on the "
                          "requested resource")
        name = rest[1] if len(rest) == 2 else None
        if name is None:
            if request.method == "GET":
                if "watch" in request.query and parse_bool(request.query["watch"]):
                    return status(405, "MethodNotAllowed", "watch is not served by this server")
                return self.list(request, resource, namespace)
            if request.method == "POST":
                return self.create(request, resource, namespace, body)
            return status(405, "MethodNotAllowed", "method not allowed")
        key = (namespace, name)
        objects = self.store.objects[resource]
        if resource == "podmetrics" and key not in objects and request.method == "GET":
            live = self.pod_metrics(namespace, name)
            if live is not None:
                return web.json_response(live)
        if key not in objects:
            return status(404, "NotFound", '%s "%s" not found' % (resource, name),
                          {"name": name, "kind": resource})
        if request.method == "GET":
            return web.json_response(objects[key])
        if request.method == "DELETE":
            if resource == "jobs":
                self.release_job_pods(namespace, objects[key], request.query.get("propagationPolicy", ""))
            if resource == "pods" and key in self.pod_processes:
                try:
                    os.killpg(self.pod_processes[key]["process"].pid, signal.SIGKILL)
                except OSError:
                    pass
            obj = objects.pop(key)
            obj["metadata"]["resourceVersion"] = self.store.next_version()
            self.store.record(resource, namespace, "DELETED", obj)
            return web.json_response(obj)
        if request.method == "PATCH":
            content_type = request.headers.get("Content-Type", "").split(";")[0].strip()
            if content_type not in ("application/merge-patch+json", "application/strategic-merge-patch+json"):
                return status(415, "UnsupportedMediaType", "the body of the request was in an unknown format")
            patch = json.loads(body)
            patched = merge_patch(objects[key], patch)
            meta = patched.setdefault("metadata", {})
            for fixed in ("name", "namespace", "uid", "creationTimestamp"):
                if fixed in objects[key]["metadata"]:
                    meta[fixed] = objects[key]["metadata"][fixed]
            meta["resourceVersion"] = self.store.next_version()
            objects[key] = patched
            self.store.record(resource, namespace, "MODIFIED", patched)
            return web.json_response(patched)
        return status(405, "MethodNotAllowed", "method not allowed")

    def release_job_pods(self, namespace, job, policy):
        """batch/v1 deletes a Job's pods with it only when asked (Foreground or Background);
        without a policy the pods are orphaned: they stay and lose their owner reference."""
        uid = job["metadata"]["uid"]
        pods = self.store.objects["pods"]
        for key, pod in list(pods.items()):
            references = pod.get("metadata", {}).get("ownerReferences", [])
            if key[0] != namespace or not any(r.get("uid") == uid for r in references):
                continue
            if policy in ("Foreground", "Background"):
                removed = pods.pop(key)
                removed["metadata"]["resourceVersion"] = self.store.next_version()
                self.store.record("pods", namespace, "DELETED", removed)
                continue
            pod["metadata"]["ownerReferences"] = [r for r in references if r.get("uid") != uid]
            if not pod["metadata"]["ownerReferences"]:
                del pod["metadata"]["ownerReferences"]
            pod["metadata"]["resourceVersion"] = self.store.next_version()
            self.store.record("pods", namespace, "MODIFIED", pod)

    def list(self, request, resource, namespace):
        kind = RESOURCES[resource][0]
        token = request.query.get("continue", "")
        if token:
            if self.store.expire_next > 0:
                self.store.expire_next -= 1
                self.store.continues.pop(token, None)
            if token not in self.store.continues:
                return status(410, "Expired", "The provided continue parameter is too old to display a "
                              "consistent list result. You can start a new list without the continue parameter.")
            _, _, selector_text, offset = self.store.continues.pop(token)
        else:
            selector_text, offset = request.query.get("labelSelector", ""), 0
        terms = parse_selector(selector_text)
        items = [obj for (ns, _), obj in sorted(self.store.objects[resource].items())
                 if (not namespace or ns == namespace)
                 and selector_matches(terms, obj.get("metadata", {}).get("labels", {}) or {})]
        limit = int(request.query.get("limit", "0") or 0)
        metadata = {"resourceVersion": str(self.store.resource_version)}
        page = items[offset:]
        if limit > 0 and len(page) > limit:
            page = page[:limit]
            next_token = base64.urlsafe_b64encode(os.urandom(12)).decode()
            self.store.continues[next_token] = (resource, namespace, selector_text, offset + limit)
            metadata["continue"] = next_token
            metadata["remainingItemCount"] = len(items) - offset - limit
        return web.json_response({"kind": kind + "List", "apiVersion": RESOURCES[resource][1],
                                  "metadata": metadata, "items": page})

    def create(self, request, resource, namespace, body):
        content_type = request.headers.get("Content-Type", "").split(";")[0].strip()
        try:
            if content_type == "application/yaml":
                obj = yaml.load(body.decode("utf-8"), Loader=YAML_LOADER)
            else:
                obj = json.loads(body)
        except (ValueError, yaml.YAMLError) as e:
            return status(400, "BadRequest", "could not read the object: %s" % e)
        if not isinstance(obj, dict):
            return status(400, "BadRequest", "the object is not a mapping")
        obj_namespace = (obj.get("metadata") or {}).get("namespace")
        if namespace and obj_namespace and obj_namespace != namespace:
            return status(400, "BadRequest", "the namespace of the provided object does not match "
                          "the namespace sent on the request")
        created, error = self.store.add(resource, namespace, obj)
        if error is not None:
            return error
        if resource == "jobs":
            asyncio.get_running_loop().create_task(self.run_job_pod(namespace, copy.deepcopy(created)))
        return web.json_response(created, status=201)

    # ---- pods of Jobs: local process groups -------------------------------------------------

    @staticmethod
    def now():
        return datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%SZ")

    def update_pod(self, namespace, name, change):
        pod = self.store.objects["pods"].get((namespace, name))
        if pod is None:
            return
        change(pod)
        pod["metadata"]["resourceVersion"] = self.store.next_version()
        self.store.record("pods", namespace, "MODIFIED", pod)

    def append_log(self, key, text):
        """More of the container's output: it continues the line being written, and each new
        line is stamped with the time it came (the lines of one piece alike). Followers get
        the pieces as (time, bytes), the time None for a continued line."""
        entries = self.logs.setdefault(key, [])
        now = time.time_ns()
        if entries:
            now = max(now, entries[-1][0])
        segments = []
        view = memoryview(text)
        at = 0
        if entries and not entries[-1][1].endswith(b"\n") and text:
            end = text.find(b"\n")
            at = len(text) if end < 0 else end + 1
            # A bytearray grows in place: a long line built from many pieces stays cheap.
            entries[-1][1].extend(view[:at])
            segments.append((None, bytes(view[:at])))
        while at < len(text):
            end = text.find(b"\n", at)
            stop = len(text) if end < 0 else end + 1
            entries.append([now, bytearray(view[at:stop])])
            segments.append((now, bytes(view[at:stop])))
            at = stop
        for followed, queue in self.log_followers:
            if followed == key:
                queue.put_nowait(segments)

    def end_log(self, key):
        self.ended_logs.add(key)
        for followed, queue in self.log_followers:
            if followed == key:
                queue.put_nowait(None)

    async def run_job_pod(self, namespace, job):
        """The Job's one pod: its container's command runs here as a process group (the image
        is ignored; environment and working directory apply). Its output is the pod's log and
        its exit (128 + the signal when killed) the container's terminated state."""
        template = (job.get("spec") or {}).get("template") or {}
        spec = copy.deepcopy(template.get("spec") or {})
        containers = spec.get("containers") or []
        if not containers:
            return
        container = containers[0]
        for candidate in containers:
            if len(containers) > 1 and candidate.get("name") == "vx-launcher-container":
                container = candidate
        job_name = job["metadata"]["name"]
        labels = dict((template.get("metadata") or {}).get("labels") or {})
        labels.update({"job-name": job_name, "controller-uid": job["metadata"]["uid"],
                       "batch.kubernetes.io/job-name": job_name})
        pod, error = self.store.add("pods", namespace, {
            "metadata": {"generateName": job_name + "-", "labels": labels, "ownerReferences": [{
                "apiVersion": "batch/v1", "kind": "Job", "name": job_name, "uid": job["metadata"]["uid"],
                "controller": True, "blockOwnerDeletion": True}]},
            "spec": spec, "status": {"phase": "Pending"}})
        if error is not None:
            return
        name = pod["metadata"]["name"]
        cname = container.get("name", "")
        log_key = (namespace, name, cname)
        command = (container.get("command") or []) + (container.get("args") or [])
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "HOSTNAME": name}
        env.update({e["name"]: str(e.get("value", "")) for e in container.get("env") or [] if "name" in e})
        cwd = container.get("workingDir") or "/"
        try:
            process = await asyncio.create_subprocess_exec(
                *command, stdin=asyncio.subprocess.PIPE if container.get("stdin") else asyncio.subprocess.DEVNULL,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT, env=env, cwd=cwd,
                start_new_session=True)
        except (OSError, ValueError) as e:
            message = str(e)
            self.update_pod(namespace, name, lambda p: p.update(status={
                "phase": "Failed", "containerStatuses": [{"name": cname, "ready": False, "state": {
                    "terminated": {"exitCode": 128, "reason": "StartError", "message": message}}}]}))
            self.end_log(log_key)
            return
        self.process_groups.add(process.pid)
        self.pod_processes[(namespace, name)] = {
            "process": process, "container": cname, "stdinOnce": bool(container.get("stdinOnce")),
            "shared": bool(spec.get("shareProcessNamespace")), "started": time.monotonic()}
        started = self.now()
        self.update_pod(namespace, name, lambda p: p.update(status={
            "phase": "Running", "hostIP": "127.0.0.1", "podIP": "127.0.0.1", "startTime": started,
            "containerStatuses": [{"name": cname, "ready": True, "restartCount": 0,
                                   "state": {"running": {"startedAt": started}}}]}))
        while True:
            piece = await process.stdout.read(65536)
            if not piece:
                break
            self.append_log(log_key, piece)
        code = await process.wait()
        self.process_groups.discard(process.pid)
        self.pod_processes.pop((namespace, name), None)
        exit_code = code if code >= 0 else 128 - code
        finished = self.now()
        self.update_pod(namespace, name, lambda p: p.update(status={
            "phase": "Succeeded" if exit_code == 0 else "Failed", "hostIP": "127.0.0.1",
            "podIP": "127.0.0.1", "startTime": started,
            "containerStatuses": [{"name": cname, "ready": False, "restartCount": 0, "state": {
                "terminated": {"exitCode": exit_code, "reason": "Completed" if exit_code == 0 else "Error",
                               "startedAt": started, "finishedAt": finished}}}]}))
        self.end_log(log_key)

    @staticmethod
    def group_members(group):
        members = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == group:
                members.append((int(entry), fields))
        return members

    def signal_pod(self, namespace, name, command):
        """exec of "kill -SIG<X> -1": the signal goes to the pod's process group, all but its
        leader when the pod does not share its process namespace (the leader is the
        container's first process there). Any other command runs nothing."""
        match = re.match(r"^\s*kill -(?:SIG)?([A-Z0-9]+) -1\s*$", command)
        running = self.pod_processes.get((namespace, name))
        if not match or running is None:
            return
        number = getattr(signal, "SIG" + match.group(1), None)
        if number is None and match.group(1).isdigit():
            number = int(match.group(1))
        if number is None:
            return
        group = running["process"].pid
        if running["shared"]:
            # One call for the whole group, as the kernel signals every process at once: a list
            # read from /proc misses a child forked meanwhile, which then lives on (and, stopped
            # by a suspend sent beside the kill, holds the pod's output open for ever).
            try:
                os.killpg(group, number)
            except OSError:
                pass
            return
        for pid, _ in self.group_members(group):
            if pid != group:
                try:
                    os.kill(pid, number)
                except OSError:
                    pass

    def pod_metrics(self, namespace, name):
        """PodMetrics of a running Job pod, from /proc: CPU over its life, resident memory."""
        running = self.pod_processes.get((namespace, name))
        if running is None:
            return None
        ticks = os.sysconf("SC_CLK_TCK")
        page = os.sysconf("SC_PAGE_SIZE")
        cpu_seconds, rss = 0.0, 0
        for _, fields in self.group_members(running["process"].pid):
            cpu_seconds += (int(fields[11]) + int(fields[12])) / ticks
            rss += int(fields[21]) * page
        elapsed = max(time.monotonic() - running["started"], 0.001)
        return {"kind": "PodMetrics", "apiVersion": "metrics.k8s.io/v1beta1",
                "metadata": {"name": name, "namespace": namespace}, "timestamp": self.now(), "window": "30s",
                "containers": [{"name": running["container"], "usage": {
                    "cpu": "%dn" % int(cpu_seconds / elapsed * 1e9), "memory": "%dKi" % (rss // 1024)}}]}

    # ---- life -----------------------------------------------------------------------------

    async def start(self, cert_dir):
        ports = {}
        tls = None
        if cert_dir:
            cert_dir = os.path.abspath(cert_dir)
            make_certificates(cert_dir)
            tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            tls.load_cert_chain(os.path.join(cert_dir, "server.pem"), os.path.join(cert_dir, "server.key"))
            ports["ca"] = os.path.join(cert_dir, "ca.pem")
        for label, host, context in (("http", "127.0.0.1", None), ("http6", "::1", None),
                                     ("https", "127.0.0.1", tls), ("https6", "::1", tls)):
            if label.startswith("https") and tls is None:
                continue
            app = web.Application(client_max_size=64 * 1024 * 1024)
            app.router.add_route("*", "/{tail:.*}", self.handle)
            runner = web.AppRunner(app, access_log=None, handle_signals=False)
            await runner.setup()
            site = web.TCPSite(runner, host, 0, ssl_context=context)
            try:
                await site.start()
            except OSError:
                await runner.cleanup()  # no IPv6 loopback on this host
                continue
            self.runners.append(runner)
            ports[label] = site._server.sockets[0].getsockname()[1]
            # Back on the same port after a restart.
            site._port = ports[label]
            self.sites.append(site)
        return ports

    async def restart(self, down_ms):
        for site in self.sites:
            if site._server is not None:
                site._server.close()
        for runner in self.runners:
            for handler in list(runner.server.connections if runner.server else []):
                if handler.transport is not None:
                    handler.transport.abort()
        await asyncio.sleep(down_ms / 1000.0)
        loop = asyncio.get_running_loop()
        for site in self.sites:
            site._server = await loop.create_server(site._runner.server, site._host, site._port,
                                                    ssl=site._ssl_context, reuse_address=True)

    def kill_process_groups(self):
        for group in self.process_groups:
            try:
                os.killpg(group, signal.SIGKILL)
            except OSError:
                pass


def write_line(obj):
    try:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        # The test is gone: so is the reason to run.
        os._exit(0)


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--token", default="test-token", help="the bearer token accepted at first")
    parser.add_argument("--cert-dir", default="", help="where the test CA and server certificate are"
                        " kept (made there when missing); empty: plain HTTP only")
    args = parser.parse_args()

    fake = FakeKubeApi(args.token)
    # The one node of this cluster: the loopback host, reachable on both address families.
    fake.store.add("nodes", "", {"metadata": {"name": "fake-node", "labels": {"kubernetes.io/hostname": "fake-node"}},
                                 "status": {"addresses": [{"type": "InternalIP", "address": "127.0.0.1"},
                                                          {"type": "InternalIP", "address": "::1"},
                                                          {"type": "Hostname", "address": "fake-node"}]}})
    ports = await fake.start(args.cert_dir)
    write_line(ports)

    loop = asyncio.get_running_loop()
    # Scripted answers travel on one control line and may be megabytes long.
    reader = asyncio.StreamReader(limit=256 * 1024 * 1024)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        try:
            reply = fake.control(json.loads(line))
        except (ValueError, KeyError, TypeError) as e:
            reply = {"error": "bad command: %s" % e}
        write_line(reply)
    fake.kill_process_groups()
    # Held answers and open connections die with the process; nothing waits for them.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    # SIGPIPE stays ignored: a stream written to a client that has just gone must fail that
    # write, not end the server.
    asyncio.run(main())
