#!/usr/bin/python3
"""A stand-in for the AWS endpoints the Kubernetes plugin's template engine calls, on loopback.

Over TLS (one port): ECR's JSON 1.1 protocol (GetAuthorizationToken, ListTagsForResource) and
STS's query protocol (GetCallerIdentity, AssumeRoleWithWebIdentity) with their real JSON and
XML answers. Over plain HTTP (another port): a container credential endpoint and the instance
metadata service (IMDSv2 session token, role list, role credentials). Every signed request is
checked by recomputing its Signature Version 4 with botocore's signer (an implementation of its
own) for the principal of its access key; a mismatch, an unknown key or a wrong session token
gets AWS's own 403 answer.

The first line on stdout is a JSON object with the ports, the CA file and the principals (access
key, secret, session token and ARN of each credential source). After it, every line read on
stdin is a JSON control command and gets exactly one JSON line back. When stdin closes, the
fake exits.

Commands ("cmd"):
  requests                  every request so far
  reset                     forget requests, cues and data changes
  repositories              {"repositories": {name: [[key, value], ...]}} replaces the data
  deny                      {"names": [...]}: ListTagsForResource of these is AccessDenied
  token                     {"value": text, "proxyEndpoint": text, "entries": n}: the token
                            (already Base64) that GetAuthorizationToken answers; entries 0 gives
                            no authorization data
  answer                    {"operation", "status", "bodyBase64", "contentType", "count",
                            "headers": {}}: the next matching requests get exactly this
  sleep                     {"operation", "seconds", "count"}: wait before answering
  close                     {"operation", "count"}: close the connection without an answer
Operations are the AWS names, "container", "imds-token", "imds-roles" and "imds-credentials";
"*" matches any, and "arn" narrows a ListTagsForResource cue to one resource.
"""

import argparse
import base64
import datetime
import hmac
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import uuid

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fake_support"))
from certificates import make_test_certificates  # noqa: E402

ACCOUNT = "123456789012"
ECR_TARGET = "AmazonEC2ContainerRegistry_V20150921."
STS_XMLNS = "https://sts.amazonaws.com/doc/2011-06-15/"

PRINCIPALS = {
    "static": {"key": "AKIDFAKESTATIC", "secret": "fake/static+secret", "token": "",
               "arn": "arn:aws:iam::%s:user/vx-static" % ACCOUNT},
    "session": {"key": "ASIAFAKESESSION", "secret": "fake-session-secret",
                "token": "fake-session-token-0123", "arn": "arn:aws:sts::%s:assumed-role/vx-session/s" % ACCOUNT},
    "webIdentity": {"key": "ASIAFAKEWEBIDENTITY", "secret": "fake-web-identity-secret",
                    "token": "fake-web-identity-session-token",
                    "arn": "arn:aws:sts::%s:assumed-role/vx-web/vx" % ACCOUNT,
                    "webIdentityToken": "fake-web-identity-jwt"},
    "container": {"key": "ASIAFAKECONTAINER", "secret": "fake-container-secret",
                  "token": "fake-container-session-token",
                  "arn": "arn:aws:sts::%s:assumed-role/vx-container/c" % ACCOUNT,
                  "authorization": "fake-container-authorization"},
    "instance": {"key": "ASIAFAKEINSTANCE", "secret": "fake-instance-secret",
                 "token": "fake-instance-session-token",
                 "arn": "arn:aws:sts::%s:assumed-role/vx-instance-role/i-0" % ACCOUNT,
                 "role": "vx-instance-role", "imdsToken": "fake-imds-session-token"},
}

DEFAULT_REPOSITORIES = {
    "team/app": [["zenth:display-name", "Team App"], ["zenth:access-users", "vx-alice   vx-bob"]],
    "team/tools": [["zenth:access-groups", "vx-staff"]],
    "plain": [],
}


class State:
    def __init__(self, ecr_password):
        self.lock = threading.Lock()
        self.ecr_password = ecr_password
        self.reset()

    def reset(self):
        self.requests = []
        self.cues = []
        self.repositories = {k: list(v) for k, v in DEFAULT_REPOSITORIES.items()}
        self.denied = set()
        self.token = base64.b64encode(("AWS:" + self.ecr_password).encode()).decode()
        self.proxy_endpoint = "https://%s.dkr.ecr.us-east-1.amazonaws.com" % ACCOUNT
        self.entries = 1

    def take_cues(self, operation, arn):
        """The cues that apply to this request, each used once."""
        taken = []
        with self.lock:
            for cue in self.cues:
                if cue["count"] <= 0:
                    continue
                if cue.get("operation", "*") not in ("*", operation):
                    continue
                if cue.get("arn") and cue["arn"] != arn:
                    continue
                cue["count"] -= 1
                taken.append(dict(cue))
        return taken


def principal_of(key):
    for name, principal in PRINCIPALS.items():
        if principal["key"] == key:
            return name, principal
    return None, None


def check_signature(method, url, headers, body):
    """(principal name or None, error code or None, service, region) of a signed request."""
    authorization = headers.get("Authorization", "")
    if not authorization.startswith("AWS4-HMAC-SHA256 "):
        return None, "MissingAuthenticationToken", None, None
    fields = {}
    for part in authorization[len("AWS4-HMAC-SHA256 "):].split(","):
        name, _, value = part.strip().partition("=")
        fields[name] = value
    try:
        key, date, region, service, terminal = fields["Credential"].split("/")
        signed = fields["SignedHeaders"].split(";")
        provided = fields["Signature"]
    except (KeyError, ValueError):
        return None, "IncompleteSignature", None, None
    name, principal = principal_of(key)
    if principal is None:
        return None, "UnrecognizedClientException", service, region
    if principal["token"] and headers.get("X-Amz-Security-Token", "") != principal["token"]:
        return name, "UnrecognizedClientException", service, region
    lower = {k.lower(): v for k, v in headers.items()}
    if any(h not in lower for h in signed):
        return name, "InvalidSignatureException", service, region
    request = AWSRequest(method=method, url=url, data=body,
                         headers={h: lower[h] for h in signed})
    request.context["timestamp"] = lower.get("x-amz-date", "")
    signer = SigV4Auth(Credentials(key, principal["secret"], principal["token"] or None), service, region)
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    if terminal != "aws4_request" or date != request.context["timestamp"][:8] or \
            not hmac.compare_digest(expected, provided):
        return name, "InvalidSignatureException", service, region
    return name, None, service, region


SIGNATURE_MESSAGES = {
    "InvalidSignatureException": "The request signature we calculated does not match the signature you provided. Check your AWS Secret Access Key and signing method. Consult the service documentation for details.",
    "UnrecognizedClientException": "The security token included in the request is invalid.",
    "MissingAuthenticationToken": "Missing Authentication Token",
    "IncompleteSignature": "Authorization header requires 'Credential', 'Signature' and 'SignedHeaders' parameters.",
}
STS_SIGNATURE_CODES = {"InvalidSignatureException": "SignatureDoesNotMatch",
                       "UnrecognizedClientException": "InvalidClientTokenId"}


def make_handler(state, scheme, port):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        # -- answers

        def send(self, status, body, content_type, extra=None):
            data = body if isinstance(body, bytes) else body.encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("x-amzn-RequestId", str(uuid.uuid4()))
            for name, value in (extra or {}).items():
                # Scripted header values may hold any bytes; they go out as they are.
                self.send_header(name, value.encode("utf-8", "surrogateescape").decode("latin-1"))
            self.end_headers()
            self.wfile.write(data)

        def json_error(self, status, code, message):
            self.send(status, json.dumps({"__type": code, "message": message}),
                      "application/x-amz-json-1.1",
                      {"X-Amzn-ErrorType": code + ":http://internal.amazon.com/coral/com.amazon.coral.service/"})

        def xml_error(self, status, code, message):
            body = ('<ErrorResponse xmlns="%s"><Error><Type>Sender</Type><Code>%s</Code>'
                    '<Message>%s</Message></Error><RequestId>%s</RequestId></ErrorResponse>'
                    % (STS_XMLNS, code, message, uuid.uuid4()))
            self.send(status, body, "text/xml")

        # -- dispatch

        def body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def record(self, entry):
            with state.lock:
                state.requests.append(entry)

        def apply_cues(self, operation, arn=""):
            """True when a cue answered (or dropped) the request."""
            for cue in state.take_cues(operation, arn):
                kind = cue["cmd"]
                if kind == "sleep":
                    time.sleep(float(cue.get("seconds", 0)))
                elif kind == "close":
                    self.close_connection = True
                    try:
                        self.connection.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    return True
                elif kind == "answer":
                    self.send(int(cue.get("status", 200)), base64.b64decode(cue.get("bodyBase64", "")),
                              cue.get("contentType", "application/json"), cue.get("headers"))
                    return True
            return False

        def do_PUT(self):
            self.handle_plain("PUT")

        def do_GET(self):
            self.handle_plain("GET")

        def do_POST(self):
            body = self.body()
            if scheme != "https":
                return self.send(404, "not found", "text/plain")
            headers = {k: v for k, v in self.headers.items()}
            url = "https://%s%s" % (self.headers.get("Host", "127.0.0.1:%d" % port), self.path)
            target = self.headers.get("X-Amz-Target", "")
            if target:
                return self.handle_ecr(target, headers, url, body)
            return self.handle_sts(headers, url, body)

        # -- ECR

        def handle_ecr(self, target, headers, url, body):
            operation = target[len(ECR_TARGET):] if target.startswith(ECR_TARGET) else target
            try:
                request = json.loads(body or b"{}")
            except ValueError:
                request = {}
            arn = request.get("resourceArn", "") if isinstance(request, dict) else ""
            name, error, service, region = check_signature("POST", url, headers, body)
            self.record({"service": "ecr", "operation": operation, "principal": name or "",
                         "signatureError": error or "", "signingService": service or "",
                         "region": region or "", "arn": arn,
                         "sessionToken": headers.get("X-Amz-Security-Token", ""),
                         "contentType": headers.get("Content-Type", "")})
            if self.apply_cues(operation, arn):
                return
            if error:
                return self.json_error(403, error, SIGNATURE_MESSAGES[error])
            if operation == "GetAuthorizationToken":
                with state.lock:
                    entries = [{"authorizationToken": state.token,
                                "expiresAt": time.time() + 43200,
                                "proxyEndpoint": state.proxy_endpoint}] * state.entries
                return self.send(200, json.dumps({"authorizationData": entries}),
                                 "application/x-amz-json-1.1")
            if operation == "ListTagsForResource":
                repository = arn.split(":repository/", 1)[1] if ":repository/" in arn else ""
                with state.lock:
                    known = repository in state.repositories
                    tags = state.repositories.get(repository, [])
                    denied = repository in state.denied
                if denied:
                    return self.json_error(
                        400, "AccessDeniedException",
                        "User: %s is not authorized to perform: ecr:ListTagsForResource on "
                        "resource: %s" % (PRINCIPALS[name]["arn"], arn))
                if not known:
                    return self.json_error(
                        400, "RepositoryNotFoundException",
                        "The repository with name '%s' does not exist in the registry with id '%s'"
                        % (repository, ACCOUNT))
                return self.send(200, json.dumps({"tags": [{"Key": k, "Value": v} for k, v in tags]}),
                                 "application/x-amz-json-1.1")
            return self.json_error(400, "UnknownOperationException", "unknown operation " + operation)

        # -- STS

        def handle_sts(self, headers, url, body):
            form = urllib.parse.parse_qs(body.decode(errors="replace"), keep_blank_values=True)
            operation = form.get("Action", [""])[0]
            if operation == "AssumeRoleWithWebIdentity":
                return self.assume_role_with_web_identity(form)
            name, error, service, region = check_signature("POST", url, headers, body)
            self.record({"service": "sts", "operation": operation, "principal": name or "",
                         "signatureError": error or "", "signingService": service or "",
                         "region": region or "",
                         "sessionToken": headers.get("X-Amz-Security-Token", ""),
                         "version": form.get("Version", [""])[0]})
            if self.apply_cues(operation):
                return
            if error:
                return self.xml_error(403, STS_SIGNATURE_CODES.get(error, error),
                                      SIGNATURE_MESSAGES[error])
            if operation != "GetCallerIdentity":
                return self.xml_error(400, "InvalidAction", "Could not find operation " + operation)
            principal = PRINCIPALS[name]
            body = ('<GetCallerIdentityResponse xmlns="%s"><GetCallerIdentityResult><Arn>%s</Arn>'
                    '<UserId>%s</UserId><Account>%s</Account></GetCallerIdentityResult>'
                    '<ResponseMetadata><RequestId>%s</RequestId></ResponseMetadata>'
                    '</GetCallerIdentityResponse>' % (STS_XMLNS, principal["arn"], principal["key"],
                                                       ACCOUNT, uuid.uuid4()))
            self.send(200, body, "text/xml")

        def assume_role_with_web_identity(self, form):
            token = form.get("WebIdentityToken", [""])[0]
            self.record({"service": "sts", "operation": "AssumeRoleWithWebIdentity",
                         "principal": "", "signed": "Authorization" in self.headers,
                         "roleArn": form.get("RoleArn", [""])[0],
                         "roleSessionName": form.get("RoleSessionName", [""])[0],
                         "webIdentityTokenValid": token == PRINCIPALS["webIdentity"]["webIdentityToken"]})
            if self.apply_cues("AssumeRoleWithWebIdentity"):
                return
            if token != PRINCIPALS["webIdentity"]["webIdentityToken"]:
                return self.xml_error(400, "InvalidIdentityToken", "The web identity token is not valid.")
            p = PRINCIPALS["webIdentity"]
            expiration = (datetime.datetime.utcnow() + datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
            body = ('<AssumeRoleWithWebIdentityResponse xmlns="%s"><AssumeRoleWithWebIdentityResult>'
                    '<Credentials><AccessKeyId>%s</AccessKeyId><SecretAccessKey>%s</SecretAccessKey>'
                    '<SessionToken>%s</SessionToken><Expiration>%s</Expiration></Credentials>'
                    '<AssumedRoleUser><Arn>%s</Arn></AssumedRoleUser></AssumeRoleWithWebIdentityResult>'
                    '<ResponseMetadata><RequestId>%s</RequestId></ResponseMetadata>'
                    '</AssumeRoleWithWebIdentityResponse>'
                    % (STS_XMLNS, p["key"], p["secret"], p["token"], expiration, p["arn"], uuid.uuid4()))
            self.send(200, body, "text/xml")

        # -- container credentials and instance metadata, plain HTTP

        def credentials_json(self, principal, extra=None):
            expiration = (datetime.datetime.utcnow() + datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
            answer = {"AccessKeyId": principal["key"], "SecretAccessKey": principal["secret"],
                      "Token": principal["token"], "Expiration": expiration}
            answer.update(extra or {})
            return json.dumps(answer)

        def handle_plain(self, method):
            self.body()
            if scheme != "http":
                return self.send(404, "not found", "text/plain")
            path = urllib.parse.urlsplit(self.path).path
            if path.startswith("/latest/"):
                return self.handle_imds(method, path)
            authorization = self.headers.get("Authorization", "")
            self.record({"service": "container", "operation": "container", "path": self.path,
                         "authorization": authorization})
            if self.apply_cues("container"):
                return
            if authorization != PRINCIPALS["container"]["authorization"]:
                return self.send(403, json.dumps({"code": "AccessDenied",
                                                  "message": "Unable to authenticate the request"}),
                                 "application/json")
            self.send(200, self.credentials_json(PRINCIPALS["container"],
                                                 {"RoleArn": PRINCIPALS["container"]["arn"]}),
                      "application/json")

        def handle_imds(self, method, path):
            instance = PRINCIPALS["instance"]
            token = self.headers.get("X-aws-ec2-metadata-token", "")
            if path == "/latest/api/token":
                operation = "imds-token"
            elif path == "/latest/meta-data/iam/security-credentials/":
                operation = "imds-roles"
            else:
                operation = "imds-credentials"
            self.record({"service": "imds", "operation": operation, "method": method, "path": path,
                         "sessionToken": token,
                         "ttl": self.headers.get("X-aws-ec2-metadata-token-ttl-seconds", "")})
            if self.apply_cues(operation):
                return
            if operation == "imds-token":
                if method != "PUT" or not self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
                    return self.send(400, "", "text/plain")
                return self.send(200, instance["imdsToken"], "text/plain")
            if token != instance["imdsToken"]:
                return self.send(401, "", "text/plain")
            if operation == "imds-roles":
                return self.send(200, instance["role"], "text/plain")
            if path != "/latest/meta-data/iam/security-credentials/" + instance["role"]:
                return self.send(404, "", "text/plain")
            self.send(200, self.credentials_json(instance, {"Code": "Success", "Type": "AWS-HMAC",
                                                            "LastUpdated": "2030-01-01T00:00:00Z"}),
                      "text/plain")

    return Handler


def serve(state, scheme, context=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), None)
    port = server.server_address[1]
    server.RequestHandlerClass = make_handler(state, scheme, port)
    server.daemon_threads = True
    # A client that leaves mid-exchange (a test's time-out, a refused certificate) is expected.
    server.handle_error = lambda request, address: None
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return port


def control(state, command):
    kind = command.get("cmd")
    if kind == "requests":
        with state.lock:
            return {"requests": list(state.requests)}
    if kind == "reset":
        with state.lock:
            state.reset()
        return {}
    if kind == "repositories":
        with state.lock:
            state.repositories = {k: [list(t) for t in v] for k, v in command["repositories"].items()}
        return {}
    if kind == "deny":
        with state.lock:
            state.denied = set(command.get("names", []))
        return {}
    if kind == "token":
        with state.lock:
            if "value" in command:
                state.token = command["value"]
            if "proxyEndpoint" in command:
                state.proxy_endpoint = command["proxyEndpoint"]
            state.entries = int(command.get("entries", 1))
        return {}
    if kind in ("answer", "sleep", "close"):
        cue = dict(command)
        cue["count"] = int(command.get("count", 1))
        with state.lock:
            state.cues.append(cue)
        return {}
    return {"error": "unknown command %r" % kind}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--ecr-password", default="fake-ecr-registry-password")
    args = parser.parse_args()
    make_test_certificates(args.cert_dir, "Fake AWS Test CA", "DNS:localhost,IP:127.0.0.1")
    state = State(args.ecr_password)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.cert_dir, "server.pem"),
                            os.path.join(args.cert_dir, "server.key"))
    https_port = serve(state, "https", context)
    http_port = serve(state, "http")
    print(json.dumps({"https": https_port, "http": http_port,
                      "ca": os.path.join(args.cert_dir, "ca.pem"),
                      "account": ACCOUNT, "principals": PRINCIPALS}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            reply = control(state, json.loads(line))
        except Exception as error:  # a bad command answers, it never ends the fake
            reply = {"error": str(error)}
        print(json.dumps(reply), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
