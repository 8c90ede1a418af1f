"""Makes Sigilet-shaped JWTs with PyJWT and cryptography for the reader's tests.

Usage: make_tokens.py <now: unix seconds> <subject: standard base64 of a Sigilet>
Prints one JSON object: {"keys": {name: public PEM}, "tokens": {name: token}}.
"""
import base64
import hashlib
import hmac
import json
import sys

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

ISS = "quillmarn.cloud.internal.iam.SigiletService"
AUD = ["quillmarn.cloud.internal.*"]


def pem_pub(key):
    return key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def pem_priv(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def main():
    now = int(sys.argv[1])
    sub = sys.argv[2]
    keys = {
        "ec": ec.generate_private_key(ec.SECP256R1()),
        "ec-other": ec.generate_private_key(ec.SECP256R1()),
        "ec384": ec.generate_private_key(ec.SECP384R1()),
        "rsa": rsa.generate_private_key(public_exponent=65537, key_size=2048),
        "rsa1024": rsa.generate_private_key(public_exponent=65537, key_size=1024),
        "ed": ed25519.Ed25519PrivateKey.generate(),
    }

    def claims(**over):
        c = {"iss": ISS, "aud": AUD, "sub": sub, "iat": now - 10, "nbf": now - 10, "exp": now + 600,
             "jti": "jti-1"}
        c.update(over)
        return {k: v for k, v in c.items() if v is not None}

    def sign(key, alg, kid, **over):
        return jwt.encode(claims(**over), pem_priv(keys[key]), algorithm=alg, headers={"kid": kid})

    def manual(header, payload, sig=b""):
        return ".".join([b64url(json.dumps(header).encode()), b64url(json.dumps(payload).encode()), b64url(sig)])

    def hs256(secret, kid):
        head = b64url(json.dumps({"alg": "HS256", "typ": "JWT", "kid": kid}).encode())
        body = b64url(json.dumps(claims()).encode())
        mac = hmac.new(secret.encode(), (head + "." + body).encode(), hashlib.sha256).digest()
        return head + "." + body + "." + b64url(mac)

    valid = sign("ec", "ES256", "ec")
    tokens = {
        "es256": valid,
        "rs256": sign("rsa", "RS256", "rsa"),
        "eddsa": sign("ed", "EdDSA", "ed"),
        "secondary": sign("ec-other", "ES256", "ec-other", jti="jti-2"),
        "aud_string": sign("ec", "ES256", "ec", aud=AUD[0]),
        "no_iat": sign("ec", "ES256", "ec", iat=None),
        "expired_within_leeway": sign("ec", "ES256", "ec", iat=now - 700, nbf=now - 700, exp=now - 30),
        "expired": sign("ec", "ES256", "ec", iat=now - 700, nbf=now - 700, exp=now - 120, jti="jti-old"),
        "not_yet_valid": sign("ec", "ES256", "ec", nbf=now + 120),
        "issued_in_future": sign("ec", "ES256", "ec", iat=now + 120),
        "wrong_key": sign("ec-other", "ES256", "ec"),
        "wrong_issuer": sign("ec", "ES256", "ec", iss="quillmarn.cloud.internal.iam.Other"),
        "wrong_audience": sign("ec", "ES256", "ec", aud=["quillmarn.cloud.internal.iam"]),
        "no_audience": sign("ec", "ES256", "ec", aud=None),
        "alg_none": manual({"alg": "none", "typ": "JWT", "kid": "ec"}, claims()),
        "hs256_ec_public_key": hs256(pem_pub(keys["ec"]), "ec"),
        "hs256_rsa_public_key": hs256(pem_pub(keys["rsa"]), "rsa"),
        "rs256_with_ec_kid": sign("rsa", "RS256", "ec"),
        "es384": sign("ec384", "ES384", "ec384"),
        "rs256_weak_key": sign("rsa1024", "RS256", "rsa1024"),
        "truncated_signature": valid[:-10],
        "truncated_two_parts": valid[:valid.rindex(".")],
        "truncated_header": valid[:5],
        "sub_url_alphabet": sign("ec", "ES256", "ec", sub="ab-_"),
        "sub_no_padding": sign("ec", "ES256", "ec", sub="YQ"),
        "sub_not_sigilet": sign("ec", "ES256", "ec", sub=base64.b64encode(b"\x0a\xff\xff").decode()),
        "crit_header": jwt.encode(claims(), pem_priv(keys["ec"]), algorithm="ES256",
                                  headers={"kid": "ec", "crit": ["exp"]}),
    }
    out = {"keys": {name: pem_pub(k) for name, k in keys.items()}, "tokens": tokens}
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
