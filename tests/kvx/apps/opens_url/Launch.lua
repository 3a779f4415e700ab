-- OpenURL under the harness reaches the harness's fake opener, in every state it starts (a
-- restart included), and nothing on the machine opens it.
local harness = require "ostrafel.harness"

local Main = {}
local restarted = harness.frames() > 0

function Main:OnInit()
  local answer = OpenURL(restarted and "kvx://kvxbin/2" or "https://example.invalid/first")
  assert(answer == nil, tostring(answer))
end

function Main:OnExit() end

function Main:OnFrame()
  if not restarted then return Restart() end
  local urls = harness.urls()
  assert(#urls == 2 and urls[1] == "https://example.invalid/first" and urls[2] == "kvx://kvxbin/2",
         table.concat(urls, " "))
  Exit()
end

SetMainObject(Main)
