'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, standin, kFullScreen, freshWindow, ops, assertNothingDone } = require('./setup.js');

const kLeft = 1;
const kRight = 2;
const kMiddle = 4;

test('drag starts a native window drag with a synthetic left mouse down', () => {
  const content = freshWindow();
  standin.setMouseLocation(content, 12.5, 340.25);
  standin.setUptime(86400.75);
  const child = standin.addView(content);

  assert.equal(addon.drag(child), true);
  const actions = standin.actions();
  assert.deepEqual(actions.map((a) => a.op), ['performWindowDrag']);
  assert.ok(actions[0].window.equals(content));
  assert.deepEqual(actions[0].event, {
    type: 1,
    x: 12.5,
    y: 340.25,
    modifierFlags: 0,
    timestamp: 86400.75,
    windowNumber: standin.windowNumber(content),
    context: null,
    eventNumber: 0,
    clickCount: 1,
    pressure: 1,
  });
});

test('drag needs the left button down and a window out of full screen', () => {
  const cases = [
    { buttons: 0, answer: false },
    { buttons: kRight, answer: false },
    { buttons: kMiddle | kRight, answer: false },
    { buttons: kLeft, answer: true },
    { buttons: kLeft | kRight, answer: true },
    { buttons: kLeft, mask: kFullScreen, answer: false },
    { buttons: kLeft, mask: 1 | 2 | 4 | 8, answer: true },
  ];
  for (const { buttons, mask = 0, answer } of cases) {
    const content = freshWindow();
    standin.setPressedMouseButtons(buttons);
    standin.setStyleMask(content, mask);
    const what = `buttons ${buttons}, style mask ${mask}`;
    assert.equal(addon.drag(content), answer, what);
    assert.deepEqual(ops(), answer ? ['performWindowDrag'] : [], what);
  }
});

test('zoom carries out the double-click action the person chose', () => {
  const cases = [
    { value: undefined, did: ['performZoom'] },
    { value: 'Minimize', did: ['performMiniaturize'] },
    { value: 'None', did: [] },
    { value: 'Maximize', did: ['performZoom'] },
    { value: 'minimize', did: ['performZoom'] },
    { value: '', did: ['performZoom'] },
  ];
  for (const { value, did } of cases) {
    const content = freshWindow();
    standin.setDefault('AppleActionOnDoubleClick', value);
    assert.equal(addon.zoom(content), true, `defaults ${value}`);
    assert.deepEqual(ops(), did, `defaults ${value}`);
    for (const action of standin.actions()) assert.ok(action.window.equals(content));
  }
});

test('zoom in full screen answers false and does nothing', () => {
  for (const value of [undefined, 'Minimize', 'None']) {
    const content = freshWindow();
    standin.setDefault('AppleActionOnDoubleClick', value);
    standin.setStyleMask(content, kFullScreen | 1);
    assert.equal(addon.zoom(content), false, `defaults ${value}`);
    assertNothingDone();
  }
});

test('before macOS 26 drag and zoom still work while the glass does not', () => {
  const content = freshWindow();
  standin.setSystemVersion(15, 0);
  assert.equal(addon.supported(), false);
  assert.equal(addon.setGlass(content, true), false);
  assert.equal(addon.drag(content), true);
  assert.equal(addon.zoom(content), true);
  assert.deepEqual(ops(), ['performWindowDrag', 'performZoom']);
});

test('an exception inside AppKit makes drag answer false, at whichever call it comes', () => {
  let failures = 0;
  for (let skip = 0; ; skip++) {
    const content = freshWindow();
    standin.failCall(skip);
    const answer = addon.drag(content);
    standin.failCall(-1);
    assert.deepEqual(standin.pools(), { pushes: 1, pops: 1 }, `throw after ${skip} calls`);
    if (answer) {
      assert.deepEqual(ops(), ['performWindowDrag']);
      break;
    }
    failures++;
    assert.deepEqual(ops(), [], `throw after ${skip} calls`);
    assert.equal(addon.drag(content), true, `after a throw after ${skip} calls`);
  }
  assert.ok(failures >= 6, `every AppKit call of drag was made to throw (${failures})`);
});
