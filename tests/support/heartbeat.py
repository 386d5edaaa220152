"""How long another thread waits for its turn while this one works.

A heartbeat thread wakes every millisecond; the longest gap between two of
its beats during the work is the longest it waited for the GIL (plus its own
millisecond of sleep). The collector is off meanwhile: a full collection walks
every object, a long telemetry log included, which is a pause of its own that
every Python program with a large heap has.
"""

import gc
import threading
import time


def longest_pause(work):
    """Runs work(); the longest gap between two heartbeats during it, in seconds."""
    stop = threading.Event()
    beats = []

    def heartbeat():
        while not stop.is_set():
            beats.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=heartbeat)
    gc.disable()
    try:
        thread.start()
        time.sleep(0.02)
        start = time.perf_counter()
        work()
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
        gc.enable()
    edges = [start, *(b for b in beats if start < b < end), end]
    return max(later - earlier for earlier, later in zip(edges, edges[1:]))
