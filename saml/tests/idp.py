#!/usr/bin/python3
"""A SAML 2.0 identity provider for the saml helper's tests, built on pysaml2.

Usage: idp.py <directory>

The directory holds the identity provider's key and certificate ("idp.key", "idp.pem").
The server listens on 127.0.0.1 at a port the kernel chooses and prints "port <n>" once it
accepts connections. Routes:

  GET  /metadata          the identity provider's metadata (pysaml2 made)
  GET  /missing           404, for a metadata URL that fails
  POST /configure         JSON: the service provider's metadata and how to answer (below)
  GET  /sso/redirect      an AuthnRequest in the HTTP-Redirect binding
  POST /sso/post          an AuthnRequest in the HTTP-POST binding
  GET  /unsolicited       a response that answers no request
  GET  /last              JSON: the last AuthnRequest as read, and how its signature checked

Every login answers with the HTTP-POST binding's page: a form to the request's assertion
consumer URL holding "SAMLResponse" and "RelayState". A refused request answers 400 with the
reason.

/configure keys: "sp_metadata" (XML text), "require_signed" (bool: requests must carry a
signature that verifies with the service provider's signing certificate), "sign_response",
"sign_assertion", "encrypt_assertion" (bools), "encrypt_cert" (PEM text of another
certificate to encrypt for), "name_id" (text), "name_id_format" (identifier), "attributes"
(name to list of values), "status" (a status code identifier other than success).
"""

import base64
import functools
import html
import json
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import saml2
import saml2.entity
import saml2.sigver
from saml2 import BINDING_HTTP_POST, BINDING_HTTP_REDIRECT
from saml2.config import IdPConfig
from saml2.metadata import entity_descriptor
from saml2.saml import NAMEID_FORMAT_PERSISTENT, NAMEID_FORMAT_UNSPECIFIED, NameID
from saml2.saml import NAME_FORMAT_UNSPECIFIED
from saml2.samlp import STATUS_SUCCESS
from saml2.server import Server

AES256_CBC = "http://www.w3.org/2001/04/xmlenc#aes256-cbc"

# Encrypted assertions use AES-256-CBC for the data and RSA-OAEP for the key, as the service
# provider's metadata asks.
saml2.entity.pre_encryption_part = functools.partial(
    saml2.sigver.pre_encryption_part, msg_enc=AES256_CBC,
    key_enc=saml2.sigver.RSA_OAEP_MGF1P)


class Idp:
    def __init__(self, directory, base):
        self.directory = directory
        self.base = base
        self.lock = threading.Lock()
        self.settings = {}
        self.last = {}
        self.server = self._server(None, False)
        self.post_server = self.server
        self.metadata = entity_descriptor(self.server.config).to_string().decode("utf-8")

    def _server(self, sp_metadata, want_signed):
        idp_settings = {
            "endpoints": {
                "single_sign_on_service": [
                    (self.base + "/sso/redirect", BINDING_HTTP_REDIRECT),
                    (self.base + "/sso/post", BINDING_HTTP_POST),
                ],
            },
            "policy": {
                "default": {
                    "lifetime": {"minutes": 5},
                    "name_form": NAME_FORMAT_UNSPECIFIED,
                },
            },
            "name_id_format": [NAMEID_FORMAT_PERSISTENT, NAMEID_FORMAT_UNSPECIFIED],
            "want_authn_requests_signed": want_signed,
        }
        config = {
            "entityid": self.base + "/metadata",
            "service": {"idp": idp_settings},
            "key_file": os.path.join(self.directory, "idp.key"),
            "cert_file": os.path.join(self.directory, "idp.pem"),
            "xmlsec_binary": "/usr/bin/xmlsec1",
            "signing_algorithm": saml2.xmldsig.SIG_RSA_SHA256,
            "digest_algorithm": saml2.xmldsig.DIGEST_SHA256,
            "accepted_time_diff": 60,
            "delete_tmpfiles": True,
        }
        if sp_metadata:
            config["metadata"] = {"inline": [sp_metadata]}
        idp_config = IdPConfig()
        idp_config.load(config)
        server = Server(config=idp_config)
        # The session key matches the data encryption method above.
        encrypt = server.sec.encrypt_assertion
        server.sec.encrypt_assertion = lambda *args, **kwargs: encrypt(
            *args, **{**kwargs, "key_type": "aes-256"})
        return server

    def configure(self, settings):
        with self.lock:
            self.settings = settings
            # The redirect binding's signature covers the query, which the handler checks;
            # pysaml2 checks the POST binding's enveloped signature while reading.
            self.server = self._server(settings.get("sp_metadata"), False)
            self.post_server = self._server(settings.get("sp_metadata"),
                                            bool(settings.get("require_signed")))

    def sp_entity_id(self):
        return next(iter(self.server.metadata.service_providers()))

    def answer(self, in_response_to, acs_url, relay_state):
        s = self.settings
        sp_entity = self.sp_entity_id()
        if not acs_url:
            acs_url = self.server.metadata.assertion_consumer_service(sp_entity)[0]["location"]
        name_id = NameID(format=s.get("name_id_format", NAMEID_FORMAT_UNSPECIFIED),
                         text=s.get("name_id", "alice"))
        status = s.get("status")
        if status:
            response = self.server.create_error_response(
                in_response_to, acs_url, (status, "refused by the test"), sign=True)
        else:
            encrypt_cert = s.get("encrypt_cert")
            response = self.server.create_authn_response(
                s.get("attributes", {}), in_response_to, acs_url, sp_entity,
                name_id=name_id,
                sign_response=bool(s.get("sign_response")),
                sign_assertion=bool(s.get("sign_assertion")),
                encrypt_assertion=bool(s.get("encrypt_assertion")),
                encrypt_cert_assertion=encrypt_cert,
                authn={"class_ref": saml2.saml.AUTHN_PASSWORD, "authn_auth": self.base})
        encoded = base64.b64encode(str(response).encode("utf-8")).decode("ascii")
        return ("<html><body><form method=\"post\" action=\"%s\">"
                "<input type=\"hidden\" name=\"SAMLResponse\" value=\"%s\"/>"
                "<input type=\"hidden\" name=\"RelayState\" value=\"%s\"/>"
                "</form></body></html>") % (html.escape(acs_url), encoded,
                                            html.escape(relay_state or ""))

    def login(self, binding, message, relay_state, signature_check):
        """Reads the request; gives the page, or raises with the reason."""
        with self.lock:
            self.last = {"binding": binding, "relay_state": relay_state}
            verified = signature_check(self)
            reader = self.post_server if binding == BINDING_HTTP_POST else self.server
            request = reader.parse_authn_request(message, binding)
            self.last["xml"] = request.xmlstr.decode("utf-8") if isinstance(
                request.xmlstr, bytes) else request.xmlstr
            self.last["verified"] = verified
            policy = request.message.name_id_policy
            self.last["name_id_format"] = policy.format if policy is not None else None
            return self.answer(request.message.id,
                               request.message.assertion_consumer_service_url, relay_state)

    def sp_signing_certificate(self):
        certificates = self.server.metadata.certs(self.sp_entity_id(), "spsso", "signing")
        if not certificates:
            raise ValueError("the service provider's metadata has no signing certificate")
        first = certificates[0]
        return first[1] if isinstance(first, tuple) else first


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="text/html"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def run(self, action):
        try:
            self.reply(200, action())
        except Exception as error:  # the reason goes to the test
            self.reply(400, "%s: %s" % (type(error).__name__, error), "text/plain")

    def do_GET(self):
        idp = self.server.idp
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/metadata":
            self.reply(200, idp.metadata, "application/samlmetadata+xml")
        elif url.path == "/last":
            self.reply(200, json.dumps(idp.last), "application/json")
        elif url.path == "/unsolicited":
            self.run(lambda: idp.answer(None, None, ""))
        elif url.path == "/sso/redirect":
            # The signature covers the parameters exactly as they were escaped in the URL.
            raw = dict(part.split("=", 1) for part in url.query.split("&") if "=" in part)
            fields = {key: urllib.parse.unquote_plus(value) for key, value in raw.items()}

            def check(idp):
                if "Signature" not in fields:
                    if idp.settings.get("require_signed"):
                        raise ValueError("the request is not signed")
                    return False
                certificate = idp.sp_signing_certificate()
                if not saml2.sigver.verify_redirect_signature(
                        fields, idp.server.sec.sec_backend, cert=certificate):
                    raise ValueError("the redirect signature does not verify")
                idp.last["sig_alg"] = fields.get("SigAlg")
                return True

            self.run(lambda: idp.login(BINDING_HTTP_REDIRECT, fields.get("SAMLRequest", ""),
                                       fields.get("RelayState", ""), check))
        else:
            self.reply(404, "not found", "text/plain")

    def do_POST(self):
        idp = self.server.idp
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8")
        if self.path == "/configure":
            self.run(lambda: idp.configure(json.loads(body)) or "configured")
        elif self.path == "/sso/post":
            fields = dict(urllib.parse.parse_qsl(body))

            def check(idp):
                # pysaml2 checks the enveloped signature while reading the request when the
                # configuration wants signed requests.
                return "<ds:Signature" in base64.b64decode(
                    fields.get("SAMLRequest", "")).decode("utf-8")

            self.run(lambda: idp.login(BINDING_HTTP_POST, fields.get("SAMLRequest", ""),
                                       fields.get("RelayState", ""), check))
        else:
            self.reply(404, "not found", "text/plain")


def main():
    directory = sys.argv[1]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    server.idp = Idp(directory, "http://127.0.0.1:%d" % port)
    print("port %d" % port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
