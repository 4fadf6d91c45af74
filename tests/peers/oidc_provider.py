#!/usr/bin/env python3
"""An OpenID Connect provider for the sign-in tests: HTTPS on 127.0.0.1 with
the certificate it is given (arguments as https_server.py's; the folder is
unused). It serves discovery, an authorization endpoint that sends the
browser back to the client's redirect address, a token endpoint (code with
PKCE S256, refresh token) and user information for a bearer token.

Client "test-client" with secret "test-secret-value"; the account is
"someone@example.test" unless OIDC_TEST_ACCOUNT names another, and
OIDC_TEST_ACCESS_TOKEN, when set, is the access token every grant gives (so
a test's XMPP server accepts it). Tokens last an hour, or OIDC_TEST_EXPIRES_IN
seconds. OIDC_TEST_REFUSE_GRANT names a grant ("authorization_code" or
"refresh_token") that is refused with a 400 whose body holds the code or the
refresh token sent, as a server that echoes its request does. Prints "port N",
then one line per event:
  AUTHORIZE method=<m> challenge=<c> state=<s> client=<id> scope=<scope>
  TOKEN <grant> ok|refused:<why>
  USERINFO ok|refused
"""
import base64
import hashlib
import http.server
import itertools
import json
import os
import sys
import urllib.parse

import https_server

CLIENT_ID = "test-client"
CLIENT_SECRET = "test-secret-value"
ACCOUNT = os.environ.get("OIDC_TEST_ACCOUNT", "someone@example.test")
FIXED_ACCESS = os.environ.get("OIDC_TEST_ACCESS_TOKEN", "")
EXPIRES_IN = int(os.environ.get("OIDC_TEST_EXPIRES_IN", "3600"))
REFUSED_GRANT = os.environ.get("OIDC_TEST_REFUSE_GRANT", "")
counter = itertools.count(1)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, status, obj, headers=()):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def base(self):
        return "https://127.0.0.1:%d" % self.server.server_address[1]

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        one = lambda k: query.get(k, [""])[0]
        if url.path == "/.well-known/openid-configuration":
            return self.send_json(200, {
                "issuer": self.base(),
                "authorization_endpoint": self.base() + "/authorize",
                "token_endpoint": self.base() + "/token",
                "userinfo_endpoint": self.base() + "/userinfo",
            })
        if url.path == "/authorize":
            print("AUTHORIZE method=%s challenge=%s state=%s client=%s scope=%s" % (
                one("code_challenge_method"), one("code_challenge"), one("state"), one("client_id"),
                one("scope").replace(" ", ",")), flush=True)
            code = "code-%d-secretcode" % next(counter)
            self.server.codes[code] = (one("code_challenge"), one("redirect_uri"))
            target = one("redirect_uri") + "?" + urllib.parse.urlencode({"code": code, "state": one("state")})
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if url.path == "/userinfo":
            auth = self.headers.get("Authorization", "")
            if auth.startswith("Bearer ") and auth[7:] == self.server.access:
                print("USERINFO ok", flush=True)
                return self.send_json(200, {"email": ACCOUNT, "sub": "1"})
            print("USERINFO refused", flush=True)
            return self.send_json(401, {"error": "invalid_token"})
        self.send_json(404, {"error": "not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = urllib.parse.parse_qs(self.rfile.read(length).decode())
        one = lambda k: form.get(k, [""])[0]
        grant = one("grant_type")

        def refuse(why):
            print("TOKEN %s refused:%s" % (grant, why), flush=True)
            self.send_json(400, {"error": "invalid_grant", "echo": one("client_secret")})

        if one("client_id") != CLIENT_ID or one("client_secret") != CLIENT_SECRET:
            return refuse("client")
        if grant == REFUSED_GRANT:
            print("TOKEN %s refused:echoed" % grant, flush=True)
            return self.send_json(400, {"error": "invalid_grant", "error_description": "refused: code=%s refresh_token=%s"
                                        % (one("code"), one("refresh_token"))})
        if grant == "authorization_code":
            entry = self.server.codes.pop(one("code"), None)
            if entry is None:
                return refuse("code")
            challenge, redirect = entry
            digest = hashlib.sha256(one("code_verifier").encode()).digest()
            if base64.urlsafe_b64encode(digest).rstrip(b"=").decode() != challenge or not one("code_verifier"):
                return refuse("verifier")
            if one("redirect_uri") != redirect:
                return refuse("redirect")
        elif grant == "refresh_token":
            if one("refresh_token") != self.server.refresh:
                return refuse("refresh")
        else:
            return refuse("grant")
        n = next(counter)
        self.server.access = FIXED_ACCESS or "access-%d-secrettoken" % n
        self.server.refresh = "refresh-%d-secrettoken" % n
        print("TOKEN %s ok" % grant, flush=True)
        self.send_json(200, {"access_token": self.server.access, "refresh_token": self.server.refresh,
                             "id_token": "id-%d-secrettoken" % n, "token_type": "Bearer",
                             "expires_in": self.server.expires})


def main():
    cert, key = sys.argv[1:3]
    https_server.serve(Handler, cert, key, codes={}, access=None, refresh=None, expires=EXPIRES_IN)


if __name__ == "__main__":
    main()
