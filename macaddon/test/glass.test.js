'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, standin, kFullScreen, freshWindow, ops } = require('./setup.js');

const kDarkAqua = 'NSAppearanceNameDarkAqua';
const kAqua = 'NSAppearanceNameAqua';

function glassOf(content) {
  const associated = standin.view(content).associated;
  assert.equal(associated.length, 1, 'one associated glass view');
  return associated[0];
}

test('setGlass puts one glass view at the bottom of the content view and keeps it up to date', () => {
  const content = freshWindow(800, 600);
  standin.addView(content);  // the page's own view
  assert.equal(addon.supported(), true);

  assert.equal(addon.setGlass(content, true), true);
  const glass = glassOf(content);
  assert.deepEqual(standin.view(glass), {
    glass: true,
    frame: { x: 0, y: 0, width: 800, height: 600 },
    cornerRadius: 16,
    appearance: kDarkAqua,
    autoresizingMask: 18,
    accessibilityElement: false,
    superview: content,
    subviews: [],
    associated: [],
  });
  assert.ok(standin.view(content).subviews[0].equals(glass));

  // Again, after the window grew: the same view, framed to the new bounds.
  standin.setContentSize(content, 1024, 700);
  assert.equal(addon.setGlass(content, false), true);
  assert.ok(glassOf(content).equals(glass));
  const subviews = standin.view(content).subviews;
  assert.equal(subviews.length, 2);
  assert.ok(subviews[0].equals(glass));
  assert.equal(subviews.filter((v) => standin.view(v).glass).length, 1);
  assert.deepEqual(standin.view(glass).frame, { x: 0, y: 0, width: 1024, height: 700 });
  assert.equal(standin.view(glass).appearance, kAqua);
  assert.equal(ops().filter((op) => op === 'makeGlass').length, 1);
});

test('setGlass moves its glass view back to the bottom when another view went below it', () => {
  const content = freshWindow();
  assert.equal(addon.setGlass(content, true), true);
  const glass = glassOf(content);
  const under = standin.addView(content, true);
  assert.ok(standin.view(content).subviews[0].equals(under));

  assert.equal(addon.setGlass(content, true), true);
  const subviews = standin.view(content).subviews;
  assert.deepEqual(subviews.map((v) => v.equals(glass)), [true, false]);
});

test('setGlass leaves the subviews alone when its glass view is already at the bottom', () => {
  const content = freshWindow();
  assert.equal(addon.setGlass(content, true), true);
  standin.addView(content);
  const before = ops().length;
  assert.equal(addon.setGlass(content, true), true);
  assert.deepEqual(ops().slice(before), ['setFrame', 'setCornerRadius', 'setAppearance']);
});

test('the corner radius is 0 in full screen and 16 again after it', () => {
  const content = freshWindow();
  for (const [mask, radius] of [[0, 16], [kFullScreen, 0], [kFullScreen | 1 | 2, 0], [1 | 2, 16]]) {
    standin.setStyleMask(content, mask);
    assert.equal(addon.setGlass(content, true), true, `mask ${mask}`);
    assert.equal(standin.view(glassOf(content)).cornerRadius, radius, `mask ${mask}`);
  }
});

test('the dark flag picks the appearance; anything but a boolean answers false and changes nothing', () => {
  const cases = [
    [true, true, kDarkAqua],
    [false, true, kAqua],
    ['yes', false],
    [1, false],
    [undefined, false],
    [null, false],
  ];
  for (const [dark, answer, appearance] of cases) {
    const content = freshWindow();
    assert.equal(addon.setGlass(content, dark), answer, `dark ${String(dark)}`);
    if (answer) {
      assert.equal(standin.view(glassOf(content)).appearance, appearance);
    } else {
      assert.deepEqual(ops(), [], `dark ${String(dark)}`);
      assert.deepEqual(standin.view(content).subviews, []);
    }
  }
});

test('clearGlass removes the glass view and its association', () => {
  const content = freshWindow();
  const child = standin.addView(content);
  assert.equal(addon.setGlass(content, true), true);
  const glass = glassOf(content);

  assert.equal(addon.clearGlass(child), true);  // a direct subview names the content view
  assert.deepEqual(standin.view(content).associated, []);
  assert.equal(standin.view(glass).superview, null);
  assert.deepEqual(standin.view(content).subviews.map((v) => v.equals(child)), [true]);

  // Glass again makes a new one.
  assert.equal(addon.setGlass(content, true), true);
  assert.ok(!glassOf(content).equals(glass));
});

test('clearGlass on a window that never had glass answers true', () => {
  const content = freshWindow();
  assert.equal(addon.clearGlass(content), true);
  assert.deepEqual(ops(), ['associate']);  // cleared, which was already so
  assert.deepEqual(standin.view(content).associated, []);
});

test('each window keeps its own glass view', () => {
  const first = freshWindow();
  const second = standin.openWindow(300, 200);
  assert.equal(addon.setGlass(first, true), true);
  assert.equal(addon.setGlass(second, false), true);
  assert.deepEqual(standin.view(glassOf(second)).frame, { x: 0, y: 0, width: 300, height: 200 });
  assert.ok(!glassOf(first).equals(glassOf(second)));
  assert.equal(addon.clearGlass(second), true);
  assert.equal(standin.view(first).associated.length, 1);
});

test('without macOS 26 or the glass class, neither supported nor setGlass', () => {
  const cases = [
    { version: [15, 0], glassClass: true, answer: false },
    { version: [25, 9], glassClass: true, answer: false },
    { version: [26, 0], glassClass: true, answer: true },
    { version: [26, 1], glassClass: true, answer: true },
    { version: [27, 0], glassClass: true, answer: true },
    { version: [26, 0], glassClass: false, answer: false },
  ];
  for (const { version, glassClass, answer } of cases) {
    const content = freshWindow();
    standin.setSystemVersion(...version);
    standin.setGlassClass(glassClass);
    const what = `macOS ${version.join('.')}, class ${glassClass}`;
    assert.equal(addon.supported(), answer, what);
    assert.equal(addon.setGlass(content, true), answer, what);
    if (!answer) assert.deepEqual(ops(), [], what);
  }
});

test('an exception inside AppKit makes setGlass answer false, at whichever call it comes', () => {
  let failures = 0;
  for (let skip = 0; ; skip++) {
    const content = freshWindow();
    standin.failCall(skip);
    const answer = addon.setGlass(content, true);
    standin.failCall(-1);
    const pools = standin.pools();
    assert.deepEqual([pools.pushes, pools.pops], [1, 1], `throw after ${skip} calls`);
    if (answer) break;
    failures++;
    // The window is still usable.
    assert.equal(addon.setGlass(content, true), true, `after a throw after ${skip} calls`);
    assert.equal(standin.view(content).subviews.filter((v) => standin.view(v).glass).length, 1);
  }
  assert.ok(failures >= 10, `every AppKit call of setGlass was made to throw (${failures})`);
});
