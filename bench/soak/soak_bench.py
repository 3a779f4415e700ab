#!/usr/bin/env python3
"""Long runs of the program on a private Xvfb with lavapipe, sampled from outside: memory and pace.

Rows:
  mixed:    an application that for a fixed number of frames loads and drops images (at once and on
            the workers) and draws them in a changing order, draws changing text at several sizes,
            starts sub-scripts, answers a TCP client through `socket`, fetches from a local HTTP
            server through `lcurl.safe` and reads a zip archive through `lzip`.
  order:    1,000 images of one size loaded once and 300 of them drawn each frame, in the same order
            every frame and in an order that changes every frame, taking turns in one run.
  mixed_sizes: both orders with images of mixed sizes, every other one with its mip chain, in a
            shorter run: lavapipe keys its shader variants by the state of the bound textures, so
            each new combination in a changing order costs an LLVM compile.
  large:    the mixed application with, every 20 frames, a large image with its mip chain (2048 and
            4096 pixels square in turn, every other pair on the workers) in place of the last one,
            until 400 frames before the end; the RSS at the end is what stays after the loads stop.
  burst:    rounds of sub-scripts started at once, each sending strings to the main state through a
            callback and returning a larger one, the application idle for a while after each round
            ends: RSS before, its peak in each round and what stays after the idle spell.
  steady:   the mixed application with, every frame, a sub-script that fetches, reads the archive
            and makes strings until it is aborted 20 frames later: whether the RSS levels off.
  loads:    busy sub-scripts from frame 20 (strings, tables, curl handles, a 2 KiB callback every
            16 ms) and at frame 40 images queued at once on the workers (PNG and JPEG, 64 to 2,048
            pixels), each unloaded as it arrives, while 200 images and 100 strings are drawn a
            frame: frames from the queueing to the last arrival, the time to it, the peak RSS.

With --program given more than once the builds take turns, which goes first turning by run.

For each run: RSS after warm-up, its slope per 1,000 frames over the rest of the run (a least
squares fit over samples taken every 100 frames), the peak RSS (VmHWM), and frames per second after
warm-up, timed by the application. Every server and client is on 127.0.0.1.

Usage: soak_bench [--frames N] [--warmup N] [--runs N] [--program P]...
                  [--rows mixed,order,mixed_sizes,large,burst,steady,loads] [--loads SUBS,IMAGES]
The build writes the program's path into this file's copy under build/<type>/bench/soak/.
"""
import argparse
import http.server
import importlib.util
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
import zlib

LAVAPIPE = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"
PROGRAM = "@OSTRAFEL_PROGRAM@"
# The start-up benchmark's private X server, shared rather than copied.
_startup = importlib.util.spec_from_file_location("startup_bench", "@OSTRAFEL_STARTUP_SOURCE@")
startup_bench = importlib.util.module_from_spec(_startup)
_startup.loader.exec_module(startup_bench)
SAMPLE_EVERY = 100

# Keeps frames coming while no window has the focus: a live coroutine in coroutine._list.
COMMON = """\
coroutine._list = { coroutine.create(function() while true do coroutine.yield() end end) }
local FRAMES, WARMUP = %(frames)d, %(warmup)d
local frame, started = 0, nil
local function tick()
  frame = frame + 1
  if frame == WARMUP then started = GetTime() end
  if frame %% %(sample)d == 0 then ConPrintf("frame %%d", frame) end
  if frame >= FRAMES then
    ConPrintf("pace %%.2f", (FRAMES - WARMUP) * 1000 / math.max(GetTime() - started, 1))
    Exit()
  end
end
"""

MIXED_APP = COMMON + """\
local socket, curl, lzip = require("socket"), require("lcurl.safe"), require("lzip")
local Main = { live = {}, next_image = 0, client = nil, fetched = 0, read = 0, subs = 0 }
local IMAGES, LIVE = %(images)d, 48
local LARGE_EVERY, LARGE_UNTIL, large_loads = %(large_every)d, %(large_until)d, 0
-- Sub-scripts that work until they are aborted, ABORTED_LIVE frames after their start.
local ABORTED_EVERY, ABORTED_LIVE, aborting = %(aborted_every)d, 20, {}
local WORKER = [==[
local url = ...
local curl, lzip = require("lcurl.safe"), require("lzip")
local got, kept = 0, {}
while true do
  local e = curl.easy()
  e:setopt_url(url)
  e:setopt_writefunction(function(s) kept[#kept %% 16 + 1] = s got = got + #s end)
  e:perform()
  e:close()
  local z = lzip.open("archive.zip")
  for i = 1, z:GetNumFiles() do
    local f = z:OpenFile(i)
    kept[#kept %% 16 + 1] = f:Read("*a")
    f:Close()
  end
  z:Close()
  for i = 1, 200 do kept[i %% 16 + 1] = string.format("%%d:%%d", i, got) end
end
]==]
local SIZES = { 10, 14, 18, 24, 32 }
local WORDS = { "Ostrafel", "soak", "frame", "tree", "icons", "scrolled", "list", "Kelvane" }

function Main:OnInit()
  self.server = socket.tcp4()
  self.server:bind("127.0.0.1", 0)
  self.server:listen(4)
  self.server:settimeout(0.001)
  local _, port = self.server:getsockname()
  ConPrintf("port %%d", port)
end

function Main:load_one()
  self.next_image = self.next_image + 1
  local h = NewImageHandle()
  local path = string.format("images/%%d.png", self.next_image %% IMAGES)
  if self.next_image %% 2 == 0 then h:Load(path, "ASYNC") else h:Load(path) end
  table.insert(self.live, h)
  if #self.live > LIVE then table.remove(self.live, 1) end
end

function Main:load_large()
  large_loads = large_loads + 1
  local path = large_loads %% 2 == 1 and "large/2048.png" or "large/4096.png"
  if self.large then self.large:Unload() end
  self.large = NewImageHandle()
  if math.floor((large_loads - 1) / 2) %% 2 == 1 then
    self.large:Load(path, "ASYNC", "MIPMAP")
  else
    self.large:Load(path, "MIPMAP")
  end
end

function Main:network()
  if not self.client then
    local ok, c = pcall(self.server.accept, self.server)
    if ok then self.client = c; c:settimeout(0.001) end
  else
    for _ = 1, 8 do
      local ok, line = pcall(self.client.receive, self.client, "*l")
      if not ok then break end
      self.client:send("pong " .. line .. "\\n")
    end
  end
  if frame %% 5 == 0 then
    local e = curl.easy()
    e:setopt_url("%(url)s")
    e:setopt_writefunction(function(s) self.fetched = self.fetched + #s end)
    e:perform()
    e:close()
  end
end

function Main:zip()
  local z = lzip.open("archive.zip")
  for i = 1, z:GetNumFiles() do
    local f = z:OpenFile(i)
    self.read = self.read + #f:Read("*a")
    f:Close()
  end
  z:Close()
end

function Main:OnFrame()
  tick()
  self:load_one()
  if frame %% 3 == 0 then self:load_one() end
  if LARGE_EVERY > 0 and frame %% LARGE_EVERY == 0 and frame <= LARGE_UNTIL then self:load_large() end
  if self.large then DrawImage(self.large, 0, 500, 64, 64) end
  local n = #self.live
  for i = 1, n do
    local h = self.live[(i * 7 + frame) %% n + 1]
    DrawImage(h, (i %% 12) * 40, math.floor(i / 12) * 40, 32, 32)
  end
  for i, size in ipairs(SIZES) do
    DrawString(500, i * 36, "LEFT", size, "VAR",
      string.format("%%s %%d %%s", WORDS[(frame + i) %% #WORDS + 1], frame * i, WORDS[i]))
  end
  DrawString(500, 240, "LEFT", 12 + frame %% 20, "FIXED", "size " .. (12 + frame %% 20))
  if frame %% 10 == 0 then
    LaunchSubScript("local n = ... local t = {} for i = 1, 200 do t[i] = i * n end return #t", "", "", frame)
  end
  self:network()
  if frame %% 5 == 2 then self:zip() end
  if ABORTED_EVERY > 0 and frame %% ABORTED_EVERY == 0 then
    aborting[#aborting + 1] = { LaunchSubScript(WORKER, "", "", "%(url)s"), frame + ABORTED_LIVE }
  end
  while aborting[1] and aborting[1][2] <= frame do
    AbortSubScript(table.remove(aborting, 1)[1])
  end
  if frame %% 50 == 0 then collectgarbage("step", 200) end
end

function Main:OnSubFinished() self.subs = self.subs + 1 end
function Main:OnExit() end
function Main:OnSubError(_, text) ConPrintf("sub error %%s", text) end
SetMainObject(Main)
"""

ORDER_APP = COMMON + """\
local Main = { images = {} }
local IMAGES, DRAWN, CHANGING, MIPMAPS = %(images)d, 300, %(changing)s, %(mipmaps)s

function Main:OnInit()
  for i = 1, IMAGES do
    local h = NewImageHandle()
    local path = string.format("images/%%d.png", i - 1)
    if MIPMAPS and i %% 2 == 0 then h:Load(path, "MIPMAP") else h:Load(path) end
    self.images[i] = h
  end
end

function Main:OnFrame()
  tick()
  -- Something moves in both orders, so that every frame is drawn: an unchanged frame is only
  -- presented again, which would compare drawing with not drawing.
  DrawImage(nil, frame %% 100, 2, 4, 4)
  for i = 1, DRAWN do
    -- The changing order walks the images with a stride and a start that move every frame, as a
    -- scrolled or zoomed view does; the same order draws images 1 to 300 every frame.
    local k = CHANGING and ((i * (frame %% 5 * 2 + 1) + frame * 13) %% IMAGES + 1) or i
    DrawImage(self.images[k], (i %% 20) * 24, math.floor(i / 20) * 24, 20, 20)
  end
end
function Main:OnExit() end
SetMainObject(Main)
"""


# A sub-script that works hard as long as it runs: every 16 ms a batch of rounds, each making and
# dropping strings, tables and a curl handle, then a callback of 2 KiB with its rounds so far (its
# first argument names it), and a sleep to the next 16 ms when it is ahead. Eight of them take
# about a core; sixteen more than two.
BUSY_SUB_SCRIPT = """\
local id = ...
local curl, ffi = require("lcurl.safe"), require("ffi")
ffi.cdef[[
typedef struct { long sec, nsec; } busy_timespec;
int clock_gettime(int clock, busy_timespec* t);
int usleep(unsigned microseconds);
]]
local t = ffi.new("busy_timespec")
local function now() ffi.C.clock_gettime(1, t) return tonumber(t.sec) + tonumber(t.nsec) * 1e-9 end
local note, rounds, next_batch, kept = string.rep("n", 2040), 0, now(), {}
while true do
  for _ = 1, 20 do
    for i = 1, 50 do kept[i] = { i, string.format("row %d of round %d", i, rounds) } end
    local e = curl.easy()
    e:close()
    rounds = rounds + 1
  end
  Note(id, rounds, note)
  next_batch = math.max(next_batch + 0.016, now() - 0.016)
  local ahead = next_batch - now()
  if ahead > 0 then ffi.C.usleep(math.floor(ahead * 1e6)) end
end
"""

# Busy sub-scripts from frame 20; at frame 40 every image of the list queued at once (ASYNC), each
# unloaded as it arrives, while 200 images and 100 strings are drawn a frame.
LOADS_APP = """\
coroutine._list = { coroutine.create(function() while true do coroutine.yield() end end) }
local SUB_SCRIPTS, LOADS, BUSY = %(sub_scripts)d, %(loads)d, [==[%(busy)s]==]
local FILES = { %(files)s }
local Main = { frame = 0, drawn = {}, pending = {}, arrived = 0 }
function Main:OnInit()
  for k = 1, 10 do
    self.drawn[k] = NewImageHandle()
    self.drawn[k]:Load(string.format("images/%%d.png", k))
  end
end
function Main:OnFrame()
  self.frame = self.frame + 1
  if self.frame == 20 then
    for k = 1, SUB_SCRIPTS do LaunchSubScript(BUSY, "", "Note", k) end
  elseif self.frame == 40 then
    for i = 1, LOADS do
      local h = NewImageHandle()
      h:Load(FILES[(i - 1) %% #FILES + 1], "ASYNC")
      self.pending[i] = h
    end
    self.queued, self.started = self.frame, GetTime()
    ConPrintf("queued")
  elseif self.queued then
    local kept = {}
    for _, h in ipairs(self.pending) do
      if h:IsLoading() then kept[#kept + 1] = h else h:Unload() self.arrived = self.arrived + 1 end
    end
    self.pending = kept
    if #kept == 0 then
      ConPrintf("arrived %%d %%d %%.3f", self.arrived, self.frame - self.queued,
                (GetTime() - self.started) / 1000)
      self.queued = nil
      self.exit_at = self.frame + 5
    end
  end
  if self.exit_at and self.frame >= self.exit_at then Exit() end
  SetDrawColor(1, 1, 1)
  for i = 0, 199 do
    DrawImage(self.drawn[i %% 10 + 1], (i * 37) %% 1216, (i * 53) %% 736, 64, 64)
  end
  for i = 0, 99 do
    DrawString((i %% 4) * 320 + 4, math.floor(i / 4) * 32 + 2, "LEFT", 16, "VAR",
               string.format("String %%d: frame %%d", i, self.frame))
  end
  DrawImage(nil, self.frame %% 300 * 4, 790, 4, 4)
end
function Main:OnSubCall() end
function Main:OnSubError(_, text) ConPrintf("sub error %%s", text) end
function Main:OnExit() end
SetMainObject(Main)
"""


BURST_APP = """\
coroutine._list = { coroutine.create(function() while true do coroutine.yield() end end) }
local ROUNDS, SUBS, STRINGS, SIZE, RESULT, IDLE = %(rounds)d, %(subs)d, %(strings)d, %(size)d, %(result)d, %(idle)f
-- Each string is made anew in the sub-script's state, so that every one is a copy of its own.
local SCRIPT = [[
local strings, size, result = ...
local piece = string.rep("s", size - 8)
for i = 1, strings do Piece(string.format("%%08d", i) .. piece) end
return string.rep("r", result)
]]
local Main = { frame = 0, round = 0, running = 0, since = nil, got = 0 }
function Main:OnInit() end
function Main:launch()
  self.round = self.round + 1
  ConPrintf("burst %%d", self.round)
  for _ = 1, SUBS do
    LaunchSubScript(SCRIPT, "", "Piece", STRINGS, SIZE, RESULT)
    self.running = self.running + 1
  end
end
function Main:OnFrame()
  self.frame = self.frame + 1
  -- Each round starts a second after the line before it, so that the RSS read for that line is
  -- the idle one.
  if self.frame == 100 then
    ConPrintf("before")
    self.next = GetTime() + 1000
  elseif self.since and GetTime() - self.since >= IDLE * 1000 then
    ConPrintf("idle %%d", self.round)
    self.since = nil
    if self.round == ROUNDS then Exit() end
    self.next = GetTime() + 1000
  elseif self.next and GetTime() >= self.next then
    self.next = nil
    self:launch()
  end
end
function Main:OnSubCall(name, s) self.got = self.got + #s end
function Main:OnSubFinished(id, s)
  self.got = self.got + #s
  self.running = self.running - 1
  if self.running == 0 then
    ConPrintf("ended %%d", self.round)
    self.since = GetTime()
  end
end
function Main:OnSubError(_, text) ConPrintf("sub error %%s", text) end
function Main:OnExit() end
SetMainObject(Main)
"""


def burst(program, folder, env, rounds):
    """Runs the burst application: RSS (MB) before, then for each round its peak, RSS when the
    last sub-script has ended, 5 s later and at the end of the idle spell."""
    process = subprocess.Popen([program, "vrx1"], cwd=folder, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    stderr_lines = []
    threading.Thread(target=lambda: stderr_lines.extend(process.stderr), daemon=True).start()
    samples = []  # (time, KiB), every 50 ms
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            kib = rss_kib(process.pid)
            if kib is not None:
                samples.append((time.monotonic(), kib))
            time.sleep(0.05)

    threading.Thread(target=sample, daemon=True).start()
    before, found, started, ended = float("nan"), [], 0, 0
    for line in process.stdout:
        words = line.split()
        now = time.monotonic()
        if words[:1] == ["before"]:
            before = rss_kib(process.pid) / 1024.0
        elif words[:1] == ["burst"]:
            started = now
        elif words[:1] == ["ended"]:
            ended = now
        elif words[:1] == ["idle"]:
            kib = rss_kib(process.pid)
            peak = max([k for t, k in samples if t >= started] + [kib])
            at_end = next((k for t, k in samples if t >= ended), kib)
            later = next((k for t, k in samples if t >= ended + 5), kib)
            found.append((peak / 1024.0, at_end / 1024.0, later / 1024.0, kib / 1024.0))
        elif words[:2] == ["sub", "error"]:
            print("  ", line.strip())
    stop.set()
    status = process.wait()
    if status != 0 or len(found) != rounds:
        raise SystemExit("burst ended with status %d:\n%s" % (status, "".join(stderr_lines[-20:])))
    return before, found


def loads(program, folder, env):
    """Runs the loads application: frames from the queueing to the last arrival, seconds to it,
    and the peak RSS (MB)."""
    process = subprocess.Popen([program, "vrx1"], cwd=folder, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    stderr_lines = []
    threading.Thread(target=lambda: stderr_lines.extend(process.stderr), daemon=True).start()
    peak, stop = [0], threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_kib(process.pid, "VmHWM") or 0)
            time.sleep(0.05)

    threading.Thread(target=sample, daemon=True).start()
    found = None
    for line in process.stdout:
        words = line.split()
        if words[:1] == ["arrived"]:
            peak[0] = max(peak[0], rss_kib(process.pid, "VmHWM") or 0)
            found = (int(words[2]), float(words[3]))
        elif words[:2] == ["sub", "error"]:
            print("  ", line.strip())
    stop.set()
    status = process.wait()
    if status != 0 or not found:
        raise SystemExit("loads ended with status %d:\n%s" % (status, "".join(stderr_lines[-20:])))
    return found[0], found[1], peak[0] / 1024.0


def write_loads(folder, sub_scripts, count):
    """The loads application and its images: PNG and JPEG, 64 to 2,048 pixels a side."""
    os.makedirs(os.path.join(folder, "loads"))
    names = []
    for side in (64, 128, 256, 512, 1024, 2048):
        for kind in ("png", "jpg"):
            name = "loads/%d.%s" % (side, kind)
            with open(os.path.join(folder, name), "wb") as f:
                f.write(large_png(side) if kind == "png" else jpeg(side, side, side % 7))
            names.append('"%s"' % name)
    write_images(os.path.join(folder, "images"), 11, [(64, 64)])
    write_app(folder, LOADS_APP, sub_scripts=sub_scripts, loads=count, busy=BUSY_SUB_SCRIPT,
              files=", ".join(names))


def png(width, height, seed):
    """An RGBA PNG of a small pattern, made here so no image file is needed."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes(((x * 5 + y * 3 + seed * 11 + c * 70) & 0xFF) for c in range(3)) + b"\xff"

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def large_png(side):
    """An RGBA PNG of side x side, each row a shifted slice of one pattern: quick to make."""
    pattern = bytes(((x * 5 + c * 70) & 0xFF) if c < 3 else 0xFF for x in range(side + 256)
                    for c in range(4))
    rows = b"".join(b"\0" + pattern[(y % 256) * 4:(y % 256 + side) * 4] for y in range(side))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def jpeg(width, height, seed):
    """A baseline JPEG (YCbCr, no subsampling) whose 8 x 8 blocks are flat, each its own colour:
    only DC coefficients, so it is quick to make here, and decoded as any other."""
    def canonical(bits, symbols):
        codes, code, k = {}, 0, 0
        for length, n in enumerate(bits, 1):
            for _ in range(n):
                codes[symbols[k]] = (code, length)
                code, k = code + 1, k + 1
            code <<= 1
        return codes

    dc_bits = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
    dc = canonical(dc_bits, list(range(12)))
    ac_bits = [1] + [0] * 15  # one code, end of block
    out, acc, nacc = bytearray(), 0, 0

    def put(value, length):
        nonlocal acc, nacc
        acc, nacc = (acc << length) | value, nacc + length
        while nacc >= 8:
            nacc -= 8
            byte = (acc >> nacc) & 0xFF
            out.append(byte)
            if byte == 0xFF:
                out.append(0)
        acc &= (1 << nacc) - 1

    previous = [0, 0, 0]
    for by in range((height + 7) // 8):
        for bx in range((width + 7) // 8):
            levels = ((bx * 5 + by * 3 + seed * 11) % 256, (bx * 2 + seed * 40) % 256, (by * 4) % 256)
            for c, level in enumerate(levels):
                value = (level - 128) * 8  # a flat block's DC coefficient, quantised by 1
                diff, previous[c] = value - previous[c], value
                size = abs(diff).bit_length()
                put(*dc[size])
                if size:
                    put(diff if diff > 0 else diff + (1 << size) - 1, size)
                put(0, 1)
    if nacc:
        put((1 << (8 - nacc)) - 1, 8 - nacc)

    def segment(marker, data):
        return struct.pack(">BBH", 0xFF, marker, len(data) + 2) + data

    components = b"".join(struct.pack(">BBB", k, 0x11, 0) for k in (1, 2, 3))
    return (b"\xff\xd8" + segment(0xDB, b"\x00" + b"\x01" * 64)
            + segment(0xC0, struct.pack(">BHHB", 8, height, width, 3) + components)
            + segment(0xC4, b"\x00" + bytes(dc_bits) + bytes(range(12)))
            + segment(0xC4, b"\x10" + bytes(ac_bits) + b"\x00")
            + segment(0xDA, b"\x03" + b"".join(struct.pack(">BB", k, 0) for k in (1, 2, 3))
                      + b"\x00\x3f\x00")
            + bytes(out) + b"\xff\xd9")


def write_images(folder, count, sizes):
    os.makedirs(folder)
    cache = {}
    for i in range(count):
        w, h = sizes[i % len(sizes)]
        key = (w, h, i % 7)
        if key not in cache:
            cache[key] = png(w, h, i % 7)
        with open(os.path.join(folder, "%d.png" % i), "wb") as f:
            f.write(cache[key])


class Body(http.server.BaseHTTPRequestHandler):
    """64 KiB for every GET."""
    payload = bytes(range(256)) * 256

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.payload)))
        self.end_headers()
        try:
            self.wfile.write(self.payload)
        except (BrokenPipeError, ConnectionResetError):
            pass  # an aborted sub-script's transfer

    def log_message(self, *args):
        pass


def ping_client(port, stop):
    """Sends a line every few milliseconds to the application's server and reads its answers."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.settimeout(0.005)
            n = 0
            while not stop.is_set():
                n += 1
                s.sendall(b"ping %d\n" % n)
                try:
                    s.recv(4096)
                except socket.timeout:
                    pass
                time.sleep(0.005)
    except OSError:
        pass


def rss_kib(pid, field="VmRSS"):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def slope(points):
    """Least squares slope of (frame, MB) points, in MB per 1,000 frames."""
    n = len(points)
    if n < 2:
        return float("nan")
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    return sum((p[0] - mx) * (p[1] - my) for p in points) / sxx * 1000 if sxx else float("nan")


def run(name, program, folder, env, warmup):
    """Runs the application in `folder` to its end: (RSS at warm-up, slope, peak, pace, samples)."""
    process = subprocess.Popen([program, "vrx1"], cwd=folder, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    stop = threading.Event()
    stderr_lines = []
    threading.Thread(target=lambda: stderr_lines.extend(process.stderr), daemon=True).start()
    samples, peak, pace = [], 0, float("nan")
    for line in process.stdout:
        words = line.split()
        if words[:1] == ["port"]:
            threading.Thread(target=ping_client, args=(int(words[1]), stop), daemon=True).start()
        elif words[:1] == ["frame"]:
            kib = rss_kib(process.pid)
            peak = max(peak, rss_kib(process.pid, "VmHWM") or 0)
            if kib is not None:
                samples.append((int(words[1]), kib / 1024.0))
        elif words[:1] == ["pace"]:
            pace = float(words[1])
            peak = max(peak, rss_kib(process.pid, "VmHWM") or 0)
        elif words[:2] == ["sub", "error"]:
            print("  ", line.strip())
    status = process.wait()
    stop.set()
    if status != 0:
        raise SystemExit("%s ended with status %d:\n%s" % (name, status, "".join(stderr_lines[-20:])))
    after = [p for p in samples if p[0] >= warmup]
    at_warmup = after[0][1] if after else float("nan")
    return at_warmup, slope(after), peak / 1024.0, pace, samples


def report(name, result, frames):
    at_warmup, per_k, peak, pace, samples = result
    print("  %-16s RSS %6.1f MB after warm-up, slope %+6.2f MB per 1,000 frames, peak %6.1f MB, "
          "%7.1f frames/s (%d frames; RSS at frame 1,000 / end: %s / %s MB)"
          % (name, at_warmup, per_k, peak, pace, frames,
             next(("%.1f" % m for f, m in samples if f >= 1000), "-"),
             "%.1f" % samples[-1][1] if samples else "-"))
    sys.stdout.flush()


def write_app(folder, text, **values):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "Launch.lua"), "w") as f:
        f.write(text % values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=4000)
    parser.add_argument("--warmup", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--mixed-sizes-frames", type=int, default=300)
    parser.add_argument("--program", action="append",
                        help="a build's program; given more than once, the builds take turns")
    parser.add_argument("--rows", default="mixed,order,mixed_sizes,large")
    parser.add_argument("--loads", default="8,2000",
                        help="busy sub-scripts, images queued at once (loads row)")
    parser.add_argument("--burst", default="128x12x1,4",
                        help="sub-scripts x strings x MiB each, MiB returned (burst row)")
    parser.add_argument("--burst-rounds", type=int, default=3)
    parser.add_argument("--burst-idle", type=float, default=30, help="seconds after each round")
    args = parser.parse_args()
    rows = args.rows.split(",")
    programs = args.program or [PROGRAM]
    labels = ["run"] if len(programs) == 1 else ["build %d" % (k + 1) for k in range(len(programs))]

    def turns():
        """(run, label, program) for every run of every build, which goes first turning by run."""
        for r in range(args.runs):
            order = list(zip(labels, programs))
            for label, program in order[r % len(order):] + order[:r % len(order)]:
                yield r, label, program

    with tempfile.TemporaryDirectory(prefix="ostrafel-soak-") as root:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Body)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/body" % server.server_address[1]
        xvfb = startup_bench.Xvfb()
        try:
            env = dict(os.environ)
            env.update(DISPLAY=xvfb.display, VK_ICD_FILENAMES=LAVAPIPE, VK_DRIVER_FILES=LAVAPIPE,
                       XDG_DATA_HOME=os.path.join(root, "data"),
                       MESA_VK_WSI_PRESENT_MODE="immediate")
            env.pop("OSTRAFEL_LOG", None)
            # Every run starts without Mesa's on-disk shader cache, so the shader variants lavapipe
            # compiles for new combinations of bound textures cost what they cost a first run.
            env["MESA_SHADER_CACHE_DISABLE"] = "true"
            common = dict(frames=args.frames, warmup=args.warmup, sample=SAMPLE_EVERY)
            mixed_sizes = [(16, 16), (24, 20), (32, 32), (40, 28), (64, 64), (20, 48), (48, 48)]
            print("load average %s" % " ".join("%.1f" % v for v in os.getloadavg()))
            if len(programs) > 1:
                for label, program in zip(labels, programs):
                    print("%s: %s" % (label, program))
            if "mixed" in rows or "large" in rows or "steady" in rows:
                mixed = os.path.join(root, "mixed")
                # Sizes of one kind for lavapipe's shader variants (powers of two, each with its
                # mip chain): mixed kinds are the mixed_sizes row.
                write_images(os.path.join(mixed, "images"), 200, [(16, 16), (32, 32), (64, 64)])
                with zipfile.ZipFile(os.path.join(mixed, "archive.zip"), "w") as z:
                    for i in range(8):
                        z.writestr("entry%d.txt" % i, ("line %d of the soak archive\n" % i) * 800,
                                   compress_type=zipfile.ZIP_DEFLATED if i % 2 else zipfile.ZIP_STORED)
            if "mixed" in rows:
                write_app(mixed, MIXED_APP, url=url, images=200, large_every=0, large_until=0,
                          aborted_every=0, **common)
                print("mixed application, %d frames, warm-up %d" % (args.frames, args.warmup))
                for r, label, program in turns():
                    report("%s %d" % (label, r + 1), run("mixed", program, mixed, env, args.warmup),
                           args.frames)
            if "large" in rows:
                os.makedirs(os.path.join(mixed, "large"))
                for side in (2048, 4096):
                    with open(os.path.join(mixed, "large", "%d.png" % side), "wb") as f:
                        f.write(large_png(side))
                write_app(mixed, MIXED_APP, url=url, images=200, large_every=20, aborted_every=0,
                          large_until=args.frames - 400, **common)
                print("mixed application with large images until frame %d, %d frames, warm-up %d"
                      % (args.frames - 400, args.frames, args.warmup))
                for r, label, program in turns():
                    result = run("large", program, mixed, env, args.warmup)
                    report("%s %d" % (label, r + 1), result, args.frames)
                    loading = [m for f, m in result[4] if args.warmup <= f <= args.frames - 400]
                    if loading:
                        print("    RSS while loading after warm-up %.1f-%.1f MB" % (min(loading), max(loading)))
            if "steady" in rows:
                write_app(mixed, MIXED_APP, url=url, images=200, large_every=0, large_until=0,
                          aborted_every=1, **common)
                print("mixed application with a sub-script started every frame and aborted 20 "
                      "frames later, %d frames, warm-up %d" % (args.frames, args.warmup))
                for r, label, program in turns():
                    report("%s %d" % (label, r + 1), run("steady", program, mixed, env, args.warmup),
                           args.frames)
                one_size = os.path.join(root, "one_size")
                write_images(os.path.join(one_size, "images"), 1000, [(32, 32)])
                for changing in ("false", "true"):
                    write_app(os.path.join(one_size, changing), ORDER_APP, images=1000,
                              changing=changing, mipmaps="false", **common)
                    os.symlink(os.path.join(one_size, "images"),
                               os.path.join(one_size, changing, "images"))
            if "order" in rows:
                print("1,000 images of one size, 300 drawn a frame, %d frames, warm-up %d"
                      % (args.frames, args.warmup))
                for r, label, program in turns():
                    same = run("same", program, os.path.join(one_size, "false"), env, args.warmup)
                    report("same order", same, args.frames)
                    changing = run("changing", program, os.path.join(one_size, "true"), env,
                                   args.warmup)
                    report("changing order", changing, args.frames)
                    print("  changing / same order frame rate: %.2fx" % (changing[3] / same[3]))
            if "mixed_sizes" in rows:
                sized = os.path.join(root, "mixed_sizes")
                write_images(os.path.join(sized, "images"), 1000, mixed_sizes)
                frames = args.mixed_sizes_frames
                short = dict(frames=frames, warmup=frames // 3, sample=max(frames // 10, 1))
                for changing in ("false", "true"):
                    write_app(os.path.join(sized, changing), ORDER_APP, images=1000,
                              changing=changing, mipmaps="true", **short)
                    os.symlink(os.path.join(sized, "images"), os.path.join(sized, changing, "images"))
                print("1,000 images of mixed sizes, 300 drawn a frame, %d frames" % frames)
                same = run("same", programs[0], os.path.join(sized, "false"), env, frames // 3)
                report("same order", same, frames)
                changing = run("changing", programs[0], os.path.join(sized, "true"), env, frames // 3)
                report("changing order", changing, frames)
                print("  changing / same order frame rate: %.3fx" % (changing[3] / same[3]))
            if "burst" in rows:
                shape, returned = args.burst.split(",")
                subs, strings, mib = shape.split("x")
                subs, strings, mib = int(subs), int(strings), float(mib)
                folder = os.path.join(root, "burst")
                write_app(folder, BURST_APP, rounds=args.burst_rounds, subs=subs, strings=strings,
                          size=int(mib * (1 << 20)), result=int(float(returned) * (1 << 20)),
                          idle=args.burst_idle)
                print("%d sub-scripts at once, each sending %d strings of %g MiB and returning %s "
                      "MiB, %d rounds, %g s idle after each" % (subs, strings, mib, returned,
                                                                args.burst_rounds, args.burst_idle))
                for r, label, program in turns():
                    before, rounds_found = burst(program, folder, env, args.burst_rounds)
                    print("  %s %d: RSS before %.0f MB; a round's peak / at its end / 5 s and %g s "
                          "after: %s MB" % (label, r + 1, before, args.burst_idle, ", ".join(
                              "%.0f / %.0f / %.0f / %.0f" % f for f in rounds_found)))
                    sys.stdout.flush()
            if "loads" in rows:
                subs, count = (int(v) for v in args.loads.split(","))
                folder = os.path.join(root, "loads")
                write_loads(folder, subs, count)
                print("%d busy sub-scripts from frame 20, %d images (PNG and JPEG, 64 to 2,048 px) "
                      "queued at frame 40, each unloaded as it arrives" % (subs, count))
                for r, label, program in turns():
                    frames, seconds, peak = loads(program, folder, env)
                    print("  %s %d: %d frames from the queueing to the last arrival, %.1f s, peak "
                          "RSS %.0f MB, load %.1f" % (label, r + 1, frames, seconds, peak,
                                                      os.getloadavg()[0]))
                    sys.stdout.flush()
            print("load average %s" % " ".join("%.1f" % v for v in os.getloadavg()))
        finally:
            xvfb.stop()
            server.shutdown()


if __name__ == "__main__":
    main()
