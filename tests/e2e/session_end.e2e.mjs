// The real linux program, ended by the signals of a session's end while an operation runs: a
// creation where no vault was (SIGHUP), an unlock (SIGTERM) and a move of many files (SIGINT),
// each held in its PowerShell runs while the signal comes. The operation completes, every file
// arrives, then the vault is locked and the program ends with 0. PROGRAM is the test build of
// the program (pellary-driven), driven through its page with WebKitWebDriver.
// Usage (under a display): node session_end.e2e.mjs PROGRAM SCREENS_DIR
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Home, sleep, until } from './driving.mjs';

const [program, screens] = process.argv.slice(2);
const home = new Home(program);
const vault = path.join(home.root, 'vaults', 'Pellary.vhdx');
const outside = path.join(home.root, 'outside', 'Archive');
const password = 'correct horse battery';
// A move of many files, a few of them large enough to take a while each: path, size, seed.
const archive = Array.from({ length: 2000 }, (_, i) => [`${Math.floor(i / 100)}/file ${i}.txt`, 100 + i, i]).concat(
  Array.from({ length: 4 }, (_, i) => [`large ${i}.bin`, 8 * 1024 * 1024 + i, 7 + i]),
);

function content(size, seed) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; ++i) bytes[i] = (i * 31 + seed) & 0xff;
  return bytes;
}

// What the simulator has attached: none once the vault is locked.
function attached() {
  return JSON.parse(fs.readFileSync(path.join(home.prefix, 'psim', 'state.json'), 'utf8')).attached;
}

// The folders the program showed: one line each.
function shown() {
  return home.lines(home.explored);
}

// With `begin`'s operation held in its PowerShell runs, the program gets `signal`: it keeps
// running while the operation waits, then the operation completes, the vault is locked and the
// program ends with 0.
async function endDuring(driver, signal, begin) {
  const ended = home.exitCodes().length;
  home.setFault('hold');
  await begin();
  await until('the operation to run', async () => (await driver.state()).busy === true, 60000);
  process.kill(home.pid(), signal);
  await sleep(1000);
  assert.equal(home.exitCodes().length, ended, `the program ended during the operation at ${signal}`);
  home.clearFault('hold');
  await until(`the program to end after ${signal}`, () => home.exitCodes().length > ended, 90000);
  assert.equal(home.exitCodes().at(-1), '0');
  assert.deepEqual(home.vaultDrives(), []);
  assert.deepEqual(attached(), {});
  await driver.end();
}

test('the end of a session during an operation completes it, then locks the vault', { timeout: 240000 }, async (t) => {
  t.after(() => home.remove());
  fs.mkdirSync(screens, { recursive: true });
  fs.mkdirSync(path.dirname(vault));
  for (const [name, size, seed] of archive) {
    fs.mkdirSync(path.dirname(path.join(outside, name)), { recursive: true });
    fs.writeFileSync(path.join(outside, name), content(size, seed));
  }
  await home.drive(t, screens, 'session-end-failed', drive);
});

async function drive(driver) {
  // The first vault's creation: made, unlocked and shown, then locked.
  await driver.start();
  assert.equal(await until('the first view', () => driver.view()), 'view-none');
  home.queueAnswer(vault);
  await endDuring(driver, 'SIGHUP', async () => {
    await driver.click('#view-none [data-action="create"]');
    await until('the create dialog', () => driver.run(`return document.getElementById('create-dialog').open`));
    await driver.type('#create-password', password);
    await driver.type('#confirm-password', password);
    await driver.click('#create-submit');
  });
  assert.ok(fs.statSync(vault).isFile());
  assert.equal(shown().length, 1);
  const settings = JSON.parse(fs.readFileSync(path.join(home.config, 'net.pellary.desktop', 'settings.json'), 'utf8'));
  assert.equal(settings.vaultPath, `Z:${vault.replaceAll('/', '\\')}`);

  // An unlock: unlocked and shown, then locked.
  await driver.start();
  await driver.lockedView();
  await endDuring(driver, 'SIGTERM', async () => {
    await driver.type('#unlock-password', password);
    await driver.click('#unlock-button');
  });
  assert.equal(shown().length, 2);

  // A move of many files: every one arrives, then the vault is locked.
  await driver.start();
  await driver.lockedView();
  await driver.type('#unlock-password', password);
  await driver.click('#unlock-button');
  await until('the unlocked vault', async () => (await driver.view()) === 'view-unlocked', 60000);
  home.queueAnswer(outside);
  await endDuring(driver, 'SIGINT', () => driver.click('[data-action="add-folder"]'));
  assert.equal(fs.existsSync(outside), false);

  // What the vault holds, unlocked once more.
  await driver.start();
  await driver.lockedView();
  await driver.type('#unlock-password', password);
  await driver.click('#unlock-button');
  await until('the unlocked vault', async () => (await driver.view()) === 'view-unlocked', 60000);
  const [drive] = home.vaultDrives();
  for (const [name, size, seed] of archive) {
    const moved = fs.readFileSync(path.join(home.prefix, 'dosdevices', drive, 'Archive', name));
    assert.ok(moved.equals(content(size, seed)), `${name} arrived whole`);
  }
  await driver.closeWindow();
  await until('the program to end', () => home.exitCodes().length === 4, 60000);
  assert.deepEqual(home.exitCodes(), ['0', '0', '0', '0']);
  assert.deepEqual(home.vaultDrives(), []);
}
