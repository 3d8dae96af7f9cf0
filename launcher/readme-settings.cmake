# Puts the list of settings (the output of riravider-settings-doc) into
# README.md between its two markers, or checks that it is there unchanged.
#   cmake -DTOOL=<settings doc tool> -DREADME=<README.md> -DMODE=update|check -P readme-settings.cmake
set(BEGIN_MARK "<!-- settings: made from src/zusettings.h by the readme-settings target -->")
set(END_MARK "<!-- end of settings -->")

execute_process(COMMAND ${TOOL} OUTPUT_VARIABLE LIST RESULT_VARIABLE RC)
if(NOT RC EQUAL 0)
  message(FATAL_ERROR "${TOOL} failed: ${RC}")
endif()
file(READ ${README} TEXT)
string(FIND "${TEXT}" "${BEGIN_MARK}" BEGIN_AT)
string(FIND "${TEXT}" "${END_MARK}" END_AT)
if(BEGIN_AT LESS 0 OR END_AT LESS BEGIN_AT)
  message(FATAL_ERROR "${README} lacks the markers:\n${BEGIN_MARK}\n${END_MARK}")
endif()
string(LENGTH "${BEGIN_MARK}\n" BEGIN_LENGTH)
math(EXPR LIST_AT "${BEGIN_AT} + ${BEGIN_LENGTH}")
math(EXPR OLD_LENGTH "${END_AT} - ${LIST_AT}")
string(SUBSTRING "${TEXT}" ${LIST_AT} ${OLD_LENGTH} OLD_LIST)

if(MODE STREQUAL "check")
  if(NOT OLD_LIST STREQUAL LIST)
    message(FATAL_ERROR "The list of settings in ${README} is not the one the settings table "
                        "makes; run: cmake --build <build dir> --target readme-settings")
  endif()
  message(STATUS "The README's list of settings matches the settings table")
elseif(NOT OLD_LIST STREQUAL LIST)
  string(SUBSTRING "${TEXT}" 0 ${LIST_AT} HEAD)
  string(SUBSTRING "${TEXT}" ${END_AT} -1 TAIL)
  file(WRITE ${README} "${HEAD}${LIST}${TAIL}")
  message(STATUS "Wrote the list of settings into ${README}")
endif()
