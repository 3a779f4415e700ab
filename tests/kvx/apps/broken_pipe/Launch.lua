-- A write to a pipe whose reader has gone fails with EPIPE and the application goes on, as in the
-- program: the runner's process ignores SIGPIPE too.
local ffi = require "ffi"
ffi.cdef [[
int pipe(int fds[2]);
int close(int fd);
long write(int fd, const void* bytes, size_t count);
]]
local EPIPE = 32

local Main = {}

function Main:OnInit() end

function Main:OnExit() end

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
  Exit()
end

SetMainObject(Main)
