#!/usr/bin/python3
"""A one-connection TLS peer for client tests: it prints its port, takes one TLS connection,
answers an HTTP request with 403, and prints a JSON line with the server name the client sent
and how the handshake went ("ok" or the failure)."""

import argparse
import json
import socket
import ssl


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--only-tls11", action="store_true", help="speak TLS 1.1 and nothing else")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.only_tls11:
        # The system policy forbids TLS 1.1; this peer must offer it all the same.
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1_1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    names = []
    context.sni_callback = lambda sock, name, ctx: names.append(name)

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family)
    listener.bind((args.host, 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    connection, _ = listener.accept()
    connection.settimeout(60)
    result = "ok"
    try:
        tls = context.wrap_socket(connection, server_side=True)
        request = b""
        while b"\r\n\r\n" not in request:
            piece = tls.recv(4096)
            if not piece:
                break
            request += piece
        tls.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        tls.close()
    except (ssl.SSLError, OSError) as e:
        result = "failed: %s" % e
    print(json.dumps({"serverName": names[0] if names else None, "handshake": result}), flush=True)


if __name__ == "__main__":
    main()
