#!/usr/bin/env node
// SPDX-License-Identifier: MIT
'use strict'
// The interoperability matrix: quilex-get against the peer server and the
// peer client against quilex-server, on SPDY/2, SPDY/3 and SPDY/3.1, with the
// peer's header compression off (its default: stored zlib blocks) and on,
// plus the `spdy` package's TLS client (ALPN) against quilex-server.
//
//   node run.js --server PATH/quilex-server --get PATH/quilex-get [options]
//   node run.js --self-test            (peer client against peer server only)
//
// Options:
//   --only REGEX     run the cases whose name matches
//   --jobs N         cases run at once (default: min(4, cores))
//   --quiet          do not print the commands and output of failed cases
//   --list           print the case names and exit
//   --log FILE       also write the case lines and the closing line to FILE
//
// One line per case ("PASS name" or "FAIL name: why"), then a closing line
// "N passed, N failed".  The exit status is 1 when any case failed.  Every
// process the runner starts is killed by its case's time limit or when the
// runner exits; all sockets are on 127.0.0.1 with ports chosen by the system.

const { spawn } = require('child_process')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { makeBody, sha256, bodyHash, headerDump } = require('./lib/body')

const HERE = __dirname
const NODE = process.execPath
const CASE_TIMEOUT_MS = 90000

// ---------------------------------------------------------------------------
// Command line

function usage (msg) {
  process.stderr.write(`run.js: ${msg}\n`)
  process.exit(64)
}

const args = { server: null, get: null, only: null, jobs: Math.max(1, Math.min(4, os.cpus().length)), quiet: false, list: false, selfTest: false, log: null }
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i]
  const next = () => {
    if (i + 1 >= process.argv.length) usage(`${a} needs a value`)
    return process.argv[++i]
  }
  if (a === '--server') args.server = path.resolve(next())
  else if (a === '--get') args.get = path.resolve(next())
  else if (a === '--only') args.only = new RegExp(next())
  else if (a === '--jobs') args.jobs = Math.max(1, Number(next()))
  else if (a === '--quiet') args.quiet = true
  else if (a === '--list') args.list = true
  else if (a === '--self-test') args.selfTest = true
  else if (a === '--log') args.log = path.resolve(next())
  else usage(`unknown argument ${a}`)
}
if (!args.selfTest && !args.list && (!args.server || !args.get)) usage('--server and --get are required (or --self-test)')

// ---------------------------------------------------------------------------
// Processes: every child is tracked and killed when the runner leaves.

const children = new Set()

function killAll () {
  for (const c of children) {
    try { c.kill('SIGKILL') } catch (e) {}
  }
  children.clear()
}
process.on('exit', killAll)
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    killAll()
    cleanupData()
    process.exit(130)
  })
}

// Runs a program to its end.  Resolves { code, signal, stdout, stderr,
// timedOut }; never rejects.
function run (cmd, argv, { timeout = 60000, log, cwd } = {}) {
  return new Promise((resolve) => {
    if (log) log.push(`$ ${cmd} ${argv.map(shq).join(' ')}`)
    const child = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'pipe'], cwd })
    children.add(child)
    const out = []
    const err = []
    let timedOut = false
    child.stdout.on('data', (c) => out.push(c))
    child.stderr.on('data', (c) => err.push(c))
    const timer = setTimeout(() => {
      timedOut = true
      child.kill('SIGKILL')
    }, timeout)
    child.on('error', (e) => err.push(Buffer.from(String(e))))
    child.on('close', (code, signal) => {
      clearTimeout(timer)
      children.delete(child)
      const r = {
        code,
        signal,
        timedOut,
        stdout: Buffer.concat(out).toString(),
        stderr: Buffer.concat(err).toString()
      }
      if (log) {
        log.push(`  exit ${code}${signal ? ' ' + signal : ''}${timedOut ? ' (timed out)' : ''}`)
        if (r.stdout) log.push(indent('stdout', r.stdout))
        if (r.stderr) log.push(indent('stderr', r.stderr))
      }
      resolve(r)
    })
  })
}

// Starts a long-running program and waits until a line of its stdout
// matches `ready` (or `readyErr` on stderr).  Returns { child, match, lines,
// stop() }; stop() ends it (SIGTERM, then SIGKILL) and resolves with its
// exit status once it is gone.
function startDaemon (cmd, argv, { ready, readyErr, readyCheck, timeout = 15000, log, cwd }) {
  return new Promise((resolve, reject) => {
    if (log) log.push(`$ ${cmd} ${argv.map(shq).join(' ')} &`)
    const child = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'pipe'], cwd })
    children.add(child)
    const d = { child, stdout: '', stderr: '', exited: null, match: null }
    let done = false
    const exited = new Promise((resolveExit) => {
      child.on('close', (code, signal) => {
        children.delete(child)
        d.exited = { code, signal }
        resolveExit(d.exited)
        if (poll) clearInterval(poll)
        if (!done) {
          done = true
          clearTimeout(timer)
          reject(new Error(`${path.basename(cmd)} exited (${code}${signal ? ' ' + signal : ''}) before it was ready: ${d.stderr.trim().slice(-500)}`))
        }
      })
    })
    let poll = null
    const check = () => {
      if (done) return
      let m = null
      if (ready) m = ready.exec(d.stdout)
      if (!m && readyErr) m = readyErr.exec(d.stderr)
      if (!m && readyCheck) m = readyCheck()
      if (m) {
        done = true
        clearTimeout(timer)
        if (poll) clearInterval(poll)
        d.match = m
        resolve(d)
      }
    }
    if (readyCheck) poll = setInterval(check, 20)
    child.stdout.on('data', (c) => { d.stdout += c; check() })
    child.stderr.on('data', (c) => { d.stderr += c; check() })
    child.on('error', (e) => { d.stderr += String(e) })
    const timer = setTimeout(() => {
      if (done) return
      done = true
      if (poll) clearInterval(poll)
      child.kill('SIGKILL')
      reject(new Error(`${path.basename(cmd)} not ready after ${timeout} ms: ${d.stderr.trim().slice(-500)}`))
    }, timeout)
    d.stop = async () => {
      if (!d.exited) {
        child.kill('SIGTERM')
        const k = setTimeout(() => child.kill('SIGKILL'), 3000)
        await exited
        clearTimeout(k)
      }
      if (log) {
        log.push(`  ${path.basename(cmd)} exit ${d.exited.code}${d.exited.signal ? ' ' + d.exited.signal : ''}`)
        if (d.stdout) log.push(indent('stdout', d.stdout))
        if (d.stderr) log.push(indent('stderr', d.stderr))
      }
      return d.exited
    }
    d.waitExit = () => exited
  })
}

function shq (s) {
  return /^[\w@%+=:,./-]+$/.test(s) ? s : `'${String(s).replace(/'/g, "'\\''")}'`
}

function indent (label, text) {
  const lines = text.replace(/\n$/, '').split('\n')
  const shown = lines.length > 60 ? [...lines.slice(0, 30), `... (${lines.length - 50} lines)`, ...lines.slice(-20)] : lines
  return `  [${label}]\n` + shown.map((l) => '    ' + (l.length > 400 ? l.slice(0, 400) + '...' : l)).join('\n')
}

// ---------------------------------------------------------------------------
// Test data

const MiB = 1024 * 1024
const SIZES = [0, 100, 1000, MiB, 3000000]
let workDir = null
let docRoot = null // files served by quilex-server
let postFile = null // the 3 MB POST body

function setupData () {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quilex-interop-'))
  docRoot = path.join(workDir, 'root')
  fs.mkdirSync(docRoot)
  for (const n of SIZES) fs.writeFileSync(path.join(docRoot, `bytes-${n}.bin`), makeBody(n))
  fs.writeFileSync(path.join(docRoot, 'empty.bin'), Buffer.alloc(0))
  postFile = path.join(workDir, 'post-3000000.bin')
  fs.writeFileSync(postFile, makeBody(3000000))
}

// A throwaway key and certificate for the peer's TLS server (self-test).
let keyMade = null
function selfSignedKey () {
  if (!keyMade) {
    const key = path.join(workDir, 'key.pem')
    keyMade = run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost',
      '-days', '2', '-keyout', key, '-out', path.join(workDir, 'cert.pem')], { timeout: 30000 }).then((r) => {
      if (r.code !== 0) throw new Error(`openssl req failed: ${r.stderr.trim()}`)
      return key
    })
  }
  return keyMade
}

function cleanupData () {
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true })
}

// What each abstract resource is called by each server.
const PEER_PATH = {
  bytes: (n) => n === 0 ? '/empty' : `/bytes/${n}`,
  echo: () => '/echo',
  headers: () => '/headers',
  ping: () => '/ping',
  goaway: () => '/goaway'
}
const QUILEX_PATH = {
  bytes: (n) => n === 0 ? '/empty.bin' : `/bytes-${n}.bin`,
  echo: () => '/bytes-100.bin' // see QUILEX_SERVER_ECHO
}

// The x-* request headers of the headers case and what the peer server's
// /headers answers for them.  The peer joins the NUL-separated values of one
// header with ", " when it decodes them (as HTTP/1.1 would).
const MULTI_VALUES = ['one', 'two', 'three']
const BIG_HEADER = 9000
function expectedHeaderDump () {
  return headerDump({ 'x-multi': MULTI_VALUES.join(', '), 'x-big': 'b'.repeat(BIG_HEADER) })
}

// ---------------------------------------------------------------------------
// The programs under test.  quilex-get and quilex-server are driven through
// these two adapters only.

const quilexGet = {
  // Fetches `requests` ([{ path, post }]) over one connection.  Resolves
  // { ok, results: [{ status, sha, length, headers, error }], run }: the body
  // hashes are taken from the output files, the statuses and response
  // headers from quilex-get's --report.
  async fetch ({ port, version, requests, headers = [], log, tmp, extra = [] }) {
    const report = path.join(tmp, 'report.jsonl')
    const argv = ['--no-tls', '--proto', `spdy/${version}`, '--no-progress', '--timeout', '30', '--report', report]
    for (const h of headers) argv.push('-H', h)
    if (requests.some((r) => r.post)) argv.push('--data', '@' + postFile)
    argv.push(...extra)
    const outs = requests.map((r, i) => path.join(tmp, `out-${i}`))
    requests.forEach((r, i) => argv.push('-o', outs[i], `http://127.0.0.1:${port}${r.path}`))
    const res = await run(args.get, argv, { timeout: 60000, log })
    let lines = []
    try {
      lines = fs.readFileSync(report, 'utf8').split('\n').filter((l) => l.trim())
    } catch (e) {}
    const results = requests.map((r, i) => {
      let rep = null
      try { rep = lines[i] ? JSON.parse(lines[i]) : null } catch (e) {
        rep = { status: null, error: `unreadable report line: ${e.message}` }
      }
      let body = null
      try { body = fs.readFileSync(outs[i]) } catch (e) {}
      return {
        status: rep ? rep.status : null,
        sha: body ? sha256(body) : null,
        length: body ? body.length : null,
        headers: rep ? rep.headers : null,
        error: rep ? rep.error : 'no report'
      }
    })
    return { ok: res.code === 0 && !res.timedOut, results, run: res }
  }
}

const quilexServer = {
  // Starts quilex-server on a port of its own choosing (--port 0, read back
  // from --port-file).  Resolves { port, pid, stop() }.
  // detect: plain TCP without --proto, the version read from the client.
  async start ({ version, tls, detect, log }) {
    const portFile = path.join(workDir, `port-${process.hrtime.bigint()}`)
    const argv = ['--port', '0', '--port-file', portFile, '--grace', '5']
    if (!tls) argv.push('--no-tls')
    if (!tls && !detect) argv.push('--proto', `spdy/${version}`)
    argv.push(docRoot)
    const d = await startDaemon(args.server, argv, {
      readyCheck: () => {
        try {
          const p = Number(fs.readFileSync(portFile, 'utf8').trim())
          return p > 0 ? p : null
        } catch (e) {
          return null
        }
      },
      log
    })
    return { port: d.match, pid: d.child.pid, stop: d.stop, daemon: d }
  }
}
// quilex-server answers POST on any path with the request body.
const QUILEX_SERVER_ECHO = true

// ---------------------------------------------------------------------------
// The peer programs.

const peerServer = {
  async start ({ version, compress, maxStreams, maxChunk, tls, log }) {
    const argv = [path.join(HERE, 'peer-server.js')]
    if (tls) argv.push('--tls', '--key', await selfSignedKey(), '--cert', path.join(workDir, 'cert.pem'))
    else argv.push('--version', String(version))
    if (compress) argv.push('--compress')
    if (maxStreams) argv.push('--max-streams', String(maxStreams))
    if (maxChunk) argv.push('--max-chunk', String(maxChunk))
    const d = await startDaemon(NODE, argv, { ready: /^LISTENING (\d+)$/m, log })
    return {
      port: Number(d.match[1]),
      daemon: d,
      async stop () {
        await d.stop()
        return parseStats(d.stdout)
      }
    }
  }
}

const peerClient = {
  // opts: port, version, compress, paths, repeat, concurrency, post, headers,
  // bigHeader, ping, goaway, tls.  Resolves { ok, results, ping, goaways, stats, protocol, run }.
  async fetch (o) {
    const argv = [path.join(HERE, 'peer-client.js'), '--port', String(o.port), '--version', String(o.version)]
    if (o.compress) argv.push('--compress')
    if (o.tls) argv.push('--tls')
    if (o.repeat) argv.push('--repeat', String(o.repeat))
    if (o.concurrency) argv.push('--concurrency', String(o.concurrency))
    if (o.post !== undefined) argv.push('--post', String(o.post))
    for (const h of o.headers || []) argv.push('--header', h)
    if (o.bigHeader) argv.push('--big-header', String(o.bigHeader))
    if (o.ping) argv.push('--ping')
    if (o.goaway) argv.push('--goaway')
    if (o.killPid) argv.push('--kill-after-replies', String(o.killPid))
    if (o.cancelAfter !== undefined) argv.push('--cancel-first-after', String(o.cancelAfter))
    if (o.window) argv.push('--window', String(o.window))
    argv.push(...o.paths)
    const res = await run(NODE, argv, { timeout: 70000, log: o.log })
    const results = []
    let ping = false
    let protocol = null
    const goaways = []
    for (const l of res.stdout.split('\n')) {
      let m
      if ((m = /^RESPONSE (\d+) (\S+) (\S+) (\S+) /.exec(l))) {
        results[Number(m[1])] = { status: m[2] === '-' ? null : Number(m[2]), length: m[3] === '-' || m[3] === 'cancelled' ? null : Number(m[3]), sha: m[4] === '-' ? null : m[4], cancelled: m[3] === 'cancelled' }
      } else if (/^PING ok/.test(l)) ping = true
      else if ((m = /^PROTOCOL (\S+)/.exec(l))) protocol = m[1]
      else if ((m = /^GOAWAY (\d+) (\S+)/.exec(l))) goaways.push({ lastId: Number(m[1]), code: m[2] })
    }
    return { ok: res.code === 0 && !res.timedOut, results, ping, protocol, goaways, stats: parseStats(res.stdout)[0] || null, run: res }
  }
}

function parseStats (stdout) {
  const out = []
  for (const l of stdout.split('\n')) {
    if (l.startsWith('STATS ')) {
      try { out.push(JSON.parse(l.slice(6))) } catch (e) {}
    }
  }
  return out
}

// ---------------------------------------------------------------------------
// Checks

class CaseFailure extends Error {}
function fail (msg) { throw new CaseFailure(msg) }

// expected: one entry per response, { status, sha }, or { failed: true }
// for a request that must fail (the client's exit status is then non-zero)
// or { cancelled: true } for one the peer client reset itself.
function checkResults (got, expected) {
  const mustFail = expected.some((e) => e.failed)
  if (mustFail) {
    if (got.run.timedOut) fail('client timed out')
    if (got.run.code !== 56) fail(`client exit status ${got.run.code}, expected 56 (one request reset)`)
  } else if (!got.ok) {
    fail(`client failed (exit ${got.run.code}${got.run.timedOut ? ', timed out' : ''}): ${lastLine(got.run.stderr)}`)
  }
  for (let i = 0; i < expected.length; i++) {
    const g = got.results[i]
    const e = expected[i]
    if (!g) fail(`response ${i}: missing`)
    if (e.failed) {
      if (!g.error) fail(`response ${i}: no error reported for a reset stream`)
      continue
    }
    if (e.cancelled) {
      if (!g.cancelled) fail(`response ${i}: not cancelled`)
      continue
    }
    if (g.status !== e.status) fail(`response ${i}: status ${g.status}, expected ${e.status}`)
    if (g.sha !== e.sha) fail(`response ${i}: body sha256 ${g.sha} (${g.length} bytes), expected ${e.sha}`)
  }
}

// What a failed client said: its FAILED lines (quilex-get), else its last
// line of stderr.
function lastLine (s) {
  const lines = s.trim().split('\n')
  const failed = lines.filter((l) => /^FAILED/.test(l))
  if (failed.length) return failed.slice(0, 3).join('; ')
  return lines[lines.length - 1] || ''
}

// Error codes that must never cross the wire in a clean exchange.
const BAD_RST = new Set(['PROTOCOL_ERROR', 'REFUSED_STREAM', 'UNSUPPORTED_VERSION', 'INTERNAL_ERROR', 'FLOW_CONTROL_ERROR', 'STREAM_IN_USE', 'STREAM_ALREADY_CLOSED', 'FRAME_TOO_LARGE', 'INVALID_CREDENTIALS'])

// The frames the peer saw from our side (stats.in) carry no error; the
// peer sent none either, except the documented INVALID_STREAM answers to
// WINDOW_UPDATE frames for streams it has already closed.
function checkWire (stats, what) {
  if (!stats) fail(`${what}: no wire statistics`)
  for (const r of stats.in.rst) if (BAD_RST.has(r.code)) fail(`${what}: received RST_STREAM ${r.code} for stream ${r.id}`)
  for (const g of stats.in.goaway) if (g.code !== 'OK') fail(`${what}: received GOAWAY ${g.code}`)
  for (const r of stats.out.rst) if (BAD_RST.has(r.code)) fail(`${what}: sent RST_STREAM ${r.code} for stream ${r.id}`)
  for (const g of stats.out.goaway) if (g.code !== 'OK') fail(`${what}: sent GOAWAY ${g.code}`)
}

const expectBytes = (n) => ({ status: 200, sha: bodyHash(n) })
const repeat = (n, x) => Array.from({ length: n }, () => x)

// ---------------------------------------------------------------------------
// The cases

const VERSIONS = ['2', '3', '3.1']
const cases = []
function add (name, fn) { cases.push({ name, fn }) }

// quilex-get against the peer server.
function getCases (v, compress) {
  const tag = `get-vs-peer/spdy${v}/${compress ? 'zlib' : 'stored'}`
  const P = PEER_PATH
  // Runs quilex-get against a fresh peer server; returns [fetch result, peer stats].
  async function exchange (ctx, requests, { headers, maxStreams, maxChunk, extra } = {}) {
    const srv = await peerServer.start({ version: v, compress, maxStreams, maxChunk, log: ctx.log })
    let got
    try {
      got = await quilexGet.fetch({ port: srv.port, version: v, requests, headers, extra, log: ctx.log, tmp: ctx.tmp })
    } finally {
      ctx.peerStats = await srv.stop()
    }
    return got
  }
  const peerStats = (ctx) => {
    if (ctx.peerStats.length !== 1) fail(`peer server saw ${ctx.peerStats.length} connections, expected 1`)
    return ctx.peerStats[0]
  }

  add(`${tag}/small-get`, async (ctx) => {
    const got = await exchange(ctx, [{ path: P.bytes(100) }])
    checkResults(got, [expectBytes(100)])
    checkWire(peerStats(ctx), 'peer server')
  })
  add(`${tag}/three-1MiB-at-once`, async (ctx) => {
    const got = await exchange(ctx, repeat(3, { path: P.bytes(MiB) }))
    checkResults(got, repeat(3, expectBytes(MiB)))
    checkWire(peerStats(ctx), 'peer server')
  })
  add(`${tag}/two-3MB-posts-echoed`, async (ctx) => {
    const got = await exchange(ctx, repeat(2, { path: P.echo(), post: true }))
    checkResults(got, repeat(2, expectBytes(3000000)))
    checkWire(peerStats(ctx), 'peer server')
  })
  add(`${tag}/200-gets-50-at-once`, async (ctx) => {
    // quilex-get would keep 100 requests in flight; the peer announces
    // MAX_CONCURRENT_STREAMS 50, and the library must hold the other
    // SYN_STREAMs back until streams close.  (quilex-get sends one request
    // until the peer's SETTINGS have arrived.)  The peer itself does not
    // enforce its limit: the tap counts the streams open at once.
    const got = await exchange(ctx, repeat(200, { path: P.bytes(100) }), { maxStreams: 50 })
    checkResults(got, repeat(200, expectBytes(100)))
    const st = peerStats(ctx)
    checkWire(st, 'peer server')
    if (st.maxOpen > 50) fail(`peer server saw ${st.maxOpen} streams open at once, limit 50`)
  })
  add(`${tag}/empty-body`, async (ctx) => {
    const got = await exchange(ctx, [{ path: P.bytes(0) }])
    checkResults(got, [expectBytes(0)])
    checkWire(peerStats(ctx), 'peer server')
  })
  add(`${tag}/multi-value-and-8KiB-headers`, async (ctx) => {
    const headers = MULTI_VALUES.map((x) => `x-multi: ${x}`).concat([`x-big: ${'b'.repeat(BIG_HEADER)}`])
    const got = await exchange(ctx, [{ path: P.headers() }], { headers })
    checkResults(got, [{ status: 200, sha: sha256(expectedHeaderDump()) }])
    checkWire(peerStats(ctx), 'peer server')
    // The peer's response carries them too: x-multi as three NUL-joined
    // values, x-big with 9000 bytes.
    const h = got.results[0].headers || {}
    if (h['x-multi'] !== 'alpha\u0000beta\u0000gamma') fail(`response x-multi is ${JSON.stringify(h['x-multi'])}`)
    if (!h['x-big'] || h['x-big'] !== 'b'.repeat(9000)) fail(`response x-big has ${h['x-big'] ? h['x-big'].length : 0} bytes, expected 9000`)
  })
  add(`${tag}/ping-answered`, async (ctx) => {
    // The peer server PINGs before it answers /ping; the reply is 504 when
    // no echo comes back.
    const got = await exchange(ctx, [{ path: P.ping() }])
    checkResults(got, [{ status: 200, sha: sha256('pong\n') }])
    const st = peerStats(ctx)
    checkWire(st, 'peer server')
    if (st.in.ping.length < 1) fail('peer server received no PING echo')
  })
  add(`${tag}/goaway-from-peer`, async (ctx) => {
    // The peer sends GOAWAY while two 1 MiB responses are under way; both
    // must still arrive whole and the connection end cleanly.
    const got = await exchange(ctx, [{ path: P.bytes(MiB) }, { path: P.bytes(MiB) }, { path: P.goaway() }])
    checkResults(got, [expectBytes(MiB), expectBytes(MiB), { status: 200, sha: sha256('bye\n') }])
    const st = peerStats(ctx)
    checkWire(st, 'peer server')
    if (st.out.goaway.length !== 1) fail(`peer server sent ${st.out.goaway.length} GOAWAY frames`)
  })
  // Beyond the matrix: the peer's other stream behaviour.
  add(`${tag}/extra/reset-mid-response`, async (ctx) => {
    // The peer resets one stream (RST_STREAM CANCEL) half-way through its
    // body: that request fails, the others on the connection complete.
    const got = await exchange(ctx, [{ path: '/reset/50000' }, { path: P.bytes(100) }, { path: P.bytes(MiB) }])
    checkResults(got, [{ failed: true }, expectBytes(100), expectBytes(MiB)])
    checkWire(peerStats(ctx), 'peer server')
  })
  add(`${tag}/extra/trailing-headers`, async (ctx) => {
    // A HEADERS frame between the body and the FIN.
    const got = await exchange(ctx, [{ path: '/trailers' }])
    checkResults(got, [expectBytes(1000)])
    checkWire(peerStats(ctx), 'peer server')
  })
  add(`${tag}/extra/server-push`, async (ctx) => {
    // The peer pushes a stream tied to the first request (with the
    // FLAG_UNIDIRECTIONAL it forgets set by the tap); no stream error may
    // come back.
    const got = await exchange(ctx, [{ path: '/push' }, { path: P.bytes(100) }])
    checkResults(got, [expectBytes(100), expectBytes(100)])
    const st = peerStats(ctx)
    checkWire(st, 'peer server')
    if (!st.out.frames.SYN_STREAM) fail('the peer pushed nothing')
  })
  add(`${tag}/extra/100-byte-data-frames`, async (ctx) => {
    // 1 MiB in DATA frames of 100 bytes.
    const got = await exchange(ctx, [{ path: P.bytes(MiB) }], { maxChunk: 100 })
    checkResults(got, [expectBytes(MiB)])
    const st = peerStats(ctx)
    checkWire(st, 'peer server')
    if (st.out.dataFrames < 10000) fail(`only ${st.out.dataFrames} DATA frames`)
  })
  add(`${tag}/goaway-from-quilex-get`, async (ctx) => {
    // quilex-get says GOAWAY (status OK, last-good-stream-ID 0: it accepted
    // no pushed stream) once its requests are done.
    const got = await exchange(ctx, [{ path: P.bytes(MiB) }, { path: P.bytes(100) }])
    checkResults(got, [expectBytes(MiB), expectBytes(100)])
    const st = peerStats(ctx)
    checkWire(st, 'peer server')
    const g = st.in.goaway
    if (g.length !== 1 || g[0].lastId !== 0 || g[0].code !== 'OK') fail(`peer server received GOAWAY ${JSON.stringify(g)}, expected one with last-good-stream-ID 0, status OK`)
  })
}

// A peer client against a server: quilex-server, or the peer server itself
// for the self-test.
function clientCases (v, compress, target) {
  const self = target === 'peer'
  const tag = `${self ? 'peer-vs-peer' : 'peer-vs-server'}/spdy${v}/${compress ? 'zlib' : 'stored'}`
  const P = self ? PEER_PATH : QUILEX_PATH
  async function exchange (ctx, o) {
    const srv = self
      ? await peerServer.start({ version: v, compress: false, log: ctx.log })
      : await quilexServer.start({ version: v, tls: false, log: ctx.log })
    let got
    try {
      got = await peerClient.fetch({ ...o, port: srv.port, version: v, compress, log: ctx.log })
    } finally {
      const st = await srv.stop()
      ctx.serverStats = Array.isArray(st) ? st : null
    }
    if (got.stats) checkWire(got.stats, 'peer client')
    return got
  }

  add(`${tag}/small-get`, async (ctx) => {
    const got = await exchange(ctx, { paths: [P.bytes(100)] })
    checkResults(got, [expectBytes(100)])
  })
  add(`${tag}/three-1MiB-at-once`, async (ctx) => {
    const got = await exchange(ctx, { paths: [P.bytes(MiB)], repeat: 3 })
    checkResults(got, repeat(3, expectBytes(MiB)))
  })
  if (self || QUILEX_SERVER_ECHO) {
    add(`${tag}/two-3MB-posts-echoed`, async (ctx) => {
      const got = await exchange(ctx, { paths: [P.echo()], repeat: 2, post: 3000000 })
      checkResults(got, repeat(2, expectBytes(3000000)))
    })
  }
  add(`${tag}/200-gets-50-at-once`, async (ctx) => {
    const got = await exchange(ctx, { paths: [P.bytes(100)], repeat: 200, concurrency: 50 })
    checkResults(got, repeat(200, expectBytes(100)))
  })
  add(`${tag}/empty-body`, async (ctx) => {
    const got = await exchange(ctx, { paths: [P.bytes(0)] })
    checkResults(got, [expectBytes(0)])
  })
  add(`${tag}/multi-value-and-8KiB-headers`, async (ctx) => {
    const headers = MULTI_VALUES.map((x) => `x-multi: ${x}`)
    const got = await exchange(ctx, { paths: [self ? P.headers() : P.bytes(100)], headers, bigHeader: BIG_HEADER })
    checkResults(got, [self ? { status: 200, sha: sha256(expectedHeaderDump()) } : expectBytes(100)])
  })
  add(`${tag}/ping-answered`, async (ctx) => {
    const got = await exchange(ctx, { paths: [P.bytes(100)], ping: true })
    if (!got.ping) fail('no PING echo')
    checkResults(got, [expectBytes(100)])
  })
  add(`${tag}/goaway-from-peer`, async (ctx) => {
    // GOAWAY right behind three requests: the server must still answer all
    // of them, then the connection ends.
    const got = await exchange(ctx, { paths: [P.bytes(MiB)], repeat: 3, goaway: true })
    checkResults(got, repeat(3, expectBytes(MiB)))
    if (got.stats && got.stats.out.goaway.length !== 1) fail('peer client sent no GOAWAY')
  })
  add(`${tag}/extra/cancel-mid-response`, async (ctx) => {
    // The peer resets its first stream (RST_STREAM CANCEL) after 64 KiB of
    // a 3 MB body; the other two responses still arrive whole.
    const got = await exchange(ctx, { paths: [P.bytes(3000000), P.bytes(100), P.bytes(MiB)], cancelAfter: 65536 })
    checkResults(got, [{ cancelled: true }, expectBytes(100), expectBytes(MiB)])
  })
  add(`${tag}/extra/64KiB-receive-window`, async (ctx) => {
    // The peer announces a 64 KiB receive window: two 3 MB bodies need
    // about 90 WINDOW_UPDATEs each (SPDY/2 has no flow control).
    const got = await exchange(ctx, { paths: [P.bytes(3000000)], repeat: 2, window: 65536 })
    checkResults(got, repeat(2, expectBytes(3000000)))
  })
  if (!self) {
    add(`${tag}/goaway-from-server`, async (ctx) => {
      // SIGTERM once the three responses have begun: quilex-server says
      // GOAWAY, finishes the streams it has and closes the connection.
      const srv = await quilexServer.start({ version: v, tls: false, log: ctx.log })
      let got
      try {
        got = await peerClient.fetch({ paths: [P.bytes(MiB)], repeat: 3, killPid: srv.pid, port: srv.port, version: v, compress, log: ctx.log })
      } finally {
        await srv.stop()
      }
      if (got.stats) checkWire(got.stats, 'peer client')
      checkResults(got, repeat(3, expectBytes(MiB)))
      if (got.goaways.length !== 1 || got.goaways[0].code !== 'OK') fail(`peer client received GOAWAY ${JSON.stringify(got.goaways)}, expected one with status OK`)
    })
  }
}

// The `spdy` package's agent over TLS, offering one protocol through ALPN
// (or all three): quilex-server must pick it.  The self-test runs it
// against the `spdy` package's own TLS server.
function tlsCases (target) {
  const self = target === 'peer'
  const P = self ? PEER_PATH : QUILEX_PATH
  for (const offer of ['3.1', '3', '2', 'any']) {
    const want = offer === 'any' ? 'spdy/3.1' : `spdy/${offer}`
    const name = `${self ? 'spdy-tls-vs-spdy-tls' : 'spdy-tls-vs-server'}/alpn-offer-${offer === 'any' ? 'all' : 'spdy' + offer}`
    add(name, async (ctx) => {
      const srv = self
        ? await peerServer.start({ tls: true, log: ctx.log })
        : await quilexServer.start({ version: null, tls: true, log: ctx.log })
      let got
      try {
        got = await peerClient.fetch({ port: srv.port, version: offer, tls: true, paths: [P.bytes(100), P.bytes(MiB)], log: ctx.log })
      } finally {
        await srv.stop()
      }
      if (got.protocol !== want) fail(`negotiated ${got.protocol}, expected ${want}`)
      checkResults(got, [expectBytes(100), expectBytes(MiB)])
    })
  }
}

for (const v of VERSIONS) {
  for (const compress of [false, true]) {
    if (args.selfTest) {
      clientCases(v, compress, 'peer')
    } else {
      getCases(v, compress)
      clientCases(v, compress, 'server')
    }
  }
}
tlsCases(args.selfTest ? 'peer' : 'server')

// quilex-server over plain TCP without --proto: the peer client of each
// version must be served that version, read from its first frames (SPDY/3
// and SPDY/3.1 differ in the connection WINDOW_UPDATE the 3.1 client sends
// before its first request).  The access log names the version served.
function detectCases () {
  for (const v of VERSIONS) {
    add(`peer-vs-server/spdy${v}/version-from-first-frames`, async (ctx) => {
      const srv = await quilexServer.start({ version: v, tls: false, detect: true, log: ctx.log })
      let got, post
      try {
        got = await peerClient.fetch({ paths: [QUILEX_PATH.bytes(MiB)], repeat: 2, port: srv.port, version: v, log: ctx.log })
        post = await peerClient.fetch({ paths: [QUILEX_PATH.echo()], post: 3000000, port: srv.port, version: v, log: ctx.log })
      } finally {
        await srv.stop()
      }
      checkResults(got, repeat(2, expectBytes(MiB)))
      checkResults(post, [expectBytes(3000000)])
      const served = [...srv.daemon.stdout.matchAll(/ (spdy\/[0-9.]+) "/g)].map((m) => m[1])
      if (served.length !== 3 || served.some((x) => x !== `spdy/${v}`)) fail(`served ${JSON.stringify(served)}, expected spdy/${v} for all 3 requests`)
    })
  }
}
if (!args.selfTest) detectCases()

// ---------------------------------------------------------------------------
// Known faults of our own programs, found by this matrix and not yet mended.
// A case listed here that fails prints "XFAIL name: why" and counts as
// skipped; if it passes it prints "PASS" with a note to strike the entry.
// Faults of the peer never go here: the harness works around those.

const KNOWN = [
]

function knownFault (name) {
  const k = KNOWN.find((x) => x.match.test(name))
  return k ? k.why : null
}

// ---------------------------------------------------------------------------
// Driver

// A result line: to stdout and, with --log, to the log file.
function say (line) {
  console.log(line)
  if (args.log) fs.appendFileSync(args.log, line + '\n')
}

async function main () {
  if (args.log) fs.writeFileSync(args.log, '')
  const selected = cases.filter((c) => !args.only || args.only.test(c.name))
  if (args.list) {
    for (const c of selected) console.log(c.name)
    return 0
  }
  setupData()
  let passed = 0
  let failed = 0
  let skipped = 0
  let next = 0
  async function worker () {
    while (next < selected.length) {
      const c = selected[next++]
      const ctx = { log: [], tmp: fs.mkdtempSync(path.join(workDir, 'case-')) }
      let error = null
      const limit = new Promise((resolve) => {
        const t = setTimeout(() => resolve(new CaseFailure(`case timed out after ${CASE_TIMEOUT_MS} ms`)), CASE_TIMEOUT_MS)
        t.unref()
      })
      try {
        const r = await Promise.race([c.fn(ctx).then(() => null), limit])
        if (r) error = r
      } catch (e) {
        error = e
      }
      const known = knownFault(c.name)
      if (error && known) {
        skipped++
        say(`XFAIL ${c.name}: ${error.message} [known: ${known}]`)
      } else if (error) {
        failed++
        say(`FAIL ${c.name}: ${error.message}`)
        if (!args.quiet) console.log(ctx.log.join('\n'))
        if (!(error instanceof CaseFailure)) console.log(error.stack)
      } else {
        passed++
        say(`PASS ${c.name}${known ? ' (listed as a known fault: strike it from KNOWN)' : ''}`)
      }
      fs.rmSync(ctx.tmp, { recursive: true, force: true })
    }
  }
  await Promise.all(Array.from({ length: args.jobs }, worker))
  say(`${passed} passed, ${failed} failed` + (skipped ? `, ${skipped} skipped` : ''))
  return failed === 0 ? 0 : 1
}

main().then((code) => {
  killAll()
  cleanupData()
  process.exitCode = code
}, (err) => {
  say(`FAIL runner: ${err.stack}`)
  say('0 passed, 1 failed')
  killAll()
  cleanupData()
  process.exitCode = 1
})
