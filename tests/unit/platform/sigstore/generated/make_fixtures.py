#!/usr/bin/env python3
"""Writes the generated Sigstore fixtures beside this script: a test trusted root (a Fulcio-like CA
with an intermediate, a CT log, two Rekor logs, one ECDSA P-256 with inclusion promises and one
Ed25519 in the Rekor v2 style, and a timestamp authority), a few variants of that root, and bundles
over artifact.txt: good ones, and one for each refusal the verifier makes.

Every bundle is consistent except for the one fault its name says, so that the refusal it meets is
that fault's. RFC 3161 timestamps come from `openssl ts`, which stamps the current time, so every
fixture is built around the moment the script runs.

The output is committed, so the tests need neither `cryptography` nor `openssl ts` and CI stays
fast; run this again after changing it (every key is new each time, so every file changes).
Run from the repository root:  .venv/bin/python tests/unit/platform/sigstore/generated/make_fixtures.py
"""
import base64
import datetime
import hashlib
import json
import subprocess
import tempfile
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa, padding
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID, ObjectIdentifier

OUT = Path(__file__).resolve().parent
NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
T = int(NOW.timestamp())
IDENTITY = "https://github.com/example/project/.github/workflows/release.yml@refs/tags/v1.2.3"
ISSUER = "https://token.actions.githubusercontent.com"
ARTIFACT = b"the bytes a release ships\n"
SCT_OID = ObjectIdentifier("1.3.6.1.4.1.11129.2.4.2")
ISSUER_V1_OID = ObjectIdentifier("1.3.6.1.4.1.57264.1.1")
ISSUER_V2_OID = ObjectIdentifier("1.3.6.1.4.1.57264.1.8")
IN_TOTO = "application/vnd.in-toto+json"
MEDIA = {
    "0.1": "application/vnd.dev.sigstore.bundle+json;version=0.1",
    "0.2": "application/vnd.dev.sigstore.bundle+json;version=0.2",
    "0.3": "application/vnd.dev.sigstore.bundle.v0.3+json",
    "0.3-alt": "application/vnd.dev.sigstore.bundle+json;version=0.3",
}


def b64(data):
    return base64.b64encode(data).decode()


def sha256(data):
    return hashlib.sha256(data).digest()


def canonical(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":")).encode()


def rfc3339(when):
    return when.strftime("%Y-%m-%dT%H:%M:%SZ")


def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def der(tag, content):
    return bytes([tag]) + der_length(len(content)) + content


def spki(public_key):
    return public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def sign(key, data):
    if isinstance(key, ed25519.Ed25519PrivateKey):
        return key.sign(data)
    if isinstance(key, rsa.RSAPrivateKey):
        return key.sign(data, padding.PKCS1v15(), hashes.SHA256())
    digest = {256: hashes.SHA256(), 384: hashes.SHA384()}[key.curve.key_size]
    return key.sign(data, ec.ECDSA(digest))


def ca_hash(key):
    return hashes.SHA384() if isinstance(key, ec.EllipticCurvePrivateKey) and key.curve.key_size == 384 else hashes.SHA256()


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "zezoruzi test"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def ca_certificate(key, common_name, issuer=None, issuer_key=None, path_length=1, eku=None):
    issuer_name = issuer.subject if issuer else name(common_name)
    builder = (x509.CertificateBuilder()
               .subject_name(name(common_name)).issuer_name(issuer_name)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(NOW - datetime.timedelta(days=400))
               .not_valid_after(NOW + datetime.timedelta(days=3650)))
    if eku is None:
        builder = (builder.add_extension(x509.BasicConstraints(ca=True, path_length=path_length), critical=True)
                   .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True))
    else:
        builder = (builder.add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), critical=True)
                   .add_extension(x509.ExtendedKeyUsage(eku), critical=True))
    builder = builder.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    signer = issuer_key or key
    return builder.sign(signer, ca_hash(signer))


class CtLog:
    def __init__(self, url):
        self.url = url
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.log_id = sha256(spki(self.key.public_key()))

    def sct(self, tbs, issuer_certificate, tamper=False):
        timestamp = T * 1000 - 60_000
        issuer_key_hash = sha256(spki(issuer_certificate.public_key()))
        entry = issuer_key_hash + len(tbs).to_bytes(3, "big") + tbs
        signed = b"\x00\x00" + timestamp.to_bytes(8, "big") + b"\x00\x01" + entry + b"\x00\x00"
        if tamper:
            signed = signed.replace(b"\x00\x01" + issuer_key_hash, b"\x00\x01" + sha256(b"another issuer"))
        signature = sign(self.key, signed)
        body = (b"\x00" + self.log_id + timestamp.to_bytes(8, "big") + b"\x00\x00" + b"\x04\x03"
                + len(signature).to_bytes(2, "big") + signature)
        return len(body).to_bytes(2, "big") + body


class Fulcio:
    def __init__(self):
        self.root_key = ec.generate_private_key(ec.SECP384R1())
        self.root = ca_certificate(self.root_key, "test fulcio root")
        self.key = ec.generate_private_key(ec.SECP384R1())
        self.intermediate = ca_certificate(self.key, "test fulcio intermediate", self.root, self.root_key, 0)

    def leaf(self, key, ctlogs, *, sans=None, issuer_v2=ISSUER, issuer_v1=ISSUER, eku=True,
             not_before=None, not_after=None, sct_tamper=False, issuer_v2_raw=None, ca=None):
        ca_cert, ca_key = ca or (self.intermediate, self.key)
        sans = sans if sans is not None else [x509.UniformResourceIdentifier(IDENTITY)]
        builder = (x509.CertificateBuilder()
                   .subject_name(x509.Name([])).issuer_name(ca_cert.subject)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(not_before or NOW - datetime.timedelta(minutes=5))
                   .not_valid_after(not_after or NOW + datetime.timedelta(minutes=5))
                   .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), critical=True))
        if eku:
            builder = builder.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), critical=False)
        builder = builder.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        if sans:
            builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=True)
        if issuer_v1 is not None:
            builder = builder.add_extension(x509.UnrecognizedExtension(ISSUER_V1_OID, issuer_v1.encode()), critical=False)
        if issuer_v2_raw is not None:
            builder = builder.add_extension(x509.UnrecognizedExtension(ISSUER_V2_OID, issuer_v2_raw), critical=False)
        elif issuer_v2 is not None:
            builder = builder.add_extension(
                x509.UnrecognizedExtension(ISSUER_V2_OID, der(0x0C, issuer_v2.encode())), critical=False)
        if ctlogs:
            # The CT log signs the certificate as it is without the SCT list, which comes last.
            precertificate = builder.sign(ca_key, ca_hash(ca_key))
            scts = b"".join(log.sct(precertificate.tbs_certificate_bytes, ca_cert, sct_tamper) for log in ctlogs)
            sct_list = len(scts).to_bytes(2, "big") + scts
            builder = builder.add_extension(x509.UnrecognizedExtension(SCT_OID, der(0x04, sct_list)), critical=False)
        return builder.sign(ca_key, ca_hash(ca_key))


class Tsa:
    def __init__(self, common_name="test tsa"):
        self.root_key = ec.generate_private_key(ec.SECP256R1())
        self.root = ca_certificate(self.root_key, common_name + " root", path_length=0)
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.cert = ca_certificate(self.key, common_name, self.root, self.root_key,
                                   eku=[ExtendedKeyUsageOID.TIME_STAMPING])

    def stamp(self, data):
        with tempfile.TemporaryDirectory() as tmp:
            d = Path(tmp)
            (d / "data").write_bytes(data)
            (d / "tsa.pem").write_bytes(self.cert.public_bytes(serialization.Encoding.PEM))
            (d / "tsa.key").write_bytes(self.key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
            (d / "serial").write_text("01\n")
            (d / "ts.cnf").write_text(
                "[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\nserial = ./serial\nsigner_digest = sha256\n"
                "default_policy = 1.3.6.1.4.1.57264.2\ndigests = sha256, sha384, sha512\naccuracy = secs:1\n"
                "ess_cert_id_alg = sha256\n")
            subprocess.run(["openssl", "ts", "-query", "-data", "data", "-sha256", "-cert", "-no_nonce", "-out", "q.tsq"],
                           cwd=d, check=True, capture_output=True)
            subprocess.run(["openssl", "ts", "-reply", "-config", "ts.cnf", "-queryfile", "q.tsq", "-signer", "tsa.pem",
                            "-inkey", "tsa.key", "-out", "r.tsr"], cwd=d, check=True, capture_output=True)
            return (d / "r.tsr").read_bytes()


def merkle_root(hashes_):
    if len(hashes_) == 1:
        return hashes_[0]
    k = 1
    while k * 2 < len(hashes_):
        k *= 2
    return sha256(b"\x01" + merkle_root(hashes_[:k]) + merkle_root(hashes_[k:]))


def merkle_path(index, hashes_):
    if len(hashes_) == 1:
        return []
    k = 1
    while k * 2 < len(hashes_):
        k *= 2
    if index < k:
        return merkle_path(index, hashes_[:k]) + [merkle_root(hashes_[k:])]
    return merkle_path(index - k, hashes_[k:]) + [merkle_root(hashes_[:k])]


class Rekor:
    TREE_SIZE = 7
    INDEX = 5  # the entry's index in this shard's tree
    SHARD_START = 1000

    def __init__(self, url, origin, signer, v2):
        self.url, self.origin, self.signer, self.v2 = url, origin, signer, v2
        if v2:
            self.key = ed25519.Ed25519PrivateKey.generate()
            raw = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
            self.log_id = sha256(origin.encode() + b"\n\x01" + raw)
        else:
            self.key = ec.generate_private_key(ec.SECP256R1())
            self.log_id = sha256(spki(self.key.public_key()))

    def checkpoint(self, size, root, key=None):
        note = f"{self.origin}\n{size}\n{b64(root)}\n"
        signature = sign(key or self.key, note.encode())
        return f"{note}\n\u2014 {self.signer} {b64(self.log_id[:4] + signature)}\n"

    def entry(self, body, kind, version, *, promise=True, proof=True, proof_tamper=None, checkpoint_tamper=None,
              log_id=None):
        leaves = [sha256(b"\x00" + f"another entry {i}".encode()) for i in range(self.TREE_SIZE)]
        leaves[self.INDEX] = sha256(b"\x00" + body)
        log_index = self.SHARD_START + self.INDEX
        entry = {"logIndex": str(log_index), "logId": {"keyId": b64(log_id or self.log_id)},
                 "kindVersion": {"kind": kind, "version": version}}
        if not self.v2:
            entry["integratedTime"] = str(T)
        if promise and not self.v2:
            promised = canonical({"body": b64(body), "integratedTime": T, "logID": self.log_id.hex(),
                                  "logIndex": log_index})
            entry["inclusionPromise"] = {"signedEntryTimestamp": b64(sign(self.key, promised))}
        if proof:
            root = merkle_root(leaves)
            path = merkle_path(self.INDEX, leaves)
            if proof_tamper == "hash":
                path[0] = sha256(b"not the sibling")
            checkpoint_root, checkpoint_key = root, None
            if checkpoint_tamper == "root":
                checkpoint_root = sha256(b"another tree")
            if checkpoint_tamper == "signature":
                checkpoint_key = ed25519.Ed25519PrivateKey.generate() if self.v2 else ec.generate_private_key(ec.SECP256R1())
            entry["inclusionProof"] = {
                "logIndex": str(self.INDEX), "rootHash": b64(root), "treeSize": str(self.TREE_SIZE),
                "hashes": [b64(h) for h in path],
                "checkpoint": {"envelope": self.checkpoint(self.TREE_SIZE, checkpoint_root, checkpoint_key)}}
        entry["canonicalizedBody"] = b64(body)
        return entry


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def cert_der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def key_details(cert):
    key = cert.public_key()
    if isinstance(key, ec.EllipticCurvePublicKey):
        return {256: "PKIX_ECDSA_P256_SHA_256", 384: "PKIX_ECDSA_P384_SHA_384"}[key.curve.key_size]
    return "PKIX_RSA_PKCS1V15_2048_SHA256"


def body_for(kind, *, payload_type, payload, signature, cert, digest):
    def hex_hash(data):
        return {"algorithm": "sha256", "value": hashlib.sha256(data).hexdigest()}

    if kind == "intoto 0.0.2":
        envelope = {"payloadType": payload_type,
                    "signatures": [{"publicKey": b64(pem(cert)), "sig": b64(b64(signature).encode())}]}
        spec = {"content": {"envelope": envelope, "hash": hex_hash(canonical(envelope)), "payloadHash": hex_hash(payload)}}
    elif kind == "dsse 0.0.1":
        spec = {"envelopeHash": hex_hash(payload + signature), "payloadHash": hex_hash(payload),
                "signatures": [{"signature": b64(signature), "verifier": b64(pem(cert))}]}
    elif kind == "dsse 0.0.2":
        spec = {"dsseV002": {"payloadHash": {"algorithm": "SHA2_256", "digest": b64(sha256(payload))},
                             "signatures": [{"content": b64(signature), "verifier": {
                                 "keyDetails": key_details(cert), "x509Certificate": {"rawBytes": b64(cert_der(cert))}}}]}}
    elif kind == "hashedrekord 0.0.1":
        spec = {"data": {"hash": {"algorithm": "sha256", "value": digest.hex()}},
                "signature": {"content": b64(signature), "publicKey": {"content": b64(pem(cert))}}}
    elif kind == "hashedrekord 0.0.2":
        spec = {"hashedRekordV002": {"data": {"algorithm": "SHA2_256", "digest": b64(digest)},
                                     "signature": {"content": b64(signature), "verifier": {
                                         "keyDetails": key_details(cert),
                                         "x509Certificate": {"rawBytes": b64(cert_der(cert))}}}}}
    else:  # a kind the verifier does not read
        spec = {"anything": True}
    name_, version = kind.split(" ")
    return canonical({"apiVersion": version, "kind": name_, "spec": spec})


def statement(subjects):
    return canonical({"_type": "https://in-toto.io/Statement/v1", "subject": subjects,
                      "predicateType": "https://slsa.dev/provenance/v1", "predicate": {"buildType": "test"}})


def pae(payload_type, payload):
    return b"DSSEv1 %d %s %d %s" % (len(payload_type), payload_type.encode(), len(payload), payload)


def root_document(fulcio, ctlog, rekor, rekor_v2, tsa, edit=None):
    def log(url, key_, log_id, details, start, end=None):
        valid = {"start": rfc3339(start)}
        if end:
            valid["end"] = rfc3339(end)
        return {"baseUrl": url, "hashAlgorithm": "SHA2_256",
                "publicKey": {"rawBytes": b64(spki(key_.public_key())), "keyDetails": details, "validFor": valid},
                "logId": {"keyId": b64(log_id)}}

    def authority(uri, chain, start, end=None):
        valid = {"start": rfc3339(start)}
        if end:
            valid["end"] = rfc3339(end)
        return {"subject": {"organization": "zezoruzi test", "commonName": uri}, "uri": uri,
                "certChain": {"certificates": [{"rawBytes": b64(cert_der(c))} for c in chain]}, "validFor": valid}

    year_ago = NOW - datetime.timedelta(days=365)
    doc = {
        "mediaType": "application/vnd.dev.sigstore.trustedroot+json;version=0.1",
        "tlogs": [log(rekor.url, rekor.key, rekor.log_id, "PKIX_ECDSA_P256_SHA_256", year_ago),
                  log(rekor_v2.url, rekor_v2.key, rekor_v2.log_id, "PKIX_ED25519", year_ago)],
        "certificateAuthorities": [authority("https://fulcio.test", [fulcio.intermediate, fulcio.root], year_ago)],
        "ctlogs": [log(ctlog.url, ctlog.key, ctlog.log_id, "PKIX_ECDSA_P256_SHA_256", year_ago)],
        "timestampAuthorities": [authority("https://tsa.test", [tsa.cert, tsa.root], year_ago)],
    }
    if edit:
        edit(doc)
    return json.dumps(doc, indent=2) + "\n"


class World:
    def __init__(self):
        self.fulcio = Fulcio()
        self.ctlog = CtLog("https://ct.test")
        self.rekor = Rekor("https://rekor.test", "rekor.test - 1", "rekor.test", v2=False)
        self.rekor_v2 = Rekor("https://log2025.rekor.test", "log2025.rekor.test", "log2025.rekor.test", v2=True)
        self.tsa = Tsa()
        self.leaf_key = ec.generate_private_key(ec.SECP256R1())
        self.leaf = self.fulcio.leaf(self.leaf_key, [self.ctlog])

    def bundle(self, *, media="0.3", cert_form=None, leaf=None, leaf_key=None, log="v1", kind="intoto 0.0.2",
               promise=True, proof=True, stamps=(), content="dsse", payload_type=IN_TOTO, subjects=None,
               extra_signatures=0, body_payload=None, body_cert=None, sign_payload=None, entries=1,
               proof_tamper=None, checkpoint_tamper=None, log_id=None, drop=None, stamp_data=None):
        leaf = leaf or self.leaf
        leaf_key = leaf_key or self.leaf_key
        rekor = self.rekor_v2 if log == "v2" else self.rekor
        digest = sha256(ARTIFACT)
        if content == "dsse":
            if subjects is None:
                subjects = [{"name": "artifact.txt", "digest": {"sha256": hashlib.sha256(ARTIFACT).hexdigest()}}]
            payload = statement(subjects)
            signature = sign(leaf_key, pae(payload_type, sign_payload or payload))
        else:
            payload = b""
            signature = sign(leaf_key, ARTIFACT)
        body = body_for(kind, payload_type=payload_type, payload=body_payload or payload, signature=signature,
                        cert=body_cert or leaf, digest=digest)
        kind_name, version = kind.split(" ")
        tlog_entries = [rekor.entry(body, kind_name, version, promise=promise, proof=proof, proof_tamper=proof_tamper,
                                    checkpoint_tamper=checkpoint_tamper, log_id=log_id) for _ in range(entries)]
        material = {}
        cert_form = cert_form or ("certificate" if media.startswith("0.3") else "chain")
        if cert_form in ("certificate", "both"):
            material["certificate"] = {"rawBytes": b64(cert_der(leaf))}
        if cert_form in ("chain", "both"):
            material["x509CertificateChain"] = {"certificates": [{"rawBytes": b64(cert_der(leaf))}]}
        if cert_form == "publicKey":
            material["publicKey"] = {"hint": "a key"}
        material["tlogEntries"] = tlog_entries
        if stamps:
            material["timestampVerificationData"] = {
                "rfc3161Timestamps": [{"signedTimestamp": b64(tsa.stamp(stamp_data or signature))} for tsa in stamps]}
        doc = {"mediaType": MEDIA.get(media, media), "verificationMaterial": material}
        if content == "dsse":
            signatures = [{"sig": b64(signature), "keyid": ""}] * (1 + extra_signatures)
            doc["dsseEnvelope"] = {"payload": b64(payload), "payloadType": payload_type, "signatures": signatures}
        else:
            doc["messageSignature"] = {"messageDigest": {"algorithm": "SHA2_256", "digest": b64(digest)},
                                       "signature": b64(signature)}
        if drop:
            drop(doc)
        return json.dumps(doc, indent=2) + "\n"


def main():
    w = World()
    f = w.fulcio
    files = {}

    later = NOW + datetime.timedelta(days=1)
    earlier = NOW - datetime.timedelta(days=1)

    def set_valid(section, index, start=None, end=None, key=True):
        def edit(doc):
            target = doc[section][index]
            target = (target["publicKey"] if key else target)["validFor"]
            if start:
                target["start"] = rfc3339(start)
            if end:
                target["end"] = rfc3339(end)
        return edit

    def set_field(section, index, path, value):
        def edit(doc):
            target = doc[section][index]
            for p in path[:-1]:
                target = target[p]
            target[path[-1]] = value
        return edit

    roots = {
        "root.json": None,
        "root-ca-expired.json": set_valid("certificateAuthorities", 0, end=earlier, key=False),
        "root-tsa-later.json": set_valid("timestampAuthorities", 0, start=later, key=False),
        "root-rekor-later.json": set_valid("tlogs", 0, start=later),
        "root-ctlog-expired.json": set_valid("ctlogs", 0, start=NOW - datetime.timedelta(days=30), end=earlier),
        "root-unknown-key-details.json": set_field("tlogs", 0, ["publicKey", "keyDetails"], "PKIX_UNKNOWN_KEY"),
        "root-unknown-hash.json": set_field("tlogs", 0, ["hashAlgorithm"], "SHA3_256"),
    }
    for file_name, edit in roots.items():
        files[file_name] = root_document(f, w.ctlog, w.rekor, w.rekor_v2, w.tsa, edit)

    other_key = ec.generate_private_key(ec.SECP256R1())
    p384_key = ec.generate_private_key(ec.SECP384R1())
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    other_ca = Fulcio()
    other_ctlog = CtLog("https://other-ct.test")
    other_tsa = Tsa("other tsa")
    def leaf(key=None, ctlogs=None, **kw):
        return f.leaf(key or w.leaf_key, [w.ctlog] if ctlogs is None else ctlogs, **kw)

    uri = x509.UniformResourceIdentifier

    def remove(*path):
        def edit(doc):
            target = doc
            for p in path[:-1]:
                target = target[p]
            del target[path[-1]]
        return edit

    bundles = {
        # good
        "good-v0.3-intoto.json": w.bundle(),
        "good-v0.3-alt-media-dsse.json": w.bundle(media="0.3-alt", kind="dsse 0.0.1"),
        "good-v0.2-dsse.json": w.bundle(media="0.2", kind="dsse 0.0.1"),
        "good-v0.1-promise-only.json": w.bundle(media="0.1", proof=False),
        "good-rekor-v2-tsa-only.json": w.bundle(log="v2", kind="dsse 0.0.2", stamps=[w.tsa]),
        "good-tsa-and-promise.json": w.bundle(stamps=[w.tsa]),
        "good-message-hashedrekord.json": w.bundle(content="message", kind="hashedrekord 0.0.1"),
        "good-message-rekor-v2.json": w.bundle(content="message", log="v2", kind="hashedrekord 0.0.2", stamps=[w.tsa]),
        "good-legacy-issuer-only.json": w.bundle(leaf=leaf(issuer_v2=None)),
        "good-p384-leaf.json": w.bundle(leaf=leaf(p384_key), leaf_key=p384_key),
        "good-sha512-subject.json": w.bundle(subjects=[
            {"name": "other", "digest": {"sha256": "00" * 32}},
            {"name": "artifact.txt", "digest": {"sha512": hashlib.sha512(ARTIFACT).hexdigest().upper()}}]),
        # 1. the bundle's form
        "bad-not-json.json": "{\"mediaType\": \n",
        "bad-media-type.json": w.bundle(media="application/vnd.dev.sigstore.bundle+json;version=0.4"),
        "bad-two-dsse-signatures.json": w.bundle(extra_signatures=1),
        "bad-missing-kind-version.json": w.bundle(drop=remove("verificationMaterial", "tlogEntries", 0, "kindVersion")),
        "bad-no-content.json": w.bundle(drop=remove("dsseEnvelope")),
        "bad-public-key-only.json": w.bundle(cert_form="publicKey"),
        "bad-v0.3-with-chain.json": w.bundle(cert_form="chain"),
        "bad-v0.1-with-certificate.json": w.bundle(media="0.1", cert_form="certificate"),
        "bad-certificate-not-der.json": w.bundle(drop=lambda d: d["verificationMaterial"]["certificate"].update(
            rawBytes=b64(b"not a certificate"))),
        # 2. the signing time
        "bad-timestamp-other-imprint.json": w.bundle(stamps=[w.tsa], stamp_data=b"something else"),
        "bad-timestamp-untrusted-tsa.json": w.bundle(stamps=[other_tsa]),
        "bad-rekor-v2-no-timestamp.json": w.bundle(log="v2", kind="dsse 0.0.2"),
        "bad-no-promise-no-timestamp.json": w.bundle(promise=False),
        "bad-promise-does-not-verify.json": w.bundle(drop=lambda d: d["verificationMaterial"]["tlogEntries"][0].update(
            integratedTime=str(T + 1))),
        # 3. the certificate
        "bad-untrusted-ca.json": w.bundle(leaf=leaf(ca=(other_ca.intermediate, other_ca.key))),
        "bad-leaf-expired.json": w.bundle(leaf=leaf(not_before=NOW - datetime.timedelta(minutes=20),
                                                     not_after=NOW - datetime.timedelta(minutes=10))),
        "bad-no-code-signing.json": w.bundle(leaf=leaf(eku=False)),
        "bad-no-sct.json": w.bundle(leaf=leaf(ctlogs=[])),
        "bad-two-scts.json": w.bundle(leaf=leaf(ctlogs=[w.ctlog, w.ctlog])),
        "bad-sct-unknown-log.json": w.bundle(leaf=leaf(ctlogs=[other_ctlog])),
        "bad-sct-signature.json": w.bundle(leaf=leaf(sct_tamper=True)),
        # 4. the log entry
        "bad-two-log-entries.json": w.bundle(entries=2),
        "bad-unknown-log.json": w.bundle(log_id=sha256(b"no such log")),
        "bad-unknown-kind.json": w.bundle(kind="rekord 0.0.1"),
        "bad-kind-for-other-content.json": w.bundle(kind="hashedrekord 0.0.1"),
        "bad-v0.3-no-inclusion-proof.json": w.bundle(proof=False),
        "bad-v0.1-no-promise.json": w.bundle(media="0.1", promise=False, stamps=[w.tsa]),
        "bad-inclusion-proof.json": w.bundle(proof_tamper="hash"),
        "bad-checkpoint-signature.json": w.bundle(checkpoint_tamper="signature"),
        "bad-checkpoint-other-root.json": w.bundle(checkpoint_tamper="root"),
        "bad-rekor-v2-checkpoint-signature.json": w.bundle(log="v2", kind="dsse 0.0.2", stamps=[w.tsa],
                                                           checkpoint_tamper="signature"),
        "bad-body-other-payload.json": w.bundle(kind="dsse 0.0.1", body_payload=b"another payload"),
        "bad-body-other-certificate.json": w.bundle(body_cert=leaf(other_key)),
        "bad-body-v2-other-certificate.json": w.bundle(log="v2", kind="dsse 0.0.2", stamps=[w.tsa],
                                                       body_cert=leaf(other_key)),
        "bad-body-other-message-digest.json": w.bundle(content="message", kind="hashedrekord 0.0.1",
                                            drop=lambda d: d["messageSignature"]["messageDigest"].update(
                                                digest=b64(sha256(b"other bytes")))),
        # 5. the signature and the artifact
        "bad-dsse-signature.json": w.bundle(sign_payload=b"a payload that was not sent"),
        "bad-payload-type.json": w.bundle(payload_type="text/plain"),
        "bad-subject-digest.json": w.bundle(subjects=[{"name": "x", "digest": {"sha256": "11" * 32}}]),
        "bad-subject-digest-length.json": w.bundle(subjects=[{"name": "x", "digest": {"sha256": "abcd"}}]),
        "bad-no-subject.json": w.bundle(subjects=[]),
        "bad-rsa-leaf.json": w.bundle(leaf=leaf(rsa_key), leaf_key=rsa_key),
        # 6. identity and issuer
        "bad-two-sans.json": w.bundle(leaf=leaf(sans=[uri(IDENTITY), uri("https://example.test/other")])),
        "bad-email-san.json": w.bundle(leaf=leaf(sans=[x509.RFC822Name("someone@example.test")])),
        "bad-issuers-disagree.json": w.bundle(leaf=leaf(issuer_v1="https://accounts.example.test")),
        "bad-no-issuer.json": w.bundle(leaf=leaf(issuer_v1=None, issuer_v2=None)),
        "bad-issuer-not-utf8string.json": w.bundle(leaf=leaf(issuer_v2_raw=der(0x16, ISSUER.encode()))),
    }
    files.update(bundles)
    files["artifact.txt"] = ARTIFACT.decode()
    for old in OUT.glob("*.json"):
        old.unlink()
    for file_name, text in files.items():
        (OUT / file_name).write_text(text)


if __name__ == "__main__":
    main()
