#!/usr/bin/env python3
"""Helpers of the store index's tests.

  index_layout.py fillers TEMPLATE.der N OUT.pem DIR K
      N certificates: the template's (serial number 5A5A5A5A5A5A5A5A, subject and issuer
      "CN=Layout Filler QQQQQQ") with the serial number and the subject's digits changed to the
      certificate's number (1 to N), so that each has a subject of its own (their signatures do not
      verify). The first K are put in the folder DIR as a store names them ("<SHA-1>.cer"), the
      others in one PEM file.
  index_layout.py first-layout STORE
      Rewrites the index of the store folder STORE as a release that knows only its first layout
      writes it: 256 parts by the first byte of the subject's hash, a head without their number,
      its digest of the listing the SHA-1 of the sorted thumbprints.
  index_layout.py rewrite STORE text OLD NEW
  index_layout.py rewrite STORE thumb HEX OLD NEW
  index_layout.py rewrite STORE grown OLD NEW
      Rewrites rows of the index of STORE (a head that names its parts) as a hand would, every part
      hashed again and the head made to name the new hashes, so that the index holds together: OLD
      replaced by NEW in the rows' texts, or only in the row of the certificate HEX, which is given
      another thumbprint too (its last byte changed); "grown" also adds to each part more bytes
      than its rows could ever need (zeros after them).
"""
import hashlib
import os
import struct
import sys


def fillers(template_path, count, out_path, folder, in_folder):
    with open(template_path, "rb") as f:
        template = f.read()
    serial = bytes.fromhex("5a5a5a5a5a5a5a5a")
    at = template.index(serial)
    name = template.index(b"QQQQQQ", template.index(b"QQQQQQ") + 1)  # the subject's, after the issuer's
    with open(out_path, "w") as out:
        for i in range(1, count + 1):
            der = template[:at + 1] + i.to_bytes(7, "big") + template[at + 8:]
            der = der[:name] + b"%06d" % i + der[name + 6:]
            if i <= in_folder:
                with open(os.path.join(folder, hashlib.sha1(der).hexdigest().upper() + ".cer"), "wb") as f:
                    f.write(der)
                continue
            b64 = __import__("base64").b64encode(der).decode()
            out.write("-----BEGIN CERTIFICATE-----\n")
            out.write("\n".join(b64[k:k + 64] for k in range(0, len(b64), 64)))
            out.write("\n-----END CERTIFICATE-----\n")


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            sys.exit("index_layout: a file of the index ends short")
        piece = self.data[self.at:self.at + n]
        self.at += n
        return piece

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]


def first_layout(store):
    with open(os.path.join(store, "index"), "rb") as f:
        r = Reader(f.read())
    if r.take(8) not in (b"SGMIDXH2", b"SGMIDXH3"):
        sys.exit("index_layout: not a head that names its number of parts")
    r.u32()  # the layout's bits
    count = r.u32()
    r.take(20)  # the digest, made again below as that release makes it
    unknown = [r.take(20) for _ in range(r.u32())]
    parts = [(r.u32(), r.u32(), r.take(20)) for _ in range(r.u32())]
    rows = []  # (thumbprint, subject hash, the row's bytes)
    for k, _, _ in parts:
        with open(os.path.join(store, "index-%02X" % k), "rb") as f:
            p = Reader(f.read())
        p.take(16)
        while p.at < len(p.data):
            start = p.at
            thumb, subject = p.take(20), p.take(20)
            p.take(1)
            p.take(p.u32())
            p.take(p.u32())
            rows.append((thumb, subject, p.data[start:p.at]))
    for name in os.listdir(store):
        if name.startswith("index-"):
            os.remove(os.path.join(store, name))
    # That release's digest of the listing: the SHA-1 of its thumbprints, sorted, one after the other.
    digest = hashlib.sha1(b"".join(sorted([thumb for thumb, _, _ in rows] + unknown))).digest()
    groups = {}
    for thumb, subject, raw in sorted(rows):
        groups.setdefault(subject[0], []).append(raw)
    head = b"SGMIDXH1" + struct.pack("<I", count) + digest + struct.pack("<I", len(unknown)) + b"".join(unknown)
    head += struct.pack("<I", len(groups))
    for k in sorted(groups):
        part = b"SGMIDXP1" + struct.pack("<II", k, len(groups[k])) + b"".join(groups[k])
        with open(os.path.join(store, "index-%02X" % k), "wb") as f:
            f.write(part)
        head += struct.pack("<II", k, len(groups[k])) + hashlib.sha1(part).digest()
    with open(os.path.join(store, "index"), "wb") as f:
        f.write(head)


def rewrite(store, how, *args):
    with open(os.path.join(store, "index"), "rb") as f:
        head = f.read()
    r = Reader(head)
    magic = r.take(8)
    if magic not in (b"SGMIDXH2", b"SGMIDXH3"):
        sys.exit("index_layout: not a head that names its number of parts")
    bits, count, digest = r.u32(), r.u32(), r.take(20)
    unknown = [r.take(20) for _ in range(r.u32())]
    parts = [(r.u32(), r.u32(), r.take(20)) for _ in range(r.u32())]
    out = magic + struct.pack("<II", bits, count) + digest + struct.pack("<I", len(unknown)) + b"".join(unknown)
    out += struct.pack("<I", len(parts))
    for k, n, _ in parts:
        path = os.path.join(store, "index-%02X" % k)
        with open(path, "rb") as f:
            p = Reader(f.read())
        p.take(16)
        rows = []
        while p.at < len(p.data):
            thumb, subject, flags = p.take(20), p.take(20), p.take(1)
            texts = [p.take(p.u32()), p.take(p.u32())]
            mine = how in ("text", "grown") or thumb == bytes.fromhex(args[0])
            if how == "thumb" and mine:
                thumb = thumb[:19] + bytes([thumb[19] ^ 1])
            if mine:
                texts = [t.replace(args[-2].encode(), args[-1].encode()) for t in texts]
            rows.append((thumb, subject, flags, texts))
        part = b"SGMIDXP1" + struct.pack("<II", k, len(rows))
        for thumb, subject, flags, texts in sorted(rows):
            part += thumb + subject + flags + b"".join(struct.pack("<I", len(t)) + t for t in texts)
        if how == "grown":  # past the most a row can hold: 49 bytes and two texts of 4 KiB
            part += bytes(16 + len(rows) * (49 + 2 * 4096))
        with open(path, "wb") as f:
            f.write(part)
        out += struct.pack("<II", k, n) + hashlib.sha1(part).digest()
    with open(os.path.join(store, "index"), "wb") as f:
        f.write(out)


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "fillers":
        fillers(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6]))
    elif len(sys.argv) == 3 and sys.argv[1] == "first-layout":
        first_layout(sys.argv[2])
    elif len(sys.argv) == {"text": 6, "grown": 6, "thumb": 7}.get(sys.argv[3] if len(sys.argv) > 3 else "") and sys.argv[1] == "rewrite":
        rewrite(sys.argv[2], sys.argv[3], *sys.argv[4:])
    else:
        sys.exit(__doc__)
