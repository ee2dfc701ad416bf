#!/usr/bin/env python3
"""Messages and certificates in forms other encoders write and openssl does not make on its own.

  odd-time MESSAGE KEY OUT   an openssl-signed DER message (one RSA signer, SHA-256) whose signing
                             time holds an OCTET STRING instead of a time, signed again over the
                             changed attributes, so the signature still checks out
  no-dsa-params CERT KEY OUT a DSA certificate (DER) without domain parameters in its key,
                             signed again with its issuer's DSA KEY (dsaWithSHA256)
  odd-stamp MESSAGE OUT      an openssl-signed DER message (one signer, no unsigned attributes)
                             with a signature time stamp attribute holding an OCTET STRING
  first-signer-kept BEFORE AFTER
                             exits 0 when the first SignerInfo of the DER message BEFORE appears
                             byte for byte in AFTER
  lengths MESSAGE            prints "indefinite" when any element of the BER message has an
                             indefinite length, else "definite"
  edit-kept BEFORE AFTER [all|first|none]
                             exits 0 when every (or the first, or no) SignerInfo of the signed
                             message BEFORE (BER) is in AFTER byte for byte, the content octets
                             are the same, as one OCTET STRING, and AFTER has definite lengths only
  py-sign CERT KEY IN OUT der|pem, py-encrypt CERT IN OUT, py-decrypt CERT KEY IN OUT,
  py-certs MESSAGE           Python cryptography's PKCS #7 functions: a signed message (SHA-256),
                             an enveloped one (DER), the content of an enveloped DER message, the
                             number of certificates of a DER signed message
"""
import subprocess
import sys


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        size = n.to_bytes((n.bit_length() + 7) // 8, 'big')
        head = bytes([0x80 | len(size)]) + size
    return bytes([tag]) + head + content


def read(data, at):
    """(tag, content start, end) of the element at `at`."""
    tag, first = data[at], data[at + 1]
    if first < 0x80:
        return tag, at + 2, at + 2 + first
    k = first & 0x7F
    n = int.from_bytes(data[at + 2:at + 2 + k], 'big')
    return tag, at + 2 + k, at + 2 + k + n


def items(data, start, end):
    out = []
    while start < end:
        tag, c, e = read(data, start)
        out.append((tag, start, c, e))
        start = e
    return out


def sign(key, digest, data):
    return subprocess.run(['openssl', 'dgst', '-' + digest, '-sign', key], input=data, capture_output=True,
                          check=True).stdout


def odd_time(message, key, out):
    d = bytearray(open(message, 'rb').read())
    time_attr = bytes.fromhex('06092a864886f70d010905310f170d')
    i = d.find(time_attr)
    assert i > 0 and d.find(time_attr, i + 1) < 0, 'one UTCTime signing time'
    d[i + len(time_attr) - 2] = 0x04  # same length, another type
    # The signed attributes: [0] IMPLICIT SET OF, content type (the shortest) first.
    first = d.find(bytes.fromhex('301806092a864886f70d010903'))
    start = next(s for s in (first - 2, first - 3, first - 4) if d[s] == 0xA0)
    _, c, e = read(d, start)
    signature = sign(key, 'sha256', b'\x31' + bytes(d[start + 1:e]))
    assert d[-260:-256] == b'\x04\x82\x01\x00' and len(signature) == 256, 'a 2048-bit RSA signature at the end'
    d[-256:] = signature
    open(out, 'wb').write(bytes(d))


def no_dsa_params(cert, key, out):
    d = open(cert, 'rb').read()
    _, c, e = read(d, 0)
    tbs_tag, tbs_c, tbs_e = read(d, c)
    fields = items(d, tbs_c, tbs_e)
    # version, serial, signature, issuer, validity, subject, subjectPublicKeyInfo, ...
    spki = fields[6]
    alg, bits = items(d, spki[2], spki[3])
    oid = items(d, alg[2], alg[3])[0]
    new_spki = tlv(0x30, tlv(0x30, d[oid[1]:oid[3]]) + d[bits[1]:bits[3]])
    dsa_sha256 = tlv(0x30, bytes.fromhex('0609608648016503040302'))
    parts = [d[f[1]:f[3]] for f in fields]
    parts[2] = dsa_sha256
    parts[6] = new_spki
    tbs = tlv(0x30, b''.join(parts))
    signature = sign(key, 'sha256', tbs)
    open(out, 'wb').write(tlv(0x30, tbs + dsa_sha256 + tlv(0x03, b'\x00' + signature)))


def odd_stamp(message, out):
    d = open(message, 'rb').read()
    _, c, e = read(d, 0)
    oid, explicit = items(d, c, e)
    _, sc, se = read(d, explicit[2])
    fields = items(d, sc, se)
    signer_infos = fields[-1]
    signer = items(d, signer_infos[2], signer_infos[3])
    assert len(signer) == 1 and items(d, signer[0][2], signer[0][3])[-1][0] == 0x04, 'one signer, no unsigned attributes'
    stamp = tlv(0x30, bytes.fromhex('060b2a864886f70d010910020e') + tlv(0x31, tlv(0x04, b'abc')))
    new_signer = tlv(0x30, d[signer[0][2]:signer[0][3]] + tlv(0xA1, stamp))
    signed_data = tlv(0x30, b''.join(d[f[1]:f[3]] for f in fields[:-1]) + tlv(0x31, new_signer))
    open(out, 'wb').write(tlv(0x30, d[oid[1]:oid[3]] + tlv(0xA0, signed_data)))


def first_signer_kept(before, after):
    d = open(before, 'rb').read()
    _, c, e = read(d, 0)                 # ContentInfo
    explicit = items(d, c, e)[1]         # [0] EXPLICIT SignedData
    _, sc, se = read(d, explicit[2])
    signer_infos = items(d, sc, se)[-1]  # the SET OF SignerInfo comes last
    first = items(d, signer_infos[2], signer_infos[3])[0]
    sys.exit(0 if d[first[1]:first[3]] in open(after, 'rb').read() else 1)


def ber(data, at):
    """(tag, content start, content end, element end, indefinite) of the BER element at `at`."""
    tag, first = data[at], data[at + 1]
    if first == 0x80:
        c = at + 2
        e = c
        while data[e:e + 2] != b'\x00\x00':
            e = ber(data, e)[3]
        return tag, c, e, e + 2, True
    _, c, e = read(data, at)
    return tag, c, e, e, False


def ber_items(data, start, end):
    out = []
    while start < end:
        item = ber(data, start)
        out.append((start,) + item)
        start = item[3]
    return out


def any_indefinite(data, start, end):
    for at, tag, c, e, _, indefinite in ber_items(data, start, end):
        if indefinite or (tag & 0x20 and any_indefinite(data, c, e)):
            return True
    return False


def lengths(message):
    d = open(message, 'rb').read()
    print('indefinite' if any_indefinite(d, 0, len(d)) else 'definite')


def octets(data, at):
    """The octets of an OCTET STRING, primitive or constructed."""
    _, tag, c, e, _, _ = ber_items(data, at, ber(data, at)[3])[0]
    if not tag & 0x20:
        return data[c:e]
    return b''.join(octets(data, i[0]) for i in ber_items(data, c, e))


def signed_parts(d):
    """(the SignerInfos' encodings, the content octets, whether the content is one primitive
    OCTET STRING) of a signed message."""
    _, _, c, e, _, _ = ber_items(d, 0, len(d))[0]
    explicit = ber_items(d, c, e)[1]
    signed = ber_items(d, explicit[2], explicit[3])[0]
    fields = ber_items(d, signed[2], signed[3])
    encap = ber_items(d, fields[2][2], fields[2][3])
    content, primitive = b'', True
    if len(encap) > 1:
        element = ber_items(d, encap[1][2], encap[1][3])[0]
        content, primitive = octets(d, element[0]), not element[1] & 0x20
    signer_infos = fields[-1]
    return [d[i[0]:i[4]] for i in ber_items(d, signer_infos[2], signer_infos[3])], content, primitive


def edit_kept(before, after, signers='all'):
    b = open(before, 'rb').read()
    a = open(after, 'rb').read()
    signers_before, content_before, _ = signed_parts(b)
    signers_before = {'all': signers_before, 'first': signers_before[:1], 'none': []}[signers]
    signers_after, content_after, one_string = signed_parts(a)
    problems = [what for what, bad in (
        ('a signer changed', any(s not in signers_after for s in signers_before)),
        ('the content changed', content_before != content_after),
        ('the content is not one OCTET STRING', not one_string),
        ('indefinite lengths left', any_indefinite(a, 0, len(a)))) if bad]
    print(', '.join(problems) or 'kept')
    sys.exit(1 if problems else 0)


def py_load(cert, key):
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    return (x509.load_pem_x509_certificate(open(cert, 'rb').read()),
            serialization.load_pem_private_key(open(key, 'rb').read(), None))


def py_sign(cert, key, data, out, form):
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.serialization import pkcs7
    c, k = py_load(cert, key)
    encoding = serialization.Encoding.DER if form == 'der' else serialization.Encoding.PEM
    builder = pkcs7.PKCS7SignatureBuilder().set_data(open(data, 'rb').read()).add_signer(c, k, hashes.SHA256())
    open(out, 'wb').write(builder.sign(encoding, [pkcs7.PKCS7Options.Binary]))


def py_encrypt(cert, data, out):
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.serialization import pkcs7
    c = x509.load_pem_x509_certificate(open(cert, 'rb').read())
    builder = pkcs7.PKCS7EnvelopeBuilder().set_data(open(data, 'rb').read()).add_recipient(c)
    open(out, 'wb').write(builder.encrypt(serialization.Encoding.DER, [pkcs7.PKCS7Options.Binary]))


def py_decrypt(cert, key, message, out):
    from cryptography.hazmat.primitives.serialization import pkcs7
    c, k = py_load(cert, key)
    try:
        content = pkcs7.pkcs7_decrypt_der(open(message, 'rb').read(), c, k, [])
    except ValueError as e:
        print('refused:', e)
        sys.exit(1)
    open(out, 'wb').write(content)


def py_certs(message):
    from cryptography.hazmat.primitives.serialization import pkcs7
    print(len(pkcs7.load_der_pkcs7_certificates(open(message, 'rb').read())))


if __name__ == '__main__':
    {'odd-time': odd_time, 'no-dsa-params': no_dsa_params, 'odd-stamp': odd_stamp,
     'first-signer-kept': first_signer_kept, 'lengths': lengths, 'edit-kept': edit_kept,
     'py-sign': py_sign, 'py-encrypt': py_encrypt, 'py-decrypt': py_decrypt,
     'py-certs': py_certs}[sys.argv[1]](*sys.argv[2:])
