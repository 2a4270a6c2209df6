// What the page shows for each Snapshot: the view, the hero, the footer, which buttons work.

import assert from 'node:assert/strict';
import {
  HOLD,
  REASON,
  STATUS_TEXTS,
  VAULT_PATH,
  seededBytes,
  startingWith,
  usePages,
  vaultIn,
} from './harness.mjs';

const { pageTest } = usePages();

const VIEW_IDS = ['view-none', 'view-locked', 'view-unlocked', 'view-unknown', 'view-recovery'];

// What the user sees of the hero, the views and the footer.
async function seen(p) {
  const visible = [];
  for (const id of VIEW_IDS) if (await p.page.locator(`#${id}`).isVisible()) visible.push(id);
  const tag = p.page.locator('#status-tag');
  const reason = p.page.locator('#unavailable-reason');
  return {
    views: visible,
    state: await p.page.getAttribute('#hero', 'data-state'),
    word: await p.text('#status-word'),
    icon: await p.page.getAttribute('#status-symbol', 'href'),
    tag: (await tag.isVisible()) ? await tag.textContent() : null,
    encrypted: await p.page.evaluate(() => document.getElementById('hero').classList.contains('encrypted')),
    statusText: await p.text('#status-text'),
    reason: (await reason.isVisible()) ? await reason.textContent() : null,
    path: await p.text('#vault-path'),
    tooltip: await p.page.getAttribute('#vault-path', 'title'),
  };
}

const KINDS = [
  { kind: 'none', view: 'view-none', state: 'neutral', word: 'Pellary', icon: 'lock', tag: null },
  { kind: 'unknown', view: 'view-unknown', state: 'warning', word: 'Unverified', icon: 'warning', tag: null },
  { kind: 'locked', view: 'view-locked', state: 'locked', word: 'Locked', icon: 'lock', tag: 'BitLocker' },
  { kind: 'suspended', view: 'view-locked', state: 'warning', word: 'Unprotected', icon: 'warning', tag: 'BitLocker' },
  { kind: 'unavailable', view: 'view-none', state: 'warning', word: 'Unavailable', icon: 'warning', tag: null },
  { kind: 'unlocked', view: 'view-unlocked', state: 'open', word: 'Unlocked', icon: 'unlocked', tag: 'Open as drive E:' },
  { kind: 'recovery', view: 'view-recovery', state: 'warning', word: 'Not locked', icon: 'warning', tag: null },
];

// While a vault is checked the hero turns neutral and reads "Checking"; without a vault there
// is nothing to check.
function expectedFor(row, checkingFlag) {
  const checking = checkingFlag && row.kind !== 'none';
  const path = row.kind === 'none' ? '' : VAULT_PATH;
  return {
    views: [row.view],
    state: checking ? 'neutral' : row.state,
    word: checking ? 'Checking' : row.word,
    icon: `#icon-${row.icon}`,
    tag: checking ? null : row.tag,
    encrypted: row.kind === 'locked' && !checking,
    statusText: checking ? 'Checking vault…' : STATUS_TEXTS[row.kind],
    reason: row.kind === 'unavailable' ? REASON : null,
    path,
    tooltip: path,
  };
}

for (const row of KINDS) {
  pageTest(`kind ${row.kind}, then the same kind while checking`, { responses: { refresh: HOLD } }, async (p) => {
    for (const checking of [false, true]) {
      await p.emit(vaultIn(row.kind, { checking }));
      assert.deepEqual(await seen(p), expectedFor(row, checking), `checking ${checking}`);
    }
  });
}

pageTest('the drive tag drops one trailing backslash of the mount point only', { responses: { refresh: HOLD } }, async (p) => {
  for (const [mountPoint, tag] of [
    ['E:\\', 'Open as drive E:'],
    ['z:', 'Open as drive z:'],
    ['F:\\\\', 'Open as drive F:\\'],
  ]) {
    await p.emit(vaultIn('unlocked', { mountPoint }));
    assert.equal(await p.text('#status-tag'), tag);
  }
  await p.emit(vaultIn('unlocked', { mountPoint: '' }));
  assert.equal(await p.page.locator('#status-tag').isVisible(), false);
});

// --- Which buttons work ---

const ALL_ACTIONS = ['help', 'create', 'open', 'refresh', 'add-files', 'add-folder', 'reveal', 'lock'];

async function buttons(p) {
  return p.page.evaluate(() => {
    const disabled = new Set();
    for (const b of document.querySelectorAll('[data-action]')) if (b.disabled) disabled.add(b.dataset.action);
    // Buttons of one action must agree.
    for (const b of document.querySelectorAll('[data-action]')) {
      if (b.disabled !== disabled.has(b.dataset.action)) disabled.add(`${b.dataset.action} (mixed)`);
    }
    const lockButtons = [...document.querySelectorAll('[data-action="lock"]')].map((b) => {
      const spinner = b.querySelector('.spinner');
      return spinner ? `spinner ${spinner.getAttribute('aria-label')}` : b.textContent;
    });
    const unlock = document.getElementById('unlock-button');
    const unlockSpinner = unlock.querySelector('.spinner');
    return {
      disabled: [...disabled].sort(),
      lockButtons,
      unlockButton: unlockSpinner ? `spinner ${unlockSpinner.getAttribute('aria-label')}` : unlock.textContent,
      unlockDisabled: unlock.disabled,
      unlockFieldDisabled: document.getElementById('unlock-password').disabled,
    };
  });
}

const LOCK_TEXTS = ['Lock', 'Lock', 'Finish Locking'];
const WORKING = ['spinner Working', 'spinner Working', 'spinner Working'];
const ALL_BUT_HELP = ALL_ACTIONS.filter((a) => a !== 'help').sort();

// `press` is the button the user clicks; its command is held so that it stays pending.
const ENABLING = [
  { name: 'idle, vault may be chosen', snap: vaultIn('locked'), disabled: [], lock: LOCK_TEXTS },
  { name: 'idle, vault may not be chosen', snap: vaultIn('unknown'), disabled: ['create', 'open'], lock: LOCK_TEXTS },
  { name: 'checking', snap: vaultIn('locked', { checking: true }), disabled: ['create', 'open', 'refresh'], lock: LOCK_TEXTS },
  { name: 'checking alone', snap: vaultIn('locked', { checking: true, canChooseVault: true }), disabled: ['refresh'], lock: LOCK_TEXTS },
  { name: 'busy with an operation the page did not start', snap: vaultIn('unlocked', { busy: true }), disabled: ALL_BUT_HELP, lock: WORKING },
  { name: 'page runs reveal', snap: vaultIn('unlocked'), press: ['Show in File Explorer', 'reveal'], disabled: ALL_BUT_HELP, lock: LOCK_TEXTS },
  { name: 'page runs lock', snap: vaultIn('unlocked'), press: ['Lock', 'lock'], disabled: ALL_BUT_HELP, lock: WORKING },
  { name: 'page runs reveal while busy', snap: vaultIn('unlocked'), press: ['Show in File Explorer', 'reveal'], then: vaultIn('unlocked', { busy: true }), disabled: ALL_BUT_HELP, lock: LOCK_TEXTS },
  { name: 'page runs check again', snap: vaultIn('unknown'), press: ['Check Again', 'refresh'], disabled: ALL_BUT_HELP, lock: LOCK_TEXTS },
];

for (const row of ENABLING) {
  pageTest(`enabling: ${row.name}`, startingWith(row.snap), async (p) => {
    if (row.press) {
      const [label, command] = row.press;
      await p.respond(command, HOLD);
      await p.page.getByRole('button', { name: label, exact: true }).click();
    }
    if (row.then) await p.emit(row.then);
    const busy = row.snap.busy || Boolean(row.press);
    assert.deepEqual(await buttons(p), {
      disabled: [...row.disabled].sort(),
      lockButtons: row.lock,
      unlockButton: 'Unlock',
      unlockDisabled: true,
      unlockFieldDisabled: busy,
    });
  });
}

pageTest('the unlock button needs a password and no command running', startingWith(vaultIn('locked')), async (p) => {
  const field = p.page.locator('#unlock-password');
  const button = p.page.locator('#unlock-button');
  await field.fill('x');
  assert.equal(await button.isEnabled(), true);
  await field.fill('');
  assert.equal(await button.isEnabled(), false);

  await field.fill('secret');
  await p.emit(vaultIn('locked', { busy: true }));
  assert.equal(await button.isEnabled(), false);
  assert.equal(await field.isEnabled(), false);
  await p.emit(vaultIn('locked'));
  assert.equal(await button.isEnabled(), true);
});

// --- The ciphertext behind a verified lock ---

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

function expectedCiphers(count) {
  const random = { seed: 1 };
  return Array.from({ length: count }, () =>
    Array.from(seededBytes(random, 1600), (byte) => ALPHABET[byte % 64]).join(''),
  );
}

pageTest('the ciphertext is made when the lock is verified, kept while locked, and renewed after a check', { responses: { refresh: HOLD } }, async (p) => {
  const [first, second] = expectedCiphers(2);
  const cipher = () => p.text('#cipher');
  const encrypted = () => p.page.evaluate(() => document.getElementById('hero').classList.contains('encrypted'));

  await p.emit(vaultIn('unknown'));
  assert.equal(await cipher(), '');

  await p.emit(vaultIn('locked'));
  assert.equal(await cipher(), first);
  assert.equal(await encrypted(), true);

  await p.emit(vaultIn('locked', { busy: true }));
  assert.equal(await cipher(), first);

  await p.emit(vaultIn('locked', { checking: true }));
  assert.equal(await encrypted(), false);

  await p.emit(vaultIn('locked'));
  assert.equal(await cipher(), second);
  assert.equal(await encrypted(), true);

  await p.emit(vaultIn('unlocked'));
  assert.equal(await encrypted(), false);
});
