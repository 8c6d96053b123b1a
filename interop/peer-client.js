#!/usr/bin/env node
// SPDX-License-Identifier: MIT
'use strict'
// The interop peer client: spdy-transport over plain TCP, or the `spdy`
// package's agent over TLS with ALPN.
//
//   node peer-client.js --port N --version 2|3|3.1 [options] PATH...
//
// Options:
//   --host H            address to connect to (default 127.0.0.1)
//   --compress          real header compression (spdy-transport's default is
//                       stored zlib blocks, level 0)
//   --tls               TLS with ALPN through the `spdy` agent; --version then
//                       names the only protocol offered ("spdy/<version>"),
//                       or "any" offers spdy/3.1, spdy/3 and spdy/2
//   --repeat K          request the list of paths K times (default 1)
//   --concurrency C     at most C requests open at once (default: all)
//   --post N            every request is a POST with the test body of size N
//   --header "n: v"     an extra request header; a name given several times
//                       becomes one header with NUL-joined values
//   --big-header N      adds x-big with N bytes
//   --ping              sends a PING first and waits for its echo
//   --goaway            sends GOAWAY (status OK) once every request has its
//                       SYN_REPLY, then waits for the rest of the responses
//   --cancel-first-after N
//                       resets the first request's stream (RST_STREAM
//                       CANCEL) once N bytes of its body have arrived; its
//                       line then reads "RESPONSE 0 <status> cancelled"
//   --kill-after-replies PID
//                       sends SIGTERM to PID once every request has its
//                       SYN_REPLY (a server that answers it with GOAWAY)
//   --window N          the receive window spdy-transport announces
//   --trace             every frame to stderr (plain TCP only)
//   --no-fix-goaway     send spdy-transport's SPDY/2 GOAWAY as it writes it
//                       (8-byte payload) instead of the draft's 4 bytes
//   --timeout MS        give up after MS (default 60000)
//
// Output: "PROTOCOL <name>" (TLS), "PING ok <ms>", one
// "RESPONSE <index> <status> <length> <sha256> <path>" line per request in
// request order, "GOAWAY <last-good-stream-id> <status>" per GOAWAY received,
// "STATS <json>" (plain TCP) and "DONE <answered> <unanswered>".
// Exit status 0 when every request got a complete response, 1 otherwise,
// 2 on a timeout, 64 on bad arguments.

const net = require('net')
const { makeBody, sha256 } = require('./lib/body')
const { TapSocket, deferGoawayTeardown } = require('./lib/tap')

function usage (msg) {
  process.stderr.write(`peer-client: ${msg}\n`)
  process.exit(64)
}

function parseArgs (argv) {
  const o = {
    port: 0, host: '127.0.0.1', version: null, compress: false, tls: false, repeat: 1,
    concurrency: 0, post: -1, headers: {}, ping: false, goaway: false, killPid: 0, cancelAfter: -1, window: 0,
    trace: false, fixGoaway: true, timeout: 60000, paths: []
  }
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
    else if (a === '--tls') o.tls = true
    else if (a === '--repeat') o.repeat = Number(next())
    else if (a === '--concurrency') o.concurrency = Number(next())
    else if (a === '--post') o.post = Number(next())
    else if (a === '--header') {
      const h = next()
      const c = h.indexOf(':')
      if (c <= 0) usage(`bad header ${h}`)
      const name = h.slice(0, c).trim().toLowerCase()
      const value = h.slice(c + 1).trim()
      if (o.headers[name] === undefined) o.headers[name] = value
      else o.headers[name] = [].concat(o.headers[name], value)
    } else if (a === '--big-header') o.headers['x-big'] = 'b'.repeat(Number(next()))
    else if (a === '--ping') o.ping = true
    else if (a === '--goaway') o.goaway = true
    else if (a === '--cancel-first-after') o.cancelAfter = Number(next())
    else if (a === '--kill-after-replies') o.killPid = Number(next())
    else if (a === '--window') o.window = Number(next())
    else if (a === '--trace') o.trace = true
    else if (a === '--no-fix-goaway') o.fixGoaway = false
    else if (a === '--timeout') o.timeout = Number(next())
    else if (a.startsWith('--')) usage(`unknown argument ${a}`)
    else o.paths.push(a)
  }
  if (!o.port) usage('--port is required')
  const versions = o.tls ? ['2', '3', '3.1', 'any'] : ['2', '3', '3.1']
  if (!versions.includes(o.version)) usage(`--version must be one of ${versions.join(', ')}`)
  if (o.paths.length === 0) usage('no paths')
  return o
}

const opts = parseArgs(process.argv.slice(2))

// Leave when the process that started us is gone (re-parented to init), so
// that a runner killed without a chance to clean up leaves nothing behind.
const parentAtStart = process.ppid
setInterval(() => {
  if (process.ppid !== parentAtStart) process.exit(4)
}, 1000).unref()
const jobs = []
for (let r = 0; r < opts.repeat; r++) {
  for (const p of opts.paths) jobs.push({ index: jobs.length, path: p, status: null, body: null })
}
const postBody = opts.post >= 0 ? makeBody(opts.post) : null
const method = postBody ? 'POST' : 'GET'
const authority = `${opts.host}:${opts.port}`
const started = Date.now()

let finished = false
function finish (code, extra) {
  if (finished) return
  finished = true
  for (const j of jobs) {
    if (j.cancelled) process.stdout.write(`RESPONSE ${j.index} ${j.status} cancelled - ${j.path}\n`)
    else if (j.body) process.stdout.write(`RESPONSE ${j.index} ${j.status} ${j.body.length} ${sha256(j.body)} ${j.path}\n`)
    else process.stdout.write(`RESPONSE ${j.index} - - - ${j.path}${j.error ? ' ' + j.error : ''}\n`)
  }
  if (extra) extra()
  const ok = jobs.filter((j) => j.body || j.cancelled).length
  process.stdout.write(`DONE ${ok} ${jobs.length - ok}\n`)
  if (code === 0 && ok !== jobs.length) code = 1
  // Let stdout drain before leaving.
  process.stdout.write('', () => process.exit(code))
}

setTimeout(() => {
  process.stderr.write(`peer-client: timeout after ${opts.timeout} ms\n`)
  finish(2)
}, opts.timeout).unref()

function runQueue (start, onAllSent, onAllDone) {
  const limit = opts.concurrency > 0 ? opts.concurrency : jobs.length
  let next = 0
  let open = 0
  let done = 0
  let sent = 0
  function launch () {
    while (open < limit && next < jobs.length) {
      const job = jobs[next++]
      open++
      start(job, () => {
        sent++
        if (sent === jobs.length && onAllSent) onAllSent()
      }, () => {
        open--
        done++
        if (done === jobs.length) onAllDone()
        else launch()
      })
    }
  }
  launch()
}

function plainClient () {
  const transport = require('spdy-transport')
  const version = Number(opts.version)
  const sock = net.connect(opts.port, opts.host)
  sock.setNoDelay(true)
  const tap = new TapSocket(sock, { version, trace: opts.trace, fixV2Goaway: opts.fixGoaway, label: 'peer-client ' })
  const conn = transport.connection.create(tap, {
    protocol: 'spdy',
    isServer: false,
    headerCompression: opts.compress,
    windowSize: opts.window || undefined
  })
  deferGoawayTeardown(conn)
  let lateRsts = 0
  let socketClosed = false
  let allDone = false
  conn.on('error', (err) => process.stderr.write(`peer-client: connection: ${err.message}\n`))
  sock.on('error', (err) => process.stderr.write(`peer-client: socket: ${err.message}\n`))

  function report () {
    if (lateRsts) process.stdout.write(`LATE_RST ${lateRsts}\n`)
    for (const g of tap.stats.in.goaway) process.stdout.write(`GOAWAY ${g.lastId} ${g.code}\n`)
    process.stdout.write(`STATS ${JSON.stringify(tap.stats)}\n`)
  }
  sock.on('close', () => {
    socketClosed = true
    if (!allDone) {
      for (const j of jobs) if (!j.body && !j.error && !j.cancelled) j.error = 'connection closed'
      finish(1, report)
    } else {
      finish(0, report)
    }
  })

  function start (job, onSent, onDone) {
    let doneCalled = false
    const done = () => { if (!doneCalled) { doneCalled = true; onDone() } }
    const headers = Object.assign({}, opts.headers)
    if (postBody) headers['content-length'] = String(postBody.length)
    const stream = conn.request({
      method,
      path: job.path,
      host: authority,
      headers
    }, (err) => {
      if (err) {
        job.error = err.message
        done()
        return
      }
      onSent()
    })
    const chunks = []
    stream.on('response', (status, headers) => {
      job.status = status
      if (headers['content-length'] !== undefined) job.length = Number(headers['content-length'])
      onReplied()
    })
    let received = 0
    stream.on('data', (c) => {
      chunks.push(c)
      received += c.length
      if (job.index === 0 && opts.cancelAfter >= 0 && received >= opts.cancelAfter && !job.cancelled) {
        job.cancelled = true
        stream.abort()
        // The server may have more DATA for it on the wire: that is fine.
        done()
      }
    })
    stream.on('end', () => {
      if (job.cancelled) return
      if (job.status === null) job.error = 'no reply'
      else job.body = Buffer.concat(chunks)
      done()
    })
    stream.on('error', (err) => {
      // A server built on spdy-transport answers a WINDOW_UPDATE for a
      // stream it has finished with RST_STREAM INVALID_STREAM, even while
      // that stream's final FIN still waits (SPDY/3.1) behind the
      // connection window; the RST then overtakes the FIN and
      // spdy-transport drops the rest of the stream.  A response whose
      // bytes all arrived (its content-length) is complete all the same.
      if (/INVALID_STREAM/.test(err.message) && job.status !== null) {
        job.lateRst = true
        return
      }
      job.error = err.message.replace(/\s+/g, '_')
      done()
    })
    stream.on('close', () => {
      setImmediate(() => {
        if (doneCalled) return
        const got = Buffer.concat(chunks)
        if (job.lateRst && job.length !== undefined && got.length === job.length) {
          job.body = got
          lateRsts++
        } else if (!job.error) {
          job.error = 'stream closed before its end'
        }
        done()
      })
    })
    if (postBody) stream.end(postBody)
    else stream.end()
  }

  // GOAWAY goes out once every request has been answered with a SYN_REPLY
  // (the bodies are still on their way).  spdy-transport compresses header
  // blocks asynchronously, so a GOAWAY written right after request() can
  // overtake the SYN_STREAMs on the wire.
  let replied = 0
  function onReplied () {
    if (++replied !== jobs.length) return
    if (opts.goaway) conn.end()
    if (opts.killPid) {
      try {
        process.kill(opts.killPid, 'SIGTERM')
      } catch (e) {
        process.stderr.write(`peer-client: kill ${opts.killPid}: ${e.message}\n`)
      }
    }
  }

  function go () {
    runQueue(start, null, () => {
      allDone = true
      // All answered: leave the connection the plain way (TCP FIN), unless
      // a GOAWAY already asked the peer to close it.
      if (socketClosed) return finish(0, report)
      const leave = () => {
        sock.end()
        setTimeout(() => sock.destroy(), 2000).unref()
      }
      if (!opts.killPid) return leave()
      // The server answers its SIGTERM with a GOAWAY; a FIN sent before
      // that arrives would close the connection first, so wait for it (a
      // slow machine may take a while to deliver the signal).
      const until = Date.now() + 10000
      const wait = () => {
        if (socketClosed) return
        if (tap.stats.in.goaway.length || Date.now() > until) return leave()
        setTimeout(wait, 20)
      }
      wait()
    })
  }

  conn.start(version)
  if (opts.ping) {
    const t0 = Date.now()
    conn.ping(() => {
      process.stdout.write(`PING ok ${Date.now() - t0}\n`)
      go()
    })
  } else {
    go()
  }
}

function tlsClient () {
  // spdy 4.0.2 reaches into node internals that node 20 marks deprecated;
  // the warnings say nothing about the exchange.
  process.noDeprecation = true
  const spdy = require('spdy')
  const https = require('https')
  const protocols = opts.version === 'any' ? ['spdy/3.1', 'spdy/3', 'spdy/2'] : [`spdy/${opts.version}`]
  const agent = spdy.createAgent({
    host: opts.host,
    port: opts.port,
    rejectUnauthorized: false,
    servername: 'localhost',
    spdy: { protocols }
  })
  let allDone = false
  agent.on('error', (err) => {
    process.stderr.write(`peer-client: agent: ${err.message}\n`)
    // After the last response the agent's own GOAWAY exchange is all that
    // is left; on SPDY/2 the two sides' GOAWAY layouts differ (see
    // lib/tap.js), which the agent reports as an error here.
    if (allDone) process.stdout.write(`AGENT_ERROR_AFTER_DONE ${err.message.replace(/\s+/g, '_')}\n`)
    else finish(1)
  })
  agent.once('_connect', () => {
    const s = agent._spdyState.socket
    process.stdout.write(`PROTOCOL ${s.alpnProtocol || 'none'}\n`)
  })

  function start (job, onSent, onDone) {
    const headers = Object.assign({}, opts.headers)
    if (postBody) headers['content-length'] = String(postBody.length)
    const req = https.request({
      host: opts.host,
      port: opts.port,
      method,
      path: job.path,
      agent,
      headers
    }, (res) => {
      job.status = res.statusCode
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => {
        job.body = Buffer.concat(chunks)
        onDone()
      })
    })
    req.on('error', (err) => {
      job.error = err.message.replace(/\s+/g, '_')
      onDone()
    })
    if (postBody) req.end(postBody)
    else req.end()
    onSent()
  }

  runQueue(start, null, () => {
    allDone = true
    agent.close(() => finish(0))
    setTimeout(() => finish(0), 2000).unref()
  })
}

if (opts.tls) tlsClient()
else plainClient()
