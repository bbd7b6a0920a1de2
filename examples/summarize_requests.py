#!/usr/bin/env python3
"""Prints what the protocol test server received, in short: the package
audit's claims and scans (locations and package counts), the token calls,
and the job audit's environment summary and files.

    examples/summarize_requests.py RECORD.jsonl [FIRST [LAST]]

RECORD.jsonl is the server's --record file; only the requests numbered FIRST
to LAST are shown (default: all).
"""
import base64
import json
import sys


def params(record):
    body = record.get("json") or {}
    p = body.get("params") or []
    return p, body.get("kwparams") or {}


def short(value):
    """One line for a value of the summary: lists by their length, long
    texts by their first lines."""
    if isinstance(value, dict):
        return "{" + ", ".join("%s: %s" % (k, short(v)) for k, v in sorted(value.items())) + "}"
    if isinstance(value, list):
        return "%d item(s)" % len(value)
    if isinstance(value, str):
        lines = value.strip().splitlines()
        text = "; ".join(lines[:3]) + ("; ... (%d lines)" % len(lines) if len(lines) > 3 else "")
        return text if len(text) <= 100 else text[:97] + "..."
    return json.dumps(value)


def show_environment(summary, indent="      "):
    if not isinstance(summary, dict):
        print(indent + short(summary))
        return
    for key in sorted(summary):
        print("%s%s: %s" % (indent, key, short(summary[key])))


def main():
    path = sys.argv[1]
    first = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    last = int(sys.argv[3]) if len(sys.argv) > 3 else float("inf")
    try:
        with open(path, encoding="utf-8") as f:
            records = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        records = []
    records = [r for r in records if first <= r.get("seq", 0) <= last]
    print("  %d request(s)" % len(records))
    for r in records:
        method = r.get("path")
        args, kw = params(r)
        body = args[0] if args and isinstance(args[0], dict) else {}
        if method == "/claim_package_scan":
            offered = [l.get("location") for l in body.get("locations", [])]
            print("  %s (phase %s): offered %d location(s)" % (method, body.get("phase"), len(offered)))
            for loc in offered:
                print("      " + str(loc))
        elif method == "/package_scan":
            locations = body.get("locations", [])
            print("  %s (phase %s): %d location(s)" % (method, body.get("phase"), len(locations)))
            for loc in locations:
                names = ", ".join("%s %s" % (p.get("name"), p.get("version")) for p in loc.get("packages", []))
                print("      %s [%s %s]: %d package(s): %s" % (loc.get("location"), loc.get("language"),
                                                              loc.get("language_version", "?"),
                                                              len(loc.get("packages", [])), names))
        elif method == "/storage/session_metadata":
            print("  %s: session %s, fields %s" % (method, kw.get("id"), kw.get("fields")))
        elif method == "/id_token":
            print("  %s: the job's web identity token (AWS)" % method)
        elif method == "/oauth_token":
            print("  %s: provider %s, scope %s" % (method, args[0] if args else "?", args[1] if len(args) > 1 else ""))
        elif method == "/audited_jobs_details":
            print("  %s: job %s" % (method, body.get("audited_job_id")))
            summary = body.get("environment_summary")
            print("    environment summary:" + (" none" if summary is None else ""))
            if summary is not None:
                show_environment(summary)
            files = body.get("user_defined_audit_details")
            print("    files:" + (" none" if not files else ""))
            for f in files or []:
                data = base64.b64decode(f.get("file_contents", ""))
                print("      %s (%d bytes): %r" % (f.get("file_name"), len(data), data[:60].decode("utf-8", "replace")))
        else:
            print("  %s" % method)


if __name__ == "__main__":
    main()
