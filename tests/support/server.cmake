# The stand-in workspace server: a standalone executable for tests that run the
# agent as another process, and the server's own tests.
add_executable(workspace_server_main ${CMAKE_CURRENT_LIST_DIR}/workspace_server_main.cpp)
target_link_libraries(workspace_server_main PRIVATE quorvel_test_support)

quorvel_add_tests(workspace_server_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/workspace_server_test.cpp
    LIBS CURL::libcurl)
target_compile_definitions(workspace_server_tests PRIVATE
    WORKSPACE_SERVER_MAIN="$<TARGET_FILE:workspace_server_main>")
add_dependencies(workspace_server_tests workspace_server_main)
