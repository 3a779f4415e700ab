-- For the runner's own check: never exits, so the runner gives up after its frames.
SetMainObject({ OnInit = function() end, OnFrame = function() end })
