#!/usr/bin/env python3
"""Randomised, seeded fault-injection runs of quillet-cli against a real quillet-devnet.

A scenario, all of it chosen from its seed: a fresh devnet; three or four
people, each a quillet-cli profile behind its own fault-injecting proxy
(proxy.py) and with its own clock offset; then a series of steps in which they
write to each other directly and in a group, and receive, while the proxies
refuse, reset, hang, fail, slow down or drop requests, clients are killed (at
random moments, inside vault writes, right after the devnet accepted a send),
go offline for a while, or are replaced by a restore of their phrase on a new
profile. Then the faults stop, everyone sends one more message and receives
until nothing more comes, and the histories are checked:

- every message its sender's history shows as sent arrived exactly once at
  each recipient, in the sender's order within the conversation;
- nothing is still waiting in an outbox; every client can still send and
  receive;
- no client crashed (a signal other than the harness's own kills, or
  sanitizer or assertion output), and the stored state stays bounded.

A fault prints the scenario's seed and the step it goes back to; --seed S
replays that scenario (the same choices; timing can still differ). The last
line is always `chaos: S scenarios, M messages, F faults, L lost, D duplicated`
and the exit status is non-zero when anything was found.

Python standard library only.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxy import Plan, Proxy, kill_now  # noqa: E402

PASSCODE = "chaos passcode"
NET_KINDS = ["refused", "reset", "hang", "status", "slow", "drop"]
KILL_KINDS = ["kill", "vault-kill", "accept-kill"]
OTHER_KINDS = ["offline", "restore", "clock"]
ALL_KINDS = NET_KINDS + KILL_KINDS + OTHER_KINDS
GROUPS = {"net": NET_KINDS, "kills": KILL_KINDS, "all": ALL_KINDS}
PEOPLE = ["ada", "ben", "cy", "dee"]
TEXT = re.compile(r"^m(\d+)-([a-z]+\d*)-(\d+)$")
CRASH_SIGNS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:",
               "Assertion", "assertion", "terminate called", "Segmentation fault", "stack smashing", "Aborted")
# Stored state may grow with what it stores; this much per message (and a
# fixed allowance) is far above what a profile needs.
STATE_FIXED_BYTES = 128 * 1024
STATE_PER_MESSAGE_BYTES = 4 * 1024


def die_with_parent():
    """In a child before exec: killed when the thread that started it ends, so
    no devnet or client outlives a harness that was itself killed."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def parse_faults(text):
    kinds = []
    for word in text.split(","):
        word = word.strip()
        if not word:
            continue
        if word in GROUPS:
            kinds += GROUPS[word]
        elif word in ALL_KINDS:
            kinds.append(word)
        elif word == "none":
            continue
        else:
            raise argparse.ArgumentTypeError(f"unknown fault kind {word!r} (kinds: {', '.join(ALL_KINDS)}; "
                                             f"groups: {', '.join(GROUPS)}, none)")
    return [k for k in ALL_KINDS if k in kinds]


class Result:
    def __init__(self, rc, out, err, killed, seconds):
        self.rc, self.out, self.err, self.killed, self.seconds = rc, out, err, killed, seconds

    def lines(self):
        return [line for line in self.out.splitlines() if line.strip()]

    def json_lines(self):
        found = []
        for line in self.lines():
            try:
                found.append(json.loads(line))
            except ValueError:
                pass
        return found

    def first_error(self):
        return self.err.strip().splitlines()[-1] if self.err.strip() else ""


class Profile:
    """One quillet-cli profile: a person's device."""

    def __init__(self, person, label, path, proxy, offset_ms):
        self.person, self.label, self.path, self.proxy, self.offset_ms = person, label, path, proxy, offset_ms
        self.counter = 0
        self.convos = {}  # conversation id -> step since which this profile is known to hold it
        self.heard = {}  # label of a sending profile -> step this profile first heard from it
        self.offline_until = None
        self.retired = False
        self.histories = None  # convo -> list of messages, once collected
        self.clears = []  # steps at which a send returned with the outbox empty


class Person:
    def __init__(self, name):
        self.name = name
        self.handle = ""  # the registered name
        self.owner = ""
        self.phrase = ""
        self.profiles = []
        self.restored_at = None

    @property
    def current(self):
        return self.profiles[-1]


class Failure(Exception):
    """An error of the harness or the scenario's setup (not a finding)."""


class Scenario:
    def __init__(self, seed, cfg, work, log):
        self.seed, self.cfg, self.log = seed, cfg, log
        self.rng = random.Random(seed)
        self.dir = os.path.join(work, f"s{seed}")
        os.makedirs(self.dir)
        self.devnet = None
        self.devnet_port = None
        self.people = []
        self.step = -1
        self.step_text = {}  # step -> description
        self.step_faults = {}  # step -> [(profile label, kind, detail)]
        self.faults = {}  # kind -> count
        self.findings = []  # (kind, step, text)
        self.notes = []
        self.sent = {}  # text -> (profile label, step, convo at the sender, send outcome)
        self.group = None  # {"creator": label, "members": [person names], "convo": id, "step": n}
        self.kills = set()  # pids the harness killed
        self.kill_lock = threading.Lock()
        self.lost = self.duplicated = self.messages = 0

    # --- output -----------------------------------------------------------
    def say(self, text):
        if self.cfg.verbose:
            self.log(f"  [{self.seed}] {text}")

    def find(self, kind, step, text):
        self.findings.append((kind, step, text))

    def fault(self, label, kind, detail):
        if kind == "note":
            self.say(f"    {label}: {detail}")
            return
        if kind == "devnet":
            self.find("devnet", self.step, f"the devnet failed a request from {label}: {detail}")
            return
        self.faults[kind] = self.faults.get(kind, 0) + 1
        self.step_faults.setdefault(self.step, []).append((label, kind, detail))
        self.say(f"    fault {kind} at {label}: {detail}")

    # --- processes --------------------------------------------------------
    def kill(self, pid):
        with self.kill_lock:
            self.kills.add(pid)
        return kill_now(pid)

    def start_devnet(self):
        args = [self.cfg.devnet, "--listen", "127.0.0.1:0", "--data", os.path.join(self.dir, "devnet"),
                "--pow-bits", "4", "--cover-pow-bits", "4", "--settle-ms", "0", "--welcome-credits", "100000"]
        self.devnet_log = open(os.path.join(self.dir, "devnet.log"), "wb")
        self.devnet = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.devnet_log, stdin=subprocess.DEVNULL,
                                       preexec_fn=die_with_parent)
        line = self.devnet.stdout.readline().decode()
        if not line.startswith("listening on "):
            raise Failure(f"the devnet did not start: {line!r}")
        self.devnet_port = int(line.rsplit(":", 1)[1])

    def cli(self, prof, args, stdin=None, timeout=None, kill=None, plan=None, refuse_for=None):
        """Runs quillet-cli on a profile. kill: ("delay", seconds) or ("vault", nth
        change of the database files); plan: a proxy Plan for this command;
        refuse_for: seconds of refused connections from the start."""
        timeout = timeout or self.cfg.command_timeout
        env = dict(os.environ, QUILLET_PASSCODE=PASSCODE, HOME=self.dir)
        env.pop("XDG_DATA_HOME", None)
        if prof.offset_ms:
            env["QUILLET_CLOCK_OFFSET_MS"] = str(prof.offset_ms)
        argv = [self.cfg.cli, "--profile", prof.path, "--service", prof.proxy.url] + args
        if plan:
            prof.proxy.set_plan(plan)
        if refuse_for:
            prof.proxy.set_refusing(True)
            self.fault(prof.label, "refused", f"connections refused for {refuse_for:.1f} s")
        started = time.monotonic()
        p = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, preexec_fn=die_with_parent)
        prof.proxy.set_pid(p.pid)
        done = threading.Event()
        watchers = []
        if refuse_for:
            def reopen():
                done.wait(refuse_for)  # the refusal ends with the command at the latest
                if prof.offline_until is None:
                    prof.proxy.set_refusing(False)
            watchers.append(threading.Thread(target=reopen, daemon=True))
        if kill and kill[0] == "delay":
            def later():
                if not done.wait(kill[1]) and self.kill(p.pid):
                    self.fault(prof.label, "kill", f"killed after {kill[1]:.2f} s")
            watchers.append(threading.Thread(target=later, daemon=True))
        if kill and kill[0] == "vault":
            def on_write():
                files = [os.path.join(prof.path, n) for n in ("quillet.db", "quillet.db-wal")]

                def stamp():
                    out = []
                    for f in files:
                        try:
                            st = os.stat(f)
                            out.append((st.st_size, st.st_mtime_ns))
                        except OSError:
                            out.append(None)
                    return out
                last, changes = stamp(), 0
                while not done.is_set():
                    now = stamp()
                    if now != last:
                        last = now
                        if changes >= kill[1]:
                            if self.kill(p.pid):
                                self.fault(prof.label, "vault-kill", f"killed at vault write {changes + 1}")
                            return
                        changes += 1
                    time.sleep(0.0005)
            watchers.append(threading.Thread(target=on_write, daemon=True))
        for w in watchers:
            w.start()
        try:
            out, err = p.communicate(input=stdin.encode() if stdin is not None else None, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill(p.pid)
            out, err = p.communicate()
            self.find("stuck", self.step, f"{prof.label}: `{' '.join(args[:2])}` still running after {timeout} s "
                                          f"(killed)")
        done.set()
        for w in watchers:
            w.join(timeout=15)
        if plan:
            prof.proxy.set_plan(None)
        with self.kill_lock:
            ours = p.pid in self.kills
        out, err = out.decode(errors="replace"), err.decode(errors="replace")
        r = Result(p.returncode, out, err, ours and p.returncode == -signal.SIGKILL, time.monotonic() - started)
        self.check_crash(prof, args, r)
        return r

    def check_crash(self, prof, args, r):
        what = f"{prof.label}: `quillet-cli {' '.join(args[:2])}`"
        if r.rc < 0 and not r.killed:
            self.find("crash", self.step, f"{what} ended by signal {-r.rc}: {r.err.strip()[-400:]}")
        elif any(s in r.err for s in CRASH_SIGNS):
            self.find("crash", self.step, f"{what} printed: {r.err.strip()[-400:]}")
        elif r.rc == 2:
            raise Failure(f"{what} refused its command line: {r.err.strip()}")

    # --- people and profiles ----------------------------------------------
    def new_profile(self, person, suffix=""):
        label = person.name + suffix
        proxy = Proxy(self.devnet_port, lambda kind, detail: self.fault(label, kind, detail), self.kill)
        offset = 0
        if "clock" in self.cfg.faults:
            r = self.rng.random()
            if r < 0.45:
                offset = self.rng.choice([-1, 1]) * self.rng.randint(1_000, 600_000)
            elif r < 0.6:
                offset = self.rng.choice([-1, 1]) * self.rng.randint(3_600_000, 6 * 3_600_000)
        prof = Profile(person, label, os.path.join(self.dir, label), proxy, offset)
        if offset:
            self.fault(label, "clock", f"clock offset {offset} ms")
        return prof

    def add_person(self, name):
        person = Person(name)
        prof = self.new_profile(person)
        r = self.cli(prof, ["--json", "new"])
        if r.rc != 0:
            raise Failure(f"{prof.label}: new failed: {r.err.strip()}")
        info = r.json_lines()[-1]
        person.handle, person.owner, person.phrase = info["name"], info["owner"], info["phrase"]
        person.profiles.append(prof)
        self.people.append(person)
        self.say(f"{name} is @{person.handle} (clock {prof.offset_ms:+d} ms)")

    def person_of_owner(self, owner):
        return next((p for p in self.people if p.owner == owner), None)

    def profiles(self):
        return [p for person in self.people for p in person.profiles]

    def live(self):
        return [p.current for p in self.people]

    def next_text(self, prof):
        text = f"m{self.seed}-{prof.label}-{prof.counter}"
        prof.counter += 1
        return text

    def learn(self, prof, r):
        """Takes what a listen printed: conversations, and whom the profile heard."""
        for m in r.json_lines():
            convo = m.get("convo", "")
            if convo:
                prof.convos.setdefault(convo, self.step)
            t = TEXT.match(m.get("text", ""))
            if t and int(t.group(1)) == self.seed:
                prof.heard.setdefault(t.group(2), self.step)

    # --- the steps --------------------------------------------------------
    def kill_option(self, kind):
        """(kill, plan, description) of a kill fault for one command."""
        if kind == "kill":
            delay = 0.05 + 2.0 * self.rng.random()
            return ("delay", delay), None, f"kill after {delay:.2f} s"
        if kind == "vault-kill":
            nth = self.rng.randint(0, 2)
            return ("vault", nth), None, f"kill at vault write {nth + 1}"
        plan = Plan("accept-kill", "send", hits=(self.rng.randint(0, 1),))
        return None, plan, plan.describe()

    def net_plan(self, kind, paths, r):
        path = paths[int(r * len(paths))]
        hits = self.rng.choice([(0,), (0,), (1,), (0, 1), None])
        chance = self.rng.uniform(0.2, 0.6)
        seed = self.rng.getrandbits(32)
        if kind == "status":
            param = self.rng.choice([500, 502, 503, 429])
        elif kind == "reset":
            param = self.rng.choice(["before", "midway"])
        elif kind == "hang":
            param = round(self.rng.uniform(3, 10), 1)
        elif kind == "slow":
            param = round(self.rng.uniform(0.5, 4), 1)
        else:
            param = None
        return Plan(kind, path, hits=hits, chance=chance, param=param, seed=seed)

    def command_faults(self, paths):
        """Picks the faults of one command: (kill, plan, refuse_for, description)."""
        r = [self.rng.random() for _ in range(4)]
        kinds = [k for k in NET_KINDS + KILL_KINDS if k in self.cfg.faults]
        if not kinds or r[0] < 0.35:
            return None, None, None, "no fault"
        kind = kinds[int(r[1] * len(kinds))]
        if kind in KILL_KINDS:
            kill, plan, desc = self.kill_option(kind)
            return kill, plan, None, desc
        if kind == "refused":
            seconds = round(0.3 + 4 * r[2], 1)
            return None, None, seconds, f"refused for {seconds} s"
        plan = self.net_plan(kind, paths, r[3])
        return None, plan, None, plan.describe()

    def target_of(self, prof, person):
        convo = "d:" + person.owner
        return convo if convo in prof.convos else "@" + person.handle

    def do_send(self, prof, target_person=None, group=False, faults=True, ping=False):
        if group:
            target = self.group["convo"]
            title = "the group"
        else:
            target = self.target_of(prof, target_person)
            title = "@" + target_person.name
        text = self.next_text(prof)
        kill, plan, refuse, desc = self.command_faults(["send", "send", "tokens", "config", "lookup", "any"]) \
            if faults else (None, None, None, "no fault")
        if prof.offline_until is not None:
            plan, refuse, desc = None, None, "offline" + (f", {desc}" if kill else "")
        self.describe(f"{prof.label} sends {text} to {title} via {target} ({desc})")
        r = self.cli(prof, ["--json", "send", target, text], kill=kill, plan=plan, refuse_for=refuse)
        outcome = "killed" if r.killed else ("sent" if r.rc == 0 else f"exit {r.rc}: {r.first_error()}")
        if "out of message credits" in r.err.lower():
            # Every account here holds far more credits than a scenario spends.
            self.find("credits", self.step, f"{prof.label}: send reported {r.first_error()!r} with credits left")
        self.sent[text] = {"label": prof.label, "step": self.step, "target": target, "outcome": outcome,
                           "ping": ping}
        if r.rc == 0:
            prof.clears.append(self.step)
            for m in r.json_lines():
                if m.get("convo"):
                    prof.convos.setdefault(m["convo"], self.step)
        elif "no conversation" in r.err:
            prof.convos.pop(target, None)
        elif target.startswith("@") and not r.killed:
            self.refresh_convos(prof)
        self.say(f"    -> {outcome}")
        return r

    def do_listen(self, prof, seconds, faults=True):
        kill, plan, refuse, desc = self.command_faults(["poll", "poll", "lookup", "send", "tokens", "any"]) \
            if faults else (None, None, None, "no fault")
        if prof.offline_until is not None:
            plan, refuse, desc = None, None, "offline" + (f", {desc}" if kill else "")
        self.describe(f"{prof.label} listens {seconds} s ({desc})")
        r = self.cli(prof, ["listen", "--seconds", str(seconds)], kill=kill, plan=plan, refuse_for=refuse)
        self.learn(prof, r)
        if prof.offline_until is not None and r.rc == 0 and not r.killed:
            self.note(self.step, f"{prof.label}: listen exited 0 although the service could not be reached")
        # A group invitation prints nothing: a member finds the group in its list.
        g = self.group
        if g and prof.person.name in g["members"] and g["convo"] not in prof.convos and not r.killed:
            self.refresh_convos(prof)
        self.say(f"    -> exit {r.rc}{' (killed)' if r.killed else ''}, {len(r.json_lines())} received")
        return r

    def refresh_convos(self, prof):
        r = self.cli(prof, ["--json", "chats"])
        if r.rc == 0:
            prof.convos = {c["convo"]: prof.convos.get(c["convo"], self.step) for c in r.json_lines() if "convo" in c}

    def describe(self, text):
        self.step_text.setdefault(self.step, text)
        self.say(f"step {self.step}: {text}")

    def do_group(self, prof):
        others = [p for p in self.people if p is not prof.person]
        members = self.rng.sample(others, min(len(others), self.rng.randint(2, 3)))
        names = ["@" + m.handle for m in members]
        self.describe(f"{prof.label} creates a group with {', '.join(m.name for m in members)}")
        r = self.cli(prof, ["--json", "group", "create"] + names)
        if r.rc != 0:
            self.say(f"    -> exit {r.rc}: {r.first_error()}")
            return
        convo = r.json_lines()[-1]["convo"]
        prof.convos.setdefault(convo, self.step)
        self.group = {"creator": prof.label, "members": [prof.person.name] + [m.name for m in members],
                      "convo": convo, "step": self.step}

    def do_restore(self, person):
        old = person.current
        self.describe(f"{person.name} restores the phrase on a new profile; {old.label} goes away")
        late = None
        dms = [c for c in old.convos if c.startswith("d:")]
        if dms and self.rng.random() < 0.6:
            # The old device writes once more while offline; its slot goes out late.
            peer = self.person_of_owner(self.rng.choice(sorted(dms))[2:])
            old.proxy.set_refusing(True)
            old.offline_until = self.step
            late = self.do_send(old, peer, faults=False)
        new = self.new_profile(person, str(len(person.profiles) + 1))
        r = self.cli(new, ["--json", "restore"], stdin=person.phrase + "\n")
        if r.rc != 0:
            self.find("restore", self.step, f"{new.label}: restore failed: {r.first_error()}")
            return
        person.profiles.append(new)
        person.restored_at = self.step
        self.fault(new.label, "restore", f"{person.name} restored on {new.label}")
        # The restored person writes to some of the people the old device talked to.
        for c in sorted(dms):
            peer = self.person_of_owner(c[2:])
            if peer and self.rng.random() < 0.75:
                self.do_send(new, peer, faults=False)
        old.offline_until = None
        old.proxy.set_refusing(False)
        if late is not None:
            self.say(f"    {old.label} comes back once: its late slot goes out")
        self.do_listen(old, 6, faults=False)
        self.collect(old)
        old.retired = True
        old.proxy.set_plan(None)

    def go_offline(self, prof, steps):
        self.describe(f"{prof.label} goes offline for {steps} steps")
        prof.offline_until = self.step + steps
        prof.proxy.set_refusing(True)
        self.fault(prof.label, "offline", f"offline until step {prof.offline_until}")

    def run_step(self):
        for prof in self.live():
            if prof.offline_until is not None and prof.offline_until <= self.step:
                prof.offline_until = None
                prof.proxy.set_refusing(False)
                self.say(f"{prof.label} is back online")
        r = [self.rng.random() for _ in range(4)]
        live = self.live()
        prof = live[int(r[1] * len(live))]
        actions = [("send", 50), ("listen", 30)]
        if "offline" in self.cfg.faults and prof.offline_until is None:
            actions.append(("offline", 6))
        if self.group is None and self.step >= 2:
            actions.append(("group", 10))
        if "restore" in self.cfg.faults and self.step >= self.cfg.steps // 3 and \
                not any(p.restored_at is not None for p in self.people) and self.group_safe(prof.person):
            actions.append(("restore", 6))
        total = sum(w for _, w in actions)
        pick, acc = r[0] * total, 0
        for action, w in actions:
            acc += w
            if pick < acc:
                break
        if action == "send":
            in_group = self.group and any(c == self.group["convo"] for c in prof.convos)
            others = [p for p in self.people if p is not prof.person]
            choices = others + (["group"] if in_group else [])
            choice = choices[int(r[2] * len(choices))]
            if choice == "group":
                self.do_send(prof, group=True)
            else:
                self.do_send(prof, choice)
        elif action == "listen":
            self.do_listen(prof, 2 + int(r[2] * 4))
        elif action == "offline":
            self.go_offline(prof, 2 + int(r[2] * 4))
        elif action == "group":
            self.do_group(prof)
        elif action == "restore":
            self.do_restore(prof.person)

    def group_safe(self, person):
        # The phrase does not bring groups back (a restored profile only finds
        # an invitation still inside its first poll), so the creator, who keeps
        # the group going, is not restored.
        return not self.group or self.group["creator"] != person.current.label

    # --- the end ------------------------------------------------------------
    def parallel(self, fn, items):
        with ThreadPoolExecutor(max_workers=len(items)) as pool:
            return list(pool.map(fn, items))

    def settle(self):
        self.step = self.cfg.steps
        self.describe("faults stop; everyone writes once more and receives until nothing more comes")
        for prof in self.live():
            prof.offline_until = None
            prof.proxy.set_plan(None)
            prof.proxy.set_refusing(False)
        live = self.live()
        # Each writes to the next one, so each must also receive.
        for i, prof in enumerate(live):
            peer = live[(i + 1) % len(live)].person
            r = self.do_send(prof, peer, faults=False, ping=True)
            if r.rc != 0 and "no conversation" in r.err:
                # The harness took the conversation for granted (seen in a listen
                # cut short by a kill): write to the name instead.
                self.note(self.step, f"{prof.label}: {r.first_error()}; writing to @{peer.name} instead")
                r = self.do_send(prof, peer, faults=False, ping=True)
            if r.rc != 0:
                self.find("stuck", self.step, f"{prof.label} cannot send to {peer.name} after the faults: "
                                              f"{r.first_error()}")
        for round_ in range(self.cfg.settle_rounds):
            results = self.parallel(lambda p: (p, self.cli(p, ["listen", "--seconds", "6"])), live)
            for p, r in results:
                self.learn(p, r)
                if r.rc != 0:
                    self.find("stuck", self.step, f"{p.label}: listen failed after the faults: {r.first_error()}")
            if round_ < 1:
                continue
            self.parallel(self.collect, live)
            if not self.pending():
                break
            self.say(f"  round {round_ + 1}: still pending, receiving again")

    def collect(self, prof):
        r = self.cli(prof, ["--json", "chats"])
        if r.rc != 0:
            self.find("stuck", self.step, f"{prof.label}: chats failed: {r.first_error()}")
            prof.histories = {}
            return
        histories = {}
        for c in r.json_lines():
            h = self.cli(prof, ["history", c["convo"]])
            if h.rc != 0:
                self.find("stuck", self.step, f"{prof.label}: history {c['convo']} failed: {h.first_error()}")
            histories[c["convo"]] = h.json_lines()
        prof.histories = histories

    def own_messages(self, prof):
        """(convo, message) of every own message of this profile's, in order."""
        out = []
        for convo, msgs in prof.histories.items():
            for m in msgs:
                t = TEXT.match(m.get("text", ""))
                if m.get("from") == prof.person.owner and t and t.group(2) == prof.label:
                    out.append((convo, m))
        return out

    def pending(self):
        """Whether some live profile still has a message on the way or missing."""
        for prof in self.live():
            if any(m.get("state") == "sending" for _, m in self.own_messages(prof)):
                return True
        lost, _ = self.tally(report=False)
        return lost > 0

    def expected_at(self, text, info, convo, recipient):
        """The profiles of `recipient` that must hold the message, or a reason it
        cannot be expected anywhere."""
        sender = self.profile(info["label"])
        s = info["step"]
        if recipient.restored_at is None:
            return [recipient.current], None
        old, new = recipient.profiles[-2], recipient.profiles[-1]
        r = recipient.restored_at
        if s < r:
            if any(s <= c < r for c in sender.clears):
                return [old, new], None
            return [old, new], "it may have left only after the recipient's restore"
        if convo.startswith("g:"):
            return [], "a restored profile does not get the groups back"
        heard = sender.heard.get(new.label)
        if heard is not None and heard < s:
            return [new], None
        # A session the sender began itself after the restore, from the keys
        # then published, and never crossed by the old device: the restored
        # profile can open it.
        first = min((i["step"] for i in self.sent.values()
                     if i["label"] == sender.label and i["target"] in (convo, "@" + recipient.handle)), default=s)
        if first >= r and old.label not in sender.heard:
            return [new], None
        return [old, new], "the sender's session was with the old device and it had not yet heard from the new one"

    def profile(self, label):
        return next(p for p in self.profiles() if p.label == label)

    def arrivals(self, prof):
        """text -> [(convo, index in that convo)] of the messages this profile received."""
        got = {}
        for convo, msgs in (prof.histories or {}).items():
            for i, m in enumerate(msgs):
                if m.get("from") != prof.person.owner:
                    got.setdefault(m.get("text", ""), []).append((convo, i, m))
        return got

    def tally(self, report=True):
        arrivals = {p.label: self.arrivals(p) for p in self.profiles() if p.histories is not None}
        lost = duplicated = messages = 0
        for sender in self.profiles():
            if sender.histories is None:
                continue
            for convo, m in self.own_messages(sender):
                text, state = m["text"], m.get("state")
                info = self.sent.get(text, {"label": sender.label, "step": None, "outcome": "?", "target": convo})
                if info["step"] is None:
                    continue
                recipients = self.recipients(sender, convo)
                delivered = any(arrivals.get(p.label, {}).get(text) for r in recipients for p in r.profiles)
                if state != "sent":
                    if report and state == "failed" and delivered:
                        self.note(info["step"], f"{text} is shown failed at {sender.label} but arrived")
                    if report and state == "sending" and not sender.retired:
                        self.find("queued", info["step"], f"{text} from {sender.label} is still waiting to go out "
                                                          f"after the faults stopped (send: {info['outcome']})")
                    continue
                messages += 1
                for recipient in recipients:
                    where, why = self.expected_at(text, info, convo, recipient)
                    # Once on each device: the old and the new profile of a restored
                    # person may both hold it (both can open a first contact).
                    copies = {p.label: len(arrivals.get(p.label, {}).get(text, [])) for p in recipient.profiles}
                    for label, n in copies.items():
                        if n > 1:
                            duplicated += 1
                            if report:
                                self.find("duplicated", info["step"], f"{text} from {sender.label} arrived "
                                          f"{n} times at {label} (send: {info['outcome']})")
                    if any(copies.values()) or not where:
                        continue
                    if why:
                        if report:
                            self.note(info["step"], f"{text} from {sender.label} to {recipient.name} did not "
                                                    f"arrive: {why}")
                        continue
                    lost += 1
                    if report:
                        self.find("lost", info["step"], f"{text} from {sender.label} in {convo} never arrived at "
                                  f"{'/'.join(p.label for p in where)} (send: {info['outcome']}; it shows sent)")
        if report:
            self.lost, self.duplicated, self.messages = lost, duplicated, messages
        return lost, duplicated

    def recipients(self, sender, convo):
        if convo.startswith("d:"):
            p = self.person_of_owner(convo[2:])
            return [p] if p else []
        if self.group and convo == self.group["convo"]:
            return [p for p in self.people if p.name in self.group["members"] and p is not sender.person]
        return []

    def note(self, step, text):
        self.notes.append((step, text))

    def check_order(self):
        for prof in self.profiles():
            for convo, msgs in (prof.histories or {}).items():
                last = {}
                for m in msgs:
                    t = TEXT.match(m.get("text", ""))
                    if not t or m.get("from") == prof.person.owner:
                        continue
                    label, n = t.group(2), int(t.group(3))
                    if label in last and n < last[label]:
                        info = self.sent.get(m["text"], {"step": None})
                        self.find("order", info["step"], f"at {prof.label} in {convo}: {m['text']} shows after "
                                  f"m{self.seed}-{label}-{last[label]}, which {label} sent later")
                    last[label] = max(n, last.get(label, -1))

    def check_phantoms(self):
        shown = {m["text"] for p in self.profiles() if p.histories is not None for _, m in self.own_messages(p)}
        for prof in self.profiles():
            for text, copies in self.arrivals(prof).items():
                t = TEXT.match(text)
                if t and text not in shown and not self.profile(t.group(2)).retired:
                    info = self.sent.get(text, {"step": None, "outcome": "?"})
                    self.find("phantom", info["step"], f"{text} arrived at {prof.label} but is not in the history "
                              f"of its sender {t.group(2)} (send: {info['outcome']})")

    def check_sizes(self):
        for prof in self.live():
            size = state_bytes(prof.path)
            count = sum(len(msgs) for msgs in (prof.histories or {}).values())
            bound = STATE_FIXED_BYTES + STATE_PER_MESSAGE_BYTES * count
            self.say(f"{prof.label}: stored state {size} bytes for {count} messages")
            if size > bound:
                self.find("growth", self.step, f"{prof.label} stores {size} bytes for {count} messages "
                                               f"(bound {bound})")

    def check_devnet(self):
        if self.devnet.poll() is not None:
            self.find("crash", self.step, f"the devnet exited with {self.devnet.returncode}")

    def check_clock(self):
        # The offset must reach the engine: own messages carry the moved time.
        for prof in self.live():
            if not prof.offset_ms or abs(prof.offset_ms) < 3_600_000:
                continue
            times = [m.get("t", 0) for _, m in self.own_messages(prof)]
            if times and abs(max(times) - time.time() * 1000 - prof.offset_ms) > 1_800_000:
                raise Failure(f"{prof.label}: the clock offset {prof.offset_ms} ms did not reach the engine")

    # --- the whole scenario -----------------------------------------------
    def run(self):
        try:
            self.start_devnet()
            self.step = -1
            self.describe("three or four people make their accounts")
            for name in PEOPLE[: self.rng.choice([3, 4])]:
                self.add_person(name)
            for self.step in range(self.cfg.steps):
                self.run_step()
            self.settle()
            self.check_devnet()
            self.tally()
            self.check_order()
            self.check_phantoms()
            self.check_sizes()
            self.check_clock()
        finally:
            for prof in self.profiles():
                prof.proxy.stop()
            if self.devnet and self.devnet.poll() is None:
                self.devnet.terminate()
                try:
                    self.devnet.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.devnet.kill()
                    self.devnet.wait()
            if self.devnet:
                self.devnet.stdout.close()
                self.devnet_log.close()

    def fault_summary(self, step):
        items = self.step_faults.get(step, [])
        return "; ".join(f"{label}: {kind} ({detail})" for label, kind, detail in items) or "none"


def state_bytes(profile_dir):
    """The size of the stored state: the vault's records, read from a copy of
    the database (so the profile's own files are left as they are)."""
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("quillet.db", "quillet.db-wal"):
            src = os.path.join(profile_dir, name)
            if os.path.exists(src):
                shutil.copy(src, os.path.join(tmp, name))
        db = sqlite3.connect(os.path.join(tmp, "quillet.db"))
        try:
            total = 0
            for (table,) in db.execute("SELECT name FROM sqlite_master WHERE type='table'"):
                cols = [c[1] for c in db.execute(f'PRAGMA table_info("{table}")')]
                for col in cols:
                    (n,) = db.execute(f'SELECT COALESCE(SUM(LENGTH("{col}")), 0) FROM "{table}"').fetchone()
                    total += n or 0
            return total
        finally:
            db.close()


def main():
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = os.environ.get("QUILLET_BUILD_DIR") or os.path.join(top, "build")
    ap = argparse.ArgumentParser(
        prog="tools/chaos",
        description="Randomised, seeded fault-injection runs of quillet-cli profiles against a quillet-devnet.",
        epilog="Fault kinds: " + ", ".join(ALL_KINDS) + "; groups: net (" + ",".join(NET_KINDS) + "), kills (" +
               ",".join(KILL_KINDS) + "), all. The binaries come from $QUILLET_BUILD_DIR (default build/).")
    ap.add_argument("--seed", type=int, help="replay the one scenario of this seed (with --minutes or "
                                             "--scenarios: the first seed of the run)")
    ap.add_argument("--minutes", type=float, help="start scenarios until this many minutes have passed "
                                                  "(default 2.5)")
    ap.add_argument("--scenarios", type=int, help="run this many scenarios")
    ap.add_argument("--steps", type=int, default=16, help="steps per scenario (default 16)")
    ap.add_argument("--faults", type=parse_faults, default=ALL_KINDS, help="fault kinds to inject, "
                    "comma-separated (default all)")
    ap.add_argument("--settle-rounds", type=int, default=5, help="most rounds of receiving at the end")
    ap.add_argument("--command-timeout", type=int, default=90, help="seconds before a command counts as stuck")
    ap.add_argument("--cli", default=os.path.join(build, "cli", "quillet-cli"))
    ap.add_argument("--devnet", default=os.path.join(build, "devnet", "quillet-devnet"))
    ap.add_argument("--keep", action="store_true", help="keep every scenario's files (failed ones are kept anyway)")
    ap.add_argument("--verbose", "-v", action="store_true", help="print every step and fault as it happens")
    cfg = ap.parse_args()
    for path in (cfg.cli, cfg.devnet):
        if not os.access(path, os.X_OK):
            ap.error(f"{path} is missing: build quillet-cli and quillet-devnet first")

    replay = cfg.seed is not None and cfg.minutes is None and cfg.scenarios is None
    minutes = cfg.minutes if cfg.minutes is not None else (None if replay or cfg.scenarios else 2.5)
    base = cfg.seed if cfg.seed is not None else int.from_bytes(os.urandom(3), "big")
    work = tempfile.mkdtemp(prefix="quillet-chaos-")
    log = lambda text: print(text, flush=True)  # noqa: E731
    log(f"chaos: first seed {base}, faults {','.join(cfg.faults) or 'none'}, {cfg.steps} steps a scenario, in {work}")

    def interrupted(*_):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, interrupted)
    started = time.monotonic()
    totals = {"scenarios": 0, "messages": 0, "faults": 0, "lost": 0, "duplicated": 0}
    by_kind = {}
    failed = False
    durations = []
    n = 0
    try:
        while True:
            if replay and n == 1 or cfg.scenarios is not None and n >= cfg.scenarios:
                break
            if minutes is not None and n > 0:
                elapsed = time.monotonic() - started
                average = sum(durations) / len(durations)
                if elapsed + average / 2 > minutes * 60:  # end as near the limit as can be
                    break
            seed = base + n
            n += 1
            s = Scenario(seed, cfg, work, log)
            t0 = time.monotonic()
            error = None
            try:
                s.run()
            except Failure as e:
                error = str(e)
            durations.append(time.monotonic() - t0)
            totals["scenarios"] += 1
            totals["messages"] += s.messages
            totals["faults"] += sum(s.faults.values())
            totals["lost"] += s.lost
            totals["duplicated"] += s.duplicated
            for k, v in s.faults.items():
                by_kind[k] = by_kind.get(k, 0) + v
            kinds = ", ".join(f"{k} {v}" for k, v in sorted(s.faults.items()))
            bad = s.findings or error
            log(f"scenario {seed}: {len(s.people)} people, {s.messages} messages, {sum(s.faults.values())} "
                f"faults ({kinds or 'none'}), {durations[-1]:.0f} s: {'FAILED' if bad else 'ok'}")
            if error:
                log(f"  harness error in seed {seed} at step {s.step}: {error}")
            for kind, step, text in s.findings:
                log(f"  FAULT {kind}, seed {seed}, step {step}: {text}")
                if step is not None:
                    log(f"    step {step}: {s.step_text.get(step, '?')}; faults there: {s.fault_summary(step)}")
            shown = s.notes if cfg.verbose else s.notes[:5]
            for step, text in shown:
                log(f"  note, seed {seed}, step {step}: {text}")
            if len(s.notes) > len(shown):
                log(f"  (+{len(s.notes) - len(shown)} more notes; -v shows them)")
            if bad:
                failed = True
                log("  clocks: " + ", ".join(f"{p.label} {p.offset_ms:+d} ms" for p in s.profiles()))
                log(f"  replay: tools/chaos --seed {seed} --faults {','.join(cfg.faults) or 'none'} "
                    f"--steps {cfg.steps} -v   (files in {s.dir})")
            elif not cfg.keep:
                shutil.rmtree(s.dir, ignore_errors=True)
    except KeyboardInterrupt:
        failed = True
        log("chaos: interrupted")
    if not failed and not cfg.keep:
        shutil.rmtree(work, ignore_errors=True)
    log("chaos: faults by kind: " + (", ".join(f"{k} {v}" for k, v in sorted(by_kind.items())) or "none"))
    print(f"chaos: {totals['scenarios']} scenarios, {totals['messages']} messages, {totals['faults']} faults, "
          f"{totals['lost']} lost, {totals['duplicated']} duplicated", flush=True)
    return 1 if failed or totals["lost"] or totals["duplicated"] else 0


if __name__ == "__main__":
    sys.exit(main())
