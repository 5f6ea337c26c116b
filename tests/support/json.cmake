# Included from tests/support/CMakeLists.txt.
quorvel_add_tests(support_json_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_read_test.cpp
    LIBS quorvel_support)
