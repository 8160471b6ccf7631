#!/usr/bin/env python3
"""A fake Ollama server for tests.

Speaks the parts of the Ollama HTTP API the program uses (GET/HEAD /, GET /api/version,
GET /api/tags, POST /api/pull as NDJSON, POST /api/show, POST /api/chat,
POST /v1/chat/completions) and serves files for download tests.

Long prompts are cut as the real server cuts them: a token here is 4 bytes of UTF-8
(rounded up) of the messages' contents taken together, in order. /api/chat gives a
request the context of its options.num_ctx (4096 when it sends none), at most the
model's context length; /v1/chat/completions always 4096. A prompt longer than that
loses its FRONT (the system prompt first) without an error, and the model answers from
what is left; prompt_eval_count (usage.prompt_tokens) says how many tokens were kept.
Each chat request in the log carries "promptTokens" (sent), "numCtx" (given) and
"evaluated" (kept). Its behaviour is scripted per test, at start (--script FILE) or while it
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
  "chat":     one reply or a list used in turn (the last one repeats), for both chat
              routes. A reply may have "status", "content", "reasoning", "error" (the
              route's error shape, with "status"), "body" (raw text), "delay" (seconds),
              "cut" (close the connection mid-body). Without one, a known model gets a
              plausible canned answer and an unknown model the real server's 404.
  "echo":     a regular expression: a summary (and a combined reply's summary) is then
              "- <match>" for each match in the prompt the model saw, one per line
  "contextLength": the models' context length in /api/show, one number or
              {"model name": number} (default 32768)
  "native":   false: /api/show and /api/chat answer 404 like a server without them
  "ignoreNumCtx": true: /api/chat gives every request 4096 tokens whatever it asks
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
import re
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


DEFAULT_CONTEXT = 4096


def tokens(text):
    """Tokens of a text: 4 bytes of UTF-8 each, rounded up."""
    return (len(text.encode("utf-8")) + 3) // 4


def cut_front(messages, num_ctx):
    """What a model with num_ctx tokens of context sees of messages: the front goes."""
    total = sum(tokens(m.get("content") or "") for m in messages)
    drop = max(0, total - num_ctx) * 4
    seen = []
    for m in messages:
        data = (m.get("content") or "").encode("utf-8")
        taken = min(drop, len(data))
        drop -= taken
        if taken < len(data):
            seen.append(dict(m, content=data[taken:].decode("utf-8", "ignore")))
    return seen, total, min(total, num_ctx)


def canned_content(messages, echo=None):
    system = next((m.get("content", "") for m in messages if m.get("role") == "system"), "")
    facts = None
    if echo:
        text = "\n".join(m.get("content", "") for m in messages)
        facts = "\n".join("- " + f for f in re.findall(echo, text))
    if "JSON" in system:
        return json.dumps({
            "reasoning": "A fake analysis.",
            "title": "Fake Meeting Title",
            "summary": facts if facts is not None else "- First fake point\n- Second fake point",
            "tags": ["fake", "meeting"],
        })
    if "tags" in system:
        return "fake, meeting"
    if "title" in system:
        return "Fake Meeting Title"
    return facts if facts is not None else "- A fake summary point"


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
        entry = {"method": self.command, "path": self.path, "body": parsed}
        with LOCK:
            REQUESTS.append(entry)
        return entry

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
        entry = self.record(body)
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
            return self.chat(req, entry, native=False)
        with LOCK:
            native = SCRIPT.get("native", True)
        if native and path == "/api/show":
            return self.show(req)
        if native and path == "/api/chat":
            return self.chat(req, entry, native=True)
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

    def show(self, req):
        model = req.get("model") or req.get("name") or ""
        with LOCK:
            known = model_names()
            lengths = SCRIPT.get("contextLength", 32768)
        if canonical(model) not in known:
            return self.send_json(404, {"error": "model '%s' not found" % model})
        if isinstance(lengths, dict):
            length = lengths.get(model, lengths.get(canonical(model), 32768))
        else:
            length = lengths
        self.send_json(200, {
            "modelfile": "# fake", "parameters": "", "template": "{{ .Prompt }}",
            "details": model_entry(canonical(model))["details"],
            "model_info": {"general.architecture": "llama", "general.parameter_count": 3200000000,
                           "llama.context_length": length, "llama.embedding_length": 3072},
        })

    def context_for(self, req, native):
        """The context a chat request gets, as the real server gives it."""
        if not native:
            return DEFAULT_CONTEXT
        with LOCK:
            ignore = SCRIPT.get("ignoreNumCtx", False)
            lengths = SCRIPT.get("contextLength", 32768)
        model = req.get("model", "")
        limit = lengths.get(model, lengths.get(canonical(model), 32768)) if isinstance(lengths, dict) else lengths
        asked = (req.get("options") or {}).get("num_ctx")
        if ignore or not asked:
            return DEFAULT_CONTEXT
        return min(int(asked), limit)

    def chat_error(self, status, message, kind, native):
        if native:
            return self.send_json(status, {"error": message})
        return self.send_json(status, {"error": {"message": message, "type": kind, "param": None, "code": None}})

    def chat(self, req, entry, native):
        with LOCK:
            replies = SCRIPT.get("chat")
            reply = None
            if isinstance(replies, list) and replies:
                reply = replies[min(CHAT_TURN[0], len(replies) - 1)]
                CHAT_TURN[0] += 1
            elif isinstance(replies, dict):
                reply = replies
            known = model_names()
            echo = SCRIPT.get("echo")
        reply = reply or {}
        time.sleep(reply.get("delay", 0))
        if "body" in reply:
            return self.send(reply.get("status", 200), reply["body"])
        if "error" in reply:
            return self.chat_error(reply.get("status", 500), reply["error"], "api_error", native)
        model = req.get("model", "")
        messages = req.get("messages") or []
        if not messages:
            return self.chat_error(400, "[] is too short - 'messages'", "invalid_request_error", native)
        if "content" not in reply and canonical(model) not in known:
            return self.chat_error(404, "model '%s' not found" % model, "not_found_error", native)
        num_ctx = self.context_for(req, native)
        seen, sent, evaluated = cut_front(messages, num_ctx)
        with LOCK:
            entry.update({"promptTokens": sent, "numCtx": num_ctx, "evaluated": evaluated})
        content = reply.get("content")
        if content is None:
            content = canned_content(seen, echo)
        message = {"role": "assistant", "content": content}
        if "reasoning" in reply:
            message["thinking" if native else "reasoning"] = reply["reasoning"]
        if native:
            out = self.native_reply(req, model, message, evaluated)
            if out is None:
                return
        else:
            out = json.dumps({
                "id": "chatcmpl-%d" % (int(time.time() * 1000) % 1000),
                "object": "chat.completion",
                "created": int(time.time()),
                "model": model,
                "system_fingerprint": "fp_ollama",
                "choices": [{"index": 0, "message": message, "finish_reason": "stop"}],
                "usage": {"prompt_tokens": evaluated, "completion_tokens": tokens(content),
                          "total_tokens": evaluated + tokens(content)},
            }).encode()
        if reply.get("cut"):
            self.send_response(reply.get("status", 200))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            return self.cut(out[: len(out) // 2])
        self.send(reply.get("status", 200), out)

    def native_reply(self, req, model, message, evaluated):
        """The non-streamed answer as bytes; a streamed one is sent here (None)."""
        created = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f000Z")
        last = {"model": model, "created_at": created, "message": {"role": "assistant", "content": ""},
                "done": True, "done_reason": "stop", "total_duration": 1000, "load_duration": 10,
                "prompt_eval_count": evaluated, "prompt_eval_duration": 100,
                "eval_count": tokens(message["content"]), "eval_duration": 100}
        if req.get("stream") is False:
            return json.dumps(dict(last, message=message)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        first = {"model": model, "created_at": created, "message": message, "done": False}
        self.chunk(json.dumps(first) + "\n")
        self.chunk(json.dumps(last) + "\n")
        self.wfile.write(b"0\r\n\r\n")
        self.close_connection = True
        return None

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
