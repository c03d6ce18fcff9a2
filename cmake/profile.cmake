# Takes the profile of the instrumented build: removes the counts of an earlier training, runs the
# training, and puts each object's counts where the final build's object of the same source
# looks for them. Run with -P and the variables PYTHON, SCRIPT, MODULE_DIR, TRAINING_OBJECTS,
# FINAL_OBJECTS, TIMEOUT (seconds), STAMP and MARK.
#
# A training that fails or runs past TIMEOUT leaves no counts: the final build then has no profile
# and is an ordinary optimised build. It writes no STAMP either, so the next build in the same
# directory trains again. MARK is a header that the final objects' precompiled header takes in:
# a training that succeeds touches it, so they are compiled again with the new counts; otherwise
# it is left as it was and nothing is compiled again for it.
file(GLOB_RECURSE stale "${TRAINING_OBJECTS}/*.gcda" "${FINAL_OBJECTS}/*.gcda")
if(stale)
  file(REMOVE ${stale})
endif()
file(REMOVE "${STAMP}")
if(NOT EXISTS "${MARK}")
  file(WRITE "${MARK}" "// Touched by each profile training that succeeds.\n")
endif()

execute_process(COMMAND "${PYTHON}" "${SCRIPT}" "${MODULE_DIR}"
                RESULT_VARIABLE trained TIMEOUT "${TIMEOUT}")
if(trained EQUAL 0)
  file(GLOB_RECURSE counts RELATIVE "${TRAINING_OBJECTS}" "${TRAINING_OBJECTS}/*.gcda")
  foreach(count IN LISTS counts)
    get_filename_component(dir "${FINAL_OBJECTS}/${count}" DIRECTORY)
    file(COPY "${TRAINING_OBJECTS}/${count}" DESTINATION "${dir}")
  endforeach()
  file(TOUCH "${MARK}")
  file(TOUCH "${STAMP}")
else()
  if(trained MATCHES "^[0-9]+$")
    set(why "failed (exit status ${trained})")
  else()
    set(why "failed (${trained}, limit ${TIMEOUT} s)")
  endif()
  message(WARNING "The profile training ${why}; building without a profile. "
                  "The next build in this directory trains again.")
  file(GLOB_RECURSE partial "${TRAINING_OBJECTS}/*.gcda")
  if(partial)
    file(REMOVE ${partial})
  endif()
endif()
