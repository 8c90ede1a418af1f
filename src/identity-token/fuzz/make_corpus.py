"""Writes the seed corpus of identitytoken_jws_fuzzer (run once; the files are kept)."""
import base64, json, os, sys
import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

out = sys.argv[1]
def b64u(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def priv(k): return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
sub = base64.b64encode(bytes.fromhex("0a0c0a0475736572100122021a00")).decode()
base = {"iss": "quillmarn.cloud.internal.iam.SigiletService", "aud": ["quillmarn.cloud.internal.*"], "sub": sub,
        "iat": 1700000000, "nbf": 1700000000, "exp": 4100000000, "jti": "j"}
eck, rsak, edk = ec.generate_private_key(ec.SECP256R1()), rsa.generate_private_key(65537, 2048), ed25519.Ed25519PrivateKey.generate()
seeds = {
    "es256": jwt.encode(base, priv(eck), "ES256", headers={"kid": "k"}),
    "rs256": jwt.encode(base, priv(rsak), "RS256", headers={"kid": "k"}),
    "eddsa": jwt.encode(base, priv(edk), "EdDSA", headers={"kid": "secondary"}),
    "aud_text": jwt.encode(dict(base, aud="quillmarn.cloud.internal.*"), priv(eck), "ES256", headers={"kid": "k"}),
    "float_times": jwt.encode(dict(base, exp=4100000000.75, iat=1.7e9), priv(eck), "ES256", headers={"kid": "k"}),
    "expired": jwt.encode(dict(base, exp=1), priv(eck), "ES256", headers={"kid": "k"}),
    "missing_kid": jwt.encode(base, priv(eck), "ES256", headers={"kid": "missing"}),
    "no_kid": jwt.encode(base, priv(eck), "ES256"),
}
def manual(h, p, sig=b"x"): return ".".join([b64u(h.encode()), b64u(p.encode()), b64u(sig)])
pretty = json.dumps(base, indent=2)
seeds.update({
    "alg_none": manual('{"alg":"none"}', json.dumps(base), b""),
    "hs256": manual('{"alg":"HS256","kid":"k"}', json.dumps(base)),
    "crit": manual('{"alg":"ES256","crit":["b64"],"b64":false}', json.dumps(base)),
    "pretty_header": manual('{\n  "alg" : "ES256",\n  "kid" : null,\n  "typ" : "JWT"\n}', pretty),
    "escapes": manual('{"alg":"\\u0045S256","kid":"k\\"\\\\"}', '{"sub":"\\u0041A==","aud":[],"jti":"\\ud83d\\ude00"}'),
    "nested": manual('{"alg":"ES256","x":[[[{"y":{}}]]]}', '{"aud":[["a"]],"exp":{"n":1}}'),
    "numbers": manual('{"alg":"ES256"}', '{"exp":-1e400,"nbf":1E3,"iat":-0.0}'),
    "two_parts": "eyJhbGciOiJFUzI1NiJ9.e30",
    "four_parts": "eyJhbGciOiJFUzI1NiJ9.e30.e30.e30",
    "padded": "eyJhbGciOiJFUzI1NiJ9==.e30=.AA==",
    "std_alphabet": "eyJhbGciOiJFUzI1NiJ9.e30.+/+/",
    "base64_std": "YWJj\r\nZA==",
    "base64_bad": "ab-_YQ=",
})
os.makedirs(out, exist_ok=True)
for name, tok in seeds.items():
    with open(os.path.join(out, name), "w") as f:
        f.write(tok)
