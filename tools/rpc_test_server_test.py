#!/usr/bin/env python3
"""Self-test of rpc_test_server.py: runs it as a child and talks to it."""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rpc_test_server.py")


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=10):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.sock = os.path.join(d, "rpc.sock")
        self.scenario = os.path.join(d, "scenario.json")
        self.record = os.path.join(d, "record.jsonl")
        self.proc = subprocess.Popen(
            [sys.executable, SERVER, "--unix", self.sock, "--port", "0", "--scenario", self.scenario,
             "--record", self.record], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        self.assertEqual(line[0], "ready")
        fields = dict(f.split("=", 1) for f in line[1:])
        self.port = int(fields["port"])
        self.assertEqual(fields["url"], "http://127.0.0.1:%d" % self.port)
        self.assertEqual(fields["unix"], self.sock)

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)
        self.proc.stdout.close()
        self.dir.cleanup()

    def set_scenario(self, scenario):
        tmp = self.scenario + ".tmp"
        with open(tmp, "w") as f:
            json.dump(scenario, f)
        os.replace(tmp, self.scenario)

    def post(self, path, envelope=None, via="tcp", headers=None, timeout=10):
        conn = UnixConnection(self.sock, timeout) if via == "unix" else \
            http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        body = json.dumps(envelope if envelope is not None else {"method": path}) + "\n"
        try:
            conn.request("POST", path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp, resp.read()
        finally:
            conn.close()

    def records(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def test_defaults_for_every_method(self):
        cases = [
            ("/id_token", {"method": "/id_token"}, lambda r: r["token"] == "test-id-token"),
            ("/oauth_token", {"method": "/oauth_token", "params": ["p", "s"]},
             lambda r: r["access_token"] == "test-access-token" and r["expiry"].endswith("Z")),
            ("/audited_jobs_details", {"method": "/audited_jobs_details", "params": [{}]},
             lambda r: r == {"result": True}),
            ("/package_scan", {"method": "/package_scan", "params": [{}]}, lambda r: r == {"result": True}),
            ("/claim_package_scan",
             {"method": "/claim_package_scan", "params": [{"locations": [{"location": "/a"}, {"location": "/b"}]}]},
             lambda r: r == {"result": ["/a", "/b"]}),
            ("/storage/session_metadata",
             {"method": "/storage/session_metadata", "kwparams": {"id": "s", "fields": ["a"]}},
             lambda r: r == {"result": {}}),
        ]
        for via in ("unix", "tcp"):
            for path, envelope, check in cases:
                resp, data = self.post(path, envelope, via)
                self.assertEqual(resp.status, 200, path)
                self.assertEqual(resp.getheader("Content-Type"), "application/json")
                self.assertTrue(check(json.loads(data)), (path, data))
        recs = self.records()
        self.assertEqual(len(recs), 12)
        self.assertEqual([r["listener"] for r in recs], ["unix"] * 6 + ["tcp"] * 6)
        self.assertEqual(recs[0]["body"], '{"method": "/id_token"}\n')
        self.assertEqual(recs[0]["json"], {"method": "/id_token"})

    def test_refusals(self):
        resp, _ = self.post("/nope")
        self.assertEqual(resp.status, 404)
        resp, data = self.post("/id_token", {"method": "/oauth_token"})
        self.assertEqual(resp.status, 400)
        self.assertIn("error", json.loads(data))
        self.set_scenario({"cookie": "c1"})
        self.assertEqual(self.post("/id_token")[0].status, 403)
        self.assertEqual(self.post("/id_token", headers={"x-qz-session-server-rpc-cookie": "c1"})[0].status, 200)

    def test_scenario_replies(self):
        self.set_scenario({
            "id_token": "tok",
            "session_properties": {"s1": {"a": "x", "b": "y"}, "*": {"a": "any"}},
            "leased_locations": None,
            "errors": {"/package_scan": {"code": 3, "message": "no"}},
            "methods": {
                "/oauth_token": [{"status": 500}, {"content_type": "text/plain", "body": "raw text"},
                                 {"headers": {"X-Extra": "1"}, "content_type": None}],
            },
        })
        self.assertEqual(json.loads(self.post("/id_token")[1])["token"], "tok")
        props = lambda id, fields: json.loads(self.post("/storage/session_metadata", {
            "method": "/storage/session_metadata", "kwparams": {"id": id, "fields": fields}})[1])["result"]
        self.assertEqual(props("s1", ["a", "zz"]), {"a": "x"})
        self.assertEqual(props("s1", None), {"a": "x", "b": "y"})
        self.assertEqual(props("other", None), {"a": "any"})
        self.assertEqual(json.loads(self.post("/claim_package_scan")[1]), {"result": None})
        self.assertEqual(json.loads(self.post("/package_scan")[1])["error"], {"code": 3, "message": "no"})
        self.assertEqual(self.post("/oauth_token")[0].status, 500)
        resp, data = self.post("/oauth_token")
        self.assertEqual((resp.getheader("Content-Type"), data), ("text/plain", b"raw text"))
        for _ in range(2):  # the last reply of a list repeats
            resp, _ = self.post("/oauth_token")
            self.assertEqual((resp.getheader("Content-Type"), resp.getheader("X-Extra")), (None, "1"))

    def test_faults(self):
        self.set_scenario({"methods": {"/id_token": {"drop": True}}})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.post("/id_token")
        self.set_scenario({"methods": {"/id_token": {"truncate": 4}}})
        with self.assertRaises(http.client.IncompleteRead):
            self.post("/id_token")
        self.set_scenario({"methods": {"/id_token": {"delay": 0.3}}})
        start = time.monotonic()
        self.assertEqual(self.post("/id_token")[0].status, 200)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        self.set_scenario({"methods": {"/id_token": {"hang": True}}})
        with self.assertRaises(socket.timeout):
            self.post("/id_token", timeout=0.3)
        # Several recorded requests, each before its reply or fault.
        self.assertEqual(len(self.records()), 4)

    def test_keep_alive_and_close(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        for _ in range(3):
            conn.request("POST", "/id_token", body='{"method":"/id_token"}')
            conn.getresponse().read()
        conn.close()
        self.set_scenario({"methods": {"/id_token": {"close": True}}})
        resp, _ = self.post("/id_token")
        self.assertEqual(resp.getheader("Connection"), "close")
        self.assertEqual([r["conn"] for r in self.records()], [1, 1, 1, 2])

    def test_stops_on_sigterm_and_removes_its_socket(self):
        self.set_scenario({"methods": {"/id_token": {"hang": True}}})
        hanging = UnixConnection(self.sock)
        hanging.request("POST", "/id_token", body="{}")
        time.sleep(0.2)
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(5), 0)
        self.assertFalse(os.path.exists(self.sock))
        hanging.close()


class BusyServerTest(unittest.TestCase):
    """--backlog and --stall-accept: a server that is up with a full queue."""

    def test_full_queue_during_the_stall_then_served(self):
        with tempfile.TemporaryDirectory() as d:
            sock = os.path.join(d, "rpc.sock")
            proc = subprocess.Popen([sys.executable, SERVER, "--unix", sock, "--backlog", "1",
                                     "--stall-accept", "1"], stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual(proc.stdout.readline().split()[0], "ready")
                queued, refused = [], False
                for _ in range(16):
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.setblocking(False)
                    try:
                        s.connect(sock)
                    except BlockingIOError:
                        refused = True
                        s.close()
                        break
                    queued.append(s)
                self.assertTrue(refused, "the listen queue never filled")
                self.assertLessEqual(len(queued), 2)
                for s in queued:
                    s.close()
                # After the stall the queue drains and requests are answered.
                time.sleep(1.2)
                conn = UnixConnection(sock)
                conn.request("POST", "/id_token", body=json.dumps({"method": "/id_token"}))
                self.assertEqual(conn.getresponse().status, 200)
                conn.close()
            finally:
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(10), 0)
                proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
