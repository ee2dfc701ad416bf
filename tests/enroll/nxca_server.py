"""A local NXCA web application, for the registration and enrollment tests and the demo.

Listens on 127.0.0.1 on a free port (HTTP, or HTTPS with --tls-cert/--tls-key, asking for an
optional client certificate signed by --ca-cert) and writes the port into --port-file once it
accepts connections. Standard library only; certificates are issued by the openssl command (GOST
through its engine). Pages are written in code page 1251.

Registration side (token ID and password in every POST body):
  GET/POST /Register/RegGetSubject.asp      subject form / registration
  POST /Register/RegTemporaryUser.asp       registration state and the user's request table
  POST /Register/RegSubmitCertRequest.asp   PKCS10=...: issued (ConfirmReq_<id>) or pending (PEM echoed)
  POST /Register/RegInstallCert.asp         ConfirmReq_<id>=NoText: the PKCS #7 in a hidden input
User side (the user is the signer of the PKCS #7 it posts; one user-side user):
  POST /User/UserSubmitCertReq.asp          PKCS7=...&PKCS7x2=...: both unwrapped with openssl cms
  GET  /User/User.asp                       certificate, request and revocation-request tables
  GET  /User/UserGetCert.asp?ID=<id>        the PKCS #7 in sCert script lines
Both: GET /certnew.asp?Type=chain&Enc=b64 (the CA chain); view pages answer "ok".

--policy (JSON, read again for every request) switches behaviour:
  {"approve": true, "submit": "issue"|"pend"|"deny"|"fail"|"error500"|"redirect302"|"nomarkers",
   "issue_pending": false, "page": "normal"|"error404"|"huge"|"nomarkers"|"empty",
   "templates": [[name, key spec, usages], ...], "script_rows": <script entries written>,
   "next_id": <the lowest ID the next request gets>, "password_bytes": <random bytes in a new password>}
Every request is appended to <dir>/requests.log as one JSON line (method, path, headers, body as
latin-1 text, so that every byte survives, and the common name of the TLS client certificate).
"""

import argparse
import base64
import http.server
import json
import os
import secrets
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse

ARGS = None
LOCK = threading.Lock()
STATE = {"next_user": 1, "next_request": 40, "users": {}, "requests": {}, "user_side": []}

WAITING = "В ожидании обработки"
DONE = "Завершен"
DENIED = "Отклонен"


def cp(text):
    return text.encode("cp1251")


def openssl(*args, data=None, engine=False):
    cmd = ["openssl", args[0]] + (["-engine", "gost"] if engine and ARGS.engine else []) + list(args[1:])
    return subprocess.run(cmd, input=data, capture_output=True, check=True).stdout


def policy():
    try:
        with open(ARGS.policy) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def b64lines(der):
    text = base64.b64encode(der).decode()
    return "\r\n".join(text[i:i + 64] for i in range(0, len(text), 64))


def unwrap(der):
    return openssl("cms", "-verify", "-noverify", "-inform", "DER", "-binary", data=der, engine=True)


def issue(request_der, serial):
    """The certificate for a PKCS #10 (DER), and a PKCS #7 of it and the CA certificate (DER)."""
    with tempfile.TemporaryDirectory(dir=ARGS.dir) as tmp:
        req = os.path.join(tmp, "r.pem")
        cert = os.path.join(tmp, "c.pem")
        with open(req, "wb") as f:
            f.write(openssl("req", "-inform", "DER", "-outform", "PEM", data=request_der, engine=True))
        openssl("x509", "-req", "-in", req, "-CA", ARGS.ca_cert, "-CAkey", ARGS.ca_key, "-set_serial",
                str(serial), "-days", "30", "-out", cert, engine=True)
        return openssl("crl2pkcs7", "-nocrl", "-certfile", cert, "-certfile", ARGS.ca_cert, "-outform", "DER")


def decode_request(text):
    """The DER bytes of a Base64 or PEM request text."""
    lines = [l for l in text.replace("\r", "").split("\n") if l and not l.startswith("-----")]
    return base64.b64decode("".join(lines))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=windows-1251")
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def log_request_line(self, body):
        # "raw" is the path as the request line sent it: the server's own reading folds the
        # slashes it starts with into one.
        entry = {"method": self.command, "path": self.path, "raw": self.raw_requestline.split()[1].decode("latin-1"),
                 "headers": dict(self.headers.items()),
                 "body": body.decode("latin-1"), "client": self.client_name()}
        with open(os.path.join(ARGS.dir, "requests.log"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def client_name(self):
        """The common name of the TLS client certificate, when one was presented."""
        getpeercert = getattr(self.connection, "getpeercert", None)
        cert = getpeercert() if getpeercert else None
        for rdn in (cert or {}).get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    return value
        return None

    def do_GET(self):
        self.handle_page(b"")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.handle_page(self.rfile.read(n))

    def handle_page(self, body):
        self.log_request_line(body)
        pol = policy()
        if pol.get("page") == "error404":
            return self.reply(404, b"not here")
        if pol.get("page") == "huge":
            return self.reply(200, b"x" * (100 << 20))
        if pol.get("page") == "empty":
            return self.reply(200, b"")
        if pol.get("page") == "drip":  # the head, then one byte of the page every half second
            self.close_connection = True
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
                for _ in range(1000):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.5)
            except OSError:
                pass
            return
        if pol.get("page") == "nomarkers":
            return self.reply(200, b"<html>maintenance</html>")
        form = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode("latin-1"), keep_blank_values=True,
                                                           encoding="latin-1").items()}
        path = self.path
        with LOCK:
            try:
                page = self.route(path, form, pol)
            except subprocess.CalledProcessError as e:
                return self.reply(500, e.stderr or b"openssl failed")
        if isinstance(page, tuple):
            return self.reply(*page)
        return self.reply(200, page)

    # ---- pages ----
    def route(self, path, form, pol):
        if path == "/certnew.asp?Type=chain&Enc=b64":
            return b64lines(openssl("crl2pkcs7", "-nocrl", "-certfile", ARGS.ca_cert, "-outform", "DER")).encode()
        if path == "/Register/RegGetSubject.asp":
            return self.subject(form) if self.command == "POST" else self.subject_form()
        if path == "/Register/RegTemporaryUser.asp":
            return self.with_user(form, lambda u: self.registration_page(u, pol))
        if path == "/Register/RegSubmitCertRequest.asp":
            return self.with_user(form, lambda u: self.register_submit(u, form, pol))
        if path == "/Register/RegInstallCert.asp":
            return self.with_user(form, lambda u: self.register_install(u, form))
        if path in ("/Register/RegViewRequest.asp", "/Register/RegViewCert.asp", "/Register/RegConfirmCert.asp"):
            return self.with_user(form, lambda u: b"ok")
        if path == "/Register/RegCreateCertRequest.asp":
            return self.with_user(form, lambda u: self.request_page(pol))
        if path == "/User/UserMakeCertReq.asp":
            return self.request_page(pol)
        if path == "/User/UserSubmitCertReq.asp":
            return self.user_submit(form, pol)
        if path == "/User/User.asp":
            return self.user_page(pol)
        if path.startswith("/User/UserGetCert.asp?ID="):
            r = STATE["requests"].get(int(path.split("=", 1)[1]))
            if not r or "pkcs7" not in r:
                return (404, b"no such certificate")
            lines = b64lines(r["pkcs7"]).split("\r\n")
            script = 'var sCert="";\r\n' + "".join('sCert=sCert & "%s"\r\n' % l for l in lines)
            return ("<script>\r\n" + script + "</script>").encode()
        if path == "/user/ViewCertRequest.asp" or path.startswith("/user/UserViewCert.asp?ID="):
            return b"ok"
        return (404, b"no such page")

    def request_page(self, pol):
        """The request-creation page: templates (name, key specification, usages) and a subject."""
        templates = pol.get("templates", [["User", "1", "1.3.6.1.5.5.7.3.2, 1.3.6.1.5.5.7.3.4"],
                                          ["Сервер", "2", "1.3.6.1.5.5.7.3.1"]])
        options = "".join('<option value="%d">%s</option>' % (i, t[0]) for i, t in enumerate(templates))
        script = "".join('gArrKeySpec(%d)=%s\r\ngArrEKU(%d)="%s"\r\n' % (i, t[1], i, t[2])
                         for i, t in enumerate(templates[:pol.get("script_rows", len(templates))]))
        return cp('<script>\r\nvar strDN="CN=""Иван"", O=Demo"\r\n' + script + '</script>\r\n<select name=t>'
                  + options + '</select>')

    def subject_form(self):
        html = ('<form method=post><input type=hidden name=GetSubjectFormPosted value=1>\r\n'
                '<TABLE border=0>\r\n'
                '<TR><TD></TD><TD>Поля</TD></TR>\r\n'
                '<TR><TD><font color="red">Common name:</font></TD><TD><INPUT name="CN" maxLength="64" value=""></TD></TR>\r\n'
                '<TR><TD><font color="red">Страна:</font></TD><TD><select name="C" ><option value="RU">RU</option>'
                '<option value="KZ">KZ</option><option value="BY">BY</option></select></TD></TR>\r\n'
                '<TR><TD>Город:</TD><TD><INPUT name="L" maxLength="16" value=""></TD></TR>\r\n'
                '<TR><TD>Organisation:</TD><TD><INPUT name="O" value="Org"></TD></TR>\r\n'
                '<TR><TD>Comment:</TD><TD><TEXTAREA name="Comment" rows=3></TEXTAREA></TD></TR>\r\n'
                '</TABLE></form>\r\n')
        return cp(html)

    def subject(self, form):
        fields = {k: v.encode("latin-1").decode("cp1251") for k, v in form.items()}
        if not fields.get("CN") or fields.get("C") not in ("RU", "KZ", "BY"):
            return cp("<html>Ошибка: не заполнены обязательные поля</html>")
        token = "T-%06d" % STATE["next_user"]
        STATE["next_user"] += 1
        password = "p&%s=" % secrets.token_hex(int(policy().get("password_bytes", 4)))  # needs form encoding
        approved = bool(policy().get("approve", True))
        STATE["users"][token] = {"password": password, "approved": approved, "fields": fields,
                                 "regno": 16 + STATE["next_user"]}
        html = ('<INPUT type=hidden Name=TokenID value="%s">\r\n<INPUT type=hidden Name=Password value="%s">\r\n'
                % (token, password))
        html += '<a href="RegCreateCertRequest.asp">next</a>' if approved else '<a href="RegTemporaryUser.asp">wait</a>'
        return cp(html)

    def with_user(self, form, then):
        u = STATE["users"].get(form.get("TokenID"))
        if not u or u["password"] != form.get("Password"):
            return cp("<html>Неверный идентификатор или пароль</html>")
        return then(u)

    def registration_page(self, u, pol):
        self.issue_pending(pol)
        rows = ""
        for rid, r in sorted(STATE["requests"].items()):
            if r.get("user") is u:
                rows += ('<TR><TD class="View">%d</TD><TD class="View">12.12.2026</TD><TD class="View">CN=x</TD>'
                         '<TD class="View">User</TD><TD class="View">%s</TD><TD><INPUT TYPE="HIDDEN" NAME="PKCS10" '
                         'VALUE="%s"></TD></TR>\r\n' % (rid, r["status"], r["stored"]))
        # The registration table first, then the certificate requests; with "reg_rows": false the
        # registration table has only its header row.
        reg = '<TR><TD>%d</TD><TD>x</TD></TR>' % u["regno"] if pol.get("reg_rows", True) else ''
        html = ('<TABLE id="tblRegRequests"><TR><TH>No</TH><TH>State</TH></TR>' + reg + '</TABLE>\r\n'
                '<TABLE id="tblCertRequests">\r\n<TR><TH>ID</TH><TH>State</TH></TR>\r\n' + rows + '</TABLE>\r\n')
        if u["approved"]:
            html += '<input type=button id="CreateCertReqButton" value="Create request">\r\n'
        return cp(html)

    def issue_pending(self, pol):
        if not pol.get("issue_pending"):
            return
        for rid, r in STATE["requests"].items():
            if r["status"] == WAITING:
                r["pkcs7"] = issue(r["pkcs10"], 4096 + rid)
                r["status"] = DONE
                if r.get("x2"):
                    r["stored"] = r["x2"]  # an issued row keeps the doubly wrapped request
                STATE["certificates"] = STATE.get("certificates", {})
                STATE["certificates"][rid] = 4096 + rid

    def new_request(self, pkcs10, stored, user=None, x2=None):
        STATE["next_request"] = max(STATE["next_request"], int(policy().get("next_id", 0)))
        rid = STATE["next_request"]
        STATE["next_request"] += 1
        STATE["requests"][rid] = {"pkcs10": pkcs10, "stored": stored, "user": user, "x2": x2, "status": WAITING}
        return rid, STATE["requests"][rid]

    def decide(self, rid, r, verdict):
        if verdict == "issue":
            r["pkcs7"] = issue(r["pkcs10"], 4096 + rid)
            r["status"] = DONE
            STATE.setdefault("certificates", {})[rid] = 4096 + rid
        elif verdict == "deny":
            r["status"] = DENIED

    def register_submit(self, u, form, pol):
        verdict = pol.get("submit", "issue")
        if verdict == "error500":
            return (500, b"failure")
        if verdict == "nomarkers":
            return cp("<html>Запрос не принят</html>")
        text = form.get("PKCS10", "")
        rid, r = self.new_request(decode_request(text), text, user=u)
        self.decide(rid, r, verdict)
        if r["status"] == DONE:
            return cp('<form><input type=hidden name="ConfirmReq_%d" value="NoText"></form>' % rid)
        body = text.replace("\r\n", "\n").replace("\n", "\r\n").strip("\r\n")
        return cp("<pre>-----BEGIN NEW CERTIFICATE REQUEST-----\r\n%s\r\n-----END NEW CERTIFICATE REQUEST-----\r\n</pre>"
                  % body)

    def register_install(self, u, form):
        ids = [k[len("ConfirmReq_"):] for k in form if k.startswith("ConfirmReq_")]
        r = STATE["requests"].get(int(ids[0])) if ids and ids[0].isdigit() else None
        if not r or r.get("user") is not u or "pkcs7" not in r:
            return cp("<html>Сертификат не найден</html>")
        return cp('<INPUT TYPE="hidden" NAME="PKCS" VALUE="%s">' % base64.b64encode(r["pkcs7"]).decode())

    def user_submit(self, form, pol):
        verdict = pol.get("submit", "issue")
        if verdict == "error500":
            return (500, b"failure")
        if verdict == "redirect302":
            return (302, b"", {"X-Reason": "no Location"})
        if verdict == "fail":
            return b"<html>accepted</html>"  # but nothing is stored: the client cannot find it
        single, double = form.get("PKCS7", ""), form.get("PKCS7x2", "")
        pkcs10 = unwrap(unwrap(decode_request(double)))
        if unwrap(decode_request(single)) != pkcs10:
            return (400, b"the two forms differ")
        if verdict == "deny":
            return b'<html><a href="Error.asp">denied</a></html>'
        rid, r = self.new_request(pkcs10, single.replace("\r", "").replace("\n", ""), x2=double.replace("\r", "").replace("\n", ""))
        STATE["user_side"].append(rid)
        self.decide(rid, r, verdict)
        if r["status"] == DONE:
            r["stored"] = r["x2"]
        return b"<html>accepted</html>"

    def user_page(self, pol):
        self.issue_pending(pol)
        certs = ""
        for rid in STATE["user_side"]:
            r = STATE["requests"][rid]
            if "pkcs7" in r:
                certs += ('<tr><td class="View">%X</td><td class="View">12.12.2026</td><td class="View">11.01.2027</td>'
                          '<td class="View"><font color="green">%s</font></td><td><a href="javascript:ViewCert(%d)">'
                          'view</a></td></tr>\r\n' % (4096 + rid, DONE, 500 + rid))
        reqs = ""
        for rid in STATE["user_side"]:
            r = STATE["requests"][rid]
            reqs += ('<tr><td class="View">12.12.2026</td><td class="View">CN=x</td><td class="View">User</td>'
                     '<td class="View"><font color="blue">%s</font></td><td><form ID="frmPrintRequestPage%d" method=post>'
                     '<INPUT TYPE="hidden" NAME="PKCS10" VALUE="%s"></form></td></tr>\r\n' % (r["status"], rid, r["stored"]))
        html = ('<p>Сертификаты:</p>\r\n<table><tr><th>Serial</th></tr>\r\n' + certs + '</table>\r\n'
                '<p>Запросы на сертификаты</p>\r\n<table><tr><th>State</th></tr>\r\n' + reqs + '</table>\r\n'
                '<p>Запросы на отзыв:</p>\r\n<table><tr><th>Serial</th></tr></table>\r\n')
        return cp(html)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that go away mid-answer (a body too large for them) are part of the tests


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--ca-cert", required=True)
    p.add_argument("--ca-key", required=True)
    p.add_argument("--policy", required=True)
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--engine", action="store_true", help="load the GOST engine in openssl")
    p.add_argument("--require-client", action="store_true", help="refuse TLS clients without a certificate")
    ARGS = p.parse_args()
    os.makedirs(ARGS.dir, exist_ok=True)
    server = Server(("127.0.0.1", 0), Handler)
    if ARGS.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.tls_cert, ARGS.tls_key)
        ctx.verify_mode = ssl.CERT_REQUIRED if ARGS.require_client else ssl.CERT_OPTIONAL
        ctx.load_verify_locations(ARGS.ca_cert)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, ARGS.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
