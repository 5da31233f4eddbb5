# The libraries every module may link; found once here so modules only name targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(pugixml REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

# Asio and the date library are header-only.
add_library(pixmoor_asio INTERFACE)
target_compile_definitions(pixmoor_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(pixmoor_asio INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Asio 1.22 looks for the pre-standard coroutine macro that clang no longer defines.
  target_compile_definitions(pixmoor_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
add_library(pixmoor::asio ALIAS pixmoor_asio)

find_path(HH_DATE_INCLUDE date/tz.h REQUIRED)
# The time-zone database lookup lives in the library's compiled part.
find_library(HH_DATE_TZ_LIBRARY NAMES date-tz REQUIRED)
add_library(pixmoor_date INTERFACE)
target_include_directories(pixmoor_date SYSTEM INTERFACE ${HH_DATE_INCLUDE})
target_link_libraries(pixmoor_date INTERFACE ${HH_DATE_TZ_LIBRARY})
# Use the system's zoneinfo rather than a downloaded database.
target_compile_definitions(pixmoor_date INTERFACE USE_OS_TZDB=1 HAS_REMOTE_API=0)
add_library(pixmoor::date ALIAS pixmoor_date)
