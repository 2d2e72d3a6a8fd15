#!/usr/bin/python3
"""Pushes the many-repository image set of the Basic-auth test registry through the registry's
HTTP API (scripts/test-registry runs it once per start): for each repository one configuration
blob per tag, uploaded in one session (POST, then one PUT with the whole blob), and one OCI manifest per tag without layers, over
eight kept-alive TLS connections at once.

It writes what it pushed as JSON: {"repositories": {name: {tag: {label: value}}}}, which the
tests read to know the expected discovery results without restating the rules below.
"""

import argparse
import concurrent.futures
import base64
import hashlib
import http.client
import json
import ssl
import threading
import urllib.parse

CONFIG_TYPE = "application/vnd.oci.image.config.v1+json"
MANIFEST_TYPE = "application/vnd.oci.image.manifest.v1+json"


def labels_for(index, tag):
    labels = {}
    if tag == "1.0":
        labels["com.zenth.display-name"] = "Bulk image %03d" % index
    if index % 3 == 0:
        labels["com.zenth.access-users"] = "vx-alice"
    if index % 5 == 0:
        labels["com.zenth.access-groups"] = "vx-staff"
    # The label a discovery may require: present on even repositories, present but empty on
    # some odd ones (which still satisfies the requirement).
    if index % 2 == 0:
        labels["com.example.tier"] = "gold"
    elif index % 10 == 5:
        labels["com.example.tier"] = ""
    return labels


class Registry:
    def __init__(self, host, port, ca_file, user, password):
        context = ssl.create_default_context(cafile=ca_file)
        self.connection = http.client.HTTPSConnection(host, port, context=context, timeout=60)
        token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        self.authorization = "Basic " + token

    def request(self, method, path, body=b"", content_type=None, expect=(200, 201, 202)):
        headers = {"Authorization": self.authorization, "Content-Length": str(len(body))}
        if content_type:
            headers["Content-Type"] = content_type
        self.connection.request(method, path, body=body, headers=headers)
        response = self.connection.getresponse()
        data = response.read()
        if response.status not in expect:
            raise RuntimeError("%s %s: %d %s" % (method, path, response.status, data[:300]))
        return response

    def push_blob(self, repository, data):
        digest = "sha256:" + hashlib.sha256(data).hexdigest()
        # A monolithic upload: a session, then the whole blob with its digest in one PUT.
        started = self.request("POST", "/v2/%s/blobs/uploads/" % repository)
        location = urllib.parse.urlsplit(started.getheader("Location"))
        query = location.query + ("&" if location.query else "") + "digest=" + digest
        self.request(
            "PUT", location.path + "?" + query, data, "application/octet-stream", expect=(201,)
        )
        return digest

    def push_image(self, repository, tag, labels):
        config = {
            "architecture": "amd64",
            "os": "linux",
            "config": {"Labels": labels} if labels else {},
            "rootfs": {"type": "layers", "diff_ids": []},
        }
        config_bytes = json.dumps(config, sort_keys=True).encode()
        digest = self.push_blob(repository, config_bytes)
        manifest = {
            "schemaVersion": 2,
            "mediaType": MANIFEST_TYPE,
            "config": {"mediaType": CONFIG_TYPE, "digest": digest, "size": len(config_bytes)},
            "layers": [],
        }
        self.request(
            "PUT",
            "/v2/%s/manifests/%s" % (repository, tag),
            json.dumps(manifest).encode(),
            MANIFEST_TYPE,
        )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--count", type=int, default=150)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    with open(args.password_file) as f:
        password = f.read().strip()

    local = threading.local()

    def push_repository(index):
        if not hasattr(local, "registry"):
            local.registry = Registry(args.host, args.port, args.ca, args.user, password)
        repository = "bulk/repo-%03d" % index
        tags = {}
        for tag in ("1.0", "2.0"):
            tags[tag] = labels_for(index, tag)
            local.registry.push_image(repository, tag, tags[tag])
        return repository, tags

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        pushed = dict(pool.map(push_repository, range(args.count)))
    with open(args.output, "w") as f:
        json.dump({"repositories": pushed}, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
