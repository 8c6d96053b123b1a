#!/usr/bin/env node
// SPDX-License-Identifier: MIT
'use strict'
// The interop peer server: spdy-transport over plain TCP.
//
//   node peer-server.js --version 2|3|3.1 [--port N] [--compress] [--window N]
//                       [--max-streams N] [--max-chunk N] [--trace] [--no-fix-goaway] [--lifetime MS]
//   (--no-fix-goaway also leaves pushed streams without FLAG_UNIDIRECTIONAL;
//   see lib/tap.js)
//   node peer-server.js --tls --key FILE --cert FILE [--port N]
//       the `spdy` package's server over TLS (ALPN: spdy/3.1, spdy/3,
//       spdy/2), serving /bytes/N only: the self-test of the TLS client
//
// Prints "LISTENING <port>" once it accepts connections, one
// "REQUEST <method> <path> <body length> <body sha256>" line per request and
// one "STATS <json>" line per closed connection (frames seen by the wire tap).
// Paths:
//   /bytes/N        N bytes of the test body of size N (lib/body.js)
//   /empty          an empty body
//   /echo           the request body back
//   /headers?big=N  the request's x-* headers as JSON; the response carries
//                   x-multi (three values, NUL-joined on the wire) and x-big
//                   (N bytes, default 9000)
//   /ping           sends a PING first and answers "pong\n" once it is echoed
//   /reset/N        a reply and N bytes of body, then RST_STREAM CANCEL
//   /trailers       1000 bytes of body, a HEADERS frame (x-trailer), the FIN
//   /push           pushes /pushed (1000 bytes), then answers 100 bytes
//   /goaway         sends GOAWAY (status OK) at once, then answers "bye\n";
//                   streams already open still complete, then the peer closes
// Stops on SIGTERM/SIGINT, or by itself after --lifetime ms (default 300000).

const net = require('net')
const transport = require('spdy-transport')
const { makeBody, sha256, headerDump } = require('./lib/body')
const { TapSocket, deferGoawayTeardown, deferGoawayReceipt } = require('./lib/tap')

function parseArgs (argv) {
  const o = { port: 0, host: '127.0.0.1', version: null, compress: false, window: 0, maxStreams: 0, maxChunk: 0, trace: false, fixGoaway: true, lifetime: 300000, tls: false, key: null, cert: null }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    const next = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`)
      return argv[++i]
    }
    if (a === '--port') o.port = Number(next())
    else if (a === '--host') o.host = next()
    else if (a === '--version') o.version = next()
    else if (a === '--compress') o.compress = true
    else if (a === '--window') o.window = Number(next())
    else if (a === '--max-streams') o.maxStreams = Number(next())
    else if (a === '--max-chunk') o.maxChunk = Number(next())
    else if (a === '--trace') o.trace = true
    else if (a === '--no-fix-goaway') o.fixGoaway = false
    else if (a === '--lifetime') o.lifetime = Number(next())
    else if (a === '--tls') o.tls = true
    else if (a === '--key') o.key = next()
    else if (a === '--cert') o.cert = next()
    else usage(`unknown argument ${a}`)
  }
  if (o.tls) {
    if (!o.key || !o.cert) usage('--tls needs --key and --cert')
    return o
  }
  if (!['2', '3', '3.1'].includes(o.version)) usage('--version must be 2, 3 or 3.1')
  o.version = Number(o.version)
  return o
}

function usage (msg) {
  process.stderr.write(`peer-server: ${msg}\n`)
  process.exit(64)
}

const opts = parseArgs(process.argv.slice(2))
const sockets = new Set()

// Leave when the process that started us is gone (re-parented to init), so
// that a runner killed without a chance to clean up leaves nothing behind.
const parentAtStart = process.ppid
setInterval(() => {
  if (process.ppid !== parentAtStart) process.exit(4)
}, 1000).unref()

function respond (stream, status, headers, body) {
  headers['content-length'] = String(body.length)
  stream.respond(status, headers)
  stream.end(body)
}

function handle (conn, stream) {
  const chunks = []
  stream.on('data', (c) => chunks.push(c))
  stream.on('error', (err) => process.stderr.write(`peer-server: stream ${stream.id}: ${err.message}\n`))
  stream.on('end', () => {
    const body = Buffer.concat(chunks)
    const url = new URL(stream.path || '/', 'http://peer')
    const path = url.pathname
    process.stdout.write(`REQUEST ${stream.method} ${stream.path} ${body.length} ${sha256(body)}\n`)
    const plain = { 'content-type': 'application/octet-stream' }
    let m
    if ((m = /^\/bytes\/(\d+)$/.exec(path))) {
      respond(stream, 200, plain, makeBody(Number(m[1])))
    } else if (path === '/empty') {
      respond(stream, 200, plain, Buffer.alloc(0))
    } else if (path === '/echo') {
      respond(stream, 200, plain, body)
    } else if (path === '/headers') {
      const big = Number(url.searchParams.get('big') || 9000)
      respond(stream, 200, {
        'content-type': 'application/json',
        'x-multi': ['alpha', 'beta', 'gamma'],
        'x-big': 'b'.repeat(big)
      }, Buffer.from(headerDump(stream.headers)))
    } else if (path === '/ping') {
      let answered = false
      const timer = setTimeout(() => {
        if (answered) return
        answered = true
        respond(stream, 504, plain, Buffer.from('no ping reply\n'))
      }, 10000)
      conn.ping(() => {
        if (answered) return
        answered = true
        clearTimeout(timer)
        respond(stream, 200, plain, Buffer.from('pong\n'))
      })
    } else if ((m = /^\/reset\/(\d+)$/.exec(path))) {
      // A reply, N bytes of body, then RST_STREAM CANCEL.
      stream.respond(200, { 'content-type': 'application/octet-stream', 'content-length': String(Number(m[1]) * 2) })
      stream.write(makeBody(Number(m[1])), () => setTimeout(() => stream.abort(), 20))
    } else if (path === '/trailers') {
      // A body of 1000 bytes followed by a HEADERS frame, then the FIN.
      stream.respond(200, { 'content-type': 'application/octet-stream' })
      stream.write(makeBody(1000), () => {
        stream.sendHeaders({ 'x-trailer': 'done' }, () => stream.end())
      })
    } else if (path === '/push') {
      // Pushes /pushed (1000 bytes) on a server stream tied to this one,
      // then answers with 100 bytes.
      const push = stream.pushPromise({
        path: '/pushed',
        method: 'GET',
        status: 200,
        host: stream.host,
        request: { accept: '*/*' },
        response: { 'content-type': 'application/octet-stream', 'content-length': '1000' }
      }, (err) => {
        if (err) process.stderr.write(`peer-server: push: ${err.message}\n`)
      })
      push.on('error', () => {})
      push.end(makeBody(1000))
      respond(stream, 200, plain, makeBody(100))
    } else if (path === '/goaway') {
      // Connection.end() sends GOAWAY with the highest stream ID seen, lets
      // the open streams finish and closes the socket when none is left.
      conn.end()
      respond(stream, 200, plain, Buffer.from('bye\n'))
    } else {
      respond(stream, 404, plain, Buffer.from('not found\n'))
    }
  })
}

function tlsServer () {
  process.noDeprecation = true
  const spdy = require('spdy')
  const fs = require('fs')
  return spdy.createServer({
    key: fs.readFileSync(opts.key),
    cert: fs.readFileSync(opts.cert),
    spdy: { protocols: ['spdy/3.1', 'spdy/3', 'spdy/2'] }
  }, (req, res) => {
    const m = /^\/bytes\/(\d+)$/.exec(req.url)
    const body = m ? makeBody(Number(m[1])) : Buffer.from('not found\n')
    process.stdout.write(`REQUEST ${req.method} ${req.url} ${req.isSpdy ? 'spdy/' + req.spdyVersion : 'http'}\n`)
    res.writeHead(m ? 200 : 404, { 'content-type': 'application/octet-stream', 'content-length': String(body.length) })
    res.end(body)
  })
}

const server = opts.tls ? tlsServer() : net.createServer((sock) => {
  sockets.add(sock)
  sock.setNoDelay(true)
  const tap = new TapSocket(sock, { version: opts.version, trace: opts.trace, fixV2Goaway: opts.fixGoaway, fixPushFlag: opts.fixGoaway, label: 'peer-server ' })
  const conn = transport.connection.create(tap, {
    protocol: 'spdy',
    isServer: true,
    headerCompression: opts.compress,
    windowSize: opts.window || undefined,
    maxStreams: opts.maxStreams || undefined,
    maxChunk: opts.maxChunk || undefined
  })
  deferGoawayTeardown(conn)
  deferGoawayReceipt(conn, tap)
  conn.start(opts.version)
  conn.on('error', (err) => process.stderr.write(`peer-server: connection: ${err.message}\n`))
  conn.on('stream', (stream) => handle(conn, stream))
  sock.on('error', () => {})
  sock.on('close', () => {
    sockets.delete(sock)
    process.stdout.write(`STATS ${JSON.stringify({ mended: tap.mended, ...tap.stats })}\n`)
  })
})

server.listen(opts.port, opts.host, () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`)
})

function stop () {
  server.close()
  for (const s of sockets) s.destroy()
  setTimeout(() => process.exit(0), 50)
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
setTimeout(() => {
  process.stderr.write('peer-server: lifetime over\n')
  process.exit(3)
}, opts.lifetime).unref()
