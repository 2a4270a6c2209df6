// What the page asks of the program: start-up, the buttons' commands one at a time, the unlock
// form, the create flow and the error dialog.

import assert from 'node:assert/strict';
import { HOLD, STATE_EVENT, answer, firstStart, reject, startingWith, usePages, vaultIn } from './harness.mjs';

const { pageTest } = usePages();
const startingIn = (kind) => startingWith(vaultIn(kind));

// --- Start-up ---

pageTest('start-up listens, then asks for the state, then for a refresh, one after the other', { responses: { get_state: HOLD, refresh: HOLD } }, async (p) => {
  const order = () =>
    p.page.evaluate(() => window.__fake.calls.map((c) => (c.listen ? `listen ${c.listen}` : `${c.command} ${JSON.stringify(c.args)}`)));
  assert.deepEqual(await order(), [`listen ${STATE_EVENT}`, 'get_state {}']);

  await p.release('get_state', answer(vaultIn('unknown')));
  assert.equal(await p.text('#status-word'), 'Unverified');
  assert.deepEqual(await order(), [`listen ${STATE_EVENT}`, 'get_state {}', 'refresh {}']);

  await p.release('refresh', answer(vaultIn('locked')));
  assert.equal(await p.text('#status-word'), 'Locked');
});

pageTest('before the first answer the page shows only the hero and the footer', { responses: { get_state: HOLD } }, async (p) => {
  const visible = await p.page.evaluate(() =>
    [...document.querySelectorAll('main *, dialog')]
      .filter((e) => e.checkVisibility() && e.getClientRects().length && !e.closest('header *'))
      .map((e) => e.id || e.tagName.toLowerCase()),
  );
  assert.deepEqual(visible, ['hero', 'footer', 'vault-path', 'button']);
  assert.equal(await p.text('#status-word'), 'Pellary');
  assert.equal(await p.text('#status-text'), 'Checking vault…');
  assert.equal(await p.page.getAttribute('#status-symbol', 'href'), '#icon-lock');
  assert.equal(await p.page.locator('#status-tag').isVisible(), false);
  assert.equal(await p.page.locator('#unlock-button').isDisabled(), true);
  assert.equal(await p.page.locator('#create-submit').isDisabled(), true);
});

pageTest('a rejected get_state ends start-up; a later state event still renders', { responses: { get_state: reject('no app') } }, async (p) => {
  assert.deepEqual(await p.commands(), ['get_state']);
  assert.equal(await p.text('#status-text'), 'Checking vault…');
  assert.equal(await p.isOpen('error-dialog'), false);

  await p.emit(vaultIn('locked'));
  assert.equal(await p.text('#status-word'), 'Locked');
  assert.equal(await p.focused(), null);
});

pageTest('a rejected start-up refresh leaves the first answer shown, without a message', { responses: { get_state: answer(vaultIn('locked')), refresh: reject('task failed') } }, async (p) => {
  assert.deepEqual(await p.commands(), ['get_state', 'refresh']);
  assert.equal(await p.text('#status-word'), 'Locked');
  assert.equal(await p.isOpen('error-dialog'), false);
  assert.equal(await p.focused(), null);
});

for (const [kind, focused] of [['locked', 'unlock-password'], ['suspended', 'unlock-password'], ['unknown', null], ['none', null]]) {
  pageTest(`start-up ending ${kind} focuses ${focused ?? 'nothing'}`, { responses: { get_state: answer(vaultIn('unknown')), refresh: answer(vaultIn(kind)) } }, async (p) => {
    assert.equal(await p.focused(), focused);
  });
}

// --- The buttons' commands ---

const RUN_ACTIONS = [
  { label: 'Open an existing Pellary…', from: 'none', command: 'choose_existing_vault', args: {} },
  { label: 'Choose a different Pellary…', from: 'locked', command: 'choose_existing_vault', args: {} },
  { label: 'Add Files…', from: 'unlocked', command: 'add_items', args: { folders: false } },
  { label: 'Add Folder…', from: 'unlocked', command: 'add_items', args: { folders: true } },
  { label: 'Show in File Explorer', from: 'unlocked', command: 'reveal', args: {} },
  { label: 'Lock', from: 'unlocked', command: 'lock', args: {} },
  { label: 'Lock', from: 'unknown', command: 'lock', args: {} },
  { label: 'Finish Locking', from: 'recovery', command: 'lock', args: {} },
  { label: 'Check Again', from: 'unknown', command: 'refresh', args: {} },
];

for (const row of RUN_ACTIONS) {
  pageTest(`a double click on ${row.label} (${row.from}) calls ${row.command} once and renders its answer`, startingIn(row.from), async (p) => {
    await p.respond(row.command, HOLD);
    const before = (await p.calls()).length;
    await p.page.getByRole('button', { name: row.label, exact: true }).dblclick();
    const calls = (await p.calls()).slice(before);
    assert.deepEqual(calls.map((c) => [c.command, c.args]), [[row.command, row.args]]);
    await p.release(row.command, answer(vaultIn('locked', { statusText: 'answered' })));
    assert.equal(await p.text('#status-text'), 'answered');
    assert.equal(await p.page.locator('#unlock-button').isVisible(), true);
  });
}

pageTest('opening a vault focuses the password field once answered', startingIn('none'), async (p) => {
  await p.respond('choose_existing_vault', HOLD);
  await p.page.getByRole('button', { name: 'Open an existing Pellary…' }).click();
  await p.release('choose_existing_vault', answer(vaultIn('locked')));
  assert.equal(await p.focused(), 'unlock-password');
});

pageTest('while a command is held no button calls another; a state event renders but enables nothing', startingIn('unlocked'), async (p) => {
  await p.respond('lock', HOLD);
  await p.page.getByRole('button', { name: 'Lock', exact: true }).click();
  for (const label of ['Add Files…', 'Add Folder…', 'Show in File Explorer']) {
    await p.page.getByRole('button', { name: label }).click({ force: true });
  }
  await p.page.locator('#view-unlocked [data-action="lock"]').click({ force: true });

  await p.emit(vaultIn('unlocked', { statusText: 'from the event' }));
  assert.equal(await p.text('#status-text'), 'from the event');
  const enabled = await p.page.evaluate(() =>
    [...document.querySelectorAll('[data-action]')].filter((b) => !b.disabled).map((b) => b.dataset.action),
  );
  assert.deepEqual(enabled, ['help']);
  assert.deepEqual(await p.commands(), ['get_state', 'refresh', 'lock']);

  await p.release('lock', answer(vaultIn('locked')));
  assert.equal(await p.text('#status-word'), 'Locked');
  assert.equal(await p.page.getByRole('button', { name: 'Choose a different Pellary…' }).isEnabled(), true);
});

// --- Unlocking ---

pageTest('unlock sends the password with the field already empty, spins, and shows a failure', startingIn('locked'), async (p) => {
  await p.respond('unlock', HOLD);
  await p.page.locator('#unlock-password').fill('correct horse');
  await p.page.locator('#unlock-password').press('Enter');

  const [call] = (await p.calls()).filter((c) => c.command === 'unlock');
  assert.deepEqual(call.args, { password: 'correct horse' });
  assert.equal(call.shown.unlockPassword, '');
  const spinner = p.page.locator('#unlock-button .spinner');
  assert.equal(await spinner.getAttribute('aria-label'), 'Unlocking');
  assert.equal(await p.page.locator('#unlock-password').isDisabled(), true);

  await p.release('unlock', answer(vaultIn('locked', { error: 'The password is incorrect.' })));
  assert.equal(await p.isOpen('error-dialog'), true);
  assert.equal(await p.text('#error-message'), 'The password is incorrect.');
  assert.equal(await p.text('#unlock-button'), 'Unlock');
  assert.equal(await p.page.locator('#unlock-password').inputValue(), '');
});

for (const [kind, view, focused] of [
  ['unlocked', 'view-unlocked', null],
  ['locked', 'view-locked', 'unlock-password'],
  ['suspended', 'view-locked', 'unlock-password'],
]) {
  pageTest(`an unlock answered ${kind} shows ${view} and focuses ${focused ?? 'nothing'}`, startingIn('locked'), async (p) => {
    await p.respond('unlock', answer(vaultIn(kind)));
    await p.page.locator('#unlock-password').fill('correct horse');
    await p.page.locator('#unlock-button').click();
    await p.settle();
    assert.equal(await p.page.locator(`#${view}`).isVisible(), true);
    assert.equal(await p.focused(), focused);
  });
}

pageTest('Enter in an empty password field calls nothing', startingIn('locked'), async (p) => {
  await p.page.locator('#unlock-password').press('Enter');
  assert.deepEqual(await p.commands(), ['get_state', 'refresh']);
});

// --- Creating a vault ---

const NEW_PATH = 'D:\\Vaults\\New.vhdx';

async function openCreateDialog(p) {
  await p.respond('choose_new_vault_path', answer(NEW_PATH));
  await p.page.getByRole('button', { name: 'Create Pellary' }).click();
  await p.settle();
}

pageTest('create asks for a path, then opens the dialog with it and focuses the password', startingIn('none'), async (p) => {
  await openCreateDialog(p);
  assert.equal(await p.isOpen('create-dialog'), true);
  assert.equal(await p.text('#create-path'), NEW_PATH);
  assert.equal(await p.focused(), 'create-password');
  assert.equal(await p.page.locator('#create-submit').isDisabled(), true);
});

for (const [name, outcome] of [['cancelled', answer(null)], ['empty', answer('')], ['rejected', reject('dialog failed')]]) {
  pageTest(`a ${name} path dialog opens nothing`, startingIn('none'), async (p) => {
    await p.respond('choose_new_vault_path', outcome);
    await p.page.getByRole('button', { name: 'Create Pellary' }).click();
    await p.settle();
    assert.equal(await p.isOpen('create-dialog'), false);
    assert.equal(await p.isOpen('error-dialog'), false);
    assert.deepEqual(await p.commands(), ['get_state', 'refresh', 'choose_new_vault_path']);
  });
}

const ELEVEN = 'abcdefghijk';
const TWELVE = 'abcdefghijkl';
const ASTRAL_TWELVE_UNITS = '😀'.repeat(6);
const CREATE_FIELDS = [
  { password: ELEVEN, confirm: ELEVEN, enabled: false, mismatch: false },
  { password: TWELVE, confirm: TWELVE, enabled: true, mismatch: false },
  { password: ASTRAL_TWELVE_UNITS, confirm: ASTRAL_TWELVE_UNITS, enabled: true, mismatch: false },
  { password: TWELVE, confirm: '', enabled: false, mismatch: false },
  { password: TWELVE, confirm: 'abcdefghijkm', enabled: false, mismatch: true },
  { password: '', confirm: 'a', enabled: false, mismatch: true },
];

pageTest('the Create button and the mismatch note follow both fields', startingIn('none'), async (p) => {
  await openCreateDialog(p);
  for (const row of CREATE_FIELDS) {
    await p.page.locator('#create-password').fill(row.password);
    await p.page.locator('#confirm-password').fill(row.confirm);
    const state = {
      enabled: await p.page.locator('#create-submit').isEnabled(),
      mismatch: await p.page.locator('#mismatch').isVisible(),
    };
    assert.deepEqual(state, { enabled: row.enabled, mismatch: row.mismatch }, JSON.stringify(row));
  }
  assert.equal(await p.text('#mismatch'), 'Passwords do not match.');
});

pageTest('submitting the create form closes the dialog, empties it and sends path and password', startingIn('none'), async (p) => {
  await openCreateDialog(p);
  await p.respond('create_vault', HOLD);
  await p.page.locator('#create-password').fill(TWELVE);
  await p.page.locator('#confirm-password').fill(TWELVE);
  await p.page.locator('#confirm-password').press('Enter');

  const [call] = (await p.calls()).filter((c) => c.command === 'create_vault');
  assert.deepEqual(call.args, { path: NEW_PATH, password: TWELVE });
  assert.deepEqual(call.shown, { unlockPassword: '', createPassword: '', confirmPassword: '', createOpen: false });

  await p.release('create_vault', answer(vaultIn('unlocked')));
  assert.equal(await p.page.locator('#view-unlocked').isVisible(), true);
  assert.equal(await p.isOpen('create-dialog'), false);
});

for (const [name, close] of [
  ['the Cancel button', (p) => p.page.locator('#create-cancel').click()],
  ['Escape', (p) => p.page.keyboard.press('Escape')],
]) {
  pageTest(`${name} closes the create dialog and empties it without a call`, startingIn('none'), async (p) => {
    await openCreateDialog(p);
    await p.page.locator('#create-password').fill(TWELVE);
    await p.page.locator('#confirm-password').fill(TWELVE);
    await close(p);
    assert.equal(await p.isOpen('create-dialog'), false);
    assert.equal(await p.page.locator('#create-password').inputValue(), '');
    assert.equal(await p.page.locator('#confirm-password').inputValue(), '');
    assert.deepEqual(await p.commands(), ['get_state', 'refresh', 'choose_new_vault_path']);
  });
}

pageTest('an error arriving while the create dialog is open replaces it with the error dialog', startingIn('none'), async (p) => {
  await openCreateDialog(p);
  await p.page.locator('#create-password').fill(TWELVE);
  await p.emit(firstStart({ error: 'Settings could not be saved.' }));
  assert.equal(await p.isOpen('create-dialog'), false);
  assert.equal(await p.page.locator('#create-password').inputValue(), '');
  assert.equal(await p.isOpen('error-dialog'), true);
  assert.equal(await p.text('#error-message'), 'Settings could not be saved.');
});

// --- The error dialog ---

pageTest('the error text keeps its line breaks; OK dismisses the error once', startingIn('none'), async (p) => {
  await p.respond('dismiss_error', answer(firstStart({ statusText: 'dismissed' })));
  await p.emit(firstStart({ error: 'First line\nsecond line' }));
  assert.equal(await p.text('#error-message'), 'First line\nsecond line');
  assert.equal(await p.page.locator('#error-message').innerText(), 'First line\nsecond line');

  await p.page.locator('#error-ok').dblclick();
  assert.equal(await p.isOpen('error-dialog'), false);
  const dismissals = (await p.calls()).filter((c) => c.command === 'dismiss_error');
  assert.deepEqual(dismissals.map((c) => c.args), [{}]);
  assert.equal(await p.text('#status-text'), 'dismissed');
});

pageTest('a second error while the dialog is open leaves the first text', startingIn('none'), async (p) => {
  await p.emit(firstStart({ error: 'first' }));
  await p.emit(firstStart({ error: 'second' }));
  assert.equal(await p.text('#error-message'), 'first');
  assert.equal(await p.isOpen('error-dialog'), true);
});

pageTest('Escape closes the error dialog without dismissing; the error comes back with the next render', startingIn('none'), async (p) => {
  await p.emit(firstStart({ error: 'still there' }));
  await p.page.keyboard.press('Escape');
  assert.equal(await p.isOpen('error-dialog'), false);
  await p.emit(firstStart({ error: 'still there' }));
  assert.equal(await p.isOpen('error-dialog'), true);
  assert.ok(!(await p.commands()).includes('dismiss_error'));
});

pageTest('a rejected command shows its text over the last state', startingIn('unlocked'), async (p) => {
  await p.respond('reveal', reject('task failed: the worker stopped'));
  await p.respond('dismiss_error', answer(vaultIn('unlocked')));
  await p.page.getByRole('button', { name: 'Show in File Explorer' }).click();
  assert.equal(await p.isOpen('error-dialog'), true);
  assert.equal(await p.text('#error-message'), 'task failed: the worker stopped');
  assert.equal(await p.page.locator('#view-unlocked').isVisible(), true);
  assert.equal(await p.page.getByRole('button', { name: 'Show in File Explorer' }).isEnabled(), true);

  await p.page.locator('#error-ok').click();
  assert.equal(await p.isOpen('error-dialog'), false);
});

pageTest('an error event during a held command opens the dialog at once, and the answer does not reopen it', startingIn('unlocked'), async (p) => {
  await p.respond('lock', HOLD);
  await p.page.getByRole('button', { name: 'Lock', exact: true }).click();
  await p.emit(vaultIn('unlocked', { busy: true, error: 'Windows is busy.' }));
  assert.equal(await p.isOpen('error-dialog'), true);

  await p.release('lock', answer(vaultIn('unlocked', { error: 'Windows is busy.' })));
  assert.equal(await p.isOpen('error-dialog'), true);
  assert.equal(await p.text('#error-message'), 'Windows is busy.');
});
