#!/usr/bin/env python3
"""A fake Ollama server for tests.

Speaks the parts of the Ollama HTTP API the program uses (GET/HEAD /, GET /api/version,
GET /api/tags, POST /api/pull as NDJSON, POST /v1/chat/completions) and serves files for
download tests. Its behaviour is scripted per test, at start (--script FILE) or while it
runs (POST /__fake/script), so that failure paths can be exercised: slow start, error
statuses, broken streams, malformed lines, canned replies.

Control endpoints:
  POST /__fake/script    JSON object; its top-level keys replace those of the script
  POST /__fake/reset     back to the script the server started with; clears the log
  GET  /__fake/requests  the requests received so far (method, path, body)

Script keys (all optional):
  "models":   names or full entries listed by /api/tags; pulls add to it
  "tags":     {"status", "body" (raw text), "delay"} override for /api/tags
  "root":     {"status"} for / and HEAD /
  "chat":     one reply or a list used in turn (the last one repeats). A reply may have
              "status", "content", "reasoning", "error" (an OpenAI error with "status"),
              "body" (raw text), "delay" (seconds), "cut" (close the connection mid-body).
              Without one, a known model gets a plausible canned answer and an unknown
              model the real server's 404.
  "pull":     {"status" and "error" (refused before streaming), "layerSize", "steps",
              "lineDelay", "cutAfter" (lines, then a half line and the connection closes),
              "malformedAt" (line index that is not JSON), "unknownModels" (names that
              end with the real server's manifest error), "stallAt" (line index before
              which the server sends nothing for "stallFor" seconds, default 30)}
  "files":    {"/path": {"file" or "text", "status", "noLength", "cutAfter" (bytes),
              "chunkSize", "chunkDelay" (seconds between pieces), "delay" (before answering)}}
"""
import argparse
import copy
import hashlib
import json
import os
import socket
import sys
import threading
import time
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
INITIAL = {}
SCRIPT = {}
REQUESTS = []
CHAT_TURN = [0]


def model_entry(m):
    if isinstance(m, dict):
        return m
    name = m if ":" in m else m + ":latest"
    digest = hashlib.sha256(name.encode()).hexdigest()
    return {
        "name": name,
        "model": name,
        "modified_at": datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f000Z"),
        "size": 1000 + len(name),
        "digest": digest,
        "details": {
            "parent_model": "",
            "format": "gguf",
            "family": "fake",
            "families": ["fake"],
            "parameter_size": "3.2B",
            "quantization_level": "Q4_K_M",
        },
    }


def model_names():
    return [model_entry(m)["name"] for m in SCRIPT.get("models", [])]


def canonical(name):
    return name if ":" in name else name + ":latest"


def canned_content(messages):
    system = next((m.get("content", "") for m in messages if m.get("role") == "system"), "")
    if "JSON" in system:
        return json.dumps({
            "reasoning": "A fake analysis.",
            "title": "Fake Meeting Title",
            "summary": "- First fake point\n- Second fake point",
            "tags": ["fake", "meeting"],
        })
    if "tags" in system:
        return "fake, meeting"
    if "title" in system:
        return "Fake Meeting Title"
    return "- A fake summary point"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-ollama"

    def log_message(self, fmt, *args):
        pass

    # -- helpers --
    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def record(self, body):
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = body.decode("utf-8", "replace")
        with LOCK:
            REQUESTS.append({"method": self.command, "path": self.path, "body": parsed})

    def send(self, status, body, ctype="application/json; charset=utf-8", length=True):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True

    def send_json(self, status, obj):
        self.send(status, json.dumps(obj))

    def cut(self, partial):
        """Declares more than it sends, then drops the connection."""
        self.wfile.write(partial)
        self.wfile.flush()
        self.connection.shutdown(socket.SHUT_RDWR)
        self.close_connection = True

    # -- routes --
    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        self.record(b"")
        path = self.path.split("?")[0]
        with LOCK:
            script = copy.deepcopy(SCRIPT)
        if path == "/__fake/requests":
            with LOCK:
                return self.send_json(200, REQUESTS)
        files = script.get("files", {})
        if path in files:
            return self.serve_file(files[path])
        if path == "/":
            status = script.get("root", {}).get("status", 200)
            return self.send(status, "Ollama is running", "text/plain; charset=utf-8")
        if path == "/api/version":
            return self.send_json(200, {"version": "0.0.0-fake"})
        if path == "/api/tags":
            t = script.get("tags", {})
            time.sleep(t.get("delay", 0))
            if "body" in t:
                return self.send(t.get("status", 200), t["body"])
            models = [model_entry(m) for m in script.get("models", [])]
            return self.send_json(t.get("status", 200), {"models": list(reversed(models))})
        self.send(404, "404 page not found", "text/plain")

    def do_POST(self):
        body = self.read_body()
        self.record(body)
        path = self.path.split("?")[0]
        if path == "/__fake/script":
            with LOCK:
                SCRIPT.update(json.loads(body))
                CHAT_TURN[0] = 0
            return self.send_json(200, {})
        if path == "/__fake/reset":
            with LOCK:
                SCRIPT.clear()
                SCRIPT.update(copy.deepcopy(INITIAL))
                REQUESTS.clear()
                CHAT_TURN[0] = 0
            return self.send_json(200, {})
        try:
            req = json.loads(body) if body else {}
        except ValueError as e:
            return self.send_json(400, {"error": "invalid JSON: %s" % e})
        if path == "/api/pull":
            return self.pull(req)
        if path == "/v1/chat/completions":
            return self.chat(req)
        self.send(404, "404 page not found", "text/plain")

    def serve_file(self, spec):
        if "file" in spec:
            with open(spec["file"], "rb") as f:
                data = f.read()
        else:
            data = spec.get("text", "").encode()
        time.sleep(spec.get("delay", 0))
        status = spec.get("status", 200)
        cut_after = spec.get("cutAfter")
        no_length = spec.get("noLength", False)
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if not no_length:
            self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        if cut_after is not None:
            return self.cut(data[:cut_after])
        # Several writes, so the client sees the body arrive in pieces.
        size = spec.get("chunkSize", 65536)
        for i in range(0, len(data), size):
            self.wfile.write(data[i:i + size])
            self.wfile.flush()
            time.sleep(spec.get("chunkDelay", 0))
        self.close_connection = True

    def chat(self, req):
        with LOCK:
            replies = SCRIPT.get("chat")
            reply = None
            if isinstance(replies, list) and replies:
                reply = replies[min(CHAT_TURN[0], len(replies) - 1)]
                CHAT_TURN[0] += 1
            elif isinstance(replies, dict):
                reply = replies
            known = model_names()
        reply = reply or {}
        time.sleep(reply.get("delay", 0))
        if "body" in reply:
            return self.send(reply.get("status", 200), reply["body"])
        if "error" in reply:
            return self.send_json(reply.get("status", 500), {"error": {
                "message": reply["error"], "type": "api_error", "param": None, "code": None}})
        model = req.get("model", "")
        messages = req.get("messages") or []
        if not messages:
            return self.send_json(400, {"error": {
                "message": "[] is too short - 'messages'", "type": "invalid_request_error",
                "param": None, "code": None}})
        if "content" not in reply and canonical(model) not in known:
            return self.send_json(404, {"error": {
                "message": "model '%s' not found" % model, "type": "not_found_error",
                "param": None, "code": None}})
        content = reply.get("content")
        if content is None:
            content = canned_content(messages)
        message = {"role": "assistant", "content": content}
        if "reasoning" in reply:
            message["reasoning"] = reply["reasoning"]
        out = json.dumps({
            "id": "chatcmpl-%d" % (int(time.time() * 1000) % 1000),
            "object": "chat.completion",
            "created": int(time.time()),
            "model": model,
            "system_fingerprint": "fp_ollama",
            "choices": [{"index": 0, "message": message, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20},
        }).encode()
        if reply.get("cut"):
            self.send_response(reply.get("status", 200))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            return self.cut(out[: len(out) // 2])
        self.send(reply.get("status", 200), out)

    def chunk(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def pull(self, req):
        with LOCK:
            p = copy.deepcopy(SCRIPT.get("pull", {}))
        model = req.get("model") or req.get("name") or ""
        if "status" in p and p["status"] != 200:
            return self.send_json(p["status"], {"error": p.get("error", "pull failed")})
        if not model:
            return self.send_json(400, {"error": "model is required"})
        if req.get("stream") is False:
            return self.send_json(200, {"status": "success"})
        layer = hashlib.sha256(model.encode()).hexdigest()
        size = p.get("layerSize", 4000)
        steps = p.get("steps", 4)
        lines = [{"status": "pulling manifest"}]
        if model in p.get("unknownModels", []) or canonical(model) in p.get("unknownModels", []):
            lines.append({"error": "pull model manifest: file does not exist"})
        else:
            lines.append({"status": "pulling %s" % layer[:12], "digest": "sha256:" + layer, "total": size})
            for i in range(1, steps + 1):
                lines.append({"status": "pulling %s" % layer[:12], "digest": "sha256:" + layer,
                              "total": size, "completed": size * i // steps})
            lines += [{"status": "verifying sha256 digest"}, {"status": "writing manifest"},
                      {"status": "success"}]
        texts = [json.dumps(line) + "\n" for line in lines]
        if "malformedAt" in p:
            texts.insert(p["malformedAt"], "{this is not json}\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        cut_after = p.get("cutAfter")
        for i, text in enumerate(texts):
            if cut_after is not None and i == cut_after:
                # A chunk that announces more than arrives, then the connection drops.
                half = text[: len(text) // 2].encode()
                return self.cut(b"%x\r\n%s" % (len(text), half))
            if p.get("stallAt") == i:
                time.sleep(p.get("stallFor", 30))
            self.chunk(text)
            time.sleep(p.get("lineDelay", 0))
        self.wfile.write(b"0\r\n\r\n")
        self.close_connection = True
        if all("error" not in line for line in lines):
            with LOCK:
                if canonical(model) not in model_names():
                    SCRIPT.setdefault("models", []).append(canonical(model))


def parse_host(value):
    """host, host:port or scheme://host:port, as OLLAMA_HOST takes it."""
    v = value
    if "://" in v:
        v = v.split("://", 1)[1]
    v = v.rstrip("/")
    if v.startswith("["):
        host, _, port = v[1:].partition("]:")
    elif ":" in v:
        host, port = v.rsplit(":", 1)
    else:
        host, port = v, ""
    return host or "127.0.0.1", int(port) if port else 11434


def exit_with_parent():
    """A test process that ends without stopping its server (a crash, a death-test child
    that leaves with _exit) must not leave the server running."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", default=os.environ.get("OLLAMA_HOST") or "127.0.0.1:11434")
    ap.add_argument("--port-file", help="write the port here once listening (for --listen host:0)")
    ap.add_argument("--start-delay", type=float, default=0, help="seconds before listening")
    ap.add_argument("--wait-for", help="listen only once this file exists")
    ap.add_argument("--script", help="JSON file with the initial script")
    ap.add_argument("--models", default="", help="comma-separated model names to list")
    ap.add_argument("--exit-with-parent", action="store_true",
                    help="end when the process that started this one ends (a test server)")
    args = ap.parse_args()
    if args.exit_with_parent:
        exit_with_parent()

    script = {}
    if args.script:
        with open(args.script) as f:
            script = json.load(f)
    if args.models:
        script.setdefault("models", []).extend(m for m in args.models.split(",") if m)
    INITIAL.update(script)
    SCRIPT.update(copy.deepcopy(script))

    time.sleep(args.start_delay)
    while args.wait_for and not os.path.exists(args.wait_for):
        time.sleep(0.02)
    host, port = parse_host(args.listen)
    try:
        server = ThreadingHTTPServer((host, port), Handler)
    except OSError as e:
        print("Error: listen tcp %s:%d: bind: %s" % (host, port, os.strerror(e.errno).lower()), file=sys.stderr)
        sys.exit(1)
    server.daemon_threads = True
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(server.server_address[1]))
        os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
