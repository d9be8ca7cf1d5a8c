// The Ravlin web console: a list of workflows and a page per workflow, drawn
// from the JSON API. Every text that comes from the server is placed with
// textContent or as an attribute value, never parsed as markup.
'use strict';

(function () {
  const KEY_ITEM = 'ravlin.apiKey';
  const PAGE_SIZE = 20;
  const REFRESH_MS = 2000;
  const STATUSES = ['pending', 'running', 'completed', 'failed'];
  const SVG_NS = 'http://www.w3.org/2000/svg';

  let refreshTimer = null;
  let renderSeq = 0;
  let autoRefresh = true;
  let confirmCancel = { id: '', until: 0 };

  // --- the key -------------------------------------------------------------

  function storedKey() {
    return sessionStorage.getItem(KEY_ITEM) || '';
  }

  function showKeyState(askForKey) {
    const hasKey = storedKey() !== '';
    document.getElementById('key-state').hidden = !hasKey;
    // In local mode no key is asked for: the form appears after a 401.
    document.getElementById('key-form').hidden = !askForKey;
  }

  // --- talking to the API --------------------------------------------------

  class APIError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  // The key travels only in the Authorization header, never in a URL.
  async function api(method, path) {
    const headers = {};
    const key = storedKey();
    if (key !== '') headers.Authorization = 'Bearer ' + key;
    let res;
    try {
      res = await fetch(path, { method: method, headers: headers, cache: 'no-store' });
    } catch (e) {
      throw new APIError(0, 'The server cannot be reached.');
    }
    if (res.status === 204) return null;
    const text = await res.text();
    let body = null;
    try {
      body = JSON.parse(text);
    } catch (e) {
      body = null;
    }
    if (!res.ok) {
      const msg = body && typeof body.error === 'string' ? body.error : text.trim();
      throw new APIError(res.status, msg || 'HTTP ' + res.status);
    }
    return body;
  }

  function explain(err) {
    if (err.status === 401 && err.message === 'missing api key') {
      return 'This server needs an API key. Enter it above; it is kept in this tab only.';
    }
    if (err.status === 401) {
      return 'The API key was refused by the server (' + err.message + '). Enter a valid key above.';
    }
    if (err.status === 0) return err.message;
    return 'Error ' + err.status + ': ' + err.message;
  }

  function showMessage(text) {
    const box = document.getElementById('message');
    box.textContent = text;
    box.hidden = text === '';
  }

  function fail(err) {
    showMessage(explain(err));
    if (err.status === 401) showKeyState(true);
  }

  // --- building the page ---------------------------------------------------

  // el('td', {class: 'mono'}, 'text', child, ...): strings become text nodes.
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    setAttrs(node, attrs);
    for (const c of children) {
      if (c === null || c === undefined) continue;
      node.append(typeof c === 'string' ? document.createTextNode(c) : c);
    }
    return node;
  }

  function svg(tag, attrs, ...children) {
    const node = document.createElementNS(SVG_NS, tag);
    setAttrs(node, attrs);
    for (const c of children) node.append(typeof c === 'string' ? document.createTextNode(c) : c);
    return node;
  }

  function setAttrs(node, attrs) {
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v !== null && v !== undefined && v !== false) node.setAttribute(k, String(v));
    }
  }

  function badge(status) {
    return el('span', { class: 'badge ' + (STATUSES.includes(status) ? status : '') }, status);
  }

  function pad(n) {
    return String(n).padStart(2, '0');
  }

  function formatTime(sec) {
    if (!sec) return '—';
    const d = new Date(sec * 1000);
    return (
      d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
      pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds())
    );
  }

  // Inputs and outputs are JSON texts: shown indented when they parse.
  function jsonBlock(text) {
    if (text === '') return el('span', { class: 'muted' }, '—');
    let shown = text;
    try {
      shown = JSON.stringify(JSON.parse(text), null, 2);
    } catch (e) {
      shown = text;
    }
    return el('pre', {}, shown);
  }

  function orDash(text) {
    return text === '' ? el('span', { class: 'muted' }, '—') : text;
  }

  function workflowHref(id) {
    return '#/workflows/' + encodeURIComponent(id);
  }

  // --- routing -------------------------------------------------------------

  function parseHash() {
    const hash = location.hash.replace(/^#/, '') || '/';
    const [path, query] = hash.split('?');
    const params = new URLSearchParams(query || '');
    const m = path.match(/^\/workflows\/(.+)$/);
    if (m) return { view: 'workflow', id: decodeURIComponent(m[1]) };
    const offset = Math.max(0, parseInt(params.get('offset') || '0', 10) || 0);
    return { view: 'list', status: params.get('status') || '', offset: offset };
  }

  function listHash(status, offset) {
    const params = new URLSearchParams();
    if (status) params.set('status', status);
    if (offset) params.set('offset', String(offset));
    const q = params.toString();
    return '#/' + (q ? '?' + q : '');
  }

  function scheduleRefresh(again) {
    clearTimeout(refreshTimer);
    refreshTimer = null;
    if (again && autoRefresh) refreshTimer = setTimeout(render, REFRESH_MS);
  }

  async function render() {
    const seq = ++renderSeq;
    const route = parseHash();
    try {
      const view =
        route.view === 'workflow' ? await workflowView(route.id) : await listView(route);
      if (seq !== renderSeq) return; // a newer render has started
      showMessage('');
      document.getElementById('view').replaceChildren(view.node);
      scheduleRefresh(view.live);
    } catch (err) {
      if (seq !== renderSeq) return;
      fail(err);
      if (err.status === 404) {
        document.getElementById('view').replaceChildren(el('p', {}, el('a', { href: '#/' }, '← All workflows')));
      }
      // Keep showing what was there, and try again later unless the key is wrong.
      scheduleRefresh(err.status !== 401 && err.status !== 404);
    }
  }

  function autoRefreshToggle() {
    const box = el('input', { type: 'checkbox', id: 'auto-refresh', checked: autoRefresh });
    box.addEventListener('change', () => {
      autoRefresh = box.checked;
      scheduleRefresh(autoRefresh);
    });
    return el('label', {}, box, ' Auto-refresh');
  }

  // --- the list of workflows -----------------------------------------------

  async function listView(route) {
    const params = new URLSearchParams();
    if (route.status) params.set('status', route.status);
    params.set('limit', String(PAGE_SIZE + 1)); // one more tells whether a next page exists
    params.set('offset', String(route.offset));
    const items = await api('GET', '/v1/workflows?' + params.toString());
    const hasMore = items.length > PAGE_SIZE;
    const page = items.slice(0, PAGE_SIZE);

    const select = el('select', { id: 'status-filter' }, el('option', { value: '' }, 'all'));
    for (const s of STATUSES) {
      select.append(el('option', { value: s, selected: s === route.status }, s));
    }
    select.addEventListener('change', () => {
      location.hash = listHash(select.value, 0);
    });

    const newer = el('button', { type: 'button', id: 'page-newer', disabled: route.offset === 0 }, '← Newer');
    newer.addEventListener('click', () => {
      location.hash = listHash(route.status, Math.max(0, route.offset - PAGE_SIZE));
    });
    const older = el('button', { type: 'button', id: 'page-older', disabled: !hasMore }, 'Older →');
    older.addEventListener('click', () => {
      location.hash = listHash(route.status, route.offset + PAGE_SIZE);
    });
    const refresh = el('button', { type: 'button' }, 'Refresh');
    refresh.addEventListener('click', render);

    const first = page.length ? route.offset + 1 : 0;
    const toolbar = el(
      'div', { class: 'toolbar' },
      el('label', { for: 'status-filter' }, 'Status'), select,
      autoRefreshToggle(), refresh,
      el('span', { class: 'spacer' }),
      el('span', { class: 'muted', id: 'page-info' }, 'Workflows ' + first + '–' + (route.offset + page.length)),
      newer, older);

    const body = el('tbody', { id: 'workflow-rows' });
    for (const wf of page) {
      body.append(
        el('tr', { 'data-id': wf.id },
          el('td', { class: 'mono' }, el('a', { href: workflowHref(wf.id) }, wf.id)),
          el('td', { class: 'name' }, wf.name),
          el('td', {}, badge(wf.status)),
          el('td', { class: 'error' }, orDash(wf.error)),
          el('td', {}, formatTime(wf.created_at)),
          el('td', {}, formatTime(wf.updated_at))));
    }
    if (page.length === 0) {
      body.append(el('tr', {}, el('td', { colspan: 6, class: 'muted' }, 'No workflows.')));
    }
    const table = el('table', { id: 'workflows' },
      el('thead', {}, el('tr', {}, ...['ID', 'Name', 'Status', 'Error', 'Created', 'Updated'].map((h) => el('th', {}, h)))),
      body);
    return { node: el('section', {}, el('h1', {}, 'Workflows'), toolbar, table), live: true };
  }

  // --- one workflow --------------------------------------------------------

  async function workflowView(id) {
    const path = '/v1/workflows/' + encodeURIComponent(id);
    const [wf, tasks] = await Promise.all([api('GET', path), api('GET', path + '/tasks')]);
    const live = wf.status === 'pending' || wf.status === 'running';

    const title = el('h1', {}, el('span', { id: 'wf-name' }, wf.name), badge(wf.status));
    if (live) title.append(cancelButton(wf.id, path));

    const fields = el('dl', { class: 'fields' });
    const field = (label, value) => fields.append(el('dt', {}, label), el('dd', {}, value));
    field('ID', el('span', { class: 'mono' }, wf.id));
    field('Tenant', orDash(wf.tenant_id));
    field('Status', wf.status);
    field('Timeout', wf.timeout_sec + ' s');
    field('Created', formatTime(wf.created_at));
    field('Updated', formatTime(wf.updated_at));
    field('Error', orDash(wf.error));
    field('Input', jsonBlock(wf.input));
    field('Output', jsonBlock(wf.output));

    const back = el('a', { href: '#/' }, '← All workflows');
    const toolbar = el('div', { class: 'toolbar' }, back, el('span', { class: 'spacer' }), autoRefreshToggle());
    return {
      node: el('section', { id: 'workflow', 'data-id': wf.id }, toolbar, title,
        el('div', { class: 'panel' }, fields),
        el('h2', {}, 'Tasks (' + tasks.length + ')'),
        el('div', { class: 'panel graph', id: 'graph' }, drawGraph(tasks), legend()),
        el('h2', {}, 'Task details'),
        taskTable(tasks)),
      live: live,
    };
  }

  // A first click arms the button; a second within five seconds cancels.
  function cancelButton(id, path) {
    const armed = confirmCancel.id === id && Date.now() < confirmCancel.until;
    const button = el('button', { type: 'button', id: 'cancel', class: 'danger' + (armed ? ' confirm' : '') },
      armed ? 'Click again to cancel' : 'Cancel workflow');
    button.addEventListener('click', async () => {
      if (!(confirmCancel.id === id && Date.now() < confirmCancel.until)) {
        confirmCancel = { id: id, until: Date.now() + 5000 };
        button.classList.add('confirm');
        button.textContent = 'Click again to cancel';
        return;
      }
      confirmCancel = { id: '', until: 0 };
      button.disabled = true;
      try {
        await api('POST', path + '/cancel');
      } catch (err) {
        fail(err);
        return;
      }
      render();
    });
    return button;
  }

  function legend() {
    return el('div', { class: 'legend' }, ...STATUSES.map((s) => el('span', {}, badge(s))));
  }

  function taskTable(tasks) {
    const body = el('tbody', { id: 'task-rows' });
    for (const t of tasks) {
      body.append(
        el('tr', { 'data-id': t.id, 'data-name': t.name },
          el('td', { class: 'name' }, t.name, el('div', { class: 'mono muted' }, t.id)),
          el('td', {}, badge(t.status)),
          el('td', { class: 'attempt' }, t.attempt + ' / ' + t.max_attempts),
          el('td', {}, orDash(t.depends_on.join(', '))),
          el('td', {}, formatTime(t.scheduled_at)),
          el('td', {}, formatTime(t.updated_at)),
          el('td', {}, formatTime(t.lease_expires_at)),
          el('td', { class: 'error' }, t.error === '' ? orDash('') : el('pre', {}, t.error)),
          el('td', {}, jsonBlock(t.input)),
          el('td', {}, jsonBlock(t.output))));
    }
    if (tasks.length === 0) {
      body.append(el('tr', {}, el('td', { colspan: 10, class: 'muted' }, 'This workflow has no tasks.')));
    }
    const heads = ['Task', 'Status', 'Attempt', 'Depends on', 'Scheduled', 'Updated', 'Lease until', 'Error', 'Input', 'Output'];
    return el('table', { id: 'tasks' }, el('thead', {}, el('tr', {}, ...heads.map((h) => el('th', {}, h)))), body);
  }

  // --- the task graph ------------------------------------------------------

  // A layered drawing. Each task sits in the layer of its longest chain of
  // dependencies, so every arrow points right. An arrow that skips a few
  // layers passes through a small placeholder in each layer between, so it
  // never runs under another task's box; one that skips more is drawn
  // straight across, since a placeholder in every layer would give a long
  // chain and a task that waits for all of it n^2/2 vertices. Within a
  // layer, vertices are ordered by the mean place of their neighbours in the
  // layer before (then after, then before again) to keep crossings few.
  // Dependency cycles, which can never run, are cut by capping the layer at
  // the number of tasks.
  function layout(tasks) {
    const n = tasks.length;
    const byName = new Map();
    tasks.forEach((t, i) => {
      if (!byName.has(t.name)) byName.set(t.name, []);
      byName.get(t.name).push(i);
    });
    const parents = tasks.map((t) => {
      const found = new Set();
      for (const dep of t.depends_on) for (const p of byName.get(dep) || []) found.add(p);
      return [...found];
    });
    const missing = tasks.map((t) => t.depends_on.filter((d) => !byName.has(d)));
    const level = new Array(n).fill(0);
    for (let pass = 0, changed = true; changed && pass < n; pass++) {
      changed = false;
      for (let i = 0; i < n; i++) {
        for (const p of parents[i]) {
          const want = Math.min(level[p] + 1, n - 1);
          if (want > level[i]) {
            level[i] = want;
            changed = true;
          }
        }
      }
    }

    // Vertices: the tasks, then the placeholders; each edge as a chain.
    const vLevel = level.slice();
    const ins = tasks.map(() => []);
    const outs = tasks.map(() => []);
    const chains = [];
    const link = (a, b) => {
      outs[a].push(b);
      ins[b].push(a);
    };
    const MAX_SKIP = 8;
    tasks.forEach((t, i) => {
      for (const p of parents[i]) {
        const chain = [p];
        const detour = level[i] - level[p] - 1 <= MAX_SKIP;
        for (let l = level[p] + 1; detour && l < level[i]; l++) {
          const d = vLevel.length;
          vLevel.push(l);
          ins.push([]);
          outs.push([]);
          link(chain[chain.length - 1], d);
          chain.push(d);
        }
        link(chain[chain.length - 1], i);
        chain.push(i);
        chains.push(chain);
      }
    });

    const layers = [];
    vLevel.forEach((l, v) => (layers[l] = layers[l] || []).push(v));
    const compact = layers.filter((l) => l && l.length);
    const row = new Array(vLevel.length).fill(0);
    compact.forEach((layer) => layer.forEach((v, r) => (row[v] = r)));
    const sweep = (order, neighbours) => {
      for (const layer of order) {
        const mean = (v) => {
          const ns = neighbours[v].filter((u) => vLevel[u] !== vLevel[v]);
          return ns.length ? ns.reduce((s, u) => s + row[u], 0) / ns.length : row[v];
        };
        const keyed = layer.map((v) => ({ v: v, k: mean(v) }));
        keyed.sort((a, b) => a.k - b.k || row[a.v] - row[b.v]);
        layer.splice(0, layer.length, ...keyed.map((x) => x.v));
        layer.forEach((v, r) => (row[v] = r));
      }
    };
    sweep(compact.slice(1), ins);
    sweep(compact.slice(0, -1).reverse(), outs);
    sweep(compact.slice(1), ins);
    return { missing: missing, layers: compact, chains: chains, tasks: n };
  }

  function clip(text, max) {
    return text.length > max ? text.slice(0, max - 1) + '…' : text;
  }

  function drawGraph(tasks) {
    if (tasks.length === 0) return el('p', { class: 'muted' }, 'No tasks.');
    const W = 170, H = 46, SLOT = 16, GAP_X = 70, GAP_Y = 16, PAD = 12;
    const { missing, layers, chains } = layout(tasks);
    const isTask = (v) => v < tasks.length;
    const size = (v) => (isTask(v) ? H : SLOT);
    const extent = (layer) => layer.reduce((s, v) => s + size(v), 0) + (layer.length - 1) * GAP_Y;
    const tallest = Math.max(...layers.map(extent));
    const width = PAD * 2 + layers.length * W + (layers.length - 1) * GAP_X;
    const height = PAD * 2 + tallest;
    const pos = [];
    layers.forEach((layer, li) => {
      let y = PAD + (tallest - extent(layer)) / 2;
      for (const v of layer) {
        pos[v] = { x: PAD + li * (W + GAP_X), y: y, mid: y + size(v) / 2 };
        y += size(v) + GAP_Y;
      }
    });

    const root = svg('svg', {
      id: 'dag', width: width, height: height, viewBox: '0 0 ' + width + ' ' + height,
      role: 'img', 'aria-label': 'Task graph',
    });
    root.append(svg('defs', {}, svg('marker', {
      id: 'arrow', viewBox: '0 0 10 10', refX: 10, refY: 5, markerWidth: 7, markerHeight: 7, orient: 'auto-start-reverse',
    }, svg('path', { d: 'M 0 0 L 10 5 L 0 10 z', class: 'arrow' }))));

    const edges = svg('g', { class: 'edges' });
    for (const chain of chains) {
      let x = pos[chain[0]].x + W, y = pos[chain[0]].mid;
      let d = 'M ' + x + ' ' + y;
      for (const v of chain.slice(1)) {
        const x2 = pos[v].x, y2 = pos[v].mid;
        const bend = Math.max(30, Math.abs(x2 - x) / 2);
        d += ' C ' + (x + bend) + ' ' + y + ', ' + (x2 - bend) + ' ' + y2 + ', ' + x2 + ' ' + y2;
        x = x2;
        y = y2;
        if (!isTask(v)) {
          x += W;
          d += ' L ' + x + ' ' + y;
        }
      }
      edges.append(svg('path', { class: 'edge', 'marker-end': 'url(#arrow)', d: d }));
    }
    root.append(edges);

    const nodes = svg('g', { class: 'nodes' });
    tasks.forEach((t, i) => {
      const status = STATUSES.includes(t.status) ? t.status : 'pending';
      let meta = t.status + ' · attempt ' + t.attempt + '/' + t.max_attempts;
      if (missing[i].length) meta += ' · missing ' + missing[i].join(', ');
      const hover = t.name + ' (' + t.status + ')' + (t.error ? '\n' + t.error : '');
      nodes.append(svg('g', {
        class: 'node ' + status, 'data-name': t.name, 'data-status': t.status,
        transform: 'translate(' + pos[i].x + ' ' + pos[i].y + ')',
      },
      svg('title', {}, hover),
      svg('rect', { width: W, height: H, rx: 7 }),
      svg('text', { class: 'name', x: 10, y: 19 }, clip(t.name, 22)),
      svg('text', { class: 'meta', x: 10, y: 36 }, clip(meta, 28))));
    });
    root.append(nodes);
    return root;
  }

  // --- start ---------------------------------------------------------------

  function start() {
    document.getElementById('key-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const input = document.getElementById('key-input');
      const key = input.value.trim();
      input.value = '';
      if (key === '') return;
      sessionStorage.setItem(KEY_ITEM, key);
      showKeyState(false);
      render();
    });
    document.getElementById('key-forget').addEventListener('click', () => {
      sessionStorage.removeItem(KEY_ITEM);
      showKeyState(true);
      render();
    });
    window.addEventListener('hashchange', render);
    showKeyState(false);
    render();
  }

  start();
})();
