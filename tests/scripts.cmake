# End-to-end tests: each tests/e2e/*.sh is a CTest test, run as
#   bash script.sh BUILD_DIR SOURCE_DIR
# and each tests/e2e/*.cpp is a small program those scripts drive, built
# into build/tests/.
file(GLOB E2E_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.sh)
foreach(script ${E2E_SCRIPTS})
  get_filename_component(name ${script} NAME_WE)
  add_test(NAME e2e_${name} COMMAND bash ${script} ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(e2e_${name} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
endforeach()

file(GLOB E2E_PROGRAMS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.cpp)
foreach(src ${E2E_PROGRAMS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE reindex setup box platform)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endforeach()

# The fault shim: a loadable module that the fault scripts preload to kill a
# program at a chosen write or to fill the disk (tests/shim/fault_shim.cpp).
add_library(fault_shim MODULE ${CMAKE_SOURCE_DIR}/tests/shim/fault_shim.cpp)
target_link_libraries(fault_shim PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(fault_shim PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
# fault_tool writes demo prospects, so it needs the demo data maker too.
if(TARGET fault_tool)
  target_link_libraries(fault_tool PRIVATE demodata)
endif()
