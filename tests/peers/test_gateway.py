#!/usr/bin/env python3
"""A legacy gateway for korvane's tests: JSON-RPC 2.0 lines on a Unix socket.

It is the test pool's machinery on another socket: every accepted connection
runs one script of a scenario ({"connections": [script, ...], "default":
script}) and every received line is recorded ("recv <conn> <line>"). Each
request must be a JSON-RPC 2.0 request of a known method, written as compact
JSON with its members in the client's order; anything else is recorded as an
"error" event. The test pool's "send", "sleep", "close" and "hold" steps work
here too; "expect" is the gateway's own:
  expect  read the next request, which must have "method"; answer it with
          "line" ({id} replaced by the request's id), or with a job reply made
          of "header" (put between quotes as is) and "target" (put as is), or
          not at all with "reply": "none"
  serve   answer every request at once until the client closes: a job
          request with the job reply of "header" and "target" as above, a
          share with a success line ({"jsonrpc":"2.0","id":N,"result":true,
          "error":null})

    test_gateway.py --scenario-file S.json --record R.txt --socket PATH
                    [--backlog N] [--no-accept] [--listen-as-uid UID]

prints "ready" once listening and runs until its standard input closes.
--no-accept listens without ever accepting, so that connections beyond the
backlog wait. With --listen-as-uid (root only) the socket is bound as root and
made connectable by everyone, then the process becomes that user before it
listens, so the socket's peer credentials name that user.
"""

import argparse
import json
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_pool import Connection, ScenarioError, TestPool  # noqa: E402

METHOD_PARAMS = {
    "getMiningInfo": [],
    "submitPlainProof": ["plain_proof", "mining_job"],
}


def check_request(line):
    """The request as the client must write it: compact, members in order."""
    try:
        request = json.loads(line)
    except ValueError as e:
        raise ScenarioError("request is not JSON: %r" % line) from e
    if not isinstance(request, dict) or list(request) != ["jsonrpc", "method", "id", "params"] \
            or request["jsonrpc"] != "2.0" or not isinstance(request["id"], int):
        raise ScenarioError("not a JSON-RPC 2.0 request in member order: %r" % line)
    method = request["method"]
    if method not in METHOD_PARAMS or list(request["params"]) != METHOD_PARAMS[method]:
        raise ScenarioError("unexpected method or params: %r" % line)
    if json.dumps(request, separators=(",", ":")) != line:
        raise ScenarioError("request is not compact JSON: %r" % line)
    return request


SHARE_TAKEN = '{"jsonrpc":"2.0","id":{id},"result":true,"error":null}'


class GatewayConnection(Connection):
    def step_expect(self, step):
        line = self.read_line()
        if line is None:
            raise ScenarioError("connection closed while expecting %s" % step["method"])
        request = check_request(line)
        if request["method"] != step["method"]:
            raise ScenarioError("expected %s, got %s" % (step["method"], request["method"]))
        if step.get("reply") != "none":
            self.answer_request(request, step)

    def step_serve(self, step):
        line = self.read_line()
        while line is not None:
            request = check_request(line)
            self.answer_request(request, step if request["method"] == "getMiningInfo" else {"line": SHARE_TAKEN})
            line = self.read_line()

    def answer_request(self, request, step):
        """Sends step's "line" ({id} replaced), or else the job reply of its
        "header" and "target"."""
        if "line" in step:
            self.send(step["line"].replace("{id}", str(request["id"])))
            return
        self.send('{"jsonrpc":"2.0","id":%d,"result":{"incomplete_header_bytes":"%s","target":%s},"error":null}'
                  % (request["id"], step.get("header", "AAECAw=="), step.get("target", "1")))


class TestGateway(TestPool):
    connection_class = GatewayConnection

    def __init__(self, scenario, socket_path, record_path, backlog=16, accept=True, listen_as_uid=None):
        super().__init__(scenario, record_path=record_path)
        self.socket_path = socket_path
        self.backlog = backlog
        self.accept = accept
        self.listen_as_uid = listen_as_uid

    def start(self):
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self.socket_path)
        if self.listen_as_uid is not None:
            os.chmod(self.socket_path, 0o777)
            os.setgid(self.listen_as_uid)
            os.setuid(self.listen_as_uid)
        self._listener.listen(self.backlog)
        if self.accept:
            threading.Thread(target=self._accept_loop, args=(None,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description="legacy gateway for tests")
    parser.add_argument("--scenario-file", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--socket", required=True)
    parser.add_argument("--backlog", type=int, default=16)
    parser.add_argument("--no-accept", action="store_true")
    parser.add_argument("--listen-as-uid", type=int)
    args = parser.parse_args()
    with open(args.scenario_file, encoding="utf-8") as f:
        scenario = json.load(f)
    gateway = TestGateway(scenario, args.socket, args.record, backlog=args.backlog, accept=not args.no_accept,
                          listen_as_uid=args.listen_as_uid)
    gateway.start()
    print("ready", flush=True)
    sys.stdin.read()  # runs until the test closes our standard input (or dies)
    gateway.stop()


if __name__ == "__main__":
    main()
