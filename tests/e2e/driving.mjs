// What the end-to-end tests share: a plain W3C WebDriver client, waiting for a condition, and a
// home of the program's own (its prefix, settings, dialog answers, the folders it showed, each
// start's process id and exit code), in which WebKitWebDriver starts the test program.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function until(what, check, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// A plain W3C WebDriver client over HTTP.
export class Driver {
  constructor(port, launcher) {
    this.base = `http://127.0.0.1:${port}`;
    this.launcher = launcher;
  }
  async call(method, route, body) {
    const response = await fetch(this.base + route, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(60000),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${route}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  }
  // Starts the program for a new session.
  async start() {
    await until('the driver', () => this.call('GET', '/status').then((v) => v.ready, () => false));
    const value = await this.call('POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary: this.launcher, args: ['--automation'] } },
      },
    });
    this.session = `/session/${value.sessionId}`;
  }
  run(script, ...args) {
    return this.call('POST', `${this.session}/execute/sync`, { script, args });
  }
  // The program's own state, as the page's bridge answers it.
  state() {
    return this.call('POST', `${this.session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        window.pellaryHost.invoke('get_state', {}).then(done, (error) => done({ error }));`,
      args: [],
    });
  }
  async element(css) {
    const found = await this.call('POST', `${this.session}/element`, { using: 'css selector', value: css });
    return `${this.session}/element/${Object.values(found)[0]}`;
  }
  // As a person does, waits until the button is enabled: the page disables them all while a
  // command runs.
  async click(css) {
    const element = await this.element(css);
    await until(`${css} enabled`, () => this.call('GET', `${element}/enabled`));
    await this.call('POST', `${element}/click`, {});
  }
  async type(css, text) {
    await this.call('POST', `${await this.element(css)}/value`, { text });
  }
  async screenshot(folder, name) {
    const png = await this.call('GET', `${this.session}/screenshot`);
    fs.writeFileSync(path.join(folder, `${name}.png`), Buffer.from(png, 'base64'));
  }
  // The view the page shows, once the page has rendered one.
  view() {
    return this.run(`
      const shown = [...document.querySelectorAll('section.view')].find((view) => !view.hidden);
      return shown ? shown.id : null;`);
  }
  // The locked view, once the page's start-up has checked the vault and put the focus in the
  // password field, as a person finds it: a click before then can land on a control that the
  // start-up's last render replaces under the pointer.
  async lockedView() {
    await until('the locked view, ready for the password', () =>
      this.run(`
        const shown = [...document.querySelectorAll('section.view')].find((view) => !view.hidden);
        return shown?.id === 'view-locked' && document.activeElement?.id === 'unlock-password';`),
    );
  }
  // Closing the one window ends the program; the driver may answer before or after.
  async closeWindow() {
    await this.call('DELETE', `${this.session}/window`).catch(() => {});
  }
  async end() {
    await this.call('DELETE', this.session).catch(() => {});
  }
}

// A home for the test program; `remove` removes it.
export class Home {
  constructor(program) {
    this.program = program;
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'pellary-e2e-'));
    this.prefix = path.join(this.root, 'prefix');
    this.config = path.join(this.root, 'config');
    this.answers = path.join(this.root, 'dialog-answers');
    this.explored = path.join(this.root, 'explored');
    this.exits = path.join(this.root, 'exits');
    this.pids = path.join(this.root, 'pids');
    this.stderr = path.join(this.root, 'stderr');
    // The driver starts this in place of the browser; it keeps each start's process id and exit
    // code.
    this.launcher = path.join(this.root, 'launch');
    fs.writeFileSync(
      this.launcher,
      `#!/bin/sh\n"${program}" "$@" 2>>"${this.stderr}" &\necho $! >>"${this.pids}"\nwait $!\n` +
        `echo $? >>"${this.exits}"\n`,
      { mode: 0o755 },
    );
  }
  remove() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  // WebKitWebDriver, ended with the test, and a client of it.
  async driver(t) {
    const port = await freePort();
    const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
      stdio: 'ignore',
      env: {
        ...process.env,
        PELLARY_PREFIX: this.prefix,
        XDG_CONFIG_HOME: this.config,
        PELLARY_TEST_DIALOG_ANSWERS: this.answers,
        PELLARY_EXPLORER_RECORD: this.explored,
      },
    });
    t.after(() => driverProcess.kill());
    return new Driver(port, this.launcher);
  }

  // Runs `steps` with a client of a new driver. A failure comes with what the person would have
  // seen (the screenshot `failed` in the folder `screens`) and what the program said.
  async drive(t, screens, failed, steps) {
    const driver = await this.driver(t);
    try {
      await steps(driver);
    } catch (error) {
      await driver.screenshot(screens, failed).catch(() => {});
      throw new Error(`${error.stack}\nthe program's standard error:\n${this.said()}`, { cause: error });
    }
  }

  lines(file) {
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n') : [];
  }
  exitCodes() {
    return this.lines(this.exits);
  }
  // The process id of the program's last start.
  pid() {
    return Number(this.lines(this.pids).at(-1));
  }
  // What the program said on its standard error.
  said() {
    return fs.existsSync(this.stderr) ? fs.readFileSync(this.stderr, 'utf8') : '';
  }
  // The drive letters of unlocked vaults.
  vaultDrives() {
    return fs.readdirSync(path.join(this.prefix, 'dosdevices')).filter((name) => !['c:', 'z:'].includes(name));
  }
  queueAnswer(...hostPaths) {
    fs.appendFileSync(this.answers, hostPaths.join('\t') + '\n');
  }
  // A file the simulator reads to steer a fault (its name, its content).
  setFault(name, content = '') {
    fs.mkdirSync(path.join(this.prefix, 'psim', 'faults'), { recursive: true });
    fs.writeFileSync(path.join(this.prefix, 'psim', 'faults', name), content);
  }
  clearFault(name) {
    fs.rmSync(path.join(this.prefix, 'psim', 'faults', name), { force: true });
  }
}
