# Runs unzip over the archive the built library carries (its section
# ".kesthub.resources", taken out with objcopy): it must list both members,
# test their CRCs and warn about nothing (such as bytes before the archive
# that its offsets do not account for).
execute_process(COMMAND ${OBJCOPY} -O binary --only-section=.kesthub.resources
                        ${LIBRARY} ${ARCHIVE}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objcopy cannot take the resource section out of ${LIBRARY}")
endif()
foreach(mode -l -t)
  execute_process(COMMAND ${UNZIP} ${mode} ${ARCHIVE}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}${err}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "unzip ${mode} failed with ${result}")
  endif()
  if("${out}${err}" MATCHES "warning|error:")
    message(FATAL_ERROR "unzip ${mode} warned")
  endif()
  foreach(member kesthub.msg kesthub.xml)
    if(NOT out MATCHES "${member}")
      message(FATAL_ERROR "unzip ${mode} does not list ${member}")
    endif()
  endforeach()
endforeach()
file(REMOVE ${ARCHIVE})
