// Starts the real ravlin binary for the web tests, on a fresh SQLite file or
// a fresh database of the test PostgreSQL cluster, and talks HTTP to it.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const ADMIN_KEY = 'admin-secret';

// The databases to run on: SQLite always, PostgreSQL when a test cluster is
// configured (required when RAVLIN_REQUIRE_PG=1).
export function databases() {
  const kinds = ['sqlite'];
  if (process.env.RAVLIN_TEST_PG) kinds.push('postgres');
  else if (process.env.RAVLIN_REQUIRE_PG === '1') throw new Error('RAVLIN_REQUIRE_PG=1 but RAVLIN_TEST_PG is not set');
  return kinds;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function freshPostgres() {
  const name = 'ravlin_web_' + process.pid + '_' + Math.floor(Math.random() * 1e9);
  execFileSync('psql', [process.env.RAVLIN_TEST_PG, '-q', '-c', 'CREATE DATABASE ' + name]);
  const url = new URL(process.env.RAVLIN_TEST_PG);
  url.pathname = '/' + name;
  return { dsn: url.toString(), drop: () => execFileSync('psql', [process.env.RAVLIN_TEST_PG, '-q', '-c', 'DROP DATABASE IF EXISTS ' + name + ' WITH (FORCE)']) };
}

export class Server {
  static async start(kind, { adminKey = ADMIN_KEY } = {}) {
    const bin = process.env.RAVLIN_BIN;
    if (!bin) throw new Error('RAVLIN_BIN is not set');
    const s = new Server();
    s.dir = mkdtempSync(join(tmpdir(), 'ravlin-web-'));
    if (kind === 'postgres') {
      const pg = freshPostgres();
      s.dsn = pg.dsn;
      s.dropDb = pg.drop;
    } else {
      s.dsn = join(s.dir, 'web.db');
    }
    s.port = await freePort();
    s.url = 'http://127.0.0.1:' + s.port;
    s.output = '';
    const env = { PATH: process.env.PATH, RAVLIN_PORT: String(s.port), RAVLIN_DB: s.dsn };
    for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
    if (adminKey) env.RAVLIN_ADMIN_KEY = adminKey;
    s.proc = spawn(bin, ['server', 'start'], { env: env, stdio: ['ignore', 'pipe', 'pipe'] });
    s.proc.stdout.on('data', (d) => { s.output += d; });
    s.proc.stderr.on('data', (d) => { s.output += d; });
    for (let i = 0; i < 200; i++) {
      try {
        const r = await fetch(s.url + '/v1/health');
        if (r.status === 200) return s;
      } catch (e) { /* not listening yet */ }
      if (s.proc.exitCode !== null) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    await s.stop();
    throw new Error('server did not start:\n' + s.output);
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      const exited = new Promise((r) => this.proc.once('exit', r));
      this.proc.kill('SIGTERM');
      await exited;
    }
    if (this.dropDb) this.dropDb();
    rmSync(this.dir, { recursive: true, force: true });
  }

  // One request; `body` is sent as it is when a string, else as JSON.
  async call(method, path, { key = ADMIN_KEY, body } = {}) {
    const headers = {};
    if (key) headers.Authorization = 'Bearer ' + key;
    const init = { method: method, headers: headers };
    if (body !== undefined) init.body = typeof body === 'string' ? body : JSON.stringify(body);
    const r = await fetch(this.url + path, init);
    const text = await r.text();
    let json;
    try { json = JSON.parse(text); } catch (e) { json = undefined; }
    return { status: r.status, headers: r.headers, text: text, json: json };
  }

  async keyFor(tenant) {
    const r = await this.call('POST', '/v1/admin/api-keys', { body: { tenant_id: tenant, name: 'web test' } });
    if (r.status !== 201) throw new Error('key for ' + tenant + ': ' + r.text);
    return r.json.key;
  }
}
