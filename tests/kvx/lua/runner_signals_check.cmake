# An application that sends itself an end signal in its second frame: the runner ends it as the
# program does, with its OnExit, and reports it; an application after it is not run.
foreach(signal TERM HUP INT)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env OSTRAFEL_TEST_SIGNAL=${signal}
                          ${RUNNER} --app ${DIR}/ends_on_a_signal
                  RESULT_VARIABLE status OUTPUT_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "SIG${signal}: runner exited ${status}, want 0:\n${out}")
  endif()
  string(FIND "${out}" "sending SIG${signal}\nexit after 2 frames\nPASS ${DIR}/ends_on_a_signal\n1 passed, 0 failed\n" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "SIG${signal}: unexpected report:\n${out}")
  endif()
endforeach()
execute_process(COMMAND ${RUNNER} --app ${DIR}/ends_on_a_signal ${DIR}/events
                RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 1)
  message(FATAL_ERROR "runner exited ${status} with an application not run, want 1:\n${out}")
endif()
string(FIND "${out}" "PASS ${DIR}/ends_on_a_signal\n1 not run: ended by SIGTERM\n1 passed, 0 failed\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "unexpected report:\n${out}")
endif()
