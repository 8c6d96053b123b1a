#!/usr/bin/env node
// SPDX-License-Identifier: MIT
'use strict'
// A SPDY client that accepts server pushes, on the npm spdy-transport
// implementation (interop/node_modules), for the reverse-proxy tests.
//
//   node proxy_push_client.js --port N --version 3|3.1 [--max-streams N]
//        [--cancel-after-head] PATH...
//
// The paths are requested one after another on one connection.  Prints one
// JSON line per request: {path, status, length, sha256, cancelled, pushes:
// [{path, status, length, sha256, ended, aborted}]}.
// --max-streams N    the SETTINGS_MAX_CONCURRENT_STREAMS the client sends
//                    (0: the server may open no streams, so no pushes)
// --cancel-after-head  resets each request (RST_STREAM CANCEL) as soon as
//                    its response head arrives; its pushes are then
//                    reported as they ended
const path = require('path')
const net = require('net')
const crypto = require('crypto')

const modules = path.join(__dirname, '..', '..', 'interop', 'node_modules')
const transport = require(path.join(modules, 'spdy-transport'))

const o = { port: 0, version: '3.1', maxStreams: undefined, cancel: false, paths: [] }
const argv = process.argv.slice(2)
for (let i = 0; i < argv.length; i++) {
  const a = argv[i]
  if (a === '--port') o.port = Number(argv[++i])
  else if (a === '--version') o.version = argv[++i]
  else if (a === '--max-streams') o.maxStreams = Number(argv[++i])
  else if (a === '--cancel-after-head') o.cancel = true
  else o.paths.push(a)
}

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex')
setTimeout(() => { process.stderr.write('push-client: timeout\n'); process.exit(2) }, 60000).unref()

const sock = net.connect(o.port, '127.0.0.1')
const conn = transport.connection.create(sock, {
  protocol: 'spdy',
  isServer: false,
  acceptPush: true,
  maxStreams: o.maxStreams
})
// spdy-transport reads 0 as "the default"; set it on the state instead,
// before start() writes SETTINGS.
if (o.maxStreams === 0) conn._spdyState.maxStreams = 0
conn.start(Number(o.version))
conn.on('error', (e) => process.stderr.write(`push-client: ${e.message}\n`))

function collect (stream, rec, onEnd) {
  const chunks = []
  let settled = false
  const settle = () => { if (!settled) { settled = true; onEnd() } }
  stream.on('data', (c) => chunks.push(c))
  stream.on('end', () => {
    const b = Buffer.concat(chunks)
    rec.length = b.length
    rec.sha256 = sha256(b)
    rec.ended = true
    settle()
  })
  // 'close' may come before 'end' has been delivered: look a moment later.
  const gone = () => setTimeout(() => { if (!rec.ended) { rec.aborted = true; settle() } }, 50)
  stream.on('error', gone)
  stream.on('close', gone)
}

function fetch (p, done) {
  const rec = { path: p, status: null, length: null, sha256: null, cancelled: false, pushes: [] }
  let pending = 1
  let settled = false
  const finishOne = () => {
    if (--pending === 0 && !settled) {
      settled = true
      // Late frames of cancelled streams may still come: give them a moment.
      setTimeout(() => done(rec), o.cancel ? 300 : 0)
    }
  }
  const stream = conn.request({ method: 'GET', path: p, host: `127.0.0.1:${o.port}`, headers: {} }, () => {})
  stream.on('pushPromise', (push) => {
    const pr = { path: push.path, status: null, length: null, sha256: null, ended: false, aborted: false }
    rec.pushes.push(pr)
    pending++
    push.on('headers', (h) => { if (h[':status']) pr.status = parseInt(h[':status'], 10) })
    push.on('response', (status) => { pr.status = status })
    collect(push, pr, finishOne)
  })
  stream.on('response', (status) => {
    rec.status = status
    if (o.cancel) {
      rec.cancelled = true
      stream.abort()
      finishOne()
    }
  })
  if (!o.cancel) {
    collect(stream, rec, finishOne)
  } else {
    stream.on('data', () => {})
    stream.on('error', () => {})
  }
}

let i = 0
const next = () => {
  if (i === o.paths.length) {
    sock.destroy()
    process.exit(0)
  }
  fetch(o.paths[i++], (rec) => {
    process.stdout.write(JSON.stringify(rec) + '\n')
    next()
  })
}
next()
