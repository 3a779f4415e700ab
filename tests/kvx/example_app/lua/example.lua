-- The main object of the example application. Keys and characters are written as
-- "KD:<name>:<double click>", "KU:<name>" and "CH:<text>"; Escape exits; the first close request
-- is refused. "s" starts a sub-script whose callbacks and end are written as "sub ..."; "l" starts
-- one that never ends. Each frame draws "image.png" (when the folder has one) through an image
-- handle, a rectangle that the key "c" turns from red to yellow and back, and a line of text in two
-- colours, on a dark blue background. F2 sets the title, copies, pastes and writes what it pasted
-- and the screen size.
local name = ...
local Main = { closes = 0 }

function Main:OnInit()
  ConPrintf("init %s", name)
  self.image = NewImageHandle()
  self.image:Load("image.png", "NEAREST", "CLAMP")
  self.box = "^1"
  SetClearColor("^x202060")
end

function Main:OnFrame()
  DrawImage(self.image, 10, 10, 64, 64)
  SetDrawColor(self.box)
  DrawImage(nil, 100, 10, 64, 64)
  DrawString(10, 90, "LEFT", 32, "VAR", "^7Ostrafel ^2draws")
end

function Main:OnKeyDown(key, double_click)
  ConPrintf("KD:%s:%s", key, tostring(double_click))
  if key == "c" then
    self.box = self.box == "^1" and "^4" or "^1"
  end
  if key == "ESCAPE" then
    Exit("escape")
  elseif key == "s" then
    -- A sub-script that sends two callbacks and returns a value.
    LaunchSubScript('note("one") note("two") return "three"', "", "note")
  elseif key == "l" then
    LaunchSubScript("while true do end", "", "")
  elseif key == "F2" then
    SetWindowTitle("Kelvane example")
    Copy("example text")
    ConPrintf("paste:%s size:%dx%d", tostring(Paste()), GetScreenSize())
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
