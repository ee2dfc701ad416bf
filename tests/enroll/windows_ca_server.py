"""A local Windows certification authority's web enrollment pages, for the enrollment tests.

Listens on 127.0.0.1 on a free port (HTTP, or HTTPS with --tls-cert/--tls-key) and writes the port
into --port-file once it accepts connections. Standard library only; certificates are issued by
the openssl command (GOST through its engine).

Pages:
  POST <folder>/certfnsh.asp  Mode=newreq (CertRequest: Base64 PKCS #10) or Mode=chkpnd (ReqID)
  GET  <folder>/certnew.cer?ReqID=CACert&...   the CA certificate, PEM
  GET  <folder>/certnew.p7b?ReqID=CACert&...   the CA chain as PKCS #7, PEM

What a request gets is read from --policy (JSON, read again for every request):
  {"newreq": <verdict>, "chkpnd": <verdict>}
with the verdicts issue, pend, deny, revoked, fail, error500, malformed, nocert, silent (the
page never answers), drip (the head, then the page one byte every half second) and endless (a
chunked page that never ends). Pending requests
are remembered by ID in --dir; a request signed with a client certificate (PKCS #7) is
unwrapped; chkpnd of an unknown ID fails. A request issued again (same ID, same request) gets the
certificate issued first. Every request is appended to
<dir>/requests.log as one JSON line (method, path, headers, body). With --basic user:password,
every page asks for HTTP Basic authentication.
"""

import argparse
import base64
import http.server
import json
import os
import ssl
import subprocess
import threading
import time
import urllib.parse

ARGS = None
LOCK = threading.Lock()


def openssl(*args, data=None, engine=False):
    cmd = ["openssl", args[0]] + (["-engine", "gost"] if engine and ARGS.engine else []) + list(args[1:])
    return subprocess.run(cmd, input=data, capture_output=True, check=True).stdout


def next_id():
    path = os.path.join(ARGS.dir, "next-id")
    with LOCK:
        value = int(open(path).read()) if os.path.exists(path) else ARGS.first_id
        with open(path, "w") as f:
            f.write(str(value + 1))
    return value


def policy(mode):
    try:
        with open(ARGS.policy) as f:
            return json.load(f).get(mode, "issue")
    except (OSError, ValueError):
        return "issue"


# What was issued, by request ID and request: a test that puts --dir back between runs polls for
# the same request again and again, and gets the same answer without openssl running again.
ISSUED = {}


def issue(request_id):
    req = os.path.join(ARGS.dir, "req-%d.der" % request_id)
    cert = os.path.join(ARGS.dir, "cert-%d.pem" % request_id)
    with open(req, "rb") as f:
        key = (request_id, f.read())
    with LOCK:
        done = ISSUED.get(key)
    if done is None:
        openssl("x509", "-req", "-inform", "DER", "-in", req, "-CA", ARGS.ca_cert, "-CAkey", ARGS.ca_key,
                "-set_serial", str(1000 + request_id), "-days", "30", "-copy_extensions", "copy", "-out", cert,
                engine=True)
        p7 = openssl("crl2pkcs7", "-nocrl", "-certfile", cert, "-certfile", ARGS.ca_cert, "-outform", "DER")
        with open(cert, "rb") as f:
            done = (f.read(), base64.b64encode(p7).decode())
        with LOCK:
            ISSUED[key] = done
    else:
        with open(cert, "wb") as f:
            f.write(done[0])
    return done[1]


PAGE_HEAD = "<html><head><title>Certificate Services</title></head><body>\n"


def newreq_page(verdict, request_id, b64):
    if verdict == "pend":
        return PAGE_HEAD + '<p ID="locTimeoutWarning">Your certificate request has been received.</p></body></html>'
    if verdict == "deny":
        return PAGE_HEAD + '<p ID="locDenied">Your request was denied.</p></body></html>'
    if verdict == "revoked":
        return PAGE_HEAD + '<p ID="locIssRev">The certificate was issued and then revoked.</p></body></html>'
    if verdict == "fail":
        return PAGE_HEAD + '<p ID="locReqFailed">Your request failed.</p></body></html>'
    if verdict == "malformed":
        return PAGE_HEAD + '<script>var sPKCS7="";\nsPKCS7=sPKCS7 + "MIIB</script></body></html>'
    if verdict == "nocert":
        return PAGE_HEAD + "<p>Certificate Issued</p></body></html>"
    lines = ['var sPKCS7="";']
    for i in range(0, len(b64), 64):
        lines.append('sPKCS7=sPKCS7 + "%s";' % b64[i:i + 64])
    return (PAGE_HEAD + '<p>Certificate Issued</p>\n<script language="JavaScript">\n' + "\n".join(lines) +
            "\n</script></body></html>")


def chkpnd_page(verdict, b64):
    if verdict in ("pend", "deny", "revoked", "fail", "malformed", "nocert"):
        if verdict == "malformed":
            return (PAGE_HEAD + 'sPKCS7 = "-----BEGIN CERTIFICATE-----" & vbNewLine & _\n    "MIIB" & vbNewLine & _\n'
                    + "</body></html>")
        if verdict == "nocert":
            return PAGE_HEAD + "<p>Certificate Issued</p></body></html>"
        return newreq_page(verdict, 0, "")
    lines = ['sPKCS7 = "-----BEGIN CERTIFICATE-----" & vbNewLine & _']
    for i in range(0, len(b64), 64):
        lines.append('    "%s" & vbNewLine & _' % b64[i:i + 64])
    lines.append('    "-----END CERTIFICATE-----" & vbNewLine')
    return PAGE_HEAD + "<script language=\"VBScript\">\n" + "\n".join(lines) + "\n</script></body></html>"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                 "body": body.decode("latin-1")}
        with LOCK, open(os.path.join(ARGS.dir, "requests.log"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, status, text, headers=()):
        data = text.encode("latin-1") if isinstance(text, str) else text
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorised(self):
        if not ARGS.basic:
            return True
        expected = "Basic " + base64.b64encode(ARGS.basic.encode()).decode()
        if self.headers.get("Authorization") == expected:
            return True
        self.answer(401, "authentication required", [("WWW-Authenticate", 'Basic realm="certsrv"')])
        return False

    def do_GET(self):
        self.record(b"")
        if not self.authorised():
            return
        page = urllib.parse.urlparse(self.path).path
        if page.endswith("/certnew.cer"):
            self.answer(200, open(ARGS.ca_cert).read())
        elif page.endswith("/certnew.p7b"):
            p7 = openssl("crl2pkcs7", "-nocrl", "-certfile", ARGS.ca_cert)
            self.answer(200, p7)
        else:
            self.answer(404, "not found")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.record(body)
        if not self.authorised():
            return
        if not urllib.parse.urlparse(self.path).path.endswith("/certfnsh.asp"):
            self.answer(404, "not found")
            return
        form = urllib.parse.parse_qs(body.decode("latin-1"), keep_blank_values=True)
        mode = form.get("Mode", [""])[0]
        verdict = policy(mode)
        if verdict == "silent":
            time.sleep(ARGS.silence)
            return
        if verdict == "error500":
            self.answer(500, "Internal Server Error")
            return
        if verdict in ("drip", "endless"):
            self.close_connection = True
            try:
                if verdict == "drip":
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
                    for _ in range(1000):
                        self.wfile.write(b"x")
                        self.wfile.flush()
                        time.sleep(0.5)
                else:
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                    chunk = b"10000\r\n" + b"x" * 0x10000 + b"\r\n"
                    for _ in range(100000):
                        self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError, OSError):
                pass
            return
        try:
            if mode == "newreq":
                self.newreq(form, verdict)
            elif mode == "chkpnd":
                self.chkpnd(form, verdict)
            else:
                self.answer(200, PAGE_HEAD + '<p ID="locReqFailed">Unknown mode.</p></body></html>')
        except (subprocess.CalledProcessError, ValueError, OSError) as e:
            self.answer(200, PAGE_HEAD + '<p ID="locReqFailed">%s</p></body></html>' % type(e).__name__)

    def newreq(self, form, verdict):
        der = base64.b64decode(form.get("CertRequest", [""])[0])
        request_id = next_id()
        # A request signed with a client certificate comes in a PKCS #7 message: its content.
        try:
            der = openssl("cms", "-verify", "-noverify", "-inform", "DER", "-binary", data=der, engine=True)
        except subprocess.CalledProcessError:
            pass
        with open(os.path.join(ARGS.dir, "req-%d.der" % request_id), "wb") as f:
            f.write(der)
        friendly = form.get("FriendlyType", [""])[0]
        cookie = "Requests=%s; path=/certsrv" % urllib.parse.quote(
            "[%d,12/12/2026,10:00:00,%s]" % (request_id, friendly), safe="")
        b64 = issue(request_id) if verdict == "issue" else ""
        if verdict == "pend":
            with open(os.path.join(ARGS.dir, "pending-%d" % request_id), "w") as f:
                f.write("pending")
        self.answer(200, newreq_page(verdict, request_id, b64), [("Set-Cookie", cookie)])

    def chkpnd(self, form, verdict):
        request_id = int(form.get("ReqID", ["0"])[0])
        if not os.path.exists(os.path.join(ARGS.dir, "pending-%d" % request_id)):
            verdict = "fail"
        b64 = issue(request_id) if verdict == "issue" else ""
        if verdict == "issue":
            os.remove(os.path.join(ARGS.dir, "pending-%d" % request_id))
        self.answer(200, chkpnd_page(verdict, b64))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--ca-cert", required=True)
    p.add_argument("--ca-key", required=True)
    p.add_argument("--policy", required=True)
    p.add_argument("--engine", action="store_true", help="load the GOST engine for openssl")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--basic", help="user:password")
    p.add_argument("--first-id", type=int, default=17)
    p.add_argument("--silence", type=float, default=120, help="seconds a silent page keeps the client waiting")
    ARGS = p.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if ARGS.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ARGS.tls_cert, ARGS.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, ARGS.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
