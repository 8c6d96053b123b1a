// SPDX-License-Identifier: MIT
'use strict'
// Deterministic test bodies shared by the peer programs and the runner.
// A body is named by its size: every byte is a function of its offset and
// the size, so a truncated, shifted or mixed-up body never hashes right.

const crypto = require('crypto')

function makeBody (size) {
  const buf = Buffer.allocUnsafe(size)
  // xorshift32 seeded with the size; one 32-bit word per four bytes.
  let x = (size ^ 0x9e3779b9) >>> 0
  if (x === 0) x = 1
  let i = 0
  for (; i + 4 <= size; i += 4) {
    x ^= x << 13; x >>>= 0
    x ^= x >>> 17
    x ^= x << 5; x >>>= 0
    buf.writeUInt32BE(x, i)
  }
  for (; i < size; i++) buf[i] = (i * 131 + size) & 0xff
  return buf
}

function sha256 (data) {
  return crypto.createHash('sha256').update(data).digest('hex')
}

const cache = new Map()
function bodyHash (size) {
  let h = cache.get(size)
  if (h === undefined) {
    h = sha256(makeBody(size))
    cache.set(size, h)
  }
  return h
}

// The canonical text the peer server answers on /headers: the request's
// x-* headers as the peer decoded them, sorted by name, as JSON.
function headerDump (headers) {
  const names = Object.keys(headers).filter((n) => n.startsWith('x-')).sort()
  return JSON.stringify(names.map((n) => [n, String(headers[n])])) + '\n'
}

module.exports = { makeBody, sha256, bodyHash, headerDump }
