#!/usr/bin/env python3
"""Protocol test server for the session-server RPC interface.

Serves the six RPC methods over a Unix-domain socket and/or TCP on 127.0.0.1
(optionally with TLS), records every request and answers from a scenario
file, with per-method fault injection. Python 3 standard library only.

    rpc_test_server.py [--unix PATH] [--port N] [--tls-cert PEM --tls-key PEM]
                       [--scenario FILE] [--record FILE] [--exit-with-stdin]
                       [--backlog N] [--stall-accept SECONDS] [--verbose]

At least one of --unix and --port is required; --port 0 picks a free port.
When both listeners are up the server prints one ready line on standard
output, for example

    ready port=40123 url=http://127.0.0.1:40123 unix=/tmp/x/rpc.sock

(only the fields of the listeners in use; url is https:// with TLS). It stops
cleanly on SIGTERM or SIGINT, removing its socket, and exits 0; with
--exit-with-stdin also when its standard input reaches end of file, so that a
test harness that dies takes the server with it.

Busy server
    --backlog N sets the listen queue of each listener (default 128);
    --stall-accept SECONDS leaves every connection in that queue, accepting
    none, for SECONDS after the ready line. Together they make a server that
    is up but whose queue is full, as under many clients starting at once.

Requests
    Every request is a POST of a JSON envelope {"method": PATH, "params": [...],
    "kwparams": {...}} to PATH. An envelope that is not a JSON object or whose
    "method" differs from the path gets a 400 reply with an "error" object,
    unless the scenario gives that path a reply of its own. With "cookie" in
    the scenario, a request whose X-QZ-Session-Server-RPC-Cookie header differs
    gets a 403 reply. Unknown paths get 404.

Recording (--record FILE)
    One JSON line per request, written and flushed before the reply:
      {"seq": 1, "conn": 3, "listener": "unix"|"tcp"|"tls", "verb": "POST",
       "path": "/id_token", "headers": [[name, value], ...], "body": raw text,
       "json": decoded body or null, "time": seconds since the epoch}
    "conn" numbers connections in order of acceptance, so reuse is visible.

Scenario (--scenario FILE; JSON, re-read whenever the file changes)
    {
      "cookie": "expected cookie",                 # optional check, see above
      "id_token": "token text",                    # default "test-id-token"
      "oauth_token": {"access_token": "...", "expiry": "RFC 3339"},
      "oauth_tokens": {"<providerURL>": {"access_token": ..., "expiry": ...}},
      "leased_locations": ["/path", ...] or null,  # default: grant every
                                                   # location of the claim
      "session_properties": {"<session id>": {"name": "value", ...},
                             "*": {...}},          # "*" for any other id
      "errors": {"/path": {"code": 1, "message": "..."}},
      "methods": {"/path": REPLY or [REPLY, REPLY, ...]}
    }
    A list of replies is used one per call, the last one repeating.

    REPLY (every member optional):
      "status": 200                  HTTP status
      "content_type": "application/json"   null leaves the header out
      "body": JSON value             replaces the default reply body; a JSON
                                     string is sent verbatim as raw text
      "error": {...}                 added to the default reply body
      "headers": {"Name": "value"}   extra reply headers
      "delay": seconds               wait before the status line
      "body_delay": seconds          send the headers, wait, then the body
      "hang": true                   never answer (until the client goes away)
      "drop": true                   close the connection without answering
      "truncate": n                  send only the first n body bytes, then close
      "close": true                  answer with "Connection: close" and close
      "close_after": true            answer normally, then close the connection

Default replies (all 200 "application/json"):
    /id_token                  {"result": true, "token": id_token}
    /oauth_token               {"result": true, "access_token": ..., "expiry": ...}
                               (default "test-access-token", one hour from now)
    /audited_jobs_details      {"result": true}
    /package_scan              {"result": true}
    /claim_package_scan        {"result": leased_locations or every claimed location}
    /storage/session_metadata  {"result": {the requested fields that the session
                               has; all of them when "fields" is null}}
"""

import argparse
import datetime
import http.server
import json
import os
import select
import signal
import socket
import socketserver
import ssl
import stat
import sys
import threading
import time

METHODS = (
    "/id_token",
    "/oauth_token",
    "/audited_jobs_details",
    "/package_scan",
    "/claim_package_scan",
    "/storage/session_metadata",
)
COOKIE_HEADER = "X-QZ-Session-Server-RPC-Cookie"

STOP = threading.Event()


class Scenario:
    """The scenario file, re-read when its inode, size or mtime change."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.key = None
        self.data = {}
        self.calls = {}

    def get(self):
        with self.lock:
            if not self.path:
                return self.data
            try:
                st = os.stat(self.path)
                key = (st.st_ino, st.st_size, st.st_mtime_ns)
                if key != self.key:
                    with open(self.path, encoding="utf-8") as f:
                        self.data = json.load(f)
                    self.key = key
                    self.calls = {}
            except FileNotFoundError:
                self.data, self.key = {}, None
            return self.data

    def reply_for(self, path):
        """Returns the reply plan for the next call of `path`, or None."""
        plan = self.get().get("methods", {}).get(path)
        if isinstance(plan, list):
            with self.lock:
                n = self.calls.get(path, 0)
                self.calls[path] = n + 1
            if not plan:
                return None
            return plan[min(n, len(plan) - 1)]
        return plan


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else None
        self.seq = 0

    def write(self, entry):
        with self.lock:
            self.seq += 1
            entry = dict(entry, seq=self.seq)
            if self.file:
                self.file.write(json.dumps(entry) + "\n")
                self.file.flush()


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def default_reply(path, scenario, envelope):
    params = envelope.get("params") if isinstance(envelope, dict) else None
    kwparams = envelope.get("kwparams") if isinstance(envelope, dict) else None
    params = params if isinstance(params, list) else []
    kwparams = kwparams if isinstance(kwparams, dict) else {}
    if path == "/id_token":
        return {"result": True, "token": scenario.get("id_token", "test-id-token")}
    if path == "/oauth_token":
        token = {"access_token": "test-access-token", "expiry": rfc3339(time.time() + 3600)}
        token.update(scenario.get("oauth_token", {}))
        provider = params[0] if params else None
        if isinstance(provider, str):
            token.update(scenario.get("oauth_tokens", {}).get(provider, {}))
        return dict(token, result=True)
    if path in ("/audited_jobs_details", "/package_scan"):
        return {"result": True}
    if path == "/claim_package_scan":
        if "leased_locations" in scenario:
            return {"result": scenario["leased_locations"]}
        body = params[0] if params and isinstance(params[0], dict) else {}
        locations = body.get("locations") or []
        return {"result": [l.get("location") for l in locations if isinstance(l, dict)]}
    if path == "/storage/session_metadata":
        sessions = scenario.get("session_properties", {})
        props = sessions.get(str(kwparams.get("id")), sessions.get("*", {}))
        fields = kwparams.get("fields")
        if fields is None:
            return {"result": dict(props)}
        return {"result": {f: props[f] for f in fields if isinstance(f, str) and f in props}}
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "rpc-test-server"

    def version_string(self):
        return self.server_version

    def setup(self):
        # Headers and body go out in separate writes; with Nagle's algorithm
        # each TCP reply would wait for the client's delayed acknowledgement.
        self.disable_nagle_algorithm = self.server.listener != "unix"
        if self.server.tls_context is not None:
            self.request = self.server.tls_context.wrap_socket(self.request, server_side=True)
        with self.server.conn_lock:
            self.server.state["conns"] += 1
            self.conn_id = self.server.state["conns"]
        super().setup()

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("rpc_test_server: " + (fmt % args) + "\n")

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def do_POST(self):
        raw = self.read_body()
        text = raw.decode("utf-8", errors="replace")
        try:
            envelope = json.loads(text)
        except ValueError:
            envelope = None
        path = self.path
        self.server.recorder.write({
            "conn": self.conn_id,
            "listener": self.server.listener,
            "verb": self.command,
            "path": path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": text,
            "json": envelope,
            "time": time.time(),
        })
        scenario = self.server.scenario.get()
        plan = self.server.scenario.reply_for(path)
        if plan is None:
            plan = self.check(path, scenario, envelope)
        plan = plan or {}
        self.answer(path, scenario, envelope, plan)

    def check(self, path, scenario, envelope):
        """Returns an error reply for a request the server would refuse."""
        if path not in METHODS:
            return {"status": 404, "body": {"error": {"code": 404, "message": "unknown method " + path}}}
        if not isinstance(envelope, dict) or envelope.get("method") != path:
            return {"status": 400, "body": {"error": {"code": -32600, "message": "invalid envelope"}}}
        want = scenario.get("cookie")
        if want is not None and self.headers.get(COOKIE_HEADER) != want:
            return {"status": 403, "body": {"error": {"code": 403, "message": "bad cookie"}}}
        return None

    def wait_for_close(self, seconds=None):
        """Waits until the client goes away, the server stops or `seconds` pass."""
        deadline = None if seconds is None else time.monotonic() + seconds
        sock = self.connection
        while not STOP.is_set():
            left = 0.1 if deadline is None else min(0.1, deadline - time.monotonic())
            if left <= 0:
                return True
            try:
                if isinstance(sock, ssl.SSLSocket) and sock.pending():
                    readable = True
                else:
                    readable = bool(select.select([sock], [], [], left)[0])
                if readable and not sock.recv(65536):
                    return False
            except (OSError, ValueError):
                return False
        return False

    def answer(self, path, scenario, envelope, plan):
        if plan.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if plan.get("hang"):
            self.wait_for_close()
            self.close_connection = True
            return
        if plan.get("delay") and not self.wait_for_close(float(plan["delay"])):
            self.close_connection = True
            return

        if "body" in plan:
            body = plan["body"]
        else:
            body = default_reply(path, scenario, envelope)
            error = plan.get("error", scenario.get("errors", {}).get(path))
            if error is not None and isinstance(body, dict):
                body = dict(body, error=error)
        data = body.encode("utf-8") if isinstance(body, str) else json.dumps(body).encode("utf-8")

        self.send_response(int(plan.get("status", 200)))
        content_type = plan.get("content_type", "application/json")
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for name, value in plan.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        if plan.get("close") or "truncate" in plan:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if plan.get("body_delay"):
            self.wfile.flush()
            if not self.wait_for_close(float(plan["body_delay"])):
                self.close_connection = True
                return
        if "truncate" in plan:
            data = data[:int(plan["truncate"])]
        self.wfile.write(data)
        self.wfile.flush()
        if plan.get("close_after"):
            self.close_connection = True

    def send_error_reply(self, status):
        data = json.dumps({"error": {"code": status, "message": "method not allowed"}}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.send_error_reply(405)

    do_PUT = do_DELETE = do_HEAD = do_GET


class ServerMixin:
    daemon_threads = True
    block_on_close = False
    request_queue_size = 128  # many clients connect at once in the tests

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


class UnixServer(ServerMixin, socketserver.ThreadingUnixStreamServer):
    pass


class TCPServer(ServerMixin, socketserver.ThreadingTCPServer):
    allow_reuse_address = True


def prepare(server, listener, args, scenario, recorder, state, lock, tls_context=None):
    server.listener = listener
    server.verbose = args.verbose
    server.scenario = scenario
    server.recorder = recorder
    server.state = state
    server.conn_lock = lock
    server.tls_context = tls_context
    return server


def stop_at_eof():
    """Reads standard input to its end, then stops the server like SIGTERM."""
    # The descriptor itself, not sys.stdin: a thread blocked inside the
    # buffered reader holds its lock, which makes the interpreter abort at
    # exit when the server stops by a signal instead.
    try:
        while os.read(0, 65536):
            pass
    except OSError:
        pass
    os.kill(os.getpid(), signal.SIGTERM)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--unix", metavar="PATH", help="serve on a Unix socket at PATH")
    parser.add_argument("--port", metavar="N", type=int, help="serve on TCP 127.0.0.1:N (0 picks a free port)")
    parser.add_argument("--tls-cert", metavar="PEM", help="serve TCP with TLS using this certificate chain")
    parser.add_argument("--tls-key", metavar="PEM", help="private key of --tls-cert")
    parser.add_argument("--scenario", metavar="FILE", help="JSON scenario, re-read when it changes")
    parser.add_argument("--record", metavar="FILE", help="append one JSON line per request to FILE")
    parser.add_argument("--exit-with-stdin", action="store_true",
                        help="stop when standard input reaches end of file (the parent went away)")
    parser.add_argument("--backlog", metavar="N", type=int, default=128, help="listen queue of each listener")
    parser.add_argument("--stall-accept", metavar="SECONDS", type=float, default=0.0,
                        help="accept nothing for SECONDS after the ready line")
    parser.add_argument("--verbose", action="store_true", help="log requests and handler errors to stderr")
    args = parser.parse_args(argv)
    if args.unix is None and args.port is None:
        parser.error("give --unix, --port or both")
    if args.backlog < 0 or args.stall_accept < 0:
        parser.error("--backlog and --stall-accept are not negative")
    ServerMixin.request_queue_size = args.backlog
    if bool(args.tls_cert) != bool(args.tls_key) or (args.tls_cert and args.port is None):
        parser.error("--tls-cert and --tls-key go together, with --port")

    # Signals are taken by the main thread only, through sigwait below.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})

    scenario = Scenario(args.scenario)
    recorder = Recorder(args.record)
    state, lock = {"conns": 0}, threading.Lock()
    servers, ready = [], ["ready"]

    if args.port is not None:
        tls_context = None
        if args.tls_cert:
            tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls_context.load_cert_chain(args.tls_cert, args.tls_key)
        server = prepare(TCPServer(("127.0.0.1", args.port), Handler), "tls" if tls_context else "tcp", args,
                         scenario, recorder, state, lock, tls_context)
        port = server.server_address[1]
        servers.append(server)
        ready += ["port=%d" % port, "url=%s://127.0.0.1:%d" % ("https" if tls_context else "http", port)]

    if args.unix is not None:
        try:
            if stat.S_ISSOCK(os.lstat(args.unix).st_mode):
                os.unlink(args.unix)  # left over from an earlier run
        except FileNotFoundError:
            pass
        servers.append(prepare(UnixServer(args.unix, Handler), "unix", args, scenario, recorder, state, lock))
        ready.append("unix=%s" % args.unix)

    def serve(server):
        # A stop during the stall still ends serve_forever at once, so
        # shutdown() below returns.
        STOP.wait(args.stall_accept)
        server.serve_forever(poll_interval=0.1)

    threads = [threading.Thread(target=serve, args=(s,), daemon=True) for s in servers]
    if args.exit_with_stdin:
        threads.append(threading.Thread(target=stop_at_eof, daemon=True))
    for t in threads:
        t.start()
    print(" ".join(ready), flush=True)

    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    STOP.set()
    for s in servers:
        s.shutdown()
        s.server_close()
    if args.unix is not None:
        try:
            os.unlink(args.unix)
        except FileNotFoundError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
