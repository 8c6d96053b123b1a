// SPDX-License-Identifier: MIT
'use strict'
// A wire tap between a TCP socket and a spdy-transport connection.
//
// It sees every SPDY frame in both directions (frame boundaries are visible
// on the wire: only header blocks are compressed), keeps counters the runner
// checks (RST_STREAM and GOAWAY status codes, PINGs, DATA bytes), can trace
// each frame to stderr, and mends one wire fault of the peer (its SPDY/2
// GOAWAY layout, both ways; see fixV2Goaway) so that the rest of a test
// still says something.

const { Duplex } = require('stream')

const TYPES = {
  1: 'SYN_STREAM',
  2: 'SYN_REPLY',
  3: 'RST_STREAM',
  4: 'SETTINGS',
  5: 'NOOP',
  6: 'PING',
  7: 'GOAWAY',
  8: 'HEADERS',
  9: 'WINDOW_UPDATE',
  10: 'CREDENTIAL'
}

const RST_CODES = {
  1: 'PROTOCOL_ERROR',
  2: 'INVALID_STREAM',
  3: 'REFUSED_STREAM',
  4: 'UNSUPPORTED_VERSION',
  5: 'CANCEL',
  6: 'INTERNAL_ERROR',
  7: 'FLOW_CONTROL_ERROR',
  8: 'STREAM_IN_USE',
  9: 'STREAM_ALREADY_CLOSED',
  10: 'INVALID_CREDENTIALS',
  11: 'FRAME_TOO_LARGE'
}

const GOAWAY_CODES = { 0: 'OK', 1: 'PROTOCOL_ERROR', 2: 'INTERNAL_ERROR' }

function newStats () {
  return {
    frames: {}, // "TYPE" -> count
    rst: [], // { id, code }
    goaway: [], // { lastId, code }
    ping: [], // ids
    settings: [], // [{ id, value, flags }]
    windowUpdate: 0,
    dataBytes: 0,
    dataFrames: 0,
    finFrames: 0
  }
}

// Splits one direction of the byte stream into frames.  `onFrame` gets the
// complete frame bytes and returns the bytes to pass on (the same buffer, or
// a mended one).
class FrameSplitter {
  constructor (onFrame) {
    this.onFrame = onFrame
    this.pending = []
    this.pendingLen = 0
  }

  feed (chunk) {
    this.pending.push(chunk)
    this.pendingLen += chunk.length
    let buf = this.pending.length === 1 ? this.pending[0] : Buffer.concat(this.pending)
    const out = []
    let off = 0
    while (buf.length - off >= 8) {
      const len = buf.readUIntBE(off + 5, 3)
      if (buf.length - off < 8 + len) break
      out.push(this.onFrame(buf.subarray(off, off + 8 + len)))
      off += 8 + len
    }
    buf = buf.subarray(off)
    this.pending = buf.length ? [buf] : []
    this.pendingLen = buf.length
    return out
  }
}

function describe (frame, version) {
  const control = (frame[0] & 0x80) !== 0
  const flags = frame[4]
  const len = frame.readUIntBE(5, 3)
  if (!control) {
    return {
      control,
      type: 'DATA',
      id: frame.readUInt32BE(0) & 0x7fffffff,
      flags,
      len
    }
  }
  const v = frame.readUInt16BE(0) & 0x7fff
  const t = frame.readUInt16BE(2)
  const f = { control, version: v, type: TYPES[t] || 'UNKNOWN_' + t, flags, len }
  const p = frame.subarray(8)
  if ((t === 1 || t === 2 || t === 3 || t === 8 || t === 9) && p.length >= 4) {
    f.id = p.readUInt32BE(0) & 0x7fffffff
  }
  if (t === 3 && p.length >= 8) f.code = RST_CODES[p.readUInt32BE(4)] || p.readUInt32BE(4)
  if (t === 9 && p.length >= 8) f.delta = p.readUInt32BE(4) & 0x7fffffff
  if (t === 6 && p.length >= 4) f.pingId = p.readUInt32BE(0)
  if (t === 7 && p.length >= 4) {
    f.lastId = p.readUInt32BE(0) & 0x7fffffff
    if (p.length >= 8) f.code = GOAWAY_CODES[p.readUInt32BE(4)] || p.readUInt32BE(4)
  }
  if (t === 4 && p.length >= 4) {
    const n = p.readUInt32BE(0)
    f.entries = []
    for (let i = 0; i < n && 4 + 8 * i + 8 <= p.length; i++) {
      const o = 4 + 8 * i
      // SPDY/2 lays the 24-bit identifier out least significant byte first.
      const id = (version === 2 || v === 2)
        ? (p[o] | (p[o + 1] << 8) | (p[o + 2] << 16))
        : p.readUIntBE(o + 1, 3)
      const fl = (version === 2 || v === 2) ? p[o + 3] : p[o]
      f.entries.push({ id, flags: fl, value: p.readUInt32BE(o + 4) })
    }
  }
  return f
}

function account (stats, f) {
  stats.frames[f.type] = (stats.frames[f.type] || 0) + 1
  if (f.type === 'DATA') {
    stats.dataFrames++
    stats.dataBytes += f.len
    if (f.flags & 1) stats.finFrames++
  } else if (f.type === 'RST_STREAM') {
    stats.rst.push({ id: f.id, code: f.code })
  } else if (f.type === 'GOAWAY') {
    stats.goaway.push({ lastId: f.lastId, code: f.code === undefined ? 'OK' : f.code, len: f.len })
  } else if (f.type === 'PING') {
    stats.ping.push(f.pingId)
  } else if (f.type === 'SETTINGS') {
    stats.settings.push(f.entries)
  } else if (f.type === 'WINDOW_UPDATE') {
    stats.windowUpdate++
  }
}

function traceLine (dir, f) {
  let s = `${dir} ${f.type}`
  if (f.id !== undefined) s += ` stream=${f.id}`
  s += ` flags=${f.flags} len=${f.len}`
  if (f.code !== undefined) s += ` code=${f.code}`
  if (f.delta !== undefined) s += ` delta=${f.delta}`
  if (f.lastId !== undefined) s += ` last=${f.lastId}`
  if (f.pingId !== undefined) s += ` ping=${f.pingId}`
  if (f.entries) s += ' ' + f.entries.map((e) => `${e.id}=${e.value}`).join(',')
  return s
}

// options: version (2, 3 or 3.1), trace (bool), fixV2Goaway (bool),
// fixPushFlag (bool), label.
class TapSocket extends Duplex {
  constructor (sock, options) {
    super({ allowHalfOpen: false, emitClose: false })
    this.sock = sock
    this.version = options.version
    this.trace = !!options.trace
    this.label = options.label || ''
    this.stats = { in: newStats(), out: newStats() }
    this.mended = 0
    // Streams the peer has been asked for (an inbound SYN_STREAM on a
    // server) and not yet finished with a FIN or RST_STREAM of its own: the
    // number of streams open at once, as the wire order shows it.
    this.open = new Set()
    this.stats.maxOpen = 0

    this.inSplit = new FrameSplitter((frame) => {
      let f = describe(frame, this.version)
      // The other half of the same fault: spdy-transport's parser demands 8
      // payload bytes in every GOAWAY and fails the whole connection
      // ("GOAWAY OOB") on the 4-byte SPDY/2 GOAWAY of the draft.  Hand it
      // the layout it wants, with status 0 (OK); SPDY/2 has no status.
      if (options.fixV2Goaway && f.type === 'GOAWAY' && f.version === 2 && f.len === 4) {
        const padded = Buffer.alloc(16)
        frame.copy(padded, 0, 0, 12)
        padded.writeUIntBE(8, 5, 3)
        account(this.stats.in, f)
        this.mended++
        frame = padded
        f = null
      }
      if (f) account(this.stats.in, f)
      else f = describe(frame, this.version)
      if (f.type === 'SYN_STREAM') {
        this.open.add(f.id)
        this.stats.maxOpen = Math.max(this.stats.maxOpen, this.open.size)
      } else if (f.type === 'RST_STREAM') {
        if (this.open.delete(f.id) && this.open.size === 0) this.emit('idle')
      }
      if (this.trace) process.stderr.write(`${this.label}< ${traceLine('', f).trim()}\n`)
      return frame
    })
    this.outSplit = new FrameSplitter((frame) => {
      let f = describe(frame, this.version)
      // spdy-transport writes a SPDY/2 GOAWAY with an 8-byte payload (the
      // last-good-stream-ID followed by a SPDY/3 status code).  The SPDY/2
      // draft defines GOAWAY with the last-good-stream-ID alone (length 4),
      // and a strict receiver rejects the longer frame as malformed.  Send
      // the frame the draft describes instead.
      if (options.fixV2Goaway && f.type === 'GOAWAY' && f.version === 2 && f.len === 8) {
        const fixed = Buffer.from(frame.subarray(0, 12))
        fixed.writeUIntBE(4, 5, 3)
        frame = fixed
        this.mended++
        f = describe(frame, this.version)
      }
      // spdy-transport pushes streams without FLAG_UNIDIRECTIONAL, which
      // both drafts require on a server-initiated stream (a client answers
      // RST_STREAM PROTOCOL_ERROR).  Set the flag.
      if (options.fixPushFlag && f.type === 'SYN_STREAM' && frame.length >= 16 &&
          (frame.readUInt32BE(12) & 0x7fffffff) !== 0 && (f.flags & 0x02) === 0) {
        frame = Buffer.from(frame)
        frame[4] |= 0x02
        this.mended++
        f = describe(frame, this.version)
      }
      account(this.stats.out, f)
      if (f.type === 'RST_STREAM' || ((f.type === 'DATA' || f.type === 'SYN_REPLY') && (f.flags & 1))) {
        if (this.open.delete(f.id) && this.open.size === 0) this.emit('idle')
      }
      if (this.trace) process.stderr.write(`${this.label}> ${traceLine('', f).trim()}\n`)
      return frame
    })

    sock.on('data', (chunk) => {
      const frames = this.inSplit.feed(chunk)
      if (frames.length === 0) return
      if (!this.push(frames.length === 1 ? frames[0] : Buffer.concat(frames))) sock.pause()
    })
    sock.on('end', () => this.push(null))
    sock.on('error', (err) => this.emit('error', err))
    sock.on('close', (hadError) => {
      this.sockClosed = true
      this.emit('close', hadError)
    })
  }

  _read () {
    this.sock.resume()
  }

  _write (chunk, enc, callback) {
    const frames = this.outSplit.feed(chunk)
    if (frames.length === 0) return callback()
    if (this.sock.destroyed || this.sock.writableEnded) return callback()
    this.sock.write(frames.length === 1 ? frames[0] : Buffer.concat(frames), () => callback())
  }

  _final (callback) {
    if (!this.sock.destroyed) this.sock.end()
    callback()
  }

  _destroy (err, callback) {
    this.sock.destroy()
    callback(err)
  }

  // spdy-transport ends a connection with destroySoon() after GOAWAY.
  destroySoon () {
    this.end()
  }

  setNoDelay (v) { this.sock.setNoDelay(v) }
  setTimeout (ms, cb) { this.sock.setTimeout(ms, cb) }
}

module.exports = { TapSocket, describe, RST_CODES, GOAWAY_CODES }

// spdy-transport closes a connection that has sent or received GOAWAY as
// soon as its last stream closes, and in doing so discards the frames still
// queued in its framer.  On SPDY/3.1 the final empty DATA frame with FIN of
// a response waits for a positive connection send window (although an empty
// frame uses none), so when the last stream closes with its FIN still
// waiting, the FIN is lost and the other side sees that stream cut short.
// Hold the teardown until the framer has nothing waiting for window and has
// had a moment to write what it holds (at most 5 s).
function deferGoawayTeardown (conn) {
  const teardown = conn._onStreamDrain
  conn._onStreamDrain = function (err) {
    const state = conn._spdyState
    const started = Date.now()
    const poll = () => {
      const waiting = state.window.send._refillQueue.length
      if (waiting > 0 && Date.now() - started < 5000) return setTimeout(poll, 10)
      setTimeout(() => teardown.call(conn, err), 30)
    }
    poll()
  }
}

module.exports.deferGoawayTeardown = deferGoawayTeardown

// spdy-transport stops reading as soon as it receives GOAWAY while no stream
// is open.  A stream counts as closed once its final empty DATA frame with
// FIN is queued, and on SPDY/3.1 that frame may still wait for connection
// window: the WINDOW_UPDATE that would free it is then never read, and the
// FIN is never sent.  On a server, act on a received GOAWAY only once every
// response has its FIN on the wire (the tap's 'idle').
function deferGoawayReceipt (conn, tap) {
  const handle = conn._handleGoaway
  conn._handleGoaway = function (frame) {
    if (tap.open.size === 0) return handle.call(conn, frame)
    tap.once('idle', () => handle.call(conn, frame))
  }
}

module.exports.deferGoawayReceipt = deferGoawayReceipt
