#!/usr/bin/python3
"""A loopback OpenID provider for the single sign-on tests: discovery, a key set of two RSA keys
(kids "k1" and "k2") and a token endpoint.

The authorization code the test sends is base64url JSON that says what the ID token holds:
{"sub", "email", "name", "nonce", "aud", "iss", "exp_in", "kid", "no_id_token", "alg", "delay"}; "delay"
holds the reply back that many seconds, as a slow provider would. Every token request is written
to <folder>/token-request-<n>.json (form pairs and Authorization header) as it arrives.
Discovery under the prefix "/other-issuer" answers a document that names the base address as
its issuer, as a provider that is not the configured one would. GET /stats answers how often the
configuration document and the key set were fetched, GET /token-requests how many token requests
have arrived so far.
Prints "READY <port>" once listening; stops when standard input closes.
"""
import base64
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa

FOLDER = sys.argv[1]
KEYS = {kid: rsa.generate_private_key(public_exponent=65537, key_size=2048) for kid in ("k1", "k2")}
COUNT = [0]
COUNT_LOCK = threading.Lock()
FETCHES = {"discovery": 0, "jwks": 0}


def jwk(kid, key):
    numbers = key.public_key().public_numbers()

    def b64(value):
        raw = value.to_bytes((value.bit_length() + 7) // 8, "big")
        return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()

    return {"kty": "RSA", "kid": kid, "use": "sig", "alg": "RS256", "n": b64(numbers.n), "e": b64(numbers.e)}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path in ("/.well-known/openid-configuration", "/other-issuer/.well-known/openid-configuration"):
            FETCHES["discovery"] += 1
            base = self.base()
            self.reply(200, {"issuer": base, "authorization_endpoint": base + "/authorize",
                             "token_endpoint": base + "/token", "jwks_uri": base + "/jwks"})
        elif self.path == "/jwks":
            FETCHES["jwks"] += 1
            self.reply(200, {"keys": [jwk(kid, key) for kid, key in KEYS.items()]})
        elif self.path == "/stats":
            self.reply(200, FETCHES)
        elif self.path == "/token-requests":
            with COUNT_LOCK:
                count = COUNT[0]
            self.reply(200, {"count": count})
        else:
            self.reply(404, {"error": "not_found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = urllib.parse.parse_qsl(self.rfile.read(length).decode(), keep_blank_values=True)
        with COUNT_LOCK:
            COUNT[0] += 1
            number = COUNT[0]
        with open(os.path.join(FOLDER, "token-request-%d.json" % number), "w") as out:
            json.dump({"form": form, "authorization": self.headers.get("Authorization", "")}, out)
        code = dict(form).get("code", "")
        try:
            plan = json.loads(base64.urlsafe_b64decode(code + "=" * (-len(code) % 4)))
        except Exception:
            self.reply(200, {"error": "invalid_grant"})
            return
        time.sleep(plan.get("delay", 0))
        claims = {"iss": plan.get("iss", self.base()), "aud": plan.get("aud", "quorvane"),
                  "sub": plan["sub"], "exp": int(time.time()) + plan.get("exp_in", 300),
                  "iat": int(time.time()), "nonce": plan.get("nonce", "")}
        for name in ("email", "name", "preferred_username", "azp"):
            if name in plan:
                claims[name] = plan[name]
        kid = plan.get("kid", "k1")
        token = jwt.encode(claims, KEYS[kid], algorithm="RS256", headers={"kid": kid})
        body = {"access_token": "at", "token_type": "Bearer", "expires_in": 300}
        if not plan.get("no_id_token"):
            body["id_token"] = token
        self.reply(200, body)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("READY %d" % server.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()
