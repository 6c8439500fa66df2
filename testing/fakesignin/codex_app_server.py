#!/usr/bin/env python3
# A stand-in for `codex app-server` in sign-in tests. Every message it gets
# goes to $FAKE_LOG, one method a line. $FAKE_MODE picks the login's end:
# "ok" completes at once, "wait" never completes, "403" refuses the start.
import json, os, sys

log = open(os.environ["FAKE_LOG"], "a")
mode = os.environ.get("FAKE_MODE", "ok")

def send(msg):
    sys.stdout.write(json.dumps(msg) + "\n")
    sys.stdout.flush()

for line in sys.stdin:
    msg = json.loads(line)
    log.write(msg.get("method", "answer:" + str(msg.get("id"))) + "\n")
    log.flush()
    method, mid = msg.get("method"), msg.get("id")
    if method == "initialize":
        # Early chatter: a notification and a request of its own first.
        send({"method": "account/updated", "params": {}})
        send({"id": 7, "method": "item/tool/call", "params": {}})
        send({"id": mid, "result": {"userAgent": "fake"}})
    elif method == "account/login/start":
        if mode == "403":
            send({"id": mid, "error": {"code": -1, "message": "device code request failed: 403 Forbidden"}})
            continue
        kind = msg["params"]["type"]
        if kind == "apiKey":
            send({"id": mid, "result": {"type": "apiKey"}})
        else:
            send({"id": mid, "result": {"loginId": "L1", "verificationUrl": "https://auth.openai.com/codex/device",
                                        "userCode": "ABCD-1234"}})
        if mode == "ok":
            send({"method": "account/login/completed", "params": {"success": True}})
    elif method == "account/read":
        kind = "apiKey" if os.environ.get("FAKE_KIND") == "apiKey" else "chatgpt"
        send({"id": mid, "result": {"account": {"type": kind, "planType": "pro"}}})
    elif method == "account/login/cancel":
        send({"id": mid, "result": {}})
