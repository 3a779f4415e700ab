-- A seeded hostile-argument fuzzer of the whole Lua API, run by `ostrafel-lua-tests --app` in a
-- copy of this folder (tests/kvx/lua/fuzz_api_check.cmake, tools/fuzz-api.sh). It calls every
-- host function (their names from the registration table, through the harness), every module
-- function and every method of every handle with argument lists from a pool of hostile values,
-- from frames, input callbacks, metamethods, finalisers, curl and gsub callbacks and coroutines,
-- queues input events, and launches sub-scripts that fuzz the modules of their own states.
--
-- OSTRAFEL_FUZZ_SEED: the seed; OSTRAFEL_FUZZ_CALLS: calls in all (restarts included);
-- OSTRAFEL_FUZZ_LOG: the call log, each call written and flushed before it is made;
-- OSTRAFEL_FUZZ_FINALISERS=raise: finalisers raise (with the compiler off);
-- OSTRAFEL_FUZZ_JIT=off: the compiler off whatever the finalisers do.
-- Ends with Exit: its own after the last call, or one the fuzzing made.
local harness = require "ostrafel.harness"

local seed = tonumber(os.getenv("OSTRAFEL_FUZZ_SEED")) or 1
local budget = tonumber(os.getenv("OSTRAFEL_FUZZ_CALLS")) or 2000
local log_path = os.getenv("OSTRAFEL_FUZZ_LOG")
-- "raise": finalisers' errors leave them (and the compiler is off, see core.lua).
local raising_finalisers = os.getenv("OSTRAFEL_FUZZ_FINALISERS") == "raise"
if raising_finalisers or os.getenv("OSTRAFEL_FUZZ_JIT") == "off" then jit.off() end

local script_folder = GetScriptPath()
local work = script_folder .. "/work"
MakeDir(work)

-- A restart runs this file again: what was done before carries on in a file of the work
-- folder, so each instance takes a stream of its own and the budget is shared.
local state_file = work .. "/progress"
local restarts, spent = 0, 0
do
  local f = io.open(state_file, "r")
  if f then
    restarts = tonumber(f:read("*l")) or 0
    spent = tonumber(f:read("*l")) or 0
    f:close()
  end
end
local function save_progress(calls)
  local f = io.open(state_file, "w")
  if f then
    f:write(restarts + 1, "\n", spent + calls, "\n")
    f:close()
  end
end

local function read_file(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("*a")
  f:close()
  return text
end
local core_text = read_file(script_folder .. "/core.lua")
local core = assert(loadstring(core_text, "@core.lua"))()

-- The host functions, captured before any fuzzed call can replace a global.
local api = {}
for _, name in ipairs(harness.api()) do
  api[#api + 1] = {name = name, fn = _G[name]}
end
local host = {}
for _, row in ipairs(api) do host[row.name] = row.fn end

local fz
local Main = {}

-- Weights: Exit and Restart end an instance, so they come rarely; the rest evenly.
local rare = {Exit = 1500, Restart = 600}

local sub_names = "GetTime,ConPrintf,Exit,Restart,LaunchSubScript,,StripEscapes"
local sub_callbacks = "OnSubCallback,GetTime,SetWindowTitle"
local running_subs = {}

local function restore()
  host.SetMainObject(Main)
  host.SetWorkDir(work)
end

-- The argument overrides of host functions whose effects would reach beyond the work folder
-- (paths, module names) or multiply without bound (sub-scripts).
local modules = {"raises", "returns", "yields", "missing", "a\0b", "", 5, "sub/none", "returns.lua"}
local function fixed_args(name)
  local rng = fz.rng
  if name == "MakeDir" or name == "RemoveDir" or name == "NewFileSearch" or name == "SetWorkDir" then
    return {[1] = fz.path()}
  elseif name == "LoadModule" or name == "PLoadModule" then
    return {[1] = rng.pick(modules)}
  elseif name == "LaunchSubScript" then
    local subs = #core.keys(running_subs)
    if subs >= 6 then return false end
    local scripts = {
      "return 1, 'two', nil, 2^53",
      "return ...",
      "syntax error here",
      "error('sub-script raises')",
      "return {}",
      "OnSubCallback(1, 'x') return GetTime()",
      "local f = ... return load(f)",
    }
    local text = rng.chance(2) and core_text or rng.pick(scripts)
    local args = {[1] = text, [2] = rng.pick({sub_names, "", ",,,", "GetTime", 5}),
                  [3] = rng.pick({sub_callbacks, "", "OnSubCallback"})}
    if text == core_text then
      args[4] = rng.int(1e6)
      args[5] = work
      args[6] = log_path
    end
    return args
  end
  return nil
end

local host_call

-- A host call with hostile arguments, made from anywhere (callbacks, finalisers included).
local function random_host_call()
  local rng = fz.rng
  local row = api[rng.int(#api)]
  if rare[row.name] and not rng.chance(rare[row.name]) then return end
  host_call(row)
end
host_call = function(row)
  local fixed = fixed_args(row.name)
  if fixed == false then return end
  local args, n = fz.args(fixed)
  if row.name == "DrawString" or row.name == "DrawStringWidth" or
     row.name == "DrawStringCursorIndex" then
    -- Heights the glyph atlas can hold: a frame of many huge glyphs is a fault of its own.
    local at = row.name == "DrawString" and 4 or 1
    if type(args[at]) == "number" and not (args[at] >= -1e4 and args[at] <= 400) then
      args[at] = 20
    end
  end
  local ok, result = fz.call(row.name, row.fn, args, n)
  if row.name == "LaunchSubScript" and ok and type(result) == "number" then
    running_subs[result] = true
  end
  if row.name == "SetMainObject" or row.name == "SetCallback" or row.name == "SetWorkDir" or
     row.name == "RemoveDir" then
    restore()
  end
end

local function harness_event()
  local rng = fz.rng
  local c = rng.int(12)
  local key = rng.pick({"RETURN", "a", "LEFTBUTTON", "WHEELUP", "F1", "\0", "\255", "", "ESCAPE",
                        string.rep("k", 100), "CAPSLOCK", "SUPER", "+"})
  local calls = {
    function() harness.key_down(key) end,
    function() harness.key_up(key) end,
    function() harness.char(rng.pick({0, 65, 0xD800, 0x10FFFF, 0x110000, 0xFFFE, 233})) end,
    function() harness.type(rng.pick({"a=", "\0\255", "Ab"})) end,
    function() harness.mouse_down(rng.int(6) - 1) end,
    function() harness.mouse_up(rng.int(6) - 1) end,
    function() harness.wheel(rng.pick({1, -1, 0, 1e9, -1e9, 0.25})) end,
    function() harness.cursor(rng.pick({0, -5, 1e9, 300.5}), rng.pick({0, -5, 1e9, 150})) end,
    function() harness.resize(rng.pick({0, 1, 800, 65535}), rng.pick({0, 1, 600, 65535})) end,
    function() harness.scale(rng.pick({0.25, 1, 2, 8})) end,
    function() harness.focus(rng.chance(2)) end,
    function() harness.cursor_inside(rng.chance(2)) end,
  }
  fz.note("event " .. c .. " " .. core.describe(key))
  pcall(calls[c])
  if rng.chance(300) then
    fz.note("event close")
    harness.close()
  end
end

-- One step: a host call mostly, else a module function, a method or an event.
local function step()
  local rng = fz.rng
  local c = rng.int(10)
  if c <= 5 then random_host_call()
  elseif c <= 7 then fz.module_call()
  elseif c <= 9 then fz.method_call()
  else harness_event() end
end

local function finish(why)
  fz.note("end: " .. why)
  save_progress(fz.calls)
  ConPrintf("fuzz seed %d: %s after %d calls", seed, why, spent + fz.calls)
  host.Exit()
end

function Main:OnInit()
  fz = core.new({seed = seed * 1000 + restarts, log_path = log_path, work = work,
                 reenter = function() random_host_call() end, tag = "main#" .. restarts,
                 raising_finalisers = raising_finalisers})
  fz.note(string.format("start seed %d, restart %d", seed, restarts))
  save_progress(0)
  restore()
end

local frames = 0
function Main:OnFrame()
  frames = frames + 1
  restore()
  for _, id in ipairs(core.keys(running_subs)) do
    if not host.IsSubScriptRunning(id) then running_subs[id] = nil end
  end
  local per_frame = 40
  for _ = 1, per_frame do
    if spent + fz.calls >= budget then return finish("done") end
    local rng = fz.rng
    local ok, err
    if rng.chance(15) then
      -- The same from inside a coroutine.
      local co = coroutine.create(step)
      ok, err = fz.call("coroutine step", coroutine.resume, {co}, 1)
    else
      -- The fuzzer's own errors (and a finaliser's surfacing in it) must not end the frame.
      ok, err = pcall(step)
    end
    if not ok then fz.note("step raised: " .. (type(err) == "string" and err or type(err))) end
    restore()
  end
  save_progress(fz.calls)
  if frames >= 550 then return finish("out of frames") end
end

-- Input and sub-script callbacks: each makes a host call. The input callbacks raise now and then
-- (the host logs that and goes on); an error from those the frame step calls would end the run.
local raising_callbacks = {OnKeyDown = true, OnKeyUp = true, OnChar = true}
local function callback(name)
  return function(self, ...)
    if fz then
      fz.note("callback " .. name)
      random_host_call()
      if raising_callbacks[name] and fz.rng.chance(8) then error("callback " .. name .. " raises") end
    end
    return fz and fz.value()
  end
end
for _, name in ipairs({"OnKeyDown", "OnKeyUp", "OnChar", "OnSubCall", "OnSubFinished",
                       "OnSubError", "OnExit"}) do
  Main[name] = callback(name)
end
function Main:CanExit()
  return fz and fz.rng.chance(2)
end

SetMainObject(Main)
