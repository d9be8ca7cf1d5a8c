#!/usr/bin/env python3
"""End-to-end tests of GET /metrics against the real ravlin binary.

The page is read with Prometheus's own text parser, so anything the parser
rejects fails here. Runs on SQLite and on the PostgreSQL cluster named by
RAVLIN_TEST_PG (required when RAVLIN_REQUIRE_PG is set, skipped otherwise).
"""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import uuid
from collections import Counter

from prometheus_client.parser import text_string_to_metric_families

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
ROUTES = {
    "/v1/health", "/v1/", "/metrics", "/v1/workflows", "/v1/workflows/{id}",
    "/v1/workflows/{id}/cancel", "/v1/workflows/{id}/tasks", "/v1/workers/poll",
    "/v1/tasks/{id}/complete", "/v1/tasks/{id}/fail", "/v1/tasks/{id}/heartbeat",
    "/v1/admin/api-keys", "/v1/openapi.json", "/ui/", "other",
}
LABEL_NAMES = {"version", "outcome", "method", "route", "status_class", "le", "pass", "status"}
# How long the server keeps its task counts before reading them again.
TASK_GAUGE_TTL = 10.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pg_url_with_db(url, db):
    query = ""
    if "?" in url:
        url, query = url.split("?", 1)
        query = "?" + query
    head, _, rest = url.partition("://")
    host = rest.split("/", 1)[0]
    return f"{head}://{host}/{db}{query}"


class Database:
    """A fresh SQLite file or PostgreSQL database, removed on close."""

    def __init__(self, kind):
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix="ravlin-metrics-")
        self.pg_name = None
        if kind == "sqlite":
            self.dsn = os.path.join(self.dir, "ravlin.db")
        else:
            self.pg_name = "m_" + uuid.uuid4().hex[:12]
            self._psql(f"CREATE DATABASE {self.pg_name}")
            self.dsn = pg_url_with_db(os.environ["RAVLIN_TEST_PG"], self.pg_name)

    @staticmethod
    def _psql(sql):
        subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", os.environ["RAVLIN_TEST_PG"],
                        "-c", sql], check=True, capture_output=True)

    def close(self):
        if self.pg_name:
            self._psql(f"DROP DATABASE IF EXISTS {self.pg_name} WITH (FORCE)")
        shutil.rmtree(self.dir, ignore_errors=True)


class Server:
    """A ravlin server process on a free port, SIGKILLed on close."""

    def __init__(self, db, admin_key=""):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        keep = ("PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")
        env = {k: os.environ[k] for k in keep if k in os.environ}
        env.update(RAVLIN_PORT=str(self.port), RAVLIN_DB=db.dsn, RAVLIN_ADMIN_KEY=admin_key)
        self.log = open(os.path.join(db.dir, f"server-{self.port}.log"), "wb")
        self.proc = subprocess.Popen([os.environ["RAVLIN_BIN"], "server", "start"], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}")
            try:
                if self.request("GET", "/v1/health")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("server did not become ready")

    def request(self, method, path, body=None, key=None):
        """Returns (status, body bytes, headers)."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        if key is not None:
            req.add_header("Authorization", "Bearer " + key)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.read(), r.headers
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()


def parse(text):
    """{(sample name, sorted label pairs): value} and {family name: type}."""
    samples, types = {}, {}
    for fam in text_string_to_metric_families(text):
        types[fam.name] = fam.type
        for s in fam.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            if key in samples:
                raise AssertionError(f"duplicate sample {key}")
            samples[key] = s.value
    return samples, types


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


def db_kinds():
    kinds = ["sqlite"]
    if os.environ.get("RAVLIN_TEST_PG"):
        kinds.append("postgres")
    elif os.environ.get("RAVLIN_REQUIRE_PG"):
        raise RuntimeError("RAVLIN_REQUIRE_PG is set but RAVLIN_TEST_PG is not")
    return kinds


class MetricsTest(unittest.TestCase):
    def start(self, kind, admin_key=""):
        db = Database(kind)
        self.addCleanup(db.close)
        srv = Server(db, admin_key)
        self.addCleanup(srv.close)
        return srv

    def scrape(self, srv, key=None):
        status, body, headers = srv.request("GET", "/metrics", key=key)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["Content-Type"], CONTENT_TYPE)
        text = body.decode()
        self.check_page(text)
        return text, parse(text)[0]

    def check_page(self, text):
        samples, types = parse(text)
        # Every family declares its type; the parser calls undeclared ones "unknown".
        self.assertNotIn("unknown", types.values(), types)
        for (name, labels) in samples:
            self.assertTrue(name.startswith("ravlin_"), name)
            for k, v in labels:
                self.assertIn(k, LABEL_NAMES, name)
                if k == "route":
                    self.assertIn(v, ROUTES, name)
        for name, t in types.items():
            if t == "counter":
                # The parser strips "_total" from a counter family's name.
                self.assertTrue(any(n == name + "_total" for n, _ in samples), name)
            if t == "histogram":
                self.assertTrue(name.endswith("_seconds"), name)

    def test_counters_follow_a_workflows_life(self):
        for kind in db_kinds():
            with self.subTest(db=kind):
                self.life(kind)

    def life(self, kind):
        srv = self.start(kind)
        made = Counter()  # (method, route, status class) of every request below

        def call(method, path, route, body=None):
            status, data, _ = srv.request(method, path, body)
            made[(method, route, f"{status // 100}xx")] += 1
            return status, (json.loads(data) if data[:1] in (b"{", b"[") else data)

        before_text, before = self.scrape(srv)
        made[("GET", "/metrics", "2xx")] += 1
        t0 = time.monotonic()
        self.assertEqual(value(before, "ravlin_tasks", status="pending"), 0)

        st, a = call("POST", "/v1/workflows", "/v1/workflows", {"name": "etl", "tasks": [
            {"name": "a", "max_attempts": 3},
            {"name": "b", "depends_on": ["a"]}]})
        self.assertEqual(st, 201)
        st, b = call("POST", "/v1/workflows", "/v1/workflows", {"name": "one-shot", "tasks": [
            {"name": "c", "max_attempts": 1}]})
        self.assertEqual(st, 201)

        # a fails once (retried in 5 s), c fails for good, then a and b complete.
        ids = {}
        attempts = Counter()
        while attempts["b"] == 0:
            st, task = call("POST", "/v1/workers/poll", "/v1/workers/poll", {"timeout_sec": 10})
            self.assertEqual(st, 200, "no task came")
            name = task["name"]
            ids[name] = task["task_id"]
            attempts[name] += 1
            tid = task["task_id"]
            if name == "a" and attempts["a"] == 1 or name == "c":
                st, _ = call("POST", f"/v1/tasks/{tid}/fail", "/v1/tasks/{id}/fail",
                             {"error": "boom"})
            else:
                st, _ = call("POST", f"/v1/tasks/{tid}/complete", "/v1/tasks/{id}/complete",
                             {"output": {"n": 1}})
            self.assertEqual(st, 200)
        self.assertEqual(dict(attempts), {"a": 2, "b": 1, "c": 1})

        # Reports on tasks that are no longer running: 409 each.
        st, _ = call("POST", f"/v1/tasks/{ids['a']}/complete", "/v1/tasks/{id}/complete",
                     {"output": {}})
        self.assertEqual(st, 409)
        st, _ = call("POST", f"/v1/tasks/{ids['c']}/fail", "/v1/tasks/{id}/fail", {"error": "x"})
        self.assertEqual(st, 409)
        # A report on an unknown task is a 404, not a rejection.
        st, _ = call("POST", "/v1/tasks/task_nope/fail", "/v1/tasks/{id}/fail", {"error": "x"})
        self.assertEqual(st, 404)

        st, c = call("POST", "/v1/workflows", "/v1/workflows",
                     {"name": "doomed", "tasks": [{"name": "d"}]})
        self.assertEqual(st, 201)
        st, _ = call("POST", f"/v1/workflows/{c['id']}/cancel", "/v1/workflows/{id}/cancel")
        self.assertEqual(st, 204)
        st, _ = call("POST", f"/v1/workflows/{c['id']}/cancel", "/v1/workflows/{id}/cancel")
        self.assertEqual(st, 409)
        st, _ = call("GET", "/v1/nowhere/at/all", "other")
        self.assertEqual(st, 404)

        deadline = time.monotonic() + 10
        while True:
            st, wa = call("GET", f"/v1/workflows/{a['id']}", "/v1/workflows/{id}")
            st, wb = call("GET", f"/v1/workflows/{b['id']}", "/v1/workflows/{id}")
            if (wa["status"], wb["status"]) == ("completed", "failed"):
                break
            self.assertLess(time.monotonic(), deadline, (wa, wb))
            time.sleep(0.05)

        text, after = self.scrape(srv)
        made[("GET", "/metrics", "2xx")] += 1

        def delta(name, **labels):
            return value(after, name, **labels) - value(before, name, **labels)

        self.assertEqual(delta("ravlin_workflows_created_total"), 3)
        for outcome, n in [("completed", 1), ("failed", 1), ("timed_out", 0), ("cancelled", 1)]:
            self.assertEqual(delta("ravlin_workflows_finished_total", outcome=outcome), n, outcome)
        self.assertEqual(delta("ravlin_tasks_handed_out_total"), 4)
        for outcome, n in [("completed", 2), ("retried", 1), ("failed", 1), ("rejected", 2)]:
            self.assertEqual(delta("ravlin_task_reports_total", outcome=outcome), n, outcome)
        # a twice and c were ready from their scheduled time, b from a's
        # completion (more than 5 s after its creation, a's retry came first).
        self.assertEqual(delta("ravlin_task_ready_wait_seconds_count"), 4)
        # Each went to a poll that was already waiting, a's retry too (5 s
        # after its failure, but at once from its scheduled time); whole-second
        # task times can add up to a second.
        self.assertEqual(delta("ravlin_task_ready_wait_seconds_bucket", le="2"), 4)
        self.assertLess(delta("ravlin_task_ready_wait_seconds_sum"), 8)
        # b's first attempt, one of a task with a dependency, is among them:
        # the page's own description of the series must not leave such out.
        help_line = next(line for line in text.splitlines()
                         if line.startswith("# HELP ravlin_task_ready_wait_seconds "))
        self.assertNotIn("with dependencies are not observed", help_line)

        seen = Counter()
        for (name, labels), v in after.items():
            if name == "ravlin_http_requests_total":
                d = dict(labels)
                seen[(d["method"], d["route"], d["status_class"])] = \
                    v - before.get((name, labels), 0)
        seen = +seen  # without zero entries
        # The last scrape is counted after its page was made, so it is not on its own page.
        made[("GET", "/metrics", "2xx")] -= 1
        self.assertEqual(dict(seen), dict(+made))
        by_route = Counter()
        for (method, route, _), n in (+made).items():
            by_route[(method, route)] += n
        for (method, route), n in by_route.items():
            self.assertEqual(delta("ravlin_http_request_duration_seconds_count", method=method,
                                   route=route), n, (method, route))
        self.assertGreater(value(after, "ravlin_scheduler_pass_duration_seconds_count",
                                 **{"pass": "full"}), 0)
        self.assertEqual(value(after, "ravlin_waiting_polls"), 0)
        self.assertGreaterEqual(value(after, "ravlin_http_open_connections"), 1)
        self.assertEqual(value(after, "ravlin_build_info", version=self.version(after)), 1)

        # Within 10 s of the first read the task counts are the cached ones.
        if time.monotonic() - t0 < TASK_GAUGE_TTL - 1:
            self.assertEqual(value(after, "ravlin_tasks", status="completed"), 0)
        time.sleep(max(0.0, t0 + TASK_GAUGE_TTL + 0.5 - time.monotonic()))
        _, later = self.scrape(srv)
        # d stays pending (its workflow was cancelled) and ready.
        for status, n in [("pending", 1), ("running", 0), ("completed", 2), ("failed", 1)]:
            self.assertEqual(value(later, "ravlin_tasks", status=status), n, status)
        self.assertGreaterEqual(value(later, "ravlin_oldest_ready_task_age_seconds"), 0)
        self.assertLess(value(later, "ravlin_oldest_ready_task_age_seconds"), 60)

        forbidden = [a["id"], b["id"], c["id"], *ids.values()]
        for page in (before_text, text):
            for secret in forbidden:
                self.assertNotIn(secret, page)

    @staticmethod
    def version(samples):
        for (name, labels) in samples:
            if name == "ravlin_build_info":
                return dict(labels)["version"]
        raise AssertionError("no ravlin_build_info")

    def test_a_poll_whose_worker_went_away_is_not_counted(self):
        for kind in db_kinds():
            with self.subTest(db=kind):
                self.worker_gone(kind)

    def worker_gone(self, kind):
        srv = self.start(kind)
        _, before = self.scrape(srv)

        def waiting(n):
            deadline = time.monotonic() + 10
            while value(self.scrape(srv)[1], "ravlin_waiting_polls") != n:
                self.assertLess(time.monotonic(), deadline, f"never {n} waiting polls")
                time.sleep(0.05)

        body = b'{"timeout_sec":30}'
        sock = socket.create_connection(("127.0.0.1", srv.port))
        sock.sendall(b"POST /v1/workers/poll HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                     % (len(body), body))
        waiting(1)
        sock.close()
        waiting(0)
        time.sleep(0.3)  # the request would be counted just after it stopped waiting
        _, after = self.scrape(srv)
        polls = {labels: v - before.get((name, labels), 0)
                 for (name, labels), v in after.items()
                 if name.startswith("ravlin_http_request")
                 and ("route", "/v1/workers/poll") in labels}
        self.assertEqual({k: v for k, v in polls.items() if v}, {})

    def test_a_task_handed_back_is_not_counted_as_handed_out(self):
        for kind in db_kinds():
            with self.subTest(db=kind):
                self.handed_back(kind)

    def handed_back(self, kind):
        srv = self.start(kind)
        # A task ready before its poll is claimed as the poll arrives; the
        # client has already hung up, so most replies reach nobody and their
        # tasks are handed back. Each attempt counts one hand-out in the task
        # (a hand-back undoes it), so the counter and the ready-wait
        # histogram must add up to the attempts that stand.
        body = b'{"timeout_sec":30}'
        workflows = []
        for _ in range(12):
            st, data, _ = srv.request("POST", "/v1/workflows",
                                      {"name": "w", "tasks": [{"name": "t"}]})
            self.assertEqual(st, 201)
            workflows.append(json.loads(data)["id"])
            sock = socket.create_connection(("127.0.0.1", srv.port))
            sock.sendall(b"POST /v1/workers/poll HTTP/1.1\r\nHost: x\r\n"
                         b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(body), body))
            sock.close()
        deadline = time.monotonic() + 10
        while value(self.scrape(srv)[1], "ravlin_waiting_polls") != 0:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        time.sleep(0.5)  # hand-backs commit after the poll stopped waiting
        attempts = 0
        for wf in workflows:
            st, data, _ = srv.request("GET", f"/v1/workflows/{wf}/tasks")
            self.assertEqual(st, 200)
            attempts += sum(t["attempt"] for t in json.loads(data))
        _, samples = self.scrape(srv)
        self.assertEqual(value(samples, "ravlin_tasks_handed_out_total"), attempts)
        self.assertEqual(value(samples, "ravlin_task_ready_wait_seconds_count"), attempts)

    def test_a_scraper_that_hangs_up_does_not_blank_the_task_counts(self):
        for kind in db_kinds():
            with self.subTest(db=kind):
                self.scraper_gone(kind)

    def scraper_gone(self, kind):
        srv = self.start(kind)
        # Enough tasks that counting them takes longer than noticing a
        # client that has hung up.
        for _ in range(10):
            st, _, _ = srv.request("POST", "/v1/workflows", {"name": "w", "tasks": [
                {"name": f"t{i}"} for i in range(500)]})
            self.assertEqual(st, 201)
        # No page has been read yet, so the counts are read for this one.
        sock = socket.create_connection(("127.0.0.1", srv.port))
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        sock.close()
        time.sleep(0.3)
        # The one who left learnt nothing; the next scraper is not told the
        # database could not be read.
        _, samples = self.scrape(srv)
        self.assertEqual(value(samples, "ravlin_tasks", status="pending"), 5000)
        self.assertIn(("ravlin_oldest_ready_task_age_seconds", ()), samples)

    def test_admin_key_guards_the_page_and_labels_hold_no_tenant_or_key(self):
        for kind in db_kinds():
            with self.subTest(db=kind):
                self.admin_mode(kind)

    def admin_mode(self, kind):
        admin = "admin-" + uuid.uuid4().hex
        srv = self.start(kind, admin_key=admin)
        tenant = "tenant-" + uuid.uuid4().hex[:10]
        st, body, _ = srv.request("POST", "/v1/admin/api-keys", {"tenant_id": tenant}, key=admin)
        self.assertEqual(st, 201)
        tenant_key = json.loads(body)["key"]
        st, body, _ = srv.request("POST", "/v1/admin/api-keys", {"tenant_id": "admin"}, key=admin)
        second_admin = json.loads(body)["key"]

        # The page refuses exactly as the admin route does.
        for key in (None, "", "rv_" + "0" * 64, admin + "x", tenant_key):
            with self.subTest(key=key):
                got = srv.request("GET", "/metrics", key=key)
                want = srv.request("POST", "/v1/admin/api-keys", {"tenant_id": "t"}, key=key)
                self.assertIn(got[0], (401, 403))
                self.assertEqual((got[0], got[1]), (want[0], want[1]))
                self.assertEqual(got[2]["Content-Type"], want[2]["Content-Type"])
        self.scrape(srv, key=admin)
        self.scrape(srv, key=second_admin)

        st, body, _ = srv.request("POST", "/v1/workflows", {"name": tenant, "tasks": [
            {"name": "x"}]}, key=tenant_key)
        self.assertEqual(st, 201)
        wf = json.loads(body)["id"]
        st, body, _ = srv.request("POST", "/v1/workers/poll", {"timeout_sec": 5}, key=tenant_key)
        self.assertEqual(st, 200)
        task = json.loads(body)["task_id"]
        st, _, _ = srv.request("POST", f"/v1/tasks/{task}/complete", {"output": 1}, key=tenant_key)
        self.assertEqual(st, 200)
        text, samples = self.scrape(srv, key=admin)
        self.assertEqual(value(samples, "ravlin_tasks_handed_out_total"), 1)
        for secret in (admin, second_admin, tenant_key, tenant, wf, task):
            self.assertNotIn(secret, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
