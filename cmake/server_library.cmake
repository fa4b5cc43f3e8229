# The server's dependencies, and its modules (every source but the entry) as one static library:
# shared by the server's own build and the fuzz build, which compiles the modules again with its
# own compiler and options (set those before calling add_server_library).
find_package(Boost 1.81 EXACT REQUIRED)
find_package(CLI11 REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)

get_filename_component(SERVER_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../src ABSOLUTE)

function(add_server_library name)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${SERVER_SOURCE_DIR}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/src/main/main\\.cpp$")
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${SERVER_SOURCE_DIR})
    target_include_directories(${name} SYSTEM PUBLIC ${Boost_INCLUDE_DIRS})
    target_compile_definitions(${name} PUBLIC
        BOOST_ASIO_NO_DEPRECATED
        BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16
        BOOST_BEAST_USE_STD_STRING_VIEW)
    target_link_libraries(${name} PUBLIC CLI11::CLI11 PkgConfig::LIBDEFLATE Threads::Threads)
endfunction()
