'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon } = require('./setup.js');

const kExports = ['supported', 'setGlass', 'clearGlass', 'drag', 'zoom'];

test('the addon exports exactly its five methods, in order', () => {
  assert.deepEqual(Object.keys(addon), kExports);
  assert.deepEqual(Reflect.ownKeys(addon), kExports);
  for (const name of kExports) {
    const d = Object.getOwnPropertyDescriptor(addon, name);
    assert.equal(typeof d.value, 'function', name);
    assert.equal(d.enumerable, true, name);
    assert.equal(d.writable, false, name);
    assert.equal(d.configurable, false, name);
  }
});

test('deleting or assigning an export changes nothing', () => {
  for (const name of kExports) {
    const before = addon[name];
    assert.equal(Reflect.deleteProperty(addon, name), false, name);
    assert.equal(Reflect.set(addon, name, () => true), false, name);
    assert.equal(Reflect.defineProperty(addon, name, { value: 1 }), false, name);
    assert.equal(addon[name], before, name);
  }
  assert.throws(() => { delete addon.zoom; }, TypeError);  // this file is strict
  assert.deepEqual(Object.keys(addon), kExports);
});

test('every export answers a boolean', () => {
  assert.equal(typeof addon.supported(), 'boolean');
  assert.equal(addon.setGlass(), false);
  assert.equal(addon.clearGlass(), false);
  assert.equal(addon.drag(), false);
  assert.equal(addon.zoom(), false);
});
