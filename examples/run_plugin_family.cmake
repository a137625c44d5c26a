# Runs examples/plugin_host --family over records of the example family in
# a registry store of its own: the two members in key order, while a
# plug-in whose Family text merely contains the name ("Toolbox,Greeting")
# is no member; an undeclared family is not found.
file(REMOVE_RECURSE ${STORE})
file(MAKE_DIRECTORY ${STORE})
set(ENV{KESTHUB_REGISTRY} ${STORE}/registry.db)

set(root "HKLM\\Software\\Tolvend\\Kestrum\\Plugins")
foreach(record "Toolbox|${TOOLBOX}|Toolbox" "Toolbox_Ruler|${RULER}|Toolbox"
               "Greeter|${GREETER}|Toolbox,Greeting")
  string(REPLACE "|" ";" fields "${record}")
  list(GET fields 0 name)
  list(GET fields 1 path)
  list(GET fields 2 family)
  foreach(value "Path;REG_SZ;${path}" "Id;REG_DWORD;1" "Family;REG_SZ;${family}")
    execute_process(COMMAND ${KESTREG} set "${root}\\${name}" ${value} RESULT_VARIABLE code)
    if(NOT code EQUAL 0)
      message(FATAL_ERROR "kestreg set ${name} ${value}: exit ${code}")
    endif()
  endforeach()
endforeach()

execute_process(COMMAND ${HOST} --family Toolbox RESULT_VARIABLE code OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
set(expected "^member Toolbox loaded as [1-9][0-9]*\nmember Toolbox_Ruler loaded as [1-9][0-9]*\nend of the family Toolbox\n$")
if(NOT code EQUAL 0 OR NOT out MATCHES "${expected}")
  message(FATAL_ERROR "plugin_host --family Toolbox: exit ${code}\n${out}${err}")
endif()
message(STATUS "plugin_host --family Toolbox:\n${out}")

execute_process(COMMAND ${HOST} --family toolbox RESULT_VARIABLE code OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT code EQUAL 1 OR NOT err MATCHES "KestrumGetFamilyIterator failed \\(error 0x1b000a\\)")
  message(FATAL_ERROR "plugin_host --family toolbox: exit ${code}\n${out}${err}")
endif()
file(REMOVE_RECURSE ${STORE})
