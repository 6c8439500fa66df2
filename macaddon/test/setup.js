'use strict';
// The built addon and the stand-in's control module, from the build tree
// (ctest gives their paths), and what every test file shares.
const assert = require('node:assert/strict');

function pathFrom(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run these tests through ctest`);
  return value;
}

const addonPath = pathFrom('VARNEL_MAC_ADDON');
const addon = require(addonPath);
const standin = require(pathFrom('VARNEL_MAC_STANDIN'));

const kFullScreen = 1 << 14;

// The calls of the addon that take a handle, with the handle in place.
const handleCalls = {
  setGlass: (h) => addon.setGlass(h, true),
  clearGlass: (h) => addon.clearGlass(h),
  drag: (h) => addon.drag(h),
  zoom: (h) => addon.zoom(h),
};

// A fresh stand-in with one window on which every export would act: glass
// available, the left button down.
function freshWindow(width = 800, height = 600) {
  standin.reset();
  standin.setPressedMouseButtons(1);
  return standin.openWindow(width, height);
}

function ops() {
  return standin.actions().map((a) => a.op);
}

function assertNothingDone() {
  assert.deepEqual(ops(), []);
  const pools = standin.pools();
  assert.equal(pools.pushes, pools.pops, 'every pool pushed was popped');
}

module.exports = { addon, addonPath, standin, kFullScreen, handleCalls, freshWindow, ops, assertNothingDone };
