# Runs the API fuzzer (tests/kvx/apps/fuzz_api) once per seed, each in a fresh copy of the
# application under SCRATCH, and fails on a crash, a sanitizer report or a run that did not end.
# An Exit the fuzzing itself made is a normal end, and so are the errors the hostile calls log
# and a frame step that fails.
# -DRUNNER=<ostrafel-lua-tests> -DAPP=<fuzz_api folder> -DSCRATCH=<folder> -DSEEDS=<a;b;..>
# [-DCALLS=<calls per seed>] [-DFINALISERS=raise] [-DJIT=off]
if(NOT CALLS)
  set(CALLS 800)
endif()
foreach(seed IN LISTS SEEDS)
  set(dir ${SCRATCH}/seed-${seed}-${FINALISERS})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(GLOB sources ${APP}/*.lua)
  file(COPY ${sources} DESTINATION ${dir})
  # The modules LoadModule and PLoadModule are given.
  file(WRITE ${dir}/raises.lua "error('module raises')\n")
  file(WRITE ${dir}/returns.lua "return 1, nil, 'three', ...\n")
  file(WRITE ${dir}/yields.lua "coroutine.yield(1)\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env OSTRAFEL_FUZZ_SEED=${seed} OSTRAFEL_FUZZ_CALLS=${CALLS}
            OSTRAFEL_FUZZ_LOG=${dir}/calls.log OSTRAFEL_FUZZ_FINALISERS=${FINALISERS}
            OSTRAFEL_FUZZ_JIT=${JIT}
            ${RUNNER} --app ${dir}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(last "")
  if(EXISTS ${dir}/calls.log)
    file(READ ${dir}/calls.log log)
    string(REGEX MATCH "[^\n]*\n?$" last "${log}")
  endif()
  set(why "")
  if(NOT status MATCHES "^[01]$")
    set(why "ended with '${status}'")
  elseif(out MATCHES "no exit within")
    set(why "did not end")
  elseif(err MATCHES "ERROR: AddressSanitizer|ERROR: LeakSanitizer|UndefinedBehaviorSanitizer")
    set(why "has a sanitizer report")
  endif()
  if(why)
    string(LENGTH "${err}" err_length)
    if(err_length GREATER 4000)
      math(EXPR from "${err_length} - 4000")
      string(SUBSTRING "${err}" ${from} 4000 err)
    endif()
    message(FATAL_ERROR "seed ${seed} ${why}; last call: ${last}\n${out}\n${err}")
  endif()
  # A frame step that fails (a finaliser's error can surface in the host's own calls there) ends
  # the run early, as it ends the program: no fault, but a shorter run.
  string(REGEX MATCH "fuzz seed ${seed}: [^\n]*" summary "${out}")
  if(NOT summary)
    set(summary "ended early: ${last}")
  endif()
  message(STATUS "seed ${seed} (${FINALISERS}): ${summary}")
endforeach()
