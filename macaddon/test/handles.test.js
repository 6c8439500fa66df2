'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { addon, addonPath, standin, handleCalls, freshWindow, ops, assertNothingDone } = require('./setup.js');

// Each case makes its handle in a fresh stand-in; "acts" says whether the
// exports take it for the window's content view.
const handleCases = [
  { name: 'the content view', make: (content) => content, acts: true },
  { name: 'a direct subview', make: (content) => standin.addView(content), acts: true },
  { name: 'a grandchild', make: (content) => standin.addView(standin.addView(content)), acts: false },
  { name: 'a 7-byte buffer', make: (content) => content.subarray(0, 7), acts: false },
  { name: 'a 9-byte buffer', make: (content) => Buffer.concat([content, Buffer.alloc(1)]), acts: false },
  { name: 'an empty buffer', make: () => Buffer.alloc(0), acts: false },
  { name: 'a foreign pointer', make: () => Buffer.alloc(8, 0x41), acts: false },
  { name: 'a number', make: (content) => Number(content.readBigUInt64LE()), acts: false },
  { name: 'a bigint', make: (content) => content.readBigUInt64LE(), acts: false },
  { name: 'a string', make: (content) => content.toString('latin1'), acts: false },
  { name: 'an array of its bytes', make: (content) => [...content], acts: false },
  { name: 'undefined', make: () => undefined, acts: false },
  {
    name: "a closed window's content view",
    make: (content) => {
      const other = standin.openWindow(100, 100);
      standin.closeWindow(other);
      standin.openWindow(100, 100);  // a new window never reuses the closed one's address
      return other;
    },
    acts: false,
  },
  {
    name: "a closed window's subview",
    make: () => {
      const other = standin.openWindow(100, 100);
      const child = standin.addView(other);
      standin.closeWindow(other);
      return child;
    },
    acts: false,
  },
];

test('every export that takes a handle acts only on a live content view or a direct subview', () => {
  for (const [exportName, call] of Object.entries(handleCalls)) {
    for (const { name, make, acts } of handleCases) {
      const content = freshWindow();
      const handle = make(content);
      const before = standin.actions().length;
      const answer = call(handle);
      const what = `${exportName} with ${name}`;
      assert.equal(answer, acts, what);
      if (!acts) {
        assert.equal(standin.actions().length, before, `${what} changed nothing`);
        assertNothingDone();
      } else {
        // Whatever it did, it did to the content view's window.
        for (const action of standin.actions().slice(before)) {
          if (action.window) assert.ok(action.window.equals(content), what);
        }
      }
    }
  }
});

test('the handle lookup finds the window among several', () => {
  const first = freshWindow();
  const second = standin.openWindow(320, 240);
  const third = standin.openWindow(640, 480);
  standin.closeWindow(first);
  assert.equal(addon.zoom(second), true);
  assert.equal(addon.zoom(standin.addView(third)), true);
  assert.equal(addon.zoom(first), false);
  assert.deepEqual(standin.actions().map((a) => [a.op, a.window.equals(second)]),
                   [['performZoom', true], ['performZoom', false]]);
});

test('an export that takes a handle needs exactly its number of arguments', () => {
  const need = { setGlass: 2, clearGlass: 1, drag: 1, zoom: 1 };
  for (const [exportName, count] of Object.entries(need)) {
    for (let n = 0; n <= 3; n++) {
      const content = freshWindow();
      const args = [content, true, true].slice(0, n);
      const answer = addon[exportName](...args);
      assert.equal(answer, n === count, `${exportName} with ${n} arguments`);
      if (n !== count) assertNothingDone();
    }
  }
  // supported takes none and minds none.
  assert.equal(addon.supported(1, 2, 3), addon.supported());
});

test('each export that takes a handle runs in a pool of its own', () => {
  const content = freshWindow();
  let calls = 0;
  for (const call of Object.values(handleCalls)) {
    call(content);
    call(Buffer.alloc(3));
    calls += 2;
  }
  assert.deepEqual(standin.pools(), { pushes: calls, pops: calls });
});

// The worker gets the handle of a live window and tries every export.
const workerSource = `
const { parentPort, workerData } = require('node:worker_threads');
const addon = require(workerData.addonPath);
const handle = Buffer.from(workerData.handle);
parentPort.postMessage({
  supported: addon.supported(),
  setGlass: addon.setGlass(handle, true),
  clearGlass: addon.clearGlass(handle),
  drag: addon.drag(handle),
  zoom: addon.zoom(handle),
});
`;

function inWorker(handle) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(workerSource, { eval: true, workerData: { addonPath, handle } });
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => reject(new Error(`worker ended with ${code} before answering`)));
  });
}

test('off the main thread every export that takes a handle answers false and does nothing', async () => {
  const content = freshWindow();
  const answers = await inWorker(content);
  assert.deepEqual(answers, {
    supported: addon.supported(),
    setGlass: false,
    clearGlass: false,
    drag: false,
    zoom: false,
  });
  assert.deepEqual(ops(), []);
  assert.deepEqual(standin.view(content).subviews, []);

  // supported answers as in the main thread, whichever way that is.
  standin.setSystemVersion(15, 0);
  assert.equal((await inWorker(content)).supported, false);

  // The same handle works on the main thread.
  standin.setSystemVersion(26, 0);
  assert.equal(addon.setGlass(content, true), true);
});
