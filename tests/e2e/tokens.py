"""Tokens for the end-to-end tests. Well-formed HMAC tokens are signed by python3-jwt, a library
independent of the service's verifier; malformed ones are assembled by hand."""
import base64
import hashlib
import hmac
import json
import time

import jwt

from service import JWT_SECRET


def claims(**overrides):
    c = {"uid": "u1", "platform": "web", "platformId": "p1", "exp": int(time.time()) + 600}
    c.update(overrides)
    return {k: v for k, v in c.items() if v is not Ellipsis}


def signed(alg="HS256", secret=JWT_SECRET, **overrides):
    """A token over claims() with the overrides; a claim given as ... is left out."""
    return jwt.encode(claims(**overrides), secret.encode(), algorithm=alg)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def assembled(header, payload, secret=JWT_SECRET, digest=hashlib.sha256):
    """A token whose header and payload are taken as given (dicts or raw texts), HMAC-signed."""
    def segment(part):
        raw = part if isinstance(part, (bytes, str)) else json.dumps(part)
        return b64url(raw.encode() if isinstance(raw, str) else raw)
    signing_input = segment(header) + "." + segment(payload)
    signature = hmac.new(secret.encode(), signing_input.encode(), digest).digest()
    return signing_input + "." + b64url(signature)


def bearer(token):
    return {"Authorization": "Bearer " + token}
