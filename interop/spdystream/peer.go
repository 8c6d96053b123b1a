// SPDX-License-Identifier: MIT

// A client of quilex-kube-stream built on the Go SPDY stream library that
// container tooling uses (github.com/moby/spdystream), opening streams the
// way kubectl's port-forward and exec do: an HTTP/1.1 upgrade to SPDY/3.1,
// then one stream per channel, told apart by the streamtype header.
//
// A tap under the library decodes the frames of both directions, so the
// run also records what the library does on the wire.
//
//	peer -addr 127.0.0.1:PORT
//	peer -echo -addr 127.0.0.1:PORT    (against examples/upgrade)
//	peer -server -addr 127.0.0.1:PORT  (against quilex-server, plain TCP)
//
// prints one "PASS name" or "FAIL name: why" line per case, the wire
// summary, then "N passed, N failed"; exits 1 when a case failed.
package main

import (
	"bufio"
	"bytes"
	"crypto/rand"
	"crypto/sha256"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/url"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/moby/spdystream"
)

var (
	addr = flag.String("addr", "", "server address (host:port, plain TCP)")
	echo = flag.Bool("echo", false, "run the echo cases (for examples/upgrade) instead")
	file = flag.Bool("server", false, "run the cases against quilex-server instead")
)

const caseTimeout = 60 * time.Second

// ---------------------------------------------------------------------------
// Wire tap

var frameNames = map[int]string{1: "SYN_STREAM", 2: "SYN_REPLY", 3: "RST_STREAM",
	4: "SETTINGS", 5: "NOOP", 6: "PING", 7: "GOAWAY", 8: "HEADERS", 9: "WINDOW_UPDATE",
	10: "CREDENTIAL"}

// direction decodes the SPDY frames of one direction of a connection.
type direction struct {
	mu          sync.Mutex
	buf         []byte
	calls       int // Write (or Read) calls that carried bytes
	frames      map[string]int
	versions    map[int]int
	maxData     int
	emptyFin    int // DATA frames with FIN and no payload
	synPriority map[int]int
	bytes       int
	firstCalls  []int // sizes of the first calls, to show how frames are cut
}

func newDirection() *direction {
	return &direction{frames: map[string]int{}, versions: map[int]int{}, synPriority: map[int]int{}}
}

func (d *direction) feed(p []byte) {
	d.mu.Lock()
	defer d.mu.Unlock()
	d.calls++
	d.bytes += len(p)
	if len(d.firstCalls) < 8 {
		d.firstCalls = append(d.firstCalls, len(p))
	}
	d.buf = append(d.buf, p...)
	for len(d.buf) >= 8 {
		length := int(d.buf[5])<<16 | int(d.buf[6])<<8 | int(d.buf[7])
		if len(d.buf) < 8+length {
			return
		}
		if d.buf[0]&0x80 != 0 {
			version := int(d.buf[0]&0x7f)<<8 | int(d.buf[1])
			typ := int(d.buf[2])<<8 | int(d.buf[3])
			name, ok := frameNames[typ]
			if !ok {
				name = "type " + strconv.Itoa(typ)
			}
			d.frames[name]++
			d.versions[version]++
			if typ == 1 && length >= 10 {
				d.synPriority[int(d.buf[16]>>5)]++
			}
		} else {
			d.frames["DATA"]++
			if length > d.maxData {
				d.maxData = length
			}
			if d.buf[4]&1 != 0 && length == 0 {
				d.emptyFin++
			}
		}
		d.buf = d.buf[8+length:]
	}
}

func (d *direction) summary() string {
	d.mu.Lock()
	defer d.mu.Unlock()
	var names []string
	for n := range d.frames {
		names = append(names, n)
	}
	sort.Strings(names)
	var parts []string
	for _, n := range names {
		parts = append(parts, fmt.Sprintf("%s %d", n, d.frames[n]))
	}
	var versions []string
	for v, n := range d.versions {
		versions = append(versions, fmt.Sprintf("v%d x%d", v, n))
	}
	sort.Strings(versions)
	var pri []string
	for p, n := range d.synPriority {
		pri = append(pri, fmt.Sprintf("%d x%d", p, n))
	}
	sort.Strings(pri)
	total := 0
	for _, n := range d.frames {
		total += n
	}
	return fmt.Sprintf("%s; control versions %s; largest DATA %d B; empty DATA+FIN %d; "+
		"SYN_STREAM priorities %s; %d bytes in %d calls for %d frames; first calls %v B",
		strings.Join(parts, ", "), strings.Join(versions, " "), d.maxData, d.emptyFin,
		strings.Join(pri, " "), d.bytes, d.calls, total, d.firstCalls)
}

func (d *direction) count(name string) int {
	d.mu.Lock()
	defer d.mu.Unlock()
	return d.frames[name]
}

var sent, received = newDirection(), newDirection()

// tapConn sits between the library and the socket.  Reads come first from
// what the HTTP response reader buffered past the 101 head: those bytes are
// the session's.
type tapConn struct {
	net.Conn
	r io.Reader
}

func (t *tapConn) Read(p []byte) (int, error) {
	n, err := t.r.Read(p)
	if n > 0 {
		received.feed(p[:n])
	}
	return n, err
}

func (t *tapConn) Write(p []byte) (int, error) {
	if len(p) > 0 {
		sent.feed(p)
	}
	return t.Conn.Write(p)
}

// ---------------------------------------------------------------------------
// Upgrade

func upgrade(path string, protocols []string) (*spdystream.Connection, string, error) {
	c, err := net.DialTimeout("tcp", *addr, 10*time.Second)
	if err != nil {
		return nil, "", err
	}
	req := "POST " + path + " HTTP/1.1\r\nHost: " + *addr + "\r\n" +
		"Connection: Upgrade\r\nUpgrade: SPDY/3.1\r\n"
	for _, p := range protocols {
		req += "X-Stream-Protocol-Version: " + p + "\r\n"
	}
	req += "Content-Length: 0\r\n\r\n"
	if _, err := io.WriteString(c, req); err != nil {
		c.Close()
		return nil, "", err
	}
	br := bufio.NewReader(c)
	resp, err := http.ReadResponse(br, nil)
	if err != nil {
		c.Close()
		return nil, "", err
	}
	if resp.StatusCode != http.StatusSwitchingProtocols ||
		!strings.EqualFold(resp.Header.Get("Upgrade"), "SPDY/3.1") {
		c.Close()
		return nil, "", fmt.Errorf("upgrade answered %s", resp.Status)
	}
	sc, err := spdystream.NewConnection(&tapConn{Conn: c, r: br}, false)
	if err != nil {
		c.Close()
		return nil, "", err
	}
	go sc.Serve(spdystream.NoOpStreamHandler)
	return sc, resp.Header.Get("X-Stream-Protocol-Version"), nil
}

// stream opens a stream and waits for its SYN_REPLY, as kubectl does.
func stream(sc *spdystream.Connection, h http.Header) (*spdystream.Stream, error) {
	s, err := sc.CreateStream(h, nil, false)
	if err != nil {
		return nil, err
	}
	if err := s.WaitTimeout(caseTimeout); err != nil {
		return nil, err
	}
	return s, nil
}

// ---------------------------------------------------------------------------
// quilex-server

// A POST to quilex-server's echo over plain TCP, read back the way most
// spdystream clients read a response: Read until EOF, never ReceiveHeader.
// The library hands a HEADERS frame over an unbuffered channel and handles
// nothing more on that stream until the application takes it, so fields
// sent after the body would keep the FIN from ever arriving.  The body
// stays within the 64 KiB window the library never reopens.  (The library
// keeps a SYN_REPLY's fields to itself: the echoed bytes are the check.)
func caseServerEcho() error {
	c, err := net.DialTimeout("tcp", *addr, 10*time.Second)
	if err != nil {
		return err
	}
	sc, err := spdystream.NewConnection(&tapConn{Conn: c, r: bufio.NewReader(c)}, false)
	if err != nil {
		c.Close()
		return err
	}
	go sc.Serve(spdystream.NoOpStreamHandler)
	defer sc.Close()
	h := http.Header{}
	h.Set(":method", "POST")
	h.Set(":path", "/echo")
	h.Set(":version", "HTTP/1.1")
	h.Set(":host", *addr)
	h.Set(":scheme", "http")
	h.Set("content-type", "application/octet-stream")
	s, err := stream(sc, h)
	if err != nil {
		return err
	}
	payload := random(60000)
	if _, err := s.Write(payload); err != nil {
		return err
	}
	if err := s.Close(); err != nil {
		return err
	}
	type result struct {
		b   []byte
		err error
	}
	got := make(chan result, 1)
	go func() {
		b, err := io.ReadAll(s)
		got <- result{b, err}
	}()
	select {
	case r := <-got:
		if r.err != nil {
			return r.err
		}
		if sha256.Sum256(r.b) != sha256.Sum256(payload) {
			return fmt.Errorf("echo of %d bytes came back as %d different bytes", len(payload), len(r.b))
		}
		return nil
	case <-time.After(10 * time.Second):
		return errors.New("the echo never ended (a trailing HEADERS frame?)")
	}
}

// ---------------------------------------------------------------------------
// port-forward

// echoServer answers every connection with what it sent, then closes.
func echoServer() (int, func()) {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	go func() {
		for {
			c, err := l.Accept()
			if err != nil {
				return
			}
			go func() {
				io.Copy(c, c)
				c.Close()
			}()
		}
	}()
	return l.Addr().(*net.TCPAddr).Port, func() { l.Close() }
}

func deadPort() int {
	l, _ := net.Listen("tcp", "127.0.0.1:0")
	port := l.Addr().(*net.TCPAddr).Port
	l.Close()
	return port
}

type forwardResult struct {
	echoed   []byte
	errorMsg string
}

var requestIDs struct {
	sync.Mutex
	next int
}

// forward does what kubectl does for one local connection: an error stream
// (closed for writing at once, read to its end), then a data stream that
// carries payload, written in chunks of chunk bytes (each one DATA frame),
// and is closed for writing after it.
func forward(sc *spdystream.Connection, port int, payload []byte, chunk int) (forwardResult, error) {
	requestIDs.Lock()
	id := requestIDs.next
	requestIDs.next++
	requestIDs.Unlock()
	h := http.Header{}
	h.Set("streamtype", "error")
	h.Set("port", strconv.Itoa(port))
	h.Set("requestid", strconv.Itoa(id))
	es, err := stream(sc, h)
	if err != nil {
		return forwardResult{}, fmt.Errorf("error stream: %v", err)
	}
	es.Close()
	errc := make(chan []byte, 1)
	go func() {
		b, _ := io.ReadAll(es)
		errc <- b
	}()
	h.Set("streamtype", "data")
	ds, err := stream(sc, h)
	if err != nil {
		return forwardResult{}, fmt.Errorf("data stream: %v", err)
	}
	go func() {
		for off := 0; off < len(payload); off += chunk {
			end := off + chunk
			if end > len(payload) {
				end = len(payload)
			}
			if _, err := ds.Write(payload[off:end]); err != nil {
				break
			}
		}
		ds.Close()
	}()
	echoed, _ := io.ReadAll(ds)
	var msg []byte
	select {
	case msg = <-errc:
	case <-time.After(caseTimeout):
		return forwardResult{}, errors.New("the error stream did not end")
	}
	return forwardResult{echoed: echoed, errorMsg: string(msg)}, nil
}

func random(n int) []byte {
	b := make([]byte, n)
	rand.Read(b)
	return b
}

func checkEcho(r forwardResult, payload []byte) error {
	if r.errorMsg != "" {
		return fmt.Errorf("error stream: %q", r.errorMsg)
	}
	if sha256.Sum256(r.echoed) != sha256.Sum256(payload) {
		return fmt.Errorf("echo of %d bytes came back as %d different bytes", len(payload), len(r.echoed))
	}
	return nil
}

func caseOneForward() error {
	port, stop := echoServer()
	defer stop()
	sc, proto, err := upgrade("/api/v1/namespaces/default/pods/foo/portforward",
		[]string{"portforward.k8s.io"})
	if err != nil {
		return err
	}
	defer sc.Close()
	if proto != "portforward.k8s.io" {
		return fmt.Errorf("negotiated %q", proto)
	}
	// Frames of 256 KiB, four times the window a SPDY/3 peer starts with.
	payload := random(4 << 20)
	r, err := forward(sc, port, payload, 256<<10)
	if err != nil {
		return err
	}
	return checkEcho(r, payload)
}

func caseConcurrentForwards() error {
	port, stop := echoServer()
	defer stop()
	sc, _, err := upgrade("/api/v1/namespaces/default/pods/foo/portforward",
		[]string{"portforward.k8s.io"})
	if err != nil {
		return err
	}
	defer sc.Close()
	var wg sync.WaitGroup
	errs := make(chan error, 20)
	for i := 0; i < 20; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			payload := random(1 << 20)
			r, err := forward(sc, port, payload, 32<<10)
			if err == nil {
				err = checkEcho(r, payload)
			}
			if err != nil {
				errs <- err
			}
		}()
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		return err
	}
	return nil
}

func caseRefusedPort() error {
	port, stop := echoServer()
	defer stop()
	sc, _, err := upgrade("/api/v1/namespaces/default/pods/foo/portforward",
		[]string{"portforward.k8s.io"})
	if err != nil {
		return err
	}
	defer sc.Close()
	payload := random(8 << 20)
	good := make(chan error, 1)
	go func() {
		r, err := forward(sc, port, payload, 64<<10)
		if err == nil {
			err = checkEcho(r, payload)
		}
		good <- err
	}()
	r, err := forward(sc, deadPort(), []byte("GET / HTTP/1.0\r\n\r\n"), 4096)
	if err != nil {
		return err
	}
	if !strings.Contains(strings.ToLower(r.errorMsg), "connection refused") || len(r.echoed) != 0 {
		return fmt.Errorf("refused port: error %q, %d data bytes", r.errorMsg, len(r.echoed))
	}
	// The same connection goes on: the big transfer, and one more after.
	if err := <-good; err != nil {
		return fmt.Errorf("the other forwarding: %v", err)
	}
	more := random(100000)
	r, err = forward(sc, port, more, 4096)
	if err != nil {
		return err
	}
	return checkEcho(r, more)
}

// ---------------------------------------------------------------------------
// exec

type status struct {
	Status  string `json:"status"`
	Reason  string `json:"reason"`
	Message string `json:"message"`
	Details struct {
		Causes []struct {
			Reason  string `json:"reason"`
			Message string `json:"message"`
		} `json:"causes"`
	} `json:"details"`
}

func caseExec() error {
	q := url.Values{}
	for _, c := range []string{"sh", "-c", "sha256sum; echo done >&2; exit 3"} {
		q.Add("command", c)
	}
	q.Set("stdin", "true")
	q.Set("stdout", "true")
	q.Set("stderr", "true")
	sc, proto, err := upgrade("/api/v1/namespaces/default/pods/foo/exec?"+q.Encode(),
		[]string{"v5.channel.k8s.io, v4.channel.k8s.io, v3.channel.k8s.io, v2.channel.k8s.io, channel.k8s.io"})
	if err != nil {
		return err
	}
	defer sc.Close()
	if proto != "v4.channel.k8s.io" {
		return fmt.Errorf("negotiated %q", proto)
	}
	open := func(t string) (*spdystream.Stream, error) {
		h := http.Header{}
		h.Set("streamtype", t)
		return stream(sc, h)
	}
	es, err := open("error")
	if err != nil {
		return err
	}
	in, err := open("stdin")
	if err != nil {
		return err
	}
	out, err := open("stdout")
	if err != nil {
		return err
	}
	serr, err := open("stderr")
	if err != nil {
		return err
	}
	payload := random(3 << 20)
	go func() {
		for off := 0; off < len(payload); off += 256 << 10 {
			end := off + 256<<10
			if end > len(payload) {
				end = len(payload)
			}
			in.Write(payload[off:end])
		}
		in.Close()
	}()
	var stdout, stderr []byte
	var wg sync.WaitGroup
	wg.Add(2)
	go func() { defer wg.Done(); stdout, _ = io.ReadAll(out) }()
	go func() { defer wg.Done(); stderr, _ = io.ReadAll(serr) }()
	doc, _ := io.ReadAll(es)
	wg.Wait()
	sum := sha256.Sum256(payload)
	if !bytes.HasPrefix(stdout, []byte(fmt.Sprintf("%x", sum))) {
		return fmt.Errorf("stdout %q", stdout)
	}
	if string(stderr) != "done\n" {
		return fmt.Errorf("stderr %q", stderr)
	}
	var st status
	if err := json.Unmarshal(doc, &st); err != nil {
		return fmt.Errorf("error stream %q: %v", doc, err)
	}
	if st.Status != "Failure" || st.Reason != "NonZeroExitCode" || len(st.Details.Causes) != 1 ||
		st.Details.Causes[0].Reason != "ExitCode" || st.Details.Causes[0].Message != "3" {
		return fmt.Errorf("status %s", doc)
	}
	return nil
}

// What the server sent must be what this library knows: no SETTINGS, no
// WINDOW_UPDATE (it would drop them), no frame types outside SPDY/3 (it
// would stop reading), version 3 framing only.
func caseNothingUnknownFromServer() error {
	received.mu.Lock()
	defer received.mu.Unlock()
	for name, n := range received.frames {
		switch name {
		case "SYN_REPLY", "DATA", "RST_STREAM", "PING", "GOAWAY", "HEADERS":
		default:
			return fmt.Errorf("the server sent %d %s", n, name)
		}
	}
	for v := range received.versions {
		if v != 3 {
			return fmt.Errorf("the server sent version %d frames", v)
		}
	}
	return nil
}

// Streams with nothing but a header of our own, each echoed whole by the
// upgrade example.
func caseEcho() error {
	sc, _, err := upgrade("/echo", nil)
	if err != nil {
		return err
	}
	defer sc.Close()
	var wg sync.WaitGroup
	errs := make(chan error, 3)
	for i := 0; i < 3; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			h := http.Header{}
			h.Set("streamtype", "echo")
			s, err := stream(sc, h)
			if err != nil {
				errs <- err
				return
			}
			payload := random(300000 + i)
			go func() {
				for off := 0; off < len(payload); off += 256 << 10 {
					end := off + 256<<10
					if end > len(payload) {
						end = len(payload)
					}
					s.Write(payload[off:end])
				}
				s.Close()
			}()
			back, _ := io.ReadAll(s)
			if !bytes.Equal(back, payload) {
				errs <- fmt.Errorf("stream %d: %d bytes back of %d", i, len(back), len(payload))
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		return err
	}
	return nil
}

type peerCase struct {
	name string
	fn   func() error
}

func main() {
	flag.Parse()
	if *addr == "" {
		fmt.Fprintln(os.Stderr, "usage: peer [-echo|-server] -addr HOST:PORT")
		os.Exit(2)
	}
	cases := []peerCase{
		{"port-forward: one connection, 4 MiB each way in 256 KiB frames", caseOneForward},
		{"port-forward: 20 connections at once, 1 MiB each way", caseConcurrentForwards},
		{"port-forward: refused port reported, the same connection goes on", caseRefusedPort},
		{"exec: 3 MiB of stdin, stdout, stderr, exit code 3 in the v4 Status", caseExec},
		{"wire: nothing from the server that this library does not know", caseNothingUnknownFromServer},
	}
	if *file {
		cases = []peerCase{
			{"quilex-server: POST echoed, read to its end without ReceiveHeader", caseServerEcho},
		}
	}
	if *echo {
		cases = []peerCase{
			{"upgrade example: three streams echoed, 300 KB each in 256 KiB frames", caseEcho},
			{"wire: nothing from the server that this library does not know", caseNothingUnknownFromServer},
		}
	}
	passed, failed := 0, 0
	for _, c := range cases {
		done := make(chan error, 1)
		go func() { done <- c.fn() }()
		var err error
		select {
		case err = <-done:
		case <-time.After(2 * caseTimeout):
			err = errors.New("timed out")
		}
		if err != nil {
			failed++
			fmt.Printf("FAIL %s: %v\n", c.name, err)
		} else {
			passed++
			fmt.Printf("PASS %s\n", c.name)
		}
	}
	fmt.Printf("wire: peer sent: %s\n", sent.summary())
	fmt.Printf("wire: peer received: %s\n", received.summary())
	fmt.Printf("%d passed, %d failed\n", passed, failed)
	if failed > 0 {
		os.Exit(1)
	}
}
