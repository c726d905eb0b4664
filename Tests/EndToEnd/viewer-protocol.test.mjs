// The viewer page's protocol pieces: binary file frames, pointer geometry, wheel and key messages.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import * as P from '../../Tools/DevService/web/viewer-protocol.js';

describe('binary chunk frames', () => {
  test('a frame carries magic, the id as bytes, a big-endian index and the data', () => {
    const id = '0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
    const frame = P.encodeChunkFrame(id, 0x01020304, new Uint8Array([9, 8, 7]));
    assert.deepEqual([...frame.subarray(0, 4)], [0x4b, 0x56, 0x46, 0x31]);
    assert.deepEqual([...frame.subarray(4, 8)], [0x0a, 0x1b, 0x2c, 0x3d]);
    assert.deepEqual([...frame.subarray(20, 24)], [1, 2, 3, 4]);
    const back = P.decodeChunkFrame(frame.buffer);
    assert.equal(back.id, id.toUpperCase());
    assert.equal(back.index, 0x01020304);
    assert.deepEqual([...back.data], [9, 8, 7]);
  });

  test('sizes at and beyond the limits', () => {
    const id = crypto.randomUUID();
    assert.equal(P.encodeChunkFrame(id, 0, new Uint8Array(65536)).length, 65560);
    assert.equal(P.encodeChunkFrame(id, 0, new Uint8Array(65537)), null);
    assert.equal(P.encodeChunkFrame('not-a-uuid', 0, new Uint8Array(1)), null);
    assert.equal(P.encodeChunkFrame(id, -1, new Uint8Array(1)), null);
    assert.equal(P.decodeChunkFrame(new Uint8Array(23)), null);
    assert.equal(P.decodeChunkFrame(new Uint8Array(65561)), null);
    const wrongMagic = P.encodeChunkFrame(id, 0, new Uint8Array(4));
    wrongMagic[0] = 0;
    assert.equal(P.decodeChunkFrame(wrongMagic), null);
    assert.equal(P.decodeChunkFrame(P.encodeChunkFrame(id, 5, new Uint8Array(0))).data.length, 0);
  });

  test('base64 of chunk data survives large buffers', () => {
    const bytes = new Uint8Array(100000).map((_, i) => (i * 7) & 255);
    assert.deepEqual(P.fromBase64(P.toBase64(bytes)), bytes);
    assert.equal(P.toBase64(bytes), Buffer.from(bytes).toString('base64'));
  });
});

describe('pointer positions over the picture', () => {
  const box = { width: 1000, height: 500 };
  const cases = [
    // [what, offset, video size, fit, expected]
    ['centre of a letterboxed picture', [500, 250], [1920, 1080], 'Fit', { x: 0.5, y: 0.5 }],
    ['top-left corner of the picture, not the element', [(1000 - 500 * 16 / 9) / 2, 0], [1920, 1080], 'Fit', { x: 0, y: 0 }],
    ['the black band beside a 4:3 picture', [10, 250], [1024, 768], 'Fit', null],
    ['a cropped picture fills the element', [0, 250], [1000, 1000], 'Fill', { x: 0, y: 0.5 }],
    ['one picture pixel per device pixel, centred', [500 - 80, 250], [640, 480], '100%', { x: 0.25, y: 0.5 }],
  ];
  for (const [what, [ox, oy], [vw, vh], fit, expected] of cases) {
    test(what, () => {
      const got = P.pointerPosition(ox, oy, box, vw, vh, fit, fit === '100%' ? 2 : 1);
      if (expected === null) assert.equal(got, null);
      else {
        assert.ok(Math.abs(got.x - expected.x) < 1e-9 && Math.abs(got.y - expected.y) < 1e-9, JSON.stringify(got));
      }
    });
  }

  test('no picture yet means no position', () => {
    assert.equal(P.pointerPosition(1, 1, box, 0, 0, 'Fit', 1), null);
  });
});

describe('input messages', () => {
  test('wheel deltas are pixels with positive meaning up or left', () => {
    assert.deepEqual(P.wheelMessage({ deltaX: 0, deltaY: 100, deltaMode: 0 }), { type: 'scroll', deltaX: 0, deltaY: -100 });
    assert.deepEqual(P.wheelMessage({ deltaX: -2, deltaY: 3, deltaMode: 1 }), { type: 'scroll', deltaX: 32, deltaY: -48 });
  });

  test('key messages carry the code and exactly the modifier booleans', () => {
    assert.deepEqual(P.keyMessage({ code: 'KeyA', metaKey: true, ctrlKey: false, altKey: undefined, shiftKey: 1 }, true),
      { type: 'key', code: 'KeyA', down: true, meta: true, ctrl: false, alt: false, shift: true });
  });

  test('pointer presses carry a click count of 1 to 3; moves carry none', () => {
    assert.equal(P.pointerMessage('down', { x: 0, y: 0 }, 0, 5, 1, 0).clickCount, 3);
    assert.equal(P.pointerMessage('up', { x: 0, y: 0 }, 0, 0, 2, 0).clickCount, 1);
    assert.equal('clickCount' in P.pointerMessage('move', { x: 0, y: 0 }, 0, 1, 3, 0), false);
  });

  test('end sentences for the reasons a session ends', () => {
    assert.match(P.endSentence('session.failed', 'permissions'), /Screen Recording and Accessibility/);
    assert.equal(P.endSentence('session.failed', 'something new'), 'The session failed.');
    assert.equal(P.endSentence('session.hostStopped'), 'The computer ended the session.');
  });
});
