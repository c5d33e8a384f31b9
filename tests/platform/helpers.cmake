# The child program of the process tests (child_helper.cpp). It is built next to the test
# program, as platform_child_helper(.exe), and the tests find it by the path given below.
add_executable(platform_child_helper ${CMAKE_CURRENT_LIST_DIR}/child_helper.cpp)
target_link_libraries(platform_child_helper PRIVATE vextrel_platform)

# platform_tests is made after this file is read; it learns the helper's path at the end.
function(vextrel_platform_tests_use_child_helper)
  if(TARGET platform_tests)
    add_dependencies(platform_tests platform_child_helper)
    target_compile_definitions(platform_tests PRIVATE
      VEXTREL_CHILD_HELPER="$<TARGET_FILE:platform_child_helper>")
  endif()
endfunction()
cmake_language(DEFER CALL vextrel_platform_tests_use_child_helper)
