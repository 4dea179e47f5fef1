"""A fault-injecting HTTP/1.1 proxy between one quillet-cli profile and the devnet.

Each client gets its own proxy on 127.0.0.1 and talks to it with --service. The
proxy passes requests to the devnet one at a time per connection (keep-alive
towards the client, a fresh connection towards the devnet) and, while a plan is
set, injects that plan's fault into the requests it matches:

  refused      the listening socket is closed: connections are refused
  reset        the connection is reset, before the request reaches the devnet
               or halfway through the devnet's answer
  hang         the request is held unanswered until the client gives up or the
               hold time passes, then the connection is reset
  status       an error answer (500, 502, 503 or 429) without asking the devnet
  slow         the devnet's answer, late or trickled out in small pieces
  drop         the devnet takes the request; its answer is replaced by a reset
  accept-kill  the devnet accepts a send; the client is killed before it
               hears so
  offline      like refused, for as long as the harness says

Which matching requests are hit is decided by the plan (the first, the second,
or each with a given chance from the plan's own seeded generator), so a
scenario replays the same decisions for the same requests. Only the standard
library is used.
"""

import http.client
import os
import random
import re
import signal
import socket
import struct
import threading
import time

# Headers that belong to one connection and are not passed on.
HOP_HEADERS = {
    "connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade", "expect",
    "content-length",
}

# The requests a plan can aim at.
PATHS = {
    "any": re.compile(r"."),
    "send": re.compile(r"/api/relay/v1/send$"),
    "tokens": re.compile(r"/api/relay/v1/(tokens|account)$"),
    "config": re.compile(r"/api/relay/v1/config$"),
    "poll": re.compile(r"/api/index/v1/buckets"),
    "lookup": re.compile(r"/api/index/v1/(registry|bundles)/"),
}


class Plan:
    """One fault for the requests of one command.

    kind: one of the kinds above. path: a key of PATHS. hits: the indexes (0 =
    the first) of the matching requests to hit, or None with `chance` for each.
    param: the kind's detail (status code, seconds of hold or delay).
    """

    def __init__(self, kind, path="any", hits=(0,), chance=0.0, param=None, seed=0):
        self.kind, self.path, self.param = kind, path, param
        self.hits = set(hits) if hits is not None else None
        self.chance = chance
        self.rng = random.Random(seed)
        self.seen = 0

    def take(self, method, path):
        """Whether this request is hit; counts the matching ones."""
        if not PATHS[self.path].search(path):
            return False
        if self.kind in ("drop", "accept-kill") and method != "POST":
            return False
        index = self.seen
        self.seen += 1
        if self.hits is not None:
            return index in self.hits
        return self.rng.random() < self.chance

    def describe(self):
        which = ",".join(str(h) for h in sorted(self.hits)) if self.hits is not None else f"p={self.chance:.2f}"
        detail = f" {self.param}" if self.param is not None else ""
        return f"{self.kind}{detail} on {self.path}[{which}]"


class Request:
    def __init__(self, method, target, headers, body, keep_alive):
        self.method, self.target, self.headers, self.body, self.keep_alive = method, target, headers, body, keep_alive

    @property
    def path(self):
        return self.target.split("?", 1)[0]


def read_request(reader, conn):
    """The next request on a client connection, or None at its end."""
    line = reader.readline(65537)
    if not line:
        return None
    parts = line.decode("latin-1").split()
    if len(parts) != 3:
        return None
    method, target, version = parts
    headers = []
    while True:
        h = reader.readline(65537)
        if h in (b"\r\n", b"\n", b""):
            break
        name, _, value = h.decode("latin-1").partition(":")
        headers.append((name.strip(), value.strip()))
    lower = {n.lower(): v for n, v in headers}
    if lower.get("expect", "").lower() == "100-continue":
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    body = b""
    if "content-length" in lower:
        body = reader.read(int(lower["content-length"]))
    elif lower.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int(reader.readline().split(b";")[0].strip(), 16)
            if size == 0:
                while reader.readline() not in (b"\r\n", b"\n", b""):
                    pass
                break
            body += reader.read(size)
            reader.readline()
    keep = lower.get("connection", "").lower() != "close" and version == "HTTP/1.1"
    return Request(method, target, headers, body, keep)


def answer_bytes(status, reason, headers, body, keep):
    head = f"HTTP/1.1 {status} {reason}\r\n"
    for n, v in headers:
        head += f"{n}: {v}\r\n"
    head += f"Content-Length: {len(body)}\r\nConnection: {'keep-alive' if keep else 'close'}\r\n\r\n"
    return head.encode("latin-1") + body


def reset(conn):
    """Closes with a TCP reset rather than an orderly end."""
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    conn.close()


class Proxy:
    """The proxy of one client. on_fault(kind, detail) is called from the
    proxy's threads each time a fault is injected; kill(pid) kills the client
    for accept-kill and returns whether it did."""

    def __init__(self, upstream_port, on_fault, kill):
        self.upstream_port = upstream_port
        self.on_fault, self.kill = on_fault, kill
        self.cond = threading.Condition()
        self.plan = None
        self.client_pid = None
        self.want_refusing = False
        self.refusing = False
        self.stopping = False
        self.conns = set()
        self.listener = self._bind(0)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    # --- control, from the harness ---------------------------------------
    def set_plan(self, plan, pid=None):
        with self.cond:
            self.plan = plan
            self.client_pid = pid

    def set_pid(self, pid):
        with self.cond:
            self.client_pid = pid
            self.cond.notify_all()

    def set_refusing(self, on):
        """Closes (on) or opens again (off) the listening socket; returns once done.
        Closing also resets the connections that are open, as a machine that
        goes offline loses them."""
        with self.cond:
            self.want_refusing = on
            self.cond.wait_for(lambda: self.refusing == on or self.stopping, timeout=10)
            if self.refusing != on and not self.stopping:
                raise RuntimeError(f"the proxy on port {self.port} could not {'close' if on else 'reopen'}")
            conns = list(self.conns) if on else []
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self):
        with self.cond:
            self.stopping = True
            self.cond.notify_all()
            conns = list(self.conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.thread.join(timeout=5)

    # --- the proxy's own threads -------------------------------------------
    def _bind(self, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(64)
        s.settimeout(0.05)
        return s

    def _accept_loop(self):
        while True:
            with self.cond:
                if self.stopping:
                    break
                if self.want_refusing != self.refusing:
                    if self.want_refusing:
                        self.listener.close()
                        self.listener = None
                        self.refusing = True
                    else:
                        try:
                            self.listener = self._bind(self.port)
                            self.refusing = False
                        except OSError:
                            pass  # the port is still held: try again shortly
                    self.cond.notify_all()
                listener = self.listener
            if listener is None:
                time.sleep(0.05)
                continue
            try:
                conn, _ = listener.accept()
            except (socket.timeout, OSError):
                continue
            conn.settimeout(None)
            with self.cond:
                self.conns.add(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()
        if self.listener is not None:
            self.listener.close()

    def _serve(self, conn):
        reader = conn.makefile("rb")
        try:
            while True:
                req = read_request(reader, conn)
                if req is None or not self._handle(conn, req):
                    break
        except (OSError, ValueError):
            pass
        finally:
            with self.cond:
                self.conns.discard(conn)
            try:
                reader.close()
                conn.close()
            except OSError:
                pass

    def _forward(self, req):
        c = http.client.HTTPConnection("127.0.0.1", self.upstream_port, timeout=120)
        try:
            headers = {n: v for n, v in req.headers if n.lower() not in HOP_HEADERS}
            body = req.body if (req.body or req.method in ("POST", "PUT")) else None
            c.request(req.method, req.target, body=body, headers=headers)
            r = c.getresponse()
            data = r.read()
            kept = [(n, v) for n, v in r.getheaders() if n.lower() not in HOP_HEADERS]
            return r.status, r.reason, kept, data
        finally:
            c.close()

    def _handle(self, conn, req):
        """Answers one request; False when the connection is to end."""
        with self.cond:
            plan = self.plan
            hit = plan is not None and plan.kind not in ("refused", "offline") and plan.take(req.method, req.path)
        kind = plan.kind if hit else None
        where = f"{req.method} {req.path}"
        if kind == "status":
            self.on_fault("status", f"{plan.param} for {where}")
            body = b'{"error":"injected by the chaos proxy"}'
            headers = [("Content-Type", "application/json")]
            if plan.param == 429:
                headers.append(("Retry-After", "1"))
            reason = {500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable",
                      429: "Too Many Requests"}[plan.param]
            conn.sendall(answer_bytes(plan.param, reason, headers, body, req.keep_alive))
            return req.keep_alive
        if kind == "reset" and plan.param == "before":
            self.on_fault("reset", f"before the devnet, {where}")
            reset(conn)
            return False
        if kind == "hang":
            self.on_fault("hang", f"{where} held up to {plan.param} s")
            conn.settimeout(plan.param)
            try:
                gave_up = conn.recv(1) == b""
            except socket.timeout:
                gave_up = False
            except OSError:
                gave_up = True
            if gave_up:
                self.on_fault("note", f"the client gave up on the held {where}")
            reset(conn)
            return False
        try:
            status, reason, headers, body = self._forward(req)
        except OSError as e:
            # The devnet itself failed: the harness reports it, not the client.
            self.on_fault("devnet", f"{where}: {e}")
            conn.sendall(answer_bytes(502, "Bad Gateway", [], b'{"error":"devnet unreachable"}', False))
            return False
        whole = answer_bytes(status, reason, headers, body, req.keep_alive)
        if kind == "reset":
            self.on_fault("reset", f"halfway through the answer to {where}")
            conn.sendall(whole[: max(1, len(whole) // 2)])
            reset(conn)
            return False
        if kind == "drop":
            self.on_fault("drop", f"answer {status} to {where} dropped")
            reset(conn)
            return False
        if kind == "accept-kill":
            if status == 200 and self._kill_client(where):
                reset(conn)
                return False
        if kind == "slow":
            self.on_fault("slow", f"{where} by {plan.param} s")
            if plan.rng.random() < 0.5:
                time.sleep(plan.param)
                conn.sendall(whole)
            else:
                pieces = max(1, len(whole) // 64)
                for i in range(0, len(whole), 64):
                    conn.sendall(whole[i:i + 64])
                    time.sleep(plan.param / pieces)
            return req.keep_alive
        conn.sendall(whole)
        return req.keep_alive

    def _kill_client(self, where):
        with self.cond:
            self.cond.wait_for(lambda: self.client_pid is not None, timeout=2)
            pid = self.client_pid
        if pid is None or not self.kill(pid):
            return False
        self.on_fault("accept-kill", f"client killed after the devnet accepted {where}")
        return True


def kill_now(pid):
    try:
        os.kill(pid, signal.SIGKILL)
        return True
    except ProcessLookupError:
        return False
