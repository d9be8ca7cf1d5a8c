// The web console in headless Chromium against the real server: the list,
// its filter and pages, the workflow page with its task graph, cancel, a key
// that is wrong, and user texts that look like markup.
//
// RAVLIN_SCREENSHOT=path also saves a picture of a workflow page there.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { Server, databases } from './server.mjs';

const XSS = '<img src=x onerror=alert(1)>';

// Playwright gives every launch a new, empty profile directory of its own.
async function launch() {
  const browser = await chromium.launch({
    executablePath: process.env.RAVLIN_CHROMIUM || '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  return { browser, close: () => browser.close() };
}

// Works as a worker would, `polls` times, doing to each task what
// `outcomes` says for its name; the order of hand-out does not matter.
async function work(s, key, outcomes, polls) {
  for (let i = 0; i < polls; i++) {
    const poll = await s.call('POST', '/v1/workers/poll', { key, body: { timeout_sec: 10 } });
    assert.equal(poll.status, 200, 'poll: ' + poll.text);
    const outcome = outcomes[poll.json.name];
    assert.ok(outcome, 'unexpected task ' + poll.json.name);
    if (outcome === 'complete') {
      await s.call('POST', '/v1/tasks/' + poll.json.task_id + '/complete', { key, body: { output: { rows: poll.json.name.length * 1000 } } });
    } else if (outcome !== 'hold') {
      await s.call('POST', '/v1/tasks/' + poll.json.task_id + '/fail', { key, body: { error: outcome } });
    }
  }
}

async function taskStatuses(s, key, id) {
  const r = await s.call('GET', '/v1/workflows/' + id + '/tasks', { key });
  return r.json.map((t) => [t.name, t.status]);
}

for (const kind of databases()) {
  test('the console on ' + kind, async () => {
    const s = await Server.start(kind);
    const { browser, close } = await launch();
    try {
      const key = await s.keyFor('acme');
      // Older than the two below by a second, so those two are the newest.
      for (let i = 0; i < 22; i++) {
        await s.call('POST', '/v1/workflows', { key, body: { name: 'batch-' + String(i).padStart(2, '0') } });
      }
      await new Promise((r) => setTimeout(r, 1100));
      const etl = (await s.call('POST', '/v1/workflows', {
        key,
        body: {
          name: 'nightly-etl', input: { day: '2026-12-15' }, timeout_sec: 3600,
          tasks: [
            { name: 'extract-orders', input: { table: 'orders' } },
            { name: 'extract-customers', input: { table: 'customers' } },
            { name: 'clean-orders', depends_on: ['extract-orders'] },
            { name: 'join', depends_on: ['clean-orders', 'extract-customers'] },
            { name: 'load-warehouse', depends_on: ['join'] },
            { name: 'refresh-dashboard', depends_on: ['load-warehouse'] },
            { name: 'notify', depends_on: ['load-warehouse'] },
          ],
        },
      })).json;
      // extract-orders completes, extract-customers fails once and waits for
      // its retry, clean-orders is held running.
      await work(s, key, {
        'extract-orders': 'complete',
        'extract-customers': 'connection reset by peer\n  at fetch()',
        'clean-orders': 'hold',
      }, 3);
      const xss = (await s.call('POST', '/v1/workflows', {
        key, body: { name: XSS, input: { html: '<script>alert(2)</script>' }, tasks: [{ name: '<b onmouseover=alert(3)>t</b>' }] },
      })).json;

      const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
      const dialogs = [];
      const pageErrors = [];
      page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
      page.on('pageerror', (e) => pageErrors.push(String(e)));
      const requests = [];
      page.on('request', (r) => requests.push(r));

      // /ui redirects to /ui/, which is served with its policy.
      const first = await page.goto(s.url + '/ui');
      assert.equal(new URL(page.url()).pathname, '/ui/');
      assert.equal(first.status(), 200);
      const csp = first.headers()['content-security-policy'];
      assert.match(csp, /script-src 'self'/);
      assert.doesNotMatch(csp, /unsafe-inline/);
      assert.equal(first.headers()['content-type'], 'text/html; charset=utf-8');

      // Without a key the server says so and the page asks for one.
      await page.waitForSelector('#message:not([hidden])');
      assert.match(await page.textContent('#message'), /needs an API key/);
      assert.ok(await page.isVisible('#key-form'));

      // A wrong key is refused with a clear message.
      await page.fill('#key-input', 'rv_wrong');
      await page.click('#key-form button');
      await page.waitForFunction(() => /refused/.test(document.getElementById('message').textContent));
      assert.match(await page.textContent('#message'), /The API key was refused by the server \(invalid api key\)/);

      // The right key: the list shows the newest 20 of 24 workflows.
      await page.click('#key-forget');
      await page.fill('#key-input', key);
      await page.click('#key-form button');
      await page.waitForSelector('#workflow-rows tr[data-id]');
      assert.ok(await page.isHidden('#message'));
      assert.equal(await page.locator('#workflow-rows tr[data-id]').count(), 20);
      assert.ok(await page.isDisabled('#page-newer'));
      // The name that looks like markup is text, in the list too.
      const cell = page.locator('#workflow-rows tr[data-id="' + xss.id + '"] td.name');
      assert.equal(await cell.textContent(), XSS);
      assert.equal(await page.locator('#view img').count(), 0);
      await page.click('#page-older');
      await page.waitForFunction(() => document.querySelectorAll('#workflow-rows tr[data-id]').length === 4);
      assert.ok(await page.isDisabled('#page-older'));
      await page.click('#page-newer');
      await page.waitForFunction(() => document.querySelectorAll('#workflow-rows tr[data-id]').length === 20);

      // The status filter: only etl is running.
      await page.selectOption('#status-filter', 'running');
      await page.waitForFunction(() => location.hash.includes('status=running'));
      await page.waitForFunction(() => document.querySelectorAll('#workflow-rows tr[data-id]').length === 1);
      assert.equal(await page.getAttribute('#workflow-rows tr[data-id]', 'data-id'), etl.id);

      // The workflow page: every task is a node of the graph with its status.
      await page.click('#workflow-rows a');
      await page.waitForSelector('#dag');
      assert.equal(await page.textContent('#wf-name'), 'nightly-etl');
      const want = await taskStatuses(s, key, etl.id);
      const drawn = async () => page.$$eval('#dag g.node', (ns) => ns.map((n) => [n.dataset.name, n.dataset.status, n.textContent]));
      let nodes = await drawn();
      assert.deepEqual(nodes.map(([n, st]) => [n, st]).sort(), [...want].sort());
      for (const [, status, text] of nodes) assert.ok(text.includes(status), text);
      assert.equal(await page.locator('#dag path.edge').count(), 6);
      assert.equal(await page.locator('#task-rows tr').count(), 7);
      const customers = page.locator('#task-rows tr[data-name="extract-customers"]');
      assert.equal(await customers.locator('td.attempt').textContent(), '1 / 3');
      assert.match(await customers.locator('td.error').textContent(), /connection reset by peer\n {2}at fetch\(\)/);

      // It refreshes itself: a completion shows up without a reload.
      const held = (await s.call('GET', '/v1/workflows/' + etl.id + '/tasks', { key })).json.find((t) => t.name === 'clean-orders');
      await s.call('POST', '/v1/tasks/' + held.id + '/complete', { key, body: { output: { cleaned: 118 } } });
      await page.waitForSelector('#dag g.node[data-name="clean-orders"][data-status="completed"]', { timeout: 10000 });

      if (process.env.RAVLIN_SCREENSHOT && kind === 'sqlite') {
        // The retry of extract-customers comes due within five seconds; the
        // other workflow's task is ready before it.
        await work(s, key, { 'extract-customers': 'hold', '<b onmouseover=alert(3)>t</b>': 'hold' }, 2);
        await page.waitForSelector('#dag g.node[data-name="extract-customers"][data-status="running"]', { timeout: 10000 });
        await page.screenshot({ path: process.env.RAVLIN_SCREENSHOT, fullPage: false });
      }

      // Cancel takes two clicks, and the page shows the result.
      await page.click('#cancel');
      assert.equal(await page.textContent('#cancel'), 'Click again to cancel');
      await page.click('#cancel');
      await page.waitForFunction(() => !document.getElementById('cancel'));
      const after = await s.call('GET', '/v1/workflows/' + etl.id, { key });
      assert.equal(after.json.status, 'failed');
      assert.equal(after.json.error, 'cancelled');
      assert.equal(await page.textContent('#workflow h1 .badge'), 'failed');

      // The markup-like names on their own page: text, and nothing ran.
      // Only the hash changes, so the last workflow's page stays up until
      // this one's replies arrive: wait for its name, not for any graph.
      await page.goto(s.url + '/ui/#/workflows/' + encodeURIComponent(xss.id));
      await page.waitForFunction((name) => document.getElementById('wf-name')?.textContent === name, XSS);
      await page.waitForSelector('#dag g.node');
      assert.equal(await page.textContent('#wf-name'), XSS);
      assert.equal(await page.getAttribute('#dag g.node', 'data-name'), '<b onmouseover=alert(3)>t</b>');
      assert.equal(await page.locator('img, script:not([src]), #view b').count(), 0);
      await page.hover('#dag g.node');
      assert.match(await page.textContent('#view pre'), /<script>alert\(2\)<\/script>/);
      await page.waitForTimeout(300);
      assert.deepEqual(dialogs, []);
      assert.deepEqual(pageErrors, []);

      // The key stayed in headers: no URL the page asked for carries it.
      assert.ok(requests.length > 0);
      for (const r of requests) assert.ok(!r.url().includes(key), r.url());
      const authed = requests.filter((r) => r.url().includes('/v1/workflows'));
      assert.ok(authed.every((r) => r.headers().authorization === undefined || r.headers().authorization.startsWith('Bearer ')));
    } finally {
      await close();
      await s.stop();
    }
  });
}

// An arrow that skips layers passes through a placeholder in each layer
// between. A chain of steps and a last task that depends on all of them made
// that n^2/2 placeholders: 2,000,000 for 2,001 tasks, several seconds of
// layout on every two-second refresh. The graph's edges are counted here in
// curve segments, which stay within a few per arrow however long the chain.
test('a long chain and a task that waits for all of it', async () => {
  const s = await Server.start('sqlite', { adminKey: '' });
  const { browser, close } = await launch();
  try {
    const n = 300;
    const tasks = [];
    for (let i = 0; i < n; i++) tasks.push({ name: 'step-' + i, depends_on: i ? ['step-' + (i - 1)] : [] });
    tasks.push({ name: 'report', depends_on: tasks.map((t) => t.name) });
    const wf = (await s.call('POST', '/v1/workflows', { key: '', body: { name: 'long', tasks } })).json;
    const page = await browser.newPage();
    await page.goto(s.url + '/ui/#/workflows/' + encodeURIComponent(wf.id));
    await page.waitForSelector('#dag g.node[data-name="report"]');
    assert.equal(await page.locator('#dag g.node').count(), n + 1);
    const arrows = await page.locator('#dag path.edge').count();
    assert.equal(arrows, 2 * n - 1);
    const segments = await page.$$eval('#dag path.edge', (paths) =>
      paths.reduce((sum, p) => sum + (p.getAttribute('d').match(/C/g) || []).length, 0));
    assert.ok(segments <= 10 * arrows, segments + ' curve segments for ' + arrows + ' arrows');
  } finally {
    await close();
    await s.stop();
  }
});

test('local mode needs no key', async () => {
  const s = await Server.start('sqlite', { adminKey: '' });
  const { browser, close } = await launch();
  try {
    await s.call('POST', '/v1/workflows', { key: '', body: { name: 'local', tasks: [{ name: 'only' }] } });
    const page = await browser.newPage();
    await page.goto(s.url + '/ui/');
    await page.waitForSelector('#workflow-rows tr[data-id]');
    assert.equal(await page.textContent('#workflow-rows td.name'), 'local');
    assert.ok(await page.isHidden('#key-form'));
    assert.ok(await page.isHidden('#message'));
    // Files that do not exist are the router's plain 404.
    const missing = await page.goto(s.url + '/ui/nope.js');
    assert.equal(missing.status(), 404);
    const js = await page.goto(s.url + '/ui/app.js');
    assert.equal(js.headers()['content-type'], 'text/javascript; charset=utf-8');
  } finally {
    await close();
    await s.stop();
  }
});
