# End-to-end tests: each script in tests/e2e/ is a CTest test, run as
#   bash script.sh BUILD_DIR SOURCE_DIR
# (exit 77: skipped), and each program in tests/e2e/ is a small helper those
# scripts drive, built into build/tests/.
set(ZEP_E2E_SCRIPTS
  closed_streams
  command_line
  fault_files
  fault_held
  fault_kill
  fault_modes
  fault_power
  fault_signals
  hostile_names
  index_links
  leftovers
  paste_tmux
  python_dbf_roundtrip
  sync_order
  terminal_c1_alt
  terminal_held
  terminal_locale
  terminal_reports
  terminal_restore
  terminal_signal_burst
  terminal_small
  terminal_tty
  terminal_types
  threads_output
  valgrind_programs
  zepindex_altc_tmux
  zepindex_batch
  zepindex_check
  zepindex_stop_tmux
  zepindex_tmux
  zepsetup_tmux)
foreach(name ${ZEP_E2E_SCRIPTS})
  add_test(NAME e2e_${name}
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/${name}.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(e2e_${name} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
endforeach()

set(ZEP_E2E_PROGRAMS
  dbf_roundtrip
  fault_tool
  tty_demo)
foreach(name ${ZEP_E2E_PROGRAMS})
  add_executable(${name} tests/e2e/${name}.cpp)
  target_link_libraries(${name} PRIVATE reindex setup box platform)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endforeach()
# fault_tool writes demo prospects, so it needs the demo data maker too.
target_link_libraries(fault_tool PRIVATE demodata ${CMAKE_DL_LIBS})

# The fault shim: a loadable module that the fault scripts preload to kill a
# program at a chosen write or to fill the disk (tests/shim/fault_shim.cpp).
add_library(fault_shim MODULE ${CMAKE_SOURCE_DIR}/tests/shim/fault_shim.cpp)
target_link_libraries(fault_shim PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(fault_shim PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
# ThreadSanitizer's runtime is linked into the programs, not loadable: a
# shim built with it would not load into the tools the scripts also run
# under it (timeout, env). It only wraps calls, so it goes uninstrumented.
if(ZEP_TSAN)
  target_compile_options(fault_shim PRIVATE -fno-sanitize=thread)
  target_link_options(fault_shim PRIVATE -fno-sanitize=thread)
endif()

# The layering of platform/: every include line of platform/, box/, reindex/
# and setup/ against the libraries' own source lists, and the checker's own
# cases of wrong edges.
find_program(ZEP_PYTHON3 python3)
if(ZEP_PYTHON3)
  add_test(NAME layering
           COMMAND ${ZEP_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/tools/layering.py ${CMAKE_SOURCE_DIR}
                   --base ${ZEP_PLATFORM_BASE_SOURCES} --engine ${ZEP_PLATFORM_ENGINE_SOURCES}
                   --screen ${ZEP_PLATFORM_SCREEN_SOURCES} --program ${ZEP_PLATFORM_PROGRAM_SOURCES})
  add_test(NAME layering_self_test COMMAND ${ZEP_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/tools/layering.py --self-test)
else()
  foreach(name layering layering_self_test)
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skip: no python3")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "skip: no python3")
  endforeach()
endif()
