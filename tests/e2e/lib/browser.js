// Finds and launches the system's Chromium for playwright-core, which brings no
// browser of its own.
import { accessSync, constants } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

/** VANDREL_CHROMIUM, else chromium or chromium-browser on PATH; null when there is none. */
export function findChromium() {
  if (process.env.VANDREL_CHROMIUM) return process.env.VANDREL_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter).filter(Boolean)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

/** `extraArgs` go to Chromium after the usual ones (such as --host-resolver-rules). */
export function launch(executablePath, extraArgs = []) {
  return chromium.launch({
    executablePath,
    headless: true,
    // Chromium's sandbox cannot run as root; anyone else keeps it.
    chromiumSandbox: process.getuid?.() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}
