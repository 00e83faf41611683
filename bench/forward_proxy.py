#!/usr/bin/env python3
"""A minimal HTTP/1.1 forwarding proxy for the shaped-link benchmark.

Accepts absolute-form requests ("POST http://host:port/path HTTP/1.1"), opens
one upstream connection per client connection, rewrites each request line to
origin form and forwards headers and a Content-Length body; the answers are
copied back byte for byte. Only upstream hosts inside 198.18.0.0/15 are
served. Prints "listening on HOST:PORT" when ready and "upstream HOST:PORT"
for every upstream connection it opens; SIGTERM stops it.

    forward_proxy.py [--listen 127.0.0.1] [--port 0]
"""
import argparse
import ipaddress
import os
import signal
import socket
import sys
import threading
from urllib.parse import urlsplit

ALLOWED = ipaddress.ip_network("198.18.0.0/15")
CHUNK = 256 * 1024
HOP_HEADERS = {b"proxy-connection", b"proxy-authorization"}


def read_head(sock, buf):
    """Reads up to the end of a request head; returns (head, rest) or (None, buf)."""
    while b"\r\n\r\n" not in buf:
        if len(buf) > 65536:
            return None, buf
        data = sock.recv(CHUNK)
        if not data:
            return None, buf
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head, rest


def answer(sock, status):
    sock.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def copy_back(upstream, client):
    try:
        while True:
            data = upstream.recv(CHUNK)
            if not data:
                break
            client.sendall(data)
    except OSError:
        pass
    finally:
        for s in (client, upstream):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client):
    upstream = None
    target = None
    buf = b""
    try:
        while True:
            head, buf = read_head(client, buf)
            if head is None:
                return
            lines = head.split(b"\r\n")
            parts = lines[0].split(b" ")
            if len(parts) != 3:
                answer(client, b"400 Bad Request")
                return
            method, url, version = parts
            u = urlsplit(url.decode("latin-1"))
            try:
                host = ipaddress.ip_address(u.hostname or "")
                port = u.port or 80
            except ValueError:
                answer(client, b"403 Forbidden")
                return
            if u.scheme != "http" or host not in ALLOWED:
                answer(client, b"403 Forbidden")
                return
            if upstream is None:
                target = (str(host), port)
                upstream = socket.create_connection(target)
                upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                print(f"upstream {target[0]}:{target[1]}", flush=True)
                threading.Thread(target=copy_back, args=(upstream, client), daemon=True).start()
            elif target != (str(host), port):
                answer(client, b"400 Bad Request")
                return
            path = u.path or "/"
            if u.query:
                path += "?" + u.query
            length = 0
            out = [method + b" " + path.encode("latin-1") + b" " + version]
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                key = name.strip().lower()
                if key in HOP_HEADERS:
                    continue
                if key == b"transfer-encoding":
                    answer(client, b"501 Not Implemented")
                    return
                if key == b"content-length":
                    length = int(value.strip())
                out.append(line)
            upstream.sendall(b"\r\n".join(out) + b"\r\n\r\n")
            # The body: what already came with the head, then the rest.
            first = buf[:length]
            buf = buf[length:]
            if first:
                upstream.sendall(first)
            left = length - len(first)
            while left > 0:
                data = client.recv(min(CHUNK, left))
                if not data:
                    return
                upstream.sendall(data)
                left -= len(data)
    except (OSError, ValueError):
        pass
    finally:
        for s in (client, upstream):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.listen, args.port))
    srv.listen(64)
    host, port = srv.getsockname()
    print(f"listening on {host}:{port}", flush=True)
    while True:
        conn, _ = srv.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
