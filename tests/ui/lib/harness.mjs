// Processes for the browser tests: a devnet, one `quillet-cli ui` per
// profile, and Debian's chromium driven by playwright-core. Everything is
// stopped by stopAll(); each process's output is kept for the failure report.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const children = [];
const dirs = [];

export function tempDir(prefix) {
  const d = mkdtempSync(join(tmpdir(), prefix));
  dirs.push(d);
  return d;
}

/** Spawns a program and resolves with the first stdout match of `pattern`. */
function startAndMatch(cmd, args, pattern, env = {}) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  children.push(child);
  let out = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${cmd} printed no ${pattern} within 30 s:\n${out}`)), 30_000);
    const onData = (b) => {
      out += b.toString();
      const m = pattern.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ child, match: m, output: () => out });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (b) => (out += b.toString()));
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${cmd} ended (${code}) before ${pattern}:\n${out}`));
    });
  });
}

export function bins() {
  const cli = process.env.QUILLET_CLI;
  const devnet = process.env.QUILLET_DEVNET;
  if (!cli || !devnet) throw new Error('set QUILLET_CLI and QUILLET_DEVNET (CTest does)');
  return { cli, devnet };
}

/** A devnet on a free loopback port; resolves with its base URL. */
export async function startDevnet(extra = []) {
  const { devnet } = bins();
  const data = tempDir('ql-devnet-');
  const { match } = await startAndMatch(devnet, ['--listen', '127.0.0.1:0', '--data', data, ...extra], /listening on (\S+)\n/);
  return 'http://' + match[1];
}

/** `quillet-cli ui` for one profile (on a free port unless given); resolves with the page URL it prints. */
export async function startUi(service, profile = tempDir('ql-profile-'), port = 0) {
  const { cli } = bins();
  const { match, child } = await startAndMatch(
    cli,
    ['--profile', profile, '--service', service, 'ui', '--port', String(port)],
    /(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/,
  );
  return { url: match[1], profile, child };
}

/** Runs one quillet-cli command to its end; resolves with its standard output. */
export function cli(service, profile, args, { passcode, input } = {}) {
  const { cli } = bins();
  return new Promise((resolve, reject) => {
    const child = spawn(cli, ['--profile', profile, '--service', service, ...args], {
      env: { ...process.env, ...(passcode ? { QUILLET_PASSCODE: passcode } : {}) },
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (b) => (out += b));
    child.stderr.on('data', (b) => (err += b));
    child.on('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`quillet-cli ${args.join(' ')}: ${code}\n${err}`))));
    child.stdin.end(input ?? '');
  });
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.QUILLET_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Root in a container has no user namespaces for the sandbox.
    args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
  });
}

export async function stopAll() {
  for (const c of children.reverse()) {
    if (c.exitCode === null) {
      c.kill('SIGTERM');
      await new Promise((r) => {
        const t = setTimeout(() => {
          c.kill('SIGKILL');
          r();
        }, 5000);
        c.once('exit', () => {
          clearTimeout(t);
          r();
        });
      });
    }
  }
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
}
