# vardelctl: the integrator's command-line tool (tools/vardelctl/), on the
# messaging library and the framework's settings reader. CLI11 is header-only
# (found also in the armhf cross build).
find_package(CLI11 REQUIRED)
file(GLOB VARDELCTL_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/vardelctl/*.cc)
list(FILTER VARDELCTL_SRCS EXCLUDE REGEX "(_i?test|/main)\\.cc$")
add_library(vardelctl_lib STATIC ${VARDELCTL_SRCS})
vardel_command_line_code(${CMAKE_SOURCE_DIR}/tools/vardelctl/command_line.cc)
target_link_libraries(vardelctl_lib PUBLIC framework CLI11::CLI11)
add_executable(vardelctl ${CMAKE_SOURCE_DIR}/tools/vardelctl/main.cc)
target_link_libraries(vardelctl PRIVATE vardelctl_lib)

if(VARDEL_TESTS)
  add_executable(vardelctl_tests ${CMAKE_SOURCE_DIR}/tools/vardelctl/vardelctl_test.cc)
  vardel_test_code(vardelctl_tests)
  target_link_libraries(vardelctl_tests PRIVATE vardelctl_lib vardel_service testsupport
                                                GTest::gmock_main)
  add_test(NAME vardelctl_tests COMMAND vardelctl_tests)
  set_tests_properties(vardelctl_tests PROPERTIES LABELS unit TIMEOUT 600)
endif()
if(VARDEL_TESTS AND VARDEL_INTEGRATION_TESTS)
  # The built tool against the built service, the simulated hub and a
  # private mosquitto.
  add_executable(vardelctl_itests ${CMAKE_SOURCE_DIR}/tools/vardelctl/vardelctl_itest.cc)
  vardel_test_code(vardelctl_itests)
  target_link_libraries(vardelctl_itests PRIVATE vardelctl_lib hubsim testsupport
                                                 GTest::gmock_main)
  target_compile_definitions(vardelctl_itests PRIVATE
    VARDELCTL_BINARY="$<TARGET_FILE:vardelctl>"
    HUBSIM_BINARY="$<TARGET_FILE:vardel-hubsim>")
  add_dependencies(vardelctl_itests vardel vardelctl vardel-hubsim)
  add_test(NAME vardelctl_itests COMMAND vardelctl_itests)
  set_tests_properties(vardelctl_itests PROPERTIES LABELS integration TIMEOUT 600)
endif()
