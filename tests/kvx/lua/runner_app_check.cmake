# Runs the runner's application mode over one passing and two failing folders and checks its
# report and status.
execute_process(COMMAND ${RUNNER} --app ${DIR}/events ${DIR}/never_exits ${DIR}/logs_an_error
                RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "runner exited 0 with failures:\n${out}")
endif()
foreach(want "1 passed, 2 failed" "no exit within 600 frames" "errors were logged:"
             "Callback 'OnChar' not found")
  string(FIND "${out}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing '${want}' in:\n${out}")
  endif()
endforeach()
