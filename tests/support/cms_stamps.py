"""Takes the time stamps out of a signed message (BER or DER, definite or indefinite lengths), so
openssl can check them: for signer 0 (or the signer given), writes <out>/signature.bin (the signature value),
<out>/content.tst (the token of the content time-stamp attribute, when there is one) and
<out>/signature.tst (the token of the signature time-stamp attribute, when there is one), and
prints the names written. Usage: cms_stamps.py <message.der> <out folder> [signer index]
"""

import os
import sys

CONTENT_STAMP = bytes.fromhex("2a864886f70d0109100214")
SIGNATURE_STAMP = bytes.fromhex("2a864886f70d010910020e")


def read(data, pos):
    """(tag, content start, content end, element end) of the element at pos."""
    tag = data[pos]
    pos += 1
    n = data[pos]
    pos += 1
    if n == 0x80:
        start = pos
        while data[pos] != 0 or data[pos + 1] != 0:
            pos = read(data, pos)[3]
        return tag, start, pos, pos + 2
    if n & 0x80:
        count = n & 0x7F
        n = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    return tag, pos, pos + n, pos + n


def children(data, start, end):
    out = []
    while start < end and not (data[start] == 0 and data[start + 1] == 0):
        e = read(data, start)
        out.append(e)
        start = e[3]
    return out


def octets(data, e):
    """The bytes of an OCTET STRING, primitive or constructed."""
    tag, s, c, _ = e
    if tag == 0x04:
        return data[s:c]
    return b"".join(octets(data, x) for x in children(data, s, c))


def main():
    data = open(sys.argv[1], "rb").read()
    out = sys.argv[2]
    ci = read(data, 0)
    ci_parts = children(data, ci[1], ci[2])
    sd = children(data, ci_parts[1][1], ci_parts[1][2])[0]
    sd_parts = children(data, sd[1], sd[2])
    signer_infos = sd_parts[-1]
    si = children(data, signer_infos[1], signer_infos[2])[int(sys.argv[3]) if len(sys.argv) > 3 else 0]
    fields = children(data, si[1], si[2])
    written = []
    signed = next((f for f in fields if f[0] == 0xA0), None)
    unsigned = next((f for f in fields if f[0] == 0xA1), None)
    signature = [f for f in fields if f[0] == 0x04 or f[0] == 0x24][0]
    with open(os.path.join(out, "signature.bin"), "wb") as f:
        f.write(octets(data, signature))
    written.append("signature.bin")
    for attrs, oid, name in ((signed, CONTENT_STAMP, "content.tst"), (unsigned, SIGNATURE_STAMP, "signature.tst")):
        if attrs is None:
            continue
        for _, s, c, _ in children(data, attrs[1], attrs[2]):
            parts = children(data, s, c)
            if data[parts[0][1]:parts[0][2]] != oid:
                continue
            token = children(data, parts[1][1], parts[1][2])[0]
            with open(os.path.join(out, name), "wb") as f:
                f.write(data[parts[1][1]:token[3]])
            written.append(name)
    print(" ".join(written))


if __name__ == "__main__":
    main()
