#!/usr/bin/env python3
"""The user's browser for the sign-in tests: opens the authorization address
(trusting the test's CA), follows the provider's redirect to the loopback
listener, and prints "REDIRECTED <status> <Location>" for the listener's
answer. With "forge" it first swaps the redirect's state for another, as a
page that forges a redirect would; with "forge-first" it sends the forged
redirect and then the real one, printing a line for each.

Usage: oidc_browser.py CA_FILE URL [forge|forge-first]
"""
import http.client
import ssl
import sys
import urllib.parse


def get(url, context=None):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        conn = http.client.HTTPSConnection(parts.hostname, parts.port, context=context, timeout=10)
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    conn.request("GET", parts.path + ("?" + parts.query if parts.query else ""))
    response = conn.getresponse()
    response.read()
    return response.status, response.getheader("Location", "")


def main():
    ca, url = sys.argv[1:3]
    context = ssl.create_default_context(cafile=ca)
    status, location = get(url, context)
    if status != 302:
        print("PROVIDER %d" % status, flush=True)
        return
    mode = sys.argv[3] if len(sys.argv) > 3 else ""
    locations = [location]
    if mode in ("forge", "forge-first"):
        parts = urllib.parse.urlsplit(location)
        query = dict(urllib.parse.parse_qsl(parts.query))
        query["state"] = "forged-state"
        forged = urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query)))
        locations = [forged] if mode == "forge" else [forged, location]
    for target_url in locations:
        try:
            status, target = get(target_url)
        except OSError as error:
            print("REDIRECT FAILED %s" % error, flush=True)
            return
        print("REDIRECTED %d %s" % (status, target), flush=True)


if __name__ == "__main__":
    main()
