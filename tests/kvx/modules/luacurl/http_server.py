"""Test peer for the lcurl.safe tests: HTTP/1.1 and HTTPS on 127.0.0.1, ports chosen by the system.

Prints "PORTS <http> <https> <pid>" once listening. Exits on SIGTERM, when its parent goes away,
or after a fixed time limit, so a failed test never leaves it behind.
"""
import gzip
import http.server
import os
import ssl
import subprocess
import tempfile
import threading
import time

TIME_LIMIT = 120
RECEIVED = []
RECEIVED_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def echo(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        lines = [f"{self.command} {self.path}"]
        lines += [f"{k}: {v}" for k, v in self.headers.items()]
        text = ("\n".join(lines) + "\n\n").encode("utf-8", "replace") + body
        self.reply(200, text, [("Content-Type", "application/octet-stream")])

    def route(self):
        path = self.path
        # Every request as it arrived, for the test to read back (and clear) at /received.
        if path == "/received":
            with RECEIVED_LOCK:
                text = "".join(RECEIVED).encode("utf-8", "replace")
                RECEIVED.clear()
            return self.reply(200, text)
        with RECEIVED_LOCK:
            RECEIVED.append(self.requestline + "\n" + str(self.headers))
        if path.startswith("http://"):  # absolute form: we were asked as a proxy
            return self.echo()
        parts = path.split("/")
        if path.startswith("/echo"):
            return self.echo()
        if path.startswith("/status/"):
            code = int(parts[2])
            return self.reply(code, f"status {code}".encode())
        if path.startswith("/redirect/"):
            n = int(parts[2])
            if n <= 0:
                return self.reply(200, b"done")
            return self.reply(302, b"", [("Location", f"/redirect/{n - 1}")])
        if path.startswith("/loop"):
            return self.reply(302, b"", [("Location", "/loop")])
        if path.startswith("/ftp"):
            return self.reply(302, b"", [("Location", "ftp://127.0.0.1/x")])
        if path.startswith("/badredirect"):
            self.send_response(302)
            self.send_header("Location", "/caf\xe9")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path.startswith("/gzip"):
            return self.reply(200, gzip.compress(b"unpacked " * 1000), [("Content-Encoding", "gzip")])
        if path.startswith("/bytes/"):
            n = int(parts[2])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            block = bytes(i % 251 for i in range(65536 - 65536 % 251)) * 4
            sent = 0
            while sent < n:
                chunk = block[: min(len(block), n - sent)]
                self.wfile.write(chunk)
                sent += len(chunk)
            return
        return self.reply(404, b"no such endpoint")

    do_GET = do_POST = do_HEAD = do_PUT = route


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that stop a transfer on purpose reset the connection


def make_certificate(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


def watchdog(parent):
    start = time.time()
    while time.time() - start < TIME_LIMIT and os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    parent = os.getppid()
    threading.Thread(target=watchdog, args=(parent,), daemon=True).start()
    http_server = QuietServer(("127.0.0.1", 0), Handler)
    https_server = QuietServer(("127.0.0.1", 0), Handler)
    with tempfile.TemporaryDirectory() as folder:
        cert, key = make_certificate(folder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
    https_server.socket = context.wrap_socket(https_server.socket, server_side=True)
    for server in (http_server, https_server):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORTS {http_server.server_address[1]} {https_server.server_address[1]} {os.getpid()}",
          flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
