# Runs console_threads with its standard streams on pipes, or at a terminal
# as a person types at it, as the test cases, the soak and the benchmark drive it.
import contextlib
import fcntl
import os
import pty
import re
import select
import subprocess
import termios
import threading
import time

PROMPT = b"Stop the infinite looooooooooop entering 5 and pressing Enter \n>>>> "
STEP_BOUND = 20.0  # seconds: the longest any one step may take
SETTLE = 0.5  # seconds a program is watched to see that it keeps running
KEY_PAUSE = 0.05  # seconds between two keys typed at a terminal
# What a terminal shows no character for: its control sequences (CSI, and OSC
# such as a window title) and carriage returns; then blanks at a line's end.
CONTROLS = re.compile(rb"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\r")
TRAILING_BLANKS = re.compile(rb" +(?=\n|$)")


def seen(output):  # the text that a terminal shows of what a program wrote to it
    return TRAILING_BLANKS.sub(b"", CONTROLS.sub(b"", output))


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def read_until(output, enough, deadline):
    # Reads the file descriptor output until enough(received) holds or it
    # ends; fails at the deadline. Returns what was read, and whether it ended.
    received = b""
    while not enough(received):
        left = deadline - time.monotonic()
        check(left > 0, f"the output did not end, nor give what was awaited; got {received!r}")
        if select.select([output], [], [], left)[0]:
            try:
                chunk = os.read(output, 4096)
            except OSError:  # a terminal whose program has ended
                chunk = b""
            if not chunk:
                return received, True
            received += chunk
    return received, False


class Run(contextlib.AbstractContextManager):
    # One run of the program, its standard streams on pipes or on a terminal of its own;
    # as a context, a run never outlives its block, whatever the block raises.

    def __init__(self, program, wine=False, args=(), env=None, unwritable=None,
                 terminal=False, trace=None):
        # wine: program is a Windows program, to run under Wine. unwritable:
        # standard output cannot be written, as it is "closed", "/dev/full", or
        # a pipe whose "reader gone" before the start. terminal: all three
        # streams are a new terminal (a pty), the run's own. trace: a file that
        # takes standard error, kept as run.trace.
        command = ["wine", program] if wine else [program]
        self.trace = trace
        streams = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=trace or subprocess.PIPE)
        self.terminal = None
        if terminal:
            self.terminal, streams["stdin"] = pty.openpty()
            streams.update(stdout=streams["stdin"], stderr=streams["stdin"],
                           preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        elif unwritable == "reader gone":
            reader, streams["stdout"] = os.pipe()
            os.close(reader)
        elif unwritable:
            streams["stdout"] = os.open("/dev/full", os.O_WRONLY)
            if unwritable == "closed":
                streams["preexec_fn"] = lambda: os.close(1)
        # A session of its own: whatever the run starts can be found by it.
        self.process = subprocess.Popen([*command, *args], **streams, start_new_session=True,
                                        env={**os.environ, **(env or {})})
        if terminal or unwritable:
            os.close(streams["stdout"])
        # msvcrt's text mode writes each line feed as CR LF
        self.prompt = PROMPT.replace(b"\n", b"\r\n") if wine else PROMPT

    def __exit__(self, *exception):
        self.kill()

    def read_prompt(self, bound=STEP_BOUND):
        # Reads until the whole prompt has arrived, and checks its bytes; at a
        # terminal, waits until it shows the prompt's text, as a person would.
        at_terminal = self.terminal is not None
        if not (at_terminal or self.process.stdout):
            return  # an output that cannot be written: the prompt is lost
        output = self.terminal if at_terminal else self.process.stdout.fileno()
        expected, shown = (seen(PROMPT), seen) if at_terminal else (self.prompt, bytes)
        received, ended = read_until(output, lambda received: expected in shown(received),
                                     time.monotonic() + bound)
        check(not ended, f"the output ended before the prompt; got {received!r}")
        check(at_terminal or received == self.prompt,
              f"prompt {received!r}, expected {self.prompt!r}")

    def _write(self, data, close):
        try:
            if self.terminal is not None:
                for key in data:  # as a person types: one key, then a pause
                    os.write(self.terminal, bytes([key]))
                    time.sleep(KEY_PAUSE)
                return
            self.process.stdin.write(data)
            self.process.stdin.flush()
            if close:
                self.process.stdin.close()
        except (ValueError, OSError):
            pass  # the program ended before it read everything, or input is closed: allowed

    def send(self, data, close=False):
        # Returns once data is written, or the program has ended before it
        # took it all; fails the step if neither happens within its bound (a
        # writer beside the run, so that a program that stops reading cannot
        # block us).
        writer = threading.Thread(target=self._write, args=(data, close), daemon=True)
        writer.start()
        writer.join(STEP_BOUND)
        check(not writer.is_alive(), f"{data[:40]!r} not written in {STEP_BOUND} s")

    def threads_start(self, count):
        # Waits until the program runs count threads, as Linux's /proc lists them.
        deadline = time.monotonic() + STEP_BOUND
        while True:
            check(self.process.poll() is None,
                  f"ended with status {self.process.returncode} before it ran {count} threads")
            if len(os.listdir(f"/proc/{self.process.pid}/task")) >= count:
                return
            check(time.monotonic() < deadline, f"fewer than {count} threads after {STEP_BOUND} s")
            time.sleep(0.001)

    def cpu_seconds(self):
        # Each thread's time on a processor so far, by its id (the main
        # thread's is the process's), as Linux's /proc gives it.
        seconds = {}
        for thread in os.listdir(f"/proc/{self.process.pid}/task"):
            with open(f"/proc/{self.process.pid}/task/{thread}/schedstat") as stat:
                seconds[int(thread)] = int(stat.read().split()[0]) / 1e9
        return seconds

    def keeps_running(self):
        time.sleep(SETTLE)
        check(self.process.poll() is None,
              f"ended with status {self.process.returncode} while it should run")

    def ends_with(self, status, bound=STEP_BOUND):
        # Waits for the end; checks the status (None: any; a set: any of those)
        # and that nothing more was written, reading the output to its end
        # within the same bound (at a terminal, what it echoes of the keys
        # typed may be).
        deadline = time.monotonic() + bound
        try:
            self.process.wait(bound)
        except subprocess.TimeoutExpired:  # killed as the run's block ends
            raise Failure(f"still running after {bound} s; expected status {status}")
        check(status is None or self.process.returncode in (
            status if isinstance(status, set) else {status}),
            f"status {self.process.returncode}, expected {status}")
        if self.terminal is not None:
            return
        for stream, what in [(self.process.stdout, "more than the prompt"),
                             (self.process.stderr, "to standard error")]:
            more = read_until(stream.fileno(), lambda _: False, deadline)[0] if stream else b""
            check(more == b"", f"wrote {what}: {more!r}")

    def kill(self):
        self.process.kill()  # nothing, where it has ended
        self.process.wait()
        if self.terminal is not None:
            os.close(self.terminal)
            self.terminal = None
