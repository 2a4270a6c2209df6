// How the page looks: colours in both schemes, the narrow-window headline, motion, the font,
// what can be selected; and screenshots of every kind for a person to look at.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { HOLD, VAULT_PATH, answer, firstStart, startingWith, usePages, vaultIn } from './harness.mjs';

const { pageTest } = usePages();
const SCREENSHOTS = new URL('./screenshots/', import.meta.url).pathname;

const COLOURS = {
  light: { bg: '#f3f2ee', text: '#0c0d10', secondary: '#5c5f66', locked: '#0c0d10', open: '#b93d0b', warning: '#c42b1c' },
  dark: { bg: '#0b0d11', text: '#eef1f5', secondary: '#8a93a1', locked: '#8fb8ff', open: '#ffb547', warning: '#ff8a7a' },
};

function rgb(hex) {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return `rgb(${r}, ${g}, ${b})`;
}

const css = (p, selector, property) =>
  p.page.locator(selector).evaluate((e, name) => getComputedStyle(e)[name], property);

for (const scheme of ['light', 'dark']) {
  pageTest(`${scheme} colours of the page, the primary button and each hero state`, { colorScheme: scheme, responses: { refresh: HOLD } }, async (p) => {
    const colours = COLOURS[scheme];
    const seen = {
      bodyBackground: await css(p, 'body', 'backgroundColor'),
      bodyText: await css(p, 'body', 'color'),
      primaryBackground: await css(p, '#view-none .primary', 'backgroundColor'),
      primaryText: await css(p, '#view-none .primary', 'color'),
    };
    for (const [kind, checking] of [['none', false], ['locked', true], ['locked', false], ['unlocked', false], ['unknown', false]]) {
      await p.emit(vaultIn(kind, { checking }));
      const state = await p.page.getAttribute('#hero', 'data-state');
      seen[`icon ${state}`] = await css(p, '#status-icon', 'color');
      seen[`word ${state}`] = await css(p, '#status-word', 'color');
      if (kind === 'unlocked') seen.tag = await css(p, '#status-tag', 'color');
    }

    const expected = {
      bodyBackground: rgb(colours.bg),
      bodyText: rgb(colours.text),
      primaryBackground: rgb(colours.text),
      primaryText: rgb(colours.bg),
      tag: rgb(colours.open),
    };
    for (const state of ['neutral', 'locked', 'open', 'warning']) {
      expected[`icon ${state}`] = rgb(colours[state === 'neutral' ? 'secondary' : state]);
      expected[`word ${state}`] = rgb(colours.text);
    }
    assert.deepEqual(seen, expected);
  });
}

const LONG_PATH = `C:\\${'VeryLongFolderName'.repeat(12)}\\Safe.vhdx`;
const KINDS = ['none', 'unknown', 'locked', 'suspended', 'unavailable', 'unlocked', 'recovery'];

pageTest('the headline shrinks below 460 pixels, and a long path wraps instead of widening the page', { responses: { refresh: HOLD } }, async (p) => {
  await p.emit(vaultIn('locked', { vaultPath: LONG_PATH }));
  assert.equal(await p.text('#vault-path'), LONG_PATH);
  const sizes = {};
  for (const width of [459, 460]) {
    await p.page.setViewportSize({ width, height: 520 });
    sizes[width] = await css(p, '#status-word', 'fontSize');
    const overflow = await p.page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(overflow, 0, `page wider than a ${width}-pixel window`);
  }
  assert.deepEqual(sizes, { 459: '33px', 460: '44px' });
});

// Shows the create dialog with passwords that differ, then the help and an error, and has
// `look` at each.
async function throughDialogs(p, look) {
  await p.emit(firstStart());
  await p.respond('choose_new_vault_path', answer(VAULT_PATH));
  await p.page.getByRole('button', { name: 'Create Pellary' }).click();
  await p.page.locator('#create-password').fill('twelve chars');
  await p.page.locator('#confirm-password').fill('twelve chars!');
  await look('create-dialog');
  await p.page.keyboard.press('Escape');

  await p.page.getByRole('button', { name: 'Backup and restore…' }).click();
  await look('help-dialog');
  await p.page.locator('#help-done').click();

  await p.emit(firstStart({ error: 'The vault could not be unlocked.\nThe password is incorrect.' }));
  await look('error-dialog');
}

// The controls of the page at the window's smallest size whose text does not fit them: the text
// sticks out of the control's box, the control scrolls, or the control leaves the window. A label
// draws no box, so only its width counts.
function spillingControls() {
  const spills = [];
  const inside = (inner, outer, vertically) =>
    inner.left >= outer.left - 0.5 &&
    inner.right <= outer.right + 0.5 &&
    (!vertically || (inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5));
  const windowBox = { left: 0, top: 0, right: document.documentElement.clientWidth, bottom: Infinity };
  for (const control of document.querySelectorAll('button, input, label')) {
    if (!control.checkVisibility()) continue;
    const box = control.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(control);
    const text = range.getBoundingClientRect();
    if (
      control.scrollWidth > control.clientWidth ||
      (text.width > 0 && !inside(text, box, control.tagName !== 'LABEL')) ||
      !inside(box, windowBox, false)
    ) {
      spills.push(control.textContent.trim() || control.id);
    }
  }
  return spills;
}

for (const scheme of ['light', 'dark']) {
  pageTest(`no text spills out of its control in the smallest window, ${scheme}`, { colorScheme: scheme, viewport: { width: 400, height: 460 }, responses: { refresh: HOLD } }, async (p) => {
    // Measured in the page's own font, not a fallback of other widths.
    await p.page.evaluate(() => document.fonts.ready);
    assert.deepEqual(await p.page.evaluate(() => [...document.fonts].map((f) => `${f.family} ${f.status}`)), ['Departure Mono loaded']);
    const spills = [];
    const measure = async (state) => {
      for (const control of await p.page.evaluate(spillingControls)) spills.push(`${state}: ${control}`);
    };

    for (const kind of KINDS) {
      await p.emit(vaultIn(kind, { vaultPath: kind === 'none' ? null : LONG_PATH }));
      await measure(kind);
    }
    await p.emit(vaultIn('locked', { checking: true }));
    await measure('checking');
    for (const kind of ['unknown', 'unlocked', 'recovery']) {
      await p.emit(vaultIn(kind, { busy: true }));
      await measure(`${kind} busy`);
    }

    await throughDialogs(p, measure);
    await p.page.locator('#error-ok').click();

    await p.emit(vaultIn('locked'));
    await p.page.locator('#unlock-password').fill('twelve chars');
    await measure('locked, password typed');
    await p.page.locator('#unlock-password').press('Enter');
    await measure('unlocking');

    assert.deepEqual(spills, []);
  });
}

// Errors that name a path: an ordinary one, and one with a folder name of 200 characters. A path
// holds no blank to break at.
const PATH_ERRORS = {
  'ordinary path': '"C:\\Users\\ann\\Documents\\ProjectsArchive\\Quarterly\\report-final-2026.docx" has a name that Windows cannot hold.',
  'long path': `"C:\\Users\\ann\\${'ReportsArchive'.repeat(14)}2026\\notes.txt" has a name that Windows cannot hold.`,
};

// The text of the open dialog that leaves its box: an element whose text sticks out of it, out
// of the dialog, or makes it scroll; and the dialog scrolling sideways.
function spillingDialogText(id) {
  const dialog = document.getElementById(id);
  const spills = dialog.scrollWidth > dialog.clientWidth ? ['the dialog scrolls sideways'] : [];
  const outer = dialog.getBoundingClientRect();
  const inside = (inner, box) => inner.left >= box.left - 0.5 && inner.right <= box.right + 0.5;
  for (const element of dialog.querySelectorAll('*')) {
    const holdsText = [...element.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    if (!holdsText || !element.checkVisibility()) continue;
    const range = document.createRange();
    range.selectNodeContents(element);
    const text = range.getBoundingClientRect();
    if (element.scrollWidth > element.clientWidth || !inside(text, element.getBoundingClientRect()) || !inside(text, outer)) {
      spills.push(element.id || element.textContent.trim());
    }
  }
  return spills;
}

for (const scheme of ['light', 'dark']) {
  pageTest(`an error naming a long path wraps inside the error dialog, ${scheme}`, { colorScheme: scheme, responses: { refresh: HOLD } }, async (p) => {
    await p.page.evaluate(() => document.fonts.ready);
    const spills = [];
    for (const viewport of [{ width: 400, height: 460 }, { width: 480, height: 520 }]) {
      await p.page.setViewportSize(viewport);
      for (const [name, error] of Object.entries(PATH_ERRORS)) {
        await p.emit(vaultIn('locked', { error }));
        assert.equal(await p.text('#error-message'), error);
        for (const spill of await p.page.evaluate(spillingDialogText, 'error-dialog')) {
          spills.push(`${viewport.width} × ${viewport.height}, ${name}: ${spill}`);
        }
        await p.page.locator('#error-ok').click();
      }
    }
    assert.deepEqual(spills, []);
  });
}

for (const [motion, expected] of [['no-preference', ['opacity', 'spinner']], ['reduce', []]]) {
  pageTest(`running animations with motion ${motion}`, { reducedMotion: motion }, async (p) => {
    const running = () =>
      p.page.evaluate(() =>
        document.getAnimations().filter((a) => a.playState === 'running').map((a) => a.animationName ?? a.transitionProperty),
      );
    await p.emit(vaultIn('locked'));
    const names = new Set(await running());
    await p.emit(vaultIn('unlocked', { busy: true }));
    for (const name of await running()) names.add(name);
    assert.deepEqual([...names].sort(), expected);
  });
}

// Every glyph of Departure Mono is 7 of its 11 design pixels wide; the fallback fonts are not.
pageTest('the headline is drawn in the pixel font', {}, async (p) => {
  await p.page.evaluate(() => document.fonts.ready);
  const width = await p.page.evaluate(() => {
    const range = document.createRange();
    range.selectNodeContents(document.getElementById('status-word'));
    return range.getBoundingClientRect().width;
  });
  assert.equal(width, 'Pellary'.length * (44 * 7) / 11);
});

// Triple-clicking selects a paragraph where selection is allowed.
async function selectable(p, selector) {
  await p.page.evaluate(() => getSelection().removeAllRanges());
  await p.page.locator(selector).click({ clickCount: 3 });
  return p.page.evaluate(() => getSelection().toString().trim() !== '');
}

pageTest('only the paths and the error text can be selected', startingWith(vaultIn('locked')), async (p) => {
  const seen = {};
  for (const selector of ['#vault-path', '#status-word', '#status-text', '#status-tag', '#view-locked .field-label']) {
    seen[selector] = await selectable(p, selector);
  }
  await p.respond('choose_new_vault_path', answer('D:\\New.vhdx'));
  await p.page.getByRole('button', { name: 'Create a new Pellary…' }).click();
  for (const selector of ['#create-path', '#create-title', '#create-dialog .secondary']) {
    seen[selector] = await selectable(p, selector);
  }
  await p.page.locator('#create-cancel').click();
  await p.emit(vaultIn('locked', { error: 'Something failed.' }));
  for (const selector of ['#error-message', '#error-title']) seen[selector] = await selectable(p, selector);

  assert.deepEqual(seen, {
    '#vault-path': true,
    '#status-word': false,
    '#status-text': false,
    '#status-tag': false,
    '#view-locked .field-label': false,
    '#create-path': true,
    '#create-title': false,
    '#create-dialog .secondary': false,
    '#error-message': true,
    '#error-title': false,
  });
});

for (const scheme of ['light', 'dark']) {
  pageTest(`screenshots of every kind and dialog, ${scheme}`, { colorScheme: scheme, reducedMotion: 'reduce', responses: { refresh: HOLD } }, async (p) => {
    await mkdir(SCREENSHOTS, { recursive: true });
    const shoot = async (name) => {
      await p.page.evaluate(() => document.fonts.ready);
      await p.page.screenshot({ path: `${SCREENSHOTS}${name}-${scheme}.png` });
    };
    for (const kind of KINDS) {
      await p.emit(vaultIn(kind));
      await shoot(kind);
    }
    await p.emit(vaultIn('locked', { checking: true }));
    await shoot('checking');
    await p.emit(vaultIn('unlocked', { busy: true }));
    await shoot('busy');
    await throughDialogs(p, shoot);
  });
}
