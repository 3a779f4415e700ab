-- A write to a pipe whose reader has gone fails with EPIPE and the application goes on, as in the
-- program: the runner's process catches SIGPIPE too. Its children, through io.popen and
-- os.execute, start with SIGPIPE at its default, as from a shell.
local ffi = require "ffi"
local bit = require "bit"
ffi.cdef [[
int pipe(int fds[2]);
int close(int fd);
long write(int fd, const void* bytes, size_t count);
]]
local EPIPE = 32
local SIGPIPE_BIT = 0x1000  -- signal 13 in /proc's masks

local Main = {}

function Main:OnInit() end

function Main:OnExit() end

-- Whether a status text of /proc shows SIGPIPE ignored; fails when it holds no SigIgn line.
local function pipe_ignored(status, who)
  local mask = status and status:match("SigIgn:%s*(%x+)")
  assert(mask, who .. " gave no SigIgn line: " .. tostring(status))
  return bit.band(tonumber(mask:sub(-8), 16), SIGPIPE_BIT) ~= 0
end

function Main:OnFrame()
  local fds = ffi.new("int[2]")
  assert(ffi.C.pipe(fds) == 0, "pipe failed")
  ffi.C.close(fds[0])
  local written = ffi.C.write(fds[1], "x", 1)
  local errno = ffi.errno()
  ffi.C.close(fds[1])
  assert(written == -1 and errno == EPIPE,
         string.format("write gave %d (errno %d), want -1 (EPIPE)", tonumber(written), errno))
  ConPrintf("write to a pipe without a reader: %d, errno %d", tonumber(written), errno)

  local child = io.popen("grep SigIgn /proc/self/status")
  local popen_status = child:read("*a")
  child:close()
  assert(not pipe_ignored(popen_status, "io.popen's child"),
         "io.popen's child ignores SIGPIPE: " .. popen_status)
  local file = os.tmpname()
  os.execute("grep SigIgn /proc/self/status > " .. file)
  local f = assert(io.open(file))
  local execute_status = f:read("*a")
  f:close()
  os.remove(file)
  assert(not pipe_ignored(execute_status, "os.execute's child"),
         "os.execute's child ignores SIGPIPE: " .. execute_status)
  ConPrintf("children start with SIGPIPE at its default")
  Exit()
end

SetMainObject(Main)
