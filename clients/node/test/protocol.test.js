// The reply parser on its own: replies split at every byte, and malformed
// input that must be refused rather than guessed at.

import test from 'node:test';
import assert from 'node:assert/strict';

import { ProtocolError, ReplyError, ReplyParser, encodeCommand } from '../index.js';

function parseBytewise(bytes) {
  const parser = new ReplyParser();
  const out = [];
  for (let i = 0; i < bytes.length; i++) {
    parser.feed(bytes.subarray(i, i + 1));
    for (let v = parser.next(); typeof v !== 'symbol'; v = parser.next()) out.push(v);
  }
  return out;
}

test('replies split at every byte parse as a whole', () => {
  const bytes = Buffer.from('*3\r\n$3\r\na\r\n\r\n:-12\r\n*2\r\n$-1\r\n*-1\r\n+OK\r\n-NOJOB gone\r\n:9007199254740993\r\n');
  const [array, status, err, big] = parseBytewise(bytes);
  assert.deepEqual(array, [Buffer.from('a\r\n'), -12, [null, null]]);
  assert.equal(status, 'OK');
  assert.ok(err instanceof ReplyError && err.code === 'NOJOB');
  assert.equal(big, 9007199254740993n);
});

test('malformed replies are refused', () => {
  for (const bad of ['?what\r\n', '$3\r\nabcde\r\n', ':12x\r\n', '$-2\r\n', `${'*1\r\n'.repeat(40)}:1\r\n`]) {
    const parser = new ReplyParser();
    parser.feed(Buffer.from(bad));
    assert.throws(() => parser.next(), ProtocolError, JSON.stringify(bad));
  }
});

test('requests are encoded length-prefixed, binary-safe', () => {
  assert.equal(encodeCommand(['ADDJOB', 'q', Buffer.from('a\r\nb'), 0]).toString(),
    '*4\r\n$6\r\nADDJOB\r\n$1\r\nq\r\n$4\r\na\r\nb\r\n$1\r\n0\r\n');
});
