// The OpenAPI document: it is a valid OpenAPI 3.1 document, the server
// serves exactly the file in the source tree, every route the server
// registers is described, and real replies of the running server (SQLite and
// PostgreSQL) match the schemas of their route and status.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import Ajv2020 from 'ajv/dist/2020.js';
import { Validator } from '@seriousme/openapi-schema-validator';
import { Server, databases } from './server.mjs';

const SOURCE = process.env.RAVLIN_SOURCE_DIR || join(import.meta.dirname, '..', '..');
const DOC_TEXT = readFileSync(join(SOURCE, 'src/api/openapi.json'), 'utf8');
const DOC = JSON.parse(DOC_TEXT);
const DOC_ID = 'https://ravlin.invalid/openapi.json';

// "GET /v1/workflows/{id}" for every route registered in src/api/routes.cc.
function registeredRoutes() {
  const text = readFileSync(join(SOURCE, 'src/api/routes.cc'), 'utf8');
  return [...text.matchAll(/"(GET|POST|PUT|DELETE|PATCH) (\/v1\/[^"]*)"/g)].map((m) => m[1] + ' ' + m[2]);
}

function pointer(...parts) {
  return '#/' + parts.map((p) => String(p).replaceAll('~', '~0').replaceAll('/', '~1')).join('/');
}

function resolve(obj) {
  if (!obj || !obj.$ref) return obj;
  return obj.$ref.slice(2).split('/').map((p) => p.replaceAll('~1', '/').replaceAll('~0', '~'))
    .reduce((o, k) => o[k], DOC);
}

// The document's template for a concrete path, e.g. /v1/tasks/x/fail.
function template(path) {
  const segs = path.split('?')[0].split('/');
  for (const t of Object.keys(DOC.paths)) {
    const ts = t.split('/');
    if (ts.length === segs.length && ts.every((s, i) => /^\{.*\}$/.test(s) || s === segs[i])) return t;
  }
  return null;
}

const ajv = new Ajv2020({ strict: false, allErrors: true });
ajv.addSchema({ ...DOC, $id: DOC_ID });

// Checks one reply against the document; records what it covered.
const covered = new Set();
function check(method, path, reply) {
  const t = template(path);
  assert.ok(t, path + ' is not in the document');
  const op = DOC.paths[t][method.toLowerCase()];
  assert.ok(op, method + ' ' + t + ' is not in the document');
  const responses = op.responses;
  const code = String(reply.status);
  assert.ok(responses[code], method + ' ' + t + ' replied ' + code + ', which is not documented: ' + reply.text);
  covered.add(method + ' ' + t);
  const response = resolve(responses[code]);
  const content = response.content || {};
  const media = Object.keys(content);
  if (media.length === 0) {
    assert.equal(reply.text, '', method + ' ' + t + ' ' + code + ' has no documented body');
    return;
  }
  const type = (reply.headers.get('content-type') || '').split(';')[0];
  assert.ok(media.includes(type), method + ' ' + t + ' ' + code + ': content type ' + type);
  if (type !== 'application/json') return;
  assert.notEqual(reply.json, undefined, 'not JSON: ' + reply.text);
  // Where the schema sits, as a pointer into the document.
  const base = responses[code].$ref
    ? responses[code].$ref
    : pointer('paths', t, method.toLowerCase(), 'responses', code);
  const where = DOC_ID + base + '/content/application~1json/schema';
  const ok = ajv.validate({ $ref: where }, reply.json);
  assert.ok(ok, method + ' ' + path + ' ' + code + ': ' + ajv.errorsText(ajv.errors) + '\n' + reply.text);
}

test('the document is valid OpenAPI 3.1', async () => {
  assert.equal(DOC.openapi.slice(0, 4), '3.1.');
  const result = await new Validator().validate(DOC);
  assert.ok(result.valid, JSON.stringify(result.errors, null, 2));
});

test('every registered route is described', () => {
  const routes = registeredRoutes();
  assert.ok(routes.length >= 9, 'routes.cc was not understood: ' + routes);
  for (const r of routes) {
    const [method, path] = r.split(' ');
    assert.ok(DOC.paths[path] && DOC.paths[path][method.toLowerCase()], r + ' is not described');
  }
});

for (const kind of databases()) {
  test('replies match the document on ' + kind, async () => {
    const s = await Server.start(kind);
    try {
      const call = async (method, path, opts) => {
        const r = await s.call(method, path, opts);
        check(method, path, r);
        return r;
      };
      // Served without a key, exactly as in the source tree.
      const doc = await call('GET', '/v1/openapi.json', { key: '' });
      assert.equal(doc.status, 200);
      assert.equal(doc.text, DOC_TEXT);
      await call('GET', '/v1/health', { key: '' });

      // Keys.
      const acme = (await call('POST', '/v1/admin/api-keys', { body: { tenant_id: 'acme', name: 'ci' } })).json.key;
      assert.equal((await call('POST', '/v1/admin/api-keys', { body: { name: 'x' } })).status, 400);
      assert.equal((await call('POST', '/v1/admin/api-keys', { body: '' })).status, 400);
      assert.equal((await call('POST', '/v1/admin/api-keys', { key: acme, body: { tenant_id: 'x' } })).status, 403);
      assert.equal((await call('POST', '/v1/admin/api-keys', { key: '', body: { tenant_id: 'x' } })).status, 401);
      assert.equal((await call('GET', '/v1/workflows', { key: 'wrong' })).status, 401);

      // Workflows.
      const wf = (await call('POST', '/v1/workflows', {
        key: acme,
        body: { name: 'etl', input: { day: 1 }, tasks: [{ name: 'a', input: [1] }, { name: 'b', depends_on: ['a'], max_attempts: 1 }] },
      })).json;
      const other = (await call('POST', '/v1/workflows', { key: acme, body: { name: 'other' } })).json;
      assert.equal((await call('POST', '/v1/workflows', { key: acme, body: { tasks: [] } })).status, 400);
      assert.equal((await call('POST', '/v1/workflows', { key: acme, body: '[' })).status, 400);
      assert.equal((await call('GET', '/v1/workflows?status=pending&limit=5', { key: acme })).json.length, 2);
      await call('GET', '/v1/workflows/' + wf.id, { key: acme });
      assert.equal((await call('GET', '/v1/workflows/wf_none', { key: acme })).status, 404);
      assert.equal((await call('GET', '/v1/workflows/' + wf.id + '/tasks', { key: acme })).json.length, 2);
      assert.equal((await call('GET', '/v1/workflows/wf_none/tasks', { key: acme })).status, 404);

      // Workers: a claim, a completion and a failure, and their refusals.
      assert.equal((await call('POST', '/v1/workers/poll', { key: acme, body: '' })).status, 400);
      const a = (await call('POST', '/v1/workers/poll', { key: acme, body: { timeout_sec: 5 } })).json;
      assert.equal(a.name, 'a');
      assert.equal((await call('POST', '/v1/tasks/' + a.task_id + '/complete', { key: acme, body: 'x' })).status, 400);
      assert.equal((await call('POST', '/v1/tasks/' + a.task_id + '/complete', { key: acme, body: { output: { ok: true } } })).status, 200);
      assert.equal((await call('POST', '/v1/tasks/' + a.task_id + '/complete', { key: acme, body: {} })).status, 409);
      assert.equal((await call('POST', '/v1/tasks/task_none/complete', { key: acme, body: {} })).status, 404);
      const b = (await call('POST', '/v1/workers/poll', { key: acme, body: { timeout_sec: 5 } })).json;
      assert.equal((await call('POST', '/v1/tasks/' + b.task_id + '/fail', { key: acme, body: { error: 'boom' } })).status, 200);
      assert.equal((await call('POST', '/v1/tasks/' + b.task_id + '/fail', { key: acme, body: {} })).status, 409);
      assert.equal((await call('POST', '/v1/tasks/task_none/fail', { key: acme, body: {} })).status, 404);
      assert.equal((await call('POST', '/v1/workers/poll', { key: acme, body: { timeout_sec: 1 } })).status, 204);
      const tasks = (await call('GET', '/v1/workflows/' + wf.id + '/tasks', { key: acme })).json;
      assert.deepEqual(tasks.map((t) => t.status), ['completed', 'failed']);
      if (registeredRoutes().includes('POST /v1/tasks/{id}/heartbeat')) {
        assert.equal((await call('POST', '/v1/tasks/task_none/heartbeat', { key: acme, body: { attempt: 1 } })).status, 404);
      }

      // Cancel.
      assert.equal((await call('POST', '/v1/workflows/' + other.id + '/cancel', { key: acme })).status, 204);
      assert.equal((await call('POST', '/v1/workflows/' + other.id + '/cancel', { key: acme })).status, 409);
      await call('GET', '/v1/workflows', { key: acme });

      // Every described operation was exercised (the heartbeat once it is served).
      for (const [path, item] of Object.entries(DOC.paths)) {
        for (const method of Object.keys(item)) {
          const op = method.toUpperCase() + ' ' + path;
          if (op === 'POST /v1/tasks/{id}/heartbeat' && !registeredRoutes().includes(op)) continue;
          assert.ok(covered.has(op), op + ' was never called');
        }
      }
    } finally {
      await s.stop();
    }
  });
}
