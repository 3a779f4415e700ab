#!/usr/bin/env python3
"""Frame time of the same scenes in the program and in LÖVE, alternated on one Xvfb at 1280 x 800.

Both run on Mesa's CPU rasterisers: the program on lavapipe (Vulkan), LÖVE on llvmpipe (OpenGL),
each with LP_NUM_THREADS=2. Every scene moves a 4 x 4 marker each frame, so every frame is drawn
(the program presents an unchanged frame again without drawing it), but one. Scenes:
  images:  1,000 images of 64 px from 10 PNGs and 100 strings
  planner: a build-planner frame: 3,000 small images, 1,000 lines between them, 800 labels with
           colour changes, a list of 200 rows (a background and a text each)
  rects:   10,000 filled rectangles in 8 colours
  empty:   the marker alone
  text:    200 strings whose text changes every frame (a counter in each), laid out anew each frame
  overlay: the planner frame under a moving 600 x 400 semi-transparent panel of 40 text lines
  shuffle: 5,000 images of 24 px from 200 textures of 32 px, drawn in an order shuffled anew every
           frame
  still:   the same 50 lines of text every frame, without the marker: each frame unchanged
  busy:    the marker alone after --work-ms of busy work in each frame (the program's OnFrame,
           LÖVE's loop), as an application whose own frame costs that much
  keys:    the program alone: busy as above, and a square at the top left that turns from white
           to red (and back) at each key typed; its rows are the latency from a key (sent through
           XTest) to the first picture that shows it (read back from the window), --keys keys

Each run is one process: it loads its scene, waits for its window at 1280 x 800 (the program's is
resized from here), draws the warm-up frames (at least 60 for the shuffle scene), then counts
frames for at least --seconds of its own clock (and at least --min-frames). A row's figure is wall
milliseconds per frame over that span, presents included: frames per wall second, not the time of
one call; beside it the CPU time of the whole process (every thread, the rasteriser's too) per
frame over the same span, and the process's minor page faults per frame (from /proc/self/stat):
memory the C library gave back and the next frame faulted in again, or memory never held before.
LÖVE runs with vsync off and a main loop without the default loop's 1 ms sleep; the program runs
with MESA_VK_WSI_PRESENT_MODE=immediate, so its frames wait for no vertical blank either. The two
take turns (which goes first alternates by round); without `love` on PATH only the program's rows
run. Fonts: Liberation Sans on both sides (the program's "VAR"), the same sizes. With --paced the
program runs without that switch (its frames then wait for Xvfb's 60 Hz vertical blank, as a
window's would for the display's) and its rows add frames a second and the share of a core.

With --sub-scripts N,... each scene also runs with that many busy sub-scripts beside it (soak_bench's:
strings, tables and curl handles, a 2 KiB callback every 16 ms), without LÖVE; the rows add their
rounds a second. Every row gives the 95th percentile of the frame intervals. With --program given
more than once the builds take turns with each other and with LÖVE.

Usage: scenes_bench [--rounds N]
                    [--scenes images,planner,rects,empty,text,overlay,shuffle,still,busy,keys]
                    [--seconds S] [--warmup N] [--min-frames N] [--program P]... [--love L]
                    [--paced] [--work-ms MS] [--keys N] [--sub-scripts 0,4,8,16]
The build writes the program's path into this file's copy under build/<type>/bench/scenes/.
"""
import argparse
import ctypes
import importlib.machinery
import importlib.util
import os
import shutil
import statistics
import subprocess
import sys
import random
import tempfile
import time

PROGRAM = "@OSTRAFEL_PROGRAM@"
FONT = "@OSTRAFEL_SCENES_FONT@"
# The soak benchmark's configured copy: its PNG maker and, through it, the start-up benchmark's X
# server, shared rather than copied.
_soak = importlib.util.spec_from_loader(
    "soak_bench", importlib.machinery.SourceFileLoader("soak_bench", "@OSTRAFEL_SOAK_SCRIPT@"))
soak_bench = importlib.util.module_from_spec(_soak)
_soak.loader.exec_module(soak_bench)

WIDTH, HEIGHT = 1280, 800
LAVAPIPE = soak_bench.LAVAPIPE

# The scenes' content as plain Lua tables, the same text in both programs: draws differ only in
# the call that makes them.
LAYOUT = """\
local W, H = %(width)d, %(height)d
local L = { images = {}, strings = {}, icons = {}, lines = {}, labels = {}, rows = {}, rects = {},
            texts = {} }
L.colors = { {1, 0.3, 0.3}, {0.3, 1, 0.3}, {0.3, 0.5, 1}, {1, 1, 0.4}, {1, 0.5, 1}, {0.4, 1, 1},
             {1, 0.6, 0.2}, {0.7, 0.7, 0.7} }
for i = 0, 999 do L.images[i + 1] = { i %% 10 + 1, (i * 37) %% (W - 64), (i * 53) %% (H - 64) } end
for i = 0, 99 do
  L.strings[i + 1] = { (i %% 4) * 320 + 4, math.floor(i / 4) * 32 + 2,
                       string.format("String %%d: the quick brown fox jumps", i) }
end
for i = 0, 2999 do L.icons[i + 1] = { i %% 10 + 1, (i %% 60) * 21 + 2, math.floor(i / 60) * 16 } end
for i = 0, 999 do
  local a, b = L.icons[(i * 3) %% 2939 + 1], L.icons[(i * 3) %% 2939 + 62]
  L.lines[i + 1] = { a[2] + 7, a[3] + 7, b[2] + 7, b[3] + 7, i %% 8 + 1 }
end
for i = 0, 799 do
  -- A name in white, a rate in the label's colour: one colour change inside each label.
  local c = L.colors[i %% 8 + 1]
  L.labels[i + 1] = { (i %% 20) * 64, math.floor(i / 20) * 20 + 4, string.format("Node %%d ", i),
                      string.format("%%d.%%d/s", i %% 97, i %% 10), c,
                      string.format("^xFFFFFF" .. "Node %%d ^x%%02X%%02X%%02X%%d.%%d/s", i,
                        math.floor(c[1] * 255), math.floor(c[2] * 255), math.floor(c[3] * 255),
                        i %% 97, i %% 10) }
end
for i = 0, 199 do
  L.rows[i + 1] = { 640 + math.floor(i / 50) * 160, (i %% 50) * 16, i %% 2 == 0 and 0.15 or 0.25,
                    string.format("Row %%d  item %%d", i, i * 7 %% 1000) }
end
for i = 0, 199 do L.texts[i + 1] = { (i %% 5) * 256 + 4, math.floor(i / 5) * 20 + 2, i } end
L.still = {}
for i = 0, 49 do
  L.still[i + 1] = { 8, i * 16 + 2, string.format("Line %%d: the same words in every frame", i) }
end
for i = 0, 9999 do L.rects[i + 1] = { (i * 29) %% (W - 32), (i * 17) %% (H - 20), i %% 8 + 1 } end
L.panel = {}
for i = 0, 39 do
  L.panel[i + 1] = { math.floor(i / 20) * 300 + 12, (i %% 20) * 19 + 10,
                     string.format("Recipe %%d: %%d.%%d items/min from %%d machines", i, i * 13 %% 97,
                                   i %% 10, i %% 7 + 1) }
end
L.sprites, L.order = {}, {}
for i = 0, 4999 do
  L.sprites[i + 1] = { i %% 200 + 1, (i * 37) %% (W - 24), (i * 53) %% (H - 24) }
  L.order[i + 1] = i + 1
end
-- The same shuffle in both programs: Fisher-Yates driven by the Park-Miller generator, whose
-- products stay exact in a double.
local seed = 1
function L.shuffle()
  local order = L.order
  for i = #order, 2, -1 do
    seed = seed * 16807 %% 2147483647
    local j = seed %% i + 1
    order[i], order[j] = order[j], order[i]
  end
end
"""

# The counting, the same in both: `now` is the program's clock in seconds, `ready` whether the
# window has its size. Returns true once the span is counted.
COUNT = """\
local WARMUP, SECONDS, MIN_FRAMES, WAIT = %(warmup)d, %(seconds)f, %(min_frames)d, 3000
local frame, waited, started, cpu, faults = 0, 0, nil, nil, nil
local last, intervals = nil, {}
-- Work the scene reports beside its frames (sub-scripts' rounds), counted over the same span.
local function work() return WORK and WORK() or 0 end
local work_at = 0
-- The process's minor page faults so far: the tenth field of /proc/self/stat, the eighth after
-- the command name's closing parenthesis.
local function minor_faults()
  local f = io.open("/proc/self/stat")
  if not f then return 0 end
  local text = f:read("*a")
  f:close()
  local k = 0
  for word in text:match(".*%%)(.*)"):gmatch("%%S+") do
    k = k + 1
    if k == 8 then return tonumber(word) end
  end
  return 0
end
local function count(now, ready, say)
  if frame == 0 and not ready then
    waited = waited + 1
    if waited > WAIT then say("never at the size") return true end
    return false
  end
  frame = frame + 1
  if started then intervals[#intervals + 1] = now - last end
  last = now
  if frame == WARMUP then
    started, cpu, faults, work_at = now, os.clock(), minor_faults(), work()
  end
  if started and frame - WARMUP >= MIN_FRAMES and now - started >= SECONDS then
    table.sort(intervals)
    local p95 = intervals[math.max(math.ceil(#intervals * 0.95), 1)] or 0
    say(string.format("pace %%d %%.6f %%.6f %%d %%.6f %%d", frame - WARMUP, now - started,
                      os.clock() - cpu, minor_faults() - faults, p95, work() - work_at))
    return true
  end
  return false
end
"""

PROGRAM_APP = """\
-- Keeps frames coming while no window has the focus: a live coroutine in coroutine._list.
coroutine._list = { coroutine.create(function() while true do coroutine.yield() end end) }
local SUB_SCRIPTS, BUSY = %(sub_scripts)d, [==[%(busy)s]==]
local rounds = {}
function WORK()
  local n = 0
  for _, r in pairs(rounds) do n = n + r end
  return n
end
%(layout)s
%(count)s
local SCENE = "%(scene)s"
local WORK_MS = %(work_ms)f
local Main = { handles = {} }
local done = false
local typed = 0

function Main:OnInit()
  for k = 1, SUB_SCRIPTS do LaunchSubScript(BUSY, "", "Note", k) end
  for k = 1, 10 do
    local h = NewImageHandle()
    h:Load(string.format("images/%%d.png", k))
    self.handles[k] = h
  end
  if SCENE == "shuffle" then
    self.sprites = {}
    for k = 1, 200 do
      local h = NewImageHandle()
      h:Load(string.format("sprites/%%d.png", k))
      self.sprites[k] = h
    end
  end
end

local function draw_planner(handles)
  SetDrawColor(1, 1, 1)
  for _, e in ipairs(L.icons) do DrawImage(handles[e[1]], e[2], e[3], 14, 14) end
  for _, l in ipairs(L.lines) do
    -- A line 2 px wide: the quad around the segment.
    local c = L.colors[l[5]]
    SetDrawColor(c[1], c[2], c[3])
    local dx, dy = l[3] - l[1], l[4] - l[2]
    local len = math.sqrt(dx * dx + dy * dy)
    local nx, ny = -dy / len, dx / len
    DrawImageQuad(nil, l[1] + nx, l[2] + ny, l[3] + nx, l[4] + ny, l[3] - nx, l[4] - ny,
                  l[1] - nx, l[2] - ny)
  end
  for _, t in ipairs(L.labels) do DrawString(t[1], t[2], "LEFT", 12, "VAR", t[6]) end
  for _, r in ipairs(L.rows) do
    SetDrawColor(r[3], r[3], r[3])
    DrawImage(nil, r[1], r[2], 156, 15)
    SetDrawColor(1, 1, 1)
    DrawString(r[1] + 4, r[2] + 1, "LEFT", 12, "VAR", r[4])
  end
end

local function draw_scene(handles, sprites)
  if SCENE == "images" then
    SetDrawColor(1, 1, 1)
    for _, e in ipairs(L.images) do DrawImage(handles[e[1]], e[2], e[3], 64, 64) end
    for _, s in ipairs(L.strings) do DrawString(s[1], s[2], "LEFT", 16, "VAR", s[3]) end
  elseif SCENE == "planner" then
    draw_planner(handles)
  elseif SCENE == "overlay" then
    draw_planner(handles)
    local x, y = 40 + frame %% 120 * 5, 60 + frame %% 60 * 5
    SetDrawColor(0.08, 0.1, 0.16, 0.8)
    DrawImage(nil, x, y, 600, 400)
    SetDrawColor(1, 1, 1)
    for _, t in ipairs(L.panel) do DrawString(x + t[1], y + t[2], "LEFT", 14, "VAR", t[3]) end
  elseif SCENE == "shuffle" then
    L.shuffle()
    SetDrawColor(1, 1, 1)
    for _, k in ipairs(L.order) do
      local e = L.sprites[k]
      DrawImage(sprites[e[1]], e[2], e[3], 24, 24)
    end
  elseif SCENE == "rects" then
    for _, r in ipairs(L.rects) do
      local c = L.colors[r[3]]
      SetDrawColor(c[1], c[2], c[3])
      DrawImage(nil, r[1], r[2], 32, 20)
    end
  elseif SCENE == "text" then
    SetDrawColor(1, 1, 1)
    for _, t in ipairs(L.texts) do
      DrawString(t[1], t[2], "LEFT", 14, "VAR", string.format("Counter %%d: %%d", t[3], frame * 7 + t[3]))
    end
  elseif SCENE == "still" then
    SetDrawColor(1, 1, 1)
    for _, s in ipairs(L.still) do DrawString(s[1], s[2], "LEFT", 14, "VAR", s[3]) end
    return
  end
  SetDrawColor(1, 1, 1)
  DrawImage(nil, frame %% 300 * 4, 790, 4, 4)
end

local function busy(now)
  local from = now()
  while now() - from < WORK_MS do end
end

function Main:OnChar(c)
  if c == "q" then Exit() else typed = typed + 1 end
end

function Main:OnFrame()
  if SCENE == "busy" or SCENE == "keys" then busy(GetTime) end
  if SCENE == "keys" then
    if typed %% 2 == 0 then SetDrawColor(1, 1, 1) else SetDrawColor(1, 0, 0) end
    DrawImage(nil, 0, 0, 32, 32)
    SetDrawColor(1, 1, 1)
    DrawImage(nil, GetTime() %% 1000, 700, 16, 16)
    return
  end
  if done then return end
  local w, h = GetScreenSize()
  if count(GetTime() / 1000, w == %(width)d and h == %(height)d, ConPrintf) then
    done = true
    Exit()
    return
  end
  if frame > 0 then draw_scene(self.handles, self.sprites) end
end
function Main:OnSubCall(name, id, n) rounds[id] = n end
function Main:OnExit() end
SetMainObject(Main)
"""

LOVE_CONF = """\
function love.conf(t)
  t.window.width, t.window.height, t.window.vsync = %(width)d, %(height)d, 0
  t.window.title = "scenes"
  t.modules.audio, t.modules.sound, t.modules.joystick, t.modules.physics = false, false, false, false
end
"""

LOVE_APP = """\
%(layout)s
%(count)s
local SCENE = "%(scene)s"
local WORK_MS = %(work_ms)f
local images, sprites, font12, font14, font16, coloured = {}, {}, nil, nil, nil, {}

function love.load()
  for k = 1, 10 do images[k] = love.graphics.newImage(string.format("images/%%d.png", k)) end
  if SCENE == "shuffle" then
    for k = 1, 200 do sprites[k] = love.graphics.newImage(string.format("sprites/%%d.png", k)) end
  end
  font12 = love.graphics.newFont("font.ttf", 12)
  font14 = love.graphics.newFont("font.ttf", 14)
  font16 = love.graphics.newFont("font.ttf", 16)
  for i, t in ipairs(L.labels) do coloured[i] = { {1, 1, 1}, t[3], t[5], t[4] } end
  love.graphics.setLineStyle("rough")
  love.graphics.setLineWidth(2)
end

local function draw_planner()
  local g = love.graphics
  g.setColor(1, 1, 1)
  for _, e in ipairs(L.icons) do g.draw(images[e[1]], e[2], e[3], 0, 14 / 64, 14 / 64) end
  for _, l in ipairs(L.lines) do
    local c = L.colors[l[5]]
    g.setColor(c[1], c[2], c[3])
    g.line(l[1], l[2], l[3], l[4])
  end
  g.setColor(1, 1, 1)
  g.setFont(font12)
  for i, t in ipairs(L.labels) do g.print(coloured[i], t[1], t[2]) end
  for _, r in ipairs(L.rows) do
    g.setColor(r[3], r[3], r[3])
    g.rectangle("fill", r[1], r[2], 156, 15)
    g.setColor(1, 1, 1)
    g.print(r[4], r[1] + 4, r[2] + 1)
  end
end

local function draw_scene()
  local g = love.graphics
  if SCENE == "images" then
    g.setColor(1, 1, 1)
    for _, e in ipairs(L.images) do g.draw(images[e[1]], e[2], e[3]) end
    g.setFont(font16)
    for _, s in ipairs(L.strings) do g.print(s[3], s[1], s[2]) end
  elseif SCENE == "planner" then
    draw_planner()
  elseif SCENE == "overlay" then
    draw_planner()
    local x, y = 40 + frame %% 120 * 5, 60 + frame %% 60 * 5
    g.setColor(0.08, 0.1, 0.16, 0.8)
    g.rectangle("fill", x, y, 600, 400)
    g.setColor(1, 1, 1)
    g.setFont(font14)
    for _, t in ipairs(L.panel) do g.print(t[3], x + t[1], y + t[2]) end
  elseif SCENE == "shuffle" then
    L.shuffle()
    g.setColor(1, 1, 1)
    for _, k in ipairs(L.order) do
      local e = L.sprites[k]
      g.draw(sprites[e[1]], e[2], e[3], 0, 0.75, 0.75)
    end
  elseif SCENE == "rects" then
    for _, r in ipairs(L.rects) do
      local c = L.colors[r[3]]
      g.setColor(c[1], c[2], c[3])
      g.rectangle("fill", r[1], r[2], 32, 20)
    end
  elseif SCENE == "text" then
    g.setColor(1, 1, 1)
    g.setFont(font14)
    for _, t in ipairs(L.texts) do
      g.print(string.format("Counter %%d: %%d", t[3], frame * 7 + t[3]), t[1], t[2])
    end
  elseif SCENE == "still" then
    g.setColor(1, 1, 1)
    g.setFont(font14)
    for _, s in ipairs(L.still) do g.print(s[3], s[1], s[2]) end
    return
  end
  g.setColor(1, 1, 1)
  g.rectangle("fill", frame %% 300 * 4, 790, 4, 4)
end

-- The default loop without its 1 ms sleep a frame: as fast as LÖVE draws.
function love.run()
  love.load()
  local done = false
  return function()
    love.event.pump()
    for name in love.event.poll() do
      if name == "quit" then return 0 end
    end
    if done then return 0 end
    local w, h = love.graphics.getDimensions()
    done = count(love.timer.getTime(), w == %(width)d and h == %(height)d, print)
    if SCENE == "busy" then
      local from = love.timer.getTime()
      while (love.timer.getTime() - from) * 1000 < WORK_MS do end
    end
    if frame > 0 then
      love.graphics.origin()
      love.graphics.clear(0, 0, 0, 1)
      draw_scene()
      love.graphics.present()
    end
  end
end
"""

SCENES = ("images", "planner", "rects", "empty", "text", "overlay", "shuffle", "still", "busy",
          "keys")
# A shuffled order keeps making frames that need more memory than any before for its first few
# dozen frames (the device's per-draw state follows the order): its steady frames come later.
WARMUP_AT_LEAST = {"shuffle": 60}


def write_scene(root, where, values):
    """Writes the scene for both programs: root/<where>/program and root/<where>/love."""
    texts = dict(values)
    texts["layout"] = LAYOUT % values
    texts["count"] = COUNT % values
    folders = {}
    for side, files in (("program", {"Launch.lua": PROGRAM_APP}),
                        ("love", {"main.lua": LOVE_APP, "conf.lua": LOVE_CONF})):
        folder = os.path.join(root, where, side)
        os.makedirs(folder)
        for name, text in files.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(text % texts)
        for assets in ("images", "sprites"):
            os.symlink(os.path.join(root, assets), os.path.join(folder, assets))
        folders[side] = folder
    shutil.copyfile(FONT, os.path.join(folders["love"], "font.ttf"))
    return folders


def program_window(pid, env, deadline):
    """The program's visible window, once it has one."""
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if found.stdout.split():
            return found.stdout.split()[0]
        time.sleep(0.05)
    return None


def run_once(side, command, folder, env, timeout):
    """Wall and CPU milliseconds and minor page faults per frame over the counted span of one run."""
    process = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + timeout
    if side == "program":
        window = program_window(process.pid, env, deadline)
        if window:
            subprocess.run(["xdotool", "windowsize", window, str(WIDTH), str(HEIGHT)], env=env,
                           check=False)
    try:
        out, err = process.communicate(timeout=max(deadline - time.monotonic(), 1))
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        raise SystemExit("%s did not end within %d s:\n%s" % (side, timeout, err[-2000:]))
    for line in out.splitlines():
        words = line.split()
        if words[:1] == ["pace"]:
            frames, seconds = int(words[1]), float(words[2])
            return (seconds * 1000.0 / frames, float(words[3]) * 1000.0 / frames,
                    float(words[4]) / frames, float(words[5]) * 1000.0, int(words[6]) / seconds)
    raise SystemExit("%s ended (status %d) without a pace:\n%s\n%s"
                     % (side, process.returncode, out[-2000:], err[-2000:]))


class XClient:
    """The few Xlib calls the key scene needs, through ctypes: XTest's keys and one pixel read."""

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XGetImage.restype = ctypes.c_void_p
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        for f in (self.x.XFlush, self.x.XSync, self.x.XFree, self.x.XSetInputFocus,
                  self.xtst.XTestFakeKeyEvent, self.x.XCloseDisplay):
            f.argtypes = None
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise SystemExit("cannot open the display " + display)

    def focus(self, window):
        self.x.XSetInputFocus(ctypes.c_void_p(self.dpy), ctypes.c_ulong(window), 2, 0)
        self.x.XSync(ctypes.c_void_p(self.dpy), 0)

    def key(self, name):
        code = self.x.XKeysymToKeycode(self.dpy, self.x.XStringToKeysym(name.encode()))
        for down in (1, 0):
            self.xtst.XTestFakeKeyEvent(ctypes.c_void_p(self.dpy), ctypes.c_uint(code), down, 0)
        self.x.XFlush(ctypes.c_void_p(self.dpy))

    def red(self, window):
        """Whether the pixel at (8, 8) of the window is red (None once the window is gone)."""
        image = self.x.XGetImage(self.dpy, window, 8, 8, 1, 1, 0xffffffff, 2)  # ZPixmap
        if not image:
            return None
        data = ctypes.cast(ctypes.c_void_p.from_address(image + 16).value,
                           ctypes.POINTER(ctypes.c_uint8))
        pixel = (data[2], data[1], data[0])  # BGRX
        self.x.XFree(ctypes.c_void_p(ctypes.c_void_p.from_address(image + 16).value))
        self.x.XFree(ctypes.c_void_p(image))
        return pixel[0] > 128 and pixel[1] < 128

    def close(self):
        self.x.XCloseDisplay(ctypes.c_void_p(self.dpy))


def key_latencies(command, folder, env, keys, timeout):
    """Milliseconds from each key sent to the first read of the window that shows its effect."""
    process = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + timeout
    window = program_window(process.pid, env, deadline)
    if not window:
        process.kill()
        raise SystemExit("the program showed no window:\n" + process.communicate()[1][-2000:])
    subprocess.run(["xdotool", "windowsize", window, str(WIDTH), str(HEIGHT)], env=env, check=False)
    x = XClient(env["DISPLAY"])
    x.focus(int(window))
    shown, latencies = False, []
    # Until the first picture is there, and the warm-up frames have passed.
    while x.red(int(window)) is None and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(2.0)
    pause = random.Random(7)
    for _ in range(keys):
        sent = time.monotonic()
        x.key("a")
        shown = not shown
        while x.red(int(window)) != shown:
            if time.monotonic() > deadline:
                process.kill()
                raise SystemExit("a key was never shown")
        latencies.append((time.monotonic() - sent) * 1000.0)
        # Keys at no fixed phase to the frames.
        time.sleep(pause.uniform(0.02, 0.08))
    x.key("q")
    x.close()
    try:
        process.communicate(timeout=max(deadline - time.monotonic(), 1))
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
    return latencies


def span(values, digits=1):
    f = "%%.%df" % digits
    return (f + " (" + f + "-" + f + ")") % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scenes", default=",".join(SCENES))
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--warmup", type=int, default=10)
    parser.add_argument("--min-frames", type=int, default=10)
    parser.add_argument("--timeout", type=int, default=240)
    parser.add_argument("--program", action="append",
                        help="a build's program; given more than once, the builds take turns")
    parser.add_argument("--love", default=shutil.which("love"))
    parser.add_argument("--paced", action="store_true")
    parser.add_argument("--work-ms", type=float, default=0.0)
    parser.add_argument("--keys", type=int, default=60)
    parser.add_argument("--sub-scripts", default="0",
                        help="busy sub-scripts beside the program's scene, a row per count "
                             "(4,8,16); LÖVE has none, so it sits out rows with any")
    args = parser.parse_args()
    scenes = args.scenes.split(",")
    if any(s not in SCENES for s in scenes):
        raise SystemExit("scenes are %s" % ",".join(SCENES))
    if not shutil.which("xdotool"):
        raise SystemExit("xdotool is needed to give the program's window its size")
    programs = args.program or [PROGRAM]
    names = ["program"] if len(programs) == 1 else ["build %d" % (k + 1) for k in range(len(programs))]
    counts = [int(n) for n in args.sub_scripts.split(",")]

    values = dict(width=WIDTH, height=HEIGHT, warmup=args.warmup, seconds=args.seconds,
                  min_frames=args.min_frames, work_ms=args.work_ms,
                  busy=soak_bench.BUSY_SUB_SCRIPT)
    with tempfile.TemporaryDirectory(prefix="ostrafel-scenes-") as root:
        os.makedirs(os.path.join(root, "images"))
        for k in range(1, 11):
            with open(os.path.join(root, "images", "%d.png" % k), "wb") as f:
                f.write(soak_bench.png(64, 64, k))
        os.makedirs(os.path.join(root, "sprites"))
        for k in range(1, 201):
            with open(os.path.join(root, "sprites", "%d.png" % k), "wb") as f:
                f.write(soak_bench.png(32, 32, k))
        xvfb = soak_bench.startup_bench.Xvfb("%dx%dx24" % (WIDTH, HEIGHT))
        try:
            env = dict(os.environ)
            env.update(DISPLAY=xvfb.display, VK_ICD_FILENAMES=LAVAPIPE, VK_DRIVER_FILES=LAVAPIPE,
                       XDG_DATA_HOME=os.path.join(root, "data"), LP_NUM_THREADS="2",
                       LIBGL_ALWAYS_SOFTWARE="1", GALLIUM_DRIVER="llvmpipe")
            env.pop("OSTRAFEL_LOG", None)
            if not args.paced:
                env["MESA_VK_WSI_PRESENT_MODE"] = "immediate"
            builds = [(name, [program, "vrx1"]) for name, program in zip(names, programs)]
            if len(builds) > 1:
                for name, program in zip(names, programs):
                    print("%s: %s" % (name, program))
            if not args.love:
                print("no love on PATH (or --love ''): the program's rows only")
            print("%d x %d, %d rounds, at least %.1f s and %d frames after %d warm-up frames a run"
                  % (WIDTH, HEIGHT, args.rounds, args.seconds, args.min_frames, args.warmup))
            for scene in scenes:
                for subs in counts:
                    folders = write_scene(root, "%s-%d" % (scene, subs), dict(
                        values, scene=scene, sub_scripts=subs,
                        warmup=max(args.warmup, WARMUP_AT_LEAST.get(scene, 0))))
                    if scene == "keys":
                        run_keys(subs, builds, folders, env, args)
                    else:
                        run_scene(scene, subs, builds, folders, env, args)
        finally:
            xvfb.stop()


def run_keys(subs, builds, folders, env, args):
    """The key latencies of each build, the builds taking turns by round, and a line for each."""
    latencies = {name: [] for name, _ in builds}
    loads = []
    for r in range(args.rounds):
        for name, command in builds[r % len(builds):] + builds[:r % len(builds)]:
            latencies[name] += key_latencies(command, folders["program"], env, args.keys,
                                             args.timeout)
        loads.append(os.getloadavg()[0])
    label = "keys" if subs == 0 else "keys+%d" % subs
    for name, _ in builds:
        got = sorted(latencies[name])
        print("%-10s %s, frames of %.0f ms: key to picture %.1f ms median, %.1f p90, %.1f most "
              "(%d keys), load %.1f-%.1f"
              % (label, name, args.work_ms, statistics.median(got), got[int(len(got) * 0.9)],
                 got[-1], len(got), min(loads), max(loads)))
    sys.stdout.flush()


def run_scene(scene, subs, builds, folders, env, args):
    """The rounds of one scene, the builds (and LÖVE, without sub-scripts) taking turns, and its
    line for each build."""
    sides = [(name, "program", command) for name, command in builds]
    if args.love and subs == 0:
        sides.append(("LÖVE", "love", [args.love, "."]))
    runs = {name: [] for name, _, _ in sides}
    loads = []
    for r in range(args.rounds):
        # Which goes first turns with each round.
        for name, side, command in sides[r % len(sides):] + sides[:r % len(sides)]:
            runs[name].append(run_once(side, command, folders[side], env, args.timeout))
        loads.append(os.getloadavg()[0])
    label = scene if subs == 0 else "%s+%d" % (scene, subs)
    love = [t[0] for t in runs.get("LÖVE", [])]
    for name, side, _ in sides:
        times, cpus, faults, p95s, work = zip(*runs[name])
        line = "%-10s %s %s ms/frame (CPU %s, %s faults, p95 %s ms" % (
            label, name, span(times), span(cpus), span(faults, 0), span(p95s))
        line += ", sub-script rounds %s/s)" % span(work, 0) if subs else ")"
        if args.paced and side == "program":
            line += " = %s frames/s at %s%% of a core" % (
                span([1000.0 / t for t in times]),
                span([100.0 * c / t for c, t in zip(cpus, times)], 0))
        if love and side == "program":
            line += ", ratio to LÖVE %sx" % span([a / b for a, b in zip(times, love)], 2)
        print(line + ", load %.1f-%.1f" % (min(loads), max(loads)))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
