#!/usr/bin/env python3
"""Validates the lines a client wrote to `codex app-server` against the
protocol schema that the installed Codex generated.

Usage: codex_schema.py SCHEMA_DIR FRAMES_FILE

Each line of FRAMES_FILE is "KIND<TAB>JSON", KIND being one of
  request       a request of the client (ClientRequest.json)
  notification  a notification of the client (ClientNotification.json)
  error         an error answer to a request of the server (JSONRPCError.json)
  command       an answer to a command approval (its result against
                CommandExecutionRequestApprovalResponse.json)
  file          an answer to a file change approval (its result against
                FileChangeRequestApprovalResponse.json)
Prints one line per frame that does not validate and exits 1 when any does
not; exits 3 when the jsonschema module is missing.
"""

import json
import os
import sys

try:
    import jsonschema
except ImportError:
    print("the Python module jsonschema is not installed", file=sys.stderr)
    sys.exit(3)

SCHEMAS = {
    "request": "ClientRequest.json",
    "notification": "ClientNotification.json",
    "error": "JSONRPCError.json",
    "command": "CommandExecutionRequestApprovalResponse.json",
    "file": "FileChangeRequestApprovalResponse.json",
}


def main():
    folder, frames = sys.argv[1], sys.argv[2]
    validators = {}
    for kind, name in SCHEMAS.items():
        with open(os.path.join(folder, name)) as f:
            validators[kind] = jsonschema.Draft7Validator(json.load(f))
    with open(os.path.join(folder, "JSONRPCResponse.json")) as f:
        response = jsonschema.Draft7Validator(json.load(f))
    bad = 0
    count = 0
    with open(frames) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            kind, text = line.split("\t", 1)
            frame = json.loads(text)
            if "jsonrpc" in frame:
                print(f"{kind}: carries a jsonrpc member: {text}")
                bad += 1
            checks = [(validators[kind], frame)]
            if kind in ("command", "file"):
                checks = [(response, frame), (validators[kind], frame.get("result"))]
            for validator, value in checks:
                for err in validator.iter_errors(value):
                    print(f"{kind}: {err.message}: {text}")
                    bad += 1
            count += 1
    print(f"{count} frames checked, {bad} errors")
    sys.exit(1 if bad or count == 0 else 0)


main()
