#!/usr/bin/env python3
"""A scriptable HTTPS server on loopback standing in for the update service in tests.

It answers one request per connection. The routes file (JSON, re-read for every request, so a
test may change it between requests) maps a request path to a scripted response:

  {"/path": {"status": 200, "reason": "OK", "headers": [["Name", "value"], ...],
             "content_length": "auto" | null | "<raw text>",
             "chunked": false, "body_file": "/file", "chunk_size": 16384,
             "chunk_delay_ms": 0, "cut_after": null | <bytes>, "head_delay_ms": 0,
             "stall_after": null | <bytes>, "stall_ms": 0}}

"content_length" "auto" writes the body's size, null writes no Content-Length, any other text
is written as it is. "cut_after" closes the connection without a TLS close after that many body
bytes. "head_delay_ms" keeps silent that long between the request and the head; "stall_after"
keeps silent for "stall_ms" once that many body bytes are out (a live server that stalls), and
a small "chunk_size" with a "chunk_delay_ms" trickles the body. Every request is appended to the log file as one JSON line
{"method", "target", "headers": [[name, value], ...]} before the answer is sent.

Prints "PORT <n>" once it listens. Ends when its parent goes, or after --lifetime seconds.
"""

import argparse
import io
import json
import os
import socket
import ssl
import sys
import threading
import time

HEAD_LIMIT = 65536


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > HEAD_LIMIT:
            return None
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def parse_head(head):
    lines = head.split("\r\n")
    method, target, _version = (lines[0].split(" ") + ["", "", ""])[:3]
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name, value.strip(" \t")])
    return {"method": method, "target": target, "headers": headers}


class Server:
    def __init__(self, args):
        self.args = args
        self.log_lock = threading.Lock()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(args.cert, args.key)
        self.context.set_alpn_protocols(["http/1.1"])

    def routes(self):
        try:
            with open(self.args.routes, "rb") as f:
                return json.loads(f.read().decode("utf-8"))
        except FileNotFoundError:
            return {}

    def log(self, request):
        line = (json.dumps(request) + "\n").encode("utf-8")
        with self.log_lock:
            fd = os.open(self.args.log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            try:
                os.write(fd, line)
            finally:
                os.close(fd)

    def handle(self, raw):
        raw.settimeout(60)
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        try:
            head = read_head(conn)
            if head is None:
                return
            request = parse_head(head)
            self.log(request)
            path = request["target"].split("?", 1)[0]
            route = self.routes().get(path)
            if route is None:
                route = {"status": 404, "reason": "Not Found", "body_text": "no such route"}
            self.answer(conn, route)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def answer(self, conn, route):
        # A body file is sent a slice at a time, so large installers never sit here whole.
        if "body_file" in route:
            with open(route["body_file"], "rb") as body:
                self.answer_with(conn, route, body, os.fstat(body.fileno()).st_size)
        else:
            text = route.get("body_text", "").encode("utf-8")
            self.answer_with(conn, route, io.BytesIO(text), len(text))

    def answer_with(self, conn, route, body, body_size):
        status = route.get("status", 200)
        reason = route.get("reason", "OK")
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        for name, value in route.get("headers", []):
            head += "%s: %s\r\n" % (name, value)
        length = route.get("content_length", "auto")
        chunked = route.get("chunked", False)
        if chunked:
            head += "Transfer-Encoding: chunked\r\n"
        elif length == "auto":
            head += "Content-Length: %d\r\n" % body_size
        if length is not None and length != "auto":
            head += "Content-Length: %s\r\n" % length
        head += "Connection: close\r\n\r\n"
        head_delay = route.get("head_delay_ms", 0) / 1000.0
        if head_delay:
            time.sleep(head_delay)
        conn.sendall(head.encode("latin-1"))

        chunk_size = max(1, route.get("chunk_size", 16384))
        delay = route.get("chunk_delay_ms", 0) / 1000.0
        cut_after = route.get("cut_after")
        stall_after = route.get("stall_after")
        stall = route.get("stall_ms", 0) / 1000.0
        sent = 0
        while sent < body_size:
            if stall_after is not None and sent >= stall_after:
                time.sleep(stall)
                stall_after = None
            wanted = chunk_size
            if stall_after is not None:
                wanted = min(wanted, stall_after - sent)
            piece = body.read(wanted)
            if not piece:
                break
            if cut_after is not None and sent + len(piece) >= cut_after:
                piece = piece[:cut_after - sent]
                self.send_piece(conn, piece, chunked)
                # Gone without a TLS close: the client sees the connection cut mid-body.
                conn.shutdown(socket.SHUT_RDWR)
                return
            self.send_piece(conn, piece, chunked)
            sent += len(piece)
            if delay and sent < body_size:
                time.sleep(delay)
        if cut_after is not None:
            conn.shutdown(socket.SHUT_RDWR)
            return
        if chunked:
            conn.sendall(b"0\r\n\r\n")
        try:
            conn.unwrap()
        except (ssl.SSLError, OSError):
            pass

    @staticmethod
    def send_piece(conn, piece, chunked):
        if not piece:
            return
        if chunked:
            conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            conn.sendall(piece)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()

    server = Server(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    listener.settimeout(0.5)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    parent = os.getppid()
    started = time.monotonic()
    while os.getppid() == parent and time.monotonic() - started < args.lifetime:
        try:
            raw, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=server.handle, args=(raw,), daemon=True).start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
