# Runs examples/plugin_host against the greeter by path, then by name from a
# record in a registry store of its own (in this process, then in the
# greeter's host program), and checks what it prints.
file(REMOVE_RECURSE ${STORE})
file(MAKE_DIRECTORY ${STORE})
set(ENV{KESTHUB_REGISTRY} ${STORE}/registry.db)

function(run_host greeting)
  execute_process(COMMAND ${HOST} ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(loaded "^loaded the plug-in Greeter as [1-9][0-9]*; its object is 0x[0-9a-f]+\n")
  if(NOT code EQUAL 0 OR NOT out MATCHES "${loaded}Greet: ${greeting}\n$")
    message(FATAL_ERROR "plugin_host ${ARGN}: exit ${code}\n${out}${err}")
  endif()
  message(STATUS "plugin_host ${ARGN}:\n${out}")
endfunction()

run_host("Hello, path, from the greeter\\." ${GREETER} path)

set(key "HKLM\\Software\\Tolvend\\Kestrum\\Plugins\\Greeter")
foreach(value "Path;REG_SZ;${GREETER}" "Id;REG_DWORD;1")
  execute_process(COMMAND ${KESTREG} set ${key} ${value} RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "kestreg set ${value}: exit ${code}")
  endif()
endforeach()
run_host("Hello, world, from the greeter\\.")

# The same record pointed at the greeter's host program, to run in a
# process of its own: the host greets, and ends when plugin_host lets go.
foreach(value "Path;REG_SZ;${GREETER_HOST}" "RunInSeparateProcess;REG_DWORD;1")
  execute_process(COMMAND ${KESTREG} set ${key} ${value} RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "kestreg set ${value}: exit ${code}")
  endif()
endforeach()
run_host("Hello, world, from the greeter\\.")
file(REMOVE_RECURSE ${STORE})
