// The windows host's bridge script (src/host/win32/bridge.js) in Chromium, over a fake of the
// runtime's window.chrome.webview that records what the page posts and delivers the host's
// messages: calls are posted as text with an id and settle with the answer of that id, events
// reach their listeners, and nothing of the bridge exists in a child frame.

import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const BRIDGE = await readFile(new URL('../../src/host/win32/bridge.js', import.meta.url), 'utf8');
const PAGE = 'http://pellary.localhost/index.html';

// The runtime's side: what the page posts, and a way to answer it.
function installFakeRuntime() {
  const listeners = [];
  const posted = [];
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: (message) => posted.push(message),
    addEventListener: (type, listener) => {
      if (type === 'message') listeners.push(listener);
    },
  };
  window.__runtime = {
    posted,
    deliver: (data) => {
      for (const listener of listeners) listener({ data });
    },
  };
}

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'],
  });
});
after(async () => {
  await browser?.close();
});

async function openPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.route('http://pellary.localhost/**', (route) =>
    route.fulfill({
      contentType: 'text/html',
      body: '<!doctype html><title>t</title><iframe srcdoc="<p>child</p>"></iframe>',
    }),
  );
  await page.addInitScript(installFakeRuntime);
  await page.addInitScript(BRIDGE);
  await page.goto(PAGE);
  return { context, page };
}

test('a call is posted with an id and settles with the answer of that id only', async () => {
  const { context, page } = await openPage();
  try {
    const outcome = await page.evaluate(async () => {
      const first = window.pellaryHost.invoke('get_state');
      const second = window.pellaryHost.invoke('unlock', { password: 'p' });
      const posted = [...window.__runtime.posted];
      // An answer of no call, and an event, settle nothing.
      window.__runtime.deliver({ kind: 'answer', id: 99, ok: true, value: 'stray' });
      window.__runtime.deliver({ kind: 'event', event: 'x', payload: 1 });
      window.__runtime.deliver({ kind: 'answer', id: 2, ok: false, error: 'no' });
      window.__runtime.deliver({ kind: 'answer', id: 1, ok: true, value: { kind: 'none' } });
      window.__runtime.deliver({ kind: 'answer', id: 1, ok: true, value: 'again' });
      const second_outcome = await second.then(
        (value) => ({ value }),
        (error) => ({ error }),
      );
      return { posted, first: await first, second: second_outcome };
    });
    assert.deepEqual(outcome.posted, [
      '1 {"command":"get_state","args":{}}',
      '2 {"command":"unlock","args":{"password":"p"}}',
    ]);
    assert.deepEqual(outcome.first, { kind: 'none' });
    assert.deepEqual(outcome.second, { error: 'no' });
  } finally {
    await context.close();
  }
});

test('listeners receive their events until they unlisten', async () => {
  const { context, page } = await openPage();
  try {
    const outcome = await page.evaluate(async () => {
      const runtime = window.__runtime;
      const seen = [];
      const listening = window.pellaryHost.listen('pellary://state', (event) => seen.push(event));
      runtime.deliver({ kind: 'answer', id: 1, ok: true, value: 1 });
      const unlisten = await listening;
      runtime.deliver({ kind: 'event', event: 'pellary://state', payload: { kind: 'locked' } });
      runtime.deliver({ kind: 'event', event: 'other', payload: {} });
      const stopping = unlisten();
      runtime.deliver({ kind: 'answer', id: 2, ok: true, value: null });
      await stopping;
      runtime.deliver({ kind: 'event', event: 'pellary://state', payload: { kind: 'none' } });
      return { seen, posted: runtime.posted };
    });
    assert.deepEqual(outcome.posted, [
      '1 {"command":"plugin:event|listen","args":{"event":"pellary://state","handler":1}}',
      '2 {"command":"plugin:event|unlisten","args":{"event":"pellary://state","eventId":1}}',
    ]);
    assert.deepEqual(outcome.seen, [
      { event: 'pellary://state', id: 1, payload: { kind: 'locked' } },
    ]);
  } finally {
    await context.close();
  }
});

test('the bridge exists in the top frame only', async () => {
  const { context, page } = await openPage();
  try {
    assert.equal(await page.evaluate(() => typeof window.pellaryHost), 'object');
    const child = page.frames().find((frame) => frame !== page.mainFrame());
    assert.ok(child);
    assert.equal(await child.evaluate(() => typeof window.pellaryHost), 'undefined');
  } finally {
    await context.close();
  }
});
