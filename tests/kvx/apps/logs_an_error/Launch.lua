-- For the runner's own check: exits, but a character event found no OnChar first.
local harness = require "ostrafel.harness"
SetMainObject({
  OnInit = function() harness.char(65) end,
  OnFrame = function() Exit() end,
  OnExit = function() end,
})
