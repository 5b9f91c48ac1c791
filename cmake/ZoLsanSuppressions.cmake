# The leak checker's suppressions, compiled into the programs of the sanitizer build
# as __lsan_default_suppressions(). A suppressions file named in LSAN_OPTIONS is read
# when the program ends, and a test that mounted its own /tmp (or any test of a tree
# that lies below a path it hides) could no longer read it: every such run then
# failed after its tests passed. Built in, the list goes wherever the program goes.
#   zo_lsan_suppressions_source(<out var>): the generated source to add to an executable
set(ZO_LSAN_SUPP ${PROJECT_SOURCE_DIR}/tests/sanitize/lsan.supp)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZO_LSAN_SUPP})
file(READ ${ZO_LSAN_SUPP} zo_lsan_text)
if(zo_lsan_text MATCHES "\\)zo_lsan\"")
  message(FATAL_ERROR "${ZO_LSAN_SUPP} contains the raw string's delimiter )zo_lsan\"")
endif()
set(ZO_LSAN_SOURCE ${CMAKE_BINARY_DIR}/generated/zo_lsan_suppressions.cpp)
file(CONFIGURE OUTPUT ${ZO_LSAN_SOURCE} @ONLY CONTENT
"// Generated from tests/sanitize/lsan.supp at configure time; edit that file instead.
extern \"C\" __attribute__((visibility(\"default\"), used)) const char* __lsan_default_suppressions() {
  return R\"zo_lsan(@zo_lsan_text@)zo_lsan\";
}
")
unset(zo_lsan_text)
