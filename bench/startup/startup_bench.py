#!/usr/bin/env python3
"""Whole-process start-up of the program against references, on a private Xvfb with lavapipe.

Rows (each a ratio measured in one run, the commands taking turns A B A B ...):
  first_frame: an application that draws one string and calls Exit() in its first frame, against
               `vkcube --c 1` (and the floor program: a GLFW window, the renderer's Vulkan set-up
               and one frame, and a LuaJIT state, with nothing of the application).
  modules:     an application of 50 modules (1,000 lines each, loaded with LoadModule) that ends
               in its first frame, against the `luajit` program loading and running the same files.

Figures are wall-clock times from start to end of each process, as medians and ranges over the
runs; the ratio's median and range are over the pairs. CPU time (user + system) is shown beside.

Usage: startup_bench [--runs N] [--program P] [--floor F] [--vkcube V] [--luajit L]
The build writes the paths of the program and the floor program into this file's copy under
build/<type>/bench/startup/; Xvfb, vkcube and luajit come from PATH.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

LAVAPIPE = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"
PROGRAM = "@OSTRAFEL_PROGRAM@"
FLOOR = "@OSTRAFEL_STARTUP_FLOOR@"

ONE_STRING_APP = """\
local Main = {}
function Main:OnInit() end
function Main:OnFrame()
  DrawString(10, 10, "LEFT", 16, "VAR", "Ostrafel")
  Exit()
end
function Main:OnExit() end
SetMainObject(Main)
"""

MODULE_COUNT = 50
MODULE_LINES = 1000


def module_text(index):
    """A module of MODULE_LINES lines: small functions and a table, returned as its value."""
    lines = ["local M = { index = %d }" % index, "local t = {}"]
    body = MODULE_LINES - 4
    for i in range(body):
        if i % 4 == 3:
            lines.append('t[%d] = { name = "entry_%d_%d", value = %d, scale = %d.5 }' % (i, index, i, i, i % 7))
        else:
            lines.append("function M.f%d(a, b) local x = a * %d + b; if x > %d then return x - b end return x end"
                         % (i, i % 13 + 1, i))
    lines.append("M.t = t")
    lines.append("return M")
    return "\n".join(lines) + "\n"


def write_apps(root):
    one = os.path.join(root, "one_string")
    os.makedirs(one)
    with open(os.path.join(one, "Launch.lua"), "w") as f:
        f.write(ONE_STRING_APP)

    modules = os.path.join(root, "modules")
    os.makedirs(os.path.join(modules, "lua"))
    for i in range(MODULE_COUNT):
        with open(os.path.join(modules, "lua", "mod%02d.lua" % i), "w") as f:
            f.write(module_text(i))
    loads = "\n".join('Modules[%d] = LoadModule("lua/mod%02d")' % (i + 1, i) for i in range(MODULE_COUNT))
    with open(os.path.join(modules, "Launch.lua"), "w") as f:
        f.write("Modules = {}\n" + loads + "\n" + ONE_STRING_APP)
    # The same files through the luajit program: read, compiled and run, one after another.
    runs = "\n".join('Modules[%d] = assert(loadfile("lua/mod%02d.lua"))()' % (i + 1, i)
                     for i in range(MODULE_COUNT))
    with open(os.path.join(modules, "bare.lua"), "w") as f:
        f.write("Modules = {}\n" + runs + "\n")
    return one, modules


class Xvfb:
    """A private X server on a free display, as the tests start it."""

    def __init__(self, screen="1024x768x24"):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 15
        with os.fdopen(read_end, "rb", buffering=0) as r:
            while b"\n" not in number and time.monotonic() < deadline:
                chunk = r.read(32)
                if not chunk:
                    break
                number += chunk
        if b"\n" not in number:
            self.stop()
            raise SystemExit("Xvfb could not be started")
        self.display = ":" + number.split(b"\n")[0].decode()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def run_once(command, cwd, env):
    """Wall-clock milliseconds and CPU milliseconds (user + system) of one run to its end."""
    start = time.perf_counter()
    process = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = (time.perf_counter() - start) * 1000.0
    process.returncode = os.waitstatus_to_exitcode(status)
    err = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if process.returncode != 0:
        raise SystemExit("%s failed with status %d:\n%s" % (" ".join(command), process.returncode, err))
    return wall, (usage.ru_utime + usage.ru_stime) * 1000.0


def measure(name, commands, runs, env):
    """commands: (label, argv, cwd); the first is A, the others its references, in turns."""
    walls = {label: [] for label, _, _ in commands}
    cpus = {label: [] for label, _, _ in commands}
    for label, argv, cwd in commands:  # one unmeasured round: caches warm for every command alike
        run_once(argv, cwd, env)
    for _ in range(runs):
        for label, argv, cwd in commands:
            wall, cpu = run_once(argv, cwd, env)
            walls[label].append(wall)
            cpus[label].append(cpu)
    a = commands[0][0]
    print("%s (%d runs each, load average %s)" % (name, runs, " ".join("%.1f" % v for v in os.getloadavg())))
    for label, _, _ in commands:
        w, c = walls[label], cpus[label]
        print("  %-10s wall median %7.1f ms (%.1f-%.1f), cpu median %7.1f ms (%.1f-%.1f)"
              % (label, statistics.median(w), min(w), max(w), statistics.median(c), min(c), max(c)))
    for label, _, _ in commands[1:]:
        ratios = [x / y for x, y in zip(walls[a], walls[label])]
        cpu_ratios = [x / y for x, y in zip(cpus[a], cpus[label])]
        print("  %s / %s: wall ratio median %.2fx (%.2f-%.2f), cpu ratio median %.2fx (%.2f-%.2f)"
              % (a, label, statistics.median(ratios), min(ratios), max(ratios),
                 statistics.median(cpu_ratios), min(cpu_ratios), max(cpu_ratios)))
    if len(commands) > 2:
        ref, floor = commands[1][0], commands[2][0]
        ratios = [x / y for x, y in zip(walls[floor], walls[ref])]
        print("  %s / %s: wall ratio median %.2fx (%.2f-%.2f)"
              % (floor, ref, statistics.median(ratios), min(ratios), max(ratios)))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--program", default=PROGRAM)
    parser.add_argument("--floor", default=FLOOR)
    parser.add_argument("--vkcube", default=shutil.which("vkcube") or "vkcube")
    parser.add_argument("--luajit", default=shutil.which("luajit") or "luajit")
    parser.add_argument("--rows", default="first_frame,modules")
    args = parser.parse_args()
    rows = args.rows.split(",")

    with tempfile.TemporaryDirectory(prefix="ostrafel-startup-") as root:
        one, modules = write_apps(root)
        xvfb = Xvfb()
        try:
            env = dict(os.environ)
            # As vkcube and the floor program run: frames wait for no display.
            env.update(DISPLAY=xvfb.display, VK_ICD_FILENAMES=LAVAPIPE, VK_DRIVER_FILES=LAVAPIPE,
                       XDG_DATA_HOME=os.path.join(root, "data"),
                       MESA_VK_WSI_PRESENT_MODE="immediate")
            env.pop("OSTRAFEL_LOG", None)
            if "first_frame" in rows:
                measure("first frame of a one-string application",
                        [("ostrafel", [args.program, "vrx1"], one),
                         ("vkcube", [args.vkcube, "--c", "1"], root),
                         ("floor", [args.floor], root)],
                        args.runs, env)
            if "modules" in rows:
                measure("first frame of a 50-module application (%d lines)" % (MODULE_COUNT * MODULE_LINES),
                        [("ostrafel", [args.program, "vrx1"], modules),
                         ("luajit", [args.luajit, "bare.lua"], modules)],
                        args.runs, env)
        finally:
            xvfb.stop()


if __name__ == "__main__":
    main()
