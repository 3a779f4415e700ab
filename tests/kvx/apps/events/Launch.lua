-- Drives the screen through the harness module: queued events reach the callbacks in order, the
-- frame reports its state, and a close is refused once, then accepted.
local harness = require "ostrafel.harness"

local log = {}
local step = 0
local Main = {}

local function check(what, got, want)
  if got ~= want then
    error(string.format("%s: got %q, want %q", what, tostring(got), tostring(want)), 2)
  end
end

function Main:OnInit()
  harness.key_down("RETURN")
  harness.key_up("RETURN")
  harness.type("a=")
  harness.wheel(-1)
  harness.scale(2)
  harness.cursor(300, 150)
  harness.mouse_down(0)
  harness.mouse_up(0)
  harness.advance(100)
  harness.mouse_down(0)
end

function Main:OnKeyDown(key, double_click)
  log[#log + 1] = "KD:" .. key .. ":" .. tostring(double_click)
  ConPrintf("down %s", key)
end

function Main:OnKeyUp(key)
  log[#log + 1] = "KU:" .. key
end

function Main:OnChar(text)
  log[#log + 1] = "CH:" .. text
end

function Main:CanExit()
  Closes = (Closes or 0) + 1
  return Closes > 1
end

function Main:OnExit()
  ConPrintf("exit after %d closes", Closes)
end

function Main:OnFrame()
  step = step + 1
  if step == 1 then
    check("no frame before the first", harness.frame(), nil)
    check("frames", harness.frames(), 0)
  elseif step == 2 then
    check("log", table.concat(log, " "),
          "KD:RETURN:false KU:RETURN KD:a:false CH:a KU:a KD:+:false CH:= KU:+ " ..
          "KD:WHEELDOWN:false KU:WHEELDOWN KD:LEFTBUTTON:false KU:LEFTBUTTON KD:LEFTBUTTON:true")
    local x, y = GetCursorPos()
    check("cursor", x .. "," .. y, "150,75")
    check("held", IsKeyDown("leftbutton"), true)
    local frame = harness.frame()
    check("scale", frame.scale, 2)
    check("count", frame.count, 0)
    check("wants redraw", frame.wants_redraw, true)
    check("output", harness.output():sub(1, 11), "down RETURN")
    check("errors", #harness.errors(), 0)
    harness.close()
  elseif step == 3 then
    check("refused once", Closes, 1)
    harness.close()
  else
    error("the second close was not accepted")
  end
end

SetMainObject(Main)
