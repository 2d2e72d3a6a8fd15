"""Test certificates of the fake servers: a CA and a server certificate it signed, made once per
directory with the openssl CLI (ca.pem, server.pem, server.key). Concurrent starters race safely:
each works in a directory of its own and renames it into place; the loser's files go."""

import os
import subprocess
import tempfile


def make_test_certificates(directory, authority_name, subject_alt_names):
    """`authority_name`: the CA's common name; `subject_alt_names`: the server certificate's
    subjectAltName value, such as "DNS:localhost,IP:127.0.0.1"."""
    if os.path.exists(os.path.join(directory, "server.pem")):
        return
    parent = os.path.dirname(os.path.abspath(directory)) or "."
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".fake-certs-", dir=parent)
    script = """set -e
key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'
openssl req -x509 $key -keyout ca.key -out ca.pem -days 3650 -subj "/CN=$AUTHORITY" 2>/dev/null
openssl req $key -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=%s\\n' "$NAMES" > san.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 3650 \\
  -extfile san.ext -out server.pem 2>/dev/null
"""
    environment = dict(os.environ, AUTHORITY=authority_name, NAMES=subject_alt_names)
    subprocess.run(["/bin/sh", "-c", script], cwd=work, check=True, env=environment)
    try:
        os.rename(work, directory)
    except OSError:
        # Another starter won the race; its files serve as well.
        subprocess.run(["rm", "-rf", work], check=False)
