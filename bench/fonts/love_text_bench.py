#!/usr/bin/env python3
"""One layout of a changed 10,000-word paragraph: the program against LÖVE, run as a peer.

Two equivalent Lua applications make, every frame, a new paragraph from the same vocabulary (the
same generator, seeded alike) and lay it out once in Liberation Sans at 14 pixels: ours with
`DrawString(0, 0, "LEFT", 16, "VAR", text)` in the program, LÖVE's with `Text:set(text)`, both
on one private Xvfb (ours on lavapipe). The real program, not the headless runner: its frames
sweep the layout cache, so a dropped layout's buffers serve the next, as in use. Each times that
one call with `os.clock` (both are LuaJIT) and prints the median of its frames after a warm-up;
the two take turns, run after run, and the ratio is of the medians. Without `love` on PATH only
our figures are printed.

Usage: love_text_bench [--frames N] [--warmup N] [--runs N] [--program PATH]
The build writes the paths it needs into this file's copy under build/<type>/bench/fonts/.
"""
import argparse
import importlib.util
import os
import shutil
import statistics
import subprocess
import tempfile

PROGRAM = "@OSTRAFEL_PROGRAM@"
LAVAPIPE = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"
FONT = "@OSTRAFEL_TEXT_FONT@"
# The start-up benchmark's private X server, shared rather than copied.
_startup = importlib.util.spec_from_file_location("startup_bench", "@OSTRAFEL_STARTUP_SOURCE@")
startup_bench = importlib.util.module_from_spec(_startup)
_startup.loader.exec_module(startup_bench)

# The paragraph maker both applications share: 5,000 words of one to four syllables, drawn with a
# Zipf-like spread, capitals after full stops, commas, now and then a number.
PARAGRAPHS = """\
local seed = 20240611
local function rand(n)
  seed = seed * 16807 % 2147483647
  return seed % n
end
local syllables = { "ar", "be", "con", "de", "el", "fa", "gi", "ho", "in", "ka", "li", "mo", "ne",
  "or", "pe", "qua", "ri", "st", "ta", "un", "ve", "wa", "xi", "yo", "ze", "th", "ing", "er", "ion",
  "al", "ou", "sh", "ch", "ight", "ed", "es", "an", "re", "at", "en" }
local words = {}
for i = 1, 5000 do
  local w = {}
  for k = 1, 1 + rand(4) do w[k] = syllables[1 + rand(#syllables)] end
  words[i] = table.concat(w)
end
local log_v = math.log(#words)
function make_paragraph(count)
  local out, capital = {}, true
  for i = 1, count do
    local w
    if rand(40) == 0 then
      w = "+" .. rand(200) .. (rand(2) == 0 and "%" or "")
    else
      local rank = math.floor(math.exp(rand(1000000) / 1000000 * log_v))
      w = words[math.min(rank, #words)]
      if capital then w = w:sub(1, 1):upper() .. w:sub(2) end
      capital = false
      local mark = rand(16)
      if mark == 0 then w, capital = w .. ".", true elseif mark == 1 then w = w .. "," end
    end
    out[i] = w
  end
  return table.concat(out, " ")
end
"""

REPORT = """\
local function report(times)
  local t = {}
  for i = WARMUP + 1, #times do t[#t + 1] = times[i] end
  table.sort(t)
  return string.format("median_ms %.3f", t[math.floor((#t + 1) / 2)] * 1000)
end
"""

# A live coroutine in coroutine._list keeps frames coming while the window has no focus.
OURS = """\
coroutine._list = { coroutine.create(function() while true do coroutine.yield() end end) }
local times = {}
SetMainObject({
  OnInit = function() end,
  OnFrame = function()
    local text = make_paragraph(10000)
    local t = os.clock()
    DrawString(0, 0, "LEFT", 16, "VAR", text)
    times[#times + 1] = os.clock() - t
    if #times == FRAMES then
      ConPrintf("%s", report(times))
      Exit()
    end
  end,
})
"""

LOVE_MAIN = """\
local times, font, shown = {}, nil, nil
function love.load()
  font = love.graphics.newFont("font.ttf", 14)
  shown = love.graphics.newText(font)
end
function love.update()
  local text = make_paragraph(10000)
  local t = os.clock()
  shown:set(text)
  times[#times + 1] = os.clock() - t
  if #times == FRAMES then
    print(report(times))
    love.event.quit()
  end
end
function love.draw() love.graphics.draw(shown, 0, 0) end
"""

LOVE_CONF = """\
function love.conf(t)
  t.window.width, t.window.height, t.window.vsync = 800, 600, 0
  t.modules.audio, t.modules.sound, t.modules.joystick = false, false, false
end
"""


def median_of(output, what):
    for line in output.splitlines():
        if line.startswith("median_ms "):
            return float(line.split()[1])
    raise SystemExit(what + " printed no figure:\n" + output)


def run_ours(program, folder, display, data):
    # LÖVE runs with vsync 0: frames wait for no display here either.
    env = dict(os.environ, DISPLAY=display, VK_ICD_FILENAMES=LAVAPIPE, VK_DRIVER_FILES=LAVAPIPE,
               XDG_DATA_HOME=data, MESA_VK_WSI_PRESENT_MODE="immediate")
    env.pop("OSTRAFEL_LOG", None)
    r = subprocess.run([program, "vrx1"], cwd=folder, capture_output=True, text=True, timeout=600,
                       env=env)
    return median_of(r.stdout + r.stderr, "ostrafel")


def run_love(folder, display):
    env = dict(os.environ, DISPLAY=display)
    r = subprocess.run(["love", folder], capture_output=True, text=True, timeout=600, env=env)
    return median_of(r.stdout + r.stderr, "love")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=120)
    parser.add_argument("--warmup", type=int, default=20)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--program", default=PROGRAM)
    args = parser.parse_args()
    args.frames = max(args.warmup + 1, args.frames)
    args.program = os.path.abspath(args.program)
    common = "local FRAMES, WARMUP = %d, %d\n" % (args.frames, args.warmup) + PARAGRAPHS + REPORT
    have_love = shutil.which("love") is not None
    print("load average %s" % " ".join("%.1f" % v for v in os.getloadavg()))
    with tempfile.TemporaryDirectory() as root:
        ours = os.path.join(root, "ours")
        os.makedirs(ours)
        with open(os.path.join(ours, "Launch.lua"), "w") as f:
            f.write(common + OURS)
        peer = os.path.join(root, "love")
        os.makedirs(peer)
        with open(os.path.join(peer, "main.lua"), "w") as f:
            f.write(common + LOVE_MAIN)
        with open(os.path.join(peer, "conf.lua"), "w") as f:
            f.write(LOVE_CONF)
        shutil.copyfile(FONT, os.path.join(peer, "font.ttf"))
        xvfb = startup_bench.Xvfb()
        try:
            our_ms, love_ms = [], []
            for run in range(args.runs):
                our_ms.append(run_ours(args.program, ours, xvfb.display, os.path.join(root, "data")))
                line = "run %d: ostrafel %.2f ms" % (run + 1, our_ms[-1])
                if have_love:
                    love_ms.append(run_love(peer, xvfb.display))
                    line += ", love %.2f ms, ratio %.2fx" % (love_ms[-1], our_ms[-1] / love_ms[-1])
                print(line, flush=True)
        finally:
            xvfb.stop()
    ours_median = statistics.median(our_ms)
    if love_ms:
        love_median = statistics.median(love_ms)
        print("changed 10,000-word paragraph, one layout: ostrafel %.2f ms, love %.2f ms, "
              "ratio %.2fx" % (ours_median, love_median, ours_median / love_median))
    else:
        print("changed 10,000-word paragraph, one layout: ostrafel %.2f ms (no love on PATH)" %
              ours_median)


if __name__ == "__main__":
    main()
