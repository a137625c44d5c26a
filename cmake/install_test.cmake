# Installs the build to a prefix in a fresh folder, strips the installed
# libkesthub.so, then builds the consumer program against the installed
# package twice (find_package, and pkg-config with the C compiler) and runs
# both, runs the installed kestreg, and builds the example greeter plug-in,
# its host program and the plug-in host from the package alone
# (kesthub_add_plugin, kesthub_add_plugin_host), registers the plug-in and
# loads it by name, in process and then in its host program. Removes the
# folder at the end.
#   cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK= -DSTRIP= -DCC= -DPKG_CONFIG= [-DKEEP=1]
#         -P install_test.cmake
# KEEP=1 leaves the folder of a passing run, to look at.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    file(REMOVE_RECURSE ${WORK})
    message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
set(ENV{KESTHUB_REGISTRY} ${WORK}/registry.db)
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(GLOB_RECURSE library ${prefix}/*/libkesthub.so)
run("strip" ${STRIP} ${library})

run("configure the consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/cmake/install_consumer
    -B ${WORK}/consumer -G Ninja -DCMAKE_BUILD_TYPE=Debug
    -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/i386-linux.cmake -DCMAKE_PREFIX_PATH=${prefix})
run("build the consumer" ${CMAKE_COMMAND} --build ${WORK}/consumer)
run("run the consumer" ${WORK}/consumer/consumer)
if(NOT output MATCHES "kesthub installed: ok")
  message(FATAL_ERROR "the consumer said: ${output}")
endif()

get_filename_component(pcdir ${library} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pcdir}/pkgconfig)
run("pkg-config" ${PKG_CONFIG} --cflags --libs kesthub)
separate_arguments(flags UNIX_COMMAND "${output}")
run("build with pkg-config" ${CC} -m32 ${SOURCE_DIR}/cmake/install_consumer/consumer.c ${flags}
    -o ${WORK}/consumer_pc)
run("run the pkg-config build" ${WORK}/consumer_pc)

run("run the installed kestreg" ${prefix}/bin/kestreg set HKCU\\Installed v REG_DWORD 1)
run("read back with the installed kestreg" ${prefix}/bin/kestreg get HKCU\\Installed v)
# The plug-in recipe: the greeter built with the package's
# kesthub_add_plugin (and the installed kestmodule), registered by name with
# the installed kestreg, and loaded by name by a host built against the
# package.
run("configure the plug-in" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/cmake/install_plugin
    -B ${WORK}/plugin -G Ninja -DCMAKE_BUILD_TYPE=Debug
    -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/i386-linux.cmake -DCMAKE_PREFIX_PATH=${prefix}
    -DGREETER_SOURCE=${SOURCE_DIR}/examples/plugins/greeter/greeter.c
    -DPLUGIN_HOST_SOURCE=${SOURCE_DIR}/examples/plugin_host.c
    -DGREETER_HOST_SOURCE=${SOURCE_DIR}/examples/plugin_host_process/greeter_host.c)
run("build the plug-in" ${CMAKE_COMMAND} --build ${WORK}/plugin)
run("read the plug-in's descriptor" ${prefix}/bin/kestmodule show ${WORK}/plugin/libgreeter.so)
if(NOT output MATCHES "protocol 19")
  message(FATAL_ERROR "the descriptor said: ${output}")
endif()
set(record "HKLM\\Software\\Tolvend\\Kestrum\\Plugins\\Greeter")
run("register the plug-in" ${prefix}/bin/kestreg set ${record} Path REG_SZ ${WORK}/plugin/libgreeter.so)
run("give the plug-in its id" ${prefix}/bin/kestreg set ${record} Id REG_DWORD 1)
run("load the plug-in by name" ${WORK}/plugin/plugin_host)
if(NOT output MATCHES "Greet: Hello, world, from the greeter.")
  message(FATAL_ERROR "the host said: ${output}")
endif()
# The same record pointed at the greeter's host program, built from the
# package too, to run in a process of its own.
run("register the host program" ${prefix}/bin/kestreg set ${record} Path REG_SZ ${WORK}/plugin/greeter_host)
run("ask for a process of its own" ${prefix}/bin/kestreg set ${record} RunInSeparateProcess REG_DWORD 1)
run("load the plug-in by name in its host" ${WORK}/plugin/plugin_host)
if(NOT output MATCHES "Greet: Hello, world, from the greeter.")
  message(FATAL_ERROR "the host said: ${output}")
endif()

if(NOT KEEP)
  file(REMOVE_RECURSE ${WORK})
endif()
