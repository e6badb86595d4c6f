# cmake -DLUPDATE=... -DSOURCE_DIR=... -DTS_FILE=... -DWORK_DIR=... -DOPTIONS=a;b -P CheckTranslations.cmake
# Runs lupdate over the sources into a copy of TS_FILE and fails, naming
# them, when a text has no finished translation: a new text without one, a
# changed text, or one left unfinished.
foreach(var LUPDATE SOURCE_DIR TS_FILE WORK_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

get_filename_component(name ${TS_FILE} NAME)
set(copy ${WORK_DIR}/${name})
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY_FILE ${TS_FILE} ${copy})
execute_process(
  COMMAND ${LUPDATE} ${OPTIONS} -extensions cpp,h ${SOURCE_DIR} -ts ${copy}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "lupdate failed (${result}):\n${output}")
endif()

file(READ ${copy} ts)
# Brackets would split the list below; they matter to nobody here.
string(REPLACE "[" "(" ts "${ts}")
string(REPLACE "]" ")" ts "${ts}")
string(REPLACE ";" "," ts "${ts}")
# A finished message has a translation without a type (unfinished, vanished,
# obsolete) and with text in it, in each plural form.
set(missing "")
string(REPLACE "<context>" ";" contexts "${ts}")
list(REMOVE_AT contexts 0)
foreach(context IN LISTS contexts)
  string(REGEX MATCH "<name>([^<]*)</name>" found "${context}")
  set(name_of_context "${CMAKE_MATCH_1}")
  string(REPLACE "<message" ";" messages "${context}")
  list(REMOVE_AT messages 0)
  foreach(message IN LISTS messages)
    string(REGEX MATCH "<source>([^<]*)</source>" found "${message}")
    set(source "${CMAKE_MATCH_1}")
    if(message MATCHES "<translation type=" OR message MATCHES "<translation */>"
       OR message MATCHES "<translation></translation>" OR message MATCHES "<numerusform></numerusform>"
       OR message MATCHES "<numerusform */>")
      string(APPEND missing "  ${name_of_context}: \"${source}\"\n")
    endif()
  endforeach()
endforeach()

if(missing)
  message(FATAL_ERROR "${name}: texts without a finished translation "
    "(cmake --build <build> --target update_translations, then translate them):\n${missing}")
endif()
message(STATUS "${name}: every text translated")
