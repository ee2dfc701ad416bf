"""A loopback server for the revocation data a signature needs: CRLs and OCSP answers.

Run by a test fixture (tests/support/pki_test_server.h) or by scripts/demo; it listens on 127.0.0.1
on a free port and writes that port into --port-file once it accepts connections. The folder --dir
holds the PKI (tests/orvell/make_cades_pki.sh makes one). Standard library and the openssl command.

  GET  /crl/<name>     the file <dir>/<name>
  POST /ocsp/<ca>      an OCSP answer from <ca>'s database (<dir>/<ca>.index), signed by the
                       responder <dir>/ocsp.pem, made by "openssl ocsp"
  GET  /log            one line "METHOD path" per request served so far (this one excluded)

The file <dir>/ocsp.mode, read at each OCSP request, changes the responder: "down" answers 503,
"rogue" signs with <dir>/rogue.pem (not authorised by the CA), "other" answers about
<dir>/nocheck.pem instead of the certificate asked for. (Time stamps: tests/support/tsa_server.py.)
"""

import argparse
import http.server
import os
import subprocess
import tempfile
import threading

ARGS = None
LOCK = threading.Lock()
LOG = []


def read_mode(name):
    try:
        with open(os.path.join(ARGS.dir, name)) as f:
            return f.read().strip()
    except OSError:
        return ""


def run(args, stdin_bytes=None):
    return subprocess.run(args, input=stdin_bytes, capture_output=True, cwd=ARGS.dir, timeout=30)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def note(self):
        with LOCK:
            LOG.append(f"{self.command} {self.path}")

    def answer(self, status, body=b"", ctype="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def do_GET(self):
        if self.path == "/log":
            with LOCK:
                text = "".join(line + "\n" for line in LOG)
            return self.answer(200, text.encode(), "text/plain")
        self.note()
        if self.path.startswith("/crl/"):
            name = os.path.basename(self.path[5:])
            try:
                with open(os.path.join(ARGS.dir, name), "rb") as f:
                    return self.answer(200, f.read(), "application/pkix-crl")
            except OSError:
                return self.answer(404)
        self.answer(404)

    def do_POST(self):
        self.note()
        data = self.body()
        with tempfile.TemporaryDirectory() as tmp:
            req = os.path.join(tmp, "req.der")
            resp = os.path.join(tmp, "resp.der")
            with open(req, "wb") as f:
                f.write(data)
            if self.path.startswith("/ocsp/"):
                ca = os.path.basename(self.path[6:])
                mode = read_mode("ocsp.mode")
                if mode == "down":
                    return self.answer(503)
                signer = "rogue" if mode == "rogue" else "ocsp"
                if mode == "other":
                    run(["openssl", "ocsp", "-issuer", f"{ca}.pem", "-cert", "nocheck.pem", "-no_nonce",
                         "-reqout", req])
                r = run(["openssl", "ocsp", "-index", f"{ca}.index", "-CA", f"{ca}.pem", "-rsigner",
                         f"{signer}.pem", "-rkey", f"{signer}.key", "-reqin", req, "-respout", resp,
                         "-ndays", "1"])
                ctype = "application/ocsp-response"
            else:
                return self.answer(404)
            if r.returncode != 0 or not os.path.exists(resp):
                return self.answer(500, r.stderr)
            with open(resp, "rb") as f:
                return self.answer(200, f.read(), ctype)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--dir", required=True)
    ARGS = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, ARGS.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
