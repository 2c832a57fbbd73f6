import { test } from 'node:test';
import assert from 'node:assert/strict';
import { nextFrame } from '../src/dom.js';

test('nextFrame goes on at the next frame, and without one (a hidden tab draws none) on its timer', async () => {
  const frames = [];
  globalThis.requestAnimationFrame = (cb) => frames.push(cb);
  try {
    let done = false;
    const drawn = nextFrame().then(() => { done = true; });
    assert.equal(frames.length, 1);
    frames[0](0);
    await drawn;
    assert.ok(done);
    // No frame ever comes: the wait still ends.
    await nextFrame();
    assert.equal(frames.length, 2);
  } finally {
    delete globalThis.requestAnimationFrame;
  }
});
