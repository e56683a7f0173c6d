# The development service's feed routes, a library of their own so that the
# service's program and the launcher's tests both use them.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
add_library(vorn_devserver_feed STATIC ${CMAKE_CURRENT_LIST_DIR}/feed.cpp)
target_include_directories(vorn_devserver_feed PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vorn_devserver_feed PUBLIC base platform PkgConfig::HTTPLIB fmt::fmt)
if(WIN32)
  target_link_libraries(vorn_devserver_feed PUBLIC ws2_32)
endif()
vorn_test(devserver_feed_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/feed_test.cpp
  DEPS vorn_devserver_feed test_support)
