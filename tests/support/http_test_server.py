"""A loopback HTTP(S) server for the tests of the HTTP clients, and a small forward proxy.

Run by a test fixture (tests/support/http_test_server.h); it listens on 127.0.0.1 on a free port
and writes that port into --port-file once it accepts connections. Standard library only.

Paths the server answers:
  /echo                 the request as text: "method: ...", "path: ...", every header, then
                        "body:" and the body, in the order received
  /status/<n>           status n with the body "status <n>"
  /redirect?to=<url>    302 to <url>
  /cookie               two Set-Cookie headers, "first=1" then "second=2"
  /big/<n>              n bytes (byte i is i % 251), with their length announced
  /truncated/<n>        n bytes announced, half of them sent, then the connection closed
  /basic/<user>/<pw>    200 "welcome" with those Basic credentials, 401 otherwise
  /digest/<user>/<pw>   the same with Digest (MD5, qop=auth)
  /challenge/<a>,<b>    always 401, one WWW-Authenticate header per scheme named
  /silent               accepts the request and never answers
  /loop                 302 to itself, for ever
  /endless-header       a status line, then header lines without end (until the client leaves)
  /long-header/<n>      one header line of n bytes
  /chunked/<size>       a chunked body whose first chunk announces <size> (hex text as given,
                        e.g. "zz" or twenty f's) and sends a few bytes
  /stall/<n>            n bytes announced, half of them sent, then silence with the connection open
  /trickle/<n>[?gap=ms] a head of n header lines, sent one byte every <gap> milliseconds (100
                        when not given)
  /drip/<n>[/...]       n bytes announced, then sent one every half second (anything after <n>
                        is ignored, so a client that adds a page name lands here too)
  /endless[/...]        a chunked body that never ends
  /stats                "connections=<c> requests=<r>" before this request
  /log                  one line "METHOD path" per request served so far (this one excluded)

As a proxy (--proxy), it forwards absolute-form requests and tunnels CONNECT, asking for
--proxy-auth user:pw with 407 when given; asked for /log or /stats itself, it describes what it
forwarded.
"""

import argparse
import base64
import hashlib
import http.client
import http.server
import os
import secrets
import select
import socket
import ssl
import threading
import time
import urllib.parse
import urllib.request

ARGS = None
LOCK = threading.Lock()
CONNECTIONS = 0
LOG = []
NONCES = set()


def note(line):
    with LOCK:
        LOG.append(line)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        global CONNECTIONS
        with LOCK:
            CONNECTIONS += 1
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                self.request.close()
                raise
            self.request.settimeout(None)
        super().setup()

    # -- helpers ---------------------------------------------------------------------------
    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self, status, data=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    # -- dispatch --------------------------------------------------------------------------
    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def do_CONNECT(self):
        self.dispatch()

    def dispatch(self):
        if ARGS.proxy and (self.command == "CONNECT" or not self.path.startswith("/")):
            return self.proxy()
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        data = self.body()
        if parts[0] == "log":
            with LOCK:
                text = "".join(l + "\n" for l in LOG)
            return self.answer(200, text.encode())
        if parts[0] == "stats":
            with LOCK:
                text = "connections=%d requests=%d" % (CONNECTIONS, len(LOG))
            return self.answer(200, text.encode())
        note("%s %s" % (self.command, self.path))
        if parts[0] == "echo":
            text = "method: %s\npath: %s\n" % (self.command, self.path)
            for k, v in self.headers.items():
                text += "%s: %s\n" % (k, v)
            return self.answer(200, text.encode("latin-1") + b"body:" + data,
                               [("Content-Type", "text/plain")])
        if parts[0] == "status" and len(parts) == 2:
            n = int(parts[1])
            return self.answer(n, b"" if n in (204, 304) else ("status %d" % n).encode())
        if parts[0] == "redirect":
            to = urllib.parse.parse_qs(url.query)["to"][0]
            return self.answer(302, b"moved", [("Location", to)])
        if parts[0] == "cookie":
            return self.answer(200, b"cookies", [("Set-Cookie", "first=1; path=/"),
                                                 ("Set-Cookie", "second=2; path=/")])
        if parts[0] == "big" and len(parts) == 2:
            return self.big(int(parts[1]))
        if parts[0] == "truncated" and len(parts) == 2:
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(b"x" * (n // 2))
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if parts[0] == "basic" and len(parts) == 3:
            want = "Basic " + base64.b64encode(("%s:%s" % (parts[1], parts[2])).encode()).decode()
            if self.headers.get("Authorization") == want:
                return self.answer(200, b"welcome")
            return self.answer(401, b"who are you", [("WWW-Authenticate", 'Basic realm="test"')])
        if parts[0] == "digest" and len(parts) == 3:
            if self.digest_ok(parts[1], parts[2]):
                return self.answer(200, b"welcome")
            nonce = secrets.token_hex(16)
            with LOCK:
                NONCES.add(nonce)
            return self.answer(401, b"who are you", [(
                "WWW-Authenticate",
                'Digest realm="test", nonce="%s", qop="auth", algorithm=MD5' % nonce)])
        if parts[0] == "challenge" and len(parts) == 2:
            return self.answer(401, b"challenge",
                               [("WWW-Authenticate", s)
                                for s in urllib.parse.unquote(parts[1]).split(",")])
        if parts[0] == "silent":
            time.sleep(60)
            return
        if parts[0] == "loop":
            return self.answer(302, b"again", [("Location", "/loop")])
        if parts[0] == "endless-header":
            return self.hostile(lambda: self.endless_header())
        if parts[0] == "long-header" and len(parts) == 2:
            return self.hostile(lambda: self.raw(
                b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * int(parts[1]) + b"\r\nContent-Length: 2\r\n\r\nok"))
        if parts[0] == "chunked" and len(parts) == 2:
            return self.hostile(lambda: self.raw(
                b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + parts[1].encode() +
                b"\r\nsome bytes\r\n"))
        if parts[0] == "stall" and len(parts) == 2:
            n = int(parts[1])
            return self.hostile(lambda: (self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n +
                                                  b"x" * (n // 2)), time.sleep(60)))
        if parts[0] == "trickle" and len(parts) == 2:
            head = b"HTTP/1.1 200 OK\r\n" + b"X-Slow: 1\r\n" * int(parts[1]) + b"Content-Length: 2\r\n\r\nok"
            gap = float(urllib.parse.parse_qs(url.query).get("gap", ["100"])[0]) / 1000
            return self.hostile(lambda: self.trickle(head, gap))
        if parts[0] == "drip" and len(parts) >= 2:
            n = int(parts[1])
            return self.hostile(lambda: self.drip(n))
        if parts[0] == "endless":
            return self.hostile(lambda: self.endless())
        return self.answer(404, b"not found")

    # -- hostile answers: raw bytes, the connection closed after them ---------------------
    def hostile(self, send):
        self.close_connection = True
        try:
            send()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def endless_header(self):
        self.raw(b"HTTP/1.1 200 OK\r\n")
        line = b"X-Filler: " + b"f" * 100 + b"\r\n"
        for _ in range(2000000):  # 200 MB at most, should the client never give up
            self.wfile.write(line)

    def trickle(self, data, gap):
        for i in range(len(data)):
            self.raw(data[i:i + 1])
            time.sleep(gap)

    def drip(self, n):
        self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n)
        for _ in range(n):
            self.raw(b"d")
            time.sleep(0.5)

    def endless(self):
        self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        chunk = b"10000\r\n" + b"e" * 0x10000 + b"\r\n"
        for _ in range(100000):  # 6.5 GB at most, should the client never give up
            self.wfile.write(chunk)

    def big(self, n):
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        block = bytes(i % 251 for i in range(251 * 4096))
        sent = 0
        try:
            while sent < n:
                chunk = block[: min(len(block), n - sent)]
                self.wfile.write(chunk)
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def digest_ok(self, user, password):
        return check_digest(self, user, password)

    # -- proxy -----------------------------------------------------------------------------
    def proxy(self):
        if ARGS.proxy_auth:
            want = "Basic " + base64.b64encode(ARGS.proxy_auth.encode()).decode()
            if self.headers.get("Proxy-Authorization") != want:
                self.body()
                return self.answer(407, b"proxy says no",
                                   [("Proxy-Authenticate", 'Basic realm="proxy"')])
        note("%s %s" % (self.command, self.path))
        if self.command == "CONNECT":
            host, port = self.path.rsplit(":", 1)
            upstream = socket.create_connection((host, int(port)))
            self.send_response(200, "Connection established")
            self.end_headers()
            self.wfile.flush()
            pipe(self.connection, upstream)
            self.close_connection = True
            return
        url = urllib.parse.urlsplit(self.path)
        data = self.body()
        headers = {k: v for k, v in self.headers.items() if not k.lower().startswith("proxy-")}
        conn = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=30)
        conn.request(self.command, url.path + ("?" + url.query if url.query else ""), data, headers)
        r = conn.getresponse()
        payload = r.read()
        self.answer(r.status, payload,
                    [(k, v) for k, v in r.getheaders()
                     if k.lower() not in ("content-length", "transfer-encoding", "connection")])
        conn.close()


def pipe(a, b):
    try:
        while True:
            ready, _, _ = select.select([a, b], [], [], 30)
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass
    finally:
        b.close()


def check_digest(handler, user, password):
    auth = handler.headers.get("Authorization", "")
    if not auth.startswith("Digest "):
        return False
    fields = {}
    for item in urllib.request.parse_http_list(auth[7:]):
        k, _, v = item.partition("=")
        fields[k.strip()] = v.strip().strip('"')
    with LOCK:
        if fields.get("nonce") not in NONCES:
            return False
    md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
    ha1 = md5("%s:%s:%s" % (user, fields.get("realm", ""), password))
    ha2 = md5("%s:%s" % (handler.command, fields.get("uri", "")))
    want = md5(":".join([ha1, fields["nonce"], fields.get("nc", ""), fields.get("cnonce", ""),
                         fields.get("qop", ""), ha2]))
    return fields.get("username") == user and fields.get("response") == want


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    context = None

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.context:
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass  # clients that go away mid-answer are part of the tests


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--client-ca", help="require a client certificate issued by this CA")
    p.add_argument("--proxy", action="store_true")
    p.add_argument("--proxy-auth")
    ARGS = p.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    if ARGS.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*ARGS.tls)
        if ARGS.client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(ARGS.client_ca)
        srv.context = ctx
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, ARGS.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
