#!/usr/bin/python3
"""Prepares the benchmark workload for a kvstore config file.

Writes one token per line for users 0..N-1 (uid "bench-<i>", platform "bench", platformId
"bench-<i>", as bench/db_baseline.cpp and bench/wrk/*.lua expect), signed with the config's
jwt_secret by python3-jwt, a JWT library independent of the service. Then prints, one per line,
the stored text of each value given: what the service writes to the database for it, so that the
database baseline writes the same bytes. The stored text is computed with the openssl tool,
independently of the service's cipher.

With --jwks and --es256-tokens it also makes a P-256 key pair, writes its public half as a key
set (kid "bench-es256") and the same users' tokens signed with ES256 under it.
"""
import argparse
import base64
import json
import subprocess
import sys
import time
import tomllib

import jwt
from cryptography.hazmat.primitives.asymmetric import ec

ES256_KID = "bench-es256"


def stored_text(value: str, aes_key: bytes) -> str:
    # AES-256-CBC with PKCS#7 padding; the IV is the key's first 16 bytes.
    cipher = subprocess.run(
        ["openssl", "enc", "-aes-256-cbc", "-K", aes_key.hex(), "-iv", aes_key[:16].hex()],
        input=value.encode(), capture_output=True, check=True).stdout
    return base64.b64encode(cipher).decode()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("-c", "--config", required=True, help="kvstore config file")
    parser.add_argument("--users", type=int, required=True)
    parser.add_argument("--tokens", required=True, help="file to write the tokens to")
    parser.add_argument("--lifetime", type=int, default=3600, help="seconds until expiry")
    parser.add_argument("--jwks", help="key set file to write the ES256 public key to")
    parser.add_argument("--es256-tokens", help="file to write the ES256 tokens to")
    parser.add_argument("values", nargs="*", help="values whose stored texts to print")
    args = parser.parse_args()

    with open(args.config, "rb") as f:
        crypto = tomllib.load(f)["crypto"]
    secret = crypto["jwt_secret"].encode()
    aes_key = crypto["aes_key"].encode()
    if len(aes_key) != 32:
        print(f"{args.config}: aes_key must be 32 bytes", file=sys.stderr)
        return 2

    exp = int(time.time()) + args.lifetime
    signers = [(args.tokens, secret, "HS256", {})]
    if args.jwks and args.es256_tokens:
        key = ec.generate_private_key(ec.SECP256R1())
        public = json.loads(jwt.algorithms.ECAlgorithm.to_jwk(key.public_key()))
        with open(args.jwks, "w") as out:
            json.dump({"keys": [dict(public, kid=ES256_KID, use="sig")]}, out)
        signers.append((args.es256_tokens, key, "ES256", {"kid": ES256_KID}))
    for path, key, alg, headers in signers:
        with open(path, "w") as out:
            for i in range(args.users):
                claims = {"uid": f"bench-{i}", "platform": "bench", "platformId": f"bench-{i}",
                          "exp": exp}
                out.write(jwt.encode(claims, key, algorithm=alg, headers=headers) + "\n")
    for value in args.values:
        print(stored_text(value, aes_key))
    return 0


if __name__ == "__main__":
    sys.exit(main())
