#!/usr/bin/python3
"""The token server of the token-mode test registry (started by scripts/test-registry).

It answers GET /token?service=...&scope=... over TLS the way a registry's token endpoint does:
the caller's Basic credentials name an account, and the answer is {"token", "access_token",
"expires_in", "issued_at"} holding a JWT (ES256) whose "x5c" header carries the signing
certificate, which the registry checks against the authority in its rootcertbundle. Every
scope asked for is granted to a known account; a request without credentials gets a token
with no access, and wrong credentials get 401.

What a token does is chosen by the account (the part of the user name before an optional
"." and a tag of the test's own, so that concurrent tests can tell their requests apart):
  vx-test    tokens valid for five minutes;
  short      tokens the registry accepts for about two seconds;
  untrusted  tokens signed by a key whose authority the registry does not trust.
Every account has the same password, given on the command line.

GET /log?account=<user name> answers the token requests made with that user name so far, as
a JSON list of {"service", "scope", "authorization", "host"}; DELETE /log clears it.
"""

import argparse
import base64
import datetime
import http.server
import json
import ssl
import threading
import time
import urllib.parse
import uuid

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import serialization

KINDS = ("vx-test", "short", "untrusted")
ISSUER = "vexmoor-test-token-server"
# The registry allows this much clock skew when it checks a token's expiry, so a token that
# should live two seconds is issued as if it had expired 58 seconds ago.
REGISTRY_LEEWAY_SECONDS = 60


class Signer:
    def __init__(self, key_file, chain_file):
        with open(key_file, "rb") as f:
            self.key = serialization.load_pem_private_key(f.read(), password=None)
        with open(chain_file, "rb") as f:
            text = f.read()
        end = b"-----END CERTIFICATE-----"
        certificates = [
            x509.load_pem_x509_certificate(piece + end)
            for piece in text.split(end)
            if b"-----BEGIN CERTIFICATE-----" in piece
        ]
        self.x5c = [
            base64.b64encode(c.public_bytes(serialization.Encoding.DER)).decode()
            for c in certificates
        ]

    def sign(self, claims):
        return jwt.encode(claims, self.key, algorithm="ES256", headers={"x5c": self.x5c})


def parse_scopes(values):
    """Scopes "type:name:actions" (the name may hold ":" for a registry port); several may
    come as separate parameters or separated by blanks."""
    access = []
    for value in values:
        for scope in value.split():
            parts = scope.split(":")
            if len(parts) < 3:
                continue
            access.append(
                {"type": parts[0], "name": ":".join(parts[1:-1]), "actions": parts[-1].split(",")}
            )
    return access


class State:
    def __init__(self, args):
        self.password = args.password
        self.trusted = Signer(args.key, args.chain)
        self.untrusted = Signer(args.untrusted_key, args.untrusted_chain)
        self.lock = threading.Lock()
        self.log = []


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def answer(self, status, body, extra=None):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for name, value in (extra or {}).items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)

        def account(self):
            """(user name, kind) of valid Basic credentials, (None, None) without any, and
            False for credentials that are not valid."""
            header = self.headers.get("Authorization", "")
            if not header:
                return None, None
            if not header.startswith("Basic "):
                return False, False
            try:
                user, _, password = base64.b64decode(header[6:]).decode().partition(":")
            except Exception:
                return False, False
            kind = user.split(".", 1)[0]
            if kind not in KINDS or password != state.password:
                return False, False
            return user, kind

        def do_DELETE(self):
            if urllib.parse.urlsplit(self.path).path == "/log":
                with state.lock:
                    state.log.clear()
                return self.answer(200, {})
            self.answer(404, {"error": "not found"})

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            if url.path == "/log":
                wanted = query.get("account", [""])[0]
                with state.lock:
                    entries = [e for e in state.log if e["account"] == wanted]
                return self.answer(200, entries)
            if url.path != "/token":
                return self.answer(404, {"error": "not found"})
            user, kind = self.account()
            with state.lock:
                state.log.append(
                    {
                        "account": user or "",
                        "service": query.get("service", [""])[0],
                        "scope": " ".join(query.get("scope", [])),
                        "authorization": self.headers.get("Authorization", ""),
                        "host": self.headers.get("Host", ""),
                        "rawQuery": url.query,
                    }
                )
            if user is False:
                return self.answer(
                    401,
                    {"errors": [{"code": "UNAUTHORIZED", "message": "bad credentials"}]},
                    {"WWW-Authenticate": 'Basic realm="vexmoor-test-token-server"'},
                )
            now = int(time.time())
            lifetime = 300
            expiry = now + lifetime
            if kind == "short":
                lifetime = 2
                expiry = now + lifetime - REGISTRY_LEEWAY_SECONDS
            claims = {
                "iss": ISSUER,
                "sub": user or "",
                "aud": query.get("service", [""])[0],
                "exp": expiry,
                "nbf": now - 10,
                "iat": now,
                "jti": uuid.uuid4().hex,
                "access": parse_scopes(query.get("scope", [])) if user else [],
            }
            signer = state.untrusted if kind == "untrusted" else state.trusted
            token = signer.sign(claims)
            issued = datetime.datetime.fromtimestamp(now, datetime.timezone.utc)
            self.answer(
                200,
                {
                    "token": token,
                    "access_token": token,
                    "expires_in": lifetime,
                    "issued_at": issued.strftime("%Y-%m-%dT%H:%M:%SZ"),
                },
            )

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True, help="TLS certificate of this server (PEM)")
    parser.add_argument("--cert-key", required=True)
    parser.add_argument("--key", required=True, help="token signing key (PEM)")
    parser.add_argument("--chain", required=True, help="signing certificate (PEM)")
    parser.add_argument("--untrusted-key", required=True)
    parser.add_argument("--untrusted-chain", required=True)
    parser.add_argument("--password-file", required=True)
    args = parser.parse_args()
    with open(args.password_file) as f:
        args.password = f.read().strip()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(State(args)))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.cert_key)
    server.socket = context.wrap_socket(
        server.socket, server_side=True, do_handshake_on_connect=False
    )
    server.serve_forever()


if __name__ == "__main__":
    main()
