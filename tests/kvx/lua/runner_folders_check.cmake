# Runs the runner's application mode from the folder above the applications, on folders named as
# a user names them: relative, with "./", several in one run (the first makes its folder the
# current directory), and one without a Launch.lua, whose error names the file it could not read.
# GetScriptPath gives the folder's canonical path, as the program's for a local launch script.
file(REMOVE_RECURSE ${SCRATCH})
file(WRITE ${SCRATCH}/parent/app/Launch.lua [[
local Main = {}
function Main:OnInit() end
function Main:OnFrame() ConPrintf("script path %s", GetScriptPath()) Exit() end
function Main:OnExit() end
SetMainObject(Main)
]])
file(MAKE_DIRECTORY ${SCRATCH}/parent/empty)
file(REAL_PATH ${SCRATCH}/parent parent)
execute_process(COMMAND ${RUNNER} --app app ./app empty WORKING_DIRECTORY ${SCRATCH}/parent
                RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 1)
  message(FATAL_ERROR "runner exited ${status}, want 1:\n${out}")
endif()
foreach(want "script path ${parent}/app\nPASS app\n" "script path ${parent}/app\nPASS ./app\n"
             "FAIL empty\nCannot read ${parent}/empty/Launch.lua: No such file or directory (os error 2)\n"
             "2 passed, 1 failed")
  string(FIND "${out}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing '${want}' in:\n${out}")
  endif()
endforeach()
