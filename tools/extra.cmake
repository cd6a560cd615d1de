# Code shared by the publisher tools; each *_main.cpp above is one tool.
file(GLOB tools_support_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
list(FILTER tools_support_srcs EXCLUDE REGEX "_main\\.cpp$")
add_library(veltrano_tools STATIC ${tools_support_srcs})
target_include_directories(veltrano_tools PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(veltrano_tools PUBLIC veltrano_core Threads::Threads)

pkg_check_modules(VELTRANO_TOOLS_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

foreach(tool veltrano-tag veltrano-publish veltrano-serve)
  target_link_libraries(${tool} PRIVATE veltrano_tools)
endforeach()
target_link_libraries(veltrano-serve PRIVATE PkgConfig::VELTRANO_TOOLS_HTTPLIB)
