# mailvane_add_test(NAME SOURCES a.cpp ... LIBS lib ...)
# One QtTest executable per area; every test runs offscreen and with a private
# config and state folder of its own, so no test can reach the settings of whoever runs it;
# the session and system buses lead nowhere unless a test starts its own. The
# program sets its own private home as well (MAILVANE_PRIVATE_HOME() in its
# source), so that it is just as safe when run by hand.
function(mailvane_add_test NAME)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${NAME} ${ARG_SOURCES})
  target_link_libraries(${NAME} PRIVATE Qt6::Test mailvane_privatehome ${ARG_LIBS})
  add_test(NAME ${NAME} COMMAND ${NAME})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # A home of its own per test, so tests run side by side (ctest -j) never
  # write each other's settings or state.
  set(home ${CMAKE_BINARY_DIR}/test-home/${NAME})
  file(MAKE_DIRECTORY ${home}/config ${home}/state ${home}/run)
  # Qt insists on a private runtime folder.
  file(CHMOD ${home}/run DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set_tests_properties(${NAME} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    LABELS "${ARG_LABELS}"
    ENVIRONMENT "TZ=UTC;QT_QPA_PLATFORM=offscreen;XDG_CONFIG_HOME=${home}/config;XDG_STATE_HOME=${home}/state;HOME=${home};XDG_RUNTIME_DIR=${home}/run;DBUS_SESSION_BUS_ADDRESS=unix:path=${home}/no-bus;DBUS_SYSTEM_BUS_ADDRESS=unix:path=${home}/no-bus")
endfunction()
