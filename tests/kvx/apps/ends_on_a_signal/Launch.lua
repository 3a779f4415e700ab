-- Sends itself an end signal in its second frame (OSTRAFEL_TEST_SIGNAL: TERM, HUP or INT; TERM
-- when unset) and never calls Exit: the signal ends it as it ends the program, through OnExit.
local ffi = require "ffi"
ffi.cdef [[
int getpid(void);
int kill(int pid, int signal);
]]
local signals = {TERM = 15, HUP = 1, INT = 2}
local name = os.getenv("OSTRAFEL_TEST_SIGNAL") or "TERM"
local signal = assert(signals[name], "no such end signal: " .. name)

local frames = 0
local Main = {}

function Main:OnInit() end

function Main:OnFrame()
  frames = frames + 1
  if frames == 2 then
    ConPrintf("sending SIG%s", name)
    assert(ffi.C.kill(ffi.C.getpid(), signal) == 0, "kill failed")
  end
end

function Main:OnExit()
  ConPrintf("exit after %d frames", frames)
end

SetMainObject(Main)
