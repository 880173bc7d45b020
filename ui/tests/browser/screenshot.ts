// Compares a page's screenshot with the stored one. UPDATE_SCREENSHOTS=1
// stores the new one instead. A mismatch writes the new image and a diff
// beside the test output, for a look.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import pixelmatch from 'pixelmatch';
import { PNG } from 'pngjs';
import type { Page } from 'playwright-core';

const STORED = fileURLToPath(new URL('./screens/', import.meta.url));
const OUTPUT = fileURLToPath(new URL('../../test-output/screens/', import.meta.url));

// Anti-aliasing and a different Chromium build move a few pixels; a changed
// layout, colour or text moves thousands.
const PIXEL_THRESHOLD = 0.1;
const MAX_DIFFERENT = 0.002;

export interface Comparison {
  stored: string;
  different: number;
  share: number;
  ok: boolean;
}

export async function compare_screenshot(page: Page, name: string): Promise<Comparison> {
  const shot = await page.screenshot({ animations: 'allow', caret: 'hide' });
  const stored = `${STORED}${name}.png`;
  mkdirSync(OUTPUT, { recursive: true });
  writeFileSync(`${OUTPUT}${name}.png`, shot);
  if (process.env.UPDATE_SCREENSHOTS === '1' || !existsSync(stored)) {
    mkdirSync(STORED, { recursive: true });
    writeFileSync(stored, shot);
    return { stored, different: 0, share: 0, ok: process.env.UPDATE_SCREENSHOTS === '1' };
  }
  const want = PNG.sync.read(readFileSync(stored));
  const got = PNG.sync.read(shot);
  if (want.width !== got.width || want.height !== got.height) {
    return { stored, different: want.width * want.height, share: 1, ok: false };
  }
  const diff = new PNG({ width: want.width, height: want.height });
  const different = pixelmatch(want.data, got.data, diff.data, want.width, want.height, { threshold: PIXEL_THRESHOLD });
  const share = different / (want.width * want.height);
  if (share > MAX_DIFFERENT) writeFileSync(`${OUTPUT}${name}.diff.png`, PNG.sync.write(diff));
  return { stored, different, share, ok: share <= MAX_DIFFERENT };
}
