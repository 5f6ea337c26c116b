# Included from tests/support/CMakeLists.txt.
quorvel_add_tests(support_time_tests
    SOURCES time_test.cpp ids_test.cpp
    LIBS quorvel_support)
