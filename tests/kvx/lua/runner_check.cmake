# Runs the runner over one passing and two failing files and checks its report and status.
execute_process(COMMAND ${RUNNER} ${DIR}/runner_smoke_test.lua ${DIR}/runner_failing.lua.txt
                        ${DIR}/does_not_exist.lua
                RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "runner exited 0 with failures:\n${out}")
endif()
foreach(want "1 passed, 2 failed" "runtime error: " "expected failure" "stack traceback:"
             "No such file or directory (os error 2)")
  string(FIND "${out}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing '${want}' in:\n${out}")
  endif()
endforeach()
