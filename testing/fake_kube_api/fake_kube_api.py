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
import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import uuid

import yaml
from aiohttp import web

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
    """A test CA and a server certificate for localhost, 127.0.0.1 and ::1, made once per
    directory with the openssl CLI; concurrent starters race safely through a rename."""
    if os.path.exists(os.path.join(directory, "server.pem")):
        return
    os.makedirs(os.path.dirname(os.path.abspath(directory)) or ".", exist_ok=True)
    work = tempfile.mkdtemp(prefix=".fake-kube-certs-", dir=os.path.dirname(os.path.abspath(directory)))
    script = """set -e
key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'
openssl req -x509 $key -keyout ca.key -out ca.pem -days 3650 -subj '/CN=Fake Kubernetes Test CA' 2>/dev/null
openssl req $key -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\\n' > san.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 3650 \
  -extfile san.ext -out server.pem 2>/dev/null
"""
    subprocess.run(["/bin/sh", "-c", script], cwd=work, check=True)
    try:
        os.rename(work, directory)
    except OSError:
        # Another starter won the race; its files serve as well.
        subprocess.run(["rm", "-rf", work], check=False)


class Store:
    def __init__(self):
        self.objects = {name: {} for name in RESOURCES}  # resource -> {(ns, name): object}
        self.resource_version = 0
        self.continues = {}  # continue token -> (resource, ns, selector, offset)
        self.expire_next = 0  # lists with a continue token still to refuse as expired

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
        meta["uid"] = str(uuid.uuid4())
        meta["creationTimestamp"] = datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%SZ")
        meta["resourceVersion"] = self.next_version()
        self.objects[resource][key] = obj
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

    # ---- control --------------------------------------------------------------------------

    @staticmethod
    def matches(rule, request):
        if rule.get("method") and rule["method"] != request.method:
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
            return {}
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
        })
        if self.delay_ms:
            await asyncio.sleep(self.delay_ms / 1000.0)
        if any(self.matches(rule, request) for rule in self.holds):
            event = asyncio.Event()
            self.held.append(event)
            await event.wait()
        for failure in self.failures:
            if failure["count"] > 0 and self.matches(failure, request):
                failure["count"] -= 1
                if "raw" in failure:
                    return web.Response(body=failure["raw"], status=failure["status"],
                                        headers={"Content-Type": failure["contentType"]})
                answer = failure["body"] if failure["body"] is not None else {}
                return web.json_response(answer, status=failure["status"])
        self.failures = [f for f in self.failures if f["count"] > 0]
        if request.headers.get("Authorization") != "Bearer " + self.token:
            return status(401, "Unauthorized", "Unauthorized")
        try:
            return self.route(request, body)
        except ValueError as e:
            return status(400, "BadRequest", str(e))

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
        if key not in objects:
            return status(404, "NotFound", '%s "%s" not found' % (resource, name),
                          {"name": name, "kind": resource})
        if request.method == "GET":
            return web.json_response(objects[key])
        if request.method == "DELETE":
            obj = objects.pop(key)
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
            return web.json_response(patched)
        return status(405, "MethodNotAllowed", "method not allowed")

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
                obj = yaml.safe_load(body.decode("utf-8"))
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
        return web.json_response(created, status=201)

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
        return ports

    def kill_process_groups(self):
        for group in self.process_groups:
            try:
                os.killpg(group, signal.SIGKILL)
            except OSError:
                pass


def write_line(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--token", default="test-token", help="the bearer token accepted at first")
    parser.add_argument("--cert-dir", default="", help="where the test CA and server certificate are"
                        " kept (made there when missing); empty: plain HTTP only")
    args = parser.parse_args()

    fake = FakeKubeApi(args.token)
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
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    asyncio.run(main())
