"""The "serve" step of the loopback test pool (test_pool.py): answering
requests until the client closes or a limit is reached, optionally with a new
job on a timer, slow or dripped answers and stale-share refusal."""

import queue
import socket
import ssl
import threading
import time


class ServeSteps:
    """Mixed into the pool's Connection, whose wire and answer methods it uses."""

    def step_serve(self, step):
        """With "ms", serves that long (or with "submits", until that many shares
        were answered) and then goes on with the script."""
        self.stale = step.get("stale", self.stale)
        if "jobs_every_ms" in step:
            self.serve_with_jobs(step)
            return
        deadline = time.monotonic() + step["ms"] / 1000.0 if "ms" in step else None
        submits = 0
        while True:
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self.sock.settimeout(left)
            try:
                request = self.read_request()
            except socket.timeout:
                return
            finally:
                self.sock.settimeout(None)
            if request is None:
                self.close()
                return
            if self.serve_request(step, request) and self.counts(step, request):
                submits += 1
                if submits == step.get("submits", -1):
                    return

    def counts(self, step, request):
        """Whether a share counts toward "submits": with "newest_only", only a
        share of the newest job does (a share already on its way when a new
        job went out does not)."""
        params = request.get("params") or []
        return not step.get("newest_only") or (len(params) > 1 and params[1] == self.newest_job)

    def serve_request(self, step, request):
        """Answers one request as "serve" does; True for a share."""
        if request["method"] != "mining.submit":
            self.answer(request, "ok")
            return False
        time.sleep(step.get("reply_delay_ms", 0) / 1000.0)
        if "drip_ms" in step:
            self.drip(self.reply_line(request, step.get("submit", "ok")), step["drip_ms"])
        else:
            self.answer(request, step.get("submit", "ok"))
        return True

    def serve_with_jobs(self, step):
        """"serve" while a timer sends a new job every jobs_every_ms. Lines are
        read as they arrive, so a share counts as stale when a newer job was
        sent before it reached the pool, however long earlier shares took."""
        every = step["jobs_every_ms"] / 1000.0
        stop = threading.Event()
        arrived = queue.Queue()  # (time, line); line None at the end of the stream
        sent = [(0.0, self.newest_job)]  # (time, job id) of every job sent, oldest first

        def read_lines():
            self.sock.settimeout(0.05)
            while not stop.is_set():
                try:
                    line = self.read_line()
                except socket.timeout:
                    continue
                except (OSError, ssl.SSLError):
                    line = None
                arrived.put((time.monotonic(), line))
                if line is None:
                    return

        def send_jobs():
            while not stop.wait(every):
                try:
                    with self.send_lock:
                        sent.append((time.monotonic(), self.send_next_job(step)))
                except (OSError, ssl.SSLError):
                    return

        threads = [threading.Thread(target=read_lines, daemon=True), threading.Thread(target=send_jobs, daemon=True)]
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + step["ms"] / 1000.0 if "ms" in step else None
        submits = 0
        try:
            while True:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return
                try:
                    at, line = arrived.get(timeout=left)
                except queue.Empty:
                    return
                if line is None:
                    self.close()
                    return
                self.arrival_newest = [job for when, job in sent if when <= at][-1]
                if self.serve_request(step, self.parse_request(line)):
                    submits += 1
                    if submits == step.get("submits", -1):
                        return
        finally:
            stop.set()
            for thread in threads:
                thread.join()
            self.arrival_newest = None
            self.sock.settimeout(None)

    def send_next_job(self, step):
        number = len(self.jobs) + 1
        last = self.jobs.get(self.newest_job, {})
        job_id = "job%d" % number
        self.step_notify({"job_id": job_id, "header": ("%08x" % number) * 4,
                          "nbits": step.get("nbits", last.get("nbits", "1d00ffff"))})
        return job_id

    def drip(self, line, every_ms):
        with self.send_lock:
            for byte in (line + "\n").encode("utf-8", "surrogateescape"):
                self.sock.sendall(bytes([byte]))
                time.sleep(every_ms / 1000.0)
