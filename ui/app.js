'use strict';

// Pellary's page: renders every Snapshot the program sends and turns the user's clicks into
// commands, one at a time. The program is reached only through the host bridge.

const host = window.pellaryHost;
const $ = (id) => document.getElementById(id);

const STATE_EVENT = 'pellary://state';
const MIN_PASSWORD_UNITS = 12;
const CIPHER_LENGTH = 1600;
const CIPHER_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

const views = {
  none: 'view-none',
  unavailable: 'view-none',
  locked: 'view-locked',
  suspended: 'view-locked',
  unlocked: 'view-unlocked',
  unknown: 'view-unknown',
  recovery: 'view-recovery',
};

// Only a verified lock gets the "locked" colour and the ciphertext backdrop.
const heroes = {
  none: { word: 'Pellary', state: 'neutral', icon: 'lock' },
  locked: { word: 'Locked', state: 'locked', icon: 'lock' },
  suspended: { word: 'Unprotected', state: 'warning', icon: 'warning' },
  unlocked: { word: 'Unlocked', state: 'open', icon: 'unlocked' },
  unknown: { word: 'Unverified', state: 'warning', icon: 'warning' },
  unavailable: { word: 'Unavailable', state: 'warning', icon: 'warning' },
  recovery: { word: 'Not locked', state: 'warning', icon: 'warning' },
};

const actions = {
  create: beginCreation,
  open: () => run('open', 'choose_existing_vault').then(() => $('unlock-password').focus()),
  'add-files': () => run('add-files', 'add_items', { folders: false }),
  'add-folder': () => run('add-folder', 'add_items', { folders: true }),
  reveal: () => run('reveal', 'reveal'),
  lock: () => run('lock', 'lock'),
  refresh: () => run('refresh', 'refresh'),
  help: () => $('help-dialog').showModal(),
};

const hero = $('hero');
const unlockField = $('unlock-password');
const unlockButton = $('unlock-button');
const createDialog = $('create-dialog');
const createField = $('create-password');
const confirmField = $('confirm-password');
const createSubmit = $('create-submit');
const errorDialog = $('error-dialog');

let snapshot = null;
let pending = null;
let pendingVaultPath = null;

function render(next) {
  if (next) snapshot = next;
  if (!snapshot) return;
  const busy = snapshot.busy || pending !== null;

  const shown = views[snapshot.kind];
  for (const view of document.querySelectorAll('.view')) view.hidden = view.id !== shown;

  renderHero();

  const reason = $('unavailable-reason');
  reason.textContent = snapshot.reason ?? '';
  reason.hidden = !snapshot.reason;

  const path = $('vault-path');
  path.textContent = snapshot.vaultPath ?? '';
  path.title = snapshot.vaultPath ?? '';

  for (const element of document.querySelectorAll('[data-action]')) {
    element.disabled = isDisabled(element.dataset.action, busy);
  }
  renderLockButtons();

  unlockField.disabled = busy;
  unlockButton.disabled = busy || unlockField.value === '';
  if (pending === 'unlock') showSpinner(unlockButton, 'Unlocking');
  else unlockButton.textContent = 'Unlock';

  updateCreateButton();

  if (snapshot.error && !errorDialog.open) {
    $('error-message').textContent = snapshot.error;
    closeDialog(createDialog, false);
    errorDialog.showModal();
  }
}

function renderHero() {
  const { kind } = snapshot;
  const look = heroes[kind];
  const checking = snapshot.checking && kind !== 'none';

  hero.dataset.state = checking ? 'neutral' : look.state;
  $('status-word').textContent = checking ? 'Checking' : look.word;
  $('status-symbol').setAttribute('href', `#icon-${look.icon}`);
  $('status-text').textContent = snapshot.statusText;

  const tag = $('status-tag');
  tag.textContent = tagText();
  tag.hidden = checking || tag.textContent === '';

  // The ciphertext is made anew each time the hero enters the verified-locked state and kept
  // while it stays there.
  const verifiedLocked = kind === 'locked' && !checking;
  if (verifiedLocked && !hero.classList.contains('encrypted')) {
    $('cipher').textContent = makeCipher();
  }
  hero.classList.toggle('encrypted', verifiedLocked);
}

function tagText() {
  const { kind, mountPoint } = snapshot;
  if (kind === 'unlocked' && mountPoint) {
    return `Open as drive ${mountPoint.endsWith('\\') ? mountPoint.slice(0, -1) : mountPoint}`;
  }
  return kind === 'locked' || kind === 'suspended' ? 'BitLocker' : '';
}

function makeCipher() {
  const bytes = crypto.getRandomValues(new Uint8Array(CIPHER_LENGTH));
  return Array.from(bytes, (byte) => CIPHER_ALPHABET[byte & 63]).join('');
}

function isDisabled(action, busy) {
  switch (action) {
    case 'help':
      return false;
    case 'create':
    case 'open':
      return busy || !snapshot.canChooseVault;
    case 'refresh':
      return busy || snapshot.checking;
    default:
      return busy;
  }
}

// A lock button spins while the page's own lock runs, and also while an operation the page
// did not start (such as the lock on closing the window) keeps the program busy.
function renderLockButtons() {
  const spinning = pending === 'lock' || (snapshot.busy && pending === null);
  for (const button of document.querySelectorAll('[data-busy-label]')) {
    if (!button.dataset.busyLabel) button.dataset.busyLabel = button.textContent;
    if (spinning) showSpinner(button, 'Working');
    else button.textContent = button.dataset.busyLabel;
  }
}

function showSpinner(button, label) {
  if (button.querySelector('.spinner')) return;
  const spinner = document.createElement('span');
  spinner.className = 'spinner';
  spinner.setAttribute('role', 'img');
  spinner.setAttribute('aria-label', label);
  button.replaceChildren(spinner);
}

// Runs one command of the page's own buttons; while it runs every other one is refused.
async function run(action, command, args = {}) {
  if (pending !== null) return null;
  pending = action;
  render();
  let answer;
  try {
    answer = await host.invoke(command, args);
  } catch (error) {
    pending = null;
    render({ ...snapshot, error: String(error) });
    return null;
  }
  pending = null;
  render(answer);
  return answer;
}

function updateCreateButton() {
  const password = createField.value;
  const confirmation = confirmField.value;
  $('mismatch').hidden = confirmation === '' || confirmation === password;
  createSubmit.disabled =
    pending !== null ||
    password.length < MIN_PASSWORD_UNITS ||
    password !== confirmation ||
    !pendingVaultPath;
}

function closeDialog(dialog, forgetPath = true) {
  if (dialog.open) dialog.close();
  if (dialog !== createDialog) return;
  createField.value = '';
  confirmField.value = '';
  if (forgetPath) pendingVaultPath = null;
}

async function beginCreation() {
  let path = null;
  try {
    path = await host.invoke('choose_new_vault_path', {});
  } catch {
    // A failed file dialog counts as a cancelled one.
  }
  if (!path) return;
  pendingVaultPath = path;
  $('create-path').textContent = path;
  createField.value = '';
  confirmField.value = '';
  updateCreateButton();
  createDialog.showModal();
  createField.focus();
}

async function submitCreation(event) {
  event.preventDefault();
  if (createSubmit.disabled) return;
  const password = createField.value;
  const path = pendingVaultPath;
  closeDialog(createDialog, false);
  const answer = await run('create', 'create_vault', { path, password });
  if (answer?.kind === 'unlocked') pendingVaultPath = null;
}

async function submitUnlock(event) {
  event.preventDefault();
  if (unlockField.value === '' || pending !== null) return;
  const password = unlockField.value;
  unlockField.value = '';
  const answer = await run('unlock', 'unlock', { password });
  if (answer?.kind === 'locked' || answer?.kind === 'suspended') unlockField.focus();
}

async function acknowledgeError() {
  closeDialog(errorDialog);
  let answer;
  try {
    answer = await host.invoke('dismiss_error', {});
  } catch {
    return;
  }
  render(answer);
}

function onClick(event) {
  const target = event.target.closest('[data-action]');
  if (target && !target.disabled) actions[target.dataset.action]();
}

async function start() {
  document.addEventListener('click', onClick);
  unlockField.addEventListener('input', () => render());
  $('unlock-form').addEventListener('submit', submitUnlock);
  createField.addEventListener('input', updateCreateButton);
  confirmField.addEventListener('input', updateCreateButton);
  $('create-cancel').addEventListener('click', () => closeDialog(createDialog));
  createDialog.addEventListener('cancel', () => closeDialog(createDialog));
  $('create-form').addEventListener('submit', submitCreation);
  $('help-done').addEventListener('click', () => closeDialog($('help-dialog')));
  $('error-ok').addEventListener('click', acknowledgeError);

  // A failed start-up call ends start-up quietly: the next state event or answer renders.
  try {
    await host.listen(STATE_EVENT, (event) => render(event.payload));
    render(await host.invoke('get_state', {}));
    render(await host.invoke('refresh', {}));
  } catch {
    return;
  }
  if (snapshot?.kind === 'locked' || snapshot?.kind === 'suspended') unlockField.focus();
}

start();
