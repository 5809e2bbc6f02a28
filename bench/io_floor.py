"""The I/O floor: the module's own output, replayed without any logic.

`Recording` watches one run of the module, bar by bar: what it printed (one
item per print), how many saves it made and the texts of both files after the
bar, and the log lines it appended. `replay` then produces exactly that output
on the same host with plain Python: a print per item, each save as two text
files written to a temporary name and moved over the old one with os.replace
(fsync of each file and of the folder in live mode, as a durable save needs),
and each log line appended. Whatever the module costs above the replay is the
price of its logic and its calls into the runtime. (A bar that saves twice
replays the bar's final texts twice; the sizes are what count.)
"""
import os

SAVED = "参数保存成功"


class Writes:
    """sys.stdout that keeps each write; print(x) writes str(x) and then its line end."""

    def __init__(self):
        self.writes = []

    def write(self, text):
        self.writes.append(text)
        return len(text)

    def flush(self):
        pass

    def take_prints(self):
        """The printed items since the last call, one per print."""
        writes, self.writes = self.writes, []
        if len(writes) % 2 or any(end != "\n" for end in writes[1::2]):
            raise SystemExit("the module wrote to the console other than through one print per line")
        return writes[0::2]


class Recording:
    """Per bar: (printed items, number of saves, config text, state text, appended log lines)."""

    def __init__(self, folder, back_test):
        prefix = "test_" if back_test else ""
        self.paths = [os.path.join(folder, prefix + name)
                      for name in ("velmora_config.txt", "velmora_param.tmp", "velmora_log.log")]
        self.back_test = back_test
        self.console = Writes()
        self.bars = []
        self._log_length = 0

    def after_bar(self):
        prints = self.console.take_prints()
        config, state, log = (self._read(path) for path in self.paths)
        appended = log[self._log_length:]
        self._log_length = len(log)
        self.bars.append((prints, prints.count(SAVED), config, state, appended.splitlines(keepends=True)))

    @staticmethod
    def _read(path):
        try:
            with open(path, encoding="utf-8") as handle:
                return handle.read()
        except FileNotFoundError:
            return ""


def save_text(path, text, durable):
    temporary = path + ".saving"
    with open(temporary, "w") as handle:
        handle.write(text)
        if durable:
            handle.flush()
            os.fsync(handle.fileno())
    os.replace(temporary, path)


def flush_folder(folder):
    descriptor = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def replay_bar(bar, paths, folder, durable):
    prints, saves, config, state, log_lines = bar
    for text in prints:
        print(text)
    for _ in range(saves):
        save_text(paths[0], config, durable)
        save_text(paths[1], state, durable)
        if durable:
            flush_folder(folder)
    for line in log_lines:
        with open(paths[2], "a") as handle:
            handle.write(line)


def replay(recording, folder, clock):
    """Replays the recorded output in `folder`; returns the time of each bar in ns."""
    paths = [os.path.join(folder, os.path.basename(path)) for path in recording.paths]
    first_config, first_state = recording.bars[0][2], recording.bars[0][3]
    for path, text in zip(paths, (first_config, first_state)):
        with open(path, "w") as handle:
            handle.write(text)
    durable = not recording.back_test
    spent = []
    for bar in recording.bars:
        start = clock()
        replay_bar(bar, paths, folder, durable)
        spent.append(clock() - start)
    return spent

