// SPDX-License-Identifier: MIT
//
// A SPDY client and server of our own on Netty's public SPDY API
// (io.netty.handler.codec.spdy: SpdyFrameCodec and Netty's own
// SpdySessionHandler, which keeps the windows), run against quilex-get and
// quilex-server.  One JVM per role, every case inside it:
//
//   java NettyPeer get --get PATH            Netty servers, quilex-get as client
//   java NettyPeer server --server PATH      quilex-server, the Netty client
//   java NettyPeer serve --port-file F       Netty servers alone (by hand)
//
// prints one "PASS name" or "FAIL name: why" line per case, then
// "N passed, N failed"; exits 1 when a case failed.
//
// Netty 4.1 speaks SPDY/3.1 only: its session handler always keeps a
// connection window.  Our "spdy/3" peer is the same stack with that window
// taken out by a small handler between the codec and the session handler
// (Spdy3Shim): it hands the session handler one connection WINDOW_UPDATE
// to 2^31-1 at the start, so sending is limited by stream windows alone,
// and drops the connection WINDOW_UPDATEs the session handler writes.  On
// the wire that is SPDY/3: framing version 3, stream windows only.
//
// Bodies are generated from their size (the same function as
// interop/lib/body.js), so every byte of one depends on its offset.

import io.netty.bootstrap.Bootstrap;
import io.netty.bootstrap.ServerBootstrap;
import io.netty.buffer.ByteBuf;
import io.netty.buffer.Unpooled;
import io.netty.channel.Channel;
import io.netty.channel.ChannelDuplexHandler;
import io.netty.channel.ChannelHandlerContext;
import io.netty.channel.ChannelInboundHandlerAdapter;
import io.netty.channel.ChannelInitializer;
import io.netty.channel.ChannelOption;
import io.netty.channel.ChannelPromise;
import io.netty.channel.EventLoopGroup;
import io.netty.channel.nio.NioEventLoopGroup;
import io.netty.channel.socket.SocketChannel;
import io.netty.channel.socket.nio.NioServerSocketChannel;
import io.netty.channel.socket.nio.NioSocketChannel;
import io.netty.handler.codec.spdy.DefaultSpdyDataFrame;
import io.netty.handler.codec.spdy.DefaultSpdyGoAwayFrame;
import io.netty.handler.codec.spdy.DefaultSpdySettingsFrame;
import io.netty.handler.codec.spdy.DefaultSpdySynReplyFrame;
import io.netty.handler.codec.spdy.DefaultSpdySynStreamFrame;
import io.netty.handler.codec.spdy.DefaultSpdyWindowUpdateFrame;
import io.netty.handler.codec.spdy.SpdyDataFrame;
import io.netty.handler.codec.spdy.SpdyFrameCodec;
import io.netty.handler.codec.spdy.SpdyGoAwayFrame;
import io.netty.handler.codec.spdy.SpdyHeaders;
import io.netty.handler.codec.spdy.SpdyHeadersFrame;
import io.netty.handler.codec.spdy.SpdyPingFrame;
import io.netty.handler.codec.spdy.SpdyRstStreamFrame;
import io.netty.handler.codec.spdy.SpdySessionHandler;
import io.netty.handler.codec.spdy.SpdySettingsFrame;
import io.netty.handler.codec.spdy.SpdySynReplyFrame;
import io.netty.handler.codec.spdy.SpdySynStreamFrame;
import io.netty.handler.codec.spdy.SpdyVersion;
import io.netty.handler.codec.spdy.SpdyWindowUpdateFrame;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

public final class NettyPeer {
  static final int CASE_SECONDS = 40;
  static final String[] VERSIONS = {"spdy/3", "spdy/3.1"};

  // ---- bodies -------------------------------------------------------------

  static final Map<Integer, byte[]> BODIES = new ConcurrentHashMap<>();

  // xorshift32 seeded with the size, one big-endian word per four bytes;
  // the tail bytes are (i * 131 + size) & 0xff.
  static byte[] body(int size) {
    return BODIES.computeIfAbsent(size, n -> {
      byte[] b = new byte[n];
      int x = n ^ 0x9e3779b9;
      if (x == 0) x = 1;
      int i = 0;
      for (; i + 4 <= n; i += 4) {
        x ^= x << 13;
        x ^= x >>> 17;
        x ^= x << 5;
        b[i] = (byte) (x >>> 24);
        b[i + 1] = (byte) (x >>> 16);
        b[i + 2] = (byte) (x >>> 8);
        b[i + 3] = (byte) x;
      }
      for (; i < n; i++) b[i] = (byte) ((i * 131 + n) & 0xff);
      return b;
    });
  }

  static String hex(byte[] d) {
    StringBuilder s = new StringBuilder();
    for (byte b : d) s.append(String.format("%02x", b & 0xff));
    return s.toString();
  }

  static MessageDigest sha256() {
    try {
      return MessageDigest.getInstance("SHA-256");
    } catch (Exception e) {
      throw new IllegalStateException(e);
    }
  }

  static String sha(byte[] b) {
    return hex(sha256().digest(b));
  }

  // ---- the SPDY/3 shim ----------------------------------------------------

  // Between SpdyFrameCodec and SpdySessionHandler.  SPDY/3 has no
  // connection window: the session handler is given the largest one once,
  // and what it writes for the connection is not sent.  For SPDY/3.1 a
  // client may widen the connection window before its first request, as
  // browsers do (Netty's session handler itself widens it only once DATA
  // arrives): connWindow > 65536 sends that WINDOW_UPDATE at the start.
  static final class Spdy3Shim extends ChannelDuplexHandler {
    final boolean spdy3;
    final int connWindow;

    Spdy3Shim(boolean spdy3, int connWindow) {
      this.spdy3 = spdy3;
      this.connWindow = connWindow;
    }

    @Override
    public void channelActive(ChannelHandlerContext ctx) throws Exception {
      super.channelActive(ctx);
      if (spdy3) {
        ctx.fireChannelRead(new DefaultSpdyWindowUpdateFrame(0, Integer.MAX_VALUE - 65536));
      } else if (connWindow > 65536) {
        ctx.writeAndFlush(new DefaultSpdyWindowUpdateFrame(0, connWindow - 65536));
      }
    }

    @Override
    public void write(ChannelHandlerContext ctx, Object msg, ChannelPromise promise)
        throws Exception {
      if (spdy3 && msg instanceof SpdyWindowUpdateFrame
          && ((SpdyWindowUpdateFrame) msg).streamId() == 0) {
        promise.setSuccess();
        return;
      }
      super.write(ctx, msg, promise);
    }
  }

  static void addSpdy(Channel ch, String version, boolean server, int connWindow,
                      ChannelInboundHandlerAdapter app) {
    SpdySessionHandler session = new SpdySessionHandler(SpdyVersion.SPDY_3_1, server);
    if (connWindow > 0) session.setSessionReceiveWindowSize(connWindow);
    ch.pipeline().addLast(new SpdyFrameCodec(SpdyVersion.SPDY_3_1),
        new Spdy3Shim(version.equals("spdy/3"), server ? 0 : connWindow), session, app);
  }

  // ---- the server ---------------------------------------------------------

  // GET /bytes/N[?frame=K]: N generated bytes in DATA frames of K bytes
  // (default 16384), all written at once: the session handler holds back
  // what the windows do not allow yet.  POST (any path): the body is
  // echoed back as it arrives.  Anything else: 404.
  static final class ServerApp extends ChannelInboundHandlerAdapter {
    final Map<Integer, Boolean> echoing = new HashMap<>();

    @Override
    public void channelRead(ChannelHandlerContext ctx, Object msg) {
      try {
        if (msg instanceof SpdySynStreamFrame) {
          synStream(ctx, (SpdySynStreamFrame) msg);
        } else if (msg instanceof SpdyDataFrame) {
          SpdyDataFrame d = (SpdyDataFrame) msg;
          if (echoing.containsKey(d.streamId())) {
            DefaultSpdyDataFrame out = new DefaultSpdyDataFrame(d.streamId(),
                Unpooled.copiedBuffer(d.content()));
            out.setLast(d.isLast());
            if (d.isLast()) echoing.remove(d.streamId());
            ctx.writeAndFlush(out);
          }
        }
      } finally {
        io.netty.util.ReferenceCountUtil.release(msg);
      }
    }

    void synStream(ChannelHandlerContext ctx, SpdySynStreamFrame f) {
      int id = f.streamId();
      String method = f.headers().getAsString(":method");
      String path = f.headers().getAsString(":path");
      if (path == null) path = "";
      DefaultSpdySynReplyFrame reply = new DefaultSpdySynReplyFrame(id);
      reply.headers().set(":version", "HTTP/1.1");
      if ("POST".equals(method) && !f.isLast()) {
        reply.headers().set(":status", "200 OK");
        echoing.put(id, true);
        ctx.writeAndFlush(reply);
        return;
      }
      Matcher m = Pattern.compile("/bytes/(\\d+)(?:\\?frame=(\\d+))?(?:&ahead=(\\d+))?").matcher(path);
      if (!"GET".equals(method) || !m.matches()) {
        reply.headers().set(":status", "404 Not Found");
        reply.setLast(true);
        ctx.writeAndFlush(reply);
        return;
      }
      int n = Integer.parseInt(m.group(1));
      int frame = m.group(2) != null ? Integer.parseInt(m.group(2)) : 16384;
      int ahead = m.group(3) != null ? Integer.parseInt(m.group(3)) : 0;
      reply.headers().set(":status", "200 OK");
      reply.headers().set("content-length", Integer.toString(n));
      reply.setLast(n == 0);
      ctx.write(reply);
      byte[] b = body(n);
      if (ahead > 0) {
        ctx.flush();
        new Paced(ctx, id, b, frame).start(ahead);
        return;
      }
      for (int off = 0; off < n; off += frame) {
        int len = Math.min(frame, n - off);
        DefaultSpdyDataFrame d = new DefaultSpdyDataFrame(id, Unpooled.wrappedBuffer(b, off, len));
        d.setLast(off + len == n);
        ctx.write(d);
      }
      ctx.flush();
    }

    // At most `ahead` frames written and not yet sent: the next is written
    // when one has gone out, as a streaming server does.
    static final class Paced {
      final ChannelHandlerContext ctx;
      final int id, frame;
      final byte[] b;
      int off = 0;

      Paced(ChannelHandlerContext ctx, int id, byte[] b, int frame) {
        this.ctx = ctx;
        this.id = id;
        this.b = b;
        this.frame = frame;
      }

      void start(int ahead) {
        for (int i = 0; i < ahead; ++i) next();
      }

      void next() {
        if (off >= b.length) return;
        int len = Math.min(frame, b.length - off);
        DefaultSpdyDataFrame d = new DefaultSpdyDataFrame(id, Unpooled.wrappedBuffer(b, off, len));
        off += len;
        d.setLast(off == b.length);
        ctx.writeAndFlush(d).addListener(f -> {
          if (f.isSuccess()) next();
        });
      }
    }

    @Override
    public void exceptionCaught(ChannelHandlerContext ctx, Throwable cause) {
      System.err.println("netty server: " + cause);
      ctx.close();
    }
  }

  static final class Servers {
    final EventLoopGroup group = new NioEventLoopGroup(1);
    final Map<String, Integer> ports = new HashMap<>();

    Servers() throws InterruptedException {
      for (String v : VERSIONS) {
        ServerBootstrap b = new ServerBootstrap().group(group)
            .channel(NioServerSocketChannel.class)
            .childOption(ChannelOption.TCP_NODELAY, true)
            .childHandler(new ChannelInitializer<SocketChannel>() {
              @Override
              protected void initChannel(SocketChannel ch) {
                addSpdy(ch, v, true, 0, new ServerApp());
              }
            });
        Channel ch = b.bind("127.0.0.1", 0).sync().channel();
        ports.put(v, ((InetSocketAddress) ch.localAddress()).getPort());
      }
    }

    void close() {
      group.shutdownGracefully(0, 1, TimeUnit.SECONDS);
    }
  }

  // ---- results ------------------------------------------------------------

  static int passed = 0, failed = 0;

  static String only = "";  // run only the cases whose names contain it

  static boolean wanted(String name) {
    return name.contains(only);
  }

  static void result(String name, String why) {
    if (why == null) {
      ++passed;
      System.out.println("PASS " + name);
    } else {
      ++failed;
      System.out.println("FAIL " + name + ": " + why);
    }
    System.out.flush();
  }

  static String run(List<String> cmd, Path log) throws IOException, InterruptedException {
    ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true)
        .redirectOutput(log.toFile());
    Process p = pb.start();
    if (!p.waitFor(CASE_SECONDS, TimeUnit.SECONDS)) {
      p.destroyForcibly();
      p.waitFor();
      return "timed out";
    }
    int rc = p.exitValue();
    return rc == 0 ? null : "exit status " + rc;
  }

  static final Pattern STATUS = Pattern.compile("\"status\":(\\d+)");
  static final Pattern SHA = Pattern.compile("\"sha256\":\"([0-9a-f]*)\"");
  static final Pattern BYTES = Pattern.compile("\"bytes\":(\\d+)");

  static String field(Pattern p, String line) {
    Matcher m = p.matcher(line);
    return m.find() ? m.group(1) : "";
  }

  // ---- quilex-get against the Netty servers -------------------------------

  static void getCases(String get, Path work) throws Exception {
    Servers s = new Servers();
    try {
      for (String v : VERSIONS) {
        String base = "http://127.0.0.1:" + s.ports.get(v);
        for (int n : new int[] {100, 1000000, 30000000}) {
          getCase(get, work, v, "get-" + n + "B", base, List.of(), new int[] {n}, "");
        }
        getCase(get, work, v, "get-30000000B-in-1MiB-frames", base, List.of(),
            new int[] {30000000}, "?frame=1048576");
        // A server that streams, keeping a few frames written ahead: Netty
        // sends a frame written while one WINDOW_UPDATE releases several
        // queued ones ahead of them (see interop/README.md), which quilex-get's
        // windows must not provoke.
        getCase(get, work, v, "get-30000000B-streamed-4-frames-ahead", base, List.of(),
            new int[] {30000000}, "?frame=16384&ahead=4");
        getCase(get, work, v, "get-30000000B-streamed-1MiB-frames-2-ahead", base, List.of(),
            new int[] {30000000}, "?frame=1048576&ahead=2");
        getCase(get, work, v, "get-30000000B-streamed-fixed-8MiB-window", base,
            List.of("--window", "8M"), new int[] {30000000}, "?frame=65536&ahead=16");
        int[] many = new int[100];
        java.util.Arrays.fill(many, 20000);
        getCase(get, work, v, "100-streams-at-once", base, List.of(), many, "");
        postCase(get, work, v, base, 3000000);
      }
    } finally {
      s.close();
    }
  }

  static void getCase(String get, Path work, String v, String name, String base,
                      List<String> extra, int[] sizes, String query) throws Exception {
    name = v + "/" + name;
    if (!wanted(name)) return;
    Path report = work.resolve("report");
    List<String> cmd = new ArrayList<>(List.of(get, "--proto", v, "-s", "--report",
        report.toString()));
    cmd.addAll(extra);
    for (int n : sizes) {
      cmd.add("-o");
      cmd.add("/dev/null");
      cmd.add(base + "/bytes/" + n + query);
    }
    Path log = work.resolve("get.log");
    String why = run(cmd, log);
    if (why == null) why = checkReport(report, sizes);
    if (why != null) why += tail(log);
    result(name, why);
  }

  static String checkReport(Path report, int[] sizes) throws IOException {
    List<String> lines = Files.readAllLines(report);
    if (lines.size() != sizes.length) return lines.size() + " report lines";
    for (int i = 0; i < sizes.length; ++i) {
      String l = lines.get(i);
      if (!field(STATUS, l).equals("200")) return "status " + field(STATUS, l);
      if (!field(SHA, l).equals(sha(body(sizes[i])))) {
        return "request " + i + ": " + field(BYTES, l) + " bytes of " + sizes[i]
            + ", wrong sha256";
      }
    }
    return null;
  }

  static void postCase(String get, Path work, String v, String base, int n) throws Exception {
    String name = v + "/post-" + n + "B-echoed";
    if (!wanted(name)) return;
    Path in = work.resolve("upload");
    Files.write(in, body(n));
    Path report = work.resolve("report");
    Path log = work.resolve("get.log");
    String why = run(List.of(get, "--proto", v, "-s", "--report", report.toString(), "-o",
        "/dev/null", "--data-binary", "@" + in, base + "/echo"), log);
    if (why == null) why = checkReport(report, new int[] {n});
    if (why != null) why += tail(log);
    result(name, why);
  }

  static String tail(Path log) {
    try {
      String s = Files.readString(log);
      s = s.strip();
      if (s.isEmpty()) return "";
      return " [" + (s.length() > 400 ? s.substring(s.length() - 400) : s).replace('\n', '|')
          + "]";
    } catch (IOException e) {
      return "";
    }
  }

  // ---- the Netty client against quilex-server -----------------------------

  static final class Response {
    int status;
    long bytes;
    MessageDigest md = sha256();
    Map<String, String> headers = new HashMap<>();
    String error;
    final CompletableFuture<Response> done = new CompletableFuture<>();

    String sha() {
      return hex(md.digest());
    }
  }

  static final class ClientApp extends ChannelInboundHandlerAdapter {
    final Map<Integer, Response> streams = new ConcurrentHashMap<>();

    @Override
    public void channelRead(ChannelHandlerContext ctx, Object msg) {
      try {
        if (msg instanceof SpdySynReplyFrame) {
          SpdySynReplyFrame f = (SpdySynReplyFrame) msg;
          Response r = streams.get(f.streamId());
          if (r == null) return;
          String st = f.headers().getAsString(":status");
          r.status = st == null ? 0 : Integer.parseInt(st.split(" ")[0]);
          headers(r, f.headers());
          if (f.isLast()) finish(f.streamId());
        } else if (msg instanceof SpdyHeadersFrame) {
          SpdyHeadersFrame f = (SpdyHeadersFrame) msg;
          Response r = streams.get(f.streamId());
          if (r == null) return;
          headers(r, f.headers());
          if (f.isLast()) finish(f.streamId());
        } else if (msg instanceof SpdyDataFrame) {
          SpdyDataFrame d = (SpdyDataFrame) msg;
          Response r = streams.get(d.streamId());
          if (r == null) return;
          ByteBuf c = d.content();
          r.bytes += c.readableBytes();
          r.md.update(c.nioBuffer());
          if (d.isLast()) finish(d.streamId());
        } else if (msg instanceof SpdyRstStreamFrame) {
          SpdyRstStreamFrame f = (SpdyRstStreamFrame) msg;
          fail(f.streamId(), "RST_STREAM " + f.status());
        } else if (msg instanceof SpdyGoAwayFrame) {
          SpdyGoAwayFrame g = (SpdyGoAwayFrame) msg;
          if (g.status().code() != 0) failAll("GOAWAY " + g.status());
        }
      } finally {
        io.netty.util.ReferenceCountUtil.release(msg);
      }
    }

    static void headers(Response r, SpdyHeaders h) {
      for (Map.Entry<String, String> e : (Iterable<Map.Entry<String, String>>) h::iteratorAsString) {
        r.headers.put(e.getKey(), e.getValue());
      }
    }

    void finish(int id) {
      Response r = streams.remove(id);
      if (r != null) r.done.complete(r);
    }

    void fail(int id, String why) {
      Response r = streams.remove(id);
      if (r != null) {
        r.error = why;
        r.done.complete(r);
      }
    }

    void failAll(String why) {
      for (Integer id : new ArrayList<>(streams.keySet())) fail(id, why);
    }

    @Override
    public void channelInactive(ChannelHandlerContext ctx) {
      failAll("connection closed");
    }

    @Override
    public void exceptionCaught(ChannelHandlerContext ctx, Throwable cause) {
      failAll("exception: " + cause);
      ctx.close();
    }
  }

  // One request: a GET of path, or a POST of body.
  static final class Req {
    final String path;
    final byte[] post;
    final Map<String, String> headers;

    Req(String path, byte[] post, Map<String, String> headers) {
      this.path = path;
      this.post = post;
      this.headers = headers;
    }
  }

  static final EventLoopGroup CLIENT_GROUP = new NioEventLoopGroup(1);

  // Opens a connection, sends every request at once and waits for all.
  // streamWindow: INITIAL_WINDOW_SIZE announced in SETTINGS (0: none);
  // connWindow (SPDY/3.1): the connection window the client keeps (0: 1 MiB,
  // -1: Netty's 64 KiB, widened only once DATA arrives).
  static List<Response> fetch(int port, String version, int streamWindow, int connWindow,
                              List<Req> reqs) throws Exception {
    ClientApp app = new ClientApp();
    // A SPDY/3.1 client widens the connection window before its first
    // request (1 MiB unless told), as browsers do and quilex-server reads
    // the version from; -1: Netty as it is, which widens it only once DATA
    // arrives.
    if (version.equals("spdy/3.1") && connWindow == 0) connWindow = 1 << 20;
    if (connWindow < 0) connWindow = 0;
    final int conn = connWindow;
    Bootstrap b = new Bootstrap().group(CLIENT_GROUP).channel(NioSocketChannel.class)
        .option(ChannelOption.TCP_NODELAY, true)
        .handler(new ChannelInitializer<SocketChannel>() {
          @Override
          protected void initChannel(SocketChannel ch) {
            addSpdy(ch, version, false, conn, app);
          }
        });
    Channel ch = b.connect("127.0.0.1", port).sync().channel();
    List<Response> out = new ArrayList<>();
    ch.eventLoop().submit(() -> {
      if (streamWindow > 0) {
        DefaultSpdySettingsFrame s = new DefaultSpdySettingsFrame();
        s.setValue(SpdySettingsFrame.SETTINGS_INITIAL_WINDOW_SIZE, streamWindow);
        ch.write(s);
      }
      int id = 1;
      for (Req q : reqs) {
        Response r = new Response();
        out.add(r);
        app.streams.put(id, r);
        DefaultSpdySynStreamFrame syn = new DefaultSpdySynStreamFrame(id, 0, (byte) 0);
        SpdyHeaders h = syn.headers();
        h.set(":method", q.post != null ? "POST" : "GET");
        h.set(":path", q.path);
        h.set(":version", "HTTP/1.1");
        h.set(":host", "127.0.0.1:" + port);
        h.set(":scheme", "http");
        for (Map.Entry<String, String> e : q.headers.entrySet()) h.set(e.getKey(), e.getValue());
        syn.setLast(q.post == null);
        ch.write(syn);
        if (q.post != null) {
          for (int off = 0; off < q.post.length; off += 65536) {
            int len = Math.min(65536, q.post.length - off);
            DefaultSpdyDataFrame d = new DefaultSpdyDataFrame(id,
                Unpooled.wrappedBuffer(q.post, off, len));
            d.setLast(off + len == q.post.length);
            ch.write(d);
          }
          if (q.post.length == 0) ch.write(new DefaultSpdyDataFrame(id).setLast(true));
        }
        id += 2;
      }
      ch.flush();
    }).sync();
    for (Response r : out) {
      try {
        r.done.get(CASE_SECONDS, TimeUnit.SECONDS);
      } catch (java.util.concurrent.TimeoutException e) {
        r.error = "timed out (" + r.bytes + " bytes so far)";
      }
    }
    ch.writeAndFlush(new DefaultSpdyGoAwayFrame(0)).await(5, TimeUnit.SECONDS);
    ch.close().await(5, TimeUnit.SECONDS);
    return out;
  }

  // The expected body of each request: sha256 and length.
  static String check(List<Response> rs, List<byte[]> want) {
    for (int i = 0; i < rs.size(); ++i) {
      Response r = rs.get(i);
      if (r.error != null) return "request " + i + ": " + r.error;
      if (r.status != 200) return "request " + i + ": status " + r.status;
      byte[] w = want.get(i);
      if (r.bytes != w.length || !r.sha().equals(sha(w))) {
        return "request " + i + ": " + r.bytes + " bytes of " + w.length + ", wrong sha256";
      }
    }
    return null;
  }

  static final class QuilexServer implements AutoCloseable {
    final Process p;
    final int port;
    final Path log;

    QuilexServer(String server, Path root, Path work, List<String> extra) throws Exception {
      Path portFile = work.resolve("server.port");
      Files.deleteIfExists(portFile);
      log = work.resolve("server.log");
      List<String> cmd = new ArrayList<>(List.of(server, "--no-tls", "--port", "0",
          "--port-file", portFile.toString(), "--workers", "1", "--root", root.toString()));
      if (System.getenv("NETTY_DEBUG") != null) cmd.add("-v");
      cmd.addAll(extra);
      p = new ProcessBuilder(cmd).redirectErrorStream(true).redirectOutput(log.toFile()).start();
      int got = 0;
      for (int i = 0; i < 400 && got == 0; ++i) {
        if (Files.exists(portFile)) {
          String s = Files.readString(portFile).strip();
          if (!s.isEmpty()) got = Integer.parseInt(s);
        }
        if (got == 0) {
          if (!p.isAlive()) break;
          Thread.sleep(25);
        }
      }
      if (got == 0) {
        p.destroyForcibly();
        throw new IOException("quilex-server did not start:" + tail(log));
      }
      port = got;
    }

    @Override
    public void close() throws Exception {
      p.destroy();
      if (!p.waitFor(10, TimeUnit.SECONDS)) p.destroyForcibly();
    }
  }

  static void serverCases(String server, Path work) throws Exception {
    Path root = work.resolve("root");
    Files.createDirectories(root);
    int[] sizes = {100, 1000000, 30000000, 20000};
    for (int n : sizes) Files.write(root.resolve("b" + n), body(n));
    // No --proto: quilex-server reads each client's version from its first
    // frames; the access log must name the version of every request.
    try (QuilexServer q = new QuilexServer(server, root, work, List.of())) {
      for (String v : VERSIONS) {
        long from = Files.size(q.log);
        clientCases(q, v, v);
        String name = v + "/every-request-served-as-" + v;
        if (wanted(name)) result(name, servedAs(q.log, from, v));
      }
      // Netty's session handler as it is sends no connection WINDOW_UPDATE
      // before DATA arrives: nothing tells its SPDY/3.1 from SPDY/3, and it
      // is served SPDY/3 (downloads work; see interop/README.md).
      long from = Files.size(q.log);
      clientCase(q, "spdy/3.1/no-early-connection-window-update/get-1000000B", "spdy/3.1", 0,
          -1, List.of(new Req("/b1000000", null, Map.of())), List.of(body(1000000)));
      String name = "spdy/3.1/no-early-connection-window-update/served-as-spdy/3";
      if (wanted(name)) result(name, servedAs(q.log, from, "spdy/3"));
    }
    // --proto forces the version: the same client frames, served as named.
    for (String v : VERSIONS) {
      try (QuilexServer q = new QuilexServer(server, root, work, List.of("--proto", v))) {
        clientCase(q, v + "/proto-forced/get-1000000B", v, 0, 0,
            List.of(new Req("/b1000000", null, Map.of())), List.of(body(1000000)));
      }
    }
  }

  // null when every access-log line after byte `from` names version v.
  static String servedAs(Path log, long from, String v) throws IOException {
    String text = Files.readString(log);
    text = text.substring((int) Math.min(from, text.length()));
    Matcher m = Pattern.compile(" (spdy/[0-9.]+) \"").matcher(text);
    int n = 0;
    while (m.find()) {
      ++n;
      if (!m.group(1).equals(v)) return "a request served as " + m.group(1);
    }
    return n > 0 ? null : "no request in the access log";
  }

  static void clientCases(QuilexServer q, String v, String label) throws Exception {
    for (int n : new int[] {100, 1000000, 30000000}) {
      clientCase(q, label + "/get-" + n + "B", v, 0, 0,
          List.of(new Req("/b" + n, null, Map.of())), List.of(body(n)));
    }
    // Netty's receive windows as it keeps them: 64 KiB per stream unless
    // SETTINGS say more; here 1 MiB per stream and 16 MiB for the connection.
    clientCase(q, label + "/get-30000000B-1MiB-window", v, 1 << 20, 16 << 20,
        List.of(new Req("/b30000000", null, Map.of())), List.of(body(30000000)));
    List<Req> many = new ArrayList<>();
    List<byte[]> want = new ArrayList<>();
    for (int i = 0; i < 100; ++i) {
      many.add(new Req("/b20000", null, Map.of()));
      want.add(body(20000));
    }
    clientCase(q, label + "/100-streams-at-once", v, 0, 0, many, want);
    byte[] up = body(3000000);
    clientCase(q, label + "/post-3000000B-echoed", v, 1 << 20, 4 << 20,
        List.of(new Req("/echo", up, Map.of("content-type", "application/octet-stream"))),
        List.of(up));
  }

  static void clientCase(QuilexServer q, String name, String v, int streamWindow,
                         int connWindow, List<Req> reqs, List<byte[]> want) {
    if (!wanted(name)) return;
    String why;
    try {
      why = check(fetch(q.port, v, streamWindow, connWindow, reqs), want);
    } catch (Exception e) {
      why = "exception: " + e;
    }
    if (why != null) {
      why += tail(q.log);
      if (System.getenv("NETTY_DEBUG") != null) {
        try {
          System.err.println(Files.readString(q.log));
        } catch (IOException e) {
          // nothing to show
        }
      }
    }
    result(name, why);
  }

  // ---- main ---------------------------------------------------------------

  public static void main(String[] args) throws Exception {
    String mode = args.length > 0 ? args[0] : "";
    Map<String, String> opt = new HashMap<>();
    for (int i = 1; i + 1 < args.length; i += 2) opt.put(args[i], args[i + 1]);
    only = opt.getOrDefault("--only", "");
    Path work = Files.createTempDirectory("quilex-netty");
    try {
      switch (mode) {
        case "get":
          getCases(opt.get("--get"), work);
          break;
        case "server":
          serverCases(opt.get("--server"), work);
          break;
        case "serve": {
          Servers s = new Servers();
          String text = "spdy/3 " + s.ports.get("spdy/3") + "\nspdy/3.1 "
              + s.ports.get("spdy/3.1") + "\n";
          Files.writeString(Path.of(opt.get("--port-file")), text);
          System.out.print(text);
          Thread.sleep(Long.MAX_VALUE);
          return;
        }
        default:
          System.err.println("usage: NettyPeer get --get PATH | server --server PATH"
              + " | serve --port-file FILE");
          System.exit(2);
      }
    } finally {
      CLIENT_GROUP.shutdownGracefully(0, 1, TimeUnit.SECONDS);
      deleteTree(work.toFile());
    }
    System.out.println(passed + " passed, " + failed + " failed");
    System.exit(failed == 0 ? 0 : 1);
  }

  static void deleteTree(File f) {
    File[] kids = f.listFiles();
    if (kids != null) for (File k : kids) deleteTree(k);
    f.delete();
  }
}
