"""A repository host for the installer tests: HTTPS on 127.0.0.1, port chosen by the system.

Usage: repo_server.py ROOT CERT KEY. Serves ROOT/files/<path>. Before answering, it takes the first
line of ROOT/plan/<path with "/" as "_"> (if that file exists) as what to do instead:
  drop                      close the connection without an answer
  status N [retry-after V]  answer status N (with that header when given)
  truncate                  announce the full length, send half, close
  nolength                  send the file without a Content-Length
  length N                  announce a Content-Length of N, send the file, close
  flood N                   send N zero bytes without a Content-Length (or until the client goes
                            away), then close
  hold FILE                 wait (at most 120 s) until ROOT/FILE exists, then answer normally
  encode CODING             send the file compressed as gzip or deflate (zlib), with
                            Content-Encoding: CODING
  label VALUE               send the file unchanged, with Content-Encoding: VALUE
Every request path is appended to ROOT/requests.log. Writes "PORT <n>" to ROOT/port once
listening. Ends when its parent goes away or after a fixed time limit.
"""
import http.server
import os
import ssl
import sys
import threading
import time
import zlib

ROOT, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]
TIME_LIMIT = 600
lock = threading.Lock()


def take_plan(path):
    name = os.path.join(ROOT, "plan", path.strip("/").replace("/", "_"))
    with lock:
        try:
            with open(name) as f:
                lines = f.read().splitlines()
        except OSError:
            return None
        if not lines:
            return None
        with open(name, "w") as f:
            f.write("".join(l + "\n" for l in lines[1:]))
        return lines[0].split()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        with lock:
            with open(os.path.join(ROOT, "requests.log"), "a") as f:
                f.write(path + "\n")
        plan = take_plan(path) or []
        if plan[:1] == ["drop"]:
            self.close_connection = True
            return
        if plan[:1] == ["status"]:
            body = b"no"
            self.send_response(int(plan[1]))
            if len(plan) >= 4:
                self.send_header(plan[2], " ".join(plan[3:]))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if plan[:1] == ["flood"]:
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            left = int(plan[1])
            chunk = bytes(64 * 1024)
            try:
                while left > 0:
                    self.wfile.write(chunk[:left])
                    left -= len(chunk)
            except (OSError, ssl.SSLError):
                pass
            return
        if plan[:1] == ["hold"]:
            deadline = time.time() + 120
            while not os.path.exists(os.path.join(ROOT, plan[1])) and time.time() < deadline:
                time.sleep(0.05)
        try:
            with open(os.path.join(ROOT, "files", path.lstrip("/")), "rb") as f:
                body = f.read()
        except OSError:
            body = b"Not Found"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        if plan[:1] == ["encode"]:
            wbits = {"gzip": 16 + 15, "deflate": 15}[plan[1]]
            packer = zlib.compressobj(9, zlib.DEFLATED, wbits)
            body = packer.compress(body) + packer.flush()
        if plan[:1] in (["encode"], ["label"]):
            self.send_header("Content-Encoding", plan[1])
        if plan[:1] == ["nolength"]:
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
        if plan[:1] == ["length"]:
            self.send_header("Content-Length", plan[1])
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if plan[:1] == ["truncate"]:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)


def watch_parent(parent):
    start = time.time()
    while os.getppid() == parent and time.time() - start < TIME_LIMIT:
        time.sleep(0.2)
    os._exit(0)


def main():
    parent = os.getppid()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=watch_parent, args=(parent,), daemon=True).start()
    tmp = os.path.join(ROOT, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, os.path.join(ROOT, "port"))
    server.serve_forever()


main()
