-- The main object of the example application. Keys and characters are written as
-- "KD:<name>:<double click>", "KU:<name>" and "CH:<text>"; Escape exits; the first close request
-- is refused. "s" starts a sub-script whose callbacks and end are written as "sub ..."; "l" starts
-- one that never ends.
local name = ...
local Main = { closes = 0 }

function Main:OnInit()
  ConPrintf("init %s", name)
end

function Main:OnFrame()
end

function Main:OnKeyDown(key, double_click)
  ConPrintf("KD:%s:%s", key, tostring(double_click))
  if key == "ESCAPE" then
    Exit("escape")
  elseif key == "s" then
    -- A sub-script that sends two callbacks and returns a value.
    LaunchSubScript('note("one") note("two") return "three"', "", "note")
  elseif key == "l" then
    LaunchSubScript("while true do end", "", "")
  end
end

function Main:OnSubCall(name, text)
  ConPrintf("sub %s %s", name, text)
end

function Main:OnSubFinished(id, value)
  ConPrintf("sub %d finished %s", id, value)
end

function Main:OnSubError(id, text)
  ConPrintf("sub %d error %s", id, text)
end

function Main:OnKeyUp(key)
  ConPrintf("KU:%s", key)
end

function Main:OnChar(text)
  ConPrintf("CH:%s", text)
end

function Main:CanExit()
  self.closes = self.closes + 1
  ConPrintf("close %d", self.closes)
  return self.closes > 1
end

function Main:OnExit()
  ConPrintf("exit")
end

return Main
