"""A loopback RFC 3161 time-stamp server for the tests, the demo and scripts/try-tsa: `openssl ts
-reply` behind a small HTTP front end. Standard library and the openssl command only.

    tsa_server.py --make --dir DIR            makes the authorities below in DIR, then ends
    tsa_server.py --make-rsa --dir DIR        makes the RSA root, its CRL and "rsa" only, then ends
    tsa_server.py --dir DIR --port-file FILE  serves DIR's authorities until it is stopped

Started by a test fixture (tests/support/tsa_test_server.h), by scripts/demo or by
scripts/try-tsa; it listens on 127.0.0.1 on a free port and writes that port into --port-file
once it accepts connections.
--dir names a folder made by the fixture: for each authority <name> ("rsa", "gost") the files
<name>/ts.cnf (with its section tsa1), <name>/tsa.pem, <name>/tsa.key and <name>/openssl.cnf (the
OpenSSL configuration the authority's commands run with).

POST paths (the request body is a DER TimeStampReq; the answer is application/timestamp-reply):
  /<ca>                         the reply of `openssl ts -reply` with that authority's ts.cnf
  /<ca>/basic/<user>/<pw>       the same, but only with those Basic credentials (401 otherwise)
  /<ca>/hand?<options>          a token built here and signed with `openssl cms`, options:
                                  gentime=<seconds from now>, nonce=keep|drop|wrong,
                                  hash=keep|other|alg (another value, or the same value named
                                  with another algorithm), critical=1 (a critical extension),
                                  tsa=other (an otherName, which is not shown), ctype=data
                                  (the token's content type id-data), status=<n> (the PKIStatus,
                                  no token unless 0/1),
                                  text=<status text>, nocerts=1, keyid=1 (a key-identifier signer)
  /status/<n>                   HTTP status n with an empty body
  /garbage                      200 with bytes that are no ASN.1
  /big/<n>                      200 with n bytes (sent as they are written)
  /silent                       accepts the request and never answers
  /raw?file=<path>              200 with the bytes of that file (hand-made answers)
  any of them with ber=1        the token of the answer (and the answer around it) re-encoded in
                                BER: every constructed element of indefinite length and the
                                token's content as a segmented OCTET STRING; the TSTInfo, the
                                certificates and the signature keep their bytes, so the token
                                still verifies (a peer that re-encodes what it passes on)
  any of them with hold=<path>  the answer held back: once the request is in, <path>.held is made,
                                and the answer goes when <path> exists (a test looks at the
                                waiting client meanwhile)
GET /stats                      "connections=<c> requests=<r>" (this request excluded)
GET /last                       the last request body (DER) this server received
--tls <cert> <key> serves HTTPS.

`tsa_server.py --make --dir DIR` makes the authorities first (keys and certificates with openssl,
dated some days back with faketime):
  rsa             an RSA root (root.pem, with an empty CRL root.crl) and its time-stamping authority
  gost            a GOST R 34.10-2012 root (gost-root.pem, gost-root.crl) and authority (only when
                  the GOST engine loads)
  rsa-noeku       an authority under the same RSA root without the timeStamping usage
  rsa-expired     an authority under the same RSA root whose certificate has expired
  rsa-untrusted   an authority under a root of its own (untrusted-root.pem) that nobody trusts
and the server's TLS certificate for 127.0.0.1 under the RSA root (tls.pem, tls.key).
`--make-rsa` makes the RSA root with its CRL and the authority "rsa" alone, dated from now (no
faketime needed): what trying the program takes.
"""

import argparse
import base64
import datetime
import http.server
import os
import secrets
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse

ARGS = None
LOCK = threading.Lock()
CONNECTIONS = 0
REQUESTS = 0
LAST = b""


# ---- DER, just what the hand-built tokens need ----

def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + der_len(len(content)) + content


def der_int(value):
    n = max(1, (value.bit_length() + 8) // 8)
    return tlv(0x02, value.to_bytes(n, "big", signed=True))


def der_oid(text):
    arcs = [int(a) for a in text.split(".")]
    out = bytearray([arcs[0] * 40 + arcs[1]])
    for a in arcs[2:]:
        chunk = [a & 0x7F]
        a >>= 7
        while a:
            chunk.append(0x80 | (a & 0x7F))
            a >>= 7
        out += bytes(reversed(chunk))
    return tlv(0x06, bytes(out))


def elements(data):
    """(tag, whole, content) of each element of a DER sequence's contents."""
    out = []
    pos = 0
    while pos < len(data):
        start = pos
        tag = data[pos]
        n = data[pos + 1]
        pos += 2
        if n & 0x80:
            count = n & 0x7F
            n = int.from_bytes(data[pos:pos + count], "big")
            pos += count
        out.append((tag, data[start:pos + n], data[pos:pos + n]))
        pos += n
    return out


def parse_request(der):
    (_, _, body), = elements(der)
    items = elements(body)
    req = {"imprint": items[1][1], "nonce": None, "certReq": False, "policy": None}
    for tag, whole, content in items[2:]:
        if tag == 0x06:
            req["policy"] = whole
        elif tag == 0x02:
            req["nonce"] = int.from_bytes(content, "big", signed=True)
        elif tag == 0x01:
            req["certReq"] = content != b"\x00"
    return req


def hand_token(ca, req, opts, workdir):
    when = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=float(opts.get("gentime", "0")))
    imprint = req["imprint"]
    if opts.get("hash") in ("other", "alg"):
        (_, _, mi), = elements(imprint)
        alg, hashed = elements(mi)[0][1], elements(mi)[1][2]
        if opts["hash"] == "other":
            hashed = bytes(b ^ 0xFF for b in hashed)
        else:
            alg = tlv(0x30, der_oid("2.16.840.1.101.3.4.2.2"))
        imprint = tlv(0x30, alg + tlv(0x04, hashed))
    tst = der_int(1) + der_oid("1.2.3.4.1") + imprint + der_int(secrets.randbits(63))
    tst += tlv(0x18, when.strftime("%Y%m%d%H%M%SZ").encode())
    nonce = opts.get("nonce", "keep")
    if req["nonce"] is not None and nonce == "keep":
        tst += der_int(req["nonce"])
    elif nonce == "wrong":
        tst += der_int((req["nonce"] or 0) + 1)
    if opts.get("tsa") == "other":  # a name of a kind that is not shown
        tst += tlv(0xA0, tlv(0xA0, der_oid("1.2.3.4") + tlv(0xA0, tlv(0x0C, b"tsa"))))
    if opts.get("critical") == "1":
        ext = tlv(0x30, der_oid("1.2.3.4.99") + tlv(0x01, b"\xff") + tlv(0x04, tlv(0x05, b"")))
        tst += tlv(0xA1, ext)
    tst = tlv(0x30, tst)
    tst_file = os.path.join(workdir, "tst.der")
    with open(tst_file, "wb") as f:
        f.write(tst)
    ctype = "1.2.840.113549.1.7.1" if opts.get("ctype") == "data" else "1.2.840.113549.1.9.16.1.4"
    cmd = ["openssl", "cms", "-sign", "-binary", "-nodetach", "-in", tst_file,
           "-econtent_type", ctype, "-signer", os.path.join(ca, "tsa.pem"),
           "-inkey", os.path.join(ca, "tsa.key"), "-cades", "-nosmimecap", "-outform", "DER"]
    if opts.get("nocerts") == "1" or not req["certReq"]:
        cmd.append("-nocerts")
    if opts.get("keyid") == "1":
        cmd.append("-keyid")
    r = subprocess.run(cmd, capture_output=True, env=openssl_env(ca))
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode(errors="replace"))
    return r.stdout


def indefinite(whole, depth):
    """The element `whole` (DER) with its constructed elements down to `depth` levels (1: itself)
    of indefinite length; deeper elements keep their bytes."""
    tag = whole[0]
    if depth == 0 or tag & 0x20 == 0:
        return whole
    (_, _, content), = elements(whole)
    return bytes([tag, 0x80]) + b"".join(indefinite(w, depth - 1) for _, w, _ in elements(content)) + b"\0\0"


def ber_signer(whole):
    """A SignerInfo of indefinite length, its attribute lists, attributes and value sets too; the
    values themselves, the names and the algorithms keep their bytes (a verifier hashes the signed
    attributes' values as they came)."""
    (_, _, content), = elements(whole)
    parts = [indefinite(w, 3) if tag in (0xA0, 0xA1) else w for tag, w, _ in elements(content)]
    return b"\x30\x80" + b"".join(parts) + b"\0\0"


def ber_token(token):
    """A DER time-stamp token (ContentInfo of SignedData) re-encoded in BER, as `ber=1` says."""
    (_, _, ci), = elements(token)
    oid, explicit = elements(ci)
    (_, _, signed), = elements(explicit[2])
    parts = []
    for tag, whole, content in elements(signed):
        if tag == 0x30 and content.startswith(der_oid("1.2.840.113549.1.9.16.1.4")):  # encapsulated content
            econtent_type, wrapped = elements(content)
            (_, _, octets), = elements(wrapped[2])
            half = len(octets) // 2
            segmented = b"\x24\x80" + tlv(0x04, octets[:half]) + tlv(0x04, octets[half:]) + b"\0\0"
            parts.append(b"\x30\x80" + econtent_type[1] + b"\xa0\x80" + segmented + b"\0\0\0\0")
        elif tag == 0x31 and content[:1] == b"\x30" and elements(content)[0][2][:1] == b"\x02":  # signer infos
            parts.append(b"\x31\x80" + b"".join(ber_signer(w) for _, w, _ in elements(content)) + b"\0\0")
        else:  # version, digest algorithms, certificates, CRLs: each in a wrapper of indefinite length
            parts.append(indefinite(whole, 1))
    inner = b"\x30\x80" + b"".join(parts) + b"\0\0"
    return b"\x30\x80" + oid[1] + b"\xa0\x80" + inner + b"\0\0\0\0"


def ber_reply(reply):
    """A DER TimeStampResp whose token (when it has one) is re-encoded with ber_token."""
    (_, _, body), = elements(reply)
    items = elements(body)
    if len(items) < 2:
        return reply
    return b"\x30\x80" + items[0][1] + ber_token(items[1][1]) + b"\0\0"


def status_info(status, text=None, fail=None):
    body = der_int(status)
    if text:
        body += tlv(0x30, tlv(0x0C, text.encode()))
    if fail is not None:
        bits = bytearray(fail // 8 + 1)
        bits[fail // 8] |= 0x80 >> (fail % 8)
        body += tlv(0x03, bytes([7 - fail % 8]) + bytes(bits))
    return tlv(0x30, body)


def openssl_env(ca):
    env = dict(os.environ)
    env["OPENSSL_CONF"] = os.path.join(ca, "openssl.cnf")
    return env


def hold(path):
    """Tells the test the request is in, then waits (ten minutes at most) for its go."""
    with open(path + ".held", "w"):
        pass
    deadline = time.monotonic() + 600
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.02)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        global CONNECTIONS
        with LOCK:
            CONNECTIONS += 1
        super().setup()
        # The head and the body go out as two writes: without this a client's delayed
        # acknowledgement holds the body back on every kept-alive exchange.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        global REQUESTS
        with LOCK:
            stats = "connections=%d requests=%d" % (CONNECTIONS, REQUESTS)
            REQUESTS += 1
        if self.path == "/stats":
            self.answer(200, stats.encode())
        elif self.path == "/last":
            self.answer(200, LAST)
        else:
            self.answer(404)

    def do_POST(self):
        global REQUESTS, LAST
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with LOCK:
            REQUESTS += 1
            LAST = body
        url = urllib.parse.urlsplit(self.path)
        parts = [p for p in url.path.split("/") if p]
        opts = dict(urllib.parse.parse_qsl(url.query))
        if "hold" in opts:
            hold(opts["hold"])
        if not parts:
            return self.answer(404)
        if parts[0] == "status":
            return self.answer(int(parts[1]))
        if parts[0] == "garbage":
            return self.answer(200, b"\x01\x02garbage" * 10)
        if parts[0] == "big":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = b"\x30" * 65536
            try:
                while n > 0:
                    self.wfile.write(chunk[:min(n, len(chunk))])
                    n -= len(chunk)
            except OSError:
                pass
            return
        if parts[0] == "silent":
            time.sleep(3600)
            return
        if parts[0] == "raw":
            with open(opts["file"], "rb") as f:
                return self.answer(200, f.read())
        ca = os.path.join(ARGS.dir, parts[0])
        if not os.path.isdir(ca):
            return self.answer(404)
        if len(parts) >= 4 and parts[1] == "basic":
            want = "Basic " + base64.b64encode(("%s:%s" % (parts[2], parts[3])).encode()).decode()
            if self.headers.get("Authorization") != want:
                return self.answer(401, headers=[("WWW-Authenticate", 'Basic realm="tsa"')])
        with tempfile.TemporaryDirectory() as work:
            if len(parts) >= 2 and parts[1] == "hand":
                try:
                    req = parse_request(body)
                except (ValueError, IndexError):
                    return self.answer(400)
                status = int(opts.get("status", "0"))
                fail = int(opts["fail"]) if "fail" in opts else None
                reply = status_info(status, opts.get("text"), fail)
                if status <= 1 or opts.get("token") == "1":
                    reply += hand_token(ca, req, opts, work)
                reply = tlv(0x30, reply)
                return self.answer(200, ber_reply(reply) if opts.get("ber") == "1" else reply)
            query = os.path.join(work, "q.tsq")
            with open(query, "wb") as f:
                f.write(body)
            with LOCK:  # the serial file is shared
                r = subprocess.run(["openssl", "ts", "-reply", "-config", os.path.join(ca, "ts.cnf"),
                                    "-section", "tsa1", "-queryfile", query],
                                   capture_output=True, cwd=ca, env=openssl_env(ca))
        if r.returncode != 0:
            return self.answer(500)
        self.answer(200, ber_reply(r.stdout) if opts.get("ber") == "1" else r.stdout)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


# ---- the authorities ----

GOST_ENGINE = """openssl_conf = oc
[oc]
engines = es
[es]
gost = gs
[gs]
engine_id = gost
default_algorithms = ALL
"""

TS_CNF = """[tsa]
default_tsa = tsa1
[tsa1]
dir = .
serial = ./serial
crypto_device = builtin
signer_cert = ./tsa.pem
certs = ./ca.pem
signer_key = ./tsa.key
signer_digest = %(digest)s
default_policy = 1.2.3.4.1
other_policies = 1.2.3.4.5
digests = %(digests)s
accuracy = secs:1, millisecs:500, microsecs:100
clock_precision_digits = 0
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""

EXT = """[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[tsa]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
extendedKeyUsage = critical,timeStamping
[noeku]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
[tls]
basicConstraints = critical,CA:FALSE
subjectAltName = IP:127.0.0.1,DNS:localhost
extendedKeyUsage = serverAuth
"""


def run(cmd, cwd, env=None, prefix=()):
    r = subprocess.run(list(prefix) + cmd, cwd=cwd, capture_output=True, env=env)
    if r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), r.stderr.decode(errors="replace")))


# Roots and authorities are made valid from some days back, so hand-built tokens dated in the past
# (stamp ages are judged up to days back) fall inside their authority's validity.
BACKDATED = ("faketime", "-f", "-5d")


def make_root(folder, name, keyalg, env, prefix=BACKDATED):
    run(["openssl", "genpkey"] + keyalg + ["-out", name + ".key"], folder, env)
    run(["openssl", "req", "-x509", "-new", "-key", name + ".key", "-subj", "/C=RU/O=Sigmora Test/CN=" + name,
         "-days", "40", "-config", "ext.cnf", "-extensions", "root", "-out", name + ".pem"], folder, env, prefix)


def make_crl(folder, name, engine, md, env):
    """An empty CRL of the root, so the authority's revocation status is known."""
    with open(os.path.join(folder, name + "-ca.cnf"), "w") as f:
        f.write(engine + "[ca]\ndefault_ca = ca1\n[ca1]\ndatabase = ./%s-index.txt\ncrlnumber = ./%s-crlnumber\n"
                "default_md = %s\ndefault_crl_days = 30\n" % (name, name, md))
    open(os.path.join(folder, name + "-index.txt"), "w").close()
    with open(os.path.join(folder, name + "-crlnumber"), "w") as f:
        f.write("01\n")
    run(["openssl", "ca", "-gencrl", "-config", name + "-ca.cnf", "-keyfile", name + ".key", "-cert", name + ".pem",
         "-out", name + ".crl"], folder, env)


def make_leaf(folder, root, out, cn, ext, keyalg, env, days="30", prefix=()):
    run(["openssl", "genpkey"] + keyalg + ["-out", out + ".key"], folder, env)
    run(["openssl", "req", "-new", "-key", out + ".key", "-subj", "/C=RU/O=Sigmora Test/CN=" + cn,
         "-config", "ext.cnf", "-out", out + ".csr"], folder, env)
    run(["openssl", "x509", "-req", "-in", out + ".csr", "-CA", root + ".pem", "-CAkey", root + ".key",
         "-set_serial", str(secrets.randbits(62)), "-days", days, "-extfile", "ext.cnf", "-extensions", ext,
         "-out", out + ".pem"], folder, env, prefix)


def make_authority(top, name, root, ext, keyalg, digest, digests, engine, days="40", prefix=BACKDATED):
    folder = os.path.join(top, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "openssl.cnf"), "w") as f:
        f.write(engine)
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write(EXT)
    env = dict(os.environ, OPENSSL_CONF=os.path.join(folder, "openssl.cnf"))
    for suffix in (".key", ".pem"):
        with open(os.path.join(top, root + suffix), "rb") as src, open(os.path.join(folder, root + suffix), "wb") as dst:
            dst.write(src.read())
    make_leaf(folder, root, "tsa", name + " TSA", ext, keyalg, env, days, prefix)
    with open(os.path.join(folder, "ca.pem"), "wb") as f, open(os.path.join(folder, root + ".pem"), "rb") as r:
        f.write(r.read())
    with open(os.path.join(folder, "ts.cnf"), "w") as f:
        f.write(engine + TS_CNF % {"digest": digest, "digests": digests})
    with open(os.path.join(folder, "serial"), "w") as f:
        f.write("01\n")


RSA = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"]


def make_rsa(top):
    """The RSA root (root.pem, its CRL root.crl) and the authority "rsa", dated from now."""
    os.makedirs(top, exist_ok=True)
    with open(os.path.join(top, "ext.cnf"), "w") as f:
        f.write(EXT)
    make_root(top, "root", RSA, None, prefix=())
    make_crl(top, "root", "", "sha256", None)
    make_authority(top, "rsa", "root", "tsa", RSA, "sha256", "sha1, sha256, sha384, sha512", "", prefix=())


def make(top):
    os.makedirs(top, exist_ok=True)
    with open(os.path.join(top, "ext.cnf"), "w") as f:
        f.write(EXT)
    rsa = RSA
    make_root(top, "root", rsa, None)
    make_root(top, "untrusted-root", rsa, None)
    make_crl(top, "root", "", "sha256", None)
    make_crl(top, "untrusted-root", "", "sha256", None)
    make_authority(top, "rsa", "root", "tsa", rsa, "sha256", "sha1, sha256, sha384, sha512", "")
    make_authority(top, "rsa-noeku", "root", "noeku", rsa, "sha256", "sha1, sha256", "")
    make_authority(top, "rsa-untrusted", "untrusted-root", "tsa", rsa, "sha256", "sha1, sha256", "")
    make_authority(top, "rsa-expired", "root", "tsa", rsa, "sha256", "sha1, sha256", "", days="1",
                   prefix=("faketime", "-f", "-3d"))
    make_leaf(top, "root", "tls", "127.0.0.1", "tls", rsa, None)
    gost = ["-algorithm", "gost2012_256", "-pkeyopt", "paramset:A"]
    env = dict(os.environ, OPENSSL_CONF=os.path.join(top, "gost-engine.cnf"))
    with open(env["OPENSSL_CONF"], "w") as f:
        f.write(GOST_ENGINE + EXT)
    try:
        make_root(top, "gost-root", gost, env)
        make_crl(top, "gost-root", GOST_ENGINE, "md_gost12_256", env)
    except RuntimeError:
        return  # no GOST engine: RSA authorities only
    make_authority(top, "gost", "gost-root", "tsa", gost, "md_gost12_256", "md_gost94, md_gost12_256, sha256, sha1",
                   GOST_ENGINE)


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port-file", help="where the port goes once the server accepts connections")
    p.add_argument("--dir", required=True, help="the folder of the authorities")
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="serve HTTPS with this certificate and key")
    p.add_argument("--make", action="store_true", help="make every authority in --dir, then end")
    p.add_argument("--make-rsa", action="store_true", help="make the RSA root, its CRL and \"rsa\" in --dir, then end")
    ARGS = p.parse_args()
    if ARGS.make or ARGS.make_rsa:
        (make if ARGS.make else make_rsa)(ARGS.dir)
        return
    if not ARGS.port_file:
        p.error("the server needs --port-file")
    srv = Server(("127.0.0.1", 0), Handler)
    if ARGS.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.tls[0], ARGS.tls[1])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, ARGS.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
