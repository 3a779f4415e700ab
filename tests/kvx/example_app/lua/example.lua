-- The main object of the example application. Keys and characters are written as
-- "KD:<name>:<double click>", "KU:<name>" and "CH:<text>"; Escape exits; the first close request
-- is refused. F2 sets the title, copies, pastes and writes what it pasted and the screen size.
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
  elseif key == "F2" then
    SetWindowTitle("Kelvane example")
    Copy("example text")
    ConPrintf("paste:%s size:%dx%d", tostring(Paste()), GetScreenSize())
  end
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
