#!/usr/bin/python3
"""Mints a development token for kvstore, signed with the jwt_secret of a kvstore config file.

In production tokens come from the token issuer, which shares jwt_secret with the service; this
tool stands in for it on a developer's machine. Uses python3-jwt, a JWT library independent of
the service's own verifier. The shebang names Debian's python, where python3-jwt is installed,
whatever python3 comes first on PATH.
"""
import argparse
import sys
import time
import tomllib

import jwt


def matches(table, name):
    """The values of `table` that the service would apply to the setting `name`, in the order it
    applies them (the last wins): keys equal to it but for letter case in file order, then the
    key spelled exactly."""
    folded = name.casefold()
    inexact = [v for k, v in table.items() if k != name and k.casefold() == folded]
    return inexact + ([table[name]] if name in table else [])


def jwt_secret(config):
    secret = ""
    for crypto in matches(config, "crypto"):
        if not isinstance(crypto, dict):
            raise ValueError("[crypto] is not a table")
        for value in matches(crypto, "jwt_secret"):
            if not isinstance(value, str):
                raise ValueError("[crypto] jwt_secret is not a string")
            secret = value
    return secret


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("-c", "--config", default="config.toml", help="kvstore config file")
    parser.add_argument("--uid", default="dev-user")
    parser.add_argument("--platform", default="dev")
    parser.add_argument("--platform-id", default="dev-user")
    parser.add_argument("--lifetime", type=int, default=86400, help="seconds until expiry")
    parser.add_argument("--alg", default="HS256", choices=["HS256", "HS384", "HS512"])
    args = parser.parse_args()

    try:
        with open(args.config, "rb") as f:
            secret = jwt_secret(tomllib.load(f))
    except (OSError, tomllib.TOMLDecodeError, ValueError) as error:
        print(f"{args.config}: {error}", file=sys.stderr)
        return 2
    if not secret:
        print(f"{args.config}: [crypto] jwt_secret is empty", file=sys.stderr)
        return 2

    claims = {
        "uid": args.uid,
        "platform": args.platform,
        "platformId": args.platform_id,
        "exp": int(time.time()) + args.lifetime,
    }
    print(jwt.encode(claims, secret.encode(), algorithm=args.alg))
    return 0


if __name__ == "__main__":
    sys.exit(main())
