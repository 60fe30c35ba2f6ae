"""A stand-in collection service over HTTPS, scripted per test, that records what it gets."""

import base64
import gzip
import http.server
import socket
import socketserver
import ssl
import struct
import threading
import time
from dataclasses import dataclass, field


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    gzip: bool = False      # send the body gzip-compressed
    delay: float = 0.0      # seconds before answering
    endless: bool = False   # stream a chunked body until the client goes away
    cut_at: int = None      # announce the whole body, send this many bytes of it, then close
    reset: bool = False     # with cut_at: end with a TCP reset rather than a close
    bad_trailer: bool = False  # with gzip: a stream whose checksum does not match
    # Written after the headers instead of the body: bytes as they are (chunk framing
    # included, where the headers announce it), and a number for a pause of that many seconds.
    # Neither Content-Length nor anything else is added; the connection closes at the end.
    script: list = None
    # With script: then this many bytes of `flood_byte`, as fast as the client takes them.
    flood: int = 0
    flood_byte: bytes = b" "
    hang_up: bool = False   # read the request whole, then close the connection without a byte


@dataclass
class Request:
    method: str
    path: str
    headers: dict
    body: bytes
    connection: int         # which accepted connection carried it
    time: float = 0.0       # when it had arrived whole (time.monotonic())
    connected: float = 0.0  # when the connection that carried it was accepted


def gzip_body(reply):
    """The body gzip-compressed, with a checksum that does not match where the reply asks."""
    data = bytearray(gzip.compress(reply.body, mtime=0))
    if reply.bad_trailer:
        data[-8] ^= 0xFF
    return bytes(data)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out in separate writes

    def log_message(self, *args):
        pass

    def _serve(self):
        if not self.path.startswith("/"):  # the absolute form, as Wine sends it through a tunnel
            self.path = "/" + self.path.split("://", 1)[1].partition("/")[2]
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        service = self.server.service
        with service.lock:
            service.requests.append(Request(self.command, self.path, dict(self.headers.items()),
                                            body, self.connection_number, time.monotonic(),
                                            self.connected_at))
            reply = service.routes.get(self.path.split("?")[0], Reply(404, b"not found"))
        reply = reply(self) if callable(reply) else reply
        time.sleep(reply.delay)
        if reply.hang_up:
            self.close_connection = True
            return
        payload = gzip_body(reply) if reply.gzip else reply.body
        self.send_response(reply.status)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        if reply.gzip:
            self.send_header("Content-Encoding", "gzip")
        if reply.endless:
            self._stream_endlessly()
            return
        if reply.script is not None:
            self._play(reply)
            return
        if service.close_each:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if reply.cut_at is None:
            self.wfile.write(payload)
            return
        self.wfile.write(payload[:reply.cut_at])
        self.wfile.flush()
        time.sleep(0.3)  # the client has read what came before the break
        self.close_connection = True
        if reply.reset:  # closing with a zero linger time sends RST
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()

    def _play(self, reply):
        generation = self.server.service.generation
        self.end_headers()
        self.close_connection = True
        started = time.monotonic()
        sent = 0
        try:
            for part in reply.script:
                if isinstance(part, (int, float)):
                    self.wfile.flush()
                    time.sleep(part)
                else:
                    self.wfile.write(part)
                    sent += len(part)
            block = reply.flood_byte * (1 << 20)
            left = reply.flood
            while left > 0:
                n = min(left, len(block))
                self.wfile.write(block[:n])
                sent += n
                left -= n
            self.wfile.flush()
        except OSError:
            pass
        with self.server.service.lock:
            if self.server.service.generation == generation:  # not an answer of an earlier test
                self.server.service.played.append((sent, time.monotonic() - started))

    def _stream_endlessly(self):
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunk = b"x" * 4096
        deadline = time.monotonic() + 60  # bounded, whatever the client does
        try:
            while time.monotonic() < deadline:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.flush()
                time.sleep(0.01)
        except OSError:
            pass
        self.close_connection = True

    do_GET = do_POST = do_PUT = _serve

    def setup(self):
        super().setup()
        with self.server.service.lock:
            self.server.service.connections += 1
            self.connection_number = self.server.service.connections
        self.connected_at = time.monotonic()


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that refuses our certificate, or hangs up, is no error of the service


class StandinService:
    """Serves HTTPS on `address`:`port` with `cert`; `routes` maps a path to a Reply or to a
    function of the request handler that returns one."""

    def __init__(self, port, cert, key, address="127.0.0.1"):
        self.lock = threading.Lock()
        self.routes = {}
        self.requests = []
        self.played = []  # (bytes sent, seconds taken) of each scripted answer, once it ended
        self.generation = 0  # counts the resets
        self.connections = 0
        self.close_each = False  # close the connection after every answer
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self._server = _Server((address, port), _Handler)
        self._server.socket = context.wrap_socket(self._server.socket, server_side=True,
                                                  do_handshake_on_connect=False)
        self._server.service = self
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def reset(self, routes, close_each=False):
        with self.lock:
            self.routes = dict(routes)
            self.requests = []
            self.played = []
            self.generation += 1
            self.connections = 0
            self.close_each = close_each

    def close(self):
        self._server.shutdown()
        self._server.server_close()


class ConnectProxy:
    """An HTTP proxy on loopback that tunnels CONNECT requests and logs each request line with
    its Proxy-Authorization. `hosts` maps the names it is asked for to loopback addresses.
    `mode`: "open" tunnels every request; "basic" only those carrying `credentials`
    (user, password), answering others 407; "refuse" answers 407 to all; "drop" closes the
    connection without a word. With `tls` (cert, key) it is an https proxy."""

    def __init__(self, hosts, mode="open", credentials=None, tls=None):
        self.hosts = hosts
        self.mode = mode
        self.expected = None
        if credentials:
            self.expected = "Basic " + base64.b64encode(":".join(credentials).encode()).decode()
        self.log = []      # (request line, Proxy-Authorization or None)
        self.targets = []  # the targets of the CONNECT requests
        self._tls = None
        if tls:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(*tls)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            if self._tls:
                client = self._tls.wrap_socket(client, server_side=True)
            with client:
                self._tunnel(client)
        except OSError:
            pass

    def _tunnel(self, client):
        buffered = b""
        while True:  # requests on one connection, until one is tunnelled or refused for good
            while b"\r\n\r\n" not in buffered:
                data = client.recv(4096)
                if not data:
                    return
                buffered += data
            head, buffered = buffered.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            headers = dict(line.split(":", 1) for line in lines[1:] if ":" in line)
            headers = {k.strip().lower(): v.strip() for k, v in headers.items()}
            authorization = headers.get("proxy-authorization")
            self.log.append((lines[0], authorization))
            method, target, _ = lines[0].split(" ", 2)
            if self.mode == "drop":
                return
            if method == "CONNECT":
                self.targets.append(target)
            host, _, port = target.rpartition(":")
            if method != "CONNECT" or host not in self.hosts:
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            if self.mode == "refuse" or (self.mode == "basic" and authorization != self.expected):
                client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                               b"Proxy-Authenticate: Basic realm=\"school\"\r\n"
                               b"Content-Length: 0\r\n\r\n")
                if self.mode == "refuse":
                    return
                continue
            with socket.create_connection((self.hosts[host], int(port))) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if buffered:
                    upstream.sendall(buffered)
                _pipe_both_ways(client, upstream)
            return

    def close(self):
        _close_listener(self._listener)


def _close_listener(listener):
    # shutdown() wakes the thread blocked in accept(); close() alone would leave it listening.
    try:
        listener.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    listener.close()


def _pipe_both_ways(a, b):
    def pump(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    other = threading.Thread(target=pump, args=(b, a), daemon=True)
    other.start()
    pump(a, b)
    other.join(timeout=30)


class SilentTLSPort:
    """Accepts TCP connections on loopback and never says a word: a stalled TLS handshake."""

    def __init__(self, port):
        self._listener = socket.create_server(("127.0.0.1", port))
        self._held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self._held.append(conn)

    def close(self):
        _close_listener(self._listener)
        for conn in self._held:
            conn.close()
