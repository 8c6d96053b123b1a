#!/usr/bin/env node
// SPDX-License-Identifier: MIT
'use strict'
// An HTTP/1.1 backend for the reverse-proxy tests, on node's own http
// module: the behaviours nginx has no stock directive for.
//
//   node proxy_backend.js PORT_FILE
//
//   POST /echo          the request body back, streamed as it arrives
//                       (chunked); the client compares the bytes
//   POST /hold?ms=N     reads nothing of the body for N ms, then answers
//                       its byte count and SHA-256 as JSON
//   GET  /slow?ms=N     the head only after N ms
//   GET  /chunked       five chunks of 1000 bytes, 20 ms apart
//   GET  /cut           content-length 100000, 1000 bytes, then the socket
//                       is destroyed
//   GET  /headers       the request line and headers as JSON, a response
//                       with two Set-Cookie values and a hop-by-hop header
//   GET  /associated    a page with X-Associated-Content naming /slow-body,
//                       its body finished after a second
//   GET  /slow-body     the head at once, 5 body bytes a second later
//   GET  /mixed-pushes  a page whose Link header names a resource that is
//                       there (/big?n=1000), one that is not (/no-such),
//                       and one whose head comes too late (/slow?ms=5000)
//   GET  /big?n=N       N bytes of a fixed pattern (content-length)
//   GET  /count         how many requests and connections were seen, and
//                       how many other connections are open now
//
// The port it listens on (chosen by the system) is written to PORT_FILE.
const crypto = require('crypto')
const http = require('http')
const fs = require('fs')

let requests = 0
let connections = 0
let open = 0

function pattern (n) {
  const b = Buffer.alloc(n)
  for (let i = 0; i < n; i++) b[i] = (i * 7 + (i >> 8)) & 0xff
  return b
}

const server = http.createServer((req, res) => {
  requests++
  const url = new URL(req.url, 'http://backend')
  if (url.pathname === '/echo' && req.method === 'POST') {
    res.writeHead(200, { 'content-type': req.headers['content-type'] || 'application/octet-stream' })
    req.pipe(res)
    return
  }
  if (url.pathname === '/hold' && req.method === 'POST') {
    req.pause()
    setTimeout(() => {
      const hash = crypto.createHash('sha256')
      let bytes = 0
      req.on('data', (d) => { hash.update(d); bytes += d.length })
      req.on('end', () => {
        const body = JSON.stringify({ bytes, sha256: hash.digest('hex') })
        res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) })
        res.end(body)
      })
      req.resume()
    }, Number(url.searchParams.get('ms') || '1000'))
    return
  }
  // Anything else: drain a body that came along, then answer.
  req.resume()
  req.on('end', () => {
    switch (url.pathname) {
      case '/slow': {
        const ms = Number(url.searchParams.get('ms') || '1000')
        const t = setTimeout(() => { res.writeHead(200, { 'content-length': 5 }); res.end('late\n') }, ms)
        res.on('close', () => clearTimeout(t))
        return
      }
      case '/chunked': {
        res.writeHead(200, { 'content-type': 'text/plain' })
        let i = 0
        const next = () => {
          if (i === 5) { res.end(); return }
          res.write(Buffer.alloc(1000, 0x61 + i))
          i++
          setTimeout(next, 20)
        }
        next()
        return
      }
      case '/cut': {
        res.writeHead(200, { 'content-length': 100000 })
        res.write(Buffer.alloc(1000, 0x78), () => setTimeout(() => req.socket.destroy(), 50))
        return
      }
      case '/headers': {
        const body = JSON.stringify({ method: req.method, url: req.url, httpVersion: req.httpVersion, headers: req.headers, raw: req.rawHeaders })
        res.setHeader('set-cookie', ['a=1', 'b=2'])
        res.setHeader('connection', 'keep-alive, x-hop')
        res.setHeader('x-hop', 'must not pass')
        res.setHeader('content-type', 'application/json')
        res.setHeader('content-length', Buffer.byteLength(body))
        res.end(body)
        return
      }
      case '/associated': {
        // The body takes a second, so a client can cancel the request (and
        // with it the push) while both are under way.
        res.writeHead(200, { 'content-type': 'text/html', 'x-associated-content': '"/slow-body"' })
        res.write('<html>associated')
        const t = setTimeout(() => res.end('</html>\n'), 1000)
        res.on('close', () => clearTimeout(t))
        return
      }
      case '/mixed-pushes': {
        const body = '<html>mixed</html>\n'
        res.writeHead(200, {
          'content-type': 'text/html',
          'content-length': Buffer.byteLength(body),
          link: '</big?n=1000>; rel=preload, </no-such>; rel=preload, </slow?ms=5000>; rel=preload'
        })
        res.end(body)
        return
      }
      case '/slow-body': {
        // The head at once, the body a second later.
        res.writeHead(200, { 'content-type': 'text/plain', 'content-length': 5 })
        res.flushHeaders()
        const t = setTimeout(() => res.end('slow\n'), 1000)
        res.on('close', () => clearTimeout(t))
        return
      }
      case '/big': {
        const n = Number(url.searchParams.get('n') || '1048576')
        res.writeHead(200, { 'content-length': n, 'content-type': 'application/octet-stream' })
        res.end(pattern(n))
        return
      }
      case '/count': {
        const body = JSON.stringify({ requests, connections, open: open - 1 })
        res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) })
        res.end(body)
        return
      }
      default:
        res.writeHead(404, { 'content-type': 'text/plain', 'content-length': 10 })
        res.end('not here\n\n')
    }
  })
})
server.on('connection', (socket) => {
  connections++
  open++
  socket.on('close', () => { open-- })
})
server.keepAliveTimeout = 60000
server.listen(0, '127.0.0.1', () => {
  const tmp = process.argv[2] + '.tmp'
  fs.writeFileSync(tmp, String(server.address().port) + '\n')
  fs.renameSync(tmp, process.argv[2])
})
process.on('SIGTERM', () => process.exit(0))
