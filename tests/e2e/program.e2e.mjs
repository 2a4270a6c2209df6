// The real linux program driven through its page as a person would, with WebKitWebDriver: create
// a vault, add files and a folder from outside, show it, lock it, close, start again, unlock with
// a wrong and then the right password, find the files, and close while unlocked, which locks
// before the program ends. On the way the page is reloaded while an unlock and a lock run, and
// must show how each ended. A screenshot of each step lands in the screens folder. PROGRAM is the
// test build of the program (pellary-driven), whose dialogs take the answers this test queues.
// Usage (under a display): node program.e2e.mjs PROGRAM SCREENS_DIR
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Home, until } from './driving.mjs';

const [program, screens] = process.argv.slice(2);
const home = new Home(program);
const outside = path.join(home.root, 'outside');
const vault = path.join(home.root, 'vaults', 'Pellary.vhdx');
// Each PowerShell run of the program is logged, and waits while the hold file exists.
const runs = path.join(home.root, 'runs');
const hold = path.join(home.root, 'hold');
const password = 'correct horse battery';
// The files a person moves in from outside, by path below the outside folder.
const files = {
  'notes.txt': 'first notes\n',
  'plan.md': '# plan\n',
  'Letters/to ann.txt': 'Dear Ann,\n',
};

// How soon after an operation's end a page that did not start it shows the outcome. It takes a
// tenth of a second here; the margin is for a loaded machine, since without the state event the
// page never shows it at all.
const SHOWN_WITHIN = 5000;

// Windows PowerShell in the prefix, made before the program's first start makes its own: the
// simulator behind a wrapper that logs each run's start and end and waits while `hold` exists.
// The wrapper is a node script, as a shell would reorder the environment the simulator checks.
function wrapPowerShell() {
  const powershell = path.join(home.prefix, 'drive_c', 'windows', 'System32', 'WindowsPowerShell', 'v1.0', 'powershell.exe');
  const psim = path.resolve(path.dirname(program), 'pellary-psim');
  fs.mkdirSync(path.dirname(powershell), { recursive: true });
  const wrapper = (runs, hold, psim) => {
    const fs = require('node:fs');
    fs.appendFileSync(runs, 'start\n');
    while (fs.existsSync(hold)) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 100);
    // The first argument the runner gave, which the simulator checks, is lost on the way.
    const argv0 = `${process.env.SystemRoot}\\System32\\WindowsPowerShell\\v1.0\\powershell.exe`;
    const run = require('node:child_process').spawnSync(psim, process.argv.slice(2), { argv0, stdio: 'inherit' });
    fs.appendFileSync(runs, `end ${Date.now()}\n`);
    process.exit(run.status ?? 1);
  };
  const args = [runs, hold, psim].map((value) => JSON.stringify(value)).join(', ');
  fs.writeFileSync(powershell, `#!${process.execPath}\n(${wrapper})(${args});\n`, { mode: 0o755 });
}

function runLog() {
  return fs.existsSync(runs) ? fs.readFileSync(runs, 'utf8').trim().split('\n') : [];
}

// Begins an operation with `begin`, holds it in its first PowerShell run, and reloads the page
// meanwhile: the new page finds the program busy in the view `from` (`control` disabled). Then
// lets the operation go on, and answers how many milliseconds after its last run ended the page
// showed the view `to`, with no change of focus.
async function reloadDuring(driver, begin, { from, control, to }) {
  fs.writeFileSync(hold, '');
  const started = runLog().length;
  await begin();
  await until('the operation to run', () => runLog().length > started, 60000);
  await driver.call('POST', `${driver.session}/refresh`, {});
  await until('the reloaded page to show the running operation', async () =>
    (await driver.view()) === from && (await driver.run(`return document.querySelector('${control}').disabled`)),
  60000);
  fs.rmSync(hold);
  await until(`the reloaded page to show ${to}`, async () => (await driver.view()) === to, 60000);
  const shown = Date.now();
  const ends = runLog().filter((line) => line.startsWith('end ')).map((line) => Number(line.slice(4)));
  return shown - Math.max(...ends);
}

test('a person creates a vault, fills it, locks it, and finds the files again', { timeout: 110000 }, async (t) => {
  t.after(() => home.remove());
  fs.mkdirSync(screens, { recursive: true });
  fs.mkdirSync(path.dirname(vault));
  fs.mkdirSync(path.join(outside, 'Letters'), { recursive: true });
  for (const [name, content] of Object.entries(files)) fs.writeFileSync(path.join(outside, name), content);
  wrapPowerShell();
  await home.drive(t, screens, 'failed', drive);
});

async function drive(driver) {
  // First start: no vault yet.
  await driver.start();
  assert.equal(await until('the first view', () => driver.view()), 'view-none');
  await driver.screenshot(screens, '01-no-vault');

  home.queueAnswer(vault);
  await driver.click('#view-none [data-action="create"]');
  await until('the create dialog', () => driver.run(`return document.getElementById('create-dialog').open`));
  await driver.type('#create-password', password);
  await driver.type('#confirm-password', password);
  await driver.screenshot(screens, '02-create');
  await driver.click('#create-submit');
  await until('the unlocked vault', async () => (await driver.view()) === 'view-unlocked', 60000);
  assert.equal(await driver.run(`return document.getElementById('status-word').textContent`), 'Unlocked');
  await driver.screenshot(screens, '03-created-unlocked');
  assert.ok(fs.statSync(vault).isFile());
  const [drive] = home.vaultDrives();
  assert.ok(drive, 'the unlocked vault has a drive letter');

  home.queueAnswer(path.join(outside, 'notes.txt'), path.join(outside, 'plan.md'));
  await driver.click('[data-action="add-files"]');
  await until('the files moved', () => !fs.existsSync(path.join(outside, 'plan.md')));
  home.queueAnswer(path.join(outside, 'Letters'));
  await driver.click('[data-action="add-folder"]');
  await until('the folder moved', () => !fs.existsSync(path.join(outside, 'Letters')));
  await driver.screenshot(screens, '04-added');
  assert.deepEqual(fs.readdirSync(outside), []);

  await driver.click('[data-action="reveal"]');
  const shown = await until('the folder shown', () => fs.existsSync(home.explored) && fs.readFileSync(home.explored, 'utf8'));
  assert.equal(shown, path.join(home.prefix, 'dosdevices', drive) + '\n');

  await driver.click('#view-unlocked [data-action="lock"]');
  await until('the locked vault', async () => (await driver.view()) === 'view-locked', 60000);
  await driver.screenshot(screens, '05-locked');
  assert.deepEqual(home.vaultDrives(), []);

  // A page reloaded while the vault unlocks, and while it locks, shows how each ended: at once,
  // not after the next change of focus (which never comes here).
  const afterUnlock = await reloadDuring(
    driver,
    async () => {
      await driver.type('#unlock-password', password);
      await driver.click('#unlock-button');
    },
    { from: 'view-locked', control: '#unlock-password', to: 'view-unlocked' },
  );
  assert.ok(afterUnlock < SHOWN_WITHIN, `the unlocked vault shown ${afterUnlock} ms after the unlock`);
  assert.equal(home.vaultDrives().length, 1);
  const afterLock = await reloadDuring(
    driver,
    () => driver.click('#view-unlocked [data-action="lock"]'),
    { from: 'view-unlocked', control: '#view-unlocked [data-action="lock"]', to: 'view-locked' },
  );
  assert.ok(afterLock < SHOWN_WITHIN, `the locked vault shown ${afterLock} ms after the lock`);
  assert.deepEqual(home.vaultDrives(), []);

  await driver.closeWindow();
  await until('the program to end', () => home.exitCodes().length === 1);
  assert.deepEqual(home.exitCodes(), ['0']);
  await driver.end();

  // Second start: the vault is remembered and locked.
  await driver.start();
  await driver.lockedView();
  await driver.type('#unlock-password', 'not the password');
  await driver.click('#unlock-button');
  const refusal = await until('the refusal', () =>
    driver.run(`
      const dialog = document.getElementById('error-dialog');
      return dialog.open ? document.getElementById('error-message').textContent : null;`),
  60000);
  await driver.screenshot(screens, '06-wrong-password');
  assert.equal(refusal, 'That password did not unlock this Pellary.');
  assert.deepEqual(home.vaultDrives(), []);
  await driver.click('#error-ok');
  await until('the locked view again', async () => (await driver.view()) === 'view-locked');

  await driver.type('#unlock-password', password);
  await driver.click('#unlock-button');
  await until('the unlocked vault', async () => (await driver.view()) === 'view-unlocked', 60000);
  await driver.screenshot(screens, '07-unlocked');
  const [again] = home.vaultDrives();
  for (const [name, content] of Object.entries(files)) {
    assert.equal(fs.readFileSync(path.join(home.prefix, 'dosdevices', again, name), 'utf8'), content);
  }

  // Closing while unlocked locks first, then the program ends well.
  await driver.closeWindow();
  await until('the program to end', () => home.exitCodes().length === 2, 60000);
  assert.deepEqual(home.exitCodes(), ['0', '0']);
  assert.deepEqual(home.vaultDrives(), []);
}
