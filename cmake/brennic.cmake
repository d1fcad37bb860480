# Shared settings for every target of the project.

# Warnings and numeric flags for our own code; float results must not change
# with the optimiser, so no contraction into fused multiply-adds.
function(brennic_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -ffp-contract=off)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  if(BRENNIC_SANITIZE)
    # -O1 keeps the instrumented suite quick while stack traces stay readable.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -O1)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
  if(BRENNIC_FUZZ)
    # Coverage for libFuzzer in every library; only the fuzz targets link
    # its main.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# A computing library: OpenCV and at most Qt Core, never Gui or Widgets.
function(brennic_compute_library target)
  add_library(${target} STATIC ${ARGN})
  brennic_target_defaults(${target})
  target_link_libraries(${target} PUBLIC ${OpenCV_LIBS} Qt6::Core Threads::Threads)
  target_include_directories(${target} SYSTEM PUBLIC ${OpenCV_INCLUDE_DIRS})
endfunction()

# An interface library: may use Qt Widgets.
function(brennic_gui_library target)
  add_library(${target} STATIC ${ARGN})
  brennic_target_defaults(${target})
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  target_link_libraries(${target} PUBLIC Qt6::Core Qt6::Gui Qt6::Widgets)
endfunction()

# One test executable per folder; every test case is registered with CTest.
function(brennic_test name)
  add_executable(${name} ${ARGN})
  brennic_target_defaults(${name})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  # Camera RAW files are developed by the helper program.
  add_dependencies(${name} brennic-raw)
  gtest_discover_tests(${name}
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    DISCOVERY_TIMEOUT 60)
endfunction()
