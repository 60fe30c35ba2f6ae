"""A stand-in collection service over HTTPS, scripted per test, that records what it gets."""

import gzip
import http.server
import socket
import socketserver
import ssl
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


@dataclass
class Request:
    method: str
    path: str
    headers: dict
    body: bytes
    connection: int         # which accepted connection carried it


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out in separate writes

    def log_message(self, *args):
        pass

    def _serve(self):
        if "://" in self.path:  # the absolute form, as some clients send it through a tunnel
            self.path = "/" + self.path.split("://", 1)[1].partition("/")[2]
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        service = self.server.service
        with service.lock:
            service.requests.append(Request(self.command, self.path, dict(self.headers.items()),
                                            body, self.connection_number))
            reply = service.routes.get(self.path.split("?")[0], Reply(404, b"not found"))
        reply = reply(self) if callable(reply) else reply
        time.sleep(reply.delay)
        payload = gzip.compress(reply.body) if reply.gzip else reply.body
        self.send_response(reply.status)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        if reply.gzip:
            self.send_header("Content-Encoding", "gzip")
        if reply.endless:
            self._stream_endlessly()
            return
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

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


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that refuses our certificate, or hangs up, is no error of the service


class StandinService:
    """Serves HTTPS on 127.0.0.1:`port` with `cert`; `routes` maps a path to a Reply or to a
    function of the request handler that returns one."""

    def __init__(self, port, cert, key):
        self.lock = threading.Lock()
        self.routes = {}
        self.requests = []
        self.connections = 0
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self._server = _Server(("127.0.0.1", port), _Handler)
        self._server.socket = context.wrap_socket(self._server.socket, server_side=True,
                                                  do_handshake_on_connect=False)
        self._server.service = self
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def reset(self, routes):
        with self.lock:
            self.routes = dict(routes)
            self.requests = []
            self.connections = 0

    def close(self):
        self._server.shutdown()
        self._server.server_close()


class ConnectProxy:
    """A plain HTTP proxy on loopback that tunnels CONNECT requests and records their targets.
    `hosts` maps the names it is asked for to loopback addresses."""

    def __init__(self, hosts):
        self.hosts = hosts
        self.targets = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                data = client.recv(4096)
                if not data:
                    return
                head += data
            method, target, _ = head.split(b"\r\n")[0].decode().split(" ", 2)
            self.targets.append(target)
            host, port = target.rsplit(":", 1)
            if method != "CONNECT" or host not in self.hosts:
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            with socket.create_connection((self.hosts[host], int(port))) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                _pipe_both_ways(client, upstream)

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
