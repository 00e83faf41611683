#!/usr/bin/env python3
"""A deliberately plain speed-test service for the benchmarks: one blocking
thread per connection, default socket buffers, 64 KiB writes. It answers
GET /latency (204), GET /down?bytes=N (N zero bytes) and POST /upload (the
JSON acknowledgement). It shows what a straightforward sender gets on the
same link, next to the real service. Loopback or a bench namespace only.

    reference_service.py --listen ADDRESS [--port N] [--tls-cert PEM --tls-key PEM]
    # prints "listening on http[s]://A:P"; with a certificate, Python's ssl
    # module (OpenSSL, 16 KiB records) serves https
"""
import argparse
import http.server
import ssl
import socketserver
import sys
import urllib.parse

ZEROS = bytes(65536)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _head(self, status, length, kind=None):
        self.send_response(status)
        self.send_header("Cache-Control", "no-store")
        if kind:
            self.send_header("Content-Type", kind)
        if status != 204:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path.endswith("/latency"):
            self._head(204, 0)
            return
        if url.path.endswith("/down"):
            try:
                size = int(urllib.parse.parse_qs(url.query)["bytes"][0])
            except (KeyError, ValueError):
                self._head(400, 0)
                return
            self._head(200, size, "application/octet-stream")
            view = memoryview(ZEROS)
            while size > 0:
                n = min(size, len(ZEROS))
                self.wfile.write(view[:n])
                size -= n
            return
        self._head(404, 0)

    def do_POST(self):
        size = int(self.headers.get("Content-Length", "0"))
        left = size
        while left > 0:
            got = self.rfile.read(min(left, 65536))
            if not got:
                return
            left -= len(got)
        body = ('{"acceptedBytes":%d}' % size).encode()
        self._head(200, len(body), "application/json")
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    a = p.parse_args()
    s = Server((a.listen, a.port), Handler)
    scheme = "http"
    if a.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls_cert, a.tls_key)
        s.socket = ctx.wrap_socket(s.socket, server_side=True)
        scheme = "https"
    host, port = s.server_address[:2]
    print(f"listening on {scheme}://{host}:{port}", flush=True)
    try:
        s.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
