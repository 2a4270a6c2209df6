// Shared set-up of the page tests: the page served from ui/ as the program serves it, one
// headless Chromium per test file, and a fake host bridge that the tests steer.

import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const UI_DIR = new URL('../../ui/', import.meta.url).pathname;
const ASSETS = {
  '/index.html': 'text/html; charset=utf-8',
  '/app.js': 'text/javascript; charset=utf-8',
  '/style.css': 'text/css; charset=utf-8',
  '/fonts/DepartureMono-Regular.woff2': 'font/woff2',
  '/fonts/DepartureMono-OFL.txt': 'text/plain; charset=utf-8',
};
const BROWSER_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
export const STATE_EVENT = 'pellary://state';
export const VAULT_PATH = 'C:\\Users\\ann\\Vaults\\Safe.vhdx';

// The policy the program sends with its pages, including the hash of app.js that the
// framework adds to script-src.
async function contentSecurityPolicy() {
  const script = await readFile(join(UI_DIR, 'app.js'));
  const hash = createHash('sha256').update(script).digest('base64');
  return (
    `default-src 'self'; script-src 'self' 'sha256-${hash}'; style-src 'self'; ` +
    `img-src 'self' data:; connect-src pellary-ipc: http://pellary-ipc.localhost`
  );
}

async function startServer() {
  const policy = await contentSecurityPolicy();
  const server = createServer(async (request, response) => {
    const path = new URL(request.url, 'http://localhost').pathname;
    const type = ASSETS[path === '/' ? '/index.html' : path];
    if (!type) {
      response.writeHead(404).end();
      return;
    }
    const body = await readFile(join(UI_DIR, path === '/' ? 'index.html' : path));
    response.writeHead(200, { 'Content-Type': type, 'Content-Security-Policy': policy });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}/index.html` };
}

// The Snapshot of a first start: no vault remembered, nothing running.
export function firstStart(overrides = {}) {
  return {
    vaultPath: null,
    displayName: 'Pellary',
    kind: 'none',
    statusText: 'Private files, unavailable when closed.',
    reason: null,
    mountPoint: null,
    busy: false,
    checking: false,
    canChooseVault: true,
    error: null,
    ...overrides,
  };
}

export const STATUS_TEXTS = {
  none: 'Private files, unavailable when closed.',
  unknown: 'Lock state could not be verified.',
  locked: 'Locked and encrypted.',
  suspended: 'Not protected: BitLocker protection is suspended. Unlock to restore it.',
  unavailable: 'Vault unavailable.',
  unlocked: 'Unlocked. Lock or close Pellary to secure it.',
  recovery: 'Finish locking to release the encrypted disk.',
};
export const REASON = 'This file is not a Pellary vault. The file is not a VHDX image.';

// A Snapshot of a remembered vault in the given kind, as the program would send it.
export function vaultIn(kind, overrides = {}) {
  if (kind === 'none') return firstStart(overrides);
  const checking = overrides.checking ?? false;
  const busy = overrides.busy ?? false;
  return firstStart({
    vaultPath: VAULT_PATH,
    displayName: 'Safe',
    kind,
    statusText: checking ? 'Checking vault…' : STATUS_TEXTS[kind],
    reason: kind === 'unavailable' ? REASON : null,
    mountPoint: kind === 'unlocked' ? 'E:\\' : null,
    canChooseVault: !busy && !checking && ['locked', 'suspended', 'unavailable'].includes(kind),
    ...overrides,
  });
}

export const answer = (value) => ({ value });
export const reject = (text) => ({ reject: text });
export const HOLD = { hold: true };

// Page options under which start-up (get_state, then refresh) ends showing this Snapshot.
export const startingWith = (snapshot) => ({
  responses: { get_state: answer(snapshot), refresh: answer(snapshot) },
});

// A small seeded generator standing in for the page's cryptographic random source, so that
// the ciphertext can be predicted. It runs in the page and in the tests alike.
export function seededBytes(state, length) {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) {
    state.seed = (Math.imul(state.seed, 1103515245) + 12345) >>> 0;
    bytes[i] = state.seed >>> 24;
  }
  return bytes;
}

// Runs in the page before its script: the fake bridge, the random source and the recorders.
function installFakes(responses, fillBytes) {
  const random = { seed: 1 };
  crypto.getRandomValues = (array) => {
    array.set(fillBytes(random, array.length));
    return array;
  };

  const value = (id) => document.getElementById(id)?.value;
  const fake = {
    responses,
    calls: [],
    held: [],
    listeners: [],
    violations: [],
    // What the page showed when a call was made.
    shown: () => ({
      unlockPassword: value('unlock-password'),
      createPassword: value('create-password'),
      confirmPassword: value('confirm-password'),
      createOpen: document.getElementById('create-dialog')?.open,
    }),
  };
  window.__fake = fake;
  document.addEventListener('securitypolicyviolation', (event) => {
    fake.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  window.pellaryHost = {
    invoke(command, args) {
      fake.calls.push({ command, args: structuredClone(args), shown: fake.shown() });
      const outcome = fake.responses[command] ?? { hold: true };
      if (outcome.hold) {
        return new Promise((resolve, reject) => fake.held.push({ command, resolve, reject }));
      }
      if ('reject' in outcome) return Promise.reject(outcome.reject);
      return Promise.resolve(structuredClone(outcome.value));
    },
    listen(event, handler) {
      fake.calls.push({ listen: event });
      const entry = { event, handler };
      fake.listeners.push(entry);
      return Promise.resolve(() => fake.listeners.splice(fake.listeners.indexOf(entry), 1));
    },
  };
}

// One page of the program with its fake bridge, and what a test does with it.
class PageUnderTest {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.problems = [];
    page.on('pageerror', (error) => this.problems.push(`page error: ${error.message}`));
    page.on('requestfailed', (request) => this.problems.push(`failed: ${request.url()}`));
    page.on('response', (response) => {
      if (response.status() >= 400) this.problems.push(`${response.status()}: ${response.url()}`);
    });
  }

  // Lets every answer and render already under way finish.
  settle() {
    return this.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  }

  async respond(command, outcome) {
    await this.page.evaluate(([c, o]) => (window.__fake.responses[c] = o), [command, outcome]);
  }

  async calls() {
    await this.settle();
    return this.page.evaluate(() => window.__fake.calls.filter((call) => !call.listen));
  }

  async commands() {
    return (await this.calls()).map((call) => call.command);
  }

  async emit(payload) {
    await this.page.evaluate(
      ([event, p]) => {
        for (const listener of window.__fake.listeners.filter((l) => l.event === event)) {
          listener.handler({ event, payload: p });
        }
      },
      [STATE_EVENT, payload],
    );
    await this.settle();
  }

  // Answers the oldest held call of the command with the given outcome.
  async release(command, outcome) {
    const found = await this.page.evaluate(
      ([c, o]) => {
        const index = window.__fake.held.findIndex((call) => call.command === c);
        if (index < 0) return false;
        const [call] = window.__fake.held.splice(index, 1);
        if ('reject' in o) call.reject(o.reject);
        else call.resolve(o.value);
        return true;
      },
      [command, outcome],
    );
    assert.ok(found, `no held call of ${command}`);
    await this.settle();
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  isOpen(dialogId) {
    return this.page.evaluate((id) => document.getElementById(id).open, dialogId);
  }

  focused() {
    return this.page.evaluate(() => {
      const element = document.activeElement;
      return element && element !== document.body ? element.id : null;
    });
  }

  async assertClean() {
    const violations = await this.page.evaluate(() => window.__fake.violations);
    assert.deepEqual(violations, [], 'content security policy violations');
    assert.deepEqual(this.problems, [], 'page errors and failed requests');
  }
}

// Starts the server and the browser around the test file and gives it `pageTest`.
export function usePages() {
  let server;
  let url;
  let browser;
  before(async () => {
    ({ server, url } = await startServer());
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: BROWSER_FLAGS,
    });
  });
  after(async () => {
    await browser?.close();
    server?.close();
  });

  async function open({
    responses = {},
    colorScheme = 'light',
    reducedMotion = 'no-preference',
    viewport = { width: 480, height: 520 },
  } = {}) {
    const context = await browser.newContext({ colorScheme, reducedMotion, viewport });
    const page = await context.newPage();
    const under = new PageUnderTest(context, page);
    const defaults = { get_state: answer(firstStart()), refresh: answer(firstStart()) };
    const fakes = JSON.stringify({ ...defaults, ...responses });
    await page.addInitScript(`(${installFakes})(${fakes}, ${seededBytes});`);
    await page.goto(url);
    await under.settle();
    return under;
  }

  // A test with a fresh page; it also fails on any policy violation or page error.
  function pageTest(name, options, body) {
    test(name, async () => {
      const under = await open(options);
      try {
        await body(under);
        await under.assertClean();
      } finally {
        await under.context.close();
      }
    });
  }

  return { pageTest };
}
