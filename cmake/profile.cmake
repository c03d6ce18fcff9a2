# Takes the profile of the instrumented build: removes the counts of an earlier training, runs the
# training, and puts each object's counts where the final build's object of the same source
# looks for them. A failed training leaves no counts: the final build then has no profile and is
# an ordinary optimised build. Run with -P and the variables PYTHON, SCRIPT, MODULE_DIR,
# TRAINING_OBJECTS, FINAL_OBJECTS and STAMP.
file(GLOB_RECURSE stale "${TRAINING_OBJECTS}/*.gcda" "${FINAL_OBJECTS}/*.gcda")
if(stale)
  file(REMOVE ${stale})
endif()
execute_process(COMMAND "${PYTHON}" "${SCRIPT}" "${MODULE_DIR}" RESULT_VARIABLE trained)
if(NOT trained EQUAL 0)
  message(WARNING "The profile training failed (${trained}); building without a profile.")
  file(GLOB_RECURSE partial "${TRAINING_OBJECTS}/*.gcda")
  if(partial)
    file(REMOVE ${partial})
  endif()
else()
  file(GLOB_RECURSE counts RELATIVE "${TRAINING_OBJECTS}" "${TRAINING_OBJECTS}/*.gcda")
  foreach(count IN LISTS counts)
    get_filename_component(dir "${FINAL_OBJECTS}/${count}" DIRECTORY)
    file(COPY "${TRAINING_OBJECTS}/${count}" DESTINATION "${dir}")
  endforeach()
endif()
file(TOUCH "${STAMP}")
