# Runs inside CPack once per package, after the files are staged and stripped: the
# compilers' notes in .comment are no part of what ships.
file(GLOB_RECURSE elves "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/vantor"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/lib/vantor/web-extensions/*.so")
list(LENGTH elves count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "expected the staged executable and its extension, found: ${elves}")
endif()
foreach(elf ${elves})
  execute_process(COMMAND ${CPACK_VANTOR_OBJCOPY} --remove-section=.comment ${elf} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "removing .comment from ${elf} failed")
  endif()
endforeach()
